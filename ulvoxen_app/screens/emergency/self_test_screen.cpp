/*
 * Turns a snapshot of the self-test into an ordered list of keyed rows, keeps them in a list model
 * and carries out the button a user taps. state() gathers the snapshot from the controller, the
 * session and the optional host, and selfTestRows() derives the rows from that and the texts
 * alone. Each changed() signal rebuilds the model, and act() derives the rows again to decide
 * whether a tap still counts. The key strings tie the two together, so a button added to the rows
 * needs a branch of the same key in act().
 */
#include "ulvoxen_app/screens/emergency/self_test_screen.h"

#include <algorithm>

#include <QCoroTask>
#include <QCoreApplication>
#include <QLocale>

namespace ulvox {

namespace {

// The defaults describe a plain enabled row that has not passed; the small builders below set just
// the fields their kind uses.
SelfTestRow makeRow(const QString& kind, const QString& key, const QString& label = {}, const QString& text = {},
                    bool ok = false, const QString& variant = {}, bool enabled = true) {
    SelfTestRow row;
    row.kind = kind;
    row.key = key;
    row.label = label;
    row.text = text;
    row.ok = ok;
    row.variant = variant;
    row.enabled = enabled;
    return row;
}

SelfTestRow textRow(const QString& key, const QString& text) { return makeRow(QStringLiteral("text"), key, {}, text); }

SelfTestRow lineRow(const QString& key, const QString& label, const QString& text, bool ok) {
    return makeRow(QStringLiteral("line"), key, label, text, ok);
}

SelfTestRow buttonRow(const QString& key, const QString& variant, const QString& label, bool enabled) {
    return makeRow(QStringLiteral("button"), key, label, {}, false, variant, enabled);
}

// A medium is named only when the probe and the test both used it. A probe over bluetooth with a
// test over localNetwork gives the mixed text, and a result lacking either path gives the unknown
// text.
QString pathText(const SelfTestResult& result, const AppLocalizations& texts) {
    if (!result.probePath || !result.testPath) return texts.selfTestPathUnknown();
    if (*result.probePath == SelfTestMedium::bluetooth && *result.testPath == SelfTestMedium::bluetooth) {
        return texts.bluetoothLabel();
    }
    if (*result.probePath == SelfTestMedium::localNetwork && *result.testPath == SelfTestMedium::localNetwork) {
        return texts.localWifiLabel();
    }
    return texts.selfTestMixed();
}

// Needs state.checks to be set, since it is dereferenced without a test; selfTestRows() calls it
// only in that case.
void localCheckRows(const SelfTestScreenState& state, const AppLocalizations& texts, std::vector<SelfTestRow>& rows) {
    const SelfTestLocalChecks& checks = *state.checks;
    if (checks.bluetoothSupported) {
        // Readiness has three values: empty reads as unavailable, true as active, false as off.
        // The line is marked ok for true alone.
        const QString ready = !checks.bluetoothReady ? texts.fieldTestUnavailable()
                              : *checks.bluetoothReady ? texts.bleActive()
                                                       : texts.bleOff();
        rows.push_back(lineRow(QStringLiteral("self-test-bluetooth"), texts.bluetoothLabel(), ready,
                               checks.bluetoothReady.value_or(false)));
        // A permission that is not known counts as denied, in the text as well as in the mark.
        const bool permitted = checks.bluetoothPermission.value_or(false);
        rows.push_back(lineRow(QStringLiteral("self-test-permission"), texts.selfTestPermissions(),
                               permitted ? texts.granted() : texts.bleDenied(), permitted));
        // The retry is offered unless both readiness and permission are confirmed. With readiness
        // true and the permission empty, the first line shows active, the second denied, and the
        // button follows. It stays visible but disabled while a correction runs.
        if (!checks.bluetoothReady.value_or(false) || !permitted) {
            rows.push_back(buttonRow(QStringLiteral("self-test-ble-retry"), QStringLiteral("text"), texts.bleRetry(),
                                     !state.correcting));
        }
    } else {
        rows.push_back(textRow(QStringLiteral("self-test-no-bluetooth"), texts.selfTestNoBluetooth()));
    }
    const std::optional<bool> notifications = checks.notificationsPermitted;
    rows.push_back(lineRow(QStringLiteral("self-test-notifications"), texts.notifications(),
                           !notifications ? texts.selfTestNotificationsHint()
                           : *notifications ? texts.granted()
                                            : texts.optional_for_alerts(),
                           notifications.value_or(false)));
    // Compares the optional itself, so only a known refusal matches. An empty value gets the hint
    // text above and no button.
    if (notifications == false) {
        rows.push_back(buttonRow(QStringLiteral("self-test-notifications-fix"), QStringLiteral("text"),
                                 texts.notifications(), !state.correcting));
    }
    if (state.contactsRestricted) {
        rows.push_back(textRow(QStringLiteral("self-test-protected"), texts.protectedModeDescription()));
    }
    // A completed exchange over the local network outranks the local checks: its result replaces
    // their text, and only then is the line marked ok.
    const auto lan = state.direct.find(SelfTestMedium::localNetwork);
    if (lan != state.direct.end()) {
        rows.push_back(lineRow(QStringLiteral("self-test-wifi"), texts.localWifiLabel(),
                               selfTestPassedText(lan->second, texts), true));
    } else {
        // The pending text needs both present links and a started test. Started without links but
        // with lanVisible true, the line says visible; before the start it says the same or none.
        const QString wifi = checks.lanLinksPresent && state.started ? texts.selfTestPendingLine()
                             : checks.lanVisible                     ? texts.selfTestLanVisible()
                                                                     : texts.selfTestLanNone();
        rows.push_back(lineRow(QStringLiteral("self-test-wifi"), texts.localWifiLabel(), wifi, false));
    }
    rows.push_back(makeRow(QStringLiteral("divider"), QStringLiteral("self-test-divider")));
}

// One direct result over either medium counts as passed, which swaps the start button and status
// for the success line and opens the relay part. Like localCheckRows(), it needs state.checks to
// be set.
void exchangeRows(const SelfTestScreenState& state, const AppLocalizations& texts, std::vector<SelfTestRow>& rows) {
    const bool passed = !state.direct.empty();
    if (!passed) {
        rows.push_back(textRow(QStringLiteral("self-test-open-other"), texts.selfTestOpenOther()));
        // Once started, the status row below gives the same found text, so this row is limited to
        // the time before the start.
        if (!state.started && state.peerSeen) {
            rows.push_back(textRow(QStringLiteral("self-test-found"), texts.selfTestFound()));
        }
        // The first start and a retry share one key and differ in label only, so act() handles
        // both alike. The button is disabled while a correction or a check runs and after expiry.
        rows.push_back(buttonRow(QStringLiteral("self-test-start"), QStringLiteral("filled"),
                                 state.started ? texts.retryAction() : texts.selfTestStart(),
                                 !state.correcting && !state.checking && !state.expired));
        if (state.started) {
            // A timeout is looked at first, then whether a peer was seen. Timed out with a peer
            // gives no reply, timed out without one gives no phone; before the timeout the same
            // two cases read found and waiting.
            const QString status = state.timedOut ? (state.peerSeen ? texts.selfTestNoReply() : texts.selfTestNoPhone())
                                   : state.peerSeen ? texts.selfTestFound()
                                                    : texts.selfTestWaiting();
            rows.push_back(textRow(QStringLiteral("self-test-status"), status));
        }
    } else {
        rows.push_back(makeRow(QStringLiteral("success"), QStringLiteral("self-test-success"), {}, texts.selfTestPassedLine()));
    }
    const bool bluetooth = state.checks->bluetoothSupported;
    if (state.started) {
        const auto direct = state.direct.find(SelfTestMedium::bluetooth);
        if (bluetooth) {
            rows.push_back(lineRow(QStringLiteral("self-test-bluetooth-result"), texts.bluetoothLabel(),
                                   direct != state.direct.end() ? selfTestPassedText(direct->second, texts)
                                                                : texts.selfTestPendingLine(),
                                   direct != state.direct.end()));
        }
        const auto lan = state.direct.find(SelfTestMedium::localNetwork);
        // Warns when the local network passed, Bluetooth has no result although this device
        // supports it, and the local network result carries the Bluetooth capability bit. Without
        // that bit a missing Bluetooth result brings no warning.
        if (bluetooth && direct == state.direct.end() && lan != state.direct.end() &&
            (lan->second.capabilities & kSelfTestBluetoothCapability) != 0) {
            rows.push_back(textRow(QStringLiteral("self-test-wifi-only"), texts.selfTestWifiOnlyWarning()));
            // Has its own key because the retry of the local checks can be in the list at the same
            // time; act() runs the same correction for both.
            rows.push_back(buttonRow(QStringLiteral("self-test-ble-retry-after"), QStringLiteral("text"),
                                     texts.bleRetry(), !state.correcting));
        }
        if (!passed) {
            rows.push_back(buttonRow(QStringLiteral("self-test-connection-options"), QStringLiteral("text"),
                                     texts.connectionOptions(), true));
        }
    }
    if (passed) {
        // A restart is offered only when the rounds have stopped without the session having
        // expired.
        if (state.roundsStopped && !state.expired) {
            rows.push_back(
                buttonRow(QStringLiteral("self-test-again"), QStringLiteral("text"), texts.selfTestRestart(), true));
        }
        // After expiry the relay button stays in place but disabled, whereas the button that stops
        // a running relay test remains usable.
        if (!state.relayMode) {
            rows.push_back(buttonRow(QStringLiteral("self-test-relay"), QStringLiteral("outlined"),
                                     texts.selfTestRelayAction(), !state.expired));
        } else {
            rows.push_back(textRow(QStringLiteral("self-test-relay-hint"), texts.selfTestRelayHint()));
            // Until a relay result arrives, the waiting row tells whether the session still sees a
            // direct connection or just has no reply yet.
            if (state.relayResult) {
                rows.push_back(makeRow(QStringLiteral("success"), QStringLiteral("self-test-relay-success"), {},
                                       texts.selfTestRelaySuccess()));
                rows.push_back(textRow(QStringLiteral("self-test-relay-time"),
                                       texts.selfTestResponseTime(QLocale(texts.localeName())
                                                                      .toString(std::chrono::duration<double>(
                                                                                    state.relayResult->roundTrip)
                                                                                    .count(),
                                                                                'f', 1))));
                rows.push_back(textRow(QStringLiteral("self-test-relay-path"), pathText(*state.relayResult, texts)));
            } else {
                rows.push_back(textRow(QStringLiteral("self-test-relay-waiting"),
                                       state.stillDirect ? texts.selfTestStillDirect() : texts.selfTestRelayNoReply()));
            }
            rows.push_back(buttonRow(QStringLiteral("self-test-stop-relay"), QStringLiteral("text"),
                                     texts.selfTestRelayStop(), true));
        }
    }
    if (state.expired) rows.push_back(textRow(QStringLiteral("self-test-expired"), texts.selfTestExpired()));
    // Both failure flags lead to one row, so its key cannot appear twice. selfTestRows() uses the
    // same key only when there are no checks, and then this function is not called.
    if (state.failed || state.sessionFailed) {
        rows.push_back(textRow(QStringLiteral("self-test-error"), texts.error_generic()));
    }
}

}  // namespace

QString selfTestPassedText(const SelfTestResult& result, const AppLocalizations& texts) {
    // The conversion to double keeps the fraction of a second that an integer cast would drop. A
    // round trip of 1340 ms becomes 1.34 and is shown as 1.3, with the decimal sign of the texts'
    // locale.
    const double seconds = std::chrono::duration<double>(result.roundTrip).count();
    return texts.selfTestPassedLine() + QStringLiteral(" · ") +
           texts.selfTestResponseTime(QLocale(texts.localeName()).toString(seconds, 'f', 1));
}

std::vector<SelfTestRow> selfTestRows(const SelfTestScreenState& state, const AppLocalizations& texts) {
    std::vector<SelfTestRow> rows;
    rows.push_back(makeRow(QStringLiteral("heading"), QStringLiteral("self-test-heading"), {}, texts.selfTestTitle()));
    // Until the first checks exist, the list holds only progress, error and a retry that is
    // disabled during the check. Later refreshes keep the earlier checks' lines on screen, because
    // this branch depends on the checks and not on the checking flag.
    if (!state.checks) {
        if (state.checking) rows.push_back(makeRow(QStringLiteral("progress"), QStringLiteral("self-test-checking")));
        if (state.failed) rows.push_back(textRow(QStringLiteral("self-test-error"), texts.error_generic()));
        rows.push_back(
            buttonRow(QStringLiteral("self-test-retry"), QStringLiteral("text"), texts.retryAction(), !state.checking));
    } else {
        localCheckRows(state, texts, rows);
        exchangeRows(state, texts, rows);
    }
    rows.push_back(makeRow(QStringLiteral("small"), QStringLiteral("self-test-private"), {}, texts.selfTestPrivateHint()));
    if (state.translationAvailable) {
        rows.push_back(buttonRow(QStringLiteral("self-test-languages"), QStringLiteral("text"),
                                 texts.translationPrepareLanguage(), true));
    }
    return rows;
}

int SelfTestRowModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: only the invalid root index has rows, and a row has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant SelfTestRowModel::data(const QModelIndex& index, int role) const {
    // An index left over from a longer list can lie past the end, so it yields an empty value
    // instead of reading outside the vector.
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= m_rows.size()) return {};
    const SelfTestRow& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Role::kind:
        return row.kind;
    case Role::key:
        return row.key;
    case Role::label:
        return row.label;
    case Role::text:
        return row.text;
    case Role::ok:
        return row.ok;
    case Role::variant:
        return row.variant;
    case Role::enabled:
        return row.enabled;
    default:
        return {};
    }
}

// QML delegates find the enabled field under the name "active", while rows() hands out the same
// field as "enabled".
QHash<int, QByteArray> SelfTestRowModel::roleNames() const {
    return {{Role::kind, "kind"},   {Role::key, "key"},         {Role::label, "label"},    {Role::text, "text"},
            {Role::ok, "ok"},       {Role::variant, "variant"}, {Role::enabled, "active"}};
}

void SelfTestRowModel::setRows(std::vector<SelfTestRow> rows) {
    // Rows count as the same when key and kind agree at each position, so a change of order also
    // fails the test. The size is compared first because std::equal reads m_rows as far as rows
    // reaches.
    const bool sameKeys = rows.size() == m_rows.size() &&
                          std::equal(rows.begin(), rows.end(), m_rows.begin(), [](const auto& a, const auto& b) {
                              return a.key == b.key && a.kind == b.kind;
                          });
    if (!sameKeys) {
        // A row that came, went or moved resets the whole model, which makes views rebuild their
        // delegates. The assignment has to stand between the two reset calls.
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        return;
    }
    for (std::size_t at = 0; at < rows.size(); ++at) {
        // With the same keys, only rows that differ are replaced and announced, so the view keeps
        // its delegates. If just the Bluetooth line turns ok, a single dataChanged for that row
        // goes out.
        if (rows[at] == m_rows[at]) continue;
        m_rows[at] = std::move(rows[at]);
        const QModelIndex changed = index(static_cast<int>(at));
        Q_EMIT dataChanged(changed, changed);
    }
}

// The two flags must both hold, and each callback has a say only if it is set. Mounted and visible
// without callbacks is allowed; an onTop that returns false forbids it.
bool SelfTestVisibility::allowed() const {
    if (!mounted || !lifecycleVisible) return false;
    if (focus && !focus()) return false;
    return !onTop || onTop();
}

// The session is held by reference and must outlive this object. The controller and the visibility
// must not be null, since both are used without a test; the host may be null.
SelfTestScreenController::SelfTestScreenController(std::unique_ptr<SelfTestController> controller,
                                                   MeshSelfTestSession& session,
                                                   std::shared_ptr<SelfTestVisibility> visibility,
                                                   std::shared_ptr<SelfTestScreenHost> host, AppLocalizations texts,
                                                   QObject* parent)
    : QObject(parent),
      m_controller(std::move(controller)),
      m_session(session),
      m_visibility(std::move(visibility)),
      m_host(std::move(host)),
      m_texts(std::move(texts)) {
    m_textMap = {
        {QStringLiteral("title"), m_texts.selfTestShortTitle()},
        {QStringLiteral("tooltip"), m_texts.selfTestTitle()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
    connect(m_controller.get(), &SelfTestController::changed, this, &SelfTestScreenController::changed);
    // Connected before anyone outside can connect, so with direct connections the model already
    // holds the new rows when other handlers of changed() run.
    connect(this, &SelfTestScreenController::changed, this, [this] { m_model.setRows(selfTestRows(state(), m_texts)); });
    // No signal has been sent yet, so the first rows are filled in by hand.
    m_model.setRows(selfTestRows(state(), m_texts));
}

SelfTestScreenController::~SelfTestScreenController() { close(); }

SelfTestScreenState SelfTestScreenController::state() const {
    SelfTestScreenState state;
    state.checks = m_controller->checks();
    state.checking = m_controller->refreshing();
    state.correcting = m_controller->correcting();
    state.failed = m_controller->failed();
    state.direct = m_session.directResults();
    state.started = m_session.startedAt().has_value();
    state.peerSeen = m_session.peerSeen();
    state.timedOut = m_session.timedOut();
    state.roundsStopped = m_session.roundsStopped();
    state.relayMode = m_session.relayMode();
    state.relayResult = m_session.relayResult();
    state.stillDirect = m_session.stillDirect();
    state.sessionFailed = m_session.failed();
    state.expired = m_session.expired();
    // Without a host the two fields keep the defaults of the state struct.
    if (m_host) {
        state.contactsRestricted = m_host->contactsRestricted();
        state.translationAvailable = m_host->translationAvailable();
    }
    return state;
}

QVariantList SelfTestScreenController::rows() const {
    QVariantList list;
    // Derived afresh from the current state and not read from the model, so it can be ahead of the
    // model until the next changed().
    for (const SelfTestRow& row : selfTestRows(state(), m_texts)) {
        list.append(QVariantMap{{QStringLiteral("kind"), row.kind},
                                {QStringLiteral("key"), row.key},
                                {QStringLiteral("label"), row.label},
                                {QStringLiteral("text"), row.text},
                                {QStringLiteral("ok"), row.ok},
                                {QStringLiteral("variant"), row.variant},
                                {QStringLiteral("enabled"), row.enabled}});
    }
    return list;
}

void SelfTestScreenController::act(const QString& key) {
    if (m_controller->disposed()) return;
    // The rows of this moment decide: a button that is gone or disabled
    // does nothing.
    const std::vector<SelfTestRow> now = selfTestRows(state(), m_texts);
    // The kind is matched as well as the key, so the key of a text or line row never acts. If a
    // correction began after the start button was drawn, the button is found disabled here and the
    // tap is dropped.
    const auto row = std::find_if(now.begin(), now.end(), [&key](const SelfTestRow& candidate) {
        return candidate.kind == u"button" && candidate.key == key;
    });
    if (row == now.end() || !row->enabled) return;
    if (key == u"self-test-retry") {
        m_controller->refresh();
    } else if (key == u"self-test-ble-retry" || key == u"self-test-ble-retry-after") {
        m_controller->correct(m_controller->startBluetoothCorrection());
    } else if (key == u"self-test-notifications-fix") {
        m_controller->correct(m_controller->notificationsCorrection());
    } else if (key == u"self-test-start" || key == u"self-test-again") {
        m_controller->start();
    } else if (key == u"self-test-relay") {
        // The task works on the session through a pointer and does not use this controller;
        // close() cancels the task owner that runs it.
        m_tasks.start([session = &m_session]() { return session->tryRelay(); }, "self-test relay");
    } else if (key == u"self-test-stop-relay") {
        m_session.leaveRelay();
    } else if (key == u"self-test-connection-options") {
        if (m_host) m_host->openConnectionOptions();
    } else if (key == u"self-test-languages") {
        if (m_host) m_host->openTranslation();
    }
    // Sent after each accepted tap, because this class connects only the controller's signal: a
    // change made directly on the session, as by leaveRelay(), would otherwise not reach the rows
    // from here.
    Q_EMIT changed();
}

void SelfTestScreenController::shown() { m_controller->refresh(); }

void SelfTestScreenController::setLifecycle(AppLifecycleState state) {
    const bool resumed = state == AppLifecycleState::resumed;
    // Set before the refresh, so that anything consulting allowed() during it sees the new value.
    // States other than resumed make allowed() false and start no refresh.
    m_visibility->lifecycleVisible = resumed;
    if (resumed) m_controller->refresh();
}

// May be called more than once: the disposed controller ends later calls, including the one from
// the destructor. Clearing mounted first makes allowed() false before the controller is disposed
// and the relay task cancelled.
void SelfTestScreenController::close() {
    if (m_controller->disposed()) return;
    m_visibility->mounted = false;
    m_controller->dispose();
    m_tasks.cancel();
}

}  // namespace ulvox

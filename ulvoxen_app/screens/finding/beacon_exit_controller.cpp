/*
 * Lets the owner end the beacon mode by typing a six-digit code. Setting up finds the services,
 * the lifecycle and the navigator; leave() then starts one attempt at a time as a coroutine that
 * may outlive the controller. A generation counter, raised on closing and on leaving the
 * foreground, tells that attempt whether its outcome may still be shown. Results reach the view
 * through the changed signal, and success through left.
 */
#include "ulvoxen_app/screens/finding/beacon_exit_controller.h"

#include <chrono>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QQmlEngine>
#include <QQuickItem>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/l10n/composed_texts.h"
#include "ulvoxen_app/safety/beacon/beacon_exit_code.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

// Keeps the first six ASCII digits and drops everything else, so "12 34-5678" becomes "123456".
// Digits of other scripts are dropped too, and a text without digits gives an empty code.
QString ownerCodeDigits(const QString& text) {
    QString digits;
    for (const QChar c : text) {
        if (c >= u'0' && c <= u'9') digits += c;
        if (digits.size() == 6) break;
    }
    return digits;
}

BeaconExitController::BeaconExitController(QObject* parent) : QObject(parent) {}

BeaconExitController::~BeaconExitController() {
    QObject::disconnect(m_lifecycleConnection);
}

void BeaconExitController::componentComplete() {
    // The texts follow the catalogue the engine shows, which the root
    // installs as it mounts and replaces when the language changes.
    if (QQmlEngine* engine = qmlEngine(this))
        if (AppLocalizationsQml* catalogue = AppLocalizationsQml::forEngine(*engine))
            connect(catalogue, &AppLocalizationsQml::catalogueChanged, this, &BeaconExitController::changed);
    m_services = AppGraph::of(this);
    // Without a graph the participation stays null: the texts fall back to English and leave()
    // does nothing.
    if (!m_services) return;
    if (m_services->contains<safety::BeaconParticipation>())
        m_participation = m_services->read<safety::BeaconParticipation>();
    if (m_services->contains<AppUi>()) {
        m_lifecycle = &m_services->read<AppUi>()->lifecycle();
        // Leaving the foreground drops the outcome of a running attempt.
        m_lifecycleConnection = connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this,
                                        [this](AppLifecycleState state) {
                                            if (state != AppLifecycleState::resumed) ++m_generation;
                                        });
    }
    const FindingCaller caller = FindingCaller::of(this);
    m_navigator = caller.navigator;
    Q_EMIT changed();
}

void BeaconExitController::setView(QObject* view) {
    if (m_view == view) return;
    m_view = view;
    Q_EMIT changed();
}

void BeaconExitController::setCode(const QString& code) {
    const QString digits = ownerCodeDigits(code);
    // Compared after filtering, so typing a space or a letter changes nothing and sends no signal.
    if (digits == m_code) return;
    m_code = digits;
    Q_EMIT changed();
}

AppLocalizations BeaconExitController::localizations() const {
    // The texts of the graph's locale, the one its screens show.
    if (m_services) return graphTexts(*m_services);
    return AppLocalizations::forLocaleName(u"en");
}

QVariantMap BeaconExitController::texts() const {
    const AppLocalizations t = localizations();
    return {
        {QStringLiteral("title"), t.beaconExit()},
        {QStringLiteral("code"), t.beaconOwnerCode()},
        {QStringLiteral("leave"), t.beaconExit()},
    };
}

// Climbs from the view through its parents until the navigator knows one of them as a route. A
// view outside any route, or no view at all, counts as not current.
bool BeaconExitController::routeCurrent() const {
    if (!m_view || !m_navigator) return false;
    for (QObject* at = m_view; at; at = at->parent())
        if (const auto route = m_navigator->routeOfView(at)) return m_navigator->isCurrent(*route);
    return false;
}

void BeaconExitController::closing() {
    // Nothing sets this back, so a closed controller starts no further attempt. Raising the
    // generation also silences one that is already running.
    m_closed = true;
    ++m_generation;
    QObject::disconnect(m_lifecycleConnection);
}

void BeaconExitController::leave() {
    if (m_busy || m_code.size() != 6 || m_closed || !m_participation) return;
    const std::string code = m_code.toStdString();
    // The coroutine gets a guarded pointer and its own copy of the code, since the controller may
    // be destroyed while it waits.
    m_work.start([self = QPointer<BeaconExitController>(this), code] { return attempt(self, code); },
                 "beacon exit attempt");
}

QCoro::Task<void> BeaconExitController::attempt(QPointer<BeaconExitController> self, std::string code) {
    const auto participation = self->m_participation;
    // Kept for comparison later. If the app is paused and resumed during the attempt, the counter
    // has moved from 0 to 1, and the outcome is dropped although the screen is in front again.
    const std::uint64_t generation = self->m_generation;
    AppLifecycleBinding* lifecycle = self->m_lifecycle;
    // Still in front: shown, on the current route, in the foreground.
    const auto shown = [self, participation, generation, lifecycle]() {
        if (!self || self->m_closed || self->m_participation != participation) return false;
        if (!self->routeCurrent() || self->m_generation != generation) return false;
        // No lifecycle, or one that has not reported a state yet, counts as the foreground.
        return !lifecycle || !lifecycle->state() || lifecycle->isResumed();
    };
    // Also requires that the device still holds the marker. That stops being true once the right
    // code is accepted, so after a success only shown() can be asked.
    const auto current = [shown, participation]() { return shown() && participation->mode().holdsMarker(); };
    if (!current()) co_return;
    const AppLocalizations texts = self->localizations();
    self->m_busy = true;
    self->m_message.clear();
    Q_EMIT self->changed();
    std::optional<QString> message;
    bool left = false;
    try {
        // The condition is handed along so the exit can ask it as well. From here on the
        // controller may be gone, and each later use goes through a check of self.
        left = co_await participation->exitWithCode(std::move(code), current);
        if (self && current() && !left) message = texts.beaconCodeWrong();
    } catch (const safety::BeaconCodeDelayed& delayed) {
        // Drops the fraction of a second, so 61.9 s counts as 61, before the wait is turned into
        // minutes.
        const auto whole = std::chrono::floor<std::chrono::seconds>(delayed.remaining());
        if (current()) message = texts.beaconRetryAfter(beaconRetryMinutes(whole));
    } catch (const OperationCancelled&) {
        // Cancellation is no failure of the storage, so it has to be caught ahead of the general
        // handler and shows no message.
        throw;
    } catch (...) {
        if (current()) message = texts.storageUnavailableBody();
    }
    if (!self || self->m_closed) co_return;
    // A right code has let the record go: the screen closes while it is
    // still the one in front.
    const bool show = left ? shown() : current();
    if (message) self->m_message = *message;
    // The code is cleared after a wrong attempt too, so the next one needs six new digits. Busy
    // ends even when the message was dropped; otherwise leave() would refuse from then on.
    self->m_code.clear();
    self->m_busy = false;
    Q_EMIT self->changed();
    if (left && show) Q_EMIT self->left();
}

}  // namespace ulvox

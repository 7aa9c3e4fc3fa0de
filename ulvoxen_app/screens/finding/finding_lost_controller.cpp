/*
 * Drives the lost alert screen: it gathers recipients, runs one FindingLostSession at a time
 * through countdown, sending and stopping, and derives what QML shows from that session and its
 * batch. The shown values are computed when read, so a state change only has to emit changed. Long
 * steps run in m_work as static coroutines that hold a QPointer, because the controller can go
 * while they wait. m_busy spans one user action and m_closing the closing of a session, while
 * retire() moves m_generation on and so voids the checks handed out before. A session is let go
 * only after a close that succeeded.
 */
#include "ulvoxen_app/screens/finding/finding_lost_controller.h"

#include <chrono>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QQmlEngine>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/finding_remote_permissions.h"
#include "ulvoxen_app/finding/lost/finding_lost_ports.h"
#include "ulvoxen_app/finding/lost/finding_lost_session.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/finding/finding_screen_front.h"
#include "ulvoxen_app/screens/finding/finding_texts.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

using finding::FindingLostSession;
using finding::FindingRuntime;

FindingLostController::FindingLostController(QObject* parent)
    : QObject(parent), m_front(new FindingScreenFront(this)) {
    // A move of the front can end the right to act, so it goes through recheck(); new texts only
    // need a fresh read.
    connect(m_front, &FindingScreenFront::moved, this, [this] { recheck(); });
    connect(m_front, &FindingScreenFront::textsChanged, this, &FindingLostController::changed);
    // Each tick moves the countdown on screen.
    m_ticker.setInterval(std::chrono::seconds(1));
    connect(&m_ticker, &QTimer::timeout, this, &FindingLostController::changed);
}

FindingLostController::~FindingLostController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    QObject::disconnect(m_sessionConnection);
    if (m_unwatchBatches) m_unwatchBatches();
    if (m_unwatchBeacon) m_unwatchBeacon();
}

void FindingLostController::componentComplete() {
    // Nothing is wired unless the front attaches, and services() is used below without a null test
    // on the strength of that. m_lost stays null when its services are not registered, so later
    // code tests it before use.
    if (!m_front->attach(this)) return;
    AppServices* const services = m_front->services();
    if (services->contains<FindingLostServices>()) m_lost = services->read<FindingLostServices>();
    if (const auto& runtime = m_front->runtime()) {
        if (auto* permissions = runtime->permissions())
            m_connections.push_back(
                connect(permissions, &finding::FindingPermissionRepository::changed, this, [this] { recheck(); }));
        if (auto* host = runtime->host())
            m_connections.push_back(
                connect(host, &finding::FindingNativeHost::revocationChanges, this, [this] { recheck(); }));
    }
    if (m_lost) {
        // The callback holds a QPointer, so a call that comes after the controller has gone does
        // nothing.
        m_unwatchBatches = m_lost->watchBatches([self = QPointer<FindingLostController>(this)] {
            if (self) Q_EMIT self->changed();
        });
    }
    Q_EMIT changed();
}

void FindingLostController::setView(QObject* view) {
    if (m_front->setView(view)) Q_EMIT changed();
}

AppLocalizations FindingLostController::localizations() const {
    if (m_front->services()) return graphTexts(*m_front->services());
    return AppLocalizations::forLocaleName(u"en");
}

void FindingLostController::setBeacon(QObject* beacon) {
    // Setting the same object again must not watch it twice. For another object the old watch is
    // undone first, while m_unwatchBeacon still belongs to the old beacon.
    if (m_beaconObject == beacon) return;
    if (m_unwatchBeacon) {
        m_unwatchBeacon();
        m_unwatchBeacon = {};
    }
    // Without this, the end of a replaced beacon would clear the m_beacon that took its place.
    QObject::disconnect(m_beaconGone);
    m_beaconObject = beacon;
    // Stays true once a beacon was given. If the beacon later goes or is set to null, current()
    // turns false instead of the screen falling back to an alert with freely chosen contacts. An
    // object that is not a FindingLostBeacon has the same effect.
    m_beaconGiven = m_beaconGiven || beacon != nullptr;
    m_beacon = dynamic_cast<FindingLostBeacon*>(beacon);
    if (m_beacon) {
        // The inputs go with the beacon home that made them.
        m_beaconGone = connect(beacon, &QObject::destroyed, this, [this] {
            // Dropped without being called: when destroyed is emitted, the derived part of the
            // beacon is already gone.
            m_unwatchBeacon = {};
            m_beacon = nullptr;
            recheck();
        });
        m_unwatchBeacon = m_beacon->watch([self = QPointer<FindingLostController>(this)] {
            if (self) self->recheck();
        });
    }
    recheck();
}

QObject* FindingLostController::view() const { return m_front->view(); }

bool FindingLostController::current() const {
    // False for good once closing() has run. A screen that was given a beacon needs it alive and
    // valid as well; one without depends on the front alone.
    if (m_closed || !m_front->current()) return false;
    // The beacon's alert only while the beacon is up under its configuration.
    if (m_beaconGiven && (!m_beacon || !m_beacon->valid())) return false;
    return true;
}

std::function<bool()> FindingLostController::operationCheck() const {
    // Ties a check to this moment. If an operation starts at generation 4 and retire() moves it to
    // 5, its check stays false even when the screen becomes current again, so a late result cannot
    // act on a newer state.
    const std::uint64_t generation = m_generation;
    return [self = QPointer<const FindingLostController>(this), generation] {
        return self && self->current() && self->m_generation == generation;
    };
}

void FindingLostController::recheck() {
    // Losing currency retires the session at once, and this can happen repeatedly while the screen
    // is not current. That is harmless during a close, since closeSession() then hands back the
    // one under way.
    if (!current()) retire();
    Q_EMIT changed();
}

void FindingLostController::retire() {
    // Moved on even without a session, so that a start still waiting for the sender or for
    // notifications fails its check and creates none.
    ++m_generation;
    m_front->releaseForeground();
    m_ticker.stop();
    if (!m_session) return;
    // Set before the session is told, so that phase() already says stopped if the session signals
    // a change from within retire().
    m_retired = true;
    m_session->retire();
    // The result is not awaited here: runClose carries the close on in m_work and reports any
    // failure through m_error.
    const SharedResult<void> closing = closeSession();
    Q_UNUSED(closing);
}

std::vector<FindingLostController::Candidate> FindingLostController::listed() const {
    std::vector<Candidate> made;
    if (!m_front->runtime() || !m_front->services() || !m_front->services()->contains<FindingContactNames>()) return made;
    // A contact is listed only if a permission can be captured for it now. If reading fails midway
    // the list is emptied, so that no partial list is offered as if it were whole.
    try {
        auto* permissions = m_front->runtime()->permissions();
        if (!permissions) return made;
        for (const auto& [peer, name] : m_front->services()->read<FindingContactNames>()->knownContacts())
            if (permissions->capture(peer)) made.push_back({peer, name});
    } catch (...) {
        made.clear();
    }
    return made;
}

bool FindingLostController::allFailed(const SosBatch& batch) {
    // An empty batch counts as neither failed nor admitted, otherwise the loop would find nothing
    // against it and answer true. A job has failed by its own flag or by its id in the batch: with
    // jobs A and B, failed holding A and B.failed set, the answer is true.
    if (batch.jobs.empty()) return false;
    for (const PendingSos& job : batch.jobs)
        if (!job.failed && !sos::contains(batch.failed, job.id)) return false;
    return true;
}

bool FindingLostController::allAdmitted(const SosBatch& batch) {
    if (batch.jobs.empty()) return false;
    for (const PendingSos& job : batch.jobs)
        if (!sos::contains(batch.admitted, job.id)) return false;
    return true;
}

// The beacon's fixed contacts, else the chosen ones still listed.
std::set<std::string> FindingLostController::recipients() const {
    if (m_beaconGiven) return m_beacon ? m_beacon->recipients() : std::set<std::string>{};
    std::set<std::string> made;
    // Intersecting with the current list drops a chosen contact whose permission has gone,
    // although m_chosen still remembers it. With A and B chosen and only B and C listed, the
    // result is B.
    for (const Candidate& one : listed())
        if (m_chosen.contains(one.peer)) made.insert(one.peer);
    return made;
}

std::optional<SosBatch> FindingLostController::shownBatch() const {
    // The session supplies only the id; the batch is read anew from the lost services, so that its
    // progress and closure are the present ones. Empty before the alert has gone out or when no
    // batch is found for the id.
    if (!m_session || !m_session->batch() || !m_lost) return std::nullopt;
    return m_lost->batch(m_session->batch()->id);
}

bool FindingLostController::canPrepareLost() const {
    // Called from property getters, so a failure is taken as "cannot prepare" and does not reach
    // QML.
    try {
        return m_front->runtime() && m_front->runtime()->canPrepareLost();
    } catch (...) {
        return false;
    }
}

FindingLostPhase FindingLostController::phase() const {
    if (!m_session) return FindingLostPhase::ready;
    // Tested before the batch, so a session cancelled during its countdown reads as stopped rather
    // than still counting. It returns to ready only when forgetSession() drops it.
    if (m_retired || m_session->cleaned()) return FindingLostPhase::stopped;
    if (!m_session->batch()) return FindingLostPhase::countdown;
    return FindingLostPhase::active;
}

QString FindingLostController::phaseName() const {
    switch (phase()) {
    case FindingLostPhase::ready: return QStringLiteral("ready");
    case FindingLostPhase::countdown: return QStringLiteral("countdown");
    case FindingLostPhase::active: return QStringLiteral("active");
    case FindingLostPhase::stopped: return QStringLiteral("stopped");
    }
    return {};
}

QVariantList FindingLostController::candidates() const {
    QVariantList rows;
    for (const Candidate& one : listed())
        rows.push_back(QVariantMap{{QStringLiteral("peer"), QString::fromStdString(one.peer)},
                                   {QStringLiteral("name"), one.name},
                                   {QStringLiteral("selected"), m_chosen.contains(one.peer)}});
    return rows;
}

QStringList FindingLostController::targets() const {
    QStringList names;
    // Taken from the session and not from the present choice, so the names stay those of this
    // alert when the contact list changes.
    if (!m_session) return names;
    for (const PrivateTarget& target : m_session->targets()) names.push_back(QString::fromStdString(target.name()));
    return names;
}

// Off during a user action and during a close, so the two cannot overlap from the controls.
bool FindingLostController::controlsEnabled() const { return current() && !m_busy && !m_closing; }

bool FindingLostController::anySelected() const {
    if (m_beaconGiven) return !recipients().empty();
    for (const Candidate& one : listed())
        if (m_chosen.contains(one.peer)) return true;
    return false;
}

bool FindingLostController::canStart() const {
    return phase() == FindingLostPhase::ready && anySelected() && controlsEnabled() && canPrepareLost();
}

QString FindingLostController::status() const {
    if (m_beaconGiven) return beaconStatus();
    const AppLocalizations t = localizations();
    switch (phase()) {
    case FindingLostPhase::ready: return {};
    case FindingLostPhase::countdown: {
        // Whole seconds rounded up; 0 until the batch has gone out.
        const auto remaining = m_session->countdownRemaining();
        // With 2.1 seconds left this shows 3, and it shows 0 only once no time remains. A
        // remainder of -1.5 seconds rounds up to -1 and is shown as 0.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(remaining).count();
        return t.sosCountdown(seconds < 0 ? 0 : seconds);
    }
    case FindingLostPhase::stopped: return findingLostCopy(t).stopped;
    case FindingLostPhase::active: return shownBatch() ? t.sosStored() : QString();
    }
    return {};
}

QString FindingLostController::beaconStatus() const {
    const AppLocalizations t = localizations();
    const FindingLostPhase now = phase();
    if (now == FindingLostPhase::ready) return {};
    if (now == FindingLostPhase::countdown) return t.beaconAlertPending();
    const auto batch = shownBatch();
    // A stopped session alone does not end the beacon's text: without a closure the batch goes on
    // to be judged by its jobs.
    if (now == FindingLostPhase::stopped && batch && batch->closure) return findingLostCopy(t).stopped;
    if (!batch) return m_busy ? t.beaconAlertPending() : QString();
    // Only a unanimous outcome is reported. With one job failed and another admitted neither test
    // holds, and the text stays at pending.
    if (allFailed(*batch)) return t.findingNoResponse();
    if (allAdmitted(*batch)) return t.beaconAlertDelivered();
    return t.beaconAlertPending();
}

QString FindingLostController::error() const {
    if (m_error) return *m_error;
    // The unavailable text applies only before a session exists; a running alert is not
    // overwritten by it. A recorded error comes first.
    if (!m_session && !canPrepareLost()) return findingLostCopy(localizations()).unavailable;
    return {};
}

bool FindingLostController::canRetry() const {
    if (!controlsEnabled()) return false;
    if (m_error) return true;
    if (!m_session && !canPrepareLost()) return true;
    // Offered when a close did not finish cleaning up: the session is stopped but still held, and
    // runRetry() closes it again.
    return m_session && phase() == FindingLostPhase::stopped && !m_session->cleaned();
}

bool FindingLostController::canSafe() const {
    const FindingLostPhase now = phase();
    // Stopped is allowed too, because stopping the session does not close its batch. Without a
    // closure the contacts can still be told that the person is safe.
    if (now != FindingLostPhase::active && now != FindingLostPhase::stopped) return false;
    const auto batch = shownBatch();
    return controlsEnabled() && batch && !batch->closure;
}

bool FindingLostController::canResendPoint() const {
    if (m_beaconGiven) return false;
    if (phase() != FindingLostPhase::active || !controlsEnabled() || m_retired) return false;
    // One point at a time: a capture under way, a point not yet sent or an update already in the
    // batch each rule out another.
    if (m_session->hasPendingCapture() || m_session->pendingPoint()) return false;
    const auto batch = shownBatch();
    return batch && !batch->closure && !batch->pointUpdate;
}

QVariantMap FindingLostController::texts() const {
    const AppLocalizations t = localizations();
    QVariantMap made = findingLostTexts(findingLostCopy(t));
    made.insert(QStringLiteral("leave"), t.beaconExit());
    if (m_beaconGiven) {
        // The beacon's alert is titled by the beacon and started by "I am lost".
        made.insert(QStringLiteral("title"), t.beaconIntro());
        made.insert(QStringLiteral("start"), t.findingLostTitle());
    }
    return made;
}

void FindingLostController::toggle(const QString& peer) {
    // The choice is fixed once a session exists, and a beacon brings its own recipients.
    if (m_beaconGiven || phase() != FindingLostPhase::ready || !controlsEnabled()) return;
    const std::string contact = peer.toStdString();
    // erase() returns 0 if the contact was not chosen, and only then is it added. Removing needs
    // no listing, so a contact whose permission has gone can still be taken out, while adding one
    // requires that it is listed now.
    if (m_chosen.erase(contact) == 0) {
        bool listedNow = false;
        for (const Candidate& one : listed()) listedNow = listedNow || one.peer == contact;
        if (!listedNow) return;
        m_chosen.insert(contact);
    }
    Q_EMIT changed();
}

void FindingLostController::openAccess() {
    if (!controlsEnabled()) return;
    const FindingCaller caller = FindingCaller::of(this);
    if (caller.navigator)
        caller.navigator->startScreen([caller] { return showFindingAccess(caller); }, "finding access from lost");
}

void FindingLostController::ownerExit() {
    // The exit screen checks the mode itself; the way out stays open even
    // while the alert cannot run.
    if (m_beacon && !m_closed) m_beacon->ownerExit();
}

void FindingLostController::closing() {
    if (m_closed) return;
    // Set before retire(), so that the close it starts already finds the screen closed and records
    // no error for it. A second call returns above.
    m_closed = true;
    // Comes before detach(), since retire() still releases the foreground through the front. The
    // close of the session goes on in m_work.
    retire();
    m_front->detach();
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    m_connections.clear();
    if (m_unwatchBatches) {
        m_unwatchBatches();
        m_unwatchBatches = {};
    }
    if (m_unwatchBeacon) {
        m_unwatchBeacon();
        m_unwatchBeacon = {};
    }
}

// ------------------------------------------------------------------- start

void FindingLostController::start() {
    // Tested again here, since QML may call this at a moment when canStart no longer holds.
    // Requiring no session keeps it to one alert at a time.
    if (!current() || m_busy || m_session || !canPrepareLost()) return;
    // The set is fixed now and passed on, so that changes to the choice while the start waits do
    // not alter who is alerted.
    std::set<std::string> recipients = this->recipients();
    if (recipients.empty()) return;
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingLostController>(this), recipients] { return runStart(self, recipients); },
                 "finding lost start");
}

QCoro::Task<void> FindingLostController::runStart(QPointer<FindingLostController> self,
                                                  std::set<std::string> recipients) {
    // Copied up front, so that after an await these do not have to be read through a controller
    // that may be gone.
    const auto runtime = self->m_front->runtime();
    const auto lost = self->m_lost;
    const AppLocalizations texts = self->localizations();
    const FindingLostCopy copy = findingLostCopy(texts);
    const std::optional<std::string> beaconId =
        self->m_beacon ? self->m_beacon->activeId() : std::optional<std::string>();
    // One lease per recipient: a contact whose permission went meanwhile
    // ends the start.
    std::vector<std::shared_ptr<finding::FindingPermissionLease>> leases;
    for (const std::string& peer : recipients) {
        auto lease = runtime->permissions() ? runtime->permissions()->capture(peer) : nullptr;
        if (!lease) {
            self->m_busy = false;
            Q_EMIT self->changed();
            co_return;
        }
        leases.push_back(std::move(lease));
    }
    const auto screen = self->operationCheck();
    // The check owns the leases and is also passed to startLost(), so it keeps watching each
    // permission beyond this coroutine. One revoked lease out of three is enough to make it false
    // for the whole alert.
    const auto check = [screen, leases] {
        if (!screen()) return false;
        for (const auto& lease : leases)
            if (!lease->current()) return false;
        return true;
    };
    std::shared_ptr<FindingNotifications> notifications;
    if (self->m_front->services()->contains<FindingNotifications>())
        notifications = self->m_front->services()->read<FindingNotifications>();
    std::optional<QString> message;
    FindingScreenFront::Prepared prepared;
    try {
        // Each wait is followed by a new check, because the screen, the beacon or a permission can
        // change meanwhile. If the check fails, the start ends quietly.
        bool going = lost != nullptr;
        if (going) {
            co_await lost->senderReady();
            going = check();
        }
        if (going && self) {
            prepared = co_await FindingScreenFront::prepareNotifications(self->m_front, notifications, check);
            going = check();
        }
        if (going) {
            // Asked again although start() asked canPrepareLost(), since time has passed in the
            // waits. Reading self in this branch rests on check(), which is false once the
            // controller is gone.
            if (prepared.granted && runtime->canStartLost() && lost->sender()) {
                auto session = runtime->startLost(copy.alertText.toStdString(), beaconId, check, lost->guards(),
                                                  lost->location(), copy.message.toStdString(), recipients,
                                                  lost->sender());
                self->m_session = session;
                // Flags left from an earlier session would show the new one as stopped or have it
                // forgotten after its close.
                self->m_retired = false;
                self->m_reset = false;
                QObject::disconnect(self->m_sessionConnection);
                self->m_sessionConnection = connect(session.get(), &FindingLostSession::changed, self.data(),
                                                    &FindingLostController::changed);
                self->m_ticker.start();
                // Waiting for the countdown is a task of its own, so that this one can end and
                // clear m_busy. Otherwise controlsEnabled() would stay false and cancel() could
                // not work during the countdown.
                self->m_work.start([self, session] { return watchStart(self, session); }, "finding lost started");
            } else {
                message = texts.error_permission();
            }
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (const FeatureAdmissionCancelled&) {
        // No longer wanted: nothing to say.
    } catch (...) {
        // Stays silent if the screen or a permission went meanwhile, as the failure then concerns
        // a start that no longer counts.
        if (check()) message = texts.storageUnavailableBody();
    }
    if (!self) co_return;
    prepared.asking = {};
    if (message && !self->m_closed) self->m_error = message;
    self->m_busy = false;
    Q_EMIT self->changed();
}

QCoro::Task<void> FindingLostController::watchStart(QPointer<FindingLostController> self,
                                                    std::shared_ptr<FindingLostSession> session) {
    bool failed = false;
    try {
        // started() settles when the countdown and sending are over, in success or failure, and
        // then the ticker is no longer needed. An admission cancelled on the way is not a failure.
        const SharedResult<void> started = session->started();
        co_await started;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const FeatureAdmissionCancelled&) {
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    self->m_ticker.stop();
    if (failed && !self->m_closed) {
        self->m_error = self->localizations().storageUnavailableBody();
        // Compared because the controller may have dropped this session during the wait; a newer
        // one must not be retired for the failure of an older.
        if (self->m_session == session) self->retire();
    }
    Q_EMIT self->changed();
}

// ----------------------------------------------------------- stop and close

SharedResult<void> FindingLostController::closeSession() {
    // Callers during a close share one result, so the session is not closed twice at once.
    if (m_closing) return *m_closing;
    SharedResult<void> done;
    // Stored before the task starts. If the task ran straight through, its reset of m_closing
    // would otherwise be overwritten and the controls would stay off.
    m_closing = done;
    m_work.start([self = QPointer<FindingLostController>(this), session = m_session,
                  done] { return runClose(self, session, done); },
                 "finding lost close");
    return done;
}

QCoro::Task<void> FindingLostController::runClose(QPointer<FindingLostController> self,
                                                  std::shared_ptr<FindingLostSession> session,
                                                  SharedResult<void> done) {
    bool failed = false;
    try {
        if (session) {
            const SharedResult<void> closed = session->close();
            co_await closed;
            // A close that returns without cleaning up counts as failed, which keeps the session
            // held and lets canRetry() offer another attempt.
            if (!session->cleaned()) throw StateError(kLostParticipationRemainsOwned);
        }
    } catch (const OperationCancelled&) {
        // Completed on this way out too, since others may be waiting for the result.
        done.complete();
        throw;
    } catch (...) {
        failed = true;
    }
    if (self) {
        if (!failed) {
            self->m_error.reset();
            // A session stopped before its alert went out leaves no trace:
            // the screen is ready again with the same contacts chosen. So
            // does a beacon's round that ended or that nobody answered.
            bool reset = self->m_reset && self->m_session == session && session;
            // A batch can go out between cancel() and this point. Then only a beacon's round may
            // still be reset, and only if it was closed or all its jobs failed; the alert of a
            // contact screen stays shown as stopped.
            if (reset && session->batch()) {
                const auto batch = self->m_beaconGiven ? self->shownBatch() : std::nullopt;
                reset = batch && (batch->closure || allFailed(*batch));
            }
            if (reset) self->forgetSession();
        } else if (!self->m_closed) {
            self->m_error = self->localizations().storageUnavailableBody();
        }
        // Cleared before done completes, so that whoever resumes from the wait finds the controls
        // free of this close. Done completes after a failure as well, so waiters must look at
        // cleaned() to learn the outcome.
        self->m_closing.reset();
        Q_EMIT self->changed();
    }
    done.complete();
}

void FindingLostController::forgetSession() {
    // m_chosen is left alone, so the same contacts are still selected when phase() is back at
    // ready.
    QObject::disconnect(m_sessionConnection);
    m_session.reset();
    m_retired = false;
    m_reset = false;
}

void FindingLostController::stopWith(bool reset) {
    if (!m_session) return;
    // Must be set before retire(), which starts the close that reads it. It is a wish only:
    // runClose() decides whether the session may be forgotten.
    m_reset = reset;
    retire();
    Q_EMIT changed();
}

void FindingLostController::cancel() {
    // Only a countdown can be cancelled; once a batch exists the phase is active and stop()
    // applies instead.
    if (phase() != FindingLostPhase::countdown || !controlsEnabled()) return;
    stopWith(true);
}

void FindingLostController::stop() {
    if (phase() != FindingLostPhase::active || !controlsEnabled()) return;
    // A beacon's round that nobody answered is stopped for a new attempt.
    const auto batch = shownBatch();
    stopWith(m_beaconGiven && batch && allFailed(*batch));
}

// ---------------------------------------------------------- the other acts

void FindingLostController::safe() {
    // Does not ask for the active phase, so a stopped alert can still be ended. The batch must
    // exist because runSafe() reads its id directly.
    if (!current() || m_busy || !m_session || !m_session->batch()) return;
    m_busy = true;
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingLostController>(this)] { return runSafe(self); }, "finding lost safe");
}

QCoro::Task<void> FindingLostController::runSafe(QPointer<FindingLostController> self) {
    // The local shared pointer and the copied id stay usable when runClose() drops m_session
    // during the waits.
    const auto session = self->m_session;
    const std::string batchId = session->batch()->id;
    const auto lost = self->m_lost;
    const AppLocalizations texts = self->localizations();
    // The two kinds end in opposite order. A beacon closes its batch first and then stops with a
    // reset, so that runClose() finds the closure and makes the screen ready again. A contact
    // alert is stopped first, and then the end is shown for its batch.
    if (self->m_beaconGiven) {
        const auto screen = self->operationCheck();
        try {
            const auto admit = [self, screen, session] { return screen() && self && self->m_session == session; };
            if (!lost) throw StateError("SOS sender unavailable");
            co_await lost->closeBatch(batchId, AuthorUpdateStatus::resolved,
                                      texts.updateFallback(texts.sosEndAction()).toStdString(), admit);
            if (self && screen()) self->stopWith(true);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            if (self && screen()) self->m_error = texts.updateUnavailable();
        }
        if (!self) co_return;
        self->m_busy = false;
        Q_EMIT self->changed();
        co_return;
    }
    try {
        // Without a reset, so the session remains in the stopped phase and its batch can still be
        // shown.
        self->stopWith(false);
        if (self->m_closing) {
            // Copied, because runClose() resets m_closing before it completes the result awaited
            // here.
            const SharedResult<void> closing = *self->m_closing;
            co_await closing;
        }
        // An operationCheck() taken before would fail here, as stopWith() has moved the generation
        // on. This one asks only whether the screen is still there and current.
        const auto shown = [self] { return self && !self->m_closed && self->current(); };
        // Only after a clean close: if the session still holds something, the error of runClose()
        // stands and the end is not shown.
        if (shown() && session->cleaned() && lost) co_await lost->showSosEnd(batchId, shown);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (self && self->current()) self->m_error = texts.updateUnavailable();
    }
    if (!self) co_return;
    self->m_busy = false;
    Q_EMIT self->changed();
}

void FindingLostController::resendPoint() {
    if (!current() || m_busy || !m_session || m_retired) return;
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingLostController>(this)] { return runResend(self); }, "finding lost point");
}

QCoro::Task<void> FindingLostController::runResend(QPointer<FindingLostController> self) {
    const auto session = self->m_session;
    const auto screen = self->operationCheck();
    // screen() comes first because it tests that the controller is alive before m_session is read
    // through self.
    const auto check = [self, screen, session] { return screen() && self->m_session == session; };
    const AppLocalizations texts = self->localizations();
    std::optional<QString> message;
    try {
        const SharedResult<void> resending = session->resendPoint(check);
        co_await resending;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const FeatureAdmissionCancelled&) {
    } catch (...) {
        // No message when the session was retired meanwhile, for instance by stop(), since the
        // point then no longer matters.
        if (check()) message = texts.storageUnavailableBody();
    }
    if (!self) co_return;
    if (message) self->m_error = message;
    self->m_busy = false;
    Q_EMIT self->changed();
}

void FindingLostController::retry() {
    if (!current() || m_busy || m_closing) return;
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingLostController>(this)] { return runRetry(self); }, "finding lost retry");
}

QCoro::Task<void> FindingLostController::runRetry(QPointer<FindingLostController> self) {
    const auto check = self->operationCheck();
    const auto runtime = self->m_front->runtime();
    const AppLocalizations texts = self->localizations();
    bool failed = false;
    try {
        // Two cases: a stopped session that was not cleaned is closed again; without any session,
        // the stores needed for a start are brought back.
        if (self->m_session && self->m_retired && !self->m_session->cleaned()) {
            // closeSession() leaves the generation alone, so check stays true across it. A
            // repeated failure does not throw here, as runClose() records the error itself.
            const SharedResult<void> closing = self->closeSession();
            co_await closing;
        } else if (!self->m_session) {
            // Only the stores that report themselves unavailable.
            auto* host = runtime->host();
            if (host && !host->revocationJournalAvailable()) {
                // A false answer is turned into an exception, so the later stores are not tried
                // and the error is shown.
                if (!co_await host->retryRevocations()) throw StateError("Revocation journal unavailable");
            }
            if (auto* permissions = runtime->permissions(); permissions && !permissions->available())
                co_await permissions->retry();
            if (auto* remote = runtime->remote(); remote && !remote->available()) co_await remote->retry();
            if (auto* outbox = runtime->outbox(); outbox && !outbox->available()) co_await outbox->retryStorage();
            // The runtime is refreshed last, once the stores have been retried, and not at all if
            // the screen is no longer current.
            if (check()) co_await runtime->refresh();
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    if (failed && check()) self->m_error = texts.storageUnavailableBody();
    self->m_busy = false;
    Q_EMIT self->changed();
}

}  // namespace ulvox

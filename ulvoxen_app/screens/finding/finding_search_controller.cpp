/*
 * Drives one contact-search screen as a state machine: a request from QML becomes a permission
 * query, a granted answer becomes either a search session or a queued ring, and observe() pulls
 * the outcome back into the flags that the properties read. Runtime change events, the two timers
 * and finished coroutines mostly end in observe(), which recomputes state instead of trusting the
 * event that woke it. Waiting work runs in static coroutines that hold a QPointer and a check
 * bound to m_generation, so retire() cancels their claim on the screen by moving that number.
 * componentComplete() has to run before the requests, because it pins the peer, attaches the front
 * and creates the timers. closing() ends it for good, while retire() alone lets the user start
 * again once the screen is current.
 */
#include "ulvoxen_app/screens/finding/finding_search_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QQmlEngine>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/finding_remote_permissions.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/search/finding_feedback_controller.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"
#include "ulvoxen_app/finding/search/finding_uwb_coordinator.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/screens/finding/beacon_owner_exit_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/finding/finding_screen_front.h"
#include "ulvoxen_app/screens/finding/finding_texts.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

using finding::FindingPermissionQuery;
using finding::FindingRuntime;
using finding::FindingSeekerSession;

namespace {

// A step that fails while the screen still wants its result says so, but
// the runtime's refusal of work no longer admissible never does.
template <typename Body>
QCoro::Task<bool> failedVisibly(Body body, const std::function<bool()>& check) {
    try {
        co_await body();
        co_return false;
    } catch (const OperationCancelled&) {
        // Cancellation is passed on, so the calling coroutine ends here too and its lines after
        // the co_await, which touch the controller, do not run.
        throw;
    } catch (const FeatureAdmissionCancelled&) {
        co_return false;
    } catch (...) {
        // The check is asked at the time of failure: if the screen was retired while the body
        // waited, the error is swallowed and false comes back, so no stale message lands on a
        // later state.
        co_return check();
    }
}

}  // namespace

FindingSearchController::FindingSearchController(QObject* parent)
    : QObject(parent), m_front(new FindingScreenFront(this)) {
    connect(m_front, &FindingScreenFront::moved, this, [this] { recheck(); });
    connect(m_front, &FindingScreenFront::textsChanged, this, &FindingSearchController::changed);
}

FindingSearchController::~FindingSearchController() {
    // The watchers' lambdas call observe(), which reads members. QObject's own destructor would
    // cut them only after those members are gone, so they are cut here first.
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

void FindingSearchController::componentComplete() {
    // The peer set by QML before completion becomes the one this screen stands for. From now on a
    // different m_peer makes current() false, and setPeer() starts to recheck.
    m_startPeer = m_peer;
    m_started = true;
    // When attach() refuses, no timer and no watcher is created, which is why the timer helpers
    // test their pointers before use.
    if (!m_front->attach(this)) return;
    if (m_front->runtime()) {
        m_ringExpiry = m_front->runtime()->timers().createSingleShot(std::chrono::milliseconds::zero());
        connect(m_ringExpiry.get(), &Timer::fired, this, [this] {
            m_ring.reset();
            Q_EMIT changed();
        });
        m_queryWake = m_front->runtime()->timers().createSingleShot(finding::FindingPermissionQuery::kLifetime);
        connect(m_queryWake.get(), &Timer::fired, this, [this] { observe(); });
        // Runtime parts may be null, and such a part is just not followed. The connections are
        // kept so that closing() can cut them while the controller still lives.
        const auto watch = [this](auto* part, auto signal) {
            if (part) m_connections.push_back(connect(part, signal, this, [this] { observe(); }));
        };
        watch(m_front->runtime()->queries(), &finding::FindingPermissionQueries::changed);
        watch(m_front->runtime()->searchClient(), &finding::FindingSearchClient::changed);
        watch(m_front->runtime()->coordinator(), &finding::FindingUwbCoordinator::changed);
        watch(m_front->runtime()->feedback(), &finding::FindingFeedbackController::changed);
        watch(m_front->runtime()->outbox(), &finding::FindingRingOutbox::changed);
        watch(m_front->runtime()->remote(), &finding::FindingRemotePermissions::changed);
        watch(m_front->runtime()->host(), &finding::FindingNativeHost::revocationChanges);
    }
    Q_EMIT changed();
}

void FindingSearchController::setView(QObject* view) {
    if (m_front->setView(view)) Q_EMIT changed();
}

QObject* FindingSearchController::view() const { return m_front->view(); }

void FindingSearchController::setPeer(const QString& peer) {
    const std::string now = peer.toStdString();
    if (m_peer == now) return;
    m_peer = now;
    // Another contact's inputs make this screen no longer the one it was.
    if (m_started) recheck();
    Q_EMIT changed();
}

void FindingSearchController::setDisplayName(const QString& name) {
    if (m_displayName == name) return;
    m_displayName = name;
    Q_EMIT changed();
}

// English is the fallback while the front has no services, so text properties can be read before
// the screen is attached.
AppLocalizations FindingSearchController::localizations() const {
    if (m_front->services()) return graphTexts(*m_front->services());
    return AppLocalizations::forLocaleName(u"en");
}

// Needs a runtime, as it is dereferenced unchecked. Callers test m_front->runtime() first or hold
// a result the runtime has just given.
ProtocolTime FindingSearchController::now() const { return m_front->runtime()->now(); }

bool FindingSearchController::current() const {
    // Another contact's inputs make this screen no longer the one it was.
    return !m_closed && m_peer == m_startPeer && m_front->current();
}

std::function<bool()> FindingSearchController::operationCheck() const {
    // The number is copied now and compared later. With m_generation at 4, a check made here holds
    // until retire() moves it to 5, and stays false even if the screen becomes current again.
    const std::uint64_t generation = m_generation;
    return [self = QPointer<const FindingSearchController>(this), generation] {
        return self && self->current() && self->m_generation == generation;
    };
}

// An exception from the runtime counts as unavailable, so the property getters built on this do
// not throw into QML because of it.
bool FindingSearchController::runtimeAvailable() const {
    try {
        return m_front->runtime() && m_front->runtime()->available();
    } catch (...) {
        return false;
    }
}

void FindingSearchController::recheck() {
    if (!current()) retire();
    Q_EMIT changed();
}

void FindingSearchController::retire() {
    // Moved before anything is let go, so outstanding checks already fail if one of the calls
    // below causes them to be asked.
    ++m_generation;
    m_front->releaseForeground();
    if (m_query) {
        m_query->retire();
        m_query.reset();
    }
    m_beacon.reset();
    // The session pointer is kept after the stop; observe() reads its current() to decide whether
    // a search still runs. A throwing stop is ignored so that the rest of the retirement still
    // happens.
    if (m_session && m_front->runtime() && m_front->runtime()->searchClient()) {
        try {
            m_front->runtime()->searchClient()->stop(m_session);
        } catch (...) {
        }
    }
    const bool wasSearching = m_searching || m_session;
    m_searching = false;
    // Set just for a screen that had a session, so status() does not report a stopped search where
    // none was ever begun.
    if (wasSearching) m_stopped = true;
    m_sound = false;
    m_haptic = false;
    // m_selection stays set until the stop has gone through. m_ring is left alone by the whole
    // method: a queued ring outlives a retirement and can still be stopped later.
    if (m_selection) stopFeedback();
}

// ------------------------------------------------------------ observation

void FindingSearchController::observe() {
    if (m_closed) return;
    // Once the ring has left the outbox, its expiry is shortened one time to at most
    // kFindingRingKept. With 300 s left it becomes 120 s, with 45 s left it stays 45 s.
    // m_ringRearmed keeps later events from starting the countdown over.
    if (m_ring && !m_ringRearmed && !ringPending()) {
        m_ringRearmed = true;
        const std::int64_t left = m_front->runtime() ? m_ring->remaining(now()) : 0;
        expireRingAfter(std::min(std::chrono::milliseconds(left), std::chrono::milliseconds(kFindingRingKept)));
    }
    // Sole place where m_searching becomes true, and it needs a session. The getters rely on this
    // when they use m_session after testing m_searching alone.
    m_searching = m_session && m_session->current();
    if (m_session && !m_searching) m_stopped = true;
    // A query is settled just while the screen is current and no earlier resolve is running, since
    // m_query stays set during the resolve.
    if (current() && !m_resolving && m_query) resolveQuery();
    Q_EMIT changed();
}

// ---------------------------------------------------------------- the view

bool FindingSearchController::ready() const {
    return current() && !m_preparing && !m_resolving && !m_query && runtimeAvailable();
}

bool FindingSearchController::beaconCurrent() const {
    if (!m_beacon || !m_front->runtime()) return false;
    // A negative age, which a clock set back would give, is refused as well as an old one. An
    // answer 19 s old still counts, one of exactly 20 s does not. The runtime is then asked again
    // whether this contact's beacon can be recovered.
    const auto age = now() - m_beacon->at;
    if (age < decltype(age)::zero() || age >= kFindingBeaconAnswerValid) return false;
    try {
        const auto port = m_front->runtime()->contact(m_peer);
        return port && m_front->runtime()->canRecoverBeacon(*port, m_beacon->answer);
    } catch (...) {
        return false;
    }
}

bool FindingSearchController::beacon() const {
    return current() && m_front->services() && m_front->services()->contains<BeaconOwnerExitPorts>() && beaconCurrent();
}

QString FindingSearchController::name() const {
    if (beacon() && m_beacon->answer.beaconName()) return QString::fromStdString(*m_beacon->answer.beaconName());
    return m_displayName;
}

bool FindingSearchController::feedbackEnabled() const {
    if (!ready() || !m_searching || !m_front->runtime()->host() || !m_front->runtime()->feedback()) return false;
    return m_front->runtime()->host()->canFeedback() && !m_front->runtime()->feedback()->blocked();
}

QString FindingSearchController::error() const {
    // The order is the priority: the result of the last request, then an unavailable runtime, then
    // feedback that is blocked while a selection is still held. canRetry() follows from this text
    // being non-empty.
    if (m_error) return *m_error;
    const AppLocalizations t = localizations();
    if (!runtimeAvailable()) return t.findingUnavailable();
    if (m_front->runtime() && m_front->runtime()->feedback() && m_front->runtime()->feedback()->blocked() && m_selection)
        return t.storageUnavailableBody();
    return {};
}

bool FindingSearchController::canRetry() const { return !error().isEmpty() && current() && !m_preparing; }

QString FindingSearchController::status() const {
    const AppLocalizations t = localizations();
    // A ring waiting in the outbox wins over the stopped-search text, and that text is held back
    // while a new query is open.
    if (ringPending()) return t.messagePendingLabel();
    if (!m_query && !m_searching && m_stopped) return t.findingSearchStopped();
    return {};
}

bool FindingSearchController::signalShown() const { return m_query || m_searching || !band().isEmpty(); }

QString FindingSearchController::band() const {
    if (!m_searching) return {};
    const auto reading = m_session->reading();
    if (!reading) return {};
    const FindingSearchStrings s = findingSearchCopy(localizations()).strings;
    switch (reading->band) {
    case FindingSignalBand::hot: return s.hot;
    case FindingSignalBand::warm: return s.warm;
    case FindingSignalBand::cold: return s.cold;
    }
    return {};
}

QString FindingSearchController::trend() const {
    if (!m_searching) return {};
    const auto reading = m_session->reading();
    if (!reading) return {};
    const FindingSearchStrings s = findingSearchCopy(localizations()).strings;
    switch (reading->trend) {
    case FindingSignalTrend::strengthening: return s.strengthening;
    case FindingSignalTrend::weakening: return s.weakening;
    case FindingSignalTrend::steady: return s.steady;
    }
    return {};
}

QString FindingSearchController::distance() const {
    if (!m_searching || !m_front->runtime()->coordinator()) return {};
    // The reading is asked for this session, so the text stays empty when the coordinator has no
    // reading for it, even while band and trend are shown.
    const auto reading = m_front->runtime()->coordinator()->reading(m_session);
    if (!reading) return {};
    return findingSearchCopy(localizations()).distance(reading->distanceMeters);
}

bool FindingSearchController::canStart() const {
    // Asks canPrepareSearch() and not canSearch(): ask() can start from a phone that cannot search
    // yet and go through runPrepareQuery() first.
    if (!ready() || !m_front->runtime()->host() || !m_front->runtime()->host()->canPrepareSearch()) return false;
    return !(m_front->runtime()->feedback() && m_front->runtime()->feedback()->blocked());
}

std::chrono::milliseconds FindingSearchController::ringExpiryInterval() const {
    return m_ringExpiry ? m_ringExpiry->interval() : std::chrono::milliseconds::zero();
}

QVariantMap FindingSearchController::texts() const {
    // Built anew on each read, so a language change reaches QML through textsChanged, which the
    // constructor forwards to changed().
    const FindingSearchStrings s = findingSearchCopy(localizations()).strings;
    return {{QStringLiteral("title"), s.title},
            {QStringLiteral("start"), s.start},
            {QStringLiteral("stop"), s.stop},
            {QStringLiteral("ring"), s.ring},
            {QStringLiteral("stopRing"), s.stopRing},
            {QStringLiteral("keepOpen"), s.keepOpen},
            {QStringLiteral("signalLabel"), s.signalLabel},
            {QStringLiteral("waiting"), s.waiting},
            {QStringLiteral("sound"), s.sound},
            {QStringLiteral("haptic"), s.haptic},
            {QStringLiteral("feedbackTitle"), s.feedbackTitle},
            {QStringLiteral("feedbackHint"), s.feedbackHint},
            {QStringLiteral("preciseTitle"), s.preciseTitle},
            {QStringLiteral("experimental"), s.experimental},
            {QStringLiteral("retry"), s.retry},
            {QStringLiteral("beaconExit"), localizations().beaconExit()},
            {QStringLiteral("outdoorTitle"), s.outdoorTitle},
            {QStringLiteral("outdoorSummary"), s.outdoorSummary},
            {QStringLiteral("outdoorDetails"), s.outdoorDetails}};
}

// ------------------------------------------------------------ the requests

void FindingSearchController::start() { ask(false); }

void FindingSearchController::ring() { ask(true); }

void FindingSearchController::stop() {
    if (!canStop()) return;
    retire();
    Q_EMIT changed();
}

void FindingSearchController::ask(bool ringing) {
    // m_query blocks a second request while an answer is awaited, and m_preparing does so while a
    // coroutine that set it is at work.
    if (!current() || m_preparing || m_query || !runtimeAvailable()) return;
    const auto check = operationCheck();
    const AppLocalizations t = localizations();
    m_error.reset();
    // The answer arrives later through observe(), so what it was asked for has to be remembered
    // until resolveQuery() passes it on.
    m_ringWanted = ringing;
    // If the remote permissions can already capture one for this peer, the ring goes out at once
    // without a query.
    if (ringing && m_front->runtime()->remote() && m_front->runtime()->remote()->capture(m_peer)) {
        m_preparing = true;
        Q_EMIT changed();
        m_work.start([self = QPointer<FindingSearchController>(this)] { return runKnownRing(self); },
                     "finding known ring");
        return;
    }
    auto* host = m_front->runtime()->host();
    // A ring does not depend on this phone being able to search, so it goes straight to the query.
    // A search does so only when the host can search already; otherwise it falls through to the
    // preparation below.
    if (ringing || (host && host->canSearch())) {
        try {
            // A null query and an exception end the same way, as the permission error.
            m_query = m_front->runtime()->query(m_peer, check);
        } catch (...) {
            m_query.reset();
        }
        if (!m_query) m_error = t.error_permission();
        else wakeAtQueryEnd();
        Q_EMIT changed();
        return;
    }
    std::optional<finding::FindingContactPort> port;
    try {
        port = m_front->runtime()->contact(m_peer);
    } catch (...) {
        port.reset();
    }
    if (!port) {
        m_error = t.error_permission();
        Q_EMIT changed();
        return;
    }
    const auto allowed = port->allowed;
    // Joins the generation check with the contact's own permission. A port without an allowed
    // function adds no condition, and an exception counts as a refusal.
    const auto prepared = [check, allowed] {
        try {
            return check() && (!allowed || allowed());
        } catch (...) {
            return false;
        }
    };
    m_preparing = true;
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingSearchController>(this), prepared] { return runPrepareQuery(self, prepared); },
                 "finding search prepare");
}

QCoro::Task<void> FindingSearchController::runPrepareQuery(QPointer<FindingSearchController> self,
                                                           std::function<bool()> check) {
    const auto runtime = self->m_front->runtime();
    const AppLocalizations t = self->localizations();
    std::shared_ptr<FindingNotifications> notifications;
    if (self->m_front->services()->contains<FindingNotifications>())
        notifications = self->m_front->services()->read<FindingNotifications>();
    std::optional<QString> message;
    FindingScreenFront::Prepared prepared;
    try {
        // If the check already fails or no FindingNotifications is registered, nothing is asked
        // and no message is set; the tail of the coroutine just clears m_preparing.
        bool going = check() && notifications;
        if (going) {
            prepared = co_await FindingScreenFront::prepareNotifications(self->m_front, notifications, check);
            // The screen may have been retired or destroyed during the wait. A true check also
            // proves that self is still there for the lines below.
            going = check();
        }
        if (going) {
            if (!prepared.granted) {
                message = t.selfTestNotificationsHint();
            } else if (runtime->host() && runtime->host()->canSearch()) {
                // The query gets the joined check, so the contact's permission keeps being part of
                // it after the preparation is over.
                self->m_query = runtime->query(self->m_peer, check);
                if (!self->m_query) message = t.error_permission();
                else self->wakeAtQueryEnd();
            } else {
                message = t.findingUnavailable();
            }
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (const FeatureAdmissionCancelled&) {
    } catch (...) {
        if (check()) message = t.storageUnavailableBody();
    }
    if (!self) co_return;
    // Cleared before the outcome is published, not left until the coroutine frame goes away.
    prepared.asking = {};
    if (message && !self->m_closed) self->m_error = message;
    self->m_preparing = false;
    self->observe();
}

void FindingSearchController::closeQuery(const std::shared_ptr<FindingPermissionQuery>& query) {
    query->retire();
    // While runResolve() waited, a retirement may have dropped this query and the user may have
    // opened another. Comparing first keeps the newer one from being lost.
    if (m_query == query) m_query.reset();
}

void FindingSearchController::resolveQuery() {
    const auto query = m_query;
    const auto answer = query->answer();
    const bool live = query->current();
    // No answer yet and the query still current: keep waiting. An answer that is there is used
    // even if the query has ended meanwhile.
    if (!answer && live) return;
    const AppLocalizations t = localizations();
    // Anything but a plain true is a refusal. An ended query without an answer gets the
    // no-response text, one with a refusing answer gets the denied text.
    if (!answer || answer->state() != true) {
        m_error = answer ? t.findingSearchDenied() : t.findingNoResponse();
        closeQuery(query);
        Q_EMIT changed();
        return;
    }
    // Set before the work starts, because m_query stays in place until runResolve() closes it and
    // the next event would otherwise resolve the same answer again.
    m_resolving = true;
    // The time taken here starts the 20 s in which the beacon exit may be opened. An answer
    // without a beacon name also clears what an earlier one left.
    if (answer->beaconName())
        m_beacon = BeaconAnswer{query, *answer, now()};
    else
        m_beacon.reset();
    m_work.start([self = QPointer<FindingSearchController>(this), query, answer = *answer, ringing = m_ringWanted] {
        return runResolve(self, query, answer, ringing);
    },
                 "finding search resolve");
}

QCoro::Task<void> FindingSearchController::runResolve(QPointer<FindingSearchController> self,
                                                      std::shared_ptr<FindingPermissionQuery> query,
                                                      FindingControl answer, bool ringing) {
    Q_UNUSED(answer);
    const auto check = self->operationCheck();
    const auto runtime = self->m_front->runtime();
    const std::string peer = self->m_peer;
    std::optional<finding::QueuedFindingRing> queued;
    const bool failed = co_await failedVisibly(
        [&]() -> QCoro::Task<void> {
            if (ringing) {
                queued = co_await runtime->ring(peer, check, query);
            } else {
                auto session = runtime->startSearch(query, check);
                // A null session is not a failure: nothing is stored, the query is closed below
                // and the screen returns to rest without a message.
                if (self && session) {
                    self->m_session = std::move(session);
                    self->m_stopped = false;
                }
            }
        },
        check);
    if (!self) co_return;
    // A ring that was queued after the screen was retired is not remembered, so it gets no stop
    // button here.
    if (queued && check()) self->rememberRing(*queued);
    if (failed) self->m_error = self->localizations().storageUnavailableBody();
    // The query is closed before m_resolving is cleared and observe() runs. In the other order
    // observe() would find the answered query again and start a second resolve.
    self->closeQuery(query);
    self->m_resolving = false;
    self->observe();
}

// ------------------------------------------------------------------ rings

QCoro::Task<void> FindingSearchController::runKnownRing(QPointer<FindingSearchController> self) {
    const auto check = self->operationCheck();
    const auto runtime = self->m_front->runtime();
    const std::string peer = self->m_peer;
    std::optional<finding::QueuedFindingRing> queued;
    // Same course as the ringing branch of runResolve(), but no query is handed over, and
    // m_preparing is the flag that marks the work.
    const bool failed = co_await failedVisibly(
        [&]() -> QCoro::Task<void> { queued = co_await runtime->ring(peer, check); }, check);
    if (!self) co_return;
    if (queued && check()) self->rememberRing(*queued);
    if (failed) self->m_error = self->localizations().storageUnavailableBody();
    self->m_preparing = false;
    self->observe();
}

void FindingSearchController::stopRingExpiry() {
    if (m_ringExpiry) m_ringExpiry->stop();
}

void FindingSearchController::wakeAtQueryEnd() {
    // Just past the lifetime, when the query no longer counts as current.
    if (m_queryWake) m_queryWake->start(finding::FindingPermissionQuery::kLifetime + std::chrono::milliseconds(1));
}

void FindingSearchController::rememberRing(const finding::QueuedFindingRing& ring) {
    stopRingExpiry();
    m_ring = ring;
    m_ringRearmed = false;
    // While the ring is pending it is kept for its own remaining time. Both callers go on to
    // observe(), which shortens that at once if the ring has already left the outbox.
    expireRingAfter(std::chrono::milliseconds(ring.remaining(now())));
}

void FindingSearchController::expireRingAfter(std::chrono::milliseconds after) {
    stopRingExpiry();
    // A closed screen does not arm the timer again. Forgetting the ring below emits nothing
    // itself; the paths that lead here emit changed() afterwards.
    if (m_closed || !m_ringExpiry) return;
    if (after <= std::chrono::milliseconds::zero()) {
        // Nothing left to keep: the ring is forgotten at once.
        m_ring.reset();
        return;
    }
    m_ringExpiry->start(after);
}

bool FindingSearchController::ringPending() const {
    if (!m_ring || !m_front->runtime() || !m_front->runtime()->outbox()) return false;
    // An outbox that throws is read as holding no pending ring, which also lets observe() start
    // the shortened expiry.
    try {
        for (const auto& pending : m_front->runtime()->outbox()->pending())
            if (pending.sameOperation(*m_ring)) return true;
    } catch (...) {
    }
    return false;
}

void FindingSearchController::stopRing() {
    // m_ring must be set here, as runStopRing() dereferences it to take its copy.
    if (!current() || m_preparing || !m_ring) return;
    m_preparing = true;
    m_error.reset();
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingSearchController>(this)] { return runStopRing(self); }, "finding stop ring");
}

QCoro::Task<void> FindingSearchController::runStopRing(QPointer<FindingSearchController> self) {
    const auto check = self->operationCheck();
    const auto runtime = self->m_front->runtime();
    // Copied, because the expiry timer can clear m_ring during the wait.
    const finding::QueuedFindingRing ring = *self->m_ring;
    const bool failed = co_await failedVisibly(
        [&]() -> QCoro::Task<void> { co_await runtime->stop(ring, check); }, check);
    if (!self) co_return;
    if (failed) {
        self->m_error = self->localizations().storageUnavailableBody();
    } else if (self->m_ring && self->m_ring->sameOperation(ring)) {
        self->m_ring.reset();
        self->stopRingExpiry();
    }
    self->m_preparing = false;
    Q_EMIT self->changed();
}

// --------------------------------------------------------------- feedback

void FindingSearchController::chooseSound(bool on) { chooseFeedback(std::nullopt, on); }

void FindingSearchController::chooseHaptic(bool on) { chooseFeedback(on, std::nullopt); }

void FindingSearchController::chooseFeedback(std::optional<bool> haptic, std::optional<bool> sound) {
    auto* feedback = m_front->runtime() ? m_front->runtime()->feedback() : nullptr;
    if (!current() || !m_searching || !m_session || !feedback || feedback->blocked()) return;
    // The side passed as nullopt keeps its present choice. With vibration on, chooseSound(true)
    // starts both; chooseHaptic(false) then leaves sound alone, and chooseSound(false) after that
    // stops the feedback.
    const bool wantHaptic = haptic.value_or(m_haptic);
    const bool wantSound = sound.value_or(m_sound);
    if (wantHaptic || wantSound) {
        try {
            // The flags change only after start() has returned, so the switches keep their earlier
            // positions if it throws.
            m_selection = feedback->start(m_session, wantHaptic, wantSound);
            m_haptic = wantHaptic;
            m_sound = wantSound;
        } catch (...) {
            m_error = localizations().error_permission();
        }
    } else {
        if (m_selection) stopFeedback();
        m_haptic = false;
        m_sound = false;
    }
    Q_EMIT changed();
}

void FindingSearchController::stopFeedback() {
    const auto selection = m_selection;
    if (!selection) return;
    m_work.start([self = QPointer<FindingSearchController>(this), selection] { return runStopFeedback(self, selection); },
                 "finding stop feedback");
}

QCoro::Task<void> FindingSearchController::runStopFeedback(QPointer<FindingSearchController> self,
                                                           std::shared_ptr<finding::FindingFeedbackSelection> selection) {
    auto* feedback = self->m_front->runtime()->feedback();
    bool failed = false;
    try {
        const SharedResult<void> stopped = feedback->stop(selection);
        co_await stopped;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    // The selection is dropped if it is still the one stopped and the feedback is not blocked.
    // Otherwise it stays, since error() reports by it and runRetry() uses it for the cleanup.
    if (self->m_selection == selection && !feedback->blocked()) self->m_selection.reset();
    // Tests m_closed and not the generation: retire() itself starts this stop after moving the
    // generation, so a generation check would hide such failures.
    if (failed && !self->m_closed) self->m_error = self->localizations().storageUnavailableBody();
    Q_EMIT self->changed();
}

// ------------------------------------------------------------------ retry

void FindingSearchController::retry() {
    if (!current() || m_preparing) return;
    m_preparing = true;
    m_error.reset();
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingSearchController>(this)] { return runRetry(self); }, "finding search retry");
}

QCoro::Task<void> FindingSearchController::runRetry(QPointer<FindingSearchController> self) {
    const auto check = self->operationCheck();
    const auto runtime = self->m_front->runtime();
    const auto selection = self->m_selection;
    const bool failed = co_await failedVisibly(
        [&]() -> QCoro::Task<void> {
            // The steps run one after another, and an exception in one skips the rest and gives
            // the storage message. The parts with an available() test are retried just when they
            // report themselves unavailable.
            if (selection && runtime->feedback()) {
                const SharedResult<void> done = runtime->feedback()->retrySelectionCleanup(selection);
                co_await done;
            }
            auto* host = runtime->host();
            if (host && !host->revocationJournalAvailable()) co_await host->retryRevocations();
            if (runtime->permissions() && !runtime->permissions()->available()) {
                const SharedResult<void> done = runtime->permissions()->retry();
                co_await done;
            }
            if (runtime->remote() && !runtime->remote()->available()) {
                const SharedResult<void> done = runtime->remote()->retry();
                co_await done;
            }
            if (runtime->outbox() && !runtime->outbox()->available()) {
                const SharedResult<void> done = runtime->outbox()->retryStorage();
                co_await done;
            }
            // The check gates the refresh alone; the repairs above carry on even if the screen is
            // retired meanwhile.
            if (check()) {
                const SharedResult<void> done = runtime->refresh();
                co_await done;
            }
        },
        check);
    if (!self) co_return;
    if (failed) self->m_error = self->localizations().storageUnavailableBody();
    self->m_preparing = false;
    self->observe();
}

// ----------------------------------------------------------- beacon exit

void FindingSearchController::openBeaconExit() {
    if (!current() || !beaconCurrent() || !m_front->navigator() || !m_front->services()) return;
    const auto port = m_front->runtime()->contact(m_peer);
    if (!port) return;
    // Answer and time are copied because opening the next screen retires this one, which resets
    // m_beacon.
    const FindingControl answer = m_beacon->answer;
    const ProtocolTime at = m_beacon->at;
    // Asked again later by the exit screen. It deliberately leaves out current(), which is false
    // while this screen is covered, but needs this controller alive and the answer under 20 s old.
    auto validity = [self = QPointer<FindingSearchController>(this), at] {
        // The exit screen covers this one, which retires and forgets the
        // answer; the answer's own age and the runtime still decide.
        if (!self || !self->m_front->runtime()) return false;
        const auto age = self->now() - at;
        return age >= decltype(age)::zero() && age < kFindingBeaconAnswerValid;
    };
    AppServices* services = m_front->services();
    Navigator* navigator = m_front->navigator();
    m_front->navigator()->startScreen(
        [services, navigator, port = *port, answer, validity]() {
            return showBeaconOwnerExit(*services, *navigator, port, answer, validity);
        },
        "beacon owner exit from search");
}

void FindingSearchController::closing() {
    if (m_closed) return;
    // Set first: it makes current() false, turns observe() into a no-op and keeps the ring expiry
    // from being armed again while the rest is taken down.
    m_closed = true;
    stopRingExpiry();
    if (m_queryWake) m_queryWake->stop();
    // Runs before detach(), as it reaches the search client through the runtime that m_front
    // provides.
    retire();
    m_front->detach();
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    m_connections.clear();
}

}  // namespace ulvox

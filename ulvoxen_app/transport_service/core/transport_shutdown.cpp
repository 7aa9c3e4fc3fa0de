/*
 * Takes the transport down as a sequence of named asynchronous steps, where a failing step is
 * noted and the next one still runs. The pause sends its steps through attempt and the disposal
 * through disposalStep, which differ in what they do with an error. The hand-over waits for
 * Bluetooth starts, runs the strict pause and then lets go of the beacon. The hand-over and the
 * disposal are each kept as a SharedResult, so a repeated call joins the work instead of doubling
 * it. The closing itself is mostly done by callables in m_context.hooks; this code decides order,
 * error policy and when to stop.
 */
#include "ulvoxen_app/transport_service/core/transport_shutdown.h"

#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_hookup.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_maintenance.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::transport {

namespace {

using ShutdownWork = std::function<QCoro::Task<void>()>;

// Waits until work started elsewhere has ended, well or badly, and returns at once when there is
// none. It is purely an ordering barrier: the caller learns nothing about the outcome.
QCoro::Task<void> awaitShutdownStep(std::optional<SharedResult<void>> running) {
    if (!running) co_return;
    try {
        co_await *running;
    } catch (...) {
        // Its own callers see the failure.
    }
}

// Runs `work` and records its failure in the order failures happened.
QCoro::Task<void> trackFailures(std::shared_ptr<std::vector<std::exception_ptr>> failures, ShutdownWork work) {
    try {
        auto running = work();
        co_await running;
    } catch (...) {
        // The error goes into the shared list instead of out of the task, so handOver can await
        // the pause and the withdrawal to their ends before it looks. front() is then the failure
        // that came first in time, whichever task was awaited first.
        failures->push_back(std::current_exception());
    }
}

// Disposes of what `find` gives when it gives something.
template <typename Disposable>
ShutdownWork disposalOf(std::function<Disposable*()> find) {
    // `find` is called when the step runs, not when it is built, so the disposal acts on what
    // exists at that moment. A null answer makes the step succeed without doing anything.
    return [find]() -> QCoro::Task<void> {
        if (Disposable* disposable = find()) {
            auto disposing = disposable->dispose();
            co_await disposing;
        }
    };
}

// Runs a step's work while holding the callable that made it: a disposal
// that stops waiting for the step leaves the work running, and a lambda
// coroutine reads its captures through that callable for as long as it runs.
QCoro::Task<void> heldWork(ShutdownWork work) {
    auto running = work();
    co_await running;
}

// Carries the outcome of the disposal into the result that shutdown already handed out. Both
// branches settle it, because callers may be waiting on it; an abandoned disposal arrives here as
// OperationCancelled and fails it like any other error.
QCoro::Task<void> settleDisposal(SharedResult<void> result, QCoro::Task<void> task) {
    try {
        co_await task;
        result.complete();
    } catch (...) {
        result.fail(std::current_exception());
    }
}

}  // namespace

TransportShutdown::TransportShutdown(TransportLifeContext& context) : m_context(context) {}

TransportShutdown::~TransportShutdown() = default;

// Tells the caller whether it may forget what the step closed: true on success, and after a
// failure only when not strict. `first` refers to a variable in the caller's own coroutine, so the
// task must be awaited before that caller ends.
QCoro::Task<bool> TransportShutdown::attempt(std::exception_ptr& first, bool strict, const char* step,
                                             ShutdownWork work) {
    try {
        auto running = work();
        co_await running;
        co_return true;
    } catch (...) {
        const auto error = std::current_exception();
        // Only the earliest error is kept, while each one is logged. If "gatherings" and then
        // "hosting" fail, a strict pause raises the gatherings error.
        if (!first) first = error;
        m_context.warn(std::string("Eligibility pause step failed (") + step + "): " + describeException(error));
        co_return !strict;
    }
}

// Collects direct and pairing sessions into one list before closing any, since each close suspends
// and the set of sessions may change meanwhile. `reason` is captured as a bare pointer and must
// stay valid until the last close; the pause passes a constant.
QCoro::Task<void> TransportShutdown::closeSessions(std::exception_ptr& first, bool strict, const char* reason) {
    std::vector<QPointer<SecureSession>> sessions = m_context.hooks.directSessions();
    for (auto& session : m_context.hooks.pairingSessions()) sessions.push_back(session);
    for (const QPointer<SecureSession>& guarded : sessions) {
        ShutdownWork closing = [guarded, reason]() -> QCoro::Task<void> {
            // A QPointer turns null when its object is destroyed, so a session that went away
            // while an earlier one was closing is skipped.
            if (guarded.isNull()) co_return;
            auto closed = guarded->close(reason);
            co_await closed;
        };
        auto attempted = attempt(first, strict, "session", closing);
        co_await attempted;
    }
}

QCoro::Task<void> TransportShutdown::pauseForEligibility(bool strict) {
    auto& hooks = m_context.hooks;
    hooks.suspendFeatures();
    hooks.retireContactIdentityChanges();
    // Cleared before the first wait. A start still suspended in hosting or discovery checks this
    // flag afterwards, and would otherwise arm the maintenance timer that is cancelled here.
    m_context.lifecycle.started = false;
    m_context.maintenance().cancelTimer();
    m_context.hookup().cancelAnnounceDebounce();

    std::exception_ptr first;
    // One variable serves the steps in turn. attempt takes the callable by value, so a running
    // step has its own copy and does not depend on this one.
    ShutdownWork work = hooks.refreshFastLaneAccess;
    auto step = attempt(first, strict, "fast lanes", work);
    co_await step;
    work = hooks.closeGatherings;
    step = attempt(first, strict, "gatherings", work);
    co_await step;
    TransportLanBrowsing& discovery = m_context.lanBrowsing();
    // An opening still in progress is waited for first, so that it cannot finish after the events
    // and the browser have been stopped.
    work = [&discovery] { return discovery.awaitOpening(); };
    step = attempt(first, strict, "discovery opening", work);
    co_await step;
    work = [&discovery] { return discovery.cancelEvents(); };
    step = attempt(first, strict, "discovery events", work);
    // After a failed cancel a strict pause gets false and leaves the events with discovery; a
    // lenient one gets true and drops them anyway. The browser below follows the same rule.
    if (co_await step) discovery.forgetEvents();
    work = [&discovery] { return discovery.stopBrowser(); };
    step = attempt(first, strict, "discovery browser", work);
    if (co_await step) discovery.forgetBrowser();
    work = [this]() -> QCoro::Task<void> {
        // Looked up when the step runs; without a Bluetooth transport there is nothing to pause.
        // It is paused and not disposed, so a later start can use it again.
        if (BleMeshTransport* ble = m_context.links.ble()) {
            auto pausing = ble->pause();
            co_await pausing;
        }
    };
    step = attempt(first, strict, "Bluetooth", work);
    co_await step;
    work = [this] { return m_context.hosting().stopHosting(); };
    step = attempt(first, strict, "hosting", work);
    co_await step;
    for (const std::string& peer : hooks.meshNoisePeers()) {
        work = [&hooks, peer] { return hooks.closeMeshPrivate(peer, kEligibilityRequired); };
        step = attempt(first, strict, "mesh session", work);
        co_await step;
    }
    auto closing = closeSessions(first, strict, kEligibilityRequired);
    co_await closing;
    hooks.clearConnectionRequests();
    // Cancelling the timer does not end maintenance that is already running, so that is waited for
    // here.
    auto draining = awaitShutdownStep(m_context.maintenance().running());
    co_await draining;
    // A lenient pause drops `first` here; its failures are only in the log.
    if (strict && first) std::rethrow_exception(first);
}

// The owner check comes before the sharing, so a foreign beacon is refused even while a hand-over
// runs. With beacon B installed, a call for A fails; a call with null, or for A when no beacon is
// installed, goes on. A joined hand-over keeps the `original` of the call that began it.
SharedResult<void> TransportShutdown::closeForBeaconTransition(std::shared_ptr<NativeFindingBeacon> original) {
    TransportStart& radio = m_context.radioStart();
    if (original && radio.findingBeacon && radio.findingBeacon != original) {
        return SharedResult<void>::failed(StateError(kForeignBeaconOwner));
    }
    if (m_beaconTransition) return *m_beaconTransition;
    SharedResult<void> handing = m_context.lifecycle.tasks().run([this, original] { return handOver(original); });
    // handOver suspends before doing anything, so a result that is finished here never got going.
    // Nothing is stored and the pending flag stays down.
    if (handing.isFinished()) return handing;
    m_beaconTransition = handing;
    // While this is set, beaconRadioCurrent answers false, so a Bluetooth start made for a beacon
    // stops at its next check.
    radio.beaconTransitionPending = true;
    m_context.lifecycle.tasks().start([this, handing, &radio]() -> QCoro::Task<void> {
        auto waiting = awaitShutdownStep(handing);
        co_await waiting;
        // Clears the stored hand-over only if it is still this one, so that a later one keeps its
        // entry and its pending flag.
        if (m_beaconTransition && m_beaconTransition->sameAs(handing)) {
            m_beaconTransition.reset();
            radio.beaconTransitionPending = false;
        }
    });
    return handing;
}

QCoro::Task<void> TransportShutdown::handOver(std::shared_ptr<NativeFindingBeacon> original) {
    // Never within the call itself: the caller holds the hand-over first.
    co_await yieldToEventLoop();
    TransportStart& radio = m_context.radioStart();
    // Both kinds of Bluetooth start end before the pause begins. One that had passed its last
    // check could otherwise switch the radio on after the pause had run.
    auto bluetooth = awaitShutdownStep(radio.runningBluetoothStart());
    co_await bluetooth;
    auto beaconBluetooth = awaitShutdownStep(radio.beaconBluetoothStart);
    co_await beaconBluetooth;
    // Introductions are withdrawn only when no original beacon was given and some exist. The
    // generation rises before the withdrawal starts, so a reader can already see the change while
    // it runs.
    const bool withdraw = !original && m_context.hooks.hasIntroductions();
    if (withdraw) ++m_introductionPolicyGeneration;

    auto failures = std::make_shared<std::vector<std::exception_ptr>>();
    ShutdownWork pause = [this] { return pauseForEligibility(true); };
    // The pause and the withdrawal are both created before either is awaited, so they can overlap.
    // Being strict, the pause reports its first failure to the list.
    SharedResult<void> pausing = SharedResult<void>::fromTask(trackFailures(failures, pause));
    std::optional<SharedResult<void>> withdrawing;
    if (withdraw)
        withdrawing = SharedResult<void>::fromTask(trackFailures(failures, m_context.hooks.withdrawEveryIntroduction));
    co_await pausing;
    if (withdrawing) co_await *withdrawing;
    // Thrown before the beacon is released: after a failed pause or withdrawal, findingBeacon and
    // its contact permission stay as they were.
    if (!failures->empty()) std::rethrow_exception(failures->front());

    // The pause has waited for this too, but the withdrawal may end later, so the maintenance is
    // asked once more before the beacon goes.
    auto draining = awaitShutdownStep(m_context.maintenance().running());
    co_await draining;
    try {
        auto refreshing = m_context.hooks.runningPeerRefresh();
        co_await refreshing;
    } catch (...) {
        m_context.debug("Peer refresh failed during hand-over: " + describeException(std::current_exception()));
    }
    radio.findingBeacon.reset();
    radio.beaconContactPermitted = nullptr;
}

SharedResult<void> TransportShutdown::shutdown() {
    if (m_shutdown) return *m_shutdown;
    SharedResult<void> result;
    // Stored before the disposal starts, so a call to shutdown made from within a step gets this
    // same result. The flag that follows keeps a start in progress from arming the maintenance
    // timer.
    m_shutdown = result;
    m_context.lifecycle.shuttingDown = true;
    const bool started = m_disposal.start(
        [this, result] { return settleDisposal(result, disposeTransport(m_disposal.token())); }, "transport disposal");
    // When the owner does not take the work, settleDisposal never runs, so the result is failed
    // here; otherwise its callers would wait forever.
    if (!started) result.fail(std::make_exception_ptr(OperationCancelled()));
    return result;
}

// A failure raised by the disposal itself comes out of the await and wins. m_shutdownFailure is
// reached only when the disposal succeeded, which it can even when closing the advertisement
// failed, since that error is remembered and not passed on.
QCoro::Task<void> TransportShutdown::shutdownForProfileMigration() {
    auto shuttingDown = shutdown();
    co_await shuttingDown;
    if (m_shutdownFailure) std::rethrow_exception(m_shutdownFailure);
}

// A failed disposal does not stop this. The drain is requested only after the disposal has ended,
// so that writes queued during it can be counted in.
QCoro::Task<void> TransportShutdown::settleIdentityStorage() {
    if (!m_shutdown) throw StateError(kMustBeShutDown);
    auto disposal = awaitShutdownStep(m_shutdown);
    co_await disposal;
    // FIXME: the identity persistence's own pending write is awaited here
    // once it tells one; every save reaches it through the write chain.
    auto writes = awaitShutdownStep(m_context.identity.writes().drained());
    co_await writes;
}

QCoro::Task<void> TransportShutdown::disposalStep(std::exception_ptr& first, OnFailure onFailure, const char* step,
                                                  ShutdownWork work, CancellationToken abandoned) {
    std::exception_ptr error;
    try {
        // The step's own work is its owner's and runs on, with its callable;
        // the disposal stops waiting for it the moment the service is
        // released, so it unwinds while the service still exists instead of
        // resuming into it later.
        auto running = withCancellation(abandoned, heldWork(std::move(work)));
        co_await running;
    } catch (...) {
        // Kept for later instead of being handled here, because the cancellation check must come
        // first: logging goes through m_context, which an abandoned disposal must not touch.
        error = std::current_exception();
    }
    // Abandoned: nothing of the service is touched, and the disposal ends here.
    if (abandoned.isCancelled()) throw OperationCancelled();
    if (error) {
        // Decides who learns of the error. `fail` makes the disposal raise it at the end,
        // `swallow` only logs it, and `remember` keeps it for shutdownFailure and the profile
        // migration while the disposal may still succeed. If "private rooms" and later "LAN
        // transport" fail, both are logged and the first is raised.
        switch (onFailure) {
            case OnFailure::fail:
                if (!first) first = error;
                m_context.warn(std::string("Transport shutdown step failed (") + step +
                               "): " + describeException(error));
                break;
            case OnFailure::swallow:
                m_context.warn(std::string("Transport shutdown step failed (") + step +
                               "): " + describeException(error));
                break;
            case OnFailure::remember:
                if (!m_shutdownFailure) m_shutdownFailure = error;
                // For remembered steps `step` is a complete message prefix such as "Discovery
                // shutdown failed: ", so no further wording is added.
                m_context.warn(step + describeException(error));
                break;
        }
    }
}

QCoro::Task<void> TransportShutdown::disposeTransport(CancellationToken abandoned) {
    auto& hooks = m_context.hooks;
    std::exception_ptr first;
    // Binds what the steps have in common. They write to `first` in this coroutine's frame, so
    // each is awaited before the next is made.
    const auto run = [this, &first, abandoned](OnFailure onFailure, const char* step, ShutdownWork work) {
        return disposalStep(first, onFailure, step, std::move(work), abandoned);
    };
    ShutdownWork work;

    // Contacts, rooms, introductions and gatherings.
    hooks.retireContactIdentityChanges();
    m_context.groups.privateRoomsRetired = true;
    auto step = run(OnFailure::fail, "private rooms", hooks.closePrivateRoomService);
    co_await step;
    hooks.cancelIntroductionChanges();
    // A failure here is only logged, so it does not by itself make shutdown fail.
    step = run(OnFailure::swallow, "introductions", hooks.closeIntroductions);
    co_await step;
    step = run(OnFailure::fail, "gatherings", hooks.settleGatherings);
    co_await step;
    // Private internet, deferred delivery, Bitchat.
    step = run(OnFailure::fail, "private internet", hooks.closePrivateInternet);
    co_await step;
    step = run(OnFailure::fail, "deferred delivery", hooks.closeDeferredDelivery);
    co_await step;
    if (m_context.bitchat.ownerClose) {
        step = run(OnFailure::fail, "Bitchat", m_context.bitchat.ownerClose);
        co_await step;
    }
    m_context.lifecycle.disposed = true;
    step = run(OnFailure::fail, "features", hooks.closeFeatures);
    co_await step;
    step = run(OnFailure::fail, "feature endpoints", hooks.closeFeatureEndpoints);
    co_await step;

    // Service closed; control channels.
    m_context.markClosed();
    // Only begins the closing; the rest is awaited in the "transfer control" step, after the LAN
    // transport and the mesh router have been disposed.
    hooks.beginCloseTransferControl();
    step = run(OnFailure::fail, "fast lanes", hooks.closeFastLanes);
    co_await step;
    work = [this]() -> QCoro::Task<void> {
        auto draining = m_context.hookup().eligibilityDrained();
        co_await draining;
    };
    step = run(OnFailure::fail, "eligibility chain", work);
    co_await step;
    m_context.hookup().cancelDiscoveryChanges();
    step = run(OnFailure::fail, "pairing", hooks.closePairing);
    co_await step;

    // Sessions.
    for (const std::string& peer : hooks.meshNoisePeers()) {
        // The peer is copied into the callable, since an abandoned step may outlive this loop.
        work = [&hooks, peer] { return hooks.closeMeshPrivate(peer, kTransportShutdown); };
        step = run(OnFailure::fail, "mesh session", work);
        co_await step;
    }
    for (const QPointer<SecureSession>& guarded : hooks.pairingSessions()) {
        work = [guarded]() -> QCoro::Task<void> {
            if (guarded.isNull()) co_return;
            auto closing = guarded->close();
            co_await closing;
        };
        step = run(OnFailure::fail, "pairing session", work);
        co_await step;
    }
    step = run(OnFailure::fail, "pairing inputs", hooks.closePairingInputs);
    co_await step;
    step = run(OnFailure::fail, "waves", hooks.settleWaves);
    co_await step;
    step = run(OnFailure::fail, "Nearby endpoints", hooks.removeNearbyEndpoints);
    co_await step;

    // Timers, subscriptions and radios.
    m_context.maintenance().cancelTimer();
    m_context.hookup().cancelAnnounceDebounce();
    m_context.hookup().disposeObservers();
    m_context.hookup().cancelLanSessions();
    work = [this] { return m_context.links.disposeBluetooth(); };
    step = run(OnFailure::fail, "Bluetooth", work);
    co_await step;
    m_context.hookup().cancelMeshChanges();
    TransportLanBrowsing& discovery = m_context.lanBrowsing();
    work = [&discovery, abandoned]() -> QCoro::Task<void> {
        auto opening = discovery.awaitOpening();
        co_await opening;
        // heldWork lets this lambda run on after the disposal has stopped waiting, when
        // `discovery` may no longer exist. The token is its own copy and is checked after each
        // wait, before the reference is used again.
        if (abandoned.isCancelled()) co_return;
        auto cancelling = discovery.cancelEvents();
        co_await cancelling;
        if (abandoned.isCancelled()) co_return;
        discovery.forgetEvents();
        auto stopping = discovery.stopBrowser();
        co_await stopping;
        if (abandoned.isCancelled()) co_return;
        discovery.forgetBrowser();
    };
    step = run(OnFailure::fail, "LAN discovery", work);
    co_await step;
    step = run(OnFailure::remember, kDiscoveryShutdownFailed, hooks.closeLanAdvertisement);
    co_await step;
    step = run(OnFailure::remember, kAnnouncementShutdownFailed, hooks.profileAnnouncement);
    co_await step;

    // Channels, transports and engines.
    work = [&hooks]() -> QCoro::Task<void> {
        // This call is synchronous; wrapping it in a coroutine turns an exception from it into an
        // ordinary step failure, so the steps below still run.
        hooks.closeChannels();
        co_return;
    };
    step = run(OnFailure::fail, "committed channels", work);
    co_await step;
    step = run(OnFailure::fail, "group live video", hooks.closeGroupLiveVideo);
    co_await step;
    work = disposalOf<LanTransport>([this] { return m_context.lan(); });
    step = run(OnFailure::fail, "LAN transport", work);
    co_await step;
    step = run(OnFailure::fail, "direct bindings", hooks.settleDirectBindings);
    co_await step;
    step = run(OnFailure::fail, "group engine", hooks.closeGroupEngine);
    co_await step;
    work = disposalOf<MeshRouter>(m_context.mesh);
    step = run(OnFailure::fail, "mesh router", work);
    co_await step;
    step = run(OnFailure::fail, "transfer control", hooks.closeTransferControl);
    co_await step;
    step = run(OnFailure::fail, "shown devices", hooks.settleShownDevices);
    co_await step;
    // Reached only when the disposal was not abandoned, because disposalStep throws in that case.
    discovery.clear();
    hooks.clearLiveVideo();

    // Whatever the service still owns ends before the disposal does.
    auto owned = withCancellation(abandoned, m_context.lifecycle.tasks().close());
    co_await owned;
    if (abandoned.isCancelled()) throw OperationCancelled();
    // Raised only now, after the lifecycle's tasks have been closed as well.
    if (first) std::rethrow_exception(first);
}

void TransportShutdown::setUiForeground(bool foreground) {
    // Set before the refreshes, so that what they call can already read the new value.
    m_context.links.uiForeground = foreground;
    m_context.hooks.refreshPrivateInternet();
    m_context.hooks.refreshFindingPresence();
    if (BleMeshTransport* ble = m_context.links.ble()) ble->refreshFindingScans();
    if (foreground) {
        m_context.hooks.refreshGatheringRoutes();
    } else {
        m_context.hooks.enterBackground();
    }
}

// Ignored once the service is closed. Without a Bluetooth transport the schedule is still kept in
// links.
void TransportShutdown::setPowerSchedule(PowerSchedule schedule) {
    if (m_context.closed()) return;
    const bool allowedBefore = m_context.hooks.bitchatRelayAllowed();
    m_context.links.powerSchedule = schedule;
    // The allowance is asked before and after the assignment, so the new schedule must be stored
    // between the two. Going from allowed to not allowed moves the token from 0 to 1; a schedule
    // that leaves the answer unchanged leaves the token alone.
    if (m_context.hooks.bitchatRelayAllowed() != allowedBefore) ++m_powerScheduleToken;
    if (BleMeshTransport* ble = m_context.links.ble()) ble->setPowerSchedule(schedule);
    m_context.hooks.refreshFindingPresence();
}

// Follows setPowerSchedule, but the token stays as it is, since the relay allowance is not
// compared here.
void TransportShutdown::setRelayPerformance(bool on) {
    if (m_context.closed()) return;
    m_context.links.relayPerformance = on;
    if (BleMeshTransport* ble = m_context.links.ble()) ble->setHighPerformance(on);
    m_context.hooks.refreshFindingPresence();
}

}  // namespace ulvox::transport

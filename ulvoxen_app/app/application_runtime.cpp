/*
 * Moves one service graph at a time through building, mounting, sleeping, replacement and release.
 * Public calls queue a coroutine on m_chain, and the private coroutines then call each other
 * directly, because they already hold the chain's turn. A graph leaves m_graph before its release
 * begins: a sleep parks it in m_sleepingGraph, a reset or migration in m_retiringGraph, and exit
 * in a local. Flags and parked graphs are cleared after the awaited work has succeeded, so an
 * interrupted teardown can be taken up again by the next operation.
 */
#include "ulvoxen_app/app/application_runtime.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"

namespace ulvox {

namespace {

// Adapts a shared result to the task type the callbacks must return; the by-value parameter lives
// in the coroutine frame, which keeps the result alive while it is awaited.
QCoro::Task<void> runtimeAwait(SharedResult<void> result) { co_await result; }

// Rethrows the stored exception to test its type, since an exception_ptr cannot be inspected
// directly. The pointer must not be null.
bool runtimeIsKeyMissing(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LocalHistoryKeyMissing&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

ApplicationRuntime::ApplicationRuntime(AndroidDiscoveryService& discovery, TimerFactory& timers,
                                       ApplicationRuntimeSteps steps)
    : m_discovery(discovery), m_timers(timers), m_steps(std::move(steps)) {}

ApplicationRuntime::~ApplicationRuntime() = default;

bool ApplicationRuntime::uiAttached() const { return m_discovery.uiAttached(); }

// Gives null for an empty graph and for one that has no transport registered, so callers test the
// result before any shutdown or settling step.
std::shared_ptr<TransportService> ApplicationRuntime::transportOf(const Graph& graph) {
    if (!graph || !graph->contains<TransportService>()) return nullptr;
    return graph->read<TransportService>();
}

// Code already running on the chain must not await the result of another call to this: the new
// operation would wait for the running one, which would be waiting for it. That is why migrate
// calls wakeNow and not wake.
SharedResult<void> ApplicationRuntime::serialized(std::function<QCoro::Task<void>()> operation) {
    return m_chain.run(std::move(operation));
}

QCoro::Task<void> ApplicationRuntime::initialize() {
    // Both callbacks are connected before the wait for ready, so a request that arrives meanwhile
    // is queued ahead of the first wake below.
    m_discovery.setWakeCallback([this](bool showUi) { return runtimeAwait(wake(showUi)); });
    m_discovery.setSleepCallback([this] { return runtimeAwait(sleep()); });
    auto ready = m_discovery.ready();
    co_await ready;
    // The attachment state is read after the wait, so it reflects the user interface as it is once
    // discovery is ready.
    auto woken = wake(m_discovery.uiAttached());
    co_await woken;
}

SharedResult<void> ApplicationRuntime::wake(bool showUi) {
    // A wake after exit completes normally and is not a failure, so callers need no special case
    // for a process that is ending.
    if (m_exiting) return SharedResult<void>::completed();
    // The start-up screen shows at once, even behind queued work.
    if (showUi) showLoading();
    return serialized([this, showUi] { return wakeNow(showUi); });
}

// Runs both off the chain, from wake, and inside queued steps, so it must tolerate repeated calls:
// a mounted interface or a start-up screen already shown makes it do nothing.
void ApplicationRuntime::showLoading() {
    if (m_mounted || m_loadingShown) return;
    if (!uiAttached()) return;
    m_steps.loading();
    m_loadingShown = true;
}

// Shows the failure screen before telling discovery that the runtime is not ready. An exception
// from that second step is logged here, which leaves the original error for the caller to rethrow.
QCoro::Task<void> ApplicationRuntime::reportFailure(std::exception_ptr error) {
    m_steps.failure(error);
    try {
        auto reported = m_discovery.runtimeReady(false);
        co_await reported;
    } catch (const std::exception& failure) {
        qCWarning(lcAppShell) << "Runtime failure could not be reported:" << failure.what();
    }
}

QCoro::Task<void> ApplicationRuntime::reportingFailure(std::function<QCoro::Task<void>()> steps) {
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and reportFailure has to be awaited.
    std::exception_ptr error;
    try {
        auto running = steps();
        co_await running;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    co_await reportFailure(error);
    std::rethrow_exception(error);
}

// Discovery hears runtimeReady(true) last. If mounting or the after-services step throws, that
// call is skipped and the callers' reportingFailure wrapper sends false in its place.
QCoro::Task<void> ApplicationRuntime::completeServices(bool mount) {
    if (mount) {
        m_steps.mount(m_graph);
        m_mounted = true;
        // The mounted interface has taken the place of the start-up screen, so a later showLoading
        // depends on m_mounted alone.
        m_loadingShown = false;
    }
    auto after = m_steps.afterServices(m_graph);
    co_await after;
    auto ready = m_discovery.runtimeReady(true);
    co_await ready;
}

QCoro::Task<void> ApplicationRuntime::wakeNow(bool showUi) {
    // Queued before the exit: the process ends instead.
    if (m_exiting) co_return;
    auto steps = [this, showUi] { return wakeSteps(showUi); };
    auto waking = reportingFailure(std::move(steps));
    co_await waking;
}

QCoro::Task<void> ApplicationRuntime::wakeSteps(bool showUi) {
    // A retirement that failed throws here, before any storage is touched, so no new graph is
    // built beside one that may still hold resources.
    if (m_pendingRetirement) {
        auto pending = *m_pendingRetirement;
        co_await pending;
    }
    // Completes a sleep that stopped halfway; without this the old graph could still be holding
    // its services while the new one is built.
    co_await finishSleep();
    if (showUi) showLoading();
    // An existing graph is reused. For example, wake(false) builds it without mounting; a later
    // wake(true) skips storage and build, and only mounts it and completes the services.
    if (!m_graph) {
        co_await prepareStorage();
        auto building = m_steps.build();
        auto built = co_await building;
        // Assigned after the build has succeeded, so a failed build leaves m_graph null and the
        // next wake tries again from storage preparation.
        m_graph = built;
    }
    // Attachment is asked again here because the user interface may have gone away during the
    // waits above.
    auto completing = completeServices(showUi && uiAttached() && !m_mounted);
    co_await completing;
}

// Each attempt first forgets the previous failure, then records its own under a new token, so the
// recovery actions can tell one failure from another.
QCoro::Task<void> ApplicationRuntime::prepareStorage() {
    m_storageFailure.reset();
    m_historyKeyMissing = false;
    std::exception_ptr error;
    try {
        auto storage = m_steps.storage();
        // The limit covers the storage step alone. When it runs out, the history step is not
        // started and the timeout is recorded like any other storage failure.
        auto limited = withTimeout(m_timers, kStorageTimeout, std::move(storage), kStorageTimedOut);
        co_await limited;
        auto history = m_steps.history();
        co_await history;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    // Tokens are not reused: if the first failure gets 1 and a retry fails with 2, an action still
    // holding 1 no longer matches.
    m_storageFailure = m_nextFailureToken++;
    m_historyKeyMissing = runtimeIsKeyMissing(error);
    std::rethrow_exception(error);
}

SharedResult<void> ApplicationRuntime::sleep() {
    return serialized([this] { return sleepNow(); });
}

QCoro::Task<void> ApplicationRuntime::sleepNow() {
    // Tested when the operation's turn comes, not when sleep was requested, so a user interface
    // that attached in the meantime cancels the sleep.
    if (uiAttached()) co_return;
    // Keeps a graph left over from an unfinished sleep, so that it is not overwritten before
    // finishSleep has released it.
    if (!m_sleepingGraph) m_sleepingGraph = m_graph;
    const auto current = std::exchange(m_graph, nullptr);
    // Set before the first wait, so if the shutdown or a later step fails, the next wake, exit or
    // retirement knows there is a sleep to finish.
    m_sleepPending = true;
    if (auto transport = transportOf(current)) {
        std::exception_ptr error;
        try {
            auto shutdown = transport->shutdown();
            co_await shutdown;
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // The graph goes away all the same; the caller learns of the failure.
            co_await finishSleep();
            std::rethrow_exception(error);
        }
    }
    co_await finishSleep();
}

// The interface is unmounted before the services under it are reset. A step that throws leaves
// m_sleepPending and the parked graph in place, and the next call repeats the sequence from the
// unmount.
QCoro::Task<void> ApplicationRuntime::finishSleep() {
    if (!m_sleepPending) co_return;
    co_await unmountIfNeeded();
    if (auto sleeping = m_sleepingGraph) {
        auto retiring = sleeping->retireFileOperations();
        co_await retiring;
        auto reset = sleeping->reset();
        co_await reset;
    }
    m_sleepingGraph.reset();
    m_sleepPending = false;
}

// Covers the start-up screen as well as the full interface. The flags drop after the unmount has
// finished, so a failed unmount is attempted again.
QCoro::Task<void> ApplicationRuntime::unmountIfNeeded() {
    if (!m_mounted && !m_loadingShown) co_return;
    auto unmounting = m_steps.unmount();
    co_await unmounting;
    m_mounted = false;
    m_loadingShown = false;
}

SharedResult<void> ApplicationRuntime::exit() {
    // Set at once and not on the chain, so wakes queued earlier find it when their turn comes and
    // end without building anything.
    m_exiting = true;
    return serialized([this] { return exitNow(); });
}

QCoro::Task<void> ApplicationRuntime::exitNow() {
    // A release for a reset still under way ends first; one that failed
    // already told its caller and keeps its graph.
    if (m_pendingRetirement) {
        // The error is logged and not passed on, so a failed earlier release does not stop the
        // current graph from being closed.
        try {
            auto pending = *m_pendingRetirement;
            co_await pending;
        } catch (const std::exception& error) {
            qCWarning(lcAppShell) << "The retiring service graph was not released:" << error.what();
        }
    }
    const auto current = std::exchange(m_graph, nullptr);
    // A sleep under way resets its graph first.
    co_await finishSleep();
    co_await unmountIfNeeded();
    // There is nothing to release when the process exits after a completed sleep or before a graph
    // was built.
    if (!current) co_return;
    auto release = closeForExit(current);
    auto limited = withTimeout(m_timers, kRetirementTimeout, std::move(release), kRetirementTimedOut);
    co_await limited;
}

QCoro::Task<void> ApplicationRuntime::closeForExit(Graph graph) {
    // Fetched before the reset and held locally, because the identity storage is settled after the
    // registry has let go of its services.
    auto transport = transportOf(graph);
    auto retiring = graph->retireFileOperations();
    co_await retiring;
    // No service is shut down ahead of its turn: the registry closes them
    // newest first, the transport among them once everything that started
    // over it has closed.
    auto reset = graph->reset();
    co_await reset;
    if (transport) {
        auto settled = transport->settleIdentityStorage();
        co_await settled;
    }
}

// The first callback does the replacement; the second puts the beginning of the reset on the
// chain, so it waits for operations already queued.
SharedResult<void> ApplicationRuntime::requestLocalDataReset(LocalDataReset& reset) {
    return reset.request([this] { return replaceServices(); },
                         [this](LocalDataReset::Begin begin) { return runtimeAwait(serialized(std::move(begin))); });
}

QCoro::Task<void> ApplicationRuntime::replaceServices() {
    auto steps = [this] { return replaceSteps(); };
    auto replacing = reportingFailure(std::move(steps));
    co_await replacing;
}

QCoro::Task<void> ApplicationRuntime::replaceSteps() {
    // Clearing the token first makes the actions of an earlier failure screen stale before the old
    // graph starts to retire.
    m_storageFailure.reset();
    co_await retireForReset(false);
    showLoading();
    co_await prepareStorage();
    auto building = m_steps.build();
    auto built = co_await building;
    m_graph = built;
    // m_mounted need not be tested as in wakeSteps, since the retirement has already unmounted the
    // old interface.
    auto completing = completeServices(uiAttached());
    co_await completing;
}

QCoro::Task<void> ApplicationRuntime::retireForReset(bool profileMigration) {
    auto transport = transportOf(m_graph);
    if (!m_retiringGraph) m_retiringGraph = m_graph;
    m_graph.reset();
    // The release is started once and shared. A second retirement that finds one pending waits for
    // that same result and does not release the graph twice.
    if (!m_pendingRetirement) {
        auto release = releaseGraph(m_retiringGraph, std::move(transport), profileMigration);
        auto limited = withTimeout(m_timers, kRetirementTimeout, std::move(release), kRetirementTimedOut);
        m_pendingRetirement = SharedResult<void>::fromTask(std::move(limited));
    }
    // A failed or overrun release stays pending: every later wake and
    // retirement fails with it until the process restarts.
    auto pending = *m_pendingRetirement;
    co_await pending;
    m_pendingRetirement.reset();
    m_retiringGraph.reset();
}

QCoro::Task<void> ApplicationRuntime::releaseGraph(Graph graph, std::shared_ptr<TransportService> transport,
                                                   bool profileMigration) {
    std::optional<SharedResult<void>> fileOperations;
    // File operations begin to retire ahead of everything else, but are awaited only after the
    // interface is gone, so both proceed together.
    if (graph) fileOperations = SharedResult<void>::fromTask(graph->retireFileOperations());
    auto ineligible = m_discovery.setEligibility(false);
    co_await ineligible;
    co_await finishSleep();
    co_await unmountIfNeeded();
    showLoading();
    if (fileOperations) {
        auto retired = *fileOperations;
        co_await retired;
    }
    // The transport is shut down explicitly before the registry reset, because a migration needs a
    // different shutdown from a plain reset.
    if (transport) {
        auto shutdown = profileMigration ? transport->shutdownForProfileMigration() : transport->shutdown();
        co_await shutdown;
    }
    if (graph) {
        auto reset = graph->reset();
        co_await reset;
    }
    if (transport) {
        auto settled = transport->settleIdentityStorage();
        co_await settled;
    }
}

// The raw pointer is only compared, never dereferenced, so a page may pass the address of a
// registry that no longer exists.
SharedResult<bool> ApplicationRuntime::requestEmergencyEraseFor(const AppServices* caller, LocalDataReset& reset,
                                                                std::function<bool()> confirm) {
    // A page of an earlier graph names none: requestEmergencyErase refuses it.
    Graph graph = m_graph.get() == caller ? m_graph : nullptr;
    return requestEmergencyErase(std::move(graph), reset, std::move(confirm));
}

SharedResult<bool> ApplicationRuntime::requestEmergencyErase(Graph caller, LocalDataReset& reset,
                                                             std::function<bool()> confirm) {
    // The captured graph stays alive while the request is queued; the reset is held by pointer and
    // must outlive the operation.
    return m_chain.run([this, caller = std::move(caller), reset = &reset, confirm = std::move(confirm)] {
        return emergencyErase(caller, reset, confirm);
    });
}

QCoro::Task<bool> ApplicationRuntime::emergencyErase(Graph caller, LocalDataReset* reset,
                                                     std::function<bool()> confirm) {
    bool started = false;
    // Judged when the request's turn comes, as operations queued ahead may have replaced or
    // unmounted the graph.
    const bool current = m_mounted && uiAttached() && caller && caller == m_graph;
    // A reset already under way (or left pending by a crash) erases anyway.
    if (current && !reset->requesting() && !reset->pending() && confirm()) {
        started = true;
        // Already on the chain: the reset begins at once.
        auto request = reset->request([this] { return replaceServices(); });
        co_await request;
    }
    co_return started;
}

SharedResult<void> ApplicationRuntime::finishProfileMigration(Graph caller, MoveTransport move,
                                                              std::function<bool()> current,
                                                              bool remountWhenComplete) {
    return serialized([this, caller = std::move(caller), move = std::move(move), current = std::move(current),
                       remountWhenComplete] { return migrate(caller, move, current, remountWhenComplete); });
}

QCoro::Task<void> ApplicationRuntime::migrate(Graph caller, MoveTransport move, std::function<bool()> current,
                                              bool remount) {
    if (!m_mounted || !uiAttached() || !caller || caller != m_graph || !current()) {
        throw StateError(kMigrationWithdrawn);
    }
    // Taken before the retirement, which clears m_graph; the move still needs the old transport
    // after its shutdown.
    auto transport = transportOf(caller);
    co_await retireForReset(true);
    // This registry serves the move alone. It is reset whether the move worked or not, and a later
    // wake builds the actual graph.
    auto fresh = std::make_shared<AppServices>();
    std::exception_ptr moveError;
    try {
        auto moving = move(transport, fresh);
        co_await moving;
    } catch (...) {
        moveError = std::current_exception();
    }
    std::exception_ptr resetError;
    try {
        auto reset = fresh->reset();
        co_await reset;
    } catch (...) {
        resetError = std::current_exception();
    }
    if (resetError) {
        // The fresh registry could not be released: nothing may wake over
        // what it still holds.
        m_retiringGraph = fresh;
        m_pendingRetirement = SharedResult<void>::failed(resetError);
        // When both steps failed, the move's error is the one reported, as it came first.
        const auto reported = moveError ? moveError : resetError;
        co_await reportFailure(reported);
        std::rethrow_exception(reported);
    }
    if (moveError) {
        try {
            // Brings the application back after the failed move. A wake error has already been
            // reported by wakeNow, so it is logged and the caller receives the move's error.
            co_await wakeNow(uiAttached());
        } catch (const std::exception& error) {
            qCWarning(lcAppShell) << "Wake after a failed profile transfer failed:" << error.what();
        }
        std::rethrow_exception(moveError);
    }
    if (remount) co_await wakeNow(uiAttached());
}

std::optional<ApplicationRuntime::Action> ApplicationRuntime::retryStoragePreparation() {
    if (!m_storageFailure) return std::nullopt;
    const auto token = *m_storageFailure;
    return Action([this, token] {
        return serialized([this, token]() -> QCoro::Task<void> {
            // A stale retry, or one without an attached interface, completes without doing
            // anything. An empty m_storageFailure matches no token.
            if (m_storageFailure == token && uiAttached()) co_await wakeNow(true);
        });
    });
}

std::optional<ApplicationRuntime::Action> ApplicationRuntime::restartWithoutHistory(LocalDataReset& reset) {
    // Both are tested because replaceSteps clears the failure token before prepareStorage resets
    // the key flag.
    if (!m_historyKeyMissing || !m_storageFailure) return std::nullopt;
    const auto token = *m_storageFailure;
    return Action([this, token, reset = &reset] {
        auto guard = [this, token](LocalDataReset::Begin begin) {
            return runtimeAwait(serialized([this, token, begin = std::move(begin)]() -> QCoro::Task<void> {
                // Throws where the retry action would merely do nothing, so begin is not called
                // and the reset's requester learns that the recovery was refused.
                if (m_storageFailure != token || !uiAttached()) throw StateError(kRecoveryNotCurrent);
                auto beginning = begin();
                co_await beginning;
            }));
        };
        return reset->request([this] { return replaceServices(); }, guard);
    });
}

}  // namespace ulvox

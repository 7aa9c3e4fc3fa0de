// The application runtime over fake steps: the order of a wake, a sleep and
// a graph replacement, what a failure leaves behind, the two 10-second
// limits on virtual time, and the failure screen's actions when they are
// current and when they are stale.
#include "ulvoxen_app/app/application_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

using Log = std::vector<std::string>;

// Writes a different log line for each way of stopping, so a test can tell a plain shutdown from
// one for a migration and from a settled storage. The two flags may be set after the graph is
// built, because the fixture holds the same object as the graph.
class RuntimeFakeTransport final : public TransportService {
public:
    explicit RuntimeFakeTransport(Log& log) : m_log(log) {}

    QCoro::Task<void> start() override {
        m_log.push_back("transport start");
        co_return;
    }
    QCoro::Task<void> shutdown() override {
        // Logged before the failure or the hang, so the log shows that the shutdown was tried even
        // when it never ends well.
        m_log.push_back("transport shutdown");
        if (failShutdown) throw StateError("Transport refused to stop");
        // Waits on a result that only the fixture's TearDown completes, so the time limit of the
        // runtime has to end the wait.
        if (hangShutdown) co_await test::awaitResult(SharedResult<void>(never));
    }
    QCoro::Task<void> shutdownForProfileMigration() override {
        m_log.push_back("transport shutdown for migration");
        co_return;
    }
    QCoro::Task<void> settleIdentityStorage() override {
        m_log.push_back("transport settled");
        co_return;
    }
    // The runtime erases no history.
    QCoro::Task<void> duringPrivateRoomHistoryErasure(ErasureBody body) override { co_await body(); }
    QCoro::Task<void> clearAreaHistory() override { co_return; }
    bool groupsReady() const override { return false; }
    QCoro::Task<void> clearGroupHistory() override {
        throw StateError("No groups");
        // Never reached, but it makes the function a coroutine: the error is then carried by the
        // task and thrown when the task is awaited, not at the call.
        co_return;
    }

    bool failShutdown = false;
    bool hangShutdown = false;
    SharedResult<void> never;

private:
    // A reference to the fixture's log. The fixture declares the log before the transport and the
    // runtime, so it outlives both.
    Log& m_log;
};

// Stands for every service of a graph: its disposal is the graph's reset.
struct RuntimeGraphMark {
    int number = 0;
};

// A service of the graph whose close is seen in the log.
class RuntimeLoggedClose final : public AppLifecycle {
public:
    explicit RuntimeLoggedClose(Log& log) : m_log(log) {}
    QCoro::Task<void> onClose() override {
        m_log.push_back("close feature");
        closeLifecycle();
        co_return;
    }

private:
    Log& m_log;
};

// Keeps the pending mark in memory. It belongs to the fixture and not to a reset, so a mark left
// by one LocalDataReset is seen by the next one made in the same test.
class RuntimeMemoryMarker final : public LocalDataResetMarker {
public:
    bool readPending() override { return pending; }
    void retainPending() override { pending = true; }
    void clearPending() override { pending = false; }
    bool pending = false;
};

// Builds the runtime from steps that do little but write to one log, so most tests are a
// comparison of that log with the expected order. The flags below make a step fail or hang. Time
// comes from the timers of the base class and moves only when a test advances it.
class ApplicationRuntimeTest : public test::AsyncTest {
protected:
    ApplicationRuntimeTest() {
        // Plays the Android side of the channel. It answers "state" with the attached flag and
        // turns the runtime's reports into log lines such as "ready true" and "eligible false";
        // other methods get an empty value and leave no trace.
        m_channels.setNativeHandler(kDiscoveryChannel, [this](std::string method, Value arguments) -> QCoro::Task<Value> {
            if (method == "state") co_return Value(ValueMap{{"uiAttached", m_attachedAtStart}});
            if (method == "ready") log.push_back(std::string("ready ") + (arguments["success"].isTrue() ? "true" : "false"));
            if (method == "eligibility") log.push_back(std::string("eligible ") + (arguments["eligible"].isTrue() ? "true" : "false"));
            co_return Value();
        });
        // The discovery service must be ready before the runtime is built on it. The tests
        // therefore start with the user interface attached.
        run(test::awaitResult(m_discovery.ready()));
        ApplicationRuntimeSteps steps;
        steps.build = [this]() -> QCoro::Task<ApplicationRuntime::Graph> {
            log.push_back("build");
            if (failBuild) throw StateError("Graph could not be built");
            auto graph = std::make_shared<AppServices>();
            // Counted only after the failure check, so a build that throws uses up no number: the
            // next graph that succeeds gets it.
            const int number = ++m_graphs;
            // The callback runs when the registry disposes of the mark, which makes the reset of a
            // graph visible as "reset graph 1".
            graph->registerService(std::make_shared<RuntimeGraphMark>(RuntimeGraphMark{number}),
                                   [this](RuntimeGraphMark& mark) { log.push_back("reset graph " + std::to_string(mark.number)); });
            if (withTransport) {
                // Each build makes a new transport and the fixture keeps only the latest. A test
                // that needs the earlier one must take its own pointer before the graph is
                // replaced.
                transport = std::make_shared<RuntimeFakeTransport>(log);
                graph->registerService<TransportService>(transport);
            }
            co_return graph;
        };
        steps.mount = [this](const ApplicationRuntime::Graph& graph) {
            log.push_back("mount graph " + std::to_string(graph->read<RuntimeGraphMark>()->number));
        };
        steps.loading = [this] { log.push_back("loading"); };
        steps.unmount = [this]() -> QCoro::Task<void> {
            log.push_back("unmount");
            co_return;
        };
        steps.afterServices = [this](ApplicationRuntime::Graph) -> QCoro::Task<void> {
            log.push_back("after services");
            co_return;
        };
        // Can hang or fail on request, after it has logged its line. With both set the hang comes
        // first, and the error is thrown only once the wait is released.
        steps.storage = [this]() -> QCoro::Task<void> {
            log.push_back("storage");
            if (storageHangs) co_await test::awaitResult(SharedResult<void>(m_neverStorage));
            if (storageError) std::rethrow_exception(storageError);
        };
        steps.history = [this]() -> QCoro::Task<void> {
            log.push_back("history");
            co_return;
        };
        // Rethrows the error to get at its text, since an exception_ptr cannot be read directly.
        steps.failure = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                log.push_back(std::string("failure: ") + failure.what());
            }
        };
        runtime = std::make_unique<ApplicationRuntime>(m_discovery, timers, std::move(steps));
    }

    void TearDown() override {
        // Releases the coroutines that a timed-out test left waiting, so they can finish before
        // the base class takes down its loop. Completing a result nobody waits for does no harm
        // here.
        m_neverStorage.complete();
        // Without withTransport no transport was ever built and the pointer is null.
        if (transport) transport->never.complete();
        AsyncTest::TearDown();
    }

    // Reports the change the way the shell does, through the discovery service, so the runtime
    // learns of it by its normal path.
    void attach(bool attached) { run(m_discovery.handleShellCall(attached ? "showUi" : "uiDetached", {})); }
    // Runs the wake and forgets the log of what came before.
    void wokenGraph() {
        run(test::awaitResult(runtime->wake(true)));
        log.clear();
    }
    // Each call gives a new reset with its own count of completions, over the same preferences and
    // marker. Its erase steps are left at their defaults, so the tests see the sequence and not an
    // erasure.
    std::unique_ptr<LocalDataReset> makeReset() {
        return std::make_unique<LocalDataReset>(m_preferences, m_marker, LocalDataEraseSteps{});
    }

    Log log;
    bool withTransport = false;
    bool failBuild = false;
    bool storageHangs = false;
    // Null means the storage step succeeds. Holding the exception itself keeps its type, so the
    // runtime can tell a missing history key from another error.
    std::exception_ptr storageError;
    std::shared_ptr<RuntimeFakeTransport> transport;
    std::unique_ptr<ApplicationRuntime> runtime;

private:
    bool m_attachedAtStart = true;
    // Goes up through the whole test and is not set back by a sleep, so the second graph of a test
    // is "graph 2".
    int m_graphs = 0;
    SharedResult<void> m_neverStorage;
    PlatformChannels m_channels;
    AndroidDiscoveryService m_discovery{m_channels, timers, true};
    test::MemoryPreferencesStore m_preferences;
    RuntimeMemoryMarker m_marker;
};

TEST_F(ApplicationRuntimeTest, TwoWakesBuildOnceMountOnceAndRunTheAfterServicesStepTwice) {
    auto first = runtime->wake(true);
    auto second = runtime->wake(true);
    // Only the second wake is waited for. That the first has ended by then shows that the two run
    // one after the other.
    run(test::awaitResult(second));
    EXPECT_TRUE(first.isFinished() && !first.isFailed());
    // The second wake finds a mounted graph, so it skips loading, storage, history, build and
    // mount. It still runs the step after the services and reports ready again.
    EXPECT_EQ(log, (Log{"loading", "storage", "history", "build", "mount graph 1", "after services", "ready true",
                        "after services", "ready true"}));
    EXPECT_TRUE(runtime->mounted());
    EXPECT_FALSE(runtime->loadingShown());
}

TEST_F(ApplicationRuntimeTest, AWakeWithoutUserInterfaceBuildsButMountsNothing) {
    attach(false);
    run(test::awaitResult(runtime->wake(false)));
    // With no screen there is neither "loading" nor "mount", but the services are built and ready
    // is reported, so they can work in the background.
    EXPECT_EQ(log, (Log{"storage", "history", "build", "after services", "ready true"}));
    attach(true);
    log.clear();
    run(test::awaitResult(runtime->wake(true)));
    // The second wake mounts the graph that already exists: the number is still 1 and neither
    // storage nor build runs again.
    EXPECT_EQ(log, (Log{"loading", "mount graph 1", "after services", "ready true"}));
}

TEST_F(ApplicationRuntimeTest, ASleepWhileTheUserInterfaceIsAttachedChangesNothing) {
    withTransport = true;
    wokenGraph();
    const auto graph = runtime->graph();
    // The interface is attached again or still when the sleep runs, so the request ends without an
    // error and without touching the graph. The log stays empty even though a transport is there
    // to be shut down.
    run(test::awaitResult(runtime->sleep()));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(runtime->graph(), graph);
    EXPECT_TRUE(runtime->mounted());
}

TEST_F(ApplicationRuntimeTest, ASleepUnmountsShutsTheTransportAndResetsTheGraph) {
    withTransport = true;
    wokenGraph();
    attach(false);
    run(test::awaitResult(runtime->sleep()));
    // The transport stops first, while its graph is whole; then the screen goes, and the graph is
    // reset last, when nothing on screen uses its services.
    EXPECT_EQ(log, (Log{"transport shutdown", "unmount", "reset graph 1"}));
    EXPECT_EQ(runtime->graph(), nullptr);
    EXPECT_FALSE(runtime->sleepPending());
}

TEST_F(ApplicationRuntimeTest, AFailingTransportShutdownStillResetsTheGraphBeforeItIsReported) {
    withTransport = true;
    wokenGraph();
    transport->failShutdown = true;
    attach(false);
    // The error reaches the caller only after the rest of the sleep is done. The log below is the
    // same as for a sleep that succeeds.
    test::expectTaskError<StateError>(test::awaitResult(runtime->sleep()), "Transport refused to stop");
    EXPECT_EQ(log, (Log{"transport shutdown", "unmount", "reset graph 1"}));
    EXPECT_EQ(runtime->graph(), nullptr);
    // A failed sleep must not stay pending; the runtime is left as after a good one, with no graph
    // and nothing mounted.
    EXPECT_FALSE(runtime->sleepPending());
    EXPECT_FALSE(runtime->mounted());
}

TEST_F(ApplicationRuntimeTest, AFailedOperationNeverBlocksTheChain) {
    struct Case {
        const char* name;
        bool storageFails;
        bool buildFails;
        Log failedLog;
        std::string message;
    };
    // The two failures differ in how far the wake gets: a storage error stops it before "history",
    // a build error after "build". Both must show the failure and report "ready false".
    const std::vector<Case> cases = {
        {"storage",
         true,
         false,
         {"loading", "storage", "failure: Disk gone", "ready false"},
         "Disk gone"},
        {"build",
         false,
         true,
         {"loading", "storage", "history", "build", "failure: Graph could not be built", "ready false"},
         "Graph could not be built"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        log.clear();
        storageError = testCase.storageFails ? std::make_exception_ptr(StateError("Disk gone")) : nullptr;
        failBuild = testCase.buildFails;
        auto failed = runtime->wake(true);
        // Queued behind the failing wake, after the failure is cleared.
        auto next = runtime->serialized([this]() -> QCoro::Task<void> {
            storageError = nullptr;
            failBuild = false;
            co_return;
        });
        auto recovered = runtime->wake(true);
        test::expectTaskError<StateError>(test::awaitResult(failed), testCase.message);
        run(test::awaitResult(recovered));
        EXPECT_TRUE(next.isFinished() && !next.isFailed());
        // The recovery logs no second "loading", because the start-up screen is still up from the
        // failed wake. The graph's number is read from the runtime: it is 1 in the first case and
        // 2 in the second, since a failed build takes none.
        Log expected = testCase.failedLog;
        for (const auto* step : {"storage", "history", "build"}) expected.emplace_back(step);
        expected.emplace_back("mount graph " + std::to_string(runtime->graph()->read<RuntimeGraphMark>()->number));
        expected.emplace_back("after services");
        expected.emplace_back("ready true");
        EXPECT_EQ(log, expected);
        // The next case starts from no graph again.
        attach(false);
        run(test::awaitResult(runtime->sleep()));
        attach(true);
    }
}

TEST_F(ApplicationRuntimeTest, AStorageStepOverItsLimitFailsTheWakeAndOffersTheRetry) {
    storageHangs = true;
    auto waking = runtime->wake(true);
    // Lets the wake reach the storage step, so that its limit is running before the time is moved.
    settle();
    // At 9999 ms the wake must still be waiting; the one millisecond more makes 10000 and reaches
    // the limit.
    advance(std::chrono::milliseconds(9999));
    EXPECT_FALSE(waking.isFinished());
    advance(std::chrono::milliseconds(1));
    test::expectTaskError<TimeoutError>(test::awaitResult(waking), "Storage preparation timed out");
    EXPECT_EQ(log, (Log{"loading", "storage", "failure: Storage preparation timed out", "ready false"}));
    EXPECT_TRUE(runtime->storageFailed());
    auto reset = makeReset();
    EXPECT_FALSE(runtime->restartWithoutHistory(*reset).has_value()) << "only a missing history key offers it";
    auto retry = runtime->retryStoragePreparation();
    ASSERT_TRUE(retry.has_value());

    // Only the new attempt is freed from the hang. The step that timed out still waits on its
    // result until TearDown.
    storageHangs = false;
    log.clear();
    run(test::awaitResult((*retry)()));
    // The retry repeats storage, history and build, but not "loading", because the start-up screen
    // stayed up after the failure.
    EXPECT_EQ(log, (Log{"storage", "history", "build", "mount graph 1", "after services", "ready true"}));
    EXPECT_FALSE(runtime->storageFailed());
    // A wake that succeeds takes the offer back: without a storage failure there is nothing to
    // retry.
    EXPECT_FALSE(runtime->retryStoragePreparation().has_value());
}

TEST_F(ApplicationRuntimeTest, StaleRecoveryActionsDoNothing) {
    storageError = std::make_exception_ptr(LocalHistoryKeyMissing());
    test::expectTaskError<LocalHistoryKeyMissing>(test::awaitResult(runtime->wake(true)), "LocalHistoryKeyMissing");
    EXPECT_TRUE(runtime->historyKeyMissing());
    auto reset = makeReset();
    auto staleRetry = runtime->retryStoragePreparation();
    auto staleRestart = runtime->restartWithoutHistory(*reset);
    // A missing history key offers both ways out, the retry and the restart without history.
    ASSERT_TRUE(staleRetry && staleRestart);

    // A newer failure makes both actions stale.
    storageError = std::make_exception_ptr(StateError("Disk gone"));
    test::expectTaskError<StateError>(test::awaitResult(runtime->wake(true)), "Disk gone");
    EXPECT_FALSE(runtime->historyKeyMissing());
    log.clear();
    // The storage error is still set, so a retry that did act would log "storage" and a failure.
    // The empty log shows that it stopped before its first step.
    run(test::awaitResult((*staleRetry)()));
    EXPECT_TRUE(log.empty());
    // The stale restart reports an error where the stale retry ends quietly, so its caller learns
    // that the history was not given up. No reset was completed.
    test::expectTaskError<StateError>(test::awaitResult((*staleRestart)()), "Local history recovery is no longer current");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(reset->completions(), 0);

    // A current action acts; a detached user interface makes it stale too.
    auto current = runtime->retryStoragePreparation();
    attach(false);
    run(test::awaitResult((*current)()));
    EXPECT_TRUE(log.empty());
}

TEST_F(ApplicationRuntimeTest, RestartWithoutHistoryReplacesTheServicesThroughTheReset) {
    storageError = std::make_exception_ptr(LocalHistoryKeyMissing());
    test::expectTaskError<LocalHistoryKeyMissing>(test::awaitResult(runtime->wake(true)), "LocalHistoryKeyMissing");
    auto reset = makeReset();
    auto restart = runtime->restartWithoutHistory(*reset);
    ASSERT_TRUE(restart.has_value());
    // The restart runs the storage step again, so the fault is removed before the action is
    // called.
    storageError = nullptr;
    log.clear();
    run(test::awaitResult((*restart)()));
    // The failed wake never built a graph, so there is no shutdown and no "reset graph" between
    // "loading" and "storage". The new graph is therefore number 1.
    EXPECT_EQ(log, (Log{"eligible false", "unmount", "loading", "storage", "history", "build", "mount graph 1",
                        "after services", "ready true"}));
}

TEST_F(ApplicationRuntimeTest, AResetReleasesTheGraphInOrderAndMountsANewOne) {
    withTransport = true;
    wokenGraph();
    auto reset = makeReset();
    run(test::awaitResult(runtime->requestLocalDataReset(*reset)));
    // The device stops being eligible and the screen goes before any service is stopped.
    // "transport settled" comes after the graph's reset and before "storage", so the old transport
    // is done with its identity storage before the new start touches it.
    EXPECT_EQ(log, (Log{"eligible false", "unmount", "loading", "transport shutdown", "reset graph 1",
                        "transport settled", "storage", "history", "build", "mount graph 2", "after services",
                        "ready true"}));
}

TEST_F(ApplicationRuntimeTest, AReleaseOverItsLimitFailsEveryLaterWakeOfTheProcess) {
    withTransport = true;
    wokenGraph();
    // The flag is set on the transport of the running graph, so the release hangs and not the wake
    // before it.
    transport->hangShutdown = true;
    auto reset = makeReset();
    auto request = runtime->requestLocalDataReset(*reset);
    settle();
    // The release has the same limit of 10 seconds as the storage step, again on virtual time.
    advance(std::chrono::seconds(10));
    test::expectTaskError<TimeoutError>(test::awaitResult(request), "Service graph release timed out");
    EXPECT_EQ(log.back(), "ready false");
    // Two attempts show that the error is kept and not used up by the first wake that reports it.
    // Neither logs "storage" or "build": no new graph is started while the old transport may still
    // be stopping.
    for (int attempt = 0; attempt < 2; ++attempt) {
        log.clear();
        test::expectTaskError<TimeoutError>(test::awaitResult(runtime->wake(true)), "Service graph release timed out");
        // The start-up screen stayed up from the release on.
        EXPECT_EQ(log, (Log{"failure: Service graph release timed out", "ready false"}));
        EXPECT_TRUE(runtime->loadingShown());
    }
    EXPECT_EQ(runtime->graph(), nullptr);
}

// The process ends: the graph's services close in the registry's order,
// the transport's with them rather than ahead of them as for a sleep, and
// the process never wakes again.
TEST_F(ApplicationRuntimeTest, AnExitClosesEveryServiceBeforeTheGraphGoesAndNoWakeFollows) {
    withTransport = true;
    wokenGraph();
    // Held weakly, so the test does not keep the graph alive itself. That it has expired after the
    // exit shows that the runtime and its services let go of it too.
    const std::weak_ptr<AppServices> graph = runtime->graph();
    // Added to the graph already running, so the exit has a service whose close can be seen.
    runtime->graph()->registerService(std::make_shared<RuntimeLoggedClose>(log));
    run(test::awaitResult(runtime->exit()));
    // There is no "transport shutdown" line here, unlike for a sleep. The feature closes before
    // the graph is reset, and the transport's storage settles last.
    EXPECT_EQ(log, (Log{"unmount", "close feature", "reset graph 1", "transport settled"}));
    EXPECT_EQ(runtime->graph(), nullptr);
    EXPECT_FALSE(runtime->mounted());
    EXPECT_TRUE(graph.expired());
    log.clear();
    // A wake after the exit ends without an error but does nothing: no loading, no storage step,
    // no graph.
    run(test::awaitResult(runtime->wake(true)));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(runtime->graph(), nullptr);
}

TEST_F(ApplicationRuntimeTest, AnExitWaitsForTheOperationAheadAndEndsASleepingGraphToo) {
    withTransport = true;
    wokenGraph();
    attach(false);
    auto sleeping = runtime->sleep();
    // Asked for while the sleep is still in the chain. Waiting for the exit alone is enough, as
    // the sleep must have ended before it.
    auto exiting = runtime->exit();
    run(test::awaitResult(exiting));
    EXPECT_TRUE(sleeping.isFinished());
    // These are the lines of the sleep only. The exit finds no graph left, so nothing is reset or
    // settled a second time.
    EXPECT_EQ(log, (Log{"transport shutdown", "unmount", "reset graph 1"}));
    EXPECT_EQ(runtime->graph(), nullptr);
    EXPECT_FALSE(runtime->sleepPending());
}

TEST_F(ApplicationRuntimeTest, AnEmergencyEraseOnlyForTheCurrentConfirmedGraph) {
    struct Case {
        const char* name;
        bool otherGraph;
        bool pendingReset;
        bool confirmed;
        bool started;
        // Asked through the screens' port, which names the caller by its
        // registry only.
        bool throughPort = false;
    };
    // Three conditions must hold together: the caller's graph is the current one, no reset is
    // under way, and the user has confirmed. Each refusing row breaks exactly one of them, and the
    // port must decide the same way as the direct call.
    const std::vector<Case> cases = {
        {"another graph", true, false, true, false},
        {"a reset under way", false, true, true, false},
        {"not confirmed", false, false, false, false},
        {"confirmed", false, false, true, true},
        {"another graph's registry through the port", true, false, true, false, true},
        {"a reset under way through the port", false, true, true, false, true},
        {"confirmed through the port", false, false, true, true, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Wakes only when there is no graph, which is the case for the first row. Later rows use
        // the graph that a refusal left alone or that an erase put in its place.
        if (!runtime->graph()) run(test::awaitResult(runtime->wake(true)));
        log.clear();
        auto reset = makeReset();
        // A request whose beginning waits behind other work.
        SharedResult<void> held;
        std::optional<SharedResult<void>> request;
        if (testCase.pendingReset) {
            // The beginning waits on held, which keeps the request open, so requesting() stays
            // true while the erase is asked for.
            request = reset->request([]() -> QCoro::Task<void> { co_return; },
                                     [held](LocalDataReset::Begin) { return test::awaitResult(held); });
            ASSERT_TRUE(reset->requesting());
        }
        // The strong pointer keeps the old graph alive through the case. A new graph cannot take
        // its address, so the comparison below really tells the two apart.
        const auto graph = runtime->graph();
        // An empty registry stands for another graph. It differs from the current one by identity,
        // which is all that either way of asking can go by here.
        const auto caller = testCase.otherGraph ? std::make_shared<AppServices>() : graph;
        const bool confirmed = testCase.confirmed;
        ApplicationRuntimePort& port = *runtime;
        const bool started = run(test::awaitResult(
            testCase.throughPort
                ? port.requestEmergencyEraseFor(caller.get(), *reset, [confirmed] { return confirmed; })
                : runtime->requestEmergencyErase(caller, *reset, [confirmed] { return confirmed; })));
        EXPECT_EQ(started, testCase.started);
        if (started) {
            EXPECT_NE(runtime->graph(), graph);
            EXPECT_EQ(reset->completions(), 0) << "the storage step, a fake here, performs the erasure";
        } else {
            // A refusal leaves no trace: nothing is unmounted, no step runs and the same graph
            // stays in place.
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(runtime->graph(), graph);
        }
        // Opened only after the checks, so the waiting request can finish before its reset goes
        // out of scope.
        held.complete();
        if (request) {
            run(test::awaitResult(*request));
            // The next case starts without the marker the request left.
            run(test::awaitResult(reset->recoverBeforeStartup()));
        }
    }
}

TEST_F(ApplicationRuntimeTest, AProfileMigrationHandsTheTransportOverAndWakesAgain) {
    withTransport = true;
    wokenGraph();
    const auto graph = runtime->graph();
    const auto oldTransport = graph->read<TransportService>();
    // The last argument says whether the transfer is still being shown. With false the call fails
    // before its first step, so the transport keeps running and the log stays empty.
    test::expectTaskError<StateError>(
        test::awaitResult(runtime->finishProfileMigration(
            graph, [](auto, auto) -> QCoro::Task<void> { co_return; }, [] { return false; })),
        "Profile transfer presentation withdrawn");
    EXPECT_TRUE(log.empty());

    std::shared_ptr<TransportService> moved;
    run(test::awaitResult(runtime->finishProfileMigration(
        graph,
        [&moved](std::shared_ptr<TransportService> old, ApplicationRuntime::Graph) -> QCoro::Task<void> {
            moved = old;
            co_return;
        },
        [] { return true; })));
    // The move gets the very transport of the old graph, not one from the graph built afterwards.
    EXPECT_EQ(moved, oldTransport);
    // The order is that of a reset, except that the transport is stopped by its own way for a
    // migration. The plain "transport shutdown" must not appear.
    EXPECT_EQ(log, (Log{"eligible false", "unmount", "loading", "transport shutdown for migration", "reset graph 1",
                        "transport settled", "storage", "history", "build", "mount graph 2", "after services",
                        "ready true"}));
}

TEST_F(ApplicationRuntimeTest, AFailedMoveWakesAgainAndIsReported) {
    wokenGraph();
    const auto graph = runtime->graph();
    test::expectTaskError<StateError>(
        test::awaitResult(runtime->finishProfileMigration(
            graph, [](auto, auto) -> QCoro::Task<void> { throw StateError("Transfer failed"); }, [] { return true; })),
        "Transfer failed");
    // The error from the move arrives only after the runtime has woken again, so a failed transfer
    // leaves the user with a mounted graph and not with the start-up screen.
    EXPECT_NE(runtime->graph(), nullptr);
    EXPECT_TRUE(runtime->mounted());
}

}  // namespace
}  // namespace ulvox

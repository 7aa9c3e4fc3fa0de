// ApplicationRuntime: the life of the service graph. It wakes the
// application (prepare storage, build the graph, mount the user interface,
// run the after-services step), puts it to sleep, replaces the whole graph
// for a local data reset or an emergency erase, finishes a profile
// migration, and offers the two recovery actions of the start-up failure
// screen.
//
// Every operation runs on one serial chain, one at a time; a failed one
// never blocks the next. The steps themselves are callbacks of the
// bootstrap; the runtime only orders them and re-checks, after every wait,
// that the graph or the failure it acts on is still the current one.
//
// Two limits run on the injected timers: the storage step has 10 seconds
// (the step itself runs on), and the release of a retiring graph has 10
// seconds; a release that fails or overruns is final for the process, so
// every later wake fails with the same error.
//
// The desktop process ends through exit: the graph is released on the
// chain like a retiring one, its services closed by the registry before
// anything of it is destroyed, and no wake runs after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/application_runtime_port.h"

namespace ulvox {

class AndroidDiscoveryService;
class AppServices;
class LocalDataReset;
class TimerFactory;
class TransportService;

struct ApplicationRuntimeSteps {
    using Graph = std::shared_ptr<AppServices>;

    // Builds a new graph.
    std::function<QCoro::Task<Graph>()> build;
    // Mounts the user interface over the graph.
    std::function<void(const Graph&)> mount;
    // Mounts the start-up screen.
    std::function<void()> loading;
    // Replaces whatever is mounted by an empty element and waits one frame.
    std::function<QCoro::Task<void>()> unmount;
    std::function<QCoro::Task<void>(Graph)> afterServices;
    // Owner lock check, reset recovery, markers, background-launch check.
    std::function<QCoro::Task<void>()> storage;
    // The history database's preparation.
    std::function<QCoro::Task<void>()> history;
    // Mounts the failure screen with the error.
    std::function<void(std::exception_ptr)> failure;
};

class ApplicationRuntime final : public ApplicationRuntimePort {
public:
    using Graph = std::shared_ptr<AppServices>;
    using Action = std::function<SharedResult<void>()>;
    // Hands the old graph's transport and a fresh registry to the new profile.
    using MoveTransport = std::function<QCoro::Task<void>(std::shared_ptr<TransportService>, Graph)>;

    static constexpr std::chrono::milliseconds kStorageTimeout = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds kRetirementTimeout = std::chrono::seconds(10);
    static constexpr const char* kStorageTimedOut = "Storage preparation timed out";
    static constexpr const char* kRetirementTimedOut = "Service graph release timed out";
    static constexpr const char* kMigrationWithdrawn = "Profile transfer presentation withdrawn";
    static constexpr const char* kRecoveryNotCurrent = "Local history recovery is no longer current";

    // The discovery service and the timers must outlive the runtime, which
    // lives as long as the process.
    ApplicationRuntime(AndroidDiscoveryService& discovery, TimerFactory& timers, ApplicationRuntimeSteps steps);
    ApplicationRuntime(const ApplicationRuntime&) = delete;
    ApplicationRuntime& operator=(const ApplicationRuntime&) = delete;
    ~ApplicationRuntime() override;

    // Connects the discovery service's wake and sleep requests, waits for
    // it, then wakes with its user-interface state.
    QCoro::Task<void> initialize();
    SharedResult<void> wake(bool showUi) override;
    SharedResult<void> sleep();
    // Queued after everything so far: a release for a reset and a sleep
    // under way end first; then the user interface unmounts, the current
    // graph's file operations retire and its reset closes every service
    // newest first (each feature closes while what it started over still
    // runs, the transport among them), and the transport's identity writes
    // settle; limited like a release. From the call on, every wake does
    // nothing.
    SharedResult<void> exit();
    bool exiting() const { return m_exiting; }
    SharedResult<void> requestLocalDataReset(LocalDataReset& reset) override;
    // Whether the erase was started: only for the current, mounted graph
    // with the user interface attached, no reset under way and the user's
    // confirmation.
    SharedResult<bool> requestEmergencyErase(Graph caller, LocalDataReset& reset, std::function<bool()> confirm);
    // The same for the graph whose registry `caller` is; none when it is not
    // the current one.
    SharedResult<bool> requestEmergencyEraseFor(const AppServices* caller, LocalDataReset& reset,
                                                std::function<bool()> confirm) override;
    SharedResult<void> finishProfileMigration(Graph caller, MoveTransport move, std::function<bool()> current,
                                              bool remountWhenComplete = true);

    // The failure screen's actions; none when they do not apply. An action
    // acts only while the failure it was made for is the latest one.
    std::optional<Action> retryStoragePreparation();
    std::optional<Action> restartWithoutHistory(LocalDataReset& reset);

    // Runs `operation` after everything queued so far.
    SharedResult<void> serialized(std::function<QCoro::Task<void>()> operation);

    const Graph& graph() const { return m_graph; }
    bool mounted() const { return m_mounted; }
    bool loadingShown() const { return m_loadingShown; }
    bool sleepPending() const { return m_sleepPending; }
    bool storageFailed() const { return m_storageFailure.has_value(); }
    bool historyKeyMissing() const { return m_historyKeyMissing; }
    // A retiring graph is being released (for a reset or a transfer).
    bool retirementPending() const { return m_pendingRetirement.has_value(); }

private:
    bool uiAttached() const;
    void showLoading();
    QCoro::Task<void> wakeNow(bool showUi);
    QCoro::Task<void> wakeSteps(bool showUi);
    QCoro::Task<void> prepareStorage();
    QCoro::Task<void> sleepNow();
    QCoro::Task<void> finishSleep();
    QCoro::Task<void> unmountIfNeeded();
    QCoro::Task<void> replaceServices();
    QCoro::Task<void> replaceSteps();
    QCoro::Task<void> retireForReset(bool profileMigration);
    QCoro::Task<void> exitNow();
    QCoro::Task<void> closeForExit(Graph graph);
    QCoro::Task<void> releaseGraph(Graph graph, std::shared_ptr<TransportService> transport, bool profileMigration);
    QCoro::Task<bool> emergencyErase(Graph caller, LocalDataReset* reset, std::function<bool()> confirm);
    QCoro::Task<void> migrate(Graph caller, MoveTransport move, std::function<bool()> current, bool remount);
    QCoro::Task<void> reportFailure(std::exception_ptr error);
    // Runs `steps`; a failure is reported (reportFailure) and passed on.
    QCoro::Task<void> reportingFailure(std::function<QCoro::Task<void>()> steps);
    // Mounts the current graph when `mount`, runs the after-services step
    // and tells the shell that the runtime is ready.
    QCoro::Task<void> completeServices(bool mount);
    static std::shared_ptr<TransportService> transportOf(const Graph& graph);

    AndroidDiscoveryService& m_discovery;
    TimerFactory& m_timers;
    ApplicationRuntimeSteps m_steps;
    OperationChain m_chain;
    Graph m_graph;
    Graph m_sleepingGraph;
    Graph m_retiringGraph;
    bool m_sleepPending = false;
    bool m_mounted = false;
    bool m_loadingShown = false;
    std::optional<SharedResult<void>> m_pendingRetirement;
    std::optional<std::uint64_t> m_storageFailure;
    std::uint64_t m_nextFailureToken = 1;
    bool m_historyKeyMissing = false;
    bool m_exiting = false;
};

}  // namespace ulvox

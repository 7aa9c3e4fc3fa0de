/*
 * Brings the application from process start to a running service graph or a failure screen.
 * startApplication configures cryptography, creates the discovery service and runs bootstrap,
 * which creates the storage objects and hands an ApplicationRuntime a set of callbacks into this
 * class. The runtime then drives those callbacks for loading, storage, history, service building
 * and mounting. Results pass between the steps through members: the migration mode and the
 * prepared history are stored by one step and read by fillGraph. Failures before the runtime takes
 * over end in a reduced failure screen, later ones in a screen that can offer a retry or a restart
 * without history.
 */
#include "ulvoxen_app/app/bootstrap.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/app/application_runtime.h"
#include "ulvoxen_app/transport_service/ports/bootstrap_screens.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/app/profile_migration_wire_transfer.h"
#include "ulvoxen_app/app/profile_transfer_flow_binding.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/storage/files/profile_storage.h"
#include "ulvoxen_app/storage/history/history_preparation.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/reset/local_data_erasure.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {

std::string StartupFailure::describe(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered before the try
    // block.
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown error";
    }
}

namespace {

// An exception_ptr can only be examined by rethrowing it, so the type test is made by the catch
// clauses. The pointer must not be null.
bool isBackgroundRelayRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BackgroundRelayNotApproved&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

Bootstrap::Bootstrap(Environment environment) : m_environment(std::move(environment)) {}

Bootstrap::~Bootstrap() = default;

QCoro::Task<void> Bootstrap::startApplication(QStringList) {
    std::exception_ptr failure;
    // Failures of the three steps are caught here, so they end on a screen and in the log instead
    // of leaving the coroutine. The order matters: bootstrap dereferences m_discovery in its first
    // statement.
    try {
        auto configuring = configureAppCryptography();
        co_await configuring;
        // Unsupported: every channel call is inert and the user interface
        // counts as attached.
        m_discovery = std::make_shared<AndroidDiscoveryService>(*m_environment.channels, *m_environment.timers);
        auto booting = bootstrap();
        co_await booting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) showBareFailure(failure);
}

// Uses nothing that bootstrap creates, since it may run when none of it exists. The screen gets
// only the error and its text, with no theme, retry or restart.
void Bootstrap::showBareFailure(std::exception_ptr error) {
    qCWarning(lcAppShell) << "Start-up failed:" << StartupFailure::describe(error).c_str();
    // m_discovery is still null if configuring the cryptography failed. The attachment cannot be
    // asked then, and the failure is shown.
    if (m_discovery != nullptr && !m_discovery->uiAttached()) return;
    StartupFailure screen;
    screen.error = error;
    screen.errorText = StartupFailure::describe(error);
    m_environment.screens->showFailure(std::move(screen));
    m_failureShown = true;
}

QCoro::Task<void> Bootstrap::bootstrap() {
    auto discoveryReady = m_discovery->ready();
    co_await discoveryReady;
    // A second instance stops here, before it reads or writes anything.
    m_ownership = acquireDesktopProfileStorage(m_environment.folders.applicationSupport());

    m_preferences = m_environment.preferences();
    auto loading = m_preferences->reload();
    co_await loading;
    // No system contrast reader exists on this platform.
    m_highContrast = AppearanceService::readContrast(*m_preferences);

    m_resetMarker = std::make_unique<FileLocalDataResetMarker>(createLocalDataResetMarker(m_environment.folders));
    // Stays null when the environment supplies no factory. That one null switches off all
    // migration work: the extra erase step, reading the mode, and the migration services in
    // fillGraph.
    if (m_environment.migrationMarkers) m_migrationMarkers = m_environment.migrationMarkers();
    m_migrationMode = ProfileMigrationMode::ordinary;

    const MethodChannel nativeUtils(*m_environment.channels, kNativeUtilsChannel);
    m_historyKey = std::make_unique<AppleHistoryKey>(nativeUtils, *m_environment.secrets);
    // A copy for the lambda below, which asks for the database directory only when it is called,
    // after this coroutine may have moved on.
    const ApplicationFolders folders = m_environment.folders;
    m_preparation = std::make_unique<HistoryPreparation>(nativeUtils, *m_historyKey,
                                                         [folders] { return folders.databaseDirectory(); });

    // The closure for the history database holds a plain pointer to m_preparation, which must
    // therefore stay in place while the reset can run. The discovery service is captured as a
    // shared pointer and needs no such care.
    LocalDataErasure erasure{folders,
                             nativeUtils,
                             MethodChannel(*m_environment.channels, kNotificationActionsChannel),
                             m_environment.secrets,
                             [preparation = m_preparation.get()] { return preparation->eraseHistoryDatabase(); },
                             [discovery = m_discovery] { return discovery->eraseLocalState(); }};
    LocalDataEraseSteps steps = erasure.steps();
    if (m_migrationMarkers != nullptr) {
        // Wraps the original step: the old function is moved into the capture before the new one
        // replaces it. The secrets are erased first, so if that throws, the markers are left
        // untouched.
        steps.localSecrets = [secrets = std::move(steps.localSecrets),
                              markers = m_migrationMarkers]() -> QCoro::Task<void> {
            auto erasing = secrets();
            co_await erasing;
            auto clearing = retryWindowsFileSharing([markers] { return markers->erase(); });
            co_await clearing;
        };
    }
    m_reset = std::make_shared<LocalDataReset>(*m_preferences, *m_resetMarker, std::move(steps));

    // The callbacks capture this object, so it must outlive the runtime and stay at the same
    // address. Assigning them runs nothing; the runtime calls them once initialize is awaited.
    ApplicationRuntimeSteps runtimeSteps;
    runtimeSteps.loading = [this] { showLoading(); };
    runtimeSteps.storage = [this] { return prepareStorage(); };
    runtimeSteps.history = [this] { return prepareHistory(); };
    runtimeSteps.build = [this] { return buildServices(); };
    runtimeSteps.mount = [this](const ApplicationRuntime::Graph& graph) {
        m_environment.screens->mountApplication(graph);
    };
    runtimeSteps.unmount = [this] { return m_environment.screens->unmount(); };
    runtimeSteps.afterServices = [this](ApplicationRuntime::Graph graph) { return afterServices(std::move(graph)); };
    runtimeSteps.failure = [this](std::exception_ptr error) { showFailure(std::move(error)); };
    // Created after m_reset, an order showFailure relies on when it dereferences the reset for a
    // present runtime.
    m_runtime = std::make_unique<ApplicationRuntime>(*m_discovery, *m_environment.timers, std::move(runtimeSteps));

    std::exception_ptr failure;
    try {
        auto initializing = m_runtime->initialize();
        co_await initializing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The runtime may already have reported the failure through its failure step, which sets
    // m_failureShown. The flag prevents a second screen for the same start.
    if (failure && !m_failureShown) showFailure(failure);
}

void Bootstrap::showLoading() {
    m_environment.screens->showStartup(AppearanceService::readMode(*m_preferences), m_highContrast);
}

QCoro::Task<void> Bootstrap::prepareStorage() {
    // A null ownership is accepted; only an ownership object that no longer holds its lock stops
    // the start.
    if (m_ownership != nullptr && !m_ownership->holdsLock()) throw StateError(kStorageUnavailable);
    // Called only for its exception: without a runtime the step ends here.
    runtime();
    // Runs before the migration markers are read, because the reset's own steps erase those
    // markers. In the opposite order the mode could come from markers that are then removed.
    auto recovering = m_reset->recoverBeforeStartup();
    co_await recovering;
    if (m_migrationMarkers != nullptr) {
        auto reading = readMigrationModeBeforeStartup(*m_migrationMarkers, *m_discovery);
        m_migrationMode = co_await reading;
    }
    auto checking = checkBackgroundLaunch(nullptr);
    co_await checking;
}

// The result replaces whatever m_history held. The migration flow receives this same step as a
// callback, so it can run again after the first start.
QCoro::Task<void> Bootstrap::prepareHistory() {
    auto preparing = m_preparation->prepareHistoryDatabase();
    m_history = co_await preparing;
}

QCoro::Task<std::shared_ptr<AppServices>> Bootstrap::buildServices() {
    auto graph = std::make_shared<AppServices>();
    graph->registerService<AndroidDiscoveryService>(m_discovery);
    auto ui = std::make_shared<AppUi>();
    attachScreensRoot(*ui, m_environment.timers);
    graph->registerService<AppUi>(std::move(ui));
    // C++ does not allow co_await inside a catch handler, so the exception is kept and the
    // asynchronous clean-up follows after the block.
    std::exception_ptr failure;
    try {
        auto filling = fillGraph(graph);
        co_await filling;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Whatever was registered closes, newest first, before the failure
        // reaches the runtime.
        auto resetting = graph->reset();
        co_await resetting;
        // The original failure is passed on only after the reset has completed; if the reset
        // itself throws, that exception leaves instead.
        std::rethrow_exception(failure);
    }
    co_return graph;
}

QCoro::Task<void> Bootstrap::fillGraph(std::shared_ptr<AppServices> graph) {
    graph->registerService<PreferencesStore>(m_preferences);
    auto appearance = std::make_shared<AppearanceService>(*m_preferences);
    graph->registerService<AppearanceService>(appearance, [](AppearanceService& service) { return service.close(); });
    auto contrast = appearance->initializeSystemContrast();
    co_await contrast;
    graph->registerService<LocalDataReset>(m_reset);
    if (m_migrationMarkers != nullptr) graph->registerService<ProfileMigrationMarkers>(m_migrationMarkers);
    // The runtime holds its graphs; the graph only refers to the runtime,
    // which lives as long as the process.
    const std::shared_ptr<ApplicationRuntime> runtime(m_runtime.get(), [](auto*) {});
    graph->registerService<ApplicationRuntime>(runtime);
    // The screens reach the runtime through its port only.
    graph->registerService<ApplicationRuntimePort>(runtime);
    // A copy, so a later run of prepareHistory does not change the options in use here. history()
    // throws if no preparation has succeeded yet.
    const HistoryDatabaseOptions prepared = history();
    // No relay platform exists in this build, so there is no foreground probe.
    auto initializing = m_environment.initializeServices(
        *graph, {}, [this](std::shared_ptr<LoginController> login) { return checkBackgroundLaunch(std::move(login)); },
        prepared, m_migrationMode);
    co_await initializing;
    if (m_migrationMarkers == nullptr) co_return;
    // The transfer's wire and this profile's export.
    // The receiving side writes the moved identity into the shell's key
    // store, which outlives every graph.
    const std::shared_ptr<SecureKeyStore> secrets(std::shared_ptr<void>(), m_environment.secrets);
    auto flow = std::make_shared<ProfileMigrationFlow>(
        graph, [this] { return prepareHistory(); },
        std::make_shared<ProfileMigrationWireTransfer>(graph, secrets, m_environment.folders.applicationSupport()));
    // One flow object under two keys, so users of the port and of the concrete class share the
    // same state.
    graph->registerService<ProfileMigrationFlow>(flow);
    graph->registerService<ProfileMigrationPort>(flow);
    ProfileMigrationLinkSettings link;
    // Without a configured address both link settings keep their defaults. With one, it becomes
    // the sole entry of the list, and the loopback flag is set only if the text begins with
    // "127.".
    if (const auto address = m_environment.transferAddress) {
        link.interfaceAddresses = [address]() -> QCoro::Task<std::vector<std::string>> {
            co_return std::vector<std::string>{*address};
        };
        link.listLoopbackAliases = address->starts_with("127.");
    }
    graph->registerService<ProfileTransferFlow>(
        std::make_shared<AppProfileTransferFlow>(flow, *m_environment.timers, std::move(link)));
    // A leftover that cannot be cleared is logged and does not fail the start. Something thrown
    // that is not a std::exception still reaches buildServices, which resets the graph.
    try {
        auto clearing = flow->clearCompletedTransfer();
        co_await clearing;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Completed profile transfer could not be cleared:" << error.what();
    }
}

// Picks one way to start: the beacon first, then nothing while the login is incomplete or may not
// communicate, then the transport directly without an attached user interface, and otherwise a
// discovery refresh.
QCoro::Task<void> Bootstrap::afterServices(std::shared_ptr<AppServices> graph) {
    auto login = graph->read<LoginController>();
    auto checking = checkBackgroundLaunch(login);
    co_await checking;
    // A beacon that does not allow ordinary use starts as a beacon instead
    // of the ordinary transport; its failures leave the retry to the
    // beacon home.
    if (graph->contains<safety::BeaconParticipation>()) {
        const auto participation = graph->read<safety::BeaconParticipation>();
        if (!participation->mode().allowsOrdinary()) {
            try {
                const SharedResult<void> starting = participation->start();
                co_await starting;
            } catch (const std::exception& error) {
                qCWarning(lcAppShell) << "Beacon start failed:" << error.what();
            }
            // Reached after a failed beacon start too, so this step never falls through to the
            // ordinary transport for such a beacon.
            co_return;
        }
    }
    if (!login->isUserInfoComplete() || !login->canCommunicate()) co_return;
    const bool hidden = false;
    if (!m_discovery->uiAttached() || hidden) {
        // With no user interface attached no screen will start the transport, so it happens here,
        // provided one is registered.
        if (graph->contains<TransportService>()) {
            auto starting = graph->read<TransportService>()->start();
            co_await starting;
        }
        co_return;
    }
    // The home screen and the transport's own reaction to the communication
    // permission start the transport while the user interface is attached.
    auto refreshing = graph->read<DevicesController>()->refreshDiscovery();
    co_await refreshing;
}

QCoro::Task<void> Bootstrap::exit() {
    // The runtime is missing if the start failed early or has not got that far; there is nothing
    // to leave then.
    if (m_runtime == nullptr) co_return;
    auto exiting = m_runtime->exit();
    co_await exiting;
}

QCoro::Task<void> Bootstrap::checkBackgroundLaunch(std::shared_ptr<LoginController>) { co_return; }

// Needs m_discovery, which exists whenever bootstrap runs. The failure is logged before the early
// return, so one that gets no screen still leaves a trace, and m_failureShown stays false for it.
void Bootstrap::showFailure(std::exception_ptr error) {
    qCWarning(lcAppShell) << "Start-up failed:" << StartupFailure::describe(error).c_str();
    if (!m_discovery->uiAttached() || isBackgroundRelayRefusal(error)) return;
    StartupFailure screen;
    screen.error = error;
    screen.errorText = StartupFailure::describe(error);
    // The failure may have come before the preferences existed, in which case the system theme is
    // used.
    screen.themeMode = m_preferences != nullptr ? AppearanceService::readMode(*m_preferences) : ThemeMode::system;
    screen.highContrast = m_highContrast;
    if (m_runtime != nullptr) {
        screen.informational = m_runtime->retirementPending() || m_runtime->storageFailed();
        // Retry and restart are optional answers of the runtime; the screen receives an action
        // only if the runtime currently offers it.
        if (auto retry = m_runtime->retryStoragePreparation()) screen.retry = std::move(*retry);
        if (auto restart = m_runtime->restartWithoutHistory(*m_reset))
            screen.restartWithoutHistory = std::move(*restart);
    }
    m_environment.screens->showFailure(std::move(screen));
    m_failureShown = true;
}

ApplicationRuntime& Bootstrap::runtime() const {
    if (m_runtime == nullptr) throw StateError(kRuntimeNotSet);
    return *m_runtime;
}

// Throws until prepareHistory has stored a result. The reference points into m_history, so callers
// that wait in between should copy it, as fillGraph does.
const HistoryDatabaseOptions& Bootstrap::history() const {
    if (!m_history) throw StateError(kHistoryNotSet);
    return *m_history;
}

// Valid only once startApplication has created the service; the reference is formed without a
// check.
AndroidDiscoveryService& Bootstrap::discovery() const { return *m_discovery; }

// This and the next accessor lend a pointer that is null until bootstrap has set the member;
// ownership stays here.
LocalDataReset* Bootstrap::localDataReset() const { return m_reset.get(); }

StorageOwnership* Bootstrap::storageOwnership() const { return m_ownership.get(); }

}  // namespace ulvox

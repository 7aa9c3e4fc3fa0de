// Bootstrap: the start of the process. It configures cryptography, creates
// the discovery bridge, takes the profile-storage owner lock, loads the
// preferences and the persisted contrast choice, creates the reset marker,
// builds the LocalDataReset over the real erase steps, and builds the one
// ApplicationRuntime over the steps defined here (start-up screen, storage,
// history, service graph, mounting, after-services, failure screen). After
// that, waking, sleeping and resets belong to the runtime.
//
// A failure before the runtime exists (the owner lock held by a second
// instance, unreadable preferences) ends the start; the bare failure screen
// then shows it without any action. Failures of the runtime show the
// failure screen with the recovery actions that apply.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QStringList>

#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox {

class AndroidDiscoveryService;
class AppleHistoryKey;
class AppServices;
class ApplicationRuntime;
class BootstrapScreens;
class FileLocalDataResetMarker;
class HistoryPreparation;
class LocalDataReset;
class LoginController;
class PlatformChannels;
class PreferencesStore;
class ProfileMigrationMarkers;
class SecureKeyStore;
class StorageOwnership;
class TimerFactory;

// A hidden background launch that the relay settings do not allow; it never
// shows the failure screen.
class BackgroundRelayNotApproved : public std::exception {
public:
    const char* what() const noexcept override { return "Background relay launch not approved"; }
};

class Bootstrap {
public:
    static constexpr const char* kStorageUnavailable = "Application storage is unavailable";
    static constexpr const char* kRuntimeNotSet = "runtime is not set";
    static constexpr const char* kHistoryNotSet = "history is not set";

    // The background-launch check, given the graph's login controller or none.
    using BackgroundLaunchCheck = std::function<QCoro::Task<void>(std::shared_ptr<LoginController>)>;
    // Builds the service graph into the registry, which already holds what
    // the build-services step registers first.
    using InitializeServices = std::function<QCoro::Task<void>(
        AppServices& graph, std::function<bool()> foregroundProbe, BackgroundLaunchCheck checkBackgroundLaunch,
        HistoryDatabaseOptions history, ProfileMigrationMode migrationMode)>;

    struct Environment {
        // The platform channels with the shell's handlers installed.
        PlatformChannels* channels = nullptr;
        TimerFactory* timers = nullptr;
        ApplicationFolders folders;
        SecureKeyStore* secrets = nullptr;
        // Opens the preferences store; it is loaded by the bootstrap.
        std::function<std::unique_ptr<PreferencesStore>()> preferences;
        BootstrapScreens* screens = nullptr;
        InitializeServices initializeServices;
        // Creates the profile-migration markers; none where profiles are not
        // moved.
        std::function<std::shared_ptr<ProfileMigrationMarkers>()> migrationMarkers;
        // The one local address a profile transfer's link offers, where the
        // host names it (a network of loopback only); the host's own
        // addresses otherwise.
        std::optional<std::string> transferAddress;
    };

    // Everything in the environment must outlive the bootstrap, which lives
    // as long as the process.
    explicit Bootstrap(Environment environment);
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;
    ~Bootstrap();

    // The entry point: acts on none of the arguments. Never fails: a
    // failure before the runtime exists shows the bare failure screen while
    // the user interface is attached.
    QCoro::Task<void> startApplication(QStringList arguments);

    // The process ends: the runtime's exit, once the runtime exists. Every
    // service of the graph closes before the caller destroys anything.
    QCoro::Task<void> exit();

    // Completes at once without a relay platform, which this build never has.
    QCoro::Task<void> checkBackgroundLaunch(std::shared_ptr<LoginController> login);
    // Mounts the failure screen for the error, as the runtime's state says.
    void showFailure(std::exception_ptr error);

    // StateError kRuntimeNotSet before the bootstrap built it.
    ApplicationRuntime& runtime() const;
    // StateError kHistoryNotSet before the history was prepared.
    const HistoryDatabaseOptions& history() const;
    AndroidDiscoveryService& discovery() const;
    // Null before the bootstrap built it.
    LocalDataReset* localDataReset() const;
    StorageOwnership* storageOwnership() const;
    ProfileMigrationMode migrationMode() const { return m_migrationMode; }
    bool highContrast() const { return m_highContrast; }
    bool failureShown() const { return m_failureShown; }

private:
    QCoro::Task<void> bootstrap();
    void showLoading();
    QCoro::Task<void> prepareStorage();
    QCoro::Task<void> prepareHistory();
    QCoro::Task<std::shared_ptr<AppServices>> buildServices();
    QCoro::Task<void> fillGraph(std::shared_ptr<AppServices> graph);
    QCoro::Task<void> afterServices(std::shared_ptr<AppServices> graph);
    void showBareFailure(std::exception_ptr error);

    Environment m_environment;
    std::shared_ptr<AndroidDiscoveryService> m_discovery;
    std::unique_ptr<StorageOwnership> m_ownership;
    std::shared_ptr<PreferencesStore> m_preferences;
    bool m_highContrast = false;
    std::unique_ptr<FileLocalDataResetMarker> m_resetMarker;
    std::shared_ptr<ProfileMigrationMarkers> m_migrationMarkers;
    ProfileMigrationMode m_migrationMode = ProfileMigrationMode::ordinary;
    std::unique_ptr<AppleHistoryKey> m_historyKey;
    std::unique_ptr<HistoryPreparation> m_preparation;
    std::shared_ptr<LocalDataReset> m_reset;
    std::unique_ptr<ApplicationRuntime> m_runtime;
    std::optional<HistoryDatabaseOptions> m_history;
    bool m_failureShown = false;
};

}  // namespace ulvox

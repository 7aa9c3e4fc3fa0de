// The bootstrap over the real storage preparation, reset and Linux native
// handlers in a temporary home, with a recording window and a small graph
// builder: what a fresh start shows, a second instance, a lost owner lock, a
// lost history key and its restart without history, a graph that fails half
// way, and profile-migration markers where a platform has them.
#include "ulvoxen_app/app/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "shell/native_utils_handler.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/app/application_runtime.h"
#include "ulvoxen_app/transport_service/ports/bootstrap_screens.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/files/profile_storage.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// What the window was asked to show, in order.
class RecordingScreens : public BootstrapScreens {
public:
    void showStartup(ThemeMode themeMode, bool highContrast) override {
        shown.push_back("startup");
        startupMode = themeMode;
        startupContrast = highContrast;
    }
    void showFailure(StartupFailure screen) override {
        shown.push_back("failure");
        failure = std::move(screen);
    }
    // Keeps a share of the graph, as a real window would while it shows it; unmount gives that
    // share back.
    void mountApplication(const std::shared_ptr<AppServices>& graph) override {
        shown.push_back("application");
        mounted = graph;
    }
    // Recorded as "nothing", so a test can see in the log when the window was emptied between two
    // graphs.
    QCoro::Task<void> unmount() override {
        shown.push_back("nothing");
        mounted.reset();
        co_return;
    }

    std::vector<std::string> shown;
    ThemeMode startupMode = ThemeMode::system;
    bool startupContrast = false;
    std::optional<StartupFailure> failure;
    std::shared_ptr<AppServices> mounted;
};

// Closed by the registry; records that it was.
class ClosingRecorder : public AppLifecycle {
public:
    // Keeps a reference to the log, which must outlive the service; the fixture's m_closed does.
    explicit ClosingRecorder(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    // The name is logged before the base class closes, so the log follows the order in which the
    // closes begin.
    QCoro::Task<void> onClose() override {
        m_log.push_back(m_name);
        return AppLifecycle::onClose();
    }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

// Keeps the markers in memory with the presence apart from the mode, so that erased markers read
// as ordinary whatever mode was last set.
class MemoryMigrationMarkers : public ProfileMigrationMarkers {
public:
    QCoro::Task<ProfileMigrationMode> readMode() override {
        if (!present) co_return ProfileMigrationMode::ordinary;
        co_return mode;
    }
    // The mode field is left alone, since readMode ignores it once the markers are absent. The
    // count lets a test tell one erasure from several.
    QCoro::Task<void> erase() override {
        present = false;
        ++erasures;
        co_return;
    }
    // Writing the ordinary mode amounts to having no markers: receiving sets present to true,
    // ordinary sets it to false.
    QCoro::Task<void> write(ProfileMigrationMode written) override {
        present = written != ProfileMigrationMode::ordinary;
        mode = written;
        co_return;
    }

    // Starts as present with the ordinary mode, so a test that changes nothing runs with markers
    // that ask for no migration.
    bool present = true;
    ProfileMigrationMode mode = ProfileMigrationMode::ordinary;
    int erasures = 0;
};

// Keeps the data, cache and runtime folders under the temporary base, away from the real profile.
ApplicationFolders homeFolders(const fs::path& base) {
    ApplicationFolders folders;
    folders.data = (base / "data" / "ulvoxen").string();
    folders.cache = (base / "cache" / "ulvoxen").string();
    folders.runtime = (base / "run" / "ulvoxen").string();
    return folders;
}

// Each test plays one or more process starts over the same home. The folders, the secret store and
// the preferences last for the whole test, while start and close make and drop the bootstrap that
// uses them.
class BootstrapTest : public test::AsyncTest {
protected:
    // The folders come from m_home and the handler from the folders, so these members must stay
    // declared in that order.
    BootstrapTest() : m_folders(homeFolders(m_home.path())), m_handler(m_folders) {
        m_handler.install(m_channels);
        // Answers every notification call with an empty value, so that a reset finds a handler on
        // this channel.
        m_channels.setNativeHandler(kNotificationActionsChannel,
                                    [](std::string, Value) -> QCoro::Task<Value> { co_return Value(); });
    }

    // A test may end with its bootstrap still running; the graph then has to close while the
    // temporary home still exists.
    ~BootstrapTest() override {
        if (m_bootstrap != nullptr) close();
    }

    // A short graph that keeps the parts the tests look at: the loading flag, the real history, a
    // service that logs its closing and the login controller, with a place to fail between the
    // last two.
    Bootstrap::InitializeServices graphBuilder() {
        return [this](AppServices& graph, std::function<bool()>, Bootstrap::BackgroundLaunchCheck,
                      HistoryDatabaseOptions history, ProfileMigrationMode mode) -> QCoro::Task<void> {
            auto loading = graph.registerService(std::make_shared<LoadingController>(graph));
            auto database = std::make_shared<DatabaseService>(std::move(history));
            // Registered before it opens, so that the registry closes the database whether or not
            // the opening succeeds.
            graph.registerService(database, [](DatabaseService& service) { return service.closeAndWait(); });
            auto opening = database->open();
            co_await opening;
            // Registered just ahead of the possible failure, so its entry in the log proves that a
            // half-built graph was closed.
            graph.registerService(std::make_shared<ClosingRecorder>(m_closed, "recorder"));
            // Throws after the history is open and before the login controller exists, which
            // leaves a graph with some services running.
            if (m_graphFailure) throw StateError(*m_graphFailure);
            graph.registerService(std::make_shared<LoginController>(graph, m_preferences, mode));
            loading->loading = false;
        };
    }

    // Plays one process start and runs it to its end, so the screens can be checked straight
    // after. The new bootstrap is constructed before the assignment drops an old one, so a test
    // that starts twice calls close in between to free the owner lock.
    Bootstrap& start(QStringList arguments = {}) {
        Bootstrap::Environment environment;
        environment.channels = &m_channels;
        environment.timers = &timers;
        environment.folders = m_folders;
        environment.secrets = &m_store;
        // The bootstrap wants a store of its own, so each call makes a new view; all views share
        // the fixture's data, which therefore survives a restart.
        environment.preferences = [this] { return std::make_unique<PreferencesView>(m_preferences); };
        environment.screens = &m_screens;
        environment.initializeServices = graphBuilder();
        // Set only when the test provides markers; left unset, the bootstrap runs as on a platform
        // without profile migration. The lambda holds its own share of them.
        if (m_markers != nullptr) environment.migrationMarkers = [markers = m_markers] { return markers; };
        m_bootstrap = std::make_unique<Bootstrap>(std::move(environment));
        run(m_bootstrap->startApplication(std::move(arguments)));
        return *m_bootstrap;
    }

    // Ends this process's use of the profile: the graph closes, the lock goes.
    void close() {
        // The reset is checked first because runtime() throws while no runtime is set, as after a
        // start refused for lack of the owner lock.
        if (m_bootstrap->localDataReset() != nullptr && m_bootstrap->runtime().graph() != nullptr) {
            run(test::awaitResult(m_bootstrap->runtime().graph()->reset()));
        }
        // The graph has closed its history by now, so the profile is no longer in use when the
        // lock goes.
        m_bootstrap.reset();
        // Clears the record, so the next start is compared against its own screens only.
        m_screens = RecordingScreens();
    }

    // Spells out the path under the data folder instead of asking the bootstrap, so a test can
    // check or remove the key file while none is running.
    fs::path keyFile() const {
        return fs::path(m_folders.data) / NativeUtilsHandler::kKeyFolderName / NativeKeyFiles::kHistoryKeyName;
    }

    // The preferences of the "process", shared by the bootstrap's store.
    class PreferencesView : public PreferencesStore {
    public:
        // Only borrows the store, so destroying a view loses no preference. Every method passes
        // straight through to it.
        explicit PreferencesView(test::MemoryPreferencesStore& store) : m_store(store) {}
        QCoro::Task<void> reload() override { return m_store.reload(); }
        std::vector<std::string> keys() const override { return m_store.keys(); }
        bool containsKey(const std::string& key) const override { return m_store.containsKey(key); }
        QCoro::Task<bool> remove(std::string key) override { return m_store.remove(std::move(key)); }
        std::optional<PreferenceValue> value(const std::string& key) const override { return m_store.value(key); }
        QCoro::Task<bool> write(std::string key, PreferenceValue value) override {
            return m_store.write(std::move(key), std::move(value));
        }

    private:
        test::MemoryPreferencesStore& m_store;
    };

    // Declared first and so destroyed last, after the handler and the bootstrap that use files in
    // it.
    test::TemporaryFolder m_home;
    ApplicationFolders m_folders;
    PlatformChannels m_channels;
    NativeUtilsHandler m_handler;
    test::FakeSecureKeyStore m_store;
    test::MemoryPreferencesStore m_preferences;
    RecordingScreens m_screens;
    std::vector<std::string> m_closed;
    // When set, the graph builder throws a StateError with this text.
    std::optional<std::string> m_graphFailure;
    std::shared_ptr<MemoryMigrationMarkers> m_markers;
    std::unique_ptr<Bootstrap> m_bootstrap;
};

TEST_F(BootstrapTest, AFreshStartShowsTheStartUpScreenThenMountsTheGraphWhateverTheArguments) {
    // Saved before the start, because the start-up screen takes its look from the preferences
    // before a graph exists.
    run(m_preferences.setString(kAppearanceThemeModeKey, "dark"));
    run(m_preferences.setBool("appearance_high_contrast", true));
    // The second round passes arguments, "--reset" among them, and must give the same result. It
    // also runs over the home and the key the first round left behind.
    for (const QStringList& arguments : {QStringList{}, QStringList{QStringLiteral("--reset"), QStringLiteral("x")}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        auto& bootstrap = start(arguments);
        // The full list is compared, so an extra failure or a second start-up screen would be
        // noticed too.
        EXPECT_EQ(m_screens.shown, (std::vector<std::string>{"startup", "application"}));
        EXPECT_EQ(m_screens.startupMode, ThemeMode::dark);
        EXPECT_TRUE(m_screens.startupContrast);
        ASSERT_NE(m_screens.mounted, nullptr);
        EXPECT_EQ(m_screens.mounted, bootstrap.runtime().graph());
        // What the build-services step registers before the graph proper.
        const auto& graph = *m_screens.mounted;
        // The addresses are compared: the graph has to hold the bootstrap's own objects, not
        // second instances of the same types.
        EXPECT_EQ(graph.read<AndroidDiscoveryService>().get(), &bootstrap.discovery());
        EXPECT_TRUE(graph.contains<AppUi>());
        EXPECT_TRUE(graph.contains<PreferencesStore>());
        EXPECT_TRUE(graph.contains<AppearanceService>());
        EXPECT_EQ(graph.read<LocalDataReset>().get(), bootstrap.localDataReset());
        EXPECT_EQ(graph.read<ApplicationRuntime>().get(), &bootstrap.runtime());
        // The screens reach the runtime through its port.
        EXPECT_EQ(graph.read<ApplicationRuntimePort>().get(), &bootstrap.runtime());
        // This test sets no markers, so neither the markers nor the flow and its port may be
        // registered.
        EXPECT_FALSE(graph.contains<ProfileMigrationMarkers>());
        EXPECT_FALSE(graph.contains<ProfileMigrationFlow>());
        EXPECT_FALSE(graph.contains<ProfileMigrationPort>());
        EXPECT_FALSE(bootstrap.failureShown());
        EXPECT_TRUE(fs::exists(keyFile()));
        // Frees the owner lock and clears the record; without it the next round would start
        // against a profile still in use.
        close();
    }
}

// The test itself plays the first instance by holding the owner lock, so the bootstrap has to give
// up before it touches any storage.
TEST_F(BootstrapTest, ASecondInstanceShowsTheBareFailureAndNeverOpensTheHistory) {
    fs::create_directories(m_folders.applicationSupport());
    // Held until the end of the test. The folder is created first because no bootstrap has run yet
    // to make it.
    const auto owner = acquireDesktopProfileStorage(m_folders.applicationSupport());

    auto& bootstrap = start();
    EXPECT_EQ(m_screens.shown, std::vector<std::string>{"failure"});
    ASSERT_TRUE(m_screens.failure.has_value());
    EXPECT_EQ(m_screens.failure->errorText, "Storage ownership could not be established");
    // The failure comes before the preferences are consulted for a look, so the screen has the
    // default theme and no offers.
    EXPECT_EQ(m_screens.failure->themeMode, ThemeMode::system);
    EXPECT_FALSE(m_screens.failure->highContrast);
    EXPECT_FALSE(m_screens.failure->informational);
    EXPECT_FALSE(m_screens.failure->storageTabsInUse);
    EXPECT_FALSE(m_screens.failure->retry);
    EXPECT_FALSE(m_screens.failure->restartWithoutHistory);
    EXPECT_TRUE(bootstrap.failureShown());
    // The bootstrap stopped before it had a runtime or a history, and asking for either throws
    // instead of returning something half made.
    test::expectError<StateError>([&] { bootstrap.runtime(); }, Bootstrap::kRuntimeNotSet);
    test::expectError<StateError>([&] { bootstrap.history(); }, Bootstrap::kHistoryNotSet);
    EXPECT_FALSE(fs::exists(m_folders.databaseDirectory()));
    EXPECT_FALSE(fs::exists(keyFile()));
    // The secret store was not even read, so the refused start did not look for a key.
    EXPECT_EQ(m_store.reads, 0);
}

// The lock is lost after a good start, which shows that ownership is checked at every storage
// preparation and not only at launch.
TEST_F(BootstrapTest, ALostOwnerLockFailsTheNextStoragePreparationWithARetryOnly) {
    auto& bootstrap = start();
    bootstrap.storageOwnership()->release();
    // A reset releases the graph, so the next wake prepares storage again.
    run(test::captureOutcome(bootstrap.runtime().requestLocalDataReset(*bootstrap.localDataReset())));

    ASSERT_TRUE(m_screens.failure.has_value());
    EXPECT_EQ(m_screens.failure->errorText, Bootstrap::kStorageUnavailable);
    EXPECT_TRUE(m_screens.failure->informational);
    // Only a retry is offered: erasing the history makes no sense while another process may own
    // the profile.
    EXPECT_TRUE(m_screens.failure->retry);
    EXPECT_FALSE(m_screens.failure->restartWithoutHistory);
}

// The first start makes a real history with a table in it. Closing and removing the key file then
// leaves a database that the next start has no key for.
TEST_F(BootstrapTest, ALostHistoryKeyOffersRetryAndRestartAndTheRestartStartsAFreshProfile) {
    start();
    run(m_bootstrap->runtime().graph()->read<DatabaseService>()->run(
        [](SqlDatabase& connection) { connection.execute("CREATE TABLE kept (value TEXT)"); }));
    // The history must be closed and the lock released before the key goes and a second start uses
    // the same files.
    close();
    fs::remove(keyFile());

    auto& bootstrap = start();
    // The start-up screen comes first here, unlike with a second instance, because the owner lock
    // was obtained and only the key is missing.
    EXPECT_EQ(m_screens.shown, (std::vector<std::string>{"startup", "failure"}));
    ASSERT_TRUE(m_screens.failure.has_value());
    EXPECT_EQ(m_screens.failure->errorText, LocalHistoryKeyMissing().what());
    EXPECT_TRUE(m_screens.failure->informational);
    // Asserted rather than expected, because both callables are called further down and calling an
    // empty one would throw.
    ASSERT_TRUE(m_screens.failure->retry);
    ASSERT_TRUE(m_screens.failure->restartWithoutHistory);

    // A retry meets the same missing key and shows a new failure screen.
    const auto retry = m_screens.failure->retry;
    // The retry was copied out first, since this destroys the screen that held it. Emptying the
    // record proves that the failure checked next is a new one.
    m_screens.failure.reset();
    run(test::captureOutcome(retry()));
    ASSERT_TRUE(m_screens.failure.has_value());
    ASSERT_TRUE(m_screens.failure->restartWithoutHistory);

    // Taken from the new screen, as a user would. The restart erases the local data and then
    // starts again, so the application shows at the end.
    run(test::awaitResult(m_screens.failure->restartWithoutHistory()));
    EXPECT_EQ(m_screens.shown.back(), "application");
    EXPECT_EQ(bootstrap.localDataReset()->completions(), 1);
    // The key file was removed above, so its presence means that the restart made a new key.
    EXPECT_TRUE(fs::exists(keyFile()));
    // Looks for the table made before the key was lost: 1 would mean that the old database was
    // still in use.
    const auto tables = run(bootstrap.runtime().graph()->read<DatabaseService>()->run([](SqlDatabase& connection) {
        auto statement = connection.prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'kept'");
        statement.step();
        return statement.integer(0);
    }));
    EXPECT_EQ(tables, 0) << "the history starts empty";
}

// Fails the build with the history already open, to check that what was registered is closed and
// that the error reaches the screen once.
TEST_F(BootstrapTest, AGraphThatFailsHalfWayIsClosedAndTheFailureShowsOnce) {
    m_graphFailure = "Graph could not be built";
    auto& bootstrap = start();

    // Exactly one entry, so the recorder was closed and not closed a second time.
    EXPECT_EQ(m_closed, std::vector<std::string>{"recorder"});
    EXPECT_EQ(m_screens.shown, (std::vector<std::string>{"startup", "failure"}));
    ASSERT_TRUE(m_screens.failure.has_value());
    EXPECT_EQ(m_screens.failure->errorText, "Graph could not be built");
    // An error of the graph itself is shown as a plain failure, without the retry or restart that
    // storage failures offer.
    EXPECT_FALSE(m_screens.failure->informational);
    EXPECT_FALSE(m_screens.failure->retry);
    EXPECT_FALSE(m_screens.failure->restartWithoutHistory);
    EXPECT_TRUE(bootstrap.failureShown());
    // The runtime exists, unlike after a refused start, but it keeps no half-built graph.
    EXPECT_EQ(bootstrap.runtime().graph(), nullptr);
}

// Follows one mode from the markers through the bootstrap into the graph, then checks that a reset
// takes the markers with it.
TEST_F(BootstrapTest, MigrationMarkersSetTheModeRegisterTheFlowAndGoWithTheLocalData) {
    m_markers = std::make_shared<MemoryMigrationMarkers>();
    // Set before the start, which reads the mode once and hands it to the graph builder.
    m_markers->mode = ProfileMigrationMode::receiving;
    auto& bootstrap = start();

    EXPECT_EQ(bootstrap.migrationMode(), ProfileMigrationMode::receiving);
    const auto graph = bootstrap.runtime().graph();
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->read<ProfileMigrationMarkers>(), m_markers);
    EXPECT_EQ(graph->read<LoginController>()->migrationMode(), ProfileMigrationMode::receiving);
    EXPECT_EQ(graph->read<ProfileMigrationFlow>()->mode(), ProfileMigrationMode::receiving);
    // The port has to be the flow itself under its interface, so that both lead to the same state.
    EXPECT_EQ(graph->read<ProfileMigrationPort>().get(), graph->read<ProfileMigrationFlow>().get());

    run(test::awaitResult(bootstrap.runtime().requestLocalDataReset(*bootstrap.localDataReset())));
    EXPECT_EQ(m_markers->erasures, 1);
    // The erased markers read as ordinary although their mode field still says receiving, so this
    // shows that the mode was read again after the reset.
    EXPECT_EQ(bootstrap.migrationMode(), ProfileMigrationMode::ordinary);
    EXPECT_EQ(m_screens.shown.back(), "application");
}

TEST_F(BootstrapTest, AFailingTransferClearanceIsOnlyLogged) {
    // In the ordinary mode the clearance needs the transfer side this device
    // lacks; the start goes on.
    m_markers = std::make_shared<MemoryMigrationMarkers>();
    // The markers are present with their default ordinary mode, which is the case that tries the
    // clearance.
    auto& bootstrap = start();
    EXPECT_EQ(m_screens.shown, (std::vector<std::string>{"startup", "application"}));
    // The flow depends on there being markers, not on the mode, so it is registered in the
    // ordinary mode too.
    EXPECT_TRUE(bootstrap.runtime().graph()->contains<ProfileMigrationFlow>());
}

}  // namespace
}  // namespace ulvox

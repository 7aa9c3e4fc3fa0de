// The application runtime over the real storage preparation and local data
// reset in a temporary home: a wake prepares the history and opens it, and a
// reset releases the graph (closing the history) before the next
// preparation erases everything and a fresh profile starts.
#include "ulvoxen_app/app/application_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <QCoroTask>

#include "shell/native_utils_handler.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/history_preparation.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/reset/local_data_erasure.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// All three folders lie under the given base, so a test never touches the real profile and
// everything goes with the temporary folder.
ApplicationFolders runtimeHomeFolders(const fs::path& base) {
    ApplicationFolders folders;
    folders.data = (base / "data" / "ulvoxen").string();
    folders.cache = (base / "cache" / "ulvoxen").string();
    folders.runtime = (base / "run" / "ulvoxen").string();
    return folders;
}

// Wires a runtime whose storage, history and build steps do real work, while the window steps do
// nothing. The steps are lambdas over the fixture's members and pass the history options between
// them through m_options.
class ApplicationRuntimeStorageTest : public test::AsyncTest {
protected:
    // The handler takes its folders from m_home and the marker takes its own from the handler, so
    // the members must stay declared in that order.
    ApplicationRuntimeStorageTest()
        : m_handler(runtimeHomeFolders(m_home.path())), m_marker(m_handler.folders().applicationSupport()) {
        // The key and the history preparation reach native code through this channel, so the
        // handler is installed before any step can run.
        m_handler.install(m_channels);
        // The bootstrap's owner lock check creates the folders before the
        // recovery looks for its marker there.
        std::filesystem::create_directories(m_handler.folders().applicationSupport());
        m_channels.setNativeHandler(kNotificationActionsChannel, [](std::string, Value) -> QCoro::Task<Value> {
            co_return Value();
        });
        // The erasure was constructed with empty folders and no store; the real ones are filled in
        // before its steps are taken for the reset.
        m_erasure.folders = m_handler.folders();
        m_erasure.secrets = &m_store;
        m_erasure.eraseHistoryDatabase = [this] { return m_preparation.eraseHistoryDatabase(); };
        m_reset = std::make_unique<LocalDataReset>(m_preferences, m_marker, m_erasure.steps());

        ApplicationRuntimeSteps steps;
        // A reset left pending by its marker is carried out here, before the history step prepares
        // anything.
        steps.storage = [this]() -> QCoro::Task<void> {
            auto recovery = m_reset->recoverBeforeStartup();
            co_await recovery;
        };
        steps.history = [this]() -> QCoro::Task<void> {
            auto preparing = m_preparation.prepareHistoryDatabase();
            // Kept for the build step, which dereferences it; the history step therefore has to
            // finish first.
            m_options = co_await preparing;
        };
        steps.build = [this]() -> QCoro::Task<ApplicationRuntime::Graph> {
            auto graph = std::make_shared<AppServices>();
            auto database = std::make_shared<DatabaseService>(*m_options);
            co_await database->open();
            // The callback ties the history to the graph: when the registry closes its services,
            // the database is closed and waited for, so no connection is open when the files are
            // erased.
            graph->registerService(database, [](DatabaseService& service) { return service.closeAndWait(); });
            co_return graph;
        };
        steps.mount = [](const ApplicationRuntime::Graph&) {};
        steps.loading = [] {};
        steps.unmount = []() -> QCoro::Task<void> { co_return; };
        steps.afterServices = [](ApplicationRuntime::Graph) -> QCoro::Task<void> { co_return; };
        // Nothing in this fixture is expected to fail, so any failure the runtime reports fails
        // the test with its text.
        steps.failure = [](std::exception_ptr error) {
            ADD_FAILURE() << "the runtime failed: " << describeFailure(error);
        };
        m_runtime = std::make_unique<ApplicationRuntime>(m_discovery, timers, std::move(steps));
    }

    // Rethrowing is the way to get at the text of an exception_ptr, which must not be null. An
    // exception not derived from std::exception passes through to the caller.
    static std::string describeFailure(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            return failure.what();
        }
    }

    // Counts tables named "kept", not the rows in one: 1 while the table of the old history
    // exists, 0 in a new history. The graph is looked up at each call, so after a reset this asks
    // the new database.
    QCoro::Task<std::int64_t> keptRows() {
        auto database = m_runtime->graph()->read<DatabaseService>();
        auto counting = database->run([](SqlDatabase& connection) {
            auto statement = connection.prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'kept'");
            statement.step();
            return statement.integer(0);
        });
        co_return co_await counting;
    }

    // Members are destroyed in reverse order, so the runtime goes first and the temporary home
    // last, after everything that uses files in it.
    test::TemporaryFolder m_home;
    PlatformChannels m_channels;
    NativeUtilsHandler m_handler;
    test::FakeSecureKeyStore m_store;
    AppleHistoryKey m_key{MethodChannel(m_channels, kNativeUtilsChannel), m_store};
    HistoryPreparation m_preparation{MethodChannel(m_channels, kNativeUtilsChannel), m_key,
                                     [this] { return m_handler.folders().databaseDirectory(); }};
    test::MemoryPreferencesStore m_preferences;
    FileLocalDataResetMarker m_marker;
    // The empty arguments are placeholders, since the constructor body sets the folders, the store
    // and the database eraser.
    LocalDataErasure m_erasure{ApplicationFolders{},
                               MethodChannel(m_channels, kNativeUtilsChannel),
                               MethodChannel(m_channels, kNotificationActionsChannel),
                               nullptr,
                               {},
                               {}};
    std::unique_ptr<LocalDataReset> m_reset;
    std::optional<HistoryDatabaseOptions> m_options;
    AndroidDiscoveryService m_discovery{m_channels, timers};
    std::unique_ptr<ApplicationRuntime> m_runtime;
};

// Leaves a trace in the database, in the files and in the preferences, then checks that one reset
// removes all three and brings up another graph.
TEST_F(ApplicationRuntimeStorageTest, AResetReleasesTheHistoryErasesTheProfileAndStartsAFreshOne) {
    run(m_runtime->initialize());
    ASSERT_NE(m_runtime->graph(), nullptr);
    EXPECT_TRUE(m_runtime->mounted());
    run(m_runtime->graph()->read<DatabaseService>()->run(
        [](SqlDatabase& connection) { connection.execute("CREATE TABLE kept (value TEXT)"); }));
    EXPECT_EQ(run(keptRows()), 1);
    const auto photo = fs::path(m_handler.folders().data) / "UlvoxenFiles" / "photo.jpg";
    fs::create_directories(photo.parent_path());
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before the reset.
    std::ofstream(photo) << "picture";
    run(m_preferences.setString("device_id", "abcdefabcdef"));
    // Holding the old graph keeps its address in use, so the comparison below cannot be fooled by
    // a new graph placed at the same address.
    const auto oldGraph = m_runtime->graph();

    // The reset covers the erasing and the next start, so the checks below already see the new
    // profile.
    run(test::awaitResult(m_runtime->requestLocalDataReset(*m_reset)));
    EXPECT_NE(m_runtime->graph(), oldGraph);
    EXPECT_EQ(m_reset->completions(), 1);
    EXPECT_FALSE(m_reset->pending());
    // A marker still on disk would make the next start erase the profile again.
    EXPECT_FALSE(fs::exists(m_marker.file()));
    EXPECT_FALSE(fs::exists(photo));
    EXPECT_EQ(m_preferences.getString("device_id"), std::nullopt);
    EXPECT_EQ(run(keptRows()), 0) << "the history starts empty under a new key";
    EXPECT_TRUE(m_runtime->mounted());
    EXPECT_FALSE(m_runtime->storageFailed());

    // The history closes before the home goes.
    run(test::awaitResult(m_runtime->graph()->reset()));
}

}  // namespace
}  // namespace ulvox

// Preparing the encrypted history with the Linux native handler: a first
// start creates the key and the folders, every later opening unwraps the key
// anew, a missing key is told apart from an unavailable one, the protected
// folder must be a real folder, and a second process never gets past the
// profile lock.
#include "ulvoxen_app/storage/history/history_preparation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/native_utils_handler.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/profile_storage.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// The constructor installs the handler on the same channel name that the key and each preparation
// use, so their calls reach real handler code while secrets stay in the fake store. Members are
// built in declaration order: the temporary folder has to come before the handler, which takes its
// paths from it, and the channels and store before the key.
class HistoryPreparationTest : public ::testing::Test {
protected:
    HistoryPreparationTest() : m_handler(foldersIn(m_folder)) { m_handler.install(m_channels); }

    // Static because it runs in the constructor's initializer list, where the other members are
    // not built yet; it needs only the temporary folder.
    static ApplicationFolders foldersIn(const test::TemporaryFolder& folder) {
        ApplicationFolders folders;
        folders.data = folder.file("data/ulvoxen");
        folders.cache = folder.file("cache/ulvoxen");
        return folders;
    }

    // An empty argument selects the handler's own database folder. Each call builds a new object,
    // so a second call in a test acts like a later start. The result is a temporary that dies with
    // the full expression, so its task is run within that expression.
    HistoryPreparation preparation(std::string databases = {}) {
        if (databases.empty()) databases = m_handler.folders().databaseDirectory();
        return HistoryPreparation(MethodChannel(m_channels, kNativeUtilsChannel), m_key,
                                  [databases] { return databases; });
    }

    // Opens the prepared history, runs `job` on it and closes it again.
    void withDatabase(const HistoryDatabaseOptions& options, const std::function<void(SqlDatabase&)>& job) {
        // Closing is awaited before the helper returns, so a test can look at the files or open
        // the same path again straight away.
        DatabaseService service(options);
        test::runTask(service.open());
        test::runTask(service.run([&job](SqlDatabase& database) { job(database); }));
        test::runTask(service.closeAndWait());
    }

    test::TemporaryFolder m_folder;
    PlatformChannels m_channels;
    NativeUtilsHandler m_handler;
    test::FakeSecureKeyStore m_store;
    AppleHistoryKey m_key{MethodChannel(m_channels, kNativeUtilsChannel), m_store};
};

TEST_F(HistoryPreparationTest, AFirstStartCreatesTheKeyAndEveryOpeningUnwrapsItAgain) {
    const auto options = test::runTask(preparation().prepareHistoryDatabase());
    const auto databases = fs::path(m_handler.folders().databaseDirectory());
    EXPECT_EQ(options.path, (databases / "UlvoxenHistory" / "ulvoxen-protected.db").string());
    // Preparing only hands back the path and options; the key below exists already, before
    // anything has opened the database.
    EXPECT_FALSE(fs::exists(options.path)) << "the file is DatabaseService's to create";
    EXPECT_TRUE(m_handler.keyFiles().readHistoryKey().has_value());
    withDatabase(options, [](SqlDatabase& database) { database.execute("CREATE TABLE kept (value TEXT)"); });

    // The next wake finds the encrypted history and requires the key.
    const auto again = test::runTask(preparation().prepareHistoryDatabase());
    // A count of 1 shows that this opening read the file written by the first one; a fresh
    // database would count 0.
    withDatabase(again, [](SqlDatabase& database) {
        auto names = database.prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'kept'");
        ASSERT_TRUE(names.step());
        EXPECT_EQ(names.integer(0), 1);
    });

    // A key deleted meanwhile makes the next opening fail.
    m_handler.keyFiles().eraseAll();
    test::expectTaskError<LocalHistoryKeyMissing>(preparation().prepareHistoryDatabase(), "LocalHistoryKeyMissing");
    // These options were made while the key still existed. The opening fails all the same, so the
    // key is fetched at open time and not carried along in the options. The service puts its own
    // prefix before the key error's name.
    DatabaseService service(again);
    test::expectTaskError<DatabaseException>(
        service.open(), "DatabaseException: Failed to initialize database: LocalHistoryKeyMissing");
}

TEST_F(HistoryPreparationTest, ALockedKeyringMakesTheHistoryUnavailableNotMissing) {
    const auto options = test::runTask(preparation().prepareHistoryDatabase());
    withDatabase(options, [](SqlDatabase& database) { database.execute("CREATE TABLE kept (value TEXT)"); });
    // Only the store is locked; the key file and the database stay on disk. That is what separates
    // this case from the erased key above.
    m_store.locked = true;
    test::expectTaskError<EncryptedHistoryUnavailable>(preparation().prepareHistoryDatabase(),
                                                       "EncryptedHistoryUnavailable");
    DatabaseService service(options);
    test::expectTaskError<DatabaseException>(
        service.open(), "DatabaseException: Failed to initialize database: EncryptedHistoryUnavailable");
    // A locked store must not cost the user anything: both the database and the key file have to
    // outlast the two refusals.
    EXPECT_TRUE(fs::exists(options.path));
    EXPECT_TRUE(m_handler.keyFiles().readHistoryKey().has_value());
}

TEST_F(HistoryPreparationTest, AFolderPathThroughALinkIsResolvedAndErasedThroughIt) {
    const auto real = m_folder.file("real-databases");
    fs::create_directories(real);
    const auto linked = m_folder.file("linked-databases");
    fs::create_directory_symlink(real, linked);
    // The native side protects the folder it knows; here it is the link.
    NativeUtilsHandler::protectHistoryDatabases(linked);
    const auto options = test::runTask(preparation(linked).prepareHistoryDatabase());
    // The options name the file below the real folder, although only the link was passed in.
    EXPECT_EQ(options.path, (fs::path(real) / "UlvoxenHistory" / "ulvoxen-protected.db").string());
    withDatabase(options, [](SqlDatabase& database) { database.execute("CREATE TABLE kept (value TEXT)"); });
    // This journal belongs to a differently named database and lies one level above the protected
    // folder, yet the erasure has to take it as well.
    std::ofstream(fs::path(real) / "ulvoxen.db-journal") << "leftover";

    test::runTask(preparation(linked).eraseHistoryDatabase());
    EXPECT_FALSE(fs::exists(options.path));
    EXPECT_FALSE(fs::exists(fs::path(real) / "ulvoxen.db-journal"));
    // Erasing takes the database but leaves its protected folder in place.
    EXPECT_TRUE(fs::is_directory(fs::path(real) / "UlvoxenHistory"));
}

TEST_F(HistoryPreparationTest, TheProtectedFolderMustBeARealFolder) {
    const auto databases = fs::path(m_handler.folders().databaseDirectory());
    for (const bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "a link" : "a file");
        // Each round starts from an empty database folder. Removing the tree deletes the link
        // itself and not the folder it points to.
        fs::remove_all(databases);
        fs::create_directories(databases);
        if (asLink) {
            fs::create_directories(m_folder.file("elsewhere"));
            fs::create_directory_symlink(m_folder.file("elsewhere"), databases / "UlvoxenHistory");
        } else {
            std::ofstream(databases / "UlvoxenHistory") << "not a folder";
        }
        test::expectTaskError<EncryptedHistoryUnavailable>(preparation().prepareHistoryDatabase(),
                                                           "EncryptedHistoryUnavailable");
        // In the file round the folder "elsewhere" does not exist and is_empty would throw, so the
        // check stops at the first operand. In the link round it shows that nothing was written
        // through the link.
        EXPECT_TRUE(!asLink || fs::is_empty(m_folder.file("elsewhere")));
    }
    EXPECT_FALSE(m_handler.keyFiles().readHistoryKey().has_value()) << "no key is made for a refused history";
}

TEST_F(HistoryPreparationTest, ASecondProcessIsRefusedAndNeverOpensTheHistory) {
    const auto support = m_handler.folders().applicationSupport();
    // The result is kept in a local variable so that the profile stays owned until the child has
    // ended.
    const auto ownership = acquireDesktopProfileStorage(support);
    const auto databases = m_handler.folders().databaseDirectory();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second instance: it stops at the lock, before any history work.
        try {
            acquireDesktopProfileStorage(support);
        } catch (const StorageOwnershipUnavailable&) {
            // _exit ends the child on the spot, so it neither goes on with the remaining tests nor
            // runs the exit handlers copied from the parent.
            _exit(0);
        } catch (...) {
            _exit(2);
        }
        // Reached only when the second acquisition succeeded, which the exit code 1 then reports.
        NativeUtilsHandler::protectHistoryDatabases(databases);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the second process took the lock; 2: another failure";
    EXPECT_FALSE(fs::exists(databases));
}

}  // namespace
}  // namespace ulvox

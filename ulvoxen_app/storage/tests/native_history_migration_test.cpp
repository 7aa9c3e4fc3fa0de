// The legacy history migration: a plain history written by Debian's sqlite3
// program in WAL mode moves into the encrypted file; every interrupted state
// is finished or refused, with the legacy rows never lost, also when the
// migrating process is killed at random moments; and every file where it
// does not belong is refused.
#include "ulvoxen_app/storage/history/native_history_migration.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/encrypted_history_files.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// Builds small folder trees in a temporary root, runs the migration over them and judges the
// outcome by the file names left behind and the rows that can still be counted. The fixture
// supplies the paths, a writer for the plain history and the shared check for a finished
// migration. Two tests walk through tables of file states, one for interrupted runs and one for
// files that must be refused. The kill test starts this same executable again with the variable
// below set to the root folder, which turns PrepareOnce from a skipped test into the process to be
// killed.
constexpr const char* kMigrationChildFolder = "ULVOX_TEST_MIGRATION_CHILD";

// The same 32 bytes are written out as Bytes(32, 0x33) wherever a test exports or opens the
// encrypted file directly, so a change here must be made there too.
HistoryKeyLoan migrationKey() { return std::make_shared<SecretBytes>(Bytes(32, 0x33)); }

// Directory iteration has no defined order, so the names are sorted to compare with literal lists.
// The order is by byte value: "UlvoxenHistory" comes before "sentinel" because capitals sort
// first. Dot files are listed too, so a leftover marker or proof shows up.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Public: the tables of cases arrange the fixture through lambdas.
class NativeHistoryMigrationTest : public ::testing::Test {
public:
    NativeHistoryMigrationTest() { fs::create_directories(protectedFolder()); }

    fs::path root() const { return m_folder.path(); }
    fs::path protectedFolder() const { return m_folder.path() / "UlvoxenHistory"; }
    // Returned as a string rather than a path so that callers can append companion suffixes such
    // as "-wal" directly.
    std::string legacy() const { return (root() / "ulvoxen.db").string(); }
    std::string encrypted() const { return (protectedFolder() / "ulvoxen-protected.db").string(); }
    NativeHistoryMigration migration() const {
        return NativeHistoryMigration(root().string(), protectedFolder().string());
    }

    // The plain history as Debian's sqlite3 writes it: WAL mode, the rows
    // still in the -wal file beside its -shm index.
    void writeLegacyWithSqlite3(int rows) const {
        const std::string command = "sqlite3 '" + legacy() +
                                    "' '.dbconfig no_ckpt_on_close on' 'PRAGMA journal_mode=WAL;' "
                                    "'CREATE TABLE messages(id INTEGER PRIMARY KEY, text TEXT, payload BLOB);' "
                                    "'INSERT INTO messages(text, payload) SELECT hex(value), "
                                    "randomblob(200) FROM generate_series(1, " +
                                    std::to_string(rows) + ");' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Without a key the file is opened as a plain database, with one the key is applied before the
    // first query. Read-only mode keeps the check itself from creating or altering a history.
    static std::int64_t rowsIn(const std::string& path, const std::optional<Bytes>& key) {
        auto database = SqlDatabase::openExisting(path, SqlDatabase::ExistingMode::readOnly);
        if (key) database->applyKey(*key);
        auto count = database->prepare("SELECT count(*) FROM messages");
        count.step();
        return count.integer(0);
    }

    // Both folders are compared as whole lists, so one leftover companion, marker or proof fails
    // the check even when the row count is right.
    void expectOnlyTheEncryptedHistory(std::int64_t rows) const {
        EXPECT_EQ(namesIn(root()), std::vector<std::string>{"UlvoxenHistory"});
        EXPECT_EQ(namesIn(protectedFolder()), std::vector<std::string>{"ulvoxen-protected.db"});
        EXPECT_EQ(rowsIn(encrypted(), Bytes(32, 0x33)), rows);
    }

    test::TemporaryFolder m_folder;
};

TEST_F(NativeHistoryMigrationTest, ALegacyHistoryInWalModeMigratesAndIsRetired) {
    writeLegacyWithSqlite3(300);
    // Guards the premise of the test: if sqlite3 had folded the WAL into the main file, the
    // migration would pass without ever having to read rows from it.
    ASSERT_TRUE(fs::exists(legacy() + "-wal"));
    ASSERT_TRUE(fs::exists(legacy() + "-shm"));
    auto steps = migration();
    // A legacy history alone does not call for an existing key; once the encrypted file is there,
    // the same question is answered with true.
    EXPECT_TRUE(test::runTask(steps.needsExistingKey()) == false);
    test::runTask(steps.prepare(migrationKey()));
    expectOnlyTheEncryptedHistory(300);
    EXPECT_TRUE(test::runTask(steps.needsExistingKey()));
    // The next start only checks that it opens.
    test::runTask(steps.prepare(migrationKey()));
    test::expectTaskError<EncryptedHistoryUnavailable>(steps.prepare(std::make_shared<SecretBytes>(Bytes(32, 0x34))),
                                                       "EncryptedHistoryUnavailable");
}

TEST_F(NativeHistoryMigrationTest, ANewInstallationChecksTheKeyInMemory) {
    auto steps = migration();
    EXPECT_FALSE(test::runTask(steps.needsExistingKey()));
    test::runTask(steps.prepare(migrationKey()));
    // Preparing leaves no file behind here, so the folder looks just as it did before the first
    // start.
    EXPECT_TRUE(namesIn(protectedFolder()).empty());
}

TEST_F(NativeHistoryMigrationTest, InterruptedStatesAreFinishedOrRefused) {
    writeLegacyWithSqlite3(50);
    // A finished copy to build the interrupted states from, outside the history.
    test::TemporaryFolder scratch;
    const auto copy = scratch.file("copy.db");
    const auto legacyCopy = scratch.file("legacy.db");
    // The export must run before the legacy file is copied. The writer left the rows in the -wal
    // file, and the next step copies the main file alone, so the test relies on the export having
    // brought them into it.
    exportEncryptedHistory(copy, Bytes(32, 0x33), legacy());
    fs::copy_file(legacy(), legacyCopy);
    std::ifstream copyStream(copy, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string copyBytes((std::istreambuf_iterator<char>(copyStream)), {});
    // A proof is the SHA-256 of the encrypted file in hex: 32 bytes become 64 characters.
    const auto copyDigest = hexEncode(crypto::sha256(asBytes(copyBytes)));

    struct Case {
        const char* name;
        std::vector<std::string> files;  // in the protected folder
        bool withLegacy;
        // True means that prepare must end with the encrypted file alone; false means that it must
        // refuse and leave the names in the protected folder as they were.
        bool finishes;
    };
    // While the legacy file exists, the pending marker decides: with it the work is finished,
    // without it two histories stand side by side and are refused. Once the legacy file is gone,
    // the published proof beside the encrypted file decides, and neither a marker alone nor a
    // temporary proof is enough.
    const Case cases[] = {
        {"marker set, nothing exported", {".UlvoxenHistoryPending"}, true, true},
        {"marker set, partial export", {".UlvoxenHistoryPending", "ulvoxen-protected.db"}, true, true},
        {"temporary proof left",
         {".UlvoxenHistoryPending", "ulvoxen-protected.db", ".UlvoxenHistoryProof.tmp"},
         true,
         true},
        {"proof published", {".UlvoxenHistoryPending", "ulvoxen-protected.db", ".UlvoxenHistoryVerified"}, true, true},
        {"legacy erased, marker and proof left",
         {".UlvoxenHistoryPending", "ulvoxen-protected.db", ".UlvoxenHistoryVerified"},
         false,
         true},
        {"legacy erased, proof left", {"ulvoxen-protected.db", ".UlvoxenHistoryVerified"}, false, true},
        {"both histories, no marker", {"ulvoxen-protected.db"}, true, false},
        {"marker without any history", {".UlvoxenHistoryPending"}, false, false},
        {"temporary proof without legacy", {"ulvoxen-protected.db", ".UlvoxenHistoryProof.tmp"}, false, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(protectedFolder());
        fs::create_directories(protectedFolder());
        // The empty suffix names the main file itself. Companions must go as well, since a -wal
        // file from an earlier case would not belong to the copy put in place next. Removing a
        // file that is absent is not an error.
        for (const auto& companion : {"", "-wal", "-shm", "-journal"}) fs::remove(legacy() + companion);
        if (item.withLegacy) fs::copy_file(legacyCopy, legacy());
        for (const auto& name : item.files) {
            const auto path = protectedFolder() / name;
            if (name == "ulvoxen-protected.db") {
                fs::copy_file(copy, path);
            } else if (name == ".UlvoxenHistoryVerified" || name == ".UlvoxenHistoryProof.tmp") {
                // Both proof names receive the correct digest, so the temporary one is refused
                // without a legacy history because of its name, not its content.
                std::ofstream(path) << copyDigest;
            } else {
                // Braces are needed: with parentheses this would declare a new variable called
                // path and create no file.
                std::ofstream{path};
            }
        }
        auto steps = migration();
        EXPECT_TRUE(test::runTask(steps.needsExistingKey()));
        if (item.finishes) {
            test::runTask(steps.prepare(migrationKey()));
            expectOnlyTheEncryptedHistory(50);
        } else {
            // Taken before prepare so that a refusal which adds or deletes a file is noticed.
            const auto before = namesIn(protectedFolder());
            test::expectTaskError<EncryptedHistoryUnavailable>(steps.prepare(migrationKey()),
                                                               "EncryptedHistoryUnavailable");
            EXPECT_EQ(namesIn(protectedFolder()), before);
            if (item.withLegacy) {
                EXPECT_EQ(rowsIn(legacy(), std::nullopt), 50);
            }
        }
    }
}

TEST_F(NativeHistoryMigrationTest, WhatDoesNotBelongIsRefused) {
    struct Case {
        const char* name;
        std::function<void(NativeHistoryMigrationTest&)> arrange;
    };
    const Case cases[] = {
        {"only the -wal companion",
         [](NativeHistoryMigrationTest& self) { std::ofstream(self.legacy() + "-wal") << "wal"; }},
        {"proof of 63 bytes",
         [](NativeHistoryMigrationTest& self) {
             // One character short of the 64 in a digest; the next case is one too long, and the
             // third has the right length but the wrong letter case.
             std::ofstream(self.protectedFolder() / ".UlvoxenHistoryVerified") << std::string(63, 'a');
         }},
        {"proof of 65 bytes",
         [](NativeHistoryMigrationTest& self) {
             std::ofstream(self.protectedFolder() / ".UlvoxenHistoryVerified") << std::string(65, 'a');
         }},
        {"proof in upper case",
         [](NativeHistoryMigrationTest& self) {
             std::ofstream(self.protectedFolder() / ".UlvoxenHistoryVerified") << std::string(64, 'A');
         }},
        {"proof of another file",
         [](NativeHistoryMigrationTest& self) {
             self.writeLegacyWithSqlite3(5);
             // Well formed this time, 64 lower-case hex characters, but not the digest of the file
             // written next.
             std::ofstream(self.protectedFolder() / ".UlvoxenHistoryVerified") << std::string(64, 'a');
             std::ofstream(self.protectedFolder() / "ulvoxen-protected.db") << "other";
         }},
        {"a folder named as the proof",
         [](NativeHistoryMigrationTest& self) {
             fs::create_directories(self.protectedFolder() / ".UlvoxenHistoryVerified");
         }},
        {"a link as the protected folder",
         [](NativeHistoryMigrationTest& self) {
             // The real folder has to go first, because a link cannot be created under a name
             // already in use. The link leads to an empty ordinary folder.
             fs::remove_all(self.protectedFolder());
             fs::create_directories(self.root() / "elsewhere");
             fs::create_directory_symlink(self.root() / "elsewhere", self.protectedFolder());
         }},
        {"a leftover journal beside the exported copy",
         [](NativeHistoryMigrationTest& self) {
             self.writeLegacyWithSqlite3(5);
             std::ofstream{self.protectedFolder() / ".UlvoxenHistoryPending"};
             exportEncryptedHistory(self.encrypted(), Bytes(32, 0x33), self.legacy());
             std::ofstream(self.encrypted() + "-journal") << "journal";
             std::ofstream(self.protectedFolder() / ".UlvoxenHistoryVerified") << std::string(64, 'a');
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // This deletes the root itself as well; creating the protected folder brings back both
        // levels.
        fs::remove_all(root());
        fs::create_directories(protectedFolder());
        item.arrange(*this);
        const bool hadLegacy = fs::exists(legacy());
        auto steps = migration();
        // As the preparation runs it: the key question first, then prepare.
        auto run = [&steps]() -> QCoro::Task<void> {
            // The refusal may come from either step, so both run inside one task and the test
            // accepts the error from whichever raises it.
            auto asking = steps.needsExistingKey();
            co_await asking;
            auto preparing = steps.prepare(migrationKey());
            co_await preparing;
        };
        // The coroutine reaches steps through the lambda's capture, which lives in the lambda
        // object and not in the coroutine, so run must stay a named variable until the task has
        // ended.
        test::expectTaskError<EncryptedHistoryUnavailable>(run(), "EncryptedHistoryUnavailable");
        if (hadLegacy) {
            // Every arrangement that writes a legacy history writes 5 rows, which is what this
            // number depends on.
            EXPECT_EQ(rowsIn(legacy(), std::nullopt), 5) << "the legacy history was touched";
        }
    }
}

TEST_F(NativeHistoryMigrationTest, EraseRemovesEveryHistoryFileAndKeepsTheFolder) {
    writeLegacyWithSqlite3(5);
    std::ofstream{protectedFolder() / ".UlvoxenHistoryPending"};
    std::ofstream(protectedFolder() / ".UlvoxenHistoryProof.tmp") << "x";
    // Not a valid database, so erasing has to work by file name without opening anything.
    std::ofstream(encrypted()) << "x";
    std::ofstream(encrypted() + "-wal") << "x";
    // A file the history does not own, placed beside it to show that erase does not clear the
    // whole root.
    std::ofstream(root() / "sentinel") << "kept";
    test::runTask(migration().erase());
    EXPECT_EQ(namesIn(root()), (std::vector<std::string>{"UlvoxenHistory", "sentinel"}));
    EXPECT_TRUE(namesIn(protectedFolder()).empty());

    // Without a protected folder only the legacy set goes.
    fs::remove_all(protectedFolder());
    writeLegacyWithSqlite3(5);
    test::runTask(migration().erase());
    // The protected folder is not created again by erase when it was missing.
    EXPECT_EQ(namesIn(root()), std::vector<std::string>{"sentinel"});
}

// Runs inside the child process of the kill test only: one prepare, then exit.
TEST(NativeHistoryMigrationChild, PrepareOnce) {
    // In an ordinary run of the whole suite the variable is unset and there is no folder to work
    // on, so the test skips.
    const char* folder = std::getenv(kMigrationChildFolder);
    if (folder == nullptr) GTEST_SKIP() << "runs in the kill test's child process";
    const fs::path root(folder);
    NativeHistoryMigration steps(root.string(), (root / "UlvoxenHistory").string());
    std::printf("ready\n");
    // Standard output is a pipe here and therefore fully buffered; without the flush the parent
    // would not see the word until the child exits, and the kill would miss the migration.
    std::fflush(stdout);
    try {
        test::runTask(steps.prepare(migrationKey()), std::chrono::seconds(60));
    } catch (const EncryptedHistoryUnavailable&) {
        // Refusing is one of the two allowed outcomes.
    }
}

TEST_F(NativeHistoryMigrationTest, AMigrationKilledAtRandomMomentsNeverLosesARow) {
    if (std::getenv(kMigrationChildFolder) != nullptr) GTEST_SKIP();
    // With 200 random bytes per row this makes 800,000 bytes of payload, which gives the migration
    // some work for the kill to land in.
    constexpr int kRows = 4000;
    constexpr int kRuns = 6;
    const auto seed = std::random_device{}();
    // The seed appears in failure messages, so the same delays can be drawn again, though the
    // exact moment of the kill still varies with the machine.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(0, 250);
    char executable[4096];
    // readlink adds no terminating zero, so one byte is held back: at most 4095 are filled and the
    // terminator still fits.
    const auto length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    ASSERT_GT(length, 0);
    executable[length] = '\0';

    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove_all(root());
        fs::create_directories(protectedFolder());
        writeLegacyWithSqlite3(kRows);
        int output[2];
        ASSERT_EQ(pipe(output), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            close(output[1]);
            ::setenv(kMigrationChildFolder, root().c_str(), 1);
            execl(executable, executable, "--gtest_filter=NativeHistoryMigrationChild.PrepareOnce", nullptr);
            // Reached only when execl fails. Without it the child would carry on as a second copy
            // of this test; _exit also skips the exit handlers and buffered output inherited from
            // the parent.
            _exit(127);
        }
        // As long as the parent held its own write end, read would not report the end of the
        // output when the child dies early.
        close(output[1]);
        // Wait for the child to reach the migration, then kill it somewhere in it.
        pollfd descriptor{output[0], POLLIN, 0};
        std::string seen;
        // The test framework prints before the child does, and the word may arrive split over two
        // reads, so everything is collected and searched as a whole. The 20 seconds apply to each
        // wait, not to the loop.
        while (seen.find("ready") == std::string::npos && poll(&descriptor, 1, 20000) == 1) {
            char buffer[256];
            const auto got = read(output[0], buffer, sizeof buffer);
            if (got <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        ASSERT_NE(seen.find("ready"), std::string::npos) << "the child never started: " << seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        // A child that has already finished stays a zombie until waitpid, so the signal then has
        // no effect and cannot hit another process.
        kill(child, SIGKILL);
        int status = 0;
        // Waiting here ensures that the child is gone before the files are examined and a second
        // migration opens them.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(output[0]);
        // Records 1 if the signal ended the child and 0 if it exited first. Both are accepted; the
        // property shows how many runs were really interrupted.
        RecordProperty("run" + std::to_string(run) + "Killed", WIFSIGNALED(status) ? 1 : 0);

        auto steps = migration();
        bool finished = false;
        try {
            // Plays the next start after the crash, in this process and with a new migration
            // object, so it has just the files to go by.
            test::runTask(steps.prepare(migrationKey()), std::chrono::seconds(60));
            finished = true;
        } catch (const EncryptedHistoryUnavailable&) {
        }
        RecordProperty("run" + std::to_string(run) + "Finished", finished ? 1 : 0);
        if (finished) {
            expectOnlyTheEncryptedHistory(kRows);
        } else {
            // Checked before counting, because rowsIn opens an existing file and the message here
            // says more than a failed open would.
            ASSERT_TRUE(fs::exists(legacy())) << "refused, and the legacy history is gone";
            EXPECT_EQ(rowsIn(legacy(), std::nullopt), kRows);
        }
    }
}

}  // namespace
}  // namespace ulvox

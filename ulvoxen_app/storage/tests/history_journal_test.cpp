// The history's journal, the write-ahead log: every way the history file is
// opened (the service's connection, a read-only check beside it, a file an
// older build left in the rollback journal, a migrated legacy history) reads
// the log, and once the last connection has closed the file alone holds
// every row; the log is encrypted as the file is; a log left by a killed
// writer is read by the start's checks without being deleted, and replayed
// by the next opening; the checkpoints keep the log's size bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/encrypted_history_files.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/history/native_history_migration.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};
constexpr const char* kProbeText = "words only the history key may read";
// A frame of the log: its header and one page.
constexpr std::uintmax_t kLogFrameBytes = 24 + 4096;

Message probeMessage(int index) {
    Message draft;
    draft.sent = index % 2 == 0;
    draft.fromDeviceId = draft.sent ? test::kMe : test::kPeer;
    draft.toDeviceId = draft.sent ? test::kPeer : test::kMe;
    draft.message = std::string(kProbeText) + " " + std::to_string(index);
    draft.uniqueId = "journal-" + std::to_string(index);
    draft.dateTime = MessageTime(std::chrono::microseconds(1'714'566'645'000'000 + index));
    return Message::create(draft);
}

std::vector<std::string> sideFilesOf(const std::string& path) {
    std::vector<std::string> found;
    for (const char* suffix : kSideFiles) {
        if (fs::exists(path + suffix)) found.push_back(suffix);
    }
    return found;
}

std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::int64_t messageCount(SqlDatabase& database) {
    auto count = database.prepare("SELECT count(*) FROM messages");
    count.step();
    return count.integer(0);
}

// The messages a keyed connection of that mode reads in the file.
std::int64_t messagesThrough(const std::string& path, SqlDatabase::ExistingMode mode) {
    auto database = SqlDatabase::openExisting(path, mode);
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(test::historyKeyBytes());
    return messageCount(*database);
}

// The messages of the main file alone, copied where no log lies beside it.
std::int64_t messagesOfTheFileAlone(const std::string& path) {
    test::TemporaryFolder scratch;
    const auto copy = scratch.file("copy.db");
    fs::copy_file(path, copy);
    return messagesThrough(copy, SqlDatabase::ExistingMode::readWrite);
}

// Public: the table of openings arranges and opens through lambdas.
class HistoryJournalTest : public test::StorageTest {
public:
    std::unique_ptr<DatabaseService> serviceAt(const std::string& path) {
        return std::make_unique<DatabaseService>(encryptedHistoryOptions(path, test::historyKey()),
                                                 m_clock.function());
    }

    void insertProbes(DatabaseService& service, int first, int count) {
        for (int index = first; index < first + count; ++index) {
            test::runTask(MessageRows(service).insertMessage(probeMessage(index), {}));
        }
    }

    std::string path() const { return databasePath(); }
    std::unique_ptr<SqlDatabase> rawConnection() const { return openRaw(); }
    ProtocolClockFunction clock() { return m_clock.function(); }
    fs::path databases() const { return m_folder.path() / "databases"; }
    fs::path protectedFolder() const { return databases() / NativeHistoryMigration::kProtectedFolderName; }
    NativeHistoryMigration migration() const {
        return NativeHistoryMigration(databases().string(), protectedFolder().string());
    }
    static HistoryKeyLoan keyLoan() { return std::make_shared<SecretBytes>(test::historyKeyBytes()); }
};

// What an opening saw: the messages it read and the journal mode it ran in.
struct Opened {
    std::int64_t messages = 0;
    std::string journalMode;
};

TEST_F(HistoryJournalTest, EveryOpeningReadsTheLogAndTheClosedFileHoldsEveryRow) {
    struct Case {
        const char* name;
        std::function<std::string(HistoryJournalTest&)> arrange;  // answers the history's path
        std::function<Opened(HistoryJournalTest&, const std::string& path)> open;
    };
    const Case cases[] = {
        {"a new history, read and written through the service",
         [](HistoryJournalTest& self) { return self.path(); },
         [](HistoryJournalTest& self, const std::string& path) {
             auto service = self.serviceAt(path);
             test::runTask(service->open());
             self.insertProbes(*service, 0, 3);
             // The commits are in the log, beside its index, while the file is open.
             EXPECT_EQ(sideFilesOf(path), (std::vector<std::string>{"-wal", "-shm"}));
             auto synchronous = service->database().prepare("PRAGMA synchronous");
             synchronous.step();
             EXPECT_EQ(synchronous.integer(0), 2) << "every commit syncs the log (FULL)";
             Opened opened{messageCount(service->database()), historyJournalMode(service->database())};
             test::runTask(service->closeAndWait());
             return opened;
         }},
        {"a history an older build left in the rollback journal",
         [](HistoryJournalTest& self) {
             auto service = self.serviceAt(self.path());
             test::runTask(service->open());
             self.insertProbes(*service, 0, 3);
             test::runTask(service->closeAndWait());
             auto older = self.rawConnection();
             older->execute("PRAGMA journal_mode = DELETE");
             EXPECT_EQ(historyJournalMode(*older), "delete");
             return self.path();
         },
         [](HistoryJournalTest& self, const std::string& path) {
             auto service = self.serviceAt(path);
             test::runTask(service->open());
             Opened opened{messageCount(service->database()), historyJournalMode(service->database())};
             test::runTask(service->closeAndWait());
             return opened;
         }},
        {"read-only beside the service's connection, the commits still in the log",
         [](HistoryJournalTest& self) { return self.path(); },
         [](HistoryJournalTest& self, const std::string& path) {
             auto service = self.serviceAt(path);
             test::runTask(service->open());
             self.insertProbes(*service, 0, 2);
             EXPECT_NO_THROW(verifyEncryptedHistoryFile(path, test::historyKeyBytes(), true));
             auto reader = SqlDatabase::openExisting(path, SqlDatabase::ExistingMode::readOnly);
             reader->applyKey(test::historyKeyBytes());
             EXPECT_EQ(messageCount(*reader), 2);
             // The reader keeps reading while the service commits beside it.
             self.insertProbes(*service, 2, 1);
             Opened opened{messageCount(*reader), historyJournalMode(*reader)};
             reader->close();
             test::runTask(service->closeAndWait());
             return opened;
         }},
        {"a legacy plain history, migrated and then opened",
         [](HistoryJournalTest& self) {
             fs::create_directories(self.protectedFolder());
             HistoryDatabaseOptions plain;
             plain.path = (self.databases() / NativeHistoryMigration::kLegacyName).string();
             DatabaseService legacy(plain, self.clock());
             test::runTask(legacy.open());
             self.insertProbes(legacy, 0, 3);
             test::runTask(legacy.closeAndWait());
             auto steps = self.migration();
             test::runTask(steps.prepare(keyLoan()));
             return steps.encryptedPath();
         },
         [](HistoryJournalTest& self, const std::string& path) {
             auto service = self.serviceAt(path);
             test::runTask(service->open());
             Opened opened{messageCount(service->database()), historyJournalMode(service->database())};
             test::runTask(service->closeAndWait());
             return opened;
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(m_folder.path());
        fs::create_directories(m_folder.path());
        const auto path = item.arrange(*this);
        const auto opened = item.open(*this, path);
        EXPECT_EQ(opened.journalMode, "wal");
        EXPECT_EQ(opened.messages, 3);
        // The last connection's close checkpointed the log and removed it.
        EXPECT_EQ(sideFilesOf(path), std::vector<std::string>{});
        EXPECT_EQ(messagesOfTheFileAlone(path), 3);
    }
}

TEST_F(HistoryJournalTest, TheLogIsEncryptedAsTheFileIs) {
    auto service = serviceAt(path());
    test::runTask(service->open());
    insertProbes(*service, 0, 4);
    const auto log = fileText(path() + "-wal");
    EXPECT_GT(log.size(), 4 * kLogFrameBytes);
    EXPECT_EQ(log.find(kProbeText), std::string::npos);
    EXPECT_EQ(log.find("CREATE TABLE"), std::string::npos);
    test::runTask(service->closeAndWait());
}

TEST_F(HistoryJournalTest, CheckpointsKeepTheLogBounded) {
    auto service = serviceAt(path());
    test::runTask(service->open());
    // Lent to the loop thread: no job of the history is pending.
    auto& database = service->database();
    database.execute("CREATE TABLE filler (value BLOB)");
    const auto log = path() + "-wal";
    // Commits of 15 pages each, past the checkpoint's threshold twice over:
    // after each checkpoint the log starts again from its beginning.
    constexpr int kCommits = 150;
    std::uintmax_t largest = 0;
    for (int commit = 0; commit < kCommits; ++commit) {
        database.execute("INSERT INTO filler VALUES (randomblob(60000))");
        largest = std::max(largest, fs::file_size(log));
    }
    EXPECT_LE(largest, 32 + (kHistoryCheckpointPages + 32) * kLogFrameBytes);
    // One transaction larger than the limit grows the log past it; the next
    // commit after its checkpoint cuts the log back to the limit.
    {
        SqlTransaction transaction(database);
        for (int row = 0; row < 200; ++row) database.execute("INSERT INTO filler VALUES (randomblob(60000))");
        transaction.commit();
    }
    EXPECT_GT(fs::file_size(log), static_cast<std::uintmax_t>(kHistoryWalSizeLimit));
    database.execute("INSERT INTO filler VALUES (x'00')");
    EXPECT_LE(fs::file_size(log), static_cast<std::uintmax_t>(kHistoryWalSizeLimit));
    test::runTask(service->closeAndWait());
    EXPECT_EQ(sideFilesOf(path()), std::vector<std::string>{});
}

// SQLCipher reads the salt from the head of page 1 in the file, which a cut
// in the middle of a checkpoint may tear while the log holds page 1 whole.
// The log's salt opens the history, for the start's read-only check and for
// the service, and the close's checkpoint writes the head whole again.
TEST_F(HistoryJournalTest, AHeadTornUnderACheckpointIsKeyedWithTheLogsSalt) {
    fs::create_directories(m_folder.path() / "torn");
    const auto torn = (m_folder.path() / "torn" / "history.db").string();
    {
        auto service = serviceAt(path());
        test::runTask(service->open());
        test::runTask(service->closeAndWait());
        service = serviceAt(path());
        test::runTask(service->open());
        // A change of the schema rewrites page 1: the log holds it.
        service->database().execute("CREATE TABLE torn_probe (value TEXT)");
        insertProbes(*service, 0, 3);
        // The file and its synced log, as a cut in the next checkpoint finds them.
        fs::copy_file(path(), torn);
        fs::copy_file(path() + "-wal", torn + "-wal");
        test::runTask(service->closeAndWait());
    }
    {
        std::fstream file(torn, std::ios::binary | std::ios::in | std::ios::out);
        const std::string garbage(512, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // The start's check (cipher_integrity_check would read the torn file
    // alone: the checkpoint mends it first).
    EXPECT_NO_THROW(verifyEncryptedHistoryFile(torn, test::historyKeyBytes(), false));
    auto service = serviceAt(torn);
    test::runTask(service->open());
    EXPECT_EQ(messageCount(service->database()), 3);
    test::runTask(service->closeAndWait());
    EXPECT_EQ(messagesOfTheFileAlone(torn), 3);
}

// The killed writer's commits are in its log alone; the start's checks (the
// preparation's read-only opening, any read-only reader) read them there and
// leave the log in place, and the service's opening replays it.
TEST_F(HistoryJournalTest, ALogLeftByAKilledWriterIsReadAndReplayed) {
    if (!test::inFreshKillProcess("HistoryJournalTest.ALogLeftByAKilledWriterIsReadAndReplayed")) return;
    fs::create_directories(protectedFolder());
    const auto history = migration().encryptedPath();
    {
        auto service = serviceAt(history);
        test::runTask(service->open());
        test::runTask(service->closeAndWait());
    }
    constexpr int kAcknowledged = 5;
    std::vector<std::int64_t> reports;
    test::KillPointRun outcome;
    ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
        1,
        [&](int channel) {
            auto service = serviceAt(history);
            test::runTask(service->open());
            for (int index = 0; index < kAcknowledged; ++index) {
                test::runTask(MessageRows(*service).insertMessage(probeMessage(index), {}));
                test::tellKillReport(channel, index);
            }
            test::KillPoints::pass();
        },
        [&](std::int64_t word) { reports.push_back(word); }, outcome));
    ASSERT_TRUE(outcome.killed);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(kAcknowledged));
    ASSERT_EQ(sideFilesOf(history), (std::vector<std::string>{"-wal", "-shm"}));
    EXPECT_EQ(messagesOfTheFileAlone(history), 0) << "the acknowledged rows are in the log alone";

    test::runTask(migration().prepare(keyLoan()));
    EXPECT_TRUE(fs::exists(history + "-wal"));
    EXPECT_EQ(messagesThrough(history, SqlDatabase::ExistingMode::readOnly), kAcknowledged);
    EXPECT_TRUE(fs::exists(history + "-wal"));

    auto service = serviceAt(history);
    test::runTask(service->open());
    for (int index = 0; index < kAcknowledged; ++index) {
        EXPECT_TRUE(test::runTask(MessageRows(*service).readMessageByUniqueId(probeMessage(index).uniqueId)))
            << "lost " << probeMessage(index).uniqueId;
    }
    test::expectSoundAfterKill(service->database());
    test::runTask(service->closeAndWait());
    EXPECT_EQ(sideFilesOf(history), std::vector<std::string>{});
    EXPECT_EQ(messagesOfTheFileAlone(history), kAcknowledged);
}

// One transaction of a killed writer left the log past its limit; SQLite
// would cut it back only at the next write, so every open until then read
// all of it again. The next opening checkpoints it and cuts it to nothing,
// with every acknowledged row kept.
TEST_F(HistoryJournalTest, ALogLeftPastItsLimitByAKilledWriterIsCutBackAtTheNextOpening) {
    if (!test::inFreshKillProcess("HistoryJournalTest.ALogLeftPastItsLimitByAKilledWriterIsCutBackAtTheNextOpening"))
        return;
    constexpr int kAcknowledged = 3;
    std::vector<std::int64_t> reports;
    test::KillPointRun outcome;
    ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
        1,
        [&](int channel) {
            auto service = serviceAt(path());
            test::runTask(service->open());
            for (int index = 0; index < kAcknowledged; ++index) {
                test::runTask(MessageRows(*service).insertMessage(probeMessage(index), {}));
                test::tellKillReport(channel, index);
            }
            // The last write: a later one would cut the log back itself.
            // Lent to the loop thread: no job of the history is pending.
            auto& database = service->database();
            database.execute("CREATE TABLE filler (value BLOB)");
            {
                SqlTransaction transaction(database);
                for (int row = 0; row < 200; ++row) database.execute("INSERT INTO filler VALUES (randomblob(60000))");
                transaction.commit();
            }
            test::KillPoints::pass();
        },
        [&](std::int64_t word) { reports.push_back(word); }, outcome));
    ASSERT_TRUE(outcome.killed);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(kAcknowledged));
    const auto log = path() + "-wal";
    ASSERT_GT(fs::file_size(log), static_cast<std::uintmax_t>(kHistoryWalSizeLimit));

    auto service = serviceAt(path());
    test::runTask(service->open());
    EXPECT_EQ(fs::file_size(log), 0u);
    for (int index = 0; index < kAcknowledged; ++index) {
        EXPECT_TRUE(test::runTask(MessageRows(*service).readMessageByUniqueId(probeMessage(index).uniqueId)))
            << "lost " << probeMessage(index).uniqueId;
    }
    test::expectSoundAfterKill(service->database());
    test::runTask(service->closeAndWait());
    EXPECT_EQ(messagesOfTheFileAlone(path()), kAcknowledged);
}

}  // namespace
}  // namespace ulvox

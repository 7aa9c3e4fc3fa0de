// Power loss under the history database, with the key and settings the
// application uses: the database is opened through the power-loss VFS, a
// script of inserts and status changes runs through MessageRows until the
// power goes at one of its mutating file calls, the disk keeps what the
// mode allows of the unsynced calls, and the database is reopened through
// the ordinary VFS. Every message whose call returned is there and whole,
// with its last acknowledged status (or the one in flight, or one left to
// the next synced commit and the status before it), nothing else
// appeared, and both integrity checks pass. The history writes through its
// write-ahead log: the cut keeps what the disk allows of the log and the
// file, and drops the log's shared-memory index, which SQLite rebuilds from
// the log at the first opening after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "road_tests/power_loss_disk.h"
#include "road_tests/power_loss_history.h"
#include "road_tests/power_loss_vfs.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/unsynced_commit.h"

namespace ulvox {
namespace {

constexpr int kHistoryCrashPoints = 240;
constexpr int kCreationCrashPoints = 60;
constexpr int kBaselineMessages = 24;

// One call of the script: an insert of message `index`, or a status change.
struct HistoryStep {
    int index = 0;
    std::optional<MessageStatus> update;
    // The status change leaves its sync to the next synced commit.
    bool unsynced = false;
    // Called together with the next step, before either is awaited: the
    // history commits such calls together.
    bool withNext = false;
};

const std::vector<HistoryStep>& historyScript() {
    static const std::vector<HistoryStep> script = {
        {100, {}},
        {101, {}},
        {100, MessageStatus::sent},
        {102, {}},
        {101, MessageStatus::delivered},
        {100, MessageStatus::delivered},
        {103, {}},
        {3, MessageStatus::read},
        {104, {}},
        {102, MessageStatus::failed},
        {105, {}},
        {104, MessageStatus::delivered},
        {105, MessageStatus::sent, true},
        {106, {}, false, true},
        {107, {}, false, true},
        {106, MessageStatus::sent, true, true},
        {108, {}},
        {107, MessageStatus::sent, true},
        {5, MessageStatus::delivered, false, true},
        {107, MessageStatus::delivered, false, true},
        {109, {}},
        {108, MessageStatus::sent, true},
    };
    return script;
}

// Awaits every call of a group, each to its end; whether all returned.
bool awaitGroup(std::vector<QCoro::Task<void>>& calls) {
    bool returned = true;
    for (auto& call : calls) {
        try {
            test::runTask(std::move(call));
        } catch (const std::exception&) {
            returned = false;
        }
    }
    return returned;
}

std::string historyUniqueId(int index) { return "power-" + std::to_string(index); }

// Texts of different lengths, so rows spill over page borders.
std::string historyText(int index) {
    return "message " + std::to_string(index) + " " +
           std::string(static_cast<std::size_t>(40 + (index * 373) % 900), static_cast<char>('a' + index % 26));
}

Message historyMessage(int index) {
    Message draft;
    draft.sent = index % 2 == 0;
    draft.fromDeviceId = draft.sent ? test::kMe : test::kPeer;
    draft.toDeviceId = draft.sent ? test::kPeer : test::kMe;
    draft.message = historyText(index);
    draft.uniqueId = historyUniqueId(index);
    draft.status = MessageStatus::pending;
    draft.dateTime = MessageTime(std::chrono::microseconds(1'714'566'645'000'000 + index));
    return Message::create(draft);
}

QCoro::Task<void> insertHistoryMessage(DatabaseService& service, int index) {
    auto inserting = MessageRows(service).insertMessage(historyMessage(index), {});
    co_await std::move(inserting);
}

// What a restart must find of one message: absent, or present with one of
// the statuses allowed.
struct HistoryExpectation {
    bool mustExist = false;
    std::vector<MessageStatus> statuses;
};

class HistoryPowerLossTest : public ::testing::Test {
protected:
    std::unique_ptr<DatabaseService> historyService(const std::string& path, bool throughPowerLoss,
                                                    bool syncs = true) {
        auto options = encryptedHistoryOptions(path, test::historyKey());
        if (throughPowerLoss) options.factory = &test::openThroughPowerLossVfs;
        if (!syncs) {
            options.configure = [configure = options.configure](SqlDatabase& database) {
                configure(database);
                database.execute("PRAGMA synchronous = OFF");
            };
        }
        return std::make_unique<DatabaseService>(std::move(options), m_clock.function());
    }

    // A database with the schema and some messages, as the bytes of its file.
    Bytes baselineDatabase() {
        const auto path = m_folder.file("baseline.db");
        {
            auto service = historyService(path, false);
            test::runTask(service->open());
            for (int index = 0; index < kBaselineMessages; ++index) {
                test::runTask(MessageRows(*service).insertMessage(historyMessage(index), {}));
            }
            test::runTask(service->closeAndWait());
        }
        return test::readWholeFile(path);
    }

    // Runs the script until a call fails; answers the expectations of a
    // restart. A status left to the next synced commit may come back as the
    // one before it until a later synced call has returned.
    std::map<int, HistoryExpectation> runScript(const std::string& path) {
        std::map<int, HistoryExpectation> expected;
        for (int index = 0; index < kBaselineMessages; ++index) {
            expected[index] = {m_baselineReady, {MessageStatus::pending}};
        }
        auto service = historyService(path, true);
        std::vector<int> unsyncedSinceLastSync;
        try {
            test::runTask(service->open());
            std::vector<const HistoryStep*> group;
            std::vector<QCoro::Task<void>> calls;
            for (const auto& step : historyScript()) {
                auto& expectation = expected[step.index];
                if (!step.update) {
                    expectation.statuses = {MessageStatus::pending};
                    calls.push_back(insertHistoryMessage(*service, step.index));
                } else {
                    expectation.statuses.push_back(*step.update);
                    calls.push_back(MessageRows(*service).updateMessageByUniqueId(
                        historyUniqueId(step.index), *step.update, {.leaveSyncToNextCommit = step.unsynced}));
                }
                group.push_back(&step);
                if (step.withNext) continue;
                if (!awaitGroup(calls)) break;
                const bool synced = std::ranges::any_of(group, [](const HistoryStep* each) { return !each->unsynced; });
                if (synced) {
                    for (const int index : unsyncedSinceLastSync) {
                        expected[index].statuses = {expected[index].statuses.back()};
                    }
                    unsyncedSinceLastSync.clear();
                }
                for (const HistoryStep* done : group) {
                    auto& settled = expected[done->index];
                    if (!done->update) settled.mustExist = true;
                    if (done->unsynced) {
                        unsyncedSinceLastSync.push_back(done->index);
                    } else {
                        settled.statuses = {settled.statuses.back()};
                    }
                }
                group.clear();
                calls.clear();
            }
        } catch (const std::exception&) {
            // The power went: the writer stops here.
        }
        test::runTask(service->closeAndWait());
        return expected;
    }

    // Reopens through the ordinary VFS; answers what is wrong, if anything.
    // The restart opens as the application does (its recovery of the log
    // included); its own checkpoint and close are then not synced: no
    // power goes while it verifies, and the real disk's syncs of every
    // cut's folder were half of the test's time.
    std::vector<std::string> verify(const std::string& path, const std::map<int, HistoryExpectation>& expected) {
        std::vector<std::string> wrong;
        auto service = historyService(path, false, false);
        try {
            test::runTask(service->open());
            MessageRows rows(*service);
            for (const auto& [index, expectation] : expected) {
                const auto found = test::runTask(rows.readMessageByUniqueId(historyUniqueId(index)));
                if (!found) {
                    if (expectation.mustExist) wrong.push_back("lost " + historyUniqueId(index));
                    continue;
                }
                if (found->message != historyText(index)) wrong.push_back("torn text of " + historyUniqueId(index));
                if (std::ranges::find(expectation.statuses, found->status) == expectation.statuses.end()) {
                    wrong.push_back("status " + std::string(messageStatusName(found->status)) + " of " +
                                    historyUniqueId(index));
                }
            }
            auto& database = service->database();
            auto count = database.prepare("SELECT count(*) FROM messages");
            count.step();
            if (count.integer(0) > static_cast<std::int64_t>(expected.size())) wrong.push_back("rows appeared");
            count.reset();
            for (auto& problem : test::historyProblemsAfterPowerCut(database)) wrong.push_back(std::move(problem));
        } catch (const std::exception& error) {
            wrong.push_back(std::string("reopening failed: ") + error.what());
        }
        test::runTask(service->closeAndWait());
        return wrong;
    }

    // Runs the script over a fresh copy of the baseline (or an empty folder)
    // with the power going at `cut`; answers what a restart found wrong.
    std::vector<std::string> powerCut(const Bytes* baseline, std::optional<std::int64_t> cut, test::PowerLossMode mode,
                                      std::uint32_t seed, std::int64_t* mutations = nullptr) {
        const auto folder = m_folder.file("cut");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto path = folder + "/history.db";
        if (baseline != nullptr) test::writeWholeFile(path, *baseline);
        m_baselineReady = baseline != nullptr;
        std::map<int, HistoryExpectation> expected;
        std::vector<std::string> problems;
        {
            test::PowerLossDisk disk(folder, cut);
            expected = runScript(path);
            if (mutations != nullptr) *mutations = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            problems = disk.problems();
        }
        auto wrong = verify(path, expected);
        for (auto& problem : problems) wrong.push_back("journal: " + problem);
        return wrong;
    }

    // Cuts the power at points spread over the script's calls and after its
    // end, rotating the modes; answers the cuts that lost something.
    std::vector<std::string> cutEverywhere(const Bytes* baseline, int points) {
        std::int64_t calls = 0;
        const auto clean = powerCut(baseline, std::nullopt, test::PowerLossMode::loseEverything, 0, &calls);
        EXPECT_TRUE(clean.empty()) << clean.front();
        EXPECT_GT(calls, 20);
        return test::cutAtSpreadPoints(calls, points, [&](std::int64_t cut, test::PowerLossMode mode, std::uint32_t seed) {
            return powerCut(baseline, cut, mode, seed);
        });
    }

    test::TemporaryFolder m_folder;
    test::TestClock m_clock;
    bool m_baselineReady = false;
};

TEST_F(HistoryPowerLossTest, AcknowledgedWritesSurviveEveryCut) {
    const auto baseline = baselineDatabase();
    const auto points = test::crashPointsFromEnvironment(kHistoryCrashPoints);
    const auto failures = cutEverywhere(&baseline, points);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

TEST_F(HistoryPowerLossTest, CreatingTheDatabaseSurvivesEveryCut) {
    const auto points = test::crashPointsFromEnvironment(kCreationCrashPoints);
    const auto failures = cutEverywhere(nullptr, points);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

// The journal's folder syncs are those the unix VFS really makes: with the
// syncs passed on, the folders it opens for a sync are the ones recorded.
TEST_F(HistoryPowerLossTest, JournalFollowsTheFolderSyncsOfTheUnixVfs) {
    test::forwardPowerLossVfsSyncs(true);
    const auto path = m_folder.file("history.db");
    std::vector<std::string> recorded;
    {
        test::PowerLossDisk disk(m_folder.path().string());
        auto service = historyService(path, true);
        test::runTask(service->open());
        test::runTask(MessageRows(*service).insertMessage(historyMessage(1), {}));
        test::runTask(MessageRows(*service).updateMessageByUniqueId(historyUniqueId(1), MessageStatus::delivered));
        test::runTask(service->closeAndWait());
        recorded = disk.directorySyncs();
        EXPECT_TRUE(disk.problems().empty());
    }
    const auto observed = test::observedVfsDirectorySyncs();
    test::forwardPowerLossVfsSyncs(false);
    EXPECT_EQ(recorded, observed);
    // The switch of the new file to the write-ahead log commits once through
    // the rollback journal (its creation and its deletion each sync the
    // folder); the log then syncs its folder once, at its first sync. The
    // commits after it sync the log alone, and the close checkpoints into
    // the file and removes the log (a log back after a cut there holds only
    // what the file holds).
    EXPECT_EQ(recorded.size(), 3u);
}

// Each commit waits for one sync, of the log: the rollback journal's five
// (the journal twice, the file, the folder twice) are gone, and what the
// cuts above prove is kept with the one.
TEST_F(HistoryPowerLossTest, ACommitSyncsTheLogOnce) {
    const auto path = m_folder.file("history.db");
    test::PowerLossDisk disk(m_folder.path().string());
    auto service = historyService(path, true);
    test::runTask(service->open());
    EXPECT_EQ(historyJournalMode(service->database()), "wal");
    const auto before = disk.fileSyncs();
    test::runTask(MessageRows(*service).insertMessage(historyMessage(1), {}));
    test::runTask(MessageRows(*service).updateMessageByUniqueId(historyUniqueId(1), MessageStatus::delivered));
    EXPECT_EQ(disk.fileSyncs() - before, 2);
    test::runTask(service->closeAndWait());
    EXPECT_TRUE(disk.problems().empty());
}

// A status left to the next synced commit costs no sync, and calls that
// come together while the worker is busy cost one commit and one sync
// between them; each is in the file at the end.
TEST_F(HistoryPowerLossTest, ASentMarkWaitsForTheNextSyncAndWritesTogetherShareOne) {
    const auto path = m_folder.file("history.db");
    test::PowerLossDisk disk(m_folder.path().string());
    auto service = historyService(path, true);
    test::runTask(service->open());
    test::runTask(MessageRows(*service).insertMessage(historyMessage(1), {}));
    const auto before = disk.fileSyncs();
    test::runTask(MessageRows(*service).updateMessageByUniqueId(historyUniqueId(1), MessageStatus::sent,
                                                                {.leaveSyncToNextCommit = true}));
    EXPECT_EQ(disk.fileSyncs(), before);

    std::promise<void> release;
    auto busy = service->run([held = release.get_future().share()](SqlDatabase&) { held.wait(); });
    std::vector<QCoro::Task<void>> calls;
    for (int index = 2; index <= 4; ++index) {
        calls.push_back(insertHistoryMessage(*service, index));
    }
    calls.push_back(MessageRows(*service).updateMessageByUniqueId(historyUniqueId(1), MessageStatus::delivered));
    release.set_value();
    test::runTask(std::move(busy));
    EXPECT_TRUE(awaitGroup(calls));
    EXPECT_EQ(disk.fileSyncs() - before, 1);
    for (int index = 1; index <= 4; ++index) {
        const auto found = test::runTask(MessageRows(*service).readMessageByUniqueId(historyUniqueId(index)));
        ASSERT_TRUE(found.has_value()) << index;
        EXPECT_EQ(found->status, index == 1 ? MessageStatus::delivered : MessageStatus::pending);
    }
    test::runTask(service->closeAndWait());
    EXPECT_TRUE(disk.problems().empty());
}

// A commit under UnsyncedCommitScope writes the log without a sync of its
// own; the next commit's one sync covers it, and the level is back after.
// Inside a caller's transaction, or before the log is on, nothing changes.
TEST_F(HistoryPowerLossTest, AnUnsyncedCommitIsSyncedByTheNextCommit) {
    const auto path = m_folder.file("history.db");
    test::PowerLossDisk disk(m_folder.path().string());
    auto service = historyService(path, true);
    test::runTask(service->open());
    test::runTask(MessageRows(*service).insertMessage(historyMessage(1), {}));
    const auto syncLevel = [](SqlDatabase& database) {
        auto reading = database.prepare("PRAGMA main.synchronous");
        return reading.step() ? reading.integer(0) : -1;
    };
    const auto before = disk.fileSyncs();
    const auto unsynced = test::runTask(service->run([&syncLevel](SqlDatabase& database) {
        const UnsyncedCommitScope scope(database);
        SqlTransaction transaction(database);
        database.prepare("UPDATE messages SET status = 'sent' WHERE uniqueId = ?1").bind(1, historyUniqueId(1)).run();
        transaction.commit();
        return std::pair(scope.active(), syncLevel(database));
    }));
    EXPECT_EQ(unsynced, std::pair(true, std::int64_t{1}));
    EXPECT_EQ(disk.fileSyncs(), before);
    const auto nested = test::runTask(service->run([&syncLevel](SqlDatabase& database) {
        SqlTransaction transaction(database);
        const UnsyncedCommitScope scope(database);
        transaction.commit();
        return std::pair(scope.active(), syncLevel(database));
    }));
    EXPECT_EQ(nested, std::pair(false, std::int64_t{2}));
    EXPECT_EQ(test::runTask(service->run(syncLevel)), 2);
    test::runTask(MessageRows(*service).updateMessageByUniqueId(historyUniqueId(1), MessageStatus::delivered));
    EXPECT_EQ(disk.fileSyncs() - before, 1);
    test::runTask(service->closeAndWait());
    EXPECT_TRUE(disk.problems().empty());

    // The rollback journal syncs every commit as configured.
    auto journal = SqlDatabase::open(m_folder.file("journal.db"));
    journal->execute("PRAGMA journal_mode = DELETE");
    journal->execute("PRAGMA synchronous = EXTRA");
    const UnsyncedCommitScope scope(*journal);
    EXPECT_FALSE(scope.active());
    EXPECT_EQ(syncLevel(*journal), 3);
}

}  // namespace
}  // namespace ulvox

// Kill safety of a mode save: a child process turns the mode off, reports,
// sets a nickname, reports, closes and reads the choice again in a new
// service, and dies with SIGKILL at one of the statements of the nickname
// save, the close or the read (each statement begun is a kill point, counted
// only once the first save was reported). After each kill the record is the
// old or the new one, exactly as the service writes them, the new one once
// the child reported it, and the history is sound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

namespace ulvox::bitchat {
namespace {

enum ModeStep : std::int64_t { disabledStored = 1, nicknameStored = 2 };

const std::string kKillOwner(64, '9');

Bytes killHistoryKey() { return Bytes(32, 7); }

const BitchatModeRecord kDisabled{false, true, std::nullopt};
const BitchatModeRecord kNamed{false, true, std::string("Mira")};

// Statements count as kill points only while this is set.
std::atomic<bool> g_counting{false};

int passStatement(unsigned, void*, void*, void*) {
    if (g_counting.load()) ulvox::test::KillPoints::pass();
    return 0;
}

HistoryDatabaseOptions modeKillOptions(const std::filesystem::path& folder) {
    HistoryDatabaseOptions options =
        encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(killHistoryKey()));
    options.configure = [keying = options.configure](SqlDatabase& database) {
        keying(database);
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &passStatement, nullptr);
    };
    return options;
}

std::shared_ptr<BitchatModeService> makeMode(AppServices& services, DatabaseService& database) {
    BitchatModeOwner owner;
    owner.isCurrent = [] { return true; };
    owner.eligible = [] { return true; };
    owner.policyGeneration = [] { return std::uint64_t{1}; };
    return std::make_shared<BitchatModeService>(std::move(owner), kKillOwner, services,
                                                BitchatModeStore::over(std::make_shared<FeatureStore>(database)));
}

// The child: disables, reports, names, reports, closes, reads again.
void saveUntilKilled(const std::filesystem::path& folder, int reports) {
    std::filesystem::create_directories(folder);
    DatabaseService database(modeKillOptions(folder),
                             [] { return ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000)); });
    ulvox::test::runTask(database.open());
    AppServices services;
    const auto gesture = [] { return std::make_shared<SocialProfileAction>([] { return true; }); };
    const auto mode = makeMode(services, database);
    ulvox::test::runTask(ulvox::test::awaitResult(mode->ready()));
    ulvox::test::runTask(ulvox::test::awaitResult(mode->setEnabled(false, gesture())));
    ulvox::test::tellKillReport(reports, disabledStored);
    g_counting = true;
    ulvox::test::runTask(ulvox::test::awaitResult(mode->setNickname("Mira", gesture())));
    ulvox::test::tellKillReport(reports, nicknameStored);
    ulvox::test::runTask(mode->onClose());
    // The next service reads the nickname: kill points after the commit.
    const auto next = makeMode(services, database);
    ulvox::test::runTask(ulvox::test::awaitResult(next->ready()));
    if (next->nickname() != "Mira") throw StateError("Nickname not read back");
    ulvox::test::runTask(next->onClose());
    ulvox::test::runTask(database.closeAndWait());
    g_counting = false;
}

// The stored text, read over a raw connection (no worker thread, so the
// next child forks from a lone thread).
std::optional<std::string> storedAfterKill(const std::filesystem::path& folder) {
    auto database = SqlDatabase::open((folder / "history.db").string());
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(killHistoryKey());
    ulvox::test::expectSoundAfterKill(*database);
    auto read = database->prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2");
    read.bind(1, std::string(kBitchatModeNamespacePrefix) + kKillOwner);
    read.bind(2, std::string(kBitchatModeRecordId));
    if (!read.step()) return std::nullopt;
    return read.text(0);
}

TEST(BitchatModeKillTest, ASaveKilledMidCommitLeavesTheOldOrTheNewRecord) {
    if (!ulvox::test::inFreshKillProcess("BitchatModeKillTest.*")) return;
    ulvox::test::TemporaryFolder folders;
    const auto disabled = kDisabled.encode(kKillOwner);
    const auto named = kNamed.encode(kKillOwner);

    std::set<std::int64_t> whole;
    ulvox::test::KillPointRun outcome;
    ASSERT_NO_FATAL_FAILURE(ulvox::test::runToKillPoint(
        0, [&](int channel) { saveUntilKilled(folders.path() / "whole", channel); },
        [&](std::int64_t word) { whole.insert(word); }, outcome));
    ASSERT_FALSE(outcome.killed);
    ASSERT_GT(outcome.points, 0);
    EXPECT_EQ(whole, (std::set<std::int64_t>{disabledStored, nicknameStored}));
    EXPECT_EQ(storedAfterKill(folders.path() / "whole"), named);
    bool sawNicknameAfterAKill = false;

    for (std::int64_t point = 1; point <= outcome.points; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::set<std::int64_t> reports;
        ulvox::test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(ulvox::test::runToKillPoint(
            point, [&](int channel) { saveUntilKilled(folder, channel); },
            [&](std::int64_t word) { reports.insert(word); }, killed));
        EXPECT_TRUE(killed.killed);
        ASSERT_TRUE(reports.contains(disabledStored));
        const auto stored = storedAfterKill(folder);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(*stored == disabled || *stored == named) << *stored;
        if (reports.contains(nicknameStored)) {
            EXPECT_EQ(*stored, named);
            sawNicknameAfterAKill = true;
        }
        const auto record = BitchatModeRecord::decode(*stored, kKillOwner);
        EXPECT_EQ(record, *stored == named ? kNamed : kDisabled);
    }
    EXPECT_TRUE(sawNicknameAfterAKill);
}

}  // namespace
}  // namespace ulvox::bitchat

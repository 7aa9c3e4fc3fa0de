// Kill safety of a consent decision: a child process stores a refusal, then
// accepts, then loads the pair again in a new consent, and dies with SIGKILL
// at one of the statements of the acceptance, the close or the load (each
// statement begun is a kill point, counted only once the refusal was
// reported). After each kill the pair's record is the refusal or the
// acceptance, exactly as the consent writes them, the acceptance once the
// child reported it, and the history is sound.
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
#include "ulvox_protocol/bitchat/bitchat_consent_record.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/bitchat/private/tests/consent_test_channels.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

namespace ulvox::bitchat {
namespace {

using consent_testing::ConsentChannels;
using consent_testing::fingerprintOf;

enum ConsentStep : std::int64_t { refusalStored = 1, acceptanceStored = 2 };

const std::string kKillAccount(64, '7');

Bytes killHistoryKey() { return Bytes(32, 5); }

// Statements count as kill points only while this is set.
std::atomic<bool> g_counting{false};

int passStatement(unsigned, void*, void*, void*) {
    if (g_counting.load()) ulvox::test::KillPoints::pass();
    return 0;
}

HistoryDatabaseOptions consentKillOptions(const std::filesystem::path& folder) {
    HistoryDatabaseOptions options =
        encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(killHistoryKey()));
    options.configure = [keying = options.configure](SqlDatabase& database) {
        keying(database);
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &passStatement, nullptr);
    };
    return options;
}

BitchatConsentPair killPair() {
    const ConsentChannels channels;
    return {kKillAccount, fingerprintOf(channels.localStatic->publicKey),
            fingerprintOf(channels.peerStatic->publicKey)};
}

// The child: refuses, reports, accepts, reports, closes.
void decideUntilKilled(const std::filesystem::path& folder, int reports) {
    std::filesystem::create_directories(folder);
    DatabaseService service(consentKillOptions(folder),
                            [] { return ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000)); });
    ulvox::test::runTask(service.open());
    const ConsentChannels channels;
    const auto snapshot = std::make_shared<int>(1);
    BitchatPrivateConsentSetup setup;
    setup.account = kKillAccount;
    setup.channel = channels.channel;
    setup.current = [] { return true; };
    setup.persona = [snapshot] { return snapshot; };
    setup.snapshot = {snapshot, channels.localStatic->publicKey};
    setup.store = BitchatConsentStore::over(std::make_shared<FeatureStore>(service));
    const auto consent = BitchatPrivateConsent::create(setup);
    const auto gesture = [] { return std::make_shared<BitchatConsentAction>([] { return true; }); };
    ulvox::test::runTask(ulvox::test::awaitResult(consent->ready()));
    ulvox::test::runTask(ulvox::test::awaitResult(consent->decide(false, gesture())));
    ulvox::test::tellKillReport(reports, refusalStored);
    g_counting = true;
    ulvox::test::runTask(ulvox::test::awaitResult(consent->decide(true, gesture())));
    ulvox::test::tellKillReport(reports, acceptanceStored);
    ulvox::test::runTask(ulvox::test::awaitResult(consent->close()));
    // The next consent of the pair loads the acceptance: kill points after
    // the commit.
    const auto next = BitchatPrivateConsent::create(std::move(setup));
    ulvox::test::runTask(ulvox::test::awaitResult(next->ready()));
    if (next->state() != BitchatConsentState::accepted) throw StateError("Acceptance not loaded");
    ulvox::test::runTask(ulvox::test::awaitResult(next->close()));
    ulvox::test::runTask(service.closeAndWait());
    g_counting = false;
}

// The pair's stored text, read over a raw connection (no worker thread, so
// the next child forks from a lone thread).
std::optional<std::string> storedAfterKill(const std::filesystem::path& folder) {
    auto database = SqlDatabase::open((folder / "history.db").string());
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(killHistoryKey());
    ulvox::test::expectSoundAfterKill(*database);
    const auto pair = killPair();
    auto read = database->prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2");
    read.bind(1, BitchatConsentRecord::nameSpace(pair));
    read.bind(2, BitchatConsentRecord::recordId(pair));
    if (!read.step()) return std::nullopt;
    return read.text(0);
}

TEST(BitchatPrivateConsentKillTest, ADecisionKilledMidCommitLeavesTheOldOrTheNewRecord) {
    if (!ulvox::test::inFreshKillProcess("BitchatPrivateConsentKillTest.*")) return;
    ulvox::test::TemporaryFolder folders;
    const auto pair = killPair();
    const auto refused = BitchatConsentRecord::encode(pair, false);
    const auto accepted = BitchatConsentRecord::encode(pair, true);

    std::set<std::int64_t> whole;
    ulvox::test::KillPointRun outcome;
    ASSERT_NO_FATAL_FAILURE(ulvox::test::runToKillPoint(
        0, [&](int channel) { decideUntilKilled(folders.path() / "whole", channel); },
        [&](std::int64_t word) { whole.insert(word); }, outcome));
    ASSERT_FALSE(outcome.killed);
    ASSERT_GT(outcome.points, 0);
    EXPECT_EQ(whole, (std::set<std::int64_t>{refusalStored, acceptanceStored}));
    EXPECT_EQ(storedAfterKill(folders.path() / "whole"), accepted);
    bool sawAcceptanceAfterAKill = false;

    for (std::int64_t point = 1; point <= outcome.points; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::set<std::int64_t> reports;
        ulvox::test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(ulvox::test::runToKillPoint(
            point, [&](int channel) { decideUntilKilled(folder, channel); },
            [&](std::int64_t word) { reports.insert(word); }, killed));
        EXPECT_TRUE(killed.killed);
        ASSERT_TRUE(reports.contains(refusalStored));
        const auto stored = storedAfterKill(folder);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(*stored == refused || *stored == accepted) << *stored;
        if (reports.contains(acceptanceStored)) {
            EXPECT_EQ(*stored, accepted);
            sawAcceptanceAfterAKill = true;
        }
        EXPECT_EQ(BitchatConsentRecord::decode(pair, *stored), *stored == accepted);
    }
    EXPECT_TRUE(sawAcceptanceAfterAKill);
}

}  // namespace
}  // namespace ulvox::bitchat

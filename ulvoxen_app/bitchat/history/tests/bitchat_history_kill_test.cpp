// Kill safety of the history store: a child process queues private texts,
// records outgoing and received images, dispatches and receipts its parts,
// and dies with SIGKILL at one of the statements it runs (each statement
// begun is a kill point). After each kill the reopened history is sound,
// every media row is whole (its length and digest are its bytes'), and every
// private row holds an (attempts, state) pair the store's rules can make.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

namespace ulvox::bitchat {
namespace {

using namespace history_testing;

// One fixed key for the child and for expectWhole; with two different keys the reopened file could
// not be read.
Bytes killHistoryKey() { return Bytes(32, 8); }

// Off while the database opens, so kill point 1 is the first statement of the traffic. Atomic, so
// the callback may read it on whichever thread runs the statement.
std::atomic<bool> g_counting{false};

int passStatement(unsigned, void*, void*, void*) {
    if (g_counting.load()) ulvox::test::KillPoints::pass();
    return 0;
}

HistoryDatabaseOptions killOptions(const std::filesystem::path& folder) {
    HistoryDatabaseOptions options =
        encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(killHistoryKey()));
    // The init capture copies the earlier configure before this assignment replaces it. Keying
    // runs first and the trace is installed after it, so the callback sees no keying statement.
    options.configure = [keying = options.configure](SqlDatabase& database) {
        keying(database);
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &passStatement, nullptr);
    };
    return options;
}

enum KillStep : std::int64_t { opened = 1, finished = 2 };

// The child: a round of outgoing and incoming traffic with one peer.
void writeUntilKilled(const std::filesystem::path& folder, int reports) {
    std::filesystem::create_directories(folder);
    // Both clocks stand still at kStart (milliseconds, hence the factor 1,000), so each run sees
    // the same times.
    DatabaseService service(killOptions(folder), [] { return ProtocolTime(std::chrono::microseconds(kStart * 1000)); },
                            [] { return ProtocolTime(std::chrono::microseconds(kStart * 1000)); });
    ulvox::test::runTask(service.open());
    BitchatHistoryStore store(kAccount, [] { return true; }, service, kPersona);
    const auto always = [] { return true; };
    const auto image = preparedImage(readPicture("photo_300.jpg"), "img_kill.jpg");
    const auto voice = preparedVoice(test::readAacClip("mono_16000_16_frames.m4a"), "voice_kill.m4a");
    // Each operation is awaited before the next begins, which keeps the order of statements, and
    // so the meaning of a kill point's number, the same from run to run.
    const auto wait = [](auto result) { ulvox::test::runTask(ulvox::test::awaitResult(std::move(result))); };
    // Sent before counting starts, so even a child killed at point 1 has reported it; the test
    // relies on that.
    ulvox::test::tellKillReport(reports, opened);
    g_counting = true;
    wait(store.enqueueParts(always, kPeer, {{"t1", "one"}, {"t2", "two"}}));
    wait(BitchatImageHistory::recordPrivateImage(store, always, "i1", image, kPeer, true));
    wait(BitchatMediaHistory::recordPrivateVoice(store, always, "v1", kPeer, false, voice));
    // Eight rounds take t1 towards 8 attempts, a count that allowedPair refuses in state 1.
    for (int attempt = 0; attempt < 8; ++attempt) wait(store.dispatched(always, "t1", BitchatStoredKind::text, kPeer));
    wait(store.dispatched(always, "t2", BitchatStoredKind::text, kPeer));
    wait(store.receipt(always, "t2", BitchatStoredKind::text, kPeer, true));
    wait(store.dispatched(always, "i1", BitchatStoredKind::image, kPeer));
    // Needs the dispatch before it, and in turn gives the retry below a file sent without retry to
    // queue again.
    wait(BitchatMediaHistory::completeFileWithoutRetry(store, always, "i1", BitchatStoredKind::image, kPeer));
    wait(store.retry(always, "i1", kPeer, BitchatStoredKind::image));
    wait(store.recordPrivate("in", always, "r1", kPeer));
    // Counting stays on through both closes, so the statements of shutting down are kill points as
    // well.
    wait(store.close());
    ulvox::test::runTask(service.closeAndWait());
    g_counting = false;
    ulvox::test::tellKillReport(reports, finished);
}

// Whether the store's rules can leave a part in this pair.
bool allowedPair(std::int64_t outgoing, std::int64_t attempts, std::int64_t state) {
    // Received rows such as v1 and r1 are never dispatched, so (0, 2) is their one valid pair; for
    // an outgoing row the same pair is refused below.
    if (outgoing == 0) return attempts == 0 && state == 2;
    if (attempts < 0 || attempts > 8) return false;
    switch (state) {
        case 0: return attempts == 0;
        // Seven attempts may still stand as sent: (7, 1) passes, (8, 1) does not.
        case 1: return attempts >= 1 && attempts <= 7;
        case 2:
        case 3:
        case 5: return attempts >= 1;
        // A part cancelled before its first dispatch fails with 0 attempts, so any count within 0
        // to 8 is possible here.
        case 4: return true;
        default: return false;
    }
}

// Opens the file without the store or the service, so that the rows are judged as the kill left
// them and not after some step of the store.
void expectWhole(const std::filesystem::path& folder) {
    auto database = SqlDatabase::open((folder / "history.db").string());
    database->execute("PRAGMA cipher_log_level = NONE");
    // The key must be set before the first read, as the pages cannot be decrypted without it.
    database->applyKey(killHistoryKey());
    ulvox::test::expectSoundAfterKill(*database);
    auto parts = database->prepare("SELECT message_id, outgoing, attempts, state FROM bitchat_private_messages");
    while (parts.step()) {
        EXPECT_TRUE(allowedPair(parts.integer(1), parts.integer(2), parts.integer(3)))
            << parts.text(0) << ": attempts " << parts.integer(2) << ", state " << parts.integer(3);
    }
    auto media = database->prepare("SELECT message_id, byte_length, digest, bytes FROM bitchat_media");
    while (media.step()) {
        const Bytes bytes = media.blob(3);
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), media.integer(1)) << media.text(0);
        EXPECT_EQ(hexEncode(crypto::sha256(bytes)), media.text(2)) << media.text(0);
    }
    // A medium never stands without its message row, nor a file row
    // without its medium.
    auto orphans = database->prepare(
        "SELECT count(*) FROM bitchat_media d WHERE NOT EXISTS (SELECT 1 FROM bitchat_private_messages m WHERE "
        "m.message_id = d.message_id AND m.outgoing = d.outgoing AND m.message_type = d.kind)");
    // A count without grouping yields exactly one row, so the result of step needs no test.
    orphans.step();
    EXPECT_EQ(orphans.integer(0), 0);
    auto bare = database->prepare(
        "SELECT count(*) FROM bitchat_private_messages m WHERE m.message_type <> 0 AND NOT EXISTS (SELECT 1 FROM "
        "bitchat_media d WHERE m.message_id = d.message_id AND m.outgoing = d.outgoing)");
    bare.step();
    EXPECT_EQ(bare.integer(0), 0);
}

TEST(BitchatHistoryKillTest, AWriterKilledAtAnyStatementLeavesWholeRowsInStatesTheRulesAllow) {
    if (!ulvox::test::inFreshKillProcess("BitchatHistoryKillTest.*")) return;
    ulvox::test::TemporaryFolder folders;
    std::set<std::int64_t> whole;
    ulvox::test::KillPointRun outcome;
    // Point 0 kills nothing: this run goes to its end, proves the checks on an undisturbed history
    // and counts the points the loop below spreads over.
    ASSERT_NO_FATAL_FAILURE(ulvox::test::runToKillPoint(
        0, [&](int channel) { writeUntilKilled(folders.path() / "whole", channel); },
        [&](std::int64_t word) { whole.insert(word); }, outcome));
    ASSERT_FALSE(outcome.killed);
    ASSERT_GT(outcome.points, 10);
    EXPECT_EQ(whole, (std::set<std::int64_t>{opened, finished}));
    expectWhole(folders.path() / "whole");
    // About thirty kill points spread over the run, the first and last
    // among them.
    const std::int64_t stride = std::max<std::int64_t>(1, outcome.points / 30);
    // With 90 points the stride is 3; with 25 the division gives 0 and the floor of 1 tries each
    // point. Without the floor the loop would never advance.
    for (std::int64_t point = 1; point <= outcome.points; point += stride) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        // A folder for each point, so no child starts from rows that an earlier one left.
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::set<std::int64_t> reports;
        ulvox::test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(ulvox::test::runToKillPoint(
            point, [&](int channel) { writeUntilKilled(folder, channel); },
            [&](std::int64_t word) { reports.insert(word); }, killed));
        // The child repeats the counted traffic, so a point within the count must be reached. Only
        // the opened report is required, as the finished one comes after the last kill point.
        EXPECT_TRUE(killed.killed);
        ASSERT_TRUE(reports.contains(opened));
        expectWhole(folder);
    }
}

}  // namespace
}  // namespace ulvox::bitchat

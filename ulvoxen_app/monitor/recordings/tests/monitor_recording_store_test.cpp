// The recording store over the real catalogue (SQLCipher history) and the
// real recording folders, with an inspector that measures the file: a
// recording from preparation to ready, the one-use rule, the partials an
// earlier run left, the erasure guard, removal, reads and the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_store_fixture.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;
using test::expectTaskError;
using test::runTask;

// Adds nothing to the shared fixture, which supplies store(), recording(), readyRecording() and
// the m_ members used below. gtest builds a new fixture object for each test.
class MonitorRecordingStoreTest : public test::RecordingStoreFixture {};

TEST_F(MonitorRecordingStoreTest, ACompletedRecordingIsReadyWithItsProofAndDurationRoundedUp) {
    struct Case {
        std::int64_t durationUs;
        std::int64_t durationMs;
    };
    // Any started millisecond counts as a whole one: 1'500'000 µs is exactly 1500 ms, 1'500'001 µs
    // becomes 1501, and 1 µs becomes 1. Plain integer division would give 1500 and 0 for the last
    // two.
    for (const Case c : {Case{1'500'000, 1500}, Case{1'500'001, 1501}, Case{1, 1}}) {
        // Called for its effect alone, ahead of the first use of m_inspector in the test; keep
        // this order.
        store();
        m_inspector->durationUs = c.durationUs;
        // The duration is also the pattern's second argument, so the rounds do not all ask for the
        // same bytes and a digest carried over from an earlier round would show.
        const Bytes content = test::patterned(4000, static_cast<std::uint32_t>(c.durationUs));
        const MonitorRecording ready = readyRecording(content);
        EXPECT_EQ(ready.state(), MonitorRecordingState::ready);
        EXPECT_EQ(ready.bytes(), 4000);
        EXPECT_EQ(ready.durationMs(), c.durationMs);
        EXPECT_EQ(ready.sha256(), test::sha256Hex(content));
        // Completion gives the lease back. A completion that fails keeps it, as the test with the
        // wrong length shows.
        EXPECT_EQ(store().liveLeases(), 0u);
        // Without a vault nothing is sealed: the plain recording stays alone.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directoryOf(ready.id()))) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator promises no order, so the names are sorted before they are compared
        // with a fixed list.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".owner", "audio.m4a"}));
        // Each round removes its own recording, which is what lets the count after the loop be
        // zero.
        runTask(store().remove(ready));
    }
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(MonitorRecordingStoreTest, OneRecordingUseAtATime) {
    const MonitorRecording ready = readyRecording(test::patterned(2000));
    auto read = runTask(store().openRead(ready, hook()));
    EXPECT_EQ(fs::file_size(read->file()), 2000u);
    // Counted before the refused prepare, so the comparison after it proves that a refusal
    // reserves no row in the catalogue.
    const auto rows = rowCount();
    expectTaskError<StateError>(store().prepare(MonitorRecordingKind::audio, "monitor", {}),
                                "Another recording use remains owned");
    EXPECT_EQ(rowCount(), rows);
    runTask(read->close());
    EXPECT_FALSE(read->current());
    // Closing must also make the store forget the read, or the capture started next would be
    // refused as a second use.
    EXPECT_EQ(store().openedRead(), nullptr);

    // A recording cut short stays pending and no longer holds the use; its
    // completion must wait until the read beside it is closed.
    auto lease = recording(test::patterned(100));
    // The rule holds in the other direction too: a capture in progress refuses a read, just as the
    // open read refused a capture above.
    expectTaskError<StateError>(store().openRead(ready, hook()), "Another recording use remains owned");
    runTask(store().releaseClosedPartial(lease));
    ASSERT_TRUE(lease->recording());
    EXPECT_EQ(lease->recording()->state(), MonitorRecordingState::pending);
    // The entry is still pending, but the length of its closed file is now known. Pending alone
    // therefore does not mean that a recorder is still writing.
    EXPECT_EQ(lease->recording()->closedBytes(), 100);
    auto again = runTask(store().openRead(ready, hook()));
    expectTaskError<StateError>(store().complete(lease), "Another recording use remains owned");
    // The refused completion changed nothing, so the same lease can be completed once the read is
    // closed, as the last line does.
    EXPECT_EQ(lease->recording()->state(), MonitorRecordingState::pending);
    runTask(again->close());
    EXPECT_EQ(runTask(store().complete(lease)).state(), MonitorRecordingState::ready);
}

TEST_F(MonitorRecordingStoreTest, AMeasuredLengthOtherThanTheInspectorsLeavesAClosedPartial) {
    store();
    // Makes the inspector's length disagree with the 300 bytes written. Completion compares the
    // two and must not mark the entry ready.
    m_inspector->extraBytes = 1;
    auto lease = recording(test::patterned(300));
    expectTaskError<StateError>(store().complete(lease), "Recording changed during finalization");
    const auto found = runTask(catalog()->find(lease->recording()->id()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state(), MonitorRecordingState::pending);
    // The closed length kept is that of the file, 300, and not the one the inspector gave.
    EXPECT_EQ(found->closedBytes(), 300);
    // After a failed completion the caller still owns the lease and has to end it; here discard
    // does so and takes the row and the folder with it.
    EXPECT_EQ(store().liveLeases(), 1u);
    runTask(store().discard(lease));
    EXPECT_EQ(rowCount(), 0);
    EXPECT_FALSE(fs::exists(directoryOf(found->id())));
}

TEST_F(MonitorRecordingStoreTest, AnEarlierRunsPendingEntryGetsItsClosedLengthBeforeTheNextAllocation) {
    std::string interrupted;
    {
        // An earlier run: the catalogue reserved, the recorder wrote 700
        // bytes, and the process ended without recording the length.
        auto earlierCatalog = catalog();
        // The catalogue and the files are used directly, without a store, so nothing finishes the
        // recording. Both objects are gone at the end of the block, before this test first calls
        // store().
        auto earlierFiles = files();
        const MonitorRecording pending = runTask(earlierCatalog->allocate(
            [] { return true; }, test::recordingTime(1'714'557'000'000'000), MonitorRecordingKind::audio, "monitor"));
        auto output = runTask(earlierFiles->prepare(pending, [] { return true; }));
        // No confirmNativeClosed() follows this write, and no length goes to the catalogue: the
        // 700 bytes are known only from the file itself.
        test::writeWholeFile(output->claimNativeOutput(), test::patterned(700));
        interrupted = pending.id();
    }
    // Preparing settles what was left behind before it reserves. The old entry then counts against
    // the budget with its 700 bytes, not with the larger amount once reserved for it.
    auto lease = runTask(store().prepare(MonitorRecordingKind::audio, "monitor", {}));
    const auto earlier = runTask(catalog()->find(interrupted));
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->closedBytes(), 700);
    // The new reservation is what the budget has left after those 700.
    EXPECT_EQ(lease->recording()->reservedBytes(), kMonitorRecordingBudget - 700);
    runTask(store().discard(lease));
    // Discarding ends only the new recording. The earlier partial keeps its row and is not cleaned
    // away as a leftover.
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(MonitorRecordingStoreTest, AFileChangedOnDiskFailsTheReadAtTheDigest) {
    const Bytes content = test::patterned(1500);
    const MonitorRecording ready = readyRecording(content);
    Bytes changed = content;
    // One flipped bit leaves the length at 1500, so a check of the size alone would pass and only
    // the digest can tell the difference.
    changed[700] ^= 0x01;
    test::writeWholeFile((directoryOf(ready.id()) / "audio.m4a").string(), changed);
    expectTaskError<StateError>(store().openRead(ready, hook()), "Recording integrity unavailable");
    // A failed open must leave no read behind, since a read that is still owned blocks every other
    // use of the store.
    EXPECT_EQ(store().openedRead(), nullptr);
}

TEST_F(MonitorRecordingStoreTest, PreviewAndKeepingFollowTheEntrysState) {
    auto lease = recording(test::patterned(100));
    // Keeping a partial gives up the lease but not the entry, which is why the catalogue can still
    // find it on the next lines.
    runTask(store().keepClosedPartial(lease));
    EXPECT_EQ(store().liveLeases(), 0u);
    const MonitorRecording partial = *runTask(catalog()->find(lease->recording()->id()));
    expectTaskError<StateError>(store().openRead(partial, hook()), "Recording cannot be previewed");
    // Only the validated entry may move on: ready becomes retained below, while a pending one is
    // refused even though its file is closed.
    expectTaskError<StateError>(store().keep(partial), "Only validated closed recordings can be kept");
    const MonitorRecording ready = readyRecording(test::patterned(200));
    EXPECT_EQ(runTask(store().keep(ready)).state(), MonitorRecordingState::retained);
}

TEST_F(MonitorRecordingStoreTest, RemovalJoinsARunningOneAndDiscardsACapture) {
    const MonitorRecording ready = readyRecording(test::patterned(200));
    // The removal is started but not awaited, so the calls that follow meet it while it is still
    // running.
    auto first = SharedResult<void>::fromTask(store().remove(ready));
    expectTaskError<StateError>(store().keep(ready), "Recording removal remains owned");
    // Unlike keep, a second removal of the same recording is not refused: it ends without error
    // together with the first.
    auto second = SharedResult<void>::fromTask(store().remove(ready));
    runTask(test::awaitResult(first));
    runTask(test::awaitResult(second));
    EXPECT_FALSE(fs::exists(directoryOf(ready.id())));
    runTask(store().remove(ready));  // finds nothing and changes nothing

    auto lease = recording(test::patterned(50));
    // Removing an entry that is still being captured ends the capture as well: the lease is
    // retired and no separate discard is needed.
    runTask(store().remove(*lease->recording()));
    EXPECT_TRUE(lease->isRetired());
    EXPECT_EQ(store().liveLeases(), 0u);
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(MonitorRecordingStoreTest, TheErasureGuardRemovesRecordingsBeforeAnyMessage) {
    struct Case {
        const char* name;
        MessageHistoryScope scope;
        bool undecodableRow;
        const char* error;  // none: the erasure runs
        // Covers two of the three recordings in each round, the ready one and the capture in
        // progress, since both have the monitored peer.
        bool monitorErased;
        bool otherErased;
    };
    // The two names of a conversation may come in either order, as the second case shows. A single
    // message leaves recordings alone, even when it belongs to the monitored peer.
    const std::vector<Case> cases = {
        {"the conversation with the monitored peer", MessageHistoryScope::privateConversation("me", "monitor"), false,
         nullptr, true, false},
        {"another conversation", MessageHistoryScope::privateConversation("other", "me"), false, nullptr, false, true},
        {"one message", MessageHistoryScope::message("m1", "me", "monitor"), false, nullptr, false, false},
        {"all private history", MessageHistoryScope::allHistory(), false, nullptr, true, true},
        {"all private history with an undecodable row", MessageHistoryScope::allHistory(), true,
         "Unreadable recordings retained", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorRecording kept = readyRecording(test::patterned(100), "monitor");
        const MonitorRecording other = readyRecording(test::patterned(100), "other");
        auto lease = recording(test::patterned(60), "monitor");
        const std::string capture = lease->recording()->id();
        // The row is written with plain SQL because its data, a lone opening brace, is not valid
        // JSON. The guard cannot tell whose recording it is, so erasing all history is refused.
        if (c.undecodableRow) {
            m_database->database()
                .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(catalog()->nameSpace(), SqlValue(std::string("ZZZZZZZZZZZZZZZZZZZZZZZZ")),
                         SqlValue(std::string("{")), SqlValue(std::int64_t{1}))
                .run();
        }
        bool erased = false;
        // Starts at a value no count can give. The callback fills it in, so the checks see the
        // state at the moment message erasure begins, not the state after the run.
        std::int64_t rowsAtErasure = -1;
        bool captureOnDisk = true;
        auto erase = [&]() -> QCoro::Task<void> {
            erased = true;
            rowsAtErasure = rowCount();
            captureOnDisk = fs::exists(directoryOf(capture));
            co_return;
        };
        if (c.error) {
            expectTaskError<StateError>(m_guards.run(c.scope, erase), c.error);
            EXPECT_FALSE(erased);
        } else {
            runTask(m_guards.run(c.scope, erase));
            ASSERT_TRUE(erased);
            // Three rows exist before each run. Erasing the monitored peer leaves 3 - 2 = 1, the
            // other peer 3 - 1 = 2, all history 0, and one message all 3.
            EXPECT_EQ(rowsAtErasure, 3 - (c.monitorErased ? 2 : 0) - (c.otherErased ? 1 : 0));
            EXPECT_EQ(captureOnDisk, !c.monitorErased);
            EXPECT_EQ(lease->isRetired(), c.monitorErased);
            EXPECT_EQ(fs::exists(directoryOf(kept.id())), !c.monitorErased);
            EXPECT_EQ(fs::exists(directoryOf(other.id())), !c.otherErased);
        }
        // Clean the slate for the next case.
        m_database->database().prepare("DELETE FROM feature_records WHERE id = 'ZZZZZZZZZZZZZZZZZZZZZZZZ'").run();
        // The guard has already retired the lease where it erased the monitored peer, so only a
        // lease that is still live is discarded.
        if (!lease->isRetired()) runTask(store().discard(lease));
        // Needs no such condition: removing a recording that is already gone finds nothing and
        // succeeds.
        for (const auto& left : {kept, other}) runTask(store().remove(left));
        EXPECT_EQ(store().liveLeases(), 0u);
        EXPECT_EQ(rowCount(), 0);
    }
}

TEST_F(MonitorRecordingStoreTest, ClosingStopsARecordingAndRecordsItsClosedLength) {
    auto lease = recording(test::patterned(333));
    const std::string id = lease->recording()->id();
    runTask(store().onClose());
    EXPECT_TRUE(m_inspector->closed);
    // The store goes before the lookup, so what is checked is the row that closing wrote and not
    // anything the store still holds.
    m_store.reset();
    const auto found = runTask(catalog()->find(id, true));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state(), MonitorRecordingState::pending);
    EXPECT_EQ(found->closedBytes(), 333);
}

TEST_F(MonitorRecordingStoreTest, AfterTheAccountChangesNewWorkIsRefusedButCleanUpRuns) {
    const MonitorRecording ready = readyRecording(test::patterned(90));
    auto lease = recording(test::patterned(80));
    m_current = false;
    // Initializing answers false for a retired account, while the calls below fail with an error.
    EXPECT_FALSE(runTask(store().initialize()));
    expectTaskError<StateError>(store().prepare(MonitorRecordingKind::audio, "monitor", {}),
                                "Recording storage retired");
    expectTaskError<StateError>(store().openRead(ready, hook()), "Recording storage retired");
    expectTaskError<StateError>(store().recentPage(std::nullopt), "Recording account retired");
    // A lease taken before the change can still be discarded, so a capture does not stay behind.
    // The one row left is the ready recording, whose removal is refused below.
    runTask(store().discard(lease));
    EXPECT_EQ(rowCount(), 1);
    expectTaskError<StateError>(store().remove(ready), "Recording storage retired");
}

TEST_F(MonitorRecordingStoreTest, TheRecentPageHidesPeersBeingErased) {
    readyRecording(test::patterned(100), "monitor");
    readyRecording(test::patterned(100), "other");
    std::vector<std::string> peers;
    // The page is asked for inside the callback, while the erasure is still running. The check in
    // it is an EXPECT because the ASSERT macros use a plain return, which a coroutine does not
    // allow.
    auto erase = [&]() -> QCoro::Task<void> {
        const MonitorRecordingPage page = co_await store().recentPage(std::nullopt);
        for (const auto& shown : page.recordings) peers.push_back(shown.peer());
        EXPECT_EQ(page.unreadable, 0);
    };
    // The guard removed the erased peer's rows already; the page shows the rest.
    runTask(m_guards.run(MessageHistoryScope::privateConversation("me", "monitor"), erase));
    EXPECT_EQ(peers, std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace ulvox

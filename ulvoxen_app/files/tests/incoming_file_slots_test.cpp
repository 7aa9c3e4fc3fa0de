// Incoming file slots: two files at a time, leases that lapse after 90
// seconds without new bytes (or that lie in the future), the eviction of a
// public voice post and of an older file of the same sender, large files that
// hold a slot through their row, and the 64 MiB chunk budget. A refused claim
// loses nothing already received.
#include "ulvoxen_app/files/transfer/incoming/incoming_file_slots.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/files/tests/incoming_file_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kAlice = "device-alice";
constexpr const char* kBob = "device-bob";
constexpr const char* kCarol = "device-carol";
constexpr const char* kFull = "Incoming file capacity reached";
constexpr std::int64_t kSlotFileSize = 2 * test::kChunk;

class IncomingFileSlotsTest : public test::IncomingFileTest {
protected:
    void expectFull(const std::function<void()>& body) { test::expectError<IncomingFileCapacityReached>(body, kFull); }

    const Bytes m_content = test::fileContent(kSlotFileSize);
};

TEST_F(IncomingFileSlotsTest, ALeaseLapsesNinetySecondsAfterItsLastClaim) {
    create("a", kAlice, kSlotFileSize);
    EXPECT_EQ(active(), std::set<std::string>{"a"});
    advance(seconds(90) - milliseconds(1));
    EXPECT_EQ(active(), std::set<std::string>{"a"});
    advance(milliseconds(1));
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(leaseIds().empty());
    EXPECT_EQ(rowIds(), std::set<std::string>{"a"});  // the row stays
}

TEST_F(IncomingFileSlotsTest, ALeaseFromTheFutureOrWithoutARowIsDeleted) {
    create("a", kAlice, kSlotFileSize);
    create("b", kBob, kSlotFileSize);
    m_service->database()
        .prepare("UPDATE feature_records SET updated = ?1 WHERE namespace = 'private_file_slots' AND id = 'a'")
        .bind(1, epochMs(fileNow()) + 1)
        .run();
    m_service->database().execute("DELETE FROM incoming_files WHERE id = 'b'");
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(leaseIds().empty());
}

TEST_F(IncomingFileSlotsTest, AThirdFileWaitsUntilASlotIsFree) {
    create("a", kAlice, kSlotFileSize);
    advance(seconds(30));
    create("b", kBob, kSlotFileSize);
    expectFull([&] { create("c", kCarol, kSlotFileSize); });
    EXPECT_EQ(rowIds(), (std::set<std::string>{"a", "b"}));
    advance(seconds(60));  // a's lease lapses
    create("c", kCarol, kSlotFileSize);
    EXPECT_EQ(active(), (std::set<std::string>{"b", "c"}));
}

TEST_F(IncomingFileSlotsTest, APublicVoicePostGivesWayToAnyOtherScope) {
    create("voice-1", kCarol, kSlotFileSize, IncomingFileDomain::public_);
    advance(seconds(1));
    create("voice-2", kCarol, kSlotFileSize, IncomingFileDomain::public_);
    advance(seconds(1));
    persist("voice-1", kCarol, {test::chunkOf(m_content, 0)}, IncomingFileDomain::public_);  // renews voice-1
    create("a", kAlice, kSlotFileSize);
    // The oldest public lease went: voice-2's, as voice-1 was renewed.
    EXPECT_EQ(active(), (std::set<std::string>{"voice-1", "a"}));
    // An evicted file keeps its row and must claim again.
    EXPECT_TRUE(rowIds().contains("voice-2"));
    expectFull([&] { persist("voice-2", kCarol, {test::chunkOf(m_content, 0)}, IncomingFileDomain::public_); });
    create("g", kBob, kSlotFileSize, IncomingFileDomain::group);
    EXPECT_EQ(active(), (std::set<std::string>{"a", "g"}));
    EXPECT_EQ(chunkOffsets("voice-1"), std::vector<std::int64_t>{0});
}

TEST_F(IncomingFileSlotsTest, APublicVoicePostDoesNotEvictAnother) {
    create("voice-1", kCarol, kSlotFileSize, IncomingFileDomain::public_);
    create("a", kAlice, kSlotFileSize);
    expectFull([&] { create("voice-2", kBob, kSlotFileSize, IncomingFileDomain::public_); });
    EXPECT_EQ(active(), (std::set<std::string>{"voice-1", "a"}));
}

TEST_F(IncomingFileSlotsTest, ANewFileOfASenderEvictsItsOlderFileOnly) {
    create("a1", kAlice, kSlotFileSize);
    advance(seconds(1));
    create("a2", kAlice, kSlotFileSize);
    advance(seconds(1));
    create("a3", kAlice, kSlotFileSize);
    EXPECT_EQ(active(), (std::set<std::string>{"a2", "a3"}));
    expectFull([&] { create("b1", kBob, kSlotFileSize); });
    // The same sender in another scope is another sender.
    expectFull([&] { create("g1", kAlice, kSlotFileSize, IncomingFileDomain::group); });
    EXPECT_EQ(rowIds(), (std::set<std::string>{"a1", "a2", "a3"}));
}

TEST_F(IncomingFileSlotsTest, TwoLargeFilesHoldBothSlotsForAsLongAsTheirRowsExist) {
    create("large-1", kAlice, test::kLargeFileBytes);
    create("large-2", kAlice, test::kLargeFileBytes);
    // A large file never gives way to a newer file of its sender.
    expectFull([&] { create("a", kAlice, kSlotFileSize); });
    advance(seconds(3600));
    EXPECT_EQ(active(), (std::set<std::string>{"large-1", "large-2"}));
    expectFull([&] { create("a", kAlice, kSlotFileSize); });
    m_service->database().execute("DELETE FROM incoming_files WHERE id = 'large-1'");
    create("a", kAlice, kSlotFileSize);
    EXPECT_EQ(active(), (std::set<std::string>{"large-2", "a"}));
}

TEST_F(IncomingFileSlotsTest, OnlyNewBytesRenewALease) {
    create("a", kAlice, kSlotFileSize);
    const auto created = leaseTime("a");
    advance(seconds(60));
    persist("a", kAlice, {test::chunkOf(m_content, 0)});
    EXPECT_EQ(leaseTime("a"), epochMs(fileNow()));
    const auto renewed = leaseTime("a");
    EXPECT_NE(renewed, created);
    advance(seconds(60));
    persist("a", kAlice, {test::chunkOf(m_content, 0)});  // a repeat
    claim("a");                                           // a claim without progress
    EXPECT_EQ(leaseTime("a"), renewed);
    persist("a", kAlice, {test::chunkOf(m_content, 0), test::chunkOf(m_content, 6144)});
    EXPECT_EQ(leaseTime("a"), epochMs(fileNow()));
    IncomingFileClaim progress;
    progress.progress = true;
    advance(seconds(1));
    claim("a", progress);
    EXPECT_EQ(leaseTime("a"), epochMs(fileNow()));
}

TEST_F(IncomingFileSlotsTest, ClaimAnswersTheFilesHoldingASlot) {
    create("a", kAlice, kSlotFileSize);
    create("large", kBob, test::kLargeFileBytes);
    EXPECT_EQ(claim("a"), (std::set<std::string>{"a", "large"}));
    advance(seconds(90));
    // A file whose lease lapsed may claim again while a slot is free.
    EXPECT_EQ(claim("a"), (std::set<std::string>{"a", "large"}));
}

TEST_F(IncomingFileSlotsTest, TheChunkBudgetCountsChunksAndTheShortLastOnes) {
    EXPECT_EQ(transact([](SqlTransaction& transaction) { return IncomingFileSlots::heldChunkBytes(transaction); }), 0);
    create("a", kAlice, 100);
    persist("a", kAlice, {test::chunkOf(test::fileContent(100), 0)});
    fillChunkRows(3);
    EXPECT_EQ(transact([](SqlTransaction& transaction) { return IncomingFileSlots::heldChunkBytes(transaction); }),
              3 * test::kChunk + 100);
}

TEST_F(IncomingFileSlotsTest, AChunkBeyondSixtyFourMebibytesIsRefusedAndNothingOfItsBatchLands) {
    // 10921 chunk rows hold 67,098,624 bytes: 10,240 short of the budget.
    constexpr std::int64_t kSize2 = test::kChunk + 4096;
    const Bytes content = test::fileContent(kSize2);
    struct Case {
        std::int64_t filler;
        bool stored;
    };
    const Case cases[] = {{10921, true}, {10922, false}};
    for (const auto& [filler, stored] : cases) {
        SCOPED_TRACE(filler);
        m_service->database().execute("DELETE FROM incoming_chunks");
        m_service->database().execute("DELETE FROM incoming_files");
        fillChunkRows(filler);
        create("a", kAlice, kSize2);
        const std::function<void()> store = [&] {
            persist("a", kAlice, {test::chunkOf(content, 0), test::chunkOf(content, test::kChunk)});
        };
        if (stored) {
            store();
            EXPECT_EQ(chunkOffsets("a"), (std::vector<std::int64_t>{0, test::kChunk}));
        } else {
            expectFull(store);
            EXPECT_TRUE(chunkOffsets("a").empty());
            EXPECT_EQ(chunkCount(), filler);
        }
        // A repeat brings no new bytes and passes whatever the budget.
        if (stored) store();
    }
}

TEST_F(IncomingFileSlotsTest, ARefusedClaimLosesNothingAlreadyReceived) {
    create("c", kCarol, kSlotFileSize);
    persist("c", kCarol, {test::chunkOf(m_content, 0)});
    advance(seconds(90));
    create("a", kAlice, kSlotFileSize);
    create("b", kBob, kSlotFileSize);
    persist("a", kAlice, {test::chunkOf(m_content, 0)});
    expectFull([&] { persist("c", kCarol, {test::chunkOf(m_content, 6144)}); });
    EXPECT_EQ(chunkOffsets("c"), std::vector<std::int64_t>{0});
    EXPECT_EQ(chunkOffsets("a"), std::vector<std::int64_t>{0});
    EXPECT_EQ(rowIds(), (std::set<std::string>{"a", "b", "c"}));
    advance(seconds(90));
    persist("c", kCarol, {test::chunkOf(m_content, 6144)});
    EXPECT_EQ(chunkOffsets("c"), (std::vector<std::int64_t>{0, 6144}));
}

}  // namespace
}  // namespace ulvox

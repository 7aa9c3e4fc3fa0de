// Disk transfers at both ends: segments gathered into whole blocks that are
// written, flushed and persisted before the inventory holds them, resuming
// from a persisted inventory, the final digest check, and the block sender
// with its commit works, activity checks and progress.
#include "ulvoxen_app/files/transfer/incoming/segmented_file_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <ranges>
#include <vector>

#include "ulvoxen_app/files/tests/transfer_test_support.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::MemoryPartial;

// 306 blocks of 131072 bytes, the last of 23040 bytes: a whole segment and
// one of 6656 bytes.
constexpr std::int64_t kAssemblySize = 40'000'000;
// Eight segments of 16384 bytes. Tests below rely on this count, for example 16 segments for two
// blocks.
constexpr std::int64_t kAssemblyBlock = 131072;
// 305 * 131072 = 39,976,960, which leaves 40,000,000 - 39,976,960 = 23040 bytes for this block.
constexpr std::int64_t kAssemblyLastBlock = 305 * kAssemblyBlock;
constexpr std::int64_t kAssemblySegment = kDiskSegmentBytes;

// The block is given by its byte offset and not by its index. Block 131072 gives 131072, 147456
// and so on up to 245760. A vector lets the tests shuffle, reverse and index the offsets.
std::vector<std::int64_t> segmentsOfAssemblyBlock(const FileTransferLayout& layout, std::int64_t block) {
    std::vector<std::int64_t> offsets;
    for (const auto offset : layout.segmentsIn(block)) offsets.push_back(offset);
    return offsets;
}

// Both the receiving and the sending tests build on this fixture, so they share one file content,
// one hash and one layout.
class TransferTest : public test::AsyncTest {
protected:
    // One pattern for the whole suite: 40 MB are made once.
    static const Bytes& content() {
        static const Bytes bytes = test::patterned(static_cast<std::size_t>(kAssemblySize), 3);
        return bytes;
    }
    static const std::string& hash() {
        static const std::string digest = test::sha256Hex(content());
        return digest;
    }
    // The end is exclusive, and both ends have to lie within the content, since the iterators are
    // not checked.
    static Bytes slice(std::int64_t start, std::int64_t end) {
        return Bytes(content().begin() + start, content().begin() + end);
    }
    // The last segment is cut at the end of the file: from 39,993,344 there are 6656 bytes left
    // instead of 16384.
    static Bytes segment(std::int64_t offset) {
        return slice(offset, std::min(offset + kAssemblySegment, kAssemblySize));
    }

    // For assemblers whose progress the test does not follow.
    static SegmentedFileAssembler::Persist ignoreProgress() {
        return [](FileChunkInventory) -> QCoro::Task<void> { co_return; };
    }

    // Takes byte offsets of whole blocks. Two inventories compare equal when they hold the same
    // blocks, which lets the tests state an expected inventory directly.
    FileChunkInventory inventoryOf(std::vector<std::int64_t> blocks) const {
        return FileChunkInventory::fromOffsets(hash(), blocks, kAssemblySize, {.blockBytes = kAssemblyBlock});
    }

    const FileTransferLayout m_layout{kAssemblySize};
};

// The fixture plays the storage around the assembler: a partial file in memory that logs its
// operations, and a persist function that logs into the same list, so the order across both can be
// checked.
class SegmentedFileAssemblerTest : public TransferTest {
protected:
    // Without an argument the assembler starts with no blocks held. Each call uses the current
    // m_partial, so a second assembler can continue on the bytes of the first, as after a restart.
    std::unique_ptr<SegmentedFileAssembler> make(std::optional<FileChunkInventory> inventory = std::nullopt) {
        auto persist = [this](FileChunkInventory next) { return persistInventory(std::move(next)); };
        return std::make_unique<SegmentedFileAssembler>(persist, hash(), inventory.value_or(inventoryOf({})), m_layout,
                                                        m_partial);
    }

    // The event is logged first, then the gate is awaited, then the failure is raised. A failed
    // persist therefore shows among the events but adds nothing to m_persisted.
    QCoro::Task<void> persistInventory(FileChunkInventory next) {
        m_partial->events.emplace_back("persist");
        if (m_persistGate) {
            // The copy shares its state with the member, so completing the member lets this
            // coroutine go on.
            const auto gate = *m_persistGate;
            co_await gate;
        }
        if (m_failPersist) throw StateError("Progress not saved");
        m_persisted.push_back(std::move(next));
    }

    // Adds the segments one after the other, so the commit of the block has ended when this
    // returns.
    void addBlock(SegmentedFileAssembler& assembler, std::int64_t block) {
        for (const auto offset : segmentsOfAssemblyBlock(m_layout, block)) run(assembler.add(offset, segment(offset)));
    }

    std::shared_ptr<MemoryPartial> m_partial = std::make_shared<MemoryPartial>(kAssemblySize);
    std::vector<FileChunkInventory> m_persisted;
    std::optional<SharedResult<void>> m_persistGate;
    bool m_failPersist = false;
};

// One inventory has no block size and another file size, one is a byte longer, one has another
// hash. The constructor refuses each, so no assembler exists over an inventory that describes
// another file.
TEST_F(SegmentedFileAssemblerTest, InventoryMustBeOfTheLayoutAndHash) {
    const auto chunked = FileChunkInventory::fromOffsets(hash(), {}, kMaxMemoryTransferBytes);
    const auto otherSize =
        FileChunkInventory::fromOffsets(hash(), {}, kAssemblySize + 1, {.blockBytes = kAssemblyBlock});
    const auto otherHash =
        FileChunkInventory::fromOffsets(std::string(64, '0'), {}, kAssemblySize, {.blockBytes = kAssemblyBlock});
    for (const auto& inventory : {chunked, otherSize, otherHash}) {
        test::expectError<FormatError>([&] { make(inventory); }, "Conflicting disk inventory");
    }
}

TEST_F(SegmentedFileAssemblerTest, RefusesSegmentsOutsideTheFileOrOfTheWrongLength) {
    auto assembler = make();
    struct Case {
        std::int64_t offset;
        std::int64_t length;
    };
    // The third offset is 40,000,000 - 6656 + 16384 = 40,009,728. The last segment must have
    // exactly 6656 bytes, so both a full 16384 and 6655 are wrong.
    const Case cases[] = {
        {-kAssemblySegment, kAssemblySegment},  // before the file
        {100, kAssemblySegment},                // off a segment boundary
        {kAssemblySize - kAssemblySize % kAssemblySegment + kAssemblySegment,
         kAssemblySegment},                        // a boundary past the end
        {0, kAssemblySegment - 1},                 // a short inner segment
        {0, kAssemblySegment + 1},                 // a long one
        {kAssemblySize - 6656, kAssemblySegment},  // a last segment given a full length
        {kAssemblySize - 6656, 6655},
    };
    for (const auto& c : cases) {
        expectTaskError<FormatError>(assembler->add(c.offset, Bytes(static_cast<std::size_t>(c.length))),
                                     "Invalid disk segment");
    }
    // A refused segment does not open a pending block, so bad input cannot use up the room for
    // pending ones.
    EXPECT_EQ(assembler->pendingBlockCount(), 0u);
    EXPECT_TRUE(m_partial->events.empty());
}

// The order matters after a crash: an inventory persisted before the flush could claim a block
// whose bytes never reached the disk.
TEST_F(SegmentedFileAssemblerTest, AWholeBlockIsWrittenFlushedAndPersistedBeforeItCounts) {
    auto assembler = make();
    const auto segments = segmentsOfAssemblyBlock(m_layout, kAssemblyBlock);
    // Seven of the eight segments. They stay in memory: nothing is written and no byte counts as
    // committed.
    for (std::size_t index = 0; index + 1 < segments.size(); ++index) {
        run(assembler->add(segments[index], segment(segments[index])));
    }
    EXPECT_TRUE(m_partial->events.empty());
    EXPECT_EQ(assembler->pendingBlockCount(), 1u);
    EXPECT_EQ(assembler->committedBytes(), 0);

    run(assembler->add(segments.back(), segment(segments.back())));
    // The block goes out as one write of 131072 bytes at its offset, not as eight small ones.
    EXPECT_EQ(m_partial->events, (std::vector<std::string>{"write 131072 131072", "flush", "persist"}));
    ASSERT_EQ(m_persisted.size(), 1u);
    EXPECT_EQ(m_persisted[0], inventoryOf({kAssemblyBlock}));
    EXPECT_EQ(assembler->inventory(), inventoryOf({kAssemblyBlock}));
    EXPECT_EQ(assembler->pendingBlockCount(), 0u);
    EXPECT_EQ(assembler->committedBytes(), kAssemblyBlock);
    EXPECT_EQ(Bytes(m_partial->content.begin() + kAssemblyBlock, m_partial->content.begin() + 2 * kAssemblyBlock),
              slice(kAssemblyBlock, 2 * kAssemblyBlock));

    // The inventory keeps earlier blocks when it grows, and only grows.
    addBlock(*assembler, 0);
    // Block 0 was finished second, yet the inventory equals one built in ascending order, so the
    // order of arrival leaves no trace.
    EXPECT_EQ(m_persisted.back(), inventoryOf({0, kAssemblyBlock}));
    EXPECT_EQ(assembler->committedBytes(), 2 * kAssemblyBlock);
}

// A late repeat for a block that the inventory holds is dropped without an error, before it is
// buffered. Otherwise it would open a pending block that might not fill up again.
TEST_F(SegmentedFileAssemblerTest, ASegmentOfAHeldBlockTouchesNothing) {
    auto assembler = make(inventoryOf({0}));
    run(assembler->add(kAssemblySegment, segment(kAssemblySegment)));
    EXPECT_EQ(assembler->pendingBlockCount(), 0u);
    EXPECT_TRUE(m_partial->events.empty());
    EXPECT_TRUE(m_persisted.empty());
}

TEST_F(SegmentedFileAssemblerTest, ShortLastBlockCompletesWithItsTwoSegments) {
    auto assembler = make();
    // The 6656-byte tail comes first. The block still counts as whole at 16384 + 6656 = 23040
    // bytes, so completeness goes by the length of this block and not by eight segments.
    run(assembler->add(kAssemblyLastBlock + kAssemblySegment, segment(kAssemblyLastBlock + kAssemblySegment)));
    run(assembler->add(kAssemblyLastBlock, segment(kAssemblyLastBlock)));
    EXPECT_EQ(m_partial->events.front(), "write " + std::to_string(kAssemblyLastBlock) + " 23040");
    EXPECT_EQ(assembler->inventory(), inventoryOf({kAssemblyLastBlock}));
    EXPECT_EQ(assembler->committedBytes(), 23040);
}

// The limit bounds the memory held for unfinished blocks to eight times 131072 bytes, 1 MiB. A
// ninth block is refused, not queued.
TEST_F(SegmentedFileAssemblerTest, AtMostEightBlocksArePending) {
    auto assembler = make();
    for (std::int64_t block = 0; block < 8; ++block)
        run(assembler->add(block * kAssemblyBlock, segment(block * kAssemblyBlock)));
    expectTaskError<StateError>(assembler->add(8 * kAssemblyBlock, segment(8 * kAssemblyBlock)),
                                "Too many incomplete disk blocks");
    // Segments of the pending blocks still come in, and a completed block makes room.
    run(assembler->add(3 * kAssemblyBlock + kAssemblySegment, segment(3 * kAssemblyBlock + kAssemblySegment)));
    // The first segment of block 5 was added before and is repeated here. It does no harm, and the
    // remaining seven complete the block.
    for (const auto offset : segmentsOfAssemblyBlock(m_layout, 5 * kAssemblyBlock))
        run(assembler->add(offset, segment(offset)));
    EXPECT_EQ(assembler->pendingBlockCount(), 7u);
    // The same segment that was refused above is now accepted, so the refusal left no lasting
    // state.
    run(assembler->add(8 * kAssemblyBlock, segment(8 * kAssemblyBlock)));
    EXPECT_EQ(assembler->pendingBlockCount(), 8u);
}

// A failed write, flush or persist keeps the block pending with its bytes;
// any further segment of it, even one already held, commits it again.
TEST_F(SegmentedFileAssemblerTest, AFailedCommitKeepsTheBlockPending) {
    // Each case makes one step of the commit fail. The member pointer selects the failure flag of
    // the partial and is null where the persist function is to fail.
    struct Case {
        const char* name;
        bool MemoryPartial::*partialFailure;
        bool failPersist;
        const char* message;
    };
    const Case cases[] = {
        {"write", &MemoryPartial::failWrites, false, "Partial write failed"},
        {"flush", &MemoryPartial::failFlushes, false, "Partial flush failed"},
        {"persist", nullptr, true, "Progress not saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_partial = std::make_shared<MemoryPartial>(kAssemblySize);
        m_persisted.clear();
        // Block 0 is held from the start, so a failure that dropped earlier blocks from the
        // inventory would show.
        auto assembler = make(inventoryOf({0}));
        if (c.partialFailure != nullptr) (*m_partial).*c.partialFailure = true;
        m_failPersist = c.failPersist;
        const auto segments = segmentsOfAssemblyBlock(m_layout, kAssemblyBlock);
        for (std::size_t index = 0; index + 1 < segments.size(); ++index) {
            run(assembler->add(segments[index], segment(segments[index])));
        }
        // The error reaches the caller whose segment completed the block; the seven calls before
        // it succeeded.
        expectTaskError<StateError>(assembler->add(segments.back(), segment(segments.back())), c.message);
        // Even when write and flush went through and only the persist failed, the new inventory is
        // not adopted. The one in memory must not run ahead of the one that was saved.
        EXPECT_EQ(assembler->inventory(), inventoryOf({0}));
        EXPECT_EQ(assembler->pendingBlockCount(), 1u);
        EXPECT_TRUE(m_persisted.empty());

        if (c.partialFailure != nullptr) (*m_partial).*c.partialFailure = false;
        m_failPersist = false;
        m_partial->events.clear();
        // This segment is already held. Adding it again finds the block complete and runs the
        // whole commit once more, from the write on.
        run(assembler->add(segments.front(), segment(segments.front())));
        EXPECT_EQ(m_partial->events, (std::vector<std::string>{"write 131072 131072", "flush", "persist"}));
        EXPECT_EQ(assembler->inventory(), inventoryOf({0, kAssemblyBlock}));
        EXPECT_EQ(Bytes(m_partial->content.begin() + kAssemblyBlock, m_partial->content.begin() + 2 * kAssemblyBlock),
                  slice(kAssemblyBlock, 2 * kAssemblyBlock));
    }
}

// The override is passed with the calls themselves, and the function given at construction is then
// not called at all.
TEST_F(SegmentedFileAssemblerTest, APersistOverrideTakesThePlaceOfTheDefault) {
    auto assembler = make();
    std::vector<FileChunkInventory> overridden;
    SegmentedFileAssembler::Persist persist = [&overridden](FileChunkInventory next) -> QCoro::Task<void> {
        overridden.push_back(std::move(next));
        co_return;
    };
    const auto segments = segmentsOfAssemblyBlock(m_layout, 0);
    for (const auto offset : segments) run(assembler->add(offset, segment(offset), persist));
    EXPECT_TRUE(m_persisted.empty());
    ASSERT_EQ(overridden.size(), 1u);
    EXPECT_EQ(overridden[0], inventoryOf({0}));
}

// Overlapping calls would otherwise build two inventories from the same
// base, and one block would go missing from the adopted one.
TEST_F(SegmentedFileAssemblerTest, OverlappingCommitsBothLand) {
    auto assembler = make();
    const auto first = segmentsOfAssemblyBlock(m_layout, 0);
    const auto second = segmentsOfAssemblyBlock(m_layout, kAssemblyBlock);
    // Both blocks are brought to seven of eight segments, so that each of the two later calls
    // triggers a commit.
    for (std::size_t index = 0; index + 1 < first.size(); ++index) {
        run(assembler->add(first[index], segment(first[index])));
        run(assembler->add(second[index], segment(second[index])));
    }
    // The gate stops the first commit inside its persist, the point at which its new inventory is
    // built but not yet adopted.
    m_persistGate = SharedResult<void>();
    auto committingFirst = assembler->add(first.back(), segment(first.back()));
    auto committingSecond = assembler->add(second.back(), segment(second.back()));
    settle();
    // One write means that the second commit has not even begun its write: commits run one after
    // the other as a whole.
    EXPECT_EQ(m_partial->writeCount(), 1u);
    m_persistGate->complete();
    run(std::move(committingFirst));
    run(std::move(committingSecond));
    EXPECT_EQ(assembler->inventory(), inventoryOf({0, kAssemblyBlock}));
}

// Verify refuses an incomplete inventory before it looks at the bytes. With all blocks held it
// flushes, reads the file back and compares the digest.
TEST_F(SegmentedFileAssemblerTest, VerifyNeedsEveryBlockThenChecksTheDigest) {
    auto assembler = make(inventoryOf({}));
    expectTaskError<FormatError>(assembler->verify(), "Incomplete disk file");

    std::vector<std::int64_t> all(306);
    for (std::size_t index = 0; index < all.size(); ++index)
        all[index] = static_cast<std::int64_t>(index) * kAssemblyBlock;
    // The bytes are put into the partial directly, since the inventory passed next claims all 306
    // blocks without any of them having been added.
    m_partial->content = content();
    assembler = make(inventoryOf(all));
    run(assembler->verify());
    EXPECT_EQ(m_partial->events, (std::vector<std::string>{"flush", "read"}));

    struct Case {
        const char* name;
        Bytes readBack;
        const char* message;
    };
    auto flipped = content();
    // A single changed bit in the middle of the file, with the length unchanged.
    flipped[kAssemblySize / 2] ^= 1;
    auto longer = content();
    longer.push_back(0);
    // A missing byte shows as a wrong digest, while a surplus one has its own message, since the
    // file is then longer than the layout allows.
    const Case cases[] = {
        {"altered", flipped, "Corrupted disk file"},
        {"short", slice(0, kAssemblySize - 1), "Corrupted disk file"},
        {"long", longer, "Oversized disk file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What a read returns is replaced while the inventory stays complete, so the error can
        // come only from the bytes read back.
        m_partial->readBack = c.readBack;
        expectTaskError<FormatError>(assembler->verify(), c.message);
    }

    // A partial that keeps its digest is asked for it and never read.
    auto keeping = std::make_shared<test::DigestKeepingPartial>(kAssemblySize);
    keeping->content = content();
    SegmentedFileAssembler digestAssembler(ignoreProgress(), hash(), inventoryOf(all), m_layout, keeping);
    run(digestAssembler.verify());
    // The flush still comes first, and the digest is asked for with the length of the whole file.
    EXPECT_EQ(keeping->events, (std::vector<std::string>{"flush", "digest 40000000"}));
    // The digest that the partial gives is compared as well: after this change verify fails
    // although the file is not read.
    keeping->content[7] ^= 1;
    expectTaskError<FormatError>(digestAssembler.verify(), "Corrupted disk file");
}

// The receiving half of a transfer that is interrupted and resumed: blocks
// come in windows of eight with their segments shuffled and some repeated;
// the receiver then restarts, losing its pending blocks, and a new
// assembler over the persisted inventory takes the rest, which the sender
// walks from the missing blocks backwards.
TEST_F(SegmentedFileAssemblerTest, OutOfOrderWithDuplicatesResumesAfterARestart) {
    // A fixed seed gives the same shuffles on each run, so a failure can be repeated.
    std::mt19937 random(7);
    auto assembler = make();
    // Five windows of eight blocks. A window cannot be wider, because shuffled segments of more
    // than eight blocks could open a ninth pending block and be refused.
    for (std::int64_t window = 0; window < 5; ++window) {
        std::vector<std::int64_t> offsets;
        for (std::int64_t block = window * 8; block < window * 8 + 8; ++block) {
            for (const auto offset : segmentsOfAssemblyBlock(m_layout, block * kAssemblyBlock))
                offsets.push_back(offset);
        }
        std::ranges::shuffle(offsets, random);
        for (std::size_t index = 0; index < offsets.size(); ++index) {
            run(assembler->add(offsets[index], segment(offsets[index])));
            // Repeats the segments at 0, 5, 10 and so on, 13 of the 64 in a window. The repeat may
            // meet a pending block or one that was just committed.
            if (index % 5 == 0) run(assembler->add(offsets[index], segment(offsets[index])));
        }
    }
    // Half of three more blocks arrive before the receiver goes away.
    for (std::int64_t block = 40; block < 43; ++block) {
        // Half a block is 65536 bytes, four segments, so none of these three blocks completes.
        for (std::int64_t offset = block * kAssemblyBlock; offset < block * kAssemblyBlock + kAssemblyBlock / 2;
             offset += kAssemblySegment) {
            run(assembler->add(offset, segment(offset)));
        }
    }
    EXPECT_EQ(assembler->pendingBlockCount(), 3u);
    // One persist for each of the 40 complete blocks; the repeats caused none.
    EXPECT_EQ(m_persisted.size(), 40u);
    // The pending bytes lived in the assembler and go with it. The partial and the persisted
    // inventories belong to the fixture and survive.
    assembler.reset();

    auto resumed = make(m_persisted.back());
    EXPECT_EQ(resumed->committedBytes(), 40 * kAssemblyBlock);
    std::vector<std::int64_t> missing;
    for (const auto block : resumed->inventory().missingOffsets()) missing.push_back(block);
    EXPECT_EQ(missing.front(), 40 * kAssemblyBlock);
    // 306 - 40 = 266. The three half-filled blocks are among them and must be sent from their
    // first segment again.
    EXPECT_EQ(missing.size(), 266u);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const auto block = *it;
        auto offsets = segmentsOfAssemblyBlock(m_layout, block);
        std::ranges::reverse(offsets);
        // The last segment of the block goes in once here and again as the first step of the loop
        // below, a repeat while the block is pending.
        run(resumed->add(offsets.front(), segment(offsets.front())));
        for (const auto offset : offsets) run(resumed->add(offset, segment(offset)));
    }
    EXPECT_TRUE(resumed->inventory().complete());
    EXPECT_EQ(resumed->committedBytes(), kAssemblySize);
    run(resumed->verify());
    EXPECT_EQ(test::sha256Hex(m_partial->content), hash());
    // Only whole blocks were ever written, each once.
    EXPECT_EQ(m_partial->writeCount(), 306u);
}

// --- The sending side -------------------------------------------------------

class SendFileBlocksTest : public TransferTest {
protected:
    struct Sent {
        std::int64_t offset;
        std::size_t length;
        bool committed;
        bool operator==(const Sent&) const = default;
    };

    // Counts the calls, which shows whether the sender reads ahead or reads after a stop.
    FileBlockReader reader() {
        return [this](std::int64_t start, std::int64_t end) -> QCoro::Task<Bytes> {
            ++m_reads;
            co_return slice(start, end);
        };
    }
    // Only a committing segment waits at the gate, as a receiver would answer once the block is
    // stored. The segments before it return at once.
    FileSegmentSender sender() {
        return [this](OutgoingFileSegment segment) -> QCoro::Task<void> {
            // Recorded before the wait, so m_sent also holds segments whose commit is still open.
            m_sent.push_back({segment.offset, segment.bytes.size(), segment.committed});
            if (segment.committed) {
                ++m_commitsInFlight;
                m_mostCommitsInFlight = std::max(m_mostCommitsInFlight, m_commitsInFlight);
                if (m_commitGate) {
                    const auto gate = *m_commitGate;
                    co_await gate;
                }
                // Lowered before the failure is raised, so the count returns to zero after failed
                // commits too.
                --m_commitsInFlight;
                // An empty optional equals no offset, so no commit fails unless a test sets one.
                if (m_failCommitAt == segment.offset) throw StateError("Segment not delivered");
            }
        };
    }
    FileTransferProgress progress() {
        return [this](std::int64_t bytes) { m_progress.push_back(bytes); };
    }
    // Raising is how this check stops a transfer; a plain return means go on.
    FileTransferActivityCheck activity() {
        return [this] {
            ++m_checks;
            if (m_stopped) throw StateError("Transfer stopped");
        };
    }
    QCoro::Task<void> send(std::vector<std::int64_t> blocks) {
        return sendFileBlocks(std::move(blocks), activity(), m_layout, progress(), reader(), sender());
    }

    std::vector<Sent> m_sent;
    std::vector<std::int64_t> m_progress;
    std::optional<SharedResult<void>> m_commitGate;
    // The offset of the committing segment that is to fail, which is the last one of its block and
    // not the block's own offset.
    std::optional<std::int64_t> m_failCommitAt;
    int m_commitsInFlight = 0;
    int m_mostCommitsInFlight = 0;
    int m_reads = 0;
    int m_checks = 0;
    bool m_stopped = false;
};

TEST_F(SendFileBlocksTest, SendsTheMissingBlocksOnlyEachEndingInItsCommittingSegment) {
    // Blocks 0, 2 and 4 are held, so the gaps lie between held blocks as well as after them.
    const auto receiverHolds = inventoryOf({0, 2 * kAssemblyBlock, 4 * kAssemblyBlock});
    std::vector<std::int64_t> missing;
    for (const auto block : receiverHolds.missingOffsets()) missing.push_back(block);
    run(send(missing));

    std::vector<Sent> expected;
    for (const auto block : missing) {
        for (const auto offset : segmentsOfAssemblyBlock(m_layout, block)) {
            const auto end = std::min(offset + kAssemblySegment, kAssemblySize);
            // A segment commits when it ends where its block ends. For the last block that is
            // 39,976,960 + 23040 = 40,000,000, after two segments instead of eight.
            expected.push_back(
                {offset, static_cast<std::size_t>(end - offset), end == block + m_layout.lengthAt(block)});
        }
    }
    EXPECT_EQ(m_sent, expected);
    EXPECT_EQ(m_sent.back(), (Sent{kAssemblySize - 6656, 6656, true}));
    EXPECT_EQ(m_progress.size(), missing.size());
    // Progress reports the bytes of one block at a time and not a running total, so the caller has
    // to add them up.
    EXPECT_EQ(m_progress.back(), 23040);
    std::int64_t total = 0;
    for (const auto bytes : m_progress) total += bytes;
    // Held blocks are not reported: 40,000,000 - 393,216 = 39,606,784.
    EXPECT_EQ(total, kAssemblySize - 3 * kAssemblyBlock);
}

// The sender and the assembler together: what the receiver lacks after a
// restart is all that goes over, and the file comes out whole.
TEST_F(SendFileBlocksTest, FillsAReceiverFromItsInventory) {
    auto partial = std::make_shared<MemoryPartial>(kAssemblySize);
    std::vector<std::int64_t> firstHalf;
    for (std::int64_t block = 0; block < 153 * kAssemblyBlock; block += kAssemblyBlock) firstHalf.push_back(block);
    partial->content = content();
    // The part that the receiver lacks is zeroed, so the final digest can match only if the sender
    // delivered it.
    std::ranges::fill(partial->content.begin() + 153 * kAssemblyBlock, partial->content.end(), 0);
    SegmentedFileAssembler receiver(ignoreProgress(), hash(), inventoryOf(firstHalf), m_layout, partial);

    std::vector<std::int64_t> missing;
    for (const auto block : receiver.inventory().missingOffsets()) missing.push_back(block);
    auto deliver = [&receiver](OutgoingFileSegment segment) { return receiver.add(segment.offset, segment.bytes); };
    run(sendFileBlocks(missing, activity(), m_layout, progress(), reader(), deliver));
    // One read for each segment: 2441 full ones and the tail make 2442, less 153 * 8 = 1224
    // already held, which leaves 1218.
    EXPECT_EQ(m_reads,
              static_cast<int>(kAssemblySize / kAssemblySegment + 1 - 153 * kAssemblyBlock / kAssemblySegment));
    run(receiver.verify());
}

TEST_F(SendFileBlocksTest, ProgressCountsABlockOnlyOnceItsCommitIsDelivered) {
    m_commitGate = SharedResult<void>();
    auto sending = send({0, kAssemblyBlock});
    settle();
    // All 16 segments of both blocks are out while both commits are still open, so the sender does
    // not wait for one commit before it sends the next block.
    EXPECT_EQ(m_sent.size(), 16u);
    EXPECT_EQ(m_commitsInFlight, 2);
    EXPECT_TRUE(m_progress.empty());
    m_commitGate->complete();
    run(std::move(sending));
    EXPECT_EQ(m_progress, (std::vector<std::int64_t>{kAssemblyBlock, kAssemblyBlock}));
}

TEST_F(SendFileBlocksTest, AtMostEightCommitsAreInFlight) {
    m_commitGate = SharedResult<void>();
    std::vector<std::int64_t> blocks;
    for (std::int64_t block = 0; block < 12; ++block) blocks.push_back(block * kAssemblyBlock);
    auto sending = send(blocks);
    settle();
    // The ninth block waits for a commit to end before its first read.
    EXPECT_EQ(m_commitsInFlight, 8);
    // 64 reads are the eight segments of eight blocks; nothing of the ninth is read ahead into
    // memory.
    EXPECT_EQ(m_reads, 64);
    m_commitGate->complete();
    run(std::move(sending));
    // The highest count over the whole run, so the limit also held while waiting blocks moved up.
    EXPECT_EQ(m_mostCommitsInFlight, 8);
    EXPECT_EQ(m_progress.size(), 12u);
}

TEST_F(SendFileBlocksTest, AnActivityCheckThatRaisesStopsTheSendingAfterTheCommitsInFlight) {
    m_commitGate = SharedResult<void>();
    auto sending = send({0, kAssemblyBlock, 2 * kAssemblyBlock});
    settle();
    // Three blocks of eight segments: all is sent before the stop, and only the commits are open.
    EXPECT_EQ(m_sent.size(), 24u);
    m_stopped = true;
    // The commits in flight end, fail their own check and count nothing.
    m_commitGate->complete();
    // The error comes out once the open commits have ended, so no work outlives the call.
    expectTaskError<StateError>(std::move(sending), "Transfer stopped");
    EXPECT_EQ(m_sent.size(), 24u);
    EXPECT_EQ(m_commitsInFlight, 0);
    EXPECT_TRUE(m_progress.empty());

    // Stopped before it starts: nothing is read.
    m_reads = 0;
    expectTaskError<StateError>(send({3 * kAssemblyBlock}), "Transfer stopped");
    EXPECT_EQ(m_reads, 0);
}

TEST_F(SendFileBlocksTest, AFailedCommitStopsTheNextBlockAndIsTheErrorRaised) {
    // 131072 - 16384 = 114688, the committing segment of block 0. There is no gate, so the failure
    // is known before block 1 begins and only eight segments go out.
    m_failCommitAt = kAssemblyBlock - kAssemblySegment;
    expectTaskError<StateError>(send({0, kAssemblyBlock, 2 * kAssemblyBlock}), "Segment not delivered");
    EXPECT_EQ(m_sent.size(), 8u);
    EXPECT_TRUE(m_progress.empty());

    // A later commit that fails is raised once the earlier ones have counted.
    m_sent.clear();
    // 3 * 131072 - 16384 = 376,832, the committing segment of the third block. The gate keeps all
    // three commits open until everything is sent.
    m_failCommitAt = 3 * kAssemblyBlock - kAssemblySegment;
    m_commitGate = SharedResult<void>();
    auto sending = send({0, kAssemblyBlock, 2 * kAssemblyBlock});
    settle();
    m_commitGate->complete();
    expectTaskError<StateError>(std::move(sending), "Segment not delivered");
    EXPECT_EQ(m_sent.size(), 24u);
    EXPECT_EQ(m_progress, (std::vector<std::int64_t>{kAssemblyBlock, kAssemblyBlock}));
}

TEST_F(SendFileBlocksTest, ABadBlockOffsetFailsAfterTheCommitsInFlight) {
    m_commitGate = SharedResult<void>();
    // 131072 + 16384 = 147,456 is a segment boundary but not the start of a block. The offset
    // before it is valid, so one block is on its way when the error is found.
    auto sending = send({0, kAssemblyBlock + kAssemblySegment});
    settle();
    EXPECT_EQ(m_commitsInFlight, 1);
    m_commitGate->complete();
    expectTaskError<FormatError>(std::move(sending), "Invalid resume block");
    // Zero here shows that the call waited for the open commit before it raised its own error.
    EXPECT_EQ(m_commitsInFlight, 0);
    // The commit in flight ended after the failure and counted nothing.
    EXPECT_TRUE(m_progress.empty());
    // The end of the file starts no block either.
    expectTaskError<FormatError>(send({kAssemblySize}), "Invalid resume block");
}

TEST_F(SendFileBlocksTest, AShortReadIsATruncatedSource) {
    auto shortReader = [](std::int64_t start, std::int64_t end) -> QCoro::Task<Bytes> {
        // Only the second segment, at 16384, comes back one byte short, with 16383 bytes.
        co_return slice(start, end - (start == kAssemblySegment ? 1 : 0));
    };
    expectTaskError<FormatError>(sendFileBlocks({0}, activity(), m_layout, progress(), shortReader, sender()),
                                 "Truncated attachment source");
    // The first segment went out; the short one is refused before it reaches the segment sender.
    EXPECT_EQ(m_sent.size(), 1u);
}

}  // namespace
}  // namespace ulvox

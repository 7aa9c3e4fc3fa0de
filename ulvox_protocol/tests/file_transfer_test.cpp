/*
 * Covers the four parts of a resumable file transfer: the split of a large file into blocks and
 * segments, the bitmap of units already held, the in-memory assembler for smaller files, and all
 * of them together. The unit depends on the size: files up to 32 MiB travel in 6144-byte chunks,
 * larger ones in blocks chosen by FileTransferLayout and sent as segments. An inventory is built
 * from held offsets, encoded to bytes and decoded again, and the same size and unit must be given
 * at each step. The last tests deliver real contents in shuffled order and compare digests.
 */
#include "ulvox_protocol/file_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using test::expectError;
using Offsets = std::vector<std::int64_t>;

// The extremes of the offset type reach the places where a plain subtraction or multiplication
// would overflow.
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k128KiB = 131072;
// The border between the two ways of transfer: this size is still assembled in memory, and one
// byte more is a disk transfer.
constexpr std::int64_t k32MiB = kMaxMemoryTransferBytes;

// SHA-256 of empty input.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Well-formed but not the digest of any contents here. It is enough for inventories, which check
// the form of the hash and never see the file.
const std::string kHash = std::string(64, 'a');

// Reads a lazy sequence of offsets to its end, so an error raised on first reading surfaces here.
template <typename Range>
Offsets collect(const Range& range) {
    Offsets out;
    for (const auto offset : range) out.push_back(offset);
    return out;
}

// The count is a number of offsets, not an end: steps(6144, 5, 12288) gives 6144, 18432, 30720,
// 43008 and 55296.
Offsets steps(std::int64_t first, std::int64_t count, std::int64_t step) {
    Offsets out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(first + i * step);
    return out;
}

// Deterministic file contents (splitmix64), so that a failure reproduces;
// cheap enough to fill 32 MiB in an unoptimised build.
Bytes fileOfSize(std::int64_t size, std::uint64_t seed) {
    // The size must not be negative, since the cast would turn it into a huge length.
    Bytes out(static_cast<std::size_t>(size));
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < out.size(); i += 8) {
        std::uint64_t word = (state += 0x9E3779B97F4A7C15u);
        word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9u;
        word = (word ^ (word >> 27)) * 0x94D049BB133111EBu;
        word ^= word >> 31;
        // Copies only what is left for the final word. A file of 6145 bytes takes 768 whole words
        // and then a single byte of the next one.
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, out.size() - i));
    }
    return out;
}

// The digest is lower-case hex, the only spelling that FileAssembler::finish() accepts.
std::string digestOf(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

// Returns a view into the given bytes without copying them, so they must outlive it. Offset and
// length must lie inside the file, as nothing is checked here.
ByteView slice(const Bytes& bytes, std::int64_t offset, std::int64_t length) {
    return ByteView(bytes).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// --- FileTransferLayout -------------------------------------------------------

TEST(FileTransferLayoutTest, BlockSizeKeepsFilesBelowTwoThousandBlocks) {
    // The expected sizes follow from doubling 128 KiB until the rounded-up block count is below
    // 2000. For the largest file of 2000000000 bytes, 512 KiB would still give 3815 blocks, so the
    // block is 1 MiB and the count 1908.
    const struct {
        std::int64_t fileSize;
        std::int64_t blockSize;
        std::int64_t blockCount;
    } cases[] = {
        {k32MiB + 1, k128KiB, 257},
        {40000000, k128KiB, 306},
        {1999 * k128KiB, k128KiB, 1999},
        // 131072-byte blocks would number exactly 2000: not below the limit.
        {1999 * k128KiB + 1, 2 * k128KiB, 1000},
        {2000 * k128KiB, 2 * k128KiB, 1000},
        {2000 * k128KiB + 1, 2 * k128KiB, 1001},
        {1999 * 4 * k128KiB + 1, 8 * k128KiB, 1000},
        {kMaxDiskTransferBytes, 1048576, 1908},
    };
    for (const auto& c : cases) {
        const FileTransferLayout layout(c.fileSize);
        EXPECT_EQ(layout.fileSize(), c.fileSize);
        EXPECT_EQ(layout.blockSize(), c.blockSize) << c.fileSize;
        EXPECT_EQ(layout.blockCount(), c.blockCount) << c.fileSize;
    }
}

TEST(FileTransferLayoutTest, RefusesSizesOutsideDiskTransfers) {
    // The lower limit is exclusive: exactly 32 MiB is refused here because a file of that size
    // still goes through memory.
    for (const std::int64_t size : Offsets{kMinInt, -1, 0, k32MiB, kMaxDiskTransferBytes + 1, kMaxInt}) {
        expectError<FormatError>([&] { FileTransferLayout{size}; }, "Invalid disk transfer size");
    }
}

TEST(FileTransferLayoutTest, LengthAtIsTheRestOfTheFileClampedToOneBlock) {
    // lengthAt() does not ask for a block start. One byte before the last block it gives 23041,
    // the rest of the file, and for a negative offset it gives a full block. At kMinInt the
    // difference between size and offset does not fit in 64 bits, so the clamp must hold there
    // without relying on it.
    const FileTransferLayout layout(40000000);  // 305 whole blocks and 23040 bytes
    const std::int64_t lastBlock = 305 * k128KiB;
    const struct {
        std::int64_t offset;
        std::int64_t length;
    } cases[] = {
        {0, k128KiB},
        {k128KiB, k128KiB},
        {lastBlock - 1, 23041},
        {lastBlock, 23040},
        {39999999, 1},
        {40000000, 0},
        {40000001, 0},
        {kMaxInt, 0},
        {-1, k128KiB},
        {kMinInt, k128KiB},
        {40000000 - k128KiB, k128KiB},
        {40000000 - k128KiB + 1, k128KiB - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(layout.lengthAt(c.offset), c.length) << c.offset;
}

TEST(FileTransferLayoutTest, SegmentsOfABlock) {
    // A full 128 KiB block has 8 segments of 16384 bytes. The offsets are positions in the file,
    // not in the block, so block 7 starts its list at 7 * 131072.
    const struct {
        std::int64_t fileSize;
        std::int64_t blockOffset;
        Offsets segments;
    } cases[] = {
        {40000000, 0, steps(0, 8, kDiskSegmentBytes)},
        {40000000, 7 * k128KiB, steps(7 * k128KiB, 8, kDiskSegmentBytes)},
        // The last block: 23040 bytes, one full segment and one of 6656 bytes.
        {40000000, 305 * k128KiB, {305 * k128KiB, 305 * k128KiB + kDiskSegmentBytes}},
        // The last block of one byte.
        {k32MiB + 1, k32MiB, {k32MiB}},
        // The last block of the largest file: 365568 bytes in 23 segments.
        {kMaxDiskTransferBytes, 1907 * 1048576, steps(1907 * 1048576, 23, kDiskSegmentBytes)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect(FileTransferLayout(c.fileSize).segmentsIn(c.blockOffset)), c.segments)
            << c.fileSize << " at " << c.blockOffset;
    }
}

TEST(FileTransferLayoutTest, BadResumeBlockFailsWhenTheSegmentsAreFirstRead) {
    // A valid block offset is a multiple of the block size inside the file. The list covers
    // negative offsets, a segment start that is no block start, the file size itself and 306 *
    // 131072, which is aligned but beyond the end.
    const FileTransferLayout layout(40000000);
    for (const std::int64_t blockOffset :
         Offsets{-k128KiB, -1, kDiskSegmentBytes, k128KiB + 1, 306 * k128KiB, 40000000, kMinInt, kMaxInt}) {
        const auto segments = layout.segmentsIn(blockOffset);  // asking alone does not fail
        // The check belongs to begin(), so code that handles the error has to guard the reading of
        // the sequence and not only the call to segmentsIn().
        expectError<FormatError>([&] { (void)segments.begin(); }, "Invalid resume block");
    }
}

// Walking every block and its segments covers the file exactly once, in
// full segments but for the very last one, without touching any data.
TEST(FileTransferLayoutTest, BlocksAndSegmentsTileTheFile) {
    for (const std::int64_t fileSize :
         Offsets{k32MiB + 1, 40000000, 1999 * k128KiB, 2000 * k128KiB + 1, 1234567891, kMaxDiskTransferBytes}) {
        const FileTransferLayout layout(fileSize);
        // Doubles as the next offset expected, so a gap, an overlap or a wrong order shows at the
        // first segment concerned.
        std::int64_t covered = 0;
        for (std::int64_t block = 0; block < layout.blockCount(); ++block) {
            const auto blockOffset = block * layout.blockSize();
            ASSERT_EQ(blockOffset, covered);
            const auto blockEnd = blockOffset + layout.lengthAt(blockOffset);
            for (const auto segment : layout.segmentsIn(blockOffset)) {
                ASSERT_EQ(segment, covered);
                // The sequence yields offsets only, so the length is worked out by cutting the
                // segment at the end of its block.
                const auto length = std::min(kDiskSegmentBytes, blockEnd - segment);
                // Only the segment that ends the file may be short. A short one elsewhere would
                // mean that a block size is not a multiple of the segment size.
                if (segment + length != fileSize) {
                    ASSERT_EQ(length, kDiskSegmentBytes) << fileSize << " at " << segment;
                }
                covered += length;
            }
            ASSERT_EQ(covered, blockEnd);
        }
        EXPECT_EQ(covered, fileSize);
        // The first position after the last block has nothing left, also when the file fills that
        // block exactly, as 1999 * 131072 bytes do.
        EXPECT_EQ(layout.lengthAt(layout.blockCount() * layout.blockSize()), 0);
    }
}

// --- FileChunkInventory ---------------------------------------------------------

TEST(FileChunkInventoryTest, ReportsExactlyTheHeldUnits) {
    // The first unit is the highest bit of the first byte. Holding units 0 and 9 of ten gives 80
    // 40: unit 0 is bit 7 of byte 0, and unit 9 is bit 6 of byte 1. The bytes are as few as the
    // unit count allows, so an empty file has none.
    const struct {
        const char* name;
        std::int64_t fileSize;
        std::int64_t blockBytes;
        Offsets held;
        const char* bitmap;
        Offsets missing;
    } cases[] = {
        {"empty file", 0, kFileChunkBytes, {}, "", {}},
        {"one byte, nothing held", 1, kFileChunkBytes, {}, "00", {0}},
        {"one byte, held", 1, kFileChunkBytes, {0}, "80", {}},
        {"one chunk exactly", 6144, kFileChunkBytes, {0}, "80", {}},
        {"second chunk of two", 6145, kFileChunkBytes, {6144}, "40", {0}},
        {"eight units fill a byte", 8 * 6144, kFileChunkBytes, steps(0, 8, 6144), "ff", {}},
        {"first and last of ten", 10 * 6144, kFileChunkBytes, {9 * 6144, 0}, "8040", steps(6144, 8, 6144)},
        {"every other of ten", 10 * 6144 - 1, kFileChunkBytes, steps(0, 5, 2 * 6144), "aa80", steps(6144, 5, 2 * 6144)},
        {"repeated offset", 3 * 6144, kFileChunkBytes, {6144, 6144}, "40", {0, 2 * 6144}},
        {"last one-byte block of a disk transfer",
         k32MiB + 1,
         k128KiB,
         {256 * k128KiB},
         "0000000000000000000000000000000000000000000000000000000000000000"
         "80",
         steps(0, 256, k128KiB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The offsets may come in any order and may repeat, as two of the rows do.
        const auto inventory = FileChunkInventory::fromOffsets(kHash, c.held, c.fileSize, {.blockBytes = c.blockBytes});
        EXPECT_EQ(inventory.encode(), test::hex(c.bitmap));
        EXPECT_EQ(collect(inventory.missingOffsets()), c.missing);
        // A file without units has nothing missing and therefore counts as complete from the
        // start.
        EXPECT_EQ(inventory.complete(), c.missing.empty());
        // The set sorts the offsets and removes repeats, which is the form that heldOffsets() must
        // return.
        const std::set<std::int64_t> held(c.held.begin(), c.held.end());
        EXPECT_EQ(collect(inventory.heldOffsets()), Offsets(held.begin(), held.end()));
        for (std::int64_t offset = 0; offset < c.fileSize; offset += c.blockBytes) {
            EXPECT_EQ(inventory.contains(offset), held.contains(offset)) << offset;
        }
        // What goes on the wire comes back as the same inventory.
        EXPECT_EQ(FileChunkInventory::decode(kHash, inventory.encode(), c.fileSize, {.blockBytes = c.blockBytes}),
                  inventory);
    }
}

TEST(FileChunkInventoryTest, RandomHeldSetsSurviveTheWire) {
    // The fixed seed makes a run repeatable. The standard fixes the numbers of this engine but not
    // how the distribution and the shuffle use them, so another standard library may produce other
    // sets.
    std::mt19937_64 random(1158);
    // The unit must be the one that belongs to the size: 6144 up to 32 MiB, and above that the
    // block size of the layout. Any other pair is refused before a bitmap is built.
    const struct {
        std::int64_t fileSize;
        std::int64_t blockBytes;
    } shapes[] = {{6145, kFileChunkBytes}, {1000000, kFileChunkBytes},    {k32MiB, kFileChunkBytes},
                  {k32MiB + 1, k128KiB},   {2000 * k128KiB, 2 * k128KiB}, {kMaxDiskTransferBytes, 1048576}};
    for (const auto& shape : shapes) {
        // Rounds up, because a partial last unit still needs its own bit: 6145 bytes make 2 units.
        const auto unitCount = (shape.fileSize + shape.blockBytes - 1) / shape.blockBytes;
        // The outer shares, 0.0 and 1.0, produce the empty and the full inventory, so complete()
        // is tried with both answers.
        for (const double share : {0.0, 0.1, 0.5, 0.99, 1.0}) {
            std::bernoulli_distribution isHeld(share);
            Offsets held;
            std::set<std::int64_t> heldSet;
            for (std::int64_t unit = 0; unit < unitCount; ++unit) {
                if (!isHeld(random)) continue;
                held.push_back(unit * shape.blockBytes);
                heldSet.insert(unit * shape.blockBytes);
            }
            // Shuffled after the expected set was filled, so the result cannot depend on the order
            // in which offsets are given.
            std::shuffle(held.begin(), held.end(), random);
            const auto inventory =
                FileChunkInventory::fromOffsets(kHash, held, shape.fileSize, {.blockBytes = shape.blockBytes});
            ASSERT_EQ(inventory.unitCount(), unitCount);
            // Eight units share a byte and the last byte may be partly used: 1908 units take 239
            // bytes.
            ASSERT_EQ(inventory.encode().size(), static_cast<std::size_t>((unitCount + 7) / 8));
            Offsets missing;
            for (std::int64_t unit = 0; unit < unitCount; ++unit) {
                const auto offset = unit * shape.blockBytes;
                ASSERT_EQ(inventory.contains(offset), heldSet.contains(offset)) << offset;
                if (!heldSet.contains(offset)) missing.push_back(offset);
            }
            ASSERT_EQ(collect(inventory.missingOffsets()), missing);
            ASSERT_EQ(collect(inventory.heldOffsets()), Offsets(heldSet.begin(), heldSet.end()));
            ASSERT_EQ(inventory.complete(), missing.empty());
            ASSERT_EQ(
                FileChunkInventory::decode(kHash, inventory.encode(), shape.fileSize, {.blockBytes = shape.blockBytes}),
                inventory);
        }
    }
}

TEST(FileChunkInventoryTest, UnitCountsAtTheRegimeBoundary) {
    // The largest memory transfer: 5462 chunks, the last of 2048 bytes.
    const auto memory = FileChunkInventory::fromOffsets(kHash, Offsets{5461 * 6144}, k32MiB);
    // The count is 33554432 / 6144 rounded up. Since 682 bytes hold only 5456 units, six more bits
    // are needed and the bitmap grows to 683 bytes.
    EXPECT_EQ(memory.unitCount(), 5462);
    EXPECT_EQ(memory.encode().size(), 683u);
    EXPECT_EQ(memory.encode().back(), 0x04);  // unit 5461 is bit 2 of byte 682
    EXPECT_EQ(k32MiB - 5461 * 6144, 2048);
    // One byte more is a disk transfer of 257 blocks of 128 KiB.
    const auto disk = FileChunkInventory::fromOffsets(kHash, {}, k32MiB + 1, {.blockBytes = k128KiB});
    EXPECT_EQ(disk.unitCount(), 257);
    // 256 blocks fill 32 bytes, and the block with the single extra byte needs the 33rd.
    EXPECT_EQ(disk.encode().size(), 33u);
    // The largest disk transfer stays within 250 bytes.
    const auto largest = FileChunkInventory::fromOffsets(kHash, {}, kMaxDiskTransferBytes, {.blockBytes = 1048576});
    EXPECT_EQ(largest.unitCount(), 1908);
    EXPECT_EQ(largest.encode().size(), 239u);
}

TEST(FileChunkInventoryTest, ContainsOnlyHeldUnitStarts) {
    // The last chunk is 100 bytes short, yet it starts at 9 * 6144 like a full one and counts as
    // held there.
    const auto inventory = FileChunkInventory::fromOffsets(kHash, steps(0, 10, 6144), 10 * 6144 - 100);
    ASSERT_TRUE(inventory.complete());
    // With every unit held, a false answer can only come from the offset: it lies inside a chunk
    // or outside the file. Such offsets get false and no exception, even at the extremes of the
    // type.
    for (const std::int64_t offset :
         Offsets{kMinInt, -6144, -1, 1, 6143, 6145, 10 * 6144 - 100, 10 * 6144, 11 * 6144, kMaxInt}) {
        EXPECT_FALSE(inventory.contains(offset)) << offset;
    }
    EXPECT_TRUE(inventory.contains(0));
    EXPECT_TRUE(inventory.contains(9 * 6144));
}

TEST(FileChunkInventoryTest, FlagsTravelWithTheInventory) {
    // Without a blockBytes option the unit is the 6144-byte chunk, and flags that are not named
    // are false.
    const auto persisted = FileChunkInventory::fromOffsets(kHash, Offsets{0}, 6144, {.stopped = true});
    EXPECT_TRUE(persisted.stopped());
    EXPECT_FALSE(persisted.awaitingAcceptance() || persisted.supportsChunkBatches() || persisted.failed());
    EXPECT_EQ(persisted.fileHash(), kHash);
    EXPECT_EQ(persisted.fileSize(), 6144);
    EXPECT_EQ(persisted.blockBytes(), kFileChunkBytes);

    // 33 zero bytes are the right length for 257 blocks with none held. A shorter or longer bitmap
    // would be refused.
    const auto received = FileChunkInventory::decode(
        kHash, Bytes(33, 0), k32MiB + 1,
        {.blockBytes = k128KiB, .awaitingAcceptance = true, .supportsChunkBatches = true, .failed = true});
    EXPECT_TRUE(received.awaitingAcceptance());
    EXPECT_TRUE(received.supportsChunkBatches());
    EXPECT_FALSE(received.stopped());
    EXPECT_TRUE(received.failed());
    EXPECT_EQ(received.blockBytes(), k128KiB);
    EXPECT_EQ(received.unitCount(), 257);
    // The flags leave no trace in the encoded bytes. Whoever sends or stores an inventory has to
    // carry them separately and pass them to decode() again.
    EXPECT_EQ(received.encode(), Bytes(33, 0));
}

TEST(FileChunkInventoryTest, DecodeCopiesTheBitmapAndEncodeHandsOutACopy) {
    // The byte c0 sets the two highest bits, so both chunks of the file are held.
    Bytes bitmap = test::hex("c0");
    const auto inventory = FileChunkInventory::decode(kHash, bitmap, 2 * 6144);
    // Clearing the source after decoding must not change the inventory, which means that it cannot
    // be a view of the caller's buffer.
    bitmap[0] = 0;
    EXPECT_TRUE(inventory.complete());
    auto encoded = inventory.encode();
    // The same in the other direction: changing the encoded bytes leaves the inventory as it was.
    encoded[0] = 0;
    EXPECT_EQ(inventory.encode(), test::hex("c0"));
    // A sequence of offsets outlives its inventory.
    const auto missing = FileChunkInventory::decode(kHash, test::hex("40"), 2 * 6144).missingOffsets();
    // The temporary inventory is gone by the time the offsets are read, so the sequence must keep
    // the bitmap alive itself. Byte 40 holds unit 1, which leaves offset 0 missing.
    EXPECT_EQ(collect(missing), Offsets{0});
}

TEST(FileChunkInventoryTest, TenUnitsTakeTwoBytesWithSixSpareBitsClear) {
    const std::int64_t size = 10 * 6144;
    // Units 8 and 9 are bits 7 and 6 of the second byte, and bits 5 to 0 stand for no unit.
    for (int bit = 0; bit < 8; ++bit) {
        const Bytes bitmap{0x00, static_cast<std::uint8_t>(1u << bit)};
        if (bit >= 6) {
            // Turns a bit back into its unit: bit 7 gives unit 8 at offset 49152, and bit 6 gives
            // unit 9 at 55296.
            EXPECT_EQ(collect(FileChunkInventory::decode(kHash, bitmap, size).heldOffsets()),
                      Offsets{(8 + 7 - bit) * 6144});
        } else {
            // Refusing spare bits leaves exactly one encoding for each set of held units, so equal
            // inventories have equal bytes.
            expectError<FormatError>([&] { FileChunkInventory::decode(kHash, bitmap, size); },
                                     "Non-canonical file chunk inventory");
        }
    }
}

// Inventories from a peer or a damaged store, refused before anything is
// built. The unit check runs first, then the hash, then the bitmap.
TEST(FileChunkInventoryTest, RefusesHostileInventories) {
    const std::string disk = "Invalid disk transfer size";
    const std::string size = "Invalid resumable file size";
    const std::string hash = "Invalid resumable file hash";
    const std::string length = "Invalid file chunk inventory";
    const std::string spare = "Non-canonical file chunk inventory";
    // The messages show the order inside the unit check. A negative size fails first, then chunks
    // for a file above 32 MiB. For any other unit the size must fit a disk transfer, so zero for a
    // 100-byte file gives the disk message. Last, the unit must equal the block size of the
    // layout: zero for 40000000 bytes gives the resumable size message.
    const struct {
        const char* name;
        std::string fileHash;
        std::string bitmap;
        std::int64_t fileSize;
        std::int64_t blockBytes;
        std::string message;
    } cases[] = {
        {"negative size", kHash, "", -1, kFileChunkBytes, size},
        {"most negative size", kHash, "", kMinInt, k128KiB, size},
        {"chunks above 32 MiB", kHash, "", k32MiB + 1, kFileChunkBytes, size},
        {"chunks for a 40000000-byte file", kHash, "", 40000000, kFileChunkBytes, size},
        {"chunks for a huge file", kHash, "", kMaxInt, kFileChunkBytes, size},
        {"blocks for a memory transfer", kHash, "", 1000, k128KiB, disk},
        {"blocks for an empty file", kHash, "", 0, k128KiB, disk},
        {"blocks above the largest disk transfer", kHash, "", kMaxDiskTransferBytes + 1, 2 * k128KiB, disk},
        {"zero unit for a small file", kHash, "", 100, 0, disk},
        {"segment size as the unit", kHash, "", 40000000, kDiskSegmentBytes, size},
        {"another block size", kHash, "", 40000000, 2 * k128KiB, size},
        {"zero unit", kHash, "", 40000000, 0, size},
        {"negative unit", kHash, "", 40000000, -k128KiB, size},
        {"size checked before hash", "x", "", -1, kFileChunkBytes, size},
        {"upper-case hash", std::string(64, 'A'), "", 0, kFileChunkBytes, hash},
        {"short hash", std::string(63, 'a'), "", 0, kFileChunkBytes, hash},
        {"long hash", std::string(65, 'a'), "", 0, kFileChunkBytes, hash},
        {"non-hex hash", std::string(63, 'a') + "g", "", 0, kFileChunkBytes, hash},
        {"empty hash", "", "", 0, kFileChunkBytes, hash},
        {"hash checked before bitmap", std::string(63, 'a'), "ffff", 1, kFileChunkBytes, hash},
        {"bitmap for an empty file", kHash, "00", 0, kFileChunkBytes, length},
        {"no bitmap for one unit", kHash, "", 1, kFileChunkBytes, length},
        {"short bitmap", kHash, "ff", 10 * 6144, kFileChunkBytes, length},
        {"long bitmap", kHash, "ffc000", 10 * 6144, kFileChunkBytes, length},
        {"length checked before spare bits", kHash, "ffff", 1, kFileChunkBytes, length},
        {"short disk bitmap", kHash, "00", k32MiB + 1, k128KiB, length},
        {"spare bit of one unit", kHash, "81", 1, kFileChunkBytes, spare},
        {"spare bit of two units", kHash, "20", 6145, kFileChunkBytes, spare},
        {"spare bit of 5462 chunks", kHash, std::string(682 * 2, 'f') + "fe", k32MiB, kFileChunkBytes, spare},
        {"spare bit of 257 blocks", kHash,
         "0000000000000000000000000000000000000000000000000000000000000000"
         "40",
         k32MiB + 1, k128KiB, spare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoded outside the lambda, so an error in the table's own hex text cannot pass for the
        // refusal under test.
        const auto bitmap = test::hex(c.bitmap);
        expectError<FormatError>(
            [&] { FileChunkInventory::decode(c.fileHash, bitmap, c.fileSize, {.blockBytes = c.blockBytes}); },
            c.message);
    }
}

TEST(FileChunkInventoryTest, RefusesDamagedHeldOffsets) {
    const std::string chunk = "Invalid persisted file chunk";
    // Repeats are accepted only while the list is no longer than the number of units: 6144 twice
    // is fine for three chunks, but 0 twice is refused for a file of one.
    const struct {
        const char* name;
        std::int64_t fileSize;
        std::int64_t blockBytes;
        Offsets held;
        std::string message;
    } cases[] = {
        {"any offset of an empty file", 0, kFileChunkBytes, {0}, chunk},
        {"the file size", 2 * 6144, kFileChunkBytes, {2 * 6144}, chunk},
        {"past the end", 6000, kFileChunkBytes, {6144}, chunk},
        {"negative", 2 * 6144, kFileChunkBytes, {-6144}, chunk},
        {"most negative", 2 * 6144, kFileChunkBytes, {kMinInt}, chunk},
        {"unaligned", 2 * 6144, kFileChunkBytes, {0, 1}, chunk},
        {"more offsets than units", 2 * 6144, kFileChunkBytes, {0, 6144, 0}, chunk},
        {"a repeat beyond the unit count", 6144, kFileChunkBytes, {0, 0}, chunk},
        {"a segment that is not a block", k32MiB + 1, k128KiB, {kDiskSegmentBytes}, chunk},
        {"the last byte of a disk transfer", k32MiB + 1, k128KiB, {k32MiB}, ""},
        {"chunks of a disk transfer", k32MiB + 1, kFileChunkBytes, {0}, "Invalid resumable file size"},
        {"blocks of a memory transfer", k32MiB, k128KiB, {0}, "Invalid disk transfer size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto build = [&] {
            return FileChunkInventory::fromOffsets(kHash, c.held, c.fileSize, {.blockBytes = c.blockBytes});
        };
        // A row without a message is one that must be accepted. Offset 32 MiB is both the last
        // byte of that file and the start of block 256, so it is a valid unit.
        if (c.message.empty()) {
            EXPECT_EQ(collect(build().heldOffsets()), c.held);
        } else {
            expectError<FormatError>(build, c.message);
        }
    }
    expectError<FormatError>([] { FileChunkInventory::fromOffsets("", Offsets{}, 0); }, "Invalid resumable file hash");
}

// --- FileAssembler --------------------------------------------------------------

class FileAssemblerTest : public ::testing::Test {
protected:
    // Two chunks: 6144 bytes and 3856 bytes.
    const Bytes m_file = fileOfSize(10000, 2);
    // The size repeats that of m_file and must change along with it, or the slices used below no
    // longer fit the chunks.
    FileAssembler m_assembler{10000};

    void addAll() {
        m_assembler.add(6144, slice(m_file, 6144, 3856));
        m_assembler.add(0, slice(m_file, 0, 6144));
    }
};

TEST_F(FileAssemblerTest, RefusesSizesAboveThirtyTwoMebibytes) {
    // A wrong size is an ArgumentError, while a bad chunk or an unfinished file is a FormatError,
    // so callers can tell the two apart.
    for (const std::int64_t size : Offsets{kMinInt, -1, k32MiB + 1, kMaxInt}) {
        expectError<ArgumentError>([&] { FileAssembler{size}; }, "File too large");
    }
    EXPECT_EQ(FileAssembler(k32MiB).size(), k32MiB);
}

TEST_F(FileAssemblerTest, RefusesChunksOffTheirPlaceOrLength) {
    // A chunk must start at a multiple of 6144 inside the file and have exactly the length due
    // there: 6144 at offset 0 and 3856 at 6144. Zero bytes at offset 10000 are refused too,
    // although nothing would remain to be written there.
    const struct {
        const char* name;
        std::int64_t offset;
        std::int64_t length;
    } cases[] = {
        {"negative offset", -6144, 6144}, {"at the end", 10000, 0},         {"past the end", 12288, 6144},
        {"unaligned", 1, 6144},           {"short first chunk", 0, 6143},   {"long first chunk", 0, 6145},
        {"full last chunk", 6144, 6144},  {"short last chunk", 6144, 3855}, {"empty chunk", 0, 0},
    };
    // One byte longer than a chunk, which is the longest slice that a row asks for.
    const Bytes bytes(6145, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(
            [&] { m_assembler.add(c.offset, ByteView(bytes).first(static_cast<std::size_t>(c.length))); },
            "Invalid file chunk");
    }
    // A refused chunk leaves no trace in the count, so the same assembler can serve all rows.
    EXPECT_EQ(m_assembler.receivedBytes(), 0);
}

TEST_F(FileAssemblerTest, IgnoresAChunkTakenBefore) {
    m_assembler.add(0, slice(m_file, 0, 6144));
    // Has the right place and length but other contents. The first copy must win: if this one
    // replaced it, the hash check in finish() would fail.
    m_assembler.add(0, Bytes(6144, 0xEE));
    EXPECT_EQ(m_assembler.receivedBytes(), 6144);
    m_assembler.add(6144, slice(m_file, 6144, 3856));
    EXPECT_EQ(m_assembler.receivedBytes(), 10000);
    m_assembler.setHash(digestOf(m_file));
    EXPECT_EQ(m_assembler.finish(), m_file);
}

TEST_F(FileAssemblerTest, FinishNeedsEveryChunkAndTheMatchingHash) {
    const std::string incomplete = "Incomplete or corrupted file";
    // The hash is right and only the second chunk is missing, so the refusal comes from the gap.
    m_assembler.add(0, slice(m_file, 0, 6144));
    m_assembler.setHash(digestOf(m_file));
    expectError<FormatError>([&] { m_assembler.finish(); }, incomplete);

    FileAssembler unhashed(10000);
    unhashed.add(0, slice(m_file, 0, 6144));
    unhashed.add(6144, slice(m_file, 6144, 3856));
    // Every chunk is present, but the hash is not known yet.
    expectError<FormatError>([&] { unhashed.finish(); }, incomplete);
    // A failed finish changes nothing: the hash may still arrive.
    EXPECT_EQ(unhashed.receivedBytes(), 10000);
    unhashed.setHash(digestOf(m_file));
    EXPECT_EQ(unhashed.finish(), m_file);

    // Three hashes that must not match: the digest of empty input, one with a changed first digit,
    // and the right digest in upper case. The last shows that the comparison is by exact text.
    const auto digest = digestOf(m_file);
    std::string otherDigest = digest;
    otherDigest[0] = otherDigest[0] == '0' ? '1' : '0';
    std::string upperDigest = digest;
    for (auto& c : upperDigest) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    for (const std::string& hash : {digestOf(Bytes{}), otherDigest, upperDigest}) {
        // A new assembler for each hash keeps a result from depending on the hash set before it.
        FileAssembler corrupted(10000);
        corrupted.add(0, slice(m_file, 0, 6144));
        corrupted.add(6144, slice(m_file, 6144, 3856));
        corrupted.setHash(hash);
        expectError<FormatError>([&] { corrupted.finish(); }, incomplete);
    }
}

TEST_F(FileAssemblerTest, ChunkBytesAreCheckedAgainstTheHash) {
    // add() accepts the damaged chunk because it checks place and length only. Damaged contents
    // come to light in finish(), when the whole file is hashed.
    m_assembler.add(0, test::flipBit(Bytes(m_file.begin(), m_file.begin() + 6144), 100));
    m_assembler.add(6144, slice(m_file, 6144, 3856));
    m_assembler.setHash(digestOf(m_file));
    expectError<FormatError>([&] { m_assembler.finish(); }, "Incomplete or corrupted file");
}

TEST_F(FileAssemblerTest, ZeroByteFile) {
    FileAssembler empty(0);
    // An empty file has no chunks at all, so even an empty one at offset 0 is refused.
    expectError<FormatError>([&] { empty.add(0, {}); }, "Invalid file chunk");
    // Nothing is missing, but the hash is still unknown, and finish() insists on it for an empty
    // file too.
    expectError<FormatError>([&] { empty.finish(); }, "Incomplete or corrupted file");
    empty.setHash(kEmptyHash);
    EXPECT_TRUE(empty.finish().empty());
    const auto inventory = FileChunkInventory::fromOffsets(kEmptyHash, {}, 0);
    EXPECT_TRUE(inventory.encode().empty());
    EXPECT_TRUE(inventory.complete());
    EXPECT_EQ(inventory.unitCount(), 0);
}

// --- Reassembly -----------------------------------------------------------------

// A file cut into its units, delivered in shuffled order with repeats, comes
// back with the same digest; the inventory kept along the way holds exactly
// the units delivered so far.
class FileReassemblyTest : public ::testing::TestWithParam<std::int64_t> {
protected:
    // Seeded with the file size, so each size has its own order of delivery and keeps it from run
    // to run.
    std::mt19937_64 m_random{static_cast<std::uint64_t>(GetParam())};

    template <typename Unit>
    void shuffleWithRepeats(std::vector<Unit>& units) {
        // Taken before the loop, so repeats are drawn from the original units only. With fewer
        // than 16 units the loop does not run, and so an empty list never reaches the division by
        // zero.
        const auto count = units.size();
        // Adds one repeat for every 16 units: 5462 chunks get 341. The standard vector allows
        // appending a copy of one of its own elements, even when it has to grow.
        for (std::size_t i = 0; i < count / 16; ++i) units.push_back(units[m_random() % count]);
        std::shuffle(units.begin(), units.end(), m_random);
    }
};

using MemoryReassemblyTest = FileReassemblyTest;
using DiskReassemblyTest = FileReassemblyTest;

TEST_P(MemoryReassemblyTest, ChunksReassembleToTheSameDigest) {
    const auto size = GetParam();
    const auto file = fileOfSize(size, static_cast<std::uint64_t>(size));
    const auto digest = digestOf(file);

    // Rounds up to whole chunks and gives none for size 0, in which case the delivery loop below
    // is skipped.
    Offsets chunks = steps(0, (size + kFileChunkBytes - 1) / kFileChunkBytes, kFileChunkBytes);
    shuffleWithRepeats(chunks);
    FileAssembler assembler(size);
    Offsets arrivalOrder;
    std::set<std::int64_t> held;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto offset = chunks[i];
        // Every chunk but the last is full. For 6145 bytes the second one has a single byte, and
        // the assembler would refuse any other length.
        assembler.add(offset, slice(file, offset, std::min(kFileChunkBytes, size - offset)));
        // Only first arrivals are recorded. With the repeats included, the list could grow longer
        // than the number of chunks, which fromOffsets() refuses.
        if (held.insert(offset).second) arrivalOrder.push_back(offset);
        // The chunks taken so far, persisted in arrival order and read back.
        if (i % 997 == 0 || i + 1 == chunks.size()) {
            // Rebuilding an inventory costs time in proportion to the file, so it is done on every
            // 997th delivery and on the last. For 32 MiB that makes 7 checks in 5803 deliveries.
            const auto inventory = FileChunkInventory::fromOffsets(digest, arrivalOrder, size);
            const auto restored = FileChunkInventory::decode(digest, inventory.encode(), size);
            ASSERT_EQ(collect(restored.heldOffsets()), Offsets(held.begin(), held.end()));
            // Held and missing chunks together must make up all units, so no unit is lost or
            // counted on both sides.
            ASSERT_EQ(collect(restored.missingOffsets()).size() + held.size(),
                      static_cast<std::size_t>(restored.unitCount()));
            ASSERT_EQ(restored.complete(), i + 1 == chunks.size());
        }
    }
    EXPECT_EQ(assembler.receivedBytes(), size);
    // The hash may arrive after the last chunk.
    assembler.setHash(digest);
    EXPECT_EQ(digestOf(assembler.finish()), digest);
}

// The sizes lie on both sides of a chunk border and at the upper limit. Each size also becomes the
// name of its test, so sizes must differ from one another and must not be negative, as a minus
// sign is not allowed there.
INSTANTIATE_TEST_SUITE_P(Sizes, MemoryReassemblyTest,
                         ::testing::Values(0, 1, 6143, 6144, 6145, 2 * 6144, 10 * 6144 + 1, k32MiB - 1, k32MiB),
                         ::testing::PrintToStringParamName());

// Segments arrive in any order across blocks; a block counts as held once
// all of its segments have arrived, as a receiver commits it.
TEST_P(DiskReassemblyTest, SegmentsReassembleToTheSameDigest) {
    const auto size = GetParam();
    const auto file = fileOfSize(size, static_cast<std::uint64_t>(size));
    const auto digest = digestOf(file);
    const FileTransferLayout layout(size);

    // The block is named by the offset of its first byte, not by its index, because that is the
    // form in which the inventory takes it.
    struct Segment {
        std::int64_t block;
        std::int64_t offset;
        std::int64_t length;
    };
    std::vector<Segment> segments;
    for (std::int64_t block = 0; block < layout.blockCount(); ++block) {
        const auto blockOffset = block * layout.blockSize();
        const auto blockEnd = blockOffset + layout.lengthAt(blockOffset);
        for (const auto offset : layout.segmentsIn(blockOffset)) {
            // Only the last segment of the last block can be shorter, and it is cut at the end of
            // the block: for 40000000 bytes it has 6656.
            segments.push_back({blockOffset, offset, std::min(kDiskSegmentBytes, blockEnd - offset)});
        }
    }
    shuffleWithRepeats(segments);

    // Allocated at full size beforehand, so a segment can be written at its own offset whatever
    // came before it.
    Bytes received(file.size(), 0);
    // One set per block, so a repeated segment is counted once and cannot make a block look
    // finished too early.
    std::vector<std::set<std::int64_t>> arrived(static_cast<std::size_t>(layout.blockCount()));
    Offsets committed;
    auto inventory = FileChunkInventory::fromOffsets(digest, {}, size, {.blockBytes = layout.blockSize()});
    for (const auto& segment : segments) {
        const auto bytes = slice(file, segment.offset, segment.length);
        std::ranges::copy(bytes, received.begin() + static_cast<std::ptrdiff_t>(segment.offset));
        auto& blockSegments = arrived[static_cast<std::size_t>(segment.block / layout.blockSize())];
        blockSegments.insert(segment.offset);
        // The number of segments due for this block, rounded up: 8 for a full 128 KiB block and 2
        // for the last 23040 bytes of the 40000000-byte file.
        const auto needed =
            static_cast<std::size_t>((layout.lengthAt(segment.block) + kDiskSegmentBytes - 1) / kDiskSegmentBytes);
        // Passes over unfinished blocks and also those already committed. Without the second
        // condition a repeated segment of a finished block would commit it again, and the final
        // count of blocks would be too high.
        if (blockSegments.size() != needed || inventory.contains(segment.block)) continue;

        committed.push_back(segment.block);
        // The inventory is replaced by one that went through its encoded form, so the contains()
        // test above works on what a restart would restore.
        inventory = FileChunkInventory::decode(
            digest,
            FileChunkInventory::fromOffsets(digest, committed, size, {.blockBytes = layout.blockSize()}).encode(), size,
            {.blockBytes = layout.blockSize()});
        // Blocks are committed in the order in which they fill up, while heldOffsets() returns
        // them sorted, so the expectation is sorted as well.
        std::set<std::int64_t> expected(committed.begin(), committed.end());
        ASSERT_EQ(collect(inventory.heldOffsets()), Offsets(expected.begin(), expected.end()));
        for (const auto missing : inventory.missingOffsets()) ASSERT_FALSE(expected.contains(missing));
        ASSERT_EQ(collect(inventory.missingOffsets()).size() + expected.size(),
                  static_cast<std::size_t>(layout.blockCount()));
    }
    // All three are needed: the inventory knows every block, each was committed exactly once, and
    // the bytes written are those of the file.
    EXPECT_TRUE(inventory.complete());
    EXPECT_EQ(static_cast<std::int64_t>(committed.size()), layout.blockCount());
    EXPECT_EQ(digestOf(received), digest);
}

// The last blocks differ: a single byte in one segment, a full segment followed by one byte, and
// 23040 bytes in two segments.
INSTANTIATE_TEST_SUITE_P(Sizes, DiskReassemblyTest,
                         ::testing::Values(k32MiB + 1, k32MiB + kDiskSegmentBytes + 1, 40000000),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace ulvox

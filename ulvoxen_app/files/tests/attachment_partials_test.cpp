// Partial attachment files: the encrypted partial of a large incoming file,
// its conversion from an older plain partial, reuse across openings,
// publication by rename, and discarding.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/protected_streaming_attachments.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::patterned;

// The smallest disk transfers have 131072-byte blocks; this one has 257, the
// last of 16484 bytes (a whole segment and 100 bytes).
constexpr std::int64_t kPartialBlock = 131072;
// 33554432 + 16484 = 33570916 bytes. The odd tail makes the last block shorter than the others and
// ends it with a segment of only 100 bytes, so both short cases are covered.
constexpr std::int64_t kPartialSize = 256 * kPartialBlock + 16384 + 100;
constexpr int kPartialLastBlock = 256;
constexpr const char* kKey = "message-7";
constexpr const char* kPartialName = "movie.mkv";
// Partial files never read the inventory's digest.
const std::string kAnyHash(64, 'a');

// Takes block indexes and turns them into the byte offsets an inventory is built from: index 256
// becomes 256 * 131072 = 33554432. The block size comes from the layout of the given size, and the
// vector is passed by value because it is scaled in place.
FileChunkInventory inventory(std::vector<std::int64_t> heldBlocks, std::int64_t size = kPartialSize) {
    const auto block = FileTransferLayout(size).blockSize();
    for (auto& held : heldBlocks) held *= block;
    return FileChunkInventory::fromOffsets(kAnyHash, heldBlocks, size, {.blockBytes = block});
}

// One more than the last index, since blocks count from 0: 257 entries, 0 to 256.
std::vector<std::int64_t> everyPartialBlock() {
    std::vector<std::int64_t> blocks(kPartialLastBlock + 1);
    std::iota(blocks.begin(), blocks.end(), 0);
    return blocks;
}

class AttachmentPartialsTest : public test::AttachmentTest {
protected:
    // The base must be set up first, because the store is built on its directory operation and
    // keeps working with its vault. Neither callback looks at its arguments: one answers 2^40 for
    // whatever path it gets, the other does nothing.
    void SetUp() override {
        AttachmentTest::SetUp();
        m_store = std::make_unique<ProtectedStreamingAttachments>(
            directoryOperation(), *m_vault, [](const std::string&) { return std::int64_t{1} << 40; },
            [](const std::string&, std::int64_t) {});
    }

    std::string target() const { return ProtectedStreamingAttachments::target(directory(), kKey, kPartialName); }
    std::string plainPartial() const { return ProtectedStreamingAttachments::plainPartial(directory(), kKey); }
    // The record name is derived from the plain partial's path, which depends on the directory and
    // the key but not on the attachment's name. That is why a partial can be discarded by key
    // alone.
    std::string encryptedPartial() const {
        return sealedDirectory() + "/" + NativeAttachmentRecords::recordName(plainPartial()) + ".incoming";
    }

    // For openings that must succeed. Tests of a refusal pass the task from openPartial to
    // expectTaskError instead.
    std::shared_ptr<EncryptedPartial> open(const FileChunkInventory& held) {
        return run(m_store->openPartial(kKey, kPartialName, held));
    }

    // The end is capped at the file's size: block 256 starts at 33554432, and a full block would
    // end at 33685504, so the cap at 33570916 leaves the 16484 bytes of the tail.
    void writeBlock(EncryptedPartial& partial, std::int64_t block) {
        const auto start = block * kPartialBlock;
        const auto end = std::min(start + kPartialBlock, kPartialSize);
        run(partial.write(start, Bytes(m_content.begin() + start, m_content.begin() + end)));
    }
    // Both ends are included, so 1 to kPartialLastBlock - 1 fills what lies between the first and
    // last block.
    void writeBlocks(EncryptedPartial& partial, std::int64_t first, std::int64_t last) {
        for (auto block = first; block <= last; ++block) writeBlock(partial, block);
    }

    // Made once: tens of MiB.
    static const Bytes& content() {
        static const Bytes bytes = patterned(kPartialSize);
        return bytes;
    }
    // Hashed on first use and then shared by the tests of the process, like the content itself.
    static const std::string& contentHash() {
        static const std::string hash = test::sha256Hex(content());
        return hash;
    }
    // The hash of the decrypted content as the store reports it, whereas test::fileDigest covers
    // the encrypted bytes on disk.
    std::string storedHash() { return run(m_store->inspect(target())).fileHash; }

    std::unique_ptr<ProtectedStreamingAttachments> m_store;
    const Bytes& m_content = content();
};

// Writing block 256 first stretches the file to its full length while blocks 1 to 255 are still
// missing, so length alone cannot prove a partial complete.
TEST_F(AttachmentPartialsTest, WrittenInAnyOrderThenPublishedByRename) {
    auto partial = open(inventory({}));
    EXPECT_FALSE(partial->finalized());
    writeBlock(*partial, kPartialLastBlock);
    // The file is as long as a complete one, but its holes do not authenticate.
    writeBlock(*partial, 0);
    expectTaskError<FormatError>(partial->digest(kPartialSize), "Local file authentication failed");
    writeBlocks(*partial, 1, kPartialLastBlock - 1);
    run(partial->flush());
    EXPECT_EQ(run(partial->length()), kPartialSize);
    EXPECT_TRUE(run(partial->authenticates(inventory(everyPartialBlock()))));
    const auto& digest = contentHash();
    EXPECT_EQ(run(partial->digest(kPartialSize)), digest);
    // The requested size must match exactly; one byte less is refused even though all of those
    // bytes are present.
    expectTaskError<FormatError>(partial->digest(kPartialSize - 1), "Incomplete disk attachment");
    // Taken before finish(), which moves the file away. Equal digests afterwards show that the
    // sealed bytes were moved as they were, not encrypted again.
    const auto sealed = test::fileDigest(encryptedPartial());
    EXPECT_EQ(run(partial->finish(kPartialSize, digest)), target());
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));
    EXPECT_EQ(test::fileDigest(recordOf(target())), sealed);
    EXPECT_EQ(storedHash(), digest);
}

// Most cases break one rule at a time: no bytes, a negative but aligned offset, an unaligned
// offset, and 16485 bytes where the last block has room for 16484. In the final check 20000 bytes
// are 16384 and 3616, and a short segment is allowed only at the end of the file.
TEST_F(AttachmentPartialsTest, WritesAreWholeSegmentsWithinTheSize) {
    auto partial = open(inventory({}));
    struct Case {
        std::int64_t offset;
        std::size_t length;
    };
    // The last segment offset of the 64-bit range: offset + length would overflow.
    constexpr std::int64_t kLastSegment = std::numeric_limits<std::int64_t>::max() / 16384 * 16384;
    for (const auto& c :
         {Case{0, 0}, Case{-16384, 16384}, Case{100, 16384}, Case{kPartialLastBlock * kPartialBlock, 16485},
          Case{kPartialSize, 1}, Case{kLastSegment, 16384}, Case{std::numeric_limits<std::int64_t>::min(), 16384}}) {
        expectTaskError<FormatError>(partial->write(c.offset, patterned(c.length)), "Invalid attachment write");
    }
    // A run that does not fill its last record is the record's own error.
    expectTaskError<FormatError>(partial->write(0, patterned(20000)), "Invalid local file record");
    run(partial->close());
}

// An inventory made for 40000 bytes without a block size describes chunks, not disk blocks. Both
// entry points refuse it before they create a file.
TEST_F(AttachmentPartialsTest, ChunkInventoryOfASmallFileIsRefused) {
    const auto chunked = FileChunkInventory::fromOffsets(kAnyHash, {}, 40000);
    expectTaskError<FormatError>(m_store->openPartial(kKey, kPartialName, chunked), "Invalid file chunk inventory");
    expectTaskError<FormatError>(m_store->protectPending(kKey, kPartialName, chunked), "Invalid file chunk inventory");
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));
}

// With all blocks present, a wrong size and a wrong digest both count as corruption, although
// digest() calls a wrong size incomplete. The partial stays after either refusal, so the received
// data is not lost.
TEST_F(AttachmentPartialsTest, FinishRefusesAnotherSizeOrDigest) {
    auto partial = open(inventory({}));
    writeBlocks(*partial, 0, kPartialLastBlock);
    expectTaskError<FormatError>(partial->finish(kPartialSize - 1, contentHash()), "Corrupted disk attachment");
    expectTaskError<FormatError>(partial->finish(kPartialSize, test::sha256Hex({})), "Corrupted disk attachment");
    EXPECT_TRUE(std::filesystem::exists(encryptedPartial()));
    run(partial->close());
    // A partial whose last blocks never came is incomplete, as its digest says.
    std::filesystem::remove(encryptedPartial());
    partial = open(inventory({}));
    writeBlocks(*partial, 0, 1);
    expectTaskError<FormatError>(partial->finish(kPartialSize, contentHash()), "Incomplete disk attachment");
    // Nothing was published under the attachment's name.
    EXPECT_FALSE(std::filesystem::exists(target()));
    // Both places are checked: the logical path, where a plain file would lie, and the sealed
    // record that belongs to it.
    EXPECT_FALSE(std::filesystem::exists(recordOf(target())));
    run(partial->close());
}

// A finished attachment with the expected size comes back as a partial that is already finalized.
// It takes no more writes, but flush() and finish() still succeed, so a caller repeating the last
// steps needs no special case. The record's digest shows that the repeated finish() rewrites
// nothing.
TEST_F(AttachmentPartialsTest, FinishedAttachmentComesBackFinished) {
    run(m_store->writeOwned(target(), m_content));
    const auto record = test::fileDigest(recordOf(target()));
    auto partial = open(inventory({}));
    EXPECT_TRUE(partial->finalized());
    expectTaskError<FormatError>(partial->write(0, patterned(16384)), "Invalid attachment write");
    run(partial->flush());
    EXPECT_EQ(run(partial->finish(kPartialSize, contentHash())), target());
    EXPECT_EQ(test::fileDigest(recordOf(target())), record);
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));

    // One byte more in the inventory means another file under the same key and name, which is an
    // error rather than a reason to replace the finished one.
    expectTaskError<FormatError>(m_store->openPartial(kKey, kPartialName, inventory({}, kPartialSize + 1)),
                                 "Conflicting disk attachment");
}

// The digest takes in-order writes as they go by; content written again
// must still count as it was last written.
TEST_F(AttachmentPartialsTest, DigestFollowsABlockWrittenAgain) {
    // After blocks 0 to 5 the running digest may already have passed block 3, bytes 393216 to
    // 524287. Writing that block again makes such a digest stale, and continuing in order from
    // block 6 must not bring the stale value back.
    auto partial = open(inventory({}));
    writeBlocks(*partial, 0, 5);
    Bytes changed = m_content;
    const auto replacement = patterned(static_cast<std::size_t>(kPartialBlock), 77);
    std::copy(replacement.begin(), replacement.end(), changed.begin() + 3 * kPartialBlock);
    run(partial->write(3 * kPartialBlock, replacement));
    writeBlocks(*partial, 6, kPartialLastBlock);
    EXPECT_EQ(run(partial->digest(kPartialSize)), test::sha256Hex(changed));
    run(partial->close());
}

TEST_F(AttachmentPartialsTest, ReopeningContinuesTheSamePartial) {
    auto first = open(inventory({}));
    writeBlock(*first, 0);
    run(first->close());
    auto second = open(inventory({0}));
    // The length reaches only as far as the furthest data written, here one block, and not to the
    // size the inventory announces.
    EXPECT_EQ(run(second->length()), kPartialBlock);
    EXPECT_TRUE(run(second->authenticates(inventory({0}))));
    writeBlocks(*second, 1, kPartialLastBlock);
    EXPECT_EQ(run(second->finish(kPartialSize, contentHash())), target());
    expectTaskError<FormatError>(m_store->openPartial(kKey, kPartialName, inventory({}, kPartialSize + 1)),
                                 "Conflicting disk attachment");
}

// Only block 0 was written, so the file's length cannot reveal the intended size. The refusal
// shows that a partial is tied to the size it was created for.
TEST_F(AttachmentPartialsTest, PartialOfAnotherSizeIsRefused) {
    auto first = open(inventory({}));
    writeBlock(*first, 0);
    run(first->close());
    expectTaskError<FormatError>(m_store->openPartial(kKey, kPartialName, inventory({}, kPartialSize + 16384)),
                                 "Invalid local file length");
}

// Only the blocks an inventory lists are checked, so a gap elsewhere does not matter. A listed
// block that is missing, or an inventory for another size, gives false instead of an error.
TEST_F(AttachmentPartialsTest, AuthenticationFollowsTheInventory) {
    auto partial = open(inventory({}));
    writeBlock(*partial, 0);
    writeBlock(*partial, kPartialLastBlock);
    EXPECT_TRUE(run(partial->authenticates(inventory({0, kPartialLastBlock}))));
    EXPECT_FALSE(run(partial->authenticates(inventory({1}))));
    EXPECT_FALSE(run(partial->authenticates(inventory({0}, kPartialSize + 1))));
    // An inventory of a small file, kept in chunks, is another file: false,
    // not an error.
    EXPECT_FALSE(run(partial->authenticates(FileChunkInventory::fromOffsets(kAnyHash, std::vector<std::int64_t>{0}, 40000))));
    run(partial->close());
    // The second record starts at 88 + 16424 = 16512 and the changed byte lies at 16612. The
    // partial is closed first, so the edit meets no open writer.
    test::flipByte(encryptedPartial(), 88 + 16424 + 100);  // inside the second record of block 0
    // Opening succeeds despite the damage, so callers have to ask authenticates() about the blocks
    // they rely on. The damage stays within block 0; the last block still passes.
    auto reopened = open(inventory({0, kPartialLastBlock}));
    EXPECT_FALSE(run(reopened->authenticates(inventory({0}))));
    EXPECT_TRUE(run(reopened->authenticates(inventory({kPartialLastBlock}))));
    run(reopened->close());
}

// The plain file holds all the content, but the inventory vouches for two blocks only. The others
// are treated as missing after the conversion and have to be written again before finish() can
// succeed.
TEST_F(AttachmentPartialsTest, PlainPartialConvertsItsHeldChunksOnly) {
    writePlain(plainPartial(), m_content);
    auto partial = open(inventory({0, kPartialLastBlock}));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial() + ".part"));
    EXPECT_TRUE(run(partial->authenticates(inventory({0, kPartialLastBlock}))));
    EXPECT_FALSE(run(partial->authenticates(inventory({1}))));
    writeBlocks(*partial, 1, kPartialLastBlock - 1);
    EXPECT_EQ(run(partial->finish(kPartialSize, contentHash())), target());
    EXPECT_EQ(storedHash(), contentHash());
}

// The file has 131072 + 40000 = 171072 bytes, while block 1 would end at 262144. The inventory
// claims the block, yet it is left out rather than converted in part or reported as an error.
TEST_F(AttachmentPartialsTest, ShortPlainPartialSkipsTheChunkItLacks) {
    writePlain(plainPartial(), Bytes(m_content.begin(), m_content.begin() + kPartialBlock + 40000));
    auto partial = open(inventory({0, 1}));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_TRUE(run(partial->authenticates(inventory({0}))));
    EXPECT_FALSE(run(partial->authenticates(inventory({1}))));
    run(partial->close());
}

// The first plain file agrees on the held block, so it is redundant and removed. The second
// differs at byte 5, inside block 0: neither version can be preferred, so the opening fails and
// both files stay as they were.
TEST_F(AttachmentPartialsTest, ExistingPartialIsComparedWithThePlainOneNeverOverwritten) {
    auto first = open(inventory({}));
    writeBlock(*first, 0);
    run(first->close());
    const auto before = test::fileDigest(encryptedPartial());

    writePlain(plainPartial(), m_content);
    auto same = open(inventory({0}));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    run(same->close());

    auto other = m_content;
    other[5] ^= 1;
    writePlain(plainPartial(), other);
    expectTaskError<FormatError>(m_store->openPartial(kKey, kPartialName, inventory({0})),
                                 "Conflicting disk checkpoint");
    EXPECT_TRUE(std::filesystem::exists(plainPartial()));
    EXPECT_EQ(test::fileDigest(encryptedPartial()), before);
}

TEST_F(AttachmentPartialsTest, ProtectPendingConvertsWithoutOpening) {
    // Without a plain partial there is nothing to protect, and the call succeeds without creating
    // an encrypted one.
    run(m_store->protectPending(kKey, kPartialName, inventory({0})));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));
    writePlain(plainPartial(), m_content);
    run(m_store->protectPending(kKey, kPartialName, inventory({0})));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_TRUE(std::filesystem::exists(encryptedPartial()));
    auto partial = open(inventory({0}));
    EXPECT_TRUE(run(partial->authenticates(inventory({0}))));
    run(partial->close());
}

// The other attachment is stored after the partial was opened, so finish() itself has to look at
// the target before it publishes. It neither replaces the stored record nor gives up the partial.
TEST_F(AttachmentPartialsTest, FinishOntoOtherContentIsACollision) {
    auto partial = open(inventory({}));
    writeBlocks(*partial, 0, kPartialLastBlock);
    const auto other = patterned(kPartialSize, 9);
    run(m_store->writeOwned(target(), other));
    expectTaskError<StateError>(partial->finish(kPartialSize, contentHash()), "Attachment identity collision");
    EXPECT_TRUE(std::filesystem::exists(encryptedPartial()));
    EXPECT_EQ(storedHash(), test::sha256Hex(other));
}

TEST_F(AttachmentPartialsTest, DiscardWithANameAlsoRemovesTheFinishedFile) {
    auto partial = open(inventory({}));
    writeBlocks(*partial, 0, kPartialLastBlock);
    EXPECT_EQ(run(partial->finish(kPartialSize, contentHash())), target());
    // Stands for a plain partial left over beside the finished attachment; discarding without a
    // name removes it and leaves the finished record alone.
    writePlain(plainPartial(), m_content);
    run(m_store->discardPartial(kKey, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_TRUE(std::filesystem::exists(recordOf(target())));

    run(m_store->discardPartial(kKey, std::string(kPartialName)));
    EXPECT_FALSE(std::filesystem::exists(recordOf(target())));
    // With the record gone, the same key and name start a new, unfinished partial.
    auto again = open(inventory({}));
    EXPECT_FALSE(again->finalized());
    writeBlock(*again, 0);
    run(again->close());
    // The named form also works when nothing has been finished yet: it removes the encrypted
    // partial.
    run(m_store->discardPartial(kKey, std::string(kPartialName)));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));
    expectTaskError<FormatError>(m_store->openPartial("", kPartialName, inventory({})), "Invalid attachment identity");
}

}  // namespace
}  // namespace ulvox

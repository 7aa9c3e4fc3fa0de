// Partial attachment files: the encrypted partial of a large incoming file,
// its conversion from an older plain partial, reuse across openings,
// publication by rename, and discarding.
#include <gtest/gtest.h>

#include "attachment_test_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/service/attachments/protected_streaming_attachments.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::patterned;

// Offsets in these tests count content bytes: a block is two segments of 16384, and a segment is
// the unit that is sealed as one record.
constexpr std::int64_t kBlock = 32768;
// That makes 82020 bytes in six segments, the last holding only 100, so the short tail of a file
// is exercised too.
constexpr std::int64_t kSize = 5 * 16384 + 100;  // three blocks, the last of 16484 bytes
constexpr const char* kKey = "message-7";
constexpr const char* kName = "movie.mkv";

// The bitmap has one bit per block, highest bit first, and both divisions round up. For kSize that
// is 3 blocks in 1 byte, and held blocks {0, 2} give 0x80 | 0x20 = 0xA0. A block number past the
// size would index outside the bitmap.
PartialInventory inventory(std::initializer_list<int> held, std::int64_t size = kSize) {
    PartialInventory result{size, kBlock, Bytes(static_cast<std::size_t>(((size + kBlock - 1) / kBlock + 7) / 8), 0)};
    for (const int block : held)
        result.bitmap[static_cast<std::size_t>(block / 8)] |= static_cast<std::uint8_t>(0x80 >> (block % 8));
    return result;
}

class AttachmentPartialsTest : public test::AttachmentTest {
protected:
    // The base SetUp goes first because the store is built from the directory operation and vault
    // of the base fixture. The first callback answers 2^40 for any path and the second does
    // nothing, so neither gets in the way of a test.
    void SetUp() override {
        AttachmentTest::SetUp();
        m_store = std::make_unique<ProtectedStreamingAttachments>(
            directoryOperation(), *m_vault, [](const std::string&) { return std::int64_t{1} << 40; },
            [](const std::string&, std::int64_t) {});
    }

    std::string target() const { return ProtectedStreamingAttachments::target(directory(), kKey, kName); }
    std::string plainPartial() const { return ProtectedStreamingAttachments::plainPartial(directory(), kKey); }
    // The name is derived from the path of the plain partial, not from the target, so it depends
    // on the key and not on the file name.
    std::string encryptedPartial() const {
        return sealedDirectory() + "/" + NativeAttachmentRecords::recordName(plainPartial()) + ".incoming";
    }

    std::shared_ptr<EncryptedPartial> open(const PartialInventory& held) {
        return run(m_store->openPartial(kKey, kName, held));
    }

    // The end is clamped to kSize: block 2 runs from 65536 to 82020, not to 98304. Each block
    // starts on a segment boundary, as write() demands.
    void writeBlock(EncryptedPartial& partial, int block) {
        const auto start = block * kBlock;
        const auto end = std::min(start + kBlock, kSize);
        run(partial.write(start, Bytes(m_content.begin() + start, m_content.begin() + end)));
    }

    std::unique_ptr<ProtectedStreamingAttachments> m_store;
    Bytes m_content = patterned(kSize);
};

TEST_F(AttachmentPartialsTest, WrittenInAnyOrderThenPublishedByRename) {
    auto partial = open(inventory({}));
    EXPECT_FALSE(partial->finalized());
    writeBlock(*partial, 2);
    // The file is as long as a complete one, but its hole does not authenticate.
    writeBlock(*partial, 0);
    // Block 1 is still missing here, so a digest over the whole content has to fail instead of
    // hashing the gap.
    expectTaskError<FormatError>(partial->digest(kSize), "Local file authentication failed");
    writeBlock(*partial, 1);
    run(partial->flush());
    EXPECT_EQ(run(partial->length()), kSize);
    EXPECT_TRUE(run(partial->authenticates(inventory({0, 1, 2}))));
    const auto digest = test::sha256Hex(m_content);
    EXPECT_EQ(run(partial->digest(kSize)), digest);
    expectTaskError<FormatError>(partial->digest(kSize - 1), "Incomplete disk attachment");
    // The sealed bytes are taken before finish() moves the file. Finding the same bytes under the
    // target's record shows that publishing does not encrypt the content again.
    const auto sealed = test::readWholeFile(encryptedPartial());
    EXPECT_EQ(run(partial->finish(kSize, digest)), target());
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));
    EXPECT_EQ(test::readWholeFile(recordOf(target())), sealed);
    EXPECT_EQ(run(m_store->readOwned(target())), m_content);
}

TEST_F(AttachmentPartialsTest, WritesAreWholeSegmentsWithinTheSize) {
    auto partial = open(inventory({}));
    struct Case {
        std::int64_t offset;
        std::size_t length;
    };
    // In turn: nothing to write, a negative offset, an offset off the segment boundary, an end one
    // byte past the size (65536 + 16485 = 82021), and a start at the very end.
    for (const auto& c : {Case{0, 0}, Case{-16384, 16384}, Case{100, 16384}, Case{65536, 16485}, Case{kSize, 1}}) {
        expectTaskError<FormatError>(partial->write(c.offset, patterned(c.length)), "Invalid attachment write");
    }
    // A run that does not fill its last record is the record's own error.
    expectTaskError<FormatError>(partial->write(0, patterned(20000)), "Invalid local file record");
    run(partial->close());
}

TEST_F(AttachmentPartialsTest, FinishRefusesAnotherSizeOrDigest) {
    auto partial = open(inventory({}));
    for (int block = 0; block < 3; ++block) writeBlock(*partial, block);
    // Each call has one wrong argument, first the size and then the digest, so both checks are
    // proven separately. A refusal leaves the partial on disk.
    expectTaskError<FormatError>(partial->finish(kSize - 1, test::sha256Hex(m_content)), "Corrupted disk attachment");
    expectTaskError<FormatError>(partial->finish(kSize, test::sha256Hex({})), "Corrupted disk attachment");
    EXPECT_TRUE(std::filesystem::exists(encryptedPartial()));
    run(partial->close());
}

TEST_F(AttachmentPartialsTest, FinishedAttachmentComesBackFinished) {
    run(m_store->writeOwned(target(), m_content));
    const auto record = test::readWholeFile(recordOf(target()));
    // The finished record decides the state, even though the inventory claims no block. Such a
    // handle refuses writes, while flush() and finish() succeed and leave the record untouched.
    auto partial = open(inventory({}));
    EXPECT_TRUE(partial->finalized());
    expectTaskError<FormatError>(partial->write(0, patterned(16384)), "Invalid attachment write");
    run(partial->flush());
    EXPECT_EQ(run(partial->finish(kSize, test::sha256Hex(m_content))), target());
    EXPECT_EQ(test::readWholeFile(recordOf(target())), record);
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));

    expectTaskError<FormatError>(m_store->openPartial(kKey, kName, inventory({}, kSize + 1)),
                                 "Conflicting disk attachment");
}

TEST_F(AttachmentPartialsTest, ReopeningContinuesTheSamePartial) {
    auto first = open(inventory({}));
    writeBlock(*first, 0);
    run(first->close());
    auto second = open(inventory({0}));
    // Only block 0 was written, so the length is 32768: it reflects what has been written so far,
    // not the expected size.
    EXPECT_EQ(run(second->length()), kBlock);
    EXPECT_TRUE(run(second->authenticates(inventory({0}))));
    writeBlock(*second, 1);
    writeBlock(*second, 2);
    EXPECT_EQ(run(second->finish(kSize, test::sha256Hex(m_content))), target());
    expectTaskError<FormatError>(m_store->openPartial(kKey, kName, inventory({}, kSize + 1)),
                                 "Conflicting disk attachment");
}

TEST_F(AttachmentPartialsTest, PartialOfAnotherSizeIsRefused) {
    auto first = open(inventory({}));
    writeBlock(*first, 0);
    run(first->close());
    // No finished file exists here, so the size is checked against the partial itself and the
    // error differs from the conflict reported for a finished attachment.
    expectTaskError<FormatError>(m_store->openPartial(kKey, kName, inventory({}, kSize + 16384)),
                                 "Invalid local file length");
}

TEST_F(AttachmentPartialsTest, AuthenticationFollowsTheInventory) {
    auto partial = open(inventory({}));
    writeBlock(*partial, 0);
    writeBlock(*partial, 2);
    EXPECT_TRUE(run(partial->authenticates(inventory({0, 2}))));
    // Only the blocks the inventory claims are checked: the hole at block 1 matters once it is
    // claimed, and a wrong size fails even for a good block.
    EXPECT_FALSE(run(partial->authenticates(inventory({1}))));
    EXPECT_FALSE(run(partial->authenticates(inventory({0}, kSize + 1))));
    run(partial->close());
    auto file = test::readWholeFile(encryptedPartial());
    // Records start after 88 bytes and take 16424 each, so the second begins at 16512 and this
    // flips one bit 100 bytes into it. Opening still succeeds; the damage shows when block 0 is
    // authenticated, and block 2 is unaffected.
    file[88 + 16424 + 100] ^= 1;  // inside the second record of block 0
    test::writeWholeFile(encryptedPartial(), file);
    auto reopened = open(inventory({0, 2}));
    EXPECT_FALSE(run(reopened->authenticates(inventory({0}))));
    EXPECT_TRUE(run(reopened->authenticates(inventory({2}))));
    run(reopened->close());
}

TEST_F(AttachmentPartialsTest, PlainPartialConvertsItsHeldChunksOnly) {
    writePlain(plainPartial(), m_content);
    // The plain file holds all the bytes, but block 1 is not in the inventory, so its content is
    // not trusted and stays a hole until it is written.
    auto partial = open(inventory({0, 2}));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial() + ".part"));
    EXPECT_TRUE(run(partial->authenticates(inventory({0, 2}))));
    EXPECT_FALSE(run(partial->authenticates(inventory({1}))));
    writeBlock(*partial, 1);
    EXPECT_EQ(run(partial->finish(kSize, test::sha256Hex(m_content))), target());
    EXPECT_EQ(run(m_store->readOwned(target())), m_content);
}

TEST_F(AttachmentPartialsTest, ShortPlainPartialSkipsTheChunkItLacks) {
    // 40000 bytes cover block 0 and just 7232 bytes of block 1. The inventory claims both, yet the
    // incomplete one is left out and the plain file is still removed.
    writePlain(plainPartial(), Bytes(m_content.begin(), m_content.begin() + 40000));
    auto partial = open(inventory({0, 1}));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_TRUE(run(partial->authenticates(inventory({0}))));
    EXPECT_FALSE(run(partial->authenticates(inventory({1}))));
    run(partial->close());
}

TEST_F(AttachmentPartialsTest, ExistingPartialIsComparedWithThePlainOneNeverOverwritten) {
    auto first = open(inventory({}));
    writeBlock(*first, 0);
    run(first->close());
    const auto before = test::readWholeFile(encryptedPartial());

    writePlain(plainPartial(), m_content);
    // Block 0 is the same in both files, so the plain one is redundant and goes. That it also has
    // blocks the encrypted partial lacks is no conflict.
    auto same = open(inventory({0}));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    run(same->close());

    auto other = m_content;
    // Byte 5 lies in block 0, which the inventory claims, so the two files now disagree. Both are
    // kept as they were.
    other[5] ^= 1;
    writePlain(plainPartial(), other);
    expectTaskError<FormatError>(m_store->openPartial(kKey, kName, inventory({0})), "Conflicting disk checkpoint");
    EXPECT_TRUE(std::filesystem::exists(plainPartial()));
    EXPECT_EQ(test::readWholeFile(encryptedPartial()), before);
}

TEST_F(AttachmentPartialsTest, ProtectPendingConvertsWithoutOpening) {
    // With no plain partial there is nothing to convert, and the call succeeds without creating an
    // encrypted file.
    run(m_store->protectPending(kKey, kName, inventory({0})));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));
    writePlain(plainPartial(), m_content);
    run(m_store->protectPending(kKey, kName, inventory({0})));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_TRUE(std::filesystem::exists(encryptedPartial()));
    auto partial = open(inventory({0}));
    EXPECT_TRUE(run(partial->authenticates(inventory({0}))));
    run(partial->close());
}

TEST_F(AttachmentPartialsTest, FinishOntoOtherContentIsACollision) {
    auto partial = open(inventory({}));
    for (int block = 0; block < 3; ++block) writeBlock(*partial, block);
    // The other content is stored after the partial was opened, since opening later would return
    // the finished attachment. It has the same size, so only the content can reveal the collision,
    // and neither file is lost.
    run(m_store->writeOwned(target(), patterned(kSize, 9)));
    expectTaskError<StateError>(partial->finish(kSize, test::sha256Hex(m_content)), "Attachment identity collision");
    EXPECT_TRUE(std::filesystem::exists(encryptedPartial()));
    EXPECT_EQ(run(m_store->readOwned(target())), patterned(kSize, 9));
}

TEST_F(AttachmentPartialsTest, DiscardWithANameAlsoRemovesTheFinishedFile) {
    auto partial = open(inventory({}));
    for (int block = 0; block < 3; ++block) writeBlock(*partial, block);
    EXPECT_EQ(run(partial->finish(kSize, test::sha256Hex(m_content))), target());
    writePlain(plainPartial(), m_content);
    // The target path needs the file name, so without one only partials are discarded and the
    // finished record stays.
    run(m_store->discardPartial(kKey, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(plainPartial()));
    EXPECT_TRUE(std::filesystem::exists(recordOf(target())));

    run(m_store->discardPartial(kKey, std::string(kName)));
    EXPECT_FALSE(std::filesystem::exists(recordOf(target())));
    // An unfinished handle confirms that the finished record is gone and the same key and name can
    // start over.
    auto again = open(inventory({}));
    EXPECT_FALSE(again->finalized());
    writeBlock(*again, 0);
    run(again->close());
    run(m_store->discardPartial(kKey, std::string(kName)));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartial()));
    expectTaskError<FormatError>(m_store->openPartial("", kName, inventory({})), "Invalid attachment identity");
}

}  // namespace
}  // namespace ulvox

// The large-file inbox over the real attachment store and history database:
// offers and their record, consent and disk space, segments and the commit
// boundary, two files at a time, resuming after a restart, the digest check
// that starts a file over and then refuses it, admission checks, and the
// bookkeeping of restore, prune, complete and cancel.
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <ranges>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

using test::expectTaskError;

// 257 blocks of 131072 bytes, the last of 16484: a whole segment and 100 bytes.
constexpr std::int64_t kInboxBlock = 131072;
constexpr std::int64_t kInboxSize = 256 * kInboxBlock + 16384 + 100;
constexpr std::int64_t kInboxLastBlock = 256 * kInboxBlock;
constexpr std::int64_t kInboxSegment = kDiskSegmentBytes;
constexpr const char* kInboxName = "movie.mkv";
constexpr const char* kSender = "peer-device";
// 2024-05-01T12:30:45.123456Z.
constexpr ProtocolTime kStart{std::chrono::microseconds(1'714'566'645'123'456)};
constexpr std::int64_t kStartMilliseconds = 1'714'566'645'123;

const Bytes& contentOf(std::uint32_t seed) {
    static std::map<std::uint32_t, Bytes> contents;
    auto& bytes = contents[seed];
    if (bytes.empty()) bytes = test::patterned(static_cast<std::size_t>(kInboxSize), seed);
    return bytes;
}

const std::string& hashOf(std::uint32_t seed) {
    static std::map<std::uint32_t, std::string> hashes;
    auto& hash = hashes[seed];
    if (hash.empty()) hash = test::sha256Hex(contentOf(seed));
    return hash;
}

std::vector<std::int64_t> segmentsOfInboxBlock(std::int64_t block) {
    std::vector<std::int64_t> offsets;
    for (const auto offset : FileTransferLayout(kInboxSize).segmentsIn(block)) offsets.push_back(offset);
    return offsets;
}

std::vector<std::int64_t> blocksOf(const FileChunkInventory& inventory, bool held) {
    std::vector<std::int64_t> blocks;
    if (held) {
        for (const auto block : inventory.heldOffsets()) blocks.push_back(block);
    } else {
        for (const auto block : inventory.missingOffsets()) blocks.push_back(block);
    }
    return blocks;
}

std::vector<std::int64_t> everyInboxBlock() {
    std::vector<std::int64_t> blocks;
    for (std::int64_t block = 0; block < kInboxSize; block += kInboxBlock) blocks.push_back(block);
    return blocks;
}

std::string bitmapText(std::vector<std::int64_t> blocks, std::int64_t size = kInboxSize) {
    const auto inventory = FileChunkInventory::fromOffsets(std::string(64, '0'), blocks, size,
                                                           {.blockBytes = FileTransferLayout(size).blockSize()});
    return base64Encode(inventory.encode());
}

class IncomingLargeFilesTest : public test::AttachmentTest {
protected:
    void SetUp() override {
        AttachmentTest::SetUp();
        openServices();
    }

    void closeServices() override {
        if (m_inbox) run(m_inbox->close());
        m_inbox.reset();
        if (m_store) run(m_store->onClose());
        m_store.reset();
    }

    // A restart of the receiving device keeps the disk and the database only.
    void restart() {
        closeServices();
        openServices();
    }

    void openServices() {
        AttachmentStoreOptions options;
        options.documents = documents();
        options.freeSpace = [this](const std::string&) { return m_freeSpace; };
        options.reserve = [this](const std::string&, std::int64_t bytes) { m_reserved.push_back(bytes); };
        m_store = std::make_unique<PlatformAttachmentStore>(*m_vault, std::move(options));
        m_inbox = std::make_unique<LargeFileInbox>(
            *m_database, [this] { return m_now; },
            [this](const std::string& id, bool accepted) { m_acceptance.emplace_back(id, accepted); },
            [this](const std::string& id, bool failed) { m_integrity.emplace_back(id, failed); }, *m_store);
    }

    static Message fileMessage(const std::string& uniqueId, std::uint32_t seed = 1) {
        Message message;
        message.uniqueId = uniqueId;
        message.fromDeviceId = kSender;
        message.toDeviceId = "this-device";
        message.messageType = MessageType::file;
        message.status = MessageStatus::downloading;
        message.fileName = kInboxName;
        message.fileSize = kInboxSize;
        message.fileHash = hashOf(seed);
        return message;
    }

    // Offered and accepted.
    Message acceptedFile(const std::string& uniqueId, std::uint32_t seed = 1) {
        auto message = fileMessage(uniqueId, seed);
        run(m_inbox->offer(message));
        run(m_inbox->accept(message));
        return message;
    }

    static DiskFileSegment segmentMap(std::int64_t offset, const Bytes& content) {
        const auto end = std::min(offset + kInboxSegment, kInboxSize);
        return DiskFileSegment::segment(offset, Bytes(content.begin() + offset, content.begin() + end));
    }

    DiskSegmentReceipt send(const Message& message, std::int64_t offset, const Bytes& content = contentOf(1)) {
        return run(m_inbox->receive(message, segmentMap(offset, content)));
    }

    DiskSegmentReceipt sendBlock(const Message& message, std::int64_t block, const Bytes& content = contentOf(1)) {
        DiskSegmentReceipt receipt;
        for (const auto offset : segmentsOfInboxBlock(block)) receipt = send(message, offset, content);
        return receipt;
    }

    // The stored bitmap once `committed` blocks were committed in that
    // order, none of them the file's last: it is written with every
    // kBlocksPerProgressRecord-th block.
    static std::string recordedOf(std::vector<std::int64_t> committed) {
        const auto batch = LargeFileInbox::kBlocksPerProgressRecord;
        committed.resize(committed.size() / batch * batch);
        std::ranges::sort(committed);
        return bitmapText(committed);
    }

    // The first blocks in order, at least two and as many as make the
    // stored bitmap be written; answers them.
    std::vector<std::int64_t> sendRecordedBatch(const Message& message) {
        std::vector<std::int64_t> blocks;
        const auto count = std::max<std::size_t>(2, LargeFileInbox::kBlocksPerProgressRecord);
        for (std::size_t index = 0; index < count; ++index) {
            blocks.push_back(static_cast<std::int64_t>(index) * kInboxBlock);
            sendBlock(message, blocks.back());
        }
        return blocks;
    }

    // Every missing block in order, then the final message.
    DiskSegmentReceipt sendRest(const Message& message, const Bytes& content = contentOf(1)) {
        const auto inventory = run(m_inbox->inventory(message));
        for (const auto block : blocksOf(inventory, false)) sendBlock(message, block, content);
        return run(m_inbox->receive(message, DiskFileSegment::closing(*message.fileHash)));
    }

    ValueMap storedRecord(const std::string& uniqueId) {
        const auto data = run(m_features->read(std::string(LargeFileInbox::kNamespace), uniqueId));
        if (!data) return {};
        return parseJson(*data).asMap();
    }

    void storeRecord(const std::string& uniqueId, const ValueMap& record) {
        run(m_features->put(std::string(LargeFileInbox::kNamespace), uniqueId, toJsonText(Value(record))));
    }

    std::string encryptedPartialOf(const std::string& uniqueId) const {
        return sealedDirectory() + "/" +
               NativeAttachmentRecords::recordName(ProtectedStreamingAttachments::plainPartial(directory(), uniqueId)) +
               ".incoming";
    }
    std::string targetOf(const std::string& uniqueId) const {
        return ProtectedStreamingAttachments::target(directory(), uniqueId, kInboxName);
    }

    ProtocolTime m_now = kStart;
    std::int64_t m_freeSpace = std::int64_t{1} << 40;
    std::vector<std::int64_t> m_reserved;
    std::vector<std::pair<std::string, bool>> m_acceptance;
    std::vector<std::pair<std::string, bool>> m_integrity;
    std::unique_ptr<PlatformAttachmentStore> m_store;
    std::unique_ptr<LargeFileInbox> m_inbox;
};

using Flags = std::vector<std::pair<std::string, bool>>;

TEST_F(IncomingLargeFilesTest, AnOfferIsRecordedOnceAndARepeatMustMatch) {
    const auto message = fileMessage("m1");
    run(m_inbox->offer(message));
    const auto expected = "{\"sender\":\"peer-device\",\"size\":33570916,\"hash\":\"" + hashOf(1) +
                          "\",\"name\":\"movie.mkv\",\"accepted\":false,\"received\":\"" + bitmapText({}) +
                          "\",\"expires\":" + std::to_string(kStartMilliseconds + 86'400'000) + "}";
    EXPECT_EQ(run(m_features->read(std::string(LargeFileInbox::kNamespace), "m1")), expected);
    EXPECT_EQ(m_acceptance, (Flags{{"m1", false}}));

    run(m_inbox->offer(message));
    EXPECT_EQ(run(m_features->list(std::string(LargeFileInbox::kNamespace))).size(), 1u);
    EXPECT_EQ(m_acceptance.size(), 1u);

    struct Case {
        const char* name;
        void (*change)(Message&);
    };
    const Case cases[] = {
        {"size", [](Message& m) { m.fileSize = kInboxSize + 1; }},
        {"digest", [](Message& m) { m.fileHash = std::string(64, 'f'); }},
        {"name", [](Message& m) { m.fileName = "other.mkv"; }},
        {"no name", [](Message& m) { m.fileName.reset(); }},
        {"sender", [](Message& m) { m.fromDeviceId = "someone-else"; }},
        {"outgoing", [](Message& m) { m.sent = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = message;
        c.change(other);
        expectTaskError<StateError>(m_inbox->offer(other), "Disk offer unavailable");
    }
    EXPECT_EQ(run(m_features->read(std::string(LargeFileInbox::kNamespace), "m1")), expected);
}

TEST_F(IncomingLargeFilesTest, AnOfferNeedsADiskTransferSizeAndADigest) {
    struct Case {
        const char* name;
        void (*change)(Message&);
        const char* message;
    };
    const Case cases[] = {
        {"memory transfer", [](Message& m) { m.fileSize = kMaxMemoryTransferBytes; }, "Invalid disk transfer size"},
        {"no size", [](Message& m) { m.fileSize.reset(); }, "Invalid disk transfer size"},
        {"upper case digest", [](Message& m) { m.fileHash = std::string(64, 'A'); }, "Invalid resumable file hash"},
        {"no digest", [](Message& m) { m.fileHash.reset(); }, "Invalid resumable file hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = fileMessage("m1");
        c.change(message);
        expectTaskError<FormatError>(m_inbox->offer(message), c.message);
    }
    EXPECT_TRUE(run(m_features->list(std::string(LargeFileInbox::kNamespace))).empty());
}

TEST_F(IncomingLargeFilesTest, NothingIsWrittenBeforeAcceptance) {
    const auto message = fileMessage("m1");
    run(m_inbox->offer(message));
    expectTaskError<StateError>(m_inbox->receive(message, segmentMap(0, contentOf(1))), "File not accepted");
    expectTaskError<StateError>(m_inbox->requireAcceptance(message), "File not accepted");
    const auto offered = run(m_inbox->inventory(message));
    EXPECT_TRUE(offered.awaitingAcceptance());
    EXPECT_FALSE(offered.failed());
    EXPECT_EQ(m_inbox->receiverCount(), 0u);
    EXPECT_EQ(filesIn(sealedDirectory()), 0u);

    run(m_inbox->accept(message));
    EXPECT_EQ(m_acceptance.back(), std::make_pair(std::string("m1"), true));
    EXPECT_EQ(storedRecord("m1").get("accepted"), Value(true));
    run(m_inbox->requireAcceptance(message));
    // Asking for the inventory of an accepted file opens its receiver.
    EXPECT_FALSE(run(m_inbox->inventory(message)).awaitingAcceptance());
    EXPECT_TRUE(m_inbox->hasReceiver("m1"));
}

TEST_F(IncomingLargeFilesTest, AcceptingReservesWhatEveryAcceptedFileStillNeeds) {
    const auto first = acceptedFile("m1");
    sendBlock(first, 0);
    sendBlock(first, kInboxLastBlock);
    // An expired offer and one not accepted reserve nothing.
    run(m_inbox->offer(fileMessage("m2")));
    auto expired = storedRecord("m1");
    expired.set("expires", kStartMilliseconds);
    storeRecord("m3", expired);

    m_reserved.clear();
    const auto second = fileMessage("m4", 2);
    run(m_inbox->offer(second));
    const std::int64_t needed = kInboxSize + (kInboxSize - kInboxBlock - 16484);
    const std::int64_t reserved = needed + needed / 16384 * 40 + 256;
    m_freeSpace = 4096;
    // The refusal names the space of both files, the one that is still coming
    // in as well, so what it asks to free is enough for this one.
    try {
        run(m_inbox->accept(second));
        ADD_FAILURE() << "accepted without space";
    } catch (const AttachmentSpaceException& shortage) {
        EXPECT_EQ(shortage.neededBytes(), reserved);
        EXPECT_EQ(shortage.freeBytes(), 4096);
    }
    EXPECT_EQ(storedRecord("m4").get("accepted"), Value(false));
    EXPECT_EQ(m_acceptance.back(), std::make_pair(std::string("m4"), false));

    m_freeSpace = std::int64_t{1} << 40;
    run(m_inbox->accept(second));
    EXPECT_EQ(m_reserved, (std::vector<std::int64_t>{reserved}));
    EXPECT_EQ(storedRecord("m4").get("accepted"), Value(true));
}

TEST_F(IncomingLargeFilesTest, SegmentsCommitWholeBlocksAtTheirBoundary) {
    const auto message = acceptedFile("m1");
    const auto segments = segmentsOfInboxBlock(kInboxBlock);
    for (std::size_t index = 0; index + 1 < segments.size(); ++index) {
        EXPECT_EQ(send(message, segments[index]), (DiskSegmentReceipt{std::nullopt, 0}));
    }
    EXPECT_EQ(send(message, segments.back()), (DiskSegmentReceipt{std::nullopt, kInboxBlock}));
    EXPECT_EQ(storedRecord("m1").get("received"), Value(recordedOf({kInboxBlock})));
    EXPECT_EQ(blocksOf(run(m_inbox->inventory(message)), true), (std::vector<std::int64_t>{kInboxBlock}));
    EXPECT_EQ(sendBlock(message, kInboxLastBlock), (DiskSegmentReceipt{std::nullopt, kInboxBlock + 16484}));

    // A block's last segment ahead of the others cannot commit it.
    expectTaskError<StateError>(m_inbox->receive(message, segmentMap(3 * kInboxBlock - kInboxSegment, contentOf(1))),
                                "Incomplete disk block at commit boundary");
    EXPECT_EQ(storedRecord("m1").get("received"), Value(recordedOf({kInboxBlock, kInboxLastBlock})));
    EXPECT_EQ(blocksOf(run(m_inbox->inventory(message)), true),
              (std::vector<std::int64_t>{kInboxBlock, kInboxLastBlock}));
    // The block still completes once its other segments arrive, the last one again last.
    for (const auto offset : segmentsOfInboxBlock(2 * kInboxBlock)) send(message, offset);
    EXPECT_EQ(run(m_inbox->inventory(message)).unitCount(), 257);
    EXPECT_EQ(blocksOf(run(m_inbox->inventory(message)), true),
              (std::vector<std::int64_t>{kInboxBlock, 2 * kInboxBlock, kInboxLastBlock}));
}

TEST_F(IncomingLargeFilesTest, SegmentsOffTheirPlaceOrLengthAreRefused) {
    const auto message = acceptedFile("m1");
    const auto& content = contentOf(1);
    const Bytes firstSegment(content.begin(), content.begin() + kInboxSegment);
    struct Case {
        const char* name;
        DiskFileSegment segment;
    };
    const Case cases[] = {
        {"off a segment", DiskFileSegment::segment(100, firstSegment)},
        {"short segment", DiskFileSegment::segment(0, Bytes(100, 1))},
        {"negative offset", DiskFileSegment::segment(-kInboxSegment, firstSegment)},
        {"offset of the 64-bit minimum",
         DiskFileSegment::segment(std::numeric_limits<std::int64_t>::min(), firstSegment)},
        // offset + length would overflow.
        {"last segment offset of the 64-bit range",
         DiskFileSegment::segment(std::numeric_limits<std::int64_t>::max() / kInboxSegment * kInboxSegment,
                                  firstSegment)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectTaskError<FormatError>(m_inbox->receive(message, c.segment), "Invalid disk segment");
    }
    // Base64 text of a whole segment, as read from the peer's map, is taken.
    const auto text = DiskFileSegment::read({{"offset", 0}, {"fileSegment", base64Encode(firstSegment)}});
    EXPECT_EQ(run(m_inbox->receive(message, text)).received, 0);
}

TEST_F(IncomingLargeFilesTest, TwoFilesAreWrittenAtATime) {
    const auto first = acceptedFile("m1");
    const auto second = acceptedFile("m2", 2);
    const auto third = acceptedFile("m3", 3);
    send(first, 0);
    send(second, 0, contentOf(2));
    expectTaskError<IncomingFileCapacityReached>(m_inbox->receive(third, segmentMap(0, contentOf(3))),
                                                 "Incoming file capacity reached");
    expectTaskError<IncomingFileCapacityReached>(m_inbox->inventory(third), "Incoming file capacity reached");
    EXPECT_FALSE(m_inbox->hasReceiver("m3"));
    run(m_inbox->cancel("m2", std::string(kInboxName)));
    send(third, 0, contentOf(3));
    EXPECT_EQ(m_inbox->receiverCount(), 2u);
    // What the first file received is untouched.
    send(first, kInboxSegment);
    EXPECT_EQ(sendBlock(first, 0).received, kInboxBlock);
}

// Blocks arrive out of order with repeated segments; the receiver restarts
// mid-block; the sender resumes from the inventory and the file completes,
// is stored, and is forgotten by the inbox.
TEST_F(IncomingLargeFilesTest, OutOfOrderWithDuplicatesResumesAfterARestartAndFinishes) {
    auto message = acceptedFile("m1");
    expectTaskError<StateError>(m_inbox->receive(message, DiskFileSegment::closing(hashOf(1))),
                                "Disk file still incomplete");
    expectTaskError<FormatError>(m_inbox->receive(message, DiskFileSegment::closing(hashOf(2))),
                                 "Conflicting disk digest");
    auto blocks = everyInboxBlock();
    std::mt19937 random(11);
    std::ranges::shuffle(blocks, random);
    const std::vector<std::int64_t> before(blocks.begin(), blocks.begin() + 100);
    for (const auto block : before) {
        auto segments = segmentsOfInboxBlock(block);
        // Any order and repeats inside a block, as long as its last segment closes it.
        std::shuffle(segments.begin(), segments.end() - 1, random);
        for (const auto offset : segments) {
            send(message, offset);
            if (offset % (3 * kInboxSegment) == 0) send(message, offset);
        }
    }
    // Half a block is lost with the receiver.
    // (Not the last block: half of it would complete it.)
    const auto interrupted = blocks[100] == kInboxLastBlock ? blocks[101] : blocks[100];
    for (auto offset = interrupted; offset < interrupted + kInboxBlock / 2; offset += kInboxSegment)
        send(message, offset);
    restart();

    const auto resumed = run(m_inbox->inventory(message));
    auto held = before;
    std::ranges::sort(held);
    EXPECT_EQ(blocksOf(resumed, true), held);
    EXPECT_FALSE(resumed.contains(interrupted));
    EXPECT_EQ(storedRecord("m1").get("received"), Value(base64Encode(resumed.encode())));

    auto missing = blocksOf(resumed, false);
    std::ranges::reverse(missing);
    for (const auto block : missing) {
        send(message, block);
        sendBlock(message, block);
    }
    const auto finished = run(m_inbox->receive(message, DiskFileSegment::closing(hashOf(1))));
    EXPECT_EQ(finished, (DiskSegmentReceipt{targetOf("m1"), kInboxSize}));
    EXPECT_FALSE(m_inbox->hasReceiver("m1"));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartialOf("m1")));
    EXPECT_EQ(run(m_store->inspect(targetOf("m1"))).fileHash, hashOf(1));

    run(m_inbox->complete("m1"));
    EXPECT_TRUE(storedRecord("m1").empty());
    EXPECT_EQ(m_acceptance.back(), std::make_pair(std::string("m1"), false));
    EXPECT_EQ(m_integrity.back(), std::make_pair(std::string("m1"), false));
    EXPECT_EQ(run(m_store->length(targetOf("m1"))), kInboxSize);
}

TEST_F(IncomingLargeFilesTest, AShorterPartialAfterARestartStartsOver) {
    const auto message = acceptedFile("m1");
    sendRecordedBatch(message);
    restart();
    std::filesystem::resize_file(encryptedPartialOf("m1"), 88 + 9 * 16424);
    EXPECT_TRUE(blocksOf(run(m_inbox->inventory(message)), true).empty());
    EXPECT_EQ(storedRecord("m1").get("received"), Value(bitmapText({})));
    EXPECT_EQ(sendBlock(message, kInboxBlock).received, kInboxBlock);
}

TEST_F(IncomingLargeFilesTest, APartialThatFailsToAuthenticateStartsOver) {
    const auto message = acceptedFile("m1");
    sendRecordedBatch(message);
    restart();
    test::flipByte(encryptedPartialOf("m1"), 88 + 9 * 16424 + 500);  // inside block 1
    EXPECT_TRUE(blocksOf(run(m_inbox->inventory(message)), true).empty());
}

// Each block is synced before its receipt and its bitmap written after: a
// reopening receiver whose stored bitmap lags (its write lost, or kept per
// batch of blocks) takes back every whole, authentic block past it and
// writes it down, and leaves a damaged block and the holes to be sent again.
TEST_F(IncomingLargeFilesTest, BlocksPastTheStoredBitmapAreFoundAgainAtAReopen) {
    const auto message = acceptedFile("m1");
    const auto recorded = sendRecordedBatch(message);
    EXPECT_EQ(storedRecord("m1").get("received"), Value(bitmapText(recorded)));
    const auto lagging = storedRecord("m1");
    const auto next = static_cast<std::int64_t>(recorded.size());
    // Past the bitmap: three blocks, a hole, and one more.
    const std::vector<std::int64_t> past = {next * kInboxBlock, (next + 1) * kInboxBlock, (next + 2) * kInboxBlock,
                                            (next + 4) * kInboxBlock};
    for (const auto block : past) sendBlock(message, block);
    restart();
    storeRecord("m1", lagging);
    // A record inside the second block past the bitmap (8 records a block).
    test::flipByte(encryptedPartialOf("m1"), 88 + ((next + 1) * 8 + 3) * 16424 + 9);

    auto expected = recorded;
    expected.insert(expected.end(), {past[0], past[2], past[3]});
    EXPECT_EQ(blocksOf(run(m_inbox->inventory(message)), true), expected);
    EXPECT_EQ(storedRecord("m1").get("received"), Value(bitmapText(expected)));
    EXPECT_EQ(sendRest(message).path, targetOf("m1"));
    EXPECT_EQ(run(m_store->inspect(targetOf("m1"))).fileHash, hashOf(1));
}

TEST_F(IncomingLargeFilesTest, AFinishedFileMustMatchItsRecordedProgress) {
    const auto message = acceptedFile("m1");
    run(m_store->store("m1", kInboxName, contentOf(1)));
    expectTaskError<StateError>(m_inbox->inventory(message), "Conflicting completed disk attachment");
    EXPECT_FALSE(m_inbox->hasReceiver("m1"));

    const auto every = everyInboxBlock();
    auto record = storedRecord("m1");
    record.set("received", bitmapText(every));
    storeRecord("m1", record);
    // Complete and authentic: the final message publishes it as it is.
    EXPECT_TRUE(run(m_inbox->inventory(message)).complete());
    EXPECT_EQ(run(m_inbox->receive(message, DiskFileSegment::closing(hashOf(1)))).path, targetOf("m1"));

    test::flipByte(recordOf(targetOf("m1")), 88 + 100 * 16424 + 7);
    expectTaskError<FormatError>(m_inbox->inventory(message), "Completed disk attachment corrupted");
    EXPECT_EQ(storedRecord("m1").get("received"), Value(bitmapText(every)));
}

// A wrong segment is only found by the digest of the whole file: the file
// is then discarded and requested again from the start, and the stored
// file never holds the wrong bytes. A second failure refuses it for good.
TEST_F(IncomingLargeFilesTest, AFailedDigestStartsTheFileOverThenRefusesIt) {
    const auto message = acceptedFile("m1");
    auto wrong = contentOf(1);
    wrong[5 * kInboxBlock + 77] ^= 1;

    try {
        sendRest(message, wrong);
        ADD_FAILURE() << "a wrong file was accepted";
    } catch (const LargeFileIntegrityException& error) {
        EXPECT_FALSE(error.permanent());
    }
    EXPECT_EQ(m_integrity, (Flags{{"m1", false}}));
    EXPECT_EQ(storedRecord("m1").get("received"), Value(bitmapText({})));
    EXPECT_EQ(storedRecord("m1").get("corruptions"), Value(1));
    EXPECT_FALSE(m_inbox->hasReceiver("m1"));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartialOf("m1")));
    EXPECT_FALSE(std::filesystem::exists(recordOf(targetOf("m1"))));
    EXPECT_TRUE(blocksOf(run(m_inbox->inventory(message)), true).empty());

    EXPECT_EQ(sendRest(message).path, targetOf("m1"));
    EXPECT_EQ(run(m_store->inspect(targetOf("m1"))).fileHash, hashOf(1));

    // A file that failed once already, whose wrong content is all on disk.
    const auto other = acceptedFile("m2");
    run(m_store->store("m2", kInboxName, wrong));
    auto record = storedRecord("m2");
    record.set("corruptions", 1);
    record.set("received", bitmapText(everyInboxBlock()));
    storeRecord("m2", record);
    try {
        run(m_inbox->receive(other, DiskFileSegment::closing(hashOf(1))));
        ADD_FAILURE() << "a wrong file was accepted";
    } catch (const LargeFileIntegrityException& error) {
        EXPECT_TRUE(error.permanent());
    }
    EXPECT_EQ(m_integrity.back(), std::make_pair(std::string("m2"), true));
    EXPECT_EQ(storedRecord("m2").get("corruptions"), Value(2));
    EXPECT_FALSE(std::filesystem::exists(recordOf(targetOf("m2"))));
    try {
        send(other, 0);
        ADD_FAILURE() << "a file that failed twice took a segment";
    } catch (const LargeFileIntegrityException& error) {
        EXPECT_TRUE(error.permanent());
    }
    EXPECT_FALSE(m_inbox->hasReceiver("m2"));
    EXPECT_TRUE(run(m_inbox->inventory(other)).failed());
}

TEST_F(IncomingLargeFilesTest, AnExpiredOfferIsUnavailableToEveryOperation) {
    const auto message = acceptedFile("m1");
    m_now += std::chrono::seconds(86'400);
    expectTaskError<StateError>(m_inbox->receive(message, segmentMap(0, contentOf(1))), "Disk offer unavailable");
    expectTaskError<StateError>(m_inbox->inventory(message), "Disk offer unavailable");
    expectTaskError<StateError>(m_inbox->requireAcceptance(message), "Disk offer unavailable");
    expectTaskError<StateError>(m_inbox->accept(message), "Disk offer unavailable");
    expectTaskError<StateError>(m_inbox->offer(message), "Disk offer unavailable");
    m_now -= std::chrono::milliseconds(1);
    run(m_inbox->requireAcceptance(message));
}

// The block whose commit writes the stored bitmap is the one withdrawn.
TEST_F(IncomingLargeFilesTest, AdmissionChecksGuardEveryStepAndTheBlockCommit) {
    const auto message = acceptedFile("m1");
    const AdmissionCheck refuse = [] { return false; };
    test::expectError<FeatureAdmissionCancelled>(
        [&] { run(m_inbox->receive(message, segmentMap(0, contentOf(1)), refuse)); }, "FeatureAdmissionCancelled");
    EXPECT_FALSE(m_inbox->hasReceiver("m1"));

    const AdmissionCheck admit = [] { return true; };
    std::vector<std::int64_t> committed;
    for (std::size_t index = 0; index + 1 < LargeFileInbox::kBlocksPerProgressRecord; ++index) {
        committed.push_back(static_cast<std::int64_t>(index) * kInboxBlock);
        for (const auto offset : segmentsOfInboxBlock(committed.back())) {
            run(m_inbox->receive(message, segmentMap(offset, contentOf(1)), admit));
        }
    }
    const std::int64_t block = static_cast<std::int64_t>(committed.size()) * kInboxBlock;
    const auto segments = segmentsOfInboxBlock(block);
    for (std::size_t index = 0; index + 1 < segments.size(); ++index) {
        run(m_inbox->receive(message, segmentMap(segments[index], contentOf(1)), admit));
    }
    // Withdrawn while the closing segment commits: nothing of the block is recorded.
    int asked = 0;
    const AdmissionCheck withdrawn = [&asked] { return ++asked < 3; };
    test::expectError<FeatureAdmissionCancelled>(
        [&] { run(m_inbox->receive(message, segmentMap(segments.back(), contentOf(1)), withdrawn)); },
        "FeatureAdmissionCancelled");
    EXPECT_EQ(storedRecord("m1").get("received"), Value(bitmapText({})));
    EXPECT_EQ(blocksOf(run(m_inbox->inventory(message)), true), committed);
    // The block is still pending: its closing segment alone commits it.
    const auto receipt = run(m_inbox->receive(message, segmentMap(segments.back(), contentOf(1)), admit));
    EXPECT_EQ(receipt.received, block + kInboxBlock);
    committed.push_back(block);
    EXPECT_EQ(storedRecord("m1").get("received"), Value(bitmapText(committed)));
    EXPECT_EQ(blocksOf(run(m_inbox->inventory(message)), true), committed);
}

TEST_F(IncomingLargeFilesTest, AdmissionIsValidatedPerOpenReceiver) {
    const auto message = acceptedFile("m1");
    m_inbox->markAdmissionValidated(message);
    EXPECT_FALSE(m_inbox->hasValidatedAdmission(message));
    send(message, 0);
    EXPECT_FALSE(m_inbox->hasValidatedAdmission(message));
    m_inbox->markAdmissionValidated(message);
    EXPECT_TRUE(m_inbox->hasValidatedAdmission(message));
    auto renamed = message;
    renamed.fileName = "other.mkv";
    test::expectError<StateError>([&] { m_inbox->hasValidatedAdmission(renamed); }, "Disk offer unavailable");
    test::expectError<StateError>([&] { m_inbox->markAdmissionValidated(renamed); }, "Disk offer unavailable");
    run(m_inbox->close());
    EXPECT_FALSE(m_inbox->hasValidatedAdmission(message));
}

TEST_F(IncomingLargeFilesTest, CancellingDiscardsThePartialAndWithANameTheFinishedFile) {
    const auto message = acceptedFile("m1");
    sendBlock(message, 0);
    ASSERT_TRUE(std::filesystem::exists(encryptedPartialOf("m1")));
    run(m_inbox->cancel("m1"));
    EXPECT_FALSE(m_inbox->hasReceiver("m1"));
    EXPECT_FALSE(std::filesystem::exists(encryptedPartialOf("m1")));
    EXPECT_TRUE(storedRecord("m1").empty());
    EXPECT_EQ(m_acceptance.back(), std::make_pair(std::string("m1"), false));
    expectTaskError<StateError>(m_inbox->inventory(message), "Disk offer unavailable");

    acceptedFile("m2");
    run(m_store->store("m2", kInboxName, contentOf(1)));
    run(m_inbox->cancel("m2", std::string(kInboxName)));
    EXPECT_FALSE(std::filesystem::exists(recordOf(targetOf("m2"))));
}

TEST_F(IncomingLargeFilesTest, RestoreConvertsOldPartialsAndReportsEveryFile) {
    // m1: accepted, still being received, with a plain partial of an older version.
    auto receiving = acceptedFile("m1");
    run(MessageRows(*m_database).insertMessage(receiving, {}));
    std::vector<std::int64_t> held{0};
    auto record = storedRecord("m1");
    record.set("received", bitmapText(held));
    storeRecord("m1", record);
    const auto plain = ProtectedStreamingAttachments::plainPartial(directory(), "m1");
    writePlain(plain, Bytes(contentOf(1).begin(), contentOf(1).begin() + kInboxBlock));
    // m2: offered only; m3: failed for good; m4: accepted but the message differs.
    const auto offered = fileMessage("m2");
    run(m_inbox->offer(offered));
    run(MessageRows(*m_database).insertMessage(offered, {}));
    auto failed = record;
    failed.set("corruptions", 2);
    failed.set("received", bitmapText({}));
    storeRecord("m3", failed);
    auto mismatched = fileMessage("m4");
    mismatched.fileName = "renamed.mkv";
    run(MessageRows(*m_database).insertMessage(mismatched, {}));
    storeRecord("m4", record);
    m_acceptance.clear();
    m_integrity.clear();

    run(m_inbox->restore());
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_TRUE(std::filesystem::exists(encryptedPartialOf("m1")));
    std::ranges::sort(m_acceptance);
    std::ranges::sort(m_integrity);
    EXPECT_EQ(m_acceptance, (Flags{{"m1", true}, {"m2", false}, {"m3", true}, {"m4", false}}));
    EXPECT_EQ(m_integrity, (Flags{{"m1", false}, {"m2", false}, {"m3", true}}));
    // The converted block is the receiver's progress.
    EXPECT_EQ(blocksOf(run(m_inbox->inventory(receiving)), true), held);
}

TEST_F(IncomingLargeFilesTest, PruneDropsWhatNoLongerNeedsReceiving) {
    struct Case {
        const char* id;
        void (*change)(Message&);
        bool inserted;
        const char* outcome;
    };
    const Case cases[] = {
        {"gone", nullptr, false, "cancelled"},
        {"kept", nullptr, true, "kept"},
        {"stopped", [](Message& m) { m.status = MessageStatus::cancelled; }, true, "expired"},
        {"blocked", [](Message& m) { m.fromDeviceId = "blocked-device"; }, true, "expired"},
        {"finished", [](Message& m) { m.filePath = "/somewhere/movie.mkv"; }, true, "completed"},
        {"outgoing", [](Message& m) { m.sent = true; }, true, "cancelled"},
        {"small", [](Message& m) { m.fileSize = kMaxMemoryTransferBytes; }, true, "cancelled"},
    };
    for (const auto& c : cases) {
        auto message = fileMessage(c.id);
        if (c.change != nullptr) c.change(message);
        auto offered = fileMessage(c.id);
        offered.fromDeviceId = message.fromDeviceId;
        run(m_inbox->offer(offered));
        if (c.inserted) run(MessageRows(*m_database).insertMessage(message, {}));
    }
    run(m_store->store("finished", kInboxName, toBytes("the finished file")));
    std::vector<std::string> expired;
    run(m_inbox->prune([](const std::string& device) { return device == "blocked-device"; },
                       [&expired](Message message) -> QCoro::Task<void> {
                           expired.push_back(message.uniqueId);
                           co_return;
                       }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string outcome = c.outcome;
        const bool recorded = !storedRecord(c.id).empty();
        EXPECT_EQ(recorded, outcome == "kept" || outcome == "expired");
        EXPECT_EQ(std::ranges::count(expired, c.id), outcome == "expired" ? 1 : 0);
    }
    EXPECT_TRUE(std::filesystem::exists(recordOf(targetOf("finished"))));

    // A day later the kept offer expires too; a failure of one record is
    // raised after the others were looked at.
    m_now += std::chrono::seconds(86'400);
    expired.clear();
    expectTaskError<StateError>(m_inbox->prune({},
                                               [&expired](Message message) -> QCoro::Task<void> {
                                                   expired.push_back(message.uniqueId);
                                                   if (message.uniqueId == "kept") throw StateError("Expiry failed");
                                                   co_return;
                                               }),
                                "Expiry failed");
    std::ranges::sort(expired);
    EXPECT_EQ(expired, (std::vector<std::string>{"blocked", "kept", "stopped"}));
}

}  // namespace
}  // namespace ulvox

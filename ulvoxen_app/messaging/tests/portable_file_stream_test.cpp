// The sending side of a private file's stream over a real history, with the
// transport's file entries scripted: what goes out for each size and
// inventory (chunk counts, waves and batches, resumption, the closing
// message), the protected road of a file offered to an absent contact, a
// busy receiver, passing failures, a stop, the disk blocks of a large file
// with at most 8 block ends awaiting receipts, and the progress estimate.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>

#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/files/portable_file_stream.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;

// One message the stream handed to the transport, as a short line:
// "offer large", "chunk 6144 1", "batch 0,6144", "done", "protected 0",
// "protected done", "segment 16384 committed".
using StreamSent = std::string;

// The writer is lent by the borrowProtectedFile port. The test keeps its own reference, so it can
// withdraw the reservation through usable and still look at the object once the stream is done.
class StreamWriter final : public ProtectedFileWriter {
public:
    bool current() const override { return usable; }
    QCoro::Task<void> close() override {
        // Closings are counted, not just flagged, so a second close by the stream shows up as 2
        // where the tests expect exactly 1.
        ++closed;
        co_return;
    }
    bool usable = true;
    int closed = 0;
};

// Makes up the content of a file too large for memory, so the disk block test needs no real file
// behind the path it stores.
class StreamReader final : public AttachmentReader {
public:
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
        reads.push_back(start);
        // The length is taken from the asked range alone and is not cut at a file size. The caller
        // must keep end at or above start and inside the file, as the last block of one byte does.
        co_return Bytes(static_cast<std::size_t>(end - start), 5);
    }
    QCoro::Task<void> close() override {
        closed = true;
        co_return;
    }
    std::vector<std::int64_t> reads;
    bool closed = false;
};

// Binds the stream to ports that write down what they are handed. The ports read the fixture's
// members when they are called, so a test can set writer, inventory, busy or fastRoute after SetUp
// and the next call sees it.
class PortableFileStreamTest : public test::PrivateTextTest {
protected:
    // The order matters: the base fixture is set up and the service started before the ports are
    // bound to it at the end.
    void SetUp() override {
        PrivateTextTest::SetUp();
        start();
        PortableFileStreamPorts ports;
        // The offer takes the first place in sent. It does not pass through handEnvelope, so
        // failAt cannot make it fail, although it counts towards the number failAt is compared
        // with.
        ports.sendFileOffer = [this](std::string, std::string, AdmissionCheck, bool large) -> QCoro::Task<void> {
            sent.push_back(large ? "offer large" : "offer");
            co_return;
        };
        // A plain function that returns the task of handEnvelope. The text is moved into a
        // by-value parameter, so it lives in that coroutine's own frame across its suspensions.
        ports.sendFileEnvelope = [this](std::string, std::string envelope, FileEnvelopeFlags flags) {
            return handEnvelope(std::move(envelope), flags);
        };
        // Protected parts are noted from the call's arguments, without decoding the envelope. With
        // finish set the offset is left out, so the closing part reads "protected done".
        ports.sendProtectedFilePart = [this](std::string, std::string envelope, std::shared_ptr<ProtectedFileWriter>,
                                             bool finish, bool, std::int64_t offset) -> QCoro::Task<void> {
            static_cast<void>(envelope);
            sent.push_back(finish ? "protected done" : "protected " + std::to_string(offset));
            co_return;
        };
        // While writer is null the stream gets no reservation and sends ordinary envelopes.
        // Setting writer is all a test does to move a file onto the protected road.
        ports.borrowProtectedFile =
            [this](std::string, ProtectedFileRequest,
                   std::function<bool()> check) -> QCoro::Task<std::shared_ptr<ProtectedFileWriter>> {
            // The check is kept beyond the call so that the test can ask it again after the stream
            // has ended, when it has to answer false.
            writerCheck = std::move(check);
            co_return std::shared_ptr<ProtectedFileWriter>(writer);
        };
        // Only the size of the bytes is passed on. The content is dropped when this call returns,
        // which keeps the large file test from piling up megabytes.
        ports.sendFileSegment = [this](std::string, std::string, std::int64_t offset, Bytes bytes, bool committed,
                                       std::shared_ptr<ProtectedFileWriter>) -> QCoro::Task<void> {
            return handSegment(offset, bytes.size(), committed);
        };
        ports.hasFastRoute = [this](const std::string&) { return fastRoute; };
        ports.fileInventory = [this](FileHistoryOperation&, std::string, std::string, std::int64_t,
                                     std::string) -> QCoro::Task<std::optional<FileChunkInventory>> {
            // Counted before the busy answer, so a refused question counts as well.
            ++inventoryRequests;
            if (busy) throw FileReceiverBusy();
            // An unset inventory is returned as an empty optional, which the stream treats as a
            // receiver of unknown holdings: it sends the whole file.
            co_return std::optional<FileChunkInventory>(inventory);
        };
        // The retry count is written after the id, so storedFile's count of 3 gives "file-0 3" and
        // shows that the stream passes the count on unchanged.
        ports.scheduleFileAttempt = [this](std::string uniqueId, std::int64_t retryCount) -> QCoro::Task<void> {
            scheduled.push_back(uniqueId + " " + std::to_string(retryCount));
            co_return;
        };
        // Changes the message it returns and stores nothing. The entry in sent shows at which
        // point of the stream the file was given up.
        ports.failOutgoing = [this](Message message) -> QCoro::Task<Message> {
            message.status = MessageStatus::failed;
            sent.push_back("failed");
            co_return message;
        };
        ports.addPendingFile = [this](Message message) { pendingAcks.push_back(message.uniqueId); };
        ports.openReader = [this](std::string) -> QCoro::Task<std::shared_ptr<AttachmentReader>> {
            // The fixture's one reader is shared out, so closed can be read after the stream has
            // dropped its reference.
            co_return std::shared_ptr<AttachmentReader>(reader);
        };
        service->bindFileStream(std::move(ports));
    }

    // Turns an envelope into one comparable line. The text is decoded with the protocol's own
    // readers, so offsets and lengths come from what would travel and not from what the stream
    // claims. A batch of two chunks gives "batch 0 6144", followed by the flags.
    QCoro::Task<void> handEnvelope(std::string text, FileEnvelopeFlags flags) {
        const auto envelope = MessageEnvelope::fromJson(text);
        const auto part = PortableFilePart::read(envelope.payload);
        std::string line;
        switch (part.kind) {
            case PortableFilePart::Kind::done:
                line = "done";
                // Progress must be caught here, while the closing message goes out: once the
                // stream has returned, the board has no entry for the file.
                if (const auto* state = service->files().board().find(part.uniqueId)) progressAtDone = state->progress;
                break;
            case PortableFilePart::Kind::chunk:
                line = "chunk " + std::to_string(part.chunks[0].offset) + " " +
                       std::to_string(part.chunks[0].bytes.size());
                break;
            case PortableFilePart::Kind::batch:
                line = "batch";
                for (const auto& chunk : part.chunks) line += " " + std::to_string(chunk.offset);
                break;
        }
        // No expected line in these tests holds this word, so a message that goes out without
        // waiting for its receipt breaks the comparison.
        if (!(flags.waitForReceipt)) line += " unreceipted";
        // The order of the suffixes is part of the format: the expected texts say "bulk large",
        // not "large bulk".
        if (flags.bulk) line += " bulk";
        if (flags.large) line += " large";
        // Recorded before the failure is thrown, so the message that fails is itself the last
        // entry. With failAt at 3 the entries are the offer, chunk 0 and chunk 6144, and the
        // second chunk fails.
        sent.push_back(line);
        if (failAt && sent.size() == *failAt) throw StateError("link down");
        co_return;
    }

    // Counts all segments, but holds back only those that end a block. The others return at once,
    // so inFlight measures block ends awaiting receipts and nothing else.
    QCoro::Task<void> handSegment(std::int64_t offset, std::size_t length, bool committed) {
        ++segments;
        if (!committed) co_return;
        blockEnds.push_back(offset);
        // Raised and compared with the maximum before the wait begins, so the peak includes this
        // block end.
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        // The receipt comes back on a later turn of the event loop.
        SharedResult<void> receipt;
        // Queued even though sender and receiver share a thread: completing the receipt directly
        // would let each block end finish before the next starts, and maxInFlight could not rise
        // above 1.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [receipt] { receipt.complete(); }, Qt::QueuedConnection);
        co_await receipt;
        --inFlight;
        static_cast<void>(length);
    }

    // A stored outgoing file of size bytes, as an attempt hands it over.
    Message storedFile(std::int64_t size, const std::string& uniqueId = "file-1") {
        // The file starts as sending with a retry count of 3, so a later status of pending, sent
        // or delivered is one the stream brought about. The cases of a loop pass their own
        // uniqueId because their rows stay in the same repository.
        Message message;
        message.uniqueId = uniqueId;
        message.sent = true;
        message.fromDeviceId = kMe;
        message.toDeviceId = kTextPeer;
        message.messageType = MessageType::file;
        message.fileName = "picture.jpg";
        message.fileSize = size;
        message.filePath = "/owned/" + uniqueId;
        message.status = MessageStatus::sending;
        message.retryCount = 3;
        message.dateTime = wallClock;
        EXPECT_TRUE(test::runTask(repository->saveMessage(message)).has_value());
        return message;
    }

    Message transmit(const Message& message, const Bytes& bytes, std::optional<FileChunkInventory> given = std::nullopt,
                     bool mediaPolicy = false) {
        // A given inventory stands for one the attempt has already asked for. Without one the flag
        // is false and the stream puts the question through its own port.
        const bool verified = given.has_value();
        return test::runTask(service->transmitPortableFile(message, std::make_shared<const Bytes>(bytes),
                                                           digestOf(bytes), operation, verified, std::move(given),
                                                           mediaPolicy));
    }

    static std::string digestOf(const Bytes& bytes) { return hexEncode(crypto::sha256(bytes)); }

    // The offsets are the chunk starts the receiver already has; an empty list means it has none.
    // The inventory is encoded and decoded again because the batch ability is an option of
    // decoding, not something set here on the first inventory.
    FileChunkInventory held(const Bytes& bytes, std::vector<std::int64_t> offsets, bool batches = true) {
        const auto base =
            FileChunkInventory::fromOffsets(digestOf(bytes), offsets, static_cast<std::int64_t>(bytes.size()));
        return FileChunkInventory::decode(base.fileHash(), base.encode(), base.fileSize(),
                                          InventoryDecodeOptions{.supportsChunkBatches = batches});
    }

    // One operation serves all transmissions of a test, so a cancelled one stays cancelled for
    // whatever the same test sends next.
    FileHistoryOperation operation{kTextPeer};
    std::vector<StreamSent> sent;
    std::vector<std::string> scheduled;
    // Empty means the receiver gives no answer about what it holds.
    std::optional<FileChunkInventory> inventory;
    std::shared_ptr<StreamWriter> writer;
    std::function<bool()> writerCheck;
    std::shared_ptr<StreamReader> reader = std::make_shared<StreamReader>();
    // Counts entries of sent from 1, the offer included.
    std::optional<std::size_t> failAt;
    std::optional<double> progressAtDone;
    // Holds where the committed segment of a block starts, not the offset at which the block
    // stops.
    std::vector<std::int64_t> blockEnds;
    int segments = 0;
    int inFlight = 0;
    // The highest inFlight seen, since inFlight itself is back at 0 when the stream is done.
    int maxInFlight = 0;
    int inventoryRequests = 0;
    bool fastRoute = false;
    bool busy = false;
};

TEST_F(PortableFileStreamTest, SendsEveryChunkThenTheClosingMessage) {
    struct Case {
        std::int64_t size;
        // An empty list marks the case whose 45 messages are checked at a few places instead of
        // being written out.
        std::vector<StreamSent> expected;
    };
    // The sizes sit on the edges: no chunk at all, exactly one full chunk, one byte more, and one
    // byte above 256 KiB. An empty file still needs its offer and closing message.
    const Case cases[] = {
        {0, {"offer", "done"}},
        {6144, {"offer", "chunk 0 6144 bulk", "done"}},
        {6145, {"offer", "chunk 0 6144 bulk", "chunk 6144 1 bulk", "done"}},
        // Above 256 KiB every message is large; the closing one is not bulk.
        {262145, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The fixture lives through the whole loop, so the records of the previous case have to go
        // before the next one starts.
        sent.clear();
        scheduled.clear();
        progressAtDone.reset();
        const auto uniqueId = "file-" + std::to_string(c.size);
        const auto bytes = Bytes(static_cast<std::size_t>(c.size), 7);
        const auto result = transmit(storedFile(c.size, uniqueId), bytes);
        EXPECT_EQ(result.status, MessageStatus::sent);
        if (c.expected.empty()) {
            // 43 chunks of 6144 bytes, the last of 4097.
            ASSERT_EQ(sent.size(), 45u);
            EXPECT_EQ(sent.front(), "offer large");
            EXPECT_EQ(sent[1], "chunk 0 6144 bulk large");
            // The offer is entry 0 and chunk n is entry n + 1. The 43rd chunk starts at 42 * 6144
            // = 258048, which leaves 262145 - 258048 = 4097 bytes.
            EXPECT_EQ(sent[43], "chunk 258048 4097 bulk large");
            EXPECT_EQ(sent.back(), "done large");
        } else {
            EXPECT_EQ(sent, c.expected);
        }
        // The inventory is asked first; without one everything goes.
        EXPECT_DOUBLE_EQ(progressAtDone.value_or(-1), 1.0);
        // A file that went out completely is scheduled too, exactly once: sent does not yet mean
        // delivered.
        EXPECT_EQ(scheduled, std::vector<std::string>{uniqueId + " 3"});
        EXPECT_EQ(service->files().board().find(uniqueId), nullptr);
        EXPECT_EQ(stored(uniqueId)->status, MessageStatus::sent);
    }
    // One question for each of the four files, the empty one included.
    EXPECT_EQ(inventoryRequests, 4);
}

// Batches need both a fast route and a receiver that supports them. If either is missing, the same
// chunks travel one per message.
TEST_F(PortableFileStreamTest, BatchesFourChunksPerMessageWithinWavesOfEight) {
    struct Case {
        const char* name;
        std::int64_t chunks;
        bool fastRoute;
        bool receiverBatches;
        std::vector<StreamSent> expected;
    };
    // With 13 chunks the first wave takes 8 as 4 + 4 and the second takes the other 5 as 4 + 1.
    // The lone chunk at 12 * 6144 = 73728 still goes as a batch. Batches carry the large flag even
    // here, while the closing message does not, since the file stays below 256 KiB.
    const Case cases[] = {
        {"8 chunks",
         8,
         true,
         true,
         {"offer", "batch 0 6144 12288 18432 bulk large", "batch 24576 30720 36864 43008 bulk large", "done"}},
        {"13 chunks: 4+4, then 4+1",
         13,
         true,
         true,
         {"offer", "batch 0 6144 12288 18432 bulk large", "batch 24576 30720 36864 43008 bulk large",
          "batch 49152 55296 61440 67584 bulk large", "batch 73728 bulk large", "done"}},
        {"no fast route", 2, false, true, {"offer", "chunk 0 6144 bulk", "chunk 6144 6144 bulk", "done"}},
        {"receiver without batches", 2, true, false, {"offer", "chunk 0 6144 bulk", "chunk 6144 6144 bulk", "done"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        fastRoute = c.fastRoute;
        const auto bytes = Bytes(static_cast<std::size_t>(c.chunks * kFileChunkBytes), 1);
        const auto message = storedFile(static_cast<std::int64_t>(bytes.size()), "batch-" + std::to_string(index++));
        // The receiver holds nothing, so the inventory matters only for its batch ability.
        transmit(message, bytes, held(bytes, {}, c.receiverBatches));
        EXPECT_EQ(sent, c.expected);
    }
}

TEST_F(PortableFileStreamTest, ResumesWithOnlyWhatTheReceiverLacks) {
    // Makes 30730 bytes: five full chunks and a sixth of 10 bytes at offset 30720.
    const Bytes bytes(5 * kFileChunkBytes + 10, 4);
    struct Case {
        const char* name;
        std::vector<std::int64_t> held;
        std::vector<StreamSent> expected;
    };
    // The gaps may lie anywhere, in the middle as well as at the end. When nothing is missing, the
    // offer and the closing message still go out.
    const Case cases[] = {
        {"two missing", {0, 6144, 18432, 24576}, {"offer", "chunk 12288 6144 bulk", "chunk 30720 10 bulk", "done"}},
        {"nothing missing", {0, 6144, 12288, 18432, 24576, 30720}, {"offer", "done"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        // Set on the fixture and not passed in, so the answer arrives through the stream's own
        // question.
        inventory = held(bytes, c.held, false);
        // The attempt did not ask: the stream asks itself.
        const auto message = storedFile(static_cast<std::int64_t>(bytes.size()), "resume-" + std::to_string(index++));
        test::runTask(service->transmitPortableFile(message, std::make_shared<const Bytes>(bytes), digestOf(bytes),
                                                    operation, false, std::nullopt, false));
        EXPECT_EQ(sent, c.expected);
    }
}

// On this road the file ends as delivered instead of sent, and the writer is closed whether or not
// its reservation held.
TEST_F(PortableFileStreamTest, AProtectedFileEndsDeliveredThroughItsWriter) {
    writer = std::make_shared<StreamWriter>();
    const Bytes bytes(kFileChunkBytes + 1, 2);
    const auto message = storedFile(static_cast<std::int64_t>(bytes.size()));
    const auto result = transmit(message, bytes);
    EXPECT_EQ(sent, (std::vector<StreamSent>{"offer", "protected 0", "protected 6144", "protected done"}));
    EXPECT_EQ(result.status, MessageStatus::delivered);
    EXPECT_EQ(stored(message.uniqueId)->status, MessageStatus::delivered);
    EXPECT_EQ(writer->closed, 1);
    // The file is also registered among the pending ones, once.
    EXPECT_EQ(pendingAcks, std::vector<std::string>{message.uniqueId});
    // The writer's check ends with the stream.
    ASSERT_TRUE(writerCheck);
    EXPECT_FALSE(writerCheck());

    // A writer whose reservation no longer holds cannot deliver: the file
    // waits for its next attempt.
    writer = std::make_shared<StreamWriter>();
    writer->usable = false;
    const auto second = storedFile(static_cast<std::int64_t>(bytes.size()), "file-2");
    EXPECT_EQ(transmit(second, bytes).status, MessageStatus::pending);
    EXPECT_EQ(writer->closed, 1);
}

// Unlike the failures of the next test, this one is not turned into a pending file: the error
// leaves the stream, and scheduling is left to the attempt that called it.
TEST_F(PortableFileStreamTest, ABusyReceiverSchedulesNothingAndReachesTheAttempt) {
    busy = true;
    const Bytes bytes(100, 1);
    const auto message = storedFile(100);
    test::expectTaskError<FileReceiverBusy>(
        service->transmitPortableFile(message, std::make_shared<const Bytes>(bytes), digestOf(bytes), operation, false,
                                      std::nullopt, false),
        "FileReceiverBusy");
    EXPECT_TRUE(scheduled.empty());
    // The board entry has to be removed on the way out of an error as well.
    EXPECT_EQ(service->files().board().find(message.uniqueId), nullptr);
}

TEST_F(PortableFileStreamTest, PassingFailuresLeaveTheFilePendingAndScheduled) {
    const Bytes bytes(3 * kFileChunkBytes, 6);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The first case loses the second chunk, the second meets an inventory with another file's
    // hash, and the third finds its id among the cancellations. That id is built from the case's
    // position, so "pause-2" has to stay third.
    const Case cases[] = {
        {"a chunk without receipt", [this] { failAt = 3; }},
        {"a conflicting inventory",
         [this, &bytes] {
             inventory =
                 FileChunkInventory::fromOffsets(std::string(64, 'a'), {}, static_cast<std::int64_t>(bytes.size()));
         }},
        {"a stopped file", [this] { service->files().cancellations().insert("pause-2"); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        scheduled.clear();
        failAt.reset();
        inventory.reset();
        const auto uniqueId = "pause-" + std::to_string(index++);
        // Runs after the resets above, which would otherwise wipe out what it sets.
        c.arrange();
        const auto message = storedFile(static_cast<std::int64_t>(bytes.size()), uniqueId);
        const auto result = test::runTask(service->transmitPortableFile(
            message, std::make_shared<const Bytes>(bytes), digestOf(bytes), operation, false, std::nullopt, false));
        EXPECT_EQ(result.status, MessageStatus::pending);
        EXPECT_EQ(stored(uniqueId)->status, MessageStatus::pending);
        EXPECT_EQ(scheduled, std::vector<std::string>{uniqueId + " 3"});
        EXPECT_EQ(service->files().board().find(uniqueId), nullptr);
    }
}

TEST_F(PortableFileStreamTest, AStopPassesOnWithoutScheduling) {
    const Bytes bytes(2 * kFileChunkBytes, 6);
    const auto message = storedFile(static_cast<std::int64_t>(bytes.size()));
    // Cancelled before the stream begins, so not even the offer leaves. A stop through the
    // operation comes out as its exception, while an id in the cancellations, as in the test
    // before, ends as pending and scheduled.
    operation.cancel(std::make_exception_ptr(FileTransferStoppedException()));
    test::expectTaskError<FileTransferStoppedException>(
        service->transmitPortableFile(message, std::make_shared<const Bytes>(bytes), digestOf(bytes), operation, true,
                                      std::nullopt, false),
        "FileTransferStoppedException");
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(scheduled.empty());
}

// The media policy flag makes the stream look at the restriction after the offer is out, so the
// offer is recorded but no chunk follows.
TEST_F(PortableFileStreamTest, AVideoFailsOnceContactsBecomeRestricted) {
    const Bytes bytes(2 * kFileChunkBytes, 6);
    restricted = true;
    const auto result = transmit(storedFile(static_cast<std::int64_t>(bytes.size())), bytes, std::nullopt, true);
    EXPECT_EQ(result.status, MessageStatus::failed);
    EXPECT_EQ(sent, (std::vector<StreamSent>{"offer", "failed"}));
}

TEST_F(PortableFileStreamTest, ALargeFileGoesAsDiskBlocksWithAtMostEightEndsInFlight) {
    // One byte above the limit for files held in memory. The 256 whole blocks cover the limit
    // exactly and the extra byte makes block 257.
    const std::int64_t size = kMaxMemoryTransferBytes + 1;
    const FileTransferLayout layout(size);
    ASSERT_EQ(layout.blockCount(), 257);
    const auto message = storedFile(size);
    const auto digest = std::string(64, 'c');
    // Without the receiver's consent the file waits.
    inventory = FileChunkInventory::decode(
        digest, FileChunkInventory::fromOffsets(digest, {}, size, {.blockBytes = layout.blockSize()}).encode(), size,
        {.blockBytes = layout.blockSize(), .awaitingAcceptance = true});
    // The bytes are null: a file of this size is read through the reader, block by block.
    const auto pending =
        test::runTask(service->transmitPortableFile(message, nullptr, digest, operation, false, std::nullopt, false));
    EXPECT_EQ(pending.status, MessageStatus::pending);
    EXPECT_EQ(segments, 0);

    // Accepted with the first block held: the other 256 go.
    inventory =
        FileChunkInventory::fromOffsets(digest, std::vector<std::int64_t>{0}, size, {.blockBytes = layout.blockSize()});
    // The first attempt left its own entries, which would mix with those of the accepted one.
    sent.clear();
    const auto result =
        test::runTask(service->transmitPortableFile(message, nullptr, digest, operation, false, std::nullopt, false));
    EXPECT_EQ(result.status, MessageStatus::sent);
    // Equality proves both sides: the stream fills all 8 places and does not go beyond them.
    EXPECT_EQ(maxInFlight, 8);
    EXPECT_EQ(blockEnds.size(), 256u);
    // 255 whole blocks of 8 segments and the last block of 1 byte.
    EXPECT_EQ(segments, 255 * 8 + 1);
    // The last block has a single segment of one byte, so its start is the file's last offset.
    EXPECT_EQ(blockEnds.back(), size - 1);
    EXPECT_EQ(sent.back(), "done large");
    EXPECT_TRUE(reader->closed);
}

TEST(DiskSegmentCheck, RefusesBadOffsetsAndLengthsBeforeSending) {
    struct Case {
        std::int64_t offset;
        std::size_t length;
        bool valid;
    };
    // A valid segment starts at a multiple of 16384, holds 1 to 16384 bytes and ends at
    // 2,000,000,000 at the latest. 1999994880 is 122070 * 16384, so 5120 bytes reach that end
    // exactly and 5121 pass it.
    const Case cases[] = {
        {0, 16384, true}, {16384, 1, true},    {1, 16384, false},        {16383, 10, false},        {0, 16385, false},
        {0, 0, false},    {-16384, 10, false}, {1999994880, 5120, true}, {1999994880, 5121, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.length));
        if (c.valid) {
            EXPECT_NO_THROW(requireDiskSegment(c.offset, c.length));
        } else {
            test::expectError<ArgumentError>([&] { requireDiskSegment(c.offset, c.length); }, "Invalid disk segment");
        }
    }
    // 2,000,000,000 bytes make 1908 blocks of 1 MiB.
    const FileTransferLayout largest(2'000'000'000);
    EXPECT_EQ(largest.blockSize(), 1048576);
    // 1907 blocks cover 1,999,634,432 bytes, and the remaining 365,568 need one more.
    EXPECT_EQ(largest.blockCount(), 1908);
}

TEST(FileStreamProgress, EstimatesTheTimeLeftFromTheRateSinceTheFirstUpdate) {
    const ProtocolTime start{std::chrono::seconds(1000)};
    FileStreamProgress progress(1000, 100, start);
    EXPECT_DOUBLE_EQ(progress.fraction(), 0.1);
    // confirm adds to what is already held: 100 + 100 gives 200, the count the next update takes
    // as its reference.
    progress.confirm(100);
    progress.update(start + std::chrono::seconds(1));
    // The first update only takes the reference.
    EXPECT_FALSE(progress.remaining());
    progress.confirm(300);
    progress.update(start + std::chrono::seconds(4));
    // 300 bytes in 3 s; 500 left: 5 s.
    EXPECT_EQ(progress.remaining(), std::chrono::microseconds(5'000'000));
    // The rate is always taken since the reference: 5 s later without new
    // bytes, 300 bytes in 8 s leave 500 for ceil(13.33 s).
    progress.update(start + std::chrono::seconds(9));
    EXPECT_EQ(progress.remaining(), std::chrono::microseconds(13'333'334));
    // Time standing still keeps the estimate.
    progress.update(start + std::chrono::seconds(1));
    EXPECT_EQ(progress.remaining(), std::chrono::microseconds(13'333'334));
    // Rounded up to the next microsecond: 3 bytes in 1 µs... 1 byte left.
    FileStreamProgress small(10, 0, start);
    small.update(start);
    small.confirm(3);
    small.update(start + std::chrono::microseconds(1));
    // 7 of the 10 bytes are left. At 3 bytes per microsecond they need 2.33, rounded up to 3.
    EXPECT_EQ(small.remaining(), std::chrono::microseconds(3));
    // An empty file counts as complete instead of dividing zero by zero.
    EXPECT_DOUBLE_EQ(FileStreamProgress(0, 0, start).fraction(), 1.0);
}

TEST(FileStreamPlan, CountsUnitsOfTheFileOrOfTheInventory) {
    EXPECT_TRUE(FileStreamPlan::of(0, std::nullopt).offsets.empty());
    EXPECT_EQ(FileStreamPlan::of(6144, std::nullopt).offsets, std::vector<std::int64_t>{0});
    const auto two = FileStreamPlan::of(6145, std::nullopt);
    EXPECT_EQ(two.offsets, (std::vector<std::int64_t>{0, 6144}));
    // Counts the bytes really left, not whole units: 6145, where two full chunks would make 12288.
    EXPECT_EQ(two.remainingBytes, 6145);
    const auto large = FileStreamPlan::of(kMaxMemoryTransferBytes + 1, std::nullopt);
    // Above the memory limit the unit changes from chunks to disk blocks, which gives the same 257
    // as the layout in the large file test.
    EXPECT_EQ(large.offsets.size(), 257u);
    EXPECT_EQ(large.remainingBytes, kMaxMemoryTransferBytes + 1);
}

}  // namespace
}  // namespace ulvox

// The receiving side of private files over a real history: the refusals of
// metadata and of parts with their exact errors, a file put together from
// chunks and batches and delivered, batches that share one commit, a
// corrupted file that loses its chunks,
// the limit of two files in memory, the voice message that is not announced,
// repeats after delivery, revoking a contact's large files, and the nearby
// payload entries fed from an in-memory payload source.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <sqlite3.h>

#include <atomic>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_async/ordered_turn.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/service/nearby_file_entries.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;

// A sender other than the usual peer, for messages and parts that don't belong to the peer's file
// and for filling a second receiving slot.
constexpr const char* kOtherSender = "device-other";

// Keeps what it stores in memory, under the name the owned store would give.
class MemoryAttachments final : public test::UnusedAttachmentStore {
public:
    // The path is built with the real attachmentFileName, so the test on hostile names exercises
    // that function although nothing is written to disk.
    QCoro::Task<std::string> store(std::string ownerKey, std::string fileName, Bytes bytes) override {
        auto path = "/owned/" + attachmentFileName(ownerKey, fileName);
        files[path] = std::move(bytes);
        co_return path;
    }
    // Only the owner key is kept, in call order; no partial file exists here to remove.
    QCoro::Task<void> discardPartial(std::string ownerKey, std::optional<std::string>) override {
        discarded.push_back(ownerKey);
        co_return;
    }
    std::map<std::string, Bytes> files;
    std::vector<std::string> discarded;
};

// The transport as the incoming side asks it: a secure peer, and the fast
// lanes it aborts.
class FileReceivingTransport final : public MessageTransportEntries {
public:
    bool usesSecureTransport(const std::string&) const override { return secure; }
    // Recorded as "peer id" in call order, so a test can compare both the pairs and their
    // sequence.
    void abortFileFastLane(const std::string& peer, const std::string& uniqueId) override {
        aborted.push_back(peer + " " + uniqueId);
    }
    bool secure = true;
    std::vector<std::string> aborted;
};

// Repeatable bytes without a random source. index * 31 alone would repeat every 256 bytes; index /
// 251 shifts the pattern, so with seed 1 byte 0 is 7 and byte 256 is 8. Content put at a wrong
// offset therefore shows up in a comparison.
Bytes incomingContent(std::int64_t size, std::uint8_t seed = 1) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] = static_cast<std::uint8_t>((index * 31 + seed * 7 + index / 251) & 0xff);
    }
    return bytes;
}

std::string incomingDigest(const Bytes& bytes) { return hexEncode(crypto::sha256(bytes)); }

Bytes incomingChunk(const Bytes& bytes, std::int64_t offset) {
    // The end is clamped to the content, so a file of kFileChunkBytes + 5 bytes has a second chunk
    // of 5 bytes. The offset must not lie past the end, or the iterator range would be invalid.
    const auto end = std::min<std::int64_t>(offset + kFileChunkBytes, static_cast<std::int64_t>(bytes.size()));
    return Bytes(bytes.begin() + offset, bytes.begin() + end);
}

class IncomingPortableFilesTest : public test::PrivateTextTest {
protected:
    // Peers are allowed to send files by default; the refusal test turns translationPeers off to
    // get the opposite.
    void SetUp() override {
        PrivateTextTest::SetUp();
        translationPeers = true;
        startReceiving();
    }

    void startReceiving() {
        // The hook is set before start(), and the file ports are bound only afterwards because
        // they need the running service. The lambda holds its own shared pointer to the transport.
        prepareDependencies = [this](PrivateMessageCollaborators& dependencies) {
            dependencies.transport = [transport = files] { return transport; };
        };
        start();
        IncomingFilePorts ports;
        ports.attachments = attachments;
        // Both route questions read the fixture's flag when they are asked, so a test can open a
        // fast route after the service has started.
        ports.hasFastRoute = [this](const std::string&) { return fastRoute; };
        ports.hasDirectFastRoute = [this](const std::string&) { return fastRoute; };
        service->bindIncomingFiles(std::move(ports));
        // Collects the file name of each message published on this stream; a message without a
        // name would appear as an empty string.
        QObject::connect(&service->readyTalkies(), &PrivateMessageStream::published,
                         [this](const Message& m) { talkies.push_back(m.fileName.value_or("")); });
    }

    IncomingPortableFiles& receiver() { return service->incomingFiles(); }

    // A complete and consistent offer: size and digest are taken from the given bytes. The refusal
    // tests start from it and spoil one thing at a time, so the error can be traced to that
    // change.
    Message metadata(const std::string& uniqueId, const Bytes& bytes, const std::string& sender = kTextPeer) {
        Message message;
        message.uniqueId = uniqueId;
        message.fromDeviceId = sender;
        message.toDeviceId = kMe;
        message.messageType = MessageType::file;
        message.fileName = "notes.txt";
        message.fileSize = static_cast<std::int64_t>(bytes.size());
        message.fileHash = incomingDigest(bytes);
        message.dateTime = wallClock;
        return message;
    }

    // The message's own sender is passed as the delivering peer, so the two agree in every offer
    // made through this helper.
    void offer(const Message& message) { test::runTask(receiver().handleFileMetadata(message.fromDeviceId, message)); }
    void part(const PortableFilePart& filePart, const std::string& sender = kTextPeer) {
        // The part is turned into its payload form first, so the receiver parses it as it would a
        // received one. A refusal comes out of runTask as an exception.
        test::runTask(receiver().receivePortableChunk(sender, filePart.write()));
    }
    // Every chunk in order, then the closing message.
    void sendAll(const std::string& uniqueId, const Bytes& bytes) {
        // Empty content skips the loop, and the closing message is then the only part sent.
        for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(bytes.size()); offset += kFileChunkBytes) {
            part(PortableFilePart::chunk(uniqueId, offset, incomingChunk(bytes, offset)));
        }
        part(PortableFilePart::done(uniqueId, incomingDigest(bytes)));
    }
    std::vector<IncomingChunkRow> chunksOf(const std::string& uniqueId) {
        // Read from the database and not from the receiver, so this shows what was really stored.
        return test::runTask(PrivateIncomingFiles(*database).incomingChunks(uniqueId));
    }

    std::shared_ptr<MemoryAttachments> attachments = std::make_shared<MemoryAttachments>();
    std::shared_ptr<FileReceivingTransport> files = std::make_shared<FileReceivingTransport>();
    std::vector<std::string> talkies;
    bool fastRoute = false;
};

// The sizes cover no content at all, a second chunk of a single byte, and both sides of the
// 262144-byte limit up to which a file is finished inline. The largest also arrives in batches.
TEST_F(IncomingPortableFilesTest, PutsAFileTogetherAndDeliversIt) {
    struct Case {
        const char* name;
        std::int64_t size;
        bool batched;
    };
    const Case cases[] = {
        {"empty", 0, false},
        {"one byte past a chunk", kFileChunkBytes + 1, false},
        {"finished inline", 262144, false},
        {"finished on a worker", 262145, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receipts.clear();
        const auto uniqueId = std::string("in-") + std::to_string(c.size);
        const auto bytes = incomingContent(c.size);
        offer(metadata(uniqueId, bytes));
        // The offer alone must make the file visible as waiting, both in the history and on the
        // board, before any content arrives.
        EXPECT_EQ(stored(uniqueId)->status, MessageStatus::waitingForFile);
        ASSERT_NE(service->files().board().find(uniqueId), nullptr);
        EXPECT_EQ(service->files().board().find(uniqueId)->status, MessageStatus::waitingForFile);
        if (c.batched) {
            std::vector<PortableFileChunk> batch;
            for (std::int64_t offset = 0; offset < c.size; offset += kFileChunkBytes) {
                batch.push_back({offset, incomingChunk(bytes, offset)});
                // A batch goes out when it holds four chunks, the most the receiver takes, or when
                // the current chunk reaches the end of the file, so a shorter last batch is not
                // lost.
                if (batch.size() == 4 || offset + kFileChunkBytes >= c.size) {
                    part(PortableFilePart::batch(uniqueId, std::move(batch)));
                    // The vector was moved from; clear() brings it back to a known empty state
                    // before it is filled again.
                    batch.clear();
                }
            }
            part(PortableFilePart::done(uniqueId, incomingDigest(bytes)));
        } else {
            // For size 0 this sends the closing message alone. That message then completes the
            // file itself, which is why one receipt is expected and not two.
            sendAll(uniqueId, bytes);
        }
        const auto delivered = stored(uniqueId).value();
        EXPECT_EQ(delivered.status, MessageStatus::delivered);
        ASSERT_TRUE(delivered.filePath);
        EXPECT_EQ(attachments->files.at(*delivered.filePath), bytes);
        // The last content completes the file; the closing message that
        // follows is acknowledged again.
        EXPECT_EQ(receipts, std::vector<std::string>(c.size == 0 ? 1 : 2, "delivered " + uniqueId));
        // Delivery removes all the working state: the board entry, the assembler in memory and the
        // stored chunks.
        EXPECT_EQ(service->files().board().find(uniqueId), nullptr);
        EXPECT_FALSE(receiver().hasAssembler(uniqueId));
        EXPECT_TRUE(chunksOf(uniqueId).empty());
    }
}

// Two messages are saved straight through the repository, so that later offers under their ids
// meet an existing row. The rows of the table then each offer one thing that conflicts or is
// malformed.
TEST_F(IncomingPortableFilesTest, RefusesBadMetadataWithExactErrors) {
    const auto bytes = incomingContent(100);
    // A stored message of the same id from another sender, and one of other content.
    auto foreign = metadata("taken", bytes, kOtherSender);
    foreign.toDeviceId = kMe;
    ASSERT_TRUE(test::runTask(repository->saveMessage(foreign)).has_value());
    auto same = metadata("same", bytes);
    ASSERT_TRUE(test::runTask(repository->saveMessage(same)).has_value());

    struct Case {
        const char* name;
        // A function and not a ready message, so that each row can build the standard offer and
        // alter a single field when its turn comes.
        std::function<Message()> message;
        // Chooses the expected exception: "format" stands for FormatError, anything else for
        // StateError.
        std::string type;
        std::string error;
    };
    // The rows on "same" keep the stored id and sender and change size, name, push-to-talk mark or
    // digest; all four must end in the same content conflict. The later rows use fresh ids, so
    // that no stored row can cause the refusal.
    const Case cases[] = {
        {"identifier of 129 characters", [&] { return metadata(std::string(129, 'x'), bytes); }, "format",
         "Invalid attachment identifier"},
        {"another sender's message", [&] { return metadata("taken", bytes); }, "state",
         "Conflicting attachment identity"},
        {"another size",
         [&] {
             auto message = metadata("same", bytes);
             message.fileSize = 101;
             return message;
         },
         "format", "Conflicting attachment content"},
        {"another name",
         [&] {
             auto message = metadata("same", bytes);
             message.fileName = "other.txt";
             return message;
         },
         "format", "Conflicting attachment content"},
        {"another push-to-talk mark",
         [&] {
             auto message = metadata("same", bytes);
             message.ptt = true;
             return message;
         },
         "format", "Conflicting attachment content"},
        {"another digest",
         [&] {
             auto message = metadata("same", bytes);
             message.fileHash = std::string(64, 'b');
             return message;
         },
         "format", "Conflicting attachment content"},
        {"negative size",
         [&] {
             auto message = metadata("s3", bytes);
             message.fileSize = -1;
             return message;
         },
         "format", "Invalid attachment size"},
        {"upper-case digest",
         [&] {
             auto message = metadata("d1", bytes);
             message.fileHash = std::string(64, 'A');
             return message;
         },
         "format", "Invalid attachment digest"},
        {"no size",
         [&] {
             auto message = metadata("s1", bytes);
             message.fileSize.reset();
             return message;
         },
         "format", "Invalid attachment size"},
        {"2000000001 bytes",
         [&] {
             auto message = metadata("s2", bytes);
             message.fileSize = 2'000'000'001;
             return message;
         },
         "format", "Invalid attachment size"},
        {"large file without digest",
         [&] {
             auto message = metadata("l1", bytes);
             message.fileSize = kMaxMemoryTransferBytes + 1;
             message.fileHash.reset();
             return message;
         },
         "format", "Disk transfer requires conversation consent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = c.message();
        if (c.type == "format") {
            test::expectTaskError<FormatError>(receiver().handleFileMetadata(kTextPeer, message), c.error);
        } else {
            test::expectTaskError<StateError>(receiver().handleFileMetadata(kTextPeer, message), c.error);
        }
    }
    // A large file from a sender who may not send files.
    translationPeers = false;
    // This offer keeps a well-formed digest, unlike the row "l1" above, so the sender's missing
    // permission is what is left to refuse it.
    auto large = metadata("l2", bytes);
    large.fileSize = kMaxMemoryTransferBytes + 1;
    test::expectTaskError<FormatError>(receiver().handleFileMetadata(kTextPeer, large),
                                       "Disk transfer requires conversation consent");
    // None of the refused offers may have been announced as an incoming message.
    EXPECT_TRUE(incoming.empty());
}

TEST_F(IncomingPortableFilesTest, RefusesBadPartsWithExactErrors) {
    // Two chunks long with only the first sent, so the file stays open while the bad parts arrive.
    const auto bytes = incomingContent(2 * kFileChunkBytes);
    offer(metadata("f", bytes));
    part(PortableFilePart::chunk("f", 0, incomingChunk(bytes, 0)));
    auto otherChunk = incomingChunk(bytes, 0);
    // One flipped bit leaves the length and offset valid, so only a comparison with the stored
    // bytes can find the conflict.
    otherChunk[0] ^= 1;

    struct Case {
        const char* name;
        // Kept as a raw payload so that rows can hold shapes the part builders aren't used for
        // here, such as five chunks in a batch or a missing identifier.
        ValueMap payload;
        std::string sender;
        std::string type;
        std::string error;
    };
    const std::string one = base64Encode(incomingChunk(bytes, 0));
    const Case cases[] = {
        {"batch of 5",
         ValueMap{{"uniqueId", "f"},
                  {"chunks", ValueList{ValueMap{{"offset", 0}, {"data", one}}, ValueMap{{"offset", 1}, {"data", one}},
                                       ValueMap{{"offset", 2}, {"data", one}}, ValueMap{{"offset", 3}, {"data", one}},
                                       ValueMap{{"offset", 4}, {"data", one}}}}},
         kTextPeer, "format", "Invalid file chunk batch"},
        {"before its metadata", PortableFilePart::chunk("unknown", 0, Bytes(3, 1)).write(), kTextPeer, "state",
         "Attachment metadata has not arrived"},
        {"from another sender", PortableFilePart::chunk("f", 0, Bytes(3, 1)).write(), kOtherSender, "state",
         "Invalid attachment recipient"},
        {"off the chunk grid", PortableFilePart::chunk("f", 100, Bytes(3, 1)).write(), kTextPeer, "format",
         "Invalid file chunk"},
        {"other content at a stored offset", PortableFilePart::chunk("f", 0, otherChunk).write(), kTextPeer, "state",
         "Conflicting file chunk"},
        {"no identifier", ValueMap{{"offset", 0}, {"chunk", one}}, kTextPeer, "format",
         "Invalid attachment identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == "format") {
            test::expectTaskError<FormatError>(receiver().receivePortableChunk(c.sender, c.payload), c.error);
        } else {
            test::expectTaskError<StateError>(receiver().receivePortableChunk(c.sender, c.payload), c.error);
        }
    }
    // Still the one chunk sent at the start: no refused part left anything behind, and the
    // conflicting one did not remove the stored one.
    EXPECT_EQ(chunksOf("f").size(), 1u);
}

// Batches that arrive while their file is busy wait for one commit that
// holds them all; each is answered only after it, and a batch that cannot be
// stored fails alone, taking nothing from the others of its group.
TEST_F(IncomingPortableFilesTest, BatchesThatArriveWhileTheFileIsBusyShareOneCommit) {
    // Twelve chunks make exactly three batches of four, starting at chunks 0, 4 and 8.
    constexpr std::int64_t kChunks = 12;
    const auto bytes = incomingContent(kChunks * kFileChunkBytes);
    // Chunk 4 with one bit changed. The true chunk 4 is stored before the batches arrive, so a
    // batch carrying this one must conflict.
    auto wrong = incomingChunk(bytes, 4 * kFileChunkBytes);
    wrong[0] ^= 1;
    // A batch of four chunks from firstChunk; `conflicting` carries other
    // bytes at a chunk stored before; `refused` loses its admission.
    struct Arrival {
        std::int64_t firstChunk;
        bool conflicting = false;
        bool refused = false;
    };
    struct Case {
        const char* name;
        bool busy;  // an earlier operation of the file runs while they arrive
        std::vector<Arrival> arrivals;
        std::vector<test::Outcome> outcomes;
        // The rise of the receiver's own commit counter while the batches are handled, not a
        // total.
        std::uint64_t commits;
        std::size_t storedChunks;  // what the history holds afterwards, the early chunk included
        bool delivered;
    };
    const auto ok = test::Outcome{};
    // The early chunk 4 counts in storedChunks. One batch from 0 adds four, so 5. Batches from 0
    // and 4 cover chunks 0 to 7, so 8. When the middle batch fails, chunks 0 to 3 and 8 to 11 join
    // the early one, so 9. A completed file keeps none, so 0.
    const Case cases[] = {
        {"one batch on an idle file", false, {{0}}, {ok}, 1, 5, false},
        {"a wave during an earlier operation", true, {{0}, {4}}, {ok, ok}, 1, 8, false},
        {"a failure in the middle of a group", true, {{0}, {4, true}, {8}},
         {ok, test::errorOutcome<StateError>("Conflicting file chunk"), ok}, 1, 9, false},
        {"an arrival that loses its admission", true, {{0}, {4, false, true}, {8}},
         {ok, test::errorOutcome<MessageAdmissionCancelled>(MessageAdmissionCancelled().what()), ok}, 1, 9, false},
        {"a group that completes the file", true, {{0}, {4}, {8}}, {ok, ok, ok}, 1, 0, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receipts.clear();
        // A new id per row, so that no chunks or assembler of the previous row are met again.
        const auto uniqueId = "grouped-" + std::to_string(round++);
        offer(metadata(uniqueId, bytes));
        // The conflicting chunk's offset already holds the true bytes.
        part(PortableFilePart::chunk(uniqueId, 4 * kFileChunkBytes, incomingChunk(bytes, 4 * kFileChunkBytes)));
        SharedResult<void> gate;
        std::optional<SharedResult<void>> busy;
        if (c.busy) {
            // This operation takes the file's place in the order and holds it until the gate
            // opens, so every batch that arrives meanwhile has to wait behind it. The gate is
            // captured by value; the copies share one result.
            busy = SharedResult<void>::fromTask(receiver().serializeFile(
                uniqueId, [gate]() -> QCoro::Task<void> { co_await gate; }));
        }
        // Read after the early chunk was stored, so that chunk's own commit is not counted.
        const auto before = receiver().chunkCommits();
        std::vector<SharedResult<test::Outcome>> answers;
        for (const auto& arrival : c.arrivals) {
            std::vector<PortableFileChunk> batch;
            for (std::int64_t chunk = arrival.firstChunk; chunk < arrival.firstChunk + 4; ++chunk) {
                const auto offset = chunk * kFileChunkBytes;
                batch.push_back({offset, arrival.conflicting && chunk == 4 ? wrong : incomingChunk(bytes, offset)});
            }
            // Stands for a message whose admission is withdrawn: the check answers false for the
            // refused arrival and true for the others.
            AdmissionCheck admission = [refused = arrival.refused] { return !refused; };
            auto receiving = receiver().receivePortableChunk(
                kTextPeer, PortableFilePart::batch(uniqueId, std::move(batch)).write(), std::move(admission));
            // The call starts at once and is not awaited here, so all batches are under way before
            // the gate opens. captureOutcome turns an exception into a value, so one failing batch
            // does not end the test before the others are checked.
            answers.push_back(SharedResult<test::Outcome>::fromTask(test::captureOutcome(std::move(receiving))));
        }
        // Opened only after the last arrival, which is what lets the waiting batches be gathered
        // into one commit. On an idle file nothing waits for the gate.
        gate.complete();
        if (busy) test::runTask(test::awaitResult(*busy));
        std::vector<test::Outcome> outcomes;
        for (const auto& answer : answers) outcomes.push_back(test::runTask(test::awaitResult(answer)));
        // Outcomes are compared in order of arrival, so a failure must reach exactly the batch
        // that caused it.
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(receiver().chunkCommits() - before, c.commits);
        // What was answered as stored is in the history, byte for byte.
        const auto chunks = chunksOf(uniqueId);
        EXPECT_EQ(chunks.size(), c.storedChunks);
        for (const auto& chunk : chunks) EXPECT_EQ(chunk.bytes, incomingChunk(bytes, chunk.offset));
        EXPECT_EQ(stored(uniqueId)->status == MessageStatus::delivered, c.delivered);
        // Storing chunks sends no receipt; the one receipt comes with delivery. No closing message
        // is sent in this test, so there is no second one.
        EXPECT_EQ(receipts.size(), c.delivered ? 1u : 0u);
    }
}

// A batch lets the session's next packet start as soon as it has its place
// in its file's order, long before its commit; every other part keeps the
// packet's turn until it ends.
TEST_F(IncomingPortableFilesTest, ABatchPassesThePacketTurnOnceItHasItsPlace) {
    const auto bytes = incomingContent(8 * kFileChunkBytes);
    struct Case {
        const char* name;
        bool batch;
        bool passedWhileBusy;
    };
    const Case cases[] = {{"a batch", true, true}, {"a single chunk", false, false}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto uniqueId = "turns-" + std::to_string(round++);
        // The offer comes before the file is made busy; it has to be handled in full before a part
        // can be accepted.
        offer(metadata(uniqueId, bytes));
        SharedResult<void> gate;
        const auto busy = SharedResult<void>::fromTask(
            receiver().serializeFile(uniqueId, [gate]() -> QCoro::Task<void> { co_await gate; }));
        // Both payloads carry the same single chunk, so the form of the part is the only
        // difference between the rows.
        const auto payload = c.batch ? PortableFilePart::batch(uniqueId, {{0, incomingChunk(bytes, 0)}}).write()
                                     : PortableFilePart::chunk(uniqueId, 0, incomingChunk(bytes, 0)).write();
        const TurnOffer turn;
        // The part is received inside the turn's run, so the receiver can give the turn up before
        // its own work has ended.
        const auto receiving = turn.run([&] {
            return SharedResult<void>::fromTask(receiver().receivePortableChunk(kTextPeer, payload));
        });
        // Checked while the gate is still closed. The batch has passed the turn on although its
        // storing has not finished; the single chunk still holds it.
        EXPECT_EQ(turn.hasPassed(), c.passedWhileBusy);
        EXPECT_EQ(turn.settled().isFinished(), c.passedWhileBusy);
        EXPECT_FALSE(receiving.isFinished());
        gate.complete();
        test::runTask(test::awaitResult(busy));
        test::runTask(test::awaitResult(receiving));
        // Passing the turn early changes only when the next packet may start: both forms end with
        // their chunk stored.
        EXPECT_EQ(chunksOf(uniqueId).size(), 1u);
    }
}

// Once a file's assembly is held, a batch is stored in one transaction
// that also checks the sender's row and claims the file's slot: one commit
// of the history where the reads and the claim took three; a row that went
// meanwhile refuses the batch as a row missing from the start would.
TEST_F(IncomingPortableFilesTest, ABatchOfAFileInProgressTakesOneCommitOfTheHistory) {
    const auto bytes = incomingContent(12 * kFileChunkBytes);
    struct Case {
        const char* name;
        bool dropRow;
        test::Outcome outcome;
        // Commits of the SQLite connection, counted by a hook, and not the receiver's
        // chunkCommits() used above.
        int commits;
        std::size_t storedChunks;
    };
    const Case cases[] = {
        {"a file in progress", false, {}, 1, 5},
        {"its row gone meanwhile", true, test::errorOutcome<StateError>("Attachment metadata unavailable"), 0, 1},
    };
    // The hook raises the counter from wherever the database does its work while the test reads it
    // here, hence an atomic.
    auto commits = std::make_shared<std::atomic<int>>(0);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto uniqueId = "in-progress-" + std::to_string(round++);
        offer(metadata(uniqueId, bytes));
        // The first chunk sets up the assembler. The ASSERT below makes sure of that, because the
        // single commit is expected only for a file already in progress.
        part(PortableFilePart::chunk(uniqueId, 0, incomingChunk(bytes, 0)));
        ASSERT_TRUE(receiver().hasAssembler(uniqueId));
        if (c.dropRow) {
            test::runTask(database->run([uniqueId](SqlDatabase& db) {
                // Only the file's row goes; its stored chunk stays in incoming_chunks. That is why
                // the refused case still expects one chunk and not none.
                db.prepare("DELETE FROM incoming_files WHERE id = ?1").bind(1, uniqueId).run();
            }));
        }
        std::vector<PortableFileChunk> batch;
        // Chunks 1 to 4 follow the chunk 0 already stored, which makes five when the batch is
        // accepted and leaves one when it is refused.
        for (std::int64_t chunk = 1; chunk < 5; ++chunk) {
            batch.push_back({chunk * kFileChunkBytes, incomingChunk(bytes, chunk * kFileChunkBytes)});
        }
        // Reset just before the hook is installed, so the commits of the offer and the first chunk
        // are left out.
        commits->store(0);
        test::runTask(database->run([commits](SqlDatabase& db) {
            sqlite3_commit_hook(
                db.handle(),
                [](void* count) {
                    ++*static_cast<std::atomic<int>*>(count);
                    // Zero lets the commit go on; SQLite would turn it into a rollback on any
                    // other value.
                    return 0;
                },
                commits.get());
        }));
        const auto outcome = test::runTask(test::captureOutcome(
            receiver().receivePortableChunk(kTextPeer, PortableFilePart::batch(uniqueId, std::move(batch)).write())));
        // Removed as soon as the batch is done, so that later work on the database does not run
        // into the counter or its pointer.
        test::runTask(database->run([](SqlDatabase& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); }));
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(commits->load(), c.commits);
        // Counted apart from the row: a refused batch leaves no chunk behind.
        const auto held = test::runTask(database->run([uniqueId](SqlDatabase& db) {
            auto count = db.prepare("SELECT count(*) FROM incoming_chunks WHERE id = ?1");
            count.bind(1, uniqueId);
            count.step();
            return static_cast<std::size_t>(count.integer(0));
        }));
        EXPECT_EQ(held, c.storedChunks);
        for (const auto& chunk : chunksOf(uniqueId)) EXPECT_EQ(chunk.bytes, incomingChunk(bytes, chunk.offset));
    }
}

TEST_F(IncomingPortableFilesTest, APartOfAFileStoppedWithinADayIsIgnored) {
    // The stop is recorded for an id that was never offered. It must work in both directions: a
    // part that arrives late is dropped without an error, and a new offer under the id does not
    // become a message.
    test::runTask(PrivateIncomingFiles(*database).cancelIncomingFile("stopped", kTextPeer, protocolClock->now()));
    EXPECT_NO_THROW(part(PortableFilePart::chunk("stopped", 0, Bytes(3, 1))));
    offer(metadata("stopped", incomingContent(3)));
    EXPECT_FALSE(stored("stopped").has_value());
}

TEST_F(IncomingPortableFilesTest, ACorruptedFileLosesItsChunksAndShowsNoProgress) {
    // Two chunks, the second of 5 bytes, so the second part makes the file complete and brings on
    // the digest check.
    const auto bytes = incomingContent(kFileChunkBytes + 5);
    offer(metadata("bad", bytes));
    part(PortableFilePart::chunk("bad", 0, incomingChunk(bytes, 0)));
    EXPECT_EQ(chunksOf("bad").size(), 1u);
    // The last chunk makes the file whole; its digest does not match.
    auto tail = incomingChunk(bytes, kFileChunkBytes);
    // The length stays right, so the size can't give the damage away and only the digest can.
    tail[0] ^= 0xff;
    test::expectTaskError<FormatError>(
        receiver().receivePortableChunk(kTextPeer, PortableFilePart::chunk("bad", kFileChunkBytes, tail).write()),
        "Incomplete or corrupted file");
    // The good first chunk goes as well. The digest covers the whole file and can't tell which
    // chunk was wrong, so the transfer has to start again from nothing.
    EXPECT_TRUE(chunksOf("bad").empty());
    EXPECT_FALSE(receiver().hasAssembler("bad"));
    ASSERT_NE(service->files().board().find("bad"), nullptr);
    EXPECT_DOUBLE_EQ(service->files().board().find("bad")->progress, 0.0);
    // The message still waits instead of being marked as failed, which is what lets the second
    // sending below succeed.
    EXPECT_EQ(stored("bad")->status, MessageStatus::waitingForFile);
    // Sent again, it arrives whole.
    sendAll("bad", bytes);
    EXPECT_EQ(stored("bad")->status, MessageStatus::delivered);
}

TEST_F(IncomingPortableFilesTest, AThirdSmallFileIsRefusedWhileTwoAreReceiving) {
    // Three senders, so that no file makes way for a newer one of its sender.
    const auto bytes = incomingContent(2 * kFileChunkBytes);
    // The position in this list ties sender to file: "file-0" belongs to the first sender,
    // "file-2" to the third.
    const std::vector<std::string> senders{kTextPeer, kOtherSender, "device-third"};
    for (std::size_t index = 0; index < senders.size(); ++index) {
        offer(metadata("file-" + std::to_string(index), bytes, senders[index]));
    }
    // The third was admitted as a message but holds no receiving slot.
    EXPECT_EQ(stored("file-2")->status, MessageStatus::waitingForFile);
    // One chunk of two leaves each of these files open, so both slots stay taken when the third
    // sender's chunk arrives.
    part(PortableFilePart::chunk("file-0", 0, incomingChunk(bytes, 0)), senders[0]);
    part(PortableFilePart::chunk("file-1", 0, incomingChunk(bytes, 0)), senders[1]);
    test::expectTaskError<StateError>(
        receiver().receivePortableChunk(senders[2],
                                        PortableFilePart::chunk("file-2", 0, incomingChunk(bytes, 0)).write()),
        "Attachment metadata unavailable");
    EXPECT_TRUE(chunksOf("file-2").empty());
    // Refusing the third file must not cost either of the first two its assembly.
    EXPECT_TRUE(receiver().hasAssembler("file-0"));
    EXPECT_TRUE(receiver().hasAssembler("file-1"));
}

TEST_F(IncomingPortableFilesTest, AnnouncesVoiceMessagesButNotTalkieClips) {
    const auto bytes = incomingContent(300);
    // Both clips carry the push-to-talk mark and the same bytes. Apart from the ids only the file
    // name differs, so the name has to decide which one is published.
    auto voice = metadata("voice", bytes);
    voice.ptt = true;
    voice.fileName = "voice.m4a";
    auto talkie = metadata("talkie", bytes);
    talkie.ptt = true;
    talkie.fileName = "talkie.opus";
    for (const auto& message : {voice, talkie}) {
        offer(message);
        sendAll(message.uniqueId, bytes);
        // Both must be delivered, so the missing entry for the clip below can't be explained by a
        // failed transfer.
        EXPECT_EQ(stored(message.uniqueId)->status, MessageStatus::delivered);
    }
    EXPECT_EQ(talkies, std::vector<std::string>{"voice.m4a"});
}

TEST_F(IncomingPortableFilesTest, RepeatsAfterDeliveryOnlyAcknowledgeAgain) {
    const auto bytes = incomingContent(10);
    const auto message = metadata("again", bytes);
    offer(message);
    sendAll("again", bytes);
    // Forgets the receipts and announcements of the first delivery, so that only the repeats are
    // counted.
    receipts.clear();
    incoming.clear();
    offer(message);
    part(PortableFilePart::chunk("again", 0, bytes));
    part(PortableFilePart::done("again", incomingDigest(bytes)));
    // Three repeats, the offer, the chunk and the closing message, lead to two receipts, and none
    // of them announces the message again.
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered again", "delivered again"}));
    EXPECT_TRUE(incoming.empty());
}

TEST_F(IncomingPortableFilesTest, HostileNamesStayInsideTheOwnedFolder) {
    const auto bytes = incomingContent(10);
    auto message = metadata("../../etc", bytes);
    // The length is given because the name holds a null character: 8 characters before it, the
    // null itself and 4 after it make 13. Without the length the string would end at "../../x/".
    message.fileName = std::string("../../x/\0evil", 13);
    offer(message);
    sendAll("../../etc", bytes);
    const auto path = stored("../../etc")->filePath.value();
    EXPECT_EQ(path.rfind("/owned/", 0), 0u);
    // "/owned/" is 7 characters long, so this leaves the file name alone. It must have no
    // separator, no null character and must not be the parent folder, though both the id and the
    // offered name try to climb out.
    const auto name = path.substr(7);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_NE(name, "..");
}

TEST_F(IncomingPortableFilesTest, DiskSegmentsNeedAFastRoute) {
    auto message = metadata("big", incomingContent(1));
    // Only the announced size makes this a large file; a single byte of content stands behind it.
    // The digest merely has to be well formed, since no content is ever checked against it.
    message.fileSize = kMaxMemoryTransferBytes + 1;
    message.fileHash = std::string(64, 'b');
    offer(message);
    // Written by hand as a payload with raw bytes under "fileSegment", the form for files that go
    // to disk, unlike the base64 chunks of small files.
    const auto segment = ValueMap{{"uniqueId", "big"}, {"offset", 0}, {"fileSegment", Bytes(16384, 1)}};
    test::expectTaskError<StateError>(receiver().receivePortableChunk(kTextPeer, segment),
                                      "Disk segments require a fast route");
    // Not yet accepted: the inbox refuses it.
    fastRoute = true;
    // With the route open the same segment gets one check further and fails because the user has
    // not accepted the file. The route is therefore checked before the acceptance.
    test::expectTaskError<StateError>(receiver().receivePortableChunk(kTextPeer, segment), "File not accepted");
    ASSERT_NE(service->files().board().find("big"), nullptr);
    EXPECT_EQ(service->files().board().find("big")->phase, FileTransferPhase::connecting);
    // at() would throw if the file were unknown, so this shows both that the offer is recorded and
    // that it is not accepted.
    EXPECT_EQ(service->files().acceptedLargeFiles().at("big"), false);
}

TEST_F(IncomingPortableFilesTest, RevokingAContactCancelsItsLargeFilesOnly) {
    const auto small = incomingContent(10);
    // Two offers without any content, both above the memory limit; revoking must find them through
    // their offers alone.
    for (const auto* uniqueId : {"large-1", "large-2"}) {
        auto message = metadata(uniqueId, small);
        message.fileSize = kMaxMemoryTransferBytes + 1;
        message.fileHash = std::string(64, 'b');
        offer(message);
    }
    // The two large files hold both slots: the small one is admitted as a
    // message only.
    offer(metadata("small", small));
    test::runTask(service->revokeIncomingFiles(kTextPeer));
    // One abort per large file, in the order they were offered. The small file is missing from the
    // list.
    EXPECT_EQ(files->aborted,
              (std::vector<std::string>{std::string(kTextPeer) + " large-1", std::string(kTextPeer) + " large-2"}));
    EXPECT_EQ(stored("large-1")->status, MessageStatus::cancelled);
    EXPECT_EQ(stored("large-2")->status, MessageStatus::cancelled);
    // The small file keeps waiting: revoking ends the contact's large files and leaves its other
    // messages alone.
    EXPECT_EQ(stored("small")->status, MessageStatus::waitingForFile);
    // Their offers are forgotten with their partial files.
    EXPECT_EQ(attachments->discarded, (std::vector<std::string>{"large-1", "large-2"}));
    EXPECT_EQ(service->files().acceptedLargeFiles().at("large-1"), false);
    // Nothing once the service is closed.
    files->aborted.clear();
    // A closed service must not reach the transport any more; the abort list was cleared just
    // above so that it can show this.
    test::runTask(service->onClose());
    test::runTask(service->revokeIncomingFiles(kTextPeer));
    EXPECT_TRUE(files->aborted.empty());
}

TEST_F(IncomingPortableFilesTest, NearbyFilePayloadsAreOnlyAccountedFor) {
    // The entries ask for the service on each call and keep no pointer of their own, so the reset
    // further down reaches them too.
    MessageNearbyEntries entries([this] { return service; });
    // The in-memory payload source: a file payload and its transfer updates.
    const std::vector<NearbyPayload> payloads{{7, NearbyPayloadType::file, {}, std::string("/tmp/received")}};
    const std::vector<NearbyTransferUpdate> updates{{7, NearbyTransferStatus::inProgress, 10, 20},
                                                    {7, NearbyTransferStatus::success, 20, 20}};
    for (const auto& payload : payloads) {
        test::runTask(entries.onReceiveFilePayload(kTextPeer, payload.id, payload.filePath.value()));
    }
    // The same payload id passes through progress and success. Neither update may announce a
    // message or change one, which the two empty lists below show.
    for (const auto& update : updates) test::runTask(entries.onFileTransferUpdate(kTextPeer, update));
    EXPECT_TRUE(incoming.empty());
    EXPECT_TRUE(updated.empty());
    test::runTask(service->onClose());
    // The service still exists here but is closed; the call must fail and not quietly drop the
    // payload.
    test::expectTaskError<StateError>(entries.onReceiveFilePayload(kTextPeer, 8, "/tmp/late"), "Messaging is closed");
    service.reset();
    // Without the service the entries answer as closed.
    test::expectTaskError<StateError>(entries.onFileTransferUpdate(kTextPeer, updates.front()), "Messaging is closed");
}

}  // namespace
}  // namespace ulvox

// Private incoming files: a file registered against its message, stored chunk
// by chunk in any order, resumed after the database was reopened, completed
// with the right digest, discarded after a failed digest and stopped with a
// stop remembered for a day; and the checks that keep a wrong chunk, a wrong
// digest or another sender's data out.
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/files/tests/incoming_file_test_support.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test::kMe;
using test::kOther;
using test::kPeer;
constexpr const char* kScopeError = "Incoming file belongs to another local scope";
// 3 * 6144 + 1568 = 20000 bytes: chunks at 0, 6144, 12288 and 18432, the last one short. The
// literal offsets in the tests are these four.
constexpr std::int64_t kPrivateFileSize = 3 * test::kChunk + 1568;

class PrivateIncomingFilesTest : public test::IncomingFileTest {
protected:
    void SetUp() override {
        IncomingFileTest::SetUp();
        m_files = std::make_unique<PrivateIncomingFiles>(*m_service);
    }

    void reopenFiles() {
        // The files object is built on *m_service, so it goes first and is made anew once reopen()
        // has put the new service in place.
        m_files.reset();
        reopen();
        m_files = std::make_unique<PrivateIncomingFiles>(*m_service);
    }

    // The metadata message of an incoming file from the peer.
    static Message fileMessage(const std::string& uniqueId, std::int64_t size, const std::optional<std::string>& hash) {
        // An incoming private file as the tests need it at the start: from the peer, still
        // downloading, without a path. Tests that need another kind change single fields of it.
        Message message;
        message.sent = false;
        message.fromDeviceId = kPeer;
        message.toDeviceId = kMe;
        message.fromDisplayName = "Peer";
        message.toDisplayName = "Me";
        message.uniqueId = uniqueId;
        message.messageType = MessageType::file;
        message.fileName = "photo.jpg";
        message.fileSize = size;
        message.fileHash = hash;
        message.status = MessageStatus::downloading;
        message.dateTime = MessageTime(microseconds(1'714'566'000'000'000));
        return message;
    }

    void insert(const Message& message) { test::runTask(MessageRows(*m_service).insertMessage(message, {})); }

    // A file whose message carries its digest, registered and ready for chunks.
    void announce(const std::string& uniqueId, const Bytes& content) {
        const auto digest = test::digestOf(content);
        // The message has to be there first: registering with a digest is refused when no matching
        // message is found.
        insert(fileMessage(uniqueId, static_cast<std::int64_t>(content.size()), digest));
        test::runTask(m_files->beginIncomingFile(uniqueId, kPeer, static_cast<std::int64_t>(content.size()), digest));
    }

    // Cuts the chunk at this offset out of the content; at 18432 that is the last 1568 bytes. An
    // empty canAdmit leaves the write unguarded.
    void storeChunk(const std::string& uniqueId, const Bytes& content, std::int64_t offset,
                    const AdmissionCheck& canAdmit = {}) {
        test::runTask(m_files->persistIncomingChunk(uniqueId, kPeer, canAdmit,
                                                    {test::chunkOf(content, offset).bytes, {}, offset}));
    }
    void storeDigest(const std::string& uniqueId, const std::string& digest, const std::string& sender = kPeer) {
        // Neither bytes nor an offset, just the digest. This is the write that ends a transfer,
        // and it goes through the same call as the chunks.
        test::runTask(m_files->persistIncomingChunk(uniqueId, sender, {}, {{}, digest, {}}));
    }

    FileChunkInventory inventory(const std::string& uniqueId, const Bytes& content) {
        // Asks as the peer would for its own file, with the true digest and size, so a test that
        // expects a refusal has to change the stored side.
        return test::runTask(m_files->incomingFileInventory(test::digestOf(content), uniqueId, kMe, kPeer,
                                                            static_cast<std::int64_t>(content.size())));
    }

    static std::vector<std::int64_t> held(const FileChunkInventory& inventory) {
        std::vector<std::int64_t> offsets;
        for (const auto offset : inventory.heldOffsets()) offsets.push_back(offset);
        return offsets;
    }

    // The file as the messaging service puts it together from its chunks.
    Bytes assemble(const std::string& uniqueId) {
        // Size and digest come from the stored row, not from the test's content, so a wrong row
        // shows up here too.
        const auto row = test::runTask(m_files->incomingFile(uniqueId));
        if (!row) throw std::runtime_error("missing row");
        FileAssembler assembler(row->size);
        for (const auto& chunk : test::runTask(m_files->incomingChunks(uniqueId)))
            assembler.add(chunk.offset, chunk.bytes);
        // With a digest set, finish() throws when the bytes do not match it.
        if (row->hash) assembler.setHash(*row->hash);
        return assembler.finish();
    }

    Message read(const std::string& uniqueId) {
        auto message = test::runTask(MessageRows(*m_service).readMessageByUniqueId(uniqueId));
        if (!message) throw std::runtime_error("missing message " + uniqueId);
        return *message;
    }

    // Leaves nothing of the file behind: no row, no chunk, no lease.
    void expectGone(const std::string& uniqueId) {
        // Looks at each of the three places by itself, because chunks or a lease could outlive the
        // row.
        EXPECT_FALSE(test::runTask(m_files->incomingFile(uniqueId)));
        EXPECT_TRUE(chunkOffsets(uniqueId).empty());
        EXPECT_FALSE(leaseIds().contains(uniqueId));
    }

    void addStop(const std::string& sender, const std::string& uniqueId, std::int64_t updated) {
        // Written straight into the table so that a test can choose the time; cancelIncomingFile
        // would be the normal way. Each sender has a namespace of its own, the file's id is the
        // key and the time is in milliseconds.
        m_service->database()
            .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, '{}', ?3)")
            .bindAll(PrivateIncomingFiles::stopNamespace(sender), uniqueId, updated)
            .run();
    }
    std::set<std::string> stops(const std::string& sender) {
        auto statement = m_service->database().prepare("SELECT id FROM feature_records WHERE namespace = ?1");
        statement.bind(1, PrivateIncomingFiles::stopNamespace(sender));
        std::set<std::string> ids;
        while (statement.step()) ids.insert(statement.text(0));
        return ids;
    }
    std::int64_t stopCount() {
        // An underscore matches any character in LIKE, so both are escaped with "!"; the % then
        // takes in every sender.
        return integer("SELECT count(*) FROM feature_records WHERE namespace LIKE 'private!_file!_stops:%' ESCAPE '!'");
    }

    const Bytes m_content = test::fileContent(kPrivateFileSize);
    // Computed from m_content and therefore declared after it.
    const std::string m_digest = test::digestOf(m_content);
    std::unique_ptr<PrivateIncomingFiles> m_files;
};

TEST_F(PrivateIncomingFilesTest, ReceivesAFileChunkByChunkAcrossARestartAndCompletesIt) {
    announce("f1", m_content);
    EXPECT_TRUE(test::runTask(m_files->reserveIncomingFileSlot("f1", kPeer)).contains("f1"));
    // The third chunk before the first: no order is required.
    storeChunk("f1", m_content, 12288);
    storeChunk("f1", m_content, 0);
    // The same bytes at the same offset are accepted again without an error, so a sender may
    // repeat what it is unsure about.
    storeChunk("f1", m_content, 12288);  // a repeat

    reopenFiles();
    const auto resumed = inventory("f1", m_content);
    // The offsets survive the reopening and are reported once each, in rising order, whatever
    // order they came in.
    EXPECT_EQ(held(resumed), (std::vector<std::int64_t>{0, 12288}));
    EXPECT_FALSE(resumed.complete());
    EXPECT_FALSE(resumed.stopped());

    // The two missing chunks in one call, again out of order; the last one is the short one.
    const std::vector<IncomingFileChunk> rest{test::chunkOf(m_content, 18432), test::chunkOf(m_content, 6144)};
    test::runTask(m_files->persistIncomingChunks("f1", kPeer, rest));
    storeDigest("f1", m_digest);
    EXPECT_TRUE(inventory("f1", m_content).complete());
    EXPECT_EQ(assemble("f1"), m_content);

    // Moves the result into the message and removes row, chunks and lease.
    test::runTask(m_files->completeIncomingFile("f1", "/files/photo.jpg"));
    const auto message = read("f1");
    EXPECT_EQ(message.filePath, "/files/photo.jpg");
    EXPECT_EQ(message.fileHash, m_digest);
    EXPECT_EQ(message.status, MessageStatus::delivered);
    EXPECT_TRUE(message.isDelivered);
    expectGone("f1");
    EXPECT_TRUE(active().empty());
    // The row and the chunks are gone by now, so the answer comes from the message. All four
    // offsets count as held, which tells a sender asking again that nothing is left to send.
    const auto full = inventory("f1", m_content);
    EXPECT_TRUE(full.complete());
    EXPECT_EQ(held(full).size(), 4u);
}

TEST_F(PrivateIncomingFilesTest, AWrongChunkIsRefusedAndNeverStored) {
    announce("f1", m_content);
    storeChunk("f1", m_content, 0);
    auto altered = test::chunkOf(m_content, 0).bytes;
    // One flipped bit at an offset that is already stored: the size and the place are right and
    // only the bytes differ.
    altered[0] ^= 0x80;
    struct Case {
        IncomingChunkWrite write;
        const char* error;
    };
    // Refused by their shape, before any comparison with stored bytes. The file is 20000 bytes
    // long, so the chunk at 18432 may have 1568 bytes and no more.
    const Case formatCases[] = {
        {{Bytes(6144, 1), {}, 6145}, "Invalid file chunk"},              // off the chunk grid
        {{Bytes(1569, 1), {}, 18432}, "Invalid file chunk"},             // last chunk one byte too long
        {{Bytes(6144, 1), {}, kPrivateFileSize}, "Invalid file chunk"},  // past the end
        {{Bytes(6144, 1), {}, {}}, "Invalid file chunk"},                // no offset
        {{{}, {}, 6144}, "Invalid file chunk"},                          // no bytes
    };
    for (const auto& [write, error] : formatCases) {
        test::expectError<FormatError>([&, &write = write] { test::runTask(m_files->persistIncomingChunk("f1", kPeer, {}, write)); },
                                       error);
    }
    test::expectError<StateError>(
        [&] {
            // A second version of a held chunk is a conflict, not an update, so what was stored
            // first stays.
            test::runTask(m_files->persistIncomingChunk("f1", kPeer, {}, {altered, {}, 0}));
        },
        "Conflicting file chunk");
    // A batch with one new chunk and one conflicting chunk stores neither.
    const std::vector<IncomingFileChunk> batch{test::chunkOf(m_content, 6144), {altered, 0}};
    test::expectError<StateError>([&] { test::runTask(m_files->persistIncomingChunks("f1", kPeer, batch)); },
                                  "Conflicting file chunk");
    const std::vector<IncomingFileChunk> offGrid{{Bytes(6144, 1), 6145}};
    test::expectError<FormatError>([&] { test::runTask(m_files->persistIncomingChunks("f1", kPeer, offGrid)); },
                                   "Invalid file chunk");
    // An empty batch is refused too and does not pass as a success with nothing to do.
    test::expectError<FormatError>([&] { test::runTask(m_files->persistIncomingChunks("f1", kPeer, {})); },
                                   "Invalid file chunk batch");
    // Another sender's chunk for the file.
    test::expectError<StateError>(
        [&] {
            // A correct chunk from the wrong device. The row is looked up together with its
            // sender, so the error is the same as for a file nobody announced.
            test::runTask(
                m_files->persistIncomingChunk("f1", kOther, {}, {test::chunkOf(m_content, 6144).bytes, {}, 6144}));
        },
        "Missing file metadata");
    // Only the one good chunk is left after all refusals, with its first bytes.
    EXPECT_EQ(chunkOffsets("f1"), std::vector<std::int64_t>{0});
    EXPECT_EQ(test::runTask(m_files->incomingChunks("f1")).at(0).bytes, test::chunkOf(m_content, 0).bytes);
}

TEST_F(PrivateIncomingFilesTest, AFailedDigestDiscardsTheChunksAndTheFileStartsOver) {
    announce("f1", m_content);
    // The sender's chunk was damaged on its way: it is stored, and the
    // assembled file fails its digest.
    auto damaged = test::chunkOf(m_content, 6144).bytes;
    // A single changed bit. A chunk carries no digest of its own, so storing it succeeds and only
    // the digest of the whole file can tell.
    damaged[7] ^= 1;
    test::runTask(m_files->persistIncomingChunk("f1", kPeer, {}, {damaged, {}, 6144}));
    for (const std::int64_t offset : {0, 12288, 18432}) storeChunk("f1", m_content, offset);
    storeDigest("f1", m_digest);
    test::expectError<FormatError>([&] { assemble("f1"); }, "Incomplete or corrupted file");

    const std::string reset = "Attachment reset binding unavailable";
    // The file's id, its sender and its digest must all match before anything is thrown away. Each
    // call here has one of them wrong, and all get the same error.
    test::expectError<StateError>([&] { test::runTask(m_files->discardIncomingChunks("f1", kOther, m_digest)); },
                                  reset);
    test::expectError<StateError>(
        [&] { test::runTask(m_files->discardIncomingChunks("f1", kPeer, std::string(64, 'b'))); }, reset);
    test::expectError<StateError>([&] { test::runTask(m_files->discardIncomingChunks("f2", kPeer, m_digest)); }, reset);
    // None of the three refused calls removed a chunk.
    EXPECT_EQ(chunkOffsets("f1").size(), 4u);

    test::runTask(m_files->discardIncomingChunks("f1", kPeer, m_digest));
    EXPECT_TRUE(chunkOffsets("f1").empty());
    // The row stays when the chunks go, so the sender can start again without announcing the file
    // once more.
    ASSERT_TRUE(test::runTask(m_files->incomingFile("f1")));
    EXPECT_TRUE(held(inventory("f1", m_content)).empty());
    // The chunk at 6144 comes with its right bytes this time. If the damaged one were still
    // stored, this would end in "Conflicting file chunk".
    for (const std::int64_t offset : {18432, 6144, 0, 12288}) storeChunk("f1", m_content, offset);
    EXPECT_EQ(assemble("f1"), m_content);
}

TEST_F(PrivateIncomingFilesTest, RegisteringAgainWithTheSameDataChangesNothing) {
    insert(fileMessage("f1", kPrivateFileSize, std::nullopt));
    test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize));
    // The repeat with the same sender and size passes; a device that announces its file twice must
    // not get an error.
    test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize));
    EXPECT_EQ(rowIds(), std::set<std::string>{"f1"});
    EXPECT_FALSE(test::runTask(m_files->incomingFile("f1"))->hash);

    // A digest learnt late goes to the message and to the row.
    test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize, m_digest));
    // The row was made without a digest, and a missing one may be filled in later. Once it is set,
    // a different one is a conflict.
    EXPECT_EQ(test::runTask(m_files->incomingFile("f1"))->hash, m_digest);
    EXPECT_EQ(read("f1").fileHash, m_digest);
    test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize, m_digest));

    const std::string conflict = "Conflicting file metadata";
    // Both calls leave out the digest, so the sender in the first and the size in the second cause
    // the conflict.
    test::expectError<StateError>([&] { test::runTask(m_files->beginIncomingFile("f1", kOther, kPrivateFileSize)); },
                                  conflict);
    test::expectError<StateError>([&] { test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize + 1)); },
                                  conflict);

    // A row whose digest came from the sender's final message, unlike the message's.
    insert(fileMessage("f2", kPrivateFileSize, std::nullopt));
    test::runTask(m_files->beginIncomingFile("f2", kPeer, kPrivateFileSize));
    // Puts the digest in the row only; the message still has none.
    storeDigest("f2", m_digest);
    test::expectError<StateError>(
        [&] { test::runTask(m_files->beginIncomingFile("f2", kPeer, kPrivateFileSize, std::string(64, 'c'))); },
        conflict);
    // The refused digest did not reach the message either: neither side is changed when they
    // conflict.
    EXPECT_FALSE(read("f2").fileHash);
}

TEST_F(PrivateIncomingFilesTest, RegisteringChecksSizeDigestAndMessage) {
    // Each of the four messages stands against the request made below: one was sent from here, one
    // comes from another device, one differs by a byte in size and one carries another digest.
    Message outgoing = fileMessage("outgoing", kPrivateFileSize, std::nullopt);
    outgoing.sent = true;
    outgoing.fromDeviceId = kMe;
    outgoing.toDeviceId = kPeer;
    insert(outgoing);
    Message fromOther = fileMessage("other", kPrivateFileSize, std::nullopt);
    fromOther.fromDeviceId = kOther;
    insert(fromOther);
    insert(fileMessage("sized", kPrivateFileSize + 1, std::nullopt));
    insert(fileMessage("hashed", kPrivateFileSize, std::string(64, 'b')));

    // Just outside the accepted sizes on either side. No message is needed for this check.
    test::expectError<ArgumentError>([&] { test::runTask(m_files->beginIncomingFile("f", kPeer, -1)); },
                                     "Invalid attachment size");
    test::expectError<ArgumentError>([&] { test::runTask(m_files->beginIncomingFile("f", kPeer, 2'000'000'001)); },
                                     "Invalid attachment size");
    // A digest is exactly 64 lower-case hexadecimal characters: upper case, one too few and one
    // too many are refused.
    for (const auto& digest : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')}) {
        test::expectError<FormatError>([&] { test::runTask(m_files->beginIncomingFile("f", kPeer, 1, digest)); },
                                       "Invalid attachment digest");
    }
    // A registration with a digest must be backed by a message that agrees in every point.
    // "missing" has no message at all and gets the same error.
    for (const char* uniqueId : {"missing", "outgoing", "other", "sized", "hashed"}) {
        test::expectError<StateError>(
            [&] { test::runTask(m_files->beginIncomingFile(uniqueId, kPeer, kPrivateFileSize, m_digest)); },
            "Conflicting attachment digest");
    }
    EXPECT_TRUE(rowIds().empty());
    // The bounds themselves are sizes.
    test::runTask(m_files->beginIncomingFile("empty", kPeer, 0));
    // Neither "empty" nor "largest" has a message: without a digest, a file can be registered
    // before its metadata is stored.
    test::runTask(m_files->beginIncomingFile("largest", kPeer, 2'000'000'000));
    EXPECT_EQ(rowIds(), (std::set<std::string>{"empty", "largest"}));
}

TEST_F(PrivateIncomingFilesTest, LargeFilesHoldTheirSlotsThroughTheirRows) {
    test::runTask(m_files->beginIncomingFile("large-1", kPeer, test::kLargeFileBytes));
    test::runTask(m_files->beginIncomingFile("large-2", kOther, test::kLargeFileBytes));
    // Much longer than the 90 seconds after which a small file's slot has lapsed in the next test.
    // The large files keep theirs for as long as their rows exist.
    advance(seconds(600));
    // Registering a file that already holds a slot works even with all slots taken.
    test::runTask(m_files->beginIncomingFile("large-1", kPeer, test::kLargeFileBytes));
    // Two large files take up all the slots, so even a small third one is turned away.
    test::expectError<IncomingFileCapacityReached>(
        [&] { test::runTask(m_files->beginIncomingFile("small", kPeer, kPrivateFileSize)); },
        "Incoming file capacity reached");
    const std::string unavailable = "Small attachment binding unavailable";
    // Reserving is for small files. A large one with a row gets the same error as a file that does
    // not exist.
    test::expectError<StateError>([&] { test::runTask(m_files->reserveIncomingFileSlot("large-1", kPeer)); },
                                  unavailable);
    test::expectError<StateError>([&] { test::runTask(m_files->reserveIncomingFileSlot("missing", kPeer)); },
                                  unavailable);
    EXPECT_EQ(rowIds(), (std::set<std::string>{"large-1", "large-2"}));
}

TEST_F(PrivateIncomingFilesTest, ReservingASlotNeedsTheSendersSmallFile) {
    test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize));
    test::expectError<StateError>([&] { test::runTask(m_files->reserveIncomingFileSlot("f1", kOther)); },
                                  "Small attachment binding unavailable");
    // The slot taken when the file was registered has lapsed, but the row is still there.
    advance(seconds(90));
    EXPECT_TRUE(active().empty());
    // Takes a slot again for the row that is left, and answers with the ids that now hold one.
    EXPECT_EQ(test::runTask(m_files->reserveIncomingFileSlot("f1", kPeer)), std::set<std::string>{"f1"});
}

TEST_F(PrivateIncomingFilesTest, TheFinalDigestMustFitTheRow) {
    test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize));
    // The right length but not hexadecimal. Refused although the row has no digest yet that it
    // could contradict.
    test::expectError<StateError>([&] { storeDigest("f1", std::string(64, 'G')); }, "Conflicting file hash");
    storeDigest("f1", m_digest);
    const auto updated = test::runTask(m_files->incomingFile("f1"))->updated;
    // Moves the clock on, so that a repeat that touched the row's time would show below.
    advance(seconds(5));
    storeDigest("f1", m_digest);  // a repeat only refreshes the digest
    EXPECT_EQ(test::runTask(m_files->incomingFile("f1"))->hash, m_digest);
    EXPECT_EQ(test::runTask(m_files->incomingFile("f1"))->updated, updated);
    // Well formed this time, but not the digest the row already has.
    test::expectError<StateError>([&] { storeDigest("f1", std::string(64, 'b')); }, "Conflicting file hash");
    test::expectError<StateError>([&] { storeDigest("f1", m_digest, kOther); }, "Missing file metadata");
    EXPECT_EQ(test::runTask(m_files->incomingFile("f1"))->hash, m_digest);
}

TEST_F(PrivateIncomingFilesTest, ARefusedAdmissionStoresNothing) {
    announce("f1", m_content);
    // Refusing at the first check, or only at the second, after the writes.
    for (const std::vector<bool>& answers : {std::vector<bool>{false}, std::vector<bool>{true, false}}) {
        // Builds a new check with its own counter for each operation. at() throws
        // std::out_of_range when more questions come than there are answers, which is not the
        // expected error, so the test also fixes how often an operation may ask.
        const auto guard = [&answers] {
            return AdmissionCheck([&answers, calls = std::size_t{0}]() mutable { return answers.at(calls++); });
        };
        test::expectError<MessageAdmissionCancelled>([&] { storeChunk("f1", m_content, 0, guard()); },
                                                     "MessageAdmissionCancelled");
        test::expectError<MessageAdmissionCancelled>(
            [&] { test::runTask(m_files->completeIncomingFile("f1", "/files/x", guard())); },
            "MessageAdmissionCancelled");
        test::expectError<MessageAdmissionCancelled>(
            [&] { test::runTask(m_files->cancelIncomingFile("f1", kPeer, fileNow(), guard())); },
            "MessageAdmissionCancelled");
    }
    // With the answers true and false the refusal comes after the writes, so the empty tables show
    // that the transaction was rolled back.
    EXPECT_TRUE(chunkOffsets("f1").empty());
    EXPECT_TRUE(test::runTask(m_files->incomingFile("f1")));
    EXPECT_FALSE(read("f1").filePath);
    EXPECT_EQ(read("f1").status, MessageStatus::downloading);
    // The refused stop is not remembered either.
    EXPECT_FALSE(test::runTask(m_files->wasIncomingFileStopped("f1", kPeer, fileNow())));
}

TEST_F(PrivateIncomingFilesTest, TheInventoryRequestMustFitTheMessageAndTheRow) {
    insert(fileMessage("f1", kPrivateFileSize, m_digest));
    // Large files cannot be resumed through an inventory; the size is refused before the message
    // is looked at.
    test::expectError<FormatError>(
        [&] { test::runTask(m_files->incomingFileInventory(m_digest, "f1", kMe, kPeer, test::kLargeFileBytes)); },
        "Invalid resumable file size");
    test::expectError<FormatError>(
        [&] {
            test::runTask(m_files->incomingFileInventory(std::string(64, 'Z'), "f1", kMe, kPeer, kPrivateFileSize));
        },
        "Invalid resumable file hash");
    // An inventory needs the message of the file, unlike a registration without a digest.
    test::expectError<StateError>(
        [&] { test::runTask(m_files->incomingFileInventory(m_digest, "nothing", kMe, kPeer, kPrivateFileSize)); },
        "Missing attachment metadata");
    struct Case {
        const char* recipient;
        const char* sender;
        std::int64_t size;
        std::string digest;
    };
    // One value wrong in each line: the recipient, the sender, the size and the digest.
    const Case cases[] = {
        {kOther, kPeer, kPrivateFileSize, m_digest},
        {kMe, kOther, kPrivateFileSize, m_digest},
        {kMe, kPeer, kPrivateFileSize - 1, m_digest},
        {kMe, kPeer, kPrivateFileSize, std::string(64, 'b')},
    };
    for (const auto& [recipient, sender, size, digest] : cases) {
        test::expectError<StateError>(
            [&, &size = size, &sender = sender, &recipient = recipient, &digest = digest] { test::runTask(m_files->incomingFileInventory(digest, "f1", recipient, sender, size)); },
            "Conflicting attachment inventory");
    }
    // The message must be an incoming private file.
    const auto setColumn = [this](const std::string& assignment) {
        m_service->database().execute("UPDATE messages SET " + assignment + " WHERE uniqueId = 'f1'");
    };
    // Each change is undone before the next, so a single column causes each refusal.
    for (const auto& [change, undo] :
         std::vector<std::pair<std::string, std::string>>{{"sent = 1", "sent = 0"},
                                                          {"conversationId = 'group:g'", "conversationId = NULL"},
                                                          {"messageType = 'text'", "messageType = 'file'"}}) {
        setColumn(change);
        test::expectError<StateError>([&] { inventory("f1", m_content); }, "Conflicting attachment inventory");
        setColumn(undo);
    }
    // A refused request must not register the file on its way.
    EXPECT_TRUE(rowIds().empty());

    // Without a row the request registers the file; a row of another binding refuses it.
    EXPECT_FALSE(inventory("f1", m_content).complete());
    // The inventory that was accepted made the row, with the digest from the request, and took a
    // slot for it.
    EXPECT_EQ(test::runTask(m_files->incomingFile("f1"))->hash, m_digest);
    EXPECT_TRUE(active().contains("f1"));
    // Changed directly in the table, since no operation would write a row that disagrees with its
    // message.
    m_service->database().execute("UPDATE incoming_files SET sender = 'device-other' WHERE id = 'f1'");
    test::expectError<StateError>([&] { inventory("f1", m_content); }, "Attachment resume binding unavailable");
    // The sender is right again; now the row has no digest. That is refused as well and not filled
    // in from the request.
    m_service->database().execute("UPDATE incoming_files SET sender = 'device-peer', hash = NULL WHERE id = 'f1'");
    test::expectError<StateError>([&] { inventory("f1", m_content); }, "Attachment resume binding unavailable");
    m_service->database().execute("UPDATE incoming_files SET hash = '" + m_digest + "' WHERE id = 'f1'");
    // Offset 100 is no multiple of 6144 and persistIncomingChunk would not accept it. The
    // inventory checks what it finds in the table instead of passing a bad offset on to the
    // sender. "offset" is quoted because it is a keyword in SQL.
    m_service->database().execute("INSERT INTO incoming_chunks (id, \"offset\", bytes) VALUES ('f1', 100, x'00')");
    test::expectError<FormatError>([&] { inventory("f1", m_content); }, "Invalid persisted file chunk");
}

TEST_F(PrivateIncomingFilesTest, AnInventoryOfAStoppedFileIsEmptyAndOfADeliveredFileFull) {
    // The 9 makes different bytes and so a different digest, which keeps the two files apart.
    const Bytes other = test::fileContent(kPrivateFileSize, 9);
    announce("stopped", m_content);
    announce("delivered", other);
    storeChunk("stopped", m_content, 0);
    test::runTask(m_files->cancelIncomingFile("stopped", kPeer, fileNow()));
    const auto stopped = inventory("stopped", m_content);
    // The answer is marked as stopped and still gives the size, so it can be told from a file of
    // which nothing has arrived yet.
    EXPECT_TRUE(stopped.stopped());
    EXPECT_TRUE(held(stopped).empty());
    EXPECT_EQ(stopped.fileSize(), kPrivateFileSize);

    // Sets only the path in the message. No chunk of this file was ever stored, yet the inventory
    // is full, because the message alone decides once the file is delivered.
    test::runTask(m_files->updateMessageWithFile("delivered", "/files/other.jpg"));
    const auto delivered = inventory("delivered", other);
    EXPECT_TRUE(delivered.complete());
    EXPECT_FALSE(delivered.stopped());
}

TEST_F(PrivateIncomingFilesTest, AnIncompleteFileIsRefusedOnceTheChunkBudgetIsSpent) {
    const Bytes one = test::fileContent(test::kChunk, 3);
    // Exactly one chunk long, so a single write makes it complete.
    announce("complete", one);
    storeChunk("complete", one, 0);
    insert(fileMessage("incomplete", kPrivateFileSize, m_digest));
    // Adds so many rows of 6144 bytes that the budget for all stored chunks is used up.
    fillChunkRows(IncomingFileSlots::kChunkBudgetBytes / test::kChunk);
    // Still answered with the budget spent, because nothing more has to be stored for it.
    EXPECT_TRUE(inventory("complete", one).complete());
    test::expectError<IncomingFileCapacityReached>([&] { inventory("incomplete", m_content); },
                                                   "Incoming file capacity reached");
    // The refusal came without leaving a row for the file.
    EXPECT_FALSE(rowIds().contains("incomplete"));
    EXPECT_EQ(chunkOffsets("complete"), std::vector<std::int64_t>{0});
}

TEST_F(PrivateIncomingFilesTest, CompletingAFileWhoseMessageWasCancelledKeepsItsChunks) {
    announce("f1", m_content);
    storeChunk("f1", m_content, 0);
    // Changes the message only, so the row and the chunks stay, which cancelIncomingFile would
    // have removed.
    test::runTask(MessageRows(*m_service).updateMessageByUniqueId("f1", MessageStatus::cancelled));
    test::expectError<StateError>([&] { test::runTask(m_files->completeIncomingFile("f1", "/files/x")); },
                                  "Missing file message");
    test::expectError<StateError>([&] { test::runTask(m_files->completeIncomingFile("missing", "/files/x")); },
                                  "Missing file message");
    // A refused completion must not throw away what was received.
    EXPECT_EQ(chunkOffsets("f1"), std::vector<std::int64_t>{0});
    EXPECT_FALSE(read("f1").filePath);
}

TEST_F(PrivateIncomingFilesTest, TheCallersStepRunsInTheCompletingTransaction) {
    announce("f1", m_content);
    storeChunk("f1", m_content, 0);
    test::expectError<StateError>(
        [&] {
            // The step gets the open transaction. An error thrown from it reaches the caller and
            // undoes the completion as a whole.
            test::runTask(m_files->completeIncomingFile("f1", "/files/x", {}, [](SqlTransaction& transaction) {
                EXPECT_TRUE(transaction.database().inTransaction());
                throw StateError("Deferred file unavailable");
            }));
        },
        "Deferred file unavailable");
    EXPECT_EQ(chunkOffsets("f1"), std::vector<std::int64_t>{0});
    EXPECT_FALSE(read("f1").filePath);

    bool ran = false;
    // Only one of the four chunks is stored and the completion succeeds: it does not count chunks.
    // Whoever calls it has to have put the file together and checked it first, as assemble does.
    test::runTask(m_files->completeIncomingFile("f1", "/files/x", {}, [&](SqlTransaction&) {
        ran = true;
        // The message is already updated when the step runs, so the step can build on the new
        // state.
        EXPECT_EQ(read("f1").status, MessageStatus::delivered);
    }));
    EXPECT_TRUE(ran);
    expectGone("f1");
}

TEST_F(PrivateIncomingFilesTest, AStopRemovesTheFileAndIsRememberedForADay) {
    announce("f1", m_content);
    storeChunk("f1", m_content, 0);
    test::runTask(m_files->cancelIncomingFile("f1", kPeer, fileNow()));
    EXPECT_EQ(read("f1").status, MessageStatus::cancelled);
    expectGone("f1");
    EXPECT_TRUE(test::runTask(m_files->wasIncomingFileStopped("f1", kPeer, fileNow())));
    // A stop belongs to the sender and the file together; the same id from another device is not
    // stopped.
    EXPECT_FALSE(test::runTask(m_files->wasIncomingFileStopped("f1", kOther, fileNow())));
    // The message was cancelled, so a completion that comes late finds nothing to complete and
    // cannot bring the file back.
    test::expectError<StateError>([&] { test::runTask(m_files->completeIncomingFile("f1", "/files/x")); },
                                  "Missing file message");
}

TEST_F(PrivateIncomingFilesTest, AStopBeforeTheMetadataHoldsForOneDay) {
    const MessageTime stoppedAt = fileNow();
    // There is neither a message nor a row for this id. The stop is stored all the same, so that
    // metadata arriving after it can be recognised.
    test::runTask(m_files->cancelIncomingFile("early", kPeer, stoppedAt));
    // The day is inclusive: at exactly 86'400 seconds the stop still holds, one millisecond later
    // it does not.
    EXPECT_TRUE(test::runTask(m_files->wasIncomingFileStopped("early", kPeer, stoppedAt + seconds(86'400))));
    EXPECT_FALSE(
        test::runTask(m_files->wasIncomingFileStopped("early", kPeer, stoppedAt + seconds(86'400) + milliseconds(1))));
    // A later stop clears the stops older than a day.
    test::runTask(m_files->cancelIncomingFile("late", kOther, stoppedAt + seconds(86'400) + milliseconds(1)));
    // The clearing covers all senders: a stop by one device removed the outdated stop of another.
    EXPECT_TRUE(stops(kPeer).empty());
    EXPECT_EQ(stops(kOther), std::set<std::string>{"late"});
}

TEST_F(PrivateIncomingFilesTest, AStopOfADeliveredFileChangesNothing) {
    announce("f1", m_content);
    for (const std::int64_t offset : {0, 6144, 12288, 18432}) storeChunk("f1", m_content, offset);
    test::runTask(m_files->completeIncomingFile("f1", "/files/photo.jpg"));
    test::runTask(m_files->cancelIncomingFile("f1", kPeer, fileNow()));
    EXPECT_EQ(read("f1").status, MessageStatus::delivered);
    // The stop came too late and is not stored, so the delivered file does not later look like a
    // stopped one.
    EXPECT_FALSE(test::runTask(m_files->wasIncomingFileStopped("f1", kPeer, fileNow())));

    // Delivered but not yet stored counts as delivered too.
    announce("f2", m_content);
    // Delivered by its flag while the path is still empty. Row and chunks have to stay, as they
    // may still be needed to store the file.
    m_service->database().execute("UPDATE messages SET isDelivered = 1 WHERE uniqueId = 'f2'");
    test::runTask(m_files->cancelIncomingFile("f2", kPeer, fileNow()));
    EXPECT_TRUE(test::runTask(m_files->incomingFile("f2")));
    EXPECT_EQ(stopCount(), 0);
}

TEST_F(PrivateIncomingFilesTest, OnlyTheSenderCanStopItsIncomingFile) {
    // The sender id stays that of the peer, so the sent flag alone makes this one invalid.
    Message outgoing = fileMessage("outgoing", kPrivateFileSize, std::nullopt);
    outgoing.sent = true;
    insert(outgoing);
    Message text = fileMessage("text", kPrivateFileSize, std::nullopt);
    text.messageType = MessageType::text;
    text.message = "hello";
    insert(text);
    insert(fileMessage("f1", kPrivateFileSize, std::nullopt));
    // An outgoing file, a text message and an incoming file that another device tries to stop.
    const std::pair<const char*, const char*> cases[] = {{"outgoing", kPeer}, {"text", kPeer}, {"f1", kOther}};
    for (const auto& [uniqueId, sender] : cases) {
        test::expectError<StateError>([&, &sender = sender, &uniqueId = uniqueId] { test::runTask(m_files->cancelIncomingFile(uniqueId, sender, fileNow())); },
                                      "Invalid incoming file stop");
    }
    EXPECT_EQ(stopCount(), 0);
}

TEST_F(PrivateIncomingFilesTest, StopsAreCappedPerSenderAndInAll) {
    // The stops get times relative to now and all lie within the day, so the caps below, not age,
    // are what removes them.
    const std::int64_t now = epochMs(fileNow());
    for (std::int64_t index = 0; index < 100; ++index)
        addStop(kPeer, std::string("p").append(std::to_string(index)), now - 1000 + index);
    // Stopping a file already stopped only renews its stop.
    test::runTask(m_files->cancelIncomingFile("p5", kPeer, fileNow()));
    // Still 100: p5 was already there, so the call moved its time and did not count as one more.
    EXPECT_EQ(stops(kPeer).size(), 100u);
    // The 101st stop of a sender removes its oldest.
    test::runTask(m_files->cancelIncomingFile("new", kPeer, fileNow()));
    EXPECT_EQ(stops(kPeer).size(), 100u);
    // p0 had the earliest time, now - 1000, and made room for "new".
    EXPECT_FALSE(stops(kPeer).contains("p0"));
    EXPECT_TRUE(stops(kPeer).contains("p5"));
    EXPECT_TRUE(stops(kPeer).contains("new"));

    // 412 more stops of other senders, the oldest of all among them.
    for (std::int64_t index = 0; index < 412; ++index) {
        // Spread over seven senders, at most 59 each, so the limit of 100 per sender does not come
        // into play. o0 at now - 5000 is older than everything else.
        addStop(std::string("sender-").append(std::to_string(index % 7)),
                std::string("o").append(std::to_string(index)), now - 5000 + index);
    }
    // 100 + 412 = 512, which is the limit for all senders together.
    EXPECT_EQ(stopCount(), 512);
    test::runTask(m_files->cancelIncomingFile("x", kOther, fileNow()));
    EXPECT_EQ(stopCount(), 512);
    // The one removed is the oldest of all, whoever sent it: a stop from kOther pushed out one of
    // sender-0. o1, the next oldest, is still there.
    EXPECT_FALSE(stops("sender-0").contains("o0"));
    EXPECT_TRUE(stops("sender-1").contains("o1"));
    EXPECT_EQ(stops(kOther), std::set<std::string>{"x"});
}

TEST_F(PrivateIncomingFilesTest, UpdatingTheMessageWithItsFileNamesTheOperationOnFailure) {
    insert(fileMessage("f1", kPrivateFileSize, m_digest));
    // Works on the message alone; the file was never registered.
    test::runTask(m_files->updateMessageWithFile("f1", "/files/photo.jpg"));
    EXPECT_EQ(read("f1").filePath, "/files/photo.jpg");
    EXPECT_EQ(read("f1").status, MessageStatus::delivered);
    m_service->close();
    // The cause is kept at the end of the text and the failed operation is put in front of it.
    test::expectError<DatabaseException>([&] { test::runTask(m_files->updateMessageWithFile("f1", "/files/x")); },
                                         "DatabaseException: Failed to update message with file: "
                                         "Database service is closed");
}

TEST_F(PrivateIncomingFilesTest, EveryOperationRefusesAFileOfAnotherScope) {
    // Made directly through IncomingFileRecords, because PrivateIncomingFiles only registers
    // private files.
    transact([&](SqlTransaction& transaction) {
        IncomingFileRecords::create(transaction, "g", kPeer, kPrivateFileSize, m_digest, fileNow(),
                                    IncomingFileDomain::group);
    });
    // Agrees with the row in sender, size and digest, so the scope is the one thing left that can
    // be refused.
    insert(fileMessage("g", kPrivateFileSize, m_digest));
    const std::vector<std::function<void()>> operations{
        [&] { test::runTask(m_files->beginIncomingFile("g", kPeer, kPrivateFileSize)); },
        [&] { test::runTask(m_files->reserveIncomingFileSlot("g", kPeer)); },
        [&] { storeChunk("g", m_content, 0); },
        [&] { test::runTask(m_files->persistIncomingChunks("g", kPeer, std::vector{test::chunkOf(m_content, 0)})); },
        [&] { test::runTask(m_files->incomingChunks("g")); },
        [&] { test::runTask(m_files->incomingFile("g")); },
        [&] { inventory("g", m_content); },
        [&] { test::runTask(m_files->completeIncomingFile("g", "/files/x")); },
        [&] { test::runTask(m_files->discardIncomingChunks("g", kPeer, m_digest)); },
        [&] { test::runTask(m_files->cancelIncomingFile("g", kPeer, fileNow())); },
    };
    // Reading is refused like writing, and with the same text, so the scope is checked ahead of
    // the other conditions of each operation.
    for (const auto& operation : operations) test::expectError<StateError>(operation, kScopeError);
    EXPECT_EQ(read("g").status, MessageStatus::downloading);
    // The row still belongs to the group scope, stored as 1.
    EXPECT_EQ(integer("SELECT domain FROM incoming_files WHERE id = 'g'"), 1);
}

TEST_F(PrivateIncomingFilesTest, OnlyWritesOfMessageHistoryCountAsMutations) {
    insert(fileMessage("f1", kPrivateFileSize, std::nullopt));
    insert(fileMessage("f2", kPrivateFileSize, std::nullopt));
    struct Case {
        const char* name;
        std::function<void()> operation;
        // How far the sequence must move: 2 for an operation that writes messages and 0 for the
        // others. Writes to the file's row, its chunks or its slot do not count, so storing a
        // chunk leaves cached messages valid.
        std::int64_t steps;
    };
    // The cases share f1 and f2 and run in this order: "begin" makes the row that "reserve" and
    // "chunk" need, and "complete" ends the file that they used.
    const Case cases[] = {
        {"begin", [&] { test::runTask(m_files->beginIncomingFile("f1", kPeer, kPrivateFileSize)); }, 2},
        {"reserve", [&] { test::runTask(m_files->reserveIncomingFileSlot("f1", kPeer)); }, 0},
        {"chunk", [&] { storeChunk("f1", m_content, 0); }, 0},
        {"inventory",
         [&] { test::runTask(m_files->incomingFileInventory(m_digest, "f2", kMe, kPeer, kPrivateFileSize)); }, 0},
        {"stopped", [&] { test::runTask(m_files->wasIncomingFileStopped("f1", kPeer, fileNow())); }, 0},
        {"update", [&] { test::runTask(m_files->updateMessageWithFile("f1", "/files/x")); }, 2},
        {"cancel", [&] { test::runTask(m_files->cancelIncomingFile("f2", kPeer, fileNow())); }, 2},
        {"complete", [&] { test::runTask(m_files->completeIncomingFile("f1", "/files/x")); }, 2},
    };
    // The inventory request carries a digest and needs a message that agrees. Written before the
    // first sequence is read, so it is in no case's count.
    m_service->database().execute("UPDATE messages SET fileHash = '" + m_digest + "' WHERE uniqueId = 'f2'");
    for (const auto& [name, operation, steps] : cases) {
        const auto before = m_service->mutationSequence();
        operation();
        EXPECT_EQ(m_service->mutationSequence() - before, steps) << name;
        // Nothing may be left pending, since no message is answered from the cache while a
        // mutation runs.
        EXPECT_EQ(m_service->pendingMutations(), 0) << name;
    }
}

}  // namespace
}  // namespace ulvox

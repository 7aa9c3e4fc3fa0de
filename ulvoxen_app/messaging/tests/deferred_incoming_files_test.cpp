// Files a contact sealed to this device's deferred prekeys, received through
// the message service over a real history and a real deferred file inbox,
// on virtual time: the offer stored with its record and proof, the sealed
// blocks checked against the record and put together, the finish that
// completes the file and may come again, parts refused without their route,
// and recovery that stops expired or erased files and finishes finishing
// ones.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <QCoroTask>

#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/deferred_incoming_files.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/files/protected_file_part.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::kMe;
using test::kTextPeer;

// Seals offers and parts as the contact would, hands them to the message service and then checks
// the message in the history, the inbox record, the key in the vault and the stored attachment. An
// offer must come before its parts; blocks may then arrive in any order, and the finish comes
// last. Both directions of the fixture rely on the same fixed transfer key and on a file id
// derived from the message id, so a part fits its offer without anything being passed between
// them. The classes ahead of the fixture give the service an attachment store in memory and a
// transport that reports itself secure.
class SealedFileAttachments final : public test::UnusedAttachmentStore {
public:
    // The path is built from owner and file name, so storing the same pair again replaces the
    // bytes. The path returned is the one a delivered message carries, and tests use it to find
    // the content.
    QCoro::Task<std::string> store(std::string ownerKey, std::string fileName, Bytes bytes) override {
        auto path = "/owned/" + attachmentFileName(ownerKey, fileName);
        files[path] = std::move(bytes);
        co_return path;
    }
    std::map<std::string, Bytes> files;
};

class SealedFilePeerTransport final : public MessageTransportEntries {
public:
    // The answer is the same for any device, so the contact needs no session or route of its own
    // in these tests.
    bool usesSecureTransport(const std::string&) const override { return true; }
};

// The part with 97 keeps the pattern from repeating: index * 13 alone starts over every 256 bytes,
// and blocks put together in the wrong order could then look right. Byte 0 is 0, byte 1 is 13, and
// byte 97 is 1262 & 0xff, which is 238.
Bytes sealedContent(std::int64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] = static_cast<std::uint8_t>((index * 13 + index / 97) & 0xff);
    }
    return bytes;
}

std::string sealedDigest(const Bytes& bytes) { return hexEncode(crypto::sha256(bytes)); }

// Offset and length must lie within the content, as the iterators are not checked. Callers shorten
// the last slice themselves.
Bytes sealedSlice(const Bytes& bytes, std::int64_t offset, std::int64_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

class DeferredIncomingFilesTest : public test::PrivateTextTest {
protected:
    // The transport hook is set before start(), so that it is in place when the service comes up;
    // the file ports need the service and are bound after it.
    void SetUp() override {
        PrivateTextTest::SetUp();
        translationPeers = true;
        prepareDependencies = [this](PrivateMessageCollaborators& dependencies) {
            dependencies.transport = [transport = secure] { return transport; };
        };
        start();
        IncomingFilePorts ports;
        ports.attachments = attachments;
        service->bindIncomingFiles(std::move(ports));
        // The inbox works on the service's own database, so the message and the file record can
        // change in one transaction. It reads the virtual clock, which is how advance(24h) makes a
        // staged file old.
        inbox = std::make_shared<DeferredFileInbox>(FeatureStore(*database), vault, std::string(64, 'b'),
                                                    [clock = protocolClock] { return clock->now(); });
    }
    // The inbox is closed first, while the database it was built on still exists.
    void TearDown() override {
        run(inbox->close());
        PrivateTextTest::TearDown();
    }

    // The digest of the id's text. Offers, sealed parts and vault slots all compute it anew, so
    // they agree as long as the same unique id is used.
    static std::string fileIdOf(const std::string& uniqueId) { return sealedDigest(Bytes(uniqueId.begin(), uniqueId.end())); }

    // The flag is read at each call, so a change to contactCurrent also reaches checks handed out
    // earlier.
    transport::DeferredCheck current() {
        return [this] { return contactCurrent; };
    }

    // The opened offer of `bytes` under `uniqueId`, as the prekey inbox
    // hands it over; its proof step counts its runs.
    void offer(const std::string& uniqueId, const Bytes& bytes) {
        Message message;
        message.uniqueId = uniqueId;
        message.fromDeviceId = kTextPeer;
        message.toDeviceId = kMe;
        message.messageType = MessageType::file;
        message.fileName = "notes.txt";
        message.fileSize = static_cast<std::int64_t>(bytes.size());
        message.fileHash = sealedDigest(bytes);
        message.dateTime = wallClock;
        transport::DeferredFileOfferAdmission opened;
        // The message in the map and the metadata below describe the same file. Id, size and
        // digest are taken from one message, so the two cannot differ.
        opened.map = ValueMap{{"type", "file"}, {"payload", message.toJson()}};
        opened.metadata = DeferredFileMetadata{uniqueId, *message.fileSize, *message.fileHash};
        opened.offerDigest = fileIdOf(uniqueId);
        // These 32 bytes must be the same as in seal(), or no part of this file would open.
        opened.transferKey = SecretBytes(Bytes(32, 7));
        opened.admission.uniqueId = uniqueId;
        opened.admission.file = true;
        // The step runs in the transaction it is given, and the counter is shared through a
        // pointer, so a run is seen by the test even though the step holds its own copy of that
        // pointer.
        opened.admission.commit = [proofs = proofs](SqlTransaction&) { ++*proofs; };
        run(service->receiveDeferredFileOffer(kTextPeer, opened, current(), inbox, senderPublicId()));
    }

    // The index goes into the packet, while the payload has an offset of its own. They are
    // separate arguments so that a test can seal a part whose two positions disagree.
    Bytes seal(const std::string& uniqueId, const ValueMap& payload, DeferredMediaPart part, std::int64_t index,
               bool direct = false, const std::string& type = "file") {
        const Bytes frame = encodeApplicationEnvelope(ValueMap{{"type", type}, {"payload", payload}});
        // Recipient first, then sender, the same order in which receive() opens the packet.
        return DeferredMediaPacket::seal(frame, direct, *hexDecode(fileIdOf(uniqueId)), index, part,
                                         own.publicKeys(), sender.publicKeys(), SecretBytes(Bytes(32, 7)));
    }
    // The offset serves as payload offset and packet index alike, which is what a well-formed
    // block needs.
    Bytes block(const std::string& uniqueId, const Bytes& bytes, std::int64_t offset, std::int64_t length) {
        return seal(uniqueId, PortableFilePart::chunk(uniqueId, offset, sealedSlice(bytes, offset, length)).write(),
                    DeferredMediaPart::block, offset);
    }
    // The digest covers the whole content, not the last block. Two calls with the same content
    // give two different packets, so a test that repeats a finish must keep the first one.
    Bytes finish(const std::string& uniqueId, const Bytes& bytes) {
        return seal(uniqueId, PortableFilePart::done(uniqueId, sealedDigest(bytes)).write(), DeferredMediaPart::finish, 0);
    }

    // Passes a packet in the way the transport would. The sender is the real one unless a test
    // names another, and the service calls the opener with a key of its own choosing, so a part
    // opens only if the inbox kept the right one.
    QCoro::Task<void> receive(Bytes packet, bool direct = false, std::optional<std::string> from = std::nullopt) {
        // The opener holds its own copy of the packet, because the original is moved into the
        // service below.
        transport::TransportDeferredMessages::MediaOpener open = [this, packet, direct](const SecretBytes& key) {
            return DeferredMediaPacket::read(packet, direct).open(own.publicKeys(), sender.publicKeys(), key);
        };
        // Taken before the call, since the order in which arguments are evaluated is not fixed and
        // the packet could already be moved away.
        const std::string digest = sealedDigest(packet);
        return service->receiveDeferredFilePart(kTextPeer, std::move(packet), digest, current(), direct,
                                                [this] { return fastPart; }, inbox, std::move(open),
                                                from.value_or(senderPublicId()));
    }
    // Every block of `bytes` in order, then the finish.
    void receiveAll(const std::string& uniqueId, const Bytes& bytes) {
        const auto size = static_cast<std::int64_t>(bytes.size());
        for (std::int64_t offset = 0; offset < size; offset += kFileChunkBytes) {
            run(receive(block(uniqueId, bytes, offset, std::min<std::int64_t>(kFileChunkBytes, size - offset))));
        }
        run(receive(finish(uniqueId, bytes)));
    }

    std::optional<DeferredIncomingFile> record(const std::string& uniqueId) { return run(inbox->boundTo(uniqueId)); }
    std::string senderPublicId() const { return MeshIdentity::publicId(sender.publicKeys()); }
    // The vault slot is named after the file id and not after the message id, hence the
    // conversion.
    bool keyKept(const std::string& uniqueId) { return vault.slots.contains(inbox->slot(fileIdOf(uniqueId))); }

    std::shared_ptr<SealedFilePeerTransport> secure = std::make_shared<SealedFilePeerTransport>();
    std::shared_ptr<SealedFileAttachments> attachments = std::make_shared<SealedFileAttachments>();
    test::CountingPrekeyVault vault;
    std::shared_ptr<DeferredFileInbox> inbox;
    // Both identities are new for each test, so public ids are computed from them and not written
    // down.
    MeshIdentity own = MeshIdentity::create();
    MeshIdentity sender = MeshIdentity::create();
    std::shared_ptr<int> proofs = std::make_shared<int>(0);
    bool contactCurrent = true;
    // False means that parts come over an ordinary route, which is enough for small files but not
    // above 256 KiB.
    bool fastPart = false;
};

TEST_F(DeferredIncomingFilesTest, AnOfferIsStoredWithItsProofAndItsBlocksCompleteTheFile) {
    // Two full blocks and a last one of 712 bytes, so the short block at the end is covered too.
    const Bytes bytes = sealedContent(2 * kFileChunkBytes + 712);
    offer("f1", bytes);
    EXPECT_EQ(stored("f1")->status, MessageStatus::waitingForFile);
    EXPECT_EQ(*proofs, 1);
    ASSERT_TRUE(record("f1"));
    EXPECT_EQ(record("f1")->state, IncomingFileState::active);
    EXPECT_TRUE(keyKept("f1"));

    run(receive(block("f1", bytes, 0, kFileChunkBytes)));
    // The last block comes before the middle one, so the file cannot be put together by simply
    // appending.
    run(receive(block("f1", bytes, 2 * kFileChunkBytes, 712)));
    run(receive(block("f1", bytes, kFileChunkBytes, kFileChunkBytes)));
    // Every block is in, yet only the finish completes the file.
    EXPECT_EQ(stored("f1")->status, MessageStatus::waitingForFile);
    EXPECT_EQ(record("f1")->state, IncomingFileState::active);

    // The packet is kept because its digest goes into the record and the same bytes are sent again
    // below.
    const Bytes finishing = finish("f1", bytes);
    run(receive(finishing));
    const auto delivered = stored("f1").value();
    EXPECT_EQ(delivered.status, MessageStatus::delivered);
    ASSERT_TRUE(delivered.filePath);
    EXPECT_EQ(attachments->files.at(*delivered.filePath), bytes);
    EXPECT_EQ(record("f1")->state, IncomingFileState::finished);
    EXPECT_EQ(record("f1")->finalDigest, sealedDigest(finishing));
    // With the key gone, a later part can no longer be opened. A repeated finish is known by the
    // digest of its packet alone.
    EXPECT_FALSE(keyKept("f1"));
    EXPECT_EQ(receipts, std::vector<std::string>{"delivered f1"});

    // The same finish again is acknowledged again; any other part needs it.
    run(receive(finishing));
    EXPECT_EQ(receipts, std::vector<std::string>(2, "delivered f1"));
    // The content is the same, but the packet was sealed anew and has another digest, so it is not
    // the finish on record.
    test::expectTaskError<StateError>(receive(finish("f1", bytes)), DeferredIncomingFiles::kFinishRequired);
    test::expectTaskError<StateError>(receive(block("f1", bytes, 0, kFileChunkBytes)),
                                      DeferredIncomingFiles::kFinishRequired);
    // The refused parts sent no receipt; the count stays at the two for the accepted finish.
    EXPECT_EQ(receipts.size(), 2U);
}

// Each packet is sealed correctly and opens, so the refusals come from comparing the content with
// the record of the offer. Each row has one thing out of form.
TEST_F(DeferredIncomingFilesTest, PartsOutOfFormAreRefusedWithExactErrors) {
    const Bytes bytes = sealedContent(2 * kFileChunkBytes + 712);
    offer("f2", bytes);
    const auto chunkPayload = [&bytes](std::int64_t offset, std::int64_t length) {
        return PortableFilePart::chunk("f2", offset, sealedSlice(bytes, offset, length)).write();
    };
    // The chunk itself is right. The added entry alone must get it refused, and the same holds for
    // the finish below.
    ValueMap extra = chunkPayload(0, kFileChunkBytes);
    extra.set(Value("note"), Value("x"));
    ValueMap otherFile = PortableFilePart::chunk("other", 0, sealedSlice(bytes, 0, kFileChunkBytes)).write();
    ValueMap wrongHash = PortableFilePart::done("f2", std::string(64, '0')).write();
    ValueMap extraFinish = PortableFilePart::done("f2", sealedDigest(bytes)).write();
    extraFinish.set(Value("note"), Value("x"));
    // The last block starts here and must have exactly 712 bytes, so one of 711 is refused
    // although it lies within the file.
    const std::int64_t last = 2 * kFileChunkBytes;
    struct Case {
        const char* name;
        Bytes packet;
        const char* error;
    };
    // In the first row offset and index agree on 100, so what is refused is a start that is not on
    // a block boundary. The block at three times the block size lies beyond the file, which ends
    // 712 bytes after the second block. The finishes are refused for their form although no block
    // has arrived, so the form is checked before completeness.
    const Case cases[] = {
        {"an offset inside a block", seal("f2", chunkPayload(100, 6000), DeferredMediaPart::block, 100),
         ProtectedFilePart::kInvalidBlock},
        {"an offset other than the packet's", seal("f2", chunkPayload(0, kFileChunkBytes), DeferredMediaPart::block,
                                                   kFileChunkBytes),
         ProtectedFilePart::kInvalidBlock},
        {"a short block", seal("f2", chunkPayload(0, 6000), DeferredMediaPart::block, 0),
         ProtectedFilePart::kInvalidBlock},
        {"a short last block", seal("f2", chunkPayload(last, 711), DeferredMediaPart::block, last),
         ProtectedFilePart::kInvalidBlock},
        {"a block past the end",
         seal("f2", PortableFilePart::chunk("f2", 3 * kFileChunkBytes, Bytes(1, 1)).write(), DeferredMediaPart::block,
              3 * kFileChunkBytes),
         ProtectedFilePart::kInvalidBlock},
        {"a block with another entry", seal("f2", extra, DeferredMediaPart::block, 0),
         ProtectedFilePart::kInvalidBlock},
        {"a part of another message", seal("f2", otherFile, DeferredMediaPart::block, 0),
         ProtectedFilePart::kInvalidPart},
        {"a frame of another type", seal("f2", chunkPayload(0, kFileChunkBytes), DeferredMediaPart::block, 0, false,
                                         "text"),
         ProtectedFilePart::kInvalidPart},
        {"a finish of another digest", seal("f2", wrongHash, DeferredMediaPart::finish, 0),
         ProtectedFilePart::kInvalidFinish},
        {"a finish with another entry", seal("f2", extraFinish, DeferredMediaPart::finish, 0),
         ProtectedFilePart::kInvalidFinish},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectTaskError<FormatError>(receive(c.packet), c.error);
    }
    // A refused block must leave nothing behind, or a later finish could put it into the file.
    EXPECT_TRUE(run(PrivateIncomingFiles(*database).incomingChunks("f2")).empty());
    EXPECT_EQ(stored("f2")->status, MessageStatus::waitingForFile);
}

TEST_F(DeferredIncomingFilesTest, PartsComeOnlyFromTheSenderOfAKnownOfferOverTheirRoute) {
    const Bytes small = sealedContent(100);
    // One byte over 256 KiB, which is 262,144 bytes, so the limit on the route applies from here.
    const Bytes big = sealedContent(262145);
    offer("small", small);
    offer("big", big);
    test::expectTaskError<StateError>(receive(block("unknown", small, 0, 100)),
                                      DeferredIncomingFiles::kOfferUnavailable);
    // The file is known, but its offer came from another public id. The answer is the same as for
    // a file nobody offered.
    test::expectTaskError<StateError>(receive(block("small", small, 0, 100), false, std::string(64, 'c')),
                                      DeferredIncomingFiles::kOfferUnavailable);

    // Above 256 KiB a part must come directly or over a fast lane.
    EXPECT_THROW(run(receive(block("big", big, 0, kFileChunkBytes))), MessageAdmissionCancelled);
    // The same block is accepted once the lane counts as fast, so the route was the one reason for
    // the refusal.
    fastPart = true;
    run(receive(block("big", big, 0, kFileChunkBytes)));
    EXPECT_EQ(run(PrivateIncomingFiles(*database).incomingChunks("big")).size(), 1U);

    // A contact no longer current is refused.
    contactCurrent = false;
    // This block would fit its offer and needs no fast lane. Only the contact's standing has
    // changed.
    EXPECT_THROW(run(receive(block("small", small, 0, 100))), MessageAdmissionCancelled);
    EXPECT_TRUE(run(PrivateIncomingFiles(*database).incomingChunks("small")).empty());
}

// Recovery runs three times over one set of files: by age, with the sender gone, and as an
// erasure. A file whose finishing step was committed is completed and not stopped, because its
// content is already in place.
TEST_F(DeferredIncomingFilesTest, RecoveryStopsWhatMayNoLongerComeAndFinishesWhatWasFinishing) {
    const Bytes bytes = sealedContent(100);
    // Leaves a record and a key but no message and no activation, the state after a stop between
    // the two.
    const auto stage = [this, &bytes](const std::string& uniqueId) {
        return run(inbox->stage(current(), SecretBytes(Bytes(32, 7)), DeferredFileMetadata{uniqueId, 100,
                                                                                            sealedDigest(bytes)},
                                fileIdOf(uniqueId), senderPublicId()));
    };
    stage("old");
    // "old" is exactly 24 h old when recovery runs, which is enough to stop it. The files after
    // this line have age 0.
    advance(24h);
    stage("fresh");
    offer("kept", bytes);
    offer("finishing", bytes);
    // The completing transaction committed; the restart came before finish.
    const auto finishing = *record("finishing");
    // The step works in the caller's transaction and does not commit by itself, so the test
    // commits for it. The record is then finishing, with its key still in the vault.
    run(database->run([step = inbox->finishStep(finishing, "final")](SqlDatabase& db) {
        SqlTransaction transaction(db);
        step(transaction);
        transaction.commit();
    }));

    run(service->recoverDeferredFiles(inbox, [](const std::string&) { return true; }));
    EXPECT_EQ(record("old")->state, IncomingFileState::stopped) << "staged 24 h ago";
    EXPECT_FALSE(keyKept("old"));
    // A young staged file is left alone, since its offer may still be on the way into the history.
    EXPECT_EQ(record("fresh")->state, IncomingFileState::staged);
    EXPECT_EQ(record("kept")->state, IncomingFileState::active);
    EXPECT_EQ(record("finishing")->state, IncomingFileState::finished);
    EXPECT_FALSE(keyKept("finishing"));

    // A sender no longer a contact loses its files.
    run(service->recoverDeferredFiles(inbox, [](const std::string&) { return false; }));
    EXPECT_EQ(record("fresh")->state, IncomingFileState::stopped);
    EXPECT_EQ(record("kept")->state, IncomingFileState::stopped);

    // An erasure stops every unfinished file and finishes finishing ones.
    offer("erased", bytes);
    offer("erased-finishing", bytes);
    run(database->run([step = inbox->finishStep(*record("erased-finishing"), "final")](SqlDatabase& db) {
        SqlTransaction transaction(db);
        step(transaction);
        transaction.commit();
    }));
    // The last argument asks for the erasure. The senders count as contacts again, so the files
    // are not stopped on their account.
    run(service->recoverDeferredFiles(inbox, [](const std::string&) { return true; }, true));
    EXPECT_EQ(record("erased")->state, IncomingFileState::stopped);
    EXPECT_EQ(record("erased-finishing")->state, IncomingFileState::finished);
    EXPECT_TRUE(vault.slots.empty());
}

// A repeated offer is matched by message id, file id and sender. It brings no opened content, so
// it can confirm a file but not create one.
TEST_F(DeferredIncomingFilesTest, ARepeatedOfferKeepsAnActiveFileAndRefusesAStoppedOne) {
    const Bytes bytes = sealedContent(100);
    offer("again", bytes);
    run(service->repeatDeferredFileOffer(kTextPeer, "again", fileIdOf("again"), current(), inbox, senderPublicId()));
    EXPECT_EQ(record("again")->state, IncomingFileState::active);
    // Still 1: the proof was stored with the first offer and is not run again for a repeat.
    EXPECT_EQ(*proofs, 1);
    EXPECT_EQ(stored("again")->status, MessageStatus::waitingForFile);

    struct Case {
        const char* name;
        std::string fileId;
        std::string peer;
    };
    // Each row changes one of the two bindings, so a repeat must match in both to be accepted.
    const Case cases[] = {
        {"another file", fileIdOf("other"), senderPublicId()},
        {"another sender", fileIdOf("again"), std::string(64, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(run(service->repeatDeferredFileOffer(kTextPeer, "again", c.fileId, current(), inbox, c.peer)),
                     MessageAdmissionCancelled);
    }
    // The call below has the same arguments as the one accepted above. The stopped record alone
    // turns it into a refusal, so a repeat does not bring a stopped file back.
    run(inbox->stop(*record("again")));
    EXPECT_THROW(run(service->repeatDeferredFileOffer(kTextPeer, "again", fileIdOf("again"), current(), inbox,
                                                      senderPublicId())),
                 MessageAdmissionCancelled);
}

}  // namespace
}  // namespace ulvox

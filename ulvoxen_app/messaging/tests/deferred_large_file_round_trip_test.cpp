// A file of more than 32 MiB to an absent contact, end to end through the
// real stores of both devices: the sender holds a lot of the contact's
// prekeys, reserves the file, and its writer seals every disk block as a
// direct part that the transport's file entries put on the committed
// channel; the contact opens the offer, accepts the large file, takes each
// sealed block through its deferred file inbox into the large-file inbox,
// and the finishing part completes the file and retires its receiving key.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <algorithm>
#include <limits>

#include <QCoroTask>

#include "ulvoxen_app/messaging/testing/deferred_outbox_test_support.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/deferred_incoming_files.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/transport_service/feature/transport_file_entries.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;
using transport::TransportFileEntries;

// Just above 32 MiB: the smallest file that travels as disk segments.
constexpr std::int64_t kLargeSize = 33'554'433;
// This one id ties the message, the file metadata, each sealed block, the finishing part, the
// inbox record and the final receipt together.
constexpr const char* kLargeId = "large-deferred";

// Answers true for whichever peer is asked about and leaves the other entries to the base class.
// SetUp puts it into the service's dependencies as the transport.
class LargeFilePeerTransport final : public MessageTransportEntries {
public:
    bool usesSecureTransport(const std::string&) const override { return true; }
};

// Through a plain pointer, with the quotient counted along: indexing the
// vector, checked in the debug tree, cost seconds over 32 MiB.
Bytes largeContent() {
    Bytes bytes(static_cast<std::size_t>(kLargeSize));
    std::uint8_t* out = bytes.data();
    std::size_t quotient = 0;
    std::size_t left = 4099;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // The value is (index * 29 + index / 4099) mod 256. At index 4099 that is 118871 + 1 =
        // 118872, which leaves 88. Without the quotient the pattern would repeat every 256 bytes,
        // and blocks swapped at multiples of 256 would go unnoticed.
        out[index] = static_cast<std::uint8_t>((index * 29 + quotient) & 0xff);
        // Counting down replaces a division per byte: the quotient rises after index 4098, so
        // index 4099 is the first to see 1.
        if (--left == 0) {
            ++quotient;
            left = 4099;
        }
    }
    return bytes;
}

// Holds both devices in one process. The receiving one is the base fixture's service and database
// with receiverVault and the receiver identity; the sending one has its own in-memory database,
// vault, identity and outbox. The two sides share no store, so what reaches the contact is what
// the test carries over by hand: the reservation's offer, the packets on the wire and the
// finishing bytes.
class DeferredLargeFileRoundTripTest : public test::PrivateTextTest {
protected:
    void SetUp() override {
        PrivateTextTest::SetUp();
        translationPeers = true;
        prepareDependencies = [this](PrivateMessageCollaborators& dependencies) {
            dependencies.transport = [transport = secure] { return transport; };
        };
        // The hook above is set before this call, so the dependencies it fills in are in place
        // when the service starts.
        start();
        features = std::make_unique<FeatureStore>(*database);
        fileVault = std::make_unique<LocalFileVault>(*features, keyStore);
        AttachmentStoreOptions options;
        options.documents = [path = folder.path().string()]() -> QCoro::Task<std::string> { co_return path; };
        // Half of the maximum still exceeds any size used here, and adding a file size to it
        // cannot overflow a signed 64-bit integer.
        options.freeSpace = [](const std::string&) { return std::numeric_limits<std::int64_t>::max() / 2; };
        // Reserving does nothing, so no disk space is claimed ahead of the blocks.
        options.reserve = [](const std::string&, std::int64_t) {};
        attachments = std::make_shared<PlatformAttachmentStore>(*fileVault, std::move(options));
        IncomingFilePorts ports;
        ports.attachments = attachments;
        ports.hasDirectFastRoute = [](const std::string&) { return true; };
        service->bindIncomingFiles(std::move(ports));
        inbox = std::make_shared<DeferredFileInbox>(FeatureStore(*database), receiverVault, std::string(64, 'b'),
                                                    clock());

        test::runTask(senderDatabase.open());
        // The outbox gets a store on the sender's own database and a pointer to senderVault, so
        // both have to outlive it. TearDown closes it before that database.
        outbox = std::make_shared<DeferredTextOutbox>(clock(), sender, FeatureStore(senderDatabase), &senderVault);
        entries = std::make_unique<TransportFileEntries>(senderHooks());
    }
    // Closes users before what they stand on: the writer before its outbox, the attachments before
    // the vault they were built on, and the sender's database once its outbox is closed. The
    // writer is null when the test stopped before borrowing it.
    void TearDown() override {
        if (writer) run(writer->close());
        run(outbox->close());
        run(inbox->close());
        run(service->onClose());
        run(attachments->onClose());
        run(fileVault->onClose());
        channel.reset();
        test::runTask(senderDatabase.closeAndWait());
        PrivateTextTest::TearDown();
    }

    // Reads the base fixture's clock at each call instead of fixing a time, so both devices follow
    // the same virtual time.
    ProtocolClockFunction clock() {
        return [clock = protocolClock] { return clock->now(); };
    }
    // A check that never withdraws its permission, so no step in this test is cancelled for having
    // become out of date.
    transport::DeferredCheck current() {
        return [] { return true; };
    }
    // The sender goes by two names here: kTextPeer is the contact id in messages and calls, while
    // this id is derived from its public keys and handed to the service beside it.
    std::string senderPublicId() const { return MeshIdentity::publicId(sender->publicKeys()); }

    // The sender's file entries: the contact may take files, and its direct
    // session's committed channel hands every write to `wire`.
    TransportFileEntries::Hooks senderHooks() {
        CommittedChannelOptions options;
        options.writeGuarded = [this](Bytes bytes, TransmissionPriority,
                                      std::function<bool()> guard) -> QCoro::Task<void> {
            // The guard is asked at the moment of writing. A block whose guard says no is dropped
            // without an error here, and sendBlock then notices the empty wire.
            if (guard()) wire.push_back(std::move(bytes));
            co_return;
        };
        // Stands in for both unguarded writers of the channel, so a block that bypassed the guard
        // would fail the test. The co_return after the throw is never reached, but it makes the
        // lambda a coroutine, so the error travels in the task.
        auto refuse = [](Bytes) -> QCoro::Task<void> {
            throw StateError("unguarded write");
            co_return;
        };
        channel = std::make_shared<CommittedChannel>(timers, refuse, refuse, std::move(options));
        TransportFileEntries::Hooks hooks;
        hooks.closed = [] { return false; };
        hooks.canCommunicate = [] { return true; };
        hooks.consented = [](const std::string&) { return true; };
        hooks.permitted = [](const std::string&) { return true; };
        // Returns the same channel whichever peer is named and reports it usable on every check,
        // so each block has a direct route.
        hooks.directChannel = [this](const std::string&) -> std::optional<TransportFileEntries::DirectChannel> {
            return TransportFileEntries::DirectChannel{channel, [] { return true; }};
        };
        return hooks;
    }

    // Size and hash come from the real content. offerFile copies them into the metadata, and the
    // finishing part later names the same SHA-256, so offer and finish agree on the whole file.
    Message offeredMessage(const Bytes& content) const {
        Message message;
        message.uniqueId = kLargeId;
        message.fromDeviceId = kTextPeer;
        message.toDeviceId = kMe;
        message.messageType = MessageType::file;
        message.fileName = "film.mkv";
        message.fileSize = static_cast<std::int64_t>(content.size());
        message.fileHash = hexEncode(crypto::sha256(content));
        message.dateTime = wallClock;
        return message;
    }

    // The sender reserves the file for the absent contact, which opens the
    // offer with the prekey it names and stores it.
    transport::DeferredFileReservation offerFile(const Bytes& content) {
        // The contact signs lot number 1 for the sender, and the outbox must accept it before
        // reserving. Without a lot there would be no prekey to seal the offer with.
        const test::SignedLot lot = test::signLot(receiver, 1, sender->publicKeys());
        run(outbox->acceptLot(lot.wire, current(), receiver.publicKeys()));
        const Message message = offeredMessage(content);
        const ValueMap offerMap{{"type", "file"}, {"payload", message.toJson()}};
        const DeferredFileMetadata metadata{kLargeId, *message.fileSize, *message.fileHash};
        const auto reservation = run(outbox->reserveFile([] { return false; }, encodeApplicationEnvelope(offerMap),
                                                         current(), metadata, receiver.publicKeys()));
        if (!reservation) throw StateError("No reservation");

        // Opening needs the private half of prekey 1 from the lot, the contact's identity and the
        // sender's public keys. It yields the application bytes and the transfer key that goes
        // into the admission below.
        DeferredFileOffer::Opened opened =
            DeferredFileOffer::read(reservation->offer).open(lot.prekey(1), receiver, sender->publicKeys());
        EXPECT_EQ(opened.application, encodeApplicationEnvelope(offerMap));
        transport::DeferredFileOfferAdmission admission;
        admission.map = offerMap;
        admission.metadata = metadata;
        // The digest covers the sealed offer, not the opened map. The test computes it again from
        // the reservation to find the slot holding the receiving key.
        admission.offerDigest = hexEncode(crypto::sha256(reservation->offer));
        admission.transferKey = std::move(opened.transferKey);
        admission.admission.uniqueId = kLargeId;
        admission.admission.file = true;
        admission.admission.commit = [](SqlTransaction&) {};
        run(service->receiveDeferredFileOffer(kTextPeer, admission, current(), inbox, senderPublicId()));
        return *reservation;
    }

    // The sealed block at `offset`, as it left on the committed channel.
    Bytes sendBlock(const Bytes& content, std::int64_t offset) {
        // The last block is cut to what remains. The size is 33,554,432 + 1, so a segment size
        // that divides 32 MiB leaves a last block of one byte.
        const auto length = std::min<std::int64_t>(kDiskSegmentBytes, kLargeSize - offset);
        Bytes block(content.begin() + offset, content.begin() + offset + length);
        run(entries->sendFileSegment(kTextPeer, kLargeId, offset, std::move(block), false, writer));
        // Exactly one write per block is expected: none means it was dropped, several that it was
        // split. This throws because a gtest ASSERT cannot be used in a function that returns a
        // value.
        if (wire.size() != 1) throw StateError("No block on the wire");
        Bytes sealed = std::move(wire.front());
        wire.clear();
        return sealed;
    }

    // Plays the contact's transport for one packet. The opener keeps its own copy and the digest
    // is taken in a separate statement, both before the packet is moved into the call; as
    // arguments of one call their order would not be fixed. The key reaches the opener only when
    // the service calls it, and `direct` goes both to the packet reader and to the service.
    QCoro::Task<void> receive(Bytes packet, bool direct = true) {
        transport::TransportDeferredMessages::MediaOpener open = [this, packet, direct](const SecretBytes& key) {
            return DeferredMediaPacket::read(packet, direct).open(receiver.publicKeys(), sender->publicKeys(), key);
        };
        const std::string digest = hexEncode(crypto::sha256(packet));
        return service->receiveDeferredFilePart(kTextPeer, std::move(packet), digest, current(), direct,
                                                [] { return true; }, inbox, std::move(open), senderPublicId());
    }

    std::shared_ptr<LargeFilePeerTransport> secure = std::make_shared<LargeFilePeerTransport>();
    test::FakeSecureKeyStore keyStore;
    std::unique_ptr<FeatureStore> features;
    std::unique_ptr<LocalFileVault> fileVault;
    std::shared_ptr<PlatformAttachmentStore> attachments;
    test::CountingPrekeyVault receiverVault;
    std::shared_ptr<DeferredFileInbox> inbox;
    MeshIdentity receiver = MeshIdentity::create();

    DatabaseService senderDatabase{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    test::CountingPrekeyVault senderVault;
    std::shared_ptr<const MeshIdentity> sender = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::shared_ptr<DeferredTextOutbox> outbox;
    // Kept in the fixture rather than in the test body, so TearDown can close it even after a
    // failed assertion.
    std::shared_ptr<transport::DeferredFileWriter> writer;
    std::shared_ptr<CommittedChannel> channel;
    std::unique_ptr<TransportFileEntries> entries;
    std::vector<Bytes> wire;
};

// Runs the steps in the order the protocol needs them: offer, acceptance, blocks, finish. The
// state is checked between them, so that an early completion would show.
TEST_F(DeferredLargeFileRoundTripTest, ALargeFileSealedBlockByBlockCompletesAtTheAbsentContact) {
    const Bytes content = largeContent();
    const transport::DeferredFileReservation reservation = offerFile(content);
    ASSERT_EQ(stored(kLargeId)->status, MessageStatus::waitingForFile);
    const std::string slot = inbox->slot(hexEncode(crypto::sha256(reservation.offer)));
    ASSERT_TRUE(receiverVault.slots.contains(slot));
    writer = run(outbox->borrowFile(reservation, current(), receiver.publicKeys()));

    // Before the user accepts the large file, and on a road that is not
    // direct, its blocks are refused.
    const Bytes first = sendBlock(content, 0);
    test::expectTaskError<StateError>(receive(first), "File not accepted");
    test::expectTaskError<FormatError>(receive(first, false), "Deferred application exceeds its carrier");
    run(service->incomingFiles().largeInbox().accept(*stored(kLargeId)));

    // The very packet that was refused twice is now taken, so a refusal must leave nothing behind
    // that would turn the same bytes away later.
    run(receive(first));
    // Starts at the second block because offset 0 was delivered above.
    for (std::int64_t offset = kDiskSegmentBytes; offset < kLargeSize; offset += kDiskSegmentBytes) {
        run(receive(sendBlock(content, offset)));
    }
    // Every block is in, yet only the finish completes the file.
    EXPECT_EQ(stored(kLargeId)->status, MessageStatus::waitingForFile);

    const Bytes done = encodeApplicationEnvelope(ValueMap{
        {"type", "file"}, {"payload", PortableFilePart::done(kLargeId, hexEncode(crypto::sha256(content))).write()}});
    // The sealing is handed over as a callback that the outbox runs while it reserves the finish.
    // It captures its own copy of the bytes and uses the borrowed writer, which must therefore
    // still be open.
    DeferredTextOutbox::FinishSealer sealer = [this, done] {
        return writer->seal(done, 0, DeferredMediaPart::finish, false);
    };
    const Bytes finishing = run(outbox->reserveFileFinish(reservation, std::move(sealer), current()));
    // The finish comes back from the outbox instead of through the wire, yet enters the contact by
    // the same path as the blocks.
    run(receive(finishing));

    const Message delivered = stored(kLargeId).value();
    EXPECT_EQ(delivered.status, MessageStatus::delivered);
    ASSERT_TRUE(delivered.filePath);
    // The stored file reads back whole, one record at a time.
    const auto reader = run(attachments->openReader(*delivered.filePath));
    Bytes readBack;
    for (std::int64_t start = 0; start < kLargeSize; start += kDiskSegmentBytes) {
        // The second argument is an exclusive end, not a length, so the last read stops at the
        // file size.
        const Bytes piece = run(reader->read(start, std::min<std::int64_t>(start + kDiskSegmentBytes, kLargeSize)));
        readBack.insert(readBack.end(), piece.begin(), piece.end());
    }
    run(reader->close());
    EXPECT_TRUE(readBack == content);
    // The record outlives the key: it stays bound to the message and marked finished, while the
    // slot in the vault is gone.
    const auto record = run(inbox->boundTo(kLargeId));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, IncomingFileState::finished);
    EXPECT_FALSE(receiverVault.slots.contains(slot)) << "the receiving key is gone with the finish";
    // One receipt in all: neither the refused attempts nor the single blocks reported a delivery.
    EXPECT_EQ(receipts, std::vector<std::string>{std::string("delivered ") + kLargeId});
}

}  // namespace
}  // namespace ulvox

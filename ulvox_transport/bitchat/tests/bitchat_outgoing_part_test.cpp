/*
 * Follows an outgoing text, voice note or image part from creation through dispatch to its
 * receipts, and checks what retires it. PartFixture runs a handshake between two Noise sessions
 * and binds a channel at both ends, so ciphertexts, receipts and capability messages in the tests
 * are made by one end and opened by the other. Callbacks read the accepted and wanted flags when
 * asked, while the vectors commits and sent record what came out. Those callbacks point into the
 * fixture, so it has to outlive the parts made from it.
 */
#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"

namespace ulvox::bitchat {
namespace {

using ::ulvox::test::expectError;

// The private key is one byte repeated 32 times, so keys and the ids derived from them are the
// same on every run.
std::shared_ptr<const crypto::X25519KeyPair> partKey(std::uint8_t seed) {
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)));
}

// A peer id is the first 8 bytes of the SHA-256 of the static public key.
Bytes partPeerId(ByteView key) {
    const Bytes digest = crypto::sha256(key);
    return Bytes(digest.begin(), digest.begin() + 8);
}

// A sender's channel and its peer's, the consent and outbox switches, and
// the acknowledgements the outbox committed.
struct PartFixture {
    PartFixture() {
        auto sender = std::make_shared<BitchatNoiseSession>([] { return true; }, partKey(0x33), true, senderStatic);
        auto peer = std::make_shared<BitchatNoiseSession>([] { return true; }, partKey(0x44), false, peerStatic);
        // The three messages must alternate, starting with the sender, which was created as
        // initiator. The channels are bound only after the third.
        peer->readMessage(sender->writeMessage());
        sender->readMessage(peer->writeMessage());
        peer->readMessage(sender->writeMessage());
        // A channel is bound to the id of the other side, so the two key arguments are crossed
        // here.
        channel = BitchatPeerChannel::bind([] { return true; }, partPeerId(peerStatic->publicKey), sender);
        peerChannel = BitchatPeerChannel::bind([] { return true; }, partPeerId(senderStatic->publicKey), peer);
    }

    BitchatOutgoingConsent consent() {
        return {channel, [this] { return accepted; }};
    }
    BitchatOutgoingPart::ReceiptCommit commit() {
        return [this](bool read, const std::function<bool()>& canCommit) {
            // Asked at the moment of committing, so a part that no longer allows it leaves no
            // entry. An entry is false for a delivered receipt and true for a read one.
            if (!canCommit()) return false;
            commits.push_back(read);
            return true;
        };
    }
    std::unique_ptr<BitchatOutgoingPart> textPart() {
        // Uses the same id that receipt() takes by default, so a plain receipt(kind) refers to
        // this part.
        return BitchatOutgoingPart::text(
            commit(), consent(), "hello", [this] { return wanted; }, "msg-1");
    }
    // The peer's receipt, as the sender's channel turns it into an event.
    BitchatChannelEvent receipt(BitchatReceiptKind kind, const std::string& id = "msg-1") {
        const auto event = channel->receive(peerChannel->sendReceipt(kind, id), [] { return true; });
        EXPECT_TRUE(event);
        return *event;
    }
    // The peer announces its capabilities.
    void peerState(std::uint64_t capabilities) {
        // The channel takes in a peer state without producing an event, hence the expectation of
        // an empty result.
        EXPECT_FALSE(channel->receive(peerChannel->sendPeerState(capabilities, Bytes(32, 7)), [] { return true; }));
    }
    // A writer that sends and lets the peer read what it sent.
    BitchatOutgoingPart::Writer sendingWriter() {
        return [this](ByteView ciphertext, const std::function<bool()>&, const std::function<bool()>& before) {
            // Calling before() confirms the dispatch; the ciphertext is kept only if the part
            // agrees.
            if (before()) sent.emplace_back(ciphertext.begin(), ciphertext.end());
        };
    }

    // The static keys have initialisers here because the constructor body already needs them for
    // the handshake.
    std::shared_ptr<const crypto::X25519KeyPair> senderStatic = partKey(0x11);
    std::shared_ptr<const crypto::X25519KeyPair> peerStatic = partKey(0x22);
    std::shared_ptr<BitchatPeerChannel> channel;
    std::shared_ptr<BitchatPeerChannel> peerChannel;
    bool accepted = true;
    bool wanted = true;
    std::vector<bool> commits;
    std::vector<Bytes> sent;
};

Bytes vectorFile(const std::string& name) {
    std::ifstream file(std::filesystem::path(ULVOX_VECTORS_DIR) / "bitchat" / name, std::ios::binary);
    // A file that cannot be opened fails the test by name and yields empty bytes.
    EXPECT_TRUE(file) << name;
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// The hexadecimal id here and the UUID in the image name are what the stable message id depends
// on; names without them are refused below.
const std::string kVoiceName = "voice_0123456789abcdef.m4a";
const std::string kImageName = "img_photo_0123abcd-4567-89ab-cdef-0123456789AB.jpg";

// A committed voice note of 100 AAC frames at 44100 Hz (the longer clip at
// 16000 Hz for other bytes under the same name).
BitchatFilePacket voicePacket(const std::string& clip = "voice_44100_100_frames.m4a") {
    return BitchatFilePacket::local(vectorFile(clip), kVoiceName, "audio/mp4");
}

// The head of a baseline JPEG of the given size: what the image inspection
// reads.
Bytes jpegOf(int width, int height) {
    // Height is written before width, both as two bytes with the high one first: a width of 448
    // becomes 0x01, 0xC0.
    return Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 8, static_cast<std::uint8_t>(height >> 8),
                 static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(width >> 8),
                 static_cast<std::uint8_t>(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xD9};
}

TEST(BitchatOutgoingPart, ReceiptsCountOnlyAfterTheDispatchAndMoveForward) {
    PartFixture f;
    auto part = f.textPart();
    EXPECT_TRUE(part->current());
    // A receipt before the writer confirmed the dispatch changes nothing.
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered)));
    EXPECT_TRUE(f.commits.empty());

    part->dispatch(f.sendingWriter());
    ASSERT_EQ(f.sent.size(), 1u);
    const auto delivered = f.peerChannel->receive(f.sent[0], [] { return true; });
    ASSERT_TRUE(delivered && delivered->message);
    EXPECT_EQ(delivered->message->body(), "hello");
    EXPECT_TRUE(part->dispatched());

    // A receipt for another message id is ignored even though the part has been dispatched.
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered, "other")));
    EXPECT_TRUE(part->receive(f.receipt(BitchatReceiptKind::delivered)));
    EXPECT_EQ(part->acknowledged(), BitchatAcknowledged::delivered);
    // The state only moves from delivered to read. A repeated receipt, or a delivered one after
    // read, returns false and commits nothing.
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered)));
    EXPECT_TRUE(part->receive(f.receipt(BitchatReceiptKind::read)));
    EXPECT_EQ(part->acknowledged(), BitchatAcknowledged::read);
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::read)));
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered)));
    // Seven receipts came in, but only two moved the state: delivered (false) and then read
    // (true).
    EXPECT_EQ(f.commits, (std::vector<bool>{false, true}));
    expectError<StateError>([&] { part->dispatch(f.sendingWriter()); }, "Bitchat part already acknowledged");
}

TEST(BitchatOutgoingPart, WritersMustConfirmTheDispatchOnce) {
    PartFixture f;
    auto part = f.textPart();
    // A writer that never calls before-dispatch: nothing counts as sent.
    expectError<StateError>([&] { part->dispatch([](ByteView, const auto&, const auto&) {}); },
                            "Original Bitchat writer did not dispatch");
    // The failed dispatch leaves the part pending and current, so it can be tried again.
    EXPECT_FALSE(part->dispatched());
    EXPECT_TRUE(part->current());

    std::vector<bool> answers;
    std::optional<std::string> nested;
    part->dispatch([&](ByteView, const std::function<bool()>& live, const std::function<bool()>& before) {
        EXPECT_TRUE(live());
        // Dispatching from inside the writer is refused because the outer dispatch still owns the
        // part. errorOf catches the exception, so the outer writer carries on.
        nested = ::ulvox::test::errorOf<StateError>([&] { part->dispatch(f.sendingWriter()); }).value_or("none");
        answers.push_back(before());
        // The confirmation works once; a second call within the same dispatch gets false.
        answers.push_back(before());
    });
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(nested, "Original Bitchat part still owned");
    EXPECT_TRUE(part->dispatched());
    // A new dispatch is possible while the part is still pending.
    part->dispatch(f.sendingWriter());
    // Only the last dispatch counts here, since the writer above stored nothing.
    EXPECT_EQ(f.sent.size(), 1u);
}

TEST(BitchatOutgoingPart, PartsRetireWithTheirConsentOwnerOrChannel) {
    const std::vector<std::pair<std::string, std::function<void(PartFixture&)>>> causes = {
        {"consent no longer accepted", [](PartFixture& f) { f.accepted = false; }},
        {"outbox no longer wants it", [](PartFixture& f) { f.wanted = false; }},
        {"channel closed", [](PartFixture& f) { f.channel->close(); }},
    };
    for (const auto& [name, cause] : causes) {
        SCOPED_TRACE(name);
        PartFixture f;
        auto part = f.textPart();
        cause(f);
        // The flags are plain bools, so the part can notice a change only when it checks. This
        // call must therefore come before they are restored, and the next one shows that
        // retirement is permanent.
        EXPECT_FALSE(part->current());
        f.accepted = true;
        f.wanted = true;
        EXPECT_FALSE(part->current());
        expectError<StateError>([&] { part->dispatch(f.sendingWriter()); }, "Original Bitchat part still owned");
    }
    PartFixture f;
    expectError<FormatError>(
        [&] {
            (void)BitchatOutgoingPart::text(
                f.commit(), f.consent(), "x", [] { return true; }, "");
        },
        "An outgoing Bitchat UID must not be empty");
    expectError<FormatError>(
        [&] {
            (void)BitchatOutgoingPart::text(
                f.commit(), f.consent(), std::string(300, 'x'), [] { return true; }, "i");
        },
        "Invalid local Bitchat private field");
}

TEST(BitchatOutgoingPart, FilePartsHoldTheirPeerStateAndBytes) {
    PartFixture f;
    // Without bit 0x100 a file part is never current.
    f.peerState(0x200);
    // Creation succeeds without the bit; the part is simply not current.
    auto early = BitchatOutgoingPart::voice(f.commit(), f.consent(), [] { return true; }, voicePacket());
    EXPECT_FALSE(early->current());

    f.peerState(0x300);
    auto part = BitchatOutgoingPart::voice(f.commit(), f.consent(), [] { return true; }, voicePacket());
    EXPECT_TRUE(part->current());
    EXPECT_EQ(part->messageId(),
              BitchatPrivateMediaIdentity::stableId(kVoiceName, f.peerStatic->publicKey, f.senderStatic->publicKey));
    EXPECT_TRUE(part->supportsAutomaticRetry());
    // The file name is the same but the bytes differ, so a matching name is not enough to
    // dispatch.
    expectError<FormatError>(
        [&] { part->dispatchFile(voicePacket("voice_16000_300_frames.m4a"), f.sendingWriter()); },
        "Original voice bytes changed");
    // Decoding gives a packet with the same content, but it counts as received instead of prepared
    // here, so it is refused as well.
    const auto received = BitchatFilePacket::tryDecode(voicePacket().encode());
    ASSERT_TRUE(received);
    expectError<FormatError>([&] { part->dispatchFile(*received, f.sendingWriter()); }, "Original voice bytes changed");
    expectError<StateError>([&] { part->dispatch(f.sendingWriter()); }, "Original voice payload unavailable");
    // None of the three refusals above retires the part.
    EXPECT_TRUE(part->current());
    part->dispatchFile(voicePacket(), f.sendingWriter());
    ASSERT_EQ(f.sent.size(), 1u);
    const BitchatPeerChannel::Gate files = [] { return true; };
    // This state was encrypted after the file but is read before it, so the test also relies on
    // the channel accepting messages out of order.
    f.peerChannel->receive(f.channel->sendPeerState(0x100, Bytes(32, 8)), [] { return true; });
    const auto file = f.peerChannel->receive(
        f.sent[0], [] { return true; }, &files);
    ASSERT_TRUE(file && file->file);
    EXPECT_TRUE(sameBytes(file->file->packet.bytes(), voicePacket().encode()));
    EXPECT_EQ(file->file->packet.fileName(), kVoiceName);

    // A new peer state, even with the same bits, retires it.
    f.peerState(0x300);
    EXPECT_FALSE(part->current());
    EXPECT_FALSE(part->supportsAutomaticRetry());
    // The receipt names the right id and the file was dispatched, but a retired part no longer
    // takes receipts.
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered, part->messageId())));
}

// Images and voice notes are taken only as this device prepared them, and
// their message id is derived from the file name and the channel's two keys.
TEST(BitchatOutgoingPart, MediaPartsTakeOnlyPreparedFilesAndDeriveTheirId) {
    PartFixture f;
    // Gives the capability bit without which the parts below would not be current.
    f.peerState(0x100);
    const auto image = [&](const BitchatFilePacket& packet) {
        return BitchatOutgoingPart::image(f.commit(), f.consent(), [] { return true; }, packet);
    };
    const auto voice = [&](const BitchatFilePacket& packet) {
        return BitchatOutgoingPart::voice(f.commit(), f.consent(), [] { return true; }, packet);
    };
    // A width of 448 is still accepted; the cases below use 449 in each direction to step just
    // over the limit.
    const auto jpeg = jpegOf(448, 300);
    const auto good = image(BitchatFilePacket::local(jpeg, kImageName, "image/jpeg"));
    EXPECT_TRUE(good->current());
    EXPECT_EQ(good->messageId(),
              BitchatPrivateMediaIdentity::stableId(kImageName, f.peerStatic->publicKey, f.senderStatic->publicKey));
    EXPECT_NE(good->messageId(), voice(voicePacket())->messageId());

    const std::string localImage = "A local prepared Bitchat image is required";
    struct Case {
        const char* what;
        std::function<void()> create;
        std::string error;
    };
    // The expected text tells which check refuses. For example, img_photo.JPEG passes as a
    // prepared image and fails only because no stable id can be derived from its name.
    const std::vector<Case> cases{
        {"a received image",
         [&] { image(*BitchatFilePacket::tryDecode(BitchatFilePacket::local(jpeg, kImageName, "image/jpeg").encode())); },
         localImage},
        {"a name without img_",
         [&] { image(BitchatFilePacket::local(jpeg, "photo_0123abcd-4567-89ab-cdef-0123456789AB.jpg", "image/jpeg")); },
         localImage},
        {"a png name", [&] { image(BitchatFilePacket::local(jpeg, "img_x.png", "image/jpeg")); }, localImage},
        {"over 524288 bytes",
         [&] {
             Bytes big = jpeg;
             // One byte over the limit; padding after the image leaves its head readable, so only
             // the size is at fault.
             big.resize(524289, 0);
             image(BitchatFilePacket::local(big, kImageName, "image/jpeg"));
         },
         localImage},
        {"449 pixels wide",
         [&] { image(BitchatFilePacket::local(jpegOf(449, 10), kImageName, "image/jpeg")); },
         "A prepared bounded JPEG is required"},
        {"449 pixels high",
         [&] { image(BitchatFilePacket::local(jpegOf(10, 449), kImageName, "image/jpeg")); },
         "A prepared bounded JPEG is required"},
        {"an image name without a uuid",
         [&] { image(BitchatFilePacket::local(jpeg, "img_photo.JPEG", "image/jpeg")); },
         "A stable original image identity is required"},
        {"a received voice note",
         [&] { voice(*BitchatFilePacket::tryDecode(voicePacket().encode())); },
         "A local prepared Bitchat voice is required"},
        {"a voice note name without its id",
         [&] { voice(BitchatFilePacket::local(vectorFile("voice_44100_100_frames.m4a"), "voice.m4a", "audio/mp4")); },
         "A stable original voice identity is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectError<FormatError>(c.create, c.error);
    }
    // The inspections' own refusals pass on.
    expectError<FormatError>([&] { voice(BitchatFilePacket::local(jpeg, kVoiceName, "audio/mp4")); },
                             "Unsupported local AAC clip");
    expectError<FormatError>([&] { image(BitchatFilePacket::local(Bytes(64, 1), kImageName, "image/jpeg")); },
                             "Unsupported Bitchat image format");

    // Without a current channel there are no keys to derive the id from.
    f.channel->close();
    // The error is the same as for a name without an id, although this name is a good one.
    expectError<FormatError>([&] { voice(voicePacket()); }, "A stable original voice identity is required");
}

TEST(BitchatOutgoingPart, ReentrantCheckRetiresThePart) {
    PartFixture f;
    std::unique_ptr<BitchatOutgoingPart> part;
    std::optional<bool> inner;
    part = BitchatOutgoingPart::text(
        f.commit(), f.consent(), "x",
        [&] {
            // The part test guards against a call made while text() is still running and part is
            // not yet assigned; the inner test limits the nested check to the first chance.
            if (part && !inner) inner = part->current();
            return true;
        },
        "id");
    // The outer check fails although the callback returned true, because the nested check retired
    // the part; the nested one returned false as well.
    EXPECT_FALSE(part->current());
    EXPECT_EQ(inner, false);
}

}  // namespace
}  // namespace ulvox::bitchat

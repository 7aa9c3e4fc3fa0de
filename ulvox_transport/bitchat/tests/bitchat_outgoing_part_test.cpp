#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"

namespace ulvox::bitchat {
namespace {

using ::ulvox::test::expectError;

std::shared_ptr<const crypto::X25519KeyPair> partKey(std::uint8_t seed) {
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)));
}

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
        peer->readMessage(sender->writeMessage());
        sender->readMessage(peer->writeMessage());
        peer->readMessage(sender->writeMessage());
        channel = BitchatPeerChannel::bind([] { return true; }, partPeerId(peerStatic->publicKey), sender);
        peerChannel = BitchatPeerChannel::bind([] { return true; }, partPeerId(senderStatic->publicKey), peer);
    }

    BitchatOutgoingConsent consent() {
        return {channel, [this] { return accepted; }};
    }
    BitchatOutgoingPart::ReceiptCommit commit() {
        return [this](bool read, const std::function<bool()>& canCommit) {
            if (!canCommit()) return false;
            commits.push_back(read);
            return true;
        };
    }
    std::unique_ptr<BitchatOutgoingPart> textPart() {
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
        EXPECT_FALSE(channel->receive(peerChannel->sendPeerState(capabilities, Bytes(32, 7)), [] { return true; }));
    }
    // A writer that sends and lets the peer read what it sent.
    BitchatOutgoingPart::Writer sendingWriter() {
        return [this](ByteView ciphertext, const std::function<bool()>&, const std::function<bool()>& before) {
            if (before()) sent.emplace_back(ciphertext.begin(), ciphertext.end());
        };
    }

    std::shared_ptr<const crypto::X25519KeyPair> senderStatic = partKey(0x11);
    std::shared_ptr<const crypto::X25519KeyPair> peerStatic = partKey(0x22);
    std::shared_ptr<BitchatPeerChannel> channel;
    std::shared_ptr<BitchatPeerChannel> peerChannel;
    bool accepted = true;
    bool wanted = true;
    std::vector<bool> commits;
    std::vector<Bytes> sent;
};

BitchatOutgoingFilePacket voicePacket(std::uint8_t fill = 1) {
    BitchatOutgoingFilePacket packet;
    packet.fileName = "voice_0123456789abcdef.m4a";
    packet.mimeType = "audio/mp4";
    packet.content = Bytes(100, fill);
    packet.encoded = BitchatFilePacket::local(packet.content, packet.fileName, packet.mimeType).encode();
    packet.local = true;
    return packet;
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

    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered, "other")));
    EXPECT_TRUE(part->receive(f.receipt(BitchatReceiptKind::delivered)));
    EXPECT_EQ(part->acknowledged(), BitchatAcknowledged::delivered);
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered)));
    EXPECT_TRUE(part->receive(f.receipt(BitchatReceiptKind::read)));
    EXPECT_EQ(part->acknowledged(), BitchatAcknowledged::read);
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::read)));
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered)));
    EXPECT_EQ(f.commits, (std::vector<bool>{false, true}));
    expectError<StateError>([&] { part->dispatch(f.sendingWriter()); }, "Bitchat part already acknowledged");
}

TEST(BitchatOutgoingPart, WritersMustConfirmTheDispatchOnce) {
    PartFixture f;
    auto part = f.textPart();
    // A writer that never calls before-dispatch: nothing counts as sent.
    expectError<StateError>([&] { part->dispatch([](ByteView, const auto&, const auto&) {}); },
                            "Original Bitchat writer did not dispatch");
    EXPECT_FALSE(part->dispatched());
    EXPECT_TRUE(part->current());

    std::vector<bool> answers;
    std::optional<std::string> nested;
    part->dispatch([&](ByteView, const std::function<bool()>& live, const std::function<bool()>& before) {
        EXPECT_TRUE(live());
        nested = ::ulvox::test::errorOf<StateError>([&] { part->dispatch(f.sendingWriter()); }).value_or("none");
        answers.push_back(before());
        answers.push_back(before());
    });
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(nested, "Original Bitchat part still owned");
    EXPECT_TRUE(part->dispatched());
    // A new dispatch is possible while the part is still pending.
    part->dispatch(f.sendingWriter());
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
    auto early = BitchatOutgoingPart::file(
        f.commit(), f.consent(), [] { return true; }, voicePacket(), "media-1");
    EXPECT_FALSE(early->current());

    f.peerState(0x300);
    auto part = BitchatOutgoingPart::file(
        f.commit(), f.consent(), [] { return true; }, voicePacket(), "media-1");
    EXPECT_TRUE(part->current());
    EXPECT_TRUE(part->supportsAutomaticRetry());
    expectError<FormatError>([&] { part->dispatchFile(voicePacket(2), f.sendingWriter()); },
                             "Original voice bytes changed");
    BitchatOutgoingFilePacket received = voicePacket();
    received.local = false;
    expectError<FormatError>([&] { part->dispatchFile(received, f.sendingWriter()); }, "Original voice bytes changed");
    expectError<StateError>([&] { part->dispatch(f.sendingWriter()); }, "Original voice payload unavailable");
    EXPECT_TRUE(part->current());
    part->dispatchFile(voicePacket(), f.sendingWriter());
    ASSERT_EQ(f.sent.size(), 1u);
    const BitchatPeerChannel::Gate files = [] { return true; };
    f.peerChannel->receive(f.channel->sendPeerState(0x100, Bytes(32, 8)), [] { return true; });
    const auto file = f.peerChannel->receive(
        f.sent[0], [] { return true; }, &files);
    ASSERT_TRUE(file && file->file);
    EXPECT_TRUE(sameBytes(file->file->packet.bytes(), voicePacket().encoded));
    EXPECT_EQ(file->file->packet.fileName(), "voice_0123456789abcdef.m4a");

    // A new peer state, even with the same bits, retires it.
    f.peerState(0x300);
    EXPECT_FALSE(part->current());
    EXPECT_FALSE(part->supportsAutomaticRetry());
    EXPECT_FALSE(part->receive(f.receipt(BitchatReceiptKind::delivered, "media-1")));
}

TEST(BitchatOutgoingPart, ReentrantCheckRetiresThePart) {
    PartFixture f;
    std::unique_ptr<BitchatOutgoingPart> part;
    std::optional<bool> inner;
    part = BitchatOutgoingPart::text(
        f.commit(), f.consent(), "x",
        [&] {
            if (part && !inner) inner = part->current();
            return true;
        },
        "id");
    EXPECT_FALSE(part->current());
    EXPECT_EQ(inner, false);
}

}  // namespace
}  // namespace ulvox::bitchat

/*
 * Tests the channel that carries messages, receipts, peer states and files over a completed Noise
 * session. The fixture runs the handshake between two sessions in memory; most tests bind a
 * channel on the responder and play the remote side by sealing raw bytes with the initiator's
 * cipher, which also allows records a channel would not write. Both ways share the state of one
 * session, so what was already received decides what later calls accept: files need a peer state
 * with bit 0x100 first, and a ciphertext opens only once. The last test replays a fixed transcript
 * and compares the bytes written.
 */
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::bitchat {
namespace {

using crypto::X25519KeyPair;
using test::expectError;
using test::hex;

// Fixed private bytes give the same public keys, and so the same peer ids, on every run.
std::shared_ptr<const X25519KeyPair> fixedKey(ByteView privateKey) {
    return std::make_shared<const X25519KeyPair>(X25519KeyPair::fromPrivateKey(privateKey));
}

// A peer id is the first 8 of the 32 bytes of the SHA-256 of the static public key. Binding
// compares the expected id with the key the handshake proved, so a test has to derive it the same
// way.
Bytes peerIdOf(ByteView staticPublic) {
    const Bytes digest = crypto::sha256(staticPublic);
    return Bytes(digest.begin(), digest.begin() + 8);
}

const BitchatPeerChannel::Gate kOpen = [] { return true; };

// An encoded private file packet of exactly `size` bytes: no name and a
// one-byte MIME type around the content.
Bytes filePacketOfSize(std::size_t size, std::uint8_t fill) {
    // The 16 bytes are all that encoding adds here: a packet of 69979 bytes holds 69963 of
    // content. A size below 16 would wrap the unsigned subtraction to a huge length.
    Bytes packet = BitchatFilePacket::local(Bytes(size - 16, fill), std::nullopt, "x").encode();
    EXPECT_EQ(packet.size(), size);
    return packet;
}

// Two completed sessions; each test binds channels on the sides it needs and
// may speak raw through the other side's ciphers.
class BitchatPeerChannelTest : public ::testing::Test {
protected:
    BitchatPeerChannelTest() {
        // The static keys have initialisers in the class, so they are ready before this body runs.
        initiator = std::make_shared<BitchatNoiseSession>([this] { return initiatorLive; }, fixedKey(Bytes(32, 0x33)),
                                                          true, initiatorStatic);
        responder = std::make_shared<BitchatNoiseSession>([] { return true; }, fixedKey(Bytes(32, 0x44)), false,
                                                          responderStatic);
        // The handshake takes three messages in strict turn: initiator, responder, initiator. Only
        // after the third are both sides complete and fit to be bound.
        responder->readMessage(initiator->writeMessage());
        initiator->readMessage(responder->writeMessage());
        responder->readMessage(initiator->writeMessage());
    }

    // The responder's channel to the initiator.
    std::shared_ptr<BitchatPeerChannel> bindResponder() {
        // The owner check reads the flag each time it is called, so a test can retire a bound
        // channel later just by clearing it.
        return BitchatPeerChannel::bind([this] { return wanted; }, peerIdOf(initiatorStatic->publicKey), responder);
    }

    // A peer state the initiator sends raw.
    Bytes rawPeerState(std::uint64_t capabilities) {
        // The type byte comes first, then the encoded record. Sealing it directly bypasses any
        // channel on the initiator's side, so that session stays unclaimed.
        Bytes plain{static_cast<std::uint8_t>(BitchatPrivatePayloadType::peerState)};
        const Bytes record = BitchatPeerState::local(capabilities, Bytes(32, 0x77)).encode();
        plain.insert(plain.end(), record.begin(), record.end());
        return initiator->sendCipher()->encrypt(plain);
    }

    // Read by the owner check of the responder's channel.
    bool wanted = true;
    bool initiatorLive = true;
    std::shared_ptr<const X25519KeyPair> initiatorStatic = fixedKey(Bytes(32, 0x11));
    std::shared_ptr<const X25519KeyPair> responderStatic = fixedKey(Bytes(32, 0x22));
    std::shared_ptr<BitchatNoiseSession> initiator;
    std::shared_ptr<BitchatNoiseSession> responder;
};

TEST_F(BitchatPeerChannelTest, BindingProvesThePeerAndClaimsTheSessionOnce) {
    // A peer id has 8 bytes; one of 7 is refused as malformed, not as a mismatch.
    expectError<FormatError>([&] { (void)BitchatPeerChannel::bind([] { return true; }, Bytes(7), responder); },
                             "Invalid Bitchat expected peer ID");
    // A key that hashes to another id leaves the session unclaimed: the same
    // fault shows again.
    for (int i = 0; i < 2; ++i) {
        expectError<BitchatPeerIdentityMismatch>(
            [&] { (void)BitchatPeerChannel::bind([] { return true; }, Bytes(8, 0xab), responder); },
            BitchatPeerIdentityMismatch::kMessage);
    }
    // An owner that no longer wants it does too.
    expectError<StateError>(
        [&] { (void)BitchatPeerChannel::bind([] { return false; }, peerIdOf(initiatorStatic->publicKey), responder); },
        "Original Bitchat session unavailable");
    // Binding works after all the refusals above, so none of them used up the session's single
    // claim.
    const auto channel = bindResponder();
    EXPECT_TRUE(channel->current());
    EXPECT_EQ(channel->peerId(), peerIdOf(initiatorStatic->publicKey));
    EXPECT_EQ(channel->remoteStatic(), initiatorStatic->publicKey);
    EXPECT_EQ(channel->localStatic(), responderStatic->publicKey);
    expectError<StateError>([&] { (void)bindResponder(); }, "Original Bitchat session already has a channel");
    // Even after the channel closed.
    channel->close();
    // The claim belongs to the session and outlives the channel: closing does not free the session
    // for another one.
    expectError<StateError>([&] { (void)bindResponder(); }, "Original Bitchat session already has a channel");
}

TEST_F(BitchatPeerChannelTest, IncompleteSessionIsNotBound) {
    auto fresh =
        std::make_shared<BitchatNoiseSession>([] { return true; }, fixedKey(Bytes(32, 0x55)), true, initiatorStatic);
    // The id has the valid length of 8, so the refusal comes from the handshake that never ran and
    // not from the id.
    expectError<StateError>([&] { (void)BitchatPeerChannel::bind([] { return true; }, Bytes(8), fresh); },
                            "Original Bitchat session unavailable");
}

TEST_F(BitchatPeerChannelTest, RecordsTravelBothWays) {
    const auto toInitiator = bindResponder();
    const auto toResponder =
        BitchatPeerChannel::bind([] { return true; }, peerIdOf(responderStatic->publicKey), initiator);

    // One round trip: the responder's channel seals and the initiator's channel opens. An event
    // has a separate optional field for each kind of record, so the right one is checked before it
    // is read.
    const auto message = toResponder->receive(toInitiator->sendMessage("hi there", "id-1"), kOpen);
    ASSERT_TRUE(message && message->message);
    EXPECT_EQ(message->message->messageId(), "id-1");
    EXPECT_EQ(message->message->body(), "hi there");
    EXPECT_TRUE(message->current());

    // The receipt kinds keep their type bytes: read 2, delivered 3.
    for (const auto kind : {BitchatReceiptKind::read, BitchatReceiptKind::delivered}) {
        const Bytes sealed = toResponder->sendReceipt(kind, "id-1");
        const auto event = toInitiator->receive(sealed, kOpen);
        ASSERT_TRUE(event && event->receipt);
        EXPECT_EQ(event->receipt->kind(), kind);
        EXPECT_EQ(event->receipt->messageId(), "id-1");
    }
    // 256 characters are one more than a single length byte can state.
    expectError<FormatError>([&] { (void)toInitiator->sendMessage(std::string(256, 'a'), "id"); },
                             "Invalid local Bitchat private field");
    // The signing key needs 32 bytes and gets 31. The capabilities, 768 or 0x300, are a value
    // other tests use with success.
    expectError<FormatError>([&] { (void)toInitiator->sendPeerState(768, Bytes(31)); },
                             "Invalid local Bitchat peer state");
}

TEST_F(BitchatPeerChannelTest, PeerStateCountsOnlyAfterItsCommitAndGatesFiles) {
    const auto channel = bindResponder();
    std::vector<bool> seenDuring;
    // The gate runs while receive() is still at work, so it can note whether the new state is
    // visible too early.
    const BitchatPeerChannel::Gate watching = [&] {
        seenDuring.push_back(channel->peerState().has_value());
        return true;
    };
    // A peer state gives no event even when it is accepted; its effect shows in peerState().
    EXPECT_FALSE(channel->receive(rawPeerState(0x200), watching));
    // Without at least one gate call the count of zero below would prove nothing.
    EXPECT_FALSE(seenDuring.empty());
    EXPECT_EQ(std::count(seenDuring.begin(), seenDuring.end(), true), 0);
    ASSERT_TRUE(channel->peerState());
    EXPECT_EQ(channel->peerState()->capabilities(), 0x200u);

    // Without bit 0x100 no file passes either way.
    const BitchatPeerChannel::Gate files = [] { return true; };
    // The stored state is 0x200, and 0x200 & 0x100 is 0.
    expectError<StateError>([&] { (void)channel->sendFile(Bytes(10, 1), files); },
                            "Original Bitchat private file unavailable");
    const Bytes packet = BitchatFilePacket::local(Bytes(10, 1), "img_a.jpg", "image/jpeg").encode();
    // Sealed now, refused on the next line, and opened further down once the peer allows files.
    // The refusal must therefore not mark this ciphertext as used.
    const Bytes file = initiator->sendCipher()->encryptPrivateFile(packet);
    expectError<StateError>([&] { (void)channel->receive(file, kOpen, &files); },
                            "Bitchat original private file retired");

    // A state that does not decode leaves the old one; a valid one replaces it.
    Bytes broken{static_cast<std::uint8_t>(BitchatPrivatePayloadType::peerState), 1, 1, 2, 0, 0};
    // A broken state is dropped quietly: no event, no exception, and no change to what the channel
    // already knows.
    EXPECT_FALSE(channel->receive(initiator->sendCipher()->encrypt(broken), kOpen));
    EXPECT_EQ(channel->peerState()->capabilities(), 0x200u);
    // 0x300 is 0x200 with the file bit 0x100 added.
    EXPECT_FALSE(channel->receive(rawPeerState(0x300), kOpen));
    EXPECT_EQ(channel->peerState()->capabilities(), 0x300u);

    // Now files pass, each with the id of its own ciphertext.
    const Bytes again = initiator->sendCipher()->encryptPrivateFile(packet);
    // This ciphertext is older than the two peer states received since, so messages may arrive
    // somewhat out of order.
    const auto first = channel->receive(file, kOpen, &files);
    const auto second = channel->receive(again, kOpen, &files);
    ASSERT_TRUE(first && first->file && second && second->file);
    const BitchatFilePacket& received = first->file->packet;
    EXPECT_FALSE(received.local());
    EXPECT_TRUE(sameBytes(received.content(), Bytes(10, 1)));
    EXPECT_EQ(received.fileName(), "img_a.jpg");
    EXPECT_EQ(received.mimeType(), "image/jpeg");
    EXPECT_EQ(received.size(), 10);
    // The id is a hash of the sealed bytes, not of the content, so the same picture sent twice
    // counts as two files.
    EXPECT_EQ(first->file->localFileId, "local-" + hexEncode(crypto::sha256(file)));
    EXPECT_NE(first->file->localFileId, second->file->localFileId);
    // Without the caller's gate a file is not admitted.
    const Bytes third = initiator->sendCipher()->encryptPrivateFile(packet);
    // The general gate is open, but the separate file gate was not passed. The file is then
    // dropped without an exception.
    EXPECT_FALSE(channel->receive(third, kOpen));
    EXPECT_FALSE(channel->sendFile(Bytes(20, 3), files).empty());
    const BitchatPeerChannel::Gate closedGate = [] { return false; };
    // The peer's permission is not enough: the sender's own gate must agree as well.
    expectError<StateError>([&] { (void)channel->sendFile(Bytes(20, 3), closedGate); },
                            "Original Bitchat private file unavailable");
}

TEST_F(BitchatPeerChannelTest, ReceiveBoundsAndDroppedRecords) {
    const auto channel = bindResponder();
    BitchatNoiseCipher& raw = *initiator->sendCipher();
    // Too short to be a sealed record; even an empty plaintext, as sealed further down, takes
    // more.
    expectError<FormatError>([&] { (void)channel->receive(Bytes(19), kOpen); }, "Invalid Bitchat ciphertext");
    // Sealing a file packet adds 21 bytes, so 69979 bytes of packet make a ciphertext of exactly
    // 70000.
    const Bytes big = raw.encryptPrivateFile(filePacketOfSize(70000 - 21, 4));
    ASSERT_EQ(big.size(), 70000u);
    // The size limit depends on the file gate: without one, 70000 bytes are refused. The same
    // ciphertext opens below, so this refusal does not use it up either.
    expectError<FormatError>([&] { (void)channel->receive(big, kOpen); }, "Invalid Bitchat ciphertext");
    EXPECT_FALSE(channel->receive(rawPeerState(0x100), kOpen));
    const BitchatPeerChannel::Gate files = [] { return true; };
    const auto event = channel->receive(big, kOpen, &files);
    ASSERT_TRUE(event && event->file);
    // 70000 less 21 for the seal and 16 for the packet leaves 69963 bytes of content.
    EXPECT_EQ(event->file->packet.content().size(), 70000u - 21u - 16u);

    // Dropped without an event or an error.
    Bytes tooLong(4098, 0);
    tooLong[0] = static_cast<std::uint8_t>(BitchatPrivatePayloadType::privateMessage);
    // These are sealed correctly under the live session, so only the plaintext is at fault.
    // Bytes{0x01, 0, 2, 'i'} announces two bytes and brings one, and the last case has not even a
    // type byte.
    for (const Bytes& plain : {tooLong, Bytes{0x01, 0, 2, 'i'}, Bytes{0x7f, 1, 2}, Bytes{0x20, 1}, Bytes{}}) {
        EXPECT_FALSE(channel->receive(raw.encrypt(plain), kOpen)) << plain.size();
    }
    // A closed ingress refuses without consuming.
    const Bytes message = raw.encrypt(Bytes{0x02, 'x'});
    const BitchatPeerChannel::Gate gone = [] { return false; };
    expectError<StateError>([&] { (void)channel->receive(message, gone); }, "Bitchat original ingress retired");
    // The gate's refusal left the ciphertext unused, so the same bytes open here. This success is
    // what turns the next attempt into a replay.
    EXPECT_TRUE(channel->receive(message, kOpen));
    expectError<FormatError>([&] { (void)channel->receive(message, kOpen); }, "Bitchat Noise replay");
}

TEST_F(BitchatPeerChannelTest, FilePacketThatDoesNotDecodeIsDropped) {
    const auto channel = bindResponder();
    BitchatNoiseCipher& raw = *initiator->sendCipher();
    // Files must be allowed first; otherwise receive() would throw for each case instead of
    // dropping it.
    EXPECT_FALSE(channel->receive(rawPeerState(0x100), kOpen));
    const BitchatPeerChannel::Gate files = [] { return true; };
    struct Case {
        const char* name;
        Bytes packet;
    };
    // A type byte, two length bytes (4), then the value 0x00100001, which is 1048577.
    Bytes tooLarge{2, 0, 4, 0, 0x10, 0, 1};  // declares 1 MiB and one byte
    const Bytes content = BitchatFilePacket::local(Bytes(3, 9), std::nullopt, "x").encode();
    // The appended packet is good on its own and is sent alone at the end, so the entry put before
    // it is what makes this case fail.
    tooLarge.insert(tooLarge.end(), content.begin(), content.end());
    // An entry is a type byte, two length bytes and the value: {1, 0, 9, 'a'} promises nine bytes
    // and holds one.
    const Case cases[] = {
        {"empty", Bytes{}},
        {"entry past the end", Bytes{1, 0, 9, 'a'}},
        {"no content", Bytes{1, 0, 1, 'a', 3, 0, 1, 'x'}},
        {"declared above 1 MiB", tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shows that the decoder itself rejects the case, so the missing event below is not put
        // down to the channel by mistake.
        ASSERT_FALSE(BitchatFilePacket::tryDecode(c.packet));
        EXPECT_FALSE(channel->receive(raw.encryptPrivateFile(c.packet), kOpen, &files));
    }
    // The channel goes on: the next good packet arrives.
    const auto event = channel->receive(raw.encryptPrivateFile(content), kOpen, &files);
    ASSERT_TRUE(event && event->file);
    EXPECT_TRUE(sameBytes(event->file->packet.content(), Bytes(3, 9)));
    EXPECT_TRUE(channel->current());
}

TEST_F(BitchatPeerChannelTest, OneSendAndOneReceiveAtATime) {
    std::shared_ptr<BitchatPeerChannel> channel;
    std::optional<std::string> secondSend;
    std::optional<bool> receiveDuringSend;
    std::optional<std::string> secondReceive;
    // Bytes{0x03, 'a'} is a delivered receipt for the message "a", sealed in advance for the
    // receive made during the send.
    Bytes incoming = initiator->sendCipher()->encrypt(Bytes{0x03, 'a'});
    bool inside = false;
    // The channel calls its owner check while it sends, which lets the test start a second
    // operation from inside the first. The lambda takes channel by reference, so the channel does
    // not keep itself alive.
    channel = BitchatPeerChannel::bind(
        [&] {
            // The channel is still null while bind() runs, and inside limits the nested calls to
            // the send under test. secondSend is set before the nested receive, so owner checks
            // made by that receive do not enter this branch again.
            if (channel && inside && !secondSend) {
                // If nothing is thrown the text becomes "none", which fails the comparison at the
                // end.
                secondSend = test::errorOf<StateError>([&] {
                                 (void)channel->sendReceipt(BitchatReceiptKind::read, "x");
                             }).value_or("none");
                receiveDuringSend = channel->receive(incoming, kOpen).has_value();
            }
            return true;
        },
        peerIdOf(initiatorStatic->publicKey), responder);
    inside = true;
    (void)channel->sendMessage("body", "id");
    inside = false;
    EXPECT_EQ(secondSend, "Bitchat peer operation unavailable");
    // Sending and receiving are guarded apart: a receive goes through in the middle of a send.
    EXPECT_EQ(receiveDuringSend, true);

    const Bytes next = initiator->sendCipher()->encrypt(Bytes{0x03, 'b'});
    const BitchatPeerChannel::Gate reentering = [&] {
        if (!secondReceive) {
            // The nested call passes kOpen and not this gate, so it cannot call itself without
            // end.
            secondReceive = test::errorOf<StateError>([&] { (void)channel->receive(next, kOpen); }).value_or("none");
        }
        return true;
    };
    // The outer receive still opens the ciphertext that the nested call was refused, so that
    // refusal did not use it up.
    EXPECT_TRUE(channel->receive(next, reentering));
    EXPECT_EQ(secondReceive, "Bitchat peer receive unavailable");
}

TEST_F(BitchatPeerChannelTest, RetiredOrClosedChannelRefusesAndForgets) {
    auto channel = bindResponder();
    EXPECT_FALSE(channel->receive(rawPeerState(0x300), kOpen));
    wanted = false;
    // No one calls close(): the cleared flag alone has to end the channel, and the session under
    // it too.
    EXPECT_FALSE(channel->current());
    EXPECT_TRUE(channel->closed());
    EXPECT_TRUE(responder->closed());
    // The peer state and the remote key are dropped with the channel, while the peer id, checked
    // last, stays readable.
    EXPECT_FALSE(channel->peerState());
    EXPECT_FALSE(channel->remoteStatic());
    expectError<StateError>([&] { (void)channel->sendMessage("a", "b"); }, "Bitchat peer operation unavailable");
    expectError<StateError>([&] { (void)channel->receive(Bytes(30), kOpen); }, "Bitchat peer receive unavailable");
    EXPECT_EQ(channel->peerId(), peerIdOf(initiatorStatic->publicKey));
}

// The reference transcript of bitchat_noise_reference.py, through channels.
TEST(BitchatPeerChannelReference, ChannelsWriteAndOpenTheTranscript) {
    const auto transcript = test::readVectors("bitchat-noise/transcript.json");
    // The ephemeral keys come from the transcript too. With random ones the handshake bytes could
    // not be compared.
    const auto side = [&](const char* role, bool initiator) {
        return std::make_shared<BitchatNoiseSession>([] { return true; },
                                                     fixedKey(hex(transcript[role]["ephemeralPrivate"])), initiator,
                                                     fixedKey(hex(transcript[role]["staticPrivate"])));
    };
    auto initiator = side("initiator", true);
    auto responder = side("responder", false);
    // Each side's output is compared first, then the other side is fed the reference bytes, so
    // both writing and reading are checked against the transcript.
    EXPECT_EQ(initiator->writeMessage(), hex(transcript["handshake"][0]));
    responder->readMessage(hex(transcript["handshake"][0]));
    EXPECT_EQ(responder->writeMessage(), hex(transcript["handshake"][1]));
    initiator->readMessage(hex(transcript["handshake"][1]));
    EXPECT_EQ(initiator->writeMessage(), hex(transcript["handshake"][2]));
    responder->readMessage(hex(transcript["handshake"][2]));
    // The names tell where a channel leads: toResponder sits on the initiator's session and
    // expects the responder's id.
    const auto toResponder = BitchatPeerChannel::bind(
        [] { return true; }, peerIdOf(hex(transcript["responder"]["staticPublic"])), initiator);
    const auto toInitiator = BitchatPeerChannel::bind(
        [] { return true; }, peerIdOf(hex(transcript["initiator"]["staticPublic"])), responder);

    // The entries have to run in their given order: the framed bytes depend on how many messages
    // that side has already sent.
    for (const auto& entry : transcript["transport"]) {
        const std::string kind = entry["kind"];
        SCOPED_TRACE(kind);
        const bool fromInitiator = entry["from"] == "initiator";
        BitchatPeerChannel& sender = fromInitiator ? *toResponder : *toInitiator;
        BitchatPeerChannel& receiver = fromInitiator ? *toInitiator : *toResponder;
        const Bytes plain = hex(entry["plaintext"]);
        const Bytes framed = hex(entry["framed"]);
        // Skips the type byte. The view points into plain, which must outlive it.
        const ByteView record = ByteView(plain).subspan(1);
        if (kind == "privateMessage") {
            const auto message = BitchatPrivateMessage::tryDecode(record);
            ASSERT_TRUE(message);
            // The reference record is decoded and its fields are sent again, so equal bytes prove
            // the encoding, the type byte and the encryption at once.
            EXPECT_EQ(sender.sendMessage(message->body(), message->messageId()), framed);
            const auto event = receiver.receive(framed, kOpen);
            ASSERT_TRUE(event && event->message);
            EXPECT_EQ(event->message->body(), message->body());
        } else if (kind == "readReceipt" || kind == "deliveredReceipt") {
            const auto receiptKind = kind == "readReceipt" ? BitchatReceiptKind::read : BitchatReceiptKind::delivered;
            // A receipt's record is nothing but the message id as text, so it needs no decoder.
            EXPECT_EQ(sender.sendReceipt(receiptKind, toString(record)), framed);
            const auto event = receiver.receive(framed, kOpen);
            ASSERT_TRUE(event && event->receipt);
            EXPECT_EQ(event->receipt->kind(), receiptKind);
            EXPECT_EQ(event->receipt->messageId(), toString(record));
        } else {
            // An unknown kind stops the test here instead of being skipped.
            ASSERT_EQ(kind, "peerState");
            const auto state = BitchatPeerState::tryDecode(record);
            ASSERT_TRUE(state);
            // 768 is 0x300, which includes the file bit 0x100.
            EXPECT_EQ(state->capabilities(), 768u);
            EXPECT_EQ(sender.sendPeerState(768, state->signingKey()), framed);
            // No event is expected, so the checks below read the state from the receiving channel.
            EXPECT_FALSE(receiver.receive(framed, kOpen));
            ASSERT_TRUE(receiver.peerState());
            EXPECT_EQ(receiver.peerState()->capabilities(), 768u);
            EXPECT_TRUE(sameBytes(receiver.peerState()->signingKey(), state->signingKey()));
        }
    }
}

}  // namespace
}  // namespace ulvox::bitchat

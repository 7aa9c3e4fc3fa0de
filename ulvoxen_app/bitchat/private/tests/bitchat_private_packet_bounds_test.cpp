/*
 * Checks which payload sizes and addresses the private packet gate lets through, at the edges of
 * each range. The bound is asked directly with a type and a byte count, then with a real
 * ciphertext sent over a pair of channels, and last through whole frames that are encoded, decoded
 * and offered for acceptance. The limits are therefore tested both as plain arithmetic and as they
 * act on packets from the wire.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_packet_bounds.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_transport/bitchat/bitchat_noise_peer.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/bitchat/private/tests/consent_test_channels.h"

namespace ulvox::bitchat {
namespace {

TEST(BitchatPrivatePacketBoundsTest, AdmitsHandshakesAndCiphertextsUpToAPrivateFile) {
    struct Case {
        BitchatType type;
        std::size_t bytes;
        bool admitted;
    };
    // Each limit is tried on both sides: handshakes pass from 1 to 2048 bytes and Noise
    // ciphertexts from 20 to 1,179,728, so 19 and 1,179,729 fail. At 65,539 and 65,540 nothing
    // changes. The last two rows use 100 bytes, a size inside both Noise ranges, so it is the type
    // that refuses them.
    const Case cases[] = {
        {BitchatType::noiseHandshake, 0, false},      {BitchatType::noiseHandshake, 1, true},
        {BitchatType::noiseHandshake, 2048, true},    {BitchatType::noiseHandshake, 2049, false},
        {BitchatType::noiseEncrypted, 19, false},     {BitchatType::noiseEncrypted, 20, true},
        {BitchatType::noiseEncrypted, 65'539, true},  {BitchatType::noiseEncrypted, 65'540, true},
        {BitchatType::noiseEncrypted, 1'179'728, true}, {BitchatType::noiseEncrypted, 1'179'729, false},
        {BitchatType::message, 100, false},           {BitchatType::fragment, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " of " + std::to_string(c.bytes));
        EXPECT_EQ(BitchatPrivatePacketBounds::admits(static_cast<int>(c.type), c.bytes), c.admitted);
    }
}

// A voice note of 100 KB travels as one private file whose ciphertext is
// well above one framed text ciphertext: it must pass the packet bound and
// open on the channel.
TEST(BitchatPrivatePacketBoundsTest, AHundredKilobyteVoiceNotePassesAndOpens) {
    consent_testing::ConsentChannels channels;
    const auto signing = crypto::Ed25519KeyPair::generate();
    const BitchatPeerChannel::Gate yes = [] { return true; };
    // Both ends must have announced themselves before a file can travel. 0x300 contains the bit
    // 0x100 that marks a peer taking files, and a peer state yields no event, hence the expected
    // false.
    EXPECT_FALSE(channels.peerChannel->receive(channels.channel->sendPeerState(0x300, signing.publicKey), yes));
    EXPECT_FALSE(channels.channel->receive(channels.peerChannel->sendPeerState(0x300, signing.publicKey), yes));
    const Bytes voice = history_testing::paddedVoice(100'000);
    const auto packet = BitchatFilePacket::local(voice, "voice_0123456789abcdef.m4a", "audio/mp4");
    const Bytes ciphertext = channels.peerChannel->sendFile(packet.encode(), yes);
    // Keeps the test meaningful: with a ciphertext inside the framed text limit, the next check
    // would say nothing about files.
    EXPECT_GT(ciphertext.size(), BitchatNoiseCipher::kMaxFramedCiphertext);
    EXPECT_TRUE(BitchatPrivatePacketBounds::admits(static_cast<int>(BitchatType::noiseEncrypted), ciphertext.size()));
    // The third argument is the file gate. It is passed by address, and a null there means that
    // files are not wanted.
    const auto event = channels.channel->receive(ciphertext, yes, &yes);
    ASSERT_TRUE(event && event->file);
    EXPECT_EQ(event->file->packet.content().size(), voice.size());
}

TEST(BitchatPrivatePacketBoundsTest, TheHandshakeBoundIsTheNoisePeersLongestMessage) {
    // The two constants live in different classes. If one moved alone, the packet bound and the
    // longest handshake message would disagree.
    EXPECT_EQ(BitchatPrivatePacketBounds::kHandshakeMax, BitchatNoisePeer::kLongestHandshakeMessage);
}

TEST(BitchatPrivatePacketTest, AcceptsOnlyNoisePacketsAddressedToThePersonaFromAnotherPeer) {
    const Bytes own(8, 2);
    const Bytes other(8, 1);
    const Bytes broadcast(8, 0xFF);
    struct Case {
        const char* name;
        BitchatType type;
        std::size_t payload;
        Bytes sender;
        std::optional<Bytes> recipient;
        bool accepted;
    };
    const Case cases[] = {
        {"handshake to us", BitchatType::noiseHandshake, 32, other, own, true},
        {"ciphertext to us", BitchatType::noiseEncrypted, 20, other, own, true},
        {"ciphertext of 19 bytes", BitchatType::noiseEncrypted, 19, other, own, false},
        {"handshake of 2049 bytes", BitchatType::noiseHandshake, 2049, other, own, false},
        {"for another peer", BitchatType::noiseEncrypted, 64, other, Bytes(8, 3), false},
        {"broadcast", BitchatType::noiseEncrypted, 64, other, broadcast, false},
        {"no recipient", BitchatType::noiseEncrypted, 64, other, std::nullopt, false},
        {"our own echo", BitchatType::noiseEncrypted, 64, own, own, false},
        {"a public message", BitchatType::message, 64, other, own, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = BitchatFrame::v1(Bytes(c.payload, 7), c.sender, 1'000, 7, static_cast<int>(c.type),
                                            BitchatFrame::V1Options{c.recipient});
        // Acceptance is asked of the decoded frame, so the sender, recipient and type have been
        // through the wire format first.
        const auto decoded = BitchatFrame::tryDecode(frame.bytes());
        ASSERT_TRUE(decoded);
        const auto packet = BitchatPrivatePacket::tryAccept(*decoded, own);
        // Stops here on a wrong answer; the fields below are compared just for packets that were
        // accepted.
        ASSERT_EQ(packet.has_value(), c.accepted);
        if (packet) {
            EXPECT_EQ(packet->type, static_cast<int>(c.type));
            EXPECT_EQ(packet->sender, c.sender);
            EXPECT_EQ(packet->payload, Bytes(c.payload, 7));
        }
    }
}

}  // namespace
}  // namespace ulvox::bitchat

/*
 * Checks how bytes are sealed into a Bitchat frame for one contact and which frames a receiver
 * takes. The path is seal, then BitchatFrame::tryDecode on the bytes, then
 * BitchatPrivateTunnelPacket::tryDecode with the receiver's own id and clock, and open last.
 * Decoding judges the outer form, such as size, time, TTL, flags and addresses, while open needs
 * the right keys, sender profile and route. That split lets ReceiveLimits work on zero-filled
 * payloads that were never sealed.
 */
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox::bitchat {
namespace {

using test::expectError;

// Peer ids on the Bitchat side are eight bytes. The two must differ, because a route from an id to
// itself is refused on both the sealing and the receiving side.
const Bytes kAnaBitchat{1, 1, 1, 1, 1, 1, 1, 1};
const Bytes kBenBitchat{2, 2, 2, 2, 2, 2, 2, 2};
// Counted in milliseconds: the limit of 120 seconds is tested as kNow plus or minus 120000.
constexpr std::int64_t kNow = 1'760'000'000'000;

PeerProfile tunnelProfileOf(const MeshIdentity& identity, const std::string& name) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

// Ana tunnels to Ben; Cleo is someone else Ben knows.
class BitchatPrivateTunnelPacketTest : public ::testing::Test {
protected:
    // The identities must stay declared above the profiles, since members are initialised in order
    // of declaration and each profile copies its id and public keys from an identity. GoogleTest
    // builds a new fixture for each test, so no keys are shared between tests.
    MeshIdentity ana = MeshIdentity::create();
    MeshIdentity ben = MeshIdentity::create();
    MeshIdentity cleo = MeshIdentity::create();
    PeerProfile anaProfile = tunnelProfileOf(ana, "Ana");
    PeerProfile benProfile = tunnelProfileOf(ben, "Ben");
    PeerProfile cleoProfile = tunnelProfileOf(cleo, "Cleo");
    // The alias has to pass seal's own check, which answers a lone "A" with a separate error.
    std::string alias = std::string(64, 'a');
    // Stands for a session that is still going. open asks it and gives nothing once it answers
    // false.
    std::function<bool()> live = [] { return true; };

    // Holds the route, keys and alias valid, so that a test varies just the inner bytes, the
    // sequence number or the time and a refusal can be traced to that one value.
    BitchatFrame sealToBen(ByteView inner, std::int64_t sequence = 5, std::int64_t time = kNow) const {
        return BitchatPrivateTunnelPacket::seal(sequence, kBenBitchat, ana, inner, benProfile, anaProfile, kAnaBitchat,
                                                time, alias);
    }

    // A frame of the tunnel's form around a payload of the given size.
    static BitchatFrame framed(std::size_t payloadSize, std::int64_t time = kNow, int ttl = 7,
                               Bytes recipient = kBenBitchat, Bytes sender = kAnaBitchat) {
        // The payload is all zeros, so its sequence number reads as 0 and there is nothing to
        // decrypt. That is enough for tryDecode, which looks at the form only. Type 17 and the
        // recipient option match what seal produces.
        BitchatFrame::V1Options options;
        options.recipient = std::move(recipient);
        return BitchatFrame::v1(Bytes(payloadSize, 0), sender, time, ttl, 17, options);
    }
};

TEST_F(BitchatPrivateTunnelPacketTest, SealedBytesOpenOnlyForTheirRouteAndContact) {
    const Bytes inner = toBytes("tunnelled hello");
    const BitchatFrame frame = sealToBen(inner, 77);
    EXPECT_EQ(frame.version(), 1);
    EXPECT_EQ(frame.type(), 17);
    EXPECT_EQ(frame.ttl(), 7);
    EXPECT_EQ(frame.flags(), kBitchatFlagRecipient);
    const auto decoded = BitchatFrame::tryDecode(frame.bytes());
    ASSERT_TRUE(decoded);
    // One second after sealing lies well within the 120 seconds of clock difference that are
    // allowed.
    const auto packet = BitchatPrivateTunnelPacket::tryDecode(*decoded, kBenBitchat, kNow + 1000);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->sequence(), 77u);
    // The binding joins sender id, recipient id, time and sequence number, with both ids in
    // Base64: eight bytes of 1 give AQEBAQEBAQE=. Changing its form would stop the two ends from
    // agreeing.
    EXPECT_EQ(packet->binding(), "bitchat/v1:AQEBAQEBAQE=:AgICAgICAgI=:1760000000000:77");
    EXPECT_EQ(packet->open(live, ben, anaProfile, ben.id()), inner);

    // Another sender profile, another addressee, a dead live check.
    EXPECT_FALSE(packet->open(live, ben, cleoProfile, ben.id()));
    EXPECT_FALSE(packet->open(live, ben, anaProfile, cleo.id()));
    EXPECT_FALSE(packet->open(live, cleo, anaProfile, cleo.id()));
    EXPECT_FALSE(packet->open([] { return false; }, ben, anaProfile, ben.id()));
    int asked = 0;
    // The check says yes the first time and no from the second call on. open must therefore ask
    // again after its first check, and must hold back the result if the session ended in between.
    EXPECT_FALSE(packet->open([&] { return ++asked < 2; }, ben, anaProfile, ben.id()));

    // The same sealed bytes under another sequence number are bound to
    // another route and do not open.
    Bytes moved(frame.bytes().begin(), frame.bytes().end());
    // The first four payload bytes carry the sequence number. Flipping one bit in the fourth
    // changes it from 77 and leaves the sealed bytes alone, so the packet still decodes and only
    // open can notice.
    moved[frame.payloadStart() + 3] ^= 1;
    const auto other = BitchatPrivateTunnelPacket::tryDecode(*BitchatFrame::tryDecode(moved), kBenBitchat, kNow);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->open(live, ben, anaProfile, ben.id()));
}

TEST_F(BitchatPrivateTunnelPacketTest, SealRefusesBadRoutesAndIdentities) {
    const Bytes inner = toBytes("x");
    PeerProfile keyless = benProfile;
    // The profile keeps its id and name but has no public keys left to seal to.
    keyless.identity.reset();
    struct Case {
        std::string name;
        std::function<void()> seal;
        std::string message;
    };
    // The order of the checks shows in the messages. 23553 inner bytes fail the early bound on the
    // input, while 23552 pass it and fail later, when the finished frame proves too large.
    const std::vector<Case> cases{
        {"short sender",
         [&] {
             BitchatPrivateTunnelPacket::seal(1, kBenBitchat, ana, inner, benProfile, anaProfile, Bytes(7, 1), kNow,
                                              alias);
         },
         "Invalid private tunnel route"},
        {"equal ids",
         [&] {
             BitchatPrivateTunnelPacket::seal(1, kAnaBitchat, ana, inner, benProfile, anaProfile, kAnaBitchat, kNow,
                                              alias);
         },
         "Invalid private tunnel route"},
        {"broadcast recipient",
         [&] {
             BitchatPrivateTunnelPacket::seal(1, Bytes(8, 0xFF), ana, inner, benProfile, anaProfile, kAnaBitchat, kNow,
                                              alias);
         },
         "Invalid private tunnel route"},
        {"negative time", [&] { sealToBen(inner, 1, -1); }, "Invalid private tunnel route"},
        {"negative sequence", [&] { sealToBen(inner, -1); }, "Invalid private tunnel route"},
        {"sequence 2^32 - 1", [&] { sealToBen(inner, 4294967295); }, "Invalid private tunnel route"},
        {"inner bytes over 23552", [&] { sealToBen(Bytes(23553, 0)); }, "Invalid private tunnel route"},
        {"alias",
         [&] {
             BitchatPrivateTunnelPacket::seal(1, kBenBitchat, ana, inner, benProfile, anaProfile, kAnaBitchat, kNow,
                                              "A");
         },
         "Invalid private discovery alias"},
        {"recipient without keys",
         [&] {
             BitchatPrivateTunnelPacket::seal(1, kBenBitchat, ana, inner, keyless, anaProfile, kAnaBitchat, kNow,
                                              alias);
         },
         "Missing private identity"},
        // Receivers drop a payload over 16448 bytes: the sender refuses it.
        {"inner bytes receivers would drop", [&] { sealToBen(Bytes(16384, 0)); }, "Private tunnel frame too large"},
        {"inner bytes at 23552", [&] { sealToBen(Bytes(23552, 0)); }, "Private tunnel frame too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(c.seal, c.message);
    }
    // The largest sequence number that seals, 2^32 - 2. One more is refused above, and a receiver
    // refuses it too.
    EXPECT_NO_THROW(sealToBen(inner, 4294967294));
}

TEST_F(BitchatPrivateTunnelPacketTest, EverySealedFrameIsOneReceiversAccept) {
    // The largest inner bytes that still seal, found by halving.
    std::size_t fits = 0;
    // The loop keeps one rule: fits has sealed, or is still 0, and refused is known not to seal.
    // It starts from 23553, which the test above shows refused, and the first middle is 11776.
    // Each round halves the gap until the two are neighbours, which takes at most 15 rounds.
    std::size_t refused = 23553;
    while (refused - fits > 1) {
        const std::size_t middle = (fits + refused) / 2;
        try {
            sealToBen(Bytes(middle, 3));
            fits = middle;
        } catch (const FormatError& error) {
            // Any other message would mean that the search had met a different limit and that fits
            // no longer marks the edge of the frame size.
            EXPECT_EQ(std::string(error.what()), "Private tunnel frame too large");
            refused = middle;
        }
    }
    const BitchatFrame largest = sealToBen(Bytes(fits, 3));
    // The sender's limit must not exceed the receiver's. Otherwise a frame would seal without
    // error and then be dropped on arrival.
    EXPECT_LE(largest.payloadSection().size(), BitchatPrivateTunnelPacket::kMaxPayload);
    const auto packet =
        BitchatPrivateTunnelPacket::tryDecode(*BitchatFrame::tryDecode(largest.bytes()), kBenBitchat, kNow);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->open(live, ben, anaProfile, ben.id()), Bytes(fits, 3));
}

TEST_F(BitchatPrivateTunnelPacketTest, ReceiveLimits) {
    // These options add the RSR flag to the recipient flag. A tunnel frame carries the recipient
    // flag alone.
    BitchatFrame::V1Options rsr;
    rsr.recipient = kBenBitchat;
    rsr.isRsr = true;
    struct Case {
        std::string name;
        BitchatFrame frame;
        bool accepted;
    };
    // Each limit is tested on both sides of its edge. The other values keep the defaults of
    // framed, so a refused row differs from an accepted one in one respect.
    const std::vector<Case> cases{
        {"payload 64", framed(64), true},
        {"payload 63", framed(63), false},
        {"payload 16448", framed(16448), true},
        {"payload 16449", framed(16449), false},
        {"120 s ahead", framed(64, kNow + 120000), true},
        {"120 s behind", framed(64, kNow - 120000), true},
        {"120.001 s ahead", framed(64, kNow + 120001), false},
        {"120.001 s behind", framed(64, kNow - 120001), false},
        {"TTL 1", framed(64, kNow, 1), true},
        {"TTL 0", framed(64, kNow, 0), false},
        {"TTL 8", framed(64, kNow, 8), false},
        {"to someone else", framed(64, kNow, 7, Bytes(8, 3)), false},
        {"from ourselves", framed(64, kNow, 7, kBenBitchat, kBenBitchat), false},
        {"broadcast", BitchatFrame::v1(Bytes(64, 0), kAnaBitchat, kNow, 7, 17), false},
        {"another flag", BitchatFrame::v1(Bytes(64, 0), kAnaBitchat, kNow, 7, 17, rsr), false},
        {"type 16", BitchatFrame::v1(Bytes(64, 0), kAnaBitchat, kNow, 7, 16, {kBenBitchat, false}), false},
        {"version 2", BitchatFrame::encryptedPrivateFile(Bytes(64, 0), kBenBitchat, kAnaBitchat, kNow), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BitchatPrivateTunnelPacket::tryDecode(c.frame, kBenBitchat, kNow).has_value(), c.accepted) << c.name;
    }
    // Padding counts towards the packet bound.
    const BitchatFrame small = framed(64);
    Bytes padded(small.bytes().begin(), small.bytes().end());
    // The payload is still an acceptable 64 bytes. Only the padding takes the frame one byte past
    // the bound, so checking the payload size alone would let it through.
    padded.resize(BitchatPrivateTunnelPacket::kMaxFrameBytes + 1, 1);
    EXPECT_FALSE(BitchatPrivateTunnelPacket::tryDecode(*BitchatFrame::tryDecode(padded), kBenBitchat, kNow));
    // A sequence number of 2^32 - 1 is none of ours.
    Bytes last(64, 0);
    // Four bytes of 0xFF make the sequence number 2^32 - 1, whatever the byte order.
    for (int i = 0; i < 4; ++i) last[static_cast<std::size_t>(i)] = 0xFF;
    const BitchatFrame highest = BitchatFrame::v1(last, kAnaBitchat, kNow, 7, 17, {kBenBitchat, false});
    EXPECT_FALSE(BitchatPrivateTunnelPacket::tryDecode(highest, kBenBitchat, kNow));
}

}  // namespace
}  // namespace ulvox::bitchat

/*
 * Checks that a signed, sealed packet opens for Ben when its sender, alias and binding fit, and
 * that altered or misdirected ones are refused. There are two routes: `seal` and `open`, where Ben
 * finds the sender through a contact lookup, and `sealForTunnel` and `openForTunnel`, where he
 * names the one sender he expects and both ends give the same binding string. The fixture holds
 * fresh identities and Ben's contact map, which a test may edit freely since GoogleTest builds a
 * new fixture per test. The error type tells the stage: `AuthenticationError` from the cipher,
 * `FormatError` with `kRefused` from the checks on sender, alias and addressee.
 */
#include "ulvox_protocol/private_sealed_packet.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"

namespace ulvox {
namespace {

using test::expectError;

// Unknown sender, missing keys, wrong alias and wrong addressee share this one text, so the
// message does not tell a caller which check failed.
const std::string kRefused = "Unconsented or unauthenticated private sender";

// Only public keys go into a profile; signing and opening take the `MeshIdentity` itself.
PeerProfile profileOf(const MeshIdentity& identity, const std::string& name) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

// An id can serve as an alias because it has the form sealing demands: 64 lower-case hex digits.
std::string aliasOf(const MeshIdentity& identity) { return identity.id(); }

// Ana sends to Ben; Cleo is another contact of Ben's.
class PrivateSealedPacketTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the identities must stay above the profiles, and
    // the profiles above the contact map that copies them.
    MeshIdentity ana = MeshIdentity::create();
    MeshIdentity ben = MeshIdentity::create();
    MeshIdentity cleo = MeshIdentity::create();
    MeshIdentity anaDiscovery = MeshIdentity::create();
    PeerProfile anaProfile = profileOf(ana, "Ana");
    PeerProfile benProfile = profileOf(ben, "Ben");
    PeerProfile cleoProfile = profileOf(cleo, "Cleo");
    std::map<std::string, PeerProfile> bensContacts{{ana.id(), anaProfile}, {cleo.id(), cleoProfile}};

    // The lookup reads `bensContacts` when it is called, so edits to the map made before `open`
    // count. It captures `this` and must not outlive the fixture; the profile it returns is a
    // copy.
    PrivateSealedPacket::ContactLookup bensLookup() const {
        return [this](const std::string& id) -> std::optional<PeerProfile> {
            const auto found = bensContacts.find(id);
            if (found == bensContacts.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST_F(PrivateSealedPacketTest, OpensASignedFrameFromAContact) {
    const Bytes payload = toBytes("hello Ben");
    const Bytes frame = PrivateSealedPacket::seal(ana, payload, benProfile, anaProfile, aliasOf(anaDiscovery));
    // The frame type can be read without any key, before the frame is opened.
    EXPECT_EQ(BinaryCodec::parse(frame).type, static_cast<int>(BinaryFrameType::signedSealed));
    const auto [opened, sender] =
        PrivateSealedPacket::open(bensLookup(), ben, frame, ben.id(), aliasOf(anaDiscovery));
    EXPECT_EQ(opened, payload);
    // The sender comes back as a whole profile, equal to the one in Ben's contacts, and not just
    // as an id.
    EXPECT_EQ(sender, anaProfile);
}

TEST_F(PrivateSealedPacketTest, OpenRefusesUnknownContactsOtherAliasesAndContactsWithoutKeys) {
    const Bytes frame = PrivateSealedPacket::seal(ana, toBytes("x"), benProfile, anaProfile, aliasOf(anaDiscovery));
    // The frame is intact and Ana is a contact; only the alias, taken from a fresh identity,
    // differs from the one she sealed with.
    expectError<FormatError>(
        [&] { PrivateSealedPacket::open(bensLookup(), ben, frame, ben.id(), aliasOf(MeshIdentity::create())); },
        kRefused);
    // This clears the keys in the map's copy only. `anaProfile` and the sealed frame are
    // unchanged, so the contact record alone causes the refusal.
    bensContacts[ana.id()].identity.reset();
    expectError<FormatError>(
        [&] { PrivateSealedPacket::open(bensLookup(), ben, frame, ben.id(), aliasOf(anaDiscovery)); }, kRefused);
    // With the entry gone the lookup returns `nullopt`, which ends in the same refusal as an entry
    // without keys.
    bensContacts.erase(ana.id());
    expectError<FormatError>(
        [&] { PrivateSealedPacket::open(bensLookup(), ben, frame, ben.id(), aliasOf(anaDiscovery)); }, kRefused);
}

TEST_F(PrivateSealedPacketTest, ProfilesWithoutKeysCannotSeal) {
    // The keyless profile stands first for the recipient and then for the sender, through both
    // sealing calls, since either set of keys may be the missing one.
    PeerProfile keyless = benProfile;
    keyless.identity.reset();
    const std::string alias = aliasOf(anaDiscovery);
    expectError<FormatError>([&] { PrivateSealedPacket::seal(ana, {}, keyless, anaProfile, alias); },
                             "Missing private identity");
    expectError<FormatError>([&] { PrivateSealedPacket::seal(ana, {}, anaProfile, keyless, alias); },
                             "Missing private identity");
    expectError<FormatError>([&] { PrivateSealedPacket::sealForTunnel("t", ana, {}, keyless, anaProfile, alias); },
                             "Missing private identity");
    expectError<FormatError>([&] { PrivateSealedPacket::sealForTunnel("t", ana, {}, benProfile, keyless, alias); },
                             "Missing private identity");
}

TEST_F(PrivateSealedPacketTest, TunnelPacketOpensOnlyUnderItsBinding) {
    const Bytes payload = toBytes("through the tunnel");
    const Bytes packet = PrivateSealedPacket::sealForTunnel("bitchat:route-1", ana, payload, benProfile, anaProfile,
                                                            aliasOf(anaDiscovery));
    EXPECT_EQ(PrivateSealedPacket::openForTunnel("bitchat:route-1", ben, anaProfile, packet, ben.id()), payload);
    // A wrong binding fails in the cipher, before any sender check could run, hence the other
    // error type. An empty binding gets no special treatment and fails the same way.
    test::expectError<AuthenticationError>(
        [&] { PrivateSealedPacket::openForTunnel("bitchat:route-2", ben, anaProfile, packet, ben.id()); },
        "Message authentication failed");
    test::expectError<AuthenticationError>(
        [&] { PrivateSealedPacket::openForTunnel("", ben, anaProfile, packet, ben.id()); },
        "Message authentication failed");
}

TEST_F(PrivateSealedPacketTest, TunnelRefusesEveryoneButTheExpectedContact) {
    // This packet is properly signed by Cleo and sealed for Ben under the right binding, so only
    // the comparison with the expected sender can refuse it.
    const Bytes fromCleo = PrivateSealedPacket::sealForTunnel("relay", cleo, toBytes("hi"), benProfile, cleoProfile,
                                                              aliasOf(anaDiscovery));
    // Cleo is a known contact of Ben's, but Ana is who this tunnel leads to.
    expectError<FormatError>(
        [&] { PrivateSealedPacket::openForTunnel("relay", ben, anaProfile, fromCleo, ben.id()); }, kRefused);

    // A stranger who claims Ana's profile cannot sign as Ana.
    const MeshIdentity stranger = MeshIdentity::create();
    // Sealing accepts a profile that does not belong to the signing identity, so the forged packet
    // does get built and the opening side has to refuse it.
    const Bytes forged = PrivateSealedPacket::sealForTunnel("relay", stranger, toBytes("hi"), benProfile, anaProfile,
                                                            aliasOf(anaDiscovery));
    expectError<FormatError>([&] { PrivateSealedPacket::openForTunnel("relay", ben, anaProfile, forged, ben.id()); },
                             kRefused);

    // Ana's profile on record with other keys than the ones she signed with.
    PeerProfile rekeyed = anaProfile;
    // Id and name still match Ana's here, which shows that they are not enough without the
    // matching keys.
    rekeyed.identity = MeshIdentity::create().publicKeys();
    const Bytes fromAna = PrivateSealedPacket::sealForTunnel("relay", ana, toBytes("hi"), benProfile, anaProfile,
                                                             aliasOf(anaDiscovery));
    expectError<FormatError>([&] { PrivateSealedPacket::openForTunnel("relay", ben, rekeyed, fromAna, ben.id()); },
                             kRefused);
    // Addressed to Ben, opened by someone who takes himself for another id.
    expectError<FormatError>(
        [&] { PrivateSealedPacket::openForTunnel("relay", ben, anaProfile, fromAna, cleo.id()); }, kRefused);
}

TEST_F(PrivateSealedPacketTest, TunnelAliasMustBeLowerCaseHex) {
    struct Case {
        const char* name;
        std::string alias;
    };
    std::string upper = aliasOf(anaDiscovery);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The length cases sit one digit either side of 64, and the `g` string has the right length,
    // so that it fails on its digits alone.
    const Case cases[] = {
        {"upper case", upper},
        {"63 digits", aliasOf(anaDiscovery).substr(1)},
        {"65 digits", aliasOf(anaDiscovery) + "0"},
        {"not hex", std::string(64, 'g')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(
            [&] { PrivateSealedPacket::sealForTunnel("t", ana, {}, benProfile, anaProfile, c.alias); },
            "Invalid private discovery alias");
    }
}

TEST_F(PrivateSealedPacketTest, TunnelPacketLengthBounds) {
    // One byte outside the range at both ends: 59 is just under the 60 bytes a packet adds to its
    // body, and 16445 just over 60 + 16384 = 16444. These sizes are refused as malformed, before
    // decryption.
    for (const std::size_t size : {std::size_t{0}, std::size_t{59}, std::size_t{16445}}) {
        SCOPED_TRACE(size);
        const Bytes packet(size, 1);
        expectError<FormatError>([&] { PrivateSealedPacket::openForTunnel("t", ben, anaProfile, packet, ben.id()); },
                                 "Invalid private tunnel ciphertext");
    }
    // The bounds themselves reach the cipher, which finds nothing authentic.
    for (const std::size_t size : {std::size_t{60}, std::size_t{16444}}) {
        Bytes packet = crypto::randomBytes(size);
        packet[31] &= 0x7f;  // a canonical curve point, so the cipher is what refuses it
        {
            SCOPED_TRACE(::testing::Message() << size);
            test::expectError<AuthenticationError>(
                [&] { PrivateSealedPacket::openForTunnel("t", ben, anaProfile, packet, ben.id()); },
                "Message authentication failed");
        }
    }
}

TEST_F(PrivateSealedPacketTest, TunnelPacketIsTheEphemeralKeyAndTheSealedBytes) {
    const Bytes packet = PrivateSealedPacket::sealForTunnel("t", ana, {}, benProfile, anaProfile, aliasOf(anaDiscovery));
    // The packet is split by hand: the first 32 bytes are the key, the rest the sealed data.
    // Opening them with the plain `SealedPayload` reader under the tunnel's context pins the
    // layout independently of `openForTunnel`.
    const ValueMap sealed{{"key", base64Encode(ByteView(packet).first(32))},
                          {"data", base64Encode(ByteView(packet).subspan(32))}};
    // An empty payload still carries the signed body around it: the packet
    // is 60 bytes longer than that body, never 60 bytes in all.
    const Bytes inner = SealedPayload::openBytes(ben, sealed, SignedSealedPayload::tunnel("t").sealingContext());
    EXPECT_EQ(packet.size(), 60 + inner.size());
    EXPECT_GT(packet.size(), 60u);
}

TEST_F(PrivateSealedPacketTest, OversizedTunnelPayloadIsRefusedBySealing) {
    // The signed body may take at most 16384 bytes. A payload of that size fills it alone, and the
    // data signed around it pushes the body over the limit.
    const Bytes payload(16384, 7);
    expectError<ArgumentError>(
        [&] { PrivateSealedPacket::sealForTunnel("t", ana, payload, benProfile, anaProfile, aliasOf(anaDiscovery)); },
        "Sealed packet too large");
}

TEST_F(PrivateSealedPacketTest, EveryFlippedBitOfATunnelPacketIsRefused) {
    const Bytes packet =
        PrivateSealedPacket::sealForTunnel("t", ana, toBytes("abc"), benProfile, anaProfile, aliasOf(anaDiscovery));
    // Which stage refuses depends on where the bit lies, in the key or in the sealed bytes, so the
    // test asks only for the common base `Error`.
    for (std::size_t bit = 0; bit < packet.size() * 8; ++bit) {
        EXPECT_THROW(PrivateSealedPacket::openForTunnel("t", ben, anaProfile, test::flipBit(packet, bit), ben.id()),
                     Error)
            << "bit " << bit;
    }
}

}  // namespace
}  // namespace ulvox

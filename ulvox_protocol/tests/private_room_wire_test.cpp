// Private room invitations, memberships, packets and key updates: each
// made and read back, every other encoding of the same data refused, and
// the revision rules that keep a removed member out.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/rooms/private_room_invitation.h"
#include "ulvox_protocol/rooms/private_room_packet.h"
#include "ulvox_protocol/sealed_payload.h"

namespace ulvox::rooms {
namespace {

using test::expectError;

// Identifiers are 24 characters of base64, which decode to 18 bytes without padding. The field
// tests use "short" and "abc" as identifiers of the wrong length.
const std::string kRoom = "AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kTextId = "tttttttttttttttttttttttt";

// Room secrets are 32 bytes. The fill byte gives each revision its own secret, which the successor
// rule demands; fill 0 gives the all-zero secret that issue() refuses.
Bytes secretOf(std::uint8_t fill) { return Bytes(32, fill); }

// Cuts the prefix off by length alone and does not check that it is there, so pass only links that
// issue() made.
std::string base64UrlOf(std::string_view link) { return std::string(link.substr(kRoomLinkPrefix.size())); }

// Three fresh identities and two consecutive revisions of one room, issued by the same owner under
// different secrets. Keys are new in each test, so links and signatures differ from run to run and
// no test may compare them with fixed bytes.
struct Room {
    MeshIdentity owner = MeshIdentity::create();
    MeshIdentity member = MeshIdentity::create();
    MeshIdentity other = MeshIdentity::create();
    // The initializers run in the order of declaration, so owner has to stay above both
    // invitations that it signs.
    PrivateRoomInvitation first = PrivateRoomInvitation::issue(owner, secretOf(1), 1, kRoom, "Garden");
    PrivateRoomInvitation second = PrivateRoomInvitation::issue(owner, secretOf(2), 2, kRoom, "Garden");

    // Runs both halves of joining: the member makes a request for the invitation, then the owner
    // certifies it. The invitation must be one that owner issued, because certify refuses any
    // other signer.
    PrivateRoomMembership certificate(const PrivateRoomInvitation& invitation, const MeshIdentity& who,
                                      const std::string& name = "Bea") const {
        return PrivateRoomMembership::request(invitation, who, name).certify(owner, invitation);
    }
};

TEST(PrivateRoomInvitationTest, IssuedLinkOpensToTheSameInvitation) {
    Room room;
    EXPECT_TRUE(PrivateRoomInvitation::recognizes(room.first.link()));
    const auto opened = PrivateRoomInvitation::open(room.first.link());
    // Equality covers the whole invitation; the lines after it check the single fields, so a
    // mistake in the comparison itself would still show.
    EXPECT_EQ(opened, room.first);
    EXPECT_EQ(opened.name(), "Garden");
    EXPECT_EQ(opened.room(), kRoom);
    EXPECT_EQ(opened.revision(), 1);
    EXPECT_TRUE(sameBytes(opened.ownerKey(), identityKey(room.owner, "signing")));
    EXPECT_FALSE(PrivateRoomInvitation::recognizes("ulvoxen:group/x"));
}

TEST(PrivateRoomInvitationTest, MaximumLinkIsExaminedAndOneMoreCharacterRefusedBeforeDecoding) {
    EXPECT_EQ(PrivateRoomInvitation::maxLinkLength(), 601u);
    std::string euro;
    // The euro sign takes three bytes in UTF-8, so the name has 80 characters but 240 bytes. It is
    // accepted because the name limit counts characters, not bytes.
    for (int i = 0; i < 80; ++i) euro += "\xE2\x82\xAC";
    Room room;
    // The highest revision, 2^53 - 1, takes the longest CBOR integer form, nine bytes. Together
    // with the 240-byte name it brings the link to exactly the maximum length.
    const auto largest =
        PrivateRoomInvitation::issue(room.owner, secretOf(7), kMaxRoomRevision, kRoom, euro);
    ASSERT_EQ(largest.link().size(), 601u);
    EXPECT_EQ(PrivateRoomInvitation::open(largest.link()), largest);
    // 601 characters that are not base64 reach the decoder; 602 never do.
    const std::string examined = std::string(kRoomLinkPrefix) + std::string(601 - kRoomLinkPrefix.size(), '!');
    expectError<FormatError>([&] { PrivateRoomInvitation::open(examined); }, "Invalid base64");
    expectError<FormatError>([&] { PrivateRoomInvitation::open(examined + "!"); }, kInvalidRoomLink);
}

TEST(PrivateRoomInvitationTest, OtherEncodingsOfTheSameDataAreRefused) {
    Room room;
    // A name whose sealed form needs padding, so the unpadded text differs.
    std::string name = "Garden";
    // Base64 needs padding unless the byte count is a multiple of 3. One more "s" makes the sealed
    // form one byte longer, so a count of 180 would become 181 and leave a remainder of 1; a
    // single round is enough.
    while (base64Decode(base64UrlOf(PrivateRoomInvitation::issue(room.owner, secretOf(1), 1, kRoom, name).link()))
                   .size() %
               3 ==
           0)
        name += "s";
    room.first = PrivateRoomInvitation::issue(room.owner, secretOf(1), 1, kRoom, name);
    const Bytes sealed = base64Decode(base64UrlOf(room.first.link()));
    std::string unpadded = std::string(kRoomLinkPrefix) + base64UrlEncode(sealed, false);
    std::string standard = std::string(kRoomLinkPrefix) + base64Encode(sealed);
    // Guards the next check: without padding both texts would be equal, and the link that is meant
    // to be refused would be a good one.
    ASSERT_NE(unpadded, room.first.link());
    EXPECT_TRUE(test::errorOf<FormatError>([&] { PrivateRoomInvitation::open(unpadded); }).has_value());
    // The standard alphabet writes "+" and "/" where base64url writes "-"
    // and "_"; a link without either reads the same in both.
    if (standard != room.first.link())
        expectError<FormatError>([&] { PrivateRoomInvitation::open(standard); }, kInvalidRoomLink);
    // A non-canonical CBOR head (a one-byte length written in two bytes) is
    // refused by the decoder before any of the link's own checks.
    Bytes longHead = sealed;
    // 0x82 opens a CBOR list of two items, the body and its signature. 0x58 opens a byte string
    // whose length follows in one byte.
    ASSERT_EQ(longHead[0], 0x82);
    ASSERT_EQ(longHead[1], 0x58) << "a body of 24 to 255 bytes has a one-byte length";
    // 0x59 announces a two-byte length, and the inserted zero becomes its high byte, so the value
    // stays the same: the head 58 c8 for 200 bytes turns into 59 00 c8.
    longHead[1] = 0x59;
    longHead.insert(longHead.begin() + 2, 0x00);
    EXPECT_TRUE(test::errorOf<FormatError>([&] {
                    PrivateRoomInvitation::open(std::string(kRoomLinkPrefix) + base64UrlEncode(longHead, true));
                }).has_value());
    // The encoding is canonical and the list has two items, but they are integers where byte
    // strings belong. The refusal therefore comes from the link's own checks and not from the
    // decoder.
    const std::string wrongType = std::string(kRoomLinkPrefix) +
                                  base64UrlEncode(CanonicalCbor::encode(Value(Value::List{Value(1), Value(2)})), true);
    expectError<FormatError>([&] { PrivateRoomInvitation::open(wrongType); }, kInvalidRoomLink);
    expectError<FormatError>([&] { PrivateRoomInvitation::open("ulvoxen:rooms/x"); }, kInvalidRoomLink);
}

TEST(PrivateRoomInvitationTest, FieldRulesRefuseWhenIssued) {
    Room room;
    // A bad room identifier has a message of its own; the rules in the table below share
    // kInvalidRoomInvitation.
    expectError<FormatError>([&] { PrivateRoomInvitation::issue(room.owner, secretOf(1), 1, "short", "x"); },
                             kInvalidRoomIdentifier);
    const struct {
        const char* what;
        Bytes secret;
        std::int64_t revision;
        std::string name;
    } cases[] = {
        {"only spaces", secretOf(1), 1, "   "},
        {"control characters", secretOf(1), 1, "\x01\x02"},
        {"81 characters", secretOf(1), 1, std::string(81, 'a')},
        {"zero secret", secretOf(0), 1, "Garden"},
        {"short secret", Bytes(31, 1), 1, "Garden"},
        {"revision 0", secretOf(1), 0, "Garden"},
        {"revision past 2^53 - 1", secretOf(1), kMaxRoomRevision + 1, "Garden"},
    };
    for (const auto& rule : cases) {
        // The cases expect the same message, so the trace is what names the one that failed.
        SCOPED_TRACE(rule.what);
        expectError<FormatError>(
            [&] { PrivateRoomInvitation::issue(room.owner, rule.secret, rule.revision, kRoom, rule.name); },
            kInvalidRoomInvitation);
    }
    // The accepted side of the name limit: 80 characters pass where 81 were refused above.
    EXPECT_EQ(PrivateRoomInvitation::issue(room.owner, secretOf(1), 1, kRoom, std::string(80, 'a')).name().size(),
              80u);
}

TEST(PrivateRoomInvitationTest, ForgedAndFlippedLinksAreRefused) {
    Room room;
    // The body signed by another key than the one it names.
    const Bytes sealed = base64Decode(base64UrlOf(room.first.link()));
    // A sealed link is a list of the encoded body and the signature over those bytes. Taking it
    // apart lets the test change one part and keep the other.
    const Value pair = CanonicalCbor::decode(sealed);
    const Bytes body = pair.asList()[0].asBytes();
    // The signature is a genuine one over these very bytes, but by a key other than the owner key
    // in the body. signBytes returns base64 text, hence the decoding to raw bytes.
    const Bytes forged = CanonicalCbor::encode(
        Value(Value::List{Value(body), Value(base64Decode(room.other.signBytes(body)))}));
    expectError<FormatError>(
        [&] { PrivateRoomInvitation::open(std::string(kRoomLinkPrefix) + base64UrlEncode(forged, true)); },
        kInvalidRoomLink);
    // A zero owner key breaks a field rule.
    Value fields = CanonicalCbor::decode(body);
    Value::List items = fields.asList();
    // Item 5 of the body is the owner's signing key.
    items[5] = Value(Bytes(32, 0));
    const Bytes zeroBody = CanonicalCbor::encode(Value(items));
    // The changed body is signed again by the owner. The expected message is the one for broken
    // field rules, not the one for a wrong signature, so the fields have to be checked before the
    // signature.
    const Bytes zeroSealed =
        CanonicalCbor::encode(Value(Value::List{Value(zeroBody), Value(base64Decode(room.owner.signBytes(zeroBody)))}));
    expectError<FormatError>(
        [&] { PrivateRoomInvitation::open(std::string(kRoomLinkPrefix) + base64UrlEncode(zeroSealed, true)); },
        kInvalidRoomInvitation);
}

TEST(PrivateRoomInvitationTest, SuccessorRules) {
    Room room;
    // Each of these four breaks one condition for following room.first: a new secret, a revision
    // exactly one higher, the same owner, the same room. A repeated secret matters because packet
    // keys are derived from it, the room and the revision; whoever held the old secret could work
    // out the new key.
    const auto sameSecret = PrivateRoomInvitation::issue(room.owner, secretOf(1), 2, kRoom, "Garden");
    const auto third = PrivateRoomInvitation::issue(room.owner, secretOf(3), 3, kRoom, "Garden");
    const auto otherOwner = PrivateRoomInvitation::issue(room.other, secretOf(2), 2, kRoom, "Garden");
    const auto otherRoom =
        PrivateRoomInvitation::issue(room.owner, secretOf(2), 2, "BBBBBBBBBBBBBBBBBBBBBBBB", "Garden");
    EXPECT_TRUE(room.first.isPreviousRevisionOf(room.second));
    // The relation has a direction: revision 2 does not come before revision 1.
    EXPECT_FALSE(room.second.isPreviousRevisionOf(room.first));
    EXPECT_FALSE(room.first.isPreviousRevisionOf(sameSecret));
    EXPECT_FALSE(room.first.isPreviousRevisionOf(third));
    EXPECT_FALSE(room.first.isPreviousRevisionOf(otherOwner));
    EXPECT_FALSE(room.first.isPreviousRevisionOf(otherRoom));
}

TEST(PrivateRoomMembershipTest, RequestCertifyAndOpenBack) {
    Room room;
    const auto request = PrivateRoomMembership::request(room.first, room.member, "  Bea  ");
    // The name is trimmed when the request is made, so the signed bytes already hold "Bea".
    EXPECT_EQ(request.name(), "Bea");
    EXPECT_FALSE(request.certified());
    EXPECT_EQ(request.room(), kRoom);
    EXPECT_EQ(PrivateRoomMembership::openRequest(room.first, request.bytes()), request);
    const auto certificate = request.certify(room.owner, room.first);
    EXPECT_TRUE(certificate.certified());
    // Certifying keeps the member's signing key; that key is what links the certificate to the
    // request.
    EXPECT_EQ(certificate.signing(), request.signing());
    EXPECT_EQ(PrivateRoomMembership::openCertificate(room.first, certificate.bytes()), certificate);
    EXPECT_TRUE(certificate.authorizes(room.first, request.signing()));
    EXPECT_FALSE(request.authorizes(room.first, request.signing())) << "a request authorizes nobody";
    // authorizes takes the signing key as base64 text and accepts only the key that the
    // certificate names.
    EXPECT_FALSE(certificate.authorizes(room.first, base64Encode(identityKey(room.other, "signing"))));
}

TEST(PrivateRoomMembershipTest, SwappedLabelsAndOtherRevisionsAreRefused) {
    Room room;
    const auto request = PrivateRoomMembership::request(room.first, room.member, "Bea");
    const auto certificate = request.certify(room.owner, room.first);
    // Request and certificate are both genuine here. Each must open only through its own function,
    // or a member could present a bare request as the owner's certificate.
    expectError<FormatError>([&] { PrivateRoomMembership::openRequest(room.first, certificate.bytes()); },
                             kInvalidRoomMembership);
    expectError<FormatError>([&] { PrivateRoomMembership::openCertificate(room.first, request.bytes()); },
                             kInvalidRoomMembership);
    // A revision-1 certificate does not belong to revision 2.
    EXPECT_FALSE(certificate.belongsTo(room.second));
    // authorizes depends on the revision as well: the member's own key does not help under an
    // invitation that the certificate was not made for.
    EXPECT_FALSE(certificate.authorizes(room.second, certificate.signing()));
    expectError<FormatError>([&] { PrivateRoomMembership::openCertificate(room.second, certificate.bytes()); },
                             kInvalidRoomMembership);
    // A certificate signed by a member instead of the owner.
    expectError<FormatError>([&] { request.certify(room.member, room.first); }, kWrongRoomRequest);
    // A certificate cannot be certified a second time, and in the next check a request cannot be
    // certified under an invitation other than its own. Both give the same message as the wrong
    // signer above.
    expectError<FormatError>([&] { certificate.certify(room.owner, room.first); }, kWrongRoomRequest);
    expectError<FormatError>([&] { request.certify(room.owner, room.second); }, kWrongRoomRequest);
    // A flipped byte of the signature.
    Bytes flipped = certificate.bytes();
    // The last byte lies inside the signature, so flipping one bit leaves the CBOR readable and
    // the refusal has to come from the signature check.
    flipped.back() ^= 1;
    expectError<FormatError>([&] { PrivateRoomMembership::openCertificate(room.first, flipped); },
                             kInvalidRoomMembership);
}

TEST(PrivateRoomMembershipTest, ZeroKeysAndBadNamesAreRefused) {
    Room room;
    const auto request = PrivateRoomMembership::request(room.first, room.member, "Bea");
    const Value pair = CanonicalCbor::decode(request.bytes());
    // Items 4 and 5 are the member's public keys. The body is decoded afresh in each round, so
    // only one of them is zero at a time.
    for (const std::size_t field : {4u, 5u}) {
        Value::List items = CanonicalCbor::decode(pair.asList()[0].asBytes()).asList();
        items[field] = Value(Bytes(32, 0));
        const Bytes body = CanonicalCbor::encode(Value(items));
        // Signing the changed body again keeps the signature from being the reason. The expected
        // kInvalidRoomMember is the message for field rules; a wrong signature would give
        // kInvalidRoomMembership.
        const Bytes wire =
            CanonicalCbor::encode(Value(Value::List{Value(body), Value(base64Decode(room.member.signBytes(body)))}));
        expectError<FormatError>([&] { PrivateRoomMembership::openRequest(room.first, wire); }, kInvalidRoomMember);
    }
    // Spaces and tabs are trimmed away, which leaves an empty name. The next check is one
    // character past the limit of 80.
    expectError<FormatError>([&] { PrivateRoomMembership::request(room.first, room.member, " \t "); },
                             kInvalidRoomMember);
    expectError<FormatError>([&] { PrivateRoomMembership::request(room.first, room.member, std::string(81, 'b')); },
                             kInvalidRoomMember);
}

TEST(PrivateRoomMembershipTest, RenewOnlyTowardsTheNextRevisionByTheOwner) {
    Room room;
    const auto certificate = room.certificate(room.first, room.member);
    // renew takes the revision that the certificate belongs to and the one that follows it. The
    // result names the same member key under the new revision, so the member does not have to ask
    // again.
    const auto renewed = certificate.renew(room.owner, room.first, room.second);
    EXPECT_EQ(renewed.revision(), 2);
    EXPECT_TRUE(renewed.authorizes(room.second, certificate.signing()));
    const auto third = PrivateRoomInvitation::issue(room.owner, secretOf(3), 3, kRoom, "Garden");
    const auto request = PrivateRoomMembership::request(room.first, room.member, "Bea");
    // Each of the four refusals breaks one condition: revision 3 does not directly follow 1, the
    // signer is not the owner, a request was never certified, and the renewed certificate already
    // belongs to revision 2 and not to the current revision given.
    expectError<FormatError>([&] { certificate.renew(room.owner, room.first, third); }, kCannotRenewMembership);
    expectError<FormatError>([&] { certificate.renew(room.member, room.first, room.second); },
                             kCannotRenewMembership);
    expectError<FormatError>([&] { request.renew(room.owner, room.first, room.second); }, kCannotRenewMembership);
    expectError<FormatError>([&] { renewed.renew(room.owner, room.first, room.second); }, kCannotRenewMembership);
}

TEST(PrivateRoomPacketTest, TextsAndMembershipFramesOpen) {
    Room room;
    const auto cipher = PrivateRoomCipher::fromInvitation(room.first);
    const auto certificate = room.certificate(room.first, room.member);
    const auto sealed = cipher.sealText(certificate, room.member, kTextId, 1, "hello there");
    // Going through the bytes and parse makes this the path of a received packet, not just of the
    // object that sealText returned.
    const auto event = cipher.open(PrivateRoomPacket::parse(sealed.packet.bytes()));
    const auto* text = std::get_if<PrivateRoomText>(&event);
    // ASSERT and not EXPECT, because the pointer is dereferenced below and is null when the event
    // is of another kind.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->id, kTextId);
    EXPECT_EQ(text->text, "hello there");
    EXPECT_EQ(text->sequence, 1);
    EXPECT_EQ(text->author(), certificate.signing());

    // A join request travels like a certificate; only the flag differs.
    const auto request = PrivateRoomMembership::request(room.first, room.other, "Cy");
    for (const auto& membership : {request, certificate}) {
        // The cipher seals requests and certificates alike, and both open as a membership change.
        // A receiver has to look at certified() before giving the sender any rights.
        const auto frame = cipher.open(cipher.sealMembership(membership));
        const auto* change = std::get_if<PrivateRoomMembershipChange>(&frame);
        ASSERT_NE(change, nullptr);
        EXPECT_EQ(change->membership, membership);
    }
    // A cipher seals only memberships of its own revision; this certificate is for revision 2 and
    // the cipher for revision 1.
    expectError<FormatError>(
        [&] { cipher.sealMembership(room.certificate(room.second, room.member)); }, kWrongRoomMembership);
    EXPECT_EQ(cipher.tag().size(), 32u);
    // The tag differs between revisions and travels unencrypted in the packet, so a receiver can
    // tell which revision a packet belongs to before decrypting it.
    EXPECT_NE(PrivateRoomCipher::fromInvitation(room.second).tag(), cipher.tag());
}

TEST(PrivateRoomPacketTest, RevisionOnePacketUnderRevisionTwoFailsUndecrypted) {
    Room room;
    const auto first = PrivateRoomCipher::fromInvitation(room.first);
    const auto second = PrivateRoomCipher::fromInvitation(room.second);
    const auto packet = first.sealText(room.certificate(room.first, room.member), room.member, kTextId, 1, "hi").packet;
    // The message tells the order of the checks: the packet is refused by its tag. Had decryption
    // been tried with the wrong key, kInvalidRoomCiphertext would come out.
    expectError<FormatError>([&] { second.open(packet); }, kWrongRoomRevision);
}

TEST(PrivateRoomPacketTest, EveryFlippedByteOfCiphertextOrTagFailsAuthentication) {
    Room room;
    const auto cipher = PrivateRoomCipher::fromInvitation(room.first);
    const auto packet = cipher.sealText(room.certificate(room.first, room.member), room.member, kTextId, 1, "hi").packet;
    const Bytes& bytes = packet.bytes();
    // The ciphertext and the tag are the packet's last bytes.
    const std::size_t covered = packet.ciphertext().size() + 16;
    for (std::size_t at = bytes.size() - covered; at < bytes.size(); ++at) {
        // The 16-byte tag has a one-byte head just before it, 17 bytes from the end. Flipped, 0x50
        // would become 0x51 and announce 17 bytes where only 16 are left, so parsing would fail
        // and not authentication.
        if (at == bytes.size() - 17) continue;  // the authentication tag's CBOR head
        // A fresh copy in each round keeps the packet to a single changed bit.
        Bytes flipped = bytes;
        flipped[at] ^= 0x01;
        const auto parsed = test::errorOf<FormatError>([&] {
            const auto again = PrivateRoomPacket::parse(flipped);
            cipher.open(again);
        });
        ASSERT_TRUE(parsed.has_value()) << at;
        EXPECT_EQ(*parsed, kInvalidRoomCiphertext) << at;
    }
}

TEST(PrivateRoomPacketTest, TextLimits) {
    Room room;
    const auto cipher = PrivateRoomCipher::fromInvitation(room.first);
    const auto certificate = room.certificate(room.first, room.member);
    // The text limit is 2048 bytes of UTF-8, unlike the name limit, which counts characters.
    EXPECT_NO_THROW(cipher.sealText(certificate, room.member, kTextId, 1, std::string(2048, 'a')));
    std::string threeByte;
    // 683 characters of three bytes are 2049 bytes, one too many, while the 682 below are 2046 and
    // fit.
    for (int i = 0; i < 683; ++i) threeByte += "\xE2\x82\xAC";
    std::string fits;
    for (int i = 0; i < 682; ++i) fits += "\xE2\x82\xAC";
    EXPECT_NO_THROW(cipher.sealText(certificate, room.member, kTextId, 1, fits));
    const struct {
        const char* what;
        std::string id;
        std::int64_t sequence;
        std::string message;
    } refused[] = {
        {"2049 ASCII", kTextId, 1, std::string(2049, 'a')},
        {"683 three-byte characters", kTextId, 1, threeByte},
        {"only spaces", kTextId, 1, "   \n "},
        {"empty", kTextId, 1, ""},
        {"short identifier", "abc", 1, "hi"},
        {"sequence 0", kTextId, 0, "hi"},
        {"sequence past 2^53 - 1", kTextId, kMaxRoomRevision + 1, "hi"},
    };
    // The last four columns are the arguments that vary; the certificate and the identity are good
    // in each case, so the text rules alone decide.
    for (const auto& rule : refused) {
        SCOPED_TRACE(rule.what);
        expectError<FormatError>([&] { cipher.sealText(certificate, room.member, rule.id, rule.sequence, rule.message); },
                                 kInvalidRoomText);
    }
    // No certificate of this revision for the own key.
    expectError<FormatError>(
        [&] { cipher.sealText(PrivateRoomMembership::request(room.first, room.member, "Bea"), room.member, kTextId, 1, "hi"); },
        kRoomMembershipRequired);
    // The certificate fits the revision but names the member's key, while another identity is to
    // sign. In the check before, the key is right but the owner has not certified it.
    expectError<FormatError>([&] { cipher.sealText(certificate, room.other, kTextId, 1, "hi"); },
                             kRoomMembershipRequired);
}

TEST(PrivateRoomPacketTest, TextCarryingPreviousRevisionCertificateIsRefused) {
    Room room;
    const auto second = PrivateRoomCipher::fromInvitation(room.second);
    const auto oldCertificate = room.certificate(room.first, room.member);
    // Build the body by hand: sealText would refuse the stale certificate.
    const Bytes author = identityKey(room.member, "signing");
    // The body lists its label, room, revision, text identifier, sequence, author key, text and
    // certificate. All of it fits revision 2 except the certificate, which is for revision 1.
    const Bytes body = CanonicalCbor::encode(Value(Value::List{
        Value("ulvox/private-room/text/v1"), Value(Bytes(room.second.roomId().begin(), room.second.roomId().end())),
        Value(2), Value(base64Decode(kTextId)), Value(1), Value(author), Value("hi"), Value(oldCertificate.bytes())}));
    // The author signs the encoded body, and the signature goes inside the encrypted part, so it
    // can be checked only after decryption.
    const Bytes plaintext = CanonicalCbor::encode(
        Value(Value::List{Value(body), Value(base64Decode(room.member.signBytes(body)))}));
    // Seal it under revision 2 through a membership-shaped path: use the
    // cipher's own key by sealing through the public packet form.
    const Bytes nonce(24, 9);
    // The additional data and the salt below have to match byte for byte what the cipher uses, or
    // open would already fail at authentication and never reach the certificate.
    const Bytes aad = CanonicalCbor::encode(Value(Value::List{Value("ulvox/private-room/packet/v1"), Value(second.tag())}));
    const Bytes salt = CanonicalCbor::encode(Value(Value::List{
        Value("ulvox/private-room/packet/v1"), Value(Bytes(room.second.roomId().begin(), room.second.roomId().end())),
        Value(2)}));
    // The key comes from the room secret, salted with the room and the revision. The 32 bytes are
    // the key size of XChaCha20, whose nonce is the 24 bytes above.
    const SecretBytes key = crypto::hkdfSha256(room.second.secret(), salt, asBytes("encryption"), 32);
    const Bytes sealed = crypto::xchachaEncrypt(key.view(), nonce, plaintext, aad);
    // xchachaEncrypt returns the ciphertext with its 16-byte tag at the end, but the packet
    // carries them as two items. Of 316 sealed bytes, the first 300 are ciphertext and the last 16
    // the tag.
    const Bytes packet = CanonicalCbor::encode(Value(Value::List{
        Value(1), Value(second.tag()), Value(nonce), Value(Bytes(sealed.begin(), sealed.end() - 16)),
        Value(Bytes(sealed.end() - 16, sealed.end()))}));
    // The membership message proves that decryption worked and that the stale certificate was the
    // reason.
    expectError<FormatError>([&] { second.open(PrivateRoomPacket::parse(packet)); }, kInvalidRoomMembership);
}

TEST(PrivateRoomPacketTest, ParseRefusals) {
    // One byte past the limit of 16384, which has a message of its own.
    expectError<FormatError>([] { PrivateRoomPacket::parse(Bytes(16385, 0)); }, kRoomPacketTooLarge);
    // Fields of the right sizes, from which the cases below depart in one point each, or in the
    // whole shape for the map.
    const Bytes tag(32, 1), nonce(24, 2), tagBytes(16, 3);
    const struct {
        const char* what;
        Value value;
    } cases[] = {
        {"version 2", Value(Value::List{Value(2), Value(tag), Value(nonce), Value(Bytes{1}), Value(tagBytes)})},
        {"empty ciphertext", Value(Value::List{Value(1), Value(tag), Value(nonce), Value(Bytes{}), Value(tagBytes)})},
        {"short tag", Value(Value::List{Value(1), Value(Bytes(31, 1)), Value(nonce), Value(Bytes{1}), Value(tagBytes)})},
        {"four items", Value(Value::List{Value(1), Value(tag), Value(nonce), Value(Bytes{1})})},
        {"a map", Value(ValueMap{{"a", 1}})},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        expectError<FormatError>([&] { PrivateRoomPacket::parse(CanonicalCbor::encode(entry.value)); },
                                 kInvalidRoomPacket);
    }
    // 0xff is the CBOR break code and cannot start an item. The decoder's failure has to come out
    // as the packet's own message.
    expectError<FormatError>([] { PrivateRoomPacket::parse(Bytes{0xff, 0x00}); }, kInvalidRoomPacket);
}

TEST(PrivateRoomKeyUpdateTest, MemberOpensTheNextRevision) {
    Room room;
    const auto certificate = room.certificate(room.first, room.member);
    // issue addresses one member: it seals the next invitation and the renewed certificate to the
    // keys in the certificate given. A room with several members needs one update for each, and a
    // removed member simply gets none.
    const auto issued = PrivateRoomKeyUpdate::issue(room.owner, room.first, room.second, certificate);
    const auto parsed = PrivateRoomKeyUpdate::parse(issued.packet.bytes());
    const auto firstCipher = PrivateRoomCipher::fromInvitation(room.first);
    EXPECT_TRUE(parsed.targets(firstCipher, certificate));
    // The target is made from the current revision's tag and the member's signing key, so the
    // cipher of revision 2 does not match an update that starts from revision 1.
    EXPECT_FALSE(parsed.targets(PrivateRoomCipher::fromInvitation(room.second), certificate));
    // The member opens the update with what it already holds: the old invitation, its own identity
    // and its old certificate.
    const auto opened = parsed.open(room.first, room.member, certificate);
    EXPECT_EQ(opened.invitation, room.second);
    EXPECT_EQ(opened.membership, issued.membership);
    EXPECT_TRUE(opened.membership.authorizes(room.second, certificate.signing()));
}

TEST(PrivateRoomKeyUpdateTest, UpdateForAIsNotForB) {
    Room room;
    const auto forA = room.certificate(room.first, room.member);
    const auto forB = room.certificate(room.first, room.other, "Cy");
    const auto update = PrivateRoomKeyUpdate::issue(room.owner, room.first, room.second, forA).packet;
    // targets lets a device pass over updates for other members without unsealing them; open
    // refuses them as well, so skipping that question gains nothing.
    EXPECT_FALSE(update.targets(PrivateRoomCipher::fromInvitation(room.first), forB));
    expectError<FormatError>([&] { update.open(room.first, room.other, forB); }, kWrongKeyUpdate);
    // B's identity holding A's certificate is no better.
    expectError<FormatError>([&] { update.open(room.first, room.other, forA); }, kWrongKeyUpdate);
    // Signed by someone else than the owner.
    const Value pair = CanonicalCbor::decode(update.bytes());
    const Bytes body = pair.asList()[0].asBytes();
    // parse accepts the forged update because it has no invitation and so does not know the owner.
    // The signature is checked in open, against the owner key of the current invitation.
    const auto forged = PrivateRoomKeyUpdate::parse(CanonicalCbor::encode(
        Value(Value::List{Value(body), Value(base64Decode(room.member.signBytes(body)))})));
    expectError<FormatError>([&] { forged.open(room.first, room.member, forA); }, kWrongKeyUpdate);
}

TEST(PrivateRoomKeyUpdateTest, RevisionTwoAheadIsRefused) {
    Room room;
    const auto certificate = room.certificate(room.first, room.member);
    const auto third = PrivateRoomInvitation::issue(room.owner, secretOf(3), 3, kRoom, "Garden");
    // renew moves one revision at a time, so reaching revision 3 takes two calls.
    const auto renewed = certificate.renew(room.owner, room.first, room.second).renew(room.owner, room.second, third);
    // The owner's device would never issue it: seal n + 2 by hand.
    const auto cipher = PrivateRoomCipher::fromInvitation(room.first);
    const Bytes target = keyUpdateTarget(cipher.tag(), certificate.signingKey());
    const Bytes context = CanonicalCbor::encode(
        Value(Value::List{Value("ulvox/private-room/rotation/v1"), Value(cipher.tag()), Value(target)}));
    // The sealed content is the link of the new invitation and the member's certificate for it.
    // Both are genuine, which leaves the skipped revision as the only fault.
    const Bytes content = CanonicalCbor::encode(Value(Value::List{Value(third.link()), Value(renewed.bytes())}));
    // The context ties the sealed content to this tag and target. sealRoomKey returns its parts as
    // base64 text, so the body below decodes them to raw bytes.
    const ValueMap sealed = SealedPayload::sealRoomKey(certificate.publicKeys(), content, base64Encode(context));
    const Bytes bodyBytes = CanonicalCbor::encode(Value(Value::List{
        Value("ulvox/private-room/rotation/v1"), Value(cipher.tag()), Value(target),
        Value(base64Decode(sealed.get("key").asText())), Value(base64Decode(sealed.get("data").asText()))}));
    const auto update = PrivateRoomKeyUpdate::parse(CanonicalCbor::encode(
        Value(Value::List{Value(bodyBytes), Value(base64Decode(room.owner.signBytes(bodyBytes)))})));
    // The update is signed by the owner and meant for this member, so the message is not
    // kWrongKeyUpdate. What is refused is the step from revision 1 to 3.
    expectError<FormatError>([&] { update.open(room.first, room.member, certificate); }, kInvalidKeyUpdate);
}

TEST(PrivateRoomKeyUpdateTest, ParseRefusals) {
    expectError<FormatError>([] { PrivateRoomKeyUpdate::parse(Bytes(16385, 0)); }, kKeyUpdateTooLarge);
    const Bytes key(32, 1);
    // Wraps a body as parse expects it, beside 64 bytes that are no real signature. That is enough
    // here, since parse looks at the shape only.
    const auto wrap = [](const Value::List& body) {
        return CanonicalCbor::encode(
            Value(Value::List{Value(CanonicalCbor::encode(Value(body))), Value(Bytes(64, 5))}));
    };
    // The data item needs at least 29 bytes and may not reach 8193. The byte 0x1f in the last case
    // is not a valid CBOR head.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"short data", wrap({Value("ulvox/private-room/rotation/v1"), Value(key), Value(key), Value(key), Value(Bytes(28, 1))})},
        {"long data", wrap({Value("ulvox/private-room/rotation/v1"), Value(key), Value(key), Value(key), Value(Bytes(8193, 1))})},
        {"other label", wrap({Value("ulvox/private-room/rotation/v2"), Value(key), Value(key), Value(key), Value(Bytes(29, 1))})},
        {"short target", wrap({Value("ulvox/private-room/rotation/v1"), Value(key), Value(Bytes(31, 1)), Value(key), Value(Bytes(29, 1))})},
        {"not CBOR", Bytes{0x1f}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        expectError<FormatError>([&] { PrivateRoomKeyUpdate::parse(entry.bytes); }, kInvalidKeyUpdate);
    }
    // The same body with nothing wrong is accepted, which shows that the cases above fail by their
    // one changed item and not by the made-up signature.
    EXPECT_NO_THROW(PrivateRoomKeyUpdate::parse(
        wrap({Value("ulvox/private-room/rotation/v1"), Value(key), Value(key), Value(key), Value(Bytes(29, 1))})));
}

}  // namespace
}  // namespace ulvox::rooms

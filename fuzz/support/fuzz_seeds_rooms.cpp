// Seeds of the private room targets, all over the fixed room of
// fuzz_private_rooms.h. Packets are sealed here with a constant nonce
// (the cipher draws a fresh one) so that every run writes the same seeds.
#include "fuzz/support/fuzz_private_rooms.h"
#include "fuzz/support/fuzz_seed_builders.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::fuzz {

namespace {

// Seals plaintext in three steps: derive the key from the invitation, bind the tag as associated
// data, then lay out the packet list. The tag comes from the caller and is not checked against the
// invitation, so the two must belong to the same room state.
Bytes roomPacket(const rooms::PrivateRoomInvitation& invitation, const Bytes& tag, const Value& plaintext) {
    const ByteView roomId = invitation.roomId();
    // The salt carries room id and revision, so the same secret gives another key once either
    // changes.
    const Bytes salt = CanonicalCbor::encode(Value(Value::List{
        Value("ulvox/private-room/packet/v1"), Value(Bytes(roomId.begin(), roomId.end())), Value(invitation.revision())}));
    const SecretBytes key = crypto::hkdfSha256(invitation.secret(), salt, asBytes("encryption"), 32);
    // The tag travels unencrypted in the packet; as associated data it is still authenticated, and
    // a changed tag makes opening fail.
    const Bytes aad = CanonicalCbor::encode(Value(Value::List{Value("ulvox/private-room/packet/v1"), Value(tag)}));
    const Bytes nonce(24, 0x5a);
    const Bytes sealed = crypto::xchachaEncrypt(key.view(), nonce, CanonicalCbor::encode(plaintext), aad);
    // The cipher appends its 16-byte authenticator to the ciphertext, and the packet carries the
    // two as separate fields: 100 bytes of plaintext seal to 116, split into 100 and 16.
    return CanonicalCbor::encode(Value(Value::List{Value(1), Value(tag), Value(nonce),
                                                   Value(Bytes(sealed.begin(), sealed.end() - 16)),
                                                   Value(Bytes(sealed.end() - 16, sealed.end()))}));
}

}  // namespace

Seeds privateRoomLinkSeeds() {
    const auto& room = fuzzPrivateRoom();
    return {{"first", toBytes(room.first.link())}, {"second", toBytes(room.second.link())}};
}

Seeds privateRoomMembershipSeeds() {
    const auto& room = fuzzPrivateRoom();
    // The mode must match the kind of membership bytes behind it: 0 for the request, 1 for the
    // certificate.
    return {{"request", seedWithMode(0, room.request.bytes())},
            {"certificate", seedWithMode(1, room.certificate.bytes())}};
}

Seeds privateRoomPacketSeeds() {
    const auto& room = fuzzPrivateRoom();
    const Bytes author = rooms::identityKey(room.member, "signing");
    const ByteView roomId = room.first.roomId();
    // The author key and the member's certificate travel inside the signed body, so the signature
    // covers both.
    const Bytes body = CanonicalCbor::encode(Value(Value::List{
        Value("ulvox/private-room/text/v1"), Value(Bytes(roomId.begin(), roomId.end())), Value(1),
        Value(Bytes(18, 0x44)), Value(1), Value(author), Value("hello"), Value(room.certificate.bytes())}));
    // The signature is over these exact encoded bytes, which is why the text below holds the body
    // as a byte string and not as a nested list.
    const Bytes signature = rooms::signRoomBytes(room.member, body);
    const Value text(Value::List{Value(body), Value(signature)});
    // The flag comes from the membership itself, so one lambda frames both the request and the
    // certificate.
    const auto frame = [](const rooms::PrivateRoomMembership& membership) {
        return Value(Value::List{Value("ulvox/private-room/membership-frame/v1"), Value(membership.certified()),
                                 Value(membership.bytes())});
    };
    return {{"text", roomPacket(room.first, room.cipher.tag(), text)},
            {"request_frame", roomPacket(room.first, room.cipher.tag(), frame(room.request))},
            {"certificate_frame", roomPacket(room.first, room.cipher.tag(), frame(room.certificate))}};
}

Seeds privateRoomKeyUpdateSeeds() {
    const auto& room = fuzzPrivateRoom();
    // The sealed part cannot be made twice alike; this one parses and
    // reaches the member's checks, and the committed corpus holds a real one.
    const Bytes target = rooms::keyUpdateTarget(room.cipher.tag(), room.certificate.signingKey());
    const Bytes body = CanonicalCbor::encode(Value(Value::List{Value("ulvox/private-room/rotation/v1"),
                                                               Value(room.cipher.tag()), Value(target),
                                                               Value(Bytes(32, 0x61)), Value(Bytes(120, 0x62))}));
    // The owner signs here, not the member as for a text; any change to the body has to come
    // before this line.
    const Bytes signature = rooms::signRoomBytes(room.owner, body);
    return {{"addressed", CanonicalCbor::encode(Value(Value::List{Value(body), Value(signature)}))}};
}

}  // namespace ulvox::fuzz

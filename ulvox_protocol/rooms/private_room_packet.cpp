/*
 * Seals room messages and membership records into encrypted packets under one revision of an
 * invitation, and carries a member on to the next revision with an owner-signed key update. A
 * cipher derives its key and tag from the invitation; sealing ends by parsing its own output, and
 * opening matches the tag, decrypts, then tells the two kinds of content apart by item count. A
 * key update is issued by the owner from the old and new invitations, parsed for its form alone,
 * and opened by the member, where its signature is checked before anything is decrypted. Wire
 * forms are re-encoded and compared, so field order and labels must stay the same in writer and
 * reader.
 */
#include "ulvox_protocol/rooms/private_room_packet.h"

#include <optional>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox::rooms {

namespace {

// The packet label enters both the key derivation salt and the data authenticated with the
// ciphertext, so changing it makes existing packets impossible to open.
constexpr std::string_view kPacketLabel = "ulvox/private-room/packet/v1";
constexpr std::string_view kMembershipFrameLabel = "ulvox/private-room/membership-frame/v1";
constexpr std::string_view kTextLabel = "ulvox/private-room/text/v1";
constexpr std::string_view kRotationLabel = "ulvox/private-room/rotation/v1";
// Both bounds are inclusive and apply to the sealed data of a key update: 28 bytes are refused, 29
// and 8192 are accepted, 8193 are refused.
constexpr std::size_t kMinSealedData = 29;
constexpr std::size_t kMaxSealedData = 8192;

Value roomBytesValue(ByteView bytes) { return Value(Bytes(bytes.begin(), bytes.end())); }

// Gives null both for a value that is not a byte string and for one of the wrong length, so
// callers need one null test. The pointer refers into the value, which must outlive it.
const Bytes* packetField(const Value& value, std::optional<std::size_t> size = std::nullopt) {
    const Bytes* bytes = value.bytes();
    if (bytes == nullptr || (size && bytes->size() != *size)) return nullptr;
    return bytes;
}

// Authenticating the tag along with the ciphertext ties the two together: a packet whose
// ciphertext was made under another tag fails to decrypt.
Bytes packetAad(ByteView tag) {
    return CanonicalCbor::encode(Value(Value::List{Value(kPacketLabel), roomBytesValue(tag)}));
}

// Decodes, or none for bytes that are not canonical CBOR at all.
std::optional<Value> tryDecodeRoomCbor(ByteView bytes) {
    // Only these two errors become none, which lets each caller answer with its own message; any
    // other exception passes through.
    try {
        return CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const TypeError&) {
        return std::nullopt;
    }
}

// UTF-8 validity is tested first because the later tests read the text as characters. Bytes and
// UTF-16 units are limited separately since they grow differently: an emoji outside the basic
// plane takes 4 bytes but 2 units. Text of white space alone is refused.
bool validMessage(std::string_view message) {
    return isValidUtf8(message) && message.size() <= kMaxRoomTextBytes && utf16Length(message) <= kMaxRoomTextUnits &&
           !trimWhiteSpace(message).empty();
}

// Sequences share the upper limit of revisions, 2^53 - 1, and start at 1, so 0 and negative
// numbers are refused.
bool validSequence(std::int64_t sequence) { return sequence >= 1 && sequence <= kMaxRoomRevision; }

// The text body of sealText's rules; FormatError kInvalidRoomText.
Bytes textBody(const PrivateRoomInvitation& invitation, std::string_view id, std::int64_t sequence,
               ByteView author, std::string_view message, ByteView certificate) {
    // These checks serve both directions: sealText runs them on what it is about to sign, and open
    // runs them on received fields by building the body again. A rule tightened here therefore
    // also refuses texts sealed earlier.
    if (!InventoryIds::isValid(id) || !validSequence(sequence) || author.size() != kRoomKeyBytes ||
        allZero(author) || !validMessage(message))
        throw FormatError(kInvalidRoomText);
    const Bytes idBytes = base64Decode(id);
    return CanonicalCbor::encode(Value(Value::List{Value(kTextLabel), roomBytesValue(invitation.roomId()),
                                                   Value(invitation.revision()), Value(idBytes), Value(sequence),
                                                   roomBytesValue(author), Value(message), roomBytesValue(certificate)}));
}

// The context given to the sealing of a key update names the revision tag and the target, so
// sealed content moved into an update for another member or revision does not open.
Bytes rotationContextBytes(ByteView tag, ByteView target) {
    return CanonicalCbor::encode(Value(Value::List{Value(kRotationLabel), roomBytesValue(tag), roomBytesValue(target)}));
}

std::string rotationContext(ByteView tag, ByteView target) { return base64Encode(rotationContextBytes(tag, target)); }

}  // namespace

// ---- PrivateRoomPacket ----

PrivateRoomPacket PrivateRoomPacket::parse(ByteView input) {
    // The size is tested before the copy and the decoding, so oversized input costs neither.
    if (input.size() > kMaxRoomPacketBytes) throw FormatError(kRoomPacketTooLarge);
    const Bytes bytes(input.begin(), input.end());
    const auto value = tryDecodeRoomCbor(bytes);
    const auto* items = value ? value->list() : nullptr;
    if (items == nullptr || items->size() != 5) throw FormatError(kInvalidRoomPacket);
    const auto* version = (*items)[0].integer();
    const Bytes* tag = packetField((*items)[1], kRoomTagBytes);
    const Bytes* nonce = packetField((*items)[2], kRoomNonceBytes);
    const Bytes* ciphertext = packetField((*items)[3]);
    const Bytes* authTag = packetField((*items)[4], kRoomAuthTagBytes);
    // An empty ciphertext is refused, which also means seal cannot produce a packet from an empty
    // plaintext.
    if (version == nullptr || *version != 1 || tag == nullptr || nonce == nullptr || ciphertext == nullptr ||
        ciphertext->empty() || authTag == nullptr)
        throw FormatError(kInvalidRoomPacket);
    // Encoding the fields again must give back the input, so a packet has a single byte form. A
    // version 1 written in two bytes (18 01) instead of one (01) is refused here at the latest.
    const Bytes again = CanonicalCbor::encode(Value(Value::List{Value(1), Value(*tag), Value(*nonce),
                                                                Value(*ciphertext), Value(*authTag)}));
    if (!sameBytes(again, bytes)) throw FormatError(kInvalidRoomPacket);
    PrivateRoomPacket packet;
    packet.m_bytes = bytes;
    packet.m_tag = *tag;
    packet.m_nonce = *nonce;
    packet.m_ciphertext = *ciphertext;
    packet.m_authTag = *authTag;
    return packet;
}

// ---- PrivateRoomCipher ----

PrivateRoomCipher PrivateRoomCipher::fromInvitation(const PrivateRoomInvitation& invitation) {
    // Room identifier and revision go into the salt, so a new revision gets another key and tag.
    // The two HKDF calls differ only in their info text; that keeps the outputs independent, so
    // the tag can travel in the clear without revealing the key. Changing either text cuts this
    // code off from packets already sealed.
    PrivateRoomCipher cipher(invitation);
    const Bytes salt = CanonicalCbor::encode(
        Value(Value::List{Value(kPacketLabel), roomBytesValue(invitation.roomId()), Value(invitation.revision())}));
    cipher.m_key = crypto::hkdfSha256(invitation.secret(), salt, asBytes("encryption"), 32);
    const SecretBytes tag = crypto::hkdfSha256(invitation.secret(), salt, asBytes("room-revision-tag"), 32);
    cipher.m_tag.assign(tag.view().begin(), tag.view().end());
    return cipher;
}

PrivateRoomPacket PrivateRoomCipher::seal(ByteView plaintext) const {
    // The key stays the same for the whole revision, so each packet needs a fresh nonce; repeating
    // one under the same key would expose how two plaintexts differ.
    const Bytes nonce = crypto::randomBytes(kRoomNonceBytes);
    const Bytes sealed = crypto::xchachaEncrypt(m_key.view(), nonce, plaintext, packetAad(m_tag));
    // The cipher returns ciphertext and authentication tag joined, with the tag last. They are
    // split here because the packet stores them as separate items, and open joins them again in
    // the same order.
    const ByteView all(sealed);
    const Bytes ciphertext(all.begin(), all.end() - kRoomAuthTagBytes);
    const Bytes authTag(all.end() - kRoomAuthTagBytes, all.end());
    // Going through parse applies the reader's size limit to outgoing packets too, so a plaintext
    // that is too long fails here with kRoomPacketTooLarge and not at the receiver.
    return PrivateRoomPacket::parse(CanonicalCbor::encode(
        Value(Value::List{Value(1), Value(m_tag), Value(nonce), Value(ciphertext), Value(authTag)})));
}

PrivateRoomPacket PrivateRoomCipher::sealMembership(const PrivateRoomMembership& membership) const {
    if (!membership.belongsTo(m_invitation)) throw FormatError(kWrongRoomMembership);
    // The certified flag travels beside the membership bytes because open needs it to choose
    // between reading a request and reading a certificate. No signature is added, since the
    // membership carries its own.
    const Bytes plaintext = CanonicalCbor::encode(
        Value(Value::List{Value(kMembershipFrameLabel), Value(membership.certified()), Value(membership.bytes())}));
    return seal(plaintext);
}

PrivateRoomCipher::SealedText PrivateRoomCipher::sealText(const PrivateRoomMembership& certificate,
                                                          const MeshIdentity& identity, std::string_view id,
                                                          std::int64_t sequence, std::string_view message) const {
    // The author is taken from the signing identity, not from the caller, and the certificate must
    // be for that very key; otherwise receivers would refuse the text.
    const Bytes author = identityKey(identity, "signing");
    if (!certificate.authorizes(m_invitation, base64Encode(author))) throw FormatError(kRoomMembershipRequired);
    // The certificate is part of the signed body, so a receiver can check the author's membership
    // from the packet alone, without having seen the member before.
    const Bytes body = textBody(m_invitation, id, sequence, author, message, certificate.bytes());
    const Bytes signature = signRoomBytes(identity, body);
    const Bytes plaintext = CanonicalCbor::encode(Value(Value::List{Value(body), Value(signature)}));
    return SealedText{seal(plaintext),
                      PrivateRoomText{std::string(id), std::string(message), sequence, certificate}};
}

PrivateRoomEvent PrivateRoomCipher::open(const PrivateRoomPacket& packet) const {
    // Comparing tags first lets a packet of another revision be reported as such; without it, it
    // would look like a damaged ciphertext.
    if (!sameBytes(packet.tag(), m_tag)) throw FormatError(kWrongRoomRevision);
    // The stream cipher keeps the length, so the plaintext is exactly as long as the ciphertext
    // without its authentication tag.
    SecretBytes plaintext(packet.ciphertext().size());
    try {
        const Bytes sealed = concat({packet.ciphertext(), packet.authTag()});
        crypto::xchachaDecryptInto(std::span<std::uint8_t>(plaintext.data(), plaintext.size()), m_key.view(),
                                   packet.nonce(), sealed, packetAad(m_tag));
    } catch (const AuthenticationError&) {
        throw FormatError(kInvalidRoomCiphertext);
    }
    const ByteView clear = plaintext.view();
    const auto value = tryDecodeRoomCbor(clear);
    const auto* items = value ? value->list() : nullptr;
    if (items == nullptr) throw FormatError(kInvalidRoomText);

    // The item count decides the kind: three items are a membership frame, two are a signed text.
    // Adding an item to either form would send it down the wrong branch or have it refused.
    if (items->size() == 3) {
        const auto* label = (*items)[0].text();
        const auto* certified = (*items)[1].boolean();
        const Bytes* wire = packetField((*items)[2]);
        if (label != nullptr && *label == kMembershipFrameLabel && certified != nullptr && wire != nullptr) {
            const Bytes again = CanonicalCbor::encode(*value);
            if (!sameBytes(again, clear)) throw FormatError(kInvalidRoomMembershipPacket);
            return PrivateRoomMembershipChange{PrivateRoomMembership::open(m_invitation, *wire, *certified)};
        }
        throw FormatError(kInvalidRoomText);
    }
    if (items->size() != 2) throw FormatError(kInvalidRoomText);
    const Bytes* body = packetField((*items)[0]);
    const Bytes* signature = packetField((*items)[1], kRoomSignatureBytes);
    if (body == nullptr || signature == nullptr) throw FormatError(kInvalidRoomText);
    const auto decoded = tryDecodeRoomCbor(*body);
    const auto* fields = decoded ? decoded->list() : nullptr;
    if (fields == nullptr || fields->size() != 8) throw FormatError(kInvalidRoomText);
    const auto* label = (*fields)[0].text();
    const Bytes* roomId = packetField((*fields)[1]);
    const auto* revision = (*fields)[2].integer();
    // An identifier of 18 bytes becomes 24 base64 characters without padding (18 × 8 / 6), the
    // text form that textBody checks next.
    const Bytes* idBytes = packetField((*fields)[3], 18);
    const auto* sequence = (*fields)[4].integer();
    const Bytes* author = packetField((*fields)[5]);
    const auto* message = (*fields)[6].text();
    const Bytes* certificateBytes = packetField((*fields)[7]);
    if (label == nullptr || *label != kTextLabel || roomId == nullptr || revision == nullptr || idBytes == nullptr ||
        sequence == nullptr || author == nullptr || message == nullptr || certificateBytes == nullptr)
        throw FormatError(kInvalidRoomText);
    if (base64UrlEncode(*roomId, true) != room() || *revision != m_invitation.revision())
        throw FormatError(kInvalidRoomText);
    const std::string id = base64UrlEncode(*idBytes, true);
    // Building the body from the received fields applies the sender's rules, including the author
    // key length and the sequence range not tested above. The comparison then shows that the
    // signed bytes hold these fields and nothing else.
    const Bytes again = textBody(m_invitation, id, *sequence, *author, *message, *certificateBytes);
    if (!sameBytes(again, *body)) throw FormatError(kInvalidRoomText);
    const Bytes pair = CanonicalCbor::encode(Value(Value::List{Value(again), Value(*signature)}));
    if (!sameBytes(pair, clear)) throw FormatError(kInvalidRoomText);
    if (!verifyRoomBytes(again, *signature, *author)) throw FormatError(kInvalidRoomText);
    // A certificate that does not fit the invitation leaves with the membership reader's own
    // error, not kInvalidRoomText.
    PrivateRoomMembership certificate = PrivateRoomMembership::openCertificate(m_invitation, *certificateBytes);
    // A valid certificate may still belong to another member, so it has to name the key that
    // signed the text.
    if (!certificate.authorizes(m_invitation, base64Encode(*author))) throw FormatError(kInvalidRoomText);
    return PrivateRoomText{id, *message, *sequence, std::move(certificate)};
}

// ---- PrivateRoomKeyUpdate ----

Bytes keyUpdateTarget(ByteView tag, ByteView signingKey) {
    // Hashing the tag with the signing key gives a member a different target in each revision. A
    // device that knows both can find its update by computing the same hash.
    return crypto::sha256(
        CanonicalCbor::encode(Value(Value::List{Value(kRotationLabel), roomBytesValue(tag), roomBytesValue(signingKey)})));
}

PrivateRoomKeyUpdate::Issued PrivateRoomKeyUpdate::issue(const MeshIdentity& owner,
                                                         const PrivateRoomInvitation& leaving,
                                                         const PrivateRoomInvitation& next,
                                                         const PrivateRoomMembership& certificate) {
    // Renewal comes first because it checks ownership, the certificate and the step between
    // revisions, and throws before anything is sealed.
    PrivateRoomMembership renewed = certificate.renew(owner, leaving, next);
    // The tag comes from the revision being left, since that is the one the member still holds
    // when the update arrives.
    const PrivateRoomCipher cipher = PrivateRoomCipher::fromInvitation(leaving);
    const Bytes target = keyUpdateTarget(cipher.tag(), certificate.signingKey());
    const Bytes content =
        CanonicalCbor::encode(Value(Value::List{Value(next.link()), Value(renewed.bytes())}));
    // The new link contains the next room secret, so it is sealed to this member's recipient key
    // alone; a removed member simply gets no update.
    const ValueMap sealed =
        SealedPayload::sealRoomKey(certificate.publicKeys(), content, rotationContext(cipher.tag(), target));
    const Bytes key = base64Decode(sealed.get("key").asText());
    const Bytes data = base64Decode(sealed.get("data").asText());
    const Bytes body = CanonicalCbor::encode(Value(
        Value::List{Value(kRotationLabel), Value(cipher.tag()), Value(target), Value(key), Value(data)}));
    const Bytes signature = signRoomBytes(owner, body);
    PrivateRoomKeyUpdate update =
        parse(CanonicalCbor::encode(Value(Value::List{Value(body), Value(signature)})));
    return Issued{std::move(renewed), std::move(update)};
}

// Checks form and size only. Neither the signature nor the sealed content is examined until open,
// which has the owner's key and the member's identity.
PrivateRoomKeyUpdate PrivateRoomKeyUpdate::parse(ByteView input) {
    if (input.size() > kMaxKeyUpdateBytes) throw FormatError(kKeyUpdateTooLarge);
    const Bytes bytes(input.begin(), input.end());
    const auto value = tryDecodeRoomCbor(bytes);
    const auto* items = value ? value->list() : nullptr;
    if (items == nullptr || items->size() != 2) throw FormatError(kInvalidKeyUpdate);
    const Bytes* body = packetField((*items)[0]);
    const Bytes* signature = packetField((*items)[1], kRoomSignatureBytes);
    if (body == nullptr || signature == nullptr) throw FormatError(kInvalidKeyUpdate);
    const auto decoded = tryDecodeRoomCbor(*body);
    const auto* fields = decoded ? decoded->list() : nullptr;
    if (fields == nullptr || fields->size() != 5) throw FormatError(kInvalidKeyUpdate);
    const auto* label = (*fields)[0].text();
    // One constant serves both fields: the derived tag and the SHA-256 target are each 32 bytes
    // long.
    const Bytes* tag = packetField((*fields)[1], kRoomTagBytes);
    const Bytes* target = packetField((*fields)[2], kRoomTagBytes);
    const Bytes* key = packetField((*fields)[3], kRoomKeyBytes);
    const Bytes* data = packetField((*fields)[4]);
    if (label == nullptr || *label != kRotationLabel || tag == nullptr || target == nullptr || key == nullptr ||
        data == nullptr || data->size() < kMinSealedData || data->size() > kMaxSealedData)
        throw FormatError(kInvalidKeyUpdate);
    const Bytes againBody = CanonicalCbor::encode(
        Value(Value::List{Value(kRotationLabel), Value(*tag), Value(*target), Value(*key), Value(*data)}));
    const Bytes again = CanonicalCbor::encode(Value(Value::List{Value(againBody), Value(*signature)}));
    if (!sameBytes(again, bytes)) throw FormatError(kInvalidKeyUpdate);
    PrivateRoomKeyUpdate update;
    update.m_bytes = bytes;
    update.m_tag = *tag;
    update.m_target = *target;
    update.m_key = *key;
    update.m_data = *data;
    update.m_body = againBody;
    update.m_signature = *signature;
    return update;
}

// Says only that the update is addressed to this member in this revision; it does not show that
// the owner issued it.
bool PrivateRoomKeyUpdate::targets(const PrivateRoomCipher& cipher, const PrivateRoomMembership& certificate) const {
    const bool sameTag = sameBytes(m_tag, cipher.tag());
    const bool sameTarget = sameBytes(m_target, keyUpdateTarget(cipher.tag(), certificate.signingKey()));
    return sameTag && sameTarget;
}

PrivateRoomKeyUpdate::Opened PrivateRoomKeyUpdate::open(const PrivateRoomInvitation& current,
                                                        const MeshIdentity& identity,
                                                        const PrivateRoomMembership& certificate) const {
    const Bytes ownSigning = identityKey(identity, "signing");
    const Bytes ownRecipient = identityKey(identity, "recipient");
    const PrivateRoomCipher cipher = PrivateRoomCipher::fromInvitation(current);
    // All four conditions must hold before decryption: the certificate is for this identity's
    // signing key, its recipient key is also this identity's, the update is addressed to it, and
    // the current owner signed the body. They share one error.
    if (!certificate.authorizes(current, base64Encode(ownSigning)) ||
        !sameBytes(certificate.recipientKey(), ownRecipient) || !targets(cipher, certificate) ||
        !verifyRoomBytes(m_body, m_signature, current.ownerKey()))
        throw FormatError(kWrongKeyUpdate);

    const ValueMap sealed{{"key", base64Encode(m_key)}, {"data", base64Encode(m_data)}};
    const Bytes content = SealedPayload::openRoomKey(identity, sealed, rotationContext(m_tag, m_target));
    const auto value = tryDecodeRoomCbor(content);
    const auto* items = value ? value->list() : nullptr;
    if (items == nullptr || items->size() != 2) throw FormatError(kInvalidKeyUpdate);
    const auto* link = (*items)[0].text();
    const Bytes* renewedBytes = packetField((*items)[1]);
    if (link == nullptr || renewedBytes == nullptr) throw FormatError(kInvalidKeyUpdate);
    const Bytes again = CanonicalCbor::encode(Value(Value::List{Value(*link), Value(*renewedBytes)}));
    if (!sameBytes(again, content)) throw FormatError(kInvalidKeyUpdate);
    PrivateRoomInvitation next = PrivateRoomInvitation::open(*link);
    // The link must lead exactly one revision on, in the same room with the same owner and a new
    // secret: from revision 4 only 5 is accepted, not 4 or 6.
    if (!current.isPreviousRevisionOf(next)) throw FormatError(kInvalidKeyUpdate);
    // The certificate is read against the new invitation, so this must follow the opening of the
    // link. Its keys must equal the old ones, so an update cannot hand the device a certificate
    // for other keys.
    PrivateRoomMembership renewed = PrivateRoomMembership::openCertificate(next, *renewedBytes);
    if (!sameBytes(renewed.signingKey(), certificate.signingKey()) ||
        !sameBytes(renewed.recipientKey(), certificate.recipientKey()))
        throw FormatError(kInvalidKeyUpdate);
    return Opened{std::move(next), std::move(renewed)};
}

}  // namespace ulvox::rooms

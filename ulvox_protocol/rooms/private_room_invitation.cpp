/*
 * Builds, signs and reopens two kinds of room credential, each a canonical CBOR pair of body and
 * signature. An invitation is signed by the room's owner and travels as a link; a membership
 * starts as a request signed by the member, which the owner turns into a certificate and later
 * renews for the next revision. The link's hash is the fingerprint that ties a membership to one
 * exact invitation. Opening either kind rebuilds the body from the parsed fields, demands
 * identical bytes, and then verifies the signature over the rebuilt body.
 */
#include "ulvox_protocol/rooms/private_room_invitation.h"

#include <optional>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox::rooms {

namespace {

// Null for a value that is not bytes or has the wrong length. The result points into value, which
// has to outlive it.
const Bytes* invitationField(const Value& value, std::optional<std::size_t> size = std::nullopt) {
    const Bytes* bytes = value.bytes();
    if (bytes == nullptr || (size && bytes->size() != *size)) return nullptr;
    return bytes;
}

// The [body, signature] pair both sealed forms share, or none.
struct SignedPair {
    Bytes body;
    Bytes signature;
};

std::optional<SignedPair> roomSignedPair(const Value& value) {
    const auto* list = value.list();
    if (list == nullptr || list->size() != 2) return std::nullopt;
    const Bytes* body = invitationField((*list)[0]);
    const Bytes* signature = invitationField((*list)[1], kRoomSignatureBytes);
    if (body == nullptr || signature == nullptr) return std::nullopt;
    // Copied, because callers pass a decoded temporary that is gone after the call.
    return SignedPair{*body, *signature};
}

Bytes encodeRoomPair(ByteView body, ByteView signature) {
    return CanonicalCbor::encode(Value(Value::List{Value(Bytes(body.begin(), body.end())),
                                                   Value(Bytes(signature.begin(), signature.end()))}));
}

// A name counts as valid when cleaning it would change nothing. Reopening therefore refuses an
// unclean name instead of repairing it, which would alter the signed body.
bool validRoomName(std::string_view name) {
    const std::size_t units = utf16Length(name);
    return isValidUtf8(name) && units >= 1 && units <= kRoomNameUnits && sanitizeNickname(name, std::nullopt) == name;
}

bool validRoomKey(ByteView key) { return key.size() == kRoomKeyBytes && !allZero(key); }

}  // namespace

// Reads every byte with no early exit. Empty input counts as all zero, so validRoomKey tests the
// length as well.
bool allZero(ByteView bytes) {
    std::uint8_t any = 0;
    for (const std::uint8_t byte : bytes) any |= byte;
    return any == 0;
}

Bytes signRoomBytes(const MeshIdentity& identity, ByteView bytes) { return base64Decode(identity.signBytes(bytes)); }

bool verifyRoomBytes(ByteView bytes, ByteView signature, ByteView signingKey) noexcept {
    try {
        if (signature.size() != kRoomSignatureBytes || signingKey.size() != kRoomKeyBytes) return false;
        return MeshIdentity::verifyBytes(bytes, base64Encode(signature), ValueMap{{"signing", base64Encode(signingKey)}});
    } catch (...) {
        return false;
    }
}

// A key that is absent, not text or not decodable comes back empty. The callers need no special
// case: an empty key fails validRoomKey's length test and matches no owner key that passed it.
Bytes identityKey(const MeshIdentity& identity, std::string_view which) {
    const ValueMap keys = identity.publicKeys();
    const Value* key = keys.find(which);
    if (key == nullptr || !key->isText()) return {};
    return tryBase64Decode(*key->text()).value_or(Bytes{});
}

// ---- PrivateRoomInvitation ----

Bytes PrivateRoomInvitation::encodeBody(ByteView roomId, std::int64_t revision, std::string_view name,
                                        ByteView secret, ByteView ownerKey) {
    return CanonicalCbor::encode(Value(Value::List{
        Value(kInviteLabel), Value(Bytes(roomId.begin(), roomId.end())), Value(revision), Value(name),
        Value(Bytes(secret.begin(), secret.end())), Value(Bytes(ownerKey.begin(), ownerKey.end()))}));
}

void PrivateRoomInvitation::checkFields(ByteView roomId, std::int64_t revision, std::string_view name, ByteView secret,
                                        ByteView ownerKey, ByteView signature) {
    if (!validRoomName(name) || revision < 1 || revision > kMaxRoomRevision || roomId.size() != kRoomIdBytes ||
        !validRoomKey(secret) || !validRoomKey(ownerKey) || signature.size() != kRoomSignatureBytes)
        throw FormatError(kInvalidRoomInvitation);
}

std::string PrivateRoomInvitation::linkOf(ByteView body, ByteView signature) {
    return std::string(kRoomLinkPrefix) + base64UrlEncode(encodeRoomPair(body, signature), true);
}

// Needs m_roomId, m_body and m_signature in place, so it runs last in both issue and open. The
// fingerprint covers the whole link text, prefix and signature included, so changing any field or
// the signature changes it.
void PrivateRoomInvitation::derive() {
    m_room = base64UrlEncode(m_roomId, true);
    m_link = linkOf(m_body, m_signature);
    m_fingerprint = crypto::sha256(asBytes(m_link));
}

PrivateRoomInvitation PrivateRoomInvitation::issue(const MeshIdentity& identity, ByteView secret,
                                                   std::int64_t revision, std::string_view room,
                                                   std::string_view name) {
    if (!InventoryIds::isValid(room)) throw FormatError(kInvalidRoomIdentifier);
    PrivateRoomInvitation invitation;
    invitation.m_roomId = base64Decode(room);
    invitation.m_name = sanitizeNickname(name, std::nullopt);
    invitation.m_revision = revision;
    invitation.m_secret.assign(secret.begin(), secret.end());
    invitation.m_ownerKey = identityKey(identity, "signing");
    // The signature does not exist yet, so filler bytes of the right length satisfy that one test.
    // Checking now keeps invalid fields from being signed at all.
    checkFields(invitation.m_roomId, revision, invitation.m_name, invitation.m_secret, invitation.m_ownerKey,
                Bytes(kRoomSignatureBytes, 1));
    invitation.m_body = encodeBody(invitation.m_roomId, revision, invitation.m_name, invitation.m_secret,
                                   invitation.m_ownerKey);
    invitation.m_signature = signRoomBytes(identity, invitation.m_body);
    invitation.derive();
    return invitation;
}

// Measures the longest possible link by encoding one with every field at its limit; the result is
// computed once, on first use.
std::size_t PrivateRoomInvitation::maxLinkLength() {
    static const std::size_t length = [] {
        std::string name;
        // The widest name: each character here takes three UTF-8 bytes for one UTF-16 unit, while
        // a four-byte character uses two units and so gives two bytes per unit.
        for (std::size_t i = 0; i < kRoomNameUnits; ++i) name += "\xE2\x82\xAC";
        const Bytes body =
            encodeBody(Bytes(kRoomIdBytes, 0xFF), kMaxRoomRevision, name, Bytes(kRoomKeyBytes, 0xFF),
                       Bytes(kRoomKeyBytes, 0xFF));
        return linkOf(body, Bytes(kRoomSignatureBytes, 0xFF)).size();
    }();
    return length;
}

PrivateRoomInvitation PrivateRoomInvitation::open(std::string_view link) {
    if (link.size() > maxLinkLength() || !recognizes(link)) throw FormatError(kInvalidRoomLink);
    const Bytes sealed = base64Decode(link.substr(kRoomLinkPrefix.size()));
    const auto pair = roomSignedPair(CanonicalCbor::decode(sealed));
    if (!pair) throw FormatError(kInvalidRoomLink);
    const Value body = CanonicalCbor::decode(pair->body);
    const auto* items = body.list();
    if (items == nullptr || items->size() != 6) throw FormatError(kInvalidRoomLink);
    const auto* label = (*items)[0].text();
    const Bytes* roomId = invitationField((*items)[1]);
    const auto* revision = (*items)[2].integer();
    const auto* name = (*items)[3].text();
    const Bytes* secret = invitationField((*items)[4]);
    const Bytes* owner = invitationField((*items)[5]);
    if (label == nullptr || *label != kInviteLabel || roomId == nullptr || revision == nullptr || name == nullptr ||
        secret == nullptr || owner == nullptr)
        throw FormatError(kInvalidRoomLink);
    // A field out of range throws kInvalidRoomInvitation, unlike the structural tests above and
    // the comparisons below, which throw kInvalidRoomLink.
    checkFields(*roomId, *revision, *name, *secret, *owner, pair->signature);
    const Bytes again = encodeBody(*roomId, *revision, *name, *secret, *owner);
    // Rebuilding must give back the very same body and link. Otherwise one invitation could have
    // several spellings, each with a different fingerprint, and memberships made from one would
    // not belong to another.
    if (!sameBytes(again, pair->body) || linkOf(again, pair->signature) != link) throw FormatError(kInvalidRoomLink);
    // The key comes from the body itself, so this proves that the holder of that owner key signed
    // these fields.
    if (!verifyRoomBytes(again, pair->signature, *owner)) throw FormatError(kInvalidRoomLink);

    PrivateRoomInvitation invitation;
    invitation.m_name = *name;
    invitation.m_revision = *revision;
    invitation.m_roomId = *roomId;
    invitation.m_secret = *secret;
    invitation.m_ownerKey = *owner;
    invitation.m_signature = pair->signature;
    invitation.m_body = again;
    invitation.derive();
    return invitation;
}

// Asked of the older invitation about the newer: revision 4 precedes 5 but not 6. The secret has
// to differ, so a new revision that keeps the old secret is not accepted as a successor.
bool PrivateRoomInvitation::isPreviousRevisionOf(const PrivateRoomInvitation& next) const {
    const bool sameRoom = sameBytes(next.m_roomId, m_roomId);
    const bool sameOwner = sameBytes(next.m_ownerKey, m_ownerKey);
    const bool sameSecret = sameBytes(next.m_secret, m_secret);
    return next.m_revision == m_revision + 1 && sameRoom && sameOwner && !sameSecret;
}

// ---- PrivateRoomMembership ----

Bytes PrivateRoomMembership::buildBody(const PrivateRoomInvitation& invitation, bool certified, std::string_view name,
                                       ByteView signing, ByteView recipient) {
    // The name must arrive already cleaned; request cleans it beforehand, and a name read from the
    // wire is refused rather than altered.
    const std::size_t units = utf16Length(name);
    if (!isValidUtf8(name) || units < 1 || units > kRoomNameUnits || sanitizeNickname(name) != name ||
        !validRoomKey(signing) || !validRoomKey(recipient))
        throw FormatError(kInvalidRoomMember);
    const ByteView roomId = invitation.roomId();
    // The label is inside the signed body, so a join request cannot be presented as a certificate.
    // The revision and fingerprint tie the signature to one invitation.
    return CanonicalCbor::encode(Value(Value::List{
        Value(certified ? kMemberLabel : kJoinLabel), Value(Bytes(roomId.begin(), roomId.end())),
        Value(invitation.revision()), Value(invitation.fingerprint()), Value(Bytes(signing.begin(), signing.end())),
        Value(Bytes(recipient.begin(), recipient.end())), Value(name)}));
}

PrivateRoomMembership PrivateRoomMembership::make(const PrivateRoomInvitation& invitation, bool certified,
                                                  std::string name, ByteView signing, ByteView recipient, Bytes wire) {
    // Nothing is checked here: build and openKind pass in fields that buildBody has already
    // accepted. The keys are kept both raw, for building new bodies, and as base64 text, for
    // comparison and publicKeys.
    PrivateRoomMembership membership;
    membership.m_room = invitation.room();
    membership.m_revision = invitation.revision();
    membership.m_name = std::move(name);
    membership.m_signingKey.assign(signing.begin(), signing.end());
    membership.m_recipientKey.assign(recipient.begin(), recipient.end());
    membership.m_signing = base64Encode(signing);
    membership.m_recipient = base64Encode(recipient);
    membership.m_certified = certified;
    membership.m_bytes = std::move(wire);
    membership.m_fingerprint = invitation.fingerprint();
    return membership;
}

PrivateRoomMembership PrivateRoomMembership::build(const PrivateRoomInvitation& invitation, bool certified,
                                                   std::string_view name, ByteView signing, ByteView recipient,
                                                   const MeshIdentity& signer) {
    // signing and recipient are the member's keys in both kinds, while signer is the member for a
    // request and the owner for a certificate.
    const Bytes body = buildBody(invitation, certified, name, signing, recipient);
    const Bytes signature = signRoomBytes(signer, body);
    return make(invitation, certified, std::string(name), signing, recipient, encodeRoomPair(body, signature));
}

PrivateRoomMembership PrivateRoomMembership::request(const PrivateRoomInvitation& invitation,
                                                     const MeshIdentity& identity, std::string_view name) {
    const std::string cleaned = sanitizeNickname(name, std::nullopt);
    return build(invitation, false, cleaned, identityKey(identity, "signing"), identityKey(identity, "recipient"),
                 identity);
}

PrivateRoomMembership PrivateRoomMembership::certify(const MeshIdentity& identity,
                                                     const PrivateRoomInvitation& invitation) const {
    const bool owner = sameBytes(identityKey(identity, "signing"), invitation.ownerKey());
    // A certificate cannot be certified again, and a request made from another revision's link
    // fails belongsTo.
    if (m_certified || !belongsTo(invitation) || !owner) throw FormatError(kWrongRoomRequest);
    return build(invitation, true, m_name, m_signingKey, m_recipientKey, identity);
}

PrivateRoomMembership PrivateRoomMembership::renew(const MeshIdentity& identity,
                                                   const PrivateRoomInvitation& invitation,
                                                   const PrivateRoomInvitation& next) const {
    const bool owner = sameBytes(identityKey(identity, "signing"), invitation.ownerKey());
    // Two invitations are involved: the certificate has to belong to the current one, and next has
    // to follow it directly. As the owner key is the same in both, checking it against the current
    // invitation is enough.
    if (!m_certified || !belongsTo(invitation) || !invitation.isPreviousRevisionOf(next) || !owner)
        throw FormatError(kCannotRenewMembership);
    return build(next, true, m_name, m_signingKey, m_recipientKey, identity);
}

PrivateRoomMembership PrivateRoomMembership::openKind(const PrivateRoomInvitation& invitation, ByteView input,
                                                      bool certified) {
    const Bytes bytes(input.begin(), input.end());
    const auto pair = roomSignedPair(CanonicalCbor::decode(bytes));
    if (!pair) throw FormatError(kInvalidRoomMembership);
    const Value body = CanonicalCbor::decode(pair->body);
    const auto* items = body.list();
    if (items == nullptr || items->size() != 7) throw FormatError(kInvalidRoomMembership);
    const auto* label = (*items)[0].text();
    const Bytes* roomId = invitationField((*items)[1]);
    const auto* revision = (*items)[2].integer();
    const Bytes* fingerprint = invitationField((*items)[3]);
    const Bytes* signing = invitationField((*items)[4]);
    const Bytes* recipient = invitationField((*items)[5]);
    const auto* name = (*items)[6].text();
    if (label == nullptr || roomId == nullptr || revision == nullptr || fingerprint == nullptr || signing == nullptr ||
        recipient == nullptr || name == nullptr)
        throw FormatError(kInvalidRoomMembership);
    if (*label != (certified ? kMemberLabel : kJoinLabel)) throw FormatError(kInvalidRoomMembership);
    if (base64UrlEncode(*roomId, true) != invitation.room() || *revision != invitation.revision() ||
        !sameBytes(*fingerprint, invitation.fingerprint()))
        throw FormatError(kInvalidRoomMembership);
    // The invitation's own values go into the rebuilt body, so the comparison below also covers
    // them. A bad name or key throws kInvalidRoomMember here.
    const Bytes again = buildBody(invitation, certified, *name, *signing, *recipient);
    if (!sameBytes(encodeRoomPair(again, pair->signature), bytes)) throw FormatError(kInvalidRoomMembership);
    // A request is verified with the key it carries, which shows the applicant holds that key; a
    // certificate has to be signed by the owner.
    const ByteView signer = certified ? invitation.ownerKey() : ByteView(*signing);
    if (!verifyRoomBytes(again, pair->signature, signer)) throw FormatError(kInvalidRoomMembership);
    return make(invitation, certified, *name, *signing, *recipient, bytes);
}

PrivateRoomMembership PrivateRoomMembership::openRequest(const PrivateRoomInvitation& invitation, ByteView bytes) {
    return openKind(invitation, bytes, false);
}

PrivateRoomMembership PrivateRoomMembership::openCertificate(const PrivateRoomInvitation& invitation,
                                                             ByteView bytes) {
    return openKind(invitation, bytes, true);
}

bool PrivateRoomMembership::belongsTo(const PrivateRoomInvitation& invitation) const {
    // A new revision has a new link and so a new fingerprint, which ends this match until renew
    // has made a certificate for it.
    return sameBytes(m_fingerprint, invitation.fingerprint());
}

bool PrivateRoomMembership::authorizes(const PrivateRoomInvitation& invitation, std::string_view signing) const {
    // signing is compared as text, so it has to be the base64 spelling that base64Encode gives; a
    // request authorizes no one.
    return m_certified && m_signing == signing && belongsTo(invitation);
}

ValueMap PrivateRoomMembership::publicKeys() const {
    return ValueMap{{"signing", m_signing}, {"recipient", m_recipient}};
}

}  // namespace ulvox::rooms

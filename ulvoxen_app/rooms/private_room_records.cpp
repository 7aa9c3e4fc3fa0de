/*
 * Turns rooms, outbox entries and key rotations into JSON lists and back. The lists have no field
 * names, so an encoder and its reader must keep the same order and length. A room record is not
 * changed in place: each step builds a new record through one private constructor, which validates
 * the parts and fixes the text. The readers check the shape first and leave most further rules to
 * the constructors and to the parsers of the parts.
 */
#include "ulvoxen_app/rooms/private_room_records.h"

#include <chrono>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"

namespace ulvox::rooms {

namespace {

constexpr std::int64_t kMaxSequence = kMaxRoomRevision;
constexpr std::size_t kMaxQueuedBytes = 16384;
// The last millisecond of the year 9999: later times overflow the clock.
constexpr std::int64_t kLatestRoomMillisecond = 253402300799999;

// A JSON text parsed, or none for a text that is not JSON at all.
std::optional<Value> parseStored(std::string_view text) {
    // Only the protocol library's own errors mean unreadable text; others, such as running out of
    // memory, pass through.
    try {
        return parseJson(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

std::int64_t roomMilliseconds(ProtocolTime time) {
    // Floor matters for times before the epoch: half a millisecond before it gives -1, where a
    // plain cast would give 0.
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

// ---- PrivateRoomRecord ----

PrivateRoomRecord::PrivateRoomRecord(PrivateRoomInvitation invitation, std::shared_ptr<const MeshIdentity> identity,
                                     std::string exported, PrivateRoomMembership membership, std::int64_t sequence)
    : m_invitation(std::move(invitation)),
      m_identity(std::move(identity)),
      m_exported(std::move(exported)),
      m_membership(std::move(membership)),
      m_sequence(sequence) {
    validate();
    m_encoded = toJsonText(Value(Value::List{Value(m_invitation.link()), Value(m_exported),
                                             Value(m_membership.certified()),
                                             Value(base64Encode(m_membership.bytes())), Value(m_sequence)}));
}

void PrivateRoomRecord::validate() const {
    const bool keys = m_identity && sameBytes(m_membership.signingKey(), identityKey(*m_identity, "signing")) &&
                      sameBytes(m_membership.recipientKey(), identityKey(*m_identity, "recipient"));
    // A membership without a certificate is a pending request that cannot have sent a text, so its
    // sequence must be 0.
    if (!m_membership.belongsTo(m_invitation) || !keys || m_sequence < 0 || m_sequence > kMaxSequence ||
        (!m_membership.certified() && m_sequence != 0))
        throw FormatError(kRoomMembershipUnavailable);
}

PrivateRoomRecord PrivateRoomRecord::create(PrivateRoomInvitation invitation,
                                            std::shared_ptr<const MeshIdentity> identity,
                                            PrivateRoomMembership membership) {
    // Tested here as well as in validate, because the export below already uses the identity.
    if (!identity) throw FormatError(kRoomMembershipUnavailable);
    // A statement of its own, before the identity is moved: inside the call the order of export
    // and move would be unspecified.
    std::string exported = identity->exportSecret();
    return PrivateRoomRecord(std::move(invitation), std::move(identity), std::move(exported), std::move(membership),
                             0);
}

PrivateRoomRecord PrivateRoomRecord::restore(std::string_view encoding) {
    const auto value = parseStored(encoding);
    const auto* items = value ? value->list() : nullptr;
    if (items == nullptr || items->size() != 5 || !(*items)[0].isText() || !(*items)[1].isText() ||
        !(*items)[2].isBool() || !(*items)[3].isText() || !(*items)[4].isInteger())
        throw FormatError(kRoomHistoryUnavailable);
    PrivateRoomInvitation invitation = PrivateRoomInvitation::open((*items)[0].asText());
    auto identity = std::make_shared<const MeshIdentity>(MeshIdentity::restore((*items)[1].asText()));
    const auto bytes = decodeCanonicalBase64((*items)[3].asText());
    if (!bytes) throw FormatError(kRoomHistoryUnavailable);
    PrivateRoomMembership membership = PrivateRoomMembership::open(invitation, *bytes, (*items)[2].asBool());
    PrivateRoomRecord record(std::move(invitation), std::move(identity), (*items)[1].asText(), std::move(membership),
                             (*items)[4].asInteger());
    // Keeps the text exactly as read. Callers give encoded() back to the store as the room's
    // current text, and the same JSON spelled with other spacing would be a different text.
    record.m_encoded = std::string(encoding);
    return record;
}

// The identity and its export carry over, so a change made this way keeps the device's keys in the
// room.
PrivateRoomRecord PrivateRoomRecord::replaced(PrivateRoomInvitation invitation, PrivateRoomMembership membership,
                                              std::int64_t sequence) const {
    return PrivateRoomRecord(std::move(invitation), m_identity, m_exported, std::move(membership), sequence);
}

PrivateRoomRecord PrivateRoomRecord::update(const PrivateRoomInvitation& next,
                                            const PrivateRoomMembership& renewed) const {
    if (!m_membership.certified() || !renewed.certified() || !m_invitation.isPreviousRevisionOf(next))
        throw FormatError(kWrongStoredRoomRevision);
    // The sequence goes on across a key change: after text 7 the next one is 8 in the new revision
    // too.
    return replaced(next, renewed, m_sequence);
}

PrivateRoomRecord PrivateRoomRecord::accept(const PrivateRoomMembership& certificate) const {
    // Only the step from request to certificate passes. A certificate for other keys or another
    // invitation gets past this line and is refused by validate with its own error.
    if (m_membership.certified() || !certificate.certified()) throw FormatError(kWrongRoomAcceptance);
    return replaced(m_invitation, certificate, m_sequence);
}

// On a pending record this throws, as validate allows no sequence but 0 without a certificate.
PrivateRoomRecord PrivateRoomRecord::nextText() const { return replaced(m_invitation, m_membership, m_sequence + 1); }

bool PrivateRoomRecord::owner() const {
    return sameBytes(identityKey(*m_identity, "signing"), m_invitation.ownerKey());
}

std::string PrivateRoomRecord::signing() const { return base64Encode(identityKey(*m_identity, "signing")); }

// ---- PrivateRoomQueuedPacket ----

PrivateRoomQueuedPacket::PrivateRoomQueuedPacket(std::string reference, PrivateRoomMeshKind kind, bool isText,
                                                 std::int64_t revision, Bytes bytes, ProtocolTime expiresAt)
    : m_reference(std::move(reference)),
      m_kind(kind),
      m_isText(isText),
      m_revision(revision),
      m_bytes(std::move(bytes)),
      m_expiresAt(std::chrono::floor<std::chrono::milliseconds>(expiresAt)) {
    // The checks read the members, since the parameters have been moved from. With the expiry
    // already cut to the millisecond, an entry and its decoded row compare equal.
    if (revision < 1 || revision > kMaxRoomRevision || !InventoryIds::isValid(m_reference) || m_bytes.empty() ||
        m_bytes.size() > kMaxQueuedBytes || (isText && kind != PrivateRoomMeshKind::message))
        throw FormatError(kInvalidSendReservation);
}

std::string PrivateRoomQueuedPacket::storageId() const {
    if (m_kind == PrivateRoomMeshKind::keyUpdate) return "k:" + m_reference;
    if (m_isText) return "t:" + m_reference;
    return m_reference;
}

std::string PrivateRoomQueuedPacket::encoding() const {
    // The reference and the text flag are not in this list; they survive only in storageId, so
    // decode needs both strings.
    return toJsonText(Value(Value::List{Value(std::string(privateRoomMeshKindText(m_kind))), Value(m_revision),
                                        Value(base64Encode(m_bytes)), Value(roomMilliseconds(m_expiresAt))}));
}

PrivateRoomQueuedPacket PrivateRoomQueuedPacket::decode(std::string_view storageId, std::string_view data) {
    const auto value = parseStored(data);
    const auto* items = value ? value->list() : nullptr;
    if (items == nullptr || items->size() != 4 || !(*items)[0].isText() || !(*items)[1].isInteger() ||
        !(*items)[2].isText() || !(*items)[3].isInteger())
        throw FormatError(kSendReservationUnavailable);
    const auto kind = parsePrivateRoomMeshKind((*items)[0].asText());
    const bool keyUpdate = storageId.starts_with("k:");
    // The kind is recorded twice, in the data and in the prefix, and a row where the two disagree
    // is refused, such as a message under a "k:" id.
    if (!kind || (*kind == PrivateRoomMeshKind::keyUpdate) != keyUpdate) throw FormatError(kSendReservationUnavailable);
    const bool isText = storageId.starts_with("t:");
    const std::string_view reference = (keyUpdate || isText) ? storageId.substr(2) : storageId;
    const auto bytes = decodeCanonicalBase64((*items)[2].asText());
    const std::int64_t expires = (*items)[3].asInteger();
    if (!bytes || expires < 0 || expires > kLatestRoomMillisecond) throw FormatError(kSendReservationUnavailable);
    // The constructor applies the rules for reference, revision and size; its error is for new
    // entries, so a stored row gets the reader's error instead.
    try {
        return PrivateRoomQueuedPacket(std::string(reference), *kind, isText, (*items)[1].asInteger(), *bytes,
                                       ProtocolTime(std::chrono::milliseconds(expires)));
    } catch (const FormatError&) {
        throw FormatError(kSendReservationUnavailable);
    }
}

// ---- PrivateRoomRotation ----

std::string PrivateRoomRotation::encoding() const {
    // A null cursor stands for a rotation that has not passed a member yet.
    return toJsonText(Value(Value::List{Value(link), Value(roomMilliseconds(deadline)),
                                        cursor ? Value(*cursor) : Value(nullptr)}));
}

PrivateRoomRotation PrivateRoomRotation::decode(std::string_view data) {
    const auto value = parseStored(data);
    const auto* items = value ? value->list() : nullptr;
    if (items == nullptr || items->size() != 3 || !(*items)[0].isText() || !(*items)[1].isInteger() ||
        !((*items)[2].isText() || (*items)[2].isNull()) || (*items)[1].asInteger() < 0 ||
        (*items)[1].asInteger() > kLatestRoomMillisecond)
        throw FormatError(kRoomKeyChangeUnavailable);
    PrivateRoomRotation rotation;
    rotation.link = (*items)[0].asText();
    rotation.deadline = ProtocolTime(std::chrono::milliseconds((*items)[1].asInteger()));
    if ((*items)[2].isText()) rotation.cursor = (*items)[2].asText();
    return rotation;
}

}  // namespace ulvox::rooms

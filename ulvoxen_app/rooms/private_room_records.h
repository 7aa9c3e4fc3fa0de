// The values the private room store keeps: a room as stored (its current
// invitation, this device's room identity and membership, and the sequence
// of its last own text), one outbox entry waiting to be flooded, and the
// owner's running key rotation. Each has the exact JSON text it is stored
// as, and each reader refuses any other text with a FormatError of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/rooms/private_room_invitation.h"
#include "ulvox_transport/mesh/mesh_room_frames.h"

namespace ulvox::rooms {

inline constexpr const char* kRoomHistoryUnavailable = "Room history unavailable";
inline constexpr const char* kRoomMembershipUnavailable = "Room membership unavailable";
inline constexpr const char* kWrongStoredRoomRevision = "Wrong room revision";
inline constexpr const char* kWrongRoomAcceptance = "Wrong room acceptance";
inline constexpr const char* kInvalidSendReservation = "Invalid room send reservation";
inline constexpr const char* kSendReservationUnavailable = "Room send reservation unavailable";
inline constexpr const char* kRoomKeyChangeUnavailable = "Room key change unavailable";

class PrivateRoomRecord {
public:
    // A new record with sequence 0. FormatError kRoomMembershipUnavailable
    // for a membership of another invitation or other keys.
    static PrivateRoomRecord create(PrivateRoomInvitation invitation, std::shared_ptr<const MeshIdentity> identity,
                                    PrivateRoomMembership membership);
    // FormatError kRoomHistoryUnavailable for a text that is not a record,
    // the readers' own errors for its parts.
    static PrivateRoomRecord restore(std::string_view encoding);

    // The next revision's invitation and renewed certificate; FormatError
    // kWrongStoredRoomRevision unless both memberships are certificates and
    // `next` follows the current invitation.
    PrivateRoomRecord update(const PrivateRoomInvitation& next, const PrivateRoomMembership& renewed) const;
    // The owner's certificate for the pending request; FormatError
    // kWrongRoomAcceptance otherwise.
    PrivateRoomRecord accept(const PrivateRoomMembership& certificate) const;
    PrivateRoomRecord nextText() const;

    const PrivateRoomInvitation& invitation() const { return m_invitation; }
    const MeshIdentity& identity() const { return *m_identity; }
    const std::shared_ptr<const MeshIdentity>& sharedIdentity() const { return m_identity; }
    const PrivateRoomMembership& membership() const { return m_membership; }
    std::int64_t sequence() const { return m_sequence; }
    const std::string& encoded() const { return m_encoded; }
    const std::string& id() const { return m_invitation.room(); }
    bool owner() const;
    // Base64 of this device's room signing key.
    std::string signing() const;

private:
    PrivateRoomRecord(PrivateRoomInvitation invitation, std::shared_ptr<const MeshIdentity> identity,
                      std::string exported, PrivateRoomMembership membership, std::int64_t sequence);
    PrivateRoomRecord replaced(PrivateRoomInvitation invitation, PrivateRoomMembership membership,
                               std::int64_t sequence) const;
    void validate() const;

    PrivateRoomInvitation m_invitation;
    std::shared_ptr<const MeshIdentity> m_identity;
    std::string m_exported;
    PrivateRoomMembership m_membership;
    std::int64_t m_sequence = 0;
    std::string m_encoded;
};

// One outbox entry. Its storage id is "k:" + reference for a key update,
// "t:" + reference for a text, the reference alone for a membership frame.
class PrivateRoomQueuedPacket {
public:
    // FormatError kInvalidSendReservation outside the rules.
    PrivateRoomQueuedPacket(std::string reference, PrivateRoomMeshKind kind, bool isText, std::int64_t revision,
                            Bytes bytes, ProtocolTime expiresAt);
    // FormatError kSendReservationUnavailable for a row that is not one.
    static PrivateRoomQueuedPacket decode(std::string_view storageId, std::string_view data);

    const std::string& reference() const { return m_reference; }
    PrivateRoomMeshKind kind() const { return m_kind; }
    bool isText() const { return m_isText; }
    std::int64_t revision() const { return m_revision; }
    const Bytes& bytes() const { return m_bytes; }
    ProtocolTime expiresAt() const { return m_expiresAt; }
    std::string storageId() const;
    std::string encoding() const;

    bool operator==(const PrivateRoomQueuedPacket&) const = default;

private:
    std::string m_reference;
    PrivateRoomMeshKind m_kind = PrivateRoomMeshKind::message;
    bool m_isText = false;
    std::int64_t m_revision = 1;
    Bytes m_bytes;
    ProtocolTime m_expiresAt{};
};

struct PrivateRoomRotation {
    std::string link;
    ProtocolTime deadline{};
    std::optional<std::string> cursor;

    std::string encoding() const;
    // FormatError kRoomKeyChangeUnavailable for a row that is not one.
    static PrivateRoomRotation decode(std::string_view data);
    PrivateRoomRotation after(std::string signing) const { return {link, deadline, std::move(signing)}; }

    // As stored: the deadline to the millisecond.
    bool operator==(const PrivateRoomRotation& other) const { return encoding() == other.encoding(); }
};

// Milliseconds since the epoch, the fraction dropped towards the past.
std::int64_t roomMilliseconds(ProtocolTime time);

}  // namespace ulvox::rooms

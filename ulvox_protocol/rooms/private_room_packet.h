// What travels in a private room: packets sealed under the revision's
// cipher (texts and membership frames) and the owner's key updates, each
// addressed to one remaining member when the room moves to a new revision.
// A packet names its room and revision only by a 32-byte tag derived from
// the secret, so a receiver finds its room by that tag without trying keys.
// Every reader takes only the canonical bytes the writer makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/rooms/private_room_invitation.h"

namespace ulvox {
class MeshIdentity;
}

namespace ulvox::rooms {

inline constexpr const char* kWrongRoomMembership = "Wrong private room membership";
inline constexpr const char* kRoomMembershipRequired = "Private room membership is required";
inline constexpr const char* kInvalidRoomText = "Invalid private room text";
inline constexpr const char* kRoomPacketTooLarge = "Private room packet is too large";
inline constexpr const char* kInvalidRoomPacket = "Invalid private room packet";
inline constexpr const char* kWrongRoomRevision = "Wrong private room revision";
inline constexpr const char* kInvalidRoomCiphertext = "Invalid private room ciphertext";
inline constexpr const char* kInvalidRoomMembershipPacket = "Invalid private room membership packet";
inline constexpr const char* kKeyUpdateTooLarge = "Room key update too large";
inline constexpr const char* kInvalidKeyUpdate = "Invalid private room key update";
inline constexpr const char* kWrongKeyUpdate = "Wrong private room key update";

inline constexpr std::size_t kMaxRoomPacketBytes = 16384;
inline constexpr std::size_t kMaxKeyUpdateBytes = 16384;
inline constexpr std::size_t kRoomTagBytes = 32;
inline constexpr std::size_t kRoomNonceBytes = 24;
inline constexpr std::size_t kRoomAuthTagBytes = 16;
inline constexpr std::size_t kMaxRoomTextUnits = 2048;
inline constexpr std::size_t kMaxRoomTextBytes = 2048;

class PrivateRoomPacket {
public:
    // FormatError kRoomPacketTooLarge above 16384 bytes, kInvalidRoomPacket
    // for anything but [1, tag, nonce, ciphertext, authentication tag].
    static PrivateRoomPacket parse(ByteView bytes);

    const Bytes& bytes() const { return m_bytes; }
    const Bytes& tag() const { return m_tag; }
    const Bytes& nonce() const { return m_nonce; }
    const Bytes& ciphertext() const { return m_ciphertext; }
    const Bytes& authTag() const { return m_authTag; }

private:
    PrivateRoomPacket() = default;
    Bytes m_bytes;
    Bytes m_tag;
    Bytes m_nonce;
    Bytes m_ciphertext;
    Bytes m_authTag;
};

// A text as a packet carries it; `author` is the certificate's signing key.
struct PrivateRoomText {
    std::string id;
    std::string text;
    std::int64_t sequence = 0;
    PrivateRoomMembership membership;

    const std::string& author() const { return membership.signing(); }
};

// A join request or member certificate carried in a membership frame.
struct PrivateRoomMembershipChange {
    PrivateRoomMembership membership;
};

using PrivateRoomEvent = std::variant<PrivateRoomText, PrivateRoomMembershipChange>;

class PrivateRoomCipher {
public:
    static PrivateRoomCipher fromInvitation(const PrivateRoomInvitation& invitation);

    const PrivateRoomInvitation& invitation() const { return m_invitation; }
    const Bytes& tag() const { return m_tag; }
    const std::string& room() const { return m_invitation.room(); }

    struct SealedText {
        PrivateRoomPacket packet;
        PrivateRoomText text;
    };
    // FormatError kRoomMembershipRequired unless the certificate authorizes
    // the identity's own key for this revision, kInvalidRoomText for an
    // identifier, sequence or message outside the rules.
    SealedText sealText(const PrivateRoomMembership& certificate, const MeshIdentity& identity,
                        std::string_view id, std::int64_t sequence, std::string_view message) const;
    // FormatError kWrongRoomMembership for a membership of another revision.
    PrivateRoomPacket sealMembership(const PrivateRoomMembership& membership) const;
    // The text or membership change the packet carries; FormatError as the
    // header lists, and the membership readers' own.
    PrivateRoomEvent open(const PrivateRoomPacket& packet) const;

private:
    explicit PrivateRoomCipher(PrivateRoomInvitation invitation) : m_invitation(std::move(invitation)) {}
    PrivateRoomPacket seal(ByteView plaintext) const;

    PrivateRoomInvitation m_invitation;
    Bytes m_tag;
    SecretBytes m_key;
};

// The 32-byte name of a member under a revision tag in key updates.
Bytes keyUpdateTarget(ByteView tag, ByteView signingKey);

class PrivateRoomKeyUpdate {
public:
    struct Issued;
    // The member's renewed certificate and the key update addressed to it.
    // FormatError kCannotRenewMembership as renew, and the sealing's own.
    static Issued issue(const MeshIdentity& owner, const PrivateRoomInvitation& leaving,
                        const PrivateRoomInvitation& next, const PrivateRoomMembership& certificate);
    // FormatError kKeyUpdateTooLarge above 16384 bytes, kInvalidKeyUpdate
    // for anything but the canonical signed form.
    static PrivateRoomKeyUpdate parse(ByteView bytes);

    // Whether this update is addressed to the certificate's member under the
    // cipher's revision.
    bool targets(const PrivateRoomCipher& cipher, const PrivateRoomMembership& certificate) const;

    struct Opened;
    // On the member's device: the next invitation and the renewed
    // certificate. FormatError kWrongKeyUpdate for an update not for this
    // member, revision or owner, kInvalidKeyUpdate for sealed content that
    // fails a check, and the sealing's and readers' own errors.
    Opened open(const PrivateRoomInvitation& current, const MeshIdentity& identity,
                const PrivateRoomMembership& certificate) const;

    const Bytes& bytes() const { return m_bytes; }
    const Bytes& tag() const { return m_tag; }
    const Bytes& target() const { return m_target; }
    const Bytes& key() const { return m_key; }
    const Bytes& data() const { return m_data; }
    const Bytes& body() const { return m_body; }
    const Bytes& signature() const { return m_signature; }

private:
    PrivateRoomKeyUpdate() = default;
    Bytes m_bytes;
    Bytes m_tag;
    Bytes m_target;
    Bytes m_key;
    Bytes m_data;
    Bytes m_body;
    Bytes m_signature;
};

struct PrivateRoomKeyUpdate::Issued {
    PrivateRoomMembership membership;
    PrivateRoomKeyUpdate packet;
};

struct PrivateRoomKeyUpdate::Opened {
    PrivateRoomInvitation invitation;
    PrivateRoomMembership membership;
};

}  // namespace ulvox::rooms

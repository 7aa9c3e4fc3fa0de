// The signed invitation of a private room and the memberships bound to one
// revision of it. An invitation carries everything a device needs to take
// part: room identifier, revision, name, the revision's room secret and the
// owner's room signing key, signed by that key and shown as a link text
// "ulvoxen:room/" + base64url (padded) of the sealed canonical CBOR. A
// membership is a member's keys and name bound to one exact link by its
// SHA-256: a join request signed by the member, or a member certificate
// signed by the owner. Both are immutable values; every reader takes only
// the exact bytes the writer would have made and refuses the rest with a
// FormatError of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
class MeshIdentity;
}

namespace ulvox::rooms {

inline constexpr const char* kInvalidRoomIdentifier = "Invalid private room identifier";
inline constexpr const char* kInvalidRoomInvitation = "Invalid private room invitation";
inline constexpr const char* kInvalidRoomLink = "Invalid private room link";
inline constexpr const char* kInvalidRoomMember = "Invalid private room member";
inline constexpr const char* kInvalidRoomMembership = "Invalid private room membership";
inline constexpr const char* kWrongRoomRequest = "Wrong private room request";
inline constexpr const char* kCannotRenewMembership = "Cannot renew this room membership";

inline constexpr std::string_view kRoomLinkPrefix = "ulvoxen:room/";
inline constexpr std::string_view kInviteLabel = "ulvox/private-room/invite/v1";
inline constexpr std::string_view kJoinLabel = "ulvox/private-room/join/v1";
inline constexpr std::string_view kMemberLabel = "ulvox/private-room/member/v1";

inline constexpr std::size_t kRoomIdBytes = 18;
inline constexpr std::size_t kRoomKeyBytes = 32;
inline constexpr std::size_t kRoomSignatureBytes = 64;
inline constexpr std::size_t kRoomNameUnits = 80;
inline constexpr std::int64_t kMaxRoomRevision = 9007199254740991;

// True when the bytes are all zero (a key that names nobody).
bool allZero(ByteView bytes);
// The 64 signature bytes of a signing identity's signature over bytes.
Bytes signRoomBytes(const MeshIdentity& identity, ByteView bytes);
// Whether the 64-byte signature over bytes verifies against the 32-byte key.
bool verifyRoomBytes(ByteView bytes, ByteView signature, ByteView signingKey) noexcept;
// The identity's 32-byte signing or recipient public key.
Bytes identityKey(const MeshIdentity& identity, std::string_view which);

class PrivateRoomInvitation {
public:
    // FormatError kInvalidRoomIdentifier for a room text that is not a
    // 24-character identifier, kInvalidRoomInvitation for a field rule
    // broken (the name is cleaned without a budget, so a long one is
    // refused rather than shortened).
    static PrivateRoomInvitation issue(const MeshIdentity& identity, ByteView secret, std::int64_t revision,
                                       std::string_view room, std::string_view name);
    // The invitation of a link: FormatError kInvalidRoomLink,
    // kInvalidRoomInvitation, or the base64 and CBOR decoders' own errors.
    static PrivateRoomInvitation open(std::string_view link);
    static bool recognizes(std::string_view text) { return text.starts_with(kRoomLinkPrefix); }
    // The length of the link of the largest invitation the rules allow.
    static std::size_t maxLinkLength();

    const std::string& name() const { return m_name; }
    std::int64_t revision() const { return m_revision; }
    ByteView roomId() const { return m_roomId; }
    ByteView secret() const { return m_secret; }
    ByteView ownerKey() const { return m_ownerKey; }
    ByteView signature() const { return m_signature; }
    const Bytes& body() const { return m_body; }
    // The room identifier as base64url text.
    const std::string& room() const { return m_room; }
    const std::string& link() const { return m_link; }
    // SHA-256 of the link's bytes: what memberships are bound to.
    const Bytes& fingerprint() const { return m_fingerprint; }

    // Whether `next` directly follows this revision: revision + 1, same room
    // and owner, another secret.
    bool isPreviousRevisionOf(const PrivateRoomInvitation& next) const;

    bool operator==(const PrivateRoomInvitation& other) const { return m_link == other.m_link; }

private:
    PrivateRoomInvitation() = default;
    static Bytes encodeBody(ByteView roomId, std::int64_t revision, std::string_view name, ByteView secret,
                            ByteView ownerKey);
    // Field rules of the table; FormatError kInvalidRoomInvitation.
    static void checkFields(ByteView roomId, std::int64_t revision, std::string_view name, ByteView secret,
                            ByteView ownerKey, ByteView signature);
    static std::string linkOf(ByteView body, ByteView signature);
    void derive();

    std::string m_name;
    std::int64_t m_revision = 0;
    Bytes m_roomId;
    Bytes m_secret;
    Bytes m_ownerKey;
    Bytes m_signature;
    Bytes m_body;
    std::string m_room;
    std::string m_link;
    Bytes m_fingerprint;
};

class PrivateRoomMembership {
public:
    // A join request of the identity's keys for the invitation. FormatError
    // kInvalidRoomMember for a name or key that breaks the rules.
    static PrivateRoomMembership request(const PrivateRoomInvitation& invitation, const MeshIdentity& identity,
                                         std::string_view name);
    // FormatError kInvalidRoomMembership (or kInvalidRoomMember) for
    // anything but a request or certificate of exactly this invitation.
    static PrivateRoomMembership openRequest(const PrivateRoomInvitation& invitation, ByteView bytes);
    static PrivateRoomMembership openCertificate(const PrivateRoomInvitation& invitation, ByteView bytes);
    static PrivateRoomMembership open(const PrivateRoomInvitation& invitation, ByteView bytes, bool certified) {
        return certified ? openCertificate(invitation, bytes) : openRequest(invitation, bytes);
    }

    // The owner's certificate for this request. FormatError
    // kWrongRoomRequest unless this is a request of the invitation and the
    // identity is the invitation's owner.
    PrivateRoomMembership certify(const MeshIdentity& identity, const PrivateRoomInvitation& invitation) const;
    // The certificate of the same member for the next revision. FormatError
    // kCannotRenewMembership unless this is a certificate of `invitation`,
    // `next` follows it and the identity owns it.
    PrivateRoomMembership renew(const MeshIdentity& identity, const PrivateRoomInvitation& invitation,
                                const PrivateRoomInvitation& next) const;

    bool belongsTo(const PrivateRoomInvitation& invitation) const;
    // A certificate of the invitation for this base64 signing key.
    bool authorizes(const PrivateRoomInvitation& invitation, std::string_view signing) const;

    const std::string& room() const { return m_room; }
    const std::string& name() const { return m_name; }
    // Base64 texts of the member's 32-byte keys.
    const std::string& signing() const { return m_signing; }
    const std::string& recipient() const { return m_recipient; }
    ByteView signingKey() const { return m_signingKey; }
    ByteView recipientKey() const { return m_recipientKey; }
    // {"signing", "recipient"}: the form sealing and verifying take.
    ValueMap publicKeys() const;
    std::int64_t revision() const { return m_revision; }
    bool certified() const { return m_certified; }
    const Bytes& bytes() const { return m_bytes; }
    const Bytes& fingerprint() const { return m_fingerprint; }

    bool operator==(const PrivateRoomMembership& other) const { return m_bytes == other.m_bytes; }

private:
    PrivateRoomMembership() = default;
    static Bytes buildBody(const PrivateRoomInvitation& invitation, bool certified, std::string_view name,
                           ByteView signing, ByteView recipient);
    static PrivateRoomMembership build(const PrivateRoomInvitation& invitation, bool certified,
                                       std::string_view name, ByteView signing, ByteView recipient,
                                       const MeshIdentity& signer);
    static PrivateRoomMembership openKind(const PrivateRoomInvitation& invitation, ByteView bytes, bool certified);
    static PrivateRoomMembership make(const PrivateRoomInvitation& invitation, bool certified, std::string name,
                                      ByteView signing, ByteView recipient, Bytes wire);

    std::string m_room;
    std::string m_name;
    std::string m_signing;
    std::string m_recipient;
    Bytes m_signingKey;
    Bytes m_recipientKey;
    std::int64_t m_revision = 0;
    bool m_certified = false;
    Bytes m_bytes;
    Bytes m_fingerprint;
};

}  // namespace ulvox::rooms

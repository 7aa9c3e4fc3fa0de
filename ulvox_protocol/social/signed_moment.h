// Signed moments: a short text a user shares with one contact for at most
// 24 hours, or the withdrawal of one, as a canonical CBOR packet
// [content bytes, 64-byte Ed25519 signature]. The audience is part of the
// signed content, so a publication to five contacts is five packets.
//
// The content map has unsigned integer keys: 0 the format version (1), 1 the
// operation, 2 the moment id, 3 the author's peer id, 4 the audience's wire
// list, 5 the text (publication) or the SHA-256 of the withdrawn
// publication's content (withdrawal). The signature covers the canonical
// encoding of ["ulvox/moment/content/v1", content bytes].
//
// A receiver reads a packet only against the audience and author it
// expects. Every operation takes the caller's `current` check and raises
// MomentOperationCancelled when it answers false (or fails) at one of its
// fixed points; signing and verification are synchronous here, so the
// points before and after them follow one another directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

// The wire number is the position.
enum class MomentOperation { publication = 0, withdrawal = 1 };

// A text of 1 to 128 UTF-16 code units without "|".
bool isMomentPeerId(std::string_view id);

struct MomentAudience {
    static constexpr std::int64_t kContact = 0;
    static constexpr std::int64_t kGroup = 1;

    std::int64_t kind = kContact;
    std::string id;
    std::optional<std::int64_t> groupNumber;

    // FormatError "Invalid moment contact" for an id that breaks the peer-id
    // rule.
    static MomentAudience contact(std::string id);
    // FormatError "Invalid moment group" for an empty id, one above 64 code
    // units or holding ":" or "|", or a number outside 1 to 2^53 - 1.
    static MomentAudience group(std::string id, std::int64_t number);
    // FormatError "Invalid moment audience" for a wrong shape, and the two
    // errors above.
    static MomentAudience fromWire(const Value& value);
    Value toWire() const;

    bool operator==(const MomentAudience&) const = default;
};

struct MomentContent {
    MomentOperation operation = MomentOperation::publication;
    std::string id;
    std::string author;
    MomentAudience audience;
    std::optional<std::string> text;
    std::optional<std::string> withdrawnDigest;
    std::string digest;

    bool operator==(const MomentContent&) const = default;
};

struct MomentLifetime {
    static constexpr std::chrono::microseconds kLongest = std::chrono::hours(24);

    ProtocolTime deadline;

    // FormatError "Invalid remaining moment lifetime" unless remaining lies
    // in 1 µs to 24 h; the deadline is now + remaining, or `earlier` when it
    // lies before that.
    static MomentLifetime receive(ProtocolTime now, std::chrono::microseconds remaining,
                                  std::optional<ProtocolTime> earlier = std::nullopt);
    bool expiredAt(ProtocolTime at) const { return at >= deadline; }
};

class SignedMoment {
public:
    using Current = std::function<bool()>;

    static constexpr std::size_t kMaxPacketBytes = 16384;
    static constexpr std::size_t kSignatureBytes = 64;
    static constexpr std::int64_t kFormatVersion = 1;
    static constexpr std::size_t kMaxTextUnits = 2048;
    static constexpr std::size_t kMaxTextBytes = 2048;
    static constexpr std::size_t kMaxTextGraphemes = 700;
    static constexpr std::size_t kMaxTextLines = 13;

    // FormatError "Moment packet too large" above 16384 bytes, "Invalid
    // signed moment" unless a two-item list of byte strings with a 64-byte
    // signature; the canonical decoder's own errors pass through.
    static SignedMoment parse(ByteView bytes);

    // The publication of `text` (already within the text rules) under `id`.
    // The inventory-id error for a malformed id, FormatError "Invalid moment
    // author" for an author id that breaks the peer-id rule or that is the
    // contact of the audience, "Unbound moment signing identity" when the
    // author's keys are not the signer's.
    static SignedMoment publish(const MomentAudience& audience, const PeerProfile& author, const Current& current,
                                const MeshIdentity& identity, const std::string& text, const std::string& id);
    // The withdrawal of a publication read for this audience and author;
    // FormatError "Only a publication can be withdrawn" for a withdrawal.
    static SignedMoment withdraw(const MomentAudience& audience, const PeerProfile& author, const Current& current,
                                 const MeshIdentity& identity, const SignedMoment& packet);

    // Verifies and reads the packet for the audience and author expected;
    // the messages are listed in signed_moment.cpp beside each check.
    MomentContent read(const MomentAudience& audience, const PeerProfile& author, const Current& current) const;

    const Bytes& bytes() const { return m_bytes; }
    const Bytes& content() const { return m_content; }
    const Bytes& signature() const { return m_signature; }
    // Lower-case hex SHA-256 of the content bytes.
    std::string digest() const;

    // The text rules of a publication (code units, blank, bytes, grapheme
    // clusters, lines).
    static bool validText(std::string_view text);

private:
    SignedMoment(Bytes bytes, Bytes content, Bytes signature);

    Bytes m_bytes;
    Bytes m_content;
    Bytes m_signature;
};

}  // namespace ulvox

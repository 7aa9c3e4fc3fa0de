// Group media parcels: every block, query, inventory, completion, stop and
// acknowledgement of a group attachment travels between two members as the
// canonical CBOR pair [body, signature], the body an integer-keyed map of
// the header (keys 0 to 7, 10, 11) and the sealed payload (keys 8, 9). The
// reader checks the outer form, the header and, for the kinds this version
// knows, the sealed part's sizes; it neither verifies nor opens. Sealing
// binds the payload to the header's context (the key derivation's salt and
// the cipher's associated data) and signs the body under the frame label;
// relays only authenticate, since the recipient alone can open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

inline constexpr std::string_view kGroupMediaFrameLabel = "ulvox/group/media/frame/v1";

class GroupMediaHeader {
public:
    static constexpr std::int64_t kMaxEpoch = 9'007'199'254'740'991;

    struct Fields {
        std::int64_t version = 1;
        std::string groupId;
        std::int64_t epoch = 0;
        std::string sender;
        std::string recipient;
        std::string postId;
        std::string kind;
        // 64 lower-case hexadecimal digits of the acknowledged parcel's id.
        std::optional<std::string> acknowledged;
        // 64 lower-case hexadecimal digits of the media route.
        std::optional<std::string> route;
        std::int64_t routeRevision = 0;
    };

    // FormatError "Invalid group media context" when a rule fails: group of
    // 1 to 64 code units without ":" or "|", sender and recipient of 1 to
    // 128 without "|" and different, post id of 1 to 256 UTF-8 bytes
    // without "|", a kind, the acknowledgement present exactly for "ack" in
    // a supported header, hexadecimal ids, and a route revision only with a
    // route.
    explicit GroupMediaHeader(Fields fields);
    // The header of a body map: FormatError "Invalid group media header" for
    // a key of the wrong shape, then the constructor's checks.
    static GroupMediaHeader fromMap(const ValueMap& body);
    // Version 1 and one of the six kinds this version knows.
    static bool isSupported(std::int64_t version, std::string_view kind);

    const Fields& fields() const { return m_fields; }
    bool supported() const { return isSupported(m_fields.version, m_fields.kind); }
    // The header's keys of the body map, ids as 32 raw bytes.
    ValueMap toMap() const;
    // Standard base64 of the canonical [version, group, epoch, sender,
    // recipient, post, kind, acknowledged or null]: what seals bind to.
    std::string context() const;

private:
    Fields m_fields;
};

// What a seal puts in the header besides the two members and the version.
struct GroupMediaSealFields {
    std::string groupId;
    std::int64_t epoch = 0;
    std::string postId;
    std::string kind;
    std::optional<std::string> acknowledged;
    std::optional<std::string> route;
    std::int64_t routeRevision = 0;
};

class GroupMediaParcel {
public:
    static constexpr std::size_t kMaxBytes = 16384;
    static constexpr std::size_t kMinSealedBytes = 28;
    static constexpr std::size_t kMaxSealedBytes = 8192;
    static constexpr std::size_t kMaxPlaintextBytes = 8164;
    // The base64 length of kMaxBytes.
    static constexpr std::size_t kMaxRecordPacketChars = 21848;

    // Seals the payload for the recipient member and signs the body as the
    // sender member, then reads the result back as a received parcel would
    // be read. FormatError "Unbound group media identity" when the identity
    // is not the sender's or the recipient has no keys; the header's
    // errors; UnsupportedError "Unknown group media kind"; ArgumentError
    // "Sealed packet too large" past kMaxPlaintextBytes.
    static GroupMediaParcel seal(const PeerProfile& sender, const PeerProfile& recipient, const MeshIdentity& identity,
                                 const GroupMediaSealFields& fields, ByteView payload);
    // The stored record {"format": "groupMedia", "packet": base64}, read
    // back: FormatError "Invalid saved group media parcel" for another
    // format or an over-long packet text, then parse's errors.
    ValueMap toRecord() const;
    static GroupMediaParcel restore(const Value& record);

    // Reads a parcel, in this order: "Group media parcel too large", the
    // canonical CBOR decoder's own error, "Invalid signed group media
    // parcel", "Invalid group media body", the header's errors, "Invalid
    // group media ciphertext". All FormatErrors.
    static GroupMediaParcel parse(ByteView bytes);

    ByteView bytes() const { return m_bytes; }
    const Bytes& body() const { return m_body; }
    const Bytes& signature() const { return m_signature; }
    const GroupMediaHeader& header() const { return m_header; }
    // Standard base64 of the sealing key and the sealed data; present
    // exactly for a supported parcel.
    const std::optional<std::string>& key() const { return m_key; }
    const std::optional<std::string>& data() const { return m_data; }
    // Lower-case hexadecimal SHA-256 of the body.
    std::string id() const;
    bool supported() const { return m_header.supported(); }

    // True only when the profile is the header's sender, carries keys and
    // its signing key verifies the signature. Never throws.
    bool authenticate(const PeerProfile& profile) const noexcept;
    // The plaintext, for the recipient member holding the identity. Asks
    // `allowed` before, between and after the steps: StateError "Group
    // media authorization changed" when it or the binding fails; FormatError
    // "Invalid group media signature"; UnsupportedError "Group media update
    // required" for a parcel this version cannot open; the seal's own
    // errors ("Invalid sealed packet", the cipher's AuthenticationError).
    Bytes open(const PeerProfile& sender, const std::function<bool()>& allowed, const MeshIdentity& identity,
               const PeerProfile& recipient) const;

private:
    GroupMediaParcel(Bytes bytes, Bytes body, Bytes signature, GroupMediaHeader header)
        : m_bytes(std::move(bytes)), m_body(std::move(body)), m_signature(std::move(signature)),
          m_header(std::move(header)) {}

    Bytes m_bytes;
    Bytes m_body;
    Bytes m_signature;
    GroupMediaHeader m_header;
    std::optional<std::string> m_key;
    std::optional<std::string> m_data;
};

}  // namespace ulvox

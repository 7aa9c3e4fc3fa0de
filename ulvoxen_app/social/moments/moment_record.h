// MomentRecord: one row of the moment journal in the feature-record table.
// The row's id is the record key, its data the record as JSON text and its
// "updated" column the record's first-seen time in microseconds. read()
// is the one reader of those rows: they come back from a database that
// other code (and, through it, a contact's packets) wrote, so it refuses
// every record that is not exactly one the journal would have written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social/signed_moment.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

enum class MomentRecordState { active, withdrawn, expired, erased };

const char* momentRecordStateName(MomentRecordState state);

struct MomentRecord {
    static constexpr std::int64_t kVersion = 1;

    std::string id;
    std::optional<std::string> recipientFingerprint;
    // Present exactly when the record holds a packet.
    std::optional<std::string> author;
    std::optional<ValueMap> keys;
    std::optional<MomentAudience> audience;
    std::optional<std::string> uid;
    std::string digest;
    ProtocolTime deadline{};
    ProtocolTime firstSeen{};
    MomentRecordState state = MomentRecordState::active;
    std::optional<SignedMoment> packet;
    bool hidden = false;

    bool bound() const { return packet.has_value(); }
    // Lower-case hex SHA-256 of the whole packet, none without packet.
    std::optional<std::string> packetDigest() const;

    // Reads a row (id and data as the database holds them: null when not
    // text). The messages are the journal's format errors beside each check
    // in moment_record.cpp; "Moment journal update required" is an
    // UnsupportedError.
    static MomentRecord read(const std::string* id, const std::string* data);
    // The JSON text of the record, keys in the journal's order.
    std::string write() const;

    // The same record without its packet and identity, in `state`.
    MomentRecord retired(MomentRecordState state) const;
};

// Lower-case hex SHA-256 of the base64-decoded "signing" key; none without a
// text "signing" entry that decodes.
std::optional<std::string> momentKeyFingerprint(const ValueMap& keys);
// The fingerprint of a profile's keys; empty without keys.
std::string momentProfileFingerprint(const std::optional<ValueMap>& keys);
// SHA-256 hex of the canonical CBOR of [author, fingerprint, audience wire,
// moment id].
std::string momentRecordKey(const std::string& author, const std::string& authorFingerprint,
                            const MomentAudience& audience, const std::string& uid);

}  // namespace ulvox

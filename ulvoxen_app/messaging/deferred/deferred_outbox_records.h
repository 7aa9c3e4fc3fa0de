// The stored records of offline delivery on the sending side, as typed
// structs with a strict reader and a writer of their JSON text: the prekey
// lot a contact issued to this device, a text sealed for an absent contact
// (or its tombstone once it can no longer go), and a file reserved for an
// absent contact. Each reader refuses any record of another shape with a
// FormatError, so a damaged store fails the operation that reads it instead
// of steering it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

// Whether a deadline lies after `now` by more than zero and at most 24
// hours, in microseconds: a deadline further ahead (the clock went back)
// is not current either.
bool deferredDeadlineCurrent(std::int64_t expiresMs, ProtocolTime now);

// The lot a contact issued to this device. Keys in this order: "lot",
// "encoded" (standard base64 of the signed bundle; empty once withdrawn),
// "received", "used" (the one-time prekeys used, in the order of use).
struct PublicLot {
    static constexpr const char* kInvalid = "Invalid deferred held lot record";
    // This device uses a lot during the 7 days after it accepted it.
    static constexpr std::int64_t kUsableMs = 604'800'000;

    std::int64_t number = 0;
    std::string encoded;
    std::int64_t received = 0;
    std::vector<std::int64_t> used;

    bool withdrawn() const { return encoded.empty(); }
    bool availableAt(std::int64_t nowMs) const;
    bool uses(std::int64_t prekeyId) const;

    std::string encode() const;
    // FormatError kInvalid unless the text is exactly such an object with
    // a lot number of 1 to 2^53 - 1 and distinct one-time prekeys 1 to 8.
    static PublicLot decode(std::string_view text);

    bool operator==(const PublicLot&) const = default;
};

// A text sealed for an absent contact: keys "expires", "bytes" (standard
// base64 of the sealed packet) and "peer"; a tombstone has no "bytes".
struct TextReservationRecord {
    static constexpr const char* kInvalid = "Invalid deferred text record";

    std::int64_t expires = 0;
    std::optional<Bytes> sealed;
    std::string peer;

    bool tombstone() const { return !sealed.has_value(); }
    // Without bytes, or a deadline that is not current.
    bool expiredAt(ProtocolTime now) const;
    TextReservationRecord asTombstone() const { return {expires, std::nullopt, peer}; }

    std::string encode() const;
    static TextReservationRecord decode(std::string_view text);

    bool operator==(const TextReservationRecord&) const = default;
};

enum class OutgoingFileState : std::uint8_t { staged, active, ordinary, retiring, retired };

std::string_view outgoingFileStateName(OutgoingFileState state);
std::optional<OutgoingFileState> outgoingFileStateNamed(std::string_view name);

// A file reserved for an absent contact. Keys in this order: "peer",
// "size", "hash", "state", and only while active "bytes" (the sealed
// offer), "expires" and, once made, "finish" (the sealed finishing part).
struct OutgoingFileRecord {
    static constexpr const char* kInvalid = "Invalid deferred outgoing file record";

    std::string peer;
    std::int64_t size = 0;
    std::string hash;
    OutgoingFileState state = OutgoingFileState::staged;
    std::optional<Bytes> offer;
    std::optional<std::int64_t> expires;
    std::optional<Bytes> finish;

    // Not active, or active with a deadline that is not current.
    bool expiredAt(ProtocolTime now) const;
    // The base fields in another state, without offer, deadline or finish.
    OutgoingFileRecord base(OutgoingFileState next) const;

    std::string encode() const;
    // FormatError kInvalid unless the text is exactly such an object whose
    // offer and deadline are present exactly when it is active.
    static OutgoingFileRecord decode(std::string_view text);

    bool operator==(const OutgoingFileRecord&) const = default;
};

}  // namespace ulvox

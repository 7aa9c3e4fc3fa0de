// The stored records of offline delivery on the receiving side, as typed
// structs with a strict reader and a writer of their JSON text: a prekey lot
// this device issued to a contact, the proof that a one-time prekey of such a
// lot was consumed, and an incoming deferred file. Each reader refuses any
// record of another shape with a FormatError, so a damaged store fails the
// operation that reads it instead of steering it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The strict readers' shared steps.
namespace deferred_detail {
// 64 lower-case hexadecimal digits.
bool isDigest(std::string_view text);
// The object of a record whose keys are exactly `required` plus any of
// `optional`, in any order; FormatError `invalid` otherwise.
ValueMap readObject(std::string_view text, const char* invalid, std::initializer_list<std::string_view> required,
                    std::initializer_list<std::string_view> optional = {});
// A text that is not empty.
const std::string& textOf(const ValueMap& map, std::string_view key, const char* invalid);
std::int64_t integerOf(const ValueMap& map, std::string_view key, const char* invalid);
}  // namespace deferred_detail

// Milliseconds since the epoch, rounded towards minus infinity.
std::int64_t deferredMilliseconds(ProtocolTime time);

// A lot of prekeys this device issued to a contact. Keys in this order:
// "peer", "number", "created", "graceEnd" (null while none), "published".
struct IssuedLot {
    static constexpr std::int64_t kLifetimeMs = 2'592'000'000;  // 30 days
    static constexpr std::int64_t kGraceMs = 172'800'000;       // 48 hours
    static constexpr const char* kInvalid = "Invalid deferred lot record";

    // The contact's public id.
    std::string peer;
    std::int64_t number = 0;
    std::int64_t created = 0;
    std::optional<std::int64_t> graceEnd;
    bool published = false;

    // The contact's public id, a colon and the number.
    std::string id() const;
    // Expired 30 days after its creation, or at its grace end.
    bool expiredAt(std::int64_t nowMs) const;
    // A lot created in the future (the clock went back) is neither valid nor
    // expired.
    bool validAt(std::int64_t nowMs) const;

    std::string encode() const;
    // FormatError kInvalid unless the text is exactly such an object.
    static IssuedLot decode(std::string_view text);

    bool operator==(const IssuedLot&) const = default;
};

// The proof that a one-time prekey was consumed by an admitted message or
// file offer. Keys in this order: "uid", "digest", "file" (only when true),
// "retired" (only when true).
struct ConsumptionProof {
    static constexpr const char* kInvalid = "Invalid deferred proof record";

    std::string uid;
    // Lower-case hexadecimal SHA-256 of the sealed packet.
    std::string digest;
    bool file = false;
    bool retired = false;

    std::string encode() const;
    static ConsumptionProof decode(std::string_view text);

    bool operator==(const ConsumptionProof&) const = default;
};

enum class IncomingFileState : std::uint8_t { staged, offered, active, finishing, finished, stopping, stopped };

std::string_view incomingFileStateName(IncomingFileState state);
std::optional<IncomingFileState> incomingFileStateNamed(std::string_view name);

// An incoming deferred file: its file id (the offer digest) and its record.
// Record keys in this order: "uid", "peer", "size", "hash", "state",
// "created", "final" (from finishing on).
struct DeferredIncomingFile {
    static constexpr const char* kInvalid = "Invalid deferred file record";
    // Valid during the 24 hours after it was staged.
    static constexpr std::int64_t kLifetimeMs = 86'400'000;

    std::string fileId;
    std::string uid;
    std::string peer;
    std::int64_t size = 0;
    std::string hash;
    IncomingFileState state = IncomingFileState::staged;
    std::int64_t created = 0;
    std::optional<std::string> finalDigest;

    bool validAt(std::int64_t nowMs) const;
    // A copy in another state; the final digest is set when given.
    DeferredIncomingFile withState(IncomingFileState next, std::optional<std::string> digest = std::nullopt) const;

    std::string encode() const;
    static DeferredIncomingFile decode(std::string fileId, std::string_view text);

    bool operator==(const DeferredIncomingFile&) const = default;
};

}  // namespace ulvox

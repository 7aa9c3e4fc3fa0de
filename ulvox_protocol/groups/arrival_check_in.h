// ArrivalCheckIn: one update of an arrival check-in as it travels between
// devices (a private message's "arrival", a group post, the sender's
// delivery records, the receiver's ingress and inbox records): the token
// that names the check-in for its whole life, a revision that grows with
// every update, the state, the seconds left as the sender saw them, and a
// note. Immutable; no check-in that breaks a rule exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

// Sent by name, in this order.
enum class ArrivalState : std::uint8_t { active, confirmed, cancelled };

std::string_view arrivalStateName(ArrivalState state);
// The state of that exact name, or none.
std::optional<ArrivalState> arrivalStateFromName(std::string_view name);

class ArrivalCheckIn {
public:
    static constexpr std::int64_t kMaxRevision = 2'147'483'647;
    static constexpr std::int64_t kMaxRemainingSeconds = 86'400;
    static constexpr std::size_t kMaxNoteBytes = 2048;

    // Id a token (^[A-Za-z0-9_-]{24}$), revision 0 to 2147483647, remaining
    // seconds 0 to 86400 and 0 unless active, note valid UTF-8 of at most
    // 2048 bytes; ArgumentError "Invalid arrival check-in" otherwise.
    ArrivalCheckIn(std::string id, std::int64_t revision, ArrivalState state, std::int64_t remainingSeconds,
                   std::string note = {});

    const std::string& id() const { return m_id; }
    std::int64_t revision() const { return m_revision; }
    ArrivalState state() const { return m_state; }
    std::int64_t remainingSeconds() const { return m_remainingSeconds; }
    const std::string& note() const { return m_note; }

    // {"id", "revision", "state", "remainingSeconds", and "note" when not empty}.
    Value toJson() const;
    // None for anything but a map with a text "id" and "state", integer
    // "revision" and "remainingSeconds", an absent, null or text "note",
    // and values the constructor accepts. Never throws.
    static std::optional<ArrivalCheckIn> tryParse(const Value& value);

    bool operator==(const ArrivalCheckIn&) const = default;

private:
    std::string m_id;
    std::int64_t m_revision;
    ArrivalState m_state;
    std::int64_t m_remainingSeconds;
    std::string m_note;
};

}  // namespace ulvox

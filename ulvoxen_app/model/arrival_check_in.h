// ArrivalCheckIn: one state of an arrival check-in as a message carries it:
// its token id, revision, state, the seconds left while active and a note,
// with its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

enum class ArrivalState : std::uint8_t { active, confirmed, cancelled };

std::string_view arrivalStateName(ArrivalState state);

struct ArrivalCheckIn {
    static constexpr std::int64_t kMaxRevision = 2'147'483'647;
    static constexpr std::int64_t kMaxRemainingSeconds = 86'400;
    static constexpr std::size_t kMaxNoteBytes = 2048;

    std::string id;
    std::int64_t revision = 0;
    ArrivalState state = ArrivalState::active;
    std::int64_t remainingSeconds = 0;
    std::string note;

    // Id a token, revision 0 to 2147483647, remaining seconds 0 to 86400 and
    // 0 unless active, note at most 2048 UTF-8 bytes.
    bool valid() const;
    // {"id", "revision", "state", "remainingSeconds", and "note" when not empty}.
    Value toJson() const;
    static std::optional<ArrivalCheckIn> tryParse(const Value& value);

    bool operator==(const ArrivalCheckIn&) const = default;
};

}  // namespace ulvox

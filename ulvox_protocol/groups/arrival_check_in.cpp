/*
 * Checks, writes and reads arrival check-ins. The constructor holds the rules on ranges;
 * tryParse() checks the types and the state's name, then hands the values to it, so a parsed
 * check-in obeys the same limits as one built locally. toJson() writes the form that tryParse()
 * reads back.
 */
#include "ulvox_protocol/groups/arrival_check_in.h"

#include <array>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

// The position of a name is its enum value, used in both directions, so this order must follow
// ArrivalState.
constexpr std::array<std::string_view, 3> kArrivalStateNames{"active", "confirmed", "cancelled"};

}  // namespace

std::string_view arrivalStateName(ArrivalState state) { return kArrivalStateNames.at(static_cast<std::size_t>(state)); }

std::optional<ArrivalState> arrivalStateFromName(std::string_view name) {
    for (std::size_t index = 0; index < kArrivalStateNames.size(); ++index) {
        if (kArrivalStateNames[index] == name) return static_cast<ArrivalState>(index);
    }
    return std::nullopt;
}

ArrivalCheckIn::ArrivalCheckIn(std::string id, std::int64_t revision, ArrivalState state, std::int64_t remainingSeconds,
                               std::string note)
    : m_id(std::move(id)),
      m_revision(revision),
      m_state(state),
      m_remainingSeconds(remainingSeconds),
      m_note(std::move(note)) {
    // Reads m_id and m_note because their parameters have been moved from. A confirmed check-in
    // with 30 seconds left is refused, with 0 it passes; the last test catches a state cast from a
    // number above 2.
    const bool valid = isToken(m_id) && revision >= 0 && revision <= kMaxRevision && remainingSeconds >= 0 &&
                       remainingSeconds <= kMaxRemainingSeconds &&
                       (state == ArrivalState::active || remainingSeconds == 0) && m_note.size() <= kMaxNoteBytes &&
                       isValidUtf8(m_note) && static_cast<std::size_t>(state) < kArrivalStateNames.size();
    if (!valid) throw ArgumentError("Invalid arrival check-in");
}

Value ArrivalCheckIn::toJson() const {
    ValueMap map{{Value("id"), Value(m_id)},
                 {Value("revision"), Value(m_revision)},
                 {Value("state"), Value(arrivalStateName(m_state))},
                 {Value("remainingSeconds"), Value(m_remainingSeconds)}};
    // An empty note is left out, and tryParse() turns a missing one back into an empty string.
    if (!m_note.empty()) map.append(Value("note"), Value(m_note));
    return Value(std::move(map));
}

std::optional<ArrivalCheckIn> ArrivalCheckIn::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* id = map->get("id").text();
    const auto* revision = map->get("revision").integer();
    const auto* stateName = map->get("state").text();
    const auto* remaining = map->get("remainingSeconds").integer();
    if (id == nullptr || revision == nullptr || stateName == nullptr || remaining == nullptr) return std::nullopt;
    const auto state = arrivalStateFromName(*stateName);
    if (!state) return std::nullopt;
    const auto& noteValue = map->get("note");
    const auto* note = noteValue.text();
    // A note of another type, such as a number, is refused rather than dropped.
    if (note == nullptr && !noteValue.isNull()) return std::nullopt;
    try {
        return ArrivalCheckIn(*id, *revision, *state, *remaining, note == nullptr ? std::string() : *note);
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

}  // namespace ulvox

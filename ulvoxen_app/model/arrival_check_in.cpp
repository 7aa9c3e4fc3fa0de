/*
 * Converts a check-in to and from JSON and holds the rules for an acceptable one. tryParse()
 * checks the kinds of the fields and then leaves ranges and combinations to valid(), so those
 * limits are kept in one place. toJson() does not call valid() and writes whatever the struct
 * holds.
 */
#include "ulvoxen_app/model/arrival_check_in.h"

#include <array>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

// The order must follow ArrivalState, because tryParse() turns an index back into a state.
constexpr std::array<std::string_view, 3> kStateNames{"active", "confirmed", "cancelled"};

}  // namespace

std::string_view arrivalStateName(ArrivalState state) { return kStateNames.at(static_cast<std::size_t>(state)); }

bool ArrivalCheckIn::valid() const {
    if (!isToken(id) || revision < 0 || revision > kMaxRevision) return false;
    if (remainingSeconds < 0 || remainingSeconds > kMaxRemainingSeconds) return false;
    // A confirmed check-in with 30 seconds left is refused; an active one with 0 is accepted.
    if (state != ArrivalState::active && remainingSeconds != 0) return false;
    return note.size() <= kMaxNoteBytes && isValidUtf8(note);
}

Value ArrivalCheckIn::toJson() const {
    ValueMap map{{Value("id"), Value(id)},
                 {Value("revision"), Value(revision)},
                 {Value("state"), Value(arrivalStateName(state))},
                 {Value("remainingSeconds"), Value(remainingSeconds)}};
    // tryParse() leaves the note empty when the key is absent, so omitting it here loses nothing.
    if (!note.empty()) map.append(Value("note"), Value(note));
    return Value(std::move(map));
}

std::optional<ArrivalCheckIn> ArrivalCheckIn::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* id = map->get("id").text();
    const auto* revision = map->get("revision").integer();
    const auto* state = map->get("state").text();
    const auto* remaining = map->get("remainingSeconds").integer();
    if (id == nullptr || revision == nullptr || state == nullptr || remaining == nullptr) return std::nullopt;
    // Active is only a placeholder until the loop finds the name; without the known flag an
    // unknown state would pass as active.
    ArrivalCheckIn checkIn{*id, *revision, ArrivalState::active, *remaining, {}};
    bool known = false;
    for (std::size_t index = 0; index < kStateNames.size(); ++index) {
        if (kStateNames[index] == *state) {
            checkIn.state = static_cast<ArrivalState>(index);
            known = true;
        }
    }
    if (!known) return std::nullopt;
    const auto& note = map->get("note");
    // A null note counts as absent, but one of another kind refuses the whole check-in.
    if (!note.isNull()) {
        const auto* text = note.text();
        if (text == nullptr) return std::nullopt;
        checkIn.note = *text;
    }
    if (!checkIn.valid()) return std::nullopt;
    return checkIn;
}

}  // namespace ulvox

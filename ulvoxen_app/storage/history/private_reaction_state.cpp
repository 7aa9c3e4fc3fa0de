/*
 * Turns the JSON text of a message row's reaction column into a PrivateReactionState and back, and
 * draws the visible choices from it. read checks the revision counter and each entry against the
 * row's own id and device pair before letting them into the state, and encode writes the same two
 * members that read expects. privateReactionChoicesOf is the lenient way in: it feeds read from a
 * row and turns its format and type errors into an empty result, while a direct caller of read
 * gets the exception.
 */
#include "ulvoxen_app/storage/history/private_reaction_state.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

PrivateReactionState PrivateReactionState::read(const SqlValue& column, std::string_view uniqueId,
                                                std::string_view fromDeviceId, std::string_view toDeviceId) {
    PrivateReactionState state;
    if (column.isNull()) return state;
    const auto* text = column.text();
    if (text == nullptr) throw TypeError("Invalid reaction state");
    const Value parsed = parseJson(*text);
    const auto* map = parsed.map();
    if (map == nullptr) throw TypeError("Invalid reaction state");

    const auto* reserved = map->get("reserved").integer();
    if (reserved == nullptr || *reserved < 0 || *reserved > PrivateReaction::kMaxRevision) {
        throw FormatError("Invalid reaction revision");
    }
    state.reserved = *reserved;

    const auto* values = map->get("values").map();
    if (values == nullptr) throw TypeError("Invalid reaction state");
    for (const auto& [key, value] : *values) {
        const auto* device = key.text();
        auto reaction = PrivateReaction::parse(value);
        // The null and empty tests come first because the later ones dereference device and
        // reaction; reordering them would read through a null key or an empty parse result.
        if (device == nullptr || !reaction || reaction->message != uniqueId ||
            (*device != fromDeviceId && *device != toDeviceId)) {
            throw FormatError("Invalid local reaction");
        }
        state.values.emplace_back(*device, std::move(*reaction));
    }
    return state;
}

std::string PrivateReactionState::encode() const {
    ValueMap encodedValues;
    for (const auto& [device, reaction] : values) encodedValues.append(Value(device), reaction.toWire());
    return toJsonText(
        Value(ValueMap{{Value("reserved"), Value(reserved)}, {Value("values"), Value(std::move(encodedValues))}}));
}

PrivateReactionChoices PrivateReactionState::choices() const {
    PrivateReactionChoices result;
    for (const auto& [device, reaction] : values) {
        // A reaction without a choice is skipped here but stays in values, where its revision
        // still holds back older reactions from that device.
        if (reaction.choice) result.emplace_back(device, *reaction.choice);
    }
    return result;
}

// The pointer leads into values, so it is valid only until that vector grows or is replaced. Null
// means the device has no reaction stored yet.
PrivateReaction* PrivateReactionState::find(std::string_view device) {
    for (auto& [key, reaction] : values) {
        if (key == device) return &reaction;
    }
    return nullptr;
}

PrivateReactionChoices privateReactionChoicesOf(const SqlRow& row) {
    const auto& column = row.get("privateReactions");
    if (column.isNull() || !row.get("conversationId").isNull()) return {};
    const auto text = [&row](std::string_view name) {
        const auto* value = row.get(name).text();
        return value == nullptr ? std::string_view() : std::string_view(*value);
    };
    try {
        return PrivateReactionState::read(column, text("uniqueId"), text("fromDeviceId"), text("toDeviceId")).choices();
    } catch (const FormatError&) {
        return {};
    } catch (const TypeError&) {
        return {};
    }
}

}  // namespace ulvox

/*
 * Turns a floor claim or release into a map and back, with the constructor checking the intent's
 * form by packing it.
 */
#include "ulvox_protocol/voice/talkie_floor_signal.h"

#include <array>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

TalkieFloorSignal::TalkieFloorSignal(std::string intent, bool state) : m_intent(std::move(intent)), m_state(state) {
    // Packing checks the id's form with the packing's own error.
    const std::array<std::string, 1> ids{m_intent};
    (void)InventoryIds::pack(ids);
}

ValueMap TalkieFloorSignal::toJson() const {
    const std::array<std::string, 1> ids{m_intent};
    ValueMap map;
    map.reserve(4);
    map.append("kind", kKind);
    map.append("version", kVersion);
    // Packing takes a list, so the single intent travels as a packing of one, which parse()
    // insists on.
    map.append("packedIds", InventoryIds::pack(ids));
    map.append("state", m_state);
    return map;
}

std::optional<TalkieFloorSignal> TalkieFloorSignal::parse(const Value& payload) {
    const auto* map = payload.map();
    if (map == nullptr || map->get("kind") != Value(kKind) || map->get("version") != Value(kVersion)) {
        return std::nullopt;
    }
    const auto ids = InventoryIds::unpack(map->get("packedIds"));
    const auto* state = map->get("state").boolean();
    // A packing can hold several ids, so front() is only read once the count is known to be one.
    if (ids.size() != 1 || state == nullptr) throw FormatError(kInvalidIntent);
    return TalkieFloorSignal(ids.front(), *state);
}

}  // namespace ulvox

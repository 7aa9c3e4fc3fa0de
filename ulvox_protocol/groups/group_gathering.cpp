/*
 * Builds, reads and rewrites a gathering's settings; the with methods return changed copies and
 * leave the original as it is. The whole settings map is kept, unknown keys included, with the
 * organizers in a set beside it, and toWire joins the two again. A bad value from outside ends in
 * parse as nullopt, and the accessors rely on what create and parse let into the map.
 */
#include "ulvox_protocol/groups/group_gathering.h"

#include "ulvox_protocol/groups/gathering_epoch.h"

namespace ulvox {

GroupGathering GroupGathering::create(const std::string& organizer, bool open, const GatheringEpoch& epoch) {
    ValueMap settings;
    settings.set(Value("version"), Value(std::int64_t{1}));
    settings.set(Value("open"), Value(open));
    settings.set(Value("routeCommitment"), Value(epoch.commitment()));
    return GroupGathering(std::move(settings), {organizer});
}

std::optional<GroupGathering> GroupGathering::parse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    for (const auto& [key, entry] : *map) {
        if (!key.isText()) return std::nullopt;
    }
    const auto* version = map->find("version");
    if (version == nullptr || version->integer() == nullptr || *version->integer() != 1) return std::nullopt;
    const auto* open = map->find("open");
    if (open == nullptr || open->boolean() == nullptr) return std::nullopt;
    const auto* route = map->find("routeCommitment");
    if (route == nullptr || !GatheringEpoch::validCommitment(*route)) return std::nullopt;
    const auto* organizers = map->find("organizers");
    if (organizers == nullptr || organizers->list() == nullptr || organizers->list()->empty()) return std::nullopt;
    std::set<std::string> collected;
    for (const auto& organizer : *organizers->list()) {
        // insert reports false for a text already in the set, so ["a", "a"] is refused instead of
        // shrinking to one organizer.
        if (organizer.text() == nullptr || !collected.insert(*organizer.text()).second) return std::nullopt;
    }
    return GroupGathering(*map, std::move(collected));
}

// Dereferences without a check, since create sets a boolean here, parse refuses anything else and
// the with methods copy it.
bool GroupGathering::open() const { return *m_settings.find("open")->boolean(); }

const std::string& GroupGathering::routeCommitment() const { return *m_settings.find("routeCommitment")->text(); }

Value GroupGathering::toWire() const {
    ValueMap wire = m_settings;
    ValueList organizers;
    for (const auto& organizer : m_organizers) organizers.emplace_back(organizer);
    // A parsed map still holds the list as it arrived, so this puts the current set in its place;
    // std::set iterates in ascending order, whatever order was received.
    wire.set(Value("organizers"), Value(std::move(organizers)));
    return Value(std::move(wire));
}

GroupGathering GroupGathering::withOrganizers(std::set<std::string> organizers) const {
    return GroupGathering(m_settings, std::move(organizers));
}

GroupGathering GroupGathering::withRoute(const GatheringEpoch& epoch) const {
    ValueMap settings = m_settings;
    settings.set(Value("routeCommitment"), Value(epoch.commitment()));
    return GroupGathering(std::move(settings), m_organizers);
}

}  // namespace ulvox

// The gathering settings of a private group as its signed manifest carries
// them under "event": version 1, whether the gathering is open, the
// commitment of the current gathering route epoch, and the organizers'
// member commitments. Keys this version does not know survive a read and a
// write, so an older device never drops what a newer one signed.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "ulvox_protocol/value.h"

namespace ulvox {

class GatheringEpoch;

class GroupGathering {
public:
    // Version 1 with one organizer, the route of the given epoch.
    static GroupGathering create(const std::string& organizer, bool open, const GatheringEpoch& epoch);
    // None unless the value is a map with text keys, "version" the integer
    // 1, "open" a boolean, "routeCommitment" of the commitment form and
    // "organizers" a non-empty list of distinct texts. Never raises.
    static std::optional<GroupGathering> parse(const Value& value);

    bool open() const;
    const std::string& routeCommitment() const;
    const std::set<std::string>& organizers() const { return m_organizers; }

    // The settings map with "organizers" in ascending order.
    Value toWire() const;
    GroupGathering withOrganizers(std::set<std::string> organizers) const;
    GroupGathering withRoute(const GatheringEpoch& epoch) const;

    bool operator==(const GroupGathering&) const = default;

private:
    GroupGathering(ValueMap settings, std::set<std::string> organizers)
        : m_settings(std::move(settings)), m_organizers(std::move(organizers)) {}

    ValueMap m_settings;
    std::set<std::string> m_organizers;
};

}  // namespace ulvox

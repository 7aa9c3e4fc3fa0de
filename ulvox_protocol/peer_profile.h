// PeerProfile: what a device says about itself to others (identifier,
// display name, optional age, gender, public identity keys, recognition tags,
// visibility, capability flags and the public social-profile announcement),
// written as the wire map and read strictly from any peer's map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/social_profile_wire.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

struct PeerProfile {
    // An identity identifier or a discovery alias.
    std::string id;
    std::string name;
    // 0 when none was declared.
    std::int64_t age = 0;
    // Never on the wire: the owner's social profile declares this age, so it
    // may be announced. Always false in a profile read from a peer, so a
    // forwarded profile never repeats the age.
    bool ageShared = false;
    // "male", "female", "other" or "unspecified" locally; any text when read.
    std::string gender = "unspecified";
    // The public-key map ("signing", "recipient"), unchecked when read.
    std::optional<ValueMap> identity;
    std::vector<std::string> recognition;
    bool visible = true;
    std::optional<SocialProfileAnnouncement> socialProfile;
    bool supportsSocialProfile = false;
    bool supportsTalkieLive = false;
    bool supportsLiveVideo = false;

    // The youngest age a profile announces.
    static constexpr std::int64_t kAnnouncedAgeMinimum = 18;

    // The wire map: "id", "name", "age" (visible, shared and 18 or more),
    // "gender", "identity" (null when none), "recognition", "visible", the
    // capability flags that are true, and "socialProfile" (visible only).
    ValueMap toJson() const;

    // Throws FormatError "Invalid peer profile" for a missing or malformed
    // "id" or "name", and TypeError for a "recognition" that is not a list or
    // an "identity" that is not a map with text keys. Anything else it does
    // not understand is dropped.
    static PeerProfile fromJson(const ValueMap& map);

    bool operator==(const PeerProfile&) const = default;
};

}  // namespace ulvox

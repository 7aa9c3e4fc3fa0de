// GroupTalkieBinding: a group's roster fixed at one moment for a group live
// video (hosting or watching it): the manifest's digest and epoch that the
// watch proofs carry, and checks that say whether that roster, and each
// member in it, still stands. A binding that fails once is retired for good,
// and a member that fails once never stands again for it, even when the
// change that failed it is undone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

struct GroupTalkieBinding {
    std::string groupId;
    // Lower-case hexadecimal SHA-256 of the manifest text at capture.
    std::string rosterDigest;
    std::int64_t epoch = 0;
    std::function<bool()> current;
    std::function<bool(const std::string& memberId)> memberCurrent;
    // memberCurrent of the profile's id, with the keys of its roster entry.
    std::function<bool(const PeerProfile& profile)> allows;
};

// An edge of a gathering or fixed route to a member, as the gathering
// transport remembers it.
struct GatheringGroupPeer {
    bool fixed = false;
    std::string group;
    PeerProfile peer;
};

}  // namespace ulvox

/*
 * Decides from the given flags alone whether an item is collapsed. One pass drops flags that are
 * expired or aimed elsewhere, lets a trusted flagger settle the matter, and gathers the links of
 * the rest for the final threshold.
 */
#include "ulvox_transport/area/area_flag_policy.h"

#include <algorithm>
#include <set>

#include "ulvox_transport/area/area_post.h"

namespace ulvox {

bool AreaFlagPolicy::flaggedId(const std::string& id, std::span<const AreaFlag> flags,
                               std::span<const std::string> linkIds, ProtocolTime now, const Trusted& trusted) const {
    std::set<std::string> flaggers;
    std::set<std::string> links;
    for (const AreaFlag& flag : flags) {
        if (flag.target != id || flag.deadline <= now) continue;
        if (trusted && trusted(flag.flagger)) return true;
        // Must precede the insert below; otherwise a flag over an inactive link would use up its
        // flagger's single count.
        if (std::find(linkIds.begin(), linkIds.end(), flag.link) == linkIds.end()) continue;
        if (!flaggers.insert(flag.flaggerId()).second) continue;
        links.insert(flag.link);
    }
    const std::size_t counted = links.size();
    // With 12 active links the share asks for 3.6, so four links are needed, not three.
    return counted >= minimumLinks && static_cast<double>(counted) >= share * static_cast<double>(linkIds.size());
}

bool AreaFlagPolicy::flagged(const AreaPost& post, std::span<const AreaFlag> flags,
                             std::span<const std::string> linkIds, ProtocolTime now, const Trusted& trusted) const {
    return flaggedId(post.id, flags, linkIds, now, trusted);
}

}  // namespace ulvox

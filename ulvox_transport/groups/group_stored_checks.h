// The checks a stored group must pass before the engine installs it again,
// beside the small readers that use the same rules while the engine runs:
// binding a route key to the group's manifest, the gathering recovery map,
// the installed gathering announcement, which announcement is active, and
// the trim that keeps a group at 500 message entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/groups/gathering_epoch.h"

namespace ulvox {

class PrivateGroup;

// The gathering route epoch of the key; FormatError "Unbound gathering epoch
// key" unless its commitment is the manifest's gathering route.
GatheringEpoch gatheringRoute(const PrivateGroup& group, std::string_view encodedKey);
// The fixed route epoch of the key; FormatError "Unbound fixed group epoch
// key" unless its commitment is the manifest's "fixedRoute".
GatheringEpoch fixedRoute(const PrivateGroup& group, std::string_view encodedKey);

// Whether the member's commitment is one of the gathering's organizers.
bool isGatheringOrganizer(const PrivateGroup& group, std::string_view memberId);

// FormatError "Invalid gathering recovery owner", "Invalid gathering
// recovery member" or "Invalid previous gathering epoch" (or the epoch
// restore's own error for a bad key).
void validateGatheringRecovery(const PrivateGroup& group, std::string_view localMemberId);

// FormatError "Invalid stored gathering revision", "Invalid stored gathering
// withdrawal" or "Invalid stored gathering announcement" (or the
// announcement reader's own error).
void restoreGatheringAnnouncement(const PrivateGroup& group);

// The installed announcement while it is shown (admitted <= now < expires)
// and its author still organizes the gathering.
std::optional<GatheringAnnouncement> activeGatheringAnnouncement(const PrivateGroup& group, std::int64_t nowMs);

// With more than 500 entries, removes the oldest one that is not the active
// announcement's entry; one entry per call.
void trimGroupMessages(PrivateGroup& group, std::int64_t nowMs);

}  // namespace ulvox

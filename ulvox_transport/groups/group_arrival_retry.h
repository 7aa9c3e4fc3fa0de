// The second try of an own arrival check-in post: the members whose
// delivery failed get the post again, resealed for them under the same
// parcel id and sequence, in one change of the engine's chain.
#pragma once

#include <cstdint>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class GroupEngineCore;

// StateError "Arrival recipients changed" when the group, its epoch or a
// failed recipient no longer stands, "Original arrival unavailable" without
// the own check-in post, "Group queue full"; nothing changes then. With no
// failed recipient nothing changes either.
QCoro::Task<void> retryGroupArrival(GroupEngineCore& core, std::string groupId, std::string messageId,
                                    std::int64_t epoch);

}  // namespace ulvox

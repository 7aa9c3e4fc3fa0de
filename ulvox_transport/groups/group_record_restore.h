// Restoring the private group engine's tables from its stored records. Each
// record is first bound to the group it belongs to; then each group is read
// and checked as a whole. A group that breaks any rule is quarantined with
// every record bound to it, kept exactly as loaded; a record bound to no
// group is quarantined alone. The rest restore normally.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/group_store.h"

namespace ulvox {

struct GroupRestoreResult {
    GroupTables tables;
    std::set<std::string> quarantinedGroups;
    std::map<std::string, std::string> quarantinedRecords;
    // The largest queue order number given out, at least the one passed in.
    std::int64_t localQueueOrder = 0;
    // Why each quarantined group failed, for the log and for tests.
    std::map<std::string, std::string> reasons;
};

// Never raises for bad records: they are quarantined instead.
GroupRestoreResult restoreGroupRecords(const GroupRecordList& records, const PeerProfile& localProfile,
                                       std::int64_t localQueueOrder);

}  // namespace ulvox

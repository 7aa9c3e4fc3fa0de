// The housekeeping that runs inside engine changes: the purge of expired and
// no longer deliverable work, and the erasure of all group history.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ulvox {

class GroupEngineState;

struct GroupHousekeepingInputs {
    std::int64_t nowMs = 0;
    std::string localMemberId;
    std::function<bool(const std::string& peerId)> blocked;
    // Contact access restricted now: all live content then travels only
    // from its author.
    bool restricted = false;
    // True for a member that must not be delivered to: contact access is
    // restricted and the member is no authorized contact.
    std::function<bool(const std::string& memberId)> protectedRevoked;
};

// Drops expired and undeliverable queue entries (live content addressed to
// a blocked or protected-revoked member among them), expired seen records,
// admissions and receipts, expired announcements, reactions and polls of
// expired posts, fails pending deliveries that can no longer succeed, keeps
// the seen and receipt tables within their bounds and forgets old rate
// windows; dates pending invitations stored without a lapse time, drops
// those that lapsed and keeps the rest within their shares. Runs inside a
// change.
void purgeGroupWork(GroupEngineState& state, const GroupHousekeepingInputs& inputs);

// Makes room for a new pending invitation from the inviter: false, and
// nothing changed, when the inviter holds its share already; otherwise,
// when every pending place is taken, the oldest invitation of the inviter
// holding the most makes way. Runs inside a change.
bool admitPendingInvitation(GroupEngineState& state, const std::string& inviter);

// Empties every group's messages and announcement, drops queued posts,
// proposals, receipts and reactions and every remembered receipt; keeps
// membership parcels and poll controls. StateError "Unavailable group
// history retained" while quarantined data exists. Runs inside a change.
void clearGroupHistory(GroupEngineState& state);

}  // namespace ulvox

#include "ulvox_transport/groups/group_engine_core.h"

#include <chrono>

#include "ulvox_transport/groups/group_housekeeping.h"

namespace ulvox {

ProtocolTime GroupEngineCore::now() const { return inputs.now ? inputs.now() : ProtocolTime{}; }

std::int64_t GroupEngineCore::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::int64_t GroupEngineCore::nowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count();
}

PeerProfile GroupEngineCore::localProfile() const { return inputs.localProfile ? inputs.localProfile() : PeerProfile{}; }

bool GroupEngineCore::blocked(std::string_view peerId) const {
    return inputs.blocked && inputs.blocked(std::string(peerId));
}

bool GroupEngineCore::permitted(const PrivateGroup& group) const { return inputs.permitted && inputs.permitted(group); }

bool GroupEngineCore::restricted() const { return inputs.contactAccessRestricted && inputs.contactAccessRestricted(); }

bool GroupEngineCore::protectedRevoked(const std::string& memberId) const {
    return restricted() && !(inputs.isAuthorizedContact && inputs.isAuthorizedContact(memberId));
}

std::vector<PeerProfile> GroupEngineCore::reachable() const {
    return inputs.reachableGroupContacts ? inputs.reachableGroupContacts() : std::vector<PeerProfile>{};
}

std::int64_t GroupEngineCore::contactRevision(const std::string& peerId) const {
    return inputs.contactRevision ? inputs.contactRevision(peerId) : 0;
}

std::int64_t GroupEngineCore::policyGeneration() const {
    return inputs.policyGeneration ? inputs.policyGeneration() : 0;
}

void GroupEngineCore::purge() {
    GroupHousekeepingInputs housekeeping;
    housekeeping.nowMs = nowMs();
    housekeeping.localMemberId = localId();
    housekeeping.blocked = inputs.blocked;
    housekeeping.restricted = restricted();
    housekeeping.protectedRevoked = [this](const std::string& member) { return protectedRevoked(member); };
    purgeGroupWork(state, housekeeping);
}

}  // namespace ulvox

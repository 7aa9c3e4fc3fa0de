/*
 * Answers the companions' questions by calling optional hooks in inputs, with a fixed answer where
 * a hook is not set. An unset permitted hook refuses, while unset blocked and
 * contactAccessRestricted hooks answer no. Nothing is cached here, so two calls in a row may
 * differ when the owner's state moves between them. purge collects the same answers and hands them
 * with the shared state to purgeGroupWork.
 */
#include "ulvox_transport/groups/group_engine_core.h"

#include <algorithm>
#include <chrono>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_housekeeping.h"

namespace ulvox {

// Without a clock hook this is the default time point, so nowMs and nowUs both give 0.
ProtocolTime GroupEngineCore::now() const { return inputs.now ? inputs.now() : ProtocolTime{}; }

std::int64_t GroupEngineCore::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::int64_t GroupEngineCore::nowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count();
}

PeerProfile GroupEngineCore::localProfile() const { return inputs.localProfile ? inputs.localProfile() : PeerProfile{}; }

// Asked on nearly every step of every flush: the owner's id alone, when it
// offers one, spares building the whole profile each time.
std::string GroupEngineCore::localId() const { return inputs.localId ? inputs.localId() : localProfile().id; }

bool GroupEngineCore::blocked(std::string_view peerId) const {
    return inputs.blocked && inputs.blocked(std::string(peerId));
}

bool GroupEngineCore::permitted(const PrivateGroup& group) const { return inputs.permitted && inputs.permitted(group); }

bool GroupEngineCore::restricted() const { return inputs.contactAccessRestricted && inputs.contactAccessRestricted(); }

// Outside restricted access nobody is revoked and the contact hook is not asked. Under it, an
// unset isAuthorizedContact hook makes every member revoked.
bool GroupEngineCore::protectedRevoked(const std::string& memberId) const {
    return restricted() && !(inputs.isAuthorizedContact && inputs.isAuthorizedContact(memberId));
}

std::vector<PeerProfile> GroupEngineCore::reachable() const {
    return inputs.reachableGroupContacts ? inputs.reachableGroupContacts() : std::vector<PeerProfile>{};
}

bool GroupEngineCore::reachableContact(const PeerProfile& peer) const {
    // The direct hook spares building the whole contact list; the fallback matches by keys, not by
    // id.
    if (inputs.reachableGroupContact) return inputs.reachableGroupContact(peer);
    const auto contacts = reachable();
    return std::any_of(contacts.begin(), contacts.end(),
                       [&peer](const PeerProfile& c) { return PrivateGroup::sameKeys(c, peer); });
}

bool GroupEngineCore::meshOnlyContact(const PeerProfile& peer) const {
    return inputs.meshOnlyGroupContact && inputs.meshOnlyGroupContact(peer);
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
    // Passed on as it is, so it may be an empty function, unlike protectedRevoked below, which can
    // always be called.
    housekeeping.blocked = inputs.blocked;
    housekeeping.restricted = restricted();
    housekeeping.protectedRevoked = [this](const std::string& member) { return protectedRevoked(member); };
    purgeGroupWork(state, housekeeping);
}

}  // namespace ulvox

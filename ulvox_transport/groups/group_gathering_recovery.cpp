/*
 * Keeps the old gathering route keys of members who stayed through an epoch change inside each
 * group's record, and uses them to bring such a member onto the present epoch. An entry is written
 * during a membership change, matched against a presence alias to find the old route, and matched
 * again to find who may be paired on it. The owner's side opens the pairing on the old epoch and
 * then issues a grant for the present one. The grant leaves the entry in place; it goes when the
 * member meets the owner on the current epoch, or leaves the group.
 */
#include "ulvox_transport/groups/group_gathering_recovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {
namespace {

// Compares ids only; where the peer's identity has to hold, the code below uses
// PrivateGroup::sameKeys instead.
bool listed(const std::vector<PeerProfile>& members, const std::string& id) {
    return std::any_of(members.begin(), members.end(), [&id](const PeerProfile& p) { return p.id == id; });
}

const GroupRecord* recoveryGroup(const GroupEngineCore& core, const std::string& groupId) {
    return core.state.committedGroups().find(groupId);
}

// The pointer turns null once the session object is destroyed, so a stored check can ask this
// later. A declined session counts as not connected even while its state says connected.
bool connected(const QPointer<SecureSession>& session) {
    return !session.isNull() && session->state() == SessionState::connected && !session->declined();
}

}  // namespace

// Has to run while the group still carries the outgoing epoch and key, because those are what it
// records. Going from epoch 4 to 5, a staying member gets an entry with epoch 4; at the change
// from 5 to 6 that entry is found and kept, so it still says 4.
void rememberGatheringRecovery(const GroupEngineCore& core, PrivateGroup& group,
                               const std::vector<PeerProfile>& currentMembers,
                               const std::vector<PeerProfile>& newMembers) {
    ValueMap kept;
    for (const auto& [member, entry] : group.gatheringRecovery) {
        const auto* id = member.text();
        if (id != nullptr && listed(newMembers, *id)) kept.append(member, entry);
    }
    group.gatheringRecovery = std::move(kept);
    // Without a route key there is nothing to record, but the pruning above has already taken
    // effect.
    if (!group.gatheringRouteKey) return;
    for (const auto& member : currentMembers) {
        // A blocked member gets no new entry, though one made before the block stays and is
        // skipped by the readers.
        if (member.id == group.owner() || !listed(newMembers, member.id) || core.blocked(member.id) ||
            group.gatheringRecovery.contains(member.id)) {
            continue;
        }
        ValueMap entry;
        entry.append("epoch", group.epoch());
        entry.append("key", *group.gatheringRouteKey);
        group.gatheringRecovery.append(member.id, Value(std::move(entry)));
    }
}

GatheringEpoch readGatheringRecoveryEntry(const PrivateGroup& group, const Value& entry) {
    const auto* map = entry.map();
    const auto* epoch = map != nullptr ? map->get("epoch").integer() : nullptr;
    const auto* key = map != nullptr ? map->get("key").text() : nullptr;
    // An entry must be older than the group's present epoch: at epoch 5 an entry with 4 passes and
    // one with 5 is refused. A missing or mistyped field is refused here too, since its pointer is
    // null.
    if (epoch == nullptr || *epoch >= group.epoch() || key == nullptr) {
        throw FormatError("Invalid previous gathering epoch");
    }
    return GatheringEpoch::restore(group.id(), *epoch, *key, GroupRouteScope::gathering);
}

// Restores each entry to an epoch and compares commitments, so members remembered at different
// epochs are never mixed. Empty when the local device is not the owner or the group has no
// gathering route. An entry that cannot be restored throws out of the whole call.
std::vector<PeerProfile> PrivateGroupGatheringRecovery::recoveryParticipants(const GatheringEpoch& epoch) const {
    const GroupRecord* found = recoveryGroup(m_core, epoch.group());
    if (found == nullptr || (*found)->owner() != m_core.localId() || !m_routes.gatheringEpoch(epoch.group())) {
        return {};
    }
    const PrivateGroup& group = **found;
    std::vector<PeerProfile> out;
    for (const auto& [member, entry] : group.gatheringRecovery) {
        const auto* id = member.text();
        if (id == nullptr || m_core.blocked(*id)) continue;
        const GatheringEpoch old = readGatheringRecoveryEntry(group, entry);
        const PeerProfile* profile = group.member(*id);
        if (old.commitment() == epoch.commitment() && profile != nullptr && group.hasRosterEntry(*id)) {
            out.push_back(*profile);
        }
    }
    return out;
}

// Finds the old epochs that recognize a presence alias, across the groups owned here. An id that
// is no gathering alias yields an empty result.
std::vector<GatheringEpoch> PrivateGroupGatheringRecovery::gatheringRecoveryRoutes(const PeerProfile& peer) const {
    std::vector<GatheringEpoch> out;
    std::set<std::string> collected;
    const std::string local = m_core.localId();
    const bool alias = isGatheringAlias(peer.id);
    std::vector<std::string> ids;
    for (const auto& item : m_core.state.committedGroups()) ids.push_back(item.first);
    for (const auto& id : ids) {
        const GroupRecord* found = recoveryGroup(m_core, id);
        if (found == nullptr || (*found)->owner() != local || !m_routes.groupRouteEpoch(id, GroupRouteScope::gathering)) {
            continue;
        }
        const PrivateGroup& group = **found;
        for (const auto& [member, entry] : group.gatheringRecovery) {
            const auto* memberId = member.text();
            if (memberId == nullptr || m_core.blocked(*memberId)) continue;
            const GatheringEpoch old = readGatheringRecoveryEntry(group, entry);
            if (!alias || !old.recognizes(peer.id, peer.recognition)) continue;
            // Members remembered at the same change share one epoch: with three of them at epoch
            // 4, the commitment is inserted once and one route comes back.
            if (collected.insert(old.commitment()).second) out.push_back(old);
        }
    }
    return out;
}

// Serves both ends. The initiator has to be the owner and needs an expected peer whose keys match
// a recoverable member; without one the participant list stays empty and the call is cancelled.
// The other end has to be a non-owner whose own gathering route is still this epoch.
std::shared_ptr<GatheringMembershipPairing> PrivateGroupGatheringRecovery::openGatheringRecovery(
    const GatheringEpoch& epoch, Check current, std::optional<PeerProfile> expected, bool initiator,
    PeerProfile localAlias, PeerProfile peerAlias) {
    const std::string groupId = epoch.group();
    const GroupRecord* found = recoveryGroup(m_core, groupId);
    // Holding the record itself, not the pointer into the table, keeps the opening state for the
    // signature comparison in the check below.
    const GroupRecord captured = found != nullptr ? *found : nullptr;
    const PeerProfile local = m_core.localProfile();
    const std::int64_t policy = m_core.policyGeneration();
    std::vector<PeerProfile> participants;
    if (initiator && expected) {
        for (auto& participant : recoveryParticipants(epoch)) {
            if (PrivateGroup::sameKeys(participant, *expected)) participants.push_back(std::move(participant));
        }
    }
    const PeerProfile* ownerEntry = captured ? captured->member(captured->owner()) : nullptr;
    if (!captured || ownerEntry == nullptr) throw GroupAdmissionCancelled();
    const PeerProfile owner = *ownerEntry;
    const std::string commitment = epoch.commitment();
    if (initiator) {
        if (participants.empty() || local.id != captured->owner()) throw GroupAdmissionCancelled();
    } else {
        const auto route = m_routes.gatheringEpoch(groupId);
        if (local.id == captured->owner() || !route || route->commitment() != commitment) {
            throw GroupAdmissionCancelled();
        }
    }
    std::map<std::string, std::int64_t> revisions;
    for (const auto& participant : participants) revisions[participant.id] = m_core.contactRevision(participant.id);
    revisions[owner.id] = m_core.contactRevision(owner.id);
    // Copies the participants, so it has to be built before the list is moved into the pairing. A
    // changed group signature, policy generation, local key or contact revision makes it false.
    Check allowed = [this, groupId, current, local, policy, captured, revisions, initiator, participants, epoch,
                     commitment] {
        if (m_core.state.closed() || (current && !current()) || !PrivateGroup::sameKeys(local, m_core.localProfile()) ||
            m_core.policyGeneration() != policy) {
            return false;
        }
        const GroupRecord* now = recoveryGroup(m_core, groupId);
        if (now == nullptr || (*now)->signature() != captured->signature()) return false;
        const auto route = m_routes.gatheringEpoch(groupId);
        if (!route) return false;
        for (const auto& [member, revision] : revisions) {
            if (m_core.blocked(member) || m_core.contactRevision(member) != revision) return false;
        }
        if (!initiator) return route->commitment() == commitment;
        // Worked out afresh: once acknowledgeGatheringEpoch has erased the member's entry, the
        // member is no participant any more and the check fails.
        const auto currentParticipants = recoveryParticipants(epoch);
        return std::any_of(currentParticipants.begin(), currentParticipants.end(), [&](const PeerProfile& p) {
            return std::any_of(participants.begin(), participants.end(),
                               [&p](const PeerProfile& q) { return PrivateGroup::sameKeys(p, q); });
        });
    };
    GatheringMembershipOptions options;
    options.owner = owner;
    options.recovery = true;
    return std::make_shared<GatheringMembershipPairing>(m_core.inputs.identity, std::move(participants),
                                                        std::move(allowed), initiator, local, std::move(localAlias),
                                                        std::move(peerAlias), epoch, options);
}

// Forgets a member's old key once that member holds a session paired on the present epoch. A
// recovery pairing does not count, since it runs on the old epoch and does not show that the grant
// has been taken up.
QCoro::Task<void> PrivateGroupGatheringRecovery::acknowledgeGatheringEpoch(SecureSession& session, Check current) {
    const auto pairing = std::dynamic_pointer_cast<GatheringMembershipPairing>(session.gathering());
    const std::optional<PeerProfile> peer = session.peerProfile();
    if (!pairing || pairing->recovery() || !peer) co_return;
    const std::string groupId = pairing->epoch().group();
    const GroupRecord* found = recoveryGroup(m_core, groupId);
    if (found == nullptr || !(*found)->gatheringRecovery.contains(peer->id) ||
        (*found)->owner() != m_core.localId()) {
        co_return;
    }
    const QPointer<SecureSession> held(&session);
    const PeerProfile member = *peer;
    const std::string commitment = pairing->epoch().commitment();
    const Check allowed = [this, groupId, current, held, pairing, member, commitment] {
        if (m_core.state.closed() || (current && !current()) || !connected(held) || !pairing->current() ||
            !m_routes.gatheringMemberCurrent(groupId, member)) {
            return false;
        }
        const auto route = m_routes.gatheringEpoch(groupId);
        return route && route->commitment() == commitment;
    };
    // The mutation refers to groupId and member in this coroutine's frame, so the change has to be
    // awaited here. It repeats the check because conditions may differ by the time it runs;
    // throwing comes before the erasure.
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &member, allowed]() -> QCoro::Task<void> {
        if (!allowed()) throw GroupAdmissionCancelled();
        PrivateGroup* group = m_core.state.editGroup(groupId);
        group->gatheringRecovery.erase(member.id);
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), allowed);
    co_await changing;
}

GatheringAdmission PrivateGroupGatheringRecovery::gatheringRecoveryGrant(SecureSession& session, Check current) {
    const auto pairing = std::dynamic_pointer_cast<GatheringMembershipPairing>(session.gathering());
    const std::optional<PeerProfile> peer = session.peerProfile();
    const QPointer<SecureSession> held(&session);
    if (!pairing || !pairing->recovery() || !pairing->initiator() || !peer || !connected(held) ||
        (current && !current()) || !pairing->current()) {
        throw GroupAdmissionCancelled();
    }
    // The peer must still be recoverable on the pairing's epoch, with the same keys, at the moment
    // of the grant.
    const auto participants = recoveryParticipants(pairing->epoch());
    if (std::none_of(participants.begin(), participants.end(),
                     [&peer](const PeerProfile& p) { return PrivateGroup::sameKeys(p, *peer); })) {
        throw GroupAdmissionCancelled();
    }
    const GroupRecord* found = recoveryGroup(m_core, pairing->epoch().group());
    if (found == nullptr) throw GroupAdmissionCancelled();
    // The pairing's epoch is the old one, but the grant is made from the group record as it
    // stands, which is what moves the member forward.
    return GatheringAdmission{m_routes.gatheringGrant(**found, std::nullopt), m_core.nowMs() + GroupRoutes::kCarrierMs};
}

}  // namespace ulvox

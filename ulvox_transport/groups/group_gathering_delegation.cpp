/*
 * Lets a group's owner delegate the admission of a guest to an organizer in two steps.
 * prepareGatheringDelegation checks the request and stores a challenge under a fresh token,
 * together with the manifest signature, contact revisions and policy generation of that moment.
 * finishGatheringDelegation looks the token up, requires all of those to be unchanged, verifies
 * the guest's and the organizer's signatures, and only then admits the guest through the routes
 * and returns the grant. Refusals found here are thrown as GroupAdmissionCancelled.
 */
#include "ulvox_transport/groups/group_gathering_delegation.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_routes.h"

namespace ulvox {
namespace {

// Reads the committed table, so edits of a change still running are not seen. A later commit
// replaces that table, so the pointer must not be kept across a suspension; copy the record's
// shared pointer instead.
const GroupRecord* delegatedGroup(const GroupEngineCore& core, const std::string& groupId) {
    return core.state.committedGroups().find(groupId);
}

}  // namespace

bool PrivateGroupGatheringDelegation::organizerCurrent(const std::string& groupId, const PeerProfile& organizer) const {
    const GroupRecord* found = delegatedGroup(m_core, groupId);
    return found != nullptr && gatheringOrganizerOf(**found, organizer.id) &&
           m_routes.gatheringMemberCurrent(groupId, organizer);
}

QCoro::Task<GatheringAdmissionChallenge> PrivateGroupGatheringDelegation::prepareGatheringDelegation(
    GatheringArrivalIntent intent, PeerProfile organizer, Check current) {
    const std::string groupId = intent.fields().gathering;
    const GroupRecord* found = delegatedGroup(m_core, groupId);
    const GroupRecord captured = found != nullptr ? *found : nullptr;
    const PeerProfile local = m_core.localProfile();
    const std::string guest = intent.arriving().id;
    const bool open = intent.fields().open;
    // Captures by value and looks the group up anew on each call, so it notices a manifest that
    // was signed again since captured was taken. A missing group leaves captured null and is
    // refused here.
    const Check allowed = [this, groupId, current, captured, local, organizer, guest, open] {
        if (m_core.state.closed() || (current && !current()) || !captured) return false;
        const GroupRecord* now = delegatedGroup(m_core, groupId);
        if (now == nullptr || (*now)->signature() != captured->signature()) return false;
        const auto settings = (*now)->gathering();
        return (*now)->owner() == m_core.localId() && PrivateGroup::sameKeys(m_core.localProfile(), local) &&
               m_routes.mayHostGathering(groupId) && settings && settings->open() == open &&
               organizer.id != m_core.localId() && organizerCurrent(groupId, organizer) && !m_core.blocked(guest);
    };
    // The first check spares verifying a signature for a refused request and ensures that captured
    // is not null for the code below. The second confirms that the conditions still hold after the
    // verification.
    if (!allowed() || !intent.verifies(organizer) || !allowed()) throw GroupAdmissionCancelled();
    const std::int64_t t = m_core.nowMs();
    auto& pending = m_core.state.admissionChallenges;
    // Sweeps all groups. An entry whose expiry equals t is already expired, the same boundary as
    // in finishGatheringDelegation.
    std::erase_if(pending, [t](const auto& item) { return item.second.expires <= t; });
    std::size_t ofGroup = 0;
    for (const auto& [token, entry] : pending) {
        if (entry.challenge.group() != groupId) continue;
        // Asking again for the same intent under the same manifest returns the pending challenge,
        // without extending its expiry or taking another place. After the manifest changes a new
        // challenge is made, and the old one still counts towards the limit until it expires.
        if (entry.intent.reference() == intent.reference() && entry.manifestSignature == captured->signature()) {
            co_return entry.challenge;
        }
        ++ofGroup;
    }
    if (ofGroup >= kMaxPendingPerGroup) throw GroupAdmissionCancelled();
    const std::string token = newToken();
    GatheringAdmissionChallenge challenge = GatheringAdmissionChallenge::create(intent, token, captured->epoch());
    // The revisions and the policy generation are stored to be compared for equality later, so any
    // change to either contact's revision or to the policy cancels the delegation.
    pending.emplace(token, PendingGatheringAdmission{challenge, t + kChallengeMs, m_core.contactRevision(guest), intent,
                                                     captured->signature(), organizer,
                                                     m_core.contactRevision(organizer.id),
                                                     m_core.policyGeneration()});
    co_return challenge;
}

QCoro::Task<Bytes> PrivateGroupGatheringDelegation::finishGatheringDelegation(GatheringAdmissionChallenge challenge,
                                                                              PeerProfile organizer, Check current,
                                                                              std::string guestSignature,
                                                                              std::string organizerSignature) {
    auto& pending = m_core.state.admissionChallenges;
    const auto found = pending.find(challenge.token());
    // A known token is not enough: the group, intent, epoch and organizer keys must match what was
    // prepared. A mismatch leaves the stored entry in place, so a correct call can still finish
    // it.
    if (found == pending.end() || found->second.challenge.group() != challenge.group() ||
        found->second.challenge.intentReference() != challenge.intentReference() ||
        found->second.challenge.epoch() != challenge.epoch() ||
        !PrivateGroup::sameKeys(found->second.organizer, organizer)) {
        throw GroupAdmissionCancelled();
    }
    // A copy, because the map entry can be swept or erased while the admission below is awaited.
    const PendingGatheringAdmission entry = found->second;
    const std::string token = challenge.token();
    const std::string groupId = entry.challenge.group();
    const PeerProfile local = m_core.localProfile();
    const PeerProfile guest = entry.intent.arriving();
    const Check allowed = [this, current, entry, token, local, groupId, guest] {
        if (m_core.state.closed() || (current && !current()) || entry.expires <= m_core.nowMs()) return false;
        // Looking the token up again makes it single use: once another call has finished with it,
        // this check fails.
        const auto held = m_core.state.admissionChallenges.find(token);
        if (held == m_core.state.admissionChallenges.end() ||
            held->second.challenge.encoded() != entry.challenge.encoded() ||
            !PrivateGroup::sameKeys(m_core.localProfile(), local)) {
            return false;
        }
        const GroupRecord* now = delegatedGroup(m_core, groupId);
        return now != nullptr && (*now)->owner() == m_core.localId() &&
               (*now)->signature() == entry.manifestSignature && organizerCurrent(groupId, entry.organizer) &&
               !m_core.blocked(guest.id) && m_core.policyGeneration() == entry.policy &&
               m_core.contactRevision(entry.organizer.id) == entry.organizerAuthorization &&
               m_core.contactRevision(guest.id) == entry.guestAuthorization;
    };
    if (!allowed()) throw GroupAdmissionCancelled();
    // Conditions are asked again after each signature. A bad signature does not remove the
    // challenge, which stays usable until it expires.
    if (!entry.challenge.verifies(guest, guestSignature, false) || !allowed()) throw GroupAdmissionCancelled();
    if (!entry.challenge.verifies(entry.organizer, organizerSignature, true) || !allowed()) {
        throw GroupAdmissionCancelled();
    }
    // The check goes along because its conditions can change while the admission is awaited.
    auto admitting = m_routes.admitGatheringPeer(groupId, guest, entry.intent.fields().open, allowed);
    const GroupRecord record = co_await admitting;
    // Erased by token, since the iterator found earlier may no longer be valid after the wait.
    m_core.state.admissionChallenges.erase(token);
    // Only the caller's check is left to ask: allowed would now fail because the token is gone.
    // The admission has already completed, so throwing here withholds the grant but does not undo
    // it.
    if (current && !current()) throw GroupAdmissionCancelled();
    co_return m_routes.gatheringGrant(*record, std::nullopt);
}

}  // namespace ulvox

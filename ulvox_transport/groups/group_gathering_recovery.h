// PrivateGroupGatheringRecovery: bringing back a member who missed an epoch
// of a gathering. The owner's device remembers, for each member who stayed
// through an epoch change, the route key of the oldest epoch that member
// may still hold, until the member meets the owner on the current epoch.
// When a nearby device announces presence tags of such an old epoch, the
// owner opens a recovery pairing on that old route and hands the member the
// current gathering grant.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_routes.h"

namespace ulvox {

class GatheringMembershipPairing;
class GroupEngineCore;
class PrivateGroup;
class SecureSession;

// Inside the owner's membership change, before the next epoch's keys are
// drawn: forgets members who leave and remembers the current key for every
// other unblocked member but the owner that has no entry yet.
void rememberGatheringRecovery(const GroupEngineCore& core, PrivateGroup& group,
                               const std::vector<PeerProfile>& currentMembers,
                               const std::vector<PeerProfile>& newMembers);

// The old epoch of a recovery entry. FormatError "Invalid previous gathering
// epoch" (or the key restore's own error).
GatheringEpoch readGatheringRecoveryEntry(const PrivateGroup& group, const Value& entry);

class PrivateGroupGatheringRecovery {
public:
    using Check = std::function<bool()>;

    PrivateGroupGatheringRecovery(GroupEngineCore& core, GroupRoutes& routes) : m_core(core), m_routes(routes) {}

    std::vector<PeerProfile> recoveryParticipants(const GatheringEpoch& epoch) const;
    std::vector<GatheringEpoch> gatheringRecoveryRoutes(const PeerProfile& peer) const;
    std::shared_ptr<GatheringMembershipPairing> openGatheringRecovery(const GatheringEpoch& epoch, Check current,
                                                                      std::optional<PeerProfile> expected,
                                                                      bool initiator, PeerProfile localAlias,
                                                                      PeerProfile peerAlias);
    QCoro::Task<void> acknowledgeGatheringEpoch(SecureSession& session, Check current);
    GatheringAdmission gatheringRecoveryGrant(SecureSession& session, Check current);

private:
    GroupEngineCore& m_core;
    GroupRoutes& m_routes;
};

}  // namespace ulvox

// PrivateGroupGatheringDelegation: admission at a gathering hosted by an
// organizer who is not the owner. The organizer forwards the guest's signed
// arrival intent; the owner's device answers with a challenge that guest
// and organizer both sign, checks both signatures, admits the guest and
// answers with the gathering grant. Pending challenges live 20 seconds, in
// memory only, at most 16 per group.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class GroupEngineCore;
class GroupRoutes;

class PrivateGroupGatheringDelegation {
public:
    using Check = std::function<bool()>;
    static constexpr std::int64_t kChallengeMs = 20'000;
    static constexpr std::size_t kMaxPendingPerGroup = 16;

    PrivateGroupGatheringDelegation(GroupEngineCore& core, GroupRoutes& routes) : m_core(core), m_routes(routes) {}

    QCoro::Task<GatheringAdmissionChallenge> prepareGatheringDelegation(GatheringArrivalIntent intent,
                                                                        PeerProfile organizer, Check current);
    QCoro::Task<Bytes> finishGatheringDelegation(GatheringAdmissionChallenge challenge, PeerProfile organizer,
                                                 Check current, std::string guestSignature,
                                                 std::string organizerSignature);

private:
    bool organizerCurrent(const std::string& groupId, const PeerProfile& organizer) const;

    GroupEngineCore& m_core;
    GroupRoutes& m_routes;
};

}  // namespace ulvox

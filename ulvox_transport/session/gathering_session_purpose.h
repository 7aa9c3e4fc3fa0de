// GatheringSessionPurpose: what a secure session asks of the gathering that
// it serves (joining a gathering, resuming or recovering one, or a fixed
// group route). The group engine implements it; a session holding one
// announces the purpose's hello type, reduces both profiles to group
// profiles, takes its session policy from the purpose and carries gathering
// data instead of application data.
#pragma once

#include <string>

#include <QCoroTask>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

class GatheringSessionPurpose {
public:
    virtual ~GatheringSessionPurpose();

    // Whether this side must be the session's initiator.
    virtual bool initiator() const = 0;
    // Whether an initiator needs the local user's request to start.
    virtual bool requiresUserRequest() const = 0;
    // The hello "type": "gathering", "gatheringResume", "fixedGroupResume"
    // or "gatheringRecovery".
    virtual std::string revealType() const = 0;
    // False once retired; otherwise runs the purpose's own currency check and
    // retires the purpose when it fails.
    virtual bool current() = 0;
    virtual void retire() = 0;

    virtual bool acceptsLocal(const MeshIdentity& deviceIdentity, const PeerProfile& publicProfile) = 0;
    virtual bool acceptsPublicPeer(const PeerProfile& peer) = 0;
    virtual bool acceptsStablePeer(const PeerProfile& peer) = 0;

    // Whether this side sends its session policy without waiting for the peer's.
    virtual bool sendsPolicyFirst() const = 0;
    // The "payload" of this side's session policy.
    virtual QCoro::Task<Value> sessionPolicy(std::string transcript) = 0;
    virtual QCoro::Task<bool> acceptsSessionPolicy(Value payload, std::string transcript) = 0;

    // The second item of every gathering data payload.
    virtual Value gatheringId() const = 0;
};

}  // namespace ulvox

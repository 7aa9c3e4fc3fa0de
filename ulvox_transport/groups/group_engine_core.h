// GroupEngineCore: what the private group engine's companions share: the
// engine's inputs and state, and the small answers every one of them asks
// (the local member, protocol now, blocked, permitted, restricted access).
// Each companion gets this, never the engine itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/private_group_engine_inputs.h"

namespace ulvox {

class GroupRoutes;

class GroupEngineCore {
public:
    GroupEngineCore(PrivateGroupEngineInputs& inputs, GroupEngineState& state) : inputs(inputs), state(state) {}

    PrivateGroupEngineInputs& inputs;
    GroupEngineState& state;
    // Starts a flush without waiting for it; set by the engine.
    std::function<void()> kick;
    // Tells the group media side that a member's receipt moved an own post
    // with an attachment forward, so its bytes may follow now; set by the
    // engine.
    std::function<void()> mediaPostReached;
    // The group routes, for delivery's choice of a route edge; set by the
    // engine.
    const GroupRoutes* routes = nullptr;

    ProtocolTime now() const;
    std::int64_t nowMs() const;
    std::int64_t nowUs() const;
    PeerProfile localProfile() const;
    std::string localId() const;
    bool blocked(std::string_view peerId) const;
    bool permitted(const PrivateGroup& group) const;
    bool restricted() const;
    // Contact access is restricted and the member is no authorized contact.
    bool protectedRevoked(const std::string& memberId) const;
    std::vector<PeerProfile> reachable() const;
    // Whether a reachable contact has the peer's keys.
    bool reachableContact(const PeerProfile& peer) const;
    // Whether the peer is reached only by a sealed mesh send.
    bool meshOnlyContact(const PeerProfile& peer) const;
    std::int64_t contactRevision(const std::string& peerId) const;
    std::int64_t policyGeneration() const;
    // The purge of expired and undeliverable work; inside a change.
    void purge();
};

}  // namespace ulvox

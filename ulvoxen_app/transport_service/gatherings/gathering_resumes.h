// GatheringResumes: members who met at a gathering find each other again.
// A route refresh walks the mesh peers: a peer recognized on a route epoch
// that has no current edge with it is resumed (a resume exchange, which
// remembers a new edge), and the owner brings a member still on an earlier
// epoch onto the current one (a recovery exchange, not again within 20
// seconds of sending its grant). At most one resume or recovery per peer
// is started or queued by one refresh; with the four pairing slots taken,
// the resume waits in a queue that a freed slot wakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"

class QObject;

namespace ulvox {

class MeshIdentity;
class MeshRouter;
class PrivateGroupEngine;

namespace transport {

class GatheringExchange;
class GatheringExchanges;

class GatheringResumes {
public:
    static constexpr std::chrono::seconds kRecoveryHold{20};
    static constexpr std::size_t kMaxPendingPairings = 4;

    struct Ports {
        std::function<bool()> foreground;
        std::function<MeshRouter*()> mesh;
        std::function<std::shared_ptr<PrivateGroupEngine>()> engine;
        std::function<std::shared_ptr<const MeshIdentity>()> identity;
        std::function<std::shared_ptr<const MeshIdentity>()> discovery;
        std::function<PeerProfile()> publicProfile;
        std::function<std::int64_t()> policyGeneration;
        std::function<bool(const std::string& id)> blocked;
        std::function<bool(const std::string& id)> suppressed;
        std::function<std::size_t()> pendingPairings;
        std::function<std::optional<MeshDirectEgress>(const std::string& peer, bool bluetoothOnly)> path;
        std::function<ProtocolTime()> now;
        std::function<void(const std::string& text)> warn;
    };

    GatheringResumes(Ports ports, GatheringEdges& edges, GatheringExchanges& exchanges);
    ~GatheringResumes();

    // Walks the mesh peers: one resume or recovery per peer at most.
    void refresh();
    bool needsResume(const std::string& peerId, const GatheringEpoch& epoch, bool recovering) const;
    // Opens a resume (or, with a recovery edge, a recovery) exchange;
    // refusals for admission reasons are dropped.
    void resume(const MeshPeer& peer, const MeshDirectEgress& path, const GatheringEpoch& epoch,
                const std::optional<GatheringEdge>& recovery);
    void waitForSlot(const MeshPeer& peer, const MeshDirectEgress& path, const GatheringEpoch& epoch,
                     const std::optional<GatheringEdge>& recovery, std::shared_ptr<GatheringExchange> running);
    void prune();
    // When resumes wait and a slot is free: on a queued call, the waiting
    // resumes run in order until the slots are taken again.
    void wake();
    void clear() { m_waits.clear(); }
    std::size_t waiting() const { return m_waits.size(); }
    bool queued(const std::string& peerId) const { return m_waits.contains(peerId); }

    void holdRecovery(const std::string& group, const std::string& peerId);
    bool recoveryHeld(const std::string& group, const std::string& peerId) const;

private:
    struct Wait {
        std::function<bool()> current;
        std::function<void()> work;
    };
    void wakeNow();

    Ports m_ports;
    GatheringEdges& m_edges;
    GatheringExchanges& m_exchanges;
    std::map<std::string, Wait> m_waits;
    std::map<std::pair<std::string, std::string>, ProtocolTime> m_holds;
    std::unique_ptr<QObject> m_context;
    bool m_wakeQueued = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox

// GatheringDelegations: an arrival at an organizer that does not own the
// group is admitted by the owner from a distance. The organizer relays the
// signed arrival intent over its edge to the owner ("request"), the owner
// answers with a challenge ("challenge") that the arriving device and the
// organizer both sign ("finish"), and the owner's grant ("grant") goes back
// through the organizer to the arriving device. Each message lives 20
// seconds and waits 20 seconds for its receipt; a request without an
// answer goes again at most every 20 seconds. A stale challenge (another
// epoch) and a grant before any challenge are ignored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"

namespace ulvox {

class GatheringAdmissionChallenge;
class MeshIdentity;
class MeshRouter;
class PrivateGroupEngine;

namespace transport {

class GatheringExchange;
class GatheringExchanges;

class GatheringDelegations {
public:
    static constexpr std::chrono::seconds kMessageLifetime{20};

    struct Ports {
        std::function<bool()> foreground;
        std::function<std::shared_ptr<PrivateGroupEngine>()> engine;
        std::function<MeshRouter*()> mesh;
        std::function<std::shared_ptr<const MeshIdentity>()> identity;
        std::function<std::shared_ptr<const MeshIdentity>()> discovery;
        std::function<ProtocolTime()> now;
        std::function<void(GatheringExchange& exchange)> rememberPeer;
        std::function<void(const std::string& text)> warn;
    };

    GatheringDelegations(Ports ports, GatheringEdges& edges, GatheringExchanges& exchanges);
    ~GatheringDelegations();

    // The organizer's requests for every arrival that waits and may send.
    void advance();
    // FormatError "Invalid gathering approval" or "Invalid gathering
    // approval step"; GroupAdmissionCancelled without a current edge.
    QCoro::Task<void> receive(MeshPeer peer, Value payload);
    // The organizer's last step once the arriving device signed the
    // challenge; GroupAdmissionCancelled.
    QCoro::Task<void> confirm(std::shared_ptr<GatheringExchange> exchange,
                              std::shared_ptr<const GatheringAdmissionChallenge> challenge,
                              std::string arrivingSignature);
    // Waits for the replies still being written.
    QCoro::Task<void> settle();

private:
    QCoro::Task<void> write(GatheringEdge edge, GatheringDelegationMessage message, std::function<bool()> current,
                            std::optional<SharedResult<void>> retired);
    void reply(GatheringEdge edge, GatheringDelegationMessage message);
    QCoro::Task<void> requestStep(std::weak_ptr<GatheringExchange> weak, GatheringEdge edge,
                                  GatheringDelegationMessage request);
    static QCoro::Task<void> sendChallenge(std::weak_ptr<GatheringExchange> weak, Bytes bytes);
    std::shared_ptr<GatheringExchange> waitingFor(const std::string& group, const std::string& reference) const;
    std::optional<std::string> ownerOf(const std::string& group) const;
    std::optional<std::int64_t> epochOf(const std::string& group) const;

    Ports m_ports;
    GatheringEdges& m_edges;
    GatheringExchanges& m_exchanges;
    // Completes at the disposal: replies still waiting for a receipt end.
    SharedResult<void> m_leaving;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox

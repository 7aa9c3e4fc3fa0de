// MeshDirect: the lighter ways to reach one peer besides store and forward.
//
// - sendDirect writes a sealed frame (hop limit 1) only to links on which the
//   peer itself was heard recently, one link after the other until one takes
//   it; with a receipt path (limited mode over Bluetooth) it waits for the
//   peer's direct receipt over that path;
// - directEgress hands out the link of a direct route, valid while it lasts;
// - sendTransient floods a short-lived sealed "transientData" frame that is
//   never queued or retried;
// - sendDirectReceipt answers a direct frame over the link it came on.
// Every scoped failure is MeshDirectRouteUnavailable ("No direct route").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class MeshAdmissions;
class MeshFlooding;
class MeshFrameTables;
class MeshIdentity;
class MeshLinks;
class MeshRouterContext;
class MeshRoutes;
class MeshTransitQueue;

class MeshDirect {
public:
    static constexpr std::size_t kReceiptWaiterLimit = 512;
    static constexpr std::chrono::seconds kRouteWindow{90};
    static constexpr std::chrono::seconds kTransientLifetime{20};
    static constexpr const char* kDispatchTimedOut = "Direct dispatch timed out";
    static constexpr const char* kReceiptTimedOut = "Direct receipt timed out";
    static constexpr const char* kUnavailable = "Direct delivery unavailable";
    static constexpr const char* kClockBackwards = "Direct lifetime clock moved backwards";

    using RemoveLink = std::function<void(const std::string&)>;

    MeshDirect(MeshRouterContext& context, std::weak_ptr<const MeshRouterContext> anchor, MeshLinks& links,
               MeshRoutes& routes, MeshAdmissions& admissions, MeshTransitQueue& queue, MeshFrameTables& frames,
               MeshFlooding& flooding, RemoveLink removeLink);

    QCoro::Task<void> sendDirect(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                 std::optional<PeerProfile> recipientProfile,
                                 std::shared_ptr<const MeshIdentity> identity, MeshDirectOptions options);
    std::optional<MeshDirectEgress> directEgress(const std::string& peer,
                                                 const std::optional<std::string>& linkId = std::nullopt,
                                                 bool requireGuardedWriter = false) const;
    QCoro::Task<void> sendTransient(std::string recipient, Bytes data, MeshCurrency current,
                                    std::shared_ptr<const MeshIdentity> identity, PeerProfile recipientProfile,
                                    bool limitedMode = false);
    QCoro::Task<void> sendDirectReceipt(MeshFrameKey acknowledged, std::shared_ptr<const MeshIdentity> answering,
                                        std::shared_ptr<MeshDirectIngress> ingress, ProtocolTime deadline,
                                        MeshLimitedOwner ownerAtIngress);

private:
    PeerProfile ownProfile() const;

    MeshRouterContext& m_context;
    std::weak_ptr<const MeshRouterContext> m_anchor;
    MeshLinks& m_links;
    MeshRoutes& m_routes;
    MeshAdmissions& m_admissions;
    MeshTransitQueue& m_queue;
    MeshFrameTables& m_frames;
    MeshFlooding& m_flooding;
    RemoveLink m_removeLink;
};

}  // namespace ulvox

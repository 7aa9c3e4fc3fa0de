// WavePhotoMeshLink: the one direct mesh link a wave's photo messages leave
// the device over. Every byte string the pairing session writes for the
// photo goes out as a pairing frame of the wave's session id, signed by the
// discovery identity that was current when the link was made, over the
// link of one direct egress only, at media priority with a 20-second
// lifetime. The link retires for good at its first failed check: the wave
// scope went, the discovery identity rotated or the router lost the egress.
// It reaches the router through the transport's send routes only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/mesh/mesh_direct.h"

namespace ulvox {

class MeshIdentity;

namespace transport {
class TransportSendRoutes;
}

class WavePhotoMeshLink {
public:
    static constexpr std::chrono::seconds kLifetime{20};

    // A link over the router's guarded direct egress to the peer, or none:
    // when the profile's id is not the public id of its own identity, when
    // there is no such egress, or when the link is not current at once.
    // The routes must outlive the link.
    static std::shared_ptr<WavePhotoMeshLink> capture(std::function<bool()> scopeCurrent,
                                                      std::shared_ptr<const MeshIdentity> identity, PeerProfile peer,
                                                      transport::TransportSendRoutes& routes, std::string sessionId);

    WavePhotoMeshLink(transport::TransportSendRoutes& routes, PeerProfile peer,
                      std::shared_ptr<const MeshIdentity> identity, std::string sessionId, MeshDirectEgress egress,
                      std::function<bool()> scopeCurrent);

    // Sticky: false once any check failed or threw.
    bool current();
    // An ingress of this very link and medium, owned by the router, from
    // the peer, while the link is current.
    bool acceptsIngress(const std::shared_ptr<const MeshDirectIngress>& ingress);
    // WavePhotoUnavailable when the write is not valid before or after
    // sending; once invalid it stays invalid.
    QCoro::Task<void> write(Bytes bytes, std::function<bool()> check);

    const MeshDirectEgress& egress() const { return m_egress; }
    const std::string& sessionId() const { return m_sessionId; }

private:
    transport::TransportSendRoutes& m_routes;
    PeerProfile m_peer;
    std::shared_ptr<const MeshIdentity> m_identity;
    std::string m_sessionId;
    MeshDirectEgress m_egress;
    std::function<bool()> m_scopeCurrent;
    bool m_retired = false;
};

}  // namespace ulvox

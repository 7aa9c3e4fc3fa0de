// TransportSendPaths: the transport service's send routes over the paths it
// owns: the envelope sender for private envelopes and the routes features
// register on it, and the mesh router for mesh datagrams.
#pragma once

#include "ulvoxen_app/transport_service/core/transport_send_routes.h"

namespace ulvox::transport {

class TransportEnvelopeSender;
class TransportMeshPort;

class TransportSendPaths final : public TransportSendRoutes {
public:
    // Both must outlive the routes; the router is read when a send asks.
    TransportSendPaths(TransportEnvelopeSender& envelopes, TransportMeshPort& mesh);
    TransportSendPaths(const TransportSendPaths&) = delete;
    TransportSendPaths& operator=(const TransportSendPaths&) = delete;
    ~TransportSendPaths() = default;

    QCoro::Task<void> sendEnvelope(std::string peer, std::string text, EnvelopeOptions options) override;
    QCoro::Task<void> sendMesh(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> from,
                               MeshSendOptions options) override;
    QCoro::Task<void> sendMeshDirect(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                     std::optional<PeerProfile> profile, std::shared_ptr<const MeshIdentity> from,
                                     MeshDirectOptions options) override;
    std::optional<MeshDirectIngress> guardedDirectEgress(const std::string& peer) const override;
    bool ownsDirectLink(const MeshDirectIngress& link) const override;
    std::string meshIdentityId() const override;
    QCoro::Task<void> sendTransientApplication(std::string contactId, Bytes frame, std::function<bool()> current,
                                               std::function<bool()> beaconConsent) override;
    TransientApplicationRoutes::Registration addTransientApplicationRoute(TransientApplicationRoute route) override;
    EnvelopeTunnelRoutes::Registration addTunnelRoute(EnvelopeTunnelRoute route) override;
    EnvelopeRelayRoutes::Registration addRelayRoute(EnvelopeRelayRoute route) override;

private:
    TransportEnvelopeSender& m_envelopes;
    TransportMeshPort& m_mesh;
    TransientApplicationRoutes m_transient;
};

}  // namespace ulvox::transport

// FakeSendRoutes: send routes for a feature under test. Each route is a
// function the test sets; an unset route refuses with StateError "No route
// in this test". The routes features register are kept as the envelope path
// keeps them: the latest registration of a kind is the open one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/transport_service/core/transport_send_routes.h"

namespace ulvox::test {

inline constexpr const char* kNoRouteInTest = "No route in this test";

class FakeSendRoutes final : public transport::TransportSendRoutes {
public:
    FakeSendRoutes();
    ~FakeSendRoutes();

    QCoro::Task<void> sendEnvelope(std::string peer, std::string text, transport::EnvelopeOptions options) override;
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
    transport::TransientApplicationRoutes::Registration addTransientApplicationRoute(
        transport::TransientApplicationRoute route) override;
    transport::EnvelopeTunnelRoutes::Registration addTunnelRoute(transport::EnvelopeTunnelRoute route) override;
    transport::EnvelopeRelayRoutes::Registration addRelayRoute(transport::EnvelopeRelayRoute route) override;

    transport::EnvelopeTunnelRoute tunnelRoute() const;
    transport::EnvelopeRelayRoute relayRoute() const;

    std::function<QCoro::Task<void>(std::string peer, std::string text, transport::EnvelopeOptions options)> envelope;
    std::function<QCoro::Task<void>(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> from,
                                    MeshSendOptions options)>
        mesh;
    std::function<QCoro::Task<void>(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                    std::optional<PeerProfile> profile, std::shared_ptr<const MeshIdentity> from,
                                    MeshDirectOptions options)>
        meshDirect;
    // Unset: the transient route sends nothing, as without a registration.
    std::function<QCoro::Task<void>(std::string contactId, Bytes frame, std::function<bool()> current,
                                    std::function<bool()> beaconConsent)>
        transient;

private:
    transport::EnvelopeTunnelRoutes m_tunnels;
    transport::EnvelopeRelayRoutes m_relays;
    transport::TransientApplicationRoutes m_transients;
};

}  // namespace ulvox::test

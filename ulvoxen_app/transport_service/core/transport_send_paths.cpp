/*
 * Passes each send to the path that carries it: envelopes to the envelope sender, mesh datagrams
 * and direct link questions to the mesh router. Tunnel and relay routes are handed on to the
 * envelope sender, while the transient application route is kept in a registry here. The router is
 * fetched through the mesh port on each call, so no reference to it is held between sends.
 */
#include "ulvoxen_app/transport_service/core/transport_send_paths.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"

namespace ulvox::transport {

namespace {

// The transient registry is used with this single key, so its registrations compete for one place
// and a send finds at most one route.
constexpr const char* kRouteKey = "route";

// Gives a plain function a finished task to return when there is nothing to do.
QCoro::Task<void> nothing() { co_return; }

}  // namespace

TransportSendPaths::TransportSendPaths(TransportEnvelopeSender& envelopes, TransportMeshPort& mesh)
    : m_envelopes(envelopes), m_mesh(mesh) {}

QCoro::Task<void> TransportSendPaths::sendEnvelope(std::string peer, std::string text, EnvelopeOptions options) {
    return m_envelopes.sendEnvelope(std::move(peer), std::move(text), std::move(options));
}

// This is a plain function, not a coroutine: an error thrown while fetching the router leaves the
// call itself, before there is a task to await.
QCoro::Task<void> TransportSendPaths::sendMesh(std::string recipient, Bytes data,
                                               std::shared_ptr<const MeshIdentity> from, MeshSendOptions options) {
    return m_mesh.mesh().send(std::move(recipient), std::move(data), std::move(from), std::move(options));
}

QCoro::Task<void> TransportSendPaths::sendMeshDirect(std::string recipient, Bytes data,
                                                     std::chrono::microseconds lifetime,
                                                     std::optional<PeerProfile> profile,
                                                     std::shared_ptr<const MeshIdentity> from,
                                                     MeshDirectOptions options) {
    return m_mesh.mesh().sendDirect(std::move(recipient), std::move(data), lifetime, std::move(profile),
                                    std::move(from), std::move(options));
}

std::optional<MeshDirectIngress> TransportSendPaths::guardedDirectEgress(const std::string& peer) const {
    return m_mesh.mesh().directEgress(peer, std::nullopt, true);
}

bool TransportSendPaths::ownsDirectLink(const MeshDirectIngress& link) const {
    return m_mesh.mesh().ownsDirectIngress(link);
}

std::string TransportSendPaths::meshIdentityId() const { return m_mesh.mesh().identity().id(); }

QCoro::Task<void> TransportSendPaths::sendTransientApplication(std::string contactId, Bytes frame,
                                                               std::function<bool()> current,
                                                               std::function<bool()> beaconConsent) {
    const TransientApplicationRoute route = m_transient.find(kRouteKey);
    // An empty send function means no usable route. The frame is then dropped and the caller gets
    // a task that completes normally, so completion does not prove that anything was sent.
    if (!route.send) return nothing();
    return route.send(std::move(contactId), std::move(frame), std::move(current), std::move(beaconConsent));
}

TransientApplicationRoutes::Registration TransportSendPaths::addTransientApplicationRoute(
    TransientApplicationRoute route) {
    return m_transient.add(kRouteKey, std::move(route));
}

// Registered with the envelope sender and not here, because the sender is what picks a route for
// an envelope. The caller must keep the returned registration.
EnvelopeTunnelRoutes::Registration TransportSendPaths::addTunnelRoute(EnvelopeTunnelRoute route) {
    return m_envelopes.addTunnelRoute(std::move(route));
}

EnvelopeRelayRoutes::Registration TransportSendPaths::addRelayRoute(EnvelopeRelayRoute route) {
    return m_envelopes.addRelayRoute(std::move(route));
}

}  // namespace ulvox::transport

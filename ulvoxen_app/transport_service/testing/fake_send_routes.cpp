/*
 * Passes sends to the functions a test has set and files registered routes in the same kind of
 * tables the transport uses. The send methods pick their function at the moment of the call, so a
 * test can swap one between sends. Envelope and mesh sends without a function fail through their
 * task, while a transient send without one completes quietly. Registered tunnel and relay routes
 * can be read back, which lets a test call what a feature registered.
 */
#include "ulvoxen_app/transport_service/testing/fake_send_routes.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_router_options.h"

namespace ulvox::test {

namespace {

// One shared key puts all registrations of a kind in the same slot, whichever feature made them.
constexpr const char* kRouteKey = "route";

// The co_return is never reached but makes this a coroutine, so the error travels in the task and
// appears when it is awaited, not at the call.
QCoro::Task<void> refuse() {
    throw StateError(kNoRouteInTest);
    co_return;
}

}  // namespace

FakeSendRoutes::FakeSendRoutes() = default;
FakeSendRoutes::~FakeSendRoutes() = default;

// Not a coroutine itself: it hands back the task of the route, or of the refusal, unchanged.
QCoro::Task<void> FakeSendRoutes::sendEnvelope(std::string peer, std::string text, transport::EnvelopeOptions options) {
    if (!envelope) return refuse();
    return envelope(std::move(peer), std::move(text), std::move(options));
}

QCoro::Task<void> FakeSendRoutes::sendMesh(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> from,
                                           MeshSendOptions options) {
    if (!mesh) return refuse();
    return mesh(std::move(recipient), std::move(data), std::move(from), std::move(options));
}

QCoro::Task<void> FakeSendRoutes::sendMeshDirect(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                                 std::optional<PeerProfile> profile,
                                                 std::shared_ptr<const MeshIdentity> from, MeshDirectOptions options) {
    if (!meshDirect) return refuse();
    return meshDirect(std::move(recipient), std::move(data), lifetime, std::move(profile), std::move(from),
                      std::move(options));
}

// This and the next two give fixed answers: no direct link is offered or owned, and there is no
// mesh identity.
std::optional<MeshDirectIngress> FakeSendRoutes::guardedDirectEgress(const std::string&) const { return std::nullopt; }

bool FakeSendRoutes::ownsDirectLink(const MeshDirectIngress&) const { return false; }

std::string FakeSendRoutes::meshIdentityId() const { return {}; }

QCoro::Task<void> FakeSendRoutes::sendTransientApplication(std::string contactId, Bytes frame,
                                                           std::function<bool()> current,
                                                           std::function<bool()> beaconConsent) {
    if (!transient) co_return;
    auto sending = transient(std::move(contactId), std::move(frame), std::move(current), std::move(beaconConsent));
    co_await sending;
}

// The registration goes to the caller and no copy is kept here, so its lifetime is the caller's
// concern.
transport::TransientApplicationRoutes::Registration FakeSendRoutes::addTransientApplicationRoute(
    transport::TransientApplicationRoute route) {
    return m_transients.add(kRouteKey, std::move(route));
}

transport::EnvelopeTunnelRoutes::Registration FakeSendRoutes::addTunnelRoute(transport::EnvelopeTunnelRoute route) {
    return m_tunnels.add(kRouteKey, std::move(route));
}

transport::EnvelopeRelayRoutes::Registration FakeSendRoutes::addRelayRoute(transport::EnvelopeRelayRoute route) {
    return m_relays.add(kRouteKey, std::move(route));
}

transport::EnvelopeTunnelRoute FakeSendRoutes::tunnelRoute() const { return m_tunnels.find(kRouteKey); }

transport::EnvelopeRelayRoute FakeSendRoutes::relayRoute() const { return m_relays.find(kRouteKey); }

}  // namespace ulvox::test

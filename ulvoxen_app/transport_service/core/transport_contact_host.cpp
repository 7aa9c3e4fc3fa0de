/*
 * Answers the contact book's questions to the transport by calling closures given at construction
 * or bound later, so it keeps no transport state of its own. A revocation whose closure is unbound
 * completes at once without effect.
 */
#include "ulvoxen_app/transport_service/core/transport_contact_host.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"

namespace ulvox::transport {

TransportContactHost::TransportContactHost(std::function<bool()> closed, std::function<MeshRouter*()> router)
    : m_closed(std::move(closed)), m_router(std::move(router)) {}

bool TransportContactHost::closed() const { return m_closed(); }

// The profile is copied out, so the caller holds no pointer into the router's peers. Nullopt means
// either no router or an unknown alias.
std::optional<PeerProfile> TransportContactHost::meshPeerProfile(const std::string& alias) const {
    MeshRouter* router = m_router();
    if (router == nullptr) return std::nullopt;
    const MeshPeer* peer = router->routes().peers().find(alias);
    if (peer == nullptr) return std::nullopt;
    return peer->profile;
}

QCoro::Task<void> TransportContactHost::withdrawDeferredPrekeys(std::string) { co_return; }

QCoro::Task<void> TransportContactHost::revokeFastLanes(std::string) { co_return; }

QCoro::Task<void> TransportContactHost::revokeFileAccess(std::string contactId) {
    if (!revokeFiles) co_return;
    // The named local keeps the task in this coroutine's frame until it has finished.
    auto revoking = revokeFiles(std::move(contactId));
    co_await revoking;
}

QCoro::Task<void> TransportContactHost::closePrivateMeshSession(std::string contactId, std::string reason) {
    if (!closeMeshPrivate) co_return;
    auto closing = closeMeshPrivate(std::move(contactId), std::move(reason));
    co_await closing;
}

QCoro::Task<void> TransportContactHost::retainUnsentContactHistory(std::string, std::function<bool()>) { co_return; }

}  // namespace ulvox::transport

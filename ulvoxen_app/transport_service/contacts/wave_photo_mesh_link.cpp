/*
 * Ties a wave's photo traffic to one direct egress. capture builds the link, and from then on
 * acceptsIngress and write both go through current(), which latches m_retired at its first
 * failure. write also keeps a flag of its own, shared with the options given to the router, so one
 * write can end while the link stays usable.
 */
#include "ulvoxen_app/transport_service/contacts/wave_photo_mesh_link.h"

#include <utility>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvox_transport/transport_errors.h"
#include "ulvoxen_app/transport_service/channels/mesh_pairing_message.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"

namespace ulvox {

std::shared_ptr<WavePhotoMeshLink> WavePhotoMeshLink::capture(std::function<bool()> scopeCurrent,
                                                              std::shared_ptr<const MeshIdentity> identity,
                                                              PeerProfile peer,
                                                              transport::TransportSendRoutes& routes,
                                                              std::string sessionId) {
    // 1
    if (!peer.identity || !identity) return nullptr;
    try {
        // The id must follow from the profile's own identity. An identity publicId throws on
        // counts as a mismatch, so the caller sees only a null link.
        if (MeshIdentity::publicId(*peer.identity) != peer.id) return nullptr;
    } catch (...) {
        return nullptr;
    }
    // 2
    auto egress = routes.guardedDirectEgress(peer.id);
    if (!egress) return nullptr;
    // 3
    auto link = std::make_shared<WavePhotoMeshLink>(routes, std::move(peer), std::move(identity), std::move(sessionId),
                                                    std::move(*egress), std::move(scopeCurrent));
    // Runs the full check once before handing the link out, since the scope may already have ended
    // or the discovery identity changed.
    if (!link->current()) return nullptr;
    return link;
}

WavePhotoMeshLink::WavePhotoMeshLink(transport::TransportSendRoutes& routes, PeerProfile peer,
                                     std::shared_ptr<const MeshIdentity> identity, std::string sessionId,
                                     MeshDirectEgress egress, std::function<bool()> scopeCurrent)
    : m_routes(routes),
      m_peer(std::move(peer)),
      m_identity(std::move(identity)),
      m_sessionId(std::move(sessionId)),
      m_egress(std::move(egress)),
      m_scopeCurrent(std::move(scopeCurrent)) {}

bool WavePhotoMeshLink::current() {
    if (m_retired) return false;
    bool holds = false;
    try {
        // An empty scope callback counts as a failure, not as permission. The tests stop at the
        // first false one, so the router is asked about the egress only while scope and identity
        // hold.
        holds = m_scopeCurrent && m_scopeCurrent() && m_routes.meshIdentityId() == m_identity->id() &&
                m_routes.ownsDirectLink(m_egress);
    } catch (...) {
        holds = false;
    }
    // Without this latch, a scope callback that turned true again would revive the link.
    if (!holds) m_retired = true;
    return holds;
}

// Calls current() first, so even a null ingress can retire the link. An ingress that merely does
// not match is refused and leaves the link as it was.
bool WavePhotoMeshLink::acceptsIngress(const std::shared_ptr<const MeshDirectIngress>& ingress) {
    if (!current() || !ingress) return false;
    try {
        return m_routes.ownsDirectLink(*ingress) && ingress->peer == m_peer.id &&
               ingress->linkId == m_egress.linkId && ingress->medium == m_egress.medium;
    } catch (...) {
        return false;
    }
}

QCoro::Task<void> WavePhotoMeshLink::write(Bytes bytes, std::function<bool()> check) {
    // 1: once invalid, for good.
    auto valid = std::make_shared<bool>(true);
    // Captures `this`, so the link has to stay alive until the router is done with the options. A
    // false `check` ends this write only; a false current() retires the whole link.
    auto validity = [this, valid, check = std::move(check)] {
        if (!*valid) return false;
        bool holds = false;
        try {
            holds = current() && (!check || check());
        } catch (...) {
            holds = false;
        }
        if (!holds) *valid = false;
        return holds;
    };
    if (!validity()) throw WavePhotoUnavailable();
    // 2
    const Bytes frame = transport::MeshPairingMessage::frame(m_sessionId, std::move(bytes), false).encode();
    MeshDirectOptions options;
    // The id is compared first: with linkId "a", candidate "b" gets false without running
    // validity(), so offering other links cannot invalidate the write.
    options.linkFilter = [linkId = m_egress.linkId, validity](const std::string& candidate) -> std::optional<bool> {
        return candidate == linkId && validity();
    };
    options.current = validity;
    options.priority = TransmissionPriority::media;
    auto sending =
        m_routes.sendMeshDirect(m_peer.id, frame, std::chrono::duration_cast<std::chrono::microseconds>(kLifetime),
                                m_peer, m_identity, std::move(options));
    // The scope or the egress can go while this is suspended, hence the second check below. Its
    // exception does not mean that nothing was sent.
    co_await std::move(sending);
    // 3
    if (!validity()) throw WavePhotoUnavailable();
}

}  // namespace ulvox

/*
 * Decides whether a received frame's proof still holds for a router, and turns most failed checks
 * into a lasting refusal. The functions in mesh_received compare the shared proof with the router,
 * the clock and the peer's keys, and set its sticky flags. MeshReceivedLifetime calls them for one
 * peer through a weakly held router and adds sticky flags of its own. Since copies of a peer share
 * the proof, a revocation met through one copy also ends it for the others.
 */
#include "ulvox_transport/mesh/mesh_peer.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router_context.h"

namespace ulvox {

namespace {

// An empty function counts as no, and so does one that throws, so callers can use the result as a
// plain condition.
bool meshPeerAnswers(const MeshCurrency& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

// Compares addresses. An expired weak pointer locks to null, which differs from the address of a
// live router, so a proof made by a destroyed router does not match its successor.
bool meshPeerSameRouter(const std::weak_ptr<const MeshRouterContext>& recorded, const MeshRouterContext& router) {
    const auto locked = recorded.lock();
    return locked.get() == &router;
}

}  // namespace

std::string MeshPeer::id() const {
    if (!profile.identity) throw StateError("Mesh peer without identity keys");
    return MeshIdentity::publicId(*profile.identity);
}

std::optional<std::pair<ProtocolTime, std::chrono::microseconds>> MeshReceivedLifetime::sample() const {
    if (m_lapsed) return std::nullopt;
    const auto router = m_router.lock();
    std::optional<std::chrono::microseconds> left;
    if (router) left = mesh_received::remaining(*router, m_peer);
    if (!left) {
        m_lapsed = true;
        return std::nullopt;
    }
    // remaining() has just moved sampledAt to the moment it measured from, so the two values add
    // up to the expiry: with expires at 100 s and now at 70 s the pair is (70 s, 30 s).
    return std::pair{m_peer.receivedRecipient->sampledAt, *left};
}

bool MeshReceivedLifetime::hasCurrentIngress() const {
    if (m_lapsed || m_ingressLost) return false;
    const auto router = m_router.lock();
    const auto proof = router ? mesh_received::originalProof(*router, m_peer) : nullptr;
    if (proof && proof->current && meshPeerAnswers(proof->current)) return true;
    // One failed check is final for this tracker, even if the link would answer again later.
    m_ingressLost = true;
    return false;
}

bool MeshReceivedLifetime::hasHighBandwidth() const {
    const auto router = m_router.lock();
    const auto proof = router ? mesh_received::originalProof(*router, m_peer) : nullptr;
    // The ingress check comes last, so asking about a proof not marked large leaves m_ingressLost
    // alone.
    return proof && proof->large && hasCurrentIngress();
}

std::optional<std::string> MeshReceivedLifetime::observedBluetoothLink() const {
    if (m_lapsed) return std::nullopt;
    const auto router = m_router.lock();
    const auto proof = router ? mesh_received::originalProof(*router, m_peer) : nullptr;
    // Unlike hasCurrentIngress(), a failed check sets no flag here, so the next call asks again.
    if (!proof || !proof->bluetoothLink || !proof->current || !meshPeerAnswers(proof->current)) return std::nullopt;
    return proof->bluetoothLink;
}

namespace mesh_received {

std::shared_ptr<MeshReceivedRecipient> originalProof(const MeshRouterContext& router, const MeshPeer& peer) {
    const auto& proof = peer.receivedRecipient;
    if (!proof || proof->revoked || !meshPeerSameRouter(proof->router, router)) return nullptr;
    try {
        if (!peer.profile.identity || proof->sender != MeshIdentity::publicId(*peer.profile.identity)) return nullptr;
    } catch (...) {
        return nullptr;
    }
    return proof;
}

bool ownsProofAt(const MeshRouterContext& router, MeshReceivedRecipient& proof, ProtocolTime at) {
    bool owned = false;
    try {
        owned = !router.isDisposed() && proof.expires > at && router.isLocalRecipient(proof.recipient);
    } catch (...) {
        owned = false;
    }
    // originalProof() refuses a revoked proof, so after one failure the later checks stop there.
    if (!owned) proof.revoked = true;
    return owned;
}

std::optional<std::chrono::microseconds> remaining(const MeshRouterContext& router, const MeshPeer& peer) {
    const auto proof = originalProof(router, peer);
    if (!proof || proof->lapsed) return std::nullopt;
    try {
        const auto now = router.now();
        if (now < proof->sampledAt) {
            // The clock went back: the lifetime is not extended, it ends.
            proof->lapsed = true;
            return std::nullopt;
        }
        if (!ownsProofAt(router, *proof, now)) return std::nullopt;
        // Moving the sample forward makes the next backward-clock test compare with this reading,
        // not with the first one.
        proof->sampledAt = now;
        const auto left = proof->expires - now;
        if (left > std::chrono::microseconds::zero()) return left;
        proof->lapsed = true;
    } catch (...) {
        proof->lapsed = true;
    }
    return std::nullopt;
}

bool ownsRecipient(const MeshRouterContext& router, const MeshPeer& peer) {
    const auto proof = originalProof(router, peer);
    if (!proof) return false;
    try {
        return ownsProofAt(router, *proof, router.now());
    } catch (...) {
        proof->revoked = true;
        return false;
    }
}

bool forCurrentIdentity(const MeshRouterContext& router, const MeshPeer& peer) {
    if (!ownsRecipient(router, peer)) return false;
    const auto proof = originalProof(router, peer);
    if (!proof || proof->notCurrentIdentity) return false;
    if (proof->recipient == router.ownId()) return true;
    // Addressed to an older alias: never the current identity again, even
    // while that alias still answers.
    proof->notCurrentIdentity = true;
    return false;
}

std::optional<MeshReceivedLifetime> lifetime(const std::shared_ptr<const MeshRouterContext>& router,
                                             const MeshPeer& peer) {
    // This samples the shared proof and may revoke or lapse it, so asking for a tracker is not a
    // pure read.
    if (!remaining(*router, peer)) return std::nullopt;
    return MeshReceivedLifetime(router, peer);
}

bool ownsDirectIngress(const MeshRouterContext& router, const MeshDirectIngress& ingress) {
    if (!meshPeerSameRouter(ingress.router, router)) return false;
    return meshPeerAnswers(ingress.current);
}

}  // namespace mesh_received

}  // namespace ulvox

// MeshPeer: a peer as the mesh router knows it from its presence or from one
// delivery, with the records of how that delivery arrived.
//
// MeshReceivedRecipient is the proof a delivered frame carries: which of this
// device's identities it was addressed to, from whom, until when it lives and
// whether its link is still the same attachment. MeshDirectIngress records
// the neighbour link a direct-only frame came over. Both are shared by every
// copy of the peer, so their sticky flags hold for all of them.
// MeshReceivedLifetime is the tracker the transport takes for a received
// request: its remaining lifetime on the local clock and its ingress link.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_frame.h"

namespace ulvox {

class MeshRouterContext;

struct MeshReceivedRecipient {
    std::weak_ptr<const MeshRouterContext> router;
    // The identifier the frame was addressed to: the own one or a local alias.
    std::string recipient;
    std::string sender;
    ProtocolTime expires;
    // Router alive, same link generation, and the frame small or its link
    // fast; none for transient and voice data.
    MeshCurrency current;
    bool large = false;
    // The link, when the frame came with hops 0 over a Bluetooth link.
    std::optional<std::string> bluetoothLink;
    ProtocolTime sampledAt;
    // Each only ever turns true.
    bool revoked = false;
    bool notCurrentIdentity = false;
    bool lapsed = false;
};

struct MeshDirectIngress {
    std::weak_ptr<const MeshRouterContext> router;
    std::string peer;
    std::string linkId;
    MeshLinkMedium medium = MeshLinkMedium::unspecified;
    MeshCurrency current;
};

// The link and generation of a received public voice frame.
struct AreaVoiceIngress {
    std::string linkId;
    std::uint64_t generation = 0;
};

struct MeshPeer {
    PeerProfile profile;
    // At most 8, from its presence; empty for peers built for a delivery.
    std::vector<std::string> addresses;
    // Time of origin of the frame it came from.
    ProtocolTime observedAt;
    std::optional<std::string> directLinkId;
    std::shared_ptr<MeshDirectIngress> directIngress;
    std::optional<AreaVoiceIngress> publicVoiceIngress;
    std::shared_ptr<MeshReceivedRecipient> receivedRecipient;

    static constexpr std::size_t kMaximumAddresses = 8;

    // The identifier of the profile's identity keys. StateError "Mesh peer
    // without identity keys" when the profile has none.
    std::string id() const;
};

class MeshReceivedLifetime {
public:
    MeshReceivedLifetime(std::weak_ptr<const MeshRouterContext> router, MeshPeer peer)
        : m_router(std::move(router)), m_peer(std::move(peer)) {}

    // (sampling time, remaining lifetime); their sum is the frame's deadline
    // on the local clock. None once lapsed, for good. The answers are sticky:
    // holders of a shared const tracker see the same flags.
    std::optional<std::pair<ProtocolTime, std::chrono::microseconds>> sample() const;
    bool hasCurrentIngress() const;
    bool hasHighBandwidth() const;
    std::optional<std::string> observedBluetoothLink() const;

    const MeshPeer& peer() const { return m_peer; }

private:
    std::weak_ptr<const MeshRouterContext> m_router;
    MeshPeer m_peer;
    mutable bool m_lapsed = false;
    mutable bool m_ingressLost = false;
};

// The rules behind the trackers; every one answers false or none instead of
// raising, and an error inside a check revokes or lapses the proof.
namespace mesh_received {

// The peer's proof when it was made by this router, is not revoked and names
// the sender its profile keys belong to.
std::shared_ptr<MeshReceivedRecipient> originalProof(const MeshRouterContext& router, const MeshPeer& peer);
// Checks the proof at a time; a failing check revokes it.
bool ownsProofAt(const MeshRouterContext& router, MeshReceivedRecipient& proof, ProtocolTime at);
// The remaining lifetime, sampled now.
std::optional<std::chrono::microseconds> remaining(const MeshRouterContext& router, const MeshPeer& peer);

bool ownsRecipient(const MeshRouterContext& router, const MeshPeer& peer);
bool forCurrentIdentity(const MeshRouterContext& router, const MeshPeer& peer);
std::optional<MeshReceivedLifetime> lifetime(const std::shared_ptr<const MeshRouterContext>& router,
                                             const MeshPeer& peer);
bool ownsDirectIngress(const MeshRouterContext& router, const MeshDirectIngress& ingress);

}  // namespace mesh_received

}  // namespace ulvox

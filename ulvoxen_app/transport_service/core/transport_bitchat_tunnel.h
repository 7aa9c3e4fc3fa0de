// TransportBitchatTunnel: the transport service's side of the Bitchat
// border. The Bitchat discovery runtime binds itself here as the one owner
// with its five hooks; this decides who may use the private tunnel, lends
// the runtime revocable contact checks, sends the device's own private
// frames to a contact through the runtime's private egress, takes the tunnel
// packets the runtime received (Noise datagrams of the mesh session, lost
// session notices, application frames, group parcels), answers lost sessions
// at most once per peer and session a minute, and gives the runtime the
// power-dependent relay allowance and announcement interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/mesh/transmission_priority.h"

#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"

namespace ulvox {

class DiscoveryIdentity;

namespace bitchat {
class BitchatPrivateTunnelPacket;
}

namespace transport {

class BitchatTunnelOwner;
class BitchatTunnelEgress;
class TransportApplicationDispatch;
class TransportBitchat;
class TransportContactsPort;
class TransportDeferredDelivery;
class TransportDirectLinks;
class TransportFastLanes;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;
class TransportSendRoutes;
class TransportTransferControl;
struct TransportDependencies;

inline constexpr const char* kOriginalBitchatOwnerUnavailable = "Original Bitchat owner unavailable";
inline constexpr const char* kPrivateTunnelRetired = "Private tunnel retired";
inline constexpr const char* kPrivateTunnelSuperseded = "Private tunnel superseded";
inline constexpr const char* kDeferredFilePartTunnel = "Deferred file part cannot use the private tunnel";

// A contact check the Bitchat side keeps with a tunnel route: true until its
// first false answer, which is final.
using BitchatContactCheck = std::function<bool()>;

// What the Bitchat side keeps with a tunnel route it learnt from a contact's
// announcement, and passes back with every tunnel packet from that route.
struct BitchatTunnelContact {
    BitchatContactCheck check;
    // The contact's profile with identity keys.
    PeerProfile profile;
};

// The contact whose tag this device's next announcement carries.
struct BitchatTunnelAnnouncement {
    std::string contactId;
    BitchatContactCheck check;
    Bytes tag;
};

// What the companion reads of the service that the service keeps private.
struct BitchatTunnelEnvironment {
    std::function<bool()> contactsRestricted;
    std::function<bool()> mayCommunicate;
    std::function<bool()> discoverable;
    std::function<void(const std::string&)> warn;
    // The discovery identity's Bitchat recognition: the next eligible
    // contact's tag for an announcement key, and the one eligible contact a
    // tag belongs to.
    std::function<std::optional<std::pair<std::string, Bytes>>(ByteView announcementKey,
                                                               const std::optional<std::string>& last)>
        recognitionTag;
    std::function<std::optional<PeerProfile>(ByteView announcementKey, ByteView tag)> recognizeTag;
    // The resumptions after a lost session of the message service, the
    // group engine and the contact moments (bound with the message hooks).
    std::function<void(const std::string& peer)> resumeAfterSessionLoss;
};

class TransportBitchatTunnel {
public:
    // What the tunnels read of the transport: its collaborators, life,
    // contacts and mesh, the send routes its own route joins, and the
    // siblings a tunnelled packet reaches. Each must outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportBitchat& bitchat;
        TransportApplicationDispatch& applicationDispatch;
        TransportDeferredDelivery& deferredDelivery;
        TransportDirectLinks& directLinks;
        TransportFastLanes& fastLanes;
        TransportMeshPrivateChannel& meshPrivate;
        TransportTransferControl& transferControl;
        TransportSendRoutes& sendRoutes;
    };

    TransportBitchatTunnel(Ports ports, BitchatTunnelEnvironment environment);
    ~TransportBitchatTunnel();
    TransportBitchatTunnel(const TransportBitchatTunnel&) = delete;
    TransportBitchatTunnel& operator=(const TransportBitchatTunnel&) = delete;

    // The environment, for the services attached after the transport.
    BitchatTunnelEnvironment& environment() { return m_environment; }

    // --- the owner binding
    // StateError "Original Bitchat owner unavailable" while closed or
    // shutting down, or when an owner is bound.
    void bindBitchatOwner(std::shared_ptr<BitchatTunnelOwner> runtime, std::function<QCoro::Task<void>()> close,
                          std::function<std::shared_ptr<BitchatTunnelEgress>(const std::string&)> privateEgress,
                          std::function<MeshPublicTunnelEgress()> publicEgress,
                          std::function<QCoro::Task<void>()> maintenance,
                          std::function<std::set<std::string>()> publicIngresses);
    // Only the bound owner can release the binding.
    void releaseBitchatOwner(const std::shared_ptr<BitchatTunnelOwner>& runtime);

    // --- who may use the tunnel
    bool ownsBitchatPrivateTunnel(const std::shared_ptr<BitchatTunnelOwner>& runtime) const;
    bool allowsBitchatTunnelContact(const std::string& peer) const;
    std::optional<BitchatContactCheck> borrowBitchatTunnelContact(
        const std::shared_ptr<BitchatTunnelOwner>& runtime, const std::string& peer);
    bool hasNativeTunnelAlternative(const std::string& peer) const;
    static bool isPrivateTunnelMessage(const ValueMap& envelope);

    // --- recognition in announcements
    std::optional<BitchatTunnelAnnouncement> borrowBitchatTunnelAnnouncement(
        const std::shared_ptr<BitchatTunnelOwner>& runtime, ByteView announcementKey,
        const std::optional<std::string>& last);
    std::optional<BitchatTunnelContact> recognizeBitchatTunnelContact(
        const std::shared_ptr<BitchatTunnelOwner>& runtime, ByteView announcementKey, ByteView tag);

    // --- send and receive
    QCoro::Task<void> sendBitchatTunnel(std::string peer, Bytes bytes, TransmissionPriority priority,
                                        std::shared_ptr<BitchatTunnelEgress> egress, std::function<bool()> current,
                                        std::optional<std::chrono::microseconds> meshLifetime);
    QCoro::Task<void> writeBitchatTunnelEnvelope(PeerProfile contact, TransmissionPriority priority,
                                                 std::shared_ptr<BitchatTunnelEgress> egress,
                                                 std::function<bool()> live, std::function<QCoro::Task<Bytes>()> inner);
    QCoro::Task<bool> receiveBitchatPrivateTunnel(std::shared_ptr<BitchatTunnelOwner> runtime,
                                                  bitchat::BitchatPrivateTunnelPacket packet,
                                                  BitchatTunnelContact contact, std::function<bool()> arrival);

    // --- lost sessions
    QCoro::Task<void> applyNoiseLoss(std::string peer, std::string session, std::function<bool()> original = {});
    QCoro::Task<void> replyToLostTunnelSession(PeerProfile contact, std::string session,
                                               std::shared_ptr<BitchatTunnelEgress> egress,
                                               std::function<bool()> check);
    static Bytes noiseLossNotice(const std::string& session);

    // --- the public tunnel and publications
    QCoro::Task<void> receiveBitchatPublicTunnel(std::shared_ptr<BitchatTunnelOwner> runtime, std::string edge,
                                                 std::shared_ptr<BitchatPublicTunnelPacket> packet);
    bool claimBitchatPublicIngress(const std::string& key, bool content, const std::string& source);
    QCoro::Task<void> publishBitchatPublic(std::function<bool()> current, std::function<QCoro::Task<void>()> publish);

    // --- power-dependent answers
    bool bitchatRelayAllowed() const;
    std::chrono::milliseconds bitchatAnnouncementInterval() const;
    std::int64_t bitchatDiscoveryGeneration() const;

private:
    bool ordinaryUse() const;
    QCoro::Task<void> receiveStep(PeerProfile profile, Bytes bytes, std::function<bool()> check);

    Ports m_ports;
    PrivateFeatureReceivers::Registration m_noiseLoss;
    EnvelopeTunnelRoutes::Registration m_route;
    BitchatTunnelEnvironment m_environment;
};

}  // namespace transport
}  // namespace ulvox

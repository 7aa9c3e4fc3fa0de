// TransportMeshReceiver: the transport service's companion that takes every
// mesh data payload addressed to this device. It decides, before anything
// is opened, who may deliver what: beacon mode owns every delivery while it
// runs, gathering and public frames pass without a contact, a pairing
// exchange goes to the pairing queue, and private frames need a consented
// contact whose keys match. It opens Noise datagrams in the contact's mesh
// session and signed sealed packets, hands the inner payload to the feature
// that owns it, and tells a sender whose Noise session is gone here so that
// it opens a new one.
//
// Every refusal is raised to the mesh router; nothing is swallowed here.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

struct MeshDeliveryFrame;
struct MeshPeer;

namespace transport {

class TransportApplicationDispatch;
class TransportContactsPort;
struct TransportDependencies;
class TransportDirectLinks;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;

inline constexpr const char* kPrivateReceiveQueueFull = "Private receive queue full";
inline constexpr const char* kPairingWaitTimedOut = "Pairing completion timed out";
inline constexpr const char* kSenderBlocked = "Sender blocked";
inline constexpr const char* kNoMatchingNoiseSession = "No matching Noise session";
inline constexpr const char* kSenderWithoutConsent = "Sender has no conversation consent";
inline constexpr const char* kConversationRevoked = "Conversation revoked";
inline constexpr const char* kInvalidPrivateMeshFormat = "Invalid private mesh application format";
inline constexpr const char* kInvalidPrivateMeshData = "Invalid private mesh application data";

class TransportMeshReceiver {
public:
    // Datagrams that may wait for their pairing at the same time.
    static constexpr int kMaximumWaitingDatagrams = 24;
    static constexpr std::chrono::seconds kPairingWait{20};
    static constexpr std::chrono::seconds kLostNoticeLifetime{60};

    // What the receive path reads of the transport: its collaborators, life,
    // contacts and mesh, the direct links, the private channel, and the
    // dispatch that hands maps on. Each must outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectLinks& directLinks;
        TransportMeshPrivateChannel& meshPrivate;
        TransportApplicationDispatch& applicationDispatch;
    };

    explicit TransportMeshReceiver(Ports ports);
    ~TransportMeshReceiver();
    TransportMeshReceiver(const TransportMeshReceiver&) = delete;
    TransportMeshReceiver& operator=(const TransportMeshReceiver&) = delete;

    // The mesh router's data callback.
    QCoro::Task<void> onMeshData(MeshPeer peer, Bytes bytes);
    // An opened private payload from an authenticated contact.
    QCoro::Task<void> receivePrivateMesh(PeerProfile sender, Bytes bytes, PrivateDelivery delivery);
    // Tells the sender, at most once a minute per session, that its Noise
    // session is unknown here. Never fails: a failure is logged.
    QCoro::Task<void> notifyLostNoise(PeerProfile sender, PeerProfile meshProfile, std::string token);

private:
    QCoro::Task<bool> receivePublicApplication(const MeshPeer& peer, const Bytes& bytes);
    QCoro::Task<void> holdForPairing(const MeshPeer& peer, const MeshDeliveryFrame& frame);
    QCoro::Task<void> receiveDatagram(const MeshPeer& peer, PeerProfile sender, Bytes bytes, std::string token);
    QCoro::Task<void> dispatchPrivateMap(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    // The session is still the contact's open mesh Noise session.
    bool stillMeshSession(const std::string& peer, const SecureSession* session) const;
    std::function<void()> firstTextReport(const std::string& peer, MeshPeer meshPeer, SecureSession& session,
                                          const std::shared_ptr<const MeshReceivedLifetime>& lifetime);
    void warn(const std::string& text) const;

    Ports m_ports;
};

}  // namespace transport
}  // namespace ulvox

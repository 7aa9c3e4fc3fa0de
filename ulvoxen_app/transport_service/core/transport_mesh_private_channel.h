// TransportMeshPrivateChannel: the transport service's companion for private
// sends over the mesh. It keeps each contact's mesh Noise session current
// (closing one that is a day old, opening a new one within limits and
// waiting for it without polling), seals application bytes as a Noise
// datagram or a signed sealed packet, builds the profile this device shows
// inside sealed packets, re-checks the send permission around every wait,
// answers whether a peer can be reached securely or by a sealed route, and
// closes a mesh Noise session.
//
// The session records themselves live in TransportMeshPrivacy; pairing
// writes them, this companion uses and removes them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class MeshIdentity;
class SecureSession;
struct ContactRevision;

namespace transport {

class TransportBitchat;
class TransportContactsPort;
struct TransportDependencies;
class TransportDirectLinks;
class TransportEnvelopeSender;
class TransportLifePort;
class TransportMeshPort;

inline constexpr const char* kPrivateSendQueueFull = "Private send queue full";
inline constexpr const char* kRecipientWithoutConsent = "Recipient has no conversation consent";
inline constexpr const char* kConversationRevokedDuringSend = "Conversation revoked during send";
inline constexpr const char* kNoiseSessionExpired = "Noise session expired";

class TransportMeshPrivateChannel {
public:
    // Sends that wait for an opening at the same time.
    static constexpr int kMaximumPreparingSends = 24;
    // How long a send and an opening wait for a new session.
    static constexpr std::chrono::seconds kOpeningWait{10};
    static constexpr std::size_t kMaximumCustodyReference = 128;

    // What the private channel reads of the transport: its collaborators,
    // life, contacts and mesh, the direct links and Bitchat tunnels a packet
    // may take, and the envelope paths (built after the channel). Each must
    // outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectLinks& directLinks;
        TransportBitchat& bitchat;
        std::function<TransportEnvelopeSender&()> envelopeSender;
    };

    explicit TransportMeshPrivateChannel(Ports ports);
    ~TransportMeshPrivateChannel();
    TransportMeshPrivateChannel(const TransportMeshPrivateChannel&) = delete;
    TransportMeshPrivateChannel& operator=(const TransportMeshPrivateChannel&) = delete;

    // Completes when the send may go on: a day-old session is closed first;
    // unless `reuseOnly`, a secure-ready peer without an open session gets
    // one opening, awaited for at most 10 seconds. StateError "Private send
    // queue full" when 24 sends already wait.
    QCoro::Task<void> prepareMeshSend(std::string peer, bool reuseOnly);
    // The peer's one running opening; a completed result for a peer with an
    // open session unless `renew`.
    SharedResult<void> ensureMeshNoise(const std::string& peer, bool renew = false);
    // The peer's running opening, without starting one.
    std::optional<SharedResult<void>> pendingOpening(const std::string& peer) const;
    // Asks pairing for a session with the peer's mesh peer and waits until a
    // new one is open, the pairing ends without one, or 10 seconds pass.
    // Never fails: a failure is logged.
    QCoro::Task<void> openMeshNoise(std::string peer);
    // A Noise datagram of the peer's open mesh Noise session, else a signed
    // sealed packet for the known contact, from `alias`. StateError
    // "Recipient has no conversation consent" (unless `beaconConsent`
    // answers true) or for a blocked peer, "Unknown private recipient".
    QCoro::Task<Bytes> sealMeshApplication(std::string peer, Bytes bytes, std::shared_ptr<const MeshIdentity> alias,
                                           std::function<bool()> beaconConsent = {});
    // The "uniqueId" of a "chat" or "text" envelope, of 1 to 128 characters.
    static std::optional<std::string> custodyReference(std::string_view text);
    // The profile this device shows inside sealed packets.
    PeerProfile profile(bool lanMedia = false) const;
    // The id of that profile, without building the rest of it.
    std::string profileId() const;
    // StateError "Conversation revoked during send" unless the service is
    // open, the peer has consent, is not blocked and still has `revision`.
    void checkSendPermission(const std::string& peer, const ContactRevision& revision) const;

    bool isSecureReady(const std::string& peer) const;
    bool canQueueSealed(const std::string& peer) const;
    bool canQueueNativeSealed(const std::string& peer) const;
    bool usesMeshDelivery(const std::string& peer) const;
    // The peer's mesh Noise session is connected and not closing.
    bool meshNoiseOpen(const std::string& peer) const;
    // The peer's open mesh Noise session can reach the peer now: mesh
    // sessions have no keep-alive and outlive the peer's absence, so an open
    // session alone does not say that the peer is there to take its traffic.
    bool meshNoiseReachable(const std::string& peer) const;
    std::optional<std::string> endpointOf(const std::string& peer) const;

    // Removes the peer's record and closes its session and input.
    QCoro::Task<void> closeMeshPrivate(std::string peer, std::string reason);
    std::string publicDiscoveryId() const;

    // Connected and not closing.
    static bool sessionOpen(const SecureSession* session);

    TransportMeshPairing pairing;
    // Adds the social profile's support, announcement and the age the
    // announcement declares to the profile this device shows.
    std::function<void(PeerProfile& profile)> socialProfile;
    // The contact cards over Bluetooth and the private internet agreements
    // are told when a mesh Noise session closes.
    std::function<void(SecureSession& session)> closeContactCards;
    std::function<void(const std::string& contactKey, SecureSession& session)> internetSessionClosed;

private:
    bool consent(const std::string& peer) const;
    bool blocked(const std::string& peer) const;
    void warn(const std::string& text) const;

    Ports m_ports;
    std::map<std::string, std::shared_ptr<SingleFlight<void>>> m_openings;
};

}  // namespace transport
}  // namespace ulvox

// What the private envelope paths ask of the parts of the transport service
// and of the features that other companions own: the other paths an envelope
// may take that the core owns (fast lane, a direct session's committed
// channel; the relay and the tunnel register on the send routes), deferred
// text reservations, mesh pairing, and every feature the receive path and
// the dispatcher hand payloads to.
//
// Each hook is a plain function with an inert answer when it is not bound:
// an absent path, a refusal, or a drop that is logged. The coordinator binds
// them to the companions that own the answers; the features register their
// receivers themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class AreaVoiceControl;
class MeshReceivedLifetime;
class SecureSession;
struct MeshDirectIngress;
struct MeshPeer;
struct ReceivedSessionPacket;

namespace transport {

class BitchatTunnelEgress;

// How an envelope goes out on a route that carries it whole (a fast lane or
// a direct session's committed channel).
struct EnvelopeRouteSend {
    bool waitForReceipt = false;
    TransmissionPriority priority = TransmissionPriority::message;
    // Asked by the route before the bytes leave; absent means always.
    std::function<bool()> current;
    // Once finished, a wait for the receipt ends at once: the delivery was
    // given up (its group route replaced it, its sender withdrew it).
    std::optional<SharedResult<void>> cancelled;
};

// A fast lane or a direct session's committed channel, as the send path
// sees it. The send path compares routes by identity: a route is still the
// peer's while the lookup hands back the same object.
class EnvelopeRoute {
public:
    virtual ~EnvelopeRoute() = default;
    // A lane that is connected, a channel whose session is open.
    virtual bool open() const = 0;
    virtual QCoro::Task<void> send(Bytes bytes, EnvelopeRouteSend options) = 0;
};

// A deferred copy of a text kept for offline delivery: the bytes to send in
// place of the text, and until when they may go.
struct EnvelopeDeferredCopy {
    Bytes bytes;
    ProtocolTime expiresAt;
};

// The paths other companions own, in the order the send path tries them
// (the routes features own are registered on the send routes).
struct TransportEnvelopePaths {
    // The fast lanes' authenticated lane of a peer.
    std::function<std::shared_ptr<EnvelopeRoute>(const std::string& peer)> fastLane;
    // The fast lanes' direct fast route of a peer.
    std::function<bool(const std::string& peer)> hasDirectFastRoute;
    // The committed channel of an endpoint's direct session.
    std::function<std::shared_ptr<EnvelopeRoute>(const std::string& endpoint)> directChannel;
    // Deferred delivery's: whether its text outbox and its prekey inbox
    // exist, and a reservation for a text (none when the outbox keeps no
    // copy). The path check tells the outbox whether the path at hand
    // delivers at once.
    std::function<bool()> deferredTextOutbox;
    std::function<bool()> deferredPrekeyInbox;
    std::function<QCoro::Task<std::optional<EnvelopeDeferredCopy>>(std::string peer, std::string text,
                                                                   std::function<bool()> pathCheck)>
        reserveDeferredText;
};

// What mesh pairing keeps, read while a mesh Noise session opens and while a
// datagram waits for its pairing to finish. The mesh pairing exchange binds
// these; TransportMeshPrivacy::announceMeshNoiseChange() follows the pairing
// revision of the contact state.
struct TransportMeshPairing {
    // Starts or joins the pairing handshake with a mesh peer.
    std::function<QCoro::Task<void>(std::string meshPeer, bool requestedByUser)> requestMeshPeer;
    // The mesh peer has a pairing session being set up or a request starting.
    std::function<bool(const std::string& meshPeer)> inProgress;
    // The pairing session with a mesh peer, its datagram token, and the
    // waiter that completes once the local side has finished the pairing.
    std::function<SecureSession*(const std::string& meshPeer)> session;
    std::function<std::optional<std::string>(const std::string& meshPeer)> token;
    std::function<std::optional<SharedResult<void>>(const std::string& meshPeer)> waiter;
    // The pairing session with the sender supports the sociable mode.
    std::function<bool(const std::string& meshPeer)> sociable;
    // Whether a sociable endpoint is attached.
    std::function<bool()> sociableAttached;
    // A pairing exchange (type 7) for the pairing queue.
    std::function<QCoro::Task<void>(MeshPeer peer, ValueMap exchange,
                                    std::shared_ptr<const MeshReceivedLifetime> lifetime)>
        enqueuePairing;
    // The Bluetooth field attempt of the way a delivery came.
    std::function<std::optional<std::int64_t>(const MeshPeer& peer)> bluetoothIngress;
};

// The paths a contact's private application map comes in on; the
// feature registration's admission rules name them.
enum class FeatureIngress : std::uint8_t {
    // A Noise datagram of the contact's mesh session over a routed mesh.
    meshSession = 1U << 0U,
    // The same over a direct Bluetooth link to the contact.
    bluetoothSession = 1U << 1U,
    // A signed sealed packet, without a session.
    meshSealed = 1U << 2U,
    // A routed frame of a direct (LAN) session.
    directSession = 1U << 3U,
    // A frame of an authenticated fast lane.
    fastLane = 1U << 4U,
};

// How a private payload arrived, for the features that take it.
struct PrivateDelivery {
    // The session that carried the payload; none for a sealed packet.
    QPointer<SecureSession> socialSession;
    // The direct link it came over (the finding ingress), if any.
    std::shared_ptr<const MeshDirectIngress> directIngress;
    std::shared_ptr<const MeshReceivedLifetime> lifetime;
    // The received session packet and the contact-moment scope captured
    // when it came in.
    std::shared_ptr<const ReceivedSessionPacket> originalMomentReceipt;
    std::optional<std::int64_t> originalMomentScope;
    std::function<void()> onTextStored;
    // Whether the feature may still act on it; absent means always.
    std::function<bool()> current;
    // A direct session's monitor output session, and the group media link
    // of a direct session or a fast lane.
    QPointer<SecureSession> monitorOutputSession;
    std::optional<std::string> groupMediaLink;
    // The path, where the caller named it; a registered feature's map
    // without one is refused.
    std::optional<FeatureIngress> ingress;
};

// Who a private social profile is shown to.
enum class PrivateProfileAudience { consentedContact, chosenVerifiedContact };

// A feature that takes an application map from a contact.
using PrivateFeatureReceiver =
    std::function<QCoro::Task<void>(PeerProfile sender, ValueMap map, PrivateDelivery delivery)>;
// A feature that answers whether it admitted the map.
using PrivateFeatureAdmission =
    std::function<QCoro::Task<bool>(PeerProfile sender, ValueMap map, PrivateDelivery delivery)>;

// The core's fall-through of the dispatcher, bound by the service: a map
// that no feature registered for (transport_feature_registry.h) goes to the
// private transfer control, then to the private messaging service, which
// reads it as a message envelope. Without the message service such a map is
// refused, not dropped: it is the core's own traffic, not a feature's.
struct TransportFeatureHooks {
    // The private transfer control: false when the map is not its own.
    std::function<QCoro::Task<bool>(std::string peer, ValueMap map)> receiveTransferControl;
    // The private messaging service reads the rest as a message envelope.
    std::function<QCoro::Task<void>(std::string peer, ValueMap map, std::function<void()> onTextStored)> receiveMessage;
};

}  // namespace transport
}  // namespace ulvox

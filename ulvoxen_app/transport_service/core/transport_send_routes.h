// TransportSendRoutes: what a feature may send, by route kind, over the
// paths the transport service owns: a private envelope over the best path
// open at the moment (the envelope path's fixed order), a datagram routed
// over the mesh, or a datagram over one direct mesh link to a neighbour.
//
// The envelope path also takes routes that features own (the relay over
// the internet, the Bitchat tunnel): a feature registers its route here and
// keeps the registration; dropping it takes the route out again, and a later
// registration of the same kind takes over from an earlier one.
//
// The port names no feature: a feature is handed the port and sends through
// it, so the service binds no send closure for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class MeshIdentity;
struct MeshDirectIngress;
struct MeshDirectOptions;
struct MeshSendOptions;

namespace transport {

class BitchatTunnelEgress;

// The options the private messaging service may give.
struct EnvelopeSendOptions {
    // Bulk data: no private internet, no tunnel, no deferred copy on the
    // mesh; priority media unless given.
    bool bulk = false;
    // Large data: no private internet, no tunnel, no deferred copy.
    bool large = false;
    // Absent: the mesh router's default of 24 hours, no tunnel deadline.
    std::optional<std::chrono::microseconds> meshLifetime;
    std::function<void()> onInternetSizeLimit;
    // Absent: the envelope's own priority.
    std::optional<TransmissionPriority> priority;
    // Completes only once the peer's receipt arrived.
    bool waitForReceipt = false;
};

// Every option of a send.
struct EnvelopeOptions : EnvelopeSendOptions {
    // False keeps the envelope off the fast lane.
    bool allowFastLane = true;
    // The fingerprint under which the user consented to the text; the send
    // is cancelled once it no longer matches.
    std::optional<std::string> consentedFingerprint;
    // Completed when a group route replaces this delivery.
    std::optional<SharedResult<void>> groupRouteReplacement;
    // Completed when the sender gives the delivery up (its owner closes):
    // the send fails before it seals or routes, and a mesh receipt wait
    // ends. One per send: the router listens through the result's future,
    // which keeps a single continuation.
    std::optional<SharedResult<void>> withdrawn;
    // Live only: the mesh router keeps no copy.
    bool noStore = false;
    // Called once the private-internet relay accepted the envelope.
    std::function<void()> onInternetDeposit;
    // Ready-made bytes sent in place of the encoded text.
    std::optional<Bytes> protectedBytes;
    std::function<bool()> protectedCurrent;
    // The protected bytes are a file offer, which may take the tunnel.
    bool protectedOffer = false;
    std::optional<ProtocolTime> protectedUntil;
};

// A tunnel a feature owns that carries a contact's envelope inside its open
// mesh session when no native path reaches the contact. Each member may be
// empty: no native alternative, no envelope it carries, nothing to send.
struct EnvelopeTunnelRoute {
    // The contact has a native route that the tunnel must leave to it.
    std::function<bool(const std::string& peer)> hasNativeAlternative;
    // A decoded envelope the tunnel may take.
    std::function<bool(const ValueMap& envelope)> carries;
    std::function<QCoro::Task<void>(std::string peer, Bytes bytes, TransmissionPriority priority,
                                    std::shared_ptr<BitchatTunnelEgress> egress, std::function<bool()> check,
                                    std::optional<std::chrono::microseconds> lifetime)>
        send;
};

// A relay a feature owns that takes a text first when it is enabled: the
// attempt answers whether the relay accepted it.
struct EnvelopeRelayRoute {
    std::function<bool()> enabled;
    std::function<QCoro::Task<bool>(std::string peer, std::string text, std::function<void()> onSizeLimit)> attempt;
};

// The transient application route of the feature ports: a frame sealed for
// a contact and flooded once, never stored, while `current` (and the
// contact's consent, or `beaconConsent` when given) holds.
struct TransientApplicationRoute {
    std::function<QCoro::Task<void>(std::string contactId, Bytes frame, std::function<bool()> current,
                                    std::function<bool()> beaconConsent)>
        send;
};

using EnvelopeTunnelRoutes = TransportFeatureRegistry<EnvelopeTunnelRoute>;
using EnvelopeRelayRoutes = TransportFeatureRegistry<EnvelopeRelayRoute>;
using TransientApplicationRoutes = TransportFeatureRegistry<TransientApplicationRoute>;

class TransportSendRoutes {
public:
    // --- the envelope route
    // Completes when the chosen path took (or, with waitForReceipt,
    // delivered) the envelope; fails with the envelope path's refusals or
    // the chosen path's own failure.
    virtual QCoro::Task<void> sendEnvelope(std::string peer, std::string text, EnvelopeOptions options) = 0;

    // --- the mesh routes. StateError "Transport service is not
    // initialized" before the router exists.
    // Sealed for the recipient, queued and flooded.
    virtual QCoro::Task<void> sendMesh(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> from,
                                       MeshSendOptions options) = 0;
    // Sealed and written to one of the recipient's direct links.
    virtual QCoro::Task<void> sendMeshDirect(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                             std::optional<PeerProfile> profile,
                                             std::shared_ptr<const MeshIdentity> from, MeshDirectOptions options) = 0;
    // The router's direct link to a neighbour with a guarded writer, if it
    // has one; whether a direct link the router handed out is still its
    // own; and the id of the identity the router speaks as.
    virtual std::optional<MeshDirectIngress> guardedDirectEgress(const std::string& peer) const = 0;
    virtual bool ownsDirectLink(const MeshDirectIngress& link) const = 0;
    virtual std::string meshIdentityId() const = 0;

    // --- the transient application route; nothing is sent while none is
    // registered.
    virtual QCoro::Task<void> sendTransientApplication(std::string contactId, Bytes frame,
                                                       std::function<bool()> current,
                                                       std::function<bool()> beaconConsent) = 0;
    [[nodiscard]] virtual TransientApplicationRoutes::Registration addTransientApplicationRoute(
        TransientApplicationRoute route) = 0;

    // --- the routes features own, which the envelope route tries in its
    // order. The feature keeps the registration while the route is open.
    [[nodiscard]] virtual EnvelopeTunnelRoutes::Registration addTunnelRoute(EnvelopeTunnelRoute route) = 0;
    [[nodiscard]] virtual EnvelopeRelayRoutes::Registration addRelayRoute(EnvelopeRelayRoute route) = 0;

protected:
    ~TransportSendRoutes() = default;
};

}  // namespace transport
}  // namespace ulvox

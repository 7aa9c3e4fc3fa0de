// TransportEnvelopeSender: the transport service's companion that sends
// every private application envelope. It takes the best path open at the
// moment in a fixed order (private internet, fast lane, a direct session's
// committed channel, the Bitchat tunnel, the mesh), re-checks after every
// wait that the path it chose is still the peer's and still allowed, and
// refuses with short fixed messages when no path may carry the envelope. A
// path once chosen is never traded for a later one. The relay and the
// tunnel are the routes their features registered here.
//
// It also holds the small members the send path and its callers share: the
// priority of an envelope, the application frame encoding and the consented
// text test.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/fast_lane/fast_lane_link.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox::transport {

class TransportBitchat;
class TransportContactsPort;
class TransportDirectLinks;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;

inline constexpr const char* kOriginalFastSessionRetired = "Original fast session retired";
inline constexpr const char* kPeerDisconnected = "Peer disconnected";
inline constexpr const char* kRecipientNotConsented = "Recipient has not consented to conversation";
inline constexpr const char* kOriginalDirectSessionRetired = "Original direct session retired";
inline constexpr const char* kOrdinaryPeerRouteUnavailable = "Ordinary peer route unavailable";
inline constexpr const char* kDirectFastLinkRequired = "Direct fast link required for disk segments";
inline constexpr const char* kOriginalMeshSessionRetired = "Original mesh session retired";

class TransportEnvelopeSender {
public:
    // The longest a deferred copy may still live when it goes out.
    static constexpr std::chrono::hours kMaximumDeferredLifetime{24};
    static constexpr std::chrono::seconds kControlLifetime{60};

    // What the sends read of the transport: its life, contacts and mesh, the
    // direct links and Bitchat tunnels a path may take, and the private
    // channel. Each must outlive the companion.
    struct Ports {
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectLinks& directLinks;
        TransportBitchat& bitchat;
        TransportMeshPrivateChannel& meshPrivate;
    };

    explicit TransportEnvelopeSender(Ports ports);
    ~TransportEnvelopeSender();
    TransportEnvelopeSender(const TransportEnvelopeSender&) = delete;
    TransportEnvelopeSender& operator=(const TransportEnvelopeSender&) = delete;

    // Completes when the chosen path took (or, with waitForReceipt,
    // delivered) the envelope; fails with the refusals above, the marker
    // exceptions of app_errors.h, or the chosen path's own failure.
    QCoro::Task<void> sendEnvelope(std::string peer, std::string text, EnvelopeOptions options);
    // The same for an envelope object the caller built: it is written as
    // text only for the paths that carry text, and never parsed again, so
    // the frame a path sends is the one the text would have given.
    QCoro::Task<void> sendEnvelope(std::string peer, ValueMap envelope, EnvelopeOptions options);

    static TransmissionPriority envelopePriority(std::string_view text, bool bulk);
    // The priority of a decoded application map.
    static TransmissionPriority applicationPriority(const ValueMap& envelope);
    static Bytes encodeApplication(std::string_view text);
    static bool isSecureEndpoint(const std::optional<std::string>& endpoint);
    bool usesSecureTransport(const std::string& peer) const;
    bool hasConsentedTextSession(const std::string& peer, const std::string& fingerprint) const;

    TransportEnvelopePaths paths;

    // The routes features own on the path: the registration keeps one open
    // (a later one of the same kind takes over); none leaves it closed.
    [[nodiscard]] EnvelopeTunnelRoutes::Registration addTunnelRoute(EnvelopeTunnelRoute route);
    [[nodiscard]] EnvelopeRelayRoutes::Registration addRelayRoute(EnvelopeRelayRoute route);
    // Copies: a route lives while a send uses it.
    EnvelopeTunnelRoute tunnelRoute() const;
    EnvelopeRelayRoute relayRoute() const;

private:
    struct Send;
    struct SendCheck;

    QCoro::Task<void> run(std::unique_ptr<Send> send);
    QCoro::Task<bool> tryFastLane(Send& send);
    QCoro::Task<bool> tryDirect(Send& send);
    QCoro::Task<bool> tryTunnel(Send& send);
    QCoro::Task<void> sendMesh(Send& send);
    QCoro::Task<std::optional<EnvelopeDeferredCopy>> reserve(Send& send, std::function<bool()> pathCheck);
    std::optional<std::chrono::microseconds> deferredLifetime(const std::optional<EnvelopeDeferredCopy>& reservation,
                                                              std::optional<std::chrono::microseconds> lifetime) const;
    void requireReservationLifetime(const std::optional<EnvelopeDeferredCopy>& reservation) const;
    bool consentCurrent(const SendCheck& send) const;
    bool protectedLive(const SendCheck& send) const;
    bool reservationLive(const SendCheck& send) const;

    Ports m_ports;
    EnvelopeTunnelRoutes m_tunnelRoutes;
    EnvelopeRelayRoutes m_relayRoutes;
};

}  // namespace ulvox::transport

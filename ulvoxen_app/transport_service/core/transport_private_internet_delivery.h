// TransportPrivateInternetDelivery: the transport service's companion that
// sends one private text or one delivery receipt through a contact's
// private-internet route, and admits the parcels relays bring. It keeps no
// state: the event store keeps publications and parcels, the route catalog
// the routes and their keys. Every wait is followed by a fresh check of the
// route, the contact, the foreground and the history, and a failed check
// answers false so the caller takes another path or the parcel waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"

namespace ulvox::transport {

class TransportPrivateInternet;
class TransportContactsPort;
class TransportDeferredDelivery;
class TransportFastLanes;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;
struct TransportDependencies;

// How far back the creation times of a seal and of a wrap are spread (s).
inline constexpr std::int64_t kPrivateInternetTimeSpread = 172800;

class TransportPrivateInternetDelivery {
public:
    // What the history says of a message a receipt acknowledges.
    struct SentMessage {
        bool historyOnly = false;
        bool sentByThisDevice = false;
        std::string recipient;
        bool delivered = false;
        bool read = false;
    };

    struct Hooks {
        // The message service's capture of the private history (false once
        // the history was erased or replaced); absent, it always holds.
        std::function<PrivateInternetCheck()> historyCapture;
        // The message service's read of a message by its unique id; absent,
        // no receipt is admitted.
        std::function<QCoro::Task<std::optional<SentMessage>>(std::string uniqueId)> readMessage;
    };

    // What relay delivery reads of the transport: its collaborators, clock,
    // contacts and private mesh sessions, the deferred stores, the fast lanes
    // a direct route goes over, the private channel with the local profile,
    // and the send routes the relay joins as the envelope path's first
    // route. Each must outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDeferredDelivery& deferredDelivery;
        TransportFastLanes& fastLanes;
        TransportMeshPrivateChannel& meshPrivate;
        TransportSendRoutes& sendRoutes;
    };

    TransportPrivateInternetDelivery(Ports ports, TransportPrivateInternet& internet);

    // True when a relay accepted the parcel.
    QCoro::Task<bool> sendPrivateInternetEnvelope(std::string peer, std::string text,
                                                  std::function<void()> onSizeLimit);
    QCoro::Task<NostrEvent> preparePrivateInternetWrap(std::shared_ptr<PrivateInternetRouteCatalog> catalog,
                                                       std::shared_ptr<NostrGiftWrap> wrap,
                                                       PrivateInternetRouteRef route, PeerProfile recipient,
                                                       Bytes packet, std::int64_t expiration,
                                                       PrivateInternetCheck current);
    bool localNoiseCurrent(const std::string& peer) const;
    // True when the parcel was handled and marked finished.
    QCoro::Task<bool> receivePrivateInternetParcel(PrivateInternetRouteRef route, PrivateInternetParcel parcel,
                                                   PrivateInternetCheck current);

    Hooks hooks;

private:
    std::optional<PeerProfile> knownContact(const std::string& peer) const;
    std::int64_t nowSeconds() const;
    std::int64_t spread();
    PrivateInternetCheck historyCheck() const;
    QCoro::Task<bool> receiveReceipt(PrivateInternetRouteRef route, PeerProfile sender, Bytes packet,
                                     PrivateInternetCheck check);

    Ports m_ports;
    TransportPrivateInternet& m_internet;
    EnvelopeRelayRoutes::Registration m_route;
};

}  // namespace ulvox::transport

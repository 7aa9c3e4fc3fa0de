// BitchatPrivateTunnelOwner: the private tunnel of one discovery generation,
// which carries the device's own sealed private packets to contacts that run
// this system and are met only over Bitchat.
//
// A contact puts a recognition tag in its announcements; each one the
// transport recognises teaches a route (that contact is this Bitchat peer
// over this link) for 5 minutes unless a newer announcement renews it. The
// transport sends through an egress lent for a contact's live route: one
// packet of type 17 per envelope, sealed to the route and numbered by the
// generation's counter. A packet that arrives from a route's peer is
// captured with its arrival time and, when it decodes as a tunnel packet
// within 2 minutes and its ingress is claimed, handed to the transport; any
// other packet goes on to the ordinary private handling.
//
// At most 256 routes are learnt; a contact already routed may always renew.
// A clock that goes back retires the owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;
class BitchatPrivateTunnelArrival;

class BitchatPrivateTunnelOwner final : public std::enable_shared_from_this<BitchatPrivateTunnelOwner> {
public:
    static constexpr std::size_t kMaximumRoutes = 256;
    static constexpr std::chrono::seconds kRouteFor{300};
    static constexpr std::chrono::seconds kArrivalFor{120};
    static constexpr const char* kRouteRetired = "Private tunnel route retired";

    BitchatPrivateTunnelOwner(std::shared_ptr<BitchatDiscoveryGeneration> generation, std::shared_ptr<BitchatRoom> room,
                              std::shared_ptr<BitchatRoomRadio> binding);
    BitchatPrivateTunnelOwner(const BitchatPrivateTunnelOwner&) = delete;
    BitchatPrivateTunnelOwner& operator=(const BitchatPrivateTunnelOwner&) = delete;

    bool current();
    void retire();
    // Learns or forgets routes from a public event the public cache accepted.
    void remember(const BitchatPublicEvent& event, const std::shared_ptr<BleBitchatLink>& link);
    // An arrival for an addressed packet (or fragment) from a routed peer, or none.
    std::shared_ptr<BitchatPrivateTunnelArrival> captureArrival(const BitchatFrame& frame,
                                                                const std::shared_ptr<BleBitchatLink>& link);
    // The egress of the contact's live route over the links this owner holds, or none.
    std::optional<BitchatPrivateEgress> borrowEgress(const std::string& contactId);

    // For the tests.
    std::size_t routeCount() const { return m_routes.size(); }
    bool hasRoute(const std::string& contactId);

private:
    friend class BitchatPrivateTunnelArrival;

    struct Route {
        BitchatTunnelContactLease contact;
        std::string senderHex;
        Bytes sender;
        std::shared_ptr<BleBitchatLink> link;
        ProtocolTime learnedAt;
        std::uint64_t announcedAt = 0;
    };

    bool owns(const std::shared_ptr<BleBitchatLink>& link);
    bool routeCurrent(const std::shared_ptr<Route>& route, ProtocolTime now);
    // False when the clock went back (the owner is then retired).
    bool prune(ProtocolTime now);
    ProtocolTime now() const;
    static QCoro::Task<void> egress(std::shared_ptr<BitchatPrivateTunnelOwner> self, std::shared_ptr<Route> route,
                                    std::vector<std::shared_ptr<BleBitchatLink>> links, TransmissionPriority priority,
                                    BitchatGate live, BitchatTunnelBuild build);

    std::weak_ptr<BitchatDiscoveryGeneration> m_generation;
    std::shared_ptr<BitchatRoom> m_room;
    std::shared_ptr<BitchatRoomRadio> m_binding;
    std::map<std::string, std::shared_ptr<Route>> m_routes;
    std::optional<ProtocolTime> m_lastNow;
    bool m_retired = false;
    bool m_checking = false;
};

// One captured arrival: the owner, route and link it came by, with the
// protocol time and wall clock of its capture.
class BitchatPrivateTunnelArrival {
public:
    BitchatPrivateTunnelArrival(std::weak_ptr<BitchatPrivateTunnelOwner> owner,
                                std::shared_ptr<BitchatPrivateTunnelOwner::Route> route,
                                std::shared_ptr<BleBitchatLink> link, ProtocolTime capturedAt, std::int64_t capturedMs)
        : m_owner(std::move(owner)),
          m_route(std::move(route)),
          m_link(std::move(link)),
          m_capturedAt(capturedAt),
          m_capturedMs(capturedMs) {}

    // True when the transport took the packet as a tunnel packet.
    QCoro::Task<bool> receive(BitchatFrame frame);
    bool live();

private:
    std::weak_ptr<BitchatPrivateTunnelOwner> m_owner;
    std::shared_ptr<BitchatPrivateTunnelOwner::Route> m_route;
    std::shared_ptr<BleBitchatLink> m_link;
    ProtocolTime m_capturedAt;
    std::int64_t m_capturedMs;
};

}  // namespace ulvox::bitchat

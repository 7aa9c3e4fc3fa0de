// BitchatPublicTunnelOwner: the public tunnel of one discovery generation,
// which moves the device's own public mesh frames (area posts, SOS posts
// and area flags) across its Bitchat links.
//
// Outbound, the mesh router offers every public frame it may forward to the
// egress this owner lends; after a random 10 to 220 ms the frame is written,
// wrapped in a public envelope, on every link captured with the egress. A
// frame relayed for others goes only while the transport allows relaying
// under the same power schedule; the device's own frames always go. Inbound,
// received envelopes are admitted, remembered (so the same frame is not
// written back and a pending send of it is cancelled) and handed to the
// transport for the mesh router.
//
// For an SOS it also writes a plain-text copy as ordinary Bitchat public
// messages, so that Bitchat users nearby read the alert: at once for the
// device's own SOS, after the same random delay for one in transit, and
// only once this device has won the copy's claim (a received copy of a
// transit SOS cancels it while unclaimed).
//
// What a peer can make it hold is bounded: 512 pending sends, 512 pending
// SOS copies and at most 1000 remembered frames of each kind, each for at
// most 300 seconds or until the frame's deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <QCoroFwd>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox {
class Timer;
class TimerFactory;
}  // namespace ulvox

namespace ulvox {
struct AreaPost;
}

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;

// The text copy of an SOS post: the heading ("SOS", the relayed or the ended
// one), then unless ended the post's text and its "geo:" URI, and for a
// transit copy "#" and 6 hex digits of the SHA-256 of the post's reference,
// joined by " — ".
std::string bitchatSosCopyText(const BitchatSosTexts& texts, const AreaPost& post, bool transit);

class BitchatPublicTunnelOwner final : public std::enable_shared_from_this<BitchatPublicTunnelOwner> {
public:
    static constexpr std::size_t kMaximumSends = 512;
    static constexpr std::size_t kMaximumSosCopies = 512;
    static constexpr std::size_t kMaximumCarried = 1000;
    static constexpr std::size_t kCarriedAfterTrim = 750;
    static constexpr std::chrono::seconds kCarriedFor{300};
    static constexpr std::int64_t kMinimumDelayMs = 10;
    static constexpr std::int64_t kDelaySpanMs = 210;

    using Arrival = BitchatPublicTunnelArrival;

    BitchatPublicTunnelOwner(std::shared_ptr<BitchatDiscoveryGeneration> generation, std::shared_ptr<BitchatRoom> room,
                             std::shared_ptr<BitchatRoomRadio> binding, TimerFactory& timers);
    ~BitchatPublicTunnelOwner();
    BitchatPublicTunnelOwner(const BitchatPublicTunnelOwner&) = delete;
    BitchatPublicTunnelOwner& operator=(const BitchatPublicTunnelOwner&) = delete;

    bool current();
    void retire();
    std::optional<Arrival> captureArrival();
    // One received envelope; silent for everything it refuses.
    QCoro::Task<void> receive(Arrival arrival, BitchatFrame packet, std::shared_ptr<BleBitchatLink> link);
    // "bitchat:" and the link key of every link the owner holds.
    std::set<std::string> activeIngresses();
    // The egress over the links held now, or an empty function without any.
    MeshPublicTunnelEgress borrowEgress();

    // For the tests.
    std::size_t pendingSends() const { return m_sends.size(); }
    std::size_t pendingSosCopies() const { return m_sosCopies.size(); }
    bool carries(const std::string& frameIdentity) const { return m_carried.count(frameIdentity) != 0; }

private:
    struct Send;
    struct SosCopy;
    // Insertion-ordered identities with their expiry.
    struct Memory {
        std::map<std::string, ProtocolTime> expiry;
        std::deque<std::string> order;
    };
    using Links = std::vector<std::shared_ptr<BleBitchatLink>>;

    bool owns(const std::shared_ptr<BleBitchatLink>& link);
    ProtocolTime now() const;
    void prune(ProtocolTime time);
    void remember(const std::string& identity, ProtocolTime deadline);
    void remember(Memory& memory, const std::string& identity, ProtocolTime deadline);
    static void prune(Memory& memory, ProtocolTime time);
    void offerSos(const MeshPublicTunnelOffer& offer, BitchatGate gate, const Links& links);
    void fireSos(const std::string& id, const std::shared_ptr<SosCopy>& copy);
    static QCoro::Task<void> writeSos(std::shared_ptr<BitchatPublicTunnelOwner> self, std::string id,
                                      std::shared_ptr<SosCopy> copy);
    static QCoro::Task<void> writeSosLink(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                          std::shared_ptr<SosCopy> copy, std::shared_ptr<BleBitchatLink> link,
                                          std::vector<BitchatPreparedPublic> prepared);
    void forgetSos(const std::string& id, const std::shared_ptr<SosCopy>& copy);
    void offer(const MeshPublicTunnelOffer& offer, BitchatGate gate, const Links& links);
    void fire(const std::string& id, const std::shared_ptr<Send>& send);
    static QCoro::Task<void> runSend(std::shared_ptr<BitchatPublicTunnelOwner> self, std::string id,
                                     std::shared_ptr<Send> send);
    static QCoro::Task<void> write(std::shared_ptr<BitchatPublicTunnelOwner> self, std::shared_ptr<Send> send,
                                   std::shared_ptr<BleBitchatLink> link);
    void forget(const std::string& id, const std::shared_ptr<Send>& send);
    std::int64_t relayDelay();

    std::weak_ptr<BitchatDiscoveryGeneration> m_generation;
    std::shared_ptr<BitchatRoom> m_room;
    std::shared_ptr<BitchatRoomRadio> m_binding;
    TimerFactory& m_timers;
    std::map<std::string, ProtocolTime> m_carried;
    std::deque<std::string> m_carriedOrder;
    std::map<std::string, std::shared_ptr<Send>> m_sends;
    Memory m_sosSeen;
    std::map<std::string, std::shared_ptr<SosCopy>> m_sosCopies;
    bool m_retired = false;
    bool m_checking = false;
};

}  // namespace ulvox::bitchat

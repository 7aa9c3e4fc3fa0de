// BitchatReceivePath: how the bytes a Bitchat link delivers become packets
// for the relay, the public room, the public channel and the private side
// of one discovery generation. Writes are filtered and decoded in arrival
// order and queued; one dispatch job at a time hands them on, so every
// consumer sees packets in the order the links delivered them.
//
// At most 512 bytes per packet, and at most 119 packets wait behind the one
// being dispatched: a flood cannot grow memory.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox {
class BleEvent;
}

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;
class BitchatPrivateTunnelArrival;

class BitchatReceivePath {
public:
    explicit BitchatReceivePath(BitchatDiscoveryGeneration& generation) : m_generation(generation) {}

    // Synchronous: refusals are silent apart from the ingress diagnostics.
    void receive(const BleEvent& event);
    void clear() { m_arrivals.clear(); }
    std::size_t queued() const { return m_arrivals.size(); }
    bool dispatching() const { return m_dispatching; }

private:
    struct Arrival {
        BitchatFrame frame;
        std::shared_ptr<BleBitchatLink> link;
        std::shared_ptr<BitchatRoomRadio> radio;
        std::shared_ptr<BitchatRelay> relay;
        std::shared_ptr<BitchatRoom> room;
        std::vector<std::shared_ptr<BleBitchatLink>> targets;
        // Captured when it came from a private tunnel route.
        std::shared_ptr<BitchatPrivateTunnelArrival> tunnel;
        // Captured for a public tunnel packet while the public tunnel is current.
        std::optional<BitchatPublicTunnelArrival> publicArrival;
    };

    bool dispatchMayGoOn();
    bool arrivalHolds(const Arrival& arrival);
    static QCoro::Task<void> dispatch(std::shared_ptr<BitchatDiscoveryGeneration> generation);
    static QCoro::Task<void> receivePublic(std::shared_ptr<BitchatDiscoveryGeneration> generation, Arrival arrival);
    static QCoro::Task<void> receiveBroadcast(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                              BitchatFrame frame, Arrival arrival);

    BitchatDiscoveryGeneration& m_generation;
    std::deque<Arrival> m_arrivals;
    bool m_dispatching = false;
};

}  // namespace ulvox::bitchat

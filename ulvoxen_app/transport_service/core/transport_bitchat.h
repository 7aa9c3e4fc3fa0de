// TransportBitchat: the transport service's companion for the bound Bitchat
// owner: the runtime that bound itself and the hooks it lent (its close, its
// maintenance, the egresses of the public and private tunnels and the links
// public tunnel frames arrive through). None is bound at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox::transport {

// What the Bitchat discovery runtime is to the transport: the owner that
// binds the tunnels. The transport only compares it by identity.
class BitchatTunnelOwner {
public:
    virtual ~BitchatTunnelOwner() = default;
};

// The private egress the Bitchat runtime lends for its current tunnel route
// to one peer. write() checks that the route is still current and `live`
// holds, awaits `build` with (own 8-byte Bitchat id, the route's 8-byte
// peer id, the time in milliseconds, the discovery generation's next
// tunnel sequence number), checks again and writes the returned Bitchat
// packet to the route's links with the priority. A failed check fails with
// StateError "Private tunnel route retired".
class BitchatTunnelEgress {
public:
    using Build = std::function<QCoro::Task<Bytes>(Bytes sender, Bytes recipient, std::int64_t timestampMilliseconds,
                                                   std::int64_t sequence)>;
    virtual ~BitchatTunnelEgress() = default;
    virtual QCoro::Task<void> write(TransmissionPriority priority, std::function<bool()> live, Build build) = 0;
};

inline constexpr const char* kPrivateTunnelRouteRetired = "Private tunnel route retired";

class TransportBitchat {
public:
    std::shared_ptr<BitchatTunnelOwner> owner;
    std::function<QCoro::Task<void>()> ownerClose;
    std::function<QCoro::Task<void>()> ownerMaintenance;
    // The egress of the current public tunnel; an empty function when there
    // is none.
    std::function<MeshPublicTunnelEgress()> publicEgress;
    std::function<std::shared_ptr<BitchatTunnelEgress>(const std::string& peerId)> privateEgress;
    // The ids of the links public tunnel frames currently arrive through.
    std::function<std::set<std::string>()> publicIngresses;

    bool bound() const { return owner != nullptr; }
};

}  // namespace ulvox::transport

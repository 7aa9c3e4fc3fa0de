// TransportBitchat: the transport service's companion for the bound Bitchat
// owner: the hooks the owner lends once it binds itself (its close, its
// maintenance and the egresses of the public and private tunnels). None is
// bound at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

namespace ulvox::transport {

// FIXME: the tunnel egress stays opaque until the Bitchat tunnel is built.
class BitchatTunnelEgress;

class TransportBitchat {
public:
    std::function<QCoro::Task<void>()> ownerClose;
    std::function<QCoro::Task<void>()> ownerMaintenance;
    std::function<std::shared_ptr<BitchatTunnelEgress>()> publicEgress;
    std::function<std::shared_ptr<BitchatTunnelEgress>(const std::string& peerId)> privateEgress;

    bool bound() const { return static_cast<bool>(ownerClose); }
};

}  // namespace ulvox::transport

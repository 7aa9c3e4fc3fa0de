/*
 * Keeps the members that need LanTransport complete out of the header, so that the owning pointer
 * can destroy the transport.
 */
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"

#include "ulvox_transport/lan/lan_transport.h"

namespace ulvox::transport {

TransportLanPeers::TransportLanPeers() = default;

TransportLanPeers::~TransportLanPeers() = default;

void TransportLanPeers::setLanTransport(std::unique_ptr<LanTransport> transport) {
    m_lanTransport = std::move(transport);
}

}  // namespace ulvox::transport

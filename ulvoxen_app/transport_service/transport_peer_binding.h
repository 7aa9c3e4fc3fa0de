// TransportPeerBinding: the transport service in the role the devices
// controller asks of it about single peers: the user's requests and
// disconnects, and the contacts it knows besides the conversation history
// (known contacts, identity-change notices, introduced contacts). The graph
// registers it beside the service; it holds the service weakly, so that once
// the service is gone every answer is empty and every request does nothing.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/ports/transport_peer_ports.h"

namespace ulvox::transport {

class TransportService;

class TransportPeerBinding final : public TransportPeerRequests {
public:
    explicit TransportPeerBinding(std::weak_ptr<TransportService> service) : m_service(std::move(service)) {}

    void allowRequestedPeer(const std::string& deviceId) override;
    bool canRequestPeer(const std::string& deviceId) const override;
    QCoro::Task<void> requestPeer(std::string deviceId) override;
    QCoro::Task<bool> connect(std::string address) override;
    QCoro::Task<void> disconnect(std::string endpointId) override;
    bool isSecureEndpoint(const std::string& endpointId) const override;

    std::vector<NamedContact> contactIdentityChangeNotices() const override;
    std::vector<NamedContact> introducedContactProfiles() const override;
    std::set<std::string> knownContactIds() const override;
    bool isKnownContact(const std::string& deviceId) const override;

private:
    std::weak_ptr<TransportService> m_service;
};

}  // namespace ulvox::transport

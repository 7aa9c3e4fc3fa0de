// TransportMessageEntries: the message service's port to the transport,
// answered by the transport service itself: its contact book, endpoints,
// sessions and sends. Read at each use; once the transport is gone every
// answer is the port's inert one and every send fails as unavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/messaging/message_service_ports.h"

namespace ulvox {

namespace transport {
class TransportService;
}  // namespace transport

class TransportMessageEntries final : public MessageTransportEntries {
public:
    explicit TransportMessageEntries(std::weak_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}

    bool hasKnownIdentity(const std::string& deviceId) const override;
    bool usesSecureTransport(const std::string& deviceId) const override;
    bool isSecureReady(const std::string& deviceId) const override;
    bool canQueueSealed(const std::string& deviceId) const override;
    std::optional<std::string> nearbyEndpoint(const std::string& deviceId) const override;

    QCoro::Task<void> sendEnvelope(std::string peer, MessageEnvelope envelope,
                                   std::optional<std::chrono::microseconds> meshLifetime,
                                   std::function<void()> onInternetSizeLimit) override;
    QCoro::Task<void> sendConsentedText(std::string peer, MessageEnvelope envelope, std::string fingerprint,
                                        std::optional<std::chrono::microseconds> meshLifetime) override;
    bool hasConsentedTextSession(const std::string& peer, const std::string& fingerprint) const override;
    bool usesMeshDelivery(const std::string& peer) const override;
    bool canQueuePrivateInternetText(const std::string& peer) const override;
    bool isOpen() const override;
    QCoro::Task<void> recordLocalMessage(std::string peer, std::optional<ProtocolTime> activityAt) override;
    QCoro::Task<void> sendBytes(std::string endpointId, Bytes bytes) override;
    QCoro::Task<bool> isDeferredTextExpired(std::string uniqueId) override;
    QCoro::Task<std::function<bool()>> captureDeferredTextLifetime(std::string uniqueId) override;
    QCoro::Task<bool> isDeferredFileExpired(std::string uniqueId) override;
    QCoro::Task<void> retireOutgoingProtectedFile(std::string uniqueId) override;
    // FIXME: the envelope encoding per road (encodeEnvelope) and the
    // fast-lane abort keep the port's inert answers until the transport has
    // them in the form this port asks.

private:
    std::shared_ptr<transport::TransportService> open() const;

    std::weak_ptr<transport::TransportService> m_transport;
};

}  // namespace ulvox

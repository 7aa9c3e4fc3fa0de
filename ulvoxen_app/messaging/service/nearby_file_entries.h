// MessageNearbyEntries: the message service as the Nearby payload manager
// reaches it: heartbeats, bytes payloads of older peers, and the platform's
// file payloads with their transfer updates, which the incoming files take
// as tracked incoming work. The service is looked up at each use; without it
// every receive fails as a closed service does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/transport_service/ports/nearby_ports.h"

namespace ulvox {

class PrivateMessageService;

class MessageNearbyEntries final : public NearbyMessageEntries {
public:
    explicit MessageNearbyEntries(std::function<std::shared_ptr<PrivateMessageService>()> messages)
        : m_messages(std::move(messages)) {}

    QCoro::Task<void> sendHeartbeatMessage(std::string deviceId, std::string text) override;
    QCoro::Task<void> onReceiveMessage(std::string deviceId, NearbyPayload payload) override;
    QCoro::Task<void> onReceiveFilePayload(std::string sender, std::int64_t payloadId, std::string uri) override;
    QCoro::Task<void> onFileTransferUpdate(std::string sender, NearbyTransferUpdate update) override;

private:
    std::shared_ptr<PrivateMessageService> open() const;

    std::function<std::shared_ptr<PrivateMessageService>()> m_messages;
};

}  // namespace ulvox

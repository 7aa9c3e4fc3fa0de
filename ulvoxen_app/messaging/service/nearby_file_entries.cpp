/*
 * Forwards the calls of the Nearby payload manager to the message service, which it looks up anew
 * for each one. A missing lookup or a null service becomes a StateError, and because the members
 * are coroutines, the caller meets it when awaiting the task. Each member holds the shared pointer
 * in its own frame until the forwarded work ends, so the service stays alive for that time even if
 * its owner lets go of it.
 */
#include "ulvoxen_app/messaging/service/nearby_file_entries.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/message_work_tracker.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

std::shared_ptr<PrivateMessageService> MessageNearbyEntries::open() const {
    // An empty std::function would throw its own error when called, so it is treated like a null
    // service.
    auto messages = m_messages ? m_messages() : nullptr;
    if (!messages) throw StateError(MessageWorkTracker::kClosed);
    return messages;
}

QCoro::Task<void> MessageNearbyEntries::sendHeartbeatMessage(std::string deviceId, std::string text) {
    const auto messages = open();
    auto sending = messages->sendHeartbeatMessage(std::move(deviceId), std::move(text));
    co_await std::move(sending);
}

QCoro::Task<void> MessageNearbyEntries::onReceiveMessage(std::string deviceId, NearbyPayload payload) {
    const auto messages = open();
    auto receiving = messages->onReceiveMessage(std::move(deviceId), std::move(payload));
    co_await std::move(receiving);
}

QCoro::Task<void> MessageNearbyEntries::onReceiveFilePayload(std::string sender, std::int64_t payloadId,
                                                             std::string uri) {
    const auto messages = open();
    auto receiving = messages->incomingFiles().onReceiveFilePayload(std::move(sender), payloadId, std::move(uri));
    co_await std::move(receiving);
}

QCoro::Task<void> MessageNearbyEntries::onFileTransferUpdate(std::string sender, NearbyTransferUpdate update) {
    const auto messages = open();
    auto receiving = messages->incomingFiles().onFileTransferUpdate(std::move(sender), update);
    co_await std::move(receiving);
}

}  // namespace ulvox

// Feeds arbitrary text to the check that reads a received private message
// out of an envelope's payload, as a peer's session or a legacy peer's
// decrypted bytes deliver it. Only the readers' own errors may come out. An
// accepted message never keeps a member of local state the peer sent, and
// the delivery mark takes it only from its own sender.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/incoming_message_check.h"

namespace {

void checkIncoming(const ulvox::ValueMap& payload, bool isFile, bool allowReply) {
    std::optional<ulvox::Message> message;
    try {
        message.emplace(ulvox::incomingMessage(payload, isFile, {.allowReply = allowReply}));
    } catch (const ulvox::Error&) {
        return;
    }
    ulvox::fuzz::require(!message->id && !message->filePath && !message->isDelivered && !message->isRead &&
                         !message->deliveredAt && !message->readAt && message->retryCount == 0 && !message->sent &&
                         (allowReply || !message->replyTo));
    ulvox::fuzz::require(!message->uniqueId.empty());
    const ulvox::MessageTime now{std::chrono::microseconds(1)};
    const auto marked = ulvox::processDecryptedMessage(*message, message->fromDeviceId, message->toDeviceId, now);
    ulvox::fuzz::require(marked && marked->status == ulvox::MessageStatus::delivered && marked->isDelivered);
    ulvox::fuzz::require(
        !ulvox::processDecryptedMessage(*message, message->fromDeviceId + "x", message->toDeviceId, now));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool isFile = (data[0] & 1U) != 0;
    const bool allowReply = (data[0] & 2U) != 0;
    std::optional<ulvox::MessageEnvelope> envelope;
    try {
        envelope.emplace(
            ulvox::MessageEnvelope::fromJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)));
    } catch (const ulvox::Error&) {
        return 0;
    }
    checkIncoming(envelope->payload, isFile, allowReply);
    return 0;
}

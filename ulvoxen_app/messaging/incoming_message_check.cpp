// The metadata check and the local delivery mark of received messages.
#include "ulvoxen_app/messaging/incoming_message_check.h"

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// The limit counts UTF-16 units, so a character outside the basic plane costs two and 64 of them
// fill the 128. UTF-8 validity is tested before the length is taken.
bool validUniqueId(const Value* uniqueId) {
    if (uniqueId == nullptr || !uniqueId->isText()) return false;
    const auto& text = uniqueId->asText();
    if (text.empty() || !isValidUtf8(text)) return false;
    return utf16Length(text) <= kMaxIncomingUniqueIdLength;
}

// The two kinds never overlap: a "file" type on the text road is refused, and so is "text" or
// "chat" when a file is expected.
bool validMessageType(const Value* type, bool isFile) {
    if (type == nullptr || !type->isText()) return false;
    const auto& name = type->asText();
    return isFile ? name == "file" : (name == "text" || name == "chat");
}

}  // namespace

Message incomingMessage(const ValueMap& payload, bool isFile, IncomingMessageOptions options) {
    if (!validUniqueId(payload.find("uniqueId")) || !validMessageType(payload.find("messageType"), isFile)) {
        throw FormatError(kInvalidPrivateMessageMetadata);
    }
    // The overrides go onto a copy, leaving the caller's payload as it was, and they are set
    // before Message::fromJson runs, so the record is built from these values whatever the peer
    // sent under the same keys.
    ValueMap local = payload;
    if (!options.allowReply) local.set(Value("replyTo"), Value());
    if (!options.allowTranslationRequest) local.set(Value("translationRequest"), Value());
    local.set(Value("id"), Value());
    local.set(Value("sent"), Value(false));
    local.set(Value("filePath"), Value());
    local.set(Value("status"), Value(std::string(messageStatusName(MessageStatus::pending))));
    local.set(Value("isDelivered"), Value(false));
    local.set(Value("isRead"), Value(false));
    local.set(Value("deliveredAt"), Value());
    local.set(Value("readAt"), Value());
    local.set(Value("retryCount"), Value(std::int64_t{0}));
    return Message::fromJson(Value(std::move(local)));
}

// Both ids must match before anything is changed. The message is taken by value, so the marks land
// on this copy, and "delivered" replaces the "pending" that incomingMessage wrote; isRead is left
// alone.
std::optional<Message> processDecryptedMessage(Message message, const std::string& sender,
                                               const std::string& ownDeviceId, MessageTime now) {
    if (message.fromDeviceId != sender || message.toDeviceId != ownDeviceId) return std::nullopt;
    message.sent = false;
    message.status = MessageStatus::delivered;
    message.isDelivered = true;
    message.deliveredAt = now;
    return message;
}

}  // namespace ulvox

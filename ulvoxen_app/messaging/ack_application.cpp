// The rules of received acknowledgements.
#include "ulvoxen_app/messaging/ack_application.h"

namespace ulvox {

// The empty check keeps a device without an id from matching an acknowledgement whose addressee is
// empty too.
bool acknowledgementAddressed(const AckMessage& ack, const std::string& sender, const std::string& ownDeviceId) {
    return !ownDeviceId.empty() && ack.verifySignature() && ack.fromDeviceId() == sender &&
           ack.toDeviceId() == ownDeviceId;
}

std::optional<Message> acknowledgedMessage(const Message& message, const AckMessage& ack, const std::string& sender) {
    // Either sign is enough: the type, or a card attached to a message of another type.
    const bool contactCard = message.messageType == MessageType::contactCard || message.contactCard.has_value();
    if (message.historyOnly || contactCard || !message.sent || message.toDeviceId != sender ||
        message.uniqueId != ack.originalMessageId()) {
        return std::nullopt;
    }
    const bool read = ack.ackType() == AckType::read;
    const bool alreadyRead = message.isRead || message.status == MessageStatus::read;
    // A late delivered acknowledgement is dropped here, while a repeated read one passes and sets
    // readAt again.
    if (alreadyRead && !read) return std::nullopt;
    Message updated = message;
    updated.isDelivered = true;
    // A read message also counts as delivered, but deliveredAt stays as it was, even when no
    // delivered acknowledgement ever came.
    if (read) {
        updated.status = MessageStatus::read;
        updated.isRead = true;
        updated.readAt = ack.timestamp();
    } else {
        updated.status = MessageStatus::delivered;
        updated.deliveredAt = ack.timestamp();
    }
    return updated;
}

}  // namespace ulvox

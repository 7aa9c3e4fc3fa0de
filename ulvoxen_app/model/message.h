// Message: a private message record with its delivery state, as the history
// stores it and the messaging services pass it around; MessageStatus and
// MessageType (stored by name); and the helpers the record's rules need
// (accepted quotes, ordinary text, private contact-card ids).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/model/arrival_check_in.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/model/private_reaction.h"
#include "ulvoxen_app/model/translation_request.h"

namespace ulvox {

enum class MessageStatus : std::uint8_t {
    pending,
    encrypting,
    encrypted,
    sending,
    sent,
    delivered,
    read,
    failed,
    decrypted,
    waitingForFile,
    downloading,
    relayed,
    cancelled,
};

enum class MessageType : std::uint8_t { chat, ack, ping, pong, text, file, contactCard };

std::string_view messageStatusName(MessageStatus status);
std::optional<MessageStatus> messageStatusFromName(std::string_view name);
std::string_view messageTypeName(MessageType type);
std::optional<MessageType> messageTypeFromName(std::string_view name);

struct Message {
    static constexpr std::size_t kMaxReplyToLength = 128;
    static constexpr const char* kUnknownSender = "Unknown Sender";
    static constexpr const char* kUnknownRecipient = "Unknown Recipient";

    std::optional<std::int64_t> id;
    bool sent = false;
    std::string toDeviceId;
    std::string toDisplayName;
    std::string fromDeviceId;
    std::string fromDisplayName;
    std::optional<std::string> message;
    std::optional<std::string> replyTo;
    // The request as stored or received; translationRequest() applies the rules.
    std::optional<TranslationRequest> requestedTranslation;
    PrivateReactionChoices privateReactions;
    std::optional<ContactCard> contactCard;
    std::optional<SharedLocation> location;
    std::optional<ArrivalCheckIn> arrival;
    bool sos = false;
    std::optional<AuthorUpdate> sosUpdate;
    std::optional<AuthorUpdateStatus> sosFinalStatus;
    std::optional<MessageTime> sosFinalAt;
    std::optional<MessageTime> storedAt;
    std::optional<std::int64_t> express;
    MessageTime dateTime{};
    bool isDelivered = false;
    bool isRead = false;
    std::int64_t retryCount = 0;
    bool historyOnly = false;
    std::optional<std::string> messageHash;
    MessageStatus status = MessageStatus::pending;
    std::string uniqueId;
    std::optional<MessageTime> deliveredAt;
    std::optional<MessageTime> readAt;
    MessageType messageType = MessageType::text;
    std::optional<std::string> fileName;
    std::optional<std::string> filePath;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> fileHash;
    std::optional<std::int64_t> filePayloadId;
    bool ptt = false;

    // The record's own rules: empty names become "Unknown Sender" and
    // "Unknown Recipient", and ptt holds only on a file message.
    Message& normalize();
    // normalize(), and a fresh unique id when none is given.
    static Message create(Message draft);

    // Type chat or text, no SOS, author update, location or arrival, and a
    // text that is not blank.
    bool hasOrdinaryText() const;
    // The request only on ordinary text without an express code, and only when valid.
    std::optional<TranslationRequest> translationRequest() const;
};

// The quote a message may carry: a text of 1 to 128 characters other than
// the message's own unique id, else none.
std::optional<std::string> parseReplyTo(const std::optional<std::string>& value, std::string_view ownUniqueId);

// "contact-card:" and the lower-case hex SHA-256 of the JSON text of
// [sender device, card id].
std::string privateContactCardId(std::string_view senderDevice, std::string_view cardId);

}  // namespace ulvox

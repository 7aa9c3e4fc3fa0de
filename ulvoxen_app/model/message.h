// Message: the one record of a private message: the history stores it,
// the message service sends and receives it in its JSON form, the screens
// show it. MessageStatus and MessageType (stored and sent by name), and the
// helpers the record's rules need (accepted quotes, ordinary text, private
// contact-card ids).
//
// A record is a value: fields are set while it is built, then normalize()
// (or create()) applies the record's rules, and later changes go through
// copyWith.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/groups/translation_request.h"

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
// "MessageStatus." and the name, as logs show it.
std::string messageStatusText(MessageStatus status);
std::optional<MessageStatus> messageStatusFromName(std::string_view name);
std::string_view messageTypeName(MessageType type);
std::optional<MessageType> messageTypeFromName(std::string_view name);

struct MessageChanges;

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
    // normalize(), and a generated unique id when none is given.
    static Message create(Message draft);
    // The lower-case hex SHA-256 of 8 secure random values 0 to 255 joined
    // by ",", ":", the seed (the text, else the file name), ":" and the
    // microseconds since the epoch of dateTime.
    static std::string generateUniqueId(std::string_view seed, MessageTime dateTime);

    // Type chat or text, no SOS, author update, location or arrival, and a
    // text that is not blank.
    bool hasOrdinaryText() const;
    // The request only on ordinary text without an express code, and only when valid.
    std::optional<TranslationRequest> translationRequest() const;
    // An SOS whose recorded final status is resolved or false alarm.
    bool sosEnded() const;
    // The two device ids in ascending order, joined by "@".
    std::string conversationId() const;
    // Between devices a and b, in either direction.
    bool belongsToConversation(std::string_view a, std::string_view b) const;

    // A copy with the given replacements; a replacement left out keeps the
    // current value. The translation request is copied only when it is in
    // effect, the contact card only on a contact-card message.
    Message copyWith(const MessageChanges& changes) const;

    // The JSON form, keys in their fixed order, the older key aliases last.
    // Private reactions, the contact card, the SOS final status and time,
    // storedAt and historyOnly never travel.
    Value toJson() const;
    // Reads the JSON form (the older keys too). FormatError "Contact cards
    // require a dedicated channel" for a contact card; TypeError for a
    // missing required key or a value of the wrong kind; the time parser's
    // FormatError for a time that does not parse. Quotes, translation
    // requests, locations, arrivals, author updates and express codes that
    // do not apply are dropped, never refused.
    static Message fromJson(const Value& json);

    // "Message{id: ..., sent: ..., fromDisplayName: ..., toDisplayName: ...,
    // message: ..., status: MessageStatus...., conversationId: ...}".
    std::string toString() const;

    // Equal when the row id, direction, devices, text, ptt, author update
    // (reference and status), SOS final status and time and the instant of
    // dateTime agree; status, uniqueId and the other fields do not count.
    bool operator==(const Message& other) const;
};

// The replacements copyWith takes; an empty optional keeps the current value.
struct MessageChanges {
    std::optional<bool> sent;
    std::optional<std::int64_t> id;
    std::optional<bool> isDelivered;
    std::optional<bool> isRead;
    std::optional<PrivateReactionChoices> privateReactions;
    std::optional<MessageTime> readAt;
    std::optional<std::int64_t> retryCount;
    std::optional<MessageStatus> status;
    std::optional<MessageTime> deliveredAt;
    std::optional<std::string> fileName;
    std::optional<std::string> filePath;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> fileHash;
    std::optional<std::int64_t> filePayloadId;
};

// The quote a message may carry: a text of 1 to 128 characters other than
// the message's own unique id, else none.
std::optional<std::string> parseReplyTo(const std::optional<std::string>& value, std::string_view ownUniqueId);

// "contact-card:" and the lower-case hex SHA-256 of the JSON text of
// [sender device, card id].
std::string privateContactCardId(std::string_view senderDevice, std::string_view cardId);

}  // namespace ulvox

// Hashes exactly what equality compares.
template <>
struct std::hash<ulvox::Message> {
    std::size_t operator()(const ulvox::Message& message) const noexcept;
};

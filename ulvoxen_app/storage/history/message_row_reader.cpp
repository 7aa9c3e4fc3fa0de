#include "ulvoxen_app/storage/history/message_row_reader.h"

#include <string_view>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/storage/history/private_reaction_state.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

namespace {

const std::string* textOf(const SqlRow& row, std::string_view column) { return row.get(column).text(); }

// The column's text, else the legacy column's, else the empty text.
std::string textOrLegacy(const SqlRow& row, std::string_view column, std::string_view legacy) {
    if (const auto* text = textOf(row, column)) return *text;
    if (const auto* text = textOf(row, legacy)) return *text;
    return {};
}

// A stored JSON text read as a value; none when not text or not JSON.
std::optional<Value> storedJson(const SqlValue& value) {
    const auto* text = value.text();
    if (text == nullptr) return std::nullopt;
    try {
        return parseJson(*text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// A stored time that must parse when present (dateTime, deliveredAt, readAt).
MessageTime requiredTime(const SqlValue& value) {
    const auto* text = value.text();
    if (text == nullptr) throw FormatError("Invalid date format");
    return decodeMessageTimestamp(*text);
}

std::optional<MessageTime> optionalStrictTime(const SqlValue& value) {
    if (value.isNull()) return std::nullopt;
    return requiredTime(value);
}

std::optional<MessageTime> lenientTime(const SqlValue& value) {
    const auto* text = value.text();
    return text == nullptr ? std::nullopt : tryParseIsoDateTime(*text);
}

}  // namespace

Message readMessageRow(const SqlRow& row, const std::optional<std::string>& currentUserId) {
    Message message;
    const bool privateRow = row.get("conversationId").isNull();
    message.id = row.get("id").optionalInteger();
    message.toDeviceId = textOrLegacy(row, "toDeviceId", "toId");
    message.toDisplayName = textOrLegacy(row, "toDisplayName", "toUsername");
    message.fromDeviceId = textOrLegacy(row, "fromDeviceId", "fromId");
    message.fromDisplayName = textOrLegacy(row, "fromDisplayName", "fromUsername");
    message.sent = currentUserId ? message.fromDeviceId == *currentUserId : row.get("sent").isFlagSet();
    const auto* text = textOf(row, "message");
    message.message = text == nullptr ? std::string() : *text;
    const auto* uniqueId = textOf(row, "uniqueId");
    message.uniqueId = uniqueId == nullptr ? std::string() : *uniqueId;
    message.replyTo = parseReplyTo(row.get("replyTo").optionalText(), message.uniqueId);
    if (privateRow) {
        if (const auto request = storedJson(row.get("translationRequest"))) {
            message.requestedTranslation = TranslationRequest::fromWire(*request);
        }
    }
    message.privateReactions = privateReactionChoicesOf(row);
    const auto* type = textOf(row, "messageType");
    message.messageType = type == nullptr ? MessageType::text : messageTypeFromName(*type).value_or(MessageType::text);
    if (privateRow && type != nullptr && *type == "contactCard") {
        if (const auto* card = row.get("contactCard").blob()) message.contactCard = ContactCard::read(*card);
    }
    if (const auto location = storedJson(row.get("location"))) message.location = SharedLocation::tryParse(*location);
    if (const auto arrival = storedJson(row.get("arrival"))) message.arrival = ArrivalCheckIn::tryParse(*arrival);
    message.sos = row.get("sos").isFlagSet();
    const auto reference = row.get("sosUpdateRef").optionalText();
    const auto updateStatus = row.get("sosUpdateStatus").optionalText();
    if (reference && updateStatus) {
        message.sosUpdate = AuthorUpdate::tryParse(
            Value(ValueMap{{Value("ref"), Value(*reference)}, {Value("status"), Value(*updateStatus)}}));
    }
    if (const auto* finalStatus = textOf(row, "sosFinalStatus")) {
        message.sosFinalStatus = authorUpdateStatusFromWire(*finalStatus);
    }
    message.sosFinalAt = lenientTime(row.get("sosFinalAt"));
    message.storedAt = lenientTime(row.get("createdAt"));
    message.express = row.get("express").optionalInteger();
    message.dateTime = requiredTime(row.get("dateTime"));
    message.isDelivered = row.get("isDelivered").isFlagSet();
    message.isRead = row.get("isRead").isFlagSet();
    message.historyOnly = row.get("historyOnly").isFlagSet();
    message.ptt = row.get("ptt").isFlagSet();
    message.retryCount = row.get("retryCount").optionalInteger().value_or(0);
    message.messageHash = row.get("messageHash").optionalText();
    const auto* status = textOf(row, "status");
    message.status =
        status == nullptr ? MessageStatus::pending : messageStatusFromName(*status).value_or(MessageStatus::pending);
    message.deliveredAt = optionalStrictTime(row.get("deliveredAt"));
    message.readAt = optionalStrictTime(row.get("readAt"));
    message.fileName = row.get("fileName").optionalText();
    message.filePath = row.get("filePath").optionalText();
    message.fileSize = row.get("fileSize").optionalInteger();
    message.fileHash = row.get("fileHash").optionalText();
    message.filePayloadId = row.get("filePayloadId").optionalInteger();
    message.normalize();
    return message;
}

}  // namespace ulvox

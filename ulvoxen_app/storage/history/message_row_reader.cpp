#include "ulvoxen_app/storage/history/message_row_reader.h"

#include <array>
#include <memory>
#include <string_view>
#include <type_traits>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/storage/history/private_reaction_state.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

namespace {

// The columns the reader looks at, by position in the row: found once per
// set of column names (a page's rows share theirs), not by name for every
// field of every row.
#define ULVOX_MESSAGE_ROW_COLUMNS(X)                                                                                  \
    X(conversationId)                                                                                                 \
    X(id) X(toDeviceId) X(toId) X(toDisplayName) X(toUsername) X(fromDeviceId) X(fromId) X(fromDisplayName)           \
        X(fromUsername) X(sent) X(message) X(uniqueId) X(replyTo) X(translationRequest) X(messageType) X(contactCard) \
            X(location) X(arrival) X(sos) X(sosUpdateRef) X(sosUpdateStatus) X(sosFinalStatus) X(sosFinalAt)          \
                X(createdAt) X(express) X(dateTime) X(isDelivered) X(isRead) X(historyOnly) X(ptt) X(retryCount)      \
                    X(messageHash) X(status) X(deliveredAt) X(readAt) X(fileName) X(filePath) X(fileSize) X(fileHash) \
                        X(filePayloadId)

enum class Column : std::size_t {
#define ULVOX_COLUMN_ENUM(name) name,
    ULVOX_MESSAGE_ROW_COLUMNS(ULVOX_COLUMN_ENUM)
#undef ULVOX_COLUMN_ENUM
        count
};

using ColumnPositions = std::array<int, static_cast<std::size_t>(Column::count)>;

ColumnPositions positionsIn(const SqlColumnNames& names) {
    return ColumnPositions{
#define ULVOX_COLUMN_POSITION(name) names.indexOf(#name),
        ULVOX_MESSAGE_ROW_COLUMNS(ULVOX_COLUMN_POSITION)
#undef ULVOX_COLUMN_POSITION
    };
}

#undef ULVOX_MESSAGE_ROW_COLUMNS

// The positions for a row's names: the last names seen on this thread are
// kept with their positions (held, so that their address names only them).
const ColumnPositions& positionsOf(const SqlRow& row) {
    thread_local std::shared_ptr<const SqlColumnNames> lastNames;
    thread_local ColumnPositions lastPositions{};
    const auto& names = row.names();
    if (names != lastNames) {
        static const SqlColumnNames kNoNames({});
        lastPositions = positionsIn(names ? *names : kNoNames);
        lastNames = names;
    }
    return lastPositions;
}

// A row seen through the reader's column positions; `Row` is const SqlRow
// for a row the caller keeps (texts are copied) or SqlRow for one handed
// over (texts are moved out).
template <typename Row>
class Columns {
public:
    explicit Columns(Row& row) : m_row(row), m_positions(positionsOf(row)) {}

    const SqlValue& get(Column column) const {
        static const SqlValue kNull;
        const auto* value = m_row.at(position(column));
        return value == nullptr ? kNull : *value;
    }
    const std::string* textOf(Column column) const { return get(column).text(); }
    // The column's text, moved out of a row handed over; empty when the
    // column holds no text.
    std::string take(Column column) const {
        if constexpr (std::is_const_v<Row>) {
            const auto* text = textOf(column);
            return text == nullptr ? std::string() : *text;
        } else {
            auto* value = m_row.at(position(column));
            return value == nullptr ? std::string() : value->takeText();
        }
    }
    // The column's text, else the legacy column's, else the empty text.
    std::string takeOrLegacy(Column column, Column legacy) const {
        if (textOf(column) != nullptr) return take(column);
        if (textOf(legacy) != nullptr) return take(legacy);
        return {};
    }

private:
    int position(Column column) const { return m_positions[static_cast<std::size_t>(column)]; }

    Row& m_row;
    const ColumnPositions& m_positions;
};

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

// Reads a row the caller keeps (copies its texts) or hands over (moves
// them): a page's rows are each read once, so their texts move straight
// into the messages.
template <typename Row>
Message readRow(Row& row, const std::optional<std::string>& currentUserId) {
    const Columns<Row> columns(row);
    Message message;
    const bool privateRow = columns.get(Column::conversationId).isNull();
    // Read from the row's device ids and unique id before any text moves.
    message.privateReactions = privateReactionChoicesOf(row);
    message.id = columns.get(Column::id).optionalInteger();
    message.toDeviceId = columns.takeOrLegacy(Column::toDeviceId, Column::toId);
    message.toDisplayName = columns.takeOrLegacy(Column::toDisplayName, Column::toUsername);
    message.fromDeviceId = columns.takeOrLegacy(Column::fromDeviceId, Column::fromId);
    message.fromDisplayName = columns.takeOrLegacy(Column::fromDisplayName, Column::fromUsername);
    message.sent = currentUserId ? message.fromDeviceId == *currentUserId : columns.get(Column::sent).isFlagSet();
    message.message = columns.take(Column::message);
    const auto* uniqueId = columns.textOf(Column::uniqueId);
    message.uniqueId = uniqueId == nullptr ? std::string() : *uniqueId;
    message.replyTo = parseReplyTo(columns.get(Column::replyTo).optionalText(), message.uniqueId);
    if (privateRow) {
        if (const auto request = storedJson(columns.get(Column::translationRequest))) {
            message.requestedTranslation = TranslationRequest::fromWire(*request);
        }
    }
    const auto* type = columns.textOf(Column::messageType);
    message.messageType = type == nullptr ? MessageType::text : messageTypeFromName(*type).value_or(MessageType::text);
    if (privateRow && type != nullptr && *type == "contactCard") {
        if (const auto* card = columns.get(Column::contactCard).blob()) message.contactCard = ContactCard::read(*card);
    }
    if (const auto location = storedJson(columns.get(Column::location)))
        message.location = SharedLocation::tryParse(*location);
    if (const auto arrival = storedJson(columns.get(Column::arrival)))
        message.arrival = ArrivalCheckIn::tryParse(*arrival);
    message.sos = columns.get(Column::sos).isFlagSet();
    const auto reference = columns.get(Column::sosUpdateRef).optionalText();
    const auto updateStatus = columns.get(Column::sosUpdateStatus).optionalText();
    if (reference && updateStatus) {
        message.sosUpdate = AuthorUpdate::tryParse(
            Value(ValueMap{{Value("ref"), Value(*reference)}, {Value("status"), Value(*updateStatus)}}));
    }
    if (const auto* finalStatus = columns.textOf(Column::sosFinalStatus)) {
        message.sosFinalStatus = authorUpdateStatusFromWire(*finalStatus);
    }
    message.sosFinalAt = lenientTime(columns.get(Column::sosFinalAt));
    message.storedAt = lenientTime(columns.get(Column::createdAt));
    message.express = columns.get(Column::express).optionalInteger();
    message.dateTime = requiredTime(columns.get(Column::dateTime));
    message.isDelivered = columns.get(Column::isDelivered).isFlagSet();
    message.isRead = columns.get(Column::isRead).isFlagSet();
    message.historyOnly = columns.get(Column::historyOnly).isFlagSet();
    message.ptt = columns.get(Column::ptt).isFlagSet();
    message.retryCount = columns.get(Column::retryCount).optionalInteger().value_or(0);
    message.messageHash = columns.get(Column::messageHash).optionalText();
    const auto* status = columns.textOf(Column::status);
    message.status =
        status == nullptr ? MessageStatus::pending : messageStatusFromName(*status).value_or(MessageStatus::pending);
    message.deliveredAt = optionalStrictTime(columns.get(Column::deliveredAt));
    message.readAt = optionalStrictTime(columns.get(Column::readAt));
    message.fileName = columns.get(Column::fileName).optionalText();
    message.filePath = columns.get(Column::filePath).optionalText();
    message.fileSize = columns.get(Column::fileSize).optionalInteger();
    message.fileHash = columns.get(Column::fileHash).optionalText();
    message.filePayloadId = columns.get(Column::filePayloadId).optionalInteger();
    message.normalize();
    return message;
}

}  // namespace

Message readMessageRow(const SqlRow& row, const std::optional<std::string>& currentUserId) {
    return readRow<const SqlRow>(row, currentUserId);
}

Message readMessageRow(SqlRow&& row, const std::optional<std::string>& currentUserId) {
    return readRow<SqlRow>(row, currentUserId);
}

}  // namespace ulvox

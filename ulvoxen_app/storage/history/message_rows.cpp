// MessageRows: reading rows as Messages, the exactly-once insert and the
// delivery-state changes of message rows.
#include "ulvoxen_app/storage/history/message_rows.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string_view>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/history/message_row_reader.h"
#include "ulvoxen_app/storage/history/private_reactions.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/storage_errors.h"

namespace ulvox {

namespace {

// Whether a stored column holds exactly this optional text (null for none).
bool sameText(const SqlValue& stored, const std::optional<std::string>& expected) {
    if (stored.isNull()) return !expected.has_value();
    const auto* text = stored.text();
    return text != nullptr && expected.has_value() && *text == *expected;
}

bool sameInteger(const SqlValue& stored, const std::optional<std::int64_t>& expected) {
    if (stored.isNull()) return !expected.has_value();
    const auto* integer = stored.integer();
    return integer != nullptr && expected.has_value() && *integer == *expected;
}

std::int64_t flag(bool value) { return value ? 1 : 0; }

std::optional<std::string> jsonText(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    return toJsonText(*value);
}

std::optional<std::string> utcText(const std::optional<MessageTime>& time) {
    if (!time) return std::nullopt;
    return encodeMessageTimestamp(*time);
}

void requireAdmission(const AdmissionCheck& canAdmit) {
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
}

void retryCountUpdate(SqlDatabase& db, const std::string& uniqueId, std::int64_t count) {
    auto statement = db.prepare("UPDATE messages SET retryCount = ?1 WHERE uniqueId = ?2 AND historyOnly = 0");
    statement.bindAll(count, uniqueId).run();
}

// The extra row conditions of a status update, by the new status.
std::string_view statusUpdateStatement(MessageStatus status) {
    switch (status) {
        case MessageStatus::read:
            return "UPDATE messages SET status = :status, updatedAt = :updatedAt, isDelivered = 1, "
                   "deliveredAt = :deliveredAt, isRead = 1, readAt = :readAt WHERE uniqueId = :uniqueId "
                   "AND historyOnly = 0";
        case MessageStatus::delivered:
            return "UPDATE messages SET status = :status, updatedAt = :updatedAt, isDelivered = 1, "
                   "deliveredAt = :deliveredAt WHERE uniqueId = :uniqueId AND historyOnly = 0 AND isRead = 0";
        case MessageStatus::relayed:
            return "UPDATE messages SET status = :status, updatedAt = :updatedAt WHERE uniqueId = :uniqueId "
                   "AND historyOnly = 0 AND sent = 1 AND conversationId IS NULL AND messageType IS NOT 'file' "
                   "AND isRead = 0 AND isDelivered = 0 AND status IS NOT 'failed' AND status IS NOT 'cancelled'";
        case MessageStatus::pending:
        case MessageStatus::sent:
            return "UPDATE messages SET status = :status, updatedAt = :updatedAt WHERE uniqueId = :uniqueId "
                   "AND historyOnly = 0 AND isRead = 0 AND isDelivered = 0 AND status IS NOT 'relayed' "
                   "AND status IS NOT 'cancelled'";
        default:
            return "UPDATE messages SET status = :status, updatedAt = :updatedAt WHERE uniqueId = :uniqueId "
                   "AND historyOnly = 0 AND isRead = 0 AND isDelivered = 0 AND status IS NOT 'cancelled'";
    }
}

// The guard of a delivered or read status written without its time: a row
// that holds that status already keeps it and the receipt's time stored
// with it, and is not written at all, so the statement costs no commit. The
// acknowledgement service stores a receipt with its time, and the message
// service then writes the same status again without one.
std::string_view repeatedStatusGuard(MessageStatus status) {
    switch (status) {
        case MessageStatus::read:
            return " AND NOT (status = 'read' AND isRead = 1 AND readAt IS NOT NULL)";
        case MessageStatus::delivered:
            return " AND NOT (status = 'delivered' AND isDelivered = 1 AND deliveredAt IS NOT NULL)";
        default:
            return "";
    }
}

// Message columns a new row leaves to their defaults: the row id, and what
// later operations write (reactions, cards, playback, groups, the SOS ending).
constexpr std::array<std::string_view, 8> kColumnsLeftToLaterWrites{"id",         "privateReactions", "contactCard",
                                                                    "pttPlayed",  "conversationId",   "sosFinalStatus",
                                                                    "sosFinalAt", "groupData"};

// The insert of a new row, built from the schema's column list with one
// parameter named after each column, so a column and its value cannot drift
// apart. With skipTakenId, a row whose unique id is stored already is not
// written (and no error raised).
const std::string& messageInsertStatement(bool skipTakenId) {
    static const std::string statement = [] {
        std::string columns;
        std::string values;
        for (const std::string_view name : HistorySchema::messageColumnNames()) {
            if (std::find(kColumnsLeftToLaterWrites.begin(), kColumnsLeftToLaterWrites.end(), name) !=
                kColumnsLeftToLaterWrites.end()) {
                continue;
            }
            if (!columns.empty()) {
                columns += ", ";
                values += ", ";
            }
            columns += name;
            values += ':';
            values += name;
        }
        return "INSERT INTO messages (" + columns + ") VALUES (" + values + ")";
    }();
    static const std::string skipping = statement + " ON CONFLICT (uniqueId) DO NOTHING";
    return skipTakenId ? skipping : statement;
}

std::optional<std::string> translationRequestJson(const Message& message) {
    const auto request = message.translationRequest();
    if (!request) return std::nullopt;
    return toJsonText(request->toWire());
}

// The repeat check: a message already stored under its unique id is answered
// by the stored row, nothing written, once the stored row is shown to be the
// same message (and a deferred admission completed on it). None for a new
// message.
std::optional<std::int64_t> repeatedMessageRowId(SqlDatabase& db, SqlTransaction* transaction, const Message& message,
                                                 const std::optional<std::string>& requestJson,
                                                 const std::optional<DeferredApplicationAdmission>& deferred,
                                                 const AdmissionCheck& canAdmit) {
    auto lookup = db.prepare("SELECT * FROM messages WHERE uniqueId = :uniqueId LIMIT 1");
    lookup.bindNamed(":uniqueId", message.uniqueId);
    if (!lookup.step()) return std::nullopt;
    const SqlRow row = lookup.row();
    if (!sameText(row.get("fromDeviceId"), message.fromDeviceId) ||
        !sameText(row.get("toDeviceId"), message.toDeviceId)) {
        throw DatabaseException("Message identifier collision");
    }
    const bool privateRow = row.get("conversationId").isNull();
    if (message.sent) {
        if (!row.get("replyTo").isNull() || message.replyTo) {
            if (!sameText(row.get("replyTo"), message.replyTo) || !privateRow) throw MessageAdmissionCancelled();
        }
        if (!sameText(row.get("translationRequest"), requestJson) || (requestJson && !privateRow)) {
            throw MessageAdmissionCancelled();
        }
    }
    if (deferred) {
        bool same = !row.get("historyOnly").isFlagSet();
        if (deferred->file) {
            same = same && sameText(row.get("messageType"), std::string("file")) &&
                   sameText(row.get("fileName"), message.fileName) &&
                   sameInteger(row.get("fileSize"), message.fileSize) &&
                   sameText(row.get("fileHash"), message.fileHash) && sameInteger(row.get("ptt"), flag(message.ptt)) &&
                   !sameText(row.get("status"), std::string("cancelled"));
        } else {
            same = same && sameText(row.get("messageType"), std::string("text")) &&
                   sameText(row.get("message"), message.message) && sameText(row.get("replyTo"), message.replyTo) &&
                   sameText(row.get("translationRequest"), requestJson);
        }
        requireAdmission(canAdmit);
        if (!privateRow || !same) throw MessageAdmissionCancelled();
        if (deferred->commit) deferred->commit(*transaction);
        requireAdmission(canAdmit);
    }
    return row.get("id").optionalInteger().value_or(0);
}

// SOS rule before the row: an info update of an own SOS needs its SOS, still
// running.
bool needsRunningOwnSos(const Message& message) {
    return message.sent && message.location && message.sosUpdate &&
           message.sosUpdate->status == AuthorUpdateStatus::info;
}

void requireRunningOwnSos(SqlDatabase& db, const Message& message) {
    if (!needsRunningOwnSos(message)) return;
    auto sos = db.prepare(
        "SELECT sosFinalStatus FROM messages WHERE uniqueId = :reference AND sent = 1 AND sos = 1 "
        "AND fromDeviceId = :fromDeviceId AND toDeviceId = :toDeviceId AND conversationId IS NULL "
        "AND messageType = 'text' LIMIT 1");
    sos.bindNamed(":reference", message.sosUpdate->reference)
        .bindNamed(":fromDeviceId", message.fromDeviceId)
        .bindNamed(":toDeviceId", message.toDeviceId);
    if (!sos.step()) throw StateError("Original private SOS unavailable");
    if (const auto finalStatus = sos.optionalText(0)) {
        const auto named = authorUpdateStatusFromWire(*finalStatus);
        if (named && *named != AuthorUpdateStatus::info) throw StateError("Original private SOS unavailable");
    }
}

// The quote a new row keeps: an own quote must name a quotable private text
// of the same conversation.
std::optional<std::string> admittedQuote(SqlDatabase& db, const Message& message, const AdmissionCheck& canAdmit) {
    std::optional<std::string> accepted;
    // Without a quote there is nothing to accept, and the text need not be
    // scanned for being blank.
    if (message.replyTo && message.hasOrdinaryText()) accepted = parseReplyTo(message.replyTo, message.uniqueId);
    if (message.sent && message.replyTo) {
        if (!accepted || !PrivateReactions::privateQuoteRow(db, *accepted, message.fromDeviceId, message.toDeviceId)) {
            throw MessageAdmissionCancelled();
        }
        requireAdmission(canAdmit);
    }
    return accepted;
}

// The row itself; answers its row id, or none when skipTakenId and its
// unique id was stored already.
std::optional<std::int64_t> insertMessageRow(SqlDatabase& db, const Message& message,
                                             const std::optional<std::string>& quote,
                                             const std::optional<std::string>& requestJson,
                                             const std::optional<std::string>& messageHash,
                                             const std::string& createdAt, bool skipTakenId, MessageStatus status) {
    auto insert = db.prepare(messageInsertStatement(skipTakenId));
    insert.bindNamed(":sent", flag(message.sent))
        .bindNamed(":toDeviceId", message.toDeviceId)
        .bindNamed(":toDisplayName", message.toDisplayName)
        .bindNamed(":fromDeviceId", message.fromDeviceId)
        .bindNamed(":fromDisplayName", message.fromDisplayName)
        .bindNamed(":message", message.message)
        .bindNamed(":replyTo", quote)
        .bindNamed(":translationRequest", requestJson)
        .bindNamed(":encryptedMessage", nullptr)
        .bindNamed(":messageHash", messageHash)
        .bindNamed(":dateTime", encodeMessageTimestamp(message.dateTime))
        .bindNamed(":isDelivered", flag(message.isDelivered))
        .bindNamed(":isRead", flag(message.isRead))
        .bindNamed(":retryCount", message.retryCount)
        .bindNamed(":historyOnly", flag(false))
        .bindNamed(":status", messageStatusName(status))
        .bindNamed(":uniqueId", message.uniqueId)
        .bindNamed(":deliveredAt", utcText(message.deliveredAt))
        .bindNamed(":readAt", utcText(message.readAt))
        .bindNamed(":createdAt", createdAt)
        .bindNamed(":updatedAt", createdAt)
        .bindNamed(":messageType", messageTypeName(message.messageType))
        .bindNamed(":fileName", message.fileName)
        .bindNamed(":filePath", message.filePath)
        .bindNamed(":fileSize", message.fileSize)
        .bindNamed(":fileHash", message.fileHash)
        .bindNamed(":ptt", flag(message.ptt))
        .bindNamed(":filePayloadId", message.filePayloadId)
        .bindNamed(":location",
                   jsonText(message.location ? std::optional<Value>(message.location->toJson()) : std::nullopt))
        .bindNamed(":arrival",
                   jsonText(message.arrival ? std::optional<Value>(message.arrival->toJson()) : std::nullopt))
        .bindNamed(":sos", flag(message.sos))
        .bindNamed(":express", message.express);
    if (message.sosUpdate) {
        insert.bindNamed(":sosUpdateRef", message.sosUpdate->reference)
            .bindNamed(":sosUpdateStatus", authorUpdateStatusName(message.sosUpdate->status));
    } else {
        insert.bindNamed(":sosUpdateRef", nullptr).bindNamed(":sosUpdateStatus", nullptr);
    }
    insert.run();
    if (skipTakenId && db.changes() == 0) return std::nullopt;
    return db.lastInsertRowId();
}

// SOS rule after the row: whichever of an SOS and its ending update lands
// second gives the SOS its final status, from the first ending update stored.
void settleSosFinalStatus(SqlDatabase& db, const Message& message) {
    const std::optional<std::string> reference =
        message.sos ? std::optional<std::string>(message.uniqueId)
                    : (message.sosUpdate ? std::optional<std::string>(message.sosUpdate->reference) : std::nullopt);
    if (!reference) return;
    auto ending = db.prepare(
        "SELECT sosUpdateStatus, createdAt FROM messages WHERE sosUpdateRef = :reference "
        "AND fromDeviceId = :fromDeviceId AND toDeviceId = :toDeviceId AND conversationId IS NULL AND sos = 0 "
        "AND messageType = 'text' AND sosUpdateStatus IN ('resolved', 'falseAlarm') ORDER BY id LIMIT 1");
    ending.bindNamed(":reference", *reference)
        .bindNamed(":fromDeviceId", message.fromDeviceId)
        .bindNamed(":toDeviceId", message.toDeviceId);
    if (!ending.step()) return;
    auto finish = db.prepare(
        "UPDATE messages SET sosFinalStatus = :finalStatus, sosFinalAt = :finalAt WHERE uniqueId = :reference "
        "AND sos = 1 AND conversationId IS NULL AND fromDeviceId = :fromDeviceId AND toDeviceId = :toDeviceId "
        "AND sosFinalStatus IS NULL");
    finish.bindNamed(":finalStatus", ending.value(0))
        .bindNamed(":finalAt", ending.value(1))
        .bindNamed(":reference", *reference)
        .bindNamed(":fromDeviceId", message.fromDeviceId)
        .bindNamed(":toDeviceId", message.toDeviceId);
    finish.run();
}

}  // namespace

Message MessageRows::mapRow(const SqlRow& row, const std::optional<std::string>& currentUserId) {
    return readMessageRow(row, currentUserId);
}

Message MessageRows::mapToMessage(const SqlRow& row, const std::optional<std::string>& currentUserId) const {
    return mapRow(row, currentUserId);
}

namespace {

// The row and what goes with it, in the insert's transaction `own` (null:
// the caller's), up to its commit.
MessageInsertOutcome insertChecked(SqlDatabase& db, const Message& message, const MessageInsertContext& context,
                                   SqlTransaction* own,
                                   const std::function<std::optional<MessageInsertOutcome>()>& repeat,
                                   bool checkedBeforeRow) {
    const auto& canAdmit = context.canAdmit;
    const auto& deferred = context.options.deferred;
    const auto& alongside = context.options.alongside;
    const auto& statusInJob = context.options.statusInJob;
    const bool queuesArrival = !message.sent && message.arrival.has_value();
    const std::optional<std::string> requestJson = translationRequestJson(message);
    const auto newRowStatus = [&] {
        const auto decided = statusInJob ? statusInJob(db, true) : std::nullopt;
        return decided.value_or(message.status);
    };
    std::optional<std::int64_t> rowId;
    if (checkedBeforeRow) {
        if (auto repeated = repeat()) return *repeated;
        requireAdmission(canAdmit);
        requireRunningOwnSos(db, message);
        const auto quote = admittedQuote(db, message, canAdmit);
        rowId = insertMessageRow(db, message, quote, requestJson, context.options.messageHash, context.createdAt, false,
                                 newRowStatus());
    } else {
        const auto quote = admittedQuote(db, message, canAdmit);
        rowId = insertMessageRow(db, message, quote, requestJson, context.options.messageHash, context.createdAt, true,
                                 newRowStatus());
        if (!rowId) {
            if (auto repeated = repeat()) return *repeated;
            throw DatabaseException("Message identifier collision");
        }
    }
    MessageInsertOutcome outcome;
    outcome.rowId = *rowId;
    outcome.inserted = true;
    settleSosFinalStatus(db, message);
    if (queuesArrival) {
        // Dropping the check-in would lose it for good: without its ingress
        // the message is refused instead.
        if (!context.arrivalRecorder) throw StateError("Arrival ingress unavailable");
        context.arrivalRecorder(*own, message, context.nowMilliseconds);
        outcome.queuedArrival = true;
    }
    if (deferred && deferred->commit) deferred->commit(*own);
    if (alongside) alongside(db);
    requireAdmission(canAdmit);
    if (own) own->commit();
    return outcome;
}

}  // namespace

MessageInsertOutcome MessageRows::insertInJob(SqlDatabase& db, const Message& message,
                                              const MessageInsertContext& context) {
    const auto& canAdmit = context.canAdmit;
    const auto& deferred = context.options.deferred;
    const bool queuesArrival = !message.sent && message.arrival.has_value();
    const std::optional<std::string> requestJson = translationRequestJson(message);
    // Inside a caller's transaction, a message whose one write is its row
    // needs no savepoint of its own: the INSERT lands whole or not at all,
    // and nothing after it can fail. Every other insert has its own
    // transaction (a savepoint when nested).
    std::optional<SqlTransaction> transaction;
    const auto& alongside = context.options.alongside;
    if (!db.inTransaction() || canAdmit || deferred || queuesArrival || message.sos || message.sosUpdate || alongside ||
        context.options.statusInJob) {
        transaction.emplace(db);
    }
    SqlTransaction* const own = transaction ? &*transaction : nullptr;
    const auto repeat = [&]() -> std::optional<MessageInsertOutcome> {
        const auto repeated = repeatedMessageRowId(db, own, message, requestJson, deferred, canAdmit);
        if (!repeated) return std::nullopt;
        if (const auto& statusInJob = context.options.statusInJob) {
            if (const auto status = statusInJob(db, false)) {
                updateStatusInJob(db, message.uniqueId, *status, context.createdAt);
            }
        }
        if (alongside) alongside(db);
        if (own) own->commit();
        return MessageInsertOutcome{*repeated, false, false};
    };
    // A message that no check has to see before its row is written at once,
    // and the stored row is looked at only when its unique id was taken: a
    // new message then searches the unique index once, not twice. The
    // caller's own check is not one of them: each asking of it is a round
    // trip to the loop thread while the job waits, and the asking before
    // the commit decides alone whether the row lands (a refusal there rolls
    // back whatever went before).
    const bool checkedBeforeRow = deferred || (message.sent && message.replyTo) || needsRunningOwnSos(message);
    if (!canAdmit || checkedBeforeRow) return insertChecked(db, message, context, own, repeat, checkedBeforeRow);
    try {
        return insertChecked(db, message, context, own, repeat, false);
    } catch (const MessageAdmissionCancelled&) {
        throw;
    } catch (...) {
        // A refusal comes out before any other failure of the steps it
        // follows, as when the check was asked before the row (a unique id
        // taken by another conversation now answers the refusal too).
        requireAdmission(canAdmit);
        throw;
    }
}

QCoro::Task<std::int64_t> MessageRows::insertMessage(Message message, AdmissionCheck canAdmit,
                                                     MessageInsertOptions options) {
    // The operation may outlive a MessageRows made for the call.
    DatabaseService& service = m_service;
    const DatabaseService::MessageMutation mutation(service);
    const auto& deferred = options.deferred;
    // Contact cards are stored only through insertPrivateContactCard.
    if (message.messageType == MessageType::contactCard || message.contactCard ||
        (deferred && (deferred->uniqueId != message.uniqueId || message.sent ||
                      deferred->file != (message.messageType == MessageType::file) || !canAdmit))) {
        throw MessageAdmissionCancelled();
    }
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    MessageInsertOutcome outcome;
    try {
        MessageInsertContext context{service.messageCreationTimestamp(), service.nowMilliseconds(),
                                     service.arrivalRecorder(), service.checkOnLoop(check), std::move(options)};
        // Inserts that come together (a queue of texts, a window of
        // arrivals) share one commit.
        auto inserted = std::make_shared<MessageInsertOutcome>();
        auto write = [message = std::move(message), context = std::move(context), inserted](SqlDatabase& db) {
            *inserted = insertInJob(db, message, context);
        };
        auto running = service.runTogether(std::move(write));
        co_await running;
        outcome = *inserted;
    } catch (const MessageAdmissionCancelled&) {
        throw;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw DatabaseException("Failed to insert message (" + failureTypeName(error) + ")");
    }
    if (outcome.queuedArrival) service.signalArrivalIngress();
    co_return outcome.rowId;
}

QCoro::Task<void> MessageRows::updateMessageByUniqueId(std::string uniqueId, MessageStatus status,
                                                       MessageStatusUpdate update) {
    const DatabaseService::MessageMutation mutation(m_service);
    const auto check = std::make_shared<const AdmissionCheck>(std::move(update.canAdmit));
    try {
        const MessageTime current = m_service.now();
        const std::string nowText = formatLocalIsoDateTime(current);
        const auto given = [&nowText](const std::optional<MessageTime>& time) {
            return time ? encodeMessageTimestamp(*time) : nowText;
        };
        std::string sql(statusUpdateStatement(status));
        const bool timeGiven = status == MessageStatus::read ? update.readAt.has_value() : update.deliveredAt.has_value();
        if (!timeGiven) sql += repeatedStatusGuard(status);
        auto job = [status, sql = std::move(sql), uniqueId = std::move(uniqueId), nowText,
                    deliveredAt = given(update.deliveredAt), readAt = given(update.readAt),
                    retryCount = update.retryCount, canAdmit = m_service.checkOnLoop(check)](SqlDatabase& db) {
            const auto apply = [&] {
                if (retryCount) retryCountUpdate(db, uniqueId, *retryCount);
                auto statement = db.prepare(sql);
                statement.bindNamed(":status", messageStatusName(status));
                statement.bindNamed(":updatedAt", nowText);
                if (status == MessageStatus::delivered || status == MessageStatus::read) {
                    statement.bindNamed(":deliveredAt", deliveredAt);
                }
                if (status == MessageStatus::read) statement.bindNamed(":readAt", readAt);
                statement.bindNamed(":uniqueId", uniqueId);
                statement.run();
            };
            if (!canAdmit && !retryCount) {
                apply();
                return;
            }
            SqlTransaction transaction(db);
            requireAdmission(canAdmit);
            apply();
            requireAdmission(canAdmit);
            transaction.commit();
        };
        // Status changes that come together (the receipts of a window)
        // share one commit.
        auto running = m_service.runTogether(std::move(job), !update.leaveSyncToNextCommit);
        co_await running;
    } catch (const MessageAdmissionCancelled&) {
        throw;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to update message by unique ID: ") + error.what());
    }
}

void MessageRows::updateStatusInJob(SqlDatabase& db, const std::string& uniqueId, MessageStatus status,
                                    const std::string& updatedAt) {
    if (status == MessageStatus::delivered || status == MessageStatus::read) {
        throw ArgumentError("A receipt status needs its time");
    }
    auto statement = db.prepare(statusUpdateStatement(status));
    statement.bindNamed(":status", messageStatusName(status));
    statement.bindNamed(":updatedAt", updatedAt);
    statement.bindNamed(":uniqueId", uniqueId);
    statement.run();
}

std::string MessageRows::statusTimeNow() const { return formatLocalIsoDateTime(m_service.now()); }

QCoro::Task<void> MessageRows::updateRetryCount(std::string uniqueId, std::int64_t count) {
    const DatabaseService::MessageMutation mutation(m_service);
    auto job = [uniqueId = std::move(uniqueId), count](SqlDatabase& db) { retryCountUpdate(db, uniqueId, count); };
    auto running = m_service.run(std::move(job));
    co_await running;
}

QCoro::Task<void> MessageRows::retainUnsentContactHistory(std::string fromDeviceId, std::string toDeviceId,
                                                          AdmissionCheck canAdmit) {
    const DatabaseService::MessageMutation mutation(m_service);
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    auto job = [fromDeviceId = std::move(fromDeviceId), toDeviceId = std::move(toDeviceId),
                canAdmit = m_service.checkOnLoop(check)](SqlDatabase& db) {
        SqlTransaction transaction(db);
        requireAdmission(canAdmit);
        auto statement = db.prepare(
            "UPDATE messages SET historyOnly = 1 WHERE conversationId IS NULL AND historyOnly = 0 AND sent = 1 "
            "AND fromDeviceId = ?1 AND toDeviceId = ?2 AND isDelivered = 0 AND isRead = 0");
        statement.bindAll(fromDeviceId, toDeviceId).run();
        requireAdmission(canAdmit);
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

namespace {

// The send queue of files, to every recipient or to one; built once, with
// the limit in the text.
const std::string& rowsPendingFilesQuery(bool oneRecipient) {
    static const auto build = [](bool recipient) {
        std::string query =
            "SELECT * FROM messages WHERE conversationId IS NULL AND historyOnly = 0 AND fromDeviceId = ?1 "
            "AND isDelivered = 0 AND messageType = 'file' AND filePath IS NOT NULL "
            "AND status IN ('pending', 'sending', 'sent')";
        if (recipient) query += " AND toDeviceId = ?2";
        query += " ORDER BY createdAt ASC, id ASC LIMIT ";
        query += std::to_string(MessageRows::kPendingFilesLimit);
        return query;
    };
    static const std::string everyRecipient = build(false);
    static const std::string recipient = build(true);
    return oneRecipient ? recipient : everyRecipient;
}

const std::string& rowsIncomingSosQuery() {
    static const std::string query = [] {
        std::string text =
            "SELECT * FROM messages WHERE sos = 1 AND sent = 0 AND isRead = 0 AND toDeviceId = ?1 "
            "AND conversationId IS NULL AND COALESCE(sosFinalStatus, '') NOT IN ('resolved', 'falseAlarm') "
            "ORDER BY id DESC LIMIT ";
        text += std::to_string(MessageRows::kIncomingSosLimit);
        return text;
    }();
    return query;
}

std::vector<Message> queryMessages(SqlStatement& statement) {
    std::vector<Message> messages;
    while (statement.step()) messages.push_back(MessageRows::mapRow(statement.row()));
    return messages;
}

}  // namespace

QCoro::Task<std::optional<Message>> MessageRows::readMessageByUniqueId(std::string uniqueId, bool privateOnly) {
    try {
        auto job = [uniqueId = std::move(uniqueId), privateOnly](SqlDatabase& db) -> std::optional<Message> {
            auto statement =
                db.prepare(privateOnly ? "SELECT * FROM messages WHERE uniqueId = ?1 AND conversationId IS NULL LIMIT 1"
                                       : "SELECT * FROM messages WHERE uniqueId = ?1 LIMIT 1");
            statement.bind(1, uniqueId);
            if (!statement.step()) return std::nullopt;
            return mapRow(statement.row());
        };
        auto running = m_service.runQuick(std::move(job));
        co_return co_await running;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to get message by unique ID: ") + error.what());
    }
}

QCoro::Task<std::vector<Message>> MessageRows::getPrivateMessagesByIds(std::vector<std::string> uniqueIds) {
    if (uniqueIds.size() > kMaxIdsPerLookup) uniqueIds.resize(kMaxIdsPerLookup);
    if (uniqueIds.empty()) co_return std::vector<Message>{};
    const std::size_t count = uniqueIds.size();
    auto job = [ids = std::move(uniqueIds)](SqlDatabase& db) {
        std::string sql = "SELECT * FROM messages WHERE conversationId IS NULL AND uniqueId IN (";
        for (std::size_t index = 0; index < ids.size(); ++index) sql += index == 0 ? "?" : ", ?";
        sql += ") ORDER BY dateTime DESC";
        auto statement = db.prepare(sql);
        for (std::size_t index = 0; index < ids.size(); ++index) {
            statement.bind(static_cast<int>(index) + 1, ids[index]);
        }
        return queryMessages(statement);
    };
    // A few ids are a lookup of the unique index each (a receipt's check
    // asks for one): read at once on the loop thread while the history is
    // idle, as a read by unique id is.
    const bool quick = count <= kQuickIdsPerLookup;
    auto running = quick ? m_service.runQuick(std::move(job)) : m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::vector<Message>> MessageRows::getPendingMessages(std::string fromDeviceId, std::string toDeviceId) {
    auto job = [fromDeviceId = std::move(fromDeviceId), toDeviceId = std::move(toDeviceId)](SqlDatabase& db) {
        auto statement = db.prepare(
            "SELECT * FROM messages WHERE conversationId IS NULL AND historyOnly = 0 AND fromDeviceId = ?1 "
            "AND toDeviceId = ?2 AND isDelivered = 0 AND messageType IS NOT 'file' "
            "AND status IN ('pending', 'sent', 'relayed') ORDER BY dateTime ASC");
        statement.bindAll(fromDeviceId, toDeviceId);
        return queryMessages(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::vector<Message>> MessageRows::pendingPrivateFiles(std::string fromDeviceId,
                                                                   std::optional<std::string> toDeviceId) {
    auto job = [fromDeviceId = std::move(fromDeviceId), toDeviceId = std::move(toDeviceId)](SqlDatabase& db) {
        auto statement = db.prepare(rowsPendingFilesQuery(toDeviceId.has_value()));
        statement.bind(1, fromDeviceId);
        if (toDeviceId) statement.bind(2, *toDeviceId);
        return queryMessages(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::int64_t> MessageRows::queuedMessageCount(std::string fromDeviceId, std::string toDeviceId) {
    auto job = [fromDeviceId = std::move(fromDeviceId), toDeviceId = std::move(toDeviceId)](SqlDatabase& db) {
        return queuedMessageCountInJob(db, fromDeviceId, toDeviceId);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

std::int64_t MessageRows::queuedMessageCountInJob(SqlDatabase& db, const std::string& fromDeviceId,
                                                  const std::string& toDeviceId) {
    // Each term of idx_messages_queued's WHERE stands here as it stands
    // there: the planner uses a partial index only for a query that names
    // them, and the count then reads the index alone.
    auto statement = db.prepare(
        "SELECT count(*) FROM messages WHERE conversationId IS NULL AND historyOnly = 0 AND fromDeviceId = ?1 "
        "AND toDeviceId = ?2 AND isDelivered = 0 AND status IN ('pending', 'sent', 'relayed')");
    statement.bindAll(fromDeviceId, toDeviceId);
    return statement.step() ? statement.integer(0) : std::int64_t{0};
}

QCoro::Task<std::vector<Message>> MessageRows::incomingSos(std::string deviceId) {
    auto job = [deviceId = std::move(deviceId)](SqlDatabase& db) {
        auto statement = db.prepare(rowsIncomingSosQuery());
        statement.bind(1, deviceId);
        return queryMessages(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

}  // namespace ulvox

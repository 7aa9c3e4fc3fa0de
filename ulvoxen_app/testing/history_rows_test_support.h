// Rows of message history written straight into the table, for the tests of
// reads and erasures that need what no message insert writes (group rows,
// file and talkie states, SOS endings, history-only rows, chosen times),
// and the arrival ingress records the erasures must keep consistent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::test {

struct HistoryRow {
    std::string uniqueId;
    std::string fromDeviceId;
    std::string toDeviceId;
    // Seconds after 2024-01-01T00:00:00Z, as the row's dateTime.
    std::int64_t second = 0;
    bool sent = true;
    std::optional<std::string> conversationId;
    std::string messageType = "text";
    std::string status = "sent";
    std::optional<std::string> filePath;
    bool ptt = false;
    bool delivered = false;
    bool read = false;
    bool historyOnly = false;
    bool sos = false;
    std::optional<std::string> sosFinalStatus;
    // Stored as createdAt as it is; the dateTime's text when none.
    std::optional<std::string> createdAt;
};

inline std::string historyTime(std::int64_t second) {
    return encodeMessageTimestamp(MessageTime(std::chrono::seconds(1'704'067'200 + second)));
}

// Stores the row and answers its row id.
inline std::int64_t storeHistoryRow(SqlDatabase& database, const HistoryRow& row) {
    const std::string dateTime = historyTime(row.second);
    auto insert = database.prepare(
        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, dateTime, "
        "isDelivered, isRead, historyOnly, status, uniqueId, createdAt, updatedAt, messageType, filePath, ptt, "
        "conversationId, sos, sosFinalStatus) VALUES (:sent, :to, 'To', :from, 'From', 'text of the row', "
        ":dateTime, :delivered, :read, :historyOnly, :status, :uniqueId, :createdAt, :dateTime, :type, :filePath, "
        ":ptt, :conversationId, :sos, :sosFinalStatus)");
    insert.bindNamed(":sent", std::int64_t{row.sent ? 1 : 0})
        .bindNamed(":to", row.toDeviceId)
        .bindNamed(":from", row.fromDeviceId)
        .bindNamed(":dateTime", dateTime)
        .bindNamed(":delivered", std::int64_t{row.delivered ? 1 : 0})
        .bindNamed(":read", std::int64_t{row.read ? 1 : 0})
        .bindNamed(":historyOnly", std::int64_t{row.historyOnly ? 1 : 0})
        .bindNamed(":status", row.status)
        .bindNamed(":uniqueId", row.uniqueId)
        .bindNamed(":createdAt", row.createdAt.value_or(dateTime))
        .bindNamed(":type", row.messageType)
        .bindNamed(":filePath", row.filePath)
        .bindNamed(":ptt", std::int64_t{row.ptt ? 1 : 0})
        .bindNamed(":conversationId", row.conversationId)
        .bindNamed(":sos", std::int64_t{row.sos ? 1 : 0})
        .bindNamed(":sosFinalStatus", row.sosFinalStatus);
    insert.run();
    return database.lastInsertRowId();
}

inline void storeHistoryRows(SqlDatabase& database, const std::vector<HistoryRow>& rows) {
    SqlTransaction transaction(database);
    for (const auto& row : rows) storeHistoryRow(database, row);
    transaction.commit();
}

// A queued arrival check-in of a message, private or of a group.
inline void storeArrivalRecord(SqlDatabase& database, const std::string& author, const std::string& messageId,
                               const std::optional<std::string>& groupId = std::nullopt) {
    SqlTransaction transaction(database);
    ArrivalIngress::record(transaction, author, "Author", messageId,
                           ArrivalCheckIn{"AAAAAAAAAAAAAAAAAAAAAAAA", 1, ArrivalState::active, 600, {}}, 1000,
                           groupId, groupId ? std::optional<std::string>("Group") : std::nullopt);
    transaction.commit();
}

// The message ids of the queued arrival records, in id order.
inline std::vector<std::string> arrivalRecordMessages(SqlDatabase& database) {
    auto statement = database.prepare(
        "SELECT json_extract(id, '$[2]') FROM feature_records WHERE namespace = 'arrival_ingress' ORDER BY 1");
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.text(0));
    return ids;
}

inline std::vector<std::string> storedUniqueIds(SqlDatabase& database) {
    auto statement = database.prepare("SELECT uniqueId FROM messages ORDER BY uniqueId");
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.text(0));
    return ids;
}

}  // namespace ulvox::test

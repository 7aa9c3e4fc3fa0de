/*
 * Writes message rows with plain SQL, so that a test can choose their states freely, and reads
 * their ids back. historyTime turns a small offset into the stored time text, storeHistoryRow
 * binds one row to the INSERT, and storeHistoryRows repeats that inside one transaction.
 */
#include "ulvoxen_app/storage/testing/history_rows_test_support.h"

#include <chrono>

#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::test {

std::string historyTime(std::int64_t second) {
    // 1704067200 is 2024-01-01T00:00:00Z in Unix seconds; second = 90 stands for 00:01:30 on that
    // day.
    return encodeMessageTimestamp(MessageTime(std::chrono::seconds(1'704'067'200 + second)));
}

std::int64_t storeHistoryRow(SqlDatabase& database, const HistoryRow& row) {
    const std::string dateTime = historyTime(row.second);
    // updatedAt is bound to :dateTime too, so one binding fills both columns. The display names
    // and the message text are constants, the same for each row.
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
    // Read straight after the insert, since a later insert on this connection replaces it.
    return database.lastInsertRowId();
}

void storeHistoryRows(SqlDatabase& database, const std::vector<HistoryRow>& rows) {
    SqlTransaction transaction(database);
    for (const auto& row : rows) storeHistoryRow(database, row);
    // Reached once each row went in; a throw before it leaves the transaction uncommitted.
    transaction.commit();
}

std::vector<std::string> storedUniqueIds(SqlDatabase& database) {
    // The order is by id and not by insertion, so a test can compare with a sorted list.
    auto statement = database.prepare("SELECT uniqueId FROM messages ORDER BY uniqueId");
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.text(0));
    return ids;
}

}  // namespace ulvox::test

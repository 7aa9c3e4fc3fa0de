// Rows of message history written straight into the table, for the tests of
// reads and erasures that need what no message insert writes (group rows,
// file and talkie states, SOS endings, history-only rows, chosen times).
// The arrival ingress records beside them are safety's (safety/testing/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/sql/sql_database.h"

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

// The row's dateTime text for seconds after 2024-01-01T00:00:00Z.
std::string historyTime(std::int64_t second);

// Stores the row and answers its row id.
std::int64_t storeHistoryRow(SqlDatabase& database, const HistoryRow& row);

void storeHistoryRows(SqlDatabase& database, const std::vector<HistoryRow>& rows);

std::vector<std::string> storedUniqueIds(SqlDatabase& database);

}  // namespace ulvox::test

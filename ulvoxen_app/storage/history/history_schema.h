// HistorySchema: the tables of the encrypted history database at schema
// version 34, their creation, and the upgrade of a database of any older
// version (legacy message table rebuild, column repairs, the incoming-file
// domain, message time normalisation, clearing stored connection keys).
// Every step runs inside the opening transaction of DatabaseService.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvox {

class SqlDatabase;

class HistorySchema {
public:
    static constexpr std::int64_t kVersion = 34;
    // Rows read per page while normalising message times.
    static constexpr int kNormalizePageSize = 256;

    enum class MessageTable { messages, rebuilt };

    // The message table's column names in their stored order.
    static std::vector<std::string_view> messageColumnNames();
    // Creates every missing table and index. DatabaseException
    // "Failed to create tables: " and the failure's text.
    static void createTables(SqlDatabase& database);
    // The lookup indexes alone, for a history already at this version that
    // was made before they existed; creating them again is a no-op.
    static void createLookupIndexes(SqlDatabase& database);
    // The message table under its own name or the name of a legacy rebuild.
    static void createMessageTable(SqlDatabase& database, MessageTable table);
    // Brings a database recorded at oldVersion (1 to 33) to version 34.
    static void upgrade(SqlDatabase& database, std::int64_t oldVersion);
    // Rewrites the stored times of these message columns ("dateTime",
    // "createdAt") into the message time format.
    static void normalizeMessageTimes(SqlDatabase& database, std::span<const std::string> columns);
};

}  // namespace ulvox

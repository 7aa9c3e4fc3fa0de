#include "ulvoxen_app/storage/history/history_schema.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/storage/history/bitchat_tables.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {

namespace {

struct MessageColumn {
    std::string_view name;
    std::string_view definition;
    // What a legacy rebuild writes where the old table has no value; empty for none (null).
    std::string_view rebuildDefault;
};

// The message table in column order; the order is part of the stored format.
constexpr std::array<MessageColumn, 42> kMessageColumns{{
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", ""},
    {"sent", "INTEGER NOT NULL", "0"},
    {"toDeviceId", "TEXT NOT NULL", "''"},
    {"toDisplayName", "TEXT NOT NULL", "''"},
    {"fromDeviceId", "TEXT NOT NULL", "''"},
    {"fromDisplayName", "TEXT NOT NULL", "''"},
    {"message", "TEXT", ""},
    {"replyTo", "TEXT", ""},
    {"translationRequest", "TEXT", ""},
    {"privateReactions", "TEXT", ""},
    {"contactCard", "BLOB", ""},
    {"encryptedMessage", "TEXT", ""},
    {"messageHash", "TEXT", ""},
    {"dateTime", "TEXT NOT NULL", "'1970-01-01T00:00:00.000Z'"},
    {"isDelivered", "INTEGER DEFAULT 0", "0"},
    {"isRead", "INTEGER DEFAULT 0", "0"},
    {"retryCount", "INTEGER DEFAULT 0", "0"},
    {"historyOnly", "INTEGER NOT NULL DEFAULT 0", "0"},
    {"status", "TEXT DEFAULT 'pending'", "'pending'"},
    {"uniqueId", "TEXT NOT NULL", ""},
    {"deliveredAt", "TEXT", ""},
    {"readAt", "TEXT", ""},
    {"createdAt", "TEXT NOT NULL", "''"},
    {"updatedAt", "TEXT NOT NULL", "''"},
    {"messageType", "TEXT", "'text'"},
    {"fileName", "TEXT", ""},
    {"filePath", "TEXT", ""},
    {"fileSize", "INTEGER", ""},
    {"fileHash", "TEXT", ""},
    {"ptt", "INTEGER NOT NULL DEFAULT 0", "0"},
    {"pttPlayed", "INTEGER NOT NULL DEFAULT 0", "0"},
    {"filePayloadId", "INTEGER", ""},
    {"conversationId", "TEXT", ""},
    {"location", "TEXT", ""},
    {"arrival", "TEXT", ""},
    {"sos", "INTEGER NOT NULL DEFAULT 0", "0"},
    {"express", "INTEGER", ""},
    {"sosUpdateRef", "TEXT", ""},
    {"sosUpdateStatus", "TEXT", ""},
    {"sosFinalStatus", "TEXT", ""},
    {"sosFinalAt", "TEXT", ""},
    {"groupData", "TEXT", ""},
}};

// The name columns of a rebuild and the legacy column each may come from.
struct NameSource {
    std::string_view column;
    std::string_view legacy;
};
constexpr std::array<NameSource, 4> kNameSources{{
    {"toDeviceId", "toId"},
    {"fromDeviceId", "fromId"},
    {"toDisplayName", "toUsername"},
    {"fromDisplayName", "fromUsername"},
}};

constexpr std::array<std::string_view, 5> kMessageIndexes{
    "CREATE INDEX IF NOT EXISTS idx_messages_chat ON messages (toDeviceId, fromDeviceId, dateTime)",
    "CREATE INDEX IF NOT EXISTS idx_messages_datetime ON messages (dateTime DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_unique_id ON messages (uniqueId)",
    "CREATE INDEX IF NOT EXISTS idx_messages_sos_update ON messages (sosUpdateRef, fromDeviceId, toDeviceId)",
    "CREATE INDEX IF NOT EXISTS idx_messages_incoming_sos ON messages (toDeviceId, isRead, id DESC) "
    "WHERE sos = 1 AND sent = 0 AND conversationId IS NULL",
};

// The lookups outside a conversation's page: the undelivered texts and
// files this device resends and counts against its cap, a peer's latest
// received message, and every stored attachment path. Partial, so each holds
// only the rows its lookup can return; without them each lookup scanned the
// whole history (a quarter of a second at 100,000 messages). They change
// nothing a reader of the file relies on, and an older build ignores them.
// The contact's queue count has one of its own that holds only the rows it
// counts: the undelivered one also holds every refused ("failed") row, whose
// status only the table has, so at the cap each new text looked up every
// refused one. It names the columns of its WHERE as well, so the count reads
// the index alone (SQLite checks those terms again on each entry).
// The conversation list has two: the private rows by recipient, sender and
// time, newest first, and the unread received ones by sender. Through the
// first the list steps from one partner to the next and finds each
// direction's latest row on the very page the step lands on (newest first:
// a read of the list decrypts about one page per partner and direction, so
// its pages stay in the cache however long the history grows); the second counts the unread alone (its columns
// again naming its WHERE). Both leave out the group rows, which the older
// conversation index holds as well. Without them the list read the whole
// history after every stored text. An index led by the sender would serve
// the list too, but the undelivered lookup above would then take it for
// its own and read every sent row.
// The group store reads every group post at start, oldest first; through
// the partial index of group rows by time it visits those rows alone, where
// it walked the whole history before (about 0.4 s at 100,000 messages).
constexpr std::array<std::string_view, 7> kLookupIndexes{
    "CREATE INDEX IF NOT EXISTS idx_messages_undelivered ON messages (fromDeviceId, toDeviceId, dateTime) "
    "WHERE conversationId IS NULL AND historyOnly = 0 AND isDelivered = 0",
    "CREATE INDEX IF NOT EXISTS idx_messages_queued ON messages "
    "(fromDeviceId, toDeviceId, status, isDelivered, historyOnly, conversationId) "
    "WHERE conversationId IS NULL AND historyOnly = 0 AND isDelivered = 0 "
    "AND status IN ('pending', 'sent', 'relayed')",
    "CREATE INDEX IF NOT EXISTS idx_messages_received ON messages (fromDeviceId, createdAt, id) WHERE sent = 0",
    "CREATE INDEX IF NOT EXISTS idx_messages_file_path ON messages (filePath) "
    "WHERE filePath IS NOT NULL AND filePath != ''",
    "CREATE INDEX IF NOT EXISTS idx_messages_private_recent ON messages "
    "(toDeviceId, fromDeviceId, dateTime DESC, id DESC) "
    "WHERE conversationId IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_messages_private_unread ON messages "
    "(toDeviceId, fromDeviceId, sent, isRead, conversationId) WHERE conversationId IS NULL AND sent = 0 AND isRead = 0",
    "CREATE INDEX IF NOT EXISTS idx_messages_group_posts ON messages (dateTime, id) "
    "WHERE conversationId IS NOT NULL AND groupData IS NOT NULL",
};

constexpr std::array<std::string_view, 11> kOtherTables{
    "CREATE TABLE IF NOT EXISTS attachments (id TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS group_attachment_bytes (id TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mesh_queue (id TEXT PRIMARY KEY, frame TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS feature_records (namespace TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, "
    "updated INTEGER NOT NULL, PRIMARY KEY (namespace, id))",
    "CREATE TABLE IF NOT EXISTS incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT, updated TEXT NOT NULL, domain INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS incoming_chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, bytes BLOB NOT NULL, "
    "PRIMARY KEY (id, offset))",
    "CREATE TABLE IF NOT EXISTS area_voice_cache (account TEXT NOT NULL, id TEXT NOT NULL, descriptor TEXT NOT NULL, "
    "deadline INTEGER NOT NULL, received_at INTEGER NOT NULL, bytes BLOB, source INTEGER NOT NULL DEFAULT 0, "
    "played INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (account, id))",
    "CREATE TABLE IF NOT EXISTS connections (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id TEXT UNIQUE NOT NULL, "
    "device_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, last_known_endpoint_name TEXT, auth_token TEXT, "
    "shared_key TEXT, is_incoming INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_connections_device_id ON connections (device_id)",
    "CREATE INDEX IF NOT EXISTS idx_connections_endpoint_id ON connections (endpoint_id)",
    "CREATE TABLE IF NOT EXISTS device_info (device_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "age INTEGER NOT NULL, gender TEXT NOT NULL, last_updated TEXT NOT NULL)",
};

struct AddedColumn {
    std::string_view name;
    std::string_view addStatement;
};

// Columns a message table of version 14 or later may lack, in the order they are added.
constexpr std::array<AddedColumn, 18> kMessageRepairs{{
    {"contactCard", "ALTER TABLE messages ADD COLUMN contactCard BLOB"},
    {"ptt", "ALTER TABLE messages ADD COLUMN ptt INTEGER NOT NULL DEFAULT 0"},
    {"pttPlayed", "ALTER TABLE messages ADD COLUMN pttPlayed INTEGER NOT NULL DEFAULT 0"},
    {"historyOnly", "ALTER TABLE messages ADD COLUMN historyOnly INTEGER NOT NULL DEFAULT 0"},
    {"express", "ALTER TABLE messages ADD COLUMN express INTEGER"},
    {"sos", "ALTER TABLE messages ADD COLUMN sos INTEGER NOT NULL DEFAULT 0"},
    {"conversationId", "ALTER TABLE messages ADD COLUMN conversationId TEXT"},
    {"groupData", "ALTER TABLE messages ADD COLUMN groupData TEXT"},
    {"replyTo", "ALTER TABLE messages ADD COLUMN replyTo TEXT"},
    {"translationRequest", "ALTER TABLE messages ADD COLUMN translationRequest TEXT"},
    {"privateReactions", "ALTER TABLE messages ADD COLUMN privateReactions TEXT"},
    {"location", "ALTER TABLE messages ADD COLUMN location TEXT"},
    {"arrival", "ALTER TABLE messages ADD COLUMN arrival TEXT"},
    {"fileHash", "ALTER TABLE messages ADD COLUMN fileHash TEXT"},
    {"sosUpdateRef", "ALTER TABLE messages ADD COLUMN sosUpdateRef TEXT"},
    {"sosUpdateStatus", "ALTER TABLE messages ADD COLUMN sosUpdateStatus TEXT"},
    {"sosFinalStatus", "ALTER TABLE messages ADD COLUMN sosFinalStatus TEXT"},
    {"sosFinalAt", "ALTER TABLE messages ADD COLUMN sosFinalAt TEXT"},
}};

// An added time column defaults to the empty text (the created table has no default).
constexpr std::array<AddedColumn, 6> kConnectionRepairs{{
    {"last_known_endpoint_name", "ALTER TABLE connections ADD COLUMN last_known_endpoint_name TEXT"},
    {"auth_token", "ALTER TABLE connections ADD COLUMN auth_token TEXT"},
    {"shared_key", "ALTER TABLE connections ADD COLUMN shared_key TEXT"},
    {"is_incoming", "ALTER TABLE connections ADD COLUMN is_incoming INTEGER NOT NULL DEFAULT 0"},
    {"created_at", "ALTER TABLE connections ADD COLUMN created_at TEXT NOT NULL DEFAULT ''"},
    {"updated_at", "ALTER TABLE connections ADD COLUMN updated_at TEXT NOT NULL DEFAULT ''"},
}};

// The time columns a normalisation may rewrite; names reach SQL only from here.
constexpr std::array<std::string_view, 2> kNormalizableColumns{"dateTime", "createdAt"};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string quoted(std::string_view name) { return '"' + std::string(name) + '"'; }

void addMissingColumns(SqlDatabase& database, const std::vector<std::string>& present,
                       std::span<const AddedColumn> columns) {
    for (const auto& column : columns) {
        if (!contains(present, column.name)) database.execute(column.addStatement);
    }
}

// The insert-from-select of a legacy rebuild: for each new column, the value
// the old row supplies under the rebuild rules.
std::string legacyRebuildStatement(const std::vector<std::string>& oldColumns) {
    const auto present = [&oldColumns](std::string_view name) { return contains(oldColumns, name); };
    // The row number in texts built for a row; the old table's id when it has one.
    const std::string rowId = present("id") ? "legacy.\"id\"" : "legacy.rowid";
    std::string targets;
    std::string expressions;
    for (const auto& column : kMessageColumns) {
        std::string expression;
        const auto nameSource =
            std::find_if(kNameSources.begin(), kNameSources.end(),
                         [&column](const NameSource& source) { return source.column == column.name; });
        if (column.name == "uniqueId") {
            if (present("uniqueId")) {
                expression = "CASE WHEN legacy.\"uniqueId\" IS NULL OR legacy.\"uniqueId\" = '' THEN 'legacy-' || " +
                             rowId +
                             " WHEN EXISTS (SELECT 1 FROM messages AS earlier WHERE earlier.\"uniqueId\" = "
                             "legacy.\"uniqueId\" AND earlier." +
                             (present("id") ? std::string("\"id\"") : std::string("rowid")) + " < " + rowId +
                             ") THEN legacy.\"uniqueId\" || '-legacy-' || " + rowId + " ELSE legacy.\"uniqueId\" END";
            } else {
                expression = "'legacy-' || " + rowId;
            }
        } else if (nameSource != kNameSources.end() && (present(nameSource->column) || present(nameSource->legacy))) {
            expression = "COALESCE(";
            for (const auto source : {nameSource->column, nameSource->legacy}) {
                if (present(source)) expression += "NULLIF(legacy." + quoted(source) + ", ''), ";
            }
            expression += "'')";
        } else if (present(column.name)) {
            expression = column.rebuildDefault.empty() ? "legacy." + quoted(column.name)
                                                       : "COALESCE(legacy." + quoted(column.name) + ", " +
                                                             std::string(column.rebuildDefault) + ")";
        } else {
            expression = column.rebuildDefault.empty() ? "NULL" : std::string(column.rebuildDefault);
        }
        if (!targets.empty()) {
            targets += ", ";
            expressions += ", ";
        }
        targets += quoted(column.name);
        expressions += expression;
    }
    return "INSERT INTO messages_v14 (" + targets + ") SELECT " + expressions + " FROM messages AS legacy";
}

std::string_view normalizableColumn(const std::string& name) {
    for (const auto column : kNormalizableColumns) {
        if (column == name) return column;
    }
    throw ArgumentError("Unknown message time column");
}

// The stored text in the message time format, or none when it is not a time
// or already in that form.
std::optional<std::string> normalizedTime(const SqlValue& value) {
    const auto* text = value.text();
    if (text == nullptr) return std::nullopt;
    const auto time = tryParseIsoDateTime(*text);
    if (!time) return std::nullopt;
    std::string normalized = encodeMessageTimestamp(*time);
    if (normalized == *text) return std::nullopt;
    return normalized;
}

}  // namespace

std::vector<std::string_view> HistorySchema::messageColumnNames() {
    std::vector<std::string_view> names;
    names.reserve(kMessageColumns.size());
    for (const auto& column : kMessageColumns) names.push_back(column.name);
    return names;
}

void HistorySchema::createMessageTable(SqlDatabase& database, MessageTable table) {
    std::string statement = "CREATE TABLE IF NOT EXISTS ";
    statement += table == MessageTable::messages ? "messages" : "messages_v14";
    statement += " (";
    bool first = true;
    for (const auto& column : kMessageColumns) {
        if (!first) statement += ", ";
        first = false;
        statement += std::string(column.name) + ' ' + std::string(column.definition);
    }
    statement += ')';
    database.execute(statement);
}

void HistorySchema::createTables(SqlDatabase& database) {
    try {
        createMessageTable(database, MessageTable::messages);
        BitchatTables::create(database);
        for (const auto statement : kMessageIndexes) database.execute(statement);
        for (const auto statement : kLookupIndexes) database.execute(statement);
        for (const auto statement : kOtherTables) database.execute(statement);
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to create tables: ") + error.what());
    }
}

void HistorySchema::createLookupIndexes(SqlDatabase& database) {
    // A file at this version without a message table is not this history's
    // own: leave it as it is.
    if (database.columnNames("messages").empty()) return;
    try {
        for (const auto statement : kLookupIndexes) database.execute(statement);
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to create tables: ") + error.what());
    }
}

void HistorySchema::upgrade(SqlDatabase& database, std::int64_t oldVersion) {
    const auto messageColumns = database.columnNames("messages");
    if (!messageColumns.empty()) {
        if (oldVersion < 14) {
            createMessageTable(database, MessageTable::rebuilt);
            database.execute(legacyRebuildStatement(messageColumns));
            database.execute("DROP TABLE messages");
            database.execute("ALTER TABLE messages_v14 RENAME TO messages");
        } else {
            addMissingColumns(database, messageColumns, kMessageRepairs);
        }
    }

    const auto connectionColumns = database.columnNames("connections");
    if (!connectionColumns.empty()) addMissingColumns(database, connectionColumns, kConnectionRepairs);

    createTables(database);

    if (oldVersion < 29) BitchatTables::upgradeVoice(database);

    if (oldVersion < 27) {
        if (!contains(database.columnNames("incoming_files"), "domain")) {
            database.execute("ALTER TABLE incoming_files ADD COLUMN domain INTEGER NOT NULL DEFAULT 0");
        }
        database.execute(
            "UPDATE incoming_files SET domain = 1 WHERE id IN "
            "(SELECT uniqueId FROM messages WHERE groupData IS NOT NULL)");
    }

    std::vector<std::string> timeColumns;
    if (oldVersion < 20) timeColumns.emplace_back("dateTime");
    if (oldVersion < 21) timeColumns.emplace_back("createdAt");
    if (!timeColumns.empty()) normalizeMessageTimes(database, timeColumns);

    database.execute("UPDATE connections SET shared_key = NULL");
}

void HistorySchema::normalizeMessageTimes(SqlDatabase& database, std::span<const std::string> columns) {
    std::vector<std::string_view> names;
    for (const auto& column : columns) names.push_back(normalizableColumn(column));
    if (names.empty()) return;

    std::string columnList = "SELECT id";
    for (const auto name : names) columnList += ", " + quoted(name);
    columnList += " FROM messages";
    const std::string order = " ORDER BY id LIMIT " + std::to_string(kNormalizePageSize);
    // Keyset paging: each page starts after the last id of the one before.
    const std::string firstPage = columnList + order;
    const std::string nextPage = columnList + " WHERE id > ?1" + order;

    std::optional<std::int64_t> lastId;
    for (;;) {
        struct Change {
            std::int64_t id;
            std::vector<std::optional<std::string>> values;
        };
        std::vector<Change> changes;
        std::size_t rows = 0;
        {
            auto page = database.prepare(lastId ? nextPage : firstPage);
            if (lastId) page.bind(1, *lastId);
            while (page.step()) {
                ++rows;
                Change change{page.integer(0), {}};
                bool changed = false;
                for (std::size_t index = 0; index < names.size(); ++index) {
                    change.values.push_back(normalizedTime(page.value(static_cast<int>(index) + 1)));
                    changed = changed || change.values.back().has_value();
                }
                lastId = change.id;
                if (changed) changes.push_back(std::move(change));
            }
        }
        if (rows == 0) return;
        // One batch per page; only the changed columns of a row are written.
        for (const auto& change : changes) {
            std::string update = "UPDATE messages SET ";
            bool first = true;
            for (std::size_t index = 0; index < names.size(); ++index) {
                if (!change.values[index]) continue;
                if (!first) update += ", ";
                first = false;
                update += quoted(names[index]) + " = ?" + std::to_string(index + 2);
            }
            update += " WHERE id = ?1";
            auto statement = database.prepare(update);
            statement.bind(1, change.id);
            for (std::size_t index = 0; index < names.size(); ++index) {
                if (change.values[index]) statement.bind(static_cast<int>(index) + 2, *change.values[index]);
            }
            statement.run();
        }
    }
}

}  // namespace ulvox

/*
 * Builds databases in the shape older schema versions left them, and reads a database back in a
 * form tests can compare. The SQL constants are the building parts: tables that several eras share
 * are written once, while connections and incoming files come in an old and a later form, each
 * with rows that fit it. olderHistories() strings the parts into one statement list per version,
 * and writeOlderHistory() runs such a list and then sets the version. Both readers rest on
 * tableColumns(): tableRows() learns from it which wanted columns exist, and rowCounts() takes its
 * table names from it.
 */
#include "ulvoxen_app/storage/testing/older_histories.h"

#include <algorithm>

#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::test {

namespace {

// The message table of version 14, before the later columns came.
constexpr const char* kMessages14 =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER NOT NULL, "
    "toDeviceId TEXT NOT NULL, toDisplayName TEXT NOT NULL, fromDeviceId TEXT NOT NULL, "
    "fromDisplayName TEXT NOT NULL, message TEXT, encryptedMessage TEXT, messageHash TEXT, "
    "dateTime TEXT NOT NULL, isDelivered INTEGER DEFAULT 0, isRead INTEGER DEFAULT 0, "
    "retryCount INTEGER DEFAULT 0, status TEXT DEFAULT 'pending', uniqueId TEXT NOT NULL, deliveredAt TEXT, "
    "readAt TEXT, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL, messageType TEXT, fileName TEXT, "
    "filePath TEXT, fileSize INTEGER, filePayloadId INTEGER)";

// The insert names its columns, so it runs unchanged after ALTER TABLE has added more: in the
// version 21 history its rows get sos 0 and a NULL express. The rows are a sent text, a received
// text already read, and a received file whose message is NULL. Later UPDATE statements find them
// by uniqueId, so renaming 'u-1', 'u-2' or 'u-3' here would leave those updates matching nothing,
// without an error.
constexpr const char* kRows14 =
    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, dateTime, "
    "isDelivered, isRead, status, uniqueId, createdAt, updatedAt, messageType, fileName, fileSize) VALUES "
    "(1, 'device-peer', 'Pat', 'device-me', 'Me', 'hello', '2024-01-02T03:04:05.678Z', 1, 0, 'delivered', "
    "'u-1', '2024-01-02T03:04:05.678Z', '2024-01-02T03:04:05.678Z', 'text', NULL, NULL), "
    "(0, 'device-me', 'Me', 'device-peer', 'Pat', 'hi back', '2024-01-02T03:05:00.000Z', 1, 1, 'read', "
    "'u-2', '2024-01-02T03:05:00.000Z', '2024-01-02T03:05:00.000Z', 'text', NULL, NULL), "
    "(0, 'device-me', 'Me', 'device-peer', 'Pat', NULL, '2024-01-02T03:06:00.000Z', 1, 0, 'delivered', "
    "'u-3', '2024-01-02T03:06:00.000Z', '2024-01-02T03:06:00.000Z', 'file', 'photo.jpg', 2048)";

// The connections as they stood before their later columns.
constexpr const char* kConnectionsOld =
    "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id TEXT UNIQUE NOT NULL, "
    "device_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, shared_key TEXT)";
// endpoint_id is UNIQUE, so a second row added here needs an endpoint of its own.
constexpr const char* kConnectionRowsOld =
    "INSERT INTO connections (endpoint_id, device_id, endpoint_name, shared_key) VALUES "
    "('endpoint-1', 'device-peer', 'Pat phone', 'an old key')";

// created_at and updated_at are NOT NULL without a default, so kConnectionRowsOld, which gives
// neither, fails on this table. A history must take its table and its rows from the same pair.
constexpr const char* kConnectionsLater =
    "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id TEXT UNIQUE NOT NULL, "
    "device_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, last_known_endpoint_name TEXT, auth_token TEXT, "
    "shared_key TEXT, is_incoming INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)";
// is_incoming is 1 where the column's default is 0, so an upgrade that lost the value and fell
// back on the default would show.
constexpr const char* kConnectionRowsLater =
    "INSERT INTO connections (endpoint_id, device_id, endpoint_name, last_known_endpoint_name, auth_token, "
    "shared_key, is_incoming, created_at, updated_at) VALUES "
    "('endpoint-1', 'device-peer', 'Pat phone', 'Pat', 'token', 'an old key', 1, '2024-01-02', '2024-01-03')";

constexpr const char* kDeviceInfo =
    "CREATE TABLE device_info (device_id TEXT PRIMARY KEY, username TEXT NOT NULL, age INTEGER NOT NULL, "
    "gender TEXT NOT NULL, last_updated TEXT NOT NULL)";
// There is no column list: the five values go in by position, so a column added to kDeviceInfo or
// moved in it must be matched here.
constexpr const char* kDeviceInfoRows =
    "INSERT INTO device_info VALUES ('device-peer', 'Pat', 30, 'female', '2024-01-02T03:04:05.000Z')";

constexpr const char* kMeshQueue = "CREATE TABLE mesh_queue (id TEXT PRIMARY KEY, frame TEXT NOT NULL)";
// Two rows, stored in this order, let a comparison in row order notice a swap as well as a loss.
constexpr const char* kMeshQueueRows = "INSERT INTO mesh_queue VALUES ('frame-1', 'VVgE'), ('frame-2', 'VVgF')";

// The key is the pair, so the same id may stand once under each namespace, and the id alone does
// not identify a record.
constexpr const char* kFeatureRecords =
    "CREATE TABLE feature_records (namespace TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, "
    "updated INTEGER NOT NULL, PRIMARY KEY (namespace, id))";
constexpr const char* kFeatureRecordRows =
    "INSERT INTO feature_records VALUES ('private_outbox_v1', 'u-1', '{\"a\":1}', 1704164645000), "
    "('contacts_v1', 'device-peer', '{}', 1704164646000)";

constexpr const char* kIncomingFilesOld =
    "CREATE TABLE incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT, updated TEXT NOT NULL)";
// 'u-3' has the identifier and the size, 2048, of the file message in kRows14. 'group-file' has a
// message of its own in the version 21 history, but none in that of version 26.
constexpr const char* kIncomingFileRowsOld =
    "INSERT INTO incoming_files VALUES ('u-3', 'device-peer', 2048, NULL, '2024-01-02'), "
    "('group-file', 'device-peer', 10, 'ab', '2024-01-02')";
// With six columns this table refuses the five unnamed values of kIncomingFileRowsOld, just as the
// older table refuses the six given below.
constexpr const char* kIncomingFiles =
    "CREATE TABLE incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT, updated TEXT NOT NULL, domain INTEGER NOT NULL DEFAULT 0)";
// The first row's domain equals the column default, the second's does not: only 'area-file' can
// show whether a stored domain was kept rather than filled in again.
constexpr const char* kIncomingFileRows =
    "INSERT INTO incoming_files VALUES ('u-3', 'device-peer', 2048, NULL, '2024-01-02', 0), "
    "('area-file', 'device-peer', 10, 'ab', '2024-01-02', 2)";
constexpr const char* kIncomingChunks =
    "CREATE TABLE incoming_chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, bytes BLOB NOT NULL, "
    "PRIMARY KEY (id, offset))";
// The file is incomplete: of the 2048 bytes its row announces, four are here at offset 0 and four
// at offset 1024. The key of id and offset allows one chunk at each offset, and no foreign key
// ties chunks to incoming_files.
constexpr const char* kIncomingChunkRows =
    "INSERT INTO incoming_chunks VALUES ('u-3', 0, x'00010203'), ('u-3', 1024, x'04050607')";

constexpr const char* kAreaVoice =
    "CREATE TABLE area_voice_cache (account TEXT NOT NULL, id TEXT NOT NULL, descriptor TEXT NOT NULL, "
    "deadline INTEGER NOT NULL, received_at INTEGER NOT NULL, bytes BLOB, source INTEGER NOT NULL DEFAULT 0, "
    "played INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (account, id))";
// The values go in by position, deadline before received_at: the deadline lies 55000 after the
// arrival. played is 1, unlike its default of 0, so a reset flag can be noticed.
constexpr const char* kAreaVoiceRows =
    "INSERT INTO area_voice_cache VALUES ('account', 'clip-1', '{}', 1704164700000, 1704164645000, x'4f67', 0, 1)";

// The Bitchat history before its voice notes: no message types.
constexpr const char* kBitchatPublicOld =
    "CREATE TABLE bitchat_public_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
    "persona TEXT NOT NULL, message_id TEXT NOT NULL, author TEXT NOT NULL, nickname TEXT NOT NULL, "
    "body TEXT NOT NULL, recorded_at INTEGER NOT NULL, UNIQUE (account, persona, message_id))";
// outgoing is part of the unique key, so one message_id may be stored twice in the same
// conversation, once for each direction.
constexpr const char* kBitchatPrivateOld =
    "CREATE TABLE bitchat_private_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
    "persona TEXT NOT NULL, noise TEXT NOT NULL, message_id TEXT NOT NULL, outgoing INTEGER NOT NULL, "
    "body TEXT NOT NULL, recorded_at INTEGER NOT NULL, queued_at INTEGER NOT NULL, attempts INTEGER NOT NULL, "
    "state INTEGER NOT NULL, UNIQUE (account, persona, noise, message_id, outgoing))";
// persona is a plain column and not part of the key: an account has one row for each noise value,
// whichever persona it was stored under.
constexpr const char* kBitchatPeers =
    "CREATE TABLE bitchat_peers (account TEXT NOT NULL, persona TEXT NOT NULL, noise TEXT NOT NULL, "
    "nickname TEXT NOT NULL, muted INTEGER NOT NULL DEFAULT 0, blocked INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (account, noise))";
// Names no message_type, so the same insert serves version 26, where the column does not exist,
// and version 33, where it takes its default of 0.
constexpr const char* kBitchatRowsOld =
    "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, recorded_at) "
    "VALUES ('account', 'persona', 'm-1', 'author', 'Ana', 'hello room', 1704164645000)";
// In the version 33 history this row also starts with message_type 0, and the UPDATE that follows
// sets it to 2, so there the private row holds a value that the default could not have supplied.
constexpr const char* kBitchatPrivateRowsOld =
    "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, recorded_at, "
    "queued_at, attempts, state) VALUES ('account', 'persona', 'noise', 'p-1', 1, 'hello', 1704164645000, "
    "1704164645000, 1, 2)";
// account, persona and noise are those of the private message above, so peer and message belong
// together. blocked is 1 against a default of 0.
constexpr const char* kBitchatPeerRows = "INSERT INTO bitchat_peers VALUES ('account', 'persona', 'noise', 'Ana', 0, 1)";

}  // namespace

// The list is built on the first call and shared from then on, so the returned reference stays
// valid for later callers, who get it read-only.
const std::vector<OlderHistory>& olderHistories() {
    // Order within a list matters: a table comes before its ALTERs and rows, and an UPDATE after
    // both the column and the row it needs. In version 20, ptt is added, kRows14 inserted, and
    // only then does the UPDATE give 'u-3' ptt 1 and a time with six fraction digits; before the
    // insert it would match no row and raise no error. Version 13 holds 'l-1' twice, once from
    // 'device-me' and once to it, which the table accepts because uniqueId is not UNIQUE there.
    static const std::vector<OlderHistory> histories = {
        {1,
         "the first message table: legacy device names, no identifiers, no other table",
         {"CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, toId TEXT, fromId TEXT, message TEXT, "
          "dateTime TEXT)",
          "INSERT INTO messages (toId, fromId, message, dateTime) VALUES "
          "('device-peer', 'device-me', 'first', '2023-06-01T10:00:00.000Z'), "
          "('device-me', 'device-peer', 'second', '2023-06-01T10:01:00.000Z')"}},
        {13,
         "the legacy message table with user names and identifiers, a repeated one among them",
         {"CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, toId TEXT, fromId TEXT, toUsername TEXT, "
          "fromUsername TEXT, message TEXT, dateTime TEXT, isRead INTEGER, isDelivered INTEGER, uniqueId TEXT, "
          "status TEXT, messageType TEXT, fileName TEXT, filePath TEXT, fileSize INTEGER)",
          "INSERT INTO messages (toId, fromId, toUsername, fromUsername, message, dateTime, isRead, isDelivered, "
          "uniqueId, status, messageType, fileName, filePath, fileSize) VALUES "
          "('device-peer', 'device-me', 'Pat', 'Me', 'hello', '2023-06-01T10:00:00.000Z', 0, 1, 'l-1', "
          "'delivered', 'text', NULL, NULL, NULL), "
          "('device-me', 'device-peer', 'Me', 'Pat', 'again', '2023-06-01T10:01:00.000Z', 1, 1, 'l-1', 'read', "
          "'text', NULL, NULL, NULL), "
          "('device-me', 'device-peer', 'Me', 'Pat', NULL, '2023-06-01T10:02:00.000Z', 0, 1, 'l-3', 'delivered', "
          "'file', 'notes.txt', '/old/notes.txt', 12)",
          kConnectionsOld, kConnectionRowsOld, kDeviceInfo, kDeviceInfoRows, kMeshQueue, kMeshQueueRows}},
        {14,
         "the 24-column message table, its times not yet in the message time format",
         {kMessages14, kRows14, kConnectionsOld, kConnectionRowsOld, kDeviceInfo, kDeviceInfoRows, kMeshQueue,
          kMeshQueueRows}},
        {20,
         "voice messages, contact cards and history-only rows; feature records; creation times not yet normalised",
         {kMessages14, "ALTER TABLE messages ADD COLUMN contactCard BLOB",
          "ALTER TABLE messages ADD COLUMN ptt INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN pttPlayed INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN historyOnly INTEGER NOT NULL DEFAULT 0", kRows14,
          "UPDATE messages SET dateTime = '2024-01-02T03:04:05.678000Z', ptt = 1 WHERE uniqueId = 'u-3'",
          kConnectionsOld, kConnectionRowsOld, kDeviceInfo, kDeviceInfoRows, kMeshQueue, kMeshQueueRows,
          kFeatureRecords, kFeatureRecordRows,
          "CREATE TABLE attachments (id TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
          "INSERT INTO attachments VALUES ('a-1', x'ffd8ff')"}},
        {21,
         "SOS, express messages and groups; incoming files without a domain; the later connection columns",
         {kMessages14, "ALTER TABLE messages ADD COLUMN contactCard BLOB",
          "ALTER TABLE messages ADD COLUMN ptt INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN pttPlayed INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN historyOnly INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN express INTEGER",
          "ALTER TABLE messages ADD COLUMN sos INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN conversationId TEXT", "ALTER TABLE messages ADD COLUMN groupData TEXT",
          kRows14,
          "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
          "createdAt, updatedAt, messageType, conversationId, groupData, sos) VALUES (0, 'device-me', 'Me', "
          "'device-peer', 'Pat', '2024-01-02T03:07:00.000000Z', 'group-file', '2024-01-02T03:07:00.000000Z', "
          "'2024-01-02T03:07:00.000000Z', 'file', 'group:g', '{}', 1)",
          kConnectionsLater, kConnectionRowsLater, kDeviceInfo, kDeviceInfoRows, kMeshQueue, kMeshQueueRows,
          kFeatureRecords, kFeatureRecordRows, kIncomingFilesOld, kIncomingFileRowsOld, kIncomingChunks,
          kIncomingChunkRows}},
        {26,
         "replies, the Bitchat history before its voice notes and the public voice cache",
         {kMessages14, "ALTER TABLE messages ADD COLUMN contactCard BLOB",
          "ALTER TABLE messages ADD COLUMN ptt INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN pttPlayed INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN historyOnly INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN express INTEGER",
          "ALTER TABLE messages ADD COLUMN sos INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN conversationId TEXT", "ALTER TABLE messages ADD COLUMN groupData TEXT",
          "ALTER TABLE messages ADD COLUMN replyTo TEXT", kRows14,
          "UPDATE messages SET replyTo = 'u-1' WHERE uniqueId = 'u-2'", kConnectionsLater, kConnectionRowsLater,
          kDeviceInfo, kDeviceInfoRows, kMeshQueue, kMeshQueueRows, kFeatureRecords, kFeatureRecordRows,
          kIncomingFilesOld, kIncomingFileRowsOld, kIncomingChunks, kIncomingChunkRows, kAreaVoice, kAreaVoiceRows,
          kBitchatPeers, kBitchatPeerRows, kBitchatPublicOld, kBitchatRowsOld, kBitchatPrivateOld,
          kBitchatPrivateRowsOld}},
        {28,
         "incoming files with a domain, translations, reactions, locations and arrivals; Bitchat without voice",
         {kMessages14, "ALTER TABLE messages ADD COLUMN contactCard BLOB",
          "ALTER TABLE messages ADD COLUMN ptt INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN pttPlayed INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN historyOnly INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN express INTEGER",
          "ALTER TABLE messages ADD COLUMN sos INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN conversationId TEXT", "ALTER TABLE messages ADD COLUMN groupData TEXT",
          "ALTER TABLE messages ADD COLUMN replyTo TEXT", "ALTER TABLE messages ADD COLUMN translationRequest TEXT",
          "ALTER TABLE messages ADD COLUMN privateReactions TEXT", "ALTER TABLE messages ADD COLUMN location TEXT",
          "ALTER TABLE messages ADD COLUMN arrival TEXT", kRows14,
          "UPDATE messages SET privateReactions = '{\"device-peer\":\"+1\"}' WHERE uniqueId = 'u-1'",
          kConnectionsLater, kConnectionRowsLater, kDeviceInfo, kDeviceInfoRows, kMeshQueue, kMeshQueueRows,
          kFeatureRecords, kFeatureRecordRows, kIncomingFiles, kIncomingFileRows, kIncomingChunks,
          kIncomingChunkRows, kAreaVoice, kAreaVoiceRows, kBitchatPeers, kBitchatPeerRows, kBitchatPublicOld,
          kBitchatRowsOld, kBitchatPrivateOld, kBitchatPrivateRowsOld}},
        {33,
         "everything but the file digests and the SOS updates; Bitchat voice notes",
         {kMessages14, "ALTER TABLE messages ADD COLUMN contactCard BLOB",
          "ALTER TABLE messages ADD COLUMN ptt INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN pttPlayed INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN historyOnly INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN express INTEGER",
          "ALTER TABLE messages ADD COLUMN sos INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE messages ADD COLUMN conversationId TEXT", "ALTER TABLE messages ADD COLUMN groupData TEXT",
          "ALTER TABLE messages ADD COLUMN replyTo TEXT", "ALTER TABLE messages ADD COLUMN translationRequest TEXT",
          "ALTER TABLE messages ADD COLUMN privateReactions TEXT", "ALTER TABLE messages ADD COLUMN location TEXT",
          "ALTER TABLE messages ADD COLUMN arrival TEXT", kRows14, kConnectionsLater, kConnectionRowsLater,
          kDeviceInfo, kDeviceInfoRows, kMeshQueue, kMeshQueueRows, kFeatureRecords, kFeatureRecordRows,
          kIncomingFiles, kIncomingFileRows, kIncomingChunks, kIncomingChunkRows, kAreaVoice, kAreaVoiceRows,
          kBitchatPeers, kBitchatPeerRows, kBitchatPublicOld,
          "ALTER TABLE bitchat_public_messages ADD COLUMN message_type INTEGER NOT NULL DEFAULT 0", kBitchatRowsOld,
          kBitchatPrivateOld,
          "ALTER TABLE bitchat_private_messages ADD COLUMN message_type INTEGER NOT NULL DEFAULT 0",
          kBitchatPrivateRowsOld, "UPDATE bitchat_private_messages SET message_type = 2",
          "CREATE TABLE group_attachment_bytes (id TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
          "INSERT INTO group_attachment_bytes VALUES ('g-1', x'01')"}},
    };
    return histories;
}

// The CREATE statements carry no IF NOT EXISTS, so running a history over one already written
// fails at its first table.
void writeOlderHistory(SqlDatabase& database, const OlderHistory& history) {
    for (const auto& statement : history.statements) database.execute(statement);
    // Set last, so the number goes only onto a database that has been through the era's whole
    // list.
    database.setUserVersion(history.version);
}

std::map<std::string, std::vector<std::string>> tableColumns(SqlDatabase& database) {
    // AUTOINCREMENT makes SQLite keep a sqlite_sequence table of its own, which the name filter
    // leaves out; the type test leaves out indexes and views.
    auto names = database.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> tables;
    while (names.step()) tables.push_back(names.text(0));
    // The names are gathered in full and the statement reset before columnNames() runs, so no read
    // of the schema is still open while the columns are looked up.
    names.reset();
    std::map<std::string, std::vector<std::string>> columns;
    for (const auto& table : tables) columns[table] = database.columnNames(table);
    return columns;
}

// Builds one SELECT per table that joins the wanted columns into a single text. For messages with
// uniqueId and message wanted, the first row of kRows14 reads 'u-1'|'hello' and the third
// 'u-3'|NULL, quotes included. A column the table lacks adds <missing> without quotes, so it
// cannot be taken for a stored text of that spelling, which would come back quoted.
TableRows tableRows(SqlDatabase& database, const std::map<std::string, std::vector<std::string>>& columns) {
    const auto present = tableColumns(database);
    TableRows rows;
    for (const auto& [table, wanted] : columns) {
        const auto found = present.find(table);
        // An absent table gets no entry at all, while a table without rows gets an empty list, so
        // a comparison tells the two apart.
        if (found == present.end()) continue;
        std::string select = "SELECT ";
        for (std::size_t index = 0; index < wanted.size(); ++index) {
            // Checked here because SQLite can read an unknown name in double quotes as a string
            // literal: the query would then succeed and return the column's name as if it were
            // data. The comparison is case-sensitive, though SQLite's own column names are not.
            const bool has = std::find(found->second.begin(), found->second.end(), wanted[index]) !=
                             found->second.end();
            // Joining with || gives NULL as soon as one side is NULL. quote() turns a NULL into
            // the word NULL first, so one empty column does not wipe out the row's other values.
            if (index > 0) select += " || '|' || ";
            // Names come from the tables themselves, never from outside.
            select += has ? "quote(\"" + wanted[index] + "\")" : std::string("'<missing>'");
        }
        // With no columns wanted the query still needs an expression; the empty text gives one
        // entry per row, so the number of rows can still be compared.
        if (wanted.empty()) select += "''";
        // Row order is rowid order, which for a table with an INTEGER PRIMARY KEY is the order of
        // that key. A table made WITHOUT ROWID could not be read this way.
        select += " FROM \"" + table + "\" ORDER BY rowid";
        auto statement = database.prepare(select);
        // Taking the reference creates the entry even when no row follows.
        auto& texts = rows[table];
        while (statement.step()) texts.push_back(statement.text(0));
    }
    return rows;
}

// Covers the tables tableColumns() lists. The version 14 history, before any upgrade, counts
// connections 1, device_info 1, mesh_queue 2 and messages 3.
std::map<std::string, std::int64_t> rowCounts(SqlDatabase& database) {
    std::map<std::string, std::int64_t> counts;
    for (const auto& [table, columns] : tableColumns(database)) {
        // A table name cannot be bound as a parameter, so it is put into the text in double
        // quotes. count(*) returns a row for an empty table too, with 0 in it.
        auto count = database.prepare("SELECT count(*) FROM \"" + table + "\"");
        counts[table] = count.step() ? count.integer(0) : 0;
    }
    return counts;
}

}  // namespace ulvox::test

/*
 * Defines the SQLite tables for peers, messages and media, brings older message tables up to the
 * current columns, and deletes rows that are orphaned or erased. Creation and upgrade can both be
 * repeated: one skips what exists, the other looks for a column before adding it. The schema
 * declares no foreign keys, so a media row is tied to its message only by equal column values, and
 * the deletion steps must keep the two consistent. Those steps run on the database of the caller's
 * transaction and leave the commit to the caller.
 */
#include "ulvoxen_app/storage/history/bitchat_tables.h"

#include <algorithm>
#include <array>
#include <string>

#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

// Each index follows its table, because creating an index on a missing table fails. IF NOT EXISTS
// compares names only, so a column added here doesn't reach a table that already exists; that
// takes an upgrade step as well. The private table's unique key includes outgoing, so one
// message_id may occur once in each direction.
constexpr std::array<const char*, 7> kCreateStatements{
    "CREATE TABLE IF NOT EXISTS bitchat_peers ("
    "account TEXT NOT NULL, persona TEXT NOT NULL, noise TEXT NOT NULL, nickname TEXT NOT NULL, "
    "muted INTEGER NOT NULL DEFAULT 0, blocked INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (account, noise))",

    "CREATE TABLE IF NOT EXISTS bitchat_public_messages ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, persona TEXT NOT NULL, "
    "message_id TEXT NOT NULL, author TEXT NOT NULL, nickname TEXT NOT NULL, body TEXT NOT NULL, "
    "recorded_at INTEGER NOT NULL, message_type INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE (account, persona, message_id))",

    "CREATE INDEX IF NOT EXISTS idx_bitchat_public_history "
    "ON bitchat_public_messages (account, persona, recorded_at, sequence)",

    "CREATE TABLE IF NOT EXISTS bitchat_private_messages ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, persona TEXT NOT NULL, "
    "noise TEXT NOT NULL, message_id TEXT NOT NULL, outgoing INTEGER NOT NULL, body TEXT NOT NULL, "
    "recorded_at INTEGER NOT NULL, queued_at INTEGER NOT NULL, attempts INTEGER NOT NULL, "
    "state INTEGER NOT NULL, message_type INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE (account, persona, noise, message_id, outgoing))",

    "CREATE INDEX IF NOT EXISTS idx_bitchat_private_history "
    "ON bitchat_private_messages (account, persona, noise, sequence)",

    "CREATE INDEX IF NOT EXISTS idx_bitchat_private_outbox "
    "ON bitchat_private_messages (account, noise, outgoing, state, queued_at)",

    "CREATE TABLE IF NOT EXISTS bitchat_media ("
    "account TEXT NOT NULL, persona TEXT NOT NULL, scope INTEGER NOT NULL, peer TEXT NOT NULL, "
    "message_id TEXT NOT NULL, outgoing INTEGER NOT NULL, kind INTEGER NOT NULL, file_name TEXT NOT NULL, "
    "byte_length INTEGER NOT NULL, digest TEXT NOT NULL, sample_rate INTEGER NOT NULL, "
    "samples INTEGER NOT NULL, duration_us INTEGER NOT NULL, bytes BLOB NOT NULL, "
    "PRIMARY KEY (account, persona, scope, peer, message_id, outgoing))",
};

struct VoiceUpgrade {
    const char* table;
    const char* addColumn;
};

// SQLite adds a NOT NULL column only with a default that isn't null. The type and default have to
// match the create statements, so that new and upgraded databases agree.
constexpr std::array<VoiceUpgrade, 2> kVoiceUpgrades{{
    {"bitchat_public_messages",
     "ALTER TABLE bitchat_public_messages ADD COLUMN message_type INTEGER NOT NULL DEFAULT 0"},
    {"bitchat_private_messages",
     "ALTER TABLE bitchat_private_messages ADD COLUMN message_type INTEGER NOT NULL DEFAULT 0"},
}};

}  // namespace

void BitchatTables::create(SqlDatabase& database) {
    for (const char* statement : kCreateStatements) database.execute(statement);
}

void BitchatTables::upgradeVoice(SqlDatabase& database) {
    for (const auto& upgrade : kVoiceUpgrades) {
        const auto columns = database.columnNames(upgrade.table);
        // SQLite refuses to add a column twice, so a table that already has message_type is left
        // alone. Each table is checked by itself, which lets an upgrade that reached only the
        // first one be completed later.
        if (std::find(columns.begin(), columns.end(), "message_type") == columns.end()) {
            database.execute(upgrade.addColumn);
        }
    }
}

// For scope 0 the media's peer is matched with the post's author, and direction isn't compared
// because public rows have none. For scope 1 it is matched with noise, and outgoing must agree
// too. Kinds other than 1 and 2 are never deleted here.
void BitchatTables::pruneMedia(SqlTransaction& transaction, const std::string& account) {
    // A media row counts as owned only by a message row of its own kind: a
    // voice row under a text row of the same identifier is an orphan.
    transaction.database()
        .prepare(
            "DELETE FROM bitchat_media WHERE account = ?1 AND kind IN (1, 2) AND ("
            "(scope = 0 AND NOT EXISTS (SELECT 1 FROM bitchat_public_messages m WHERE m.account = "
            "bitchat_media.account AND m.persona = bitchat_media.persona AND m.author = bitchat_media.peer AND "
            "m.message_id = bitchat_media.message_id AND m.message_type = bitchat_media.kind)) OR "
            "(scope = 1 AND NOT EXISTS (SELECT 1 FROM bitchat_private_messages m WHERE m.account = "
            "bitchat_media.account AND m.persona = bitchat_media.persona AND m.noise = bitchat_media.peer AND "
            "m.message_id = bitchat_media.message_id AND m.outgoing = bitchat_media.outgoing AND "
            "m.message_type = bitchat_media.kind)))")
        .bindAll(account)
        .run();
}

// The hidden markers live in feature_records, shared by namespace, so only rows whose first 22
// characters equal the prefix go, whatever account follows. Media is deleted outright, which makes
// a call to pruneMedia unnecessary.
void BitchatTables::eraseHistory(SqlTransaction& transaction) {
    auto& database = transaction.database();
    // A prefix compared as text: LIKE would read the underscores of the
    // prefix as wildcards and reach namespaces of other features.
    database.prepare("DELETE FROM feature_records WHERE substr(namespace, 1, length(?1)) = ?1")
        .bindAll(std::string(kPublicHiddenPrefix))
        .run();
    database.execute("DELETE FROM bitchat_public_messages");
    database.execute("DELETE FROM bitchat_private_messages");
    database.execute("DELETE FROM bitchat_media");
}

}  // namespace ulvox

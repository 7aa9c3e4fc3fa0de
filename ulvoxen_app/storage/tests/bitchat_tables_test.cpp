/*
 * Runs the Bitchat table code against real database files of the storage fixture, from an upgrade
 * through to the deletion of orphaned media. One test builds an old file over a raw connection,
 * closes it and lets the service open it, so the upgrade happens inside openService. The others
 * start from a file the service has just created and call BitchatTables directly on its
 * connection. Results are read back with plain SQL, so the checks do not depend on the code under
 * test.
 */
#include "ulvoxen_app/storage/history/bitchat_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

// Reads the first column of the first row and ignores what step reports. That works because a
// count without GROUP BY yields exactly one row, even over an empty table; a query that may yield
// no row does not belong here.
std::int64_t countOf(SqlDatabase& database, const std::string& sql) {
    auto statement = database.prepare(sql);
    statement.step();
    return statement.integer(0);
}

class BitchatTablesTest : public test::StorageTest {};

// The Bitchat tables as version 28 had them: no message_type yet.
constexpr const char* kVersion28Public =
    "CREATE TABLE bitchat_public_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
    "persona TEXT NOT NULL, message_id TEXT NOT NULL, author TEXT NOT NULL, nickname TEXT NOT NULL, body TEXT NOT "
    "NULL, recorded_at INTEGER NOT NULL, UNIQUE (account, persona, message_id))";
// The unique key includes outgoing, so one message id can be stored once for each direction with
// the same peer.
constexpr const char* kVersion28Private =
    "CREATE TABLE bitchat_private_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
    "persona TEXT NOT NULL, noise TEXT NOT NULL, message_id TEXT NOT NULL, outgoing INTEGER NOT NULL, body TEXT NOT "
    "NULL, recorded_at INTEGER NOT NULL, queued_at INTEGER NOT NULL, attempts INTEGER NOT NULL, state INTEGER NOT "
    "NULL, UNIQUE (account, persona, noise, message_id, outgoing))";

TEST_F(BitchatTablesTest, UpgradingAVersion28FileKeepsEveryOldRowAsText) {
    {
        // The raw connection lives only inside this block, so it is closed before the service
        // opens the same file.
        auto database = openRaw();
        database->execute(kVersion28Public);
        database->execute(kVersion28Private);
        database->execute(
            "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, recorded_at) "
            "VALUES ('a', 'p', 'm1', 'au', 'n', 'hello', 5)");
        database->execute(
            "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, recorded_at, "
            "queued_at, attempts, state) VALUES ('a', 'p', 'n', 'm2', 1, 'hi', 6, 6, 1, 1)");
        // Marks the file as version 28 once tables and rows are in place, so the service meets an
        // old file with content instead of a new one.
        database->setUserVersion(28);
    }
    auto service = openService();
    auto& database = service->database();
    for (const char* table : {"bitchat_public_messages", "bitchat_private_messages"}) {
        SCOPED_TRACE(table);
        const auto columns = database.columnNames(table);
        // SQLite appends an added column at the end, so the new column has to be the last one.
        EXPECT_EQ(columns.back(), "message_type");
    }
    // Type and body stand in one condition, so a count of 1 shows that the same row kept its text
    // and got type 0. A NULL type would not equal 0 and would give 0.
    EXPECT_EQ(countOf(database, "SELECT count(*) FROM bitchat_public_messages WHERE message_type = 0 AND body = "
                                "'hello'"),
              1);
    EXPECT_EQ(countOf(database, "SELECT count(*) FROM bitchat_private_messages WHERE message_type = 0 AND body = "
                                "'hi' AND state = 1"),
              1);
    // The tables are whole: the peers and media tables came with the upgrade.
    EXPECT_FALSE(database.columnNames("bitchat_media").empty());
    EXPECT_FALSE(database.columnNames("bitchat_peers").empty());
}

TEST_F(BitchatTablesTest, CreatingAndUpgradingAgainChangesNothing) {
    auto service = openService();
    auto& database = service->database();
    // Joins the stored CREATE text of whatever has bitchat in its name. A repeated step that added
    // a column, table or named index would change this string.
    const auto schema = [&] {
        auto statement =
            database.prepare("SELECT group_concat(sql, ';') FROM sqlite_master WHERE name LIKE '%bitchat%'");
        statement.step();
        return statement.text(0);
    };
    const auto before = schema();
    BitchatTables::create(database);
    BitchatTables::upgradeVoice(database);
    EXPECT_EQ(schema(), before);
}

TEST_F(BitchatTablesTest, PruningDeletesOnlyTheAccountsMediaWhoseOwningRowIsGone) {
    auto service = openService();
    auto& database = service->database();
    // The medium's row carries a nickname unlike its author, au, and the media below name the
    // author as their peer.
    database.execute(
        "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, recorded_at, "
        "message_type) VALUES ('a', 'p', 'pub', 'au', 'changed nickname', '', 1, 2), "
        "('a', 'p', 'ptext', 'au', '', 'text', 1, 0)");
    database.execute(
        "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, recorded_at, "
        "queued_at, attempts, state, message_type) VALUES ('a', 'p', 'peer', 'priv', 1, '', 1, 1, 0, 0, 1), "
        "('a', 'p', 'peer', 'texted', 0, 'x', 1, 1, 0, 2, 0)");
    // The name doubles as the stored file_name by which the row is found after pruning, so each
    // name must be unique. The last field is the expected outcome.
    struct Media {
        const char* name;
        const char* account;
        const char* persona;
        int scope;
        const char* peer;
        const char* id;
        int outgoing;
        int kind;
        bool stays;
    };
    // A medium stays when a message row agrees in account, persona, peer or author, id and kind,
    // and for private ones also in direction. The fourth case has its row, ptext, but that row has
    // type 0 and the medium kind 2, so it goes. The last two have no row at all and stay: one
    // belongs to account b, the other has kind 0.
    const std::vector<Media> media{
        {"owned public", "a", "p", 0, "au", "pub", 0, 2, true},
        {"public of another author", "a", "p", 0, "other", "pub", 0, 2, false},
        {"public of another persona", "a", "q", 0, "au", "pub", 0, 2, false},
        {"an image under a public text row", "a", "p", 0, "au", "ptext", 0, 2, false},
        {"owned private", "a", "p", 1, "peer", "priv", 1, 1, true},
        {"private of the other direction", "a", "p", 1, "peer", "priv", 0, 1, false},
        {"voice under a text row", "a", "p", 1, "peer", "texted", 0, 1, false},
        {"another account's orphan", "b", "p", 1, "peer", "none", 1, 2, true},
        {"a kind that is no medium", "a", "p", 1, "peer", "none", 1, 0, true},
    };
    for (std::size_t i = 0; i < media.size(); ++i) {
        const auto& item = media[i];
        database
            .prepare(
                "INSERT INTO bitchat_media (account, persona, scope, peer, message_id, outgoing, kind, file_name, "
                "byte_length, digest, sample_rate, samples, duration_us, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                "?8, 1, 'd', 0, 0, 0, x'00')")
            .bindAll(std::string(item.account), std::string(item.persona), item.scope, std::string(item.peer),
                     std::string(item.id), item.outgoing, item.kind, std::string(item.name))
            .run();
    }
    {
        // The deletions run in the caller's transaction and are committed before the counts below
        // are read.
        SqlTransaction transaction(database);
        BitchatTables::pruneMedia(transaction, "a");
        transaction.commit();
    }
    for (const auto& item : media) {
        SCOPED_TRACE(item.name);
        auto statement = database.prepare("SELECT count(*) FROM bitchat_media WHERE file_name = ?1");
        statement.bind(1, std::string(item.name));
        statement.step();
        EXPECT_EQ(statement.integer(0), item.stays ? 1 : 0);
    }
}

}  // namespace
}  // namespace ulvox

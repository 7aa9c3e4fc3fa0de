// Opening the encrypted history database: the schema at version 34 on a new
// file, the refusal of missing and wrong keys, single opening and retry, the
// opening on the storage worker while the event loop keeps turning, and
// the upgrade of databases that the tests build at older schema versions.
#include "ulvoxen_app/storage/history/database_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoroTask>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <semaphore>
#include <set>
#include <thread>

#include "ulvoxen_app/storage/testing/older_histories.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"
#include "ulvox_async/cancellation.h"

namespace ulvox {
namespace {

// Returns a set, so the callers compare names without regard to creation order. The LIKE filter
// drops the objects that SQLite makes for itself, such as sqlite_sequence for an AUTOINCREMENT key
// and the automatic indexes behind UNIQUE columns, which would otherwise turn up beside the
// declared ones.
std::set<std::string> schemaNames(SqlDatabase& database, const char* type) {
    auto statement = database.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    statement.bind(1, type);
    std::set<std::string> names;
    while (statement.step()) names.insert(statement.text(0));
    return names;
}

// Reads the first column of the first row as text, so a count comes back as a string such as
// "600". The two markers keep a missing row and a NULL apart from an empty text, which several
// upgrade tests expect as a real value.
std::string scalarText(SqlDatabase& database, const std::string& sql) {
    auto statement = database.prepare(sql);
    if (!statement.step()) return "<no row>";
    return statement.isNull(0) ? "<null>" : statement.text(0);
}

// The order matters here: a new file and a table rebuilt from before version 14 are compared with
// this list as a sequence. Tables that gain columns through an upgrade are compared as sets, since
// added columns land at the end.
const std::vector<std::string> kMessageColumns{
    "id",          "sent",          "toDeviceId",         "toDisplayName",    "fromDeviceId", "fromDisplayName",
    "message",     "replyTo",       "translationRequest", "privateReactions", "contactCard",  "encryptedMessage",
    "messageHash", "dateTime",      "isDelivered",        "isRead",           "retryCount",   "historyOnly",
    "status",      "uniqueId",      "deliveredAt",        "readAt",           "createdAt",    "updatedAt",
    "messageType", "fileName",      "filePath",           "fileSize",         "fileHash",     "ptt",
    "pttPlayed",   "filePayloadId", "conversationId",     "location",         "arrival",      "sos",
    "express",     "sosUpdateRef",  "sosUpdateStatus",    "sosFinalStatus",   "sosFinalAt",   "groupData"};

class HistoryDatabaseTest : public test::StorageTest {
protected:
    // Builds the test database at an older version from raw statements.
    void buildAtVersion(std::int64_t version, std::initializer_list<const char*> statements) {
        // The raw connection is local to this method, so it is out of scope before the test opens
        // the same file through the service.
        auto database = openRaw();
        for (const char* statement : statements) database->execute(statement);
        // A SQLite file starts with user version 0, so without this stamp the opening would meet
        // version 0 rather than the version the test names. It comes after the statements, which
        // run in the order given.
        database->setUserVersion(version);
    }

    // The message table as it stood from version 14 until the later columns came.
    static constexpr const char* kVersion14Messages =
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER NOT NULL, "
        "toDeviceId TEXT NOT NULL, toDisplayName TEXT NOT NULL, fromDeviceId TEXT NOT NULL, "
        "fromDisplayName TEXT NOT NULL, message TEXT, encryptedMessage TEXT, messageHash TEXT, "
        "dateTime TEXT NOT NULL, isDelivered INTEGER DEFAULT 0, isRead INTEGER DEFAULT 0, "
        "retryCount INTEGER DEFAULT 0, status TEXT DEFAULT 'pending', uniqueId TEXT NOT NULL, deliveredAt TEXT, "
        "readAt TEXT, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL, messageType TEXT, fileName TEXT, "
        "filePath TEXT, fileSize INTEGER, filePayloadId INTEGER)";
    // Five columns fewer than the current table: last_known_endpoint_name, auth_token,
    // is_incoming, created_at and updated_at have to be added by the upgrade.
    static constexpr const char* kOldConnections =
        "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id TEXT UNIQUE NOT NULL, "
        "device_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, shared_key TEXT)";

    std::vector<std::string> messageColumnsAfterOpening() {
        auto service = openService();
        return service->database().columnNames("messages");
    }
};

TEST_F(HistoryDatabaseTest, NewFileGetsTheWholeSchemaAtVersion34) {
    auto service = openService();
    auto& database = service->database();
    EXPECT_EQ(database.userVersion(), 34);
    // Comparing the whole set catches a table too many as well as a missing one. A table added to
    // the schema has to be added here too.
    EXPECT_EQ(schemaNames(database, "table"),
              (std::set<std::string>{"messages", "bitchat_peers", "bitchat_public_messages", "bitchat_private_messages",
                                     "bitchat_media", "attachments", "group_attachment_bytes", "mesh_queue",
                                     "feature_records", "incoming_files", "incoming_chunks", "area_voice_cache",
                                     "connections", "device_info"}));
    EXPECT_EQ(
        schemaNames(database, "index"),
        (std::set<std::string>{
            "idx_messages_chat", "idx_messages_datetime", "idx_messages_unique_id", "idx_messages_sos_update",
            "idx_messages_incoming_sos", "idx_messages_undelivered", "idx_messages_queued", "idx_messages_received",
            "idx_messages_file_path", "idx_messages_private_recent", "idx_messages_private_unread",
            "idx_messages_group_posts", "idx_bitchat_public_history", "idx_bitchat_private_history",
            "idx_bitchat_private_outbox", "idx_connections_device_id", "idx_connections_endpoint_id"}));
    // Compared as a vector, so a column in another place fails the test even when the names agree.
    EXPECT_EQ(database.columnNames("messages"), kMessageColumns);
    EXPECT_EQ(database.columnNames("connections"),
              (std::vector<std::string>{"id", "endpoint_id", "device_id", "endpoint_name", "last_known_endpoint_name",
                                        "auth_token", "shared_key", "is_incoming", "created_at", "updated_at"}));
    // The name check above can't see an index's columns or its WHERE clause. Comparing the stored
    // SQL text pins both, down to the spacing.
    EXPECT_EQ(scalarText(database, "SELECT sql FROM sqlite_master WHERE name = 'idx_messages_incoming_sos'"),
              "CREATE INDEX idx_messages_incoming_sos ON messages (toDeviceId, isRead, id DESC) "
              "WHERE sos = 1 AND sent = 0 AND conversationId IS NULL");
    // Creating again over the full schema changes nothing.
    EXPECT_NO_THROW(HistorySchema::createTables(database));
}

// The file claims version 34 but holds one foreign table. Creation would add the history's tables
// beside it, so finding marker alone shows that the version number decides, not the content of the
// file.
TEST_F(HistoryDatabaseTest, CurrentVersionRunsNeitherCreationNorUpgrade) {
    buildAtVersion(34, {"CREATE TABLE marker (id INTEGER)"});
    auto service = openService();
    EXPECT_EQ(schemaNames(service->database(), "table"), (std::set<std::string>{"marker"}));
}

// A history written at this version before the lookup indexes existed gets
// them at its next opening, its rows untouched, and the lookups read through
// them rather than scanning every message. The contact's queue count reads
// its own index alone and counts what the table holds: every queued status,
// and none of the refused, delivered, history-only or group rows beside them.
TEST_F(HistoryDatabaseTest, AHistoryAtThisVersionGainsTheLookupIndexes) {
    constexpr const char* kLookupIndexNames[] = {"idx_messages_undelivered",    "idx_messages_queued",
                                                 "idx_messages_received",       "idx_messages_file_path",
                                                 "idx_messages_private_recent", "idx_messages_private_unread",
                                                 "idx_messages_group_posts"};
    {
        // The inner scope ends this service before the second opening, so the indexes have to come
        // back from a fresh opening of the file.
        auto service = openService();
        auto& database = service->database();
        // Dropping an index leaves the user version at 34, so the next opening can't tell from the
        // version that anything is missing.
        for (const char* index : kLookupIndexNames) database.execute(std::string("DROP INDEX ") + index);
        database.execute(
            "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
            "dateTime, uniqueId, createdAt, updatedAt, status) VALUES (1, 'peer', 'P', 'me', 'M', 'hello', "
            "'2026-01-01T00:00:00.000Z', 'u1', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', 'sent')");
        // A null conversationId stands for a private message and is stored as NULL; a text marks a
        // group row.
        struct Row {
            const char* status;
            int isDelivered;
            int historyOnly;
            const char* conversationId;
            const char* toDeviceId;
        };
        // Apart from pending and relayed, each row misses the count for peer by its status, its
        // delivered flag, its history-only flag, its conversation or its recipient. The sent row
        // has a queued status and drops out by isDelivered alone. With u1 from above the count is
        // 3.
        const Row rows[] = {
            {"pending", 0, 0, nullptr, "peer"},  {"relayed", 0, 0, nullptr, "peer"},
            {"failed", 0, 0, nullptr, "peer"},   {"failed", 0, 0, nullptr, "peer"},
            {"delivered", 1, 0, nullptr, "peer"}, {"sent", 1, 0, nullptr, "peer"},
            {"pending", 0, 1, nullptr, "peer"},  {"pending", 0, 0, "group", "peer"},
            {"pending", 0, 0, nullptr, "other"}, {"read", 1, 0, nullptr, "peer"},
        };
        // Starts at 2 because u1 is taken; the ten rows become u2 to u11 and keep the unique index
        // satisfied.
        int number = 2;
        for (const Row& row : rows) {
            auto insert = database.prepare(
                "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
                "dateTime, uniqueId, createdAt, updatedAt, status, isDelivered, historyOnly, conversationId) "
                "VALUES (1, ?1, 'P', 'me', 'M', 'text', '2026-01-01T00:00:00.000Z', ?2, "
                "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?3, ?4, ?5, ?6)");
            // Fills parameters 1 to 5; the sixth is left for the conditional bind below.
            insert.bindAll(std::string(row.toDeviceId), "u" + std::to_string(number++), std::string(row.status),
                           std::int64_t{row.isDelivered}, std::int64_t{row.historyOnly});
            // SQLite reads an unbound parameter as NULL, so skipping the bind is what makes the
            // row private.
            if (row.conversationId) insert.bind(6, std::string(row.conversationId));
            insert.run();
        }
    }
    auto service = openService();
    auto& database = service->database();
    EXPECT_EQ(database.userVersion(), 34);
    // Read after the second opening, so the names found here were put back by it.
    const auto indexes = schemaNames(database, "index");
    for (const char* index : kLookupIndexNames) EXPECT_TRUE(indexes.contains(index)) << index;
    EXPECT_EQ(scalarText(database, "SELECT message FROM messages WHERE uniqueId = 'u1'"), "hello");
    // u1 (sent), pending and relayed.
    EXPECT_EQ(MessageRows::queuedMessageCountInJob(database, "me", "peer"), 3);
    // NOT INDEXED forbids SQLite to use an index, so this count comes from the table itself. An
    // index that missed rows or kept stale ones would make the two results differ.
    EXPECT_EQ(scalarText(database,
                         "SELECT count(*) FROM messages NOT INDEXED WHERE conversationId IS NULL AND historyOnly = 0 "
                         "AND fromDeviceId = 'me' AND toDeviceId = 'peer' AND isDelivered = 0 "
                         "AND status IN ('pending', 'sent', 'relayed')"),
              "3");
    // One pending row goes to other, which shows that the count separates recipients.
    EXPECT_EQ(MessageRows::queuedMessageCountInJob(database, "me", "other"), 1);
    // The second field is a fragment searched for in the plan text, not just a name. With
    // "COVERING INDEX" in front it also demands that the query be answered from the index without
    // visiting the table.
    struct Lookup {
        const char* sql;
        const char* index;
    };
    const Lookup lookups[] = {
        {"SELECT * FROM messages WHERE conversationId IS NULL AND historyOnly = 0 AND fromDeviceId = 'me' "
         "AND isDelivered = 0 AND messageType IS NOT 'file' AND status IN ('pending', 'sent', 'relayed') "
         "ORDER BY createdAt ASC, id ASC LIMIT 256",
         "idx_messages_undelivered"},
        {"SELECT count(*) FROM messages WHERE conversationId IS NULL AND historyOnly = 0 AND fromDeviceId = 'me' "
         "AND toDeviceId = 'peer' AND isDelivered = 0 AND status IN ('pending', 'sent', 'relayed')",
         "COVERING INDEX idx_messages_queued"},
        {"SELECT createdAt FROM messages WHERE sent = 0 AND fromDeviceId = 'peer' "
         "ORDER BY createdAt DESC, id DESC LIMIT 1",
         "idx_messages_received"},
        {"SELECT DISTINCT filePath FROM messages WHERE filePath IS NOT NULL AND filePath != ''",
         "idx_messages_file_path"},
    };
    for (const Lookup& lookup : lookups) {
        // EXPLAIN QUERY PLAN describes the access path without running the query. Column 3 holds
        // the readable detail of a step, and the steps are joined because a query may have
        // several.
        auto plan = database.prepare(std::string("EXPLAIN QUERY PLAN ") + lookup.sql);
        std::string steps;
        while (plan.step()) steps += plan.text(3) + "; ";
        EXPECT_NE(steps.find(lookup.index), std::string::npos) << lookup.sql << "\n" << steps;
    }
    // The conversation list reads the message table only through an index
    // (a seek per partner), never a scan of it, whether it reads every
    // partner or some, with hidden content or without.
    struct ListRead {
        std::size_t hiddenIds;
        std::size_t hiddenSenders;
        std::size_t partners;
    };
    // The query text depends on the three counts and not on the ids, so it can be planned without
    // binding values. The four cases are nothing hidden for every partner, two ids and one sender
    // hidden, one partner alone, and hidden content together with three partners.
    for (const ListRead& read : {ListRead{0, 0, 0}, ListRead{2, 1, 0}, ListRead{0, 0, 1}, ListRead{1, 1, 3}}) {
        const std::string sql = ConversationPartners::partnersQuery(read.hiddenIds, read.hiddenSenders, read.partners);
        auto plan = database.prepare("EXPLAIN QUERY PLAN " + sql);
        std::string steps;
        while (plan.step()) steps += plan.text(3) + "; ";
        EXPECT_EQ(steps.find("SCAN messages"), std::string::npos) << steps;
        // A plan shows a table under its alias when the query gives it one, so searching for the
        // table's own name isn't enough to find a scan.
        EXPECT_EQ(steps.find("SCAN shown"), std::string::npos) << steps;
        // The conversation index holds the group rows too: stepping through
        // it would visit each of them.
        EXPECT_EQ(steps.find("idx_messages_chat"), std::string::npos) << steps;
        // Ruling out scans doesn't say which path was taken, so the two expected indexes are asked
        // for by name.
        EXPECT_NE(steps.find("idx_messages_private_recent"), std::string::npos) << steps;
        EXPECT_NE(steps.find("idx_messages_private_unread"), std::string::npos) << steps;
    }
}

TEST_F(HistoryDatabaseTest, TheFileIsEncryptedAndUnreadableWithoutTheKey) {
    {
        // The service goes out of scope before the file is read as plain bytes, so the probe's
        // table and row are written and closed by then.
        auto service = openService();
        service->database().execute("CREATE TABLE secret_probe (value TEXT)");
        service->database().prepare("INSERT INTO secret_probe VALUES ('plainly visible words')").run();
    }
    // Binary mode keeps the bytes as they are on disk, without translation of line ends.
    std::ifstream file(databasePath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Guards the searches below: an empty or tiny file would hold none of the texts and pass them
    // without proving anything.
    EXPECT_GT(bytes.size(), 4096u);
    // An unencrypted SQLite file begins with this text. SQLCipher stores its salt in that place,
    // so the header must not be found.
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(bytes.find("plainly visible words"), std::string::npos);
    // SQLite keeps the schema as SQL text inside the file, so the table definitions have to be
    // unreadable as well as the rows.
    EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);

    // Without a key: the service's opening fails on its first read.
    HistoryDatabaseOptions unkeyed;
    // Just the path is set and no configure step, so nothing keys the connection and the error
    // comes from the first statement of the opening.
    unkeyed.path = databasePath();
    DatabaseService withoutKey(unkeyed);
    // The text is nested from the outside in: the opening, then the transaction, then the
    // statement that SQLite refused. Each layer puts its own prefix in front.
    test::expectTaskError<DatabaseException>(
        withoutKey.open(),
        "DatabaseException: Failed to initialize database: DatabaseException: Failed to begin transaction: Failed to "
        "run statement: file is not a database");
    // A wrong key fails in the configure step.
    auto wrongKey = createService(7);
    // No transaction appears in this text, unlike the one above: the wrong key is noticed while
    // the connection is configured, before the opening starts its transaction.
    test::expectTaskError<DatabaseException>(
        wrongKey->open(), "DatabaseException: Failed to initialize database: EncryptedHistoryUnavailable");
}

TEST_F(HistoryDatabaseTest, ConfigureChecksThePinnedCipherBuild) {
    auto database = openRaw();
    auto version = database->prepare("PRAGMA cipher_version");
    ASSERT_TRUE(version.step());
    EXPECT_EQ(version.text(0), kPinnedCipherVersion);
    // The key length is checked while the configure step is being made; the call gets no
    // connection and still fails.
    test::expectError<ArgumentError>([] { configureEncryptedHistory(SecretBytes(Bytes(31))); }, "Invalid history key");
}

TEST_F(HistoryDatabaseTest, ConfigureRefusesAnotherCipherBuildBeforeKeying) {
    // The answer replaces what the cipher library reports as its version, which lets one build act
    // as several. The case with a trailing space shows that the comparison is exact, and the empty
    // one that no answer counts as a refusal.
    struct Case {
        const char* answer;
        bool refused;
    };
    // An encrypted file that only a keyed connection reads.
    openService().reset();
    // The pinned answer comes first: it shows that the same file and key
    // configure cleanly, so each refusal below comes from the answer alone.
    for (const Case& c : std::array<Case, 5>{{
             {"4.14.0 community", false},
             {"4.13.0 community", true},
             {"4.14.0 commercial", true},
             {"4.14.0 community ", true},
             {"", true},
         }}) {
        // The quotes make the trailing space and the empty answer visible in a failure message.
        SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
        // A new connection for each case, so the key given in the accepted case can't make the
        // file readable in a later one.
        auto connection = SqlDatabase::open(databasePath());
        // The second argument stands in for the version query. It captures the case by reference,
        // which holds because the configure step is used within the same pass of the loop.
        const auto configure =
            configureEncryptedHistory(test::historyKey(), [&c](SqlDatabase&) { return std::string(c.answer); });
        if (c.refused) {
            // The type matters as well as the text: a direct call throws this error itself, while
            // the service wraps it in a DatabaseException.
            test::expectError<EncryptedHistoryUnavailable>([&] { configure(*connection); },
                                                           "EncryptedHistoryUnavailable");
            // Refused before the key reached the connection: the file stays unreadable.
            EXPECT_THROW(connection->userVersion(), DatabaseException);
        } else {
            EXPECT_NO_THROW(configure(*connection));
            // Reading the version needs the decrypted first page, so 34 shows that the key was
            // really applied.
            EXPECT_EQ(connection->userVersion(), 34);
        }
    }
}

// Opening and keying count as one mutation: after it the sequence stands at 2 and nothing is
// pending. The blocked opening test below sees one pending mutation while the same work still
// runs.
TEST_F(HistoryDatabaseTest, KeyingRunsAsOneMessageMutation) {
    auto service = openService();
    EXPECT_EQ(service->mutationSequence(), 2);
    EXPECT_EQ(service->pendingMutations(), 0);
}

TEST_F(HistoryDatabaseTest, FailedOpeningIsForgottenAndTheNextCallOpensAgain) {
    // Declared before the service, so the factory's reference to it stays valid for the service's
    // whole life.
    int calls = 0;
    auto options = encryptedHistoryOptions(databasePath(), test::historyKey());
    // Throws on the first call and opens normally afterwards, so a second success can come only
    // from a second call of the factory.
    options.factory = [&calls](const std::string& path) {
        if (++calls == 1) throw DatabaseException("disk unavailable");
        return SqlDatabase::open(path);
    };
    DatabaseService service(std::move(options), m_clock.function());
    test::expectTaskError<DatabaseException>(
        service.open(), "DatabaseException: Failed to initialize database: DatabaseException: disk unavailable");
    // The failed attempt must leave the service neither open nor closed: the next call of
    // database() reports that it isn't open, and open() may be tried again.
    EXPECT_FALSE(service.isOpen());
    // The synchronous API never opens the database itself.
    test::expectError<StateError>([&] { service.database(); }, DatabaseService::kDatabaseNotOpen);
    test::runTask(service.open());
    SqlDatabase& opened = service.database();
    // Opening an open service gives back the same database: the address below is unchanged, and
    // the factory's count stays at 2, one failure and one success.
    test::runTask(service.open());
    EXPECT_EQ(&service.database(), &opened);
    EXPECT_EQ(calls, 2);
}

// Closing is final, unlike a failed opening: a later open() is refused instead of being tried
// again.
TEST_F(HistoryDatabaseTest, ClosedServiceRefusesForEver) {
    auto service = openService();
    service->database();
    service->close();
    // The second close changes nothing. The revision and the generation below are both 1, where a
    // repeated effect would leave 2.
    service->close();
    EXPECT_EQ(service->bitchatHistoryRevision(), 1);
    EXPECT_EQ(service->bitchatHistoryGeneration(), 1);
    test::expectError<StateError>([&] { service->database(); }, "Database service is closed");
    // The refusal arrives through the task, while database() above throws straight from the call.
    test::expectTaskError<StateError>(service->open(), "Database service is closed");
    // Waiting on a service that is already closed finishes without an error.
    test::runTask(service->closeAndWait());
}

// --- Opening on the storage worker ----------------------------------------

// A history whose opening blocks on the worker until the test lets it go.
class BlockedOpeningTest : public HistoryDatabaseTest {
protected:
    // The factory runs on the storage worker, so waiting inside it holds the worker and leaves the
    // test's thread free. A test that uses it has to count m_release down, or the opening and the
    // service's destruction wait for ever.
    std::unique_ptr<DatabaseService> blockedService() {
        auto options = encryptedHistoryOptions(databasePath(), test::historyKey());
        options.factory = [this](const std::string& path) {
            ++m_calls;
            // Signals before waiting. The other way round the test would wait for a start that is
            // announced only after the release it has yet to give.
            m_started.release();
            m_release.wait();
            return SqlDatabase::open(path);
        };
        return std::make_unique<DatabaseService>(std::move(options), m_clock.function());
    }

    // Written on the worker and read on the test's thread, hence atomic.
    std::atomic<int> m_calls{0};
    // Tells the test that the worker has reached the factory. It holds at most one signal, which
    // fits one call of the factory per test.
    std::binary_semaphore m_started{0};
    // A single count_down opens the latch for good, so a waiter that comes late passes at once. It
    // must not be counted down twice, since a latch may not go below zero.
    std::latch m_release{1};
};

TEST_F(BlockedOpeningTest, TheLoopKeepsTurningWhileTheOpeningRuns) {
    // An older file makes the opening run the upgrade as well, so the final check of version 34
    // covers work done on the worker.
    buildAtVersion(19, {kVersion14Messages});
    auto service = blockedService();
    auto first = service->open();
    // Called while the first opening is still running. It must join that one, which the factory's
    // count of 1 confirms at the end.
    auto second = service->open();
    // Neither task has been awaited yet, so getting past this line shows that open() starts its
    // work when it is called.
    m_started.acquire();
    EXPECT_FALSE(service->isOpen());
    test::expectError<StateError>([&] { service->database(); }, DatabaseService::kDatabaseNotOpen);
    // Two callers, one opening, one pending mutation.
    EXPECT_EQ(service->pendingMutations(), 1);

    // Only a turning loop fires the timer, and only the timer ends the opening.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Compares with exactly 3 because the timer goes on firing while the tasks finish, and the
        // latch may be counted down just once.
        if (++ticks == 3) m_release.count_down();
    });
    // An interval of zero fires on each turn of the event loop. If awaiting the opening blocked
    // this thread, no tick would come and the test would hang.
    timer.start(0);
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(m_calls.load(), 1);
    EXPECT_EQ(service->pendingMutations(), 0);
    EXPECT_EQ(service->database().userVersion(), 34);
}

TEST_F(BlockedOpeningTest, ClosingDuringTheOpeningRefusesTheOpenedDatabase) {
    auto service = blockedService();
    auto opening = service->open();
    m_started.acquire();
    // Closes while the worker is still inside the factory. The call returns without waiting,
    // otherwise the release two lines down would not be reached.
    service->close();
    // Started before the release, so it has a running opening to wait for; it is awaited after the
    // opening's own result.
    auto closing = service->closeAndWait();
    m_release.count_down();
    // The factory does open a database after the close, but the caller gets the refusal and the
    // service doesn't become open with it.
    test::expectTaskError<StateError>(std::move(opening), "Database service is closed");
    test::runTask(std::move(closing));
    EXPECT_FALSE(service->isOpen());
    EXPECT_EQ(service->pendingMutations(), 0);
}

TEST_F(BlockedOpeningTest, DestroyingTheServiceDuringTheOpeningCancelsItsAwaiters) {
    auto service = blockedService();
    auto opening = service->open();
    m_started.acquire();
    // The destructor waits for the running opening, whenever the release comes.
    std::thread releaser([this] { m_release.count_down(); });
    service.reset();
    releaser.join();
    // The task outlives its service. It ends with a cancellation instead of staying unfinished or
    // touching the destroyed object.
    test::expectTaskError<OperationCancelled>(std::move(opening), OperationCancelled::kMessage);
}

TEST_F(HistoryDatabaseTest, TheHistoryIsBusyWhileAJobOfItsConnectionRuns) {
    auto service = openService();
    std::latch release(1);
    // Keeps the connection occupied until the latch opens, then returns a value that shows the job
    // ran to its end.
    auto job = [&release](SqlDatabase& database) {
        release.wait();
        return database.userVersion();
    };
    auto running = service->connection().run(job);
    // Nothing here waits for the job to begin, so the refusal has to hold from the moment run()
    // was called. The direct access fails at once rather than waiting for the worker.
    test::expectError<StateError>([&] { service->database(); }, kStorageConnectionBusy);
    release.count_down();
    EXPECT_EQ(test::runTask(std::move(running)), 34);
    // The busy state ends with the job, and direct access works again.
    EXPECT_EQ(service->database().userVersion(), 34);
}

// What the history connection committed, and whether its commits are refused.
struct BatchCommits {
    // The hook changes this on the worker while the test reads and resets it on its own thread, so
    // both fields are atomic.
    std::atomic<int> count{0};
    std::atomic<bool> refuse{false};
};

// SQLite calls a commit hook just before a commit takes effect; a result other than zero turns the
// commit into a rollback. The counter therefore also counts commits that are then refused.
int countBatchCommit(void* context) {
    auto& commits = *static_cast<BatchCommits*>(context);
    ++commits.count;
    return commits.refuse.load() ? 1 : 0;
}

// Builds an outgoing private message in the pending state. The time is fixed and the text follows
// from the identifier, so the messages of a batch differ by their identifier alone.
Message batchText(const std::string& uniqueId) {
    Message draft;
    draft.sent = true;
    draft.fromDeviceId = "me";
    draft.toDeviceId = "peer";
    draft.message = "text " + uniqueId;
    draft.uniqueId = uniqueId;
    draft.status = MessageStatus::pending;
    draft.dateTime = MessageTime(std::chrono::microseconds(1'766'000'000'000'000));
    return Message::create(draft);
}

// The identifier is taken by value because the coroutine keeps its parameters after the caller's
// temporary is gone. The service is a reference and has to outlive the task.
QCoro::Task<void> insertBatchText(DatabaseService& service, std::string uniqueId, bool admitted) {
    // The admission check simply repeats the flag. With false the insert ends in
    // MessageAdmissionCancelled, which gives the tests a write that fails on its own without a
    // database error.
    AdmissionCheck canAdmit = [admitted] { return admitted; };
    auto inserting = MessageRows(service).insertMessage(batchText(uniqueId), std::move(canAdmit));
    co_await std::move(inserting);
}

// Uses a general job of the service instead of a row read; the batching test relies on that
// difference. The shared pointer keeps the result's place alive for as long as the coroutine may
// write to it.
QCoro::Task<void> countRows(DatabaseService& service, std::shared_ptr<std::int64_t> rows) {
    auto counting = service.run([](SqlDatabase& database) {
        auto count = database.prepare("SELECT count(*) FROM messages");
        return count.step() ? count.integer(0) : std::int64_t{-1};
    });
    *rows = co_await std::move(counting);
}

// The counterpart of countRows: it goes through the row reader of MessageRows, which may sit
// inside a batch of writes. A missing row is reported as "absent", so it can't be confused with a
// status name.
QCoro::Task<void> readStatus(DatabaseService& service, std::string uniqueId, std::shared_ptr<std::string> status) {
    auto reading = MessageRows(service).readMessageByUniqueId(std::move(uniqueId));
    const auto found = co_await std::move(reading);
    *status = found ? std::string(messageStatusName(found->status)) : std::string("absent");
}

// Awaits calls already started, each in turn: the error text of each, empty
// for one that returned.
QCoro::Task<std::vector<std::string>> batchOutcomes(std::vector<QCoro::Task<void>> calls) {
    std::vector<std::string> outcomes;
    for (auto& call : calls) {
        // The error is caught for each call, so one failure doesn't stop the awaiting of the rest
        // and the outcome at an index belongs to the call at that index.
        try {
            co_await call;
            outcomes.emplace_back();
        } catch (const std::exception& error) {
            outcomes.emplace_back(error.what());
        }
    }
    co_return outcomes;
}

// Writes that come while the worker is busy commit together, in call order:
// one refused on its own fails alone, a job called between two writes is
// not passed (a row read is), and a refused commit fails every write of its
// batch and keeps none of them.
TEST_F(HistoryDatabaseTest, WritesThatComeTogetherCommitOnceInCallOrder) {
    auto service = openService();
    BatchCommits commits;
    // A commit hook belongs to one connection, so it is installed by a job that receives the
    // service's own. SQLite keeps the bare pointer to commits, which must stay alive until the
    // hook is removed at the end of the test.
    test::runTask(service->run([&commits](SqlDatabase& database) {
        sqlite3_commit_hook(database.handle(), &countBatchCommit, &commits);
    }));
    // Holds the worker until every call below was made.
    const auto together = [&](const std::function<std::vector<QCoro::Task<void>>()>& calls) {
        std::promise<void> release;
        // This job occupies the worker until the promise is fulfilled, so the calls made meanwhile
        // pile up behind it.
        auto busy = service->run([held = release.get_future().share()](SqlDatabase&) { held.wait(); });
        // The calls start here, while the worker is still held. With the release first, the worker
        // could commit the first write alone and the commit counts would depend on timing.
        auto started = calls();
        release.set_value();
        test::runTask(std::move(busy));
        return test::runTask(batchOutcomes(std::move(started)));
    };
    // Awaits a fresh read after the batch is over, so it reports what was really stored.
    const auto status = [&](const std::string& uniqueId) {
        const auto found = test::runTask(MessageRows(*service).readMessageByUniqueId(uniqueId));
        return found ? std::string(messageStatusName(found->status)) : std::string("absent");
    };
    MessageRows rows(*service);

    const auto stored = together([&] {
        std::vector<QCoro::Task<void>> calls;
        calls.push_back(insertBatchText(*service, "a", true));
        // The update targets a row that the same batch has inserted but not yet committed, so it
        // works only if the calls run in order. The option that leaves the sync to the next commit
        // doesn't split the batch.
        calls.push_back(rows.updateMessageByUniqueId("a", MessageStatus::sent, {.leaveSyncToNextCommit = true}));
        // Refused by its admission check in the middle of the batch; the writes before and after
        // it must still be kept.
        calls.push_back(insertBatchText(*service, "b", false));
        calls.push_back(insertBatchText(*service, "c", true));
        calls.push_back(rows.updateMessageByUniqueId("c", MessageStatus::delivered));
        return calls;
    });
    // Five outcomes in call order, with the refused insert third. The others succeed, and the hook
    // saw a single commit for the four writes that remain.
    EXPECT_EQ(stored, (std::vector<std::string>{"", "", MessageAdmissionCancelled().what(), "", ""}));
    EXPECT_EQ(commits.count.load(), 1);
    EXPECT_EQ(status("a"), "sent");
    EXPECT_EQ(status("b"), "absent");
    EXPECT_EQ(status("c"), "delivered");

    // The counter runs on from the first batch, so it is set back before the next one is measured.
    commits.count = 0;
    const auto seen = std::make_shared<std::int64_t>(0);
    const auto apart = together([&] {
        std::vector<QCoro::Task<void>> calls;
        calls.push_back(insertBatchText(*service, "d", true));
        // A general job could read or write anything, so the writes before it are committed first
        // and the later ones wait for it.
        calls.push_back(countRows(*service, seen));
        calls.push_back(insertBatchText(*service, "e", true));
        return calls;
    });
    EXPECT_EQ(apart, std::vector<std::string>(3));
    // The count sees a, c and d. The insert of b was refused, and e was called after the job.
    EXPECT_EQ(*seen, 3);
    // One commit for d before the job and one for e after it.
    EXPECT_EQ(commits.count.load(), 2);

    // A row read queued between two writes keeps them together and sees
    // the first.
    commits.count = 0;
    const auto read = std::make_shared<std::string>();
    const auto around = together([&] {
        std::vector<QCoro::Task<void>> calls;
        calls.push_back(insertBatchText(*service, "r1", true));
        // The row read runs between the two inserts without ending the batch, so it finds r1
        // before it is committed.
        calls.push_back(readStatus(*service, "r1", read));
        calls.push_back(insertBatchText(*service, "r2", true));
        return calls;
    });
    EXPECT_EQ(around, std::vector<std::string>(3));
    EXPECT_EQ(*read, "pending");
    // Together with the status read above, this shows that r1, the read and r2 shared one batch.
    EXPECT_EQ(commits.count.load(), 1);

    // Set while no write is under way, so the refusal meets the batch below and nothing earlier.
    commits.refuse = true;
    const auto refused = together([&] {
        std::vector<QCoro::Task<void>> calls;
        calls.push_back(insertBatchText(*service, "f", true));
        // Changes a row stored by the first batch. It tests that a rollback restores older content
        // as well as removing new rows.
        calls.push_back(rows.updateMessageByUniqueId("a", MessageStatus::read));
        calls.push_back(insertBatchText(*service, "g", true));
        return calls;
    });
    // Lifted before the checks, so the later insert of h can commit.
    commits.refuse = false;
    // An assertion rather than an expectation, because the lines below index into the vector.
    ASSERT_EQ(refused.size(), 3u);
    // A failed insert names just the type of its cause, while a failed update carries the cause's
    // whole text.
    EXPECT_EQ(refused[0], "DatabaseException: Failed to insert message (DatabaseException)");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // SQLite's own words follow the prefix and are left open.
    EXPECT_EQ(refused[1].rfind("DatabaseException: Failed to update message by unique ID: DatabaseException: Failed to commit transaction", 0), 0u)
        << refused[1];
    EXPECT_EQ(refused[2], refused[0]);
    EXPECT_EQ(status("f"), "absent");
    // Back at the status from the first batch: the change to read was undone with the rest.
    EXPECT_EQ(status("a"), "sent");
    EXPECT_EQ(status("g"), "absent");
    // The next write starts a batch of its own.
    test::runTask(insertBatchText(*service, "h", true));
    EXPECT_EQ(status("h"), "pending");
    // The hook must go before the test ends. commits is declared after the service and so
    // destroyed first, and a later commit on this connection would reach a dead object through the
    // pointer.
    test::runTask(
        service->run([](SqlDatabase& database) { sqlite3_commit_hook(database.handle(), nullptr, nullptr); }));
}

TEST_F(HistoryDatabaseTest, BitchatErasuresRetireTheHistoryAndSettleEitherWay) {
    auto service = openService();
    // Starts as true so that a body that is never run fails the check below instead of passing it.
    bool settledInside = true;
    auto body = [&]() -> QCoro::Task<int> {
        // Looks at the counter from within, where the erasure that runs this body must already be
        // counted.
        settledInside = service->runningBitchatErasures() == 0;
        co_return 7;
    };
    // The body's own result is passed through to the caller.
    EXPECT_EQ(test::runTask(service->withBitchatHistoryErasure(body)), 7);
    EXPECT_FALSE(settledInside);
    EXPECT_EQ(service->runningBitchatErasures(), 0u);
    EXPECT_EQ(service->bitchatHistoryGeneration(), 1);
    // Raised as it started and as it ended.
    EXPECT_EQ(service->bitchatHistoryRevision(), 2);

    auto failing = []() -> QCoro::Task<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call directly instead of travelling through the
        // task.
        throw std::runtime_error("erasure failed");
        co_return;
    };
    test::expectTaskError<std::runtime_error>(service->withBitchatHistoryErasure(failing), "erasure failed");
    EXPECT_EQ(service->runningBitchatErasures(), 0u);
    // A failed erasure also raises the revision as it starts and as it ends, so 2 becomes 4 and no
    // erasure stays counted as running.
    EXPECT_EQ(service->bitchatHistoryRevision(), 4);
    // Would not finish if the failed erasure were still counted.
    test::runTask(service->bitchatHistorySettled());

    service->retireBitchatHistory();
    // One for each of the two erasures, the failed one included, and one for the explicit
    // retirement.
    EXPECT_EQ(service->bitchatHistoryGeneration(), 3);
    // A retirement is a single event, so the revision rises by one, from 4 to 5.
    EXPECT_EQ(service->bitchatHistoryRevision(), 5);
    // Returns the generation that was current before the call: 0, then 1, which leaves 2. The
    // public history has its own counter, apart from the one checked above.
    EXPECT_EQ(service->retirePublicHistory(), 0);
    EXPECT_EQ(service->retirePublicHistory(), 1);
    EXPECT_EQ(service->publicHistoryGeneration(), 2);

    service->close();
    // Closed: the generation still grows, the revision no longer.
    service->retireBitchatHistory();
    // Closing raised it from 3 to 4 and the retirement after it to 5. The revision went from 5 to
    // 6 with the close and stayed there.
    EXPECT_EQ(service->bitchatHistoryGeneration(), 5);
    EXPECT_EQ(service->bitchatHistoryRevision(), 6);
    auto plain = []() -> QCoro::Task<void> { co_return; };
    // The refusal comes through the task, and its wording differs from that of open() on a closed
    // service.
    test::expectTaskError<StateError>(service->withBitchatHistoryErasure(plain), "Database is closed");
}

TEST_F(HistoryDatabaseTest, IntegrityChecksAreCleanAfterWrites) {
    {
        auto service = openService();
        auto& database = service->database();
        // 200 frames of 500 bytes are 100,000 bytes of content, enough to spread over many pages,
        // so the checks below have more than the schema to read.
        for (int index = 0; index < 200; ++index) {
            database.prepare("INSERT INTO mesh_queue (id, frame) VALUES (?1, ?2)")
                .bindAll(std::to_string(index), std::string(500, 'x'))
                .run();
        }
    }
    // A second opening, so the pages are read back through a new service.
    auto service = openService();
    auto& database = service->database();
    auto cipherCheck = database.prepare("PRAGMA cipher_integrity_check");
    EXPECT_FALSE(cipherCheck.step()) << cipherCheck.text(0);
    EXPECT_EQ(scalarText(database, "PRAGMA integrity_check"), "ok");
}

// --- Upgrades from databases built at older versions ----------------------

TEST_F(HistoryDatabaseTest, Version13LegacyTableIsRebuilt) {
    // The four rows cover the gaps of the legacy table: a repeated identifier, an empty one and a
    // missing one, names that are empty or NULL, and a read flag that is NULL.
    buildAtVersion(
        13,
        {"CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, toId TEXT, fromId TEXT, toUsername TEXT, "
         "fromUsername TEXT, message TEXT, uniqueId TEXT, isRead INTEGER, legacyExtra TEXT)",
         "INSERT INTO messages (id, toId, fromId, toUsername, fromUsername, message, uniqueId, isRead) VALUES "
         "(3, 'peer', 'me', 'Pat', '', 'first', 'a', NULL), "
         "(7, 'peer', 'me', NULL, 'Me', 'second', 'a', 1), "
         "(9, '', 'me', '', NULL, 'third', '', 0), "
         "(11, 'peer', 'me', 'Pat', 'Me', 'fourth', NULL, 0)",
         kOldConnections,
         "INSERT INTO connections (endpoint_id, device_id, endpoint_name, shared_key) VALUES ('e', 'd', 'n', 's')"});
    auto service = openService();
    auto& database = service->database();
    EXPECT_EQ(database.userVersion(), 34);
    // The sequence matches exactly, so the table was rebuilt rather than extended, and legacyExtra
    // is gone.
    EXPECT_EQ(database.columnNames("messages"), kMessageColumns);
    auto rows = database.prepare(
        "SELECT id, uniqueId, toDeviceId, fromDeviceId, toDisplayName, fromDisplayName, status, messageType, dateTime, "
        "isRead, sent, createdAt FROM messages ORDER BY id");
    struct Expected {
        std::int64_t id;
        const char* uniqueId;
        const char* to;
        const char* toName;
        const char* fromName;
        std::int64_t isRead;
    };
    // The first holder of a keeps it; the second gets its row id appended and becomes a-legacy-7.
    // The empty and the NULL identifier have nothing to build on and become legacy-9 and
    // legacy-11. NULL names turn into empty text and the NULL read flag into 0.
    const Expected expected[] = {{3, "a", "peer", "Pat", "", 0},
                                 {7, "a-legacy-7", "peer", "", "Me", 1},
                                 {9, "legacy-9", "", "", "", 0},
                                 {11, "legacy-11", "peer", "Pat", "Me", 0}};
    for (const auto& row : expected) {
        ASSERT_TRUE(rows.step());
        EXPECT_EQ(rows.integer(0), row.id);
        EXPECT_EQ(rows.text(1), row.uniqueId);
        EXPECT_EQ(rows.text(2), row.to);
        EXPECT_EQ(rows.text(3), "me");
        EXPECT_EQ(rows.text(4), row.toName);
        EXPECT_EQ(rows.text(5), row.fromName);
        // From here on come values the legacy table had no column for, so they are fixed defaults,
        // the same in each row.
        EXPECT_EQ(rows.text(6), "pending");
        EXPECT_EQ(rows.text(7), "text");
        EXPECT_EQ(rows.text(8), "1970-01-01T00:00:00.000000Z");
        EXPECT_EQ(rows.integer(9), row.isRead);
        EXPECT_EQ(rows.integer(10), 0);
        EXPECT_EQ(rows.text(11), "");
    }
    // No fifth row: the rebuild neither doubled nor invented a message.
    EXPECT_FALSE(rows.step());
    // The stored key s is wiped by the upgrade, while the connection's row stays.
    EXPECT_EQ(scalarText(database, "SELECT shared_key FROM connections"), "<null>");
    EXPECT_EQ(database.columnNames("connections").size(), 10u);
    // The unique index could be built over the rebuilt identifiers.
    EXPECT_EQ(schemaNames(database, "index").count("idx_messages_unique_id"), 1u);
    // A rebuilt row reads as a message; the empty names become the record's defaults.
    const auto message = test::runTask(MessageRows(*service).readMessageByUniqueId("legacy-9"));
    ASSERT_TRUE(message);
    // The table holds an empty name for this row; the replacement text appears when the message is
    // read.
    EXPECT_EQ(message->fromDisplayName, "Unknown Sender");
    EXPECT_EQ(message->message, "third");
}

TEST_F(HistoryDatabaseTest, Version19NormalisesDateTimeAndCreatedAt) {
    // Fixes the local zone at one hour ahead of UTC in winter, because a time without a zone is
    // read as local time. Without this the expected values would depend on the machine.
    test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    buildAtVersion(19, {kVersion14Messages,
                        "INSERT INTO messages (id, sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                        "dateTime, uniqueId, createdAt, updatedAt) VALUES "
                        "(1, 1, 'p', 'P', 'm', 'M', '2024-01-02T03:04:05.678Z', 'u1', '2024-01-02 03:04:05', 'x'), "
                        "(2, 1, 'p', 'P', 'm', 'M', '2024-01-02T03:04:05.678000Z', 'u2', '', 'x'), "
                        "(3, 1, 'p', 'P', 'm', 'M', 'not a time', 'u3', '2024-01-02T03:04:05Z', 'x')"});
    auto service = openService();
    auto& database = service->database();
    // In row 1 the milliseconds are padded to microseconds, and 03:04:05 without a zone becomes
    // 02:04:05 UTC. Row 2 is already in the format and its empty createdAt stays empty. In row 3
    // the unreadable text is kept as it is, and a time without a fraction gains six zeros.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"2024-01-02T03:04:05.678000Z", "2024-01-02T02:04:05.000000Z"},
        {"2024-01-02T03:04:05.678000Z", ""},
        {"not a time", "2024-01-02T03:04:05.000000Z"}};
    auto rows = database.prepare("SELECT dateTime, createdAt, updatedAt FROM messages ORDER BY id");
    for (const auto& [dateTime, createdAt] : expected) {
        ASSERT_TRUE(rows.step());
        EXPECT_EQ(rows.text(0), dateTime);
        EXPECT_EQ(rows.text(1), createdAt);
        // updatedAt isn't part of this step, so even a value that is no time at all comes through
        // unchanged.
        EXPECT_EQ(rows.text(2), "x");
    }
    const auto columns = database.columnNames("messages");
    // Compared as sets, since the columns this table lacked were added after the existing ones.
    EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()),
              std::set<std::string>(kMessageColumns.begin(), kMessageColumns.end()));
}

TEST_F(HistoryDatabaseTest, Version20NormalisesOnlyCreatedAt) {
    buildAtVersion(20, {kVersion14Messages,
                        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                        "dateTime, uniqueId, createdAt, updatedAt) VALUES "
                        "(1, 'p', 'P', 'm', 'M', '2024-01-02T03:04:05.678Z', 'u1', '2024-01-02T03:04:05.678Z', 'x')"});
    auto service = openService();
    // Both columns start from the same text, so the result shows the boundary: from version 20
    // dateTime is left with its milliseconds, and createdAt still gets microseconds.
    EXPECT_EQ(scalarText(service->database(), "SELECT dateTime || '|' || createdAt FROM messages"),
              "2024-01-02T03:04:05.678Z|2024-01-02T03:04:05.678000Z");
}

TEST_F(HistoryDatabaseTest, NormalisationPagesThroughLargeHistories) {
    buildAtVersion(19, {kVersion14Messages});
    {
        auto database = openRaw();
        // One transaction for the 600 inserts, which saves a commit per row.
        SqlTransaction transaction(*database);
        for (int index = 0; index < 600; ++index) {
            database
                ->prepare(
                    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                    "dateTime, uniqueId, createdAt, updatedAt) VALUES (1, 'p', 'P', 'm', 'M', "
                    "'2024-01-02T03:04:05Z', ?1, '2024-01-02T03:04:05.5Z', '')")
                .bind(1, std::string("u").append(std::to_string(index)))
                .run();
        }
        // Has to come before the scope ends, so that the service opened next finds the rows
        // stored.
        transaction.commit();
    }
    auto service = openService();
    // Both columns are tested in one condition, so a row missed in either of them would bring the
    // count below 600.
    EXPECT_EQ(scalarText(service->database(),
                         "SELECT count(*) FROM messages WHERE dateTime = '2024-01-02T03:04:05.000000Z' "
                         "AND createdAt = '2024-01-02T03:04:05.500000Z'"),
              "600");
}

TEST_F(HistoryDatabaseTest, Version26MarksGroupIncomingFilesAndRepairsTables) {
    // The group message carries both groupData and a conversation, the private one neither, and
    // the file named orphan has no message at all. The public table lacks message_type, and there
    // is no private one yet.
    buildAtVersion(
        26,
        {kVersion14Messages, "ALTER TABLE messages ADD COLUMN groupData TEXT",
         "ALTER TABLE messages ADD COLUMN conversationId TEXT",
         "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, "
         "uniqueId, createdAt, updatedAt, groupData, conversationId) VALUES "
         "(0, 'm', 'M', 'g1', 'G', '2024-01-02T03:04:05.000000Z', 'group-file', '', '', '{}', 'group:x'), "
         "(0, 'm', 'M', 'p', 'P', '2024-01-02T03:04:05.000000Z', 'private-file', '', '', NULL, NULL)",
         "CREATE TABLE incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER NOT NULL, "
         "hash TEXT, updated TEXT NOT NULL)",
         "INSERT INTO incoming_files VALUES ('group-file', 'g1', 1, NULL, ''), ('private-file', 'p', 1, NULL, ''), "
         "('orphan', 'q', 1, NULL, '')",
         "CREATE TABLE bitchat_public_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
         "persona TEXT NOT NULL, message_id TEXT NOT NULL, author TEXT NOT NULL, nickname TEXT NOT NULL, "
         "body TEXT NOT NULL, recorded_at INTEGER NOT NULL)",
         "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, recorded_at) "
         "VALUES ('a', 'p', 'm', 'x', 'n', 'hello', 1)",
         kOldConnections,
         "INSERT INTO connections (endpoint_id, device_id, endpoint_name, shared_key) VALUES ('e', 'd', 'n', 's')"});
    auto service = openService();
    auto& database = service->database();
    // The file whose message belongs to a group gets domain 1; the private one and the orphan get
    // 0. The inner ORDER BY gives the joined text a fixed order.
    EXPECT_EQ(scalarText(database,
                         "SELECT group_concat(id || '=' || domain, ',') FROM "
                         "(SELECT id, domain FROM incoming_files ORDER BY id)"),
              "group-file=1,orphan=0,private-file=0");
    EXPECT_EQ(scalarText(database, "SELECT message_type FROM bitchat_public_messages"), "0");
    const auto privateColumns = database.columnNames("bitchat_private_messages");
    // The private table wasn't in the old file. Counting the column shows that the table was made
    // with it and that the repair didn't add it twice.
    EXPECT_EQ(std::count(privateColumns.begin(), privateColumns.end(), "message_type"), 1);
    // In SQL, joining NULL to a text gives NULL, so coalesce keeps the wiped key from swallowing
    // the other two values. The added created_at is empty and is_incoming is 0, hence null||0.
    EXPECT_EQ(scalarText(database,
                         "SELECT coalesce(shared_key, 'null') || '|' || created_at || '|' || "
                         "is_incoming FROM connections"),
              "null||0");
}

TEST_F(HistoryDatabaseTest, FailedUpgradeLeavesTheOldDatabaseUntouched) {
    // The trigger aborts each UPDATE on the table. The stored dateTime needs rewriting, so the
    // upgrade is sure to run into it after it has begun.
    buildAtVersion(19, {kVersion14Messages,
                        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                        "dateTime, uniqueId, createdAt, updatedAt) VALUES (1, 'p', 'P', 'm', 'M', "
                        "'2024-01-02T03:04:05Z', 'u', '', '')",
                        "CREATE TRIGGER refuse_updates BEFORE UPDATE ON messages BEGIN "
                        "SELECT RAISE(ABORT, 'updates refused'); END"});
    {
        auto service = createService();
        test::expectTaskError<DatabaseException>(service->open(),
                                                 "DatabaseException: Failed to initialize database: DatabaseException: "
                                                 "Failed to run statement: updates refused");
    }
    auto database = openRaw();
    // The version, the columns and the missing table together show that the whole opening was
    // rolled back, not just the statement that failed.
    EXPECT_EQ(database->userVersion(), 19);
    // 24 is the number of columns in the version 14 table, so no column added before the failure
    // has stayed.
    EXPECT_EQ(database->columnNames("messages").size(), 24u);
    // A table that doesn't exist yields no columns, so the empty list means that creation was
    // undone too.
    EXPECT_TRUE(database->columnNames("feature_records").empty());
}

// --- Histories as older builds wrote them ---------------------------------

// Columns an upgrade rewrites by design: message times into their format,
// legacy identifiers made unique, legacy device and user names moved to
// their columns, the domains of incoming files, stored connection keys.
bool rewrittenByUpgrade(const std::string& table, const std::string& column) {
    // The last four names exist in legacy tables alone; for later versions they simply match
    // nothing.
    static const std::set<std::string> messages{"dateTime", "createdAt", "uniqueId",
                                                "toId",     "fromId",    "toUsername", "fromUsername"};
    if (table == "messages") return messages.contains(column);
    if (table == "incoming_files") return column == "domain";
    return table == "connections" && column == "shared_key";
}

// The columns of each table that the upgrade keeps as they are.
std::map<std::string, std::vector<std::string>> keptColumns(
    const std::map<std::string, std::vector<std::string>>& tables) {
    std::map<std::string, std::vector<std::string>> kept;
    for (const auto& [table, columns] : tables) {
        // Makes the entry even when no column of the table is kept, so the result has the same
        // tables as the input.
        auto& names = kept[table];
        for (const auto& column : columns) {
            if (!rewrittenByUpgrade(table, column)) names.push_back(column);
        }
    }
    return kept;
}

class OlderHistoryTest : public HistoryDatabaseTest {
protected:
    void writeHistory(const test::OlderHistory& history) {
        // The tests write one history after another to the same path. Removing a file that isn't
        // there is no error, so the first pass needs no special case.
        std::filesystem::remove(databasePath());
        auto database = openRaw();
        test::writeOlderHistory(*database, history);
    }
};

TEST_F(OlderHistoryTest, EveryOlderHistoryKeepsEveryRowThroughTheUpgrade) {
    for (const auto& history : test::olderHistories()) {
        SCOPED_TRACE("version " + std::to_string(history.version) + ": " + history.description);
        writeHistory(history);
        std::map<std::string, std::vector<std::string>> kept;
        test::TableRows rowsBefore;
        std::map<std::string, std::int64_t> countsBefore;
        {
            auto database = openRaw();
            // Worked out from the older file's own columns, so columns that the upgrade adds are
            // left out of the comparison.
            kept = keptColumns(test::tableColumns(*database));
            rowsBefore = test::tableRows(*database, kept);
            countsBefore = test::rowCounts(*database);
        }
        auto service = openService();
        auto& database = service->database();
        EXPECT_EQ(database.userVersion(), 34);
        // Repaired columns come after the older ones; a rebuilt table is in order.
        const auto columns = database.columnNames("messages");
        // Below version 14 the table is rebuilt and even the order must match. Later tables are
        // extended, so the set comparison that follows is the one that applies to them.
        if (history.version < 14) EXPECT_EQ(columns, kMessageColumns);
        EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()),
                  std::set<std::string>(kMessageColumns.begin(), kMessageColumns.end()));
        const auto countsAfter = test::rowCounts(database);
        // Walks the tables of the older file; tables that the upgrade adds are not looked at.
        for (const auto& [table, count] : countsBefore) {
            SCOPED_TRACE(table);
            ASSERT_TRUE(countsAfter.contains(table));
            EXPECT_EQ(countsAfter.at(table), count);
        }
        // Every kept column of every row reads as it was written.
        EXPECT_EQ(test::tableRows(database, kept), rowsBefore);
        EXPECT_EQ(scalarText(database, "SELECT count(*) FROM connections WHERE shared_key IS NOT NULL"), "0");
        EXPECT_EQ(scalarText(database, "PRAGMA integrity_check"), "ok");
        // Every message reads back through the history's own reader.
        std::vector<std::string> uniqueIds;
        {
            auto ids = database.prepare("SELECT uniqueId FROM messages ORDER BY id");
            while (ids.step()) uniqueIds.push_back(ids.text(0));
        }
        // A set drops repeats, so equal sizes mean that no identifier occurs twice. Otherwise the
        // lookups below could find the same row again and hide an unreachable one.
        EXPECT_EQ(std::set<std::string>(uniqueIds.begin(), uniqueIds.end()).size(), uniqueIds.size());
        for (const auto& uniqueId : uniqueIds) {
            EXPECT_TRUE(test::runTask(MessageRows(*service).readMessageByUniqueId(uniqueId)).has_value()) << uniqueId;
        }
        // The next pass deletes this file and writes another in its place, so the connection has
        // to be closed first.
        test::runTask(service->closeAndWait());
    }
}

// A history whose identifiers cannot all be made unique is refused inside
// the opening transaction, so the older file stays as it was for a later
// build; one whose pages were damaged is refused as well.
TEST_F(OlderHistoryTest, ADamagedOlderHistoryIsRefusedWithTheHistorysOwnError) {
    for (const auto& history : test::olderHistories()) {
        SCOPED_TRACE("version " + std::to_string(history.version) + ": " + history.description);
        if (history.version == 1) continue;
        writeHistory(history);
        std::map<std::string, std::int64_t> countsBefore;
        {
            auto database = openRaw();
            // The legacy rebuild names the repeated identifier of row 2 so;
            // later tables hold the identifier twice.
            database->execute(history.version < 14
                                  ? "INSERT INTO messages (toId, fromId, message, uniqueId) VALUES "
                                    "('device-me', 'device-peer', 'clash', 'l-1-legacy-2')"
                                  : "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, "
                                    "fromDisplayName, dateTime, uniqueId, createdAt, updatedAt) VALUES "
                                    "(0, 'device-me', 'Me', 'device-peer', 'Pat', '2024-01-02T03:04:05.678Z', "
                                    "'u-1', '', '')");
            // Counted after the clashing row went in, so the comparison at the end expects that
            // row to be kept as well.
            countsBefore = test::rowCounts(*database);
        }
        {
            auto service = createService();
            // The clash shows up when the unique index over uniqueId is enforced while the tables
            // are being set up, still inside the opening transaction.
            test::expectTaskError<DatabaseException>(
                service->open(),
                "DatabaseException: Failed to initialize database: DatabaseException: Failed to create tables: "
                "DatabaseException: Failed to run statement: UNIQUE constraint failed: messages.uniqueId");
        }
        auto database = openRaw();
        // The stamp is written within the same transaction, so the refused file still reports its
        // own version and a later opening starts from the same point.
        EXPECT_EQ(database->userVersion(), history.version);
        EXPECT_EQ(test::rowCounts(*database), countsBefore);
    }
}

TEST_F(OlderHistoryTest, AnOlderHistoryWithADamagedPageIsRefused) {
    const auto& history = test::olderHistories().back();
    writeHistory(history);
    {
        // Opening for both reading and writing keeps the content; a stream opened for writing
        // alone would empty the file first.
        std::fstream file(databasePath(), std::ios::binary | std::ios::in | std::ios::out);
        // The middle of the second page: its authentication tag no longer
        // matches.
        file.seekp(4096 + 2048);
        const char damage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        file.write(damage, sizeof damage);
    }
    {
        auto service = createService();
        // The first page is intact, so the key is accepted and the transaction begins. The damage
        // is met when creation reads the second page, which is why the error names that step.
        test::expectTaskError<DatabaseException>(
            service->open(),
            "DatabaseException: Failed to initialize database: DatabaseException: Failed to create tables: "
            "DatabaseException: Failed to run statement: database disk image is malformed");
    }
    std::filesystem::remove(databasePath());
}

TEST_F(HistoryDatabaseTest, NewerVersionIsOpenedWithoutChangesAndRecordedAs34) {
    // A version above 34 with a table this code doesn't know. The opening adds nothing to it and
    // runs no upgrade, but it does write its own number, so the 40 is lost.
    buildAtVersion(40, {"CREATE TABLE future (id INTEGER)"});
    auto service = openService();
    EXPECT_EQ(service->database().userVersion(), 34);
    EXPECT_EQ(schemaNames(service->database(), "table"), (std::set<std::string>{"future"}));
}

}  // namespace
}  // namespace ulvox

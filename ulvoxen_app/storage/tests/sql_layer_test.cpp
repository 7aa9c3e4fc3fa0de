// The RAII SQL layer: statements bind values verbatim, transactions roll back
// unless committed (also when nested), named parameters refuse unknown
// names (in any order, on every lease of a text), a pooled statement keeps
// its plan whatever its LIMIT is bound to, rows are read by column name,
// and failures are DatabaseExceptions.
#include "ulvoxen_app/storage/sql/sql_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>

#include "test_support/test_helpers.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {
namespace {

class SqlLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_database = SqlDatabase::open((m_folder.path() / "plain.db").string());
        m_database->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    }

    std::int64_t count() {
        auto statement = m_database->prepare("SELECT count(*) FROM items");
        return statement.step() ? statement.integer(0) : -1;
    }

    test::TemporaryFolder m_folder;
    std::unique_ptr<SqlDatabase> m_database;
};

TEST_F(SqlLayerTest, BindsHostileTextAndBlobsVerbatim) {
    const std::string hostile = test::literalText("O'Brien \"; DROP TABLE items; --\0tail\xff");
    const Bytes blob{0, 1, 0, 255};
    auto insert = m_database->prepare("INSERT INTO items (name, data) VALUES (?1, ?2)");
    insert.bindAll(hostile, blob).run();
    auto select = m_database->prepare("SELECT name, data, length(CAST(name AS BLOB)) FROM items");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.text(0), hostile);
    EXPECT_EQ(select.blob(1), blob);
    EXPECT_EQ(select.integer(2), static_cast<std::int64_t>(hostile.size()));
    EXPECT_NE(hostile.find('\0'), std::string::npos);
}

TEST_F(SqlLayerTest, NamedParametersBindEveryUseAndRefuseUnknownNames) {
    auto insert = m_database->prepare("INSERT INTO items (id, name, data) VALUES (:id, :name, CAST(:name AS BLOB))");
    insert.bindNamed(":name", std::string("twice")).bindNamed(":id", 7).run();
    auto select = m_database->prepare("SELECT id, name, data FROM items");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.integer(0), 7);
    EXPECT_EQ(select.text(1), "twice");
    EXPECT_EQ(select.blob(2), toBytes("twice"));

    // A misspelt name, a name without its prefix and a positional statement all fail loudly.
    auto named = m_database->prepare("SELECT :name");
    test::expectError<DatabaseException>([&] { named.bindNamed(":nmae", 1); },
                                         "DatabaseException: Failed to bind parameter: no parameter named :nmae");
    test::expectError<DatabaseException>([&] { named.bindNamed("name", 1); },
                                         "DatabaseException: Failed to bind parameter: no parameter named name");
    auto positional = m_database->prepare("SELECT ?1");
    test::expectError<DatabaseException>([&] { positional.bindNamed(":1", 1); },
                                         "DatabaseException: Failed to bind parameter: no parameter named :1");
}

TEST_F(SqlLayerTest, EmptyTextBindsAsTextNotNull) {
    m_database->prepare("INSERT INTO items (name) VALUES (?1)").bind(1, std::string_view()).run();
    auto select = m_database->prepare("SELECT typeof(name) FROM items");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.text(0), "text");
}

TEST_F(SqlLayerTest, TransactionRollsBackUnlessCommitted) {
    {
        SqlTransaction transaction(*m_database);
        m_database->prepare("INSERT INTO items (name) VALUES ('a')").run();
    }
    EXPECT_EQ(count(), 0);
    {
        SqlTransaction transaction(*m_database);
        m_database->prepare("INSERT INTO items (name) VALUES ('a')").run();
        transaction.commit();
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(SqlLayerTest, NestedTransactionRollsBackOnlyItsOwnWork) {
    SqlTransaction outer(*m_database);
    m_database->prepare("INSERT INTO items (name) VALUES ('outer')").run();
    {
        SqlTransaction inner(*m_database);
        EXPECT_TRUE(inner.nested());
        m_database->prepare("INSERT INTO items (name) VALUES ('inner')").run();
    }
    outer.commit();
    EXPECT_EQ(count(), 1);
}

TEST_F(SqlLayerTest, FailuresAreDatabaseExceptionsNamingTheStep) {
    test::expectError<DatabaseException>([this] { m_database->prepare("SELECT * FROM missing"); },
                                         "DatabaseException: Failed to prepare statement: no such table: missing");
    m_database->execute("CREATE UNIQUE INDEX items_name ON items (name)");
    m_database->prepare("INSERT INTO items (name) VALUES ('a')").run();
    test::expectError<DatabaseException>(
        [this] { m_database->prepare("INSERT INTO items (name) VALUES ('a')").run(); },
        "DatabaseException: Failed to run statement: UNIQUE constraint failed: items.name");
}

TEST_F(SqlLayerTest, ReusesCachedStatementsWithFreshBindings) {
    for (int index = 0; index < 3; ++index) {
        m_database->prepare("INSERT INTO items (name) VALUES (?1)").bind(1, std::to_string(index)).run();
    }
    auto select = m_database->prepare("SELECT group_concat(name, ',') FROM items");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.text(0), "0,1,2");
}

TEST_F(SqlLayerTest, ColumnNamesOfMissingTableAreEmpty) {
    EXPECT_EQ(m_database->columnNames("items"), (std::vector<std::string>{"id", "name", "data"}));
    EXPECT_TRUE(m_database->columnNames("missing").empty());
    EXPECT_TRUE(m_database->columnNames("items; DROP TABLE items").empty());
}

TEST_F(SqlLayerTest, NamedParametersBindInAnyOrderOnEveryLeaseOfAText) {
    constexpr const char* kInsert = "INSERT INTO items (id, name, data) VALUES (:id, :name, :data)";
    for (int id = 1; id <= 3; ++id) {
        auto insert = m_database->prepare(kInsert);
        // Out of order, and the first bind repeated: each still lands on its own column.
        insert.bindNamed(":data", Bytes{static_cast<std::uint8_t>(id)})
            .bindNamed(":name", "item " + std::to_string(id))
            .bindNamed(":id", id)
            .bindNamed(":data", Bytes{static_cast<std::uint8_t>(id * 10)})
            .run();
    }
    auto select = m_database->prepare("SELECT id, name, data FROM items ORDER BY id");
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(select.step());
        const auto row = select.row();
        EXPECT_EQ(row.get("id").optionalInteger(), id);
        EXPECT_EQ(row.get("name").optionalText(), "item " + std::to_string(id));
        EXPECT_EQ(*row.get("data").blob(), Bytes{static_cast<std::uint8_t>(id * 10)});
        EXPECT_TRUE(row.get("missing").isNull());
        EXPECT_FALSE(row.contains(""));
    }
    auto pooled = m_database->prepare(kInsert);
    test::expectError<DatabaseException>([&] { pooled.bindNamed(":nmae", 1); },
                                         "DatabaseException: Failed to bind parameter: no parameter named :nmae");
}

TEST_F(SqlLayerTest, APooledStatementKeepsItsPlanWhateverItsLimitIsBoundTo) {
    for (int id = 1; id <= 20; ++id) m_database->prepare("INSERT INTO items (id) VALUES (?1)").bind(1, id).run();
    constexpr const char* kPage = "SELECT id FROM items ORDER BY id DESC LIMIT ?1";
    for (const int limit : {5, 7, 3, 20, 1}) {
        auto page = m_database->prepare(kPage);
        page.bind(1, limit);
        std::vector<std::int64_t> ids;
        while (page.step()) ids.push_back(page.integer(0));
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(ids.front(), 20);
    }
    // Had a bound LIMIT been a value the planner looks at, every new value
    // would have expired the statement and prepared it again.
    int reprepared = -1;
    for (sqlite3_stmt* statement = sqlite3_next_stmt(m_database->handle(), nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(m_database->handle(), statement)) {
        if (std::string_view(sqlite3_sql(statement)) == kPage) {
            reprepared = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
        }
    }
    EXPECT_EQ(reprepared, 0);
}

// The pool finds a text it looked up lately by where the caller keeps it:
// a buffer that holds another text of the same length by the next call
// must get that text's statement, not the one it held before.
TEST_F(SqlLayerTest, ABufferRewrittenWithAnotherTextGetsThatTextsStatement) {
    for (int id = 1; id <= 3; ++id) m_database->prepare("INSERT INTO items (id) VALUES (?1)").bind(1, id).run();
    std::string text = "SELECT min(id) FROM items";
    const auto read = [&] {
        auto statement = m_database->prepare(text);
        return statement.step() ? statement.integer(0) : -1;
    };
    // Twice each, so that every text has an idle statement in the pool.
    const struct {
        const char* text;
        std::int64_t expected;
    } cases[] = {{"SELECT min(id) FROM items", 1}, {"SELECT max(id) FROM items", 3},
                 {"SELECT min(id) FROM items", 1}, {"SELECT sum(id) FROM items", 6}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.text);
            const char* before = text.data();
            text.replace(0, text.size(), testCase.text);
            ASSERT_EQ(text.data(), before);
            EXPECT_EQ(read(), testCase.expected);
        }
    }
}

// Every lease of a text shares the column names the pool keeps for it; a
// table rebuilt with its columns in another order (as a migration does)
// must not leave rows read by the old names.
TEST_F(SqlLayerTest, RowsOfAPooledTextFollowItsColumnsAfterTheTableIsRebuilt) {
    constexpr const char* kAll = "SELECT * FROM pairs";
    m_database->execute("CREATE TABLE pairs (first TEXT, second TEXT)");
    m_database->execute("INSERT INTO pairs VALUES ('one', 'two')");
    const auto read = [&] {
        auto statement = m_database->prepare(kAll);
        if (!statement.step()) return std::pair<std::string, std::string>();
        const auto row = statement.row();
        return std::pair(*row.get("first").text(), *row.get("second").text());
    };
    const std::pair<std::string, std::string> expected("one", "two");
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(read(), expected);
    m_database->execute("CREATE TABLE pairs_next (second TEXT, first TEXT)");
    m_database->execute("INSERT INTO pairs_next (first, second) SELECT first, second FROM pairs");
    m_database->execute("DROP TABLE pairs");
    m_database->execute("ALTER TABLE pairs_next RENAME TO pairs");
    EXPECT_EQ(read(), expected);
}

}  // namespace
}  // namespace ulvox

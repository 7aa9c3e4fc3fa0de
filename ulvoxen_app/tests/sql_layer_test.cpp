// The RAII SQL layer: statements bind values verbatim, transactions roll back
// unless committed (also when nested), named parameters refuse unknown
// names, and failures are DatabaseExceptions.
#include "ulvoxen_app/service/storage/sql/sql_database.h"

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/service/errors/app_errors.h"
#include "ulvoxen_app/service/storage/sql/sql_transaction.h"

namespace ulvox {
namespace {

// Runs the SQL wrapper against a real database file, made anew with an empty items table before
// each test. Most tests write through prepared statements and read the result back with step() and
// the column getters, so they check what the database stored instead of what the wrapper was
// handed. The transaction tests rely on scope: a block's closing brace destroys the transaction,
// and count() then shows which rows survived. Errors are compared by type and exact text, so a
// changed wording breaks these tests too.
class SqlLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_database = SqlDatabase::open((m_folder.path() / "plain.db").string());
        m_database->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    }

    // An aggregate without GROUP BY yields exactly one row even for an empty table, so an empty
    // table gives 0 and -1 can only mean that step() produced no row.
    std::int64_t count() {
        auto statement = m_database->prepare("SELECT count(*) FROM items");
        return statement.step() ? statement.integer(0) : -1;
    }

    // Declared before the database on purpose of order: members are destroyed in reverse, so the
    // connection goes before the folder and its file are removed.
    test::TemporaryFolder m_folder;
    std::unique_ptr<SqlDatabase> m_database;
};

TEST_F(SqlLayerTest, BindsHostileTextAndBlobsVerbatim) {
    // The value mixes quotes, a comment marker, an embedded NUL and the byte 0xFF, which is not
    // valid UTF-8. literalText takes the length from the array; a string built from the bare
    // pointer would end at the NUL and lose "tail".
    const std::string hostile = test::literalText("O'Brien \"; DROP TABLE items; --\0tail\xff");
    const Bytes blob{0, 1, 0, 255};
    auto insert = m_database->prepare("INSERT INTO items (name, data) VALUES (?1, ?2)");
    insert.bindAll(hostile, blob).run();
    // The cast makes length() count bytes. On a TEXT value SQLite counts characters only up to the
    // first NUL, which would come out shorter than hostile.size().
    auto select = m_database->prepare("SELECT name, data, length(CAST(name AS BLOB)) FROM items");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.text(0), hostile);
    EXPECT_EQ(select.blob(1), blob);
    EXPECT_EQ(select.integer(2), static_cast<std::int64_t>(hostile.size()));
    EXPECT_NE(hostile.find('\0'), std::string::npos);
}

TEST_F(SqlLayerTest, NamedParametersBindEveryUseAndRefuseUnknownNames) {
    // Both uses of :name are one parameter to SQLite, so a single bindNamed fills the name column
    // and the blob.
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
    // SQLite knows this parameter by the name "?1", so asking for ":1" finds nothing.
    auto positional = m_database->prepare("SELECT ?1");
    test::expectError<DatabaseException>([&] { positional.bindNamed(":1", 1); },
                                         "DatabaseException: Failed to bind parameter: no parameter named :1");
}

TEST_F(SqlLayerTest, EmptyTextBindsAsTextNotNull) {
    // A default string_view has a null data pointer. SQLite stores NULL when it is given a null
    // text pointer, and typeof would then answer "null".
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
    // Only the second block's row is there: the first insert was undone at its closing brace.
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
    // The outer transaction must still be open here although the inner one has rolled back. Of the
    // two inserted rows only 'outer' is kept, hence a count of 1.
    outer.commit();
    EXPECT_EQ(count(), 1);
}

TEST_F(SqlLayerTest, FailuresAreDatabaseExceptionsNamingTheStep) {
    // SQLite resolves table names while compiling, so this fails in prepare(), before anything
    // runs. The duplicate below compiles and fails only in run(), and the message names that other
    // step.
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
        // The SQL text is the same in each round while the value differs. A binding left over from
        // an earlier round would show up below as a repeated number.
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

}  // namespace
}  // namespace ulvox

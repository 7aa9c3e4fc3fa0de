// Smoke test of the vendored SQLCipher build: the pinned versions, the compile options the
// history database relies on, and encryption under a raw 32-byte key.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temporary_folder.h"

namespace {

using ulvox::test::TemporaryFolder;

// Raw keys in SQLCipher's blob-literal form skip the passphrase KDF.
constexpr const char* kKeyPragma =
    "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";
constexpr const char* kWrongKeyPragma =
    "PRAGMA key = \"x'ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

class SqlcipherTest : public ::testing::Test {
protected:
    // Opens the test database with the given key, keeping decryption failures off stderr.
    Database open(const char* keyPragma) const {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(m_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        Database db(raw);
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
        EXPECT_EQ(exec(db.get(), "PRAGMA cipher_log_level = NONE;"), SQLITE_OK);
        EXPECT_EQ(exec(db.get(), keyPragma), SQLITE_OK);
        return db;
    }

    static int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    // The first column of the first row, or nothing when the statement fails or yields no row.
    static std::optional<std::string> queryText(sqlite3* db, const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return std::nullopt;
        std::optional<std::string> result;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            result = text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
        }
        sqlite3_finalize(statement);
        return result;
    }

    TemporaryFolder m_folder;
    std::filesystem::path m_path = m_folder.path() / "history.db";
};

TEST_F(SqlcipherTest, ReportsPinnedVersions) {
    EXPECT_STREQ(sqlite3_libversion(), "3.51.3");
    const Database db = open(kKeyPragma);
    const auto version = queryText(db.get(), "PRAGMA cipher_version;");
    ASSERT_TRUE(version.has_value());
    // The answer is "<version> <edition>", e.g. "4.14.0 community".
    EXPECT_EQ(version->substr(0, version->find(' ')), "4.14.0");
    const auto provider = queryText(db.get(), "PRAGMA cipher_provider;");
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(*provider, "openssl");
}

TEST_F(SqlcipherTest, CompiledWithTheOptionsTheHistoryNeeds) {
    for (const char* option : {"HAS_CODEC", "THREADSAFE=1", "TEMP_STORE=3", "ENABLE_FTS5"}) {
        EXPECT_EQ(sqlite3_compileoption_used(option), 1) << option;
    }
    const Database db = open(kKeyPragma);
    EXPECT_EQ(exec(db.get(),
                   "CREATE VIRTUAL TABLE notes USING fts5(body);"
                   "INSERT INTO notes(body) VALUES ('water at the north gate');"),
              SQLITE_OK)
        << sqlite3_errmsg(db.get());
    EXPECT_EQ(queryText(db.get(), "SELECT body FROM notes WHERE notes MATCH 'gate';"), "water at the north gate");
}

TEST_F(SqlcipherTest, EncryptsAndReopensOnlyWithTheSameKey) {
    {
        const Database db = open(kKeyPragma);
        ASSERT_EQ(exec(db.get(), "CREATE TABLE t(v TEXT); INSERT INTO t(v) VALUES ('plain marker text');"), SQLITE_OK)
            << sqlite3_errmsg(db.get());
    }

    // Neither SQLite's file header nor the row text may appear on disk.
    std::ifstream file(m_path, std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(contents.empty());
    EXPECT_EQ(contents.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(contents.find("plain marker text"), std::string::npos);

    {
        const Database db = open(kKeyPragma);
        EXPECT_EQ(queryText(db.get(), "SELECT v FROM t;"), "plain marker text");
    }
    {
        const Database db = open(kWrongKeyPragma);
        EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM sqlite_master;"), SQLITE_NOTADB);
        EXPECT_STREQ(sqlite3_errmsg(db.get()), "file is not a database");
    }
}

}  // namespace

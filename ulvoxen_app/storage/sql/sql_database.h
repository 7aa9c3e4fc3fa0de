// SqlDatabase: one SQLite/SQLCipher connection, owned. Prepared statements
// are cached per SQL text and lent out as SqlStatement leases; SQL text is
// always written in code, and values go through bound parameters. The few
// names that must vary (tables and columns of a schema upgrade) come from
// fixed lists in code, never from input or from the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

struct sqlite3;

namespace ulvox {

class SqlDatabase {
public:
    // Opens (creating when missing, owner-only) the file read-write; an
    // existing file that others may read is made owner-only first. Bound
    // values never change a statement's plan (the query planner stability
    // guarantee), so pooled statements are prepared once.
    // DatabaseException "Failed to open database: ...".
    static std::unique_ptr<SqlDatabase> open(const std::string& path);
    // As open(), through the SQLite VFS registered under that name (the
    // default one when empty); the crash tests pass one that can lose power.
    static std::unique_ptr<SqlDatabase> openWithVfs(const std::string& path, const std::string& vfsName);
    // An existing file only, read-write or read-only; nothing is created.
    // (":memory:" opens an empty database in memory.)
    enum class ExistingMode { readWrite, readOnly };
    static std::unique_ptr<SqlDatabase> openExisting(const std::string& path, ExistingMode mode);

    SqlDatabase(const SqlDatabase&) = delete;
    SqlDatabase& operator=(const SqlDatabase&) = delete;
    ~SqlDatabase();

    const std::string& path() const { return m_path; }
    sqlite3* handle() const { return m_handle; }
    bool isOpen() const { return m_handle != nullptr; }

    // A cached prepared statement for this SQL text (one statement).
    // DatabaseException "Failed to prepare statement: ...".
    SqlStatement prepare(std::string_view sql);
    // Prepares and runs a statement without parameters or rows (schema work).
    void execute(std::string_view sql);

    // Keys the connection with a raw 32-byte key (no passphrase derivation).
    // The key is checked only by the first read. DatabaseException
    // "Failed to apply database key: ..." (the key is never part of a message).
    void applyKey(ByteView rawKey);
    // ATTACH DATABASE ? AS <schema> KEY ?: the file keyed with a raw 32-byte
    // key, whose literal is bound from wiped memory and never enters SQL
    // text. `schema` is a fixed name written in code.
    void attachKeyed(const std::string& path, std::string_view schema, ByteView rawKey);

    std::int64_t lastInsertRowId() const;
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool inTransaction() const;

    // SQLite's user version, where the schema version is recorded.
    std::int64_t userVersion();
    void setUserVersion(std::int64_t version);
    // Column names of a table in order; empty when the table does not exist.
    std::vector<std::string> columnNames(std::string_view table);

    // Finalizes every cached statement and closes the connection; later
    // calls fail with DatabaseException "Database is not open".
    void close();

private:
    SqlDatabase(sqlite3* handle, std::string path);
    static std::unique_ptr<SqlDatabase> openWithFlags(const std::string& path, int flags, const std::string& vfsName);
    void requireOpen() const;

    sqlite3* m_handle = nullptr;
    std::string m_path;
    std::shared_ptr<SqlStatementPool> m_pool;
};

}  // namespace ulvox

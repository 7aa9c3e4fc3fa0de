// SqlStatement: a prepared statement lent by its SqlDatabase. Values reach
// SQL only through bound parameters; texts and blobs are bound with their
// exact length, so quotes, NUL bytes and SQL keywords are stored verbatim.
// The statement goes back to its database's cache, reset and unbound, when
// the lease ends.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

struct sqlite3_stmt;

namespace ulvox {

class SqlParameterNames;
class SqlStatementPool;
struct SqlPoolEntry;

class SqlStatement {
public:
    // entry: what the pool keeps for the statement's text (its idle
    // statements and parameter names), valid while the pool lives.
    SqlStatement(sqlite3_stmt* statement, std::weak_ptr<SqlStatementPool> pool, SqlPoolEntry* entry);
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;
    SqlStatement(SqlStatement&& other) noexcept;
    SqlStatement& operator=(SqlStatement&& other) noexcept;
    ~SqlStatement();

    // Parameters are numbered from 1. DatabaseException "Failed to bind parameter: ..."
    SqlStatement& bindNull(int index);
    SqlStatement& bind(int index, std::nullptr_t) { return bindNull(index); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    SqlStatement& bind(int index, T value) { return bindInteger(index, static_cast<std::int64_t>(value)); }
    SqlStatement& bind(int index, double value);
    SqlStatement& bind(int index, std::string_view text);
    SqlStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    SqlStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    SqlStatement& bind(int index, ByteView blob);
    SqlStatement& bind(int index, const Bytes& blob) { return bind(index, ByteView(blob)); }
    SqlStatement& bind(int index, const SqlValue& value);
    template <typename T>
    SqlStatement& bind(int index, const std::optional<T>& value) {
        return value.has_value() ? bind(index, *value) : bindNull(index);
    }
    // Binds a named parameter (":name", written with its prefix). DatabaseException
    // "Failed to bind parameter: no parameter named <name>" when the statement
    // has none by that name, so a misspelt name never leaves a column null.
    template <typename T>
    SqlStatement& bindNamed(std::string_view name, const T& value) {
        return bind(parameterIndex(name), value);
    }
    // Binds the arguments to parameters 1, 2, ... in order.
    template <typename... Args>
    SqlStatement& bindAll(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row: true when one is ready, false when the
    // statement is done. DatabaseException "Failed to run statement: ...".
    bool step();
    // Runs a statement that yields no rows to its end.
    void run();
    // Rewinds for another run, keeping the bindings.
    void reset();

    int columnCount() const;
    std::string columnName(int column) const;
    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    // The text with its full length (embedded NUL bytes included).
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    Bytes blob(int column) const;
    SqlValue value(int column) const;
    // The current row keyed by column name (the names are read once per
    // lease and shared by its rows).
    SqlRow row() const;
    // Steps through every remaining row.
    std::vector<SqlRow> rows();

private:
    int parameterIndex(std::string_view name) const;
    // Whether `names` are this statement's `count` column names, in order.
    bool namesColumns(const SqlColumnNames& names, int count) const;
    SqlStatement& bindInteger(int index, std::int64_t value);
    void check(int code, const char* operation) const;
    void release() noexcept;

    sqlite3_stmt* m_statement = nullptr;
    std::weak_ptr<SqlStatementPool> m_pool;
    // The column names the rows of this lease share, read at the first row.
    mutable std::shared_ptr<const SqlColumnNames> m_columnNames;
    // Used only while the pool is alive (a lease may outlive its database).
    SqlPoolEntry* m_entry = nullptr;
    std::shared_ptr<const SqlParameterNames> m_parameters;
    // The parameter a named bind tries first.
    mutable int m_nextParameter = 1;
};

}  // namespace ulvox

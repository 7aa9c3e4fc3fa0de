/*
 * Runs one leased prepared statement: values are bound, step() moves through the rows, the column
 * readers copy the current row out, and the destructor hands the statement back. The lease holds
 * its pool weakly and the pool's entry by plain pointer, so the entry is touched only while the
 * pool can be locked. Binding by name and building rows both lean on names kept with that entry,
 * which spares repeated lookups. SQLite failures while binding or stepping become
 * DatabaseException carrying the connection's message.
 */
#include "ulvoxen_app/storage/sql/sql_statement.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_statement_pool.h"

namespace ulvox {

namespace {

// The connection keeps only the message of its latest failing call, so this must run before
// another SQLite call on it. Without a statement there is no connection to ask, and the generic
// text for the code is used.
std::string errorText(sqlite3_stmt* statement, int code) {
    sqlite3* handle = statement == nullptr ? nullptr : sqlite3_db_handle(statement);
    const char* message = handle == nullptr ? sqlite3_errstr(code) : sqlite3_errmsg(handle);
    return message == nullptr ? std::string("unknown error") : std::string(message);
}

}  // namespace

// The parameter names are shared, not borrowed, so binding by name still works after the pool is
// gone.
SqlStatement::SqlStatement(sqlite3_stmt* statement, std::weak_ptr<SqlStatementPool> pool, SqlPoolEntry* entry)
    : m_statement(statement),
      m_pool(std::move(pool)),
      m_entry(entry),
      m_parameters(entry == nullptr ? nullptr : entry->parameters) {}

// The source is left with a null statement, which makes its later release() do nothing; the
// statement is given back once.
SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr)),
      m_pool(std::move(other.m_pool)),
      m_columnNames(std::move(other.m_columnNames)),
      m_entry(std::exchange(other.m_entry, nullptr)),
      m_parameters(std::move(other.m_parameters)),
      m_nextParameter(std::exchange(other.m_nextParameter, 1)) {}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
    if (this != &other) {
        // The old statement must go back while m_pool and m_entry still describe it; the
        // assignments below overwrite both.
        release();
        m_statement = std::exchange(other.m_statement, nullptr);
        m_pool = std::move(other.m_pool);
        m_columnNames = std::move(other.m_columnNames);
        m_entry = std::exchange(other.m_entry, nullptr);
        m_parameters = std::move(other.m_parameters);
        m_nextParameter = std::exchange(other.m_nextParameter, 1);
    }
    return *this;
}

SqlStatement::~SqlStatement() { release(); }

void SqlStatement::release() noexcept {
    if (m_statement == nullptr) return;
    sqlite3_stmt* statement = std::exchange(m_statement, nullptr);
    // A statement left in mid-run would keep its read open, so it is reset first. The result is
    // ignored because reset only repeats the error of the last step.
    sqlite3_reset(statement);
    // Reset keeps bindings. Clearing them frees the bound values and keeps them from reaching the
    // next lease of the same text.
    sqlite3_clear_bindings(statement);
    // The lock keeps the pool, and so the entry, alive during the call. With no pool left, m_entry
    // dangles and the statement is finalized here instead.
    if (auto pool = m_pool.lock(); pool && m_entry != nullptr) {
        pool->giveBack(statement, *m_entry);
    } else {
        sqlite3_finalize(statement);
    }
}

void SqlStatement::check(int code, const char* operation) const {
    if (code == SQLITE_OK) return;
    throw DatabaseException(std::string(operation) + ": " + errorText(m_statement, code));
}

int SqlStatement::parameterIndex(std::string_view name) const {
    // SQLite numbers named parameters in the order they first appear, and
    // callers mostly bind in that order: the one after the last found is
    // tried first.
    int index = 0;
    // With parameters :a, :b, :c, binding :a gives 1 and makes 2 the next guess. Binding :c then
    // misses at 2, is found by search as 3, and moves the guess to 4, which indexOf rejects as out
    // of range before searching again.
    if (m_parameters) {
        index = m_parameters->indexOf(name, m_nextParameter);
    } else {
        // SQLite expects a terminated name, which a string_view does not promise.
        const std::string terminated(name);
        index = sqlite3_bind_parameter_index(m_statement, terminated.c_str());
    }
    if (index == 0) throw DatabaseException("Failed to bind parameter: no parameter named " + std::string(name));
    m_nextParameter = index + 1;
    return index;
}

SqlStatement& SqlStatement::bindNull(int index) {
    check(sqlite3_bind_null(m_statement, index), "Failed to bind parameter");
    return *this;
}

SqlStatement& SqlStatement::bindInteger(int index, std::int64_t value) {
    check(sqlite3_bind_int64(m_statement, index, value), "Failed to bind parameter");
    return *this;
}

SqlStatement& SqlStatement::bind(int index, double value) {
    check(sqlite3_bind_double(m_statement, index, value), "Failed to bind parameter");
    return *this;
}

SqlStatement& SqlStatement::bind(int index, std::string_view text) {
    // A non-null pointer even for the empty text, so it binds as '' and not as NULL.
    const char* data = text.data() == nullptr ? "" : text.data();
    check(sqlite3_bind_text64(m_statement, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
          "Failed to bind parameter");
    return *this;
}

SqlStatement& SqlStatement::bind(int index, ByteView blob) {
    // A null pointer would bind NULL; a real address with length 0 binds an empty blob.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* data = blob.data() == nullptr ? &kEmpty : blob.data();
    check(sqlite3_bind_blob64(m_statement, index, data, blob.size(), SQLITE_TRANSIENT), "Failed to bind parameter");
    return *this;
}

SqlStatement& SqlStatement::bind(int index, const SqlValue& value) {
    switch (value.kind()) {
        case SqlValue::Kind::Null: return bindNull(index);
        case SqlValue::Kind::Integer: return bindInteger(index, *value.integer());
        case SqlValue::Kind::Real: return bind(index, *value.real());
        case SqlValue::Kind::Text: return bind(index, std::string_view(*value.text()));
        case SqlValue::Kind::Blob: return bind(index, ByteView(*value.blob()));
    }
    return *this;
}

bool SqlStatement::step() {
    const int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) return true;
    // Stepping again after this false starts the statement over with the same bindings.
    if (code == SQLITE_DONE) return false;
    // The connection's message describes the failure; reset returns the same code.
    const std::string message = errorText(m_statement, code);
    // Ends the failed run, so the statement can be bound and run again within this lease.
    sqlite3_reset(m_statement);
    throw DatabaseException("Failed to run statement: " + message);
}

void SqlStatement::run() {
    while (step()) {
    }
}

// The ignored result can only repeat an error that step() has already thrown.
void SqlStatement::reset() { sqlite3_reset(m_statement); }

int SqlStatement::columnCount() const { return sqlite3_column_count(m_statement); }

std::string SqlStatement::columnName(int column) const {
    const char* name = sqlite3_column_name(m_statement, column);
    return name == nullptr ? std::string() : std::string(name);
}

bool SqlStatement::isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

// SQLite reads NULL as 0 here; optionalInteger() tells the two apart.
std::int64_t SqlStatement::integer(int column) const { return sqlite3_column_int64(m_statement, column); }

std::string SqlStatement::text(int column) const {
    const auto* data = sqlite3_column_text(m_statement, column);
    // The size is asked after the text, because reading the text may convert the value: an integer
    // 42 becomes "42", and the size is then 2.
    const int size = sqlite3_column_bytes(m_statement, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> SqlStatement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> SqlStatement::optionalInteger(int column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

// NULL and a zero-length blob both come back empty; value() keeps them distinct.
Bytes SqlStatement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, column));
    const int size = sqlite3_column_bytes(m_statement, column);
    if (data == nullptr || size <= 0) return {};
    return Bytes(data, data + size);
}

SqlValue SqlStatement::value(int column) const {
    // The type is read before the value, since a conversion by a column reader can leave the
    // reported type undefined.
    switch (sqlite3_column_type(m_statement, column)) {
        case SQLITE_INTEGER: return SqlValue(integer(column));
        case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(m_statement, column));
        case SQLITE_TEXT: return SqlValue(text(column));
        case SQLITE_BLOB: return SqlValue(blob(column));
        default: return SqlValue();
    }
}

// Order counts: kept names (id, name) do not match a statement that now yields (name, id), and the
// check fails at column 0.
bool SqlStatement::namesColumns(const SqlColumnNames& names, int count) const {
    if (names.size() != static_cast<std::size_t>(count)) return false;
    for (int column = 0; column < count; ++column) {
        const char* name = sqlite3_column_name(m_statement, column);
        if (name == nullptr || names.name(static_cast<std::size_t>(column)) != name) return false;
    }
    return true;
}

// Needs a current row, that is, a step() that just returned true. Values are copied, so the row
// outlives later steps.
SqlRow SqlStatement::row() const {
    const int count = columnCount();
    // The names are read once per lease: every row of it shares them. A page
    // of rows is one lease, so building them for each would cost a string
    // per column per page; the pool keeps them for the text instead. A
    // schema change prepares the text again, perhaps with other columns
    // (a table rebuilt in another order), so they are compared first.
    if (!m_columnNames || m_columnNames->size() != static_cast<std::size_t>(count)) {
        const auto pool = m_pool.lock();
        SqlPoolEntry* const entry = pool ? m_entry : nullptr;
        if (entry != nullptr && entry->columns && namesColumns(*entry->columns, count)) {
            m_columnNames = entry->columns;
        } else {
            std::vector<std::string> names;
            names.reserve(static_cast<std::size_t>(count));
            for (int column = 0; column < count; ++column) names.push_back(columnName(column));
            m_columnNames = std::make_shared<const SqlColumnNames>(std::move(names));
            // Replaces the pointer rather than the list, so rows already handed out keep the names
            // they were built with.
            if (entry != nullptr) entry->columns = m_columnNames;
        }
    }
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int column = 0; column < count; ++column) values.push_back(value(column));
    return SqlRow(m_columnNames, std::move(values));
}

// Begins with the next step, so a row the caller has already stepped onto is not included.
std::vector<SqlRow> SqlStatement::rows() {
    std::vector<SqlRow> result;
    while (step()) result.push_back(row());
    return result;
}

}  // namespace ulvox

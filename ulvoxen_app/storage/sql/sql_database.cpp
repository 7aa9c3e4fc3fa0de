#include "ulvoxen_app/storage/sql/sql_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_statement_pool.h"

namespace ulvox {

namespace {

// Another process (an earlier instance being killed, a second reader) may hold
// the file lock for a moment; wait for it rather than fail at once.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kRawKeySize = 32;

std::string connectionError(sqlite3* handle, int code) {
    const char* message = handle == nullptr ? sqlite3_errstr(code) : sqlite3_errmsg(handle);
    return message == nullptr ? std::string("unknown error") : std::string(message);
}

// New files are created owner-only (the library's default file mode); a file
// an older build created readable by others is made owner-only before it is
// opened, so its journals, which copy its mode, are private too. A link is
// left alone: the open follows it as SQLite does, the mode is its target's.
void keepDatabaseFilePrivate(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    if (::chmod(path.c_str(), status.st_mode & S_IRWXU) != 0) {
        throw DatabaseException("Failed to open database: cannot make the file private: " +
                                std::string(std::strerror(errno)));
    }
}

}  // namespace

SqlParameterNames::SqlParameterNames(sqlite3_stmt* statement) {
    const int count = sqlite3_bind_parameter_count(statement);
    m_names.reserve(static_cast<std::size_t>(count));
    for (int index = 1; index <= count; ++index) {
        const char* name = sqlite3_bind_parameter_name(statement, index);
        m_names.emplace_back(name == nullptr ? "" : name);
    }
}

int SqlParameterNames::search(std::string_view name) const {
    for (std::size_t index = 0; index < m_names.size(); ++index) {
        if (m_names[index] == name) return static_cast<int>(index) + 1;
    }
    return 0;
}

SqlPoolEntry* SqlStatementPool::recentEntry(std::string_view sql) const {
    for (const auto& recent : m_recent) {
        // The same place may hold another text by now: the text decides.
        if (recent.data == sql.data() && recent.key != nullptr && *recent.key == sql) return recent.entry;
    }
    return nullptr;
}

SqlStatementPool::Lease SqlStatementPool::take(std::string_view sql) {
    SqlPoolEntry* entry = recentEntry(sql);
    if (entry == nullptr) {
        const auto found = m_entries.find(sql);
        if (found == m_entries.end()) return {};
        entry = &found->second;
        // Entries and their keys live as long as the pool.
        m_recent[m_nextRecent] = RecentText{sql.data(), &found->first, entry};
        m_nextRecent = (m_nextRecent + 1) % kRecentTexts;
    }
    if (entry->idle.empty()) return {};
    sqlite3_stmt* statement = entry->idle.back();
    entry->idle.pop_back();
    return {statement, entry};
}

SqlPoolEntry& SqlStatementPool::entryOf(sqlite3_stmt* statement) {
    // Keyed by the text SQLite kept of the statement.
    const std::string_view sql(sqlite3_sql(statement));
    auto found = m_entries.find(sql);
    if (found == m_entries.end()) found = m_entries.emplace(std::string(sql), SqlPoolEntry{}).first;
    auto& entry = found->second;
    if (!entry.parameters) entry.parameters = std::make_shared<const SqlParameterNames>(statement);
    return entry;
}

void SqlStatementPool::giveBack(sqlite3_stmt* statement, SqlPoolEntry& entry) noexcept {
    if (!m_closed && entry.idle.size() < kMaxIdlePerText) {
        try {
            entry.idle.push_back(statement);
            return;
        } catch (...) {
            // Out of memory while caching: the statement is simply not kept.
        }
    }
    sqlite3_finalize(statement);
}

void SqlStatementPool::finalizeAll() noexcept {
    for (auto& [sql, entry] : m_entries) {
        for (auto* statement : entry.idle) sqlite3_finalize(statement);
        entry.idle.clear();
    }
    m_closed = true;
}

SqlDatabase::SqlDatabase(sqlite3* handle, std::string path)
    : m_handle(handle), m_path(std::move(path)), m_pool(std::make_shared<SqlStatementPool>()) {}

std::unique_ptr<SqlDatabase> SqlDatabase::open(const std::string& path) { return openWithVfs(path, {}); }

std::unique_ptr<SqlDatabase> SqlDatabase::openWithVfs(const std::string& path, const std::string& vfsName) {
    keepDatabaseFilePrivate(path);
    return openWithFlags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfsName);
}

std::unique_ptr<SqlDatabase> SqlDatabase::openExisting(const std::string& path, ExistingMode mode) {
    if (path == ":memory:") return openWithFlags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, {});
    return openWithFlags(path, mode == ExistingMode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, {});
}

std::unique_ptr<SqlDatabase> SqlDatabase::openWithFlags(const std::string& path, int flags,
                                                        const std::string& vfsName) {
    sqlite3* handle = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX,
                                     vfsName.empty() ? nullptr : vfsName.c_str());
    if (code != SQLITE_OK) {
        const std::string message = connectionError(handle, code);
        sqlite3_close_v2(handle);
        throw DatabaseException("Failed to open database: " + message);
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // Plans never depend on bound values: otherwise binding a LIMIT expires a
    // pooled statement, and every call prepares it again.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    return std::unique_ptr<SqlDatabase>(new SqlDatabase(handle, path));
}

SqlDatabase::~SqlDatabase() { close(); }

void SqlDatabase::close() {
    if (m_handle == nullptr) return;
    m_pool->finalizeAll();
    // v2 defers the close until leased statements are finalized, so a lease
    // that outlives the database never touches a freed connection.
    sqlite3_close_v2(std::exchange(m_handle, nullptr));
}

void SqlDatabase::requireOpen() const {
    if (m_handle == nullptr) throw DatabaseException("Database is not open");
}

SqlStatement SqlDatabase::prepare(std::string_view sql) {
    requireOpen();
    if (const auto cached = m_pool->take(sql); cached.statement != nullptr) {
        return SqlStatement(cached.statement, m_pool, cached.entry);
    }
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(m_handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw DatabaseException("Failed to prepare statement: " + connectionError(m_handle, code));
    }
    if (statement == nullptr) throw DatabaseException("Failed to prepare statement: empty statement");
    try {
        return SqlStatement(statement, m_pool, &m_pool->entryOf(statement));
    } catch (...) {
        sqlite3_finalize(statement);
        throw;
    }
}

void SqlDatabase::execute(std::string_view sql) { prepare(sql).run(); }

namespace {

// SQLCipher takes a raw key as the text x'<64 hex digits>'; the text is
// secret too, so it is built in wiped memory.
SecretBytes rawKeyLiteral(ByteView rawKey) {
    if (rawKey.size() != kRawKeySize) throw DatabaseException("Failed to apply database key: invalid key length");
    const std::string_view hexDigits = "0123456789abcdef";
    SecretBytes keySpec(3 + 2 * kRawKeySize);
    auto out = keySpec.span();
    out[0] = 'x';
    out[1] = '\'';
    for (std::size_t index = 0; index < kRawKeySize; ++index) {
        out[2 + 2 * index] = static_cast<std::uint8_t>(hexDigits[rawKey[index] >> 4]);
        out[3 + 2 * index] = static_cast<std::uint8_t>(hexDigits[rawKey[index] & 0x0f]);
    }
    out[out.size() - 1] = '\'';
    return keySpec;
}

}  // namespace

void SqlDatabase::attachKeyed(const std::string& path, std::string_view schema, ByteView rawKey) {
    requireOpen();
    SecretBytes keySpec = rawKeyLiteral(rawKey);
    const std::string sql = "ATTACH DATABASE ? AS " + std::string(schema) + " KEY ?";
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(m_handle, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_bind_text(statement, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    }
    // Bound without a copy: SQLite reads the literal where it lies, in wiped memory.
    if (code == SQLITE_OK) {
        code = sqlite3_bind_text(statement, 2, reinterpret_cast<const char*>(keySpec.data()),
                                 static_cast<int>(keySpec.size()), SQLITE_STATIC);
    }
    if (code == SQLITE_OK) code = sqlite3_step(statement) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(m_handle);
    sqlite3_finalize(statement);
    keySpec.wipe();
    if (code != SQLITE_OK) throw DatabaseException("Failed to attach database: " + connectionError(m_handle, code));
}

void SqlDatabase::applyKey(ByteView rawKey) {
    requireOpen();
    SecretBytes keySpec = rawKeyLiteral(rawKey);
    const int code = sqlite3_key_v2(m_handle, "main", keySpec.data(), static_cast<int>(keySpec.size()));
    keySpec.wipe();
    if (code != SQLITE_OK) throw DatabaseException("Failed to apply database key: " + connectionError(m_handle, code));
}

std::int64_t SqlDatabase::lastInsertRowId() const {
    requireOpen();
    return sqlite3_last_insert_rowid(m_handle);
}

std::int64_t SqlDatabase::changes() const {
    requireOpen();
    return sqlite3_changes64(m_handle);
}

bool SqlDatabase::inTransaction() const { return m_handle != nullptr && sqlite3_get_autocommit(m_handle) == 0; }

std::int64_t SqlDatabase::userVersion() {
    auto statement = prepare("PRAGMA user_version");
    return statement.step() ? statement.integer(0) : 0;
}

void SqlDatabase::setUserVersion(std::int64_t version) {
    // PRAGMA takes no bound parameters; the number is formatted here from an
    // integer, never taken from text.
    execute("PRAGMA user_version = " + std::to_string(version));
}

std::vector<std::string> SqlDatabase::columnNames(std::string_view table) {
    auto statement = prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    statement.bind(1, table);
    std::vector<std::string> names;
    while (statement.step()) names.push_back(statement.text(0));
    return names;
}

}  // namespace ulvox

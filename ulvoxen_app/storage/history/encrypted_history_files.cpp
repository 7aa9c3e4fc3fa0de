// Verification and export of history files.
#include "ulvoxen_app/storage/history/encrypted_history_files.h"

#include <fcntl.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {
namespace {

constexpr const char* kProtectedSchema = "protected_history";

// Every failure is one kind for the callers; the cause is logged.
template <typename Work>
void asHistoryFailure(const char* operation, Work work) {
    try {
        work();
    } catch (const EncryptedHistoryUnavailable&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(lcEncryptedHistory) << operation << "failed:" << error.what();
        throw EncryptedHistoryUnavailable();
    }
}

// The single value of the single row of a statement; anything else fails.
SqlValue historyScalar(SqlDatabase& database, std::string_view sql) {
    auto statement = database.prepare(sql);
    if (!statement.step() || statement.columnCount() != 1) throw DatabaseException("Expected one value");
    SqlValue value = statement.value(0);
    if (statement.step()) throw DatabaseException("Expected one row");
    return value;
}

std::int64_t historyInteger(SqlDatabase& database, std::string_view sql) {
    const auto value = historyScalar(database, sql);
    if (value.integer() == nullptr) throw DatabaseException("Expected an integer");
    return *value.integer();
}

void requireSqlCipher(SqlDatabase& database, const CipherVersionProbe& cipherVersion) {
    database.execute("PRAGMA cipher_log_level = NONE");
    if (cipherVersion(database) != kPinnedCipherVersion) throw DatabaseException("Unexpected SQLCipher version");
}

// keyHistoryConnection passes a key of another length on to applyKey, so the length is checked
// here. SQLCipher first tries a key when it reads a page; callers therefore follow up with
// proveHistoryKey or verifyHistoryIntegrity.
void useHistoryKey(SqlDatabase& database, ByteView key, const CipherVersionProbe& cipherVersion) {
    if (key.size() != kHistoryKeySize) throw DatabaseException("Invalid history key");
    requireSqlCipher(database, cipherVersion);
    keyHistoryConnection(database, key);
    database.execute("PRAGMA temp_store = MEMORY");
}

void verifyHistoryIntegrity(SqlDatabase& database) {
    auto cipherCheck = database.prepare("PRAGMA cipher_integrity_check");
    if (cipherCheck.step()) throw DatabaseException("Cipher integrity check failed");
    const auto result = historyScalar(database, "PRAGMA integrity_check");
    if (result.text() == nullptr || *result.text() != "ok") throw DatabaseException("Integrity check failed");
}

// Reading the schema of a file needs its first page, which a wrong key cannot decrypt. An empty
// database passes, since count(*) still gives one row holding 0.
void proveHistoryKey(SqlDatabase& database) { historyScalar(database, "SELECT count(*) FROM sqlite_schema"); }

// JSON text, byte by byte: printable ASCII as it is, everything else
// escaped, so any stored text (valid UTF-8 or not) has one rendering.
void appendSnapshotText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += character;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += character;
        } else {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    out += '"';
}

void appendSnapshotValue(std::string& out, const SqlValue& value) {
    switch (value.kind()) {
        case SqlValue::Kind::Null: out += "null"; break;
        case SqlValue::Kind::Integer: out += std::to_string(*value.integer()); break;
        case SqlValue::Kind::Real: {
            char buffer[40];
            // Seventeen significant digits tell any two finite doubles apart: 0.1 is written as
            // 0.10000000000000001. The longest such number takes 24 characters, which fits the
            // buffer.
            std::snprintf(buffer, sizeof buffer, "%.17g", *value.real());
            out += buffer;
            break;
        }
        case SqlValue::Kind::Text: appendSnapshotText(out, *value.text()); break;
        case SqlValue::Kind::Blob:
            // Size and digest keep the line short however large the blob is, and the opening
            // bracket sets it apart from text, which starts with a quote.
            out += "[\"blob\",";
            out += std::to_string(value.blob()->size());
            out += ",\"";
            out += hexEncode(crypto::sha256(*value.blob()));
            out += "\"]";
            break;
    }
}

// Holds type, name, tbl_name and sql in that order; isTable and name are drawn from the first two
// for the later pass over the tables.
struct SnapshotSchemaRow {
    std::vector<SqlValue> values;
    bool isTable = false;
    std::string name;
};

std::vector<std::string> snapshotOrderColumns(SqlDatabase& database, const std::string& table) {
    auto info = database.prepare("PRAGMA table_info(" + quotedSqlIdentifier(table) + ")");
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    std::vector<std::string> all;
    while (info.step()) {
        const auto name = info.text(1);
        all.push_back(name);
        // Column 5 of table_info is 0 outside the primary key, otherwise the position in it from
        // 1. Columns id, namespace with PRIMARY KEY (namespace, id) give (2, id) and (1,
        // namespace), which sort to namespace, id.
        if (const auto pk = info.integer(5); pk > 0) keyed.emplace_back(pk, name);
    }
    if (all.empty()) throw DatabaseException("Table without columns");
    // Without a primary key all columns set the order; rows that still tie are rendered alike, so
    // their order cannot change the fingerprint.
    if (keyed.empty()) return all;
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> ordered;
    for (auto& entry : keyed) ordered.push_back(std::move(entry.second));
    return ordered;
}

}  // namespace

// Names cannot be bound as parameters, so they enter the SQL text through here: a"b becomes
// "a""b".
std::string quotedSqlIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char character : name) {
        if (character == '"') quoted += '"';
        quoted += character;
    }
    return quoted + "\"";
}

void writeHistorySnapshot(SqlDatabase& database, const std::function<void(std::string_view line)>& sink) {
    std::string line = "[" + std::to_string(historyInteger(database, "PRAGMA user_version")) + "," +
                       std::to_string(historyInteger(database, "PRAGMA application_id")) + "," +
                       std::to_string(historyInteger(database, "PRAGMA auto_vacuum")) + "]\n";
    // The view points into a string that the next line overwrites, so a sink must use or copy it
    // before returning.
    sink(line);
    std::vector<SnapshotSchemaRow> schema;
    {
        // The rootpage column is left out, because a copy may place the same table on another
        // page.
        auto rows = database.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
        while (rows.step()) {
            SnapshotSchemaRow row;
            for (int column = 0; column < 4; ++column) row.values.push_back(rows.value(column));
            row.isTable = row.values[0].text() != nullptr && *row.values[0].text() == "table";
            if (row.values[1].text() != nullptr) row.name = *row.values[1].text();
            schema.push_back(std::move(row));
        }
    }
    for (const auto& row : schema) {
        line = "[";
        for (std::size_t index = 0; index < row.values.size(); ++index) {
            if (index > 0) line += ',';
            appendSnapshotValue(line, row.values[index]);
        }
        line += "]\n";
        sink(line);
    }
    for (const auto& row : schema) {
        if (!row.isTable) continue;
        std::string order;
        for (const auto& column : snapshotOrderColumns(database, row.name)) {
            if (!order.empty()) order += ", ";
            const auto quoted = quotedSqlIdentifier(column);
            // COLLATE BINARY overrides a declared collation such as NOCASE, under which "A" and
            // "a" tie; typeof separates the integer 1 from the real 1.0, which compare equal.
            // Otherwise source and copy could list the same rows in different orders.
            order += quoted + " COLLATE BINARY, typeof(" + quoted + ")";
        }
        auto rows = database.prepare("SELECT * FROM " + quotedSqlIdentifier(row.name) + " ORDER BY " + order);
        while (rows.step()) {
            line.clear();
            line += '[';
            for (int column = 0; column < rows.columnCount(); ++column) {
                if (column > 0) line += ',';
                appendSnapshotValue(line, rows.value(column));
            }
            line += "]\n";
            sink(line);
        }
    }
}

// The snapshot takes many statements, so other writers must be kept out while it runs; the export
// does this for its source with the write lock.
std::string historyFingerprint(SqlDatabase& database) {
    crypto::Sha256Stream digest;
    writeHistorySnapshot(database, [&digest](std::string_view line) { digest.update(asBytes(line)); });
    return hexEncode(digest.finish());
}

void verifyEncryptedHistoryFile(const std::optional<std::string>& path, ByteView key, bool checkIntegrity,
                                const CipherVersionProbe& cipherVersion) {
    asHistoryFailure("verify encrypted history", [&] {
        auto database =
            SqlDatabase::openExisting(path ? *path : std::string(":memory:"), SqlDatabase::ExistingMode::readOnly);
        useHistoryKey(*database, key, cipherVersion);
        if (checkIntegrity) verifyHistoryIntegrity(*database);
        proveHistoryKey(*database);
        database->close();
    });
}

void verifyLegacyHistoryFile(const std::string& path, const CipherVersionProbe& cipherVersion) {
    asHistoryFailure("verify legacy history", [&] {
        // A writable connection can roll back a hot journal left by an interrupted write, which a
        // read-only one cannot. No key is applied, so the file is read as plain SQLite.
        auto database = SqlDatabase::openExisting(path, SqlDatabase::ExistingMode::readWrite);
        requireSqlCipher(*database, cipherVersion);
        database->execute("PRAGMA temp_store = MEMORY");
        const auto result = historyScalar(*database, "PRAGMA integrity_check");
        if (result.text() == nullptr || *result.text() != "ok") throw DatabaseException("Integrity check failed");
        database->close();
    });
}

void exportEncryptedHistory(const std::string& encryptedPath, ByteView key, const std::string& legacyPath,
                            const CipherVersionProbe& cipherVersion) {
    asHistoryFailure("export encrypted history", [&] {
        // Checked before the file is created, so a key of the wrong length leaves nothing behind.
        if (key.size() != kHistoryKeySize) throw DatabaseException("Invalid history key");
        std::string sourceFingerprint;
        {
            auto legacy = SqlDatabase::openExisting(legacyPath, SqlDatabase::ExistingMode::readWrite);
            requireSqlCipher(*legacy, cipherVersion);
            legacy->execute("PRAGMA temp_store = MEMORY");
            // Exclusive creation: an existing file is never touched.
            posix::openFile(encryptedPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600).close();
            legacy->attachKeyed(encryptedPath, kProtectedSchema, key);
            const auto autoVacuum = historyInteger(*legacy, "PRAGMA main.auto_vacuum");
            // SQLite sets this mode freely only while the database has no tables, so it comes
            // before the export; the fingerprint's first line includes it.
            legacy->execute("PRAGMA protected_history.auto_vacuum = " + std::to_string(autoVacuum));
            // The write lock holds the source still from its fingerprint to the commit.
            legacy->execute("BEGIN IMMEDIATE");
            sourceFingerprint = historyFingerprint(*legacy);
            historyScalar(*legacy, "SELECT sqlcipher_export('protected_history')");
            const auto userVersion = historyInteger(*legacy, "PRAGMA main.user_version");
            const auto applicationId = historyInteger(*legacy, "PRAGMA main.application_id");
            // sqlcipher_export does not carry these two header numbers over, and both stand in the
            // fingerprint's first line.
            legacy->execute("PRAGMA protected_history.user_version = " + std::to_string(userVersion));
            legacy->execute("PRAGMA protected_history.application_id = " + std::to_string(applicationId));
            legacy->execute("COMMIT");
            legacy->close();
        }
        // A new connection, keyed like any other for the history, checks what the file gives back
        // rather than pages cached by the connection that wrote it.
        auto copy = SqlDatabase::openExisting(encryptedPath, SqlDatabase::ExistingMode::readOnly);
        useHistoryKey(*copy, key, cipherVersion);
        verifyHistoryIntegrity(*copy);
        if (historyFingerprint(*copy) != sourceFingerprint) throw DatabaseException("Exported history differs");
        copy->close();
    });
}

}  // namespace ulvox

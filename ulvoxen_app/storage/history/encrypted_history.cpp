#include "ulvoxen_app/storage/history/encrypted_history.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/history/history_log_salts.h"
#include "ulvoxen_app/storage/sql/storage_errors.h"

namespace ulvox {

std::string readCipherVersion(SqlDatabase& database) {
    auto version = database.prepare("PRAGMA cipher_version");
    return version.step() ? version.text(0) : std::string();
}

namespace {

using Salt = HistorySalt;
constexpr std::size_t kSaltSize = kHistorySaltSize;

// The salt at the head of the file; none when the file is shorter or absent.
std::optional<Salt> fileSalt(const std::string& path) {
    if (!posix::linkStatus(path)) return std::nullopt;
    const auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    Salt salt{};
    if (file.readAt(salt, 0) != kSaltSize) return std::nullopt;
    return salt;
}

std::vector<Salt> logSalts(const std::string& logPath) {
    if (!posix::linkStatus(logPath)) return {};
    const auto file = posix::openFile(logPath, O_RDONLY | O_NOFOLLOW);
    return historyLogSalts(file.length(),
                           [&file](std::span<std::uint8_t> out, std::int64_t offset) { return file.readAt(out, offset); });
}

// SQLCipher's raw key with its salt, x'<key><salt>', built in wiped memory.
SecretBytes keyWithSaltLiteral(ByteView key, const Salt& salt) {
    static constexpr char kHex[] = "0123456789abcdef";
    SecretBytes literal(3 + 2 * (key.size() + kSaltSize));
    auto out = literal.span();
    std::size_t at = 0;
    out[at++] = 'x';
    out[at++] = '\'';
    const auto append = [&](std::uint8_t byte) {
        out[at++] = static_cast<std::uint8_t>(kHex[byte >> 4]);
        out[at++] = static_cast<std::uint8_t>(kHex[byte & 0x0f]);
    };
    for (const auto byte : key) append(byte);
    for (const auto byte : salt) append(byte);
    out[at] = '\'';
    return literal;
}

void applyKeyWithSalt(SqlDatabase& database, ByteView key, const Salt& salt) {
    SecretBytes literal = keyWithSaltLiteral(key, salt);
    const int code = sqlite3_key_v2(database.handle(), "main", literal.data(), static_cast<int>(literal.size()));
    literal.wipe();
    if (code != SQLITE_OK) throw DatabaseException("Failed to apply database key: " + std::string(sqlite3_errstr(code)));
}

// Whether the history opens with the key and that salt, on a read-only
// connection of its own.
bool opensWithSalt(const std::string& path, ByteView key, const Salt& salt) {
    try {
        auto probe = SqlDatabase::openExisting(path, SqlDatabase::ExistingMode::readOnly);
        probe->execute("PRAGMA cipher_log_level = NONE");
        applyKeyWithSalt(*probe, key, salt);
        auto schema = probe->prepare("SELECT count(*) FROM sqlite_master");
        schema.step();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void keyHistoryConnection(SqlDatabase& database, ByteView key) {
    const std::string& path = database.path();
    if (key.size() != kHistoryKeySize || path.empty() || path == ":memory:") {
        database.applyKey(key);
        return;
    }
    const auto logged = logSalts(path + "-wal");
    const auto header = fileSalt(path);
    const bool agree = std::all_of(logged.begin(), logged.end(), [&](const Salt& salt) { return header == salt; });
    if (!agree) {
        for (const auto& salt : logged) {
            if (!opensWithSalt(path, key, salt)) continue;
            qCWarning(lcEncryptedHistory) << "the history's header disagrees with its log; keyed with the log's salt";
            applyKeyWithSalt(database, key, salt);
            return;
        }
    }
    database.applyKey(key);
}

std::string historyJournalMode(SqlDatabase& database) {
    auto mode = database.prepare("PRAGMA main.journal_mode");
    return mode.step() ? mode.text(0) : std::string();
}

void applyHistoryJournal(SqlDatabase& database) {
    std::string mode;
    {
        // Switching an existing rollback-journal file rewrites its header
        // in one synced transaction; a file in the log already answers at once.
        auto switching = database.prepare("PRAGMA main.journal_mode = WAL");
        mode = switching.step() ? switching.text(0) : std::string();
    }
    if (mode == "wal") {
        // In the log FULL syncs the log at every commit, which is what makes
        // an acknowledged commit survive a power cut; EXTRA would add
        // nothing here (its folder sync is for a deleted rollback journal).
        database.execute("PRAGMA synchronous = FULL");
        database.execute("PRAGMA wal_autocheckpoint = " + std::to_string(kHistoryCheckpointPages));
        database.execute("PRAGMA journal_size_limit = " + std::to_string(kHistoryWalSizeLimit));
        // SQLite cuts the log back only when a write starts it again; until
        // then every open reads all of it. The checkpoint syncs the
        // database before the log is cut, so nothing committed is lost.
        std::error_code unknown;
        const auto logged = std::filesystem::file_size(database.path() + "-wal", unknown);
        if (!unknown && logged > static_cast<std::uintmax_t>(kHistoryWalSizeLimit)) {
            database.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        return;
    }
    if (mode != "memory") {
        qCWarning(lcEncryptedHistory) << "the write-ahead log is unavailable; journal mode"
                                      << QString::fromStdString(mode);
    }
    database.execute("PRAGMA synchronous = EXTRA");
}

HistoryDatabaseOptions::Configure configureEncryptedHistory(SecretBytes historyKey, CipherVersionProbe cipherVersion) {
    if (historyKey.size() != kHistoryKeySize) throw ArgumentError("Invalid history key");
    auto key = std::make_shared<SecretBytes>(std::move(historyKey));
    return [key, cipherVersion = std::move(cipherVersion)](SqlDatabase& database) {
        try {
            // Decryption failures are answered as errors; SQLCipher's own log
            // would print them to stderr as well.
            database.execute("PRAGMA cipher_log_level = NONE");
            if (cipherVersion(database) != kPinnedCipherVersion) {
                throw DatabaseException("Unexpected SQLCipher version");
            }
            keyHistoryConnection(database, key->view());
            database.execute("PRAGMA temp_store = MEMORY");
            database.execute("PRAGMA cache_size = -" + std::to_string(kHistoryCacheKiB));
            // Until the log is on, a commit (a hot journal rolled back, the
            // switch to the log itself) goes through the rollback journal,
            // whose deletion must reach the folder before the commit counts.
            database.execute("PRAGMA synchronous = EXTRA");
            {
                // Reset before the journal changes: the mode cannot change
                // while a read is open.
                auto schema = database.prepare("SELECT count(*) FROM sqlite_master");
                schema.step();
            }
            applyHistoryJournal(database);
        } catch (const std::exception& error) {
            // The cause is logged for diagnosis; callers see one failure kind.
            qCWarning(lcEncryptedHistory) << "encrypted history unavailable:" << error.what();
            throw EncryptedHistoryUnavailable();
        }
    };
}

HistoryDatabaseOptions encryptedHistoryOptions(std::string path, SecretBytes historyKey) {
    HistoryDatabaseOptions options;
    options.configure = configureEncryptedHistory(std::move(historyKey));
    options.path = std::move(path);
    return options;
}

}  // namespace ulvox

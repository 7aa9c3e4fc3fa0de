#include "ulvoxen_app/storage/history/encrypted_history.h"

#include <exception>
#include <string>

#include <QString>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/sql/storage_errors.h"

namespace ulvox {

std::string readCipherVersion(SqlDatabase& database) {
    auto version = database.prepare("PRAGMA cipher_version");
    return version.step() ? version.text(0) : std::string();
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
            database.applyKey(key->view());
            database.execute("PRAGMA temp_store = MEMORY");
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

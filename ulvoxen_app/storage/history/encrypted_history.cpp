#include "ulvoxen_app/storage/history/encrypted_history.h"

#include <exception>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/sql/storage_errors.h"

namespace ulvox {

std::string readCipherVersion(SqlDatabase& database) {
    auto version = database.prepare("PRAGMA cipher_version");
    return version.step() ? version.text(0) : std::string();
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
            // A commit deletes its rollback journal; at FULL that deletion
            // is not flushed to the folder, so a power cut right after the
            // commit returned can bring the journal back and the next open
            // rolls the acknowledged transaction back. EXTRA syncs the folder.
            database.execute("PRAGMA synchronous = EXTRA");
            auto schema = database.prepare("SELECT count(*) FROM sqlite_master");
            schema.step();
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

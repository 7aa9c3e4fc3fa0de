// The storage step of a wake: before the service graph is built,
// prepareHistoryDatabase makes sure that the encrypted history can be opened
// (creates and resolves the database folder, has the native shell protect
// it, reads or creates the history key, migrates a legacy history or checks
// the encrypted one) and answers the options DatabaseService opens it with.
// Every connection it opens later reads and unwraps the key anew and keys
// itself with it (HistoryDatabaseOptions::unlock).
//
// eraseHistoryDatabase is the history step of the local data reset. The
// profile lock itself is acquireDesktopProfileStorage (profile_storage.h).
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox {

class AppleHistoryKey;

class HistoryPreparation {
public:
    // The platform's database folder; nothing is created by asking.
    using DatabaseDirectory = std::function<std::string()>;

    // The key must outlive the options this answers: every opening reads it.
    HistoryPreparation(MethodChannel nativeUtils, const AppleHistoryKey& key, DatabaseDirectory databaseDirectory,
                       CipherVersionProbe cipherVersion = readCipherVersion);

    // Fails with LocalHistoryKeyMissing, EncryptedHistoryUnavailable, the
    // migration's state errors or the channel's failure, unchanged.
    QCoro::Task<HistoryDatabaseOptions> prepareHistoryDatabase() const;
    // Erases the legacy and the encrypted history with their companions and
    // markers, on the folder as reported (neither created nor resolved).
    QCoro::Task<void> eraseHistoryDatabase() const;

private:
    MethodChannel m_nativeUtils;
    const AppleHistoryKey* m_key;
    DatabaseDirectory m_databaseDirectory;
    CipherVersionProbe m_cipherVersion;
};

}  // namespace ulvox

// NativeHistoryMigration: moving a legacy plain history ("ulvoxen.db" in the
// database folder) into the encrypted "ulvoxen-protected.db" in
// "UlvoxenHistory", so that a crash at any point leaves files the next run
// recognises. A pending marker says a migration has begun; the proof
// ".UlvoxenHistoryVerified" holds the SHA-256 of the finished encrypted
// file; the legacy files are erased only after the encrypted copy was
// checked against that proof and for integrity. Without a legacy history it
// only checks that the encrypted history opens with the key. It also tells
// the preparation whether the key must exist already, and erases every
// history file for the local data reset.
//
// Listings never follow links: a link (or anything but a regular file or a
// folder) where a history file or folder belongs is refused. Database work
// runs on background workers, each with its own connections and its own copy
// of the key. Every refusal is EncryptedHistoryUnavailable; the file errors
// ("Local database location is unavailable", "Local database files could not
// be erased") and the marker's pass unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/storage/files/local_file_marker.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/keys/history_key.h"

namespace ulvox {

class NativeHistoryMigration {
public:
    static constexpr const char* kProtectedFolderName = "UlvoxenHistory";
    static constexpr const char* kLegacyName = "ulvoxen.db";
    static constexpr const char* kEncryptedName = "ulvoxen-protected.db";
    static constexpr const char* kPendingName = ".UlvoxenHistoryPending";
    static constexpr const char* kProofTemporaryName = ".UlvoxenHistoryProof.tmp";
    static constexpr const char* kProofName = ".UlvoxenHistoryVerified";

    NativeHistoryMigration(std::string legacyDirectory, std::string protectedDirectory,
                           CipherVersionProbe cipherVersion = readCipherVersion);

    const std::string& encryptedPath() const { return m_encryptedPath; }
    const std::string& legacyPath() const { return m_legacyPath; }

    QCoro::Task<bool> needsExistingKey();
    QCoro::Task<void> prepare(HistoryKeyLoan key);
    QCoro::Task<void> erase();

    // The files of a database's set (the path and its "-journal", "-wal" and
    // "-shm" companions) that exist, in listing order.
    static std::vector<std::string> findDatabaseFiles(const std::string& path);
    static void erasePlatformDatabase(const std::string& path);

private:
    std::optional<std::string> ownedFile(const std::string& name) const;
    bool checkProtectedLocation() const;
    QCoro::Task<std::string> readClosedCiphertext() const;
    QCoro::Task<void> publishProof(std::string digest);
    QCoro::Task<void> retireLegacy(std::string digest, HistoryKeyLoan key);
    QCoro::Task<void> migrate(bool pending, bool encryptedExists, HistoryKeyLoan key);
    QCoro::Task<void> openCheck(const std::vector<std::string>& encryptedSet, HistoryKeyLoan key);
    void removeProof(const std::string& name) const;

    std::string m_legacyDirectory;
    std::string m_protectedDirectory;
    std::string m_legacyPath;
    std::string m_encryptedPath;
    LocalFileMarker m_pending;
    CipherVersionProbe m_cipherVersion;
};

}  // namespace ulvox

// The checks and the copy of history files that run on background workers,
// each on connections of its own that it always closes:
//   - verifyEncryptedHistoryFile: an encrypted file (or an empty database in
//     memory, for a new installation) opens with the key, optionally with
//     both integrity checks;
//   - verifyLegacyHistoryFile: a plain file passes the integrity check;
//   - exportEncryptedHistory: a plain history copied into a new encrypted
//     file with sqlcipher_export, the copy proved equal to the source by a
//     fingerprint of both.
// Each insists on the pinned SQLCipher build first, keys with the raw key
// (never in SQL text) and keeps temporary storage in memory. Every failure
// is EncryptedHistoryUnavailable; the cause goes to the log.
//
// The snapshot behind the fingerprint is a stream of JSON lines: the user
// version, application id and auto-vacuum mode; every schema row; then every
// row of every table ordered by its primary key (or all its columns), binary
// values as their length and SHA-256. It is hashed line by line and never
// held whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox {

class SqlDatabase;

void verifyEncryptedHistoryFile(const std::optional<std::string>& path, ByteView key, bool checkIntegrity,
                                const CipherVersionProbe& cipherVersion = readCipherVersion);
void verifyLegacyHistoryFile(const std::string& path, const CipherVersionProbe& cipherVersion = readCipherVersion);
// Refuses when a file exists at encryptedPath (it is left untouched); a
// failure later leaves the partial encrypted file for the caller to erase.
void exportEncryptedHistory(const std::string& encryptedPath, ByteView key, const std::string& legacyPath,
                            const CipherVersionProbe& cipherVersion = readCipherVersion);

// The snapshot of the main database, line by line (each with its "\n").
void writeHistorySnapshot(SqlDatabase& database, const std::function<void(std::string_view line)>& sink);
// The lower-case hexadecimal SHA-256 of the snapshot.
std::string historyFingerprint(SqlDatabase& database);
// A name in double quotes, inner double quotes doubled.
std::string quotedSqlIdentifier(std::string_view name);

}  // namespace ulvox

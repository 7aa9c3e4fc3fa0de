// The configure step of the encrypted history: every new connection checks
// that it runs on the pinned SQLCipher build, is keyed with the raw 32-byte
// history key, keeps temporary storage in memory, syncs every commit
// durably across a power cut (synchronous = EXTRA), and proves the key by
// reading the schema. Any failure is EncryptedHistoryUnavailable. The step
// runs on the storage worker, inside DatabaseService::open().
//
// Wrapping and storing the history key, and preparing the database files,
// come with the key store; here the key is handed in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

// The answer of "PRAGMA cipher_version" on the pinned build (SQLCipher 4.14.0,
// community edition); another answer means another library was linked.
inline constexpr std::string_view kPinnedCipherVersion = "4.14.0 community";
inline constexpr std::size_t kHistoryKeySize = 32;

// What a connection answers to "PRAGMA cipher_version" (empty when it gives no
// row). The configure step takes the probe as a parameter so that tests can
// see a foreign build refused; the application always reads the connection.
using CipherVersionProbe = std::function<std::string(SqlDatabase&)>;
std::string readCipherVersion(SqlDatabase& database);

// The configure callback for a history key (32 bytes, else ArgumentError
// "Invalid history key"). The key is kept in wiped memory for as long as the
// callback lives.
HistoryDatabaseOptions::Configure configureEncryptedHistory(SecretBytes historyKey,
                                                            CipherVersionProbe cipherVersion = readCipherVersion);

// Options for the history file at path with that key, opened by SqlDatabase::open.
HistoryDatabaseOptions encryptedHistoryOptions(std::string path, SecretBytes historyKey);

}  // namespace ulvox

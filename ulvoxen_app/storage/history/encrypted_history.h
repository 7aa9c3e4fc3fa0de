// The configure step of the encrypted history: every new connection checks
// that it runs on the pinned SQLCipher build, is keyed with the raw 32-byte
// history key, keeps temporary storage in memory, proves the key by reading
// the schema, and then writes through the write-ahead log with every commit
// synced (applyHistoryJournal). Any failure is EncryptedHistoryUnavailable.
// The step runs on the storage worker, inside DatabaseService::open().
//
// The write-ahead log: a commit appends its pages to the "-wal" file and
// syncs that one file (synchronous = FULL), where the rollback journal
// synced the journal twice, the database and the folder twice. The log is
// copied back into the database by the automatic checkpoint once it holds
// kHistoryCheckpointPages pages, cut back to kHistoryWalSizeLimit after a
// larger transaction, and checkpointed and deleted when the last connection
// closes. Locking stays normal, with the "-shm" index beside the file: a
// second connection to the same file (a read-only check, a reader of its
// own) reads while the history connection writes. A "-wal" left by a kill
// or a power cut is part of the database: the next open replays it, so the
// file set travels and is erased whole (NativeHistoryMigration). Replaying
// reads the whole log to rebuild its index, at every open until a write
// cuts the log back: an open that finds it past kHistoryWalSizeLimit
// checkpoints it and cuts it to nothing at once (100,000 messages written in
// one transaction left a 95 MB log that every start after a kill read again
// before its first screen).
//
// Wrapping and storing the history key, and preparing the database files,
// come with the key store; here the key is handed in.
#pragma once

#include <cstdint>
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
// SQLite's default: a checkpoint once the log holds about 4 MiB of pages.
inline constexpr int kHistoryCheckpointPages = 1000;
inline constexpr std::int64_t kHistoryWalSizeLimit = 8 * 1024 * 1024;
// The decrypted pages a history connection keeps, in KiB (SQLite's default
// is 2 MiB, about 500 pages). A read of the conversation list lands on about
// three pages per partner; with 1,000 partners the default cache dropped
// them between reads, and each read decrypted 2,200 pages again (30 ms at
// 100,000 messages). 16 MiB keeps the list's pages for a few thousand
// partners however long the history grows; the cache fills only as pages
// are read.
inline constexpr int kHistoryCacheKiB = 16 * 1024;

// What a connection answers to "PRAGMA cipher_version" (empty when it gives no
// row). The configure step takes the probe as a parameter so that tests can
// see a foreign build refused; the application always reads the connection.
using CipherVersionProbe = std::function<std::string(SqlDatabase&)>;
std::string readCipherVersion(SqlDatabase& database);

// The journal of a keyed history connection: the write-ahead log with every
// commit synced. A database in memory keeps its memory journal; a file whose
// log cannot be used (a file system without shared memory) keeps the
// rollback journal with its folder synced after each commit (EXTRA), and a
// warning is logged. A log left past kHistoryWalSizeLimit is checkpointed
// and cut to nothing. DatabaseException when a setting fails.
void applyHistoryJournal(SqlDatabase& database);
// The journal mode of the main database, as "PRAGMA journal_mode" answers.
std::string historyJournalMode(SqlDatabase& database);

// Keys a history connection with the raw 32-byte key. SQLCipher reads the
// file's salt from the first bytes of page 1 in the file; a cut in the
// middle of a checkpoint may tear them while the log still holds page 1
// whole. When the file and its log disagree on the salt, the log's salt
// that opens the history with the key is given with the key, and the next
// checkpoint writes page 1 whole again. DatabaseException as applyKey.
void keyHistoryConnection(SqlDatabase& database, ByteView key);

// The configure callback for a history key (32 bytes, else ArgumentError
// "Invalid history key"). The key is kept in wiped memory for as long as the
// callback lives.
HistoryDatabaseOptions::Configure configureEncryptedHistory(SecretBytes historyKey,
                                                            CipherVersionProbe cipherVersion = readCipherVersion);

// Options for the history file at path with that key, opened by SqlDatabase::open.
HistoryDatabaseOptions encryptedHistoryOptions(std::string path, SecretBytes historyKey);

}  // namespace ulvox

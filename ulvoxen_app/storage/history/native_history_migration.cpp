// The crash-safe migration of a legacy plain history.
#include "ulvoxen_app/storage/history/native_history_migration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/background_work.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/encrypted_history_files.h"

namespace ulvox {
namespace {

// A SHA-256 digest has 32 bytes and hex takes two characters for each, so a proof is exactly 64
// characters with no line end.
constexpr std::size_t kProofLength = 64;
// The empty suffix stands for the main database file, so one comparison covers it and its side
// files.
constexpr const char* kDatabaseCompanions[] = {"", "-journal", "-wal", "-shm"};

// Uppercase digits are refused too, because digests are compared as plain text.
bool isProofText(const std::string& text) {
    return text.size() == kProofLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Streams a file through SHA-256; the file is never held whole.
std::string digestOfHistoryFile(const std::string& path) {
    const auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    crypto::Sha256Stream digest;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::int64_t offset = 0;
    for (;;) {
        // Only the bytes actually read are hashed, and the offset moves by that count. With full
        // reads, a file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
        const auto read = file.readAt(buffer, offset);
        if (read == 0) break;
        digest.update(ByteView(buffer.data(), read));
        offset += static_cast<std::int64_t>(read);
    }
    return hexEncode(digest.finish());
}

std::string readProofText(const std::string& path) {
    const auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    // The length is checked first, so a cut or overlong proof is refused before its text is read.
    if (file.length() != static_cast<std::int64_t>(kProofLength)) throw EncryptedHistoryUnavailable();
    std::string text(kProofLength, '\0');
    if (file.readAt(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0) !=
        kProofLength) {
        throw EncryptedHistoryUnavailable();
    }
    return text;
}

// A copy of the lent key for one worker, wiped when the worker is done.
std::shared_ptr<SecretBytes> workerKeyCopy(const HistoryKeyLoan& key) {
    // Captured values are const inside the workers' lambdas; the shared pointer still lets them
    // call wipe() on the bytes behind it.
    return std::make_shared<SecretBytes>(key->copy());
}

}  // namespace

// The parameters are moved from first, so the paths are built from the members. This relies on
// both directories being declared before the paths in the class.
NativeHistoryMigration::NativeHistoryMigration(std::string legacyDirectory, std::string protectedDirectory,
                                               CipherVersionProbe cipherVersion)
    : m_legacyDirectory(std::move(legacyDirectory)),
      m_protectedDirectory(std::move(protectedDirectory)),
      m_legacyPath(posix::joinPath(m_legacyDirectory, kLegacyName)),
      m_encryptedPath(posix::joinPath(m_protectedDirectory, kEncryptedName)),
      m_pending(m_protectedDirectory, kPendingName),
      m_cipherVersion(std::move(cipherVersion)) {}

std::vector<std::string> NativeHistoryMigration::findDatabaseFiles(const std::string& path) {
    const auto directory = posix::parentPath(path);
    if (!posix::linkStatus(directory)) return {};
    std::vector<std::string> found;
    for (const auto& name : posix::listDirectory(directory)) {
        const auto entry = posix::joinPath(directory, name);
        // The whole path must match: beside "ulvoxen.db", "ulvoxen.db-wal" belongs to the set and
        // "ulvoxen.db.bak" does not.
        const bool member = std::any_of(std::begin(kDatabaseCompanions), std::end(kDatabaseCompanions),
                                        [&](const char* suffix) { return entry == path + suffix; });
        if (!member) continue;
        const auto status = posix::linkStatus(entry);
        // An entry that vanished between the listing and this look counts as absent.
        if (!status) continue;
        if (!posix::isRegularFile(*status)) throw StateError("Local database location is unavailable");
        found.push_back(entry);
    }
    return found;
}

// A set that is already gone or only partly there passes, so an interrupted erase can be repeated.
// The second listing confirms that nothing stayed behind.
void NativeHistoryMigration::erasePlatformDatabase(const std::string& path) {
    for (const auto& file : findDatabaseFiles(path)) posix::removeFile(file);
    if (!findDatabaseFiles(path).empty()) throw StateError("Local database files could not be erased");
}

// Empty when the folder or the entry is missing; an entry of the right name that is not a regular
// file throws instead of reading as absent.
std::optional<std::string> NativeHistoryMigration::ownedFile(const std::string& name) const {
    const auto folder = posix::linkStatus(m_protectedDirectory);
    if (!folder || !posix::isDirectory(*folder)) return std::nullopt;
    for (const auto& entry : posix::listDirectory(m_protectedDirectory)) {
        if (entry != name) continue;
        const auto path = posix::joinPath(m_protectedDirectory, entry);
        const auto status = posix::linkStatus(path);
        if (!status) return std::nullopt;
        if (!posix::isRegularFile(*status)) throw EncryptedHistoryUnavailable();
        return path;
    }
    return std::nullopt;
}

// False means that one of the two folders is absent, while something other than a folder at the
// protected path throws.
bool NativeHistoryMigration::checkProtectedLocation() const {
    if (m_protectedDirectory == m_legacyDirectory) return true;
    // The database folder is listed as reported, through a link in its path
    // too; only the entries in it are never followed.
    std::error_code error;
    if (!std::filesystem::is_directory(m_legacyDirectory, error)) return false;
    const auto status = posix::linkStatus(m_protectedDirectory);
    if (!status) return false;
    if (!posix::isDirectory(*status)) throw EncryptedHistoryUnavailable();
    return true;
}

QCoro::Task<std::string> NativeHistoryMigration::readClosedCiphertext() const {
    const auto set = findDatabaseFiles(m_encryptedPath);
    // The main file must stand alone: a journal or WAL beside it could hold changes that a digest
    // of the main file does not cover.
    if (set.size() != 1 || set.front() != m_encryptedPath) throw EncryptedHistoryUnavailable();
    auto digesting =
        runInBackgroundFor("history digest", [path = m_encryptedPath] { return digestOfHistoryFile(path); });
    std::string digest = co_await digesting;
    co_return digest;
}

// Any trace of a migration or of an encrypted set, even a lone companion, answers true, since a
// new key could not open what was written with the earlier one. A legacy history alone answers
// false.
QCoro::Task<bool> NativeHistoryMigration::needsExistingKey() {
    if (!checkProtectedLocation()) throw EncryptedHistoryUnavailable();
    const bool pending = m_pending.readPending();
    const bool proof = ownedFile(kProofName).has_value();
    const bool temporaryProof = ownedFile(kProofTemporaryName).has_value();
    const bool encrypted = !findDatabaseFiles(m_encryptedPath).empty();
    if (!pending && !proof && !temporaryProof) co_return encrypted;
    co_return true;
}

QCoro::Task<void> NativeHistoryMigration::prepare(HistoryKeyLoan key) {
    const auto legacySet = findDatabaseFiles(m_legacyPath);
    const auto encryptedSet = findDatabaseFiles(m_encryptedPath);
    const bool pending = m_pending.readPending();
    const auto proof = ownedFile(kProofName);
    // The proof is looked at before the legacy set, because a crash while retiring can leave that
    // set partly erased. Such a run must finish retiring, not export again from what remains.
    if (proof) {
        auto reading = runInBackgroundFor("history proof", [path = *proof] { return readProofText(path); });
        std::string text = co_await reading;
        if (!isProofText(text)) throw EncryptedHistoryUnavailable();
        auto retiring = retireLegacy(std::move(text), key);
        co_await retiring;
        co_return;
    }
    if (std::find(legacySet.begin(), legacySet.end(), m_legacyPath) != legacySet.end()) {
        auto migrating = migrate(pending, !encryptedSet.empty(), key);
        co_await migrating;
        co_return;
    }
    // Companions without their main file, or a marker with no legacy database to export, give
    // nothing to continue from, so they are not taken for a fresh history.
    if (!legacySet.empty() || pending) throw EncryptedHistoryUnavailable();
    auto checking = openCheck(encryptedSet, key);
    co_await checking;
}

QCoro::Task<void> NativeHistoryMigration::migrate(bool pending, bool encryptedExists, HistoryKeyLoan key) {
    // An encrypted history beside a legacy one without a begun migration is
    // never overwritten.
    if (!pending && encryptedExists) throw EncryptedHistoryUnavailable();
    // The marker precedes the first write to the encrypted file. After a crash during the export,
    // the next run finds both the marker and a partial file, passes the check above and starts the
    // export again.
    m_pending.retainPending();
    if (encryptedExists) {
        // The legacy file is verified before the partial encrypted copy is erased, so a legacy
        // history that fails the check costs no files.
        auto verifying = runInBackground(
            "", [legacy = m_legacyPath, probe = m_cipherVersion] { verifyLegacyHistoryFile(legacy, probe); });
        co_await verifying;
        erasePlatformDatabase(m_encryptedPath);
    }
    // A leftover temporary proof would make the exclusive create in publishProof fail.
    if (const auto temporary = ownedFile(kProofTemporaryName)) posix::removeFile(*temporary);
    auto exporting = runInBackground("local history migration", [encrypted = m_encryptedPath, legacy = m_legacyPath,
                                                                 copy = workerKeyCopy(key), probe = m_cipherVersion] {
        exportEncryptedHistory(encrypted, copy->view(), legacy, probe);
        copy->wipe();
    });
    co_await exporting;
    auto digesting = readClosedCiphertext();
    std::string digest = co_await digesting;
    auto publishing = publishProof(digest);
    co_await publishing;
    auto retiring = retireLegacy(digest, key);
    co_await retiring;
}

// The set is taken by reference; it lives in prepare's frame, which waits until this task ends.
QCoro::Task<void> NativeHistoryMigration::openCheck(const std::vector<std::string>& encryptedSet, HistoryKeyLoan key) {
    if (ownedFile(kProofTemporaryName)) throw EncryptedHistoryUnavailable();
    const bool hasFile = std::find(encryptedSet.begin(), encryptedSet.end(), m_encryptedPath) != encryptedSet.end();
    if (!encryptedSet.empty() && !hasFile) throw EncryptedHistoryUnavailable();
    std::optional<std::string> path;
    // Without an encrypted file the check still runs, with an empty path.
    if (!encryptedSet.empty()) path = m_encryptedPath;
    auto opening =
        runInBackground("open encrypted history", [path, copy = workerKeyCopy(key), probe = m_cipherVersion] {
            verifyEncryptedHistoryFile(path, copy->view(), false, probe);
            copy->wipe();
        });
    co_await opening;
}

QCoro::Task<void> NativeHistoryMigration::publishProof(std::string digest) {
    {
        // Opened without truncation and only to sync, so that the ciphertext reaches storage
        // before a proof vouches for it.
        auto file = posix::openFile(m_encryptedPath, O_WRONLY | O_APPEND | O_NOFOLLOW);
        file.sync();
        file.close();
    }
    auto rereading = readClosedCiphertext();
    const std::string reread = co_await rereading;
    if (reread != digest) throw EncryptedHistoryUnavailable();
    const auto temporary = posix::joinPath(m_protectedDirectory, kProofTemporaryName);
    {
        auto file = posix::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        file.writeAt(asBytes(digest), 0);
        file.sync();
        file.close();
    }
    // The rename replaces the name in one step, so the final proof name never shows a half-written
    // digest. Syncing the folder then makes the new name durable.
    posix::renameFile(temporary, posix::joinPath(m_protectedDirectory, kProofName));
    synchronizeLocalDirectory(m_protectedDirectory);
}

QCoro::Task<void> NativeHistoryMigration::retireLegacy(std::string digest, HistoryKeyLoan key) {
    auto before = readClosedCiphertext();
    const std::string digestBefore = co_await before;
    if (digestBefore != digest) throw EncryptedHistoryUnavailable();
    auto verifying = runInBackground("verify encrypted history",
                                     [encrypted = m_encryptedPath, copy = workerKeyCopy(key), probe = m_cipherVersion] {
                                         verifyEncryptedHistoryFile(encrypted, copy->view(), true, probe);
                                         copy->wipe();
                                     });
    co_await verifying;
    // The digest is taken again because the verification opened the database: a changed file, or a
    // companion left beside it, stops the run while the legacy history still exists.
    auto after = readClosedCiphertext();
    const std::string digestAfter = co_await after;
    if (digestAfter != digest) throw EncryptedHistoryUnavailable();
    // From here the encrypted file is the only full copy. The proof stays until the end, so a
    // crash during this erase leads the next prepare back into this method.
    erasePlatformDatabase(m_legacyPath);
    synchronizeLocalDirectory(m_legacyDirectory);
    // The marker goes before the proof. In the reverse order, a crash between the two would leave
    // a marker without a legacy database, which prepare refuses.
    m_pending.clearPending();
    removeProof(kProofName);
    synchronizeLocalDirectory(m_protectedDirectory);
}

void NativeHistoryMigration::removeProof(const std::string& name) const {
    if (const auto path = ownedFile(name)) posix::removeFile(*path);
    if (ownedFile(name)) throw EncryptedHistoryUnavailable();
}

QCoro::Task<void> NativeHistoryMigration::erase() {
    // Asked before anything is erased, so a protected path that is not a folder throws with all
    // files still in place. The legacy set is erased even when the protected folder is absent.
    const bool present = checkProtectedLocation();
    erasePlatformDatabase(m_legacyPath);
    if (present) {
        erasePlatformDatabase(m_encryptedPath);
        removeProof(kProofTemporaryName);
        removeProof(kProofName);
        if (ownedFile(kPendingName)) m_pending.clearPending();
    }
    // With no co_await in the body, this statement is what makes the function a coroutine.
    co_return;
}

}  // namespace ulvox

/*
 * Moves one recording between a plain file and a sealed record, with a part file on the way in
 * each direction. Sealing hashes the plain file, writes the record, reads the record's digest back
 * and drops the plain file last; restoring needs the sealed record and ends with a rename. The
 * purpose test is passed along by value and asked again after waits, because the recording may be
 * taken while a coroutine is suspended. Opened records go through closeRecord, which decides the
 * failure the caller sees.
 */
#include "ulvoxen_app/monitor/recordings/recording_file_protection.h"

#include <fcntl.h>

#include <exception>
#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/private_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/local_file_records.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"

namespace ulvox {
namespace {

using PurposeTest = RecordingFileProtection::PurposeTest;

// Absent gives false, but anything other than a regular file throws, so a caller never mistakes a
// folder at this path for a free name.
bool fileExists(const std::string& path) {
    const auto status = posix::linkStatus(path);
    if (!status) return false;
    if (!posix::isRegularFile(*status)) throw StateError("Recording file ownership unavailable");
    return true;
}

// Does nothing for a missing file, so it can be repeated. A failed removal is only logged because
// the second look decides: a file that is gone anyway counts as dropped, one still there throws.
void drop(const std::string& path) {
    if (fileExists(path)) {
        try {
            posix::removeFile(path);
        } catch (const FileSystemError& error) {
            qCWarning(lcFileStorage) << "removing a recording file failed, errno" << error.errorNumber();
        }
    }
    if (fileExists(path)) throw StateError("Recording file retirement unavailable");
}

void check(const PurposeTest& purpose) {
    // An empty test counts as a retired purpose, so work without a test stops at the first check.
    if (!purpose || !purpose()) throw StateError("Recording file purpose retired");
}

// The chunks of a stream, each passed on only while the purpose holds.
class PurposeStream final : public ByteStream {
public:
    PurposeStream(std::unique_ptr<ByteStream> inner, PurposeTest purpose)
        : m_inner(std::move(inner)), m_purpose(std::move(purpose)) {}

    QCoro::Task<std::optional<Bytes>> next() override {
        auto reading = m_inner->next();
        auto chunk = co_await reading;
        // Tested after the wait, so a chunk that arrives once the purpose is gone is not handed
        // on. The end of the stream passes untested; the callers check the purpose themselves
        // before they rename or delete.
        if (chunk) check(m_purpose);
        co_return chunk;
    }
    void cancel() override { m_inner->cancel(); }

private:
    std::unique_ptr<ByteStream> m_inner;
    PurposeTest m_purpose;
};

std::unique_ptr<ByteStream> ownedFileStream(const std::string& path, PurposeTest purpose) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // bytes read never come from a link's target.
    auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    return std::make_unique<PurposeStream>(std::make_unique<FileByteStream>(std::move(file)), std::move(purpose));
}

// Reads the stream to its end and holds one chunk at a time. The stream is used up afterwards; a
// second digest needs a new one.
QCoro::Task<std::string> streamDigest(ByteStream& stream) {
    crypto::Sha256Stream hash;
    while (true) {
        auto reading = stream.next();
        const auto chunk = co_await reading;
        if (!chunk) break;
        hash.update(*chunk);
    }
    co_return hexEncode(hash.finish());
}

// Compares type, length and both times to the nanosecond. An overwrite of equal length still shows
// in the modification time, and the change time moves even when the modification time is set back.
bool sameStatus(const struct stat& a, const struct stat& b) {
    return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The sealed copy and its name in the folder reach stable storage before
// anything relies on them.
void makeDurable(const std::string& path) {
    auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    file.sync();
    file.close();
    posix::synchronizeDirectory(posix::parentPath(path));
}

// A coroutine cannot await inside a catch block, so callers store their exception and pass it
// here; the record is then closed on success and failure alike. The first failure wins: with one
// stored, an Error from closing is only logged, without one it is thrown. Code after this call
// therefore runs only if nothing failed.
QCoro::Task<void> closeRecord(std::shared_ptr<LocalFileRecords> record, std::exception_ptr failure) {
    try {
        auto closing = record->close();
        co_await closing;
    } catch (const Error& error) {
        if (!failure) throw;
        qCWarning(lcFileStorage) << "closing a sealed recording failed:" << error.what();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// The last three paths are built from members declared before them, so the order of the fields in
// the class matters. For "a.m4a" they are "a.m4a.ulx-v1", "a.m4a.ulx-v1.part" and
// "a.m4a.preview.part".
RecordingFileProtection::RecordingFileProtection(LocalFileVault& vault, std::string recordingFile,
                                                 std::string binding)
    : m_vault(vault),
      m_file(std::move(recordingFile)),
      m_binding(std::move(binding)),
      m_sealed(m_file + kSealedSuffix),
      m_sealPart(m_sealed + kPartSuffix),
      m_playPart(m_file + kPlaybackSuffix) {}

std::vector<std::string> RecordingFileProtection::additionalPaths() const { return {m_sealed, m_sealPart, m_playPart}; }

bool RecordingFileProtection::isProtected() const { return fileExists(m_sealed); }

namespace {

QCoro::Task<std::shared_ptr<LocalFileRecords>> openSealed(LocalFileVault& vault, std::string path,
                                                          std::string binding) {
    // The lambda owns its path and binding and sees the key only as the reference the vault passes
    // in. The record must be opened with the purpose and binding that seal created it with.
    auto open = [path = std::move(path),
                 binding = std::move(binding)](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::open(path, RecordingFileProtection::kPurpose, binding, key.view());
    };
    auto opening = vault.use(std::move(open));
    co_return co_await opening;
}

}  // namespace

// Three cases: a plain file is sealed or compared by protectPlain, even if a sealed one exists
// too; a sealed file alone is checked against the expectations; with neither, the expected size
// decides. A playback part left behind is dropped in each case.
QCoro::Task<std::int64_t> RecordingFileProtection::protect(PurposeTest purpose,
                                                           std::optional<std::int64_t> expectedSize,
                                                           std::optional<std::string> expectedDigest) {
    check(purpose);
    drop(m_playPart);
    if (fileExists(m_file)) {
        auto protecting = protectPlain(std::move(purpose), expectedSize, std::move(expectedDigest));
        co_return co_await protecting;
    }
    if (!isProtected()) {
        // With no expected size, or 0, there is nothing to keep and the answer is 0. An expected
        // size of 5 means that bytes are missing, so it throws.
        if (!expectedSize || *expectedSize == 0) co_return 0;
        throw StateError("Original recording unavailable");
    }
    auto opening = openSealed(m_vault, m_sealed, m_binding);
    auto record = co_await opening;
    std::exception_ptr failure;
    std::int64_t size = 0;
    try {
        size = record->size();
        // An expectation that was not given counts as met. The digest is asked for only when the
        // length already agrees.
        bool same = !expectedSize || *expectedSize == size;
        if (same && expectedDigest) same = co_await record->plaintextDigest() == *expectedDigest;
        if (!same) throw FormatError("Protected recording changed");
    } catch (...) {
        failure = std::current_exception();
    }
    auto closing = closeRecord(record, failure);
    co_await closing;
    co_return size;
}

QCoro::Task<std::int64_t> RecordingFileProtection::protectPlain(PurposeTest purpose,
                                                                std::optional<std::int64_t> expectedSize,
                                                                std::optional<std::string> expectedDigest) {
    // This snapshot is taken before the first byte is read and compared again just before the
    // deletion, so it spans the hashing, the sealing and the comparison.
    const auto first = posix::linkStatus(m_file);
    if (!first || !posix::isRegularFile(*first)) throw StateError("Recording file ownership unavailable");
    const std::int64_t size = first->st_size;
    if (expectedSize && *expectedSize != size) throw FormatError("Original recording length changed");
    auto stream = ownedFileStream(m_file, purpose);
    auto hashing = streamDigest(*stream);
    const auto digest = co_await hashing;
    stream.reset();
    if (expectedDigest && *expectedDigest != digest) throw FormatError("Original recording digest changed");
    check(purpose);
    // An existing sealed file is never overwritten, for example when a plain copy restored for
    // playback is protected again. It has to match the plain file below; on a conflict both files
    // stay.
    if (!isProtected()) {
        auto sealing = seal(purpose, size, digest);
        co_await sealing;
    }
    auto opening = openSealed(m_vault, m_sealed, m_binding);
    auto record = co_await opening;
    std::exception_ptr failure;
    try {
        bool same = record->size() == size;
        if (same) same = co_await record->plaintextDigest() == digest;
        if (!same) throw FormatError("Recording copy conflict");
    } catch (...) {
        failure = std::current_exception();
    }
    auto closing = closeRecord(record, failure);
    co_await closing;
    // The plain file is the only other copy: the sealed one must survive a
    // power cut before it goes.
    makeDurable(m_sealed);
    // A recording that was still being written would differ here, and deleting it would lose the
    // bytes added after the hashing.
    const auto second = posix::linkStatus(m_file);
    if (!second || !sameStatus(*first, *second)) throw FormatError("Original recording changed during protection");
    // No wait lies between this test and the deletion, so the purpose cannot retire in a
    // suspension between them.
    check(purpose);
    drop(m_file);
    co_return size;
}

// Leaves the final name untouched until the record is written, closed and still wanted. A failure
// on the way can leave the part behind; the drop at the start of the next seal clears it.
QCoro::Task<void> RecordingFileProtection::seal(PurposeTest purpose, std::int64_t size, std::string digest) {
    drop(m_sealPart);
    auto create = [path = m_sealPart, binding = m_binding,
                   size](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::create(path, kPurpose, binding, size, key.view());
    };
    auto creating = m_vault.use(std::move(create), true);
    auto record = co_await creating;
    std::exception_ptr failure;
    try {
        auto stream = ownedFileStream(m_file, purpose);
        auto writing = record->writeFrom(*stream);
        const auto written = co_await writing;
        // The file is read a second time here, so its digest must equal the one protectPlain
        // computed; a difference means that the content changed between the two reads.
        if (written != digest) throw FormatError("Recording changed during protection");
    } catch (...) {
        failure = std::current_exception();
    }
    auto closing = closeRecord(record, failure);
    co_await closing;
    check(purpose);
    // Refuses to replace, so a sealed file that appeared during the waits is kept.
    posix::renameFileWithoutReplacing(m_sealPart, m_sealed);
}

QCoro::Task<std::int64_t> RecordingFileProtection::protectedSize() {
    auto opening = openSealed(m_vault, m_sealed, m_binding);
    auto record = co_await opening;
    const auto size = record->size();
    auto closing = closeRecord(record, nullptr);
    co_await closing;
    co_return size;
}

QCoro::Task<std::string> RecordingFileProtection::protectedDigest() {
    auto opening = openSealed(m_vault, m_sealed, m_binding);
    auto record = co_await opening;
    std::exception_ptr failure;
    std::string digest;
    try {
        digest = co_await record->plaintextDigest();
    } catch (...) {
        failure = std::current_exception();
    }
    auto closing = closeRecord(record, failure);
    co_await closing;
    co_return digest;
}

// Protecting first verifies and removes a plain file already at the path, so restore builds its
// copy from the sealed record alone. The purpose is copied into the first call because it is still
// needed for the second.
QCoro::Task<void> RecordingFileProtection::preparePlayback(PurposeTest purpose, std::string digest, std::int64_t size) {
    auto protecting = protect(purpose, size, digest);
    co_await protecting;
    check(purpose);
    auto restoring = restore(std::move(purpose), std::move(digest), size);
    co_await restoring;
}

QCoro::Task<void> RecordingFileProtection::restore(PurposeTest purpose, std::string digest, std::int64_t size) {
    auto opening = openSealed(m_vault, m_sealed, m_binding);
    auto record = co_await opening;
    std::exception_ptr failure;
    try {
        if (record->size() != size) throw FormatError("Protected recording length changed");
        auto creating = createPrivateFile(m_playPart);
        co_await creating;
        {
            auto out = posix::openFile(m_playPart, O_WRONLY | O_APPEND | O_NOFOLLOW);
            auto chunks = record->readAll();
            std::int64_t offset = 0;
            while (true) {
                auto reading = chunks->next();
                const auto chunk = co_await reading;
                if (!chunk) break;
                // Asked before each write, so plain bytes stop reaching the disk as soon as the
                // purpose retires.
                check(purpose);
                out.writeAt(*chunk, offset);
                // The offset is the sum of the chunks written so far: chunks of 4096 and 100 bytes
                // go to 0 and 4096.
                offset += static_cast<std::int64_t>(chunk->size());
            }
            out.sync();
            out.close();
        }
        const auto status = posix::linkStatus(m_playPart);
        // Hashes what can be read back from the file, not the chunks on their way in, so a short
        // or wrong write shows as well.
        auto stream = ownedFileStream(m_playPart, purpose);
        auto hashing = streamDigest(*stream);
        const auto copied = co_await hashing;
        stream.reset();
        if (!status || status->st_size != size || copied != digest) throw FormatError("Playback recording changed");
        check(purpose);
        // The rename comes last, so a partial or unverified copy never stands under the
        // recording's own name.
        posix::renameFile(m_playPart, m_file);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed cleanup is only logged, so that the caller gets the failure that stopped the
    // restore.
    if (failure) {
        try {
            drop(m_playPart);
        } catch (const Error& error) {
            qCWarning(lcFileStorage) << "removing a playback part failed:" << error.what();
        }
    }
    auto closing = closeRecord(record, failure);
    co_await closing;
}

void RecordingFileProtection::retirePlayback() {
    drop(m_playPart);
    // Without a sealed companion the plain file may be the only copy, so it stays.
    if (isProtected()) drop(m_file);
}

}  // namespace ulvox

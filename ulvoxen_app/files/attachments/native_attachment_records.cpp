// Whole attachment records: paths, the per-path queue, installation by
// rename, confirmation by digest, the move of plain files, imports and the
// maintenance sweep.
#include "ulvoxen_app/files/attachments/native_attachment_records.h"

#include <fcntl.h>

#include <exception>
#include <functional>
#include <memory>
#include <regex>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"

// A co_await expression here never holds a lambda or a braced temporary
// (GCC 12 destroys aggregates initialised inside one twice) and never sits
// in a short-circuit condition.

namespace ulvox {
namespace {

constexpr std::int64_t kRecordSegment = 16384;
// Grace period of the sweep. A record or temporary file modified within the last day stays even
// when no given path names it, so a file whose path is not yet in the caller's list is not lost.
constexpr auto kSweepAge = std::chrono::hours(24);

// An empty function means the work cannot be withdrawn. Otherwise a false answer becomes a
// StateError, which takes install() through its cleanup instead of returning as if it had
// succeeded.
void checkpoint(const NativeAttachmentRecords::Current& current) {
    if (current && !current()) throw StateError("Attachment publication withdrawn");
}

// Closes the record whatever happened before; the first failure wins.
QCoro::Task<void> closeAfter(std::shared_ptr<LocalFileRecords> record, std::exception_ptr failure) {
    try {
        co_await record->close();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::string> digestOfFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path segment is a symbolic link, so the digest
    // is that of the plain file itself and not of a link's target.
    FileByteStream stream(posix::openFile(path, O_RDONLY | O_NOFOLLOW));
    crypto::Sha256Stream digest;
    while (auto chunk = co_await stream.next()) digest.update(*chunk);
    co_return hexEncode(digest.finish());
}

// Accepts a record name or its temporary file: 64 lower-case hexadecimal digits, optionally
// followed by ".part". The sweep leaves entries with any other name alone.
bool isRecordFileName(const std::string& name) {
    static const std::regex pattern("^[0-9a-f]{64}(\\.part)?$");
    return std::regex_match(name, pattern);
}

// Seconds are widened to 64 bits before the multiplication, so a narrower time_t cannot overflow.
// For example, 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

// The vault is held by reference and must outlive this object.
NativeAttachmentRecords::NativeAttachmentRecords(DirectoryOperation directory, LocalFileVault& vault)
    : m_directory(std::move(directory)), m_vault(vault) {}

// Only the last segment is hashed, so D/a and E/a give the same name. That is unambiguous here
// because paths() admits only direct children of the one attachment directory.
std::string NativeAttachmentRecords::recordName(const std::string& logicalPath) {
    return hexEncode(crypto::sha256(asBytes(posix::lastSegment(posix::normalizePath(logicalPath)))));
}

// Undoes one count made by mutate(). With two changes queued for a name, the count goes from 2 to
// 1 and the entry stays; the second release erases it. The sweep tests only for presence, so an
// entry must not remain at zero.
void NativeAttachmentRecords::releaseQueuedName(const std::string& name) {
    const auto found = m_queuedNames.find(name);
    if (found != m_queuedNames.end() && --found->second <= 0) m_queuedNames.erase(found);
}

QCoro::Task<std::string> NativeAttachmentRecords::attachmentDirectory() {
    co_return posix::normalizePath(co_await m_directory());
}

// Turns a caller's path into the plain location and the record location. With directory D, D/a is
// accepted, while D/sub/a and D itself are refused with StateError. Public operations come through
// here before touching a file.
QCoro::Task<NativeAttachmentRecords::Paths> NativeAttachmentRecords::paths(std::string logicalPath) {
    const auto directory = co_await attachmentDirectory();
    const auto clear = posix::normalizePath(logicalPath);
    if (posix::parentPath(clear) != directory || clear == directory) throw StateError("Unowned attachment");
    const auto sealedDirectory = posix::joinPath(directory, kSealedDirectory);
    requireAttachmentDirectory(sealedDirectory);
    co_return Paths{clear, posix::joinPath(sealedDirectory, recordName(clear))};
}

// False means that nothing is there. A directory, link or other special entry throws instead, so
// it is never mistaken for a free name or an attachment.
bool NativeAttachmentRecords::exists(const std::string& path) {
    const auto status = posix::linkStatus(path);
    if (!status) return false;
    if (!posix::isRegularFile(*status)) throw StateError("Attachment is not a regular file");
    return true;
}

// A missing file is accepted, which lets cleanup run twice. An entry that is not a regular file
// throws and stays.
void NativeAttachmentRecords::deleteFile(const std::string& path) {
    if (exists(path)) posix::removeFile(path);
}

// Size and modification time alone would miss an edit that keeps the length and puts the old time
// back. The status change time moves in that case too, so all three are compared.
std::optional<NativeAttachmentRecords::FileIdentity> NativeAttachmentRecords::identityOf(const std::string& path) {
    const auto status = posix::linkStatus(path);
    if (!status || !posix::isRegularFile(*status)) return std::nullopt;
    return FileIdentity{static_cast<std::int64_t>(status->st_size), nanoseconds(status->st_mtim),
                        nanoseconds(status->st_ctim)};
}

// The name bound to the record comes from the logical path, not from the file opened, so the two
// may differ.
QCoro::Task<std::shared_ptr<LocalFileRecords>> NativeAttachmentRecords::openRecord(std::string logicalPath,
                                                                                   std::string file) {
    const auto name = posix::lastSegment(logicalPath);
    auto open = [file, name](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::open(file, kPurpose, name, key.view());
    };
    auto opened = m_vault.use(std::move(open));
    co_return co_await opened;
}

// The file may be the ".part" name while the record is bound to the logical name. The later rename
// therefore leaves the binding valid, with nothing to encrypt again.
QCoro::Task<std::shared_ptr<LocalFileRecords>> NativeAttachmentRecords::createRecord(std::string logicalPath,
                                                                                     std::string file,
                                                                                     std::int64_t size) {
    const auto name = posix::lastSegment(logicalPath);
    auto create = [file, name, size](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_return LocalFileRecords::create(file, kPurpose, name, size, key.view());
    };
    // The true argument lets the vault create its key. openRecord() does not pass it, since a new
    // key could not open an existing record.
    auto created = m_vault.use(std::move(create), true);
    co_return co_await created;
}

// Opens the record and compares it with the expected content. The size comes first because it
// needs no reading; the digest then reads the whole record. Either mismatch is the same
// StateError, and the record is closed in both cases.
QCoro::Task<void> NativeAttachmentRecords::confirmDigest(std::string logicalPath, std::string sealed, std::int64_t size,
                                                         std::string digest) {
    auto record = co_await openRecord(logicalPath, sealed);
    std::exception_ptr failure;
    try {
        if (record->size() != size) throw StateError("Attachment identity collision");
        const auto stored = co_await record->plaintextDigest();
        if (stored != digest) throw StateError("Attachment identity collision");
    } catch (...) {
        failure = std::current_exception();
    }
    co_await closeAfter(record, failure);
}

// Writes and closes the temporary record, then publishes it under the sealed name and answers the
// digest of the content as stored. It takes no queue turn itself: callers run it inside mutate(),
// or two installs could share one ".part" file.
QCoro::Task<std::string> NativeAttachmentRecords::install(std::string logicalPath, std::string sealed,
                                                          std::int64_t size, std::unique_ptr<ByteStream> source,
                                                          InstallOptions options) {
    const auto temporary = sealed + ".part";
    try {
        checkpoint(options.current);
        // A temporary file left by an interrupted install is removed first, so creation starts
        // from a free name.
        deleteFile(temporary);
        checkpoint(options.current);
        auto record = co_await createRecord(logicalPath, temporary, size);
        std::string digest;
        std::exception_ptr failure;
        try {
            // The digest of the bytes as they were sealed, unless preparing
            // changed them: then it is taken again from the records.
            if (options.content) {
                digest = co_await record->writeAll(*options.content);
            } else {
                digest = co_await record->writeFrom(*source);
            }
            if (options.prepare) {
                co_await options.prepare(*record);
                // Preparing may have changed records after they were written, so they are flushed
                // and the digest is read back. The digest from writing would describe the content
                // before the change.
                co_await record->flush();
                digest = co_await record->plaintextDigest();
            }
            if (options.expectedDigest && digest != *options.expectedDigest) {
                throw StateError("Attachment content changed");
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Rethrows a stored failure, so nothing below runs for a record that was not fully
        // written, checked and closed.
        co_await closeAfter(record, failure);

        // Closing may have suspended for a while, so the withdrawal is checked again before
        // anything becomes visible.
        checkpoint(options.current);
        const bool published = exists(sealed);
        checkpoint(options.current);
        if (published) {
            // An existing record is never replaced. If its content matches, the new copy is
            // dropped and the call succeeds; if not, the StateError leads to the cleanup below and
            // the published record stays as it was.
            co_await confirmDigest(logicalPath, sealed, size, digest);
            deleteFile(temporary);
        } else {
            // Both names are in the same directory, so the rename is atomic and readers see either
            // no record or a complete one. Synchronizing the directory then makes the new name
            // survive a crash.
            posix::renameFile(temporary, sealed);
            posix::synchronizeDirectory(posix::parentPath(sealed));
        }
        co_return digest;
    } catch (...) {
        // A failed removal is only logged, so that the throw below still passes on the original
        // failure.
        try {
            deleteFile(temporary);
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "removing an unfinished record failed:" << error.what();
        }
        throw;
    }
}

// Moves a plain file into its record, and does nothing when there is none. Each step can be
// repeated: if a run stops after the install but before the removal, the next one finds the
// record, confirms it and goes on to the removal. Runs inside the path's queue.
QCoro::Task<void> NativeAttachmentRecords::migrate(Paths paths, Current current) {
    if (!exists(paths.clear)) co_return;
    const auto before = identityOf(paths.clear);
    if (!before) throw StateError("Legacy attachment changed during migration");
    LocalFileRecords::physicalBytesFor(before->size);
    const auto digest = co_await digestOfFile(paths.clear);
    if (!exists(paths.sealed)) {
        InstallOptions options;
        // The file is read twice, once for this digest and once while sealing. Expecting the first
        // digest makes the install fail if the content changed in between.
        options.expectedDigest = digest;
        auto source = std::make_unique<FileByteStream>(posix::openFile(paths.clear, O_RDONLY | O_NOFOLLOW));
        co_await install(paths.clear, paths.sealed, before->size, std::move(source), std::move(options));
    }
    co_await confirmDigest(paths.clear, paths.sealed, before->size, digest);
    // Taken after the last suspension, so no other task of this thread runs between this check and
    // the removal. A withdrawal returns quietly and leaves both the record and the plain file for
    // a later run.
    const auto after = identityOf(paths.clear);
    if (current && !current()) co_return;
    if (!after || *after != *before) throw StateError("Legacy attachment changed during migration");
    if (current && !current()) co_return;
    posix::removeFile(paths.clear);
    if (exists(paths.clear)) throw StateError("Legacy attachment retirement unavailable");
    posix::synchronizeDirectory(posix::parentPath(paths.clear));
}

// Only the migration and the opening take a queue turn. The record is handed over open, and the
// caller must close it.
QCoro::Task<std::shared_ptr<LocalFileRecords>> NativeAttachmentRecords::openReader(std::string path) {
    const auto where = co_await paths(path);
    auto opened = mutate(where.clear, [this, where]() -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        co_await migrate(where);
        co_return co_await openRecord(where.clear, where.sealed);
    });
    co_return co_await opened;
}

QCoro::Task<void> NativeAttachmentRecords::write(std::string path, Bytes bytes) {
    const auto where = co_await paths(path);
    auto written = mutate(where.clear, [this, where, bytes = std::move(bytes)]() mutable -> QCoro::Task<void> {
        co_await migrate(where);
        const auto size = static_cast<std::int64_t>(bytes.size());
        // The stored record is compared by size and digest, not rewritten. Writing the same bytes
        // again succeeds, while other bytes give a StateError.
        if (exists(where.sealed)) {
            const auto digest = hexEncode(crypto::sha256(bytes));
            co_await confirmDigest(where.clear, where.sealed, size, digest);
            co_return;
        }
        InstallOptions options;
        // The view points into the bytes owned by this operation, which stay alive until install()
        // has finished. With content set, install() does not touch the source, so a null one is
        // enough.
        options.content = ByteView(bytes);
        std::unique_ptr<ByteStream> unused;
        co_await install(where.clear, where.sealed, size, std::move(unused), std::move(options));
    });
    co_await written;
}

QCoro::Task<Bytes> NativeAttachmentRecords::read(std::string path) {
    auto record = co_await openReader(std::move(path));
    Bytes content;
    std::exception_ptr failure;
    try {
        // Checked before any content is loaded. Exactly 33554432 bytes still pass; one more is
        // refused. The throw is inside the try block so that the record is closed.
        if (record->size() > kWholeReadLimit) throw FormatError("Attachment requires a streaming reader");
        auto stream = record->readAll();
        content = co_await collectStream(*stream);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await closeAfter(record, failure);
    co_return content;
}

QCoro::Task<std::int64_t> NativeAttachmentRecords::length(std::string path) {
    auto record = co_await openReader(std::move(path));
    const auto size = record->size();
    co_await record->close();
    co_return size;
}

QCoro::Task<StoredAttachment> NativeAttachmentRecords::inspect(std::string path) {
    const auto normal = posix::normalizePath(path);
    auto record = co_await openReader(std::move(path));
    StoredAttachment stored{normal, {}, record->size(), std::nullopt};
    std::exception_ptr failure;
    try {
        stored.fileHash = co_await record->plaintextDigest();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await closeAfter(record, failure);
    co_return stored;
}

// Does not migrate first, so a plain file is deleted without being sealed. Running in the path's
// queue keeps it from removing the temporary file of an install in progress.
QCoro::Task<void> NativeAttachmentRecords::discard(std::string path, bool keep) {
    const auto where = co_await paths(path);
    auto discarded = mutate(where.clear, [where, keep]() -> QCoro::Task<void> {
        deleteFile(where.sealed + ".part");
        deleteFile(where.clear + ".part");
        if (!keep) {
            deleteFile(where.sealed);
            deleteFile(where.clear);
        }
        co_return;
    });
    co_await discarded;
}

QCoro::Task<StoredAttachment> NativeAttachmentRecords::importFile(std::string path, std::string fileName,
                                                                  std::shared_ptr<PickedFile> picked,
                                                                  bool requireLocationRemoval, std::int64_t size) {
    const auto where = co_await paths(path);
    auto imported = mutate(
        where.clear, [this, where, fileName, picked, requireLocationRemoval, size]() -> QCoro::Task<StoredAttachment> {
            // A plain file already at this path becomes the record first. The import then has to
            // match it, as install() does not replace content.
            co_await migrate(where);
            // Shared because the prepare callback fills it during install() and the result is read
            // afterwards. It stays empty for a file that is not a video.
            auto videoSafe = std::make_shared<std::optional<bool>>();
            InstallOptions options;
            options.prepare = [fileName, requireLocationRemoval, size, videoSafe](LocalFileRecords& record) {
                return prepareVideo(record, fileName, requireLocationRemoval, size, *videoSafe);
            };
            auto source = picked->openRead();
            const auto digest =
                co_await install(where.clear, where.sealed, size, std::move(source), std::move(options));
            co_return StoredAttachment{where.clear, digest, size, *videoSafe};
        });
    co_return co_await imported;
}

// Leaves videoSafe unset for a file that is not a video, true when the cleaning succeeded and
// false when it did not. The record and videoSafe are taken by reference, so both must live until
// the task ends.
QCoro::Task<void> NativeAttachmentRecords::prepareVideo(LocalFileRecords& record, std::string fileName,
                                                        bool requireLocationRemoval, std::int64_t size,
                                                        std::optional<bool>& videoSafe) {
    // Shorter files are read whole: a size of 10 reads bytes 0 to 10, not 64.
    const auto head = co_await record.read(0, std::min<std::int64_t>(size, 64));
    if (!isVideoAttachment(fileName, head)) co_return;
    // One walk: the cleaning writes only once the whole box tree has been
    // walked, so a file it refuses is left as it was. It runs on a worker:
    // a crafted file of many boxes costs a head read per box.
    auto cleaned = std::make_shared<bool>(false);
    std::function<void(LocalFileRecords::Blocking&)> walk = [size, cleaned](LocalFileRecords::Blocking& file) {
        const VideoReadNow read = [&file](std::int64_t offset, std::int64_t length) {
            // The video code asks by offset and length, the record by start and end: offset 100
            // with length 8 becomes the range 100 to 108.
            return file.read(offset, offset + length);
        };
        const VideoWriteNow patch = [&file](std::int64_t offset, ByteView bytes) { file.patch(offset, bytes); };
        *cleaned = removeVideoLocationNow(read, size, patch);
    };
    try {
        auto walking = record.runOffTheLoop(std::move(walk));
        co_await walking;
    } catch (const VideoPreparationException& error) {
        // When removal is required, the exception fails the install and nothing is published.
        // Otherwise the video is kept and reported with videoSafe false. Other exceptions are not
        // caught here.
        if (requireLocationRemoval) throw;
        qCDebug(lcFileStorage) << "a video whose boxes cannot be walked is kept as it is:" << error.what();
    }
    videoSafe = *cleaned;
    if (!*cleaned && requireLocationRemoval) throw VideoPreparationException("Video location metadata cannot be removed");
}

// Unlike migrate(), this calls current without testing it for empty, so a real function must be
// passed.
QCoro::Task<void> NativeAttachmentRecords::maintain(std::vector<std::string> paths, Current current, bool sweep) {
    const auto directory = co_await attachmentDirectory();
    std::map<std::string, bool> kept;
    std::exception_ptr firstFailure;
    for (const auto& path : paths) {
        if (!current()) co_return;
        const auto clear = posix::normalizePath(path);
        if (posix::parentPath(clear) != directory || clear == directory) continue;
        // Noted before the migration is tried, so a path whose move fails still protects its
        // record from the sweep.
        kept[recordName(clear)] = true;
        try {
            auto moved = mutate(clear, [this, clear, current]() -> QCoro::Task<void> {
                // The operation may have waited in the queue behind other changes, so the
                // withdrawal is checked again when its turn comes.
                if (!current()) co_return;
                // The this-> is needed because the parameter named paths hides the method.
                auto where = co_await this->paths(clear);
                co_await migrate(std::move(where), current);
            });
            co_await moved;
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (sweep && current()) co_await sweepSealed(directory, std::move(kept), current);
    if (firstFailure) std::rethrow_exception(firstFailure);
}

QCoro::Task<void> NativeAttachmentRecords::sweepSealed(std::string directory, std::map<std::string, bool> kept,
                                                       Current current) {
    const auto sealedDirectory = posix::joinPath(directory, kSealedDirectory);
    requireAttachmentDirectory(sealedDirectory);
    const auto now = std::chrono::system_clock::now();
    const auto names = posix::listDirectory(sealedDirectory);
    if (!current()) co_return;
    // Files modified at or after this moment stay. One last modified 23 hours ago is kept; one
    // from 25 hours ago can go.
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>((now - kSweepAge).time_since_epoch());
    for (const auto& name : names) {
        if (!isRecordFileName(name)) continue;
        const auto file = posix::joinPath(sealedDirectory, name);
        const auto status = posix::linkStatus(file);
        if (!status || !posix::isRegularFile(*status)) continue;
        // Dropping a ".part" ending maps a temporary file to its record name, so one entry in kept
        // or in the queue protects both.
        const auto record = name.substr(0, 64);
        if (kept.contains(record) || nanoseconds(status->st_mtim) >= limit.count()) continue;
        if (!current()) co_return;
        // Names are counted as soon as a change is queued, before it runs. No suspension lies
        // between this test and the removal, so a change cannot be queued on this thread in
        // between.
        if (m_queuedNames.contains(record)) continue;
        posix::removeFile(file);
    }
}

}  // namespace ulvox

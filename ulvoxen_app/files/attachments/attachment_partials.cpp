// The partial files of large incoming attachments: opening (or finding the
// finished record), converting a plain partial of an older version,
// publishing by rename, and discarding.
#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/native_attachment_records.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"

namespace ulvox {
namespace {

constexpr std::int64_t kPartialsSegment = 16384;
// For a sealed path S the partial is "S.incoming", and "S.incoming.part" while it is being created
// or converted.
constexpr const char* kEncryptedSuffix = ".incoming";
constexpr const char* kConversionSuffix = ".part";

}  // namespace

// Creates the partial when file is missing, otherwise reopens it for further writing. Either way
// the record is tied to the target and not to the partial's own file name, so publishing needs
// only a rename.
QCoro::Task<std::shared_ptr<LocalFileRecords>> NativeAttachmentRecords::openWritable(std::string target,
                                                                                     std::string file,
                                                                                     std::int64_t size) {
    if (!exists(file)) {
        // A new partial appears whole or not at all: its header is written
        // and synced under the ".part" name, then renamed into place (a cut
        // in between leaves no header-less partial that no open accepts).
        // The blocks written into it are acknowledged as soon as the file is
        // synced, so its name is made durable in its folder first.
        const auto temporary = file + kConversionSuffix;
        // A leftover under this name comes from a creation that was cut before its rename, so no
        // caller was ever given it.
        deleteFile(temporary);
        auto created = co_await createRecord(target, temporary, size);
        // The existence check lies before an await; refusing to replace protects a partial that
        // appeared under the name since then.
        posix::renameFileWithoutReplacing(temporary, file);
        posix::synchronizeDirectory(posix::parentPath(file));
        co_return created;
    }
    const auto name = posix::lastSegment(target);
    auto open = [file, name, size](const SecretBytes& key) -> QCoro::Task<std::shared_ptr<LocalFileRecords>> {
        LocalFileOpenOptions options;
        options.expectedSize = size;
        options.writablePartial = true;
        co_return LocalFileRecords::open(file, kPurpose, name, key.view(), options);
    };
    auto opened = m_vault.use(std::move(open));
    co_return co_await opened;
}

// Moves the held chunks of the plain partial into the encrypted one and then removes the plain
// file. Without an encrypted partial the copy is built under the ".part" name and renamed when
// complete. With one, nothing is written: the held chunks are only compared, which finishes a run
// that was cut between the rename and the removal.
QCoro::Task<void> NativeAttachmentRecords::migratePartial(FileChunkInventory inventory, std::string plainPartial,
                                                          std::string target, std::string encryptedPartial) {
    requireDiskInventory(inventory);
    const auto conversion = encryptedPartial + kConversionSuffix;
    deleteFile(conversion);
    // Taken before the file is opened and compared again after the copy, so a plain partial that
    // was changed or replaced in the meantime is not removed.
    const auto before = identityOf(plainPartial);
    if (!before) throw StateError("Legacy disk partial changed");
    auto plain = posix::openFile(plainPartial, O_RDONLY | O_NOFOLLOW);
    std::exception_ptr failure;
    try {
        const bool existed = exists(encryptedPartial);
        // For a fresh conversion openWritable adds its own suffix, so the record starts as
        // "S.incoming.part.part", becomes "S.incoming.part" here and gets its final name only
        // after the copy.
        auto record = co_await openWritable(target, existed ? encryptedPartial : conversion, inventory.fileSize());
        // Errors are carried in exception pointers because C++ allows no co_await inside a catch
        // block, and the record has to be closed on failure too.
        std::exception_ptr copying;
        try {
            const auto held = inventory.heldOffsets();
            for (const auto start : held) {
                const auto chunkEnd = std::min(start + inventory.blockBytes(), inventory.fileSize());
                // Chunks the plain file does not fully contain are skipped whole. With blocks of
                // 65536 and a file size of 100000, the second chunk ends at 100000; a plain file
                // of 80000 bytes gives only the first. When complete, the second is copied in
                // pieces of 16384, 16384 and 1696 bytes.
                if (before->size < chunkEnd) continue;
                for (auto offset = start; offset < chunkEnd; offset += kPartialsSegment) {
                    Bytes piece(static_cast<std::size_t>(std::min(kPartialsSegment, chunkEnd - offset)));
                    // A short read means the file shrank after its size was taken; going on would
                    // store the zero bytes left in the buffer.
                    if (plain.readAt(piece, offset) < piece.size()) throw FormatError("Legacy disk partial changed");
                    if (!existed) co_await record->write(offset, piece);
                    // Reads back what was just written, or, for an existing encrypted partial,
                    // checks that it agrees with the plain one.
                    const auto stored = co_await record->read(offset, offset + static_cast<std::int64_t>(piece.size()));
                    if (stored != piece) throw FormatError("Conflicting disk checkpoint");
                }
            }
            co_await record->flush();
        } catch (...) {
            copying = std::current_exception();
        }
        // The copy's error takes precedence; an error from closing is reported only when the copy
        // succeeded.
        std::exception_ptr closing = copying;
        try {
            co_await record->close();
        } catch (...) {
            if (!closing) closing = std::current_exception();
        }
        if (closing) std::rethrow_exception(closing);

        const auto after = identityOf(plainPartial);
        if (!after || *after != *before) throw StateError("Legacy disk partial changed");
        if (!existed) {
            posix::renameFile(conversion, encryptedPartial);
            // The new name must be durable before the plain file is removed below, or a power cut
            // could leave neither.
            posix::synchronizeDirectory(posix::parentPath(encryptedPartial));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    plain.close();
    // Leaves before the removal, so after any failure up to here the plain partial is still there
    // for another attempt.
    if (failure) std::rethrow_exception(failure);
    posix::removeFile(plainPartial);
    if (exists(plainPartial)) throw StateError("Legacy disk partial retirement failed");
}

QCoro::Task<std::shared_ptr<EncryptedPartial>> NativeAttachmentRecords::openPartial(std::string target,
                                                                                    std::string plainPartial,
                                                                                    FileChunkInventory inventory) {
    requireDiskInventory(inventory);
    const auto targetPaths = co_await paths(target);
    const auto partialPaths = co_await paths(plainPartial);
    const auto encrypted = partialPaths.sealed + kEncryptedSuffix;
    // Uses the target's clear path as the key, as publishPartial and protectPending do, so that
    // work on one target goes through the same mutate key.
    auto opened = mutate(targetPaths.clear,
                         [this, targetPaths, plain = partialPaths.clear, encrypted,
                          inventory]() -> QCoro::Task<std::shared_ptr<EncryptedPartial>> {
                             return openPartialQueued(targetPaths, plain, encrypted, inventory);
                         });
    co_return co_await opened;
}

QCoro::Task<std::shared_ptr<EncryptedPartial>> NativeAttachmentRecords::openPartialQueued(
    Paths target, std::string plainPartial, std::string encryptedPartial, FileChunkInventory inventory) {
    co_await migrate(target);
    // The attachment is already complete: the caller gets the finished record, marked by true, and
    // a publish callback that ignores size and digest and just answers the logical path.
    if (exists(target.sealed)) {
        auto record = co_await openRecord(target.clear, target.sealed);
        if (record->size() != inventory.fileSize()) {
            // Closed explicitly because the throw leaves no caller holding the record.
            co_await record->close();
            throw FormatError("Conflicting disk attachment");
        }
        co_return std::make_shared<EncryptedPartial>(
            record, true, [logical = target.clear](std::int64_t, std::string) -> QCoro::Task<std::string> {
                co_return std::string(logical);
            });
    }
    if (exists(plainPartial)) co_await migratePartial(inventory, plainPartial, target.clear, encryptedPartial);
    auto record = co_await openWritable(target.clear, encryptedPartial, inventory.fileSize());
    // The callback keeps a bare this, so the partial must not be published after these records are
    // destroyed.
    co_return std::make_shared<EncryptedPartial>(
        record, false, [this, target, encryptedPartial](std::int64_t size, std::string digest) {
            return publishPartial(target, encryptedPartial, size, std::move(digest));
        });
}

QCoro::Task<std::string> NativeAttachmentRecords::publishPartial(Paths target, std::string encryptedPartial,
                                                                 std::int64_t size, std::string digest) {
    auto published = mutate(target.clear, [this, target, encryptedPartial, size, digest]() -> QCoro::Task<void> {
        // Checked at publishing time, since the target may have been sealed after this partial was
        // opened. The partial is then redundant, but it is deleted only once confirmDigest has
        // returned without throwing.
        if (exists(target.sealed)) {
            co_await confirmDigest(target.clear, target.sealed, size, digest);
            deleteFile(encryptedPartial);
            co_return;
        }
        posix::renameFile(encryptedPartial, target.sealed);
        posix::synchronizeDirectory(posix::parentPath(target.sealed));
    });
    co_await published;
    co_return target.clear;
}

// Without a target only the three forms of the partial go, keyed by the partial's own path. With a
// target its finished files, sealed and clear, are deleted as well, under the target's key.
QCoro::Task<void> NativeAttachmentRecords::discardPartial(std::string plainPartial, std::optional<std::string> target) {
    const auto partialPaths = co_await paths(plainPartial);
    std::optional<Paths> targetPaths;
    if (target) targetPaths = co_await paths(*target);
    const auto encrypted = partialPaths.sealed + kEncryptedSuffix;
    auto discarded = mutate(targetPaths ? targetPaths->clear : partialPaths.clear,
                            [partialPaths, targetPaths, encrypted]() -> QCoro::Task<void> {
                                deleteFile(encrypted + kConversionSuffix);
                                deleteFile(encrypted);
                                deleteFile(partialPaths.clear);
                                if (targetPaths) {
                                    deleteFile(targetPaths->sealed);
                                    deleteFile(targetPaths->clear);
                                }
                                co_return;
                            });
    co_await discarded;
}

// Converts a plain partial without opening it for writing; with no plain partial it does nothing.
// The encrypted name is built as in openPartial, so a later open continues from the converted
// file.
QCoro::Task<void> NativeAttachmentRecords::protectPending(std::string target, std::string plainPartial,
                                                          FileChunkInventory inventory) {
    requireDiskInventory(inventory);
    const auto targetPaths = co_await paths(target);
    const auto partialPaths = co_await paths(plainPartial);
    const auto encrypted = partialPaths.sealed + kEncryptedSuffix;
    auto protectedPartial =
        mutate(targetPaths.clear,
               [this, targetPaths, plain = partialPaths.clear, encrypted, inventory]() -> QCoro::Task<void> {
                   if (exists(plain)) co_await migratePartial(inventory, plain, targetPaths.clear, encrypted);
               });
    co_await protectedPartial;
}

}  // namespace ulvox

// ProtectedStreamingAttachments: what the attachment store calls for its
// content. It turns owner keys into logical paths, checks free space before
// a file is written, serves single range reads, and hands everything on disk
// to its NativeAttachmentRecords. (A streaming base with protected kinds
// would split it; only the protected kind exists, so it is one class.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/files/attachments/native_attachment_records.h"

namespace ulvox {

class LocalFileVault;

class ProtectedStreamingAttachments {
public:
    using DirectoryOperation = NativeAttachmentRecords::DirectoryOperation;
    using Current = NativeAttachmentRecords::Current;
    // Free bytes of the volume of a directory.
    using FreeSpace = std::function<std::int64_t(const std::string& directory)>;
    // Accepts (or refuses) a reservation of bytes in a directory.
    using Reserve = std::function<void(const std::string& directory, std::int64_t bytes)>;

    static constexpr std::int64_t kMaxKeyUnits = 128;

    // Defaults: availableStorageBytes and reserveStorageBytes.
    ProtectedStreamingAttachments(DirectoryOperation directory, LocalFileVault& vault, FreeSpace freeSpace = {},
                                  Reserve reserve = {});

    QCoro::Task<std::shared_ptr<LocalFileRecords>> openReader(std::string path);
    QCoro::Task<Bytes> readOwned(std::string path);
    QCoro::Task<void> writeOwned(std::string path, Bytes bytes);
    QCoro::Task<void> discardOwned(std::string path, bool keep);
    QCoro::Task<std::int64_t> length(std::string path);
    QCoro::Task<StoredAttachment> inspect(std::string path);
    // FormatError "Invalid attachment read" for a bad range or one above 16384 bytes.
    QCoro::Task<Bytes> readRange(std::string path, std::int64_t start, std::int64_t end);
    // Checks the picked file's length and the free space, then imports it
    // under the key and file name.
    QCoro::Task<StoredAttachment> importFile(std::string ownerKey, std::string fileName,
                                             std::shared_ptr<PickedFile> picked, bool requireLocationRemoval);
    // FormatError "Invalid disk reservation" for a negative count;
    // AttachmentSpaceException unless the record of that many plain bytes
    // fits, with a hundredth of the volume left free; the exception carries
    // the record's bytes and the free bytes it did not fit in (none for a
    // count too large to measure).
    QCoro::Task<void> prepareSpace(std::int64_t bytes);
    QCoro::Task<std::int64_t> availableBytes();

    QCoro::Task<std::shared_ptr<EncryptedPartial>> openPartial(std::string ownerKey, std::string fileName,
                                                               FileChunkInventory inventory);
    QCoro::Task<void> discardPartial(std::string ownerKey, std::optional<std::string> name);
    QCoro::Task<void> protectPending(std::string ownerKey, std::string fileName, FileChunkInventory inventory);
    QCoro::Task<void> maintainOwned(std::vector<std::string> paths, Current current, bool sweep);

    // Hex SHA-256 of an owner key of 1 to 128 UTF-16 code units; FormatError
    // "Invalid attachment identity" otherwise.
    static std::string key(const std::string& ownerKey);
    // The logical path of a private attachment of that key and file name.
    static std::string target(const std::string& directory, const std::string& ownerKey, const std::string& fileName);
    // The plain partial file of older versions for that key.
    static std::string plainPartial(const std::string& directory, const std::string& ownerKey);

private:
    QCoro::Task<std::string> directory();

    DirectoryOperation m_directory;
    FreeSpace m_freeSpace;
    Reserve m_reserve;
    NativeAttachmentRecords m_records;
};

// The protected store over a directory operation and the vault.
std::unique_ptr<ProtectedStreamingAttachments> createStore(ProtectedStreamingAttachments::DirectoryOperation directory,
                                                           LocalFileVault& vault);

}  // namespace ulvox

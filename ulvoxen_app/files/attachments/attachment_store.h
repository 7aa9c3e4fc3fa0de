// AttachmentStore: the registry interface of the store that keeps every
// attached file (photos, voice notes, documents, group media, imports and
// large incoming files). The rest of the application knows an attachment only by
// its logical path, the absolute path of its file name in the attachment
// directory; the bytes behind it live in an encrypted record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"

namespace ulvox {

class StorageOwnership;

// The logical path a content will have, and the write that stores it. The
// write copies the bytes before it starts. A target must not outlive its store.
struct OwnedAttachmentTarget {
    std::string path;
    std::function<QCoro::Task<void>(Bytes bytes)> write;
};

class AttachmentStore {
public:
    virtual ~AttachmentStore() = default;

    virtual QCoro::Task<std::string> ownedDirectory() = 0;
    // Computes the logical path without touching the disk.
    virtual QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                                       AttachmentStorageDomain domain) = 0;
    // prepare() in the private domain, then its write; answers the path.
    virtual QCoro::Task<std::string> store(std::string ownerKey, std::string fileName, Bytes bytes) = 0;
    virtual QCoro::Task<Bytes> read(std::string path) = 0;
    virtual QCoro::Task<Bytes> readRange(std::string path, std::int64_t start, std::int64_t end) = 0;
    virtual QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string path) = 0;
    virtual QCoro::Task<std::int64_t> length(std::string path) = 0;
    virtual QCoro::Task<StoredAttachment> inspect(std::string path) = 0;
    // Removes the content and its temporary files (`delete` is a C++ keyword).
    virtual QCoro::Task<void> remove(std::string path) = 0;
    virtual QCoro::Task<void> discardPrepared(std::string path, bool keep) = 0;
    virtual QCoro::Task<StoredAttachment> importFile(std::string ownerKey, std::string fileName,
                                                     std::shared_ptr<PickedFile> picked,
                                                     bool requireLocationRemoval) = 0;
    virtual QCoro::Task<std::shared_ptr<PartialAttachment>> openPartial(std::string ownerKey, std::string fileName,
                                                                        FileChunkInventory inventory) = 0;
    virtual QCoro::Task<void> discardPartial(std::string ownerKey, std::optional<std::string> name) = 0;
    // The exclusive lock of the attachment directory.
    virtual QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() = 0;
    virtual QCoro::Task<void> prepareSpace(std::int64_t bytes) = 0;
    virtual QCoro::Task<void> maintainProtectedAttachments(std::vector<std::string> paths,
                                                           std::function<bool()> current, bool sweep) = 0;
    virtual QCoro::Task<void> protectPending(std::string ownerKey, std::string fileName,
                                             FileChunkInventory inventory) = 0;
};

// The lock file of an attachment directory D: "." + D's name + ".lock" in
// D's parent. Without a directory the application's attachment directory
// is resolved and created first.
std::string attachmentOwnershipPath(const std::string& directory);
QCoro::Task<std::shared_ptr<StorageOwnership>> acquireAttachmentOwnership(
    std::optional<std::string> directory = std::nullopt);

}  // namespace ulvox

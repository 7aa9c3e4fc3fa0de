// NativeAttachmentRecords: the content behind each logical path of the
// attachment directory, kept as an encrypted local file record in the
// hidden folder ".ulvoxen-files-v1". The record of logical path D/N is
// D/.ulvoxen-files-v1/<hex SHA-256 of N>, bound to the purpose "attachment"
// and the name N (a record moved under another name fails to open), and
// keyed through the local file vault, which may create its key only where a
// record is created.
//
// Records are written to "<record>.part", flushed and published by rename,
// and never rewritten afterwards: a second write of the same content is
// accepted, other content refused. A plain file at a logical path (left by
// an older version) is moved into its record on first use and deleted only
// once the record is confirmed by size and digest and the plain file did
// not change meanwhile. Every change to one logical path runs in that
// path's queue; different paths proceed independently; reads through an
// open record are not queued.
//
// The partial files of large incoming attachments (openPartial,
// discardPartial, protectPending) live in attachment_partials.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/files/attachments/encrypted_partial.h"
#include "ulvoxen_app/storage/files/local_file_records.h"

namespace ulvox {

class LocalFileVault;

class NativeAttachmentRecords {
public:
    static constexpr const char* kSealedDirectory = ".ulvoxen-files-v1";
    static constexpr const char* kPurpose = "attachment";
    static constexpr std::int64_t kWholeReadLimit = 33'554'432;

    // Answers the prepared attachment directory.
    using DirectoryOperation = std::function<QCoro::Task<std::string>()>;
    using Current = std::function<bool()>;

    NativeAttachmentRecords(DirectoryOperation directory, LocalFileVault& vault);
    NativeAttachmentRecords(const NativeAttachmentRecords&) = delete;
    NativeAttachmentRecords& operator=(const NativeAttachmentRecords&) = delete;

    // An open read-only record (range reads, size(), close()).
    QCoro::Task<std::shared_ptr<LocalFileRecords>> openReader(std::string path);
    QCoro::Task<void> write(std::string path, Bytes bytes);
    // FormatError "Attachment requires a streaming reader" above 32 MiB.
    QCoro::Task<Bytes> read(std::string path);
    QCoro::Task<std::int64_t> length(std::string path);
    QCoro::Task<StoredAttachment> inspect(std::string path);
    // Removes the temporary files; unless keep, also the record and a plain file.
    QCoro::Task<void> discard(std::string path, bool keep);
    // Streams the picked file into the record of path, blanking a video's
    // location metadata inside the record before it is published.
    QCoro::Task<StoredAttachment> importFile(std::string path, std::string fileName, std::shared_ptr<PickedFile> picked,
                                             bool requireLocationRemoval, std::int64_t size);

    // The partial of a large incoming file: the finished record when the
    // target already has one, else the encrypted partial (converted from an
    // older plain partial first).
    QCoro::Task<std::shared_ptr<EncryptedPartial>> openPartial(std::string target, std::string plainPartial,
                                                               FileChunkInventory inventory);
    // Removes the conversion file, the encrypted and the plain partial and,
    // with a target, the finished record and a plain file at the target.
    QCoro::Task<void> discardPartial(std::string plainPartial, std::optional<std::string> target);
    // Converts a plain partial into the encrypted partial without opening it.
    QCoro::Task<void> protectPending(std::string target, std::string plainPartial, FileChunkInventory inventory);

    // Moves plain files at the given paths into records and, with sweep,
    // deletes records and temporary files older than a day that no given
    // path names and no queued change touches. Stops quietly once current()
    // answers false; passes on the first failure of a path at the end.
    QCoro::Task<void> maintain(std::vector<std::string> paths, Current current, bool sweep);

    // The record name of a logical path: hex SHA-256 of its last segment.
    static std::string recordName(const std::string& logicalPath);

private:
    struct Paths {
        std::string clear;
        std::string sealed;
    };
    struct FileIdentity {
        std::int64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    using Prepare = std::function<QCoro::Task<void>(LocalFileRecords&)>;
    struct InstallOptions {
        Current current;
        std::optional<std::string> expectedDigest;
        Prepare prepare;
        // The whole content, when the caller holds it in memory: written
        // from where it lies instead of through the source.
        std::optional<ByteView> content;
    };

    // Runs `operation` in the queue of the logical path.
    template <typename Operation>
    auto mutate(const std::string& logicalPath, Operation operation);
    void releaseQueuedName(const std::string& name);

    QCoro::Task<std::string> attachmentDirectory();
    QCoro::Task<Paths> paths(std::string logicalPath);
    static bool exists(const std::string& path);
    static void deleteFile(const std::string& path);
    static std::optional<FileIdentity> identityOf(const std::string& path);

    QCoro::Task<std::shared_ptr<LocalFileRecords>> openRecord(std::string logicalPath, std::string file);
    QCoro::Task<std::shared_ptr<LocalFileRecords>> createRecord(std::string logicalPath, std::string file,
                                                                std::int64_t size);
    QCoro::Task<std::shared_ptr<LocalFileRecords>> openWritable(std::string target, std::string file,
                                                                std::int64_t size);
    QCoro::Task<void> migrate(Paths paths, Current current = {});
    QCoro::Task<std::string> install(std::string logicalPath, std::string sealed, std::int64_t size,
                                     std::unique_ptr<ByteStream> source, InstallOptions options);
    static QCoro::Task<void> prepareVideo(LocalFileRecords& record, std::string fileName, bool requireLocationRemoval,
                                          std::int64_t size, std::optional<bool>& videoSafe);
    QCoro::Task<void> confirmDigest(std::string logicalPath, std::string sealed, std::int64_t size, std::string digest);
    QCoro::Task<void> migratePartial(FileChunkInventory inventory, std::string plainPartial, std::string target,
                                     std::string encryptedPartial);
    QCoro::Task<std::shared_ptr<EncryptedPartial>> openPartialQueued(Paths target, std::string plainPartial,
                                                                     std::string encryptedPartial,
                                                                     FileChunkInventory inventory);
    QCoro::Task<std::string> publishPartial(Paths target, std::string encryptedPartial, std::int64_t size,
                                            std::string digest);
    QCoro::Task<void> sweepSealed(std::string directory, std::map<std::string, bool> kept, Current current);

    DirectoryOperation m_directory;
    LocalFileVault& m_vault;
    KeyedOperationChain<std::string> m_queue;
    // Record names of logical paths with a queued change, and how many.
    std::map<std::string, int> m_queuedNames;
};

template <typename Operation>
auto NativeAttachmentRecords::mutate(const std::string& logicalPath, Operation operation) {
    using R = detail::OperationResultT<Operation>;
    const auto name = recordName(logicalPath);
    ++m_queuedNames[name];
    return m_queue.run(posix::normalizePath(logicalPath),
                       [this, name, operation = std::move(operation)]() mutable -> QCoro::Task<R> {
                           struct Release {
                               NativeAttachmentRecords* self;
                               std::string name;
                               ~Release() { self->releaseQueuedName(name); }
                           } release{this, name};
                           if constexpr (std::is_void_v<R>) {
                               co_await operation();
                           } else {
                               co_return co_await operation();
                           }
                       });
}

}  // namespace ulvox

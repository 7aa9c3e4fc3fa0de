// PlatformAttachmentStore: the attachment store of this platform. On top of
// the protected records it prepares the attachment directory once, names
// files from owner keys, and runs every operation as an owned operation:
// closing marks the store closed (new operations fail with "Attachment
// storage is closed"), waits for the operations in flight (closing never
// cancels one), then closes every reader and partial file that holders left
// open. The store must be closed (onClose awaited) before it is destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/files/attachments/protected_streaming_attachments.h"

namespace ulvox {

class LocalFileVault;

struct AttachmentStoreOptions {
    // The documents folder; the application's own by default.
    DocumentsProvider documents;
    // Free space and reservations; availableStorageBytes and reserveStorageBytes by default.
    ProtectedStreamingAttachments::FreeSpace freeSpace;
    ProtectedStreamingAttachments::Reserve reserve;
};

class PlatformAttachmentStore final : public AppLifecycle, public AttachmentStore {
public:
    static constexpr const char* kClosed = "Attachment storage is closed";

    explicit PlatformAttachmentStore(LocalFileVault& vault, AttachmentStoreOptions options = {});
    PlatformAttachmentStore(const PlatformAttachmentStore&) = delete;
    PlatformAttachmentStore& operator=(const PlatformAttachmentStore&) = delete;
    ~PlatformAttachmentStore() override;

    QCoro::Task<std::string> ownedDirectory() override;
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain domain) override;
    QCoro::Task<std::string> store(std::string ownerKey, std::string fileName, Bytes bytes) override;
    QCoro::Task<Bytes> read(std::string path) override;
    // StateError "Embedded attachment URI unavailable on this platform" for
    // "attachment:" and "group-attachment:" addresses.
    QCoro::Task<Bytes> readRange(std::string path, std::int64_t start, std::int64_t end) override;
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string path) override;
    QCoro::Task<std::int64_t> length(std::string path) override;
    QCoro::Task<StoredAttachment> inspect(std::string path) override;
    QCoro::Task<void> remove(std::string path) override;
    QCoro::Task<void> discardPrepared(std::string path, bool keep) override;
    QCoro::Task<StoredAttachment> importFile(std::string ownerKey, std::string fileName,
                                             std::shared_ptr<PickedFile> picked, bool requireLocationRemoval) override;
    QCoro::Task<std::shared_ptr<PartialAttachment>> openPartial(std::string ownerKey, std::string fileName,
                                                                FileChunkInventory inventory) override;
    QCoro::Task<void> discardPartial(std::string ownerKey, std::optional<std::string> name) override;
    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override;
    QCoro::Task<void> prepareSpace(std::int64_t bytes) override;
    QCoro::Task<void> maintainProtectedAttachments(std::vector<std::string> paths, std::function<bool()> current,
                                                   bool sweep) override;
    QCoro::Task<void> protectPending(std::string ownerKey, std::string fileName, FileChunkInventory inventory) override;

    // Once: marks the store closed, waits for owned operations (their
    // failures ignored), then closes every open reader and partial.
    QCoro::Task<void> onClose() override;
    std::size_t openReaderCount() const { return m_state->readers.size(); }
    std::size_t openPartialCount() const { return m_state->partials.size(); }

private:
    struct State {
        bool closed = false;
        std::map<const void*, std::shared_ptr<AttachmentReader>> readers;
        std::map<const void*, std::shared_ptr<PartialAttachment>> partials;
    };

    template <typename Operation>
    auto own(Operation operation) {
        return awaitOwned(m_owned.run(std::move(operation)));
    }
    template <typename R>
    static QCoro::Task<R> awaitOwned(SharedResult<R> result) {
        co_return co_await result;
    }

    QCoro::Task<void> writeOwned(std::string path, Bytes bytes);
    std::shared_ptr<AttachmentReader> track(std::shared_ptr<LocalFileRecords> record);
    std::shared_ptr<PartialAttachment> track(std::shared_ptr<EncryptedPartial> partial);
    static QCoro::Task<void> closeOpen(std::shared_ptr<State> state, QCoro::Task<void> owned);

    std::shared_ptr<State> m_state = std::make_shared<State>();
    AttachmentStoragePreparation m_preparation;
    std::unique_ptr<ProtectedStreamingAttachments> m_streaming;
    std::optional<SharedResult<void>> m_closing;
    // Last member: the owned operations.
    TaskOwner m_owned{kClosed};
};

}  // namespace ulvox

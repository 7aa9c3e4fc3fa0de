// An attachment store whose every operation fails with StateError "unused in
// these tests": a fake derives from it and overrides only what its tests
// reach, so an unexpected call shows as a failure instead of a silent answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"

namespace ulvox::test {

class UnusedAttachmentStore : public AttachmentStore {
public:
    [[noreturn]] static void unused();
    QCoro::Task<std::string> ownedDirectory() override;
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string, std::string, AttachmentStorageDomain) override;
    QCoro::Task<std::string> store(std::string, std::string, Bytes) override;
    QCoro::Task<Bytes> read(std::string) override;
    QCoro::Task<Bytes> readRange(std::string, std::int64_t, std::int64_t) override;
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string) override;
    QCoro::Task<std::int64_t> length(std::string) override;
    QCoro::Task<StoredAttachment> inspect(std::string) override;
    QCoro::Task<void> remove(std::string) override;
    QCoro::Task<void> discardPrepared(std::string, bool) override;
    QCoro::Task<StoredAttachment> importFile(std::string, std::string, std::shared_ptr<PickedFile>, bool) override;
    QCoro::Task<std::shared_ptr<PartialAttachment>> openPartial(std::string, std::string, FileChunkInventory) override;
    QCoro::Task<void> discardPartial(std::string, std::optional<std::string>) override;
    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override;
    QCoro::Task<void> prepareSpace(std::int64_t) override;
    QCoro::Task<void> maintainProtectedAttachments(std::vector<std::string>, std::function<bool()>, bool) override;
    QCoro::Task<void> protectPending(std::string, std::string, FileChunkInventory) override;
};

}  // namespace ulvox::test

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
    [[noreturn]] static void unused() { throw StateError("unused in these tests"); }
    QCoro::Task<std::string> ownedDirectory() override { unused(); }
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string, std::string, AttachmentStorageDomain) override {
        unused();
    }
    QCoro::Task<std::string> store(std::string, std::string, Bytes) override { unused(); }
    QCoro::Task<Bytes> read(std::string) override { unused(); }
    QCoro::Task<Bytes> readRange(std::string, std::int64_t, std::int64_t) override { unused(); }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string) override { unused(); }
    QCoro::Task<std::int64_t> length(std::string) override { unused(); }
    QCoro::Task<StoredAttachment> inspect(std::string) override { unused(); }
    QCoro::Task<void> remove(std::string) override { unused(); }
    QCoro::Task<void> discardPrepared(std::string, bool) override { unused(); }
    QCoro::Task<StoredAttachment> importFile(std::string, std::string, std::shared_ptr<PickedFile>, bool) override {
        unused();
    }
    QCoro::Task<std::shared_ptr<PartialAttachment>> openPartial(std::string, std::string,
                                                                FileChunkInventory) override {
        unused();
    }
    QCoro::Task<void> discardPartial(std::string, std::optional<std::string>) override { unused(); }
    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override { unused(); }
    QCoro::Task<void> prepareSpace(std::int64_t) override { unused(); }
    QCoro::Task<void> maintainProtectedAttachments(std::vector<std::string>, std::function<bool()>, bool) override {
        unused();
    }
    QCoro::Task<void> protectPending(std::string, std::string, FileChunkInventory) override { unused(); }
};

}  // namespace ulvox::test

/*
 * Funnels all the store operations into one helper that throws, so a fake built on this class
 * answers only through what it overrides. None of the overrides uses co_await or co_return, which
 * makes them ordinary functions rather than coroutines: the StateError leaves the call itself,
 * before a task exists. A caller that keeps the task to await it later therefore fails at the
 * call, not at the await.
 */
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox::test {

// Must not return: the overrides with a result end in this call and have no return statement of
// their own, which is valid only because control never comes back from here.
[[noreturn]] void UnusedAttachmentStore::unused() { throw StateError("unused in these tests"); }

QCoro::Task<std::string> UnusedAttachmentStore::ownedDirectory() { unused(); }
QCoro::Task<OwnedAttachmentTarget> UnusedAttachmentStore::prepare(std::string, std::string, AttachmentStorageDomain) {
    unused();
}
QCoro::Task<std::string> UnusedAttachmentStore::store(std::string, std::string, Bytes) { unused(); }
QCoro::Task<Bytes> UnusedAttachmentStore::read(std::string) { unused(); }
QCoro::Task<Bytes> UnusedAttachmentStore::readRange(std::string, std::int64_t, std::int64_t) { unused(); }
QCoro::Task<std::shared_ptr<AttachmentReader>> UnusedAttachmentStore::openReader(std::string) { unused(); }
QCoro::Task<std::int64_t> UnusedAttachmentStore::length(std::string) { unused(); }
QCoro::Task<StoredAttachment> UnusedAttachmentStore::inspect(std::string) { unused(); }
QCoro::Task<void> UnusedAttachmentStore::remove(std::string) { unused(); }
QCoro::Task<void> UnusedAttachmentStore::discardPrepared(std::string, bool) { unused(); }
QCoro::Task<StoredAttachment> UnusedAttachmentStore::importFile(std::string, std::string, std::shared_ptr<PickedFile>,
                                                                bool) {
    unused();
}
QCoro::Task<std::shared_ptr<PartialAttachment>> UnusedAttachmentStore::openPartial(std::string, std::string,
                                                                                   FileChunkInventory) {
    unused();
}
QCoro::Task<void> UnusedAttachmentStore::discardPartial(std::string, std::optional<std::string>) { unused(); }
QCoro::Task<std::shared_ptr<StorageOwnership>> UnusedAttachmentStore::acquireOwnership() { unused(); }
QCoro::Task<void> UnusedAttachmentStore::prepareSpace(std::int64_t) { unused(); }
QCoro::Task<void> UnusedAttachmentStore::maintainProtectedAttachments(std::vector<std::string>, std::function<bool()>,
                                                                      bool) {
    unused();
}
QCoro::Task<void> UnusedAttachmentStore::protectPending(std::string, std::string, FileChunkInventory) { unused(); }

}  // namespace ulvox::test

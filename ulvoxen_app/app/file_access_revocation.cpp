/*
 * Passes a transport's file questions straight to an inner implementation, except the revocation
 * of a contact's incoming files. That one looks for a hook in the service registry at the moment
 * of the call and runs it, and falls back to the inner side when there is none.
 */
#include "ulvoxen_app/app/file_access_revocation.h"

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"

namespace ulvox {

bool RevocationRoutedFileSide::filePeerPermitted(const std::string& peerId) const {
    return m_inner->filePeerPermitted(peerId);
}

// Not a coroutine itself: the inner side's task is handed back as it is, so no second coroutine
// frame stands between caller and transfer.
QCoro::Task<void> RevocationRoutedFileSide::stopFileFromPeer(std::string peerId, std::string uniqueId,
                                                             Current current) {
    return m_inner->stopFileFromPeer(std::move(peerId), std::move(uniqueId), std::move(current));
}

QCoro::Task<void> RevocationRoutedFileSide::largeFileReadyFromPeer(std::string peerId, std::string uniqueId,
                                                                   Current current) {
    return m_inner->largeFileReadyFromPeer(std::move(peerId), std::move(uniqueId), std::move(current));
}

QCoro::Task<FileChunkInventory> RevocationRoutedFileSide::incomingFileInventory(std::string fileHash,
                                                                                std::string uniqueId,
                                                                                std::string accountId,
                                                                                std::string peerId,
                                                                                std::int64_t fileSize) {
    return m_inner->incomingFileInventory(std::move(fileHash), std::move(uniqueId), std::move(accountId),
                                          std::move(peerId), fileSize);
}

bool RevocationRoutedFileSide::erasingFileHistory() const { return m_inner->erasingFileHistory(); }

QCoro::Task<void> RevocationRoutedFileSide::resumeFileTransfers(std::optional<std::string> peerId) {
    return m_inner->resumeFileTransfers(std::move(peerId));
}

QCoro::Task<void> RevocationRoutedFileSide::revokeIncomingFiles(std::string peerId) {
    // The hook is read at each revocation: the notification actions replace
    // it after the transport has been built.
    FileAccessRevocation::Hook hook;
    // The hook is taken as a copy and kept in this coroutine's frame. Replacing the registered
    // hook during the await therefore cannot destroy the callable, or what it captured, while its
    // task is still running.
    if (m_services.contains<FileAccessRevocation>()) hook = m_services.read<FileAccessRevocation>()->revocationHook();
    // An empty hook stands for both cases, no registered service and a service with no hook set.
    // peerId is moved in just one of the two paths.
    if (!hook) {
        auto revoking = m_inner->revokeIncomingFiles(std::move(peerId));
        co_await std::move(revoking);
        co_return;
    }
    auto revoking = hook(std::move(peerId));
    co_await std::move(revoking);
}

}  // namespace ulvox

/*
 * Passes file calls in both directions between the transport and the message service. Outbound,
 * the entries built here lock a weak transport reference on each call and forward to it only while
 * it is open. Inbound, the transport calls MessageServiceFileSide, which asks its lookup function
 * for the message service every time and hands the call to that service's file control, its hooks
 * or its incoming files. Neither side stores a strong reference to the other; a call holds one
 * only while it runs. What happens when the other side is gone differs by call: a quiet return, a
 * false answer or a StateError.
 */
#include "ulvoxen_app/messaging/files/file_control_binding.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/message_work_tracker.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/files/private_file_control.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

template <typename Service>
std::shared_ptr<Service> registered(AppServices& services) {
    return services.contains<Service>() ? services.read<Service>() : nullptr;
}

// Returns null both when the transport is destroyed and when it still exists but has closed, so
// callers need one check. The shared pointer they get keeps the transport alive across their
// co_await.
std::shared_ptr<transport::TransportService> open(const std::weak_ptr<transport::TransportService>& transport) {
    auto service = transport.lock();
    return service && !service->closed() ? service : nullptr;
}

}  // namespace

FileControlTransport fileControlTransport(std::weak_ptr<transport::TransportService> transport) {
    FileControlTransport entries;
    // The captured weak pointer is read before the first suspension; after that the coroutine uses
    // only its own locals and parameters. That is why the strings are taken by value: references
    // could dangle while the call is suspended.
    entries.cancelFileTransfer = [transport](std::string peer, std::string uniqueId) -> QCoro::Task<void> {
        const auto service = open(transport);
        if (!service) co_return;
        auto cancelling = service->cancelFileTransfer(std::move(peer), std::move(uniqueId));
        co_await std::move(cancelling);
    };
    entries.notifyLargeFileReady = [transport](std::string peer, std::string uniqueId) -> QCoro::Task<void> {
        const auto service = open(transport);
        // Unlike the neighbouring entries, this one fails without an open transport, so the caller
        // learns that the notice was not sent instead of taking a quiet return for success.
        if (!service) throw StateError("Transport unavailable");
        auto telling = service->notifyLargeFileReady(std::move(peer), std::move(uniqueId));
        co_await std::move(telling);
    };
    // Returns at once: the abort runs as a transport task, and the caller sees neither its end nor
    // its failure.
    entries.abortFileFastLane = [transport](const std::string& peer, const std::string& uniqueId) {
        const auto service = open(transport);
        if (!service) return;
        // Owned by the transport's life, which awaits it when it closes.
        service->lifecycle().tasks().start([service, peer, uniqueId]() -> QCoro::Task<void> {
            // Works on captured copies, because the references passed to the entry are only good
            // until it returns, which can be before this task finishes.
            auto aborting = service->abortFileFastLane(peer, uniqueId);
            co_await std::move(aborting);
        });
    };
    // A plain synchronous call, so the locked pointer is needed only for the length of the
    // statement.
    entries.refreshPrivateInternet = [transport] {
        if (const auto service = open(transport)) service->refreshPrivateInternet();
    };
    entries.stopDeferredIncomingFile = [transport](std::string peer, std::string uniqueId) -> QCoro::Task<void> {
        const auto service = open(transport);
        if (!service) co_return;
        auto stopping = service->deferredDelivery().stopIncomingFile(std::move(peer), std::move(uniqueId));
        co_await std::move(stopping);
    };
    entries.retireProtectedFileHistory = [transport]() -> QCoro::Task<void> {
        const auto service = open(transport);
        if (!service) co_return;
        auto retiring = service->retireProtectedFileHistory();
        co_await std::move(retiring);
    };
    return entries;
}

// Both report callbacks hold `files` by reference and may run at any time in the inbox's life,
// which is where the lifetime rule for `files` comes from. The attachment store is likewise passed
// on by reference.
std::shared_ptr<LargeFileInbox> createLargeFileInbox(DatabaseService& database, ProtocolClockFunction now,
                                                     AttachmentStore& attachments, PrivateFiles& files) {
    return std::make_shared<LargeFileInbox>(
        database, std::move(now),
        // An offer not accepted yet is listed as such: the screens show the
        // consent action for it.
        [&files](const std::string& uniqueId, bool accepted) {
            // Overwrites an earlier mark: an offer first reported with false turns to true under
            // the same id once it is accepted, where a plain insert would keep the false.
            files.acceptedLargeFiles().insert_or_assign(uniqueId, accepted);
        },
        [&files](const std::string& uniqueId, bool failedForGood) {
            files.board().setIntegrityFailed(uniqueId, failedForGood);
        },
        attachments);
}

// --- the transport's file side ----------------------------------------------

std::shared_ptr<PrivateFileFrame> MessageServiceFileSide::service() const {
    // A lookup function that was never set and one that returns null are treated alike. Callers
    // keep the result in a local of their coroutine, so the service lives until the awaited work
    // ends even if its owner drops it meanwhile.
    auto service = m_messages ? m_messages() : nullptr;
    if (!service) throw StateError(MessageWorkTracker::kClosed);
    return service;
}

// Answers false instead of throwing when the service is gone or closed, so a peer is refused
// whenever nobody can vouch for it. Otherwise the admission hook decides.
bool MessageServiceFileSide::filePeerPermitted(const std::string& peerId) const {
    const auto service = m_messages ? m_messages() : nullptr;
    return service && !service->isClosed() && service->fileControl().collaborators().hooks.filePeerAllowed(peerId);
}

// A missing service surfaces as StateError when the transport awaits the task, since a coroutine
// stores its exception in the task. The same holds for the other methods here that go through
// service().
QCoro::Task<void> MessageServiceFileSide::stopFileFromPeer(std::string peerId, std::string uniqueId, Current current) {
    const auto messages = service();
    auto stopping =
        messages->fileControl().stopFileFromPeer(std::move(peerId), std::move(uniqueId), std::move(current));
    co_await std::move(stopping);
}

QCoro::Task<void> MessageServiceFileSide::largeFileReadyFromPeer(std::string peerId, std::string uniqueId,
                                                                 Current current) {
    const auto messages = service();
    auto readying =
        messages->fileControl().largeFileReadyFromPeer(std::move(peerId), std::move(uniqueId), std::move(current));
    co_await std::move(readying);
}

// The file control's answer is passed back unchanged, and its failures reach the transport too; no
// empty inventory is made up when messaging is gone.
QCoro::Task<FileChunkInventory> MessageServiceFileSide::incomingFileInventory(std::string fileHash,
                                                                              std::string uniqueId,
                                                                              std::string accountId, std::string peerId,
                                                                              std::int64_t fileSize) {
    const auto messages = service();
    auto asking = messages->fileControl().incomingFileInventory(std::move(fileHash), std::move(uniqueId),
                                                                std::move(accountId), std::move(peerId), fileSize);
    co_return co_await std::move(asking);
}

// Without a service the answer is false. A closed service is still asked, unlike in
// filePeerPermitted, so an erasure it reports stays visible to the transport after closing.
bool MessageServiceFileSide::erasingFileHistory() const {
    const auto service = m_messages ? m_messages() : nullptr;
    return service && service->erasingFileHistory();
}

// Goes through the hook rather than a file control method, because resuming belongs to the sending
// side. Without a peer id the request covers the pending files of all peers.
QCoro::Task<void> MessageServiceFileSide::resumeFileTransfers(std::optional<std::string> peerId) {
    const auto messages = service();
    auto resuming = messages->fileControl().collaborators().hooks.resumeFileTransfers(std::move(peerId));
    co_await std::move(resuming);
}

// Ends quietly when messaging is gone or closed, where service() would throw, so the transport can
// revoke a peer during shutdown without handling an error.
QCoro::Task<void> MessageServiceFileSide::revokeIncomingFiles(std::string peerId) {
    const auto messages = m_messages ? m_messages() : nullptr;
    if (!messages || messages->isClosed()) co_return;
    auto revoking = messages->incomingFiles().revokeIncomingFiles(std::move(peerId));
    co_await std::move(revoking);
}

}  // namespace ulvox

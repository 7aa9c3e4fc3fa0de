/*
 * Builds three sets of callbacks through which file sending, file streaming and incoming files
 * reach one transport service. A callback that needs the service first asks open() for a strong
 * reference; with none it gives its fallback value, returns quietly or throws StateError, and
 * otherwise it forwards the call. The coroutine callbacks keep that reference in their frame, so
 * the service object stays alive until the awaited call ends. A protected writer borrowed through
 * the stream ports comes back wrapped, and later part and segment sends unwrap it before handing
 * it to the transport.
 */
#include "ulvoxen_app/messaging/files/portable_file_transport_binding.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

using Weak = std::weak_ptr<transport::TransportService>;

// A service that still exists but reports closed() is treated like one that is gone, so callers
// need a single null test. The state is read once: a service that closes later in the same call is
// not noticed here.
std::shared_ptr<transport::TransportService> open(const Weak& weak) {
    auto service = weak.lock();
    return service && !service->closed() ? service : nullptr;
}

// A question to the contact book, false before the book exists.
template <typename Question>
bool askBook(const Weak& weak, Question question) {
    const auto service = open(weak);
    if (!service) return false;
    // Only StateError becomes false. Any other exception, from contactBook() or from the question
    // itself, still reaches the caller.
    try {
        return question(service->contactBook());
    } catch (const StateError&) {
        return false;
    }
}

// The transport's deferred file writer as the stream holds it.
class TransportProtectedWriter final : public ProtectedFileWriter {
public:
    // The wrapper shares ownership of the transport's writer, so that writer lives at least as
    // long as the stream holds the wrapper.
    explicit TransportProtectedWriter(std::shared_ptr<transport::DeferredFileWriter> writer)
        : m_writer(std::move(writer)) {}
    bool current() const override { return m_writer->current(); }
    QCoro::Task<void> close() override { return m_writer->close(); }
    const std::shared_ptr<transport::DeferredFileWriter>& writer() const { return m_writer; }

private:
    std::shared_ptr<transport::DeferredFileWriter> m_writer;
};

// Reverses the wrapping done by borrowProtectedFile. A null writer and a writer of some other
// class both end in the StateError, so no protected part goes out with its writer silently
// dropped.
std::shared_ptr<transport::DeferredFileWriter> transportWriter(const std::shared_ptr<ProtectedFileWriter>& writer) {
    // The pointer form of dynamic_cast gives null on a mismatch, and for a null input, instead of
    // throwing; the next line relies on that.
    const auto* lent = dynamic_cast<const TransportProtectedWriter*>(writer.get());
    if (lent == nullptr) throw StateError(transport::kDeferredStorageUnavailable);
    return lent->writer();
}

}  // namespace

PortableFileTransport portableFileTransport(Weak weak) {
    PortableFileTransport port;
    port.isOpen = [weak] { return open(weak) != nullptr; };
    port.hasFastRoute = [weak](const std::string& peer) {
        const auto service = open(weak);
        return service && service->hasFastRoute(peer);
    };
    port.hasDirectFastRoute = [weak](const std::string& peer) {
        const auto service = open(weak);
        return service && service->hasDirectFastRoute(peer);
    };
    port.canPrepareFileFastLane = [weak]() -> QCoro::Task<bool> {
        // The captured weak reference is used only before the first await. From here on the
        // coroutine works with its own strong reference.
        const auto service = open(weak);
        if (!service) co_return false;
        auto asking = service->canPrepareFileFastLane();
        co_return co_await std::move(asking);
    };
    port.fastLaneBusy = [weak] {
        const auto service = open(weak);
        // Without a service the answer is "not busy", so false here does not prove that a lane can
        // be opened.
        return service && service->fastLaneBusy();
    };
    port.isSecureReady = [weak](const std::string& peer) {
        const auto service = open(weak);
        return service && service->isSecureReady(peer);
    };
    port.hasConversationConsent = [weak](const std::string& peer) {
        // The inner lambda may hold peer by reference because askBook runs it before returning and
        // does not keep it.
        return askBook(weak, [&](ContactBook& book) { return book.hasConversationConsent(peer); });
    };
    port.verifiedAuthorizedContact = [weak](const std::string& peer) {
        // Both facts are asked of the same book in one go, and a contact with only one of them
        // gets false. A StateError from either question also counts as false.
        return askBook(
            weak, [&](ContactBook& book) { return book.hasVerifiedIdentity(peer) && book.isAuthorizedContact(peer); });
    };
    port.sendEnvelope = [weak](std::string peer, std::string text, bool bulk, bool large) -> QCoro::Task<void> {
        const auto service = open(weak);
        if (!service) throw StateError("Transport unavailable");
        transport::EnvelopeSendOptions options;
        options.bulk = bulk;
        options.large = large;
        // Receipts are always awaited on this entry, whatever bulk and large say. The stream's
        // sendFileEnvelope leaves that choice to its flags.
        options.waitForReceipt = true;
        auto sending = service->sendEnvelope(std::move(peer), std::move(text), std::move(options));
        co_await std::move(sending);
    };
    port.openFileFastLane = [weak](std::string peer, std::string uniqueId, std::int64_t size, std::string fileHash,
                                   FileLaneRequest request) -> QCoro::Task<std::shared_ptr<FastLaneLease>> {
        const auto service = open(weak);
        // An unavailable service gives a null lease here, not an exception, unlike the send
        // entries.
        if (!service) co_return std::shared_ptr<FastLaneLease>();
        // The request is carried over field by field, so a field added to FileLaneRequest has no
        // effect on the transport until it is copied here too.
        transport::FileFastLaneOptions options;
        options.userInitiated = request.userInitiated;
        options.networkPromptId = std::move(request.networkPromptId);
        options.stillWanted = std::move(request.stillWanted);
        options.onPreparationStarted = std::move(request.onPreparationStarted);
        auto opening = service->openFileFastLane(std::move(peer), std::move(uniqueId), size, std::move(fileHash),
                                                 std::move(options));
        co_return co_await std::move(opening);
    };
    port.recordLocalMessage = [weak](std::string peer) -> QCoro::Task<void> {
        const auto service = open(weak);
        // With no service the call completes normally and nothing is recorded; the caller gets no
        // sign of it.
        if (!service) co_return;
        auto recording = service->recordLocalMessage(std::move(peer));
        co_await std::move(recording);
    };
    port.supportsLargeFileTransfers = [weak](std::string peer) -> QCoro::Task<bool> {
        const auto service = open(weak);
        if (!service) co_return false;
        auto asking = service->supportsLargeFileTransfers(std::move(peer));
        co_return co_await std::move(asking);
    };
    port.sendFileOffer = [weak](std::string peer, std::string text, std::function<bool()> stillWanted,
                                bool large) -> QCoro::Task<void> {
        const auto service = open(weak);
        if (!service) throw StateError("Transport unavailable");
        // Asked after the availability test and just before the send starts. An empty stillWanted
        // counts as wanted. If the service is closed and the file is also unwanted, the caller
        // sees StateError, not the stop exception.
        if (stillWanted && !stillWanted()) throw FileTransferStoppedException();
        auto sending = service->sendFileOffer(std::move(peer), std::move(text), large);
        co_await std::move(sending);
    };
    port.requestFileInventory = [weak](std::string peer, std::string uniqueId, std::int64_t size,
                                       std::string fileHash) -> QCoro::Task<std::optional<FileChunkInventory>> {
        const auto service = open(weak);
        // No value means that nobody could be asked, which differs from an inventory that lists no
        // chunks.
        if (!service) co_return std::nullopt;
        auto asking = service->requestFileInventory(std::move(peer), std::move(uniqueId), size, std::move(fileHash));
        co_return co_await std::move(asking);
    };
    port.canOfferProtectedFile = [weak](std::string peer, std::string uniqueId) -> QCoro::Task<bool> {
        const auto service = open(weak);
        if (!service) co_return false;
        auto asking = service->canOfferProtectedFile(std::move(peer), std::move(uniqueId));
        co_return co_await std::move(asking);
    };
    port.retireOutgoingProtectedFile = [weak](std::string uniqueId) -> QCoro::Task<void> {
        const auto service = open(weak);
        if (!service) co_return;
        auto retiring = service->retireOutgoingProtectedFile(std::move(uniqueId));
        co_await std::move(retiring);
    };
    port.borrowDeferredFileRetry = [weak](const std::string& peer) -> std::optional<std::function<bool()>> {
        const auto service = open(weak);
        // The outer optional is empty when there is no service; otherwise the service's own answer
        // is passed on unchanged.
        if (!service) return std::nullopt;
        return service->borrowDeferredFileRetry(peer);
    };
    // Runs after all the bindings above, for the entries that this function does not set itself.
    port.fillDefaults();
    return port;
}

PortableFileStreamPorts fileStreamTransport(Weak weak, std::shared_ptr<AttachmentStore> attachments) {
    PortableFileStreamPorts ports;
    ports.sendFileOffer = [weak](std::string peer, std::string envelope, AdmissionCheck check,
                                 bool large) -> QCoro::Task<void> {
        const auto service = open(weak);
        if (!service) throw StateError("Transport unavailable");
        // The same last-moment test as in the port above, but a refusal is reported as
        // MessageAdmissionCancelled, so code that catches the stop exception does not catch this
        // one.
        if (check && !check()) throw MessageAdmissionCancelled();
        auto sending = service->sendFileOffer(std::move(peer), std::move(envelope), large);
        co_await std::move(sending);
    };
    ports.sendFileEnvelope = [weak](std::string peer, std::string envelope,
                                    FileEnvelopeFlags flags) -> QCoro::Task<void> {
        const auto service = open(weak);
        if (!service) throw StateError("Transport unavailable");
        transport::EnvelopeSendOptions options;
        options.bulk = flags.bulk;
        options.large = flags.large;
        options.waitForReceipt = flags.waitForReceipt;
        auto sending = service->sendEnvelope(std::move(peer), std::move(envelope), std::move(options));
        co_await std::move(sending);
    };
    ports.borrowProtectedFile = [weak](std::string peer, ProtectedFileRequest file,
                                       std::function<bool()> check) -> QCoro::Task<std::shared_ptr<ProtectedFileWriter>> {
        const auto service = open(weak);
        if (!service) throw StateError("Transport unavailable");
        // The braces fill the metadata by position: identifier, size, digest. Reordering the
        // fields of DeferredFileMetadata would change what lands where.
        DeferredFileMetadata metadata{std::move(file.uniqueId), file.fileSize, std::move(file.digest)};
        auto borrowing = service->borrowProtectedFile(std::move(peer), std::move(metadata), std::move(check));
        auto writer = co_await std::move(borrowing);
        // A refused loan must stay a null pointer. Wrapped, it would look like a usable writer,
        // and current() or close() would then dereference null.
        if (!writer) co_return std::shared_ptr<ProtectedFileWriter>();
        co_return std::make_shared<TransportProtectedWriter>(std::move(writer));
    };
    ports.sendProtectedFilePart = [weak](std::string peer, std::string envelope,
                                         std::shared_ptr<ProtectedFileWriter> writer, bool finish, bool large,
                                         std::int64_t offset) -> QCoro::Task<void> {
        const auto service = open(weak);
        if (!service) throw StateError("Transport unavailable");
        // This entry needs a writer: transportWriter throws for a null or foreign one before the
        // service is called, so no part leaves in that case.
        auto sending = service->sendProtectedFilePart(std::move(peer), std::move(envelope), transportWriter(writer),
                                                      finish, large, offset);
        co_await std::move(sending);
    };
    // Disk segments go over a direct link only; those of a file lent a
    // writer for an absent contact are sealed by that writer.
    ports.sendFileSegment = [weak](std::string peer, std::string uniqueId, std::int64_t offset, Bytes bytes,
                                   bool committed, std::shared_ptr<ProtectedFileWriter> writer) -> QCoro::Task<void> {
        const auto service = open(weak);
        if (!service) throw StateError("Transport unavailable");
        // Here a missing writer is a normal case and goes on as null. Only a writer that is
        // present but was not lent by the transport makes transportWriter throw.
        auto sealing = writer ? transportWriter(writer) : nullptr;
        auto sending = service->sendFileSegment(std::move(peer), std::move(uniqueId), offset, std::move(bytes),
                                                committed, std::move(sealing));
        co_await std::move(sending);
    };
    ports.hasFastRoute = [weak](const std::string& peer) {
        const auto service = open(weak);
        return service && service->hasFastRoute(peer);
    };
    if (attachments) {
        // The callback shares ownership of the store, so the ports keep the store alive although
        // they do not keep the service alive. Without a store, openReader is left as the ports'
        // own initial value.
        ports.openReader = [attachments](std::string path) { return attachments->openReader(std::move(path)); };
    }
    return ports;
}

IncomingFilePorts incomingFileTransport(Weak weak, std::shared_ptr<AttachmentStore> attachments) {
    IncomingFilePorts ports;
    // The parameter is empty after this move; the callbacks below must not use it.
    ports.attachments = std::move(attachments);
    ports.hasFastRoute = [weak](const std::string& peer) {
        const auto service = open(weak);
        return service && service->hasFastRoute(peer);
    };
    ports.hasDirectFastRoute = [weak](const std::string& peer) {
        const auto service = open(weak);
        return service && service->hasDirectFastRoute(peer);
    };
    // A file bound to a deferred record belongs to the deferred road.
    ports.deferredFileBound = [weak](std::string uniqueId) -> QCoro::Task<bool> {
        const auto service = open(weak);
        if (!service) co_return false;
        // The inbox is held in a local across the await below. A null inbox gives false, the same
        // answer as for a file that is not bound.
        const auto files = service->deferredDelivery().fileInbox();
        if (!files) co_return false;
        auto asking = files->boundSender(std::move(uniqueId));
        const std::optional<std::string> sender = co_await std::move(asking);
        // Only the presence of a bound sender counts; which contact it is gets dropped, so callers
        // cannot use this to check a peer.
        co_return sender.has_value();
    };
    return ports;
}

}  // namespace ulvox

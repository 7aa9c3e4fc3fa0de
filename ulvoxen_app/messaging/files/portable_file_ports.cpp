// The inert answers of the file road's neighbours.
#include "ulvoxen_app/messaging/files/portable_file_ports.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"

namespace ulvox {

namespace {

constexpr const char* kPortableTransportUnavailable = "Transport unavailable";

QCoro::Task<bool> answerFalse() { co_return false; }

}  // namespace

// Each default goes in only where the member is still empty, so members set beforehand are kept
// and a second call changes nothing. It has to run before the first use, because calling an empty
// std::function throws std::bad_function_call.
void PortableFileTransport::fillDefaults() {
    const auto never = [](const std::string&) { return false; };
    if (!isOpen) isOpen = [] { return false; };
    if (!hasFastRoute) hasFastRoute = never;
    if (!hasDirectFastRoute) hasDirectFastRoute = never;
    if (!canPrepareFileFastLane) canPrepareFileFastLane = [] { return answerFalse(); };
    if (!fastLaneBusy) fastLaneBusy = [] { return false; };
    if (!isSecureReady) isSecureReady = never;
    if (!hasConversationConsent) hasConversationConsent = never;
    if (!verifiedAuthorizedContact) verifiedAuthorizedContact = never;
    if (!supportsLargeFileTransfers) supportsLargeFileTransfers = [](std::string) { return answerFalse(); };
    if (!canOfferProtectedFile) canOfferProtectedFile = [](std::string, std::string) { return answerFalse(); };
    // The default fails instead of returning quietly, since a completed send means that the peer's
    // receipt arrived.
    if (!sendEnvelope) {
        sendEnvelope = [](std::string, std::string, bool, bool) -> QCoro::Task<void> {
            throw StateError(kPortableTransportUnavailable);
            // Never reached, but the co_return makes the lambda a coroutine: the StateError is
            // kept in the task and surfaces at co_await, where fileControl turns it into
            // FilePeerUnavailable. Without it the error would leave the call itself.
            co_return;
        };
    }
    if (!sendFileOffer) {
        sendFileOffer = [](std::string, std::string, std::function<bool()>, bool) -> QCoro::Task<void> {
            throw StateError(kPortableTransportUnavailable);
            co_return;
        };
    }
    if (!requestFileInventory) {
        requestFileInventory = [](std::string, std::string, std::int64_t,
                                  std::string) -> QCoro::Task<std::optional<FileChunkInventory>> {
            co_return std::nullopt;
        };
    }
    if (!openFileFastLane) {
        openFileFastLane = [](std::string, std::string, std::int64_t, std::string,
                              FileLaneRequest) -> QCoro::Task<std::shared_ptr<FastLaneLease>> {
            // An empty pointer stands for no lane, so a caller has to test the lease before using
            // it.
            co_return std::shared_ptr<FastLaneLease>();
        };
    }
    if (!laneConnected) {
        // The lane pointer is tested first, so a lease without a lane counts as not connected
        // instead of being dereferenced.
        laneConnected = [](const FastLaneLease& lease) { return lease.lane() && lease.lane()->connected(); };
    }
    if (!recordLocalMessage) recordLocalMessage = [](std::string) -> QCoro::Task<void> { co_return; };
    if (!retireOutgoingProtectedFile) retireOutgoingProtectedFile = [](std::string) -> QCoro::Task<void> { co_return; };
    if (!borrowDeferredFileRetry) {
        borrowDeferredFileRetry = [](const std::string&) -> std::optional<std::function<bool()>> {
            // None is not the same as a check that answers false: here there is no check to call
            // at all.
            return std::nullopt;
        };
    }
}

void PortableFileRoadHooks::fillDefaults() {
    if (!transmitPortableFile) {
        transmitPortableFile = [](PortableFileTransmission, FileHistoryOperation&) -> QCoro::Task<Message> {
            // Thrown directly as FilePeerUnavailable, unlike the StateError of the sends above, so
            // the attempt sees an absent peer even where no fileControl wraps the call.
            throw FilePeerUnavailable();
            co_return Message{};
        };
    }
    if (!transmitTalkieOpus) {
        transmitTalkieOpus = [](Message, Bytes, std::string, FileHistoryOperation&) -> QCoro::Task<Message> {
            throw FilePeerUnavailable();
            co_return Message{};
        };
    }
    if (!cancelFile) cancelFile = [](std::string, bool) -> QCoro::Task<void> { co_return; };
    if (!stopUnderWay) stopUnderWay = [](const std::string&) { return std::optional<SharedResult<void>>(); };
}

// Fills the nested transport and road too, so one call covers the whole set. The attachment store
// gets no default and stays null if it was not set.
void PortableFileCollaborators::fillDefaults() {
    transport.fillDefaults();
    road.fillDefaults();
    if (!prepareAttachment) {
        // Hands back the same shared pointer, so source and result are one object and both flags
        // are ignored.
        prepareAttachment = [](std::shared_ptr<const AttachmentSource> source, bool,
                               bool) -> QCoro::Task<std::shared_ptr<const AttachmentSource>> { co_return source; };
    }
    if (!newPromptId) newPromptId = [] { return newToken(); };
}

}  // namespace ulvox

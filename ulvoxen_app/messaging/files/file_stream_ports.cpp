/*
 * Fills each unset callback of the port set with a default, so callers can invoke a member without
 * testing it first. The defaults answer in three ways: the sends and the reader fail with a
 * StateError, the queries answer no or empty, and the follow-up actions do nothing or hand the
 * message back.
 */
#include "ulvoxen_app/messaging/files/file_stream_ports.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"

namespace ulvox {

namespace {

constexpr const char* kTransportUnavailable = "Transport unavailable";

// The co_return makes this function a coroutine, so the exception is kept in the returned task and
// reaches the caller at its co_await, not at the call itself.
QCoro::Task<void> unavailable() {
    throw StateError(kTransportUnavailable);
    co_return;
}

QCoro::Task<Message> unchanged(Message message) { co_return message; }

}  // namespace

// Assigns only members that are still empty: functions set before the call survive, and a second
// call changes nothing.
void PortableFileStreamPorts::fillDefaults() {
    if (!sendFileOffer) sendFileOffer = [](std::string, std::string, AdmissionCheck, bool) { return unavailable(); };
    if (!sendFileEnvelope) sendFileEnvelope = [](std::string, std::string, FileEnvelopeFlags) { return unavailable(); };
    if (!borrowProtectedFile) {
        borrowProtectedFile = [](std::string, ProtectedFileRequest,
                                 std::function<bool()>) -> QCoro::Task<std::shared_ptr<ProtectedFileWriter>> {
            // The answer is an empty pointer, not an exception, so the caller has to test the
            // writer before using it.
            co_return std::shared_ptr<ProtectedFileWriter>();
        };
    }
    if (!sendProtectedFilePart) {
        sendProtectedFilePart = [](std::string, std::string, std::shared_ptr<ProtectedFileWriter>, bool, bool,
                                   std::int64_t) { return unavailable(); };
    }
    if (!sendFileSegment) {
        sendFileSegment = [](std::string, std::string, std::int64_t, Bytes, bool,
                             std::shared_ptr<ProtectedFileWriter>) { return unavailable(); };
    }
    if (!hasFastRoute) hasFastRoute = [](const std::string&) { return false; };
    if (!fileInventory) {
        fileInventory = [](FileHistoryOperation&, std::string, std::string, std::int64_t,
                           std::string) -> QCoro::Task<std::optional<FileChunkInventory>> { co_return std::nullopt; };
    }
    if (!integrityFailure) integrityFailure = unchanged;
    if (!failOutgoing) failOutgoing = unchanged;
    if (!cancelFile) cancelFile = [](std::string, bool) -> QCoro::Task<void> { co_return; };
    if (!scheduleFileAttempt) scheduleFileAttempt = [](std::string, std::int64_t) -> QCoro::Task<void> { co_return; };
    if (!addPendingFile) addPendingFile = [](Message) {};
    if (!openReader) {
        openReader = [](std::string) -> QCoro::Task<std::shared_ptr<AttachmentReader>> {
            throw StateError("Attachment store unavailable");
            co_return std::shared_ptr<AttachmentReader>();
        };
    }
}

}  // namespace ulvox

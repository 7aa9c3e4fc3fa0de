// The inert defaults of the message service's later stages.
#include "ulvoxen_app/messaging/message_service_ports.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// Gives the defaults below a task that finishes without suspending, so awaiting an unbound stage
// simply continues.
QCoro::Task<void> nothingToDo() { co_return; }

}  // namespace

// Fills only the empty members, so stages bound earlier are kept and a second call changes
// nothing. Afterwards each stage listed here can be called without a test; calling an empty
// std::function would throw std::bad_function_call.
void MessageServiceStages::fillDefaults() {
    if (!restoreLargeFiles) restoreLargeFiles = [] { return nothingToDo(); };
    if (!maintainLargeFiles) maintainLargeFiles = [](FileHistoryOperation&) { return nothingToDo(); };
    if (!cleanupStaleFileTransfers) cleanupStaleFileTransfers = [] {};
    if (!checkOutbox) checkOutbox = [] { return nothingToDo(); };
    if (!retryMessage) retryMessage = [](Message) { return nothingToDo(); };
    if (!drainFileWork) drainFileWork = [] { return nothingToDo(); };
    if (!clearIncomingTalkies) clearIncomingTalkies = [] {};
    if (!closeLargeInbox) closeLargeInbox = [] { return nothingToDo(); };
    // The default takes the envelope by value and discards it, and the returned task still
    // completes normally, so the caller sees no difference from an envelope that was applied.
    if (!applyEnvelope) {
        applyEnvelope = [](std::string, MessageEnvelope, FileHistoryOperation&, bool) { return nothingToDo(); };
    }
}

QCoro::Task<void> MessageTransportEntries::sendEnvelope(std::string, MessageEnvelope,
                                                        std::optional<std::chrono::microseconds>,
                                                        std::function<void()>) {
    throw StateError(kTransportUnavailable);
    // Never reached, but it makes the function a coroutine: the StateError is kept in the task and
    // raised where the task is awaited. Without it the error would be thrown from the call itself.
    // The same holds for sendConsentedText and sendBytes.
    co_return;
}

QCoro::Task<void> MessageTransportEntries::sendConsentedText(std::string, MessageEnvelope, std::string,
                                                             std::optional<std::chrono::microseconds>) {
    throw StateError(kTransportUnavailable);
    co_return;
}

bool MessageTransportEntries::hasConsentedTextSession(const std::string&, const std::string&) const { return false; }

bool MessageTransportEntries::canQueuePrivateInternetText(const std::string&) const { return false; }

bool MessageTransportEntries::usesMeshDelivery(const std::string&) const { return false; }

// Unlike the sends, this succeeds quietly, so recording a message does not fail for want of a
// transport.
QCoro::Task<void> MessageTransportEntries::recordLocalMessage(std::string, std::optional<ProtocolTime>) { co_return; }

// Without a transport the envelope is its plain JSON, with nothing added for the device.
std::string MessageTransportEntries::encodeEnvelope(const std::string&, const MessageEnvelope& envelope) const {
    return envelope.toJson();
}

QCoro::Task<void> MessageTransportEntries::sendBytes(std::string, Bytes) {
    throw StateError(kTransportUnavailable);
    co_return;
}

QCoro::Task<bool> MessageTransportEntries::isDeferredTextExpired(std::string) { co_return false; }

// The check handed back captures nothing, so it can be kept longer than this object, and it
// answers true at each call.
QCoro::Task<std::function<bool()>> MessageTransportEntries::captureDeferredTextLifetime(std::string) {
    co_return std::function<bool()>([] { return true; });
}

QCoro::Task<bool> MessageTransportEntries::isDeferredFileExpired(std::string) { co_return false; }

QCoro::Task<void> MessageTransportEntries::retireOutgoingProtectedFile(std::string) { co_return; }

}  // namespace ulvox

// The inert defaults of the acknowledgement service's transport entries.
#include "ulvoxen_app/messaging/ack_service_ports.h"

#include <QCoroTask>

namespace ulvox {

namespace {

QCoro::Task<bool> notSent() { co_return false; }
QCoro::Task<bool> acknowledgeable() { co_return true; }

}  // namespace

// Members already set are kept, so a caller may set just some of them, and a second call changes
// nothing.
void AckTransportEntries::fillDefaults() {
    const auto never = [](const std::string&) { return false; };
    if (!hasKnownIdentity) hasKnownIdentity = never;
    if (!isSecureReady) isSecureReady = never;
    if (!canQueueSealed) canQueueSealed = never;
    if (!canQueuePrivateInternetText) canQueuePrivateInternetText = never;
    // The arguments are dropped in the lambda; the coroutine it calls takes none and so holds no
    // reference to them.
    if (!sendApplicationReceipt) sendApplicationReceipt = [](std::string, std::string) { return notSent(); };
    if (!canAcknowledgeFileReceipt) canAcknowledgeFileReceipt = [](std::string) { return acknowledgeable(); };
    if (!now) now = &ProtocolClock::systemWallClock;
}

}  // namespace ulvox

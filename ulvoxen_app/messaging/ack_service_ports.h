// What the acknowledgement service reaches beyond the registry: the
// transport service's members for routes and receipts, read at the moment
// of use, and the delivery timing of field diagnostics. Each comes with an
// inert answer, so the service runs, starts and closes without them.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

struct AckTransportEntries {
    // The peer has a mesh identity (the contact book's predicate).
    std::function<bool(const std::string& peer)> hasKnownIdentity;
    std::function<bool(const std::string& peer)> isSecureReady;
    std::function<bool(const std::string& peer)> canQueueSealed;
    // Inert: never.
    std::function<bool(const std::string& peer)> canQueuePrivateInternetText;
    // Sends the envelope text and waits for the transport's receipt: false
    // when it was only deposited with a private-internet relay; failures pass
    // on. Inert: nothing is sent and the answer is false, so receipts stay
    // queued.
    std::function<QCoro::Task<bool>(std::string peer, std::string envelopeText)> sendApplicationReceipt;
    // False while a deferred incoming file of that id is unfinished. Inert:
    // true.
    std::function<QCoro::Task<bool>(std::string uniqueId)> canAcknowledgeFileReceipt;
    // The protocol clock of the transport's mesh identity. By default the
    // operating system's wall clock.
    ProtocolClockFunction now;

    // Fills every missing member with its inert default.
    void fillDefaults();
};

// Field diagnostics' delivery timing; the field diagnostics service
// registers itself under it. While it is not registered, no delivery is
// timed.
class DeliveryDiagnostics {
public:
    virtual ~DeliveryDiagnostics() = default;
    // Starts timing the delivery of a message handed to the transport.
    virtual void beginDelivery(const std::string& uniqueId) = 0;
    // Ends it once the peer acknowledged the message, and logs the time.
    virtual void completeDelivery(const std::string& uniqueId) = 0;
};

}  // namespace ulvox

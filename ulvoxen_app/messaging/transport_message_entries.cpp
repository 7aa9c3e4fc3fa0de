// The message service's port answered by the transport service.
#include "ulvoxen_app/messaging/transport_message_entries.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

// Answers the message service from a transport service it does not own. Each method calls open()
// afresh, which locks the weak pointer and treats a closed transport like one that is gone, and
// then works through the shared pointer it got. Without a transport the queries give false or
// nothing, the sends throw StateError, and recording or retiring ends quietly. In the coroutines
// that shared pointer lives in the frame, so the service object stays alive until the awaited call
// finishes.
std::shared_ptr<transport::TransportService> TransportMessageEntries::open() const {
    auto transport = m_transport.lock();
    return transport && !transport->closed() ? transport : nullptr;
}

// False means either an unknown identity or no open transport; isOpen tells the two apart.
bool TransportMessageEntries::hasKnownIdentity(const std::string& deviceId) const {
    const auto transport = open();
    return transport && transport->contactBook().hasKnownIdentity(deviceId);
}

bool TransportMessageEntries::usesSecureTransport(const std::string& deviceId) const {
    const auto transport = open();
    return transport && transport->usesSecureTransport(deviceId);
}

bool TransportMessageEntries::isSecureReady(const std::string& deviceId) const {
    const auto transport = open();
    return transport && transport->isSecureReady(deviceId);
}

// The answer holds for this moment only. A send made on the strength of it looks the transport up
// again and can still find it gone.
bool TransportMessageEntries::canQueueSealed(const std::string& deviceId) const {
    const auto transport = open();
    return transport && transport->canQueueSealed(deviceId);
}

// An empty result covers both no endpoint for the device and no open transport.
std::optional<std::string> TransportMessageEntries::nearbyEndpoint(const std::string& deviceId) const {
    const auto transport = open();
    return transport ? transport->nearbySessions().nearbyEndpoint(deviceId) : std::nullopt;
}

// The arguments are taken by value because the coroutine may still be suspended after the caller's
// own variables are gone. They are then moved on, so nothing here may read them after the call to
// the transport.
QCoro::Task<void> TransportMessageEntries::sendEnvelope(std::string peer, MessageEnvelope envelope,
                                                        std::optional<std::chrono::microseconds> meshLifetime,
                                                        std::function<void()> onInternetSizeLimit) {
    const auto transport = open();
    // Thrown inside a coroutine, so the error is kept in the returned task and reaches whoever
    // awaits it, not the line that made the call.
    if (!transport) throw StateError(kTransportUnavailable);
    transport::EnvelopeSendOptions options;
    // An absent lifetime is passed on as absent; no default is put in here.
    options.meshLifetime = meshLifetime;
    options.onInternetSizeLimit = std::move(onInternetSizeLimit);
    auto sending = transport->sendEnvelope(std::move(peer), envelope.toMap(), std::move(options));
    co_await std::move(sending);
}

// Differs from sendEnvelope in carrying the fingerprint the consent was given for, and in having
// no callback for the internet size limit.
QCoro::Task<void> TransportMessageEntries::sendConsentedText(std::string peer, MessageEnvelope envelope,
                                                             std::string fingerprint,
                                                             std::optional<std::chrono::microseconds> meshLifetime) {
    const auto transport = open();
    if (!transport) throw StateError(kTransportUnavailable);
    auto sending = transport->sendConsentedText(std::move(peer), envelope.toMap(), std::move(fingerprint), meshLifetime);
    co_await std::move(sending);
}

// Asks about the peer together with a fingerprint, so consent is looked up for that key and not
// for the peer in general.
bool TransportMessageEntries::hasConsentedTextSession(const std::string& peer, const std::string& fingerprint) const {
    const auto transport = open();
    return transport && transport->hasConsentedTextSession(peer, fingerprint);
}

bool TransportMessageEntries::canQueuePrivateInternetText(const std::string& peer) const {
    const auto transport = open();
    return transport && transport->canQueuePrivateInternetText(peer);
}

bool TransportMessageEntries::usesMeshDelivery(const std::string& peer) const {
    const auto transport = open();
    return transport && transport->usesMeshDelivery(peer);
}

bool TransportMessageEntries::isOpen() const { return open() != nullptr; }

// Unlike a send, a record that cannot be made is no error: without a transport the task completes
// and nothing is written.
QCoro::Task<void> TransportMessageEntries::recordLocalMessage(std::string peer,
                                                              std::optional<ProtocolTime> activityAt) {
    const auto transport = open();
    if (!transport) co_return;
    auto recording = transport->recordLocalMessage(std::move(peer), activityAt);
    co_await std::move(recording);
}

// Addressed by endpoint id, not by device id as the envelope sends are.
QCoro::Task<void> TransportMessageEntries::sendBytes(std::string endpointId, Bytes bytes) {
    const auto transport = open();
    if (!transport) throw StateError(kTransportUnavailable);
    auto sending = transport->sendBytes(std::move(endpointId), std::move(bytes));
    co_await std::move(sending);
}

QCoro::Task<bool> TransportMessageEntries::isDeferredTextExpired(std::string uniqueId) {
    const auto transport = open();
    // No transport reads as not expired, so its absence alone does not make a caller treat a
    // waiting text as too old.
    if (!transport) co_return false;
    auto asking = transport->isDeferredTextExpired(std::move(uniqueId));
    co_return co_await std::move(asking);
}

// Gives back a check the caller can keep and ask later. Mind the sense: false from that check
// means the text may no longer go out, while false from isDeferredTextExpired means it has not
// expired.
QCoro::Task<std::function<bool()>> TransportMessageEntries::captureDeferredTextLifetime(std::string uniqueId) {
    const auto transport = open();
    // Without the transport nothing deferred can go out any more.
    if (!transport) co_return std::function<bool()>([] { return false; });
    auto capturing = transport->captureDeferredTextLifetime(std::move(uniqueId));
    co_return co_await std::move(capturing);
}

QCoro::Task<bool> TransportMessageEntries::isDeferredFileExpired(std::string uniqueId) {
    const auto transport = open();
    // Same rule as for texts: a missing transport is not taken as expiry.
    if (!transport) co_return false;
    auto asking = transport->isDeferredFileExpired(std::move(uniqueId));
    co_return co_await std::move(asking);
}

QCoro::Task<void> TransportMessageEntries::retireOutgoingProtectedFile(std::string uniqueId) {
    const auto transport = open();
    // With no transport there is nothing to retire, and the caller sees a normal completion.
    if (!transport) co_return;
    auto retiring = transport->retireOutgoingProtectedFile(std::move(uniqueId));
    co_await std::move(retiring);
}

}  // namespace ulvox

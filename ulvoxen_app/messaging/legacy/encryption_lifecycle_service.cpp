// The legacy key exchange over the connection life cycle.
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"

#include <QCoroTask>

#include "ulvox_async/signal_wait.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/graph_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/legacy/legacy_transport_entries.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

namespace {

constexpr const char* kNearbyUnavailable = "Nearby requires Android";

// A key of {"kty":"EC"} would become KEY_EXCHANGE:{"kty":"EC","ulvox_mesh":4}. The key must be an
// object with at least one member, since the closing brace is cut off and a comma follows
// directly.
std::string keyExchangeMessage(const std::string& publicKeyJwk) {
    // The JWK is a flat object this service wrote itself, ending in "}": the
    // marker joins it as its last member.
    std::string text = publicKeyJwk;
    text.pop_back();
    return std::string(EncryptionLifecycleService::kKeyExchangePrefix) + text + R"(,"ulvox_mesh":)" +
           std::to_string(EncryptionLifecycleService::kMeshMarker) + "}";
}

}  // namespace

EncryptionLifecycleService::EncryptionLifecycleService(AppServices& services, TimerFactory& timers)
    : AppComponent(services), m_timers(timers), m_tasks("Encryption lifecycle is closed") {}

EncryptionLifecycleService::~EncryptionLifecycleService() = default;

// Looked up at each call and returned as a bare reference, which does not itself keep the entries
// alive.
LegacyTransportEntries& EncryptionLifecycleService::transport() const {
    return *services().read<LegacyTransportEntries>();
}

WebCryptoEncryptionService& EncryptionLifecycleService::encryption() const {
    return *services().read<WebCryptoEncryptionService>();
}

void EncryptionLifecycleService::log(LogLevel level, const std::string& text) const {
    logInGraph(services(), level, text);
}

// The context key tells the two directions apart: "deviceId" when sending a key, "fromDeviceId"
// when handling a received one. Without an ErrorHandlerService the report is dropped, so callers
// that also want a trace write to the log themselves.
void EncryptionLifecycleService::reportEncryptionError(const std::string& message, const char* contextKey,
                                                       const std::string& deviceId) const {
    if (!services().contains<ErrorHandlerService>()) return;
    services().read<ErrorHandlerService>()->handleEncryptionError(message, ValueMap{{contextKey, Value(deviceId)}});
}

void EncryptionLifecycleService::onInit() {
    auto connections = services().read<ConnectionService>();
    m_events = QObject::connect(
        connections.get(), &ConnectionService::connectionEvent, this, [this](const ConnectionEvent& event) {
            if (isClosed()) return;
            if (const auto* ready = std::get_if<DeviceReady>(&event)) {
                // Devices on a secure route get no legacy key, so the event ends here for them.
                if (transport().usesSecureTransport(ready->deviceId)) return;
                log(LogLevel::info, "EncryptionLifecycleService notified of connection with " + ready->deviceId);
                // The id is captured by value because the event is only a reference and the
                // exchange can still be running after the handler returns. Starting it through
                // m_tasks lets onClose deal with exchanges in progress.
                m_tasks.start(
                    [this, id = ready->deviceId]() -> QCoro::Task<void> { co_await initiateKeyExchange(id); });
            } else if (const auto* lost = std::get_if<DeviceLost>(&event)) {
                log(LogLevel::info, "EncryptionLifecycleService notified of lost connection with " + lost->deviceId);
                // The shared key is kept while a nearby endpoint is still registered for the
                // device. Once it is removed, the next ensureEncryptionReady for that device has
                // to run a new exchange.
                if (!transport().nearbyEndpoint(lost->deviceId)) {
                    encryption().removeSharedKey(lost->deviceId);
                }
            }
        });
}

// Events are disconnected first, so that no lost or ready device can start work while the task
// owner is closing; the base class closes last, after the exchanges are dealt with.
QCoro::Task<void> EncryptionLifecycleService::onClose() {
    QObject::disconnect(m_events);
    auto closing = m_tasks.close();
    co_await std::move(closing);
    auto base = AppComponent::onClose();
    co_await std::move(base);
}

// The id is taken by value since the coroutine outlives the call's arguments. A normal return does
// not mean that a key was sent: a known identity, a missing endpoint and a caught failure all end
// that way, so callers look at hasSharedKey instead.
QCoro::Task<void> EncryptionLifecycleService::initiateKeyExchange(std::string deviceId) {
    try {
        if (transport().hasKnownIdentity(deviceId)) co_return;
        // The transport's nearby endpoint wins; the connection service is asked only when the
        // transport has none.
        auto endpoint = transport().nearbyEndpoint(deviceId);
        if (!endpoint) endpoint = services().read<ConnectionService>()->getEndpointId(deviceId);
        if (!endpoint) {
            const std::string text = "No endpoint ID found for device: " + deviceId;
            log(LogLevel::error, text);
            reportEncryptionError(text, "deviceId", deviceId);
            co_return;
        }
        auto& keys = encryption();
        keys.initialize();
        const std::string message = keyExchangeMessage(keys.getPublicKeyJwk());
        // Thrown into the handler below, so an absent platform service, a refused payload and an
        // exception from the send are all logged and reported in the same way.
        if (!services().contains<NearbyConnections>()) throw StateError(kNearbyUnavailable);
        auto nearby = services().read<NearbyConnections>();
        auto sending = nearby->sendBytesPayload(*endpoint, Bytes(message.begin(), message.end()));
        const bool sent = co_await std::move(sending);
        if (!sent) throw StateError("Nearby payload was not sent");
        log(LogLevel::info, "Key exchange message sent successfully to device: " + deviceId);
    } catch (const std::exception& error) {
        const std::string cause = describeLegacyFailure(error);
        log(LogLevel::error, "Failed to initiate key exchange with device: " + deviceId + ", error: " + cause);
        reportEncryptionError("Failed to initiate key exchange: " + cause, "deviceId", deviceId);
    }
}

// The identity test comes before the prefix test, so even a key exchange text from a device with a
// known identity is consumed without deriving anything. False leaves the text to the caller.
QCoro::Task<bool> EncryptionLifecycleService::handleRawMessage(std::string deviceId, std::string text) {
    if (transport().hasKnownIdentity(deviceId)) co_return true;
    if (!text.starts_with(kKeyExchangePrefix)) co_return false;
    co_await receiveKeyExchange(std::move(deviceId), std::move(text));
    co_return true;
}

QCoro::Task<void> EncryptionLifecycleService::receiveKeyExchange(std::string deviceId, std::string text) {
    const std::string_view prefix = kKeyExchangePrefix;
    // A text that is just the 13-character prefix carries no key and stops here, before the key
    // service is touched.
    if (text.size() <= prefix.size()) {
        log(LogLevel::warning, "Received malformed key exchange message from " + deviceId);
        co_return;
    }
    try {
        log(LogLevel::debug, "Starting to handle key exchange from device: " + deviceId);
        auto& keys = encryption();
        keys.initialize();
        // Must be read before deriveSharedKey: afterwards a key is present even on a first
        // exchange, and the test that decides whether to answer could no longer tell the two cases
        // apart.
        const bool hadKey = keys.hasSharedKey(deviceId);
        log(LogLevel::debug, "Calling deriveSharedKey for " + deviceId);
        keys.deriveSharedKey(deviceId, text.substr(prefix.size()));
        log(LogLevel::debug, "deriveSharedKey completed for " + deviceId);
        // Ends a wait in ensureEncryptionReady for this device. It is emitted before the answer is
        // sent, so a waiting caller need not wait for that send.
        Q_EMIT keyDerived(deviceId);
        // Only the side that had no key answers, which ends the exchange
        // after one message each way.
        if (!hadKey && keys.hasSharedKey(deviceId)) co_await initiateKeyExchange(deviceId);
        // The service may have closed while the answer was being sent; the device is then not
        // marked ready.
        if (isClosed()) co_return;
        log(LogLevel::info, "Key exchange completed with device: " + deviceId);
        services().read<ConnectionService>()->markDeviceAsReadyForHeartbeat(deviceId);
        // The health manager is optional, while the connection service above is required.
        if (services().contains<ConnectionHealthManager>()) {
            services().read<ConnectionHealthManager>()->markDeviceReady(deviceId);
        }
        log(LogLevel::debug, "markDeviceReady called for " + deviceId);
    } catch (const std::exception& error) {
        reportEncryptionError("Failed to handle key exchange: " + describeLegacyFailure(error), "fromDeviceId",
                              deviceId);
    }
}

QCoro::Task<bool> EncryptionLifecycleService::ensureEncryptionReady(std::string deviceId) {
    try {
        auto& peers = transport();
        // Devices on a secure route are judged by the transport alone: a ready session or the
        // ability to queue sealed messages is enough, and no legacy key is looked at.
        if (peers.usesSecureTransport(deviceId)) {
            co_return peers.isSecureReady(deviceId) || peers.canQueueSealed(deviceId);
        }
        // initiateKeyExchange returns without sending for such a device, so going on would only
        // spend the whole wait on a key that was never asked for.
        if (peers.hasKnownIdentity(deviceId)) co_return false;
        if (encryption().hasSharedKey(deviceId)) co_return true;
        log(LogLevel::info, "No shared key for " + deviceId + ", initiating key exchange");
        // Armed before the exchange starts, so an answer that arrives while
        // the key is sent is not missed.
        NextEmission derived(this, &EncryptionLifecycleService::keyDerived,
                             [deviceId](const std::string& id) { return id == deviceId; });
        co_await initiateKeyExchange(deviceId);
        // The key may already have been derived while the send was suspended, and then there is
        // nothing to wait for. If the send failed the wait still runs, as the peer can send its
        // own key unasked.
        if (!encryption().hasSharedKey(deviceId)) {
            log(LogLevel::debug, "Waiting for shared key for " + deviceId);
            auto waiting = derived.wait(m_timers, kKeyWait, m_tasks.token());
            co_await std::move(waiting);
        }
        // The outcome is read from the stored key and not from the wait's result, so a timeout, an
        // ended wait and a late key all pass through this one test.
        if (isClosed() || !encryption().hasSharedKey(deviceId)) {
            log(LogLevel::warning, "Key exchange timeout for device: " + deviceId);
            co_return false;
        }
        log(LogLevel::info, "Key exchange successful for device: " + deviceId);
        co_return true;
    } catch (const std::exception& error) {
        log(LogLevel::error,
            "Key exchange failed for device: " + deviceId + " with error: " + describeLegacyFailure(error));
        co_return false;
    }
}

}  // namespace ulvox

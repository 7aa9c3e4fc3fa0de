// Connection health: the periodic check, heartbeats and timeouts.
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"

namespace ulvox {

namespace {

constexpr std::size_t kHealthNonceBytes = 8;

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "mesh:a1" passes, "x-mesh:a1" doesn't.
bool healthMeshEndpoint(const std::string& endpointId) { return endpointId.rfind("mesh:", 0) == 0; }

}  // namespace

ConnectionHealthManager::ConnectionHealthManager(AppServices& services, TimerFactory& timers,
                                                 std::function<Bytes(std::size_t)> randomBytes,
                                                 std::function<std::int64_t()> wallMillis)
    : AppComponent(services),
      m_timers(timers),
      m_randomBytes(std::move(randomBytes)),
      m_wallMillis(std::move(wallMillis)) {
    // An empty function selects the default, so callers can pass their own randomness or clock, or
    // leave either out.
    if (!m_randomBytes) m_randomBytes = [](std::size_t count) { return crypto::randomBytes(count); };
    if (!m_wallMillis) {
        m_wallMillis = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
}

ConnectionHealthManager::~ConnectionHealthManager() = default;

ConnectionService& ConnectionHealthManager::connections() { return *services().read<ConnectionService>(); }

// Without a registered logging service the text is dropped, so health checks don't depend on
// logging.
void ConnectionHealthManager::log(LogLevel level, const std::string& text) {
    if (services().contains<LoggingService>()) services().read<LoggingService>()->logger().log(level, text);
}

void ConnectionHealthManager::onInit() {
    m_events = QObject::connect(&connections(), &ConnectionService::connectionEvent, this,
                                [this](const ConnectionEvent& event) {
                                    // Clears the per-device heartbeat state, so a device that
                                    // returns must be marked ready again and starts from zero
                                    // misses. Reconnection marks and timeout handlers are kept.
                                    if (const auto* lost = std::get_if<DeviceLost>(&event)) {
                                        m_pendingPings.erase(lost->deviceId);
                                        m_readyDevices.erase(lost->deviceId);
                                        m_missedHeartbeats.erase(lost->deviceId);
                                    }
                                });
}

// New work is cut off first, by dropping the event connection and the timer, and then the running
// tasks are closed and awaited. They use `this`, so they must end before the base class closes.
QCoro::Task<void> ConnectionHealthManager::onClose() {
    QObject::disconnect(m_events);
    stop();
    auto closing = m_tasks.close();
    co_await std::move(closing);
    auto base = AppComponent::onClose();
    co_await std::move(base);
}

void ConnectionHealthManager::start() {
    // Makes a repeated start a restart: the old timer is gone before the new one exists, so checks
    // don't run twice per period.
    stop();
    m_heartbeatTimer = m_timers.createPeriodic(kCheckPeriod);
    QObject::connect(m_heartbeatTimer.get(), &Timer::fired, this, [this] { checkConnections(); });
    m_heartbeatTimer->start();
}

// Ready devices and timeout handlers survive, so after a restart the same devices are checked
// again with fresh counters.
void ConnectionHealthManager::stop() {
    m_heartbeatTimer.reset();
    m_pendingPings.clear();
    m_missedHeartbeats.clear();
    m_reconnectionMarks.clear();
}

bool ConnectionHealthManager::isRunning() const { return m_heartbeatTimer && m_heartbeatTimer->isActive(); }

// Holds one handler per key, and a later registration replaces the earlier one. The key
// `kAllDevices` is looked up for every device that times out.
void ConnectionHealthManager::onDeviceTimeout(TimeoutHandler handler, const std::string& deviceId) {
    m_timeoutHandlers[deviceId] = std::move(handler);
}

void ConnectionHealthManager::markDeviceReady(const std::string& deviceId) { m_readyDevices.insert(deviceId); }

void ConnectionHealthManager::markAlive(const std::string& deviceId) { m_missedHeartbeats[deviceId] = 0; }

void ConnectionHealthManager::markForReconnection(const std::string& deviceId) {
    // An existing mark keeps its value; a new one starts at 0.
    m_reconnectionMarks.try_emplace(deviceId, 0);
}

int ConnectionHealthManager::missedHeartbeats(const std::string& deviceId) const {
    const auto found = m_missedHeartbeats.find(deviceId);
    return found == m_missedHeartbeats.end() ? 0 : found->second;
}

std::vector<std::string> ConnectionHealthManager::pendingPings(const std::string& deviceId) const {
    const auto found = m_pendingPings.find(deviceId);
    return found == m_pendingPings.end() ? std::vector<std::string>{} : found->second;
}

// Connected devices not yet marked ready are passed over without counting a miss.
void ConnectionHealthManager::checkConnections() {
    if (isClosed()) return;
    auto& registry = connections();
    for (const auto& deviceId : registry.getConnectedDevices()) {
        const auto endpoint = registry.getEndpointId(deviceId);
        if (endpoint && healthMeshEndpoint(*endpoint)) {
            // Mesh endpoints are exempt from heartbeats. Leftover state is erased, so a device
            // that moved from another endpoint to mesh carries no old misses back if it returns.
            m_pendingPings.erase(deviceId);
            m_missedHeartbeats.erase(deviceId);
            continue;
        }
        if (m_readyDevices.contains(deviceId)) checkHealth(deviceId);
    }
}

void ConnectionHealthManager::checkHealth(const std::string& deviceId) {
    // The miss is counted before the ping goes out and taken back by a matching pong. With a limit
    // of 3, say, a silent device gets pings at checks 1 and 2 and times out at check 3; a pong in
    // between sets the count to 0.
    const int missed = ++m_missedHeartbeats[deviceId];
    if (missed < kMaxMissedHeartbeats) {
        sendPing(deviceId);
        return;
    }
    log(LogLevel::warning,
        "Device " + deviceId + " has exceeded max missed heartbeats (" + std::to_string(missed) + ")");
    timeOut(deviceId);
}

void ConnectionHealthManager::sendPing(const std::string& deviceId) {
    const std::string nonce = base64UrlEncode(m_randomBytes(kHealthNonceBytes), true);
    auto& pending = m_pendingPings[deviceId];
    // At the limit the oldest nonce makes room, so the list stays bounded for a silent device. A
    // late pong for a dropped nonce no longer counts as a sign of life.
    if (pending.size() >= kMaxPendingPings) pending.erase(pending.begin());
    pending.push_back(nonce);
    sendHeartbeat(deviceId, "PING:" + nonce, "Failed to send PING to ");
}

// Sends in the background, so the periodic check doesn't wait for the transport. A failed send is
// logged and not retried; for a ping, the miss already counted simply stands.
void ConnectionHealthManager::sendHeartbeat(const std::string& deviceId, std::string text, std::string failure) {
    m_tasks.start([this, deviceId, text = std::move(text), failure = std::move(failure)]() -> QCoro::Task<void> {
        try {
            auto messages = services().read<NearbyMessageEntries>();
            auto sending = messages->sendHeartbeatMessage(deviceId, text);
            co_await std::move(sending);
        } catch (const std::exception& error) {
            log(LogLevel::error, failure + deviceId + ": " + error.what());
        }
    });
}

// Returns true when the message was a heartbeat and is used up, even if a pong matched nothing.
// Other types, and a missing or non-text type, give false.
bool ConnectionHealthManager::handleIncomingMessage(const std::string& deviceId, const ValueMap& message) {
    const Value* type = message.find("type");
    if (!type || !type->isText()) return false;
    const Value* timestamp = message.find("timestamp");
    if (type->asText() == "ping") {
        // The ping's text is echoed unchanged, since the sender matches it against its own nonces:
        // "k7" is answered with "PONG:k7". Without a text timestamp the current wall time in
        // milliseconds is sent instead.
        const std::string value =
            timestamp && timestamp->isText() ? timestamp->asText() : std::to_string(m_wallMillis());
        sendHeartbeat(deviceId, "PONG:" + value, "Failed to send PONG to ");
        return true;
    }
    if (type->asText() == "pong") {
        const auto pending = m_pendingPings.find(deviceId);
        if (pending != m_pendingPings.end() && timestamp && timestamp->isText()) {
            auto& nonces = pending->second;
            // Only a nonce still pending proves life, and each one counts once. With "a" and "b"
            // pending, a pong "b" leaves "a" and resets the misses; a second "b" changes nothing.
            const auto match = std::find(nonces.begin(), nonces.end(), timestamp->asText());
            if (match != nonces.end()) {
                nonces.erase(match);
                markAlive(deviceId);
            }
        }
        return true;
    }
    return false;
}

void ConnectionHealthManager::timeOut(const std::string& deviceId) {
    log(LogLevel::warning, "Device " + deviceId + " timed out after " + std::to_string(kMaxMissedHeartbeats) +
                               " missed heartbeats");
    // Stops further checks of this device until it is marked ready again, so one outage doesn't
    // time out at every period.
    m_readyDevices.erase(deviceId);
    if (services().contains<NearbyTransportOperations>()) {
        services().read<NearbyTransportOperations>()->markRouteUnavailable(deviceId);
    }
    // Unregistering runs as a task, so the handlers below may be called before it has completed.
    m_tasks.start([this, deviceId]() -> QCoro::Task<void> {
        auto unregistering = connections().unregisterConnection(deviceId);
        co_await std::move(unregistering);
    });
    markForReconnection(deviceId);
    // Copies: a handler may register another one.
    if (const auto own = m_timeoutHandlers.find(deviceId); own != m_timeoutHandlers.end() && own->second) {
        const auto handler = own->second;
        handler(deviceId);
    }
    // Looked up after the device's own handler has run, so a general handler registered by that
    // one is already called for this timeout.
    if (const auto all = m_timeoutHandlers.find(kAllDevices); all != m_timeoutHandlers.end() && all->second) {
        const auto handler = all->second;
        handler(deviceId);
    }
    // Dropped after the handlers, so the next time the device is marked ready its count starts
    // from zero.
    m_missedHeartbeats.erase(deviceId);
}

void ConnectionHealthManager::enterPerformanceMode() { configureEndpointLostDelay(true); }

void ConnectionHealthManager::enterPowerSavingMode() { configureEndpointLostDelay(false); }

// Stores the choice and the matching delay together, so the two can't disagree; performance mode
// takes the foreground delay, power saving the background one.
void ConnectionHealthManager::configureEndpointLostDelay(bool foreground) {
    m_foreground = foreground;
    m_endpointLostDelay = foreground ? kForegroundEndpointLostDelay : kBackgroundEndpointLostDelay;
    log(LogLevel::info, "Endpoint lost delay configured to " + std::to_string(m_endpointLostDelay.count()) +
                            "s (foreground: " + (foreground ? "true" : "false") + ")");
}

}  // namespace ulvox

/*
 * Keeps the two-way mapping between endpoints and devices in memory, mirrors registrations,
 * re-mappings and unregistrations into a row store, and publishes DeviceReady and DeviceLost. The
 * maps change first and without suspending, so lookups see the new state while the row write is
 * still running. Saves and deletions are tracked in m_pendingStoreWrites, which onClose() drains
 * before it ends the events; the row update of a re-mapping is not tracked. m_deviceToEndpoint and
 * m_endpointToDevice describe the same pairs and have to be changed together.
 */
#include "ulvoxen_app/device_state/connections/connection_service.h"

#include <algorithm>
#include <exception>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

namespace {

// The connections table of the history database registered in the graph.
class HistoryConnectionRows final : public ConnectionRowStore {
public:
    explicit HistoryConnectionRows(std::shared_ptr<DatabaseService> database)
        : m_database(std::move(database)), m_partners(*m_database) {}

    QCoro::Task<void> saveConnection(std::string deviceId, std::string endpointId, std::string endpointName) override {
        return m_partners.saveConnection(std::move(deviceId), std::move(endpointId), std::move(endpointName));
    }
    QCoro::Task<void> updateConnection(std::string endpointId, std::string previousDeviceId,
                                       std::string newDeviceId) override {
        return m_partners.updateConnection(std::move(endpointId), std::move(previousDeviceId), std::move(newDeviceId));
    }
    QCoro::Task<void> removeConnection(std::string endpointId) override {
        return m_partners.removeConnection(std::move(endpointId));
    }

private:
    // Declared before m_partners because members are initialised in declaration order and
    // m_partners is built from *m_database; it is also destroyed after it.
    std::shared_ptr<DatabaseService> m_database;
    ConversationPartners m_partners;
};

// Takes the store and the strings by value because updateMapping() drops the result without
// waiting, so this coroutine can outlive the caller's references. A std::exception ends here in
// the log, as no caller is left to receive it.
QCoro::Task<void> connectionRowUpdateQuietly(std::shared_ptr<ConnectionRowStore> rows, std::string endpointId,
                                             std::string previousDeviceId, std::string newDeviceId) {
    try {
        auto updating =
            rows->updateConnection(std::move(endpointId), std::move(previousDeviceId), std::move(newDeviceId));
        co_await updating;
    } catch (const std::exception& error) {
        qCDebug(lcAppShell) << "Connection re-mapping not stored:" << error.what();
    }
}

}  // namespace

ConnectionService::ConnectionService(AppServices& services, std::shared_ptr<ConnectionRowStore> rows)
    : AppComponent(services), m_rows(std::move(rows)) {}

ConnectionService::~ConnectionService() = default;

void ConnectionService::log(LogLevel level, const std::string& text) const {
    if (services().contains<LoggingService>()) {
        services().read<LoggingService>()->logger().log(level, text);
        return;
    }
    // Without a registered LoggingService the levels collapse to two: warning and above go out as
    // Qt warnings, the rest as info.
    if (level >= LogLevel::warning) {
        qCWarning(lcAppShell).noquote() << QString::fromStdString(text);
    } else {
        qCInfo(lcAppShell).noquote() << QString::fromStdString(text);
    }
}

std::shared_ptr<ConnectionRowStore> ConnectionService::rows() {
    // The adapter is built once and reused; a store given to the constructor keeps the database
    // from being looked up at all.
    if (!m_rows) m_rows = std::make_shared<HistoryConnectionRows>(services().read<DatabaseService>());
    return m_rows;
}

void ConnectionService::onInit() { log(LogLevel::info, "Connection service initialized"); }

void ConnectionService::publish(const ConnectionEvent& event) {
    if (m_eventsClosed) return;
    Q_EMIT connectionEvent(event);
}

std::uint64_t ConnectionService::track(SharedResult<void> write) {
    // Ids count up from 1 and are not reused, so an operation that erases its own id cannot drop
    // the write of another.
    const std::uint64_t id = ++m_nextWrite;
    m_pendingStoreWrites.emplace(id, std::move(write));
    return id;
}

void ConnectionService::eraseDeviceEndpoint(const std::string& deviceId) {
    std::erase_if(m_deviceToEndpoint, [&](const auto& entry) { return entry.first == deviceId; });
}

void ConnectionService::setDeviceEndpoint(const std::string& deviceId, const std::string& endpointId) {
    for (auto& entry : m_deviceToEndpoint) {
        if (entry.first == deviceId) {
            // Replacing in place keeps the device's position: with A on e1 followed by B on e2,
            // setting A to e3 leaves A first.
            entry.second = endpointId;
            return;
        }
    }
    m_deviceToEndpoint.emplace_back(deviceId, endpointId);
}

void ConnectionService::cacheMapping(const std::string& endpointId, const std::string& deviceId) {
    // The same pair again changes nothing, so the device keeps its ready mark and its place in the
    // order.
    if (getEndpointId(deviceId) == endpointId) return;
    m_readyDevices.erase(deviceId);
    // Both sides are cleared so that no half of an old pair survives. With A on e1 and B on e2,
    // caching e2 for A removes A with e1, then B with e2, and leaves only A on e2.
    removeMappingByDevice(deviceId);
    removeMappingByEndpoint(endpointId);
    m_endpointToDevice[endpointId] = deviceId;
    setDeviceEndpoint(deviceId, endpointId);
}

void ConnectionService::removeMappingByDevice(const std::string& deviceId) {
    m_readyDevices.erase(deviceId);
    // Read before the erase, which removes the entry that names the endpoint.
    const auto endpoint = getEndpointId(deviceId);
    eraseDeviceEndpoint(deviceId);
    if (endpoint) m_endpointToDevice.erase(*endpoint);
}

void ConnectionService::removeMappingByEndpoint(const std::string& endpointId) {
    const auto found = m_endpointToDevice.find(endpointId);
    if (found == m_endpointToDevice.end()) return;
    // Copied because erasing the map entry would leave a reference into it dangling.
    const std::string deviceId = found->second;
    m_endpointToDevice.erase(found);
    eraseDeviceEndpoint(deviceId);
    m_readyDevices.erase(deviceId);
}

void ConnectionService::updateMapping(const std::string& endpointId, const std::string& oldDeviceId,
                                      const std::string& newDeviceId) {
    // Clears the endpoint's current device together with its ready mark; the next line also covers
    // an old identifier that was mapped to some other endpoint.
    removeMappingByEndpoint(endpointId);
    eraseDeviceEndpoint(oldDeviceId);
    m_endpointToDevice[endpointId] = newDeviceId;
    setDeviceEndpoint(newDeviceId, endpointId);
    if (const auto found = m_metadata.find(oldDeviceId); found != m_metadata.end()) {
        ConnectionMetadata moved = std::move(found->second);
        m_metadata.erase(found);
        // Metadata already held under the new identifier is replaced.
        m_metadata.insert_or_assign(newDeviceId, std::move(moved));
    }
    try {
        // Not awaited and not tracked: a lost update leaves only a stale row.
        SharedResult<void>::fromTask(connectionRowUpdateQuietly(rows(), endpointId, oldDeviceId, newDeviceId));
    } catch (const std::exception& error) {
        qCDebug(lcAppShell) << "Connection re-mapping not stored:" << error.what();
    }
}

// Only a mapped device can become ready; for any other the call changes no state and logs which
// devices are mapped.
void ConnectionService::markDeviceAsReadyForHeartbeat(const std::string& deviceId) {
    if (getEndpointId(deviceId)) {
        log(LogLevel::info, "Device " + deviceId + " is now ready for heartbeats (key exchanged).");
        m_readyDevices.insert(deviceId);
        return;
    }
    std::string connected = "[";
    for (const auto& [device, endpoint] : m_deviceToEndpoint) {
        // The opening bracket alone has size 1, so the first device gets no comma: A and B give
        // [A, B].
        if (connected.size() > 1) connected += ", ";
        connected += device;
    }
    connected += "]";
    log(LogLevel::warning,
        "Attempted to mark non-connected device " + deviceId + " as ready. Current connected devices: " + connected);
}

QCoro::Task<void> ConnectionService::registerConnection(std::string endpointId, std::string deviceId,
                                                        std::string endpointName) {
    if (isClosed()) co_return;
    cacheMapping(endpointId, deviceId);
    m_metadata.insert_or_assign(deviceId, ConnectionMetadata{endpointName, "", false});

    const auto store = rows();
    // The shared result lets this coroutine and onClose() await the same write.
    const SharedResult<void> saving =
        SharedResult<void>::fromTask(store->saveConnection(deviceId, endpointId, endpointName));
    const std::uint64_t id = track(saving);
    // The failure is held back so that the tracked entry is erased before the caller receives it.
    std::exception_ptr failure;
    try {
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    m_pendingStoreWrites.erase(id);
    if (failure) std::rethrow_exception(failure);
    // Another registration or a re-mapping may have taken the device while
    // the row was written; then this one is stale and stays silent.
    if (!isClosed() && getEndpointId(deviceId) == endpointId) publish(DeviceReady{deviceId});
}

// An unknown device causes neither an event nor a store call. The mapping is erased before the
// first suspension, so a second call for the same device ends at the endpoint check.
QCoro::Task<void> ConnectionService::unregisterConnection(std::string deviceId) {
    if (isClosed()) co_return;
    const auto endpoint = getEndpointId(deviceId);
    if (!endpoint) co_return;
    const std::string endpointId = *endpoint;
    log(LogLevel::info, "Unregistering connection for device " + deviceId + " (Endpoint: " + endpointId + ")");
    m_endpointToDevice.erase(endpointId);
    eraseDeviceEndpoint(deviceId);
    m_metadata.erase(deviceId);
    m_readyDevices.erase(deviceId);

    const auto store = rows();
    const SharedResult<void> deleting = SharedResult<void>::fromTask(store->removeConnection(endpointId));
    const std::uint64_t id = track(deleting);
    // removeConnection() has already been called here, so a listener that registers the device
    // again from its handler issues its save after the deletion.
    publish(DeviceLost{deviceId});
    try {
        co_await deleting;
    } catch (const std::exception& error) {
        log(LogLevel::warning, std::string("Connection removal could not be saved: ") + error.what());
    }
    m_pendingStoreWrites.erase(id);
}

std::optional<std::string> ConnectionService::getDeviceId(const std::string& endpointId) const {
    const auto found = m_endpointToDevice.find(endpointId);
    if (found == m_endpointToDevice.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> ConnectionService::getEndpointId(const std::string& deviceId) const {
    for (const auto& [device, endpoint] : m_deviceToEndpoint) {
        if (device == deviceId) return endpoint;
    }
    return std::nullopt;
}

std::vector<std::string> ConnectionService::getConnectedDevices() const {
    std::vector<std::string> devices;
    devices.reserve(m_deviceToEndpoint.size());
    for (const auto& [device, endpoint] : m_deviceToEndpoint) devices.push_back(device);
    return devices;
}

bool ConnectionService::isReady(const std::string& deviceId) const { return m_readyDevices.contains(deviceId); }

std::optional<ConnectionMetadata> ConnectionService::getConnectionMetadata(const std::string& deviceId) const {
    const auto found = m_metadata.find(deviceId);
    if (found == m_metadata.end()) return std::nullopt;
    return found->second;
}

QCoro::Task<void> ConnectionService::onClose() {
    if (isClosed()) co_return;
    // Closing first makes later register and unregister calls return early, so they add no writes
    // to the ones drained below.
    closeLifecycle();
    while (!m_pendingStoreWrites.empty()) {
        std::vector<SharedResult<void>> pending;
        // The results are copied because their owners erase map entries while this coroutine is
        // suspended, which could invalidate an iterator into the map.
        for (const auto& [id, write] : m_pendingStoreWrites) pending.push_back(write);
        for (const auto& write : pending) {
            try {
                co_await write;
            } catch (const std::exception&) {
                // Its own caller hears of it.
            }
        }
        // Their owners drop them when they resume; that may come after this.
        std::erase_if(m_pendingStoreWrites, [](const auto& entry) { return entry.second.isFinished(); });
    }
    m_eventsClosed = true;
    disconnect(this, &ConnectionService::connectionEvent, nullptr, nullptr);
}

}  // namespace ulvox

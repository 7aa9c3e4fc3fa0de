// ConnectionService: the live direct connections of this device. It maps
// each link endpoint to the device identifier behind it and back, keeps what
// is known about each connection, which devices finished their key exchange
// (and may be sent heartbeats), and tells listeners through
// connectionEvent() when a device's connection came (DeviceReady) or went
// (DeviceLost). Every connection is mirrored into the connections table of
// the history.
//
// Listeners receive the events in the order of the operations. A
// registration announces its device only after its row is stored and only
// if nothing re-mapped the device meanwhile; a removal announces the loss at
// once, before its row is deleted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

enum class LogLevel : std::uint8_t;

// The rows of the connections table.
class ConnectionRowStore {
public:
    virtual ~ConnectionRowStore() = default;
    virtual QCoro::Task<void> saveConnection(std::string deviceId, std::string endpointId,
                                             std::string endpointName) = 0;
    virtual QCoro::Task<void> updateConnection(std::string endpointId, std::string previousDeviceId,
                                               std::string newDeviceId) = 0;
    virtual QCoro::Task<void> removeConnection(std::string endpointId) = 0;
};

struct DeviceReady {
    std::string deviceId;
    bool operator==(const DeviceReady&) const = default;
};

struct DeviceLost {
    std::string deviceId;
    bool operator==(const DeviceLost&) const = default;
};

using ConnectionEvent = std::variant<DeviceReady, DeviceLost>;

// What is known about one connection. Links here never carry an
// authentication token, and every connection counts as outgoing.
struct ConnectionMetadata {
    std::string endpointName;
    std::string authToken;
    bool isIncoming = false;
    bool operator==(const ConnectionMetadata&) const = default;
};

class ConnectionService : public AppComponent {
    Q_OBJECT
public:
    // Without a row store the service stores through the history database
    // registered in the graph, read when first needed.
    explicit ConnectionService(AppServices& services, std::shared_ptr<ConnectionRowStore> rows = {});
    ~ConnectionService() override;

    void onInit() override;
    // Marks the service closed, waits for the row writes it tracks, then
    // ends the events.
    QCoro::Task<void> onClose() override;

    // Maps the endpoint to the device, stores the row and then announces
    // DeviceReady. A failure to store the row reaches the caller and
    // announces nothing; the mapping stays.
    QCoro::Task<void> registerConnection(std::string endpointId, std::string deviceId, std::string endpointName);
    // Forgets the device's connection, announces DeviceLost and deletes the
    // row; a failed deletion is only logged.
    QCoro::Task<void> unregisterConnection(std::string deviceId);

    void cacheMapping(const std::string& endpointId, const std::string& deviceId);
    // Moves the endpoint from a stand-in identifier to the real one, with
    // its metadata. Announces nothing; the real identifier becomes ready
    // only when marked again.
    void updateMapping(const std::string& endpointId, const std::string& oldDeviceId, const std::string& newDeviceId);
    void removeMappingByEndpoint(const std::string& endpointId);
    void removeMappingByDevice(const std::string& deviceId);
    void markDeviceAsReadyForHeartbeat(const std::string& deviceId);

    std::optional<std::string> getDeviceId(const std::string& endpointId) const;
    std::optional<std::string> getEndpointId(const std::string& deviceId) const;
    // In the order of registration.
    std::vector<std::string> getConnectedDevices() const;
    bool isReady(const std::string& deviceId) const;
    std::optional<ConnectionMetadata> getConnectionMetadata(const std::string& deviceId) const;

Q_SIGNALS:
    void connectionEvent(const ulvox::ConnectionEvent& event);

private:
    std::shared_ptr<ConnectionRowStore> rows();
    void publish(const ConnectionEvent& event);
    void log(LogLevel level, const std::string& text) const;
    void eraseDeviceEndpoint(const std::string& deviceId);
    void setDeviceEndpoint(const std::string& deviceId, const std::string& endpointId);
    std::uint64_t track(SharedResult<void> write);

    std::shared_ptr<ConnectionRowStore> m_rows;
    std::map<std::string, std::string> m_endpointToDevice;
    // Device to endpoint, in the order the devices were registered.
    std::vector<std::pair<std::string, std::string>> m_deviceToEndpoint;
    std::map<std::string, ConnectionMetadata> m_metadata;
    std::set<std::string> m_readyDevices;
    std::map<std::uint64_t, SharedResult<void>> m_pendingStoreWrites;
    std::uint64_t m_nextWrite = 0;
    bool m_eventsClosed = false;
};

}  // namespace ulvox

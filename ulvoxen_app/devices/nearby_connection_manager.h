// NearbyConnectionManager: between the Nearby platform and the rest of the
// application. It turns discovered endpoints into entries of the list of
// discovered devices, asks for connections, answers incoming requests
// (accepting only what the transport service admits), starts the secure
// session over an accepted endpoint and cleans up after disconnections.
//
// The platform handle comes from the device service: without one (every
// system but Android) each operation that needs it fails with "Nearby
// requires Android", which is logged like any other failure. Requests are
// single-flight per endpoint: a request blocks the next one to the same
// endpoint until its result, its failure or 30 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QCoroFwd>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

class AppServices;
class ConnectionService;
class DeviceService;
class DiscoveredDeviceList;
class PayloadManager;
class Timer;
class TimerFactory;
enum class LogLevel : std::uint8_t;

// The profile text a device announces: the nickname, "||" and the gender
// letter when it is shared; "Ulvoxen||" when the user is not discoverable.
std::string announcedProfileText(const std::string& nickname, const std::string& gender, bool discoverable,
                                 bool shareGender);

class NearbyConnectionManager : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kRequestTimeout{15};
    static constexpr std::chrono::seconds kRequestHold{30};

    using ResultHandler = std::function<void(const std::string& endpointId, NearbyStatus status)>;
    using DisconnectHandler = std::function<void(const std::string& endpointId)>;
    using FailureHandler = std::function<void(const std::string& error)>;

    // `announcedProfile` gives the announced profile text at the moment of a
    // request; by default it is computed from the login controller.
    NearbyConnectionManager(DeviceService& deviceService, std::shared_ptr<EndpointLostTimers> endpointLostTimers,
                            std::shared_ptr<DiscoveredDeviceList> devices, PayloadManager& payloadManager,
                            AppServices& services, TimerFactory& timers,
                            std::function<std::string()> announcedProfile = {});
    ~NearbyConnectionManager() override;

    void onEndpointFound(const std::string& endpointId, const std::string& endpointName, const std::string& serviceId);
    void onConnectionInitiated(const std::string& endpointId, const NearbyConnectionInfo& info);
    QCoro::Task<void> acceptConnection(std::string deviceId, std::string endpointId, NearbyConnectionInfo info);
    QCoro::Task<void> onConnectionResult(std::string endpointId, NearbyStatus status);
    void onDisconnected(const std::string& endpointId);
    // A request that fails is logged, then `onFailure` gets its error.
    QCoro::Task<void> requestDevice(std::string endpointId, ResultHandler onResult, DisconnectHandler onDisconnect,
                                    LoadingOverlay& overlay, FailureHandler onFailure = {});
    QCoro::Task<void> disconnectDevice(std::string deviceId, std::function<void()> done);

    // The handlers of this device's own discovery and incoming requests,
    // for the platform.
    NearbyEventHandlers eventHandlers();

    bool isRequestPending(const std::string& endpointId) const { return m_pendingRequests.contains(endpointId); }
    std::optional<NearbyConnectionInfo> connectionInfo(const std::string& endpointId) const;
    // Ends the owned work; the devices controller closes it with itself.
    QCoro::Task<void> close();

private:
    struct EndpointIdentity {
        std::string displayName;
        std::string deviceId;
        bool temporary = false;
    };

    EndpointIdentity identityOf(const std::string& endpointId, const std::string& endpointName);
    NearbyTransportOperations& transport() const;
    ConnectionService& connections() const;
    std::optional<std::string> ownIdentifier() const;
    bool blocked(const std::string& deviceId) const;
    void reject(const std::string& endpointId);
    void unregister(const std::string& deviceId);
    void holdRequest(const std::string& endpointId);
    void log(LogLevel level, const std::string& text) const;

    DeviceService& m_deviceService;
    std::shared_ptr<EndpointLostTimers> m_endpointLostTimers;
    std::shared_ptr<DiscoveredDeviceList> m_devices;
    PayloadManager& m_payloadManager;
    AppServices& m_services;
    TimerFactory& m_timers;
    std::function<std::string()> m_announcedProfile;
    std::map<std::string, NearbyConnectionInfo> m_connectionInfos;
    std::set<std::string> m_pendingRequests;
    std::map<std::string, std::unique_ptr<Timer>> m_requestHolds;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Last, so it goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox

// ConnectionHealthManager: pings every device that the connection registry
// holds and that finished its key exchange, every 10 seconds, with a random
// nonce; a pong carrying one of the device's two latest nonces keeps it
// alive. A device that lets three checks pass without one is timed out:
// its route is marked unavailable (closing its secure session), it is
// unregistered, marked for reconnection, and the timeout handlers run.
// Devices reached over the mesh are never pinged.
//
// It also keeps the endpoint-lost delay that the application's life cycle
// switches between performance (15 s) and power saving (45 s).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QMetaObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class ConnectionService;
class Timer;
class TimerFactory;
class ValueMap;
enum class LogLevel : std::uint8_t;

class ConnectionHealthManager : public AppComponent {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kCheckPeriod{10};
    static constexpr int kMaxMissedHeartbeats = 3;
    static constexpr std::size_t kMaxPendingPings = 2;
    static constexpr std::chrono::seconds kForegroundEndpointLostDelay{15};
    static constexpr std::chrono::seconds kBackgroundEndpointLostDelay{45};
    static constexpr const char* kAllDevices = "*";

    // `randomBytes` draws the nonces (the secure source by default); the
    // wall clock answers pings that carry no nonce.
    ConnectionHealthManager(AppServices& services, TimerFactory& timers,
                            std::function<Bytes(std::size_t)> randomBytes = {},
                            std::function<std::int64_t()> wallMillis = {});
    ~ConnectionHealthManager() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    void start();
    void stop();

    // The handler called with the device identifier on every timeout,
    // replacing an earlier one; with a device identifier, the one called on
    // that device's timeout only.
    using TimeoutHandler = std::function<void(const std::string& deviceId)>;
    void onDeviceTimeout(TimeoutHandler handler, const std::string& deviceId = kAllDevices);
    void markDeviceReady(const std::string& deviceId);
    void markAlive(const std::string& deviceId);
    void markForReconnection(const std::string& deviceId);
    // Handles a ping (answered with a pong) or a pong; false for any other
    // type, which changes nothing.
    bool handleIncomingMessage(const std::string& deviceId, const ValueMap& message);
    void checkConnections();

    void enterPerformanceMode();
    void enterPowerSavingMode();
    void configureEndpointLostDelay(bool foreground);

    std::chrono::seconds endpointLostDelay() const { return m_endpointLostDelay; }
    bool isForeground() const { return m_foreground; }
    bool isRunning() const;
    int missedHeartbeats(const std::string& deviceId) const;
    std::vector<std::string> pendingPings(const std::string& deviceId) const;
    bool isReady(const std::string& deviceId) const { return m_readyDevices.contains(deviceId); }
    bool isMarkedForReconnection(const std::string& deviceId) const { return m_reconnectionMarks.contains(deviceId); }

private:
    ConnectionService& connections();
    void log(LogLevel level, const std::string& text);
    void checkHealth(const std::string& deviceId);
    void sendPing(const std::string& deviceId);
    void sendHeartbeat(const std::string& deviceId, std::string text, std::string failure);
    void timeOut(const std::string& deviceId);

    TimerFactory& m_timers;
    std::function<Bytes(std::size_t)> m_randomBytes;
    std::function<std::int64_t()> m_wallMillis;
    std::map<std::string, int> m_missedHeartbeats;
    // Oldest first, at most two per device.
    std::map<std::string, std::vector<std::string>> m_pendingPings;
    std::set<std::string> m_readyDevices;
    std::map<std::string, TimeoutHandler> m_timeoutHandlers;
    std::map<std::string, int> m_reconnectionMarks;
    std::unique_ptr<Timer> m_heartbeatTimer;
    std::chrono::seconds m_endpointLostDelay = kForegroundEndpointLostDelay;
    bool m_foreground = true;
    QMetaObject::Connection m_events;
    // The heartbeat sends; last, so it goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox

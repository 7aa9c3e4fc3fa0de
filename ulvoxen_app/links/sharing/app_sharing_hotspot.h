// The sharing network: when the people who want to share the application or
// an invitation have no common network, this device hosts a temporary Wi-Fi
// network of its own. One AppSharingHotspot is one such network: it asks the
// user, reserves the LAN, obtains the permission to host, raises the network
// under its own random token and keeps its name, password and addresses
// while it is current. It is never restarted; the owner makes a new one.
//
// A stop that failed leaves the LAN reserved; the hotspot tries the whole
// stop again every 10 seconds until it goes through or the hotspot is
// destroyed, so LAN hosting and its announcement come back.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"

namespace ulvox {

class HotspotLanReservation;
class Timer;
class TimerFactory;

inline constexpr const char* kSharingNetworkEnded = "Sharing network ended";
inline constexpr const char* kSharingNetworkUnavailable = "Sharing network unavailable";
inline constexpr const char* kSharingNetworkNotApproved = "Sharing network was not approved";
inline constexpr const char* kSharingNetworkNotReady = "Sharing network is not ready";
inline constexpr const char* kInvalidProtectedWifiNetwork = "Invalid protected Wi-Fi network";
inline constexpr std::chrono::seconds kSharingStopRetry{10};

// The text of a Wi-Fi QR code for a WPA network. FormatError "Invalid
// protected Wi-Fi network" unless both values follow the hotspot rules.
std::string wifiNetworkQr(const std::string& ssid, const std::string& password);

struct AppSharingHotspotCollaborators {
    // Each takes the hotspot's current check and its abandoned signal.
    using Ask = std::function<QCoro::Task<bool>(std::function<bool()> current, SharedResult<void> abandoned)>;

    Ask approve;
    // Runs first when the network stops.
    std::function<QCoro::Task<void>()> stop;
    std::function<std::shared_ptr<HotspotLanReservation>()> reserveLan;
    // Whether the owner still wants the network; may throw.
    std::function<bool()> current;
    Ask permission;
};

class AppSharingHotspot : public std::enable_shared_from_this<AppSharingHotspot> {
public:
    AppSharingHotspot(std::shared_ptr<HotspotNative> native, AppSharingHotspotCollaborators collaborators,
                      TimerFactory& timers);
    ~AppSharingHotspot();

    const std::string& token() const { return m_token; }
    SharedResult<HotspotHostNetwork> start();
    bool current();
    std::optional<HotspotHostNetwork> network() const { return m_network; }
    std::shared_ptr<HotspotLanReservation> reservation();
    QCoro::Task<void> close();
    bool isStopped() const { return m_stopped; }
    bool isRetired() const { return m_retired; }

private:
    void check();
    void retire();
    void lost();
    QCoro::Task<HotspotHostNetwork> runStart();
    QCoro::Task<void> runClose(SharedResult<void> pending);
    QCoro::Task<void> stop();
    void scheduleRetry(const std::exception_ptr& failure);

    std::shared_ptr<HotspotNative> m_native;
    AppSharingHotspotCollaborators m_collaborators;
    TimerFactory& m_timers;
    std::string m_token;
    SharedResult<void> m_abandoned;
    std::shared_ptr<void> m_lost;
    std::shared_ptr<HotspotLanReservation> m_reservation;
    std::optional<HotspotHostNetwork> m_network;
    std::optional<SharedResult<HotspotHostNetwork>> m_start;
    std::optional<SharedResult<void>> m_close;
    std::unique_ptr<Timer> m_retry;
    bool m_retired = false;
    bool m_stopped = false;
    bool m_hostRequested = false;
    bool m_closeScheduled = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
};

}  // namespace ulvox

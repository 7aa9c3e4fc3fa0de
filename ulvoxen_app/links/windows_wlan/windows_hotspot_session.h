// One join of a contact's hotspot through the Windows WLAN service: remember
// the user's Wi-Fi connection, connect the interface with a temporary
// profile, wait (one 15-second deadline for both phases) until the
// interface is associated and has an address on the host's subnet that
// Windows files as Public, and on stop put the user's connection back,
// unless the user or Windows moved on meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/hotspot_parameters.h"
#include "ulvoxen_app/links/windows_wlan/windows_wlan_api.h"

namespace ulvox {

inline constexpr std::chrono::seconds kWindowsJoinTime{15};
inline constexpr std::chrono::milliseconds kWindowsPollTime{500};

class WindowsHotspotSession {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    using Delay = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    // FormatError "Invalid hotspot token" for a token of another form. The
    // clock and the delay are the worker thread's own: nothing here waits
    // on the application's event loop.
    WindowsHotspotSession(WindowsWlanApi& api, std::string token, HotspotParameters parameters, Clock now,
                          Delay delay);

    std::string profileName() const { return "Ulvoxen-" + m_token; }
    const std::string& token() const { return m_token; }

    // The source address on the host's network.
    QCoro::Task<std::string> start(bool confirmed);
    QCoro::Task<void> stop();

private:
    bool ours(const std::optional<WindowsWlanConnection>& connection) const;
    void checkActive() const;
    QCoro::Task<std::string> runStart();
    QCoro::Task<void> runStop();

    WindowsWlanApi& m_api;
    std::string m_token;
    HotspotParameters m_parameters;
    Clock m_now;
    Delay m_delay;
    std::optional<std::string> m_interface;
    std::optional<WindowsWlanConnection> m_previous;
    bool m_started = false;
    bool m_startRunning = false;
    bool m_stopRunning = false;
    bool m_cancelled = false;
    bool m_connectRequested = false;
    bool m_reached = false;
};

}  // namespace ulvox

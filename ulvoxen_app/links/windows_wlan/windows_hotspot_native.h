// The hotspot service of Windows: Windows never hosts; it joins a contact's
// hotspot through the WLAN worker, started at first need, and answers the
// join in the interface form (the source address on the joined network).
// Windows never reports a lost network.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"

namespace ulvox {

class WindowsWlanWorker;

inline constexpr const char* kWindowsDoesNotHost = "Windows does not host this hotspot";
inline constexpr const char* kWindowsWlanUnavailableOrOwned = "Windows WLAN unavailable or already owned";

class WindowsHotspotNative final : public HotspotNative {
public:
    using Spawn = std::function<QCoro::Task<std::shared_ptr<WindowsWlanWorker>>()>;

    explicit WindowsHotspotNative(Spawn spawn);
    ~WindowsHotspotNative() override;

    QCoro::Task<HotspotNativeState> state() override;
    QCoro::Task<HotspotHostNetwork> host(std::string token) override;
    // The worker's "PERMISSION" and "PUBLIC_NETWORK" become
    // HotspotPermissionRequired; a WLAN that cannot serve a join (none on
    // this computer, busy, gone) the state error "Windows WLAN unavailable
    // or already owned"; other codes pass as WindowsWlanFailure.
    QCoro::Task<HotspotJoinedNetwork> join(std::string token, HotspotParameters parameters) override;
    QCoro::Task<void> stop(std::string token) override;
    HotspotLostTokens& lostTokens() override { return m_lost; }
    QCoro::Task<void> close() override;

private:
    QCoro::Task<std::shared_ptr<WindowsWlanWorker>> worker();

    Spawn m_spawn;
    std::optional<SharedResult<std::shared_ptr<WindowsWlanWorker>>> m_worker;
    HotspotLostTokens m_lost;
    bool m_closed = false;
    SingleFlight<void> m_closing;
};

}  // namespace ulvox

// The fast lane over a temporary Wi-Fi network: the listener raises the
// network through the native hotspot service and serves one WebSocket on
// it; the connector joins it and connects. The host's network travels to the
// joining side only inside the attempt's private parameter exchange.
//
// A failed release of the native network keeps the LAN reserved; the
// backend then tries the whole stop again every 10 seconds on its timers
// until it succeeds or the backend is destroyed, so the LAN and its
// announcement come back once the shell lets the network go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"
#include "ulvoxen_app/links/fast_lane/hotspot_socket_contract.h"

namespace ulvox {

class HotspotLanReservation;
class TimerFactory;

struct HotspotFastLaneHooks {
    std::function<std::shared_ptr<HotspotLanReservation>()> reserveLan;
    std::function<QCoro::Task<bool>(const FastLanePreparation& preparation, std::function<bool()> stillWanted,
                                    SharedResult<void> cancelled)>
        approve;
    std::function<QCoro::Task<bool>(bool mayPrompt, FastLaneRole role, std::function<bool()> stillWanted,
                                    SharedResult<void> cancelled)>
        prepareRadios;
    std::function<bool()> available;
    // Throws when the owner cannot tell (no LAN transport).
    std::function<bool()> sharedNetworkInUse;
    std::function<void(const FastLanePreparation&)> onPermissionRequired;
    std::function<void(const FastLanePreparation&)> onNarrowPermissionRequired;
};

class HotspotPreparation;

class HotspotFastLaneBackend final : public FastLaneBackend {
public:
    HotspotFastLaneBackend(FastLanePlatform platform, std::shared_ptr<HotspotNative> native,
                           std::shared_ptr<HotspotSockets> sockets, TimerFactory& timers, HotspotFastLaneHooks hooks);
    ~HotspotFastLaneBackend() override;

    QCoro::Task<FastLaneCapabilities> capabilities() override;
    QCoro::Task<std::shared_ptr<PreparedFastLane>> prepare(FastLanePreparation preparation) override;
    QCoro::Task<void> cancel(std::string token) override;
    QCoro::Task<void> close() override;

    bool isClosed() const { return m_closed; }
    std::shared_ptr<HotspotPreparation> current() const { return m_current; }

private:
    friend class HotspotPreparation;
    void keepUntilReleased(const std::shared_ptr<HotspotPreparation>& preparation);
    void released(const HotspotPreparation* preparation);

    FastLanePlatform m_platform;
    std::shared_ptr<HotspotNative> m_native;
    std::shared_ptr<HotspotSockets> m_sockets;
    TimerFactory& m_timers;
    HotspotFastLaneHooks m_hooks;
    std::shared_ptr<HotspotPreparation> m_current;
    // Preparations whose native network is not released yet; their stop is
    // tried again until it goes through.
    std::vector<std::shared_ptr<HotspotPreparation>> m_unreleased;
    bool m_closed = false;
    // Lets the preparations' retries see whether the backend still exists.
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
};

}  // namespace ulvox

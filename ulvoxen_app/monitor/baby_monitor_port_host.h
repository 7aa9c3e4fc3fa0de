// BabyMonitorPortHost: the session control's host over the baby-monitor
// port of the transport service (its send route, permission and direct LAN
// route), with the monitor screen's foreground check, the battery and the
// clock supplied by the runtime that installs the session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/transport_baby_monitor.h"

namespace ulvox {

class BabyMonitorPortHost final : public BabyMonitorControlHost {
public:
    BabyMonitorPortHost(transport::BabyMonitorPort port, std::function<bool()> foreground,
                        std::function<std::optional<int>()> battery, BabyMonitorClock now);

    // Hands every signal of the port to the control, as from `peer` (the
    // contact the port is bound to), while the subscription is kept.
    std::shared_ptr<transport::FeatureSubscription> attach(BabyMonitorControl& control, std::string peer);

    QCoro::Task<void> send(BabyMonitorSignal signal, std::function<bool()> current) override;
    bool allowed() override;
    bool foreground() override;
    bool directRoute() override;
    std::optional<int> battery() override;
    std::chrono::microseconds now() override;

private:
    transport::BabyMonitorPort m_port;
    std::function<bool()> m_foreground;
    std::function<std::optional<int>()> m_battery;
    BabyMonitorClock m_now;
};

}  // namespace ulvox

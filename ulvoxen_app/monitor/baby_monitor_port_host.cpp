// The control's host bound to the transport's baby-monitor port.
#include "ulvoxen_app/monitor/baby_monitor_port_host.h"

#include <utility>

namespace ulvox {

// Adapts a transport port to the host interface the control asks: sending, permission and the
// direct route go to the port, while foreground, battery and time come from the callbacks given
// here. An unset permission, route or foreground check answers false and an unset battery gives no
// value. The send route and the clock are called without such a check, so both must be set.
BabyMonitorPortHost::BabyMonitorPortHost(transport::BabyMonitorPort port, std::function<bool()> isForeground,
                                         std::function<std::optional<int>()> batteryPercent, BabyMonitorClock clock)
    : m_port(std::move(port)),
      m_foreground(std::move(isForeground)),
      m_battery(std::move(batteryPercent)),
      m_now(std::move(clock)) {}

std::shared_ptr<transport::FeatureSubscription> BabyMonitorPortHost::attach(BabyMonitorControl& control,
                                                                             std::string peer) {
    if (!m_port.signals.listen) return nullptr;
    // Both callbacks hold the control by reference, so it must outlive the returned subscription.
    return m_port.signals.listen(
        [&control, peer = std::move(peer)](const BabyMonitorSignal& signal) { control.receive(peer, signal); },
        [&control] { control.refresh(); });
}

QCoro::Task<void> BabyMonitorPortHost::send(BabyMonitorSignal signal, std::function<bool()> current) {
    co_await m_port.send(std::move(signal), std::move(current));
}

bool BabyMonitorPortHost::allowed() { return m_port.allowed && m_port.allowed(); }
bool BabyMonitorPortHost::foreground() { return m_foreground && m_foreground(); }
bool BabyMonitorPortHost::directRoute() { return m_port.directOutputAvailable && m_port.directOutputAvailable(); }
std::optional<int> BabyMonitorPortHost::battery() { return m_battery ? m_battery() : std::nullopt; }
std::chrono::microseconds BabyMonitorPortHost::now() { return m_now(); }

}  // namespace ulvox

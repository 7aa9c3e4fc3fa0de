// A monitor and a listener whose controls run over baby-monitor ports wired
// to each other as the transport wires them: each send is published on the
// other side's stream, while the port allows it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/baby_monitor_port_host.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"
#include "test_support/async_test.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox::baby_monitor_port_host_cases {
namespace {

using namespace std::chrono_literals;
namespace cap = babyMonitorCapability;

// One device's end of the wiring: the other side publishes into `incoming`, and the flags are what
// this end's port answers with. The ports refer to it, so it must outlive them.
struct PortEnd {
    transport::FeatureBroadcast<BabyMonitorSignal> incoming;
    bool allowed = true;
    bool direct = true;
};

// The functions capture both ends by reference and read the flags at each call, so a test can
// change a permission after the port has been handed over.
transport::BabyMonitorPort portTo(PortEnd& self, PortEnd& other) {
    transport::BabyMonitorPort port;
    port.signals = self.incoming.view<BabyMonitorSignal>(
        [](const BabyMonitorSignal& signal) { return std::optional<BabyMonitorSignal>(signal); });
    port.send = [&self, &other](BabyMonitorSignal signal, transport::BabyMonitorPort::Check current)
        -> QCoro::Task<void> {
        // The sender's own permission decides, along with the caller's check. The receiving end's
        // flag is not asked, and nothing is published when either one fails.
        if (!self.allowed || !current()) throw StateError(transport::kMonitorContactUnavailable);
        other.incoming.publish(signal);
        co_return;
    };
    port.allowed = [&self] { return self.allowed; };
    port.directOutputAvailable = [&self] { return self.direct; };
    port.reserveOutput = [] { return std::optional<transport::BabyMonitorOutputPort>(); };
    return port;
}

TEST(BabyMonitorPortHost, TwoSessionsReachActiveOverThePortsAndEndWithTheirPermission) {
    std::chrono::microseconds clock{0};
    PortEnd monitorEnd, listenerEnd;
    // Battery levels 64 and 90 differ on purpose of the check below: a side that reported its own
    // level as the remote one would fail.
    BabyMonitorPortHost monitorHost(portTo(monitorEnd, listenerEnd), [] { return true; }, [] { return 64; },
                                    [&] { return clock; });
    BabyMonitorPortHost listenerHost(portTo(listenerEnd, monitorEnd), [] { return true; }, [] { return 90; },
                                     [&] { return clock; });
    BabyMonitorControl monitor(BabyMonitorRole::monitor, test::kMonitorSession, test::kListenerId,
                               cap::liveAudio | cap::noiseAlerts, monitorHost);
    BabyMonitorControl listener(BabyMonitorRole::listener, test::kMonitorSession, test::kMonitorId, cap::listen,
                                listenerHost);
    // Each host must be attached to its control before the first request. The results are kept to
    // the end of the test and destroyed before the controls.
    const auto atMonitor = monitorHost.attach(monitor, test::kListenerId);
    const auto atListener = listenerHost.attach(listener, test::kMonitorId);

    ASSERT_TRUE(listener.requestLocally());
    test::settleEvents();
    ASSERT_EQ(monitor.stage(), BabyMonitorStage::ready);
    ASSERT_TRUE(monitor.startLocally());
    ASSERT_TRUE(monitor.confirmedLocalCapture());
    test::settleEvents();
    EXPECT_EQ(listener.stage(), BabyMonitorStage::active);
    EXPECT_EQ(listener.delivery(), BabyMonitorDelivery::liveAudio);
    listener.observeRtp(10, "audio");
    monitor.tick();
    listener.tick();
    test::settleEvents();
    EXPECT_EQ(listener.remoteBattery(), 64);
    EXPECT_EQ(monitor.remoteBattery(), 90);

    monitorEnd.allowed = false;
    // Changing the flag does nothing by itself; the monitor finds the lost permission at its next
    // tick and ends as revoked. Its port refuses to send by then, so the listener stays active.
    monitor.tick();
    EXPECT_EQ(monitor.end(), BabyMonitorEnd::revoked);
    EXPECT_EQ(listener.stage(), BabyMonitorStage::active);  // a revoked side tells no one
    test::runTask(monitor.dispose());
    test::runTask(listener.dispose());
}

}  // namespace
}  // namespace ulvox::baby_monitor_port_host_cases

// A baby-monitor session between two whole devices of the bed, joined by a
// direct LAN session: the monitor and the listener reach an active live
// audio session through the transport's baby-monitor ports, and the
// listener's recording starts only once the monitor's indicator shows. The
// session controllers on both devices reach a noise-alert session through
// the same ports, and the monitor's noise and its stop reach the listener.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "road_tests/baby_monitor_bed_pair.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/baby_monitor_port_host.h"
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"
#include "ulvoxen_app/monitor/transport_baby_monitor.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test::baby_monitor_bed_cases {
namespace {

using namespace std::chrono_literals;
namespace cap = babyMonitorCapability;

// Both ends are built with this one session id; a port is looked up by peer and session together.
const std::string kSession = "MonitorMonitorMonitorMon";
const std::string kToken = "RecordingRecordingRecord";

// Keeps `showRecording` suspended until the test completes `shown`, which opens a gap between the
// request to show and the indicator being up. The test looks into that gap to see that the
// listener has no grant yet.
class HeldIndicator final : public BabyMonitorRecordingIndicator {
public:
    std::vector<std::string> events;
    SharedResult<void> shown;
    QCoro::Task<void> showRecording(std::string token, bool, std::function<bool()>) override {
        events.push_back("show " + token);
        // The copy shares its state with the member, so completing `shown` from the test resumes
        // this coroutine.
        const SharedResult<void> wait = shown;
        co_await wait;
    }
    QCoro::Task<void> hideRecording(std::string token) override {
        events.push_back("hide " + token);
        co_return;
    }
};

// Every capture step succeeds at once without touching a microphone; only the stops are counted,
// so a test can tell that capture ended exactly once.
class QuietCapture final : public BabyMonitorCaptureBackend {
public:
    bool available() override { return true; }
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> startCapture(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> stopCapture() override {
        ++stops;
        co_return;
    }
    QCoro::Task<void> hideIndicator() override { co_return; }
    int stops = 0;
};

// Serves as the controller's hooks on both devices, and on the listener as its listening surface
// too. The counters let the tests see what a controller did without any real output.
class SessionHooks final : public BabyMonitorControllerHooks, public BabyMonitorListening {
public:
    bool foreground() override { return true; }
    void receivedNoise() override { ++noises; }
    bool noiseCalibrated() override { return true; }
    QCoro::Task<void> presentListening(Check) override {
        ++presented;
        co_return;
    }
    QCoro::Task<void> releaseListening() override {
        ++released;
        co_return;
    }
    QCoro::Task<void> closeVideoOutput() override { co_return; }
    int noises = 0;
    int presented = 0;
    int released = 0;
};

class BabyMonitorBedTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on the LAN
    // join.
    void SetUp() override {
        ASSERT_TRUE(addLanJoinedMonitorPair(bed));
    }

    std::string id(const std::string& name) { return bed.device(name).deviceId(); }
    // The first name is the device that owns the port and the second the peer it talks to:
    // `portOn("A", "B")` is A's end towards B.
    transport::BabyMonitorPort portOn(const std::string& on, const std::string& peer) {
        return registeredFeature<transport::TransportBabyMonitor>(bed.device(on).transport().features())
            .babyMonitorPort(id(peer), kSession);
    }
    // The limit turns a step that never happens into a failed assertion instead of a hang.
    bool pump(const std::function<bool()>& condition) { return bed.pumpUntil(condition, 10s); }

    TransportTestbed bed;
    // Both hosts read this value and no test moves it, so time as the hosts see it stands still at
    // zero.
    std::chrono::microseconds clock{0};
};

// Drives the two controls by hand, without controllers, through request, start, recording and
// stop. Hosts are declared before the controls that refer to them, so they are destroyed after
// them.
TEST_F(BabyMonitorBedTest, AMonitorAndAListenerGoLiveAndRecordBehindTheIndicator) {
    // Only the monitor's host reports a battery level, 70; the listener's reports none. The 70
    // checked on the listener further down can therefore only have come across the connection.
    BabyMonitorPortHost monitorHost(portOn("A", "B"), [] { return true; }, [] { return 70; }, [this] { return clock; });
    BabyMonitorPortHost listenerHost(portOn("B", "A"), [] { return true; }, [] { return std::nullopt; },
                                     [this] { return clock; });
    ASSERT_TRUE(monitorHost.allowed() && listenerHost.allowed());
    ASSERT_TRUE(monitorHost.directRoute() && listenerHost.directRoute());
    BabyMonitorControl monitor(BabyMonitorRole::monitor, kSession, id("B"),
                               cap::liveAudio | cap::noiseAlerts | cap::record, monitorHost);
    BabyMonitorControl listener(BabyMonitorRole::listener, kSession, id("A"), cap::listen | cap::record,
                                listenerHost);
    // The returned values are kept in locals to the end of the test, and go before the controls
    // they were attached to.
    const auto atMonitor = monitorHost.attach(monitor, id("B"));
    const auto atListener = listenerHost.attach(listener, id("A"));

    // The order matters: the listener asks, the monitor becomes ready, and only then does the
    // monitor start and confirm its capture. The listener is expected to be active after that
    // confirmation.
    ASSERT_TRUE(listener.requestLocally());
    ASSERT_TRUE(pump([&] { return monitor.stage() == BabyMonitorStage::ready; }));
    ASSERT_TRUE(monitor.startLocally());
    ASSERT_TRUE(monitor.confirmedLocalCapture());
    ASSERT_TRUE(pump([&] { return listener.stage() == BabyMonitorStage::active; }));
    // The monitor offers live audio as well as noise alerts, and live audio is what the session
    // settles on. The other test offers noise alerts alone and gets those.
    EXPECT_EQ(listener.delivery(), BabyMonitorDelivery::liveAudio);
    listener.observeRtp(100, "audio");
    // The listener's challenge comes back with the monitor's battery.
    listener.tick();
    ASSERT_TRUE(pump([&] { return listener.remoteBattery() == 70; }));

    HeldIndicator indicator;
    // Only the monitor's side is given an indicator, because the recording has to show on the
    // device being recorded.
    BabyMonitorRecordingHandshake monitorSide(monitor, &indicator);
    BabyMonitorRecordingHandshake listenerSide(listener, nullptr);
    SharedResult<bool> granted = listenerSide.request(kToken, [] { return true; }, false);
    ASSERT_TRUE(pump([&] { return !indicator.events.empty(); }));
    // The monitor has already been asked to show the indicator, yet the listener still waits. A
    // handshake that granted on the request alone would fail here.
    EXPECT_FALSE(granted.isFinished());
    indicator.shown.complete();
    ASSERT_TRUE(pump([&] { return granted.isFinished(); }));
    EXPECT_TRUE(granted.value());

    listenerSide.release(kToken);
    // Two events in all, the show and then the hide, so the release reached the monitor and
    // nothing was shown twice.
    ASSERT_TRUE(pump([&] { return indicator.events.size() == 2; }));
    EXPECT_EQ(indicator.events.back(), "hide " + kToken);

    monitor.stop(BabyMonitorEnd::local);
    ASSERT_TRUE(pump([&] { return listener.end().has_value(); }));
    // The same stop reads as `local` on the device that made it and as `remote` on its peer.
    EXPECT_EQ(listener.end(), BabyMonitorEnd::remote);
    // Both disposals are under way before the bed is pumped, so neither has to finish before the
    // other begins.
    auto monitorDone = SharedResult<void>::fromTask(monitor.dispose());
    auto listenerDone = SharedResult<void>::fromTask(listener.dispose());
    ASSERT_TRUE(pump([&] { return monitorDone.isFinished() && listenerDone.isFinished(); }));
}

// Runs the same kind of session through the controllers, which own the capture on one side and the
// audio peer on the other. The test touches the controls only to read stage, delivery and end.
TEST_F(BabyMonitorBedTest, TwoControllersReachNoiseAlertsAndTheMonitorsNoiseAndStopArrive) {
    BabyMonitorPortHost monitorHost(portOn("A", "B"), [] { return true; }, [] { return 70; }, [this] { return clock; });
    BabyMonitorPortHost listenerHost(portOn("B", "A"), [] { return true; }, [] { return std::nullopt; },
                                     [this] { return clock; });
    BabyMonitorControl monitorControl(BabyMonitorRole::monitor, kSession, id("B"), cap::noiseAlerts, monitorHost);
    BabyMonitorControl listenerControl(BabyMonitorRole::listener, kSession, id("A"), cap::listen, listenerHost);
    TransportBabyMonitorSessionPort monitorPort(portOn("A", "B"));
    TransportBabyMonitorSessionPort listenerPort(portOn("B", "A"));

    QuietCapture backend;
    BabyMonitorCapture capture(backend, [] { return true; }, [] { return true; }, [] { return false; });
    // The invitation accepts B as its only contact and always yields the session id that both
    // controls were built with.
    BabyMonitorInvitation invitation(
        id("A"), [this](const std::string& contact) { return contact == id("B"); }, [] { return true; },
        [this] { return clock; }, [] { return kSession; });
    SessionHooks monitorHooks;
    BabyMonitorController::Resources monitorResources;
    // The resources hold plain pointers, so the capture, the peer and the hooks are declared ahead
    // of their controllers and outlive them.
    monitorResources.capture = &capture;
    monitorResources.invitation = invitation;
    BabyMonitorController monitor(monitorControl, monitorPort, monitorHooks, monitorResources);

    SystemTimerFactory timers;
    // A scripted SDK takes the place of real audio, so the peer can be set up and released without
    // a sound device.
    auto sdk = std::make_shared<ScriptedSdk>();
    LocalAudioPeer peer([] { return true; }, LocalAudioRole::listener, sdk, timers);
    SessionHooks listenerHooks;
    BabyMonitorController::Resources listenerResources;
    listenerResources.peer = &peer;
    listenerResources.listening = &listenerHooks;
    BabyMonitorController listener(listenerControl, listenerPort, listenerHooks, listenerResources);
    monitor.onInit();
    listener.onInit();

    (void)listener.requestListeningLocally();
    ASSERT_TRUE(pump([&] { return monitorControl.stage() == BabyMonitorStage::ready; }));
    // By the time the monitor is ready, the listener has presented its listening surface, and has
    // done so once.
    EXPECT_EQ(listenerHooks.presented, 1);
    ASSERT_TRUE(monitor.grant());
    SharedResult<bool> started = monitor.startMonitoringLocally();
    ASSERT_TRUE(pump([&] { return started.isFinished(); }));
    ASSERT_TRUE(started.value());
    // A start that succeeded does not yet make the session active: the monitor still waits for its
    // noise calibration to be confirmed, and the listener is awaited as active only after that.
    ASSERT_TRUE(monitor.awaitingNoiseCalibration());
    ASSERT_TRUE(monitor.confirmNoiseCalibration());
    ASSERT_TRUE(pump([&] { return listenerControl.stage() == BabyMonitorStage::active; }));
    EXPECT_EQ(listenerControl.delivery(), BabyMonitorDelivery::noiseAlerts);

    monitor.localNoise(true);
    // One local noise on the monitor must arrive as one noise on the listener.
    ASSERT_TRUE(pump([&] { return listenerHooks.noises == 1; }));

    SharedResult<void> stopped = monitor.stop();
    // Only the monitor is told to stop. The listener has to release itself when the news arrives,
    // which the checks below confirm through its end, its listening surface and its peer.
    ASSERT_TRUE(pump([&] { return stopped.isFinished() && listener.released(); }));
    EXPECT_EQ(listenerControl.end(), BabyMonitorEnd::remote);
    EXPECT_EQ(monitorControl.end(), BabyMonitorEnd::local);
    EXPECT_EQ(backend.stops, 1);
    EXPECT_EQ(listenerHooks.released, 1);
    EXPECT_TRUE(peer.isReleased());
}

}  // namespace
}  // namespace ulvox::test::baby_monitor_bed_cases

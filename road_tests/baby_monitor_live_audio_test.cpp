// Live audio through the session controllers on real peers: a monitor and a
// listener on GStreamer's webrtcbin, in a network namespace that holds
// nothing but lo (ICE on 127.0.0.1), the monitor's microphone the test
// tone. The monitor holds its offer and candidates while its capture
// starts, the controllers carry everything else between the peers, and the
// listener receives audio.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"

namespace ulvox::test::baby_monitor_live_audio_cases {
namespace {

using namespace std::chrono_literals;
namespace cap = babyMonitorCapability;

const std::string kSession = "LiveLiveLiveLiveLiveLive";
const std::string kMonitorContact = "monitor-contact";
const std::string kListenerContact = "listener-contact";

// One side's control host: what it sends waits in its outbox until the
// test carries it over.
class LoopHost final : public BabyMonitorControlHost {
public:
    explicit LoopHost(SystemTimerFactory& timers) : m_timers(timers) {}
    QCoro::Task<void> send(BabyMonitorSignal signal, std::function<bool()>) override {
        outbox.push_back(std::move(signal));
        co_return;
    }
    bool allowed() override { return true; }
    bool foreground() override { return true; }
    bool directRoute() override { return true; }
    std::optional<int> battery() override { return 80; }
    std::chrono::microseconds now() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(m_timers.now());
    }
    std::deque<BabyMonitorSignal> outbox;

private:
    SystemTimerFactory& m_timers;
};

class LoopPort final : public BabyMonitorSessionPort {
public:
    std::shared_ptr<transport::FeatureSubscription> listen(OnSignal signal, std::function<void()>) override {
        onSignal = std::move(signal);
        return std::make_shared<transport::FeatureSubscription>();
    }
    bool allowed() override { return true; }
    bool directOutputAvailable() override { return true; }
    OnSignal onSignal;
};

class Hooks final : public BabyMonitorControllerHooks, public BabyMonitorListening {
public:
    bool foreground() override { return true; }
    void receivedNoise() override {}
    void receivedTrack(const LocalAudioTrack&, Check) override { ++tracks; }
    QCoro::Task<void> presentListening(Check) override { co_return; }
    QCoro::Task<void> releaseListening() override { co_return; }
    QCoro::Task<void> closeVideoOutput() override { co_return; }
    int tracks = 0;
};

// The monitor's microphone: a sending peer on the test tone, bound to the
// controller, whose offer and candidates go to the controller as the
// capture's input hands them over.
class PeerCapture final : public BabyMonitorCaptureBackend {
public:
    PeerCapture(std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers) : m_sdk(std::move(sdk)), m_timers(timers) {}
    bool available() override { return true; }
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> startCapture(BabyMonitorDelivery, Check) override {
        peer = std::make_unique<LocalAudioPeer>([] { return true; }, LocalAudioRole::monitor, m_sdk, m_timers);
        controller->bindMonitorPeer(*peer);
        QObject::connect(peer.get(), &LocalAudioPeer::published,
                         [this](const LocalAudioEvent& event) { controller->localAudioEvent(event); });
        const std::string offer = co_await peer->startLocalMonitor();
        controller->localOffer(offer);
    }
    QCoro::Task<void> stopCapture() override {
        if (peer) co_await peer->close();
    }
    QCoro::Task<void> hideIndicator() override { co_return; }

    BabyMonitorController* controller = nullptr;
    std::unique_ptr<LocalAudioPeer> peer;

private:
    std::shared_ptr<LocalAudioSdk> m_sdk;
    TimerFactory& m_timers;
};

class BabyMonitorLiveAudioTest : public ::testing::Test {
protected:
    // Carries both outboxes over, as the transport would.
    void carry() {
        while (!monitorHost.outbox.empty()) {
            auto signal = monitorHost.outbox.front();
            monitorHost.outbox.pop_front();
            if (listenerPort.onSignal) listenerPort.onSignal(signal);
        }
        while (!listenerHost.outbox.empty()) {
            auto signal = listenerHost.outbox.front();
            listenerHost.outbox.pop_front();
            if (monitorPort.onSignal) monitorPort.onSignal(signal);
        }
    }

    QCoro::Task<bool> until(std::function<bool()> done) {
        for (int turns = 0; turns < 600; ++turns) {
            carry();
            if (done()) co_return true;
            co_await sleep(timers, 50ms);
        }
        co_return false;
    }

    QCoro::Task<std::int64_t> bytesHeard(LocalAudioPeer& peer) {
        for (int turns = 0; turns < 600; ++turns) {
            carry();
            const auto read = co_await peer.receivedAudioBytes();
            if (read && read->bytes > 0) co_return read->bytes;
            co_await sleep(timers, 50ms);
        }
        co_return -1;
    }

    SystemTimerFactory timers;
    std::shared_ptr<WebRtcLocalAudioSdk> sdk =
        std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    LoopHost monitorHost{timers};
    LoopHost listenerHost{timers};
    LoopPort monitorPort;
    LoopPort listenerPort;
};

TEST_F(BabyMonitorLiveAudioTest, TheMonitorsToneReachesTheListenerThroughTheControllers) {
    if (!enterWebRtcNamespace()) return;
    const int pipelinesBefore = WebRtcLocalAudioSdk::livePipelines();
    {
        BabyMonitorControl monitorControl(BabyMonitorRole::monitor, kSession, kListenerContact,
                                          cap::liveAudio | cap::noiseAlerts, monitorHost);
        BabyMonitorControl listenerControl(BabyMonitorRole::listener, kSession, kMonitorContact, cap::listen,
                                           listenerHost);
        PeerCapture backend(sdk, timers);
        BabyMonitorCapture capture(backend, [] { return true; }, [] { return true; }, [] { return true; });
        BabyMonitorInvitation invitation(
            kMonitorContact, [](const std::string& contact) { return contact == kListenerContact; },
            [] { return true; }, [this] { return monitorHost.now(); }, [] { return kSession; });
        Hooks monitorHooks;
        BabyMonitorController::Resources monitorResources;
        monitorResources.capture = &capture;
        monitorResources.invitation = invitation;
        BabyMonitorController monitor(monitorControl, monitorPort, monitorHooks, monitorResources);
        backend.controller = &monitor;

        LocalAudioPeer peer([] { return true; }, LocalAudioRole::listener, sdk, timers);
        Hooks listenerHooks;
        BabyMonitorController::Resources listenerResources;
        listenerResources.peer = &peer;
        listenerResources.listening = &listenerHooks;
        BabyMonitorController listener(listenerControl, listenerPort, listenerHooks, listenerResources);
        monitor.onInit();
        listener.onInit();

        (void)listener.requestListeningLocally();
        ASSERT_TRUE(runTask(until([&] { return monitorControl.stage() == BabyMonitorStage::ready; })));
        SharedResult<bool> started = monitor.startMonitoringLocally();
        ASSERT_TRUE(runTask(until([&] { return started.isFinished(); }), 30s));
        ASSERT_TRUE(started.value()) << (monitor.failure() ? "failed" : "");
        EXPECT_EQ(monitorControl.delivery(), BabyMonitorDelivery::liveAudio);
        ASSERT_TRUE(runTask(until([&] { return listenerControl.stage() == BabyMonitorStage::active; })));

        // Audio arrives: the listener's peer counts its bytes.
        EXPECT_GT(runTask(bytesHeard(peer), 40s), 0);
        EXPECT_EQ(listenerHooks.tracks, 1);
        EXPECT_FALSE(monitor.failure());
        EXPECT_FALSE(listener.failure());
        EXPECT_EQ(listener.pendingMediaOperations(), 0u);

        SharedResult<void> stopped = monitor.stop();
        ASSERT_TRUE(runTask(until([&] { return stopped.isFinished() && listener.released(); }), 30s));
        EXPECT_EQ(listenerControl.end(), BabyMonitorEnd::remote);
        EXPECT_TRUE(peer.isReleased());
        EXPECT_TRUE(backend.peer->isReleased());
    }
    EXPECT_EQ(WebRtcLocalAudioSdk::livePipelines(), pipelinesBefore);
}

}  // namespace
}  // namespace ulvox::test::baby_monitor_live_audio_cases

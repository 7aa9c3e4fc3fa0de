// Live audio through the session controllers on real peers: a monitor and a
// listener on GStreamer's webrtcbin, in a network namespace that holds
// nothing but lo (ICE on 127.0.0.1), the monitor's microphone the test
// tone. The monitor holds its offer and candidates while its capture
// starts, the controllers carry everything else between the peers, and the
// listener receives audio. Then the listener talks back: its voice reaches
// the monitor while the monitor's own audio pauses, and that resumes after.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_outputs.h"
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
        LocalAudioPeerOptions options;
        // The return voice pauses the monitor's audio.
        options.allowAudioSuspension = true;
        peer = std::make_unique<LocalAudioPeer>([] { return true; }, LocalAudioRole::monitor, m_sdk, m_timers, options);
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

class GrantingRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// One side's output port over the direct session: what it sends waits in
// its outbox until the test carries it over.
struct OutputLink {
    transport::FeatureBroadcast<BabyMonitorSignal> incoming;
    std::deque<BabyMonitorSignal> outbox;
    transport::BabyMonitorOutputPort port() {
        transport::BabyMonitorOutputPort made;
        made.signals.listen = [this](std::function<void(const BabyMonitorSignal&)> onSignal,
                                     std::function<void()> onDone) {
            return incoming.listen(std::move(onSignal), std::move(onDone));
        };
        made.send = [this](BabyMonitorSignal signal, std::function<bool()>) -> QCoro::Task<void> {
            outbox.push_back(std::move(signal));
            co_return;
        };
        made.current = [] { return true; };
        return made;
    }
};

class OutputsHost final : public BabyMonitorOutputsHost {
public:
    OutputsHost(OutputLink& link, BabyMonitorController& controller) : m_link(link), m_controller(controller) {}
    std::optional<transport::BabyMonitorOutputPort> reserveOutput() override { return m_link.port(); }
    bool sessionCurrent() override { return m_controller.current(); }
    bool foreground() override { return true; }
    LocalAudioPeer* monitorPeer() override { return peer; }
    QCoro::Task<void> observeOriginalAudio() override { co_await m_controller.observeOriginalAudio(); }
    LocalAudioPeer* peer = nullptr;

private:
    OutputLink& m_link;
    BabyMonitorController& m_controller;
};

class BabyMonitorLiveAudioTest : public ::testing::Test {
protected:
    // Carries both outboxes over, as the transport would.
    void carry() {
        while (!monitorOutputs.outbox.empty()) {
            auto signal = monitorOutputs.outbox.front();
            monitorOutputs.outbox.pop_front();
            listenerOutputs.incoming.publish(signal);
        }
        while (!listenerOutputs.outbox.empty()) {
            auto signal = listenerOutputs.outbox.front();
            listenerOutputs.outbox.pop_front();
            monitorOutputs.incoming.publish(signal);
        }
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

    // The bytes the peer received once they are above `above`.
    QCoro::Task<std::int64_t> bytesHeard(LocalAudioPeer& peer, std::int64_t above = 0) {
        for (int turns = 0; turns < 600; ++turns) {
            carry();
            const auto read = co_await peer.receivedAudioBytes();
            if (read && read->bytes > above) co_return read->bytes;
            co_await sleep(timers, 50ms);
        }
        co_return -1;
    }

    // The count once it held still over 400 ms: a paused sender's stream
    // reads the same twice.
    QCoro::Task<std::int64_t> bytesStalled(LocalAudioPeer& peer) {
        std::int64_t last = -1;
        for (int turns = 0; turns < 50; ++turns) {
            for (int i = 0; i < 8; ++i) {
                carry();
                co_await sleep(timers, 50ms);
            }
            const auto read = co_await peer.receivedAudioBytes();
            const std::int64_t now = read ? read->bytes : -1;
            if (now == last) co_return now;
            last = now;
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
    OutputLink monitorOutputs;
    OutputLink listenerOutputs;
};

TEST_F(BabyMonitorLiveAudioTest, TheMonitorsToneReachesTheListenerAndTheListenersVoiceReachesTheMonitor) {
    if (!enterWebRtcNamespace()) return;
    const int pipelinesBefore = WebRtcLocalAudioSdk::livePipelines();
    {
        BabyMonitorControl monitorControl(BabyMonitorRole::monitor, kSession, kListenerContact,
                                          cap::liveAudio | cap::noiseAlerts | cap::returnVoice, monitorHost);
        BabyMonitorControl listenerControl(BabyMonitorRole::listener, kSession, kMonitorContact,
                                           cap::listen | cap::returnVoice, listenerHost);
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

        // The listener talks back.
        AppServices services;
        AudioRecordingService microphones(services, std::make_shared<GrantingRecorder>(),
                                          fixedAudioDirectory("/nonexistent"), timers, [] { return 0; });
        OutputsHost monitorOutputsHost(monitorOutputs, monitor);
        monitorOutputsHost.peer = backend.peer.get();
        OutputsHost listenerOutputsHost(listenerOutputs, listener);
        BabyMonitorOutputs monitorSide(monitorControl, monitorOutputsHost, nullptr, sdk, timers);
        BabyMonitorOutputs listenerSide(listenerControl, listenerOutputsHost, &microphones, sdk, timers);
        monitorSide.refresh();
        listenerSide.refresh();
        listener.tick();
        ASSERT_TRUE(runTask(until([&] { return listenerControl.returnVoiceRtpReady(); })));
        ASSERT_TRUE(listenerSide.canTalk());
        auto release = listenerSide.startTalking([] { return true; });
        ASSERT_TRUE(release);
        ASSERT_TRUE(runTask(until([&] { return monitorSide.voiceConnected() && listenerSide.voiceConnected(); }), 30s))
            << (monitorSide.failure() ? "monitor failed" : "") << (listenerSide.failure() ? "listener failed" : "");
        ASSERT_NE(monitorSide.returnVoicePeer(), nullptr);
        EXPECT_GT(runTask(bytesHeard(*monitorSide.returnVoicePeer()), 40s), 0) << "the voice reached the monitor";
        // The monitor's own audio holds still meanwhile.
        const std::int64_t paused = runTask(bytesStalled(peer), 40s);
        EXPECT_GE(paused, 0) << "the monitor's audio kept flowing during the turn";
        release();
        ASSERT_TRUE(runTask(until([&] { return !monitorSide.hasOutput() && !listenerSide.hasOutput(); }), 30s));
        EXPECT_FALSE(monitorSide.failure());
        EXPECT_FALSE(listenerSide.failure());
        EXPECT_GT(runTask(bytesHeard(peer, paused), 40s), paused) << "the monitor's audio resumed";
        EXPECT_TRUE(microphones.captureAvailable());
        runTask(awaitResult(monitorSide.close()));
        runTask(awaitResult(listenerSide.close()));
        runTask(microphones.onClose());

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

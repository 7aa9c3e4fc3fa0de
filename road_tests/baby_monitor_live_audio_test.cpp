// Live audio through the session controllers on real peers: a monitor on
// device A and a listener on device B of the transport bed, joined by a
// direct LAN session that carries their session signals and the return
// voice's output session; the peers on GStreamer's webrtcbin, in a network
// namespace that holds nothing but lo (ICE on 127.0.0.1), the monitor's
// microphone the test tone. The monitor holds its offer and candidates
// while its capture starts, and the listener receives audio. Then the
// listener talks back: its voice reaches the monitor while the monitor's
// own audio pauses, and that resumes after.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <QCoroTask>

#include "road_tests/baby_monitor_bed_pair.h"
#include "ulvox_protocol/errors.h"

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_outputs.h"
#include "ulvoxen_app/monitor/baby_monitor_port_host.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/monitor/transport_baby_monitor.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test::baby_monitor_live_audio_cases {
namespace {

using namespace std::chrono_literals;
namespace cap = babyMonitorCapability;

const std::string kSession = "LiveLiveLiveLiveLiveLive";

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

class OutputsHost final : public BabyMonitorOutputsHost {
public:
    OutputsHost(transport::BabyMonitorPort& port, BabyMonitorController& controller)
        : m_port(port), m_controller(controller) {}
    std::optional<transport::BabyMonitorOutputPort> reserveOutput() override { return m_port.reserveOutput(); }
    bool sessionCurrent() override { return m_controller.current(); }
    bool foreground() override { return true; }
    LocalAudioPeer* monitorPeer() override { return peer; }
    QCoro::Task<void> observeOriginalAudio() override { co_await m_controller.observeOriginalAudio(); }
    LocalAudioPeer* peer = nullptr;

private:
    transport::BabyMonitorPort& m_port;
    BabyMonitorController& m_controller;
};

// A and B of the bed, joined by a direct LAN session: each side's session
// signals and outputs go over the transport's own baby-monitor ports.
class BabyMonitorLiveAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(addLanJoinedMonitorPair(bed));
        monitorContact = bed.device("A").deviceId();
        listenerContact = bed.device("B").deviceId();
        monitorPort = portOf("A", listenerContact);
        listenerPort = portOf("B", monitorContact);
    }

    transport::BabyMonitorPort portOf(const std::string& on, const std::string& contact) {
        return registeredFeature<transport::TransportBabyMonitor>(bed.device(on).transport().features())
            .babyMonitorPort(contact, kSession);
    }

    bool pump(const std::function<bool()>& condition, int turns = 1500) {
        return pumpInRealTime(bed, condition, turns);
    }
    template <typename T>
    T await(SharedResult<T> result) {
        EXPECT_TRUE(pump([&] { return result.isFinished(); }));
        if constexpr (!std::is_void_v<T>) return result.value();
        else result.value();
    }

    // The bytes the peer received once they are above `above`.
    std::int64_t bytesHeard(LocalAudioPeer& peer, std::int64_t above = 0) {
        for (int turns = 0; turns < 600; ++turns) {
            const auto read = await(peer.receivedAudioBytes());
            if (read && read->bytes > above) return read->bytes;
            pump([] { return false; }, 2);
        }
        return -1;
    }

    // The count once it held still over 400 ms: a paused sender's stream
    // reads the same twice.
    std::int64_t bytesStalled(LocalAudioPeer& peer) {
        std::int64_t last = -1;
        for (int turns = 0; turns < 50; ++turns) {
            pump([] { return false; }, 10);
            const auto read = await(peer.receivedAudioBytes());
            const std::int64_t now = read ? read->bytes : -1;
            if (now == last) return now;
            last = now;
        }
        return -1;
    }

    TransportTestbed bed;
    std::string monitorContact;
    std::string listenerContact;
    transport::BabyMonitorPort monitorPort;
    transport::BabyMonitorPort listenerPort;
    // Real media runs on real time; the bed's virtual time would run the
    // peers' native-call bounds out while GStreamer works.
    SystemTimerFactory timers;
    BabyMonitorClock clock = [this] { return std::chrono::duration_cast<std::chrono::microseconds>(timers.now()); };
    std::shared_ptr<WebRtcLocalAudioSdk> sdk =
        std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
};

TEST_F(BabyMonitorLiveAudioTest, TheMonitorsToneReachesTheListenerAndTheListenersVoiceReachesTheMonitor) {
    if (!enterWebRtcNamespace()) return;
    const int pipelinesBefore = WebRtcLocalAudioSdk::livePipelines();
    {
        const auto battery = []() -> std::optional<int> { return 80; };
        BabyMonitorPortHost monitorHost(monitorPort, [] { return true; }, battery, clock);
        BabyMonitorPortHost listenerHost(listenerPort, [] { return true; }, battery, clock);
        TransportBabyMonitorSessionPort monitorSession(monitorPort);
        TransportBabyMonitorSessionPort listenerSession(listenerPort);
        BabyMonitorControl monitorControl(BabyMonitorRole::monitor, kSession, listenerContact,
                                          cap::liveAudio | cap::noiseAlerts | cap::returnVoice, monitorHost);
        BabyMonitorControl listenerControl(BabyMonitorRole::listener, kSession, monitorContact,
                                           cap::listen | cap::returnVoice, listenerHost);
        PeerCapture backend(sdk, timers);
        BabyMonitorCapture capture(backend, [] { return true; }, [] { return true; }, [] { return true; });
        BabyMonitorInvitation invitation(
            monitorContact, [this](const std::string& contact) { return contact == listenerContact; },
            [] { return true; }, clock, [] { return kSession; });
        Hooks monitorHooks;
        BabyMonitorController::Resources monitorResources;
        monitorResources.capture = &capture;
        monitorResources.invitation = invitation;
        BabyMonitorController monitor(monitorControl, monitorSession, monitorHooks, monitorResources);
        backend.controller = &monitor;

        LocalAudioPeer peer([] { return true; }, LocalAudioRole::listener, sdk, timers);
        Hooks listenerHooks;
        BabyMonitorController::Resources listenerResources;
        listenerResources.peer = &peer;
        listenerResources.listening = &listenerHooks;
        BabyMonitorController listener(listenerControl, listenerSession, listenerHooks, listenerResources);
        monitor.onInit();
        listener.onInit();

        (void)listener.requestListeningLocally();
        ASSERT_TRUE(pump([&] { return monitorControl.stage() == BabyMonitorStage::ready; }));
        EXPECT_TRUE(await(monitor.startMonitoringLocally())) << (monitor.failure() ? "failed" : "");
        EXPECT_EQ(monitorControl.delivery(), BabyMonitorDelivery::liveAudio);
        ASSERT_TRUE(pump([&] { return listenerControl.stage() == BabyMonitorStage::active; }));

        // Audio arrives: the listener's peer counts its bytes.
        EXPECT_GT(bytesHeard(peer), 0);
        EXPECT_EQ(listenerHooks.tracks, 1);
        EXPECT_FALSE(monitor.failure());
        EXPECT_FALSE(listener.failure());
        EXPECT_EQ(listener.pendingMediaOperations(), 0u);

        // The listener talks back over the output session the transport
        // reserves on the direct LAN link.
        AppServices services;
        AudioRecordingService microphones(services, std::make_shared<GrantingRecorder>(),
                                          fixedAudioDirectory("/nonexistent"), timers, [] { return 0; });
        OutputsHost monitorOutputsHost(monitorPort, monitor);
        monitorOutputsHost.peer = backend.peer.get();
        OutputsHost listenerOutputsHost(listenerPort, listener);
        BabyMonitorOutputs monitorSide(monitorControl, monitorOutputsHost, nullptr, sdk, timers);
        BabyMonitorOutputs listenerSide(listenerControl, listenerOutputsHost, &microphones, sdk, timers);
        monitorSide.refresh();
        listenerSide.refresh();
        listener.tick();
        ASSERT_TRUE(pump([&] { return listenerControl.returnVoiceRtpReady(); }));
        ASSERT_TRUE(listenerSide.canTalk());
        auto release = listenerSide.startTalking([] { return true; });
        ASSERT_TRUE(release);
        ASSERT_TRUE(pump([&] { return monitorSide.voiceConnected() && listenerSide.voiceConnected(); }))
            << (monitorSide.failure() ? "monitor failed" : "") << (listenerSide.failure() ? "listener failed" : "");
        ASSERT_NE(monitorSide.returnVoicePeer(), nullptr);
        EXPECT_GT(bytesHeard(*monitorSide.returnVoicePeer()), 0) << "the voice reached the monitor";
        // The monitor's own audio holds still meanwhile.
        const std::int64_t paused = bytesStalled(peer);
        EXPECT_GE(paused, 0) << "the monitor's audio kept flowing during the turn";
        release();
        ASSERT_TRUE(pump([&] { return !monitorSide.hasOutput() && !listenerSide.hasOutput(); }));
        EXPECT_FALSE(monitorSide.failure());
        EXPECT_FALSE(listenerSide.failure());
        EXPECT_GT(bytesHeard(peer, paused), paused) << "the monitor's audio resumed";
        EXPECT_TRUE(microphones.captureAvailable());
        await(monitorSide.close());
        await(listenerSide.close());
        await(SharedResult<void>::fromTask(microphones.onClose()));

        await(monitor.stop());
        ASSERT_TRUE(pump([&] { return listener.released(); }));
        EXPECT_EQ(listenerControl.end(), BabyMonitorEnd::remote);
        EXPECT_TRUE(peer.isReleased());
        EXPECT_TRUE(backend.peer->isReleased());
    }
    EXPECT_EQ(WebRtcLocalAudioSdk::livePipelines(), pipelinesBefore);
}

}  // namespace
}  // namespace ulvox::test::baby_monitor_live_audio_cases

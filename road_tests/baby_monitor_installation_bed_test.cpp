// Two whole devices of the bed joined by a direct LAN session, each with the
// baby monitor installed by the application's routine over the transport's
// own baby-monitor ports: A installs as the monitor, B scans A's link and
// installs as the listener; both reach live audio (the media adapter is the
// scripted one), A's battery at 15 % raises B's low-battery alarm and at
// 8 % its critical one, and A's stop ends B's session; when A's device
// goes instead, B raises its link-lost alarm.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include <QCoroTask>

#include "road_tests/baby_monitor_bed_pair.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/app/baby_monitor_feature_installation.h"
#include "ulvoxen_app/app/testing/baby_monitor_test_graph.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/platform/webrtc/webrtc_monitor_recorder.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_preview.h"
#include "ulvoxen_app/platform/monitor_recordings/monitor_recordings_shell.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"
#include "ulvoxen_app/monitor/monitor_recording_session.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/monitor/transport_baby_monitor.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test::baby_monitor_installation_bed_cases {
namespace {

using namespace std::chrono_literals;

// What one device adds around its transport: a registry, a shell for the
// indicator, the scripted media adapter, a microphone and the graph the
// installation reads.
struct MonitorSide {
    MonitorSide(TransportTestbed& bed, const std::string& name, const std::string& peer, const std::string& audio)
        : device(bed.device(name)) {
        channels.setNativeHandler(LocalMediaIndicators::kChannel, [](std::string method, Value) -> QCoro::Task<Value> {
            if (method == "release") co_return Value();
            co_return Value(true);
        });
        indicators->initialize();
        microphones = std::make_shared<AudioRecordingService>(services, std::make_shared<SilentRecorder>(),
                                                              fixedAudioDirectory(audio), bed.timers());
        graph->contact = bed.device(peer).deviceId();
        graph->contactAlias = bed.device(peer).deviceId();
        graph->ownAlias = device.deviceId();
        graph->mediaIndicators = indicators;
        graph->sdk = sdk;
        graph->batterySource = battery;
        graph->microphoneService = microphones;
        graph->platformChannels = &channels;
        graph->timerFactory = &bed.timers();
        TestbedDevice* own = &device;
        graph->transportPort = [own](const std::string& contact, const std::string& session) {
            return registeredFeature<transport::TransportBabyMonitor>(own->transport().features())
                .babyMonitorPort(contact, session);
        };
    }

    TestbedDevice& device;
    PlatformChannels channels;
    AppServices services;
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    std::shared_ptr<ScriptedSdk> sdk = std::make_shared<ScriptedSdk>();
    std::shared_ptr<BabyMonitorTestBattery> battery = std::make_shared<BabyMonitorTestBattery>();
    std::shared_ptr<AudioRecordingService> microphones;
    std::shared_ptr<BabyMonitorTestGraph> graph = std::make_shared<BabyMonitorTestGraph>();
    std::shared_ptr<BabyMonitorTestScreen> screen = std::make_shared<BabyMonitorTestScreen>();
    std::shared_ptr<BabyMonitorRuntime> runtime;
};

class BabyMonitorInstallationBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(addLanJoinedMonitorPair(bed));
        monitor = std::make_unique<MonitorSide>(bed, "A", "B", folder.file("a-audio"));
        listener = std::make_unique<MonitorSide>(bed, "B", "A", folder.file("b-audio"));
    }

    void TearDown() override {
        for (MonitorSide* side : {monitor.get(), listener.get()}) {
            if (!side) continue;
            side->runtime.reset();
            auto reset = side->services.reset();
            pump([&] { return reset.isFinished(); });
            auto disposed = side->indicators->dispose();
            pump([&] { return disposed.isFinished(); });
        }
    }

    bool pump(const std::function<bool()>& condition) {
        return realTime ? pumpInRealTime(bed, condition) : bed.pumpUntil(condition, 10s);
    }
    template <typename T>
    T await(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        EXPECT_TRUE(pump([&] { return result.isFinished(); }));
        return result.value();
    }
    template <typename T>
    T await(SharedResult<T> result) {
        EXPECT_TRUE(pump([&] { return result.isFinished(); }));
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }
    bool alarmed(BabyMonitorAlarm alarm) const {
        const auto& alarms = listener->graph->alarms;
        return std::find(alarms.begin(), alarms.end(), alarm) != alarms.end();
    }

    // A installs as the monitor, B scans its link, and both reach live audio.
    void goLive(BabyMonitorIndicatorCopy copy = {}, bool video = false) {
        const std::string a = bed.device("A").deviceId();
        const std::string b = bed.device("B").deviceId();
        monitor->runtime = await(installBabyMonitorFeature(
            monitor->services, monitor->graph,
            BabyMonitorRequest{copy, BabyMonitorRole::monitor, b, std::nullopt},
            monitor->screen));
        const std::optional<BabyMonitorQr> link = monitor->runtime->controller().invitationLink();
        ASSERT_TRUE(link);
        EXPECT_EQ(link->from(), a);

        listener->runtime = await(installBabyMonitorFeature(
            listener->services, listener->graph,
            BabyMonitorRequest{copy, BabyMonitorRole::listener, a,
                               BabyMonitorQr::parse(link->encode())},
            listener->screen));
        BabyMonitorRuntime& atA = *monitor->runtime;
        BabyMonitorRuntime& atB = *listener->runtime;
        EXPECT_TRUE(await(atB.prepareListening()));
        await(atB.controller().requestListeningLocally());
        ASSERT_TRUE(pump([&] { return atA.controller().control().stage() == BabyMonitorStage::ready; }));

        if (video) {
            EXPECT_TRUE(atA.videoSupported() && atB.videoSupported());
            EXPECT_TRUE(atA.chooseVideo(true));
        }
        EXPECT_TRUE(await(atA.prepareMonitoring({})));
        EXPECT_TRUE(await(atA.controller().startMonitoringLocally()));
        ASSERT_TRUE(pump([&] {
            return atA.controller().control().stage() == BabyMonitorStage::active &&
                   atB.controller().control().stage() == BabyMonitorStage::active;
        }));
        EXPECT_EQ(atB.controller().control().delivery(), BabyMonitorDelivery::liveAudio);
    }

    TemporaryFolder folder;
    TransportTestbed bed;
    // The timers of real media, and whether the pump waits in real time.
    SystemTimerFactory mediaTimers;
    bool realTime = false;
    std::unique_ptr<MonitorSide> monitor;
    std::unique_ptr<MonitorSide> listener;
};

TEST_F(BabyMonitorInstallationBedTest, TheInstalledMonitorGoesLiveForTheListenerItsBatteryAlarmsAndItsStopEndsBoth) {
    goLive();
    ASSERT_FALSE(HasFatalFailure());
    BabyMonitorRuntime& atA = *monitor->runtime;
    BabyMonitorRuntime& atB = *listener->runtime;

    // A's battery reaches B with the heartbeat's answer.
    monitor->battery->reading = BatteryReading{15, false};
    atA.sample();
    ASSERT_TRUE(pump([&] { return atA.battery().percent == 15; }));
    atB.tick();
    ASSERT_TRUE(pump([&] { return alarmed(BabyMonitorAlarm::lowBattery); }));
    EXPECT_FALSE(alarmed(BabyMonitorAlarm::criticalBattery));
    monitor->battery->reading = BatteryReading{8, false};
    atA.sample();
    ASSERT_TRUE(pump([&] { return atA.battery().percent == 8; }));
    atB.tick();
    ASSERT_TRUE(pump([&] { return alarmed(BabyMonitorAlarm::criticalBattery); }));

    // A leaves: B's session ends as the monitor ended it.
    await(atA.stop());
    ASSERT_TRUE(pump([&] { return atB.controller().control().end().has_value(); }));
    EXPECT_EQ(atB.controller().control().end(), BabyMonitorEnd::remote);
    await(atB.stop());
    EXPECT_FALSE(monitor->indicators->current());
    EXPECT_FALSE(listener->indicators->current());
}

TEST_F(BabyMonitorInstallationBedTest, TheListenerRaisesLinkLostWhenTheMonitorsDeviceGoes) {
    goLive();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(alarmed(BabyMonitorAlarm::linkLost));
    bed.shutdown(bed.device("A"));
    ASSERT_TRUE(pump([&] { return alarmed(BabyMonitorAlarm::linkLost); }));
    EXPECT_NE(listener->runtime->controller().control().end(), BabyMonitorEnd::remote);
}

// The same session on GStreamer's webrtcbin, in a network namespace that
// holds nothing but lo: the monitor's test tone reaches the listener's
// screen as a received track.
TEST_F(BabyMonitorInstallationBedTest, OverRealPeersTheListenersScreenReceivesTheMonitorsTrack) {
    if (!enterWebRtcNamespace()) return;
    realTime = true;
    auto sdk =
        std::make_shared<WebRtcLocalAudioSdk>(mediaTimers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    // Real media runs on real time; the bed's virtual time would run the
    // peers' native-call bounds out while GStreamer works.
    for (MonitorSide* side : {monitor.get(), listener.get()}) {
        side->graph->sdk = sdk;
        side->graph->timerFactory = &mediaTimers;
    }
    goLive();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pump([&] { return listener->screen->tracks > 0; }));
    await(monitor->runtime->stop());
    ASSERT_TRUE(pump([&] { return listener->runtime->controller().control().end().has_value(); }));
    await(listener->runtime->stop());
}

// With a camera text on both sides the monitor sends video too, from
// GStreamer's test picture, and the listener's controller counts its frames.
TEST_F(BabyMonitorInstallationBedTest, OverRealPeersTheMonitorsChosenVideoReachesTheListener) {
    if (!enterWebRtcNamespace()) return;
    realTime = true;
    auto sdk =
        std::make_shared<WebRtcLocalAudioSdk>(mediaTimers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    for (MonitorSide* side : {monitor.get(), listener.get()}) {
        side->graph->sdk = sdk;
        side->graph->timerFactory = &mediaTimers;
    }
    BabyMonitorIndicatorCopy copy;
    copy.camera = "Camera on";
    goLive(copy, true);
    ASSERT_FALSE(HasFatalFailure());
    // The offer follows the active stage on its own: its video lines are
    // negotiated a moment later.
    const BabyMonitorController& heard = listener->runtime->controller();
    ASSERT_TRUE(pump([&] { return heard.control().videoNegotiated() && heard.videoFrames() > 0; }));
    EXPECT_TRUE(listener->runtime->controller().videoFresh());
    await(monitor->runtime->stop());
    ASSERT_TRUE(pump([&] { return listener->runtime->controller().control().end().has_value(); }));
    await(listener->runtime->stop());
}

// B's shell records the received sound through the desktop's recorder into
// the real recording store: B records for the recorder's 10 s limit while
// A shows its recording mark, keeps the recording and finds it listed; when
// B erases its conversation with A, the recording goes before the messages.
TEST_F(BabyMonitorInstallationBedTest, OverRealPeersTheListenerRecordsKeepsListsAndErasesTheMonitorsSound) {
    if (!enterWebRtcNamespace()) return;
    realTime = true;
    auto sdk =
        std::make_shared<WebRtcLocalAudioSdk>(mediaTimers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    for (MonitorSide* side : {monitor.get(), listener.get()}) {
        side->graph->sdk = sdk;
        side->graph->timerFactory = &mediaTimers;
    }
    WebRtcMonitorRecorder recorder(mediaTimers, WebRtcRecordingLimits{.duration = std::chrono::seconds(10)});
    GStreamerRecordingInspection inspection;
    RecordingPreviewTextures textures;
    GStreamerRecordingPreview preview(textures);
    installMonitorRecordingsShell(listener->channels, inspection, preview, recorder);
    const auto database = openHistory(folder.file("b-history.db"));
    MessageHistoryGuards guards;
    NativeMonitorRecordingFiles::Options files;
    files.root = [root = folder.file("b-support")]() -> QCoro::Task<std::string> { co_return root; };
    int ids = 0;
    auto store = std::make_shared<MonitorRecordingStore>(
        std::make_unique<MonitorRecordingCatalog>("account-1", [] { return true; }, *database,
                                                  [&ids] { return "AAAAAAAAAAAAAAAAAA00000" + std::to_string(++ids); }),
        [] { return true; },
        std::make_unique<NativeMonitorRecordingFiles>("account-1", [] { return true; }, std::move(files)), guards,
        std::make_unique<SelectedMonitorRecordingInspector>([] { return true; }, listener->channels));
    listener->graph->store = store;

    BabyMonitorIndicatorCopy copy;
    copy.recording = "Recording";
    goLive(copy);
    ASSERT_FALSE(HasFatalFailure());
    MonitorRecordingSession* session = listener->runtime->recordingSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(pump([&] { return session->canStart(); }));
    auto started = session->startLocally(MonitorRecordingKind::audio);
    ASSERT_TRUE(pump([&] { return started.isFinished(); }));
    ASSERT_TRUE(started.value()) << (session->lastError() ? "failed" : "refused");
    // A shows its recording mark for exactly this recording.
    ASSERT_TRUE(monitor->runtime->recordingHandshake()->indicated());
    // The recorder ends it at its limit; the runtime's heartbeat sees that.
    ASSERT_TRUE(pump([&] { return !session->hasAttempt(); }));
    ASSERT_TRUE(session->finished());
    EXPECT_EQ(session->completion(), LocalMonitorRecordingCompletion::durationLimit);
    auto kept = session->keepCompleted();
    ASSERT_TRUE(pump([&] { return kept.isFinished(); }));
    kept.value();
    EXPECT_EQ(session->finished()->state(), MonitorRecordingState::retained);
    auto page = SharedResult<MonitorRecordingPage>::fromTask(store->recentPage(std::nullopt));
    ASSERT_TRUE(pump([&] { return page.isFinished(); }));
    ASSERT_EQ(page.value().recordings.size(), 1U);
    EXPECT_EQ(page.value().recordings.front().id(), session->finished()->id());

    // B erases its conversation with A: the recording goes before the messages.
    bool recordingAtErase = true;
    auto eraseMessages = [&]() -> QCoro::Task<void> {
        recordingAtErase = session->finished().has_value();
        co_return;
    };
    auto erased = SharedResult<void>::fromTask(guards.run(
        MessageHistoryScope::privateConversation("account-1", bed.device("A").deviceId()), eraseMessages));
    ASSERT_TRUE(pump([&] { return erased.isFinished(); }));
    erased.value();
    EXPECT_FALSE(recordingAtErase);
    auto after = SharedResult<MonitorRecordingPage>::fromTask(store->recentPage(std::nullopt));
    ASSERT_TRUE(pump([&] { return after.isFinished(); }));
    EXPECT_TRUE(after.value().recordings.empty());

    await(monitor->runtime->stop());
    await(listener->runtime->stop());
    // The session goes before its store and the shell's recorder.
    listener->runtime.reset();
    auto reset = listener->services.reset();
    ASSERT_TRUE(pump([&] { return reset.isFinished(); }));
    auto closed = SharedResult<void>::fromTask(store->onClose());
    ASSERT_TRUE(pump([&] { return closed.isFinished(); }));
    auto guarded = SharedResult<void>::fromTask(guards.close());
    ASSERT_TRUE(pump([&] { return guarded.isFinished(); }));
    auto databaseClosed = SharedResult<void>::fromTask(database->closeAndWait());
    ASSERT_TRUE(pump([&] { return databaseClosed.isFinished(); }));
}

}  // namespace
}  // namespace ulvox::test::baby_monitor_installation_bed_cases

// The baby monitor installed for a contact, over a graph the test makes: a
// real registry, real media indicators over a scripted shell, the scripted
// WebRTC adapter, a real microphone service over a silent recorder, and a
// contact port that records what the session sends. The installation's
// refusals form one table, and so do the capability bits it announces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/app/baby_monitor_feature_installation.h"
#include "ulvoxen_app/app/testing/baby_monitor_test_graph.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_noise.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/recordings/selected_local_monitor_recording.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/monitor_recording_session.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox::baby_monitor_feature_installation_cases {
namespace {

using namespace std::chrono_literals;
namespace cap = babyMonitorCapability;

const std::string kContact = test::BabyMonitorTestGraph::kContact;
const std::string kOwnAlias = test::BabyMonitorTestGraph::kOwnAlias;
const std::string kContactAlias = test::BabyMonitorTestGraph::kContactAlias;
// The session a scanned link names in these tests. A listener must take over exactly this id,
// while a monitor brings its own.
const std::string kSession = "SessionSessionSessionSes";

using test::BabyMonitorTestGraph;
using test::BabyMonitorTestScreen;
using test::SilentRecorder;
using Graph = BabyMonitorTestGraph;
using Screen = BabyMonitorTestScreen;

// Holds one device for the installation tests. The registry, the indicators, the adapter and the
// microphone service are real or scripted members, `graph` hands them to the installation, and
// `screen` says whether the app is in front. The tests change `graph`, `screen` or the answers of
// the two channels, call `install`, and then look at the registry, the indicator and the recorded
// calls.
class BabyMonitorFeatureInstallationTest : public test::AsyncTest {
public:
    void SetUp() override {
        // Plays the shell behind the media indicators. Each method name is noted before it is
        // answered: the capability question gets a number, "release" an empty value and the rest
        // true.
        channels.setNativeHandler(LocalMediaIndicators::kChannel,
                                  [this](std::string method, Value) -> QCoro::Task<Value> {
                                      shell.push_back(method);
                                      if (method == "recordingCapabilities") {
                                          // The hook is cleared before it is called, so it runs
                                          // once, even if it leads to another probe.
                                          if (duringTypedProbe) std::exchange(duringTypedProbe, nullptr)();
                                          co_return Value(typedIndication ? LocalMediaIndicators::kTypedRecordingCapabilities
                                                                          : std::int64_t{1});
                                      }
                                      if (method == "release") co_return Value();
                                      co_return Value(true);
                                  });
        // Plays the native recorder. Its calls go to a list separate from `shell`, so a test can
        // tell whether the recorder was asked at all.
        channels.setNativeHandler(SelectedLocalMonitorRecording::kChannel,
                                  [this](std::string method, Value) -> QCoro::Task<Value> {
                                      recorder.push_back(method);
                                      if (method == "recordingCapabilities") co_return Value(std::int64_t{3});
                                      if (method == "recordingVideoCapabilities") co_return Value(std::int64_t{4});
                                      co_return Value();
                                  });
        indicators->initialize();
        // These five links are what the installation needs from the fixture. The refusal table
        // replaces the whole `Graph` for each row and has to set them again.
        graph->mediaIndicators = indicators;
        graph->sdk = sdk;
        graph->microphoneService = microphones;
        graph->platformChannels = &channels;
        graph->timerFactory = &timers;
    }

    void TearDown() override {
        // The registry goes first: closing the runtime in it gives back its indicator, which needs
        // `indicators` still working. The base class comes last because both steps run on its
        // loop.
        run(test::awaitResult(services.reset()));
        run(test::awaitResult(indicators->dispose()));
        test::AsyncTest::TearDown();
    }

    // An empty camera text or an absent recording text means that the feature is not offered. The
    // capability table below shows that blank text has the same effect.
    static BabyMonitorIndicatorCopy copy(std::string camera = {}, std::optional<std::string> recording = {}) {
        BabyMonitorIndicatorCopy texts;
        texts.title = "Baby monitor";
        texts.microphone = "Microphone on";
        texts.listening = "Listening";
        texts.stop = "Stop";
        texts.stopping = "Stopping";
        texts.camera = std::move(camera);
        texts.recording = std::move(recording);
        return texts;
    }

    // A monitor carries no invitation: it opens the session and hands out the link itself.
    static BabyMonitorRequest monitorRequest(BabyMonitorIndicatorCopy texts = copy()) {
        return BabyMonitorRequest{std::move(texts), BabyMonitorRole::monitor, kContact, std::nullopt};
    }
    // The link has to come from the contact's own alias. The default does; a test passes another
    // `from` to get a mismatch.
    static BabyMonitorRequest listenerRequest(BabyMonitorIndicatorCopy texts = copy(),
                                              std::string from = kContactAlias) {
        return BabyMonitorRequest{std::move(texts), BabyMonitorRole::listener, kContact,
                                  BabyMonitorQr(std::move(from), kSession)};
    }

    // Runs the installation to its end. A refusal comes out of `run` as an exception, which is
    // what the `expectError` calls catch.
    std::shared_ptr<BabyMonitorRuntime> install(BabyMonitorRequest request) {
        return run(installBabyMonitorFeature(services, graph, std::move(request), screen));
    }

    // Members are built in this order and destroyed in reverse. The indicators take `channels`,
    // and the microphone service takes `services`, `microphone` and `folder`, so those have to
    // stay above them.
    test::TemporaryFolder folder;
    PlatformChannels channels;
    AppServices services;
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    std::shared_ptr<SilentRecorder> microphone = std::make_shared<SilentRecorder>();
    std::shared_ptr<AudioRecordingService> microphones = std::make_shared<AudioRecordingService>(
        services, microphone, fixedAudioDirectory(folder.file("audio")), timers);
    std::shared_ptr<Graph> graph = std::make_shared<Graph>();
    std::shared_ptr<Screen> screen = std::make_shared<Screen>();
    // Method names the shell received, oldest first. Tests count "present" here to see whether a
    // notice was shown.
    std::vector<std::string> shell;
    std::vector<std::string> recorder;
    // Chooses the answer to the shell's capability question: the typed value when true, 1
    // otherwise. It is read at the time of the probe, so it must be set before `install`.
    bool typedIndication = true;
    // Runs in the middle of an installation, while the shell is being probed. A test uses it to
    // change something after the first checks have passed.
    std::function<void()> duringTypedProbe;
};

// The second installation goes into the same registry as the first, so this also shows that a
// listener takes the place of a running monitor.
TEST_F(BabyMonitorFeatureInstallationTest, InstallsAMonitorAndAListenerWithTheirSessionAndIndicator) {
    const auto monitor = install(monitorRequest());
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(services.contains<BabyMonitorRuntime>());
    EXPECT_EQ(services.read<BabyMonitorRuntime>(), monitor);
    EXPECT_EQ(monitor->controller().control().role(), BabyMonitorRole::monitor);
    EXPECT_EQ(monitor->controller().control().peer(), kContact);
    ASSERT_TRUE(indicators->current());
    // The indicator is reserved under the session id, which ties the visible notice to this
    // session and to no other.
    EXPECT_EQ(indicators->current()->token(), monitor->controller().control().session());
    EXPECT_EQ(graph->sessions.back(), monitor->controller().control().session());
    EXPECT_TRUE(monitor->input());
    EXPECT_TRUE(indicators->current()->monitor());

    // The listener's session is the one its scanned link names.
    const auto listener = install(listenerRequest());
    // Nothing closed the monitor explicitly: installing the listener did.
    EXPECT_TRUE(monitor->isClosed());
    EXPECT_EQ(services.read<BabyMonitorRuntime>(), listener);
    EXPECT_EQ(listener->controller().control().session(), kSession);
    EXPECT_EQ(graph->sessions.back(), kSession);
    // The capture input belongs to the monitor role, so a listener's runtime has none.
    EXPECT_FALSE(listener->input());
    ASSERT_TRUE(indicators->current());
    EXPECT_FALSE(indicators->current()->monitor());
}

TEST_F(BabyMonitorFeatureInstallationTest, TheOldRuntimeIsClosedBeforeAnythingIsRead) {
    const auto first = install(monitorRequest());
    bool closedAtFirstRead = false;
    // The state is sampled inside the hook. Checked only after `install`, a runtime closed late,
    // after the reads, would look just the same.
    graph->onFirstRead = [&] { closedAtFirstRead = first->isClosed() && !services.contains<BabyMonitorRuntime>(); };
    const auto second = install(monitorRequest());
    EXPECT_TRUE(closedAtFirstRead);
    EXPECT_TRUE(first->isClosed());
    EXPECT_FALSE(second->isClosed());
    EXPECT_EQ(services.read<BabyMonitorRuntime>(), second);

    // A refused installation has removed the old one all the same.
    screen->inFront = false;
    // The refusal comes after the old runtime was removed, so the caller ends up with no session
    // rather than with the previous one. The indicator of the old session is free again too.
    test::expectError<StateError>([&] { install(monitorRequest()); }, kBabyMonitorUnavailable);
    EXPECT_TRUE(second->isClosed());
    EXPECT_FALSE(services.contains<BabyMonitorRuntime>());
    EXPECT_FALSE(indicators->current());
}

// Each row spoils one condition of an otherwise acceptable installation and names the error
// expected. Afterwards the registry, the indicator and the outgoing signals must look as if
// nothing had been tried.
TEST_F(BabyMonitorFeatureInstallationTest, EveryRefusalLeavesNoRuntimeAndTheIndicatorFree) {
    struct Row {
        const char* name;
        // Applied after the graph and the screen were put back, so a row describes just its own
        // deviation.
        std::function<void(BabyMonitorFeatureInstallationTest&)> arrange;
        std::function<BabyMonitorRequest()> request;
        // Separates two kinds of refusal: an `ArgumentError` when role and invitation do not fit
        // together, a `StateError` when the request is fine but the circumstances forbid it.
        bool argumentError;
        const char* message;
        // The indicator is taken by another owner at the end.
        bool indicatorTaken = false;
    };
    // Reserves the indicator for a different account and session, with a stop callback that does
    // nothing.
    const auto reserveOther = [](BabyMonitorFeatureInstallationTest& t) {
        return t.indicators->reserve("other-account", true, []() -> QCoro::Task<void> { co_return; },
                                     "OtherOtherOtherOtherOthe");
    };
    // Kept outside the table because the row's `arrange` fills it and the loop compares and
    // releases it after the refusal.
    std::shared_ptr<LocalMediaIndicator> other;
    // The last three rows pass the checks at the start and lose a condition only when the shell is
    // asked for its capabilities. They expect `kBabyMonitorPreparationRetired`, which shows that
    // conditions are checked again after the probes. Their requests offer camera and recording;
    // the hook fires only if the shell is asked.
    const std::vector<Row> rows = {
        {"background", [](auto& t) { t.screen->inFront = false; }, [] { return monitorRequest(); }, false,
         kBabyMonitorUnavailable},
        {"no verified identity", [](auto& t) { t.graph->verified = false; }, [] { return monitorRequest(); }, false,
         kBabyMonitorUnavailable},
        {"no conversation consent", [](auto& t) { t.graph->consent = false; }, [] { return listenerRequest(); },
         false, kBabyMonitorUnavailable},
        {"may not communicate", [](auto& t) { t.graph->communicate = false; }, [] { return monitorRequest(); }, false,
         kBabyMonitorUnavailable},
        {"contacts restricted", [](auto& t) { t.graph->restricted = true; }, [] { return monitorRequest(); }, false,
         kBabyMonitorUnavailable},
        {"nobody signed in", [](auto& t) { t.graph->accountName.clear(); }, [] { return monitorRequest(); }, false,
         kBabyMonitorUnavailable},
        {"indicator already reserved",
         [&](auto& t) { other = reserveOther(t); }, [] { return monitorRequest(); }, false, kBabyMonitorUnavailable,
         true},
        {"listener without invitation", [](auto&) {},
         [] { return BabyMonitorRequest{copy(), BabyMonitorRole::listener, kContact, std::nullopt}; }, true,
         kBabyMonitorInvitationMismatch},
        {"invitation of another device", [](auto&) {}, [] { return listenerRequest(copy(), "stranger-alias"); },
         true, kBabyMonitorInvitationMismatch},
        {"monitor given an invitation", [](auto&) {},
         [] {
             // The invitation itself is one a listener could use; it is refused because of the
             // role.
             return BabyMonitorRequest{copy(), BabyMonitorRole::monitor, kContact, BabyMonitorQr(kContactAlias, kSession)};
         },
         true, kBabyMonitorInvitationMismatch},
        {"port not allowed", [](auto& t) { t.graph->portAllowed = false; }, [] { return monitorRequest(); }, false,
         kVerifiedMonitorContactUnavailable},
        {"background during the probes",
         [](auto& t) { t.duringTypedProbe = [&t] { t.screen->inFront = false; }; },
         [] { return monitorRequest(copy("Camera on", "Recording")); }, false, kBabyMonitorPreparationRetired},
        {"permission lost during the probes",
         [](auto& t) { t.duringTypedProbe = [&t] { t.graph->verified = false; }; },
         [] { return monitorRequest(copy("Camera on", "Recording")); }, false, kBabyMonitorPreparationRetired},
        {"port refused during the probes",
         [](auto& t) { t.duringTypedProbe = [&t] { t.graph->portAllowed = false; }; },
         [] { return monitorRequest(copy("Camera on", "Recording")); }, false, kBabyMonitorPreparationRetired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // This flag lives in the screen, not in the graph, so replacing the graph does not restore
        // it after the first row.
        screen->inFront = true;
        *graph = Graph();
        // The new `Graph` has none of the links made in `SetUp`. Left out, the rows could fail for
        // a reason other than the one they name.
        graph->mediaIndicators = indicators;
        graph->sdk = sdk;
        graph->microphoneService = microphones;
        graph->platformChannels = &channels;
        graph->timerFactory = &timers;
        row.arrange(*this);
        if (row.argumentError) {
            test::expectError<ArgumentError>([&] { install(row.request()); }, row.message);
        } else {
            test::expectError<StateError>([&] { install(row.request()); }, row.message);
        }
        EXPECT_FALSE(services.contains<BabyMonitorRuntime>());
        if (row.indicatorTaken) {
            // The refusal must leave the other owner's reservation alone, not just fail to take
            // it.
            EXPECT_EQ(indicators->current(), other);
            // Released within the row: otherwise the check below would fail and the following rows
            // would be refused for a taken indicator instead of for their own condition.
            run(test::awaitResult(other->releaseAfterMediaStopped()));
            other.reset();
        }
        EXPECT_FALSE(indicators->current());
        // A refused installation must not have told the contact anything.
        EXPECT_TRUE(graph->sent.empty());
    }
}

// The indicator is free when the installation starts and taken when it comes to reserve it. The
// message therefore differs from the one in the table above, where the indicator was already taken
// at the start.
TEST_F(BabyMonitorFeatureInstallationTest, AnIndicatorTakenDuringTheProbesRefusesTheSession) {
    std::shared_ptr<LocalMediaIndicator> other;
    duringTypedProbe = [&] {
        other = indicators->reserve("other-account", true, []() -> QCoro::Task<void> { co_return; },
                                    "OtherOtherOtherOtherOthe");
    };
    test::expectError<StateError>([&] { install(monitorRequest(copy("Camera on", "Recording"))); },
                                  kAnotherLocalMediaOwner);
    // Also proves that the hook ran; without a probe the test would say nothing about this case.
    ASSERT_TRUE(other);
    EXPECT_EQ(indicators->current(), other);
    EXPECT_FALSE(services.contains<BabyMonitorRuntime>());
    run(test::awaitResult(other->releaseAfterMediaStopped()));
}

// The announced bits come from three sources: the role gives the base, the texts say what is
// offered, and the probes say what the device can do. A feature needs both its text and its probe.
TEST_F(BabyMonitorFeatureInstallationTest, TheCapabilityBitsFollowTheRoleTheTextsAndTheProbes) {
    struct Row {
        const char* name;
        bool monitor;
        std::string camera;
        std::optional<std::string> recording;
        // Whether the adapter lists a usable VP8 codec.
        bool vp8;
        // Whether the shell reports the typed recording mark, which recorded video depends on.
        bool typed;
        std::int64_t bits;
        // Whether a recording handshake is expected. In this table only monitors with a recording
        // text that is not blank have one.
        bool handshake;
    };
    // Return voice and calming sound are common to both roles. The monitor adds live audio and
    // noise alerts, the listener adds listening.
    const std::int64_t monitorBase = cap::liveAudio | cap::noiseAlerts | cap::returnVoice | cap::calmingSound;
    const std::int64_t listenerBase = cap::listen | cap::returnVoice | cap::calmingSound;
    // A worked pair: a monitor offering camera and recording, with VP8 and the typed mark, gets
    // the base plus `record`, `video` and `recordVideo`. With the untyped mark it loses
    // `recordVideo` alone and can still record sound and send video.
    const std::vector<Row> rows = {
        {"monitor, nothing offered", true, "", std::nullopt, true, true, monitorBase, false},
        {"monitor, camera with VP8", true, "Camera on", std::nullopt, true, true, monitorBase | cap::video, false},
        {"monitor, camera without VP8", true, "Camera on", std::nullopt, false, true, monitorBase, false},
        {"monitor, blank camera text", true, "  \t", std::nullopt, true, true, monitorBase, false},
        {"monitor, recording and video, typed mark", true, "Camera on", "Recording", true, true,
         monitorBase | cap::record | cap::video | cap::recordVideo, true},
        {"monitor, recording and video, untyped mark", true, "Camera on", "Recording", true, false,
         monitorBase | cap::record | cap::video, true},
        {"monitor, recording without camera", true, "", "Recording", true, true, monitorBase | cap::record, true},
        {"monitor, blank recording text", true, "Camera on", " ", true, true, monitorBase | cap::video, false},
        {"listener, nothing offered", false, "", std::nullopt, true, true, listenerBase, false},
        {"listener, camera with VP8", false, "Camera on", std::nullopt, true, true, listenerBase | cap::video, false},
        {"listener, camera without VP8", false, "Camera on", std::nullopt, false, true, listenerBase, false},
        // The probe initialises, but without a store nothing is recorded.
        {"listener, recording without a store", false, "Camera on", "Recording", true, true,
         listenerBase | cap::video, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        typedIndication = row.typed;
        // The list without usable VP8 still contains the name "video/VP8", but at 48000 instead of
        // 90000. A check by name alone would accept it and set the video bit, and the rows without
        // VP8 would fail.
        sdk->videoCodecs = row.vp8 ? std::vector<RtpCodecCapability>{{"video/VP8", 90000, 0, {}}}
                                   : std::vector<RtpCodecCapability>{{"video/H264", 90000, 0, {}},
                                                                     {"video/VP8", 48000, 0, {}}};
        // The list grows over the whole test; cleared here, it shows the calls of this row's
        // installation alone.
        recorder.clear();
        // No row closes its runtime, since the next installation removes it and `TearDown` removes
        // the last.
        const auto runtime =
            install(row.monitor ? monitorRequest(copy(row.camera, row.recording))
                                : listenerRequest(copy(row.camera, row.recording)));
        EXPECT_EQ(runtime->controller().control().capabilities(), row.bits);
        EXPECT_EQ(runtime->recordingHandshake() != nullptr, row.handshake);
        // The bit, the flag and the video object have to agree: a device that announces video
        // without having it would promise the contact something it cannot send or show.
        EXPECT_EQ(runtime->videoSupported(), (row.bits & cap::video) != 0);
        EXPECT_EQ(runtime->video() != nullptr, (row.bits & cap::video) != 0);
        // The graph has no recording store here, so even the rows that announce `record` hold no
        // recording session.
        EXPECT_FALSE(runtime->recordingSession());
        // Only a listener asked to record probes the recorder.
        const bool probed = !row.monitor && row.recording;
        // Works in both directions: a monitor, or a listener without a recording text, must not
        // touch the recorder's channel at all.
        EXPECT_EQ(!recorder.empty(), probed);
        if (probed) EXPECT_EQ(recorder.front(), "recordingCapabilities");
    }
}

// Measures a closed file as a native inspector would.
class MeasuringInspector final : public MonitorRecordingInspector {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    // Id and kind are taken over from the recording and the size is read from the file; the
    // remaining fields keep their defaults.
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) override {
        MonitorRecordingMedia media;
        media.id = output->recording().id();
        media.kind = output->recording().kind();
        media.bytes = co_await output->length();
        co_return media;
    }
    QCoro::Task<void> drain(std::string) override { co_return; }
    QCoro::Task<void> close() override { co_return; }
};

// Compare the table's row for a listener without a store: the same texts and probes there give
// only `video` beyond the base. The store is what adds `record` and `recordVideo`.
TEST_F(BabyMonitorFeatureInstallationTest, AListenerWithARecordingStoreAnnouncesRecordingAndHoldsItsSession) {
    const auto database = test::openHistory(folder.file("history.db"));
    MessageHistoryGuards guards;
    NativeMonitorRecordingFiles::Options options;
    // The path is captured by value, so the callback does not depend on a local string when the
    // files ask for their root later.
    options.root = [root = folder.file("support")]() -> QCoro::Task<std::string> { co_return root; };
    int ids = 0;
    // The catalog, the files and the store itself each ask a predicate before they work; here all
    // three say yes. The id source appends a counter, so the first id ends in 000001 and the next
    // in 000002. It holds `ids` by reference, hence the store is dropped before the test returns.
    graph->store = std::make_shared<MonitorRecordingStore>(
        std::make_unique<MonitorRecordingCatalog>("account-1", [] { return true; }, *database,
                                                  [&ids] { return "AAAAAAAAAAAAAAAAAA00000" + std::to_string(++ids); }),
        [] { return true; },
        std::make_unique<NativeMonitorRecordingFiles>("account-1", [] { return true; }, std::move(options)), guards,
        std::make_unique<MeasuringInspector>());
    {
        // The inner block ends the test's own hold on the runtime before the store behind it is
        // closed.
        const auto runtime = install(listenerRequest(copy("Camera on", "Recording")));
        EXPECT_EQ(runtime->controller().control().capabilities(),
                  cap::listen | cap::returnVoice | cap::calmingSound | cap::record | cap::video | cap::recordVideo);
        EXPECT_TRUE(runtime->recordingHandshake());
        ASSERT_TRUE(runtime->recordingSession());
        // Nothing may be recorded before the session is live.
        EXPECT_FALSE(runtime->recordingSession()->canStart());
        // Closed while `runtime` is still held here, so that its state can be read afterwards.
        run(test::awaitResult(services.reset()));
        EXPECT_TRUE(runtime->isClosed());
    }
    // Closed from the user down to what it uses: the store works with the guards and the database,
    // so both must still be open when it finishes.
    run(graph->store->onClose());
    graph->store.reset();
    run(guards.close());
    run(database->closeAndWait());
}

// The other device of a session, with a registry, shell, adapter and
// graph of its own.
struct OtherDevice {
    // Both devices run on the test's one set of timers, so a single `advance` moves time for both.
    // The audio folder is passed in to keep their recordings apart.
    explicit OtherDevice(TimerFactory& timers, const std::string& audio) {
        // The handler captures `this`, so the object has to stay where it was built; the fixture
        // holds it as a direct member.
        channels.setNativeHandler(LocalMediaIndicators::kChannel, [this](std::string method, Value) -> QCoro::Task<Value> {
            shell.push_back(method);
            if (method == "release") co_return Value();
            co_return Value(true);
        });
        indicators->initialize();
        // Made here and not at its declaration because it needs the constructor's two arguments.
        microphones = std::make_shared<AudioRecordingService>(services, std::make_shared<SilentRecorder>(),
                                                              fixedAudioDirectory(audio), timers);
        graph->mediaIndicators = indicators;
        graph->sdk = sdk;
        graph->microphoneService = microphones;
        graph->platformChannels = &channels;
        graph->timerFactory = &timers;
    }

    PlatformChannels channels;
    AppServices services;
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    std::shared_ptr<AudioRecordingService> microphones;
    std::shared_ptr<Graph> graph = std::make_shared<Graph>();
    std::shared_ptr<Screen> screen = std::make_shared<Screen>();
    std::vector<std::string> shell;
};

// Two devices: this one installs the monitor, the parent's scans its link
// and installs the listener; both reach the ready stage.
class TwoDevicesTest : public BabyMonitorFeatureInstallationTest {
public:
    // The other device is closed first, while the base class's loop and timers, which it shares,
    // are still there.
    void TearDown() override {
        run(test::awaitResult(parent.services.reset()));
        run(test::awaitResult(parent.indicators->dispose()));
        BabyMonitorFeatureInstallationTest::TearDown();
    }

    // Carries every signal sent so far to the other device, until quiet.
    void pump() {
        // Goes round until neither side had anything to send. With a request from the listener and
        // one answer, the first round carries the request, the second the answer, and the third
        // finds both outboxes empty and ends the loop.
        for (bool moved = true; moved;) {
            moved = false;
            for (auto [from, to] :
                 {std::pair{graph.get(), parent.graph.get()}, std::pair{parent.graph.get(), graph.get()}}) {
                // The outbox is emptied before delivery, so signals added meanwhile wait for the
                // next round, and none is carried twice.
                auto signals = std::exchange(from->outbox, {});
                for (const auto& signal : signals) {
                    // Without a receiver the signal is dropped, but it still counts as moved and
                    // costs one more round.
                    if (to->deliver) to->deliver(signal);
                    moved = true;
                }
            }
            // Lets the work started by a delivery queue its answer before the next round looks;
            // otherwise the loop could end too early.
            settle();
        }
    }

    // Takes both devices from nothing to the ready stage: the monitor is installed, its link goes
    // to the listener, the listener asks to join, and `pump` carries the request and the grant.
    void join(BabyMonitorIndicatorCopy monitorCopy = copy(), BabyMonitorIndicatorCopy listenerCopy = copy()) {
        // The names have to mirror each other. The monitor's own alias is the contact alias on the
        // parent's side, because the installation refuses a link whose sender is not the contact.
        graph->contact = "parent-identity";
        graph->ownAlias = "monitor-alias";
        parent.graph->contact = "monitor-identity";
        parent.graph->contactAlias = "monitor-alias";
        auto request = monitorRequest(std::move(monitorCopy));
        // `monitorRequest` fills in `kContact`, which is not the name this graph uses.
        request.contact = "parent-identity";
        monitor = install(std::move(request));
        const std::optional<BabyMonitorQr> link = monitor->controller().invitationLink();
        // A failed assertion leaves `join` but not the test that called it, so a test that builds
        // on the result has to ask `HasFatalFailure` itself.
        ASSERT_TRUE(link);
        EXPECT_EQ(link->from(), "monitor-alias");
        EXPECT_EQ(link->id(), monitor->controller().control().session());

        // The link goes through `encode` and `parse`, as a scanned code would, so the text form is
        // tested along with the handshake.
        listener = run(installBabyMonitorFeature(parent.services, parent.graph,
                                                 BabyMonitorRequest{std::move(listenerCopy), BabyMonitorRole::listener,
                                                                    "monitor-identity",
                                                                    BabyMonitorQr::parse(link->encode())},
                                                 parent.screen));
        EXPECT_EQ(listener->controller().control().session(), link->id());
        // The listener prepares its output first and asks to join afterwards.
        EXPECT_TRUE(run(test::awaitResult(listener->prepareListening())));
        run(test::awaitResult(listener->controller().requestListeningLocally()));
        // The listener shows its notice and indicator before it asks to join.
        EXPECT_NE(std::find(parent.shell.begin(), parent.shell.end(), "present"), parent.shell.end());
        // Up to here the monitor has heard nothing; the join request and the answer travel now.
        pump();
        EXPECT_TRUE(monitor->controller().grant());
        EXPECT_FALSE(monitor->controller().invitationLink()) << "the link is consumed";
        EXPECT_EQ(monitor->controller().control().stage(), BabyMonitorStage::ready);
        // Each side needs the other's bits to decide what can be used, so the handshake must
        // deliver them unchanged.
        EXPECT_EQ(monitor->controller().control().remoteCapabilities(),
                  std::optional<std::int64_t>(listener->controller().control().capabilities()));
    }

    // Starts the monitor's capture, carrying signals meanwhile.
    bool start() {
        // The start may depend on answers from the listener, so it is kept as a pending result and
        // signals are carried beside it. At most 50 steps of 10 ms pass, which is half a second of
        // virtual time.
        auto started = monitor->controller().startMonitoringLocally();
        for (int i = 0; i < 50 && !started.isFinished(); ++i) {
            pump();
            advance(10ms);
        }
        EXPECT_TRUE(started.isFinished());
        // Carries what the end of the start has queued, so that the listener's stage can be
        // checked straight after this call.
        pump();
        // An unfinished start counts as false, and its value is not read.
        return started.isFinished() && started.value();
    }

    // Gives the text for a failed expectation or for a comparison; no failure gives an empty
    // string.
    static std::string failureText(std::exception_ptr failure) {
        if (!failure) return {};
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    OtherDevice parent{timers, folder.file("parent-audio")};
    std::shared_ptr<BabyMonitorRuntime> monitor;
    std::shared_ptr<BabyMonitorRuntime> listener;
};

// Follows one session from live audio to its end and shows that stopping one side reaches the
// other as a signal.
TEST_F(TwoDevicesTest, TheMonitorGoesLiveForTheListenerThatScannedItsLinkAndItsStopEndsBoth) {
    join();
    // Both have a direct route: the monitor sends live audio.
    EXPECT_TRUE(run(test::awaitResult(monitor->prepareMonitoring({}))));
    EXPECT_TRUE(start()) << failureText(monitor->controller().failure());
    EXPECT_EQ(monitor->controller().control().delivery(), BabyMonitorDelivery::liveAudio);
    EXPECT_EQ(monitor->controller().control().stage(), BabyMonitorStage::active);
    EXPECT_EQ(listener->controller().control().stage(), BabyMonitorStage::active);
    // With a direct route the input owns the audio connection, and the controller must use that
    // same one rather than open a second.
    EXPECT_TRUE(monitor->input()->audioPeer());
    EXPECT_EQ(monitor->controller().monitorPeer(), monitor->input()->audioPeer());

    run(test::awaitResult(monitor->stop()));
    // The listener learns of the stop only through this signal, hence the end reason `remote`.
    pump();
    EXPECT_EQ(listener->controller().control().end(), BabyMonitorEnd::remote);
    // The end of the session does not replace the listener's own stop, after which both indicators
    // must be free.
    run(test::awaitResult(listener->stop()));
    settle();
    EXPECT_FALSE(indicators->current());
    EXPECT_FALSE(parent.indicators->current());
}

// The route disappears between preparation and start. A monitor that chose video must then fail
// rather than fall back to noise alerts, which would leave the user with a camera session that
// shows nothing.
TEST_F(TwoDevicesTest, AMonitorThatChoseVideoIsRefusedItsNoticeOnceTheDirectRouteIsGone) {
    // Both sides offer the camera, since the monitor can send video only to a listener that can
    // show it.
    join(copy("Camera on"), copy("Camera on"));
    ASSERT_TRUE(monitor->canSendVideo());
    ASSERT_TRUE(monitor->chooseVideo(true));
    EXPECT_TRUE(run(test::awaitResult(monitor->prepareMonitoring({}))));
    // Without the direct route the session could only send noise alerts.
    graph->direct = false;
    // Counted before the start and compared afterwards, so notices from earlier steps do not
    // disturb the result.
    const auto shown = std::count(shell.begin(), shell.end(), "present");
    EXPECT_FALSE(start());
    EXPECT_EQ(std::count(shell.begin(), shell.end(), "present"), shown) << "no notice without its video";
    EXPECT_FALSE(monitor->input()->audioPeer());
    EXPECT_EQ(failureText(monitor->controller().failure()), "BabyMonitorVideoUnavailable");
}

// One frame of a square wave in 16-bit samples, low byte first. The sign changes with each sample,
// so the loudness is the amplitude itself: 300 gives the bytes 2C 01, and -300 gives D4 FE.
QByteArray pcmFrame(std::int16_t amplitude) {
    QByteArray bytes;
    for (int i = 0; i < BabyMonitorNoise::kFrameSamples; ++i) {
        const auto sample = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
        bytes.append(static_cast<char>(sample & 0xFF));
        bytes.append(static_cast<char>((sample >> 8) & 0xFF));
    }
    return bytes;
}

// Without live audio the monitor listens on its own device and reports noise by signal. The test
// goes through calibration, one alarm, a pause, and an alarm after the pause has run out.
TEST_F(TwoDevicesTest, WithoutADirectRouteTheMonitorsNoiseRaisesTheListenersAlarmUntilItPauses) {
    graph->direct = false;
    parent.graph->direct = false;
    // Set before the start, because the monitor's input opens the microphone stream then.
    microphone->streams = true;
    join();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(run(test::awaitResult(monitor->prepareMonitoring({}))));
    EXPECT_TRUE(start()) << failureText(monitor->controller().failure());
    EXPECT_EQ(monitor->controller().control().delivery(), BabyMonitorDelivery::noiseAlerts);
    // Capture is running, but the session still waits for the detector to learn what quiet is; the
    // listener becomes active only after the confirmation below.
    ASSERT_TRUE(monitor->controller().awaitingNoiseCalibration());
    ASSERT_TRUE(microphone->stream);

    // The screen calibrates the input's detector in a quiet room.
    BabyMonitorNoise* detector = monitor->input()->noiseDetector();
    ASSERT_TRUE(detector);
    // Confirming must fail while the detector has no measure of the room, otherwise the session
    // would go live without a usable threshold.
    EXPECT_FALSE(monitor->controller().confirmNoiseCalibration()) << "not calibrated yet";
    detector->beginCalibration();
    // Eight frames at amplitude 300 stand for the quiet room. The loud frames later have 12000,
    // forty times as much.
    for (int i = 0; i < 8; ++i) microphone->stream->push(pcmFrame(300));
    ASSERT_TRUE(detector->finishCalibration());
    ASSERT_TRUE(monitor->controller().confirmNoiseCalibration());
    pump();
    ASSERT_EQ(listener->controller().control().stage(), BabyMonitorStage::active);

    // Counts noise alarms alone, so an alarm of another kind does not change the numbers.
    const auto noiseAlarms = [&] {
        return std::count(parent.graph->alarms.begin(), parent.graph->alarms.end(), BabyMonitorAlarm::noise);
    };
    // Time is advanced before the frame is pushed, which sets each burst apart from the one
    // before. The second `pump` carries the alert to the listener.
    const auto loudNoise = [&] {
        advance(6s);
        pump();
        microphone->stream->push(pcmFrame(12000));
        pump();
    };
    loudNoise();
    EXPECT_EQ(noiseAlarms(), 1);
    EXPECT_TRUE(listener->noiseUnacknowledged());

    // Paused: five minutes of noise raise nothing.
    listener->pauseNoiseAlerts();
    ASSERT_TRUE(listener->noisePausedUntil());
    loudNoise();
    // The monitor heard the same burst as before, but the count stays at 1 because alerts are
    // paused.
    EXPECT_EQ(noiseAlarms(), 1);
    // `loudNoise` has already used 6 s of the pause, so 29 steps reach 296 s and the thirtieth 306
    // s, just past five minutes. Signals are carried at every step, because a listener that heard
    // nothing for that long might not stay active.
    for (int i = 0; i < 30 && listener->noisePausedUntil(); ++i) {
        advance(10s);
        pump();
        listener->tick();
        pump();
    }
    EXPECT_FALSE(listener->noisePausedUntil());
    // Rules out that the pause ended only because the session did.
    ASSERT_EQ(listener->controller().control().stage(), BabyMonitorStage::active);
    loudNoise();
    EXPECT_EQ(noiseAlarms(), 2);
}

// Uses the installer that the app registers, not the test's graph. The registry holds no account,
// so the entry must not be offered.
TEST_F(BabyMonitorFeatureInstallationTest, TheRegisteredInstallerRefusesTheEntryWithoutAnAccount) {
    registerBabyMonitorFeature(services, channels, timers);
    ASSERT_TRUE(services.contains<BabyMonitorInstaller>());
    const auto installer = services.read<BabyMonitorInstaller>();
    EXPECT_FALSE(installer->babyMonitorEntryAvailable(services, kContact));
    // The installer must refuse by itself too, for a caller that did not ask about the entry
    // first.
    test::expectError<StateError>(
        [&] {
            run(installer->installBabyMonitorFeature(services, monitorRequest(), screen));
        },
        kBabyMonitorUnavailable);
    EXPECT_FALSE(services.contains<BabyMonitorRuntime>());
}

}  // namespace
}  // namespace ulvox::baby_monitor_feature_installation_cases

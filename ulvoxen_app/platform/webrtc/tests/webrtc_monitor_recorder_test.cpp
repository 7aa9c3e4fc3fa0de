// The shell's recorder of received monitor media, driven by the
// application's own recorder over the shell's monitor recordings channel:
// two real peers in a namespace with only lo (ICE on 127.0.0.1), the monitor
// sending the test sources, the listener recording what it receives. The
// files are read back with ffprobe, apart from GStreamer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_recording_targets.h"
#include "ulvoxen_app/monitor/recordings/selected_local_monitor_recording.h"
#include "ulvoxen_app/monitor/recordings/testing/fake_recording_output.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_preview.h"
#include "ulvoxen_app/platform/monitor_recordings/monitor_recordings_shell.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/platform/webrtc/webrtc_monitor_recorder.h"

namespace ulvox::test {
namespace {

// The tests also call this channel directly, to read a state or repeat a stop beside what the
// application's recorder does.
constexpr const char* kChannel = "fr.korvaldi.ulvoxen/monitor_recordings";

// What the tests compare of a finished file. The codecs keep the order of the streams in the
// container, so a test expecting "aac" before "h264" also fixes that order.
struct Probe {
    double durationSeconds = 0;
    std::vector<std::string> codecs;
    // Pictures of the video stream, counted by decoding it.
    int videoFrames = 0;
};

// What ffprobe reads of a file: the container's duration and each stream's codec.
std::optional<Probe> ffprobe(const std::string& path) {
    // Counting frames makes ffprobe decode the whole video stream, so the number is of pictures
    // that really read back and not one taken from the header. That work is why it gets up to 60
    // s.
    QProcess process;
    process.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-of"),
                                              QStringLiteral("json"), QStringLiteral("-show_format"),
                                              QStringLiteral("-show_streams"), QStringLiteral("-count_frames"),
                                              QString::fromStdString(path)});
    // A run that does not end in time or exits with an error yields nothing, so a file ffprobe
    // cannot read stops the test at its assertion.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) return std::nullopt;
    const auto document = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    Probe probe;
    // ffprobe writes the duration as a JSON string, hence the conversion through text; a missing
    // duration becomes 0 and fails the tests' lower bounds.
    probe.durationSeconds =
        document[QStringLiteral("format")].toObject()[QStringLiteral("duration")].toString().toDouble();
    for (const auto stream : document[QStringLiteral("streams")].toArray()) {
        const auto object = stream.toObject();
        probe.codecs.push_back(object[QStringLiteral("codec_name")].toString().toStdString());
        if (object[QStringLiteral("codec_type")].toString() == QStringLiteral("video")) {
            probe.videoFrames = object[QStringLiteral("nb_read_frames")].toString().toInt();
        }
    }
    return probe;
}

// -1 stands for a path that cannot be read by stat, which the refused starts use to show that no
// file was made; an empty file gives 0.
std::int64_t fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

class TargetHost final : public LocalMonitorRecordingHost {
public:
    bool current() override { return true; }
    QCoro::Task<void> show(Check) override { co_return; }
    QCoro::Task<void> hide() override { co_return; }
    // Asks anew on each call, so the recorder notices when the listener no longer has a target.
    // Until `provide` is set the answer is null.
    std::shared_ptr<LocalAudioRecordingTarget> target() override { return provide ? provide() : nullptr; }
    std::function<std::shared_ptr<LocalAudioRecordingTarget>()> provide;
};

// Only the kind and the byte budget vary between tests; the budget goes in as the recording's
// reserved bytes.
MonitorRecording pendingRecording(MonitorRecordingKind kind, std::int64_t budget) {
    MonitorRecording::Fields fields;
    fields.id = "AAAAAAAAAAAAAAAAAA000001";
    fields.account = "listener";
    fields.peer = "monitor";
    fields.createdAt = ProtocolTime(std::chrono::microseconds(1));
    fields.kind = kind;
    fields.reservedBytes = budget;
    return MonitorRecording(fields);
}

// The shell's channel as the desktop installs it, with a recorder of the
// given limits; a monitor peer sending the test sources and a listener that
// receives them.
class RecorderBed {
public:
    // Installs the shell's channel, connects the two peers and returns once the listener has
    // something to record. A test can therefore call open() at once.
    explicit RecorderBed(WebRtcRecordingLimits limits, bool video = true)
        : recorder(timers, limits), preview(textures) {
        installMonitorRecordingsShell(channels, inspection, preview, recorder);
        wire(monitor, listener);
        wire(listener, monitor);
        const auto offer = runTask(awaitResult(monitor.startLocalMonitor(video)), std::chrono::seconds(30));
        const auto answer = runTask(awaitResult(listener.acceptMonitorOffer(offer)), std::chrono::seconds(30));
        runTask(awaitResult(monitor.acceptListenerAnswer(answer)), std::chrono::seconds(30));
        // Finished negotiation does not yet mean a received track, so this polls every 50 ms for
        // the target of the wanted kind. The closure lives until runTask returns, which keeps its
        // captures valid.
        runTask(
            [this, video]() -> QCoro::Task<void> {
                while (!(video ? listener.videoRecordingTarget() : listener.recordingTarget())) {
                    co_await sleep(timers, std::chrono::milliseconds(50));
                }
            }(),
            std::chrono::seconds(40));
        // Looks the target up at each call instead of keeping the first one, so a closed listener
        // shows up as a missing target in the recorder's next poll.
        host.provide = [this, video]() { return video ? listener.videoRecordingTarget() : listener.recordingTarget(); };
    }

    // Closes the peers while the adapter, channels and recorder they work with still exist, then
    // delivers the deferred deletions, as no event loop follows to do so.
    ~RecorderBed() {
        runTask(awaitResult(monitor.close()));
        runTask(awaitResult(listener.close()));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Starts the application's recorder into `path` under `budget`.
    std::shared_ptr<SelectedLocalMonitorRecording> open(const std::string& path, std::int64_t budget,
                                                        bool video = true) {
        // `video` must match the value the bed was built with: it sets the recording's kind, while
        // host.provide picks the target by the bed's own value.
        output = std::make_shared<FakeRecordingOutput>(
            pendingRecording(video ? MonitorRecordingKind::audioVideo : MonitorRecordingKind::audio, budget), path);
        output->closed = false;
        auto recording = std::make_shared<SelectedLocalMonitorRecording>(channels, host, output);
        EXPECT_TRUE(runTask(awaitResult(recording->initialize())));
        EXPECT_EQ(recording->supportsVideoRecording(), true);
        EXPECT_TRUE(recording->available());
        runTask(recording->showRecordingIndicator([] { return true; }));
        runTask(awaitResult(recording->openRecording([] { return true; })), std::chrono::seconds(30));
        return recording;
    }

    // Polls as the session's heartbeat would until the native recorder ended
    // the recording by itself.
    void refreshUntilCompleted(SelectedLocalMonitorRecording& recording) {
        // A refresh that throws ends the wait with that error at once, so a failed recording is
        // not mistaken for one that is merely slow to complete.
        runTask(
            [this, &recording]() -> QCoro::Task<void> {
                while (!recording.completion()) {
                    co_await sleep(timers, std::chrono::milliseconds(100));
                    co_await recording.refresh();
                }
            }(),
            std::chrono::seconds(90));
    }

    Value call(const std::string& method, Value arguments) {
        return runTask(channels.invokeNative(kChannel, method, std::move(arguments)), std::chrono::seconds(30));
    }

    static void wire(LocalAudioPeer& from, LocalAudioPeer& to) {
        QObject::connect(&from, &LocalAudioPeer::published, &to, [&to](const LocalAudioEvent& event) {
            if (const auto* candidate = std::get_if<LocalAudioCandidate>(&event)) {
                to.addCandidate(candidate->candidate, candidate->mid, candidate->mediaLineIndex);
            }
        });
    }

    // Members are built from here down and destroyed in reverse. The timers come first because the
    // adapter, the recorder and the peers are built on them, and the textures stand before the
    // preview that takes them.
    SystemTimerFactory timers;
    std::shared_ptr<WebRtcLocalAudioSdk> sdk =
        std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    PlatformChannels channels;
    WebRtcMonitorRecorder recorder;
    GStreamerRecordingInspection inspection;
    RecordingPreviewTextures textures;
    GStreamerRecordingPreview preview;
    LocalAudioPeer monitor{[] { return true; }, LocalAudioRole::monitor, sdk, timers,
                           {.allowAudioSuspension = true, .allowVideo = true}};
    LocalAudioPeer listener{[] { return true; }, LocalAudioRole::listener, sdk, timers, {.allowVideo = true}};
    TargetHost host;
    std::shared_ptr<FakeRecordingOutput> output;
    QTemporaryDir folder;
};

// Ten seconds of the monitor's sound and picture end at the duration limit;
// ffprobe reads AAC and H.264 of about ten seconds in a file that fits.
TEST(WebRtcMonitorRecorderTest, TenSecondsOfSoundAndPictureEndAtTheDurationLimit) {
    if (!enterWebRtcNamespace()) return;
    const int pipelinesBefore = WebRtcLocalAudioSdk::livePipelines();
    {
        RecorderBed bed({.duration = std::chrono::seconds(10)});
        const std::string path = bed.folder.path().toStdString() + "/video.mp4";
        // Far more than ten seconds should need, as filling it would take 40 Mbit/s, so the
        // duration limit is the one that ends this recording.
        const std::int64_t budget = 50'000'000;
        auto recording = bed.open(path, budget);
        EXPECT_TRUE(recording->owned());
        EXPECT_EQ(bed.recorder.activeRecordings(), 1U);
        // The test does not stop the recording; it polls until the recorder has ended it by
        // itself.
        bed.refreshUntilCompleted(*recording);
        EXPECT_EQ(recording->completion(), LocalMonitorRecordingCompletion::durationLimit);
        // Still needed after a completion: the recording stays owned until it is closed, and the
        // closed file's path is checked after this step.
        runTask(awaitResult(recording->closeRecording()), std::chrono::seconds(30));
        EXPECT_FALSE(recording->owned());
        EXPECT_EQ(recording->closedFile(), path);
        EXPECT_EQ(bed.recorder.activeRecordings(), 0U);
        const auto probe = ffprobe(path);
        ASSERT_TRUE(probe);
        EXPECT_NEAR(probe->durationSeconds, 10.0, 1.0);
        EXPECT_EQ(probe->codecs, (std::vector<std::string>{"aac", "h264"}));
        // Recorded at 30 pictures a second.
        EXPECT_NEAR(probe->videoFrames, 300, 30);
        EXPECT_LE(fileSize(path), budget);
        EXPECT_GT(fileSize(path), 0);
    }
    EXPECT_EQ(WebRtcLocalAudioSdk::livePipelines(), pipelinesBefore);
}

// A small budget ends the recording with byteLimit; the file the muxer
// finished stays within it and reads back whole.
TEST(WebRtcMonitorRecorderTest, ASmallBudgetEndsTheRecordingWithinIt) {
    if (!enterWebRtcNamespace()) return;
    RecorderBed bed({});
    const std::string path = bed.folder.path().toStdString() + "/video.mp4";
    const std::int64_t budget = 1'000'000;
    auto recording = bed.open(path, budget);
    // With default limits and a budget of 1,000,000 bytes, the bytes are expected to run out
    // before the time does.
    bed.refreshUntilCompleted(*recording);
    EXPECT_EQ(recording->completion(), LocalMonitorRecordingCompletion::byteLimit);
    runTask(awaitResult(recording->closeRecording()), std::chrono::seconds(30));
    EXPECT_EQ(recording->closedFile(), path);
    EXPECT_LE(fileSize(path), budget);
    // The lower bound shows that the budget is used and not given up early: the file must be above
    // 500,000 bytes and at most 1,000,000.
    EXPECT_GT(fileSize(path), budget / 2);
    const auto probe = ffprobe(path);
    ASSERT_TRUE(probe);
    EXPECT_GT(probe->durationSeconds, 0.5);
    EXPECT_EQ(probe->codecs, (std::vector<std::string>{"aac", "h264"}));
}

// Decoded pictures that pile up at the encoder past the queue limit end the
// recording with queueLimit: one picture is more than this limit.
TEST(WebRtcMonitorRecorderTest, MediaPilingUpPastTheQueueLimitEndsTheRecording) {
    if (!enterWebRtcNamespace()) return;
    // For scale, a raw 640 by 480 picture in 4:2:0 takes 460,800 bytes, several times this limit,
    // so the recording cannot get far.
    RecorderBed bed({.queueBytes = 100'000});
    const std::string path = bed.folder.path().toStdString() + "/video.mp4";
    auto recording = bed.open(path, 50'000'000);
    bed.refreshUntilCompleted(*recording);
    EXPECT_EQ(recording->completion(), LocalMonitorRecordingCompletion::queueLimit);
    runTask(awaitResult(recording->closeRecording()), std::chrono::seconds(30));
    // Only the completion and the release are checked here; how much of the file was written
    // before the limit struck is left open.
    EXPECT_FALSE(recording->owned());
}

// A sound-only recording stopped by the application: released, finalized,
// no completion, and ffprobe reads AAC alone.
TEST(WebRtcMonitorRecorderTest, AStoppedSoundRecordingIsFinishedWithoutACompletion) {
    if (!enterWebRtcNamespace()) return;
    RecorderBed bed({}, false);
    const std::string path = bed.folder.path().toStdString() + "/audio.m4a";
    auto recording = bed.open(path, 50'000'000, false);
    // Recording for a second of media, as the shell's own state tells.
    const ValueMap binding = recording->binding();
    runTask(
        [&]() -> QCoro::Task<void> {
            for (;;) {
                co_await sleep(bed.timers, std::chrono::milliseconds(100));
                co_await recording->refresh();
                const Value state = co_await bed.channels.invokeNative(kChannel, "recordingState", Value(binding));
                // The duration may be absent or not an integer while no media has been written, so
                // its type is tested before its value. It counts microseconds: 1,000,000 is one
                // second.
                if (state["durationUs"].isInteger() && state["durationUs"].asInteger() > 1'000'000) co_return;
            }
        }(),
        std::chrono::seconds(60));
    runTask(awaitResult(recording->closeRecording()), std::chrono::seconds(30));
    // A completion names a limit that ended the recording, so a stop by the application leaves it
    // empty although the file is whole.
    EXPECT_FALSE(recording->completion());
    EXPECT_EQ(recording->closedFile(), path);
    const auto probe = ffprobe(path);
    ASSERT_TRUE(probe);
    // Slightly below the second waited for, so small differences between the recorder's clock and
    // the container's duration do not fail the test.
    EXPECT_GT(probe->durationSeconds, 0.9);
    EXPECT_EQ(probe->codecs, (std::vector<std::string>{"aac"}));
    // A stop of the same binding again proves the release and holds nothing.
    const Value again = bed.call("recordingStop", Value(binding));
    EXPECT_TRUE(again["released"].isTrue());
    EXPECT_FALSE(again["finalized"].isTrue());
}

// The monitor vanishing mid-recording: the listener's connection goes, the
// recording fails (no closed file), and what was recorded is a closed partial
// that reads back.
TEST(WebRtcMonitorRecorderTest, TheMonitorVanishingLeavesAClosedPartial) {
    if (!enterWebRtcNamespace()) return;
    RecorderBed bed({});
    const std::string path = bed.folder.path().toStdString() + "/video.mp4";
    auto recording = bed.open(path, 50'000'000);
    // Lets the test read the recorder's state directly. The application's recording is not
    // refreshed in this loop, so its first poll comes after the peers have gone.
    const ValueMap binding = recording->binding();
    runTask(
        [&]() -> QCoro::Task<void> {
            for (;;) {
                co_await sleep(bed.timers, std::chrono::milliseconds(100));
                const Value state = co_await bed.channels.invokeNative(kChannel, "recordingState", Value(binding));
                if (state["durationUs"].isInteger() && state["durationUs"].asInteger() > 1'000'000) co_return;
            }
        }(),
        std::chrono::seconds(60));
    // Closing both peers takes away the received tracks, and with them the target that
    // host.provide looks up.
    runTask(awaitResult(bed.monitor.close()));
    runTask(awaitResult(bed.listener.close()));
    // The listener's target is gone: the next poll fails the recording.
    EXPECT_THROW(runTask(recording->refresh()), StateError);
    EXPECT_TRUE(recording->failed());
    // A failed recording must be closed like a finished one: this is what releases ownership and
    // empties the recorder, but it names no closed file.
    runTask(awaitResult(recording->closeRecording()), std::chrono::seconds(30));
    EXPECT_FALSE(recording->owned());
    EXPECT_FALSE(recording->closedFile());
    EXPECT_EQ(bed.recorder.activeRecordings(), 0U);
    // The partial is probed by its path, as the recording itself does not report it. Both streams
    // must read back, so the recorder has to finish the container in spite of the failure.
    const auto probe = ffprobe(path);
    ASSERT_TRUE(probe);
    EXPECT_GT(probe->durationSeconds, 0.9);
    EXPECT_EQ(probe->codecs, (std::vector<std::string>{"aac", "h264"}));
}

// Well formed for a sound recording, but naming a track no peer has. Unchanged, it passes the
// argument checks and is refused for its target, so the cases below can each break something
// earlier.
ValueMap startArguments(const std::string& path) {
    return ValueMap{{"version", 3},      {"recorderId", 7},          {"ulvoxToken", "tokentokentokentokentoke"},
                    {"fileId", "file"},  {"fileBudget", 1000000},    {"path", path},
                    {"peerConnectionId", "pc-none"}, {"receiverId", "pc-none-receiver-0"},
                    {"trackId", "pc-none-track-0"}};
}

// Starts refused before any file is opened carry the binding with
// "released" true, and leave nothing behind.
TEST(WebRtcMonitorRecorderTest, RefusedStartsProveTheFileReleased) {
    // Runs outside the namespace, as no peer is made and the recorder is called without the
    // channel.
    SystemTimerFactory timers;
    WebRtcMonitorRecorder recorder(timers);
    QTemporaryDir folder;
    const std::string path = folder.path().toStdString() + "/audio.m4a";
    struct Case {
        const char* name;
        std::function<void(ValueMap&)> change;
        const char* code;
    };
    // Most cases spoil one argument of a valid start. The budget case takes 2,000,000,001, one
    // past the largest allowed; the last but one switches to version 4 and a video path yet names
    // no video track; the last changes nothing.
    const std::vector<Case> cases = {
        {"no budget", [](ValueMap& a) { a.erase("fileBudget"); }, "invalid-arguments"},
        {"budget 0", [](ValueMap& a) { a.set("fileBudget", 0); }, "invalid-arguments"},
        {"budget past 2,000,000,000", [](ValueMap& a) { a.set("fileBudget", 2'000'000'001LL); }, "invalid-arguments"},
        {"relative path", [](ValueMap& a) { a.set("path", "rec/audio.m4a"); }, "invalid-arguments"},
        {"path climbing out", [&](ValueMap& a) { a.set("path", folder.path().toStdString() + "/../audio.m4a"); },
         "invalid-arguments"},
        {"video file for sound", [&](ValueMap& a) { a.set("path", folder.path().toStdString() + "/video.mp4"); },
         "invalid-arguments"},
        {"unknown version", [](ValueMap& a) { a.set("version", 5); }, "invalid-arguments"},
        {"no receiver", [](ValueMap& a) { a.erase("receiverId"); }, "invalid-arguments"},
        {"video without its track", [&](ValueMap& a) {
             a.set("version", 4);
             a.set("path", folder.path().toStdString() + "/video.mp4");
         }, "invalid-arguments"},
        {"no such received track", [](ValueMap&) {}, "target-unavailable"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh copy per case, so that one case's change does not carry over into the next.
        ValueMap arguments = startArguments(path);
        test.change(arguments);
        try {
            runTask(recorder.handle("recordingStart", Value(arguments)));
            ADD_FAILURE() << "started";
        } catch (const PlatformException& refusal) {
            EXPECT_EQ(refusal.code(), test.code);
            // The refusal itself must prove the release and repeat the token and recorder id, so
            // the caller can match it to its start without asking again.
            EXPECT_TRUE(refusal.details()["released"].isTrue());
            EXPECT_EQ(refusal.details()["ulvoxToken"], Value("tokentokentokentokentoke"));
            EXPECT_EQ(refusal.details()["recorderId"], Value(7));
        }
        EXPECT_EQ(recorder.activeRecordings(), 0U);
        // No file may exist, not even an empty one, which would give 0.
        EXPECT_EQ(fileSize(path), -1);
    }
    // The answers are the versions a start carries: 3 for sound alone and 4 with video, as in the
    // arguments above.
    EXPECT_EQ(runTask(recorder.handle("recordingCapabilities", Value())), Value(3));
    EXPECT_EQ(runTask(recorder.handle("recordingVideoCapabilities", Value())), Value(4));
    // Asking the state of a recording that was never started is an error, whereas stopping it is
    // answered as released and not finalized. A caller can therefore send a stop without knowing
    // whether its start took hold.
    EXPECT_THROW(runTask(recorder.handle("recordingState", Value(startArguments(path)))), PlatformException);
    const Value stopped = runTask(recorder.handle("recordingStop", Value(startArguments(path))));
    EXPECT_TRUE(stopped["released"].isTrue());
    EXPECT_FALSE(stopped["finalized"].isTrue());
}

}  // namespace
}  // namespace ulvox::test

// The listener's recording session end to end: real peers in a namespace
// with only lo, the shell's recorder and inspection on the monitor
// recordings channel, and the real recording store (history database and
// recording folders). A recording the native side ends at its limit becomes
// a ready entry the shell's inspection measured; the monitor vanishing
// mid-recording leaves a closed partial that can be kept.
#include <gtest/gtest.h>

#include <filesystem>

#include <QCoreApplication>
#include <QProcess>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/monitor/monitor_recording_session.h"
#include "ulvoxen_app/monitor/recordings/local_recording_indication.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_preview.h"
#include "ulvoxen_app/platform/monitor_recordings/monitor_recordings_shell.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"
#include "ulvoxen_app/platform/webrtc/webrtc_monitor_recorder.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox::monitor_recording_session_webrtc_cases {
namespace {

namespace fs = std::filesystem;
using namespace ulvox::test;

// The codecs ffprobe reads in a file, in stream order.
std::vector<std::string> codecsOf(const fs::path& file) {
    // Blocks until ffprobe ends. The csv writer without a section name prints one bare codec name
    // per line, so the output needs no further parsing.
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=codec_name"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
                   QString::fromStdString(file.string())});
    // A missing ffprobe, a minute's timeout and a file it cannot read all give an empty list,
    // which then fails the callers' comparison with the expected codecs.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) return {};
    std::vector<std::string> codecs;
    // The output ends in a newline, so the split yields an empty last piece. "aac\nh264\n" gives
    // three pieces and two codecs.
    for (const auto& line : process.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty()) codecs.push_back(line.trimmed().toStdString());
    }
    return codecs;
}

// Stands in for the application around the session. Every permission is granted, while the
// recording targets come from the real listener peer, so a peer that closes is seen through
// recordingTarget. It only borrows the peer, which must outlive it.
class ListenerHost final : public MonitorRecordingSessionHost {
public:
    explicit ListenerHost(LocalAudioPeer& listener) : m_listener(listener) {}
    bool foreground() override { return true; }
    bool permitted() override { return true; }
    bool videoPermitted() override { return true; }
    std::shared_ptr<LocalRecordingIndication> indication() override { return m_mark; }
    std::shared_ptr<LocalAudioRecordingTarget> recordingTarget(MonitorRecordingKind kind) override {
        return kind == MonitorRecordingKind::audioVideo ? m_listener.videoRecordingTarget()
                                                        : m_listener.recordingTarget();
    }
    // Grants the request at once without sending anything to the monitor, so these cases exercise
    // the capture and not the asking.
    SharedResult<bool> requestRecording(const std::string&, MonitorRecordingKind, Check) override {
        return SharedResult<bool>::completed(true);
    }
    void releaseRecording(const std::string&) override {}
    QCoro::Task<void> showIndicator(const std::string& token, MonitorRecordingKind kind, Check) override {
        m_mark = std::make_shared<LocalRecordingIndication>("SessionSessionSessionSes", "me", token, kind,
                                                            [] { return true; });
        co_return;
    }
    QCoro::Task<void> hideIndicator(const std::string&) override {
        // indication() hands out shared pointers, so the mark is retired before this reference is
        // dropped. Whoever still holds it then sees an ended mark. Hiding twice does nothing.
        if (m_mark) m_mark->retire();
        m_mark = nullptr;
        co_return;
    }

private:
    LocalAudioPeer& m_listener;
    std::shared_ptr<LocalRecordingIndication> m_mark;
};

// Both ends of one call in one process, with the listener's recorder, store and session on top.
// The constructor returns only once the listener has a video target to record. Members are
// declared in the order they depend on each other, so those that borrow come after what they
// borrow.
class SessionBed {
public:
    explicit SessionBed(WebRtcRecordingLimits limits) : recorder(timers, limits), preview(textures) {
        // Puts the native side on the channels first. The inspector and the session built below
        // are given the same channels and reach the recorder and the inspection through them.
        installMonitorRecordingsShell(channels, inspection, preview, recorder);
        database = openHistory((folder.path() / "history.db").string());
        NativeMonitorRecordingFiles::Options files;
        // The path is worked out once and kept by value in the closure, so the coroutine refers
        // neither to the bed nor to a temporary string.
        files.root = [root = support().string()]() -> QCoro::Task<std::string> { co_return root; };
        // The catalog draws its ids from nextId through this, so the store may not outlive the
        // bed. The clock is a constant, so timestamps do not depend on when the test runs.
        store = std::make_unique<MonitorRecordingStore>(
            std::make_unique<MonitorRecordingCatalog>("me", [] { return true; }, *database,
                                                      [this] { return nextId(); }),
            [] { return true; },
            std::make_unique<NativeMonitorRecordingFiles>("me", [] { return true; }, std::move(files)), guards,
            std::make_unique<SelectedMonitorRecordingInspector>([] { return true; }, channels),
            [] { return ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000)); });
        session = std::make_unique<MonitorRecordingSession>(*store, guards, "monitor", host, channels, timers);
        // Candidates are forwarded both ways before the offer is made, because a signal emitted
        // with no connection is lost.
        wire(monitor, listener);
        wire(listener, monitor);
        // The monitor offers, the listener answers and the monitor accepts the answer. Each step
        // needs the result of the one before, so they run strictly in turn.
        const auto offer = runTask(awaitResult(monitor.startLocalMonitor(true)), std::chrono::seconds(30));
        const auto answer = runTask(awaitResult(listener.acceptMonitorOffer(offer)), std::chrono::seconds(30));
        runTask(awaitResult(monitor.acceptListenerAnswer(answer)), std::chrono::seconds(30));
        // An accepted answer does not yet mean that media has arrived, so this polls every 50 ms
        // until the target exists. The closure is a temporary that lives to the end of this
        // statement, long enough for the coroutine because runTask waits for it here.
        runTask(
            [this]() -> QCoro::Task<void> {
                while (!listener.videoRecordingTarget()) co_await sleep(timers, std::chrono::milliseconds(50));
            }(),
            std::chrono::seconds(40));
    }

    // Takes things down from the top: the session uses the store, the store uses the guards and
    // the database, and the host still refers to the listener. Closing a lower layer first would
    // leave an upper one working on something closed.
    ~SessionBed() {
        runTask(session->onClose(), std::chrono::seconds(30));
        session.reset();
        if (!store->isClosed()) runTask(store->onClose());
        store.reset();
        runTask(guards.close());
        runTask(database->closeAndWait());
        runTask(awaitResult(monitor.close()));
        runTask(awaitResult(listener.close()));
        // No event loop runs after this point, so objects waiting on deleteLater are destroyed
        // now, while the members they may refer to still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    fs::path support() const { return folder.path() / "support"; }
    // The recording files below the account's folder.
    std::vector<fs::path> recordingFiles() const {
        std::vector<fs::path> found;
        const auto account = support() / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("me");
        // directory_iterator throws on a missing folder, and the account's folder may not exist
        // before the first recording.
        if (!fs::exists(account)) return found;
        for (const auto& entry : fs::directory_iterator(account)) {
            // A folder counts as soon as it holds a video.mp4, finished or not, which lets a test
            // watch the file grow during a recording.
            if (entry.is_directory() && fs::exists(entry.path() / "video.mp4")) found.push_back(entry.path() / "video.mp4");
        }
        return found;
    }
    std::int64_t rowCount() {
        auto statement = database->database().prepare(
            "SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'monitor_recordings_v1:%'");
        // COUNT yields one row even when nothing matches, so a single step is enough and an empty
        // catalog reads as 0.
        statement.step();
        return statement.integer(0);
    }
    std::string nextId() {
        // Counts up from 1 and pads to six digits, so the ids have equal length and differ: the
        // first ends in 000001, the twelfth in 000012. The padding holds up to 999999.
        std::string digits = std::to_string(++ids);
        digits.insert(0, 6 - digits.size(), '0');
        return "AAAAAAAAAAAAAAAAAA" + digits;
    }
    static void wire(LocalAudioPeer& from, LocalAudioPeer& to) {
        // The receiver is also the connection's context, so the connection goes when it is
        // destroyed and the captured reference is not used afterwards. Events other than
        // candidates are ignored.
        QObject::connect(&from, &LocalAudioPeer::published, &to, [&to](const LocalAudioEvent& event) {
            if (const auto* candidate = std::get_if<LocalAudioCandidate>(&event)) {
                to.addCandidate(candidate->candidate, candidate->mid, candidate->mediaLineIndex);
            }
        });
    }

    SystemTimerFactory timers;
    std::shared_ptr<WebRtcLocalAudioSdk> sdk =
        std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
    PlatformChannels channels;
    WebRtcMonitorRecorder recorder;
    GStreamerRecordingInspection inspection;
    RecordingPreviewTextures textures;
    GStreamerRecordingPreview preview;
    TemporaryFolder folder;
    std::unique_ptr<DatabaseService> database;
    MessageHistoryGuards guards;
    std::unique_ptr<MonitorRecordingStore> store;
    int ids = 0;
    // Both peers share the one sdk and the timers, which are therefore declared above them.
    LocalAudioPeer monitor{[] { return true; }, LocalAudioRole::monitor, sdk, timers,
                           {.allowAudioSuspension = true, .allowVideo = true}};
    LocalAudioPeer listener{[] { return true; }, LocalAudioRole::listener, sdk, timers, {.allowVideo = true}};
    ListenerHost host{listener};
    std::unique_ptr<MonitorRecordingSession> session;
};

// The native side ends the recording at its duration limit; the session's
// next heartbeat stops it and the store makes a ready entry of the measured
// file.
TEST(WebRtcMonitorRecordingSessionTest, ARecordingEndedAtTheDurationLimitBecomesAReadyEntry) {
    if (!enterWebRtcNamespace()) return;
    SessionBed bed({.duration = std::chrono::seconds(3)});
    ASSERT_TRUE(runTask(awaitResult(bed.session->startLocally(MonitorRecordingKind::audioVideo)),
                        std::chrono::seconds(30)));
    // refresh is the session's heartbeat, called by hand here. The attempt disappears only after a
    // heartbeat has noticed the ended capture, so waiting without refreshing would not do.
    runTask(
        [&]() -> QCoro::Task<void> {
            while (bed.session->hasAttempt()) {
                co_await sleep(bed.timers, std::chrono::milliseconds(100));
                co_await bed.session->refresh();
            }
        }(),
        std::chrono::seconds(60));
    // A vanished attempt alone does not show success, so the error and the finished entry are
    // checked before the entry is read.
    EXPECT_FALSE(bed.session->lastError());
    ASSERT_TRUE(bed.session->finished());
    const MonitorRecording& finished = *bed.session->finished();
    EXPECT_EQ(finished.state(), MonitorRecordingState::ready);
    EXPECT_EQ(finished.kind(), MonitorRecordingKind::audioVideo);
    EXPECT_EQ(bed.session->completion(), LocalMonitorRecordingCompletion::durationLimit);
    ASSERT_TRUE(finished.durationMs());
    // The file may run from 2.6 to 3.4 seconds, since the limit need not fall exactly on a frame.
    EXPECT_NEAR(static_cast<double>(*finished.durationMs()), 3000.0, 400.0);
    ASSERT_TRUE(finished.bytes() && finished.reservedBytes());
    EXPECT_LE(*finished.bytes(), *finished.reservedBytes());
    const auto files = bed.recordingFiles();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(codecsOf(files.front()), (std::vector<std::string>{"aac", "h264"}));
    EXPECT_EQ(bed.rowCount(), 1);
    // Keeping changes the entry's state, so the next line asks the session for it again.
    runTask(awaitResult(bed.session->keepCompleted()));
    EXPECT_EQ(bed.session->finished()->state(), MonitorRecordingState::retained);
}

// The monitor goes away while the listener records: the next heartbeat finds
// the target gone and closes the capture; the stop then reports no whole
// recording, and the file the muxer finished is a closed partial the user
// can keep.
TEST(WebRtcMonitorRecordingSessionTest, TheMonitorVanishingLeavesAClosedPartialThatCanBeKept) {
    if (!enterWebRtcNamespace()) return;
    SessionBed bed({});
    ASSERT_TRUE(runTask(awaitResult(bed.session->startLocally(MonitorRecordingKind::audioVideo)),
                        std::chrono::seconds(30)));
    // Until the muxer wrote a good part of a second of media.
    runTask(
        [&]() -> QCoro::Task<void> {
            // There is no way out of the loop but the file's growth. If nothing is written, the
            // 60-second bound on the task ends the wait.
            for (;;) {
                co_await sleep(bed.timers, std::chrono::milliseconds(100));
                co_await bed.session->refresh();
                const auto files = bed.recordingFiles();
                if (files.size() == 1 && fs::file_size(files.front()) > 150'000) co_return;
            }
        }(),
        std::chrono::seconds(60));
    runTask(awaitResult(bed.monitor.close()));
    runTask(awaitResult(bed.listener.close()));
    // The heartbeat finds the attempt no longer current and closes the
    // capture, which has the shell finish the file and let go of it.
    runTask(bed.session->refresh(), std::chrono::seconds(30));
    // The capture's resources are gone, but the attempt itself remains until the user decides
    // about the partial.
    EXPECT_FALSE(bed.session->ownsResources());
    EXPECT_EQ(bed.recorder.activeRecordings(), 0U);
    // The failed stop must not discard the attempt, because the checks below still keep its file.
    expectTaskError<StateError>(awaitResult(bed.session->stopLocally()),
                                "Recording output was not successfully closed");
    EXPECT_FALSE(bed.session->finished());
    ASSERT_TRUE(bed.session->canKeepInterrupted());
    runTask(awaitResult(bed.session->keepInterruptedLocally()), std::chrono::seconds(30));
    EXPECT_FALSE(bed.session->hasAttempt());
    // Keeping adds one row for the file already there, and no second recording folder appears
    // beside it.
    EXPECT_EQ(bed.rowCount(), 1);
    const auto files = bed.recordingFiles();
    ASSERT_EQ(files.size(), 1U);
    // ffprobe cannot read an MP4 whose index was never written, so finding both streams shows that
    // the muxer finished the file.
    EXPECT_EQ(codecsOf(files.front()), (std::vector<std::string>{"aac", "h264"}));
}

}  // namespace
}  // namespace ulvox::monitor_recording_session_webrtc_cases

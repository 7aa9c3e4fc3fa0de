// The shell's preview player over GStreamer on recordings the real store
// kept and lends (its catalogue, its folders, its lock, inspected by the
// shell's own inspection): the application's preview output shows the test
// pattern through the registered QVideoSink, the controls reach the
// playbin, the stop closes the file and the loan; and every loan or file
// that does not match is refused before the file is opened, proving it
// released.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QVideoFrame>
#include <QVideoSink>
#include <gst/gst.h>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/selected_recording_preview_output.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_preview.h"
#include "ulvoxen_app/platform/monitor_recordings/monitor_recordings_shell.h"
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"

namespace ulvox {
namespace gst_preview {
namespace {

namespace fs = std::filesystem;
using test::runTask;

// Runs a gst-launch description until it ends, blocking without a time limit. The wait for EOS
// matters for the MP4 files made here: mp4mux writes the index only when its inputs have ended, so
// a pipeline stopped sooner leaves a file that cannot be read.
void make(const std::string& line) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // Read from the message before it is released, but asserted only on the last line, so that the
    // bus and the pipeline are released after a failed run too.
    const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    // GStreamer needs an element back in the NULL state before its last reference goes; this also
    // makes filesink close the file that the tests then copy.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    ASSERT_TRUE(ended) << line;
}

// Channels run from 0 to 255; -1 in all three marks a frame that could not be mapped.
struct Rgb {
    int r, g, b;
};

// Reads one pixel of a frame with four bytes to a pixel, red first. The row offset uses the
// frame's own stride, since rows can be padded: with a stride of 1280, pixel (68, 40) starts at 40
// * 1280 + 68 * 4 = 51472. A failed map gives -1, which counts as dark and so fails the check of
// the white bar.
Rgb pixel(const QVideoFrame& shown, int x, int y) {
    // Mapping is not const, so it is done on a second handle to the same frame.
    QVideoFrame frame = shown;
    if (!frame.map(QVideoFrame::ReadOnly)) return {-1, -1, -1};
    const uchar* at = frame.bits(0) + y * frame.bytesPerLine(0) + x * 4;
    const Rgb rgb{at[0], at[1], at[2]};
    frame.unmap();
    return rgb;
}

// Gives each test one finished video recording with sound and an open read of it. The store, its
// inspector and the application's output meet the native side through m_channels, while tests that
// need the raw replies talk to m_preview directly. Members are destroyed in reverse order, so the
// preview goes before the textures it was given, and the temporary folder goes last.
class GStreamerPreviewTest : public ::testing::Test {
protected:
    // The order counts: the shell's handlers are on the channels before the store is built,
    // because the store's inspector is given those same channels. Then the recording is made,
    // completed and opened.
    void SetUp() override {
        m_database = test::openHistory((m_folder.path() / "history.db").string());
        GStreamerRecordingPreview::Options options;
        // Keeps the clock without a sound server.
        options.audioSink = "fakesink sync=true";
        m_preview = std::make_unique<GStreamerRecordingPreview>(m_textures, options);
        installMonitorRecordingsShell(m_channels, m_inspection, *m_preview);
        NativeMonitorRecordingFiles::Options files;
        // The folder is worked out once and kept inside the closure, so the coroutine does not
        // depend on a local of SetUp.
        files.root = [root = (m_folder.path() / "support").string()]() -> QCoro::Task<std::string> { co_return root; };
        m_store = std::make_unique<MonitorRecordingStore>(
            std::make_unique<MonitorRecordingCatalog>("me", [] { return true; }, *m_database,
                                                      [this] { return nextId(); }),
            [] { return true; },
            std::make_unique<NativeMonitorRecordingFiles>("me", [] { return true; }, std::move(files)), m_guards,
            std::make_unique<SelectedMonitorRecordingInspector>([] { return true; }, m_channels),
            [] { return ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000)); });
        // SMPTE bars, 320x240 at 30 frames a second for one second, with
        // a second of AAC sound.
        const fs::path made = m_folder.path() / "made.mp4";
        // Thirty pictures at 30 a second last exactly one second, but the sound is 47 * 1024 =
        // 48128 samples at 48000 a second, about 1.003 seconds. The tests therefore compare with
        // the recorded duration and never with a fixed 1000 ms.
        make("videotestsrc pattern=smpte num-buffers=30 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
             "videoconvert ! openh264enc ! h264parse ! mux. audiotestsrc num-buffers=47 samplesperbuffer=1024 ! "
             "audio/x-raw,rate=48000,channels=1 ! audioconvert ! voaacenc ! mux. mp4mux name=mux ! filesink location=" +
             made.string());
        // The native recorder's part: it writes the reserved file and stops.
        auto lease = runTask(m_store->prepare(MonitorRecordingKind::audioVideo, "monitor", {}));
        auto output = lease->output();
        // No recorder is running here, so the stop has nothing to wait for and confirms the close
        // at once. The closure holds its own copy of output.
        lease->bindNativeStop([output]() -> QCoro::Task<void> {
            output->confirmNativeClosed();
            co_return;
        });
        // copy_file without options throws if the target exists, so the claimed path must still be
        // free. The copy has to be finished before complete is called on the lease.
        fs::copy_file(made, output->claimNativeOutput());
        m_recording = runTask(m_store->complete(lease));
        m_read = runTask(m_store->openRead(*m_recording, [] () -> QCoro::Task<void> { co_return; }));
    }
    // Closes users before what they use: the output, then the read, the store, the guards and at
    // last the database. The null checks are needed because some tests dispose the output or reset
    // the read themselves.
    void TearDown() override {
        if (m_output) runTask(m_output->dispose());
        m_output.reset();
        if (m_read) runTask(m_read->close());
        m_read.reset();
        if (m_store && !m_store->isClosed()) runTask(m_store->onClose());
        m_store.reset();
        runTask(m_guards.close());
        runTask(m_database->closeAndWait());
    }

    // A fixed prefix and a six-digit counter that starts at 000001, so ids have one length and do
    // not repeat within a test.
    std::string nextId() {
        char id[32];
        std::snprintf(id, sizeof id, "AAAAAAAAAAAAAAAAAA%06d", ++m_ids);
        return id;
    }

    // The fields that name one player on one recording. Control calls send just these, and each
    // release proof is checked against them. It reads m_recording, so it works only after SetUp
    // has completed the recording.
    ValueMap binding() const {
        return {{"version", 2}, {"kind", "audioVideo"}, {"playerToken", "PLAYERTOKENPLAYERTOKEN01"},
                {"fileId", m_recording->id()}};
    }
    // What the application's preview output sends to open the read's file.
    ValueMap openArguments(const std::shared_ptr<MonitorRecordingReadLease>& lease) const {
        ValueMap arguments = binding();
        // Kept in a named local so that the map outlives the loop; a temporary here could be gone
        // before the first step.
        const Value fields = lease->nativeFields();
        for (const auto& [key, value] : fields.asMap()) arguments.set(key, value);
        arguments.set("path", m_read->file());
        // Length, digest and duration are optional on a recording and are read here unchecked, so
        // the recording must be a completed one.
        arguments.set("bytes", *m_recording->bytes());
        arguments.set("sha256", *m_recording->sha256());
        arguments.set("durationMs", *m_recording->durationMs());
        return arguments;
    }
    // Calls the preview's handler without the channels, so a test sees the raw reply, and a
    // PlatformException with its code and details reaches the test as thrown.
    Value call(const char* suffix, ValueMap arguments) {
        return runTask(m_preview->handle(std::string("ulvoxApple") + suffix, Value(std::move(arguments))));
    }

    test::TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_database;
    MessageHistoryGuards m_guards;
    std::unique_ptr<MonitorRecordingStore> m_store;
    int m_ids = 0;
    PlatformChannels m_channels;
    GStreamerRecordingInspection m_inspection;
    RecordingPreviewTextures m_textures;
    std::unique_ptr<GStreamerRecordingPreview> m_preview;
    VirtualTimerFactory m_timers;
    std::optional<MonitorRecording> m_recording;
    std::shared_ptr<MonitorRecordingRead> m_read;
    // A member and not a local, so that TearDown still disposes the output when an ASSERT leaves
    // the test early.
    std::unique_ptr<SelectedRecordingPreviewOutput> m_output;
};

// Takes the application's whole route: the output sends over the channels, the shell's handler
// opens the player, and the picture arrives at the sink registered under the texture id in the
// image.
TEST_F(GStreamerPreviewTest, TheApplicationsPreviewShowsTheTestPatternThroughTheTexture) {
    ASSERT_TRUE(m_recording->durationMs());
    m_output = std::make_unique<SelectedRecordingPreviewOutput>(m_channels, m_timers);
    const auto duration = runTask(m_output->setRecording(m_read));
    ASSERT_TRUE(duration);
    EXPECT_EQ(coveringMilliseconds(duration->count()), *m_recording->durationMs());
    const auto image = m_output->image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    QVideoSink* sink = m_textures.sink(image->textureId);
    ASSERT_NE(sink, nullptr);
    // Nothing has been played yet, so opening alone must already have put a picture on the sink.
    const QVideoFrame frame = sink->videoFrame();
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.size(), QSize(320, 240));
    // The first three of the seven bars: grey-white, yellow, cyan.
    struct Bar {
        const char* name;
        int x;
        bool r, g, b;
    };
    // Seven bars across 320 pixels are about 45.7 pixels each, so x = 20, 68 and 114 fall well
    // inside bars one to three, away from blurred edges. Row 40 lies in the upper part of the
    // pattern, where these bars are.
    for (const Bar& bar : {Bar{"white", 20, true, true, true}, Bar{"yellow", 68, true, true, false},
                           Bar{"cyan", 114, false, true, true}}) {
        SCOPED_TRACE(bar.name);
        const Rgb rgb = pixel(frame, bar.x, 40);
        // Encoding and colour conversion shift the exact values, so each channel is only judged
        // bright or dark around the middle of its range.
        EXPECT_EQ(rgb.r > 128, bar.r) << rgb.r;
        EXPECT_EQ(rgb.g > 128, bar.g) << rgb.g;
        EXPECT_EQ(rgb.b > 128, bar.b) << rgb.b;
    }

    // The controls reach the player; a seek settles where it was asked.
    runTask(m_output->play());
    runTask(m_output->pause());
    runTask(m_output->seek(std::chrono::milliseconds(500)));
    // Pausing and seeking keep the one player open; only the dispose below may bring the count to
    // zero.
    EXPECT_EQ(m_preview->openPlayers(), 1u);

    runTask(m_output->dispose());
    EXPECT_EQ(m_preview->openPlayers(), 0u);
    EXPECT_EQ(m_textures.sink(image->textureId), nullptr);
    EXPECT_EQ(m_textures.size(), 0u);
    // The loan was proved closed: the read closes.
    runTask(m_read->close());
    // Cleared so that TearDown does not close the same read again.
    m_read.reset();
}

// Plays the part of the application's output by hand: it claims the loan, sends each call itself
// and confirms the close only once the stop has given its proof.
TEST_F(GStreamerPreviewTest, PlayingToTheEndCompletesAtTheDurationAndPlaysAgainFromTheStart) {
    const auto lease = m_read->claimNativeRead();
    const Value opened = call("PreviewOpen", openArguments(lease));
    EXPECT_FALSE(opened.asMap().get("released").asBool());
    EXPECT_TRUE(opened.asMap().get("imageReady").asBool());
    const std::int64_t durationUs = opened.asMap().get("durationUs").asInteger();
    // Starts 100 ms before the end so the test need not play the whole recording: a duration of
    // 1000000 gives a position of 900000.
    call("PreviewSeek", [&] {
        ValueMap seek = binding();
        seek.set("positionUs", durationUs - 100'000);
        return seek;
    }());
    Value state = call("PreviewPlay", binding());
    EXPECT_TRUE(state.asMap().get("playing").asBool());
    // The application polls until the player reports its end.
    while (!state.asMap().get("completed").asBool()) {
        // Lets queued Qt events run between two polls. The 20 is an upper limit in milliseconds;
        // the call returns sooner when nothing is pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        state = call("PreviewState", binding());
        // The loop has no limit of its own, so a player that reports failure must end the test
        // here.
        ASSERT_FALSE(state.asMap().get("failed").asBool());
    }
    EXPECT_FALSE(state.asMap().get("playing").asBool());
    // At the end the position must equal the duration exactly, not the time of the last picture.
    EXPECT_EQ(state.asMap().get("positionUs").asInteger(), durationUs);
    // The reader of the application accepts every state it gave.
    EXPECT_NO_THROW(readPreviewState(state, binding(), *m_recording));
    // A play after the end must clear the completed state and go back, which shows as a position
    // below the duration.
    state = call("PreviewPlay", binding());
    EXPECT_FALSE(state.asMap().get("completed").asBool());
    EXPECT_LT(state.asMap().get("positionUs").asInteger(), durationUs);
    EXPECT_TRUE(isNativeReleaseProof(call("PreviewStop", binding()), binding()));
    lease->confirmNativeClosed();
}

// Each case changes one field of a request that is otherwise accepted, so the refusal can come
// from that field alone. Wrong paths and loan fields give loan-refused; a length, digest or
// duration that differs from the file gives preview-refused. The good request is opened at the end
// to show that the earlier refusals left nothing behind.
TEST_F(GStreamerPreviewTest, ALoanOrFileThatDoesNotMatchIsRefusedBeforeTheFileIsOpened) {
    const auto lease = m_read->claimNativeRead();
    const ValueMap good = openArguments(lease);
    // A valid, open descriptor, so that its case fails for pointing to a different file and not
    // for being closed.
    const int otherFile = ::open((m_folder.path() / "history.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(otherFile, 0);
    // Two steps up from the file lead to the folder that holds the recordings' folders; the new
    // name is a sibling of the real one.
    const std::string otherDirectory = fs::path(m_read->file()).parent_path().parent_path() / "BBBBBBBBBBBBBBBBBBBBBBBB";
    struct Case {
        const char* name;
        const char* key;
        Value value;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"another file name", "path", Value(fs::path(m_read->file()).replace_filename("audio.m4a").string()),
         "loan-refused"},
        {"another recording's folder", "path", Value(otherDirectory + "/video.mp4"), "loan-refused"},
        {"a path climbing out", "path", Value(fs::path(m_read->file()).parent_path().string() + "/../video.mp4"),
         "loan-refused"},
        {"another account", "fileAccount", Value(std::string(64, 'a')), "loan-refused"},
        {"another binding", "fileBinding", Value(std::string(64, 'b')), "loan-refused"},
        {"a descriptor of another file", "fileLock", Value(static_cast<std::int64_t>(otherFile)), "loan-refused"},
        {"a closed descriptor", "fileLock", Value(std::int64_t{100'000}), "loan-refused"},
        {"a budget below the file", "fileBudget", Value(std::int64_t{100}), "loan-refused"},
        {"another length", "bytes", Value(*m_recording->bytes() + 1), "preview-refused"},
        {"another digest", "sha256", Value(std::string(64, 'c')), "preview-refused"},
        {"another duration", "durationMs", Value(*m_recording->durationMs() + 1), "preview-refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each round, so that an altered field does not carry over into the next
        // case.
        ValueMap arguments = good;
        arguments.set(c.key, c.value);
        try {
            call("PreviewOpen", arguments);
            ADD_FAILURE() << "opened";
        } catch (const PlatformException& refusal) {
            EXPECT_EQ(refusal.code(), c.code) << refusal.what();
            // A refusal must carry the release proof in its details, since the caller has no other
            // reply from which to learn that the file is free.
            EXPECT_TRUE(isNativeReleaseProof(refusal.details(), binding()));
        }
        EXPECT_EQ(m_preview->openPlayers(), 0u);
        EXPECT_EQ(m_textures.size(), 0u);
    }
    ::close(otherFile);
    // The matching loan opens; calls of a player not open prove the release.
    call("PreviewOpen", good);
    // The same player token cannot be opened twice. The stop that follows still finds the first
    // player, so the refused call must not have disturbed it.
    EXPECT_THROW(call("PreviewOpen", good), PlatformException);
    EXPECT_TRUE(isNativeReleaseProof(call("PreviewStop", binding()), binding()));
    try {
        call("PreviewState", binding());
        ADD_FAILURE() << "answered";
    } catch (const PlatformException& refusal) {
        EXPECT_TRUE(isNativeReleaseProof(refusal.details(), binding()));
    }
    EXPECT_EQ(runTask(m_preview->handle("ulvoxApplePreviewCapabilities", Value())), Value(3));

    // Players are bounded: one past the limit is refused with the file
    // released, and a stop makes room again.
    GStreamerRecordingPreview::Options one;
    one.audioSink = "fakesink sync=true";
    one.maxPlayers = 1;
    // A separate preview with room for one player. It shares the textures but is not installed on
    // the channels, so it is called directly.
    GStreamerRecordingPreview single(m_textures, one);
    ValueMap second = good;
    // Only the token differs from the good request, so the limit is the one reason left to refuse
    // it; the same request opens once the first player has stopped.
    second.set("playerToken", "PLAYERTOKENPLAYERTOKEN03");
    ValueMap secondBinding = binding();
    secondBinding.set("playerToken", "PLAYERTOKENPLAYERTOKEN03");
    runTask(single.handle("ulvoxApplePreviewOpen", Value(good)));
    try {
        runTask(single.handle("ulvoxApplePreviewOpen", Value(second)));
        ADD_FAILURE() << "opened past the limit";
    } catch (const PlatformException& refusal) {
        EXPECT_EQ(refusal.code(), "preview-busy");
        EXPECT_TRUE(isNativeReleaseProof(refusal.details(), secondBinding));
    }
    runTask(single.handle("ulvoxApplePreviewStop", Value(binding())));
    runTask(single.handle("ulvoxApplePreviewOpen", Value(second)));
    runTask(single.handle("ulvoxApplePreviewStop", Value(secondBinding)));
    EXPECT_EQ(single.openPlayers(), 0u);
    // One loan served all the opens above, so it is confirmed closed once, after the last player
    // has stopped.
    lease->confirmNativeClosed();
}

// Sends the same loan fields to the inspection, whose requests are named by a request token and a
// recording kind in place of a player token. Both the answer and the refusal must prove the
// release.
TEST_F(GStreamerPreviewTest, AnInspectionWithALoanOpensOnlyTheFileItMatches) {
    const auto lease = m_read->claimNativeRead();
    const ValueMap binding{{"version", 2}, {"requestToken", "TOKENTOKENTOKENTOKENTOKE"}, {"fileId", m_recording->id()},
                           {"recordingKind", "audioVideo"}};
    ValueMap arguments = binding;
    const Value fields = lease->nativeFields();
    for (const auto& [key, value] : fields.asMap()) arguments.set(key, value);
    arguments.set("path", m_read->file());
    const Value answer = runTask(m_inspection.handle("ulvoxAppleInspectMedia", Value(arguments)));
    EXPECT_TRUE(isNativeReleaseProof(answer, binding));
    // The 30 buffers that videotestsrc was told to make in SetUp.
    EXPECT_EQ(answer.asMap().get("videoFrames").asInteger(), 30);
    // The rest of the request stays as it was just accepted, so the binding alone causes the
    // refusal.
    arguments.set("fileBinding", std::string(64, 'b'));
    try {
        runTask(m_inspection.handle("ulvoxAppleInspectMedia", Value(arguments)));
        ADD_FAILURE() << "inspected";
    } catch (const PlatformException& refusal) {
        EXPECT_EQ(refusal.code(), "loan-refused");
        EXPECT_TRUE(isNativeReleaseProof(refusal.details(), binding));
    }
    lease->confirmNativeClosed();
}

// Repeats the steps of SetUp for a recording with sound only, and checks that no texture is made
// or reported for it.
TEST_F(GStreamerPreviewTest, AnAudioRecordingPlaysWithoutAPicture) {
    // One recording use at a time: the video's read goes first.
    runTask(m_read->close());
    m_read.reset();
    const fs::path made = m_folder.path() / "made.m4a";
    make("audiotestsrc num-buffers=47 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! audioconvert ! "
         "voaacenc ! mp4mux ! filesink location=" + made.string());
    auto lease = runTask(m_store->prepare(MonitorRecordingKind::audio, "monitor", {}));
    auto output = lease->output();
    lease->bindNativeStop([output]() -> QCoro::Task<void> {
        output->confirmNativeClosed();
        co_return;
    });
    fs::copy_file(made, output->claimNativeOutput());
    const MonitorRecording audio = runTask(m_store->complete(lease));
    auto read = runTask(m_store->openRead(audio, []() -> QCoro::Task<void> { co_return; }));
    const auto loan = read->claimNativeRead();
    // Unlike the video's binding, this one has version 1 and no kind field.
    const ValueMap binding{{"version", 1}, {"playerToken", "PLAYERTOKENPLAYERTOKEN02"}, {"fileId", audio.id()}};
    // Filled in by hand because openArguments reads m_read and m_recording, which belong to the
    // video.
    ValueMap arguments = binding;
    const Value fields = loan->nativeFields();
    for (const auto& [key, value] : fields.asMap()) arguments.set(key, value);
    arguments.set("path", read->file());
    arguments.set("bytes", *audio.bytes());
    arguments.set("sha256", *audio.sha256());
    arguments.set("durationMs", *audio.durationMs());
    const Value opened = call("PreviewOpen", arguments);
    EXPECT_NO_THROW(readPreviewState(opened, binding, audio));
    // The key must be missing altogether, not present with a null value.
    EXPECT_FALSE(opened.asMap().contains("textureId"));
    EXPECT_EQ(m_textures.size(), 0u);
    EXPECT_TRUE(call("PreviewPlay", binding).asMap().get("playing").asBool());
    EXPECT_FALSE(call("PreviewPause", binding).asMap().get("playing").asBool());
    EXPECT_TRUE(isNativeReleaseProof(call("PreviewStop", binding), binding));
    loan->confirmNativeClosed();
    // TearDown knows only m_read, so this read has to be closed here, after its loan is confirmed
    // closed and before the store closes.
    runTask(read->close());
}

}  // namespace
}  // namespace gst_preview
}  // namespace ulvox

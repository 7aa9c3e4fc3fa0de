// The shell's inspection over GStreamer, on files GStreamer makes here (AAC
// in MP4; AAC with H.264 in MP4), through the application's own inspector:
// what it answers for whole files and how it refuses empty, truncated and
// damaged ones, always proving the file released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "ulvox_protocol/json.h"

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/testing/fake_recording_output.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"

namespace ulvox {
namespace gst_inspection {
namespace {

namespace fs = std::filesystem;
using test::runTask;

// Runs a launch line to its end of stream.
void make(const std::string& line) {
    // GStreamer must be initialized before a launch line is parsed; the test makes it ready for
    // the whole process.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
    // A failed ASSERT leaves only this helper; the calling test or SetUp goes on.
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits without a time limit, so a line needs a source that ends, hence the num-buffers in
    // each one. An error also ends the wait. The muxer completes the MP4 at end of stream, so
    // stopping earlier would leave a file without its index.
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    ASSERT_TRUE(ended) << line;
}

// What ffprobe, which reads MP4 apart from GStreamer, finds in a file: per
// stream its codec, rate, channels and frame count, the packets' times in
// presentation order, and the container's duration.
struct ProbedStream {
    // The defaults matter: a stream without a rate or channels, such as video, keeps 0 for both.
    std::string codec;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t frames = 0;
    std::vector<std::int64_t> packetsUs;
};

struct Probed {
    std::int64_t durationUs = 0;
    // Keyed this way, two streams of one type would share an entry; the files made here have at
    // most one of each.
    std::map<std::string, ProbedStream> streams;  // by codec type
};

// Rounds rather than truncates, since a decimal such as 0.033333 times a million can land just
// under 33,333 in a double.
std::int64_t secondsToUs(const Value& text) { return std::llround(std::stod(text.asText()) * 1'000'000.0); }

Probed probe(const std::string& path) {
    // The path stands in single quotes for the shell, so it must not contain one.
    const std::string command = "ffprobe -v error -show_entries "
                                "format=duration:stream=index,codec_type,codec_name,sample_rate,channels,nb_frames:"
                                "packet=stream_index,pts_time -of json '" + path + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
        // A missing ffprobe shows up here as well, as the shell's non-zero exit status.
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    const Value tree = parseJson(output);
    Probed probed;
    probed.durationUs = secondsToUs(tree["format"]["duration"]);
    std::map<std::int64_t, std::string> typeOf;
    for (const Value& stream : tree["streams"].asList()) {
        const std::string type = stream["codec_type"].asText();
        // Packets name their stream by index alone, so this table has to be complete before the
        // packets are read.
        typeOf[stream["index"].asInteger()] = type;
        ProbedStream& probedStream = probed.streams[type];
        probedStream.codec = stream["codec_name"].asText();
        // ffprobe gives the rate and the frame count as text but the channels as a number, hence
        // the different readers.
        if (const Value* rate = stream.asMap().find("sample_rate")) probedStream.sampleRate = std::stoll(rate->asText());
        if (const Value* channels = stream.asMap().find("channels")) probedStream.channels = channels->asInteger();
        probedStream.frames = std::stoll(stream["nb_frames"].asText());
    }
    for (const Value& packet : tree["packets"].asList()) {
        probed.streams[typeOf[packet["stream_index"].asInteger()]].packetsUs.push_back(secondsToUs(packet["pts_time"]));
    }
    // Packets are listed in file order, which for video may differ from the order of display.
    // Sorting makes [0], [1] and back() the first, second and last times shown.
    for (auto& [type, stream] : probed.streams) std::sort(stream.packetsUs.begin(), stream.packetsUs.end());
    return probed;
}

MonitorRecording recordingOf(MonitorRecordingKind kind) {
    return MonitorRecording({.id = "AAAAAAAAAAAAAAAAAA000001",
                             .account = "me",
                             .peer = "monitor",
                             .createdAt = ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000)),
                             .kind = kind,
                             .reservedBytes = 100'000'000});
}

class GStreamerInspectionTest : public ::testing::Test {
protected:
    // Each test gets its own pair of files. The sound alone lasts 100 x 1024 / 48,000, about 2.13
    // s. In the other file 30 pictures at 30 a second make 1 s, and 47 x 1024 / 48,000 makes about
    // 1.003 s of sound, so both tracks end nearly together.
    void SetUp() override {
        m_shell.install(m_channels);
        m_audio = (m_folder.path() / "audio.m4a").string();
        m_video = (m_folder.path() / "video.mp4").string();
        make("audiotestsrc num-buffers=100 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! audioconvert ! "
             "voaacenc ! mp4mux ! filesink location=" + m_audio);
        make("videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
             "openh264enc ! h264parse ! mux. audiotestsrc num-buffers=47 samplesperbuffer=1024 ! "
             "audio/x-raw,rate=48000,channels=1 ! audioconvert ! voaacenc ! mux. mp4mux name=mux ! filesink location=" +
             m_video);
    }

    // Goes the application's whole way, from its inspector over the channel to the shell, and
    // expects the inspector to hold nothing once the answer is in. The output is told the file's
    // real size.
    MonitorRecordingMedia inspect(MonitorRecordingKind kind, const std::string& path) {
        SelectedMonitorRecordingInspector inspector([] { return true; }, m_channels);
        EXPECT_TRUE(runTask(inspector.initialize()));
        auto output = std::make_shared<test::FakeRecordingOutput>(recordingOf(kind), path);
        output->bytes = static_cast<std::int64_t>(fs::file_size(path));
        auto media = runTask(inspector.inspect(output));
        EXPECT_FALSE(inspector.holdsInspection());
        return media;
    }

    // Declared first and so destroyed last: the files stay until the shell and the channels are
    // gone.
    test::TemporaryFolder m_folder;
    PlatformChannels m_channels;
    GStreamerRecordingInspection m_shell;
    std::string m_audio;
    std::string m_video;
};

TEST_F(GStreamerInspectionTest, AnAudioRecordingGivesItsTrackAndTimes) {
    const MonitorRecordingMedia media = inspect(MonitorRecordingKind::audio, m_audio);
    EXPECT_EQ(media.bytes, static_cast<std::int64_t>(fs::file_size(m_audio)));
    EXPECT_EQ(media.sampleRate, 48'000);
    EXPECT_EQ(media.channels, 1);
    // 100 buffers of 1024 samples at 48 kHz: about 2.13 s.
    EXPECT_NEAR(static_cast<double>(media.durationUs), 2'133'333.0, 50'000.0);
    // A recording of sound alone must carry no video figures at all, rather than zeros.
    EXPECT_FALSE(media.videoFrames);
    EXPECT_TRUE(media.isConsistent());
}

TEST_F(GStreamerInspectionTest, ARecordingWithVideoGivesItsFrames) {
    const MonitorRecordingMedia media = inspect(MonitorRecordingKind::audioVideo, m_video);
    ASSERT_TRUE(media.videoFrames);
    EXPECT_EQ(media.videoFrames->videoFrames, 30);
    // A thirtieth of a second is 33,333.3 microseconds, so whole microseconds give 33,333.
    EXPECT_EQ(media.videoFrames->secondFrameUs - media.videoFrames->firstFrameUs, 33'333);
    // The tolerance of 50 ms leaves room for the sound track, which by its sample count runs about
    // 2.7 ms past the pictures.
    EXPECT_NEAR(static_cast<double>(media.durationUs), 1'000'000.0, 50'000.0);
    EXPECT_TRUE(media.isConsistent());
}

// Compares the shell's figures with those of a separate MP4 reader, so an error shared by
// GStreamer's muxer and demuxer would not pass unnoticed. The two files added here vary the rate,
// the channels and the frame rate.
TEST_F(GStreamerInspectionTest, ItsAnswersAgreeWithFfprobeOnTheSameFiles) {
    const std::string stereo = (m_folder.path() / "stereo.m4a").string();
    make("audiotestsrc num-buffers=60 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! "
         "voaacenc ! mp4mux ! filesink location=" + stereo);
    const std::string longer = (m_folder.path() / "longer.mp4").string();
    // Here the pictures outlast the sound: 50 / 25 is 2 s against 40 x 1024 / 22,050, about 1.86
    // s. In the fixture's file the sound is the longer, so the duration is tested both ways.
    make("videotestsrc num-buffers=50 ! video/x-raw,width=160,height=120,framerate=25/1 ! videoconvert ! "
         "openh264enc ! h264parse ! mux. audiotestsrc num-buffers=40 samplesperbuffer=1024 ! "
         "audio/x-raw,rate=22050,channels=1 ! audioconvert ! voaacenc ! mux. mp4mux name=mux ! filesink location=" +
         longer);
    struct Case {
        const char* name;
        std::string path;
        MonitorRecordingKind kind;
    };
    const std::vector<Case> cases = {
        {"mono 48 kHz sound", m_audio, MonitorRecordingKind::audio},
        {"stereo 44.1 kHz sound", stereo, MonitorRecordingKind::audio},
        {"30 pictures a second with sound", m_video, MonitorRecordingKind::audioVideo},
        {"25 pictures a second with 22.05 kHz sound", longer, MonitorRecordingKind::audioVideo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorRecordingMedia media = inspect(c.kind, c.path);
        const Probed probed = probe(c.path);
        // ASSERT, because at() below would throw for a missing stream.
        ASSERT_TRUE(probed.streams.contains("audio"));
        const ProbedStream& audio = probed.streams.at("audio");
        EXPECT_EQ(audio.codec, "aac");
        EXPECT_EQ(media.sampleRate, audio.sampleRate);
        EXPECT_EQ(media.channels, audio.channels);
        // The packets listed must be as many as the container counts; otherwise back() might not
        // be the track's last packet.
        ASSERT_EQ(audio.packetsUs.size(), static_cast<std::size_t>(audio.frames));
        // Guards the index [1] below.
        ASSERT_GE(audio.packetsUs.size(), 2u);
        // ffprobe prints times to the microsecond, rounded; GStreamer's are
        // truncated from nanoseconds.
        EXPECT_LE(std::llabs(media.firstSampleUs - audio.packetsUs[0]), 1) << media.firstSampleUs << " against " << audio.packetsUs[0];
        // At 44.1 kHz a packet of 1024 samples lasts 23,219.95 microseconds, so the second one
        // starts at 23,220 rounded but 23,219 truncated: the difference of 1 that is allowed.
        EXPECT_LE(std::llabs(media.secondSampleUs - audio.packetsUs[1]), 1) << media.secondSampleUs << " against " << audio.packetsUs[1];
        // endSampleUs is the time at which the last packet starts, not where its sound ends; the
        // duration below reaches further.
        EXPECT_LE(std::llabs(media.endSampleUs - audio.packetsUs.back()), 1) << media.endSampleUs << " against " << audio.packetsUs.back();
        EXPECT_LE(std::llabs(media.durationUs - probed.durationUs), 1) << media.durationUs << " against " << probed.durationUs;
        EXPECT_EQ(media.bytes, static_cast<std::int64_t>(fs::file_size(c.path)));
        if (c.kind == MonitorRecordingKind::audioVideo) {
            ASSERT_TRUE(probed.streams.contains("video"));
            ASSERT_TRUE(media.videoFrames);
            const ProbedStream& video = probed.streams.at("video");
            EXPECT_EQ(video.codec, "h264");
            EXPECT_EQ(media.videoFrames->videoFrames, video.frames);
            ASSERT_EQ(video.packetsUs.size(), static_cast<std::size_t>(video.frames));
            EXPECT_LE(std::llabs(media.videoFrames->firstFrameUs - video.packetsUs[0]), 1) << media.videoFrames->firstFrameUs << " against " << video.packetsUs[0];
            EXPECT_LE(std::llabs(media.videoFrames->secondFrameUs - video.packetsUs[1]), 1) << media.videoFrames->secondFrameUs << " against " << video.packetsUs[1];
            // As with the sound, the end is the time of the last picture shown, without its own
            // length.
            EXPECT_LE(std::llabs(media.videoFrames->endFrameUs - video.packetsUs.back()), 1) << media.videoFrames->endFrameUs << " against " << video.packetsUs.back();
        } else {
            // Makes sure the file itself has no video, so that the missing figures are right and
            // not an oversight.
            EXPECT_FALSE(probed.streams.contains("video"));
            EXPECT_FALSE(media.videoFrames);
        }
    }
}

// Each damaged file may be answered or refused, but either way the reply must prove the file
// released. Two of the three must also be refused, which the second loop checks.
TEST_F(GStreamerInspectionTest, DamagedFilesAreRefusedWithTheFileReleased) {
    std::ifstream in(m_audio, std::ios::binary);
    const std::vector<char> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* name;
        std::vector<char> content;
    };
    std::vector<char> flipped = whole;
    // XOR with a non-zero value changes every byte it touches, so none of the first 64 keeps its
    // value, while the file's length stays the same.
    for (std::size_t at = 0; at < 64 && at < flipped.size(); ++at) flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    // The order counts: the second loop takes the first two entries by index. By default mp4mux
    // writes the index after the media, so the first quarter of the file lacks it.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"truncated to its first quarter", std::vector<char>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 4))},
        {"its first boxes flipped", flipped},
    };
    // What the shell has to echo. The path is added to a copy, so it is not part of the proof that
    // is expected.
    const ValueMap binding{{"version", 1}, {"requestToken", "TOKENTOKENTOKENTOKENTOKE"}, {"fileId", "F"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (m_folder.path() / "damaged.m4a").string();
        {
            // The inner block closes the stream, so the content is written out before the shell
            // opens the file. The path is reused, and trunc drops the previous case's bytes.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
        }
        ValueMap arguments = binding;
        arguments.set("path", path);
        try {
            const Value answer = runTask(m_shell.handle("ulvoxAppleInspectAudio", Value(arguments)));
            // Whatever is answered proves the release; the application's
            // reader decides whether it is a recording.
            EXPECT_TRUE(isNativeReleaseProof(answer, binding));
            // Reading the answer may succeed or end in a FormatError, and both are fine; an
            // exception of another type still fails the test.
            try {
                (void)readInspectedMedia(answer, "F", MonitorRecordingKind::audio, "video/avc");
            } catch (const FormatError&) {
            }
            // Reached only when the shell answered, which it must not do for an empty file.
            EXPECT_FALSE(c.content.empty());
        } catch (const PlatformException& refusal) {
            // A refusal carries its proof in the details of the exception.
            EXPECT_TRUE(isNativeReleaseProof(refusal.details(), binding)) << refusal.what();
        }
    }
    // The empty and the truncated files are refused outright.
    for (const auto& c : {cases[0], cases[1]}) {
        SCOPED_TRACE(c.name);
        const std::string path = (m_folder.path() / "refused.m4a").string();
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
        }
        ValueMap arguments = binding;
        arguments.set("path", path);
        EXPECT_THROW(runTask(m_shell.handle("ulvoxAppleInspectAudio", Value(arguments))), PlatformException);
    }
}

// Starts an inspection and a stop with the same binding before waiting for either, so the stop
// meets an inspection still under way.
TEST_F(GStreamerInspectionTest, AStopDuringAnInspectionAnswersOnceTheFileIsClosed) {
    const ValueMap binding{{"version", 1}, {"requestToken", "TOKENTOKENTOKENTOKENTOKE"}, {"fileId", "F"}};
    ValueMap arguments = binding;
    arguments.set("path", m_audio);
    auto inspecting = SharedResult<Value>::fromTask(m_shell.handle("ulvoxAppleInspectAudio", Value(arguments)));
    auto stopping = SharedResult<Value>::fromTask(m_shell.handle("ulvoxAppleInspectStop", Value(binding)));
    // The stop must not answer at once: its reply says that the file is released, which is not yet
    // so while the inspection runs.
    EXPECT_FALSE(stopping.isFinished());
    EXPECT_TRUE(isNativeReleaseProof(runTask(test::awaitResult(stopping)), binding));
    // Checked before the inspection is awaited, so it proves the order: when the stop's answer is
    // there, the inspection has already ended.
    EXPECT_TRUE(inspecting.isFinished());
    // The stopped inspection returns a value with the proof too; an exception here would fail the
    // test.
    EXPECT_TRUE(isNativeReleaseProof(runTask(test::awaitResult(inspecting)), binding));
}

TEST_F(GStreamerInspectionTest, AStopAlwaysFindsTheFileReleased) {
    // Other values than in the tests above, with a fourth field: the proof is checked against
    // whatever binding was given.
    const ValueMap binding{{"version", 2}, {"requestToken", "T"}, {"fileId", "F"}, {"recordingKind", "audioVideo"}};
    // No inspection was started, yet the stop answers with the proof instead of refusing.
    EXPECT_TRUE(isNativeReleaseProof(runTask(m_shell.handle("ulvoxAppleInspectStop", Value(binding))), binding));
    // The inspection does not know the preview's methods, so the shell's handler has to sort those
    // out before it falls back to the inspection.
    EXPECT_THROW(runTask(m_shell.handle("ulvoxApplePreviewOpen", Value(binding))), MissingPluginException);
}

}  // namespace
}  // namespace gst_inspection
}  // namespace ulvox

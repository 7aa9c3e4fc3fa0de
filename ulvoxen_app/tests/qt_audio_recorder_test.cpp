// The file chain of the Linux recorder: GStreamer's AAC encoder and MP4 muxer
// (the elements the recorder's own pipeline uses for an MPEG-4 file with
// AAC) fed from audiotestsrc with the recording service's file settings,
// read back by gst-discoverer. The machines here have no
// microphone, so the test source stands in for it. And the recorder itself
// on a sound server of the test's own (a sine source on a private socket):
// each stop hands on a file that is final and holds sound.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <QByteArray>
#include <QCoroTask>
#include <QCoroTimer>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/audio/recorded_clip_check.h"
#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"

namespace ulvox {
namespace {

struct AudioToolRun {
    bool started = false;
    int exitCode = -1;
    std::string output;
};

AudioToolRun audioTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    AudioToolRun run;
    run.started = process.waitForStarted(10000);
    if (!run.started) return run;
    process.waitForFinished(60000);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAll().toStdString();
    return run;
}

TEST(QtAudioRecorderFileChainTest, TheFileSettingsGiveAacAt16KilohertzMono) {
    for (const char* element : {"audiotestsrc", "voaacenc", "mp4mux"}) {
        const auto inspect = audioTool(QStringLiteral("gst-inspect-1.0"), {QString::fromUtf8(element)});
        if (!inspect.started || inspect.exitCode != 0) {
            GTEST_SKIP() << "the GStreamer element " << element << " is not installed";
        }
    }
    const auto& settings = AudioRecordingService::fileSettings();
    ASSERT_EQ(settings.encoder, AudioRecordSettings::Encoder::aacLc);
    ASSERT_TRUE(settings.bitRate.has_value());
    test::TemporaryFolder folder;
    const auto file = folder.file("audio_1.m4a");
    const auto caps = QStringLiteral("audio/x-raw,rate=%1,channels=%2").arg(settings.sampleRate).arg(settings.channels);
    const QStringList pipeline = {QStringLiteral("-q"),
                                  QStringLiteral("audiotestsrc"),
                                  QStringLiteral("num-buffers=40"),
                                  QStringLiteral("!"),
                                  QStringLiteral("audioconvert"),
                                  QStringLiteral("!"),
                                  QStringLiteral("audioresample"),
                                  QStringLiteral("!"),
                                  caps,
                                  QStringLiteral("!"),
                                  QStringLiteral("voaacenc"),
                                  QStringLiteral("bitrate=%1").arg(*settings.bitRate),
                                  QStringLiteral("!"),
                                  QStringLiteral("mp4mux"),
                                  QStringLiteral("!"),
                                  QStringLiteral("filesink"),
                                  QStringLiteral("location=") + QString::fromStdString(file)};
    const auto encode = audioTool(QStringLiteral("gst-launch-1.0"), pipeline);
    ASSERT_TRUE(encode.started);
    ASSERT_EQ(encode.exitCode, 0) << encode.output;

    const auto discovered =
        audioTool(QStringLiteral("gst-discoverer-1.0"), {QStringLiteral("-v"), QString::fromStdString(file)});
    ASSERT_TRUE(discovered.started) << "gst-discoverer-1.0 is part of gstreamer1.0-plugins-base-apps";
    ASSERT_EQ(discovered.exitCode, 0) << discovered.output;
    // The stream's caps are the file's truth; the decoder's summary may
    // report an upmixed channel count.
    const auto& text = discovered.output;
    EXPECT_NE(text.find("container format: ISO MP4/M4A"), std::string::npos) << text;
    EXPECT_NE(text.find("audio/mpeg, mpegversion=(int)4"), std::string::npos) << text;
    EXPECT_NE(text.find("profile=(string)lc"), std::string::npos) << text;
    EXPECT_NE(text.find("rate=(int)16000, channels=(int)1"), std::string::npos) << text;
}

QCoro::Task<std::optional<std::string>> recordFor(QtAudioRecorder& recorder, std::string path,
                                                  std::chrono::milliseconds length) {
    co_await recorder.start(AudioRecordingService::fileSettings(), path);
    QTimer held;
    held.setSingleShot(true);
    held.start(length);
    co_await held;
    co_return co_await recorder.stop();
}

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string discover(const std::string& file) {
    const auto discovered =
        audioTool(QStringLiteral("gst-discoverer-1.0"), {QStringLiteral("-v"), QString::fromStdString(file)});
    return discovered.started && discovered.exitCode == 0 ? discovered.output : std::string();
}

// Qt Multimedia's capture session reached "recording" now and then with a
// source that never negotiated, from the second capture of a process on
// (on a loaded machine one start in three, a fresh session as often): the
// note held no sound. It also ignored the asked format and wrote 44.1 kHz
// stereo, which the talkie's clip check refuses. Each recording now runs a pipeline of its own; every
// start sounds, every stop hands on a file that is final, holds sound and
// has the service's format.
TEST(QtAudioRecorderTest, EveryStoppedRecordingIsAWholeFileWithSound) {
    test::PrivateSoundServer server;
    if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could start: " << server.log();
    qputenv("PULSE_SERVER", server.address().toUtf8());
    SystemTimerFactory timers;
    QtAudioRecorder recorder(timers);
    test::TemporaryFolder folder;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const auto path = folder.file("audio_" + std::to_string(round) + ".m4a");
        const auto kept =
            test::runTask(recordFor(recorder, path, std::chrono::milliseconds(1000)), std::chrono::seconds(60));
        ASSERT_EQ(kept, path);
        EXPECT_NO_THROW(requireCompleteRecording(path));
        // The clip check every talkie, group and public voice clip passes:
        // 16 kHz mono AAC within the local clip limits.
        EXPECT_NO_THROW(LocalAacClip::inspect(fileBytes(path)));
    }
    const auto text = discover(folder.file("audio_3.m4a"));
    EXPECT_NE(text.find("profile=(string)lc"), std::string::npos) << text;
    EXPECT_NE(text.find("rate=(int)16000, channels=(int)1"), std::string::npos) << text;
    test::runTask(recorder.dispose());
}

// A microphone that stops delivering in the middle of a note: the stop
// asks for the end of the file without waiting on the source's blocked read
// (that call once hung the application's thread for good), so the loop
// keeps turning and the stop ends within its own limit, with a whole file
// or "Recording did not finish".
TEST(QtAudioRecorderTest, AMicrophoneThatStopsDeliveringNeverHoldsTheStop) {
    test::PrivateSoundServer server(test::PrivateSoundServer::Microphone::sinkMonitor);
    if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could start: " << server.log();
    qputenv("PULSE_SERVER", server.address().toUtf8());
    SystemTimerFactory timers;
    QtAudioRecorder recorder(timers);
    test::TemporaryFolder folder;
    const auto path = folder.file("stalled.m4a");
    test::runTask(recorder.start(AudioRecordingService::fileSettings(), path), std::chrono::seconds(60));
    ASSERT_TRUE(server.suspendMicrophone(true));
    int turns = 0;
    QTimer turning;
    QObject::connect(&turning, &QTimer::timeout, [&turns] { ++turns; });
    turning.start(0);
    std::optional<std::string> kept;
    std::string refused;
    try {
        kept = test::runTask(recorder.stop(), QtAudioRecorder::kFinishLimit + std::chrono::seconds(30));
    } catch (const PlatformException& error) {
        refused = error.what();
    }
    turning.stop();
    EXPECT_GT(turns, 0) << "the loop turned while the stop waited";
    if (kept) {
        EXPECT_NO_THROW(requireCompleteRecording(*kept));
    } else {
        EXPECT_EQ(refused.rfind("Recording did not finish", 0), 0u) << refused;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    server.suspendMicrophone(false);
    test::runTask(recorder.dispose());
}

// A sound server that is not there: the start says so and leaves no file;
// the recorder is free for the next start.
TEST(QtAudioRecorderTest, AMissingSoundServerFailsTheStartAndLeavesNothing) {
    test::TemporaryFolder folder;
    qputenv("PULSE_SERVER", ("unix:" + folder.file("no_server")).c_str());
    SystemTimerFactory timers;
    QtAudioRecorder recorder(timers);
    const auto path = folder.file("audio.m4a");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            test::runTask(recorder.start(AudioRecordSettings{.bitRate = 32000}, path), std::chrono::seconds(60));
            ADD_FAILURE() << "the start succeeded without a sound server";
        } catch (const PlatformException& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Microphone could not start: ", 0), 0u) << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(test::runTask(recorder.stop()), std::nullopt);
    test::runTask(recorder.dispose());
}

}  // namespace
}  // namespace ulvox

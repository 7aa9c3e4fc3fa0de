// The baby monitor's noise detector on real PCM: the recorder's 16 kHz
// stream from a sound server of the test's own, whose source is a 440 Hz
// sine, crosses a threshold calibrated on a silent room.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/monitor/baby_monitor_noise.h"
#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"

namespace ulvox::baby_monitor_sound_cases {
namespace {

TEST(BabyMonitorNoiseOnASoundServer, ARealToneCrossesAThresholdCalibratedOnSilence) {
    test::PrivateSoundServer server;
    if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could start: " << server.log();
    // Set before the recorder is built, so that its connection goes to the test's own server and
    // not to the desktop's.
    qputenv("PULSE_SERVER", server.address().toUtf8());
    SystemTimerFactory timers;
    QtAudioRecorder recorder(timers);

    // Stays at zero for the whole case; the detector reads it through the reference.
    std::chrono::microseconds clock{0};
    BabyMonitorNoise noise([&] { return clock; }, [] { return true; });
    noise.beginCalibration();
    // Seven frames of two bytes a sample, all zero: digital silence, and enough for
    // finishCalibration to succeed below.
    const std::vector<std::uint8_t> quietRoom(7 * BabyMonitorNoise::kFrameSamples * 2, 0);
    noise.add(quietRoom);
    ASSERT_TRUE(noise.finishCalibration());
    noise.setThreshold(0.01);

    const auto stream =
        test::runTask(recorder.startStream(AudioRecordingService::pcmSettings()), std::chrono::seconds(30));
    bool alerted = false;
    double loudest = 0;
    std::size_t received = 0;
    QObject::connect(stream.get(), &AudioByteStream::bytes, [&](const QByteArray& bytes) {
        // Counted for the failure message alone: no bytes points to the stream, many bytes with a
        // low peak to the level.
        received += static_cast<std::size_t>(bytes.size());
        const auto result = noise.add(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                static_cast<std::size_t>(bytes.size())));
        // An alert sticks, so a later chunk without one cannot undo it before the loop looks.
        alerted = alerted || result.alert;
        // A chunk may yield no level; the peak so far then stands.
        if (result.level) loudest = std::max(loudest, *result.level);
    });
    // The wait ends at the first alert, or after 20 seconds without one.
    QElapsedTimer waited;
    waited.start();
    while (!alerted && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(alerted) << received << " bytes, loudest frame " << loudest;
    EXPECT_GT(loudest, 0.01);
    // Recording is stopped before the recorder is disposed of, each with a limit of 30 seconds.
    test::runTask(recorder.stop(), std::chrono::seconds(30));
    test::runTask(recorder.dispose(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace ulvox::baby_monitor_sound_cases

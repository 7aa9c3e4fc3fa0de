// The monitor's leased input on a real microphone: the audio recording
// service over the Qt recorder, on a sound server of the test's own whose
// source is a 440 Hz sine, leases the microphone for noise alerts and the
// tone reaches the noise detector; the stop gives the microphone back.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"
#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"

namespace ulvox::leased_monitor_input_sound_cases {
namespace {

class NoiseHost final : public LocalMonitorInputHost {
public:
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> hideIndicator() override { co_return; }
    QCoro::Task<void> beforeCapture(Check) override { co_return; }
    QCoro::Task<void> active(Check) override { co_return; }
    QCoro::Task<void> offer(std::string, Check) override { co_return; }
    void localAudioEvent(const LocalAudioEvent&) override { ++events; }
    void noise(const BabyMonitorNoise::Result& sample) override {
        if (sample.level) loudest = std::max(loudest, *sample.level);
    }
    void failure(std::exception_ptr) override { ++failures; }

    double loudest = 0;
    int events = 0;
    int failures = 0;
};

TEST(LeasedMonitorInputOnASoundServer, TheToneOfTheMicrophoneReachesTheNoiseDetector) {
    test::PrivateSoundServer server;
    if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could start: " << server.log();
    qputenv("PULSE_SERVER", server.address().toUtf8());
    SystemTimerFactory timers;
    test::TemporaryFolder folder;
    test::LogCapture log;
    AppServices services;
    services.registerService(log.service());
    auto recorder = std::make_shared<QtAudioRecorder>(timers);
    AudioRecordingService audio(services, recorder, fixedAudioDirectory(folder.file("audio")), timers);
    NoiseHost host;
    std::chrono::microseconds clock{0};
    LeasedLocalMonitorInput input(audio, [&clock] { return clock; }, host, nullptr, timers);

    test::runTask(input.startCapture(BabyMonitorDelivery::noiseAlerts, [] { return true; }), std::chrono::seconds(30));
    EXPECT_FALSE(audio.captureAvailable());
    QElapsedTimer waited;
    waited.start();
    // The safety limit only ends a hang; the tone is there at once.
    while (host.loudest <= 0.01 && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_GT(host.loudest, 0.01);
    EXPECT_EQ(host.events, 0) << "noise alerts make no peer";
    test::runTask(input.stopCapture(), std::chrono::seconds(30));
    EXPECT_TRUE(audio.captureAvailable());
    EXPECT_EQ(host.failures, 0);
    test::runTask(audio.onClose(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace ulvox::leased_monitor_input_sound_cases

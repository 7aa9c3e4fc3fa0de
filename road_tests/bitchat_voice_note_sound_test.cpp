// One real voice note: recorded by the platform recorder from a sound server
// of the test's own (its microphone is a steady 440 Hz tone), prepared by
// the media optimization service, checked against a 512-byte link's private
// budget by the capture controller, previewed and played back by the
// platform player into the server's null sink. Skipped where no PulseAudio
// server can start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_input_native.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_output_native.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"
#include "ulvoxen_app/platform/media_players/qt_media_players.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_controller.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

std::string errorOf(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

QCoro::Task<std::int64_t> linkOf512() { co_return 512; }
QCoro::Task<bool> admitted(std::shared_ptr<bitchat::PreparedBitchatVoice>* kept,
                           std::shared_ptr<bitchat::PreparedBitchatVoice> voice) {
    *kept = std::move(voice);
    co_return true;
}
QCoro::Task<void> heldFor(std::chrono::milliseconds length) {
    QTimer held;
    held.setSingleShot(true);
    held.start(length);
    co_await held;
}
QCoro::Task<void> played(std::shared_ptr<bitchat::BitchatVoiceOutput> output, bitchat::BitchatVoiceClip clip,
                         VoiceCheck current, std::shared_ptr<int> started) {
    const SharedResult<void> playing = output->play(clip, std::move(current), [started] { ++*started; });
    co_await playing;
}

TEST(BitchatVoiceRealNoteTest, AThreeSecondRecordingFitsA512ByteLinkPreviewsAndIsSent) {
    test::PrivateSoundServer server;
    if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could start: " << server.log();
    qputenv("PULSE_SERVER", server.address().toUtf8());
    const test::TemporaryFolder folder;
    test::LogCapture log;
    AppServices services;
    services.registerService(log.service());
    SystemTimerFactory timers;
    auto recording = services.registerService(std::make_shared<AudioRecordingService>(
        services, std::make_shared<QtAudioRecorder>(timers), fixedAudioDirectory(folder.file("audio")), timers));
    MediaOptimizationService optimization;
    auto input = std::make_shared<bitchat::LeasedBitchatVoiceInput>(
        recording->acquireLease(), bitchat::bitchatMediaOptimizer(optimization), "voice_real.m4a");
    std::shared_ptr<bitchat::BitchatVoiceOutput> output =
        bitchat::createBitchatVoiceOutput(std::make_shared<QtAudioPlayerFactory>(), timers);
    const auto started = std::make_shared<int>(0);
    std::shared_ptr<bitchat::PreparedBitchatVoice> sent;
    const auto start = std::chrono::steady_clock::now();

    BitchatVoiceCapturePorts ports;
    ports.send = [&sent](std::shared_ptr<bitchat::PreparedBitchatVoice> voice, VoiceActionToken) {
        return admitted(&sent, std::move(voice));
    };
    ports.closeOutput = [output] { return test::awaitResult(output->close()); };
    ports.fileName = "voice_real.m4a";
    ports.input = input;
    ports.privateLink = true;
    ports.clock = [start] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    };
    ports.ownerCurrent = [] { return true; };
    ports.preview = [output, started](bitchat::BitchatVoiceClip clip, VoiceCheck current) {
        return played(output, std::move(clip), std::move(current), started);
    };
    ports.frameBytes = [] { return linkOf512(); };
    ports.stopOutput = [output] { return test::awaitResult(output->stop()); };
    ports.timers = &timers;
    auto capture = std::make_shared<BitchatVoiceCaptureController>(std::move(ports));
    capture->onInit();
    capture->context(true, true);
    const auto token = [] { return std::make_shared<SocialProfileAction>([] { return true; }); };

    test::runTask(test::awaitResult(capture->prepare()));
    ASSERT_TRUE(capture->maximumDuration().has_value());
    ASSERT_GT(*capture->maximumDuration(), 3s) << "a 512-byte link holds more than three seconds";
    test::runTask(test::awaitResult(capture->record(token())), 60s);
    ASSERT_EQ(capture->phase(), BitchatVoiceCapturePhase::recording) << errorOf(capture->error());
    test::runTask(heldFor(3000ms), 60s);
    test::runTask(test::awaitResult(capture->finish(token())), 60s);
    ASSERT_EQ(capture->phase(), BitchatVoiceCapturePhase::review) << errorOf(capture->error());
    ASSERT_NE(capture->prepared(), nullptr);
    EXPECT_GT(capture->prepared()->clip().duration(), 0us);
    EXPECT_NO_THROW(capture->prepared()->requireBudget(true, 512));

    test::runTask(test::awaitResult(capture->playPreview(token())), 60s);
    EXPECT_EQ(capture->error(), nullptr) << errorOf(capture->error());
    EXPECT_EQ(*started, 1) << "the preview sounded once";

    test::runTask(test::awaitResult(capture->send(token())), 60s);
    EXPECT_EQ(capture->phase(), BitchatVoiceCapturePhase::sent);
    ASSERT_NE(sent, nullptr);
    test::runTask(capture->onClose(), 60s);
    test::runTask(recording->onClose(), 60s);
}

}  // namespace
}  // namespace ulvox

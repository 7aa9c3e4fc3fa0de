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
#include "ulvox_protocol/media/aac_container_inspection.h"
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

// The opener of a private conversation on a 512-byte link: the send keeps
// the note, the player is the platform's.
class RealNoteOpener final : public BitchatVoiceCaptureOpener {
public:
    RealNoteOpener(std::shared_ptr<bitchat::BitchatVoiceOutput> output, std::shared_ptr<int> started)
        : m_output(std::move(output)), m_started(std::move(started)) {}

    QCoro::Task<bool> send(std::shared_ptr<bitchat::PreparedBitchatVoice> voice, VoiceActionToken) override {
        sent = std::move(voice);
        co_return true;
    }
    QCoro::Task<void> closeOutput() override { return test::awaitResult(m_output->close()); }
    std::chrono::microseconds clock() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start);
    }
    bool ownerCurrent() override { return true; }
    QCoro::Task<void> preview(bitchat::BitchatVoiceClip clip, VoiceCheck current) override {
        const std::shared_ptr<int> started = m_started;
        const SharedResult<void> playing = m_output->play(clip, std::move(current), [started] { ++*started; });
        co_await playing;
    }
    QCoro::Task<std::int64_t> frameBytes() override { co_return 512; }
    QCoro::Task<void> stopOutput() override { return test::awaitResult(m_output->stop()); }

    std::shared_ptr<bitchat::PreparedBitchatVoice> sent;

private:
    std::shared_ptr<bitchat::BitchatVoiceOutput> m_output;
    std::shared_ptr<int> m_started;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

QCoro::Task<void> heldFor(std::chrono::milliseconds length) {
    QTimer held;
    held.setSingleShot(true);
    held.start(length);
    co_await held;
}

TEST(BitchatVoiceRealNoteTest, AThreeSecondRecordingFitsA512ByteLinkPreviewsAndIsSent) {
    // The file recorder reads the microphone through GStreamer.
    test::PrivateSoundServer server(test::PrivateSoundServer::Microphone::sinkMonitor);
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
    const auto opener = std::make_shared<RealNoteOpener>(output, started);

    BitchatVoiceCaptureSettings settings;
    settings.fileName = "voice_real.m4a";
    settings.input = input;
    settings.privateLink = true;
    settings.hasPreview = true;
    settings.timers = &timers;
    auto capture = std::make_shared<BitchatVoiceCaptureController>(opener, std::move(settings));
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
    // The note holds the hold: at least half of it, whatever the pipeline's
    // start took (a stalled microphone once kept 0.384 s of a 3 s hold).
    EXPECT_GE(capture->prepared()->clip().duration(), 1500ms);
    EXPECT_NO_THROW(capture->prepared()->requireBudget(true, 512));
    // What the recorder wrote is the AAC-LC note the openers ask for: one mono
    // track at 16000 Hz in an MP4 file, as an inspection of its own reads it.
    const AacContainerInspection aac =
        AacContainerInspection::inspect(capture->prepared()->clip().bytes(), AacInspectionLimits::bitchatVoiceNote());
    EXPECT_EQ(aac.sampleRate(), 16000);
    EXPECT_EQ(capture->prepared()->clip().sampleRate(), 16000);
    const std::shared_ptr<bitchat::PreparedBitchatVoice> reviewed = capture->prepared();

    test::runTask(test::awaitResult(capture->playPreview(token())), 60s);
    EXPECT_EQ(capture->error(), nullptr) << errorOf(capture->error());
    EXPECT_EQ(*started, 1) << "the preview sounded once";

    test::runTask(test::awaitResult(capture->send(token())), 60s);
    EXPECT_EQ(capture->phase(), BitchatVoiceCapturePhase::sent);
    ASSERT_NE(opener->sent, nullptr);
    EXPECT_EQ(opener->sent, reviewed) << "the note sent is the one previewed";
    test::runTask(capture->onClose(), 60s);
    test::runTask(recording->onClose(), 60s);
}

}  // namespace
}  // namespace ulvox

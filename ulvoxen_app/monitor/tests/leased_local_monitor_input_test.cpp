// The monitor's leased microphone input over the audio recording service
// with a scripted recorder: noise alerts run a PCM stream and never a peer,
// live audio runs a peer and never a PCM stream, a browser input refuses
// noise alerts, every refusal of a start, and a stop that gives the
// microphone back even when a step of it fails and drops what arrives late.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"

namespace ulvox::leased_local_monitor_input_cases {
namespace {

using namespace std::chrono_literals;

class StreamRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return granted; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        ++streams;
        // The member stays a second owner of the stream handed to the caller, so a test pushes
        // into the very object the audio service received. A second start replaces it, which is
        // why only the latest stream can be reached here.
        stream = std::make_shared<AudioByteStream>();
        auto started = stream;
        co_return started;
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        // Stopping ends the stream with the same finish() a test uses to fake a broken input, so
        // the monitor input has to tell a requested end from an unexpected one. Without a started
        // stream there is nothing to end.
        if (stream) stream->finish();
        co_return std::nullopt;
    }
    QCoro::Task<void> dispose() override { co_return; }

    bool granted = true;
    int streams = 0;
    std::shared_ptr<AudioByteStream> stream;
};

// A platform without a native peer: a monitor peer asks it to prepare its
// audio session and fails there.
class PeerlessSdk final : public LocalAudioSdk {
public:
    QCoro::Task<void> prepareAudioSession(LocalAudioRole role) override {
        // The role is recorded before the throw, so a test can see that the peer path was reached
        // although it failed.
        roles.push_back(role);
        throw StateError("No native peer");
        // Never reached, but a co_return makes this function a coroutine. Without it the error
        // would escape from the call itself instead of arriving when the task is awaited.
        co_return;
    }
    QCoro::Task<std::vector<RtpCodecCapability>> audioCapabilities(bool) override { co_return {}; }
    QCoro::Task<std::vector<RtpCodecCapability>> videoCapabilities(bool) override { co_return {}; }
    QCoro::Task<std::shared_ptr<NativePeerConnection>> createPeer(LocalPeerConfiguration) override {
        throw StateError("No native peer");
        co_return {};
    }
    QCoro::Task<std::shared_ptr<NativeMediaStream>> capture(LocalCaptureConstraints) override {
        throw StateError("No native capture");
        co_return {};
    }
    std::shared_ptr<LocalAudioSdk> forReturnVoice() const override { return nullptr; }
    bool returnVoice() const override { return false; }

    std::vector<LocalAudioRole> roles;
};

// Logs the lifecycle callbacks by name in one list, so a test can compare their order as a whole.
// Offers, samples and failures go to lists of their own and do not disturb that order.
class RecordingHost final : public LocalMonitorInputHost {
public:
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override {
        steps.push_back("show");
        co_return;
    }
    QCoro::Task<void> hideIndicator() override {
        steps.push_back("hide");
        co_return;
    }
    QCoro::Task<void> beforeCapture(Check) override {
        steps.push_back("beforeCapture");
        // Runs inside the step, so a test can change state between the input taking the microphone
        // and the stream being opened.
        if (onBeforeCapture) onBeforeCapture();
        co_return;
    }
    QCoro::Task<void> active(Check) override {
        steps.push_back("active");
        co_return;
    }
    QCoro::Task<void> offer(std::string description, Check) override {
        offers.push_back(description);
        co_return;
    }
    void localAudioEvent(const LocalAudioEvent&) override { ++events; }
    void noise(const BabyMonitorNoise::Result& sample) override { samples.push_back(sample); }
    void failure(std::exception_ptr error) override { failures.push_back(error); }
    bool suppressLocalNoise() override { return suppress; }
    QCoro::Task<void> closeOutputs() override {
        // Logged before the possible throw, so a failing close still shows up in the steps.
        steps.push_back("closeOutputs");
        if (failCloseOutputs) throw StateError("Outputs stuck");
        co_return;
    }

    std::vector<std::string> steps;
    std::vector<std::string> offers;
    std::vector<BabyMonitorNoise::Result> samples;
    std::vector<std::exception_ptr> failures;
    std::function<void()> onBeforeCapture;
    int events = 0;
    bool suppress = false;
    bool failCloseOutputs = false;
};

// One frame of 320 samples at a quarter of full scale.
QByteArray loudFrame() {
    QByteArray bytes;
    for (int i = 0; i < BabyMonitorNoise::kFrameSamples; ++i) {
        // 8192 / 32768 is 0.25, and the alternating sign keeps the mean at zero while each sample
        // has the same magnitude, so the expected level is 0.25.
        const std::int16_t sample = i % 2 == 0 ? 8192 : -8192;
        // Samples are 16-bit little endian, low byte first: 8192 is 0x2000 and becomes 00 20,
        // -8192 is 0xE000 and becomes 00 E0.
        bytes.append(static_cast<char>(sample & 0xFF));
        bytes.append(static_cast<char>((sample >> 8) & 0xFF));
    }
    return bytes;
}

// Wires a real audio recording service to the scripted recorder, SDK and host. Member order
// matters: the input is built from the service, the host and the SDK, so it is declared after them
// and destroyed before them.
class LeasedInputTest : public test::AsyncTest {
protected:
    // This body runs after the member initialisers, so the audio service and the input already
    // exist when the log service is registered. Their constructors cannot look it up.
    LeasedInputTest() { m_services.registerService(m_log.service()); }
    ~LeasedInputTest() override {
        // The input goes first because it works on the audio service. The service is then closed
        // to completion while the recorder and the folder still exist.
        m_input.reset();
        test::runTask(m_audio->onClose());
    }

    void start(BabyMonitorDelivery delivery) { test::runTask(m_input->startCapture(delivery, check())); }
    BabyMonitorCaptureBackend::Check check() {
        // Reads the flag on every call rather than capturing its value, so a test can make an
        // already running capture stale by setting m_current to false.
        return [this] { return m_current; };
    }

    test::TemporaryFolder m_folder;
    test::LogCapture m_log;
    AppServices m_services;
    std::shared_ptr<StreamRecorder> m_recorder = std::make_shared<StreamRecorder>();
    std::unique_ptr<AudioRecordingService> m_audio = std::make_unique<AudioRecordingService>(
        m_services, m_recorder, fixedAudioDirectory(m_folder.file("audio")), timers, [] { return 1; });
    std::shared_ptr<PeerlessSdk> m_sdk = std::make_shared<PeerlessSdk>();
    RecordingHost m_host;
    bool m_current = true;
    // No test moves this clock, so every frame arrives at time zero.
    std::chrono::microseconds m_now{0};
    std::unique_ptr<LeasedLocalMonitorInput> m_input = std::make_unique<LeasedLocalMonitorInput>(
        *m_audio, [this] { return m_now; }, m_host, m_sdk, timers);
};

// Follows one noise alert capture from a free microphone through a sample and a suppressed chunk
// to the stop.
TEST_F(LeasedInputTest, NoiseAlertsStreamPcmIntoTheDetectorAndNeverMakeAPeer) {
    EXPECT_TRUE(m_input->available());
    start(BabyMonitorDelivery::noiseAlerts);
    EXPECT_EQ(m_host.steps, (std::vector<std::string>{"beforeCapture", "active"}));
    EXPECT_EQ(m_recorder->streams, 1);
    EXPECT_FALSE(m_input->hasPeer());
    EXPECT_TRUE(m_sdk->roles.empty());
    EXPECT_FALSE(m_input->available()) << "the microphone is held";
    EXPECT_FALSE(m_audio->captureAvailable());

    m_recorder->stream->push(loudFrame());
    // Checked straight after the push with no task run in between, so a full frame must reach the
    // host synchronously.
    ASSERT_EQ(m_host.samples.size(), 1U);
    ASSERT_TRUE(m_host.samples[0].level);
    EXPECT_NEAR(*m_host.samples[0].level, 0.25, 0.01);
    // While the monitor plays sound itself its chunks are discarded.
    m_host.suppress = true;
    m_recorder->stream->push(loudFrame());
    EXPECT_EQ(m_host.samples.size(), 1U);

    test::runTask(m_input->stopCapture());
    EXPECT_FALSE(m_input->available()) << "a stopped input is never available again";
    EXPECT_TRUE(m_audio->captureAvailable()) << "the microphone went back";
    EXPECT_FALSE(m_input->holdsMicrophone());
    EXPECT_TRUE(m_host.failures.empty()) << "the end of a stopped stream is no failure";
    EXPECT_EQ(m_host.steps.back(), "closeOutputs");
}

// Here the stream ends without a stop having been asked for, which must reach the host as exactly
// one failure.
TEST_F(LeasedInputTest, TheEndOfTheSoundInputWhileCapturingIsAFailure) {
    start(BabyMonitorDelivery::noiseAlerts);
    auto stream = m_recorder->stream;
    stream->finish();
    ASSERT_EQ(m_host.failures.size(), 1U);
    // An exception_ptr hides its type, so it is rethrown to check both the type and the message.
    test::expectError<StateError>([&] { std::rethrow_exception(m_host.failures[0]); }, "Local sound input ended");
    test::runTask(m_input->stopCapture());
}

TEST_F(LeasedInputTest, LateChunksAfterTheCallersCheckTurnedFalseAreDropped) {
    start(BabyMonitorDelivery::noiseAlerts);
    auto stream = m_recorder->stream;
    // Only the caller's check changes; the input has not been stopped. The chunk and the end of
    // the stream must both be dropped, although that same end counts as a failure while the check
    // holds.
    m_current = false;
    stream->push(loudFrame());
    stream->finish();
    EXPECT_TRUE(m_host.samples.empty());
    EXPECT_TRUE(m_host.failures.empty());
    m_current = true;
    test::runTask(m_input->stopCapture());
}

TEST_F(LeasedInputTest, LiveAudioMakesAMonitorPeerAndNeverAPcmStream) {
    // The start gets as far as preparing the audio session, where the SDK throws, and that error
    // reaches the caller unchanged.
    test::expectTaskError<StateError>(m_input->startCapture(BabyMonitorDelivery::liveAudio, check()),
                                      "No native peer");
    EXPECT_EQ(m_sdk->roles, std::vector<LocalAudioRole>{LocalAudioRole::monitor});
    EXPECT_EQ(m_recorder->streams, 0);
    // A failed start does not clean up after itself: the peer stays until stopCapture() removes
    // it, so a caller has to stop even after an error.
    EXPECT_TRUE(m_input->hasPeer());
    EXPECT_FALSE(m_input->hasNoiseDetector());
    test::runTask(m_input->stopCapture());
    EXPECT_FALSE(m_input->hasPeer());
    EXPECT_TRUE(m_audio->captureAvailable());
}

// Walks through the refusals in the order a start meets them, telling them apart by message. Three
// inputs are needed because a stopped input cannot be started again.
TEST_F(LeasedInputTest, StartsAreRefusedWithTheStepThatFailed) {
    // A check that is false from the outset refuses the start before the microphone is taken, so
    // the same input can be tried again below without a stop.
    m_current = false;
    test::expectTaskError<StateError>(m_input->startCapture(BabyMonitorDelivery::noiseAlerts, check()),
                                      "Microphone unavailable");
    EXPECT_FALSE(m_input->holdsMicrophone());
    m_current = true;

    m_recorder->granted = false;
    test::expectTaskError<StateError>(m_input->startCapture(BabyMonitorDelivery::noiseAlerts, check()),
                                      "Local microphone permission unavailable");
    test::runTask(m_input->stopCapture());

    m_recorder->granted = true;
    auto second = std::make_unique<LeasedLocalMonitorInput>(*m_audio, [this] { return m_now; }, m_host, m_sdk,
                                                            timers);
    // The check holds when the start begins and turns false during beforeCapture. The input must
    // ask again after that step, and no stream may be opened.
    m_host.onBeforeCapture = [this] { m_current = false; };
    test::expectTaskError<StateError>(second->startCapture(BabyMonitorDelivery::noiseAlerts, check()),
                                      "Local microphone purpose retired");
    EXPECT_EQ(m_recorder->streams, 0);
    // Another input holding the microphone makes this one unavailable.
    m_current = true;
    m_host.onBeforeCapture = {};
    auto third = std::make_unique<LeasedLocalMonitorInput>(*m_audio, [this] { return m_now; }, m_host, m_sdk,
                                                           timers);
    // The second input was refused but not yet stopped, so it still holds the microphone. The
    // check is true again, which leaves the held microphone as the reason for this refusal.
    EXPECT_FALSE(third->available());
    test::expectTaskError<StateError>(third->startCapture(BabyMonitorDelivery::noiseAlerts, check()),
                                      "Microphone unavailable");
    test::runTask(second->stopCapture());
    // Availability follows the microphone's present state, and a refused start does not use the
    // input up: the third becomes available once the second lets go.
    EXPECT_TRUE(third->available());
}

TEST_F(LeasedInputTest, AnInputPreparedForABrowserRefusesNoiseAlerts) {
    // The lease is taken outside the input and handed over, unlike the other tests, where the
    // input acquires the microphone itself.
    auto lease = m_audio->acquireLease();
    ASSERT_TRUE(lease);
    auto live = lease->borrowForLive();
    ASSERT_TRUE(live);
    m_input->prepareForBrowser(lease, live, nullptr);
    // The microphone is leased at this point, yet the input is available because the lease is its
    // own.
    EXPECT_TRUE(m_input->available());
    test::expectTaskError<StateError>(m_input->startCapture(BabyMonitorDelivery::noiseAlerts, check()),
                                      "Prepared browser peer requires a local link");
    EXPECT_EQ(m_recorder->streams, 0);
    test::runTask(m_input->stopCapture());
    EXPECT_FALSE(live->current());
    // The test's lease handle is still in scope, so the microphone came back because the stop
    // released it, not because the last handle went away.
    EXPECT_TRUE(m_audio->captureAvailable());
}

TEST_F(LeasedInputTest, AFailingStopStepStillGivesTheMicrophoneBack) {
    start(BabyMonitorDelivery::noiseAlerts);
    auto stream = m_recorder->stream;
    m_host.failCloseOutputs = true;
    // The error still reaches the caller, but only after the remaining cleanup, as the checks
    // below show.
    test::expectTaskError<StateError>(m_input->stopCapture(), "Outputs stuck");
    EXPECT_TRUE(m_audio->captureAvailable());
    EXPECT_FALSE(m_input->holdsMicrophone());
    EXPECT_FALSE(m_input->streaming());
    // The check is still true here, so the chunk is dropped because the capture has ended and not
    // because the caller turned stale.
    stream->push(loudFrame());
    EXPECT_TRUE(m_host.samples.empty());
}

}  // namespace
}  // namespace ulvox::leased_local_monitor_input_cases

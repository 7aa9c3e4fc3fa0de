// The local capture against a scripted backend, and the noise detector on
// synthetic PCM.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_noise.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::baby_monitor_capture_cases {
namespace {

using namespace std::chrono_literals;

// Records the order in which a capture shows the indicator, starts, stops and hides, while
// switches make single steps wait or fail. The capture tests change the fixture's flags between
// steps, let pending events settle, then compare the recorded order and the state. The noise tests
// need no backend: they feed built PCM chunks to a detector whose clock and validity are fixture
// members. There a calibration has to finish before a threshold exists, and leftover bytes carry
// over from one chunk to the next.
class ScriptedBackend final : public BabyMonitorCaptureBackend {
public:
    // Each step is recorded before it waits or throws, so a failed step still shows up here.
    std::vector<std::string> events;
    bool availableFlag = true;
    bool holdIndicator = false;
    bool failStart = false;
    // Number of hides still to fail; each failure counts it down, so a later retry succeeds.
    int failHides = 0;
    // Awaited by showIndicator only while holdIndicator is set; a test completes it to let the
    // start go on.
    SharedResult<void> indicatorShown;

    bool available() override { return availableFlag; }
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override {
        events.push_back("show");
        if (holdIndicator) co_await indicatorShown;
    }
    QCoro::Task<void> startCapture(BabyMonitorDelivery, Check) override {
        events.push_back("start");
        // Thrown inside a coroutine, so the capture meets the error when it awaits the task, not
        // at the call itself.
        if (failStart) throw StateError("Microphone unavailable");
        // Makes the function a coroutine even though it waits for nothing.
        co_return;
    }
    QCoro::Task<void> stopCapture() override {
        events.push_back("stop");
        co_return;
    }
    QCoro::Task<void> hideIndicator() override {
        events.push_back("hide");
        if (failHides > 0) {
            --failHides;
            throw StateError("Indicator stuck");
        }
        co_return;
    }
};

struct CaptureFixture : ::testing::Test {
    ScriptedBackend backend;
    bool wanted = true;
    bool foreground = true;
    bool liveRoute = true;
    int changes = 0;
    // Declared last because it refers to the backend and its callbacks read the members above,
    // which must exist first and outlive it. The callbacks read the flags at each call, so a test
    // can change them in the middle of a start.
    BabyMonitorCapture capture{backend, [this] { return wanted; }, [this] { return foreground; },
                               [this] { return liveRoute; }, [this] { ++changes; }};
};

TEST_F(CaptureFixture, ShowsTheIndicatorBeforeCapturingAndHidesItAfter) {
    SharedResult<bool> started = capture.start();
    test::settleEvents();
    ASSERT_TRUE(started.isFinished());
    EXPECT_TRUE(started.value());
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::active);
    EXPECT_EQ(capture.delivery(), BabyMonitorDelivery::liveAudio);
    EXPECT_FALSE(capture.canStart());
    SharedResult<void> first = capture.stop();
    // The second stop adds no events: the list below has one stop and one hide.
    SharedResult<void> second = capture.stop();
    test::settleEvents();
    EXPECT_TRUE(first.isFinished());
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::closed);
    EXPECT_EQ(backend.events, (std::vector<std::string>{"show", "start", "stop", "hide"}));
    // Closed is final. The result is read without settling, so the refusal is there at once.
    EXPECT_FALSE(capture.start().value());
}

TEST_F(CaptureFixture, AnOwnerThatStopsWantingDuringTheIndicatorNeverStartsTheCapture) {
    backend.holdIndicator = true;
    liveRoute = false;
    SharedResult<bool> started = capture.start();
    // Checked before any event is settled: start() has already chosen the delivery from the route
    // and now waits for the indicator.
    EXPECT_EQ(capture.delivery(), BabyMonitorDelivery::noiseAlerts);
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::starting);
    wanted = false;
    backend.indicatorShown.complete();
    test::settleEvents();
    ASSERT_TRUE(started.isFinished());
    EXPECT_FALSE(started.value());
    // No stop is recorded, since the capture was never started; only the indicator has to be taken
    // back.
    EXPECT_EQ(backend.events, (std::vector<std::string>{"show", "hide"}));
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::closed);
}

TEST_F(CaptureFixture, TwoStopsWhileStoppingShareOneResult) {
    backend.holdIndicator = true;
    capture.start();
    SharedResult<void> first = capture.stop();
    SharedResult<void> second = capture.stop();
    EXPECT_TRUE(first.sameAs(second));
    // The release waits for the pending show, so the hide cannot overtake it.
    EXPECT_FALSE(first.isFinished());
    backend.indicatorShown.complete();
    test::settleEvents();
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(backend.events, (std::vector<std::string>{"show", "hide"}));
}

TEST_F(CaptureFixture, AFailedStartIsKeptAndReleasesWhatItAcquired) {
    backend.failStart = true;
    SharedResult<bool> started = capture.start();
    test::settleEvents();
    // A failed start finishes with false instead of failing the result; the error is kept in
    // lastError.
    EXPECT_FALSE(started.value());
    ASSERT_TRUE(capture.lastError());
    // The stop is sent although startCapture threw, so whatever it took before failing is released
    // too.
    EXPECT_EQ(backend.events, (std::vector<std::string>{"show", "start", "stop", "hide"}));
}

TEST_F(CaptureFixture, AFailedReleaseStaysStoppingUntilAStopSucceeds) {
    backend.failHides = 1;
    capture.start();
    test::settleEvents();
    SharedResult<void> failed = capture.stop();
    test::settleEvents();
    ASSERT_TRUE(failed.isFailed());
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::stopping);
    // Makes a new attempt instead of handing back the failed result. The hide now succeeds because
    // failHides has dropped to 0.
    SharedResult<void> again = capture.stop();
    test::settleEvents();
    EXPECT_TRUE(again.isFinished());
    EXPECT_FALSE(again.isFailed());
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::closed);
}

TEST_F(CaptureFixture, RefreshStopsACaptureThatLostItsRoute) {
    capture.start();
    test::settleEvents();
    // With nothing changed, a refresh leaves the capture running.
    capture.refresh();
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::active);
    liveRoute = false;
    capture.refresh();
    test::settleEvents();
    EXPECT_EQ(capture.state(), BabyMonitorCaptureState::closed);
}

// --- noise detector -------------------------------------------------------

// Little-endian frames of a constant sample value.
std::vector<std::uint8_t> frames(int count, std::int16_t sample) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count * BabyMonitorNoise::kFrameSamples; ++i) {
        // Converted to unsigned before the bytes are split, so negative samples work as well:
        // -16384 is 0xC000 and gives 0x00, 0xC0.
        const auto value = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return bytes;
}

struct NoiseFixture : ::testing::Test {
    std::chrono::microseconds clock{0};
    bool current = true;
    BabyMonitorNoise noise{[this] { return clock; }, [this] { return current; }};

    // Calibrated on a quiet room of loudness 1000/32768.
    void calibrate() {
        noise.beginCalibration();
        // Seven frames is the least a calibration accepts, and it sets the threshold to
        // 1000/32768.
        noise.add(frames(7, 1000));
        ASSERT_TRUE(noise.finishCalibration());
    }
};

TEST_F(NoiseFixture, A641ByteChunkMakesOneFrameAndKeepsOneByte) {
    // Two frames of 640 bytes. The first 641 bytes give one frame and leave one byte; the other
    // 639 join it to make the second. 16384/32768 is 0.5.
    std::vector<std::uint8_t> chunk = frames(2, -16384);
    const auto first = noise.add(std::span(chunk).first(641));
    ASSERT_TRUE(first.level.has_value());
    EXPECT_DOUBLE_EQ(*first.level, 0.5);
    const auto rest = noise.add(std::span(chunk).subspan(641));
    ASSERT_TRUE(rest.level.has_value());
    EXPECT_DOUBLE_EQ(*rest.level, 0.5);
    // Nothing was left over from before, so 639 bytes are one short of a frame.
    EXPECT_FALSE(noise.add(std::span(chunk).first(639)).level.has_value());
}

TEST_F(NoiseFixture, CalibrationNeedsSevenFrames) {
    noise.beginCalibration();
    noise.add(frames(6, 1000));
    // Six frames of 320 samples. The refused finish keeps them, so one more frame is enough below.
    EXPECT_EQ(noise.calibrationSamples(), 1920);
    EXPECT_FALSE(noise.finishCalibration());
    noise.add(frames(1, 2000));
    EXPECT_TRUE(noise.finishCalibration());
    // One louder frame among seven sets the level: the mean would be about 1143/32768, not
    // 2000/32768.
    EXPECT_DOUBLE_EQ(*noise.threshold(), 2000.0 / 32768);
    EXPECT_DOUBLE_EQ(*noise.floor(), 2000.0 / 32768);
    EXPECT_FALSE(noise.calibrating());
}

TEST_F(NoiseFixture, AlertsComeAtMostEveryFiveSeconds) {
    calibrate();
    struct Case {
        std::chrono::seconds at;
        std::int16_t sample;
        bool alert;
    };
    // The alert at 0 s holds back the one at 3 s. The held one does not restart the wait, so 5 s,
    // exactly five after the first, alerts again. 500 at 6 s is below the threshold of 1000.
    const std::vector<Case> cases{{0s, 8000, true}, {3s, 8000, false}, {4s, 1000, false}, {5s, 8000, true},
                                  {6s, 500, false}};
    for (const Case& c : cases) {
        clock = c.at;
        EXPECT_EQ(noise.add(frames(1, c.sample)).alert, c.alert) << c.at.count();
    }
}

TEST_F(NoiseFixture, AdaptiveModeLowersTheThresholdToTheQuietLevelPlusTheSpread) {
    noise.beginCalibration();
    noise.add(frames(4, 1000));
    noise.add(frames(4, 3000));
    ASSERT_TRUE(noise.finishCalibration());
    noise.setThreshold(0.5);
    ASSERT_TRUE(noise.setAdaptive(true));
    EXPECT_DOUBLE_EQ(*noise.adaptiveThreshold(), 0.5);
    // 249 quiet frames, then a loud one restarts the window.
    noise.add(frames(249, 4000));
    clock = 1s;
    EXPECT_TRUE(noise.add(frames(1, 20000)).alert);
    // The window is full at 250 frames. Had the loud frame not restarted it, these would have
    // filled it and lowered the threshold already.
    noise.add(frames(249, 4000));
    EXPECT_DOUBLE_EQ(*noise.adaptiveThreshold(), 0.5);
    noise.add(frames(1, 4000));
    // The calibration heard 1000 and 3000, so the spread is 2000/32768 and the new threshold
    // 6000/32768, about 0.18 in place of 0.5.
    const double spread = (3000.0 - 1000.0) / 32768;
    EXPECT_DOUBLE_EQ(*noise.adaptiveThreshold(), 4000.0 / 32768 + spread);
    // Never above the threshold set.
    noise.setThreshold(*noise.floor());
    noise.setAdaptive(true);
    noise.add(frames(250, 0));
    EXPECT_DOUBLE_EQ(*noise.adaptiveThreshold(), std::min(*noise.threshold(), spread));
}

TEST_F(NoiseFixture, ThresholdsOutsideTheFloorAndOneAreRefused) {
    // Without a calibration there is no floor to check against, so even 0.5 is refused.
    test::expectError<ArgumentError>([&] { noise.setThreshold(0.5); }, "Invalid local sound threshold");
    calibrate();
    // The floor is about 0.03, so 0.0 is too low. NaN compares false with everything, so a check
    // written as "below or above" would let it through.
    for (const double bad : {0.0, 1.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        test::expectError<ArgumentError>([&] { noise.setThreshold(bad); }, "Invalid local sound threshold");
    }
    noise.setThreshold(1.0);
    EXPECT_DOUBLE_EQ(*noise.threshold(), 1.0);
}

TEST_F(NoiseFixture, PlaybackDiscardKeepsSampleAlignment) {
    calibrate();
    std::vector<std::uint8_t> loud = frames(1, 16384);
    // One low byte pending, then an odd discard: the stream is aligned again.
    noise.add(std::span(loud).first(1));
    // One pending byte and three discarded ones make two whole samples.
    noise.discardPlaybackSamples(3);
    EXPECT_DOUBLE_EQ(*noise.add(loud).level, 0.5);
    // Aligned, then an odd discard: the next byte is the tail of a sample.
    noise.discardPlaybackSamples(1);
    // 0xAA stands for the high byte of the half-discarded sample and must be dropped. If it were
    // kept, each later pair would be read one byte off and the level would not be 0.5.
    std::vector<std::uint8_t> shifted{0xAA};
    shifted.insert(shifted.end(), loud.begin(), loud.end());
    EXPECT_DOUBLE_EQ(*noise.add(shifted).level, 0.5);
}

TEST_F(NoiseFixture, ADetectorWhoseCaptureRetiresClosesForGood) {
    calibrate();
    current = false;
    // The frame is loud enough to measure, but the detector asks whether its capture is still
    // current and closes instead.
    EXPECT_FALSE(noise.add(frames(1, 20000)).level.has_value());
    EXPECT_TRUE(noise.closed());
    EXPECT_FALSE(noise.threshold().has_value());
    // Being current again does not reopen it: calibration does not start and adaptive mode is
    // refused.
    current = true;
    noise.beginCalibration();
    EXPECT_FALSE(noise.calibrating());
    EXPECT_FALSE(noise.setAdaptive(true));
}

}  // namespace
}  // namespace ulvox::baby_monitor_capture_cases

// The baby monitor's heartbeat challenges, link health and RTP watchdog on
// a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/monitor/baby_monitor_health.h"

namespace ulvox::baby_monitor_health_cases {
namespace {

using namespace std::chrono_literals;

const std::string kSession = "SessionSessionSessionSes";
const std::string kPeer = "listener";

// Builds the peer's reply by echoing the challenge. The sequence stays 0 in all these tests, so an
// answer finds its challenge by the echoed value and not by its number.
BabyMonitorSignal answerTo(const BabyMonitorSignal& challenge, std::int64_t sequence = 0) {
    BabyMonitorSignalFields fields;
    fields.challenge = challenge.fields().challenge;
    fields.reply = true;
    fields.state = BabyMonitorState{std::int64_t{80}};
    return BabyMonitorSignal(BabyMonitorMethod::heartbeat, sequence, kSession, fields);
}

struct HealthFixture : ::testing::Test {
    std::chrono::microseconds clock{0};
    bool current = true;
    // The returned clock reads the fixture's `clock` at each call, so a test moves time by
    // assigning to it, even backwards for a new object.
    BabyMonitorClock now() {
        return [this] { return clock; };
    }
};

TEST_F(HealthFixture, BatteryReportsRaiseEachBandOnce) {
    BabyMonitorHealth health(now());
    struct Case {
        std::optional<int> percent;
        std::optional<BatteryBand> raised;
    };
    // The rows run on one object, so their order matters. 15 raises low and 8 critical; coming
    // back to 15 raises nothing, since low was already reported. 50 arms the bands again, so the
    // next 15 raises low once more and its repetition doesn't. A missing percentage raises
    // nothing.
    const std::vector<Case> cases{{15, BatteryBand::low},   {8, BatteryBand::critical}, {15, std::nullopt},
                                  {50, std::nullopt},      {15, BatteryBand::low},     {15, std::nullopt},
                                  {std::nullopt, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(health.receiveBattery(c.percent), c.raised) << c.percent.value_or(-1);
}

TEST_F(HealthFixture, ThirtySecondsWithoutActivityLoseTheLinkForGood) {
    BabyMonitorHealth health(now());
    clock = 29s;
    EXPECT_TRUE(health.receiveActivity(1));
    // Activity numbers must grow and stay below 4294967296. Refused ones don't extend the link:
    // the limit remains 29 s + 30 s = 59 s.
    EXPECT_FALSE(health.receiveActivity(1));
    EXPECT_FALSE(health.receiveActivity(-1));
    EXPECT_FALSE(health.receiveActivity(4294967296));
    clock = 59s - 1us;
    EXPECT_FALSE(health.linkLost());
    clock = 59s;
    EXPECT_TRUE(health.linkLost());
    // A loss is final; even a higher number can't bring the link back.
    EXPECT_FALSE(health.receiveActivity(2));
    EXPECT_TRUE(health.linkLost());
}

TEST_F(HealthFixture, ChallengesAreIssuedFiveSecondsApartAndDropOutAtThirty) {
    BabyMonitorChallenges challenges([this] { return current; }, now(), kPeer, kSession);
    EXPECT_TRUE(challenges.issue(0).has_value());
    clock = 4s;
    // Only 4 of the 5 seconds have passed since the last challenge, so none is issued.
    EXPECT_FALSE(challenges.issue(1).has_value());
    clock = 0s;
    BabyMonitorChallenges dense([this] { return current; }, now(), kPeer, kSession);
    std::vector<BabyMonitorSignal> issued;
    for (int i = 0; i < 6; ++i) {
        // Issues at 0, 5, 10, 15, 20 and 25 seconds, each exactly at the allowed distance.
        clock = 5s * i;
        auto signal = dense.issue(i);
        ASSERT_TRUE(signal.has_value()) << i;
        EXPECT_EQ(signal->fields().reply, false);
        EXPECT_EQ(std::get<std::int64_t>(*signal->fields().state), -1);
        issued.push_back(*signal);
    }
    EXPECT_EQ(dense.outstanding(), 6u);
    // Answering keeps the link; the oldest drops out once 30 s old.
    clock = 29s;
    EXPECT_TRUE(dense.receiveReply(kPeer, answerTo(issued[5])));
    clock = 30s;
    // Six were outstanding; one was answered, the one from 0 s is now 30 s old and drops out, and
    // this one is added: 6 - 1 - 1 + 1 = 5.
    ASSERT_TRUE(dense.issue(6).has_value());
    EXPECT_EQ(dense.outstanding(), 5u);  // issued[0] (at 0 s) dropped, [5] answered
}

TEST_F(HealthFixture, AnswersCountOnlyInTimeInOrderAndFromThePeer) {
    BabyMonitorChallenges challenges([this] { return current; }, now(), kPeer, kSession);
    const auto first = *challenges.issue(0);
    clock = 5s;
    const auto second = *challenges.issue(1);
    clock = 6s;
    // An answer from the wrong sender doesn't use up the challenge, so the real peer's answer
    // still counts. After that the same answer is refused as a repetition.
    EXPECT_FALSE(challenges.receiveReply("someone-else", answerTo(second)));
    EXPECT_TRUE(challenges.receiveReply(kPeer, answerTo(second)));
    EXPECT_FALSE(challenges.receiveReply(kPeer, answerTo(second)));
    // An answer to the older challenge, after the newer one counted.
    EXPECT_FALSE(challenges.receiveReply(kPeer, answerTo(first)));
    clock = 10s;
    const auto third = *challenges.issue(2);
    // The third challenge is now 30 seconds old, which is too late. The last answer that counted
    // came at 6 s, so the link itself was lost at 36 s.
    clock = 40s;
    EXPECT_FALSE(challenges.receiveReply(kPeer, answerTo(third)));
    EXPECT_TRUE(challenges.linkLost());
    EXPECT_FALSE(challenges.issue(3).has_value());
}

TEST_F(HealthFixture, ChallengesRetireWithTheirOwnerAndRefuseABadPeer) {
    BabyMonitorChallenges challenges([this] { return current; }, now(), kPeer, kSession);
    // Seeing the owner gone once is enough: the challenges stay retired even when the check turns
    // true again.
    current = false;
    EXPECT_TRUE(challenges.linkLost());
    current = true;
    EXPECT_TRUE(challenges.linkLost());
    test::expectError<ArgumentError>([&] { BabyMonitorChallenges([] { return true; }, now(), "", kSession); },
                                     "Invalid monitor peer");
}

TEST_F(HealthFixture, RtpBytesMustGrowOnOneStream) {
    BabyMonitorRtpHealth rtp(now());
    EXPECT_TRUE(rtp.awaitingMedia());
    EXPECT_TRUE(rtp.observe(100, "audio"));
    EXPECT_FALSE(rtp.awaitingMedia());
    struct Case {
        std::int64_t bytes;
        std::string stream;
        bool accepted;
    };
    // Equal bytes, another stream, an empty name, a count above the maximum and a name of 257
    // characters are all refused. The last row succeeds from 100 to 200 on "audio", so none of the
    // refused rows replaced the stream.
    const std::vector<Case> cases{{100, "audio", false},       {200, "video", false},
                                  {200, "", false},            {BabyMonitorRtpHealth::kMaxBytes + 1, "audio", false},
                                  {200, std::string(257, 'a'), false}, {200, "audio", true}};
    for (const Case& c : cases) EXPECT_EQ(rtp.observe(c.bytes, c.stream), c.accepted) << c.bytes << c.stream;
    // The last growth was at 0 s, so the watch ends here, and after that even more bytes are
    // refused.
    clock = 30s;
    EXPECT_TRUE(rtp.linkLost());
    EXPECT_FALSE(rtp.observe(300, "audio"));
}

TEST_F(HealthFixture, AReturnVoicePauseStopsTheWatchForAtMostTenSeconds) {
    BabyMonitorRtpHealth rtp(now());
    // The outputs act only as tokens for who paused: another one can neither take over the pause
    // nor end it.
    const auto output = std::make_shared<int>(1);
    const auto other = std::make_shared<int>(2);
    EXPECT_FALSE(rtp.pauseForReturnVoice(output));  // before any media
    EXPECT_TRUE(rtp.observe(10, "audio"));
    EXPECT_TRUE(rtp.pauseForReturnVoice(output));
    EXPECT_FALSE(rtp.pauseForReturnVoice(other));
    EXPECT_TRUE(rtp.awaitingMedia());
    // A pause of 25 s counts as 10: the watch saw 15 s of silence.
    clock = 25s;
    EXPECT_FALSE(rtp.resumeAfterReturnVoice(other));
    EXPECT_TRUE(rtp.resumeAfterReturnVoice(output));
    // Fifteen seconds of silence were already counted at 25 s, so fifteen more remain and the link
    // is lost at 40 s, not at 39.
    clock = 39s;
    EXPECT_FALSE(rtp.linkLost());
    clock = 40s;
    EXPECT_TRUE(rtp.linkLost());
}

TEST_F(HealthFixture, BytesDuringAPauseAreTakenButNotCounted) {
    BabyMonitorRtpHealth rtp(now());
    const auto output = std::make_shared<int>(1);
    EXPECT_TRUE(rtp.observe(10, "audio"));
    EXPECT_TRUE(rtp.pauseForReturnVoice(output));
    clock = 5s;
    // The bytes are accepted, but the watch still waits for media. Only the growth after the
    // pause, to 30, ends the waiting.
    EXPECT_TRUE(rtp.observe(20, "audio"));
    EXPECT_TRUE(rtp.awaitingMedia());
    EXPECT_TRUE(rtp.resumeAfterReturnVoice(output));
    EXPECT_TRUE(rtp.observe(30, "audio"));
    EXPECT_FALSE(rtp.awaitingMedia());
    // Closing counts as a loss at once, without waiting for 30 seconds of silence.
    rtp.close();
    EXPECT_TRUE(rtp.linkLost());
}

}  // namespace
}  // namespace ulvox::baby_monitor_health_cases

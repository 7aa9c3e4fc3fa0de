// The baby-monitor session control, as a monitor and a listener that talk
// through recording hosts on one virtual clock, and as one side fed
// scripted signals.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::baby_monitor_control_cases {
namespace {

using namespace std::chrono_literals;
using M = BabyMonitorMethod;
using test::FakeMonitorHost;
using test::kMonitorCandidate;
using test::kMonitorSession;
using test::monitorAudioDescription;
using test::monitorVideoDescription;
namespace cap = babyMonitorCapability;

using test::kListenerId;
using test::kMonitorId;

// Plays out sessions between two controls whose hosts record what they send. After make(), a test
// calls one side, pumps the signals across and looks at the stage, the end reason and the messages
// handed on in atListener and atMonitor. Routes, foreground and send failures are host flags, and
// time is a shared clock that counts only when a side ticks. Later tests skip the exchange and
// feed receive() signals with sequence numbers of their own, to control order and gaps.
struct ControlPair : ::testing::Test, test::MonitorPair {
    void TearDown() override { finish(); }
};

TEST_F(ControlPair, ReachActiveInLiveAudioOverADirectRouteAndNegotiateMedia) {
    make();
    reachActive();
    EXPECT_EQ(listenerHost.methods(), (std::vector<M>{M::join, M::capabilities}));
    EXPECT_EQ(monitorHost.methods(), (std::vector<M>{M::capabilities, M::ready}));
    // The monitor's second signal is the ready, and its state names the delivery: 1 here for live
    // audio, 0 in the noise-alert test.
    EXPECT_EQ(std::get<std::int64_t>(*monitorHost.sent[1].fields().state), 1);
    EXPECT_EQ(monitor->delivery(), BabyMonitorDelivery::liveAudio);
    EXPECT_EQ(listener->delivery(), BabyMonitorDelivery::liveAudio);
    EXPECT_EQ(listener->remoteCapabilities(), monitorCapabilities);

    EXPECT_TRUE(monitor->offer(monitorVideoDescription(true)));
    // One offer is allowed; a second is refused even with the same description.
    EXPECT_FALSE(monitor->offer(monitorVideoDescription(true)));
    pump();
    ASSERT_EQ(atListener.size(), 1u);
    EXPECT_EQ(atListener[0].method(), M::offer);
    EXPECT_FALSE(listener->answer(monitorAudioDescription(false)));  // the offer had video
    EXPECT_TRUE(listener->answer(monitorVideoDescription(false)));
    EXPECT_TRUE(listener->candidate(kMonitorCandidate, "1", 1));
    EXPECT_TRUE(monitor->candidate(kMonitorCandidate, std::nullopt));
    pump();
    // Holds once the answer with video has come back through the pump.
    EXPECT_TRUE(monitor->videoNegotiated());
    EXPECT_TRUE(monitor->canRecordVideo());
    ASSERT_EQ(atMonitor.size(), 2u);
    EXPECT_EQ(atMonitor[0].method(), M::answer);
    EXPECT_EQ(atMonitor[1].fields().mediaLine, 1);
    EXPECT_EQ(atListener.back().method(), M::candidate);
    // Noise signals belong to the noise-alert delivery and are refused while audio is live.
    EXPECT_FALSE(monitor->noise());
}

TEST_F(ControlPair, ReachActiveInNoiseAlertsWithoutADirectRoute) {
    monitorHost.directFlag = false;
    listenerHost.directFlag = false;
    make();
    reachActive();
    EXPECT_EQ(std::get<std::int64_t>(*monitorHost.sent[1].fields().state), 0);
    EXPECT_EQ(listener->delivery(), BabyMonitorDelivery::noiseAlerts);
    // Without live audio there is no media to negotiate, so the offer is refused and the noise
    // signal takes its place.
    EXPECT_FALSE(monitor->offer(monitorAudioDescription(true)));
    EXPECT_TRUE(monitor->noise());
    pump();
    ASSERT_EQ(atListener.size(), 1u);
    EXPECT_EQ(atListener[0].method(), M::noise);
}

TEST_F(ControlPair, AMonitorStartsOnlyWithWhatItCanDeliver) {
    // With live audio as its one capability, the monitor has nothing to deliver unless the route
    // is direct.
    monitorCapabilities = cap::liveAudio;
    monitorHost.directFlag = false;
    make();
    listener->requestLocally();
    pump();
    EXPECT_EQ(monitor->stage(), BabyMonitorStage::ready);
    EXPECT_FALSE(monitor->canStart());
    // canStart() reads the host at each call, so the changed flag counts without a tick.
    monitorHost.directFlag = true;
    EXPECT_TRUE(monitor->canStart());
    monitorHost.foregroundFlag = false;
    EXPECT_FALSE(monitor->canStart());
    monitorHost.foregroundFlag = true;
    ASSERT_TRUE(monitor->startLocally());
    // The foreground is lost between the start and the confirmation, so the confirmation is
    // refused and the session ends on this side.
    monitorHost.foregroundFlag = false;
    EXPECT_FALSE(monitor->confirmedLocalCapture());
    EXPECT_EQ(monitor->end(), BabyMonitorEnd::local);
}

TEST_F(ControlPair, AReadyWithLiveAudioButNoDirectRouteEndsTheListenerAsRouteLost) {
    make();
    // Only the listener lacks the route. The monitor still sees one and announces live audio,
    // which the listener cannot take.
    listenerHost.directFlag = false;
    listener->requestLocally();
    pump();
    monitor->startLocally();
    monitor->confirmedLocalCapture();
    pump();
    EXPECT_EQ(listener->end(), BabyMonitorEnd::routeLost);
    EXPECT_EQ(listenerHost.sent.back().method(), M::stop);
    EXPECT_EQ(monitor->end(), BabyMonitorEnd::remote);
    // The peer is not told back.
    EXPECT_EQ(monitorHost.sent.back().method(), M::ready);
}

TEST_F(ControlPair, ALostDirectRouteEndsALiveSession) {
    make();
    reachActive();
    monitorHost.directFlag = false;
    // The flag alone ends nothing; the tick notices the lost route and sends the stop that the
    // pump then delivers.
    monitor->tick();
    EXPECT_EQ(monitor->end(), BabyMonitorEnd::routeLost);
    pump();
    EXPECT_EQ(listener->end(), BabyMonitorEnd::remote);
}

TEST_F(ControlPair, SixteenSendsInFlightThenOneMoreEndsTheSessionUnavailable) {
    make();
    reachActive();
    // Held sends stay unfinished, so each one keeps its place in the count of sends in flight.
    monitorHost.holdSends = true;
    const std::size_t before = monitorHost.sent.size();
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(monitor->candidate(kMonitorCandidate, std::nullopt)) << i;
    EXPECT_EQ(monitor->sendsInFlight(), 16u);
    // The seventeenth never reaches the host: the call returns false and the session ends at once.
    EXPECT_FALSE(monitor->candidate(kMonitorCandidate, std::nullopt));
    EXPECT_EQ(monitor->end(), BabyMonitorEnd::unavailable);
    EXPECT_EQ(monitorHost.sent.size(), before + 16);  // no stop either
    // Sends may finish after the session has ended, and the count must still fall back to 0.
    for (auto& wait : monitorHost.held) wait.complete();
    test::settleEvents();
    EXPECT_EQ(monitor->sendsInFlight(), 0u);
}

TEST_F(ControlPair, AFailedSendEndsTheSessionUnavailableWithoutTellingThePeer) {
    make();
    reachActive();
    monitorHost.failSends = true;
    monitor->candidate(kMonitorCandidate, std::nullopt);
    // The failure arrives with the settled events, not from the candidate call.
    test::settleEvents();
    EXPECT_EQ(monitor->end(), BabyMonitorEnd::unavailable);
    // The last signal is still the candidate, so no stop followed on a channel that had just
    // failed.
    EXPECT_EQ(monitorHost.sent.back().method(), M::candidate);
}

TEST_F(ControlPair, TheLastSequenceIsSentAndTheNextExhaustsTheSession) {
    make(BabyMonitorSignal::kMaxSequence);
    // The join takes the last number. The capabilities that follow need one more, so
    // requestLocally throws after the join has gone out.
    test::expectError<StateError>([&] { listener->requestLocally(); }, "Monitor sequence exhausted");
    ASSERT_EQ(listenerHost.sent.size(), 1u);
    EXPECT_EQ(listenerHost.sent[0].method(), M::join);
    EXPECT_EQ(listenerHost.sent[0].sequence(), BabyMonitorSignal::kMaxSequence);
    EXPECT_EQ(listener->end(), BabyMonitorEnd::unavailable);
}

TEST_F(ControlPair, ASessionNotActiveWithin120SecondsExpires) {
    make();
    listener->requestLocally();
    clock = 119s;
    listener->tick();
    EXPECT_EQ(listener->stage(), BabyMonitorStage::waiting);
    // The limit is inclusive: 119 s still waits, 120 s expires and tells the peer with a stop.
    clock = 120s;
    listener->tick();
    EXPECT_EQ(listener->end(), BabyMonitorEnd::expired);
    EXPECT_EQ(listenerHost.sent.back().method(), M::stop);
}

TEST_F(ControlPair, HeartbeatsKeepTheSessionAndCarryTheBattery) {
    monitorHost.batteryValue = 42;
    make();
    reachActive();
    // Sixty seconds is twice the 30-second limits, so the session survives only if heartbeats and
    // audio both renew it.
    for (int second = 0; second <= 60; second += 5) {
        clock = std::chrono::seconds(second);
        // The count must grow each round, here 1000, 6000, 11000 and so on. It is given before the
        // tick that checks it.
        EXPECT_TRUE(listener->observeRtp(1000 * (second + 1), "audio"));
        monitor->tick();
        listener->tick();
        pump();
    }
    EXPECT_EQ(monitor->stage(), BabyMonitorStage::active);
    EXPECT_EQ(listener->stage(), BabyMonitorStage::active);
    EXPECT_EQ(listener->remoteBattery(), 42);
    EXPECT_EQ(monitor->remoteBattery(), std::nullopt);  // the listener reads none
}

TEST_F(ControlPair, ThirtySecondsWithoutAnAnsweredHeartbeatEndBothSidesExpired) {
    // Noise alerts need neither a direct route nor growing audio, which leaves the heartbeat as
    // the one thing that can run out.
    monitorHost.directFlag = false;
    listenerHost.directFlag = false;
    make();
    reachActive();
    for (int second = 0; second <= 30; second += 5) {
        clock = std::chrono::seconds(second);
        monitor->tick();
        listener->tick();
        lose();
    }
    // Both end as expired, not remote, so neither side learned of the end from the other's stop.
    EXPECT_EQ(monitor->end(), BabyMonitorEnd::expired);
    EXPECT_EQ(listener->end(), BabyMonitorEnd::expired);
}

TEST_F(ControlPair, AListenerWithoutGrowingAudioFor30SecondsExpires) {
    make();
    reachActive();
    // Reported once and never again. Heartbeats are still pumped in the loop, so the missing audio
    // alone ends the listener.
    EXPECT_TRUE(listener->observeRtp(100, "audio"));
    for (int second = 0; second <= 30; second += 5) {
        clock = std::chrono::seconds(second);
        monitor->tick();
        listener->tick();
        pump();
    }
    EXPECT_EQ(listener->end(), BabyMonitorEnd::expired);
    // The monitor has no fault of its own; it ends through the listener's stop.
    EXPECT_EQ(monitor->end(), BabyMonitorEnd::remote);
}

// --- one side fed scripted signals --------------------------------------------

struct ScriptedListener : ControlPair {
    // Number of the next scripted signal. Tests set it directly to leave gaps or to deliver
    // signals out of order.
    std::int64_t sequence = 0;
    BabyMonitorSignal from(M method, BabyMonitorSignalFields fields = {}) {
        // Each signal built uses up one number, whether or not it is delivered, and belongs to the
        // session the pair runs in.
        return BabyMonitorSignal(method, sequence++, kMonitorSession, std::move(fields));
    }
    // The state can hold an integer or a bool, which is why callers spell out std::int64_t for
    // capabilities and ready.
    BabyMonitorSignal withState(M method, BabyMonitorState state) {
        BabyMonitorSignalFields fields;
        fields.state = state;
        return from(method, fields);
    }
    BabyMonitorSignal withText(M method, const std::string& text) {
        BabyMonitorSignalFields fields;
        fields.text = text;
        return from(method, fields);
    }
};

TEST_F(ScriptedListener, AnEarlyOfferAndSixteenCandidatesAreHeldAndForwardedAfterReady) {
    make();
    listener->requestLocally();
    listener->receive(kMonitorId, withState(M::capabilities, std::int64_t{monitorCapabilities}));
    listener->receive(kMonitorId, withText(M::offer, monitorAudioDescription(true)));
    // Capabilities took number 0 and the offer 1, so these are 2 to 18. Sixteen are held, 2 to 17,
    // and the last is dropped.
    for (int i = 0; i < 17; ++i) listener->receive(kMonitorId, withText(M::candidate, kMonitorCandidate));
    EXPECT_TRUE(atListener.empty());
    listener->receive(kMonitorId, withState(M::ready, std::int64_t{1}));
    ASSERT_EQ(atListener.size(), 17u);
    EXPECT_EQ(atListener[0].method(), M::offer);
    // The held candidates keep their arrival order behind the offer: index 1 has number 2 and
    // index 16 has number 17.
    for (std::size_t i = 1; i < 17; ++i) EXPECT_EQ(atListener[i].sequence(), static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(listener->offered());
}

TEST_F(ScriptedListener, AReadyBeforeTheCapabilitiesIsHeldUntilTheyArrive) {
    make();
    listener->requestLocally();
    // Skips 0, which is kept for the capabilities that arrive late.
    sequence = 1;
    listener->receive(kMonitorId, withState(M::ready, std::int64_t{0}));
    // A second ready with another delivery must not replace the one already held.
    listener->receive(kMonitorId, withState(M::ready, std::int64_t{1}));
    EXPECT_EQ(listener->stage(), BabyMonitorStage::waiting);
    // Lower than the numbers already received, yet accepted, because 0 itself has not been seen.
    sequence = 0;
    listener->receive(kMonitorId, withState(M::capabilities, std::int64_t{monitorCapabilities}));
    EXPECT_EQ(listener->stage(), BabyMonitorStage::active);
    EXPECT_EQ(listener->delivery(), BabyMonitorDelivery::noiseAlerts);  // the first ready held
    sequence = 5;
    // Capabilities count once; a later signal with other values leaves the first ones in place.
    listener->receive(kMonitorId, withState(M::capabilities, std::int64_t{1}));
    EXPECT_EQ(listener->remoteCapabilities(), monitorCapabilities);
}

TEST_F(ScriptedListener, AHeartbeatBeforeActiveIsNotAnsweredAndAStopEndsRemote) {
    make();
    listener->requestLocally();
    BabyMonitorSignalFields challenge;
    challenge.challenge = "ChallengeChallengeChalle";
    challenge.reply = false;
    challenge.state = BabyMonitorState{std::int64_t{-1}};
    sequence = 5;
    listener->receive(kMonitorId, from(M::heartbeat, challenge));
    // Still the two opening signals, so the heartbeat got no reply.
    EXPECT_EQ(listenerHost.methods(), (std::vector<M>{M::join, M::capabilities}));
    sequence = 1;  // a stop the window has not seen, numbered low
    listener->receive(kMonitorId, from(M::stop));
    EXPECT_EQ(listener->end(), BabyMonitorEnd::remote);
    // The listener was told to stop, so it sends no stop of its own.
    EXPECT_EQ(listenerHost.methods(), (std::vector<M>{M::join, M::capabilities}));
}

TEST_F(ControlPair, VideoAndRecordSignalsMustRiseInTheirOwnCounters) {
    make();
    reachActive();
    monitor->offer(monitorVideoDescription(true));
    pump();
    listener->answer(monitorVideoDescription(false));
    pump();
    // Drops the answer that the negotiation left here, so only the requests below are counted.
    atMonitor.clear();
    // Takes the number as an argument, because the order of the numbers is what is being tested.
    const auto request = [&](M method, std::int64_t sequence, std::optional<bool> state = {}) {
        BabyMonitorSignalFields fields;
        if (method == M::video) {
            fields.challenge = "ChallengeChallengeChalle";
            fields.reply = false;
            fields.state = BabyMonitorState{true};
        } else {
            fields.recording = "RecordingRecordingRecord";
            if (state) fields.state = BabyMonitorState{*state};
        }
        monitor->receive(kListenerId, BabyMonitorSignal(method, sequence, kMonitorSession, fields));
    };
    // 10 is the first video. 9 passes although it is lower, because recording has its own counter.
    // 8 fails against video's 10 and 7 against recording's 9, while 11 is above 9 and passes. That
    // leaves 10, 9 and 11.
    request(M::video, 10);
    request(M::recordRequest, 9);
    request(M::video, 8);         // fresh for the window, old for video
    request(M::recordStop, 7);    // old for recording
    request(M::recordStop, 11);
    request(M::recordAck, 12, true);  // a monitor takes no acknowledgement
    ASSERT_EQ(atMonitor.size(), 3u);
    EXPECT_EQ(atMonitor[0].method(), M::video);
    EXPECT_EQ(atMonitor[1].method(), M::recordRequest);
    EXPECT_EQ(atMonitor[2].sequence(), 11);
}

TEST(BabyMonitorControl, RefusesCapabilitiesOutside32Bits) {
    std::chrono::microseconds clock{0};
    FakeMonitorHost host{clock};
    // 4294967296 is one more than the largest 32-bit value, and the constructor itself throws.
    test::expectError<ArgumentError>(
        [&] { BabyMonitorControl(BabyMonitorRole::monitor, kMonitorSession, kListenerId, 4294967296, host); },
        "Invalid local media capabilities");
    // The capabilities are valid this time, so the empty peer id is what gets refused.
    test::expectError<ArgumentError>(
        [&] { BabyMonitorControl(BabyMonitorRole::monitor, kMonitorSession, "", 1, host); },
        "Invalid monitor replay scope");
}

}  // namespace
}  // namespace ulvox::baby_monitor_control_cases

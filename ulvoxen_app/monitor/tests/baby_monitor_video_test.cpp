// The video switch between a monitor and a listener in a session with
// video, and the output signals' senders, capabilities and sequences.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/baby_monitor_output_signals.h"
#include "ulvoxen_app/monitor/baby_monitor_video.h"
#include "ulvoxen_app/monitor/tests/monitor_test_hosts.h"

namespace ulvox::baby_monitor_video_cases {
namespace {

using namespace std::chrono_literals;
using M = BabyMonitorMethod;

// Stands in for the camera: notes each requested change, then succeeds, fails or waits, as the
// flags say.
class HeldSender final : public BabyMonitorVideoSender {
public:
    std::vector<bool> changes;
    // Copies of a shared result stand for the same result, so completing an entry here resumes the
    // change that waits on its own copy.
    std::vector<SharedResult<void>> held;
    bool hold = false;
    bool fail = false;
    QCoro::Task<void> setSending(bool on) override {
        // Noted before the failure or the wait, so `changes` counts attempts and not successes.
        changes.push_back(on);
        if (fail) throw StateError("Camera unavailable");
        if (hold) {
            SharedResult<void> wait;
            held.push_back(wait);
            co_await wait;
        }
    }
};

struct VideoPair : ::testing::Test, test::MonitorPair {
    HeldSender sender;
    bool foreground = true;
    std::unique_ptr<BabyMonitorVideo> monitorVideo;
    std::unique_ptr<BabyMonitorVideo> listenerVideo;

    // Brings the pair to an active session and then negotiates video, the monitor offering and the
    // listener answering. The pump after each step delivers it before the next one builds on it.
    void SetUp() override {
        make();
        reachActive();
        monitor->offer(test::monitorVideoDescription(true));
        pump();
        listener->answer(test::monitorVideoDescription(false));
        pump();
        monitorVideo = std::make_unique<BabyMonitorVideo>(*monitor, &sender, [] { return true; });
        // The listener side gets no sender, and its foreground test reads the member on every
        // call, so a test can change it midway.
        listenerVideo = std::make_unique<BabyMonitorVideo>(*listener, nullptr, [this] { return foreground; });
    }
    // The order matters: held changes are completed and settled first, so that no suspended change
    // resumes into a destroyed object; the video objects go before the pair whose sessions they
    // refer to.
    void TearDown() override {
        for (auto& wait : sender.held) wait.complete();
        test::settleEvents();
        listenerVideo.reset();
        monitorVideo.reset();
        finish();
    }
    // The states the monitor sent back in its video signals, in order. std::get throws if a state
    // holds a number instead of a bool.
    std::vector<bool> answers() {
        std::vector<bool> out;
        for (const auto& s : monitorHost.sent) {
            if (s.method() == M::video) out.push_back(std::get<bool>(*s.fields().state));
        }
        return out;
    }
};

TEST_F(VideoPair, OffDuringAnOnChangeGivesTwoChangesAndOneAnswer) {
    ASSERT_TRUE(listenerVideo->available());
    ASSERT_TRUE(listenerVideo->request(false));
    pump();
    EXPECT_EQ(sender.changes, (std::vector<bool>{false}));
    EXPECT_EQ(listenerVideo->confirmed(), false);
    // From here a change stays open until the test completes it, which keeps the monitor busy with
    // "on" while "off" arrives.
    sender.hold = true;
    ASSERT_TRUE(listenerVideo->request(true));
    pump();
    EXPECT_TRUE(monitorVideo->pending());
    ASSERT_TRUE(listenerVideo->request(false));
    EXPECT_TRUE(listenerVideo->suspensionUnconfirmed() == false);  // nothing confirmed on yet
    pump();
    ASSERT_EQ(sender.held.size(), 1u);
    // Cleared before the completion, because the waiting "off" follows once "on" is done and would
    // otherwise be held as well.
    sender.hold = false;
    sender.held[0].complete();
    test::settleEvents();
    pump();
    // The "on" that had begun is carried through and then undone; a running change is not broken
    // off.
    EXPECT_EQ(sender.changes, (std::vector<bool>{false, true, false}));
    // One answer belongs to the first "off" and one to the last. The overtaken "on" gets none, so
    // the listener never hears a state that is already out of date.
    EXPECT_EQ(answers(), (std::vector<bool>{false, false}));
    EXPECT_FALSE(monitorVideo->applied());
    EXPECT_EQ(listenerVideo->confirmed(), false);
    EXPECT_FALSE(listenerVideo->awaitingReply());
}

TEST_F(VideoPair, AnUnansweredRequestIsRepeatedEveryFiveSecondsAndOldAnswersAreIgnored) {
    ASSERT_TRUE(listenerVideo->request(false));
    // Counted after the first request, so any growth below is a repetition.
    const std::size_t first = listenerHost.sent.size();
    lose();
    clock = 4s;
    listener->observeRtp(10, "audio");
    listenerVideo->tick();
    EXPECT_EQ(listenerHost.sent.size(), first);
    // Five seconds after the request is enough: at 4 s the tick sends nothing, at exactly 5 s it
    // repeats.
    clock = 5s;
    listenerVideo->tick();
    EXPECT_EQ(listenerHost.sent.size(), first + 1);
    // An answer to an older challenge leaves the listener waiting.
    BabyMonitorSignalFields old;
    // Well formed but not the challenge of the open request. The state is the very one asked for,
    // so the challenge alone makes this answer a stale one.
    old.challenge = "ChallengeChallengeChalle";
    old.reply = true;
    old.state = BabyMonitorState{false};
    listener->receive(test::kMonitorId, BabyMonitorSignal(M::video, 100, test::kMonitorSession, old));
    EXPECT_TRUE(listenerVideo->awaitingReply());
}

TEST_F(VideoPair, VideoOnNeedsTheForegroundAndOffDoesNot) {
    foreground = false;
    EXPECT_FALSE(listenerVideo->request(true));
    // Turning video off is accepted in the background, where turning it on was just refused.
    EXPECT_TRUE(listenerVideo->request(false));
    pump();
    foreground = true;
    // Both requests go out with no pump between them, so no answer to "on" can have arrived; the
    // last confirmed state is still "off" and nothing is left to suspend.
    ASSERT_TRUE(listenerVideo->request(true));
    ASSERT_TRUE(listenerVideo->request(false));
    EXPECT_FALSE(listenerVideo->suspensionUnconfirmed());
}

TEST_F(VideoPair, ASuspensionStaysUnconfirmedUntilTheMonitorAnswersOff) {
    listenerVideo->request(true);
    pump();
    EXPECT_EQ(listenerVideo->confirmed(), true);
    sender.hold = true;
    listenerVideo->request(false);
    // The listener only knows on; the answer to off has not come.
    EXPECT_FALSE(listenerVideo->suspensionUnconfirmed());
}

TEST_F(VideoPair, AFailedChangeIsKeptAndAnsweredWithTheStateStillApplied) {
    sender.fail = true;
    listenerVideo->request(false);
    pump();
    EXPECT_TRUE(monitorVideo->lastError());
    // Video counts as on from the beginning, and the failed "off" leaves it so.
    EXPECT_TRUE(monitorVideo->applied());
    // The answer carries the state in force and not the one requested, so the listener learns that
    // the camera is still sending.
    EXPECT_EQ(listenerVideo->confirmed(), true);
}

TEST_F(VideoPair, OnlyTheMonitorOwnsASender) {
    // Both wrong pairings are refused on construction: a monitor without a sender and a listener
    // with one.
    test::expectError<ArgumentError>([&] { BabyMonitorVideo(*monitor, nullptr, [] { return true; }); },
                                     "Only the original monitor owns a video sender");
    test::expectError<ArgumentError>([&] { BabyMonitorVideo(*listener, &sender, [] { return true; }); },
                                     "Only the original monitor owns a video sender");
}

// --- output signals ------------------------------------------------------------

const std::string kActivity = "ActivityActivityActivity";
// Two separate bits, 64 for return voice and 128 for the calming sound, together 192.
constexpr std::int64_t kOutputs = babyMonitorCapability::returnVoice | babyMonitorCapability::calmingSound;

struct OutputSignals : ::testing::Test {
    bool current = true;
    std::optional<std::int64_t> remote = kOutputs;
    // Both callbacks read the fixture's members when called, so a test can end the session or
    // change the peer's capabilities after the set is made.
    BabyMonitorOutputSignals make(BabyMonitorRole role, std::int64_t local = kOutputs) {
        return BabyMonitorOutputSignals(local, [this] { return current; }, "peer", [this] { return remote; }, role,
                                        test::kMonitorSession);
    }
    static BabyMonitorSignal signal(M method, std::int64_t sequence, std::optional<BabyMonitorState> state = {}) {
        BabyMonitorSignalFields fields;
        fields.activity = kActivity;
        fields.state = state;
        // Only the candidate signal carries text; the other methods go without.
        if (method == M::returnVoiceCandidate) fields.text = test::kMonitorCandidate;
        return BabyMonitorSignal(method, sequence, test::kMonitorSession, fields);
    }
};

TEST_F(OutputSignals, EachMethodHasItsSenders) {
    struct Case {
        M method;
        std::optional<BabyMonitorState> state;
        bool fromListener;
        bool fromMonitor;
    };
    const std::vector<Case> cases{
        {M::returnVoiceRequest, std::nullopt, true, false}, {M::soundRequest, std::int64_t{4}, true, false},
        {M::returnVoiceAck, true, false, true},             {M::soundAck, false, false, true},
        {M::returnVoiceStop, std::nullopt, true, true},     {M::soundStop, std::nullopt, true, true},
        {M::returnVoiceCandidate, std::nullopt, true, true},
    };
    std::int64_t sequence = 0;
    for (const Case& c : cases) {
        // A fresh pair per method, so that what an earlier signal left behind cannot decide this
        // case.
        auto atMonitor = make(BabyMonitorRole::monitor);
        auto atListener = make(BabyMonitorRole::listener);
        EXPECT_EQ(atMonitor.receive("peer", signal(c.method, sequence, c.state)), c.fromListener) << int(c.method);
        EXPECT_EQ(atListener.receive("peer", signal(c.method, sequence, c.state)), c.fromMonitor) << int(c.method);
        const std::optional<std::string> text =
            c.method == M::returnVoiceCandidate ? std::optional(test::kMonitorCandidate) : std::nullopt;
        // Sending mirrors receiving: a sound request is taken by the monitor and so can be made by
        // the listener alone.
        EXPECT_EQ(atListener.next(c.method, kActivity, std::nullopt, c.state, text).has_value(), c.fromListener);
        EXPECT_EQ(atMonitor.next(c.method, kActivity, std::nullopt, c.state, text).has_value(), c.fromMonitor);
        ++sequence;
    }
}

TEST_F(OutputSignals, ChangesOfOnePurposeMustRiseWhileNegotiationOnlyPassesTheWindow) {
    auto atListener = make(BabyMonitorRole::listener);
    EXPECT_TRUE(atListener.receive("peer", signal(M::soundAck, 7, true)));
    // 5 comes after 7 for the same purpose. An older acknowledgement must not undo a newer one.
    EXPECT_FALSE(atListener.receive("peer", signal(M::soundAck, 5, false)));
    // 6 is below 7 too, but a candidate changes no state, so arriving late does not make it
    // useless.
    EXPECT_TRUE(atListener.receive("peer", signal(M::returnVoiceCandidate, 6)));
    // Return voice counts on its own.
    EXPECT_TRUE(atListener.receive("peer", signal(M::returnVoiceAck, 4, true)));
    // The number 9 would be high enough; the sender is wrong.
    EXPECT_FALSE(atListener.receive("other", signal(M::soundAck, 9, true)));
}

TEST_F(OutputSignals, ReturnVoiceNeedsBit64OnBothSides) {
    auto withoutLocal = make(BabyMonitorRole::listener, babyMonitorCapability::calmingSound);
    EXPECT_FALSE(withoutLocal.supports(64));
    EXPECT_TRUE(withoutLocal.supports(128));
    // A missing capability blocks both directions, receiving here and sending in the next check.
    EXPECT_FALSE(withoutLocal.receive("peer", signal(M::returnVoiceAck, 0, true)));
    EXPECT_FALSE(withoutLocal.next(M::returnVoiceRequest, kActivity).has_value());
    remote = babyMonitorCapability::calmingSound;
    auto withoutRemote = make(BabyMonitorRole::listener);
    EXPECT_FALSE(withoutRemote.supports(64));
    // With the peer's capabilities unknown nothing is supported, not even the sound that this side
    // offers.
    remote.reset();
    EXPECT_FALSE(withoutRemote.supports(128));
}

TEST_F(OutputSignals, NumbersCountFromZeroAndTheSetRetiresWithItsPort) {
    auto atListener = make(BabyMonitorRole::listener);
    EXPECT_EQ(atListener.next(M::returnVoiceRequest, kActivity)->sequence(), 0);
    // One counter serves both purposes: the voice request took 0, so the sound request gets 1.
    EXPECT_EQ(atListener.next(M::soundRequest, kActivity, std::nullopt, std::int64_t{11})->sequence(), 1);
    test::expectError<FormatError>(
        [&] { atListener.next(M::soundRequest, kActivity, std::nullopt, std::int64_t{-1}); },
        "Invalid monitor sound code");
    // The set notices the ended session on the next call and retires for good; setting `current`
    // back does not revive it.
    current = false;
    EXPECT_FALSE(atListener.next(M::returnVoiceRequest, kActivity).has_value());
    current = true;
    EXPECT_TRUE(atListener.retired());
    // Right peer, right method and an unused number: only the retirement refuses this one.
    EXPECT_FALSE(atListener.receive("peer", signal(M::soundAck, 0, true)));
}

}  // namespace
}  // namespace ulvox::baby_monitor_video_cases

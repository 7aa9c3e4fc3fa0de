// The push-to-talk capture of a talkie room on virtual time, over a scripted
// room whose steps answer at once or wait on a gate the case opens.
#include "ulvoxen_app/media/talkie/talkie_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using State = TalkieCaptureState;
using CaptureSteps = std::vector<std::string>;

// Each step notes its name before it waits on its gate, so `steps` shows the order of calls even
// while one is held. Failure switches are read after the gate, which lets a case set them while
// the step is held.
class ScriptedCaptureRoom final : public TalkieCaptureRoom {
public:
    explicit ScriptedCaptureRoom(VirtualTimerFactory& timers) : m_timers(timers) {}

    QCoro::Task<bool> startInput() override {
        steps.push_back("startInput");
        co_await gateFor("startInput");
        if (failStart) throw StateError("microphone busy");
        co_return inputStarts;
    }
    QCoro::Task<std::optional<LocalAacClip>> finishInput() override {
        // The virtual time becomes part of the step's name, so comparing `steps` also checks when
        // the input was finished: a finish at 2 s reads "finishInput@2000".
        steps.push_back("finishInput@" + std::to_string(m_timers.now().count()));
        co_await gateFor("finishInput");
        if (!clipRecorded) co_return std::nullopt;
        co_return LocalAacClip::inspect(clip);
    }
    QCoro::Task<void> cancelInput() override {
        steps.push_back("cancelInput");
        co_await gateFor("cancelInput");
        if (failCancels > 0) {
            // Counts down, so a value of 1 fails one cancel and lets the next succeed.
            --failCancels;
            throw StateError("microphone stuck");
        }
    }
    QCoro::Task<void> stopPlayback() override {
        steps.push_back("stopPlayback");
        co_await gateFor("stopPlayback");
    }
    QCoro::Task<bool> send(LocalAacClip, std::function<bool()> current) override {
        steps.push_back("send");
        co_await gateFor("send");
        // Asked only after the gate, so the answer is the one that holds when the send goes on,
        // not when it was requested.
        sentWhileCurrent = current();
        co_return accept;
    }
    microseconds clock() override { return m_timers.now(); }
    void changed() override {
        // Counted before the throw, so failing callbacks are included.
        ++changes;
        if (failChanged) throw StateError("listener gone");
    }
    std::optional<bool> mayStart() override { return floorFree; }

    // Holds the next call of this step only. The returned handle and the stored one share a
    // result, so completing the former lets the step go on. Holding the same step again before it
    // was reached replaces the earlier gate.
    SharedResult<void> hold(const std::string& step) {
        SharedResult<void> gate;
        gates[step] = gate;
        return gate;
    }

    CaptureSteps steps;
    int changes = 0;
    bool failChanged = false;
    bool failStart = false;
    bool inputStarts = true;
    bool clipRecorded = true;
    bool accept = true;
    bool sentWhileCurrent = false;
    int failCancels = 0;
    std::optional<bool> floorFree;
    Bytes clip = test::readAacClip("mono_16000_16_frames.m4a");

private:
    // A step without a gate gets an already completed result. A gate is copied out and then
    // erased, so it serves a single call and later calls of the step run through.
    SharedResult<void> gateFor(const std::string& step) {
        const auto found = gates.find(step);
        if (found == gates.end()) return SharedResult<void>::completed();
        auto gate = found->second;
        gates.erase(found);
        return gate;
    }
    VirtualTimerFactory& m_timers;
    std::map<std::string, SharedResult<void>> gates;
};

class TalkieCaptureTest : public test::AsyncTest {
protected:
    // Closes the capture while the room and the timers still exist. A case may leave a close that
    // fails, as the stuck input does, and an exception leaving a destructor would end the test
    // program, so it is swallowed here.
    ~TalkieCaptureTest() override {
        try {
            run(test::awaitResult(capture.close()));
        } catch (const std::exception&) {
        }
    }
    void allow() { capture.context(true, true, true); }
    // Starts a recording and lets it reach `recording`.
    void record(bool locked = false) {
        allow();
        ASSERT_TRUE(run(test::awaitResult(capture.start(locked))));
        ASSERT_EQ(capture.state(), State::recording);
        // Drops "stopPlayback" and "startInput", so a case that uses this helper compares only
        // what happens from `recording` on.
        room.steps.clear();
    }
    // Must use the same unit as the count in finishInput, which is milliseconds.
    std::string finishedAt(milliseconds at) { return "finishInput@" + std::to_string(at.count()); }
    void expectLastError(const std::string& message) {
        // Rethrowing a null exception_ptr is undefined, so the helper returns here when there is
        // no error.
        ASSERT_TRUE(capture.lastError());
        try {
            std::rethrow_exception(capture.lastError());
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }

    // Declared before the capture, which is built from it; members are destroyed in reverse order,
    // so the room outlives the capture.
    ScriptedCaptureRoom room{timers};
    TalkieCapture capture{room, timers};
};

TEST_F(TalkieCaptureTest, AllowanceFollowsTheContext) {
    EXPECT_FALSE(capture.canStart()) << "not allowed before a context";
    // Each row turns off exactly one of the three flags, which shows that any single one is enough
    // to refuse a start.
    for (const auto& [visible, permitted, active] :
         std::vector<std::tuple<bool, bool, bool>>{{false, true, true}, {true, false, true}, {true, true, false}}) {
        capture.context(visible, permitted, active);
        EXPECT_FALSE(capture.allowed());
        EXPECT_FALSE(run(test::awaitResult(capture.start(false))));
    }
    allow();
    EXPECT_TRUE(capture.canStart());
}

TEST_F(TalkieCaptureTest, ARecordingIsStartedFinishedAndSent) {
    record();
    const auto start = timers.now();
    advance(milliseconds(2'000));
    EXPECT_EQ(capture.elapsed(), microseconds(2'000'000));
    capture.lock();
    EXPECT_TRUE(capture.locked());
    // The release returns without ending anything because of the lock; only the explicit finish
    // below takes the clip.
    run(test::awaitResult(capture.release()));
    EXPECT_EQ(capture.state(), State::recording) << "a locked recording ignores the release";
    run(test::awaitResult(capture.finish()));
    EXPECT_EQ(room.steps, (CaptureSteps{finishedAt(start + milliseconds(2'000)), "send"}));
    EXPECT_TRUE(room.sentWhileCurrent);
    EXPECT_EQ(capture.state(), State::idle);
    EXPECT_EQ(capture.sentCount(), 1u);
    EXPECT_FALSE(capture.locked());
    EXPECT_EQ(capture.elapsed(), microseconds(0));
}

TEST_F(TalkieCaptureTest, StartStepsAndRefusals) {
    allow();
    room.floorFree = true;
    const auto gate = room.hold("stopPlayback");
    const auto first = capture.start(false);
    // Nothing has settled yet, so start must enter `starting` before its first wait. That is what
    // makes the second start below a refusal.
    EXPECT_EQ(capture.state(), State::starting);
    EXPECT_FALSE(run(test::awaitResult(capture.start(false)))) << "a start is pending";
    gate.complete();
    EXPECT_TRUE(run(test::awaitResult(first)));
    // Playback is stopped before the microphone opens, and the refused start added no steps of its
    // own.
    EXPECT_EQ(room.steps, (CaptureSteps{"stopPlayback", "startInput"}));
    EXPECT_FALSE(run(test::awaitResult(capture.start(false)))) << "already recording";
    run(test::awaitResult(capture.cancel()));

    // The capture was cancelled just above, so the refusals that follow can come only from the
    // floor.
    room.floorFree = false;
    EXPECT_FALSE(capture.canStart());
    EXPECT_FALSE(run(test::awaitResult(capture.start(false))));
    room.floorFree = std::nullopt;
    EXPECT_TRUE(capture.canStart()) << "no answer counts as allowed";
}

// One row of the transition table: what the scripted room does, the event,
// and where the capture ends with which steps.
struct Transition {
    const char* name;
    // Runs after the context allows recording and before the event, so it shapes the very first
    // start.
    std::function<void(ScriptedCaptureRoom&)> script;
    std::function<void(TalkieCapture&, VirtualTimerFactory&)> event;
    State end;
    CaptureSteps steps;
    // The text of the last error; an empty string means that there must be none.
    const char* error;
    // The input is still active: recording, or its cancel failed.
    bool stillActive = false;
};

class TalkieCaptureTransition : public TalkieCaptureTest, public ::testing::WithParamInterface<Transition> {};

// The events drop the results they start, so the row is compared only after settle has let the
// work run out. No row advances the clock, which is why finishes are expected at 0.
TEST_P(TalkieCaptureTransition, EndsWhereTheTableSays) {
    const auto& row = GetParam();
    allow();
    row.script(room);
    row.event(capture, timers);
    settle();
    EXPECT_EQ(capture.state(), row.end);
    EXPECT_EQ(room.steps, row.steps);
    if (row.error[0] != 0) {
        expectLastError(row.error);
    } else {
        EXPECT_FALSE(capture.lastError());
    }
    EXPECT_EQ(capture.inputActive(), row.stillActive);
}

const auto kCaptureNothing = [](ScriptedCaptureRoom&) {};
const auto kCaptureStart = [](TalkieCapture& capture, VirtualTimerFactory&) { (void)capture.start(false); };
const auto kCaptureStartAndFinish = [](TalkieCapture& capture, VirtualTimerFactory&) {
    (void)capture.start(false);
    // Lets the start reach `recording`; without it the finish would meet a capture that is still
    // starting.
    VirtualTimerFactory::settle();
    (void)capture.finish();
};

INSTANTIATE_TEST_SUITE_P(
    Table, TalkieCaptureTransition,
    ::testing::Values(
        Transition{"InputStarts", kCaptureNothing, kCaptureStart, State::recording, {"stopPlayback", "startInput"}, "", true},
        Transition{"InputDoesNotStart", [](ScriptedCaptureRoom& room) { room.inputStarts = false; }, kCaptureStart, State::idle,
                   {"stopPlayback", "startInput", "cancelInput"}, ""},
        Transition{"InputFails", [](ScriptedCaptureRoom& room) { room.failStart = true; }, kCaptureStart, State::failed,
                   {"stopPlayback", "startInput", "cancelInput"}, "microphone busy"},
        Transition{"InputFailsAndSoDoesItsCancel",
                   [](ScriptedCaptureRoom& room) {
                       // Both calls throw: startInput with "microphone busy", then the one counted
                       // cancel with "microphone stuck". The later error is the one kept, and the
                       // input still counts as active because nothing has stopped it.
                       room.failStart = true;
                       room.failCancels = 1;
                   },
                   kCaptureStart, State::failed, {"stopPlayback", "startInput", "cancelInput"}, "microphone stuck", true},
        Transition{"ClipSent", kCaptureNothing, kCaptureStartAndFinish, State::idle,
                   {"stopPlayback", "startInput", "finishInput@0", "send"}, ""},
        Transition{"ClipRefusedByTheRoom", [](ScriptedCaptureRoom& room) { room.accept = false; }, kCaptureStartAndFinish,
                   State::idle, {"stopPlayback", "startInput", "finishInput@0", "send"}, ""},
        Transition{"EmptyClip", [](ScriptedCaptureRoom& room) { room.clipRecorded = false; }, kCaptureStartAndFinish,
                   State::failed, {"stopPlayback", "startInput", "finishInput@0"}, "Empty talkie clip"},
        Transition{"AllowanceLostWhileRecording", kCaptureNothing,
                   [](TalkieCapture& capture, VirtualTimerFactory&) {
                       (void)capture.start(false);
                       // The recording must be running before visibility is withdrawn, or the row
                       // would test a lost start instead.
                       VirtualTimerFactory::settle();
                       capture.context(false, true, true);
                   },
                   State::idle, {"stopPlayback", "startInput", "cancelInput"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TalkieCaptureTest, AFloorTakenDuringTheStopReturnsToIdle) {
    allow();
    const auto gate = room.hold("stopPlayback");
    const auto started = capture.start(false);
    // The floor gave no objection when start was called and is taken while the stop is held. The
    // capture therefore has to ask again after the stop; since the input was never started, no
    // cancelInput follows either.
    room.floorFree = false;
    gate.complete();
    EXPECT_FALSE(run(test::awaitResult(started)));
    EXPECT_EQ(capture.state(), State::idle);
    EXPECT_EQ(room.steps, (CaptureSteps{"stopPlayback"}));
}

TEST_F(TalkieCaptureTest, ReleasingWhileStartingCancels) {
    allow();
    // Before the input started: it is never started.
    auto gate = room.hold("stopPlayback");
    // There is no settle before the release, and the held stop keeps the start from going further.
    auto started = capture.start(false);
    (void)capture.release();
    gate.complete();
    EXPECT_FALSE(run(test::awaitResult(started)));
    settle();
    EXPECT_EQ(room.steps, (CaptureSteps{"stopPlayback"}));
    EXPECT_EQ(capture.state(), State::idle);

    // While the input starts: it is cancelled once it has started.
    room.steps.clear();
    gate = room.hold("startInput");
    started = capture.start(false);
    // Carries the start past stopPlayback into the held startInput, so the release arrives while
    // the input is opening.
    settle();
    (void)capture.release();
    gate.complete();
    // The input did start, yet the caller gets false because the release had already given the
    // recording up.
    EXPECT_FALSE(run(test::awaitResult(started)));
    settle();
    EXPECT_EQ(room.steps, (CaptureSteps{"stopPlayback", "startInput", "cancelInput"}));
    EXPECT_EQ(capture.state(), State::idle);
    EXPECT_FALSE(capture.inputActive());
}

// The tail is the smaller of 500 ms and what is left of 10 s: 10,000 - 3,000 leaves 7,000, so 500
// applies, while 10,000 - 9,800 leaves 200.
TEST_F(TalkieCaptureTest, ReleaseTailsAreCappedAtHalfASecondAndTenSeconds) {
    // Released after 3 s: 500 ms tail; after 9.8 s: 200 ms.
    for (const auto& [heldFor, tail] : std::vector<std::pair<milliseconds, milliseconds>>{
             {milliseconds(3'000), milliseconds(500)}, {milliseconds(9'800), milliseconds(200)}}) {
        record();
        // The clock runs on from one row to the next, so each row measures from its own start.
        const auto start = timers.now();
        advance(heldFor);
        const auto released = capture.release();
        EXPECT_EQ(capture.state(), State::finishing);
        // Stops one millisecond short of the tail's end, so that the next step pins the finish to
        // the exact millisecond.
        advance(tail - milliseconds(1));
        EXPECT_TRUE(room.steps.empty()) << "still in the tail";
        advance(milliseconds(1));
        EXPECT_EQ(room.steps, (CaptureSteps{finishedAt(start + heldFor + tail), "send"}));
        run(test::awaitResult(released));
        EXPECT_EQ(capture.state(), State::idle);
    }
}

TEST_F(TalkieCaptureTest, TheTenSecondLimitFinishesWithoutATail) {
    record();
    const auto start = timers.now();
    // Keeps the capture in `finishing`, which would otherwise be over before the state and the
    // elapsed time could be looked at.
    const auto gate = room.hold("finishInput");
    advance(milliseconds(9'999));
    EXPECT_EQ(capture.state(), State::recording);
    advance(milliseconds(1));
    EXPECT_EQ(capture.state(), State::finishing);
    // Finished at exactly 10,000; a release tail would have moved it later.
    EXPECT_EQ(room.steps, (CaptureSteps{finishedAt(start + milliseconds(10'000))}));
    // 15 s have now passed since the start, while elapsed must stay at the 10 s cap.
    advance(milliseconds(5'000));
    EXPECT_EQ(capture.elapsed(), TalkieCapture::kMaxRecording) << "never more than 10 s";
    gate.complete();
    settle();
    EXPECT_EQ(capture.state(), State::idle);
    EXPECT_EQ(capture.sentCount(), 1u);
}

TEST_F(TalkieCaptureTest, ACancelWaitsForTheStartAndFinishInFlight) {
    allow();
    const auto starting = room.hold("startInput");
    (void)capture.start(false);
    // Brings the start into the held startInput, so that the cancel finds it in flight.
    settle();
    const auto cancelled = capture.cancel();
    settle();
    EXPECT_EQ(room.steps, (CaptureSteps{"stopPlayback", "startInput"})) << "no cancel while the input starts";
    // Once the input has started, the waiting cancel goes on and stops it, hence the single
    // cancelInput after startInput.
    starting.complete();
    run(test::awaitResult(cancelled));
    EXPECT_EQ(room.steps, (CaptureSteps{"stopPlayback", "startInput", "cancelInput"}));
    EXPECT_EQ(capture.state(), State::idle);

    record();
    const auto finishing = room.hold("finishInput");
    (void)capture.finish();
    // Lets the finish reach the room first; the cancel must then wait for it rather than stop the
    // same input twice.
    settle();
    const auto again = capture.cancel();
    settle();
    EXPECT_EQ(room.steps, (CaptureSteps{"finishInput@0"})) << "no cancel while the input finishes";
    finishing.complete();
    run(test::awaitResult(again));
    EXPECT_EQ(room.steps, (CaptureSteps{"finishInput@0"})) << "the stale clip is not sent; the input had stopped";
    EXPECT_EQ(capture.state(), State::idle);
    // Zero also covers the first half: neither of the two cancelled recordings counts as sent.
    EXPECT_EQ(capture.sentCount(), 0u);
}

TEST_F(TalkieCaptureTest, ACancelDuringTheTailDropsTheClip) {
    record();
    (void)capture.release();
    // The clock has not moved since the release, so the cancel falls inside the tail while the
    // input still records. That is why it is stopped by cancelInput and not by finishInput.
    run(test::awaitResult(capture.cancel()));
    EXPECT_EQ(room.steps, (CaptureSteps{"cancelInput"}));
    EXPECT_EQ(capture.state(), State::idle);
    // Goes well past the 500 ms tail: a tail timer that survived the cancel would show up as a
    // finishInput step.
    advance(milliseconds(1'000));
    EXPECT_EQ(room.steps, (CaptureSteps{"cancelInput"}));
}

TEST_F(TalkieCaptureTest, LockAndFinishOutsideRecordingDoNothing) {
    allow();
    // A lock asked for while idle is dropped, not remembered for a later recording.
    capture.lock();
    EXPECT_FALSE(capture.locked());
    run(test::awaitResult(capture.finish()));
    EXPECT_EQ(capture.state(), State::idle);
    EXPECT_TRUE(room.steps.empty());
}

TEST_F(TalkieCaptureTest, AFailedStateAllowsANewStart) {
    allow();
    room.failStart = true;
    // A failed input is reported as false and through lastError; start itself does not throw.
    EXPECT_FALSE(run(test::awaitResult(capture.start(false))));
    EXPECT_EQ(capture.state(), State::failed);
    room.failStart = false;
    EXPECT_TRUE(run(test::awaitResult(capture.start(false))));
    EXPECT_FALSE(capture.lastError()) << "a start clears the last failure";
}

TEST_F(TalkieCaptureTest, AFailingChangeCallbackIsIgnored) {
    // Set before the recording, so the callback throws throughout: starting, finishing and sending
    // must all get through regardless.
    room.failChanged = true;
    record();
    run(test::awaitResult(capture.finish()));
    EXPECT_EQ(capture.sentCount(), 1u);
}

TEST_F(TalkieCaptureTest, CloseTwiceIsOneShutdownAndRaisesAStuckInput) {
    record();
    // Set while recording, so the one failing cancel is the one that close makes.
    room.failCancels = 1;
    const auto first = capture.close();
    const auto second = capture.close();
    // Both calls share one result, so the single failure reaches every caller of close, the
    // fixture's destructor included.
    EXPECT_TRUE(first.sameAs(second));
    test::expectTaskError<StateError>(test::awaitResult(first), "microphone stuck");
    // The capture ends up closed even though its input could not be stopped.
    EXPECT_EQ(capture.state(), State::closed);
    EXPECT_FALSE(capture.canStart());
    // A context with all three flags set cannot bring a closed capture back.
    capture.context(true, true, true);
    EXPECT_FALSE(capture.allowed());
}

}  // namespace
}  // namespace ulvox

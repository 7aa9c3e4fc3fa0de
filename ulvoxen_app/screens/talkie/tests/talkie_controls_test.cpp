// The push-to-talk controls' gestures on virtual time: the 350 ms before
// the controls take presses, the 220 ms that make a press a hold, sliding
// onto cancel or lock, hold keys and their repeats, and a live talk's state.
#include "ulvoxen_app/screens/talkie/talkie_controls_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_async/virtual_timer_factory.h"

namespace ulvox {
namespace {
// Named, so that the screen tests' unity batches keep these names apart.
namespace talkie_controls {

using std::chrono::milliseconds;
using State = TalkieCaptureState;
using Region = TalkieControlsController::Region;
using Actions = std::vector<std::string>;

// Writes every callback into one list, so a test checks the order and the number of calls
// together. A locked start gets its own word, which is how a tap is told from a hold.
class RecordedActions final : public TalkieControlsActions {
public:
    void start(bool locked) override { done.push_back(locked ? "start locked" : "start"); }
    void cancel() override { done.push_back("cancel"); }
    void release() override { done.push_back("release"); }
    void send() override { done.push_back("send"); }
    void lock() override { done.push_back("lock"); }
    void blocked() override { done.push_back("blocked"); }
    Actions done;
};

// Filled by position, so the order must follow the struct's fields. All six texts differ, so a
// label taken from the wrong field fails the comparison.
TalkieControlLabels labels() {
    return {QStringLiteral("Hold to talk"), QStringLiteral("Release to send"), QStringLiteral("Send message"),
            QStringLiteral("Cancel"),       QStringLiteral("Lock recording"),  QStringLiteral("Or tap")};
}

// The controller takes the actions and timers declared before it, so they are built first and
// destroyed last. Virtual time starts at zero for each test, which is why most tests advance 400
// ms, past the 350 ms delay, before pressing.
class TalkieControlsTest : public ::testing::Test {
protected:
    // One flag drives both the capture's readiness and the button's enabled state, and no live
    // talk is set. Tests change single fields of the returned copy.
    TalkieControlsView idle(bool enabled = true) {
        TalkieControlsView view;
        view.captureState = State::idle;
        view.captureCanStart = enabled;
        view.labels = labels();
        view.enabled = enabled;
        return view;
    }
    // The recorded actions start nothing, so a test has to show the recording state itself after a
    // start, as the room would do.
    void showRecording(bool locked = false) {
        auto view = idle();
        view.captureState = State::recording;
        view.captureLocked = locked;
        view.captureCanStart = false;
        controls.show(view);
    }
    void press() { controls.pointerPressed(); }
    void releaseOn(Region region) { controls.pointerReleased(region); }

    VirtualTimerFactory timers;
    RecordedActions actions;
    TalkieControlsController controls{actions, timers};
};

// The ready delay is judged when the finger goes down, not when it is lifted. Down at 300 ms and
// up at 360 ms gives nothing although 350 ms passed in between; down at 360 ms and up at 400 ms is
// a 40 ms press, below the 220 ms of a hold, so it is a tap and starts a locked talk.
TEST_F(TalkieControlsTest, PressesInTheFirst350MsAreIgnored) {
    struct Case {
        const char* name;
        milliseconds down;
        milliseconds up;
        Actions expected;
    };
    for (const Case& each : std::vector<Case>{
             {"tap before ready", milliseconds(100), milliseconds(150), {}},
             {"finger down before ready", milliseconds(300), milliseconds(360), {}},
             {"tap once ready", milliseconds(360), milliseconds(400), {"start locked"}},
         }) {
        SCOPED_TRACE(each.name);
        // Each case needs its own clock and controller, because the delay runs once from
        // construction and the fixture's controller would already be ready in the second case.
        VirtualTimerFactory clock;
        RecordedActions seen;
        TalkieControlsController fresh(seen, clock);
        fresh.show(idle());
        clock.advance(each.down);
        EXPECT_EQ(fresh.pressable(), each.down >= TalkieControlsController::kReadyDelay);
        fresh.pointerPressed();
        clock.advance(each.up - each.down);
        fresh.pointerReleased(Region::TalkButton);
        EXPECT_EQ(seen.done, each.expected);
    }
}

// Each row gives the regions the finger crosses, the label seen before lifting, and the one action
// that ends the hold. Leaving the button for nowhere cancels, but leaving the lock for nowhere
// still locks: the last chosen slide stays until another target is reached.
TEST_F(TalkieControlsTest, AHoldEndsWhereTheFingerIsLifted) {
    struct Case {
        const char* name;
        std::vector<Region> path;
        Region lifted;
        QString labelOnTheWay;
        const char* ending;
    };
    const auto texts = labels();
    for (const Case& each : std::vector<Case>{
             {"lifted on the button", {}, Region::TalkButton, texts.release, "release"},
             {"slid onto lock", {Region::LockButton}, Region::LockButton, texts.lock, "lock"},
             {"slid onto cancel", {Region::CancelButton}, Region::CancelButton, texts.cancel, "cancel"},
             {"slid off the button", {Region::Elsewhere}, Region::Elsewhere, texts.cancel, "cancel"},
             {"slid off and back", {Region::Elsewhere, Region::TalkButton}, Region::TalkButton, texts.release,
              "release"},
             {"from lock to elsewhere", {Region::LockButton, Region::Elsewhere}, Region::Elsewhere, texts.lock,
              "lock"},
         }) {
        SCOPED_TRACE(each.name);
        actions.done.clear();
        // All rows share one controller, so this takes back the recording state shown by the row
        // before.
        controls.show(idle());
        timers.advance(milliseconds(400));
        press();
        // 219 ms and then 1 ms bracket the limit: no action one millisecond early, and the start
        // exactly at 220 ms, while the finger is still down.
        timers.advance(milliseconds(219));
        EXPECT_TRUE(actions.done.empty()) << "not yet a hold";
        timers.advance(milliseconds(1));
        ASSERT_EQ(actions.done, Actions{"start"});
        EXPECT_TRUE(controls.holding());
        showRecording();
        for (const Region region : each.path) controls.pointerMoved(region);
        EXPECT_EQ(controls.label(), each.labelOnTheWay);
        releaseOn(each.lifted);
        // Compares the whole list, so an ending reported twice, or a cancel sent along with a
        // lock, fails too.
        EXPECT_EQ(actions.done, (Actions{"start", each.ending}));
        EXPECT_FALSE(controls.holding());
        EXPECT_EQ(controls.slide(), TalkieControlsController::Slide::none);
    }
}

// The wait comes before the view is shown, yet the press counts: the ready delay runs from
// construction and showing a view does not restart it. Press and release with no time between them
// are a tap, which sends a talk that is already locked.
TEST_F(TalkieControlsTest, ALockedTalkShowsSendAndATapSendsIt) {
    timers.advance(milliseconds(400));
    showRecording(true);
    EXPECT_EQ(controls.icon(), QStringLiteral("send"));
    EXPECT_EQ(controls.label(), labels().locked);
    EXPECT_TRUE(controls.hint().isEmpty());
    EXPECT_FALSE(controls.lockEnabled());
    press();
    releaseOn(Region::TalkButton);
    EXPECT_EQ(actions.done, Actions{"send"});
}

// A held key arrives as flagged release and press pairs. Three rounds of 100 ms make 300 ms, so
// the 220 ms limit falls in the third round; if a repeat restarted the press, no stretch would
// exceed 100 ms and no hold would start. The repeats are still reported as handled, while an
// unrelated key is not.
TEST_F(TalkieControlsTest, HoldKeysHoldAndTheirRepeatsAreSwallowed) {
    timers.advance(milliseconds(400));
    controls.show(idle());
    EXPECT_FALSE(controls.keyPressed(Qt::Key_A, false));
    for (const int key : {int(Qt::Key_Space), int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        SCOPED_TRACE(key);
        actions.done.clear();
        controls.show(idle());
        EXPECT_TRUE(controls.keyPressed(key, false));
        for (int repeat = 0; repeat < 3; ++repeat) {
            timers.advance(milliseconds(100));
            EXPECT_TRUE(controls.keyReleased(key, true));
            EXPECT_TRUE(controls.keyPressed(key, true));
        }
        EXPECT_EQ(actions.done, Actions{"start"}) << "one hold, not a repeated button";
        showRecording();
        // Only a release without the repeat flag ends the hold.
        EXPECT_TRUE(controls.keyReleased(key, false));
        EXPECT_EQ(actions.done, (Actions{"start", "release"}));
    }
    actions.done.clear();
    controls.show(idle());
    EXPECT_TRUE(controls.keyPressed(Qt::Key_Space, false));
    EXPECT_TRUE(controls.keyReleased(Qt::Key_Space, false));
    EXPECT_EQ(actions.done, Actions{"start locked"}) << "a short press is a tap";
}

// The press lasts 300 ms, longer than a hold needs, so the test also shows that a disabled button
// starts nothing on the hold timer and reports the press just once.
TEST_F(TalkieControlsTest, TheDisabledButtonReportsAPressOnlyWhenAsked) {
    timers.advance(milliseconds(400));
    for (const bool reports : {false, true}) {
        actions.done.clear();
        auto view = idle(false);
        view.reportsBlocked = reports;
        controls.show(view);
        EXPECT_FALSE(controls.pressable());
        press();
        timers.advance(milliseconds(300));
        releaseOn(Region::TalkButton);
        EXPECT_EQ(actions.done, reports ? Actions{"blocked"} : Actions{});
        EXPECT_EQ(controls.hint(), labels().tapHint);
    }
}

// The stop icon needs both the first live field to be true and the state to be recording; either
// one alone leaves the microphone. Starting and finishing show as busy, and finishing also hides
// the side row.
TEST_F(TalkieControlsTest, ALiveTalkShowsItsStateAndNoTapStartsAClip) {
    timers.advance(milliseconds(400));
    struct Case {
        TalkieLiveControlState live;
        bool busy;
        QString icon;
        bool sideRow;
    };
    for (const Case& each : std::vector<Case>{
             {{false, State::starting}, true, QStringLiteral("mic"), true},
             {{true, State::recording}, false, QStringLiteral("stop"), true},
             {{false, State::recording}, false, QStringLiteral("mic"), true},
             {{true, State::finishing}, true, QStringLiteral("mic"), false},
         }) {
        auto view = idle();
        view.live = each.live;
        controls.show(view);
        EXPECT_EQ(controls.busy(), each.busy);
        EXPECT_EQ(controls.icon(), each.icon);
        EXPECT_EQ(controls.sideRowVisible(), each.sideRow);
    }
    auto view = idle();
    // Even an idle live state takes the button away from clips: the view is otherwise enabled and
    // idle, yet neither the tap nor the 300 ms hold below produces an action.
    view.live = TalkieLiveControlState{false, State::idle};
    controls.show(view);
    actions.done.clear();
    press();
    releaseOn(Region::TalkButton);
    press();
    timers.advance(milliseconds(300));
    releaseOn(Region::TalkButton);
    EXPECT_TRUE(actions.done.empty());
}

// The pointer is taken away instead of lifted, so there is no region to judge. An unlocked talk
// depends on the finger and is cancelled; a locked one goes on, and the list keeps only its start.
TEST_F(TalkieControlsTest, ACancelledHoldDiscardsAnUnlockedTalk) {
    timers.advance(milliseconds(400));
    for (const bool locked : {false, true}) {
        actions.done.clear();
        controls.show(idle());
        press();
        timers.advance(milliseconds(220));
        showRecording(locked);
        controls.pointerCanceled();
        EXPECT_EQ(actions.done, locked ? Actions{"start"} : (Actions{"start", "cancel"}));
    }
}

}  // namespace talkie_controls
}  // namespace
}  // namespace ulvox

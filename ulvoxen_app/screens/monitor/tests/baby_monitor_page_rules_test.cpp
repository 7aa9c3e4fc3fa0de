// The baby monitor screen's rule tables in English: the panel by stage and
// role, the stop bar's label and style, the status cards, the video panel,
// the output controls, the recording controls along one recording, the
// error lines, the recordings entry and the hold-to-talk button's hold.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/screens/monitor/baby_monitor_page_rules.h"
#include "ulvoxen_app/screens/monitor/return_voice_hold.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox::baby_monitor_rules_cases {
namespace {

using Stage = BabyMonitorStage;
using Role = BabyMonitorRole;
using Panel = BabyMonitorPanel;
using Capture = BabyMonitorCaptureState;

const AppLocalizations& en() { return test::englishTexts(); }

// While the first fact is false the role decides: a listener gets joining, a monitor or no role
// stays at roleChoice. Once it is true the stage decides, and waiting, ready and starting share
// one panel. The last fact matters at starting, where false gives waiting and true gives
// calibration.
TEST(BabyMonitorPageRulesTest, ThePanelFollowsTheRuntimeTheStageAndTheRole) {
    struct Case {
        const char* name;
        BabyMonitorPanelFacts facts;
        Panel panel;
    };
    const std::vector<Case> cases{
        {"nothing chosen", {false, std::nullopt, Stage::waiting, false}, Panel::roleChoice},
        {"monitor chosen, installing", {false, Role::monitor, Stage::waiting, false}, Panel::roleChoice},
        {"listener chosen", {false, Role::listener, Stage::waiting, false}, Panel::joining},
        {"waiting", {true, Role::monitor, Stage::waiting, false}, Panel::waiting},
        {"ready", {true, Role::listener, Stage::ready, false}, Panel::waiting},
        {"starting", {true, Role::monitor, Stage::starting, false}, Panel::waiting},
        {"calibrating", {true, Role::monitor, Stage::starting, true}, Panel::calibration},
        {"active", {true, Role::listener, Stage::active, false}, Panel::active},
        // The closed stage wins over a calibration still asked for.
        {"closed", {true, Role::monitor, Stage::closed, true}, Panel::closed},
    };
    for (const Case& c : cases) EXPECT_EQ(babyMonitorPanel(c.facts), c.panel) << c.name;
    // The name is the panel's string form, pinned here for one value.
    EXPECT_EQ(babyMonitorPanelName(Panel::calibration), QStringLiteral("calibration"));
}

// Label and fill change at different stages: starting already says Stop but stays unfilled, and
// active fills it. The third fact swaps the label for Stopping… and disables the bar, yet the fill
// still follows the stage, so active stays filled and waiting does not. The second fact hides the
// bar even at closed, where it would otherwise offer Retry.
TEST(BabyMonitorPageRulesTest, TheStopBarsLabelAndStyleByStage) {
    struct Case {
        BabyMonitorStopBarFacts facts;
        bool shown;
        const char* label;
        bool filled;
        bool enabled;
    };
    const std::vector<Case> cases{
        {{false, false, false, Stage::waiting}, false, "", false, false},
        {{true, false, false, Stage::waiting}, true, "Cancel", false, true},
        {{true, false, false, Stage::ready}, true, "Cancel", false, true},
        {{true, false, false, Stage::starting}, true, "Stop", false, true},
        {{true, false, false, Stage::active}, true, "Stop", true, true},
        {{true, false, false, Stage::closed}, true, "Retry", true, true},
        {{true, false, true, Stage::active}, true, "Stopping…", true, false},
        {{true, false, true, Stage::waiting}, true, "Stopping…", false, false},
        {{true, true, false, Stage::closed}, false, "", false, false},
    };
    // Rows carry no name, so the label stands in for it in failure messages; Cancel, Stop,
    // Stopping… and the empty label each occur twice, and the printed values have to tell those
    // rows apart.
    for (const Case& c : cases) {
        const BabyMonitorStopBar bar = babyMonitorStopBar(c.facts, en());
        EXPECT_EQ(bar.shown, c.shown) << c.label;
        // Read as UTF-8 because of the ellipsis in Stopping…, which lies outside Latin-1:
        // fromLatin1 would turn its three bytes into three characters.
        EXPECT_EQ(bar.label, QString::fromUtf8(c.label));
        EXPECT_EQ(bar.filled, c.filled) << c.label;
        EXPECT_EQ(bar.enabled, c.enabled) << c.label;
    }
}

// The first fact picks the icon: stop_circle when true, mic when false. When it is true the end
// picks the status, with expired and routeLost sharing the warning to check the other phone. When
// it is false either of the two middle facts is enough for Stopping…, and with neither the
// failure's text also becomes the status.
TEST(BabyMonitorPageRulesTest, TheClosedStatusByEndAndRelease) {
    struct Case {
        BabyMonitorClosedFacts facts;
        const char* failure;
        const char* icon;
        const char* status;
    };
    // Failures travel as exception pointers, so their type can choose the text. The notification
    // failure has a text of its own, while the StateError must come out as the general line and
    // its own message must not appear.
    const auto notification = std::make_exception_ptr(BabyMonitorNotificationRequired());
    const auto other = std::make_exception_ptr(StateError("Monitor link broken"));
    const std::vector<Case> cases{
        {{true, BabyMonitorEnd::expired, false, false, nullptr}, "", "stop_circle",
         "Connection lost. Check the other phone now."},
        {{true, BabyMonitorEnd::routeLost, false, false, nullptr}, "", "stop_circle",
         "Connection lost. Check the other phone now."},
        {{true, BabyMonitorEnd::remote, false, false, nullptr}, "", "stop_circle", "Monitoring stopped"},
        {{true, BabyMonitorEnd::local, false, false, notification},
         "Allow notifications so monitoring stays visible. Then try again.", "stop_circle", "Monitoring stopped"},
        {{false, BabyMonitorEnd::local, true, false, nullptr}, "", "mic", "Stopping…"},
        {{false, BabyMonitorEnd::local, false, true, nullptr}, "", "mic", "Stopping…"},
        // A stop that failed: not released and nothing stopping.
        {{false, BabyMonitorEnd::local, false, false, other}, "Something went wrong. Please try again.", "mic",
         "Something went wrong. Please try again."},
    };
    for (const Case& c : cases) {
        const BabyMonitorClosedView view = babyMonitorClosedView(c.facts, en());
        EXPECT_EQ(view.failure, QString::fromUtf8(c.failure)) << c.status;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments. The card is compared whole, icon and status together.
        EXPECT_EQ(view.status, (BabyMonitorStatusCard{QString::fromLatin1(c.icon), QString::fromUtf8(c.status)}));
    }
}

TEST(BabyMonitorPageRulesTest, TheActiveStatusCardByRoleDeliveryPauseAndVideo) {
    using Delivery = BabyMonitorDelivery;
    struct Case {
        BabyMonitorActiveFacts facts;
        const char* icon;
        const char* text;
    };
    // Delivery picks the text and the role picks the icon: noise alerts read the same for both
    // roles but show hearing for the listener and mic for the monitor. A pause replaces both icon
    // and text for the listener, and video does so for the monitor with live audio.
    const std::vector<Case> cases{
        {{Role::listener, false, Delivery::liveAudio, false}, "hearing", "Listening active"},
        {{Role::listener, false, Delivery::noiseAlerts, false}, "hearing", "Noise alerts only. Audio is not transmitted."},
        {{Role::listener, true, Delivery::noiseAlerts, false}, "pause", "Noise alerts paused"},
        {{Role::monitor, false, Delivery::liveAudio, false}, "mic", "Microphone active"},
        {{Role::monitor, false, Delivery::liveAudio, true}, "photo_camera", "Camera and microphone on"},
        {{Role::monitor, false, Delivery::noiseAlerts, false}, "mic", "Noise alerts only. Audio is not transmitted."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(babyMonitorActiveStatus(c.facts, en()),
                  (BabyMonitorStatusCard{QString::fromLatin1(c.icon), QString::fromUtf8(c.text)}))
            << c.text;
    }
    // With both flags true the role names the action, listen or start. Turning off the last flag
    // for the monitor, or the middle one for the listener, falls back to waiting.
    EXPECT_EQ(babyMonitorWaitingAction(Role::listener, true, true), BabyMonitorWaitingAction::listen);
    EXPECT_EQ(babyMonitorWaitingAction(Role::monitor, true, true), BabyMonitorWaitingAction::start);
    EXPECT_EQ(babyMonitorWaitingAction(Role::monitor, true, false), BabyMonitorWaitingAction::waiting);
    EXPECT_EQ(babyMonitorWaitingAction(Role::listener, false, true), BabyMonitorWaitingAction::waiting);
}

TEST(BabyMonitorPageRulesTest, TheVideoPanelsTextsAndButton) {
    struct Case {
        const char* name;
        BabyMonitorVideoFacts facts;
        bool showing;
        const char* text;
        const char* toggle;
        const char* pending;
    };
    // Each set of facts is a copy of an earlier one with a few fields changed, so every row shows
    // what those fields alone do. The chain runs from waiting to showing, from there to the
    // others, and through stale to ended; a field changed early therefore reaches all later copies
    // that do not set it again.
    BabyMonitorVideoFacts waiting;
    waiting.imagesWanted = true;
    waiting.hasState = true;
    waiting.wanted = true;
    waiting.pending = true;
    BabyMonitorVideoFacts showing = waiting;
    showing.pending = false;
    showing.confirmed = true;
    showing.hasImage = true;
    showing.fresh = true;
    // The wish stays true, inherited from waiting, although images are no longer wanted. That is
    // why the button still reads Hide video here, while the hidden facts below, with the wish off,
    // give Show video.
    BabyMonitorVideoFacts answeredOff = showing;
    answeredOff.imagesWanted = false;
    answeredOff.confirmed = false;
    answeredOff.hasImage = false;
    // Confirmed, hasImage and fresh are all still true from showing, yet no image may be shown.
    // The unconfirmed stop also outranks the withdrawn wish: the button reads Retry, not Show
    // video.
    BabyMonitorVideoFacts unconfirmed = showing;
    unconfirmed.wanted = false;
    unconfirmed.imagesWanted = false;
    unconfirmed.suspensionUnconfirmed = true;
    BabyMonitorVideoFacts hidden = showing;
    hidden.wanted = false;
    hidden.imagesWanted = false;
    hidden.confirmed = false;
    BabyMonitorVideoFacts stale = showing;
    stale.fresh = false;
    stale.stale = true;
    // Differs from stale in one field. The text stays the same, but the button goes away.
    BabyMonitorVideoFacts ended = stale;
    ended.ended = true;
    // One change from showing: a confirmed and fresh image still counts as not shown when the
    // display failed.
    BabyMonitorVideoFacts failed = showing;
    failed.outputFailed = true;
    const std::vector<Case> cases{
        {"waiting for the answer", waiting, false, "Waiting for images…", "Hide video", "Waiting for the other person…"},
        {"showing", showing, true, "", "Hide video", ""},
        // The button follows the listener's own wish.
        {"answered off", answeredOff, false, "Video is unavailable. Audio continues.", "Hide video", ""},
        {"stop unconfirmed", unconfirmed, false,
         "The other device has not confirmed that video stopped. Retry or stop monitoring.", "Retry", ""},
        {"hidden", hidden, false, "Video is unavailable. Audio continues.", "Show video", ""},
        {"stale", stale, false, "Video is unavailable. Audio continues.", "Hide video", ""},
        {"ended", ended, false, "Video is unavailable. Audio continues.", "", ""},
        {"display failed", failed, false, "Video is unavailable. Audio continues.", "Hide video", ""},
    };
    for (const Case& c : cases) {
        const BabyMonitorVideoView view = babyMonitorVideoView(c.facts, en());
        EXPECT_EQ(view.showing, c.showing) << c.name;
        // The brighten control has no column of its own; it has to come and go with the image.
        EXPECT_EQ(view.brightenShown, c.showing) << c.name;
        EXPECT_EQ(view.text, QString::fromUtf8(c.text)) << c.name;
        // An empty label in the table means no button. Both flag and label are checked, so a
        // hidden button must also leave its label empty, as in the ended row.
        EXPECT_EQ(view.toggleShown, *c.toggle != '\0') << c.name;
        EXPECT_EQ(view.toggleLabel, QString::fromUtf8(c.toggle)) << c.name;
        EXPECT_EQ(view.pendingText, QString::fromUtf8(c.pending)) << c.name;
    }
    // Retry comes with its own icon, which the table does not cover.
    EXPECT_EQ(babyMonitorVideoView(unconfirmed, en()).toggleIcon, QStringLiteral("refresh"));
}

TEST(BabyMonitorPageRulesTest, TheOutputStatusTextsAndButtons) {
    // The playing row expects the sound's name, Pink noise, as its status, so the choice made here
    // shows up in the texts.
    const BabyMonitorSoundSelection pink{BabyMonitorCalmingSound::pinkNoise, BabyMonitorSoundDuration::fifteenMinutes};
    struct Case {
        const char* name;
        BabyMonitorOutputFacts facts;
        const char* status;
        bool hold;
        bool sound;
        const char* stop;
    };
    // Two chains start from idle: one through the starting and playing sound to stopping, the
    // other through the voice to speaking and then to the monitor's rows. The role keeps its
    // default until monitorVoice sets it.
    BabyMonitorOutputFacts idle;
    idle.voiceAvailable = true;
    idle.soundAvailable = true;
    idle.canChooseSound = true;
    idle.canTalk = true;
    // The sound may still be chosen according to its inherited flags, but an output now exists,
    // and that alone has to take the sound button away.
    BabyMonitorOutputFacts soundStarting = idle;
    soundStarting.hasOutput = true;
    soundStarting.sound = pink;
    BabyMonitorOutputFacts soundPlaying = soundStarting;
    soundPlaying.soundPlaying = true;
    // The voice is no longer available for a new turn, yet the hold button must stay: it is what
    // the listener lets go of to end this one.
    BabyMonitorOutputFacts voice = idle;
    voice.hasOutput = true;
    voice.voice = true;
    voice.voiceAvailable = false;
    BabyMonitorOutputFacts speaking = voice;
    speaking.voiceConnected = true;
    BabyMonitorOutputFacts monitorVoice = speaking;
    monitorVoice.role = Role::monitor;
    monitorVoice.soundAvailable = false;
    BabyMonitorOutputFacts monitorWaiting = monitorVoice;
    monitorWaiting.voiceConnected = false;
    // Copied from the playing sound, so soundPlaying and the chosen sound are still set. Stopping…
    // has to win over Pink noise, while the stop button keeps its label.
    BabyMonitorOutputFacts stopping = soundPlaying;
    stopping.stopped = true;
    const std::vector<Case> cases{
        {"idle", idle, "", true, true, ""},
        {"sound starting", soundStarting, "Starting sound…", true, false, "Stop sound"},
        {"sound playing", soundPlaying, "Pink noise", true, false, "Stop sound"},
        // The listener ends its voice by letting go: no stop button.
        {"voice connecting", voice, "Connecting your voice…", true, false, ""},
        {"speaking", speaking, "You’re speaking", true, false, ""},
        {"monitor hears", monitorVoice, "Parent is speaking", false, false, "Stop return audio"},
        {"monitor waits", monitorWaiting, "Waiting for the other person…", false, false, "Stop return audio"},
        {"stopping", stopping, "Stopping…", true, false, "Stop sound"},
    };
    // The hold and sound columns are independent: the idle row has both buttons, the listener's
    // running outputs keep the hold alone, and the monitor's rows have neither.
    for (const Case& c : cases) {
        const BabyMonitorOutputView view = babyMonitorOutputView(c.facts, en());
        EXPECT_EQ(view.status, QString::fromUtf8(c.status)) << c.name;
        EXPECT_EQ(view.holdButton, c.hold) << c.name;
        EXPECT_EQ(view.soundButton, c.sound) << c.name;
        EXPECT_EQ(view.stopLabel, QString::fromUtf8(c.stop)) << c.name;
        EXPECT_TRUE(view.failure.isEmpty()) << c.name;
    }
    // The failure is set on otherwise idle facts, to give the line the loop expects to be empty in
    // every row.
    BabyMonitorOutputFacts failed = idle;
    failed.failed = true;
    EXPECT_EQ(babyMonitorOutputView(failed, en()).failure, QStringLiteral("Check the Wi-Fi on both devices and try again."));
    // Facts left at their defaults offer no hold button; idle had to set its availability fields
    // first.
    EXPECT_FALSE(babyMonitorOutputView(BabyMonitorOutputFacts{}, en()).holdButton);
}

TEST(BabyMonitorPageRulesTest, TheRecordingControlsThroughOneRecording) {
    struct Case {
        const char* name;
        BabyMonitorRecordingFacts facts;
        const char* progress;
        bool time;
        bool bar;
        bool stop;
        const char* failure;
        bool card;
        bool keep;
        bool record;
    };
    // The facts walk through one recording, each step copied from the one before: idle, preparing,
    // running, stopping, verifying, finished, kept. The limit branches off finished, and the
    // failures branch off verifying. What a step does not change is carried on, such as the two
    // start flags that preparing turns off.
    BabyMonitorRecordingFacts idle;
    idle.session = true;
    idle.state = Capture::idle;
    idle.canStartAudio = true;
    idle.canStartVideo = true;
    BabyMonitorRecordingFacts preparing = idle;
    preparing.beginTask = true;
    preparing.canStartAudio = false;
    preparing.canStartVideo = false;
    preparing.attempt = true;
    // The begin task is over and the capture is active, so the elapsed time takes the place of the
    // progress bar.
    BabyMonitorRecordingFacts running = preparing;
    running.beginTask = false;
    running.state = Capture::active;
    BabyMonitorRecordingFacts stopping = running;
    stopping.finishTask = true;
    stopping.state = Capture::stopping;
    // The finish task is done and the capture closed, but an operation still runs: the progress
    // bar stays while the stop button goes.
    BabyMonitorRecordingFacts verifying = stopping;
    verifying.finishTask = false;
    verifying.state = Capture::closed;
    verifying.operationInFlight = true;
    // The attempt ends and a completed state appears, which brings the card with its Keep button.
    // The start flags are still false from preparing, so no record button is expected yet.
    BabyMonitorRecordingFacts finished = verifying;
    finished.operationInFlight = false;
    finished.attempt = false;
    finished.completed = MonitorRecordingState::ready;
    // The start flags are set back to true here, since they were inherited as false. The card
    // stays but loses Keep, because the recording is already retained.
    BabyMonitorRecordingFacts kept = finished;
    kept.completed = MonitorRecordingState::retained;
    kept.canStartAudio = true;
    kept.canStartVideo = true;
    BabyMonitorRecordingFacts atLimit = finished;
    atLimit.limitReached = true;
    // Copied from verifying, not from finished: the attempt is still set and there is no completed
    // state, so the failure line appears without a card.
    BabyMonitorRecordingFacts failed = verifying;
    failed.operationInFlight = false;
    failed.failed = true;
    // One field apart from failed. It changes the line to Interrupted recording and, as checked
    // after the loop, makes keeping the recording possible.
    BabyMonitorRecordingFacts interrupted = failed;
    interrupted.canKeepInterrupted = true;
    const std::vector<Case> cases{
        {"idle", idle, "", false, false, false, "", false, false, true},
        {"preparing", preparing, "Preparing to record…", false, true, true, "", false, false, false},
        {"running", running, "Recording in progress", true, false, true, "", false, false, false},
        {"stopping", stopping, "Stopping…", false, true, true, "", false, false, false},
        {"verifying", verifying, "Checking the recording…", false, true, false, "", false, false, false},
        // Record buttons hidden until the recording is kept or deleted.
        {"finished", finished, "", false, false, false, "", true, true, false},
        {"at the limit", atLimit, "", false, false, false, "", true, true, false},
        {"kept", kept, "", false, false, false, "", true, false, true},
        {"failed", failed, "", false, false, false, "Recording unavailable. Try again or delete it.", false, false,
         false},
        {"interrupted", interrupted, "", false, false, false, "Interrupted recording", false, false, false},
    };
    for (const Case& c : cases) {
        const BabyMonitorRecordingView view = babyMonitorRecordingView(c.facts, en());
        EXPECT_EQ(view.progress, QString::fromUtf8(c.progress)) << c.name;
        EXPECT_EQ(view.showsTime, c.time) << c.name;
        EXPECT_EQ(view.progressBar, c.bar) << c.name;
        EXPECT_EQ(view.stopShown, c.stop) << c.name;
        EXPECT_EQ(view.failure, QString::fromUtf8(c.failure)) << c.name;
        EXPECT_EQ(view.card, c.card) << c.name;
        EXPECT_EQ(view.cardKeep, c.keep) << c.name;
        // One column serves both record buttons, so audio and video have to appear and disappear
        // together.
        EXPECT_EQ(view.recordAudio, c.record) << c.name;
        EXPECT_EQ(view.recordVideo, c.record) << c.name;
    }
    // In the table the row at the limit equals the finished one; the limit shows in this separate
    // line.
    EXPECT_EQ(babyMonitorRecordingView(atLimit, en()).limit,
              QStringLiteral("Recording limit reached. Listening and alerts continue."));
    // Both failures came from the same facts, so these checks isolate canKeepInterrupted: without
    // it the failure's actions are there but keeping is not offered.
    EXPECT_TRUE(babyMonitorRecordingView(failed, en()).failureActions);
    EXPECT_FALSE(babyMonitorRecordingView(failed, en()).keepInterrupted);
    EXPECT_TRUE(babyMonitorRecordingView(interrupted, en()).keepInterrupted);
    // A stop already asked for disables Stop recording.
    EXPECT_FALSE(babyMonitorRecordingView(stopping, en()).stopEnabled);
    // A monitor without a session shows only the listener's recording.
    BabyMonitorRecordingFacts monitor;
    monitor.peerRecording = true;
    const BabyMonitorRecordingView monitorView = babyMonitorRecordingView(monitor, en());
    EXPECT_EQ(monitorView.indicator, QStringLiteral("Recording in progress"));
    EXPECT_FALSE(monitorView.recordAudio);
    // An open dialog on idle facts is checked through recordEnabled, not through the flags that
    // show the buttons.
    BabyMonitorRecordingFacts dialog = idle;
    dialog.dialogOpen = true;
    EXPECT_FALSE(babyMonitorRecordingView(dialog, en()).recordEnabled);
}

// The same failure is sorted twice, once for starting and once for listening. A missing
// notification permission keeps its own kind in both, while the microphone, camera and video
// failures turn generic for listening.
TEST(BabyMonitorPageRulesTest, TheErrorLinesAndWhatAFailedStartShows) {
    struct Case {
        std::exception_ptr failure;
        BabyMonitorPageError start;
        BabyMonitorPageError listen;
        const char* text;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(BabyMonitorNotificationRequired()), BabyMonitorPageError::notification,
         BabyMonitorPageError::notification, "Allow notifications so monitoring stays visible. Then try again."},
        {std::make_exception_ptr(BabyMonitorMicrophoneRequired()), BabyMonitorPageError::microphone,
         BabyMonitorPageError::generic, "Permission is required to continue."},
        {std::make_exception_ptr(BabyMonitorCameraRequired()), BabyMonitorPageError::camera,
         BabyMonitorPageError::generic, "Allow camera access to send images, or choose audio."},
        {std::make_exception_ptr(BabyMonitorVideoUnavailable()), BabyMonitorPageError::video,
         BabyMonitorPageError::generic,
         "Video needs a local connection between both devices. Choose audio to continue without images."},
        {std::make_exception_ptr(StateError("Baby monitor unavailable")), BabyMonitorPageError::generic,
         BabyMonitorPageError::generic, "Something went wrong. Please try again."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(babyMonitorStartError(c.failure), c.start) << c.text;
        EXPECT_EQ(babyMonitorListenError(c.failure), c.listen) << c.text;
        // The text column belongs to the start error. For the microphone, listening gives the
        // generic kind, whose text is that of the last row.
        EXPECT_EQ(babyMonitorErrorText(c.start, en()), QString::fromUtf8(c.text));
    }
    // Neither sorting in the table yields invalidCode, so its text is pinned on its own.
    EXPECT_EQ(babyMonitorErrorText(BabyMonitorPageError::invalidCode, en()),
              QStringLiteral("Code not recognized. Scan a fresh code from this contact."));
}

// With the first flag false the entry is hidden. With the first true and the second false it shows
// at waiting; with both true it depends on the stage, and at closed also on the third flag: closed
// with false is hidden in the loop, closed with true is shown below it.
TEST(BabyMonitorPageRulesTest, TheRecordingsEntryActivityTextsAndTheSheetsDefault) {
    EXPECT_TRUE(babyMonitorRecordingsShown(true, false, false, Stage::waiting));
    EXPECT_FALSE(babyMonitorRecordingsShown(false, false, false, Stage::waiting));
    for (const Stage stage : {Stage::waiting, Stage::ready, Stage::starting, Stage::closed}) {
        EXPECT_FALSE(babyMonitorRecordingsShown(true, true, false, stage));
    }
    EXPECT_TRUE(babyMonitorRecordingsShown(true, true, false, Stage::active));
    EXPECT_TRUE(babyMonitorRecordingsShown(true, true, true, Stage::closed));
    // No alarm at all still has a text, the plain listening line.
    EXPECT_EQ(babyMonitorActivityText(std::nullopt, en()), QStringLiteral("Listening active"));
    EXPECT_EQ(babyMonitorActivityText(BabyMonitorAlarm::noise, en()), QStringLiteral("Sound detected"));
    EXPECT_EQ(babyMonitorActivityText(BabyMonitorAlarm::criticalBattery, en()),
              QStringLiteral("The monitoring phone’s battery is very low."));
    // Play without a change asks for white noise for 15 minutes: state 0.
    EXPECT_EQ(CalmingSoundChoice{}.selection().code(), 0);
}

// The return voice's hold over a scripted start.
class Starter final : public ReturnVoiceStarter {
public:
    bool canStartVoice() const override { return allowed; }
    std::function<void()> startVoice(std::function<bool()> holdCheck) override {
        // Counted before the refusal, so a refused start also raises starts. That lets the tests
        // tell a start that was turned down from one never asked for.
        ++starts;
        // Kept after the turn ends, so a test can ask an old hold's check again.
        check = std::move(holdCheck);
        if (refuse) return {};
        // The callback points at this starter, which has to outlive a release still waiting in the
        // event loop.
        return [this] { ++releases; };
    }
    bool allowed = true;
    bool refuse = false;
    int starts = 0;
    int releases = 0;
    std::function<bool()> check;
};

// Space makes the token and becomes the held key. Return is consumed but starts nothing, since a
// hold runs, and its release is ignored because it is not the held key. Only the release of Space
// ends the turn, which leaves one start, one release and one click.
TEST(ReturnVoiceHoldTest, SpaceHeldThenEnterStartsOnceAndOnlySpaceEndsTheTurn) {
    Starter starter;
    ReturnVoiceHold hold(starter);
    hold.setEnabled(true);
    EXPECT_TRUE(hold.keyPressed(Qt::Key_Space));
    EXPECT_TRUE(hold.holding());
    EXPECT_TRUE(starter.check());
    EXPECT_TRUE(hold.keyPressed(Qt::Key_Return));
    EXPECT_TRUE(hold.keyReleased(Qt::Key_Return));
    EXPECT_EQ(starter.starts, 1);
    EXPECT_TRUE(hold.holding());
    // A key that does not hold is reported as not consumed, even during a turn.
    EXPECT_FALSE(hold.keyPressed(Qt::Key_A));
    EXPECT_TRUE(hold.keyReleased(Qt::Key_Space));
    EXPECT_FALSE(hold.holding());
    EXPECT_EQ(starter.releases, 1);
    EXPECT_EQ(hold.clicks(), 1);
    // The old hold's check no longer holds.
    EXPECT_FALSE(starter.check());
}

// Three turns end in three ways: a key's hold by losing focus, a pointer's hold by its own end,
// and another by removal. The first two release at once, giving 1 and then 2; the third is queued
// and gives 3 once events are processed.
TEST(ReturnVoiceHoldTest, FocusLossAndRemovalEndTheTurnAndARefusedStartGivesNoClick) {
    Starter starter;
    {
        // The inner block destroys the hold before the events run, while the starter outside it
        // lives on for the queued release.
        ReturnVoiceHold hold(starter);
        hold.setEnabled(true);
        hold.keyPressed(Qt::Key_Enter);
        hold.focusLost();
        EXPECT_FALSE(hold.holding());
        EXPECT_EQ(starter.releases, 1);
        // A pointer hold ends with its pointer, not with the focus.
        hold.longPressStarted();
        // A pointer's hold has no held key, so losing the focus finds nothing to end.
        hold.focusLost();
        EXPECT_TRUE(hold.holding());
        hold.longPressEnded();
        EXPECT_EQ(starter.releases, 2);
        hold.longPressStarted();
        hold.removed();
        // The hold itself ends at once on removal, though its release is still to come.
        EXPECT_FALSE(hold.holding());
        // The release runs after the current frame.
        EXPECT_EQ(starter.releases, 2);
    }
    // The hold is gone by now. Removal had already moved the callback into the queued call, so the
    // destructor did not release a second time and the count is exactly 3.
    QCoreApplication::processEvents();
    EXPECT_EQ(starter.releases, 3);

    Starter refusing;
    refusing.refuse = true;
    ReturnVoiceHold hold(refusing);
    hold.setEnabled(true);
    // The starter is asked and returns no release: the token is dropped again, and the click
    // counter, raised after a successful start, stays at 0.
    hold.longPressStarted();
    EXPECT_FALSE(hold.holding());
    EXPECT_EQ(hold.clicks(), 0);
    // The refusal is lifted here so that the disabled button alone blocks the next press; starts
    // stays at 1 because the starter is not even asked.
    hold.setEnabled(false);
    refusing.refuse = false;
    hold.longPressStarted();
    EXPECT_EQ(refusing.starts, 1);
    // The reverse case: the button is enabled again but canStartVoice says no, which also stops
    // the press before startVoice.
    hold.setEnabled(true);
    refusing.allowed = false;
    hold.longPressStarted();
    EXPECT_EQ(refusing.starts, 1);
}

}  // namespace
}  // namespace ulvox::baby_monitor_rules_cases

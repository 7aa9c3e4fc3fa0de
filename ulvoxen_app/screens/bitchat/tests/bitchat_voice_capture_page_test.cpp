/*
 * Drives the Bitchat voice capture page through its on-screen controls and reads the outcome from
 * named items, live regions and counters in the fake ports. A test sets the answers it wants on
 * ports, calls open() to show the page with a controller built from them, then taps, settles and
 * advances time. One primary button carries the whole flow: its text moves from recording to
 * stopping to sending, so that text tells what the next tap will do. The result from open()
 * finishes when the page closes and stays unfinished while a failed send keeps the page up.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <QQuickItem>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/bitchat/tests/bitchat_voice_test_ports.h"
#include "ulvoxen_app/screens/kit/live_region.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class BitchatVoiceCapturePageTest : public test::ScreenFixture {
protected:
    // A test that leaves its page open still has a controller in the graph. The removal is run to
    // its end here, while ports and the screen still exist; after a completed send there is
    // nothing left to remove.
    void TearDown() override {
        if (graph().contains<BitchatVoiceCaptureController>()) {
            test::runTask(graph().remove<BitchatVoiceCaptureController>());
        }
        ScreenFixture::TearDown();
    }

    // Returns the page's result without waiting for it, since it finishes when the page closes.
    // With isPublic set the page is the room's variant, which also shows the area notice.
    SharedResult<bool> open(bool isPublic = false, QSize size = {480, 800}) {
        // A root that is already loaded is kept, so size has no effect then: Screenshot loads its
        // own root at the look's size before it calls this.
        if (appRoot() == nullptr) loadRoot(size);
        // Captures the fixture, so the controller is built from whatever ports holds at that
        // moment. The controller and the page are given the same timers object and so share one
        // clock.
        BitchatVoiceCaptureFactory factory = [this](AppServices&) {
            return ports.make(timers);
        };
        auto shown = SharedResult<bool>::fromTask(showBitchatVoiceCapture(
            graph(), QStringLiteral("Alice"), nullptr, std::move(factory), [] { return true; }, isPublic, &timers));
        settleScreen();
        return shown;
    }

    // A missing item counts as disabled, so a false answer alone does not prove that the control
    // is on the page.
    bool enabled(const char* name) {
        QQuickItem* found = item(QString::fromLatin1(name));
        return found != nullptr && found->isEnabled();
    }
    std::string text(const char* name) { return textOf(QString::fromLatin1(name)).toStdString(); }
    // Gives -1 when the region is missing or is not a LiveRegion. A baseline of at least 0
    // therefore proves the region exists before two counts are compared.
    int announced(const char* region) {
        auto* found = qobject_cast<LiveRegion*>(find(QString::fromLatin1(region)));
        return found == nullptr ? -1 : found->announcements();
    }
    void sendRefusedPublicNote();

    test::FakeVoicePorts ports;
};

TEST_F(BitchatVoiceCapturePageTest, ANoteIsRecordedPlayedAndSentAndThePageClosesWithTrue) {
    auto shown = open();
    EXPECT_EQ(text("bitchatVoiceHeading"), "Voice message");
    EXPECT_EQ(text("bitchatVoiceTitle"), "Alice");
    EXPECT_FALSE(shows(QStringLiteral("bitchatVoiceAreaNotice")));
    EXPECT_EQ(text("bitchatVoiceStatus"), "Record a voice message");
    EXPECT_EQ(text("bitchat-voice-primary"), "Record a voice message");
    EXPECT_TRUE(enabled("bitchat-voice-primary"));
    EXPECT_TRUE(shows(QStringLiteral("bitchatVoiceTime")));
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    EXPECT_EQ(text("bitchatVoiceStatus"), "Recording in progress");
    EXPECT_EQ(text("bitchat-voice-primary"), "Stop recording");
    // The time is compared with its own earlier text, so the test depends on the clock moving and
    // not on how the time is written.
    const std::string before = text("bitchatVoiceTime");
    advance(2s);
    settleScreen();
    EXPECT_NE(text("bitchatVoiceTime"), before);
    EXPECT_EQ(text("bitchat-voice-cancel"), "Cancel");
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    EXPECT_EQ(text("bitchatVoiceStatus"), "Ready to send");
    EXPECT_EQ(text("bitchat-voice-primary"), "Send message");
    ASSERT_TRUE(shows(QStringLiteral("bitchat-voice-play")));
    tap(QStringLiteral("bitchat-voice-play"));
    settleScreen();
    EXPECT_EQ(ports.previews, 1);
    // Playing the note leaves it in review, so the primary button still sends it.
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    settleScreen();
    ASSERT_TRUE(shown.isFinished());
    EXPECT_TRUE(shown.value());
    EXPECT_EQ(ports.sends, 1);
    // Closing after a send also takes the controller out of the graph and closes the input,
    // exactly once.
    EXPECT_FALSE(graph().contains<BitchatVoiceCaptureController>());
    EXPECT_EQ(ports.input->closes, 1);
}

// A screen reader hears the status line change and the failure line appear.
TEST_F(BitchatVoiceCapturePageTest, TheStatusAndTheFailureAreAnnounced) {
    ports.input->startAnswer = false;
    auto shown = open();
    // Both baselines are read before the first tap, while the failure line is still hidden, so a
    // later rise comes from the refused start.
    const int status = announced("bitchatVoiceStatusRegion");
    const int failure = announced("bitchatVoiceErrorRegion");
    ASSERT_GE(status, 0);
    ASSERT_GE(failure, 0);
    EXPECT_FALSE(shows(QStringLiteral("bitchatVoiceError")));
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    EXPECT_EQ(text("bitchatVoiceError"), "Permission is required to continue.");
    EXPECT_GT(announced("bitchatVoiceErrorRegion"), failure);
    // Retry quotes again and recording starts: the status line says so.
    ports.input->startAnswer = true;
    tap(QStringLiteral("bitchat-voice-cancel"));
    settleScreen();
    // A new baseline, because the failure and the retry may have changed the status line too.
    // Between this count and the last one lies just the tap that starts recording.
    const int ready = announced("bitchatVoiceStatusRegion");
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    EXPECT_EQ(text("bitchatVoiceStatus"), "Recording in progress");
    EXPECT_GT(announced("bitchatVoiceStatusRegion"), ready);
    EXPECT_GE(ready, status);
}

// A public page that recorded two seconds sends them once and stays open on
// its failure, which it announces.
void BitchatVoiceCapturePageTest::sendRefusedPublicNote() {
    // The caller must already have set the refusal on ports and opened a public page. A failing
    // ASSERT in here returns from this helper alone, so the caller's own checks still run.
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    advance(2s);
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    ASSERT_EQ(text("bitchat-voice-primary"), "Send message");
    // Read once the note is ready to send, so that nothing announced during recording can pass for
    // the send's failure.
    const int failure = announced("bitchatVoiceErrorRegion");
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    settleScreen();
    EXPECT_EQ(ports.sends, 1);
    EXPECT_GT(announced("bitchatVoiceErrorRegion"), failure);
}

// A public note the persona refuses to sign: the page keeps the note and says
// only that something went wrong, never the refusal's own words.
TEST_F(BitchatVoiceCapturePageTest, ARefusedPublicSendShowsTheGenericFailureAndKeepsThePage) {
    const std::string refusal = "Frame does not belong to this Bitchat persona";
    ports.sendRefusal = refusal;
    auto shown = open(true);
    sendRefusedPublicNote();
    EXPECT_FALSE(shown.isFinished());
    EXPECT_EQ(text("bitchatVoiceError"), "Something went wrong. Please try again.");
    // Runs even if the comparison above fails, and then tells a merely reworded message from one
    // that lets the refusal's text through.
    EXPECT_EQ(text("bitchatVoiceError").find(refusal), std::string::npos);
}

// A note too uniform to be signed (a recording of silence) can never go to
// the room: the page says so and how to make one that goes, not that
// something went wrong.
TEST_F(BitchatVoiceCapturePageTest, ANoteTheRoomCannotSignSaysItCannotBeSentThere) {
    // A separate switch from sendRefusal, because the page words this cause differently. In both
    // cases the page stays open after one send.
    ports.sendNotSignable = true;
    auto shown = open(true);
    sendRefusedPublicNote();
    EXPECT_FALSE(shown.isFinished());
    EXPECT_EQ(text("bitchatVoiceError"),
              "This voice message cannot be sent to the Bitchat room. Record it again and speak clearly.");
}

TEST_F(BitchatVoiceCapturePageTest, WithTheMicrophoneHeldElsewhereRecordingNeverStarts) {
    // Set before open(), since the error must be there before any tap. ports.input can still be
    // read, so its starts counter shows that tapping the disabled button reached no recorder.
    ports.withInput = false;
    auto shown = open(true);
    EXPECT_EQ(text("bitchatVoiceAreaNotice"), "Visible to people around you");
    EXPECT_EQ(text("bitchatVoiceError"), "Finish or cancel the voice message in the conversation first.");
    EXPECT_FALSE(enabled("bitchat-voice-primary"));
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    EXPECT_EQ(ports.input->starts, 0);
}

TEST_F(BitchatVoiceCapturePageTest, TheBackgroundDiscardsARecordingAndRecordingMayStartAgain) {
    auto shown = open();
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    ASSERT_EQ(text("bitchat-voice-primary"), "Stop recording");
    setLifecycle(AppLifecycleState::paused);
    EXPECT_EQ(text("bitchatVoiceError"), "This conversation is unavailable right now.");
    setLifecycle(AppLifecycleState::resumed);
    EXPECT_FALSE(shows(QStringLiteral("bitchatVoiceError")));
    EXPECT_EQ(text("bitchat-voice-primary"), "Record a voice message");
    EXPECT_TRUE(enabled("bitchat-voice-primary"));
    // The recording was dropped and not finished: a finished one would have counted here and left
    // a note ready to send.
    EXPECT_EQ(ports.input->finishes, 0);
}

TEST_F(BitchatVoiceCapturePageTest, AFailedStartShowsPermissionAndRetryQuotesAgain) {
    ports.input->startAnswer = false;
    auto shown = open();
    tap(QStringLiteral("bitchat-voice-primary"));
    settleScreen();
    EXPECT_EQ(text("bitchatVoiceError"), "Permission is required to continue.");
    ASSERT_EQ(text("bitchat-voice-cancel"), "Retry");
    // Changed while the page is already open, so the new error can come only from Retry asking for
    // the quote again. The first quote would have led back to the record button.
    ports.frameBytes = 64;
    tap(QStringLiteral("bitchat-voice-cancel"));
    settleScreen();
    EXPECT_EQ(text("bitchatVoiceError"), "Record a shorter voice message.");
}

// The looks a page is checked in, with a note in review; asserts nothing.
TEST_F(BitchatVoiceCapturePageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        // Each look starts from unused ports. This relies on the end of the loop having removed
        // the previous look's controller, which was built from the old ones.
        ports = test::FakeVoicePorts();
        applyLook(look);
        loadRoot(look.size);
        auto shown = open(true, look.size);
        tap(QStringLiteral("bitchat-voice-primary"));
        settleScreen();
        advance(3s);
        tap(QStringLiteral("bitchat-voice-primary"));
        settleScreen();
        saveScreenshot(QStringLiteral("bitchat_voice_capture_%1").arg(QString::fromLatin1(look.name)));
        // Nothing is sent in this test, so the page would stay open into the next look unless it
        // is popped here.
        navigator().pop();
        settleScreen();
        if (graph().contains<BitchatVoiceCaptureController>()) {
            test::runTask(graph().remove<BitchatVoiceCaptureController>());
        }
    }
}

}  // namespace
}  // namespace ulvox

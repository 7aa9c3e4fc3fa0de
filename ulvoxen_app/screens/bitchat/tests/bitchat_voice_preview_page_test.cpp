/*
 * Checks what the voice preview page shows and announces as its one button plays, stops or saves a
 * note. open() shows the page with a controller made from the fake ports and returns a result that
 * finishes when the page is left. Tests change the ports first, tap the button, settle the screen
 * and then compare item texts with the fake player's state. Erasures are run through the same
 * history guards the controller uses, and the page is read from inside them, because the
 * unavailable line is gone again once they end.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_screen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QQuickItem>

#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/bitchat/tests/bitchat_voice_preview_test_ports.h"
#include "ulvoxen_app/screens/kit/live_region.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

class BitchatVoicePreviewPageTest : public test::ScreenFixture {
protected:
    // Several tests end with the page still open. Their controller is closed here, before ports is
    // destroyed, because its opener points into ports.
    void TearDown() override {
        if (graph().contains<BitchatVoicePreviewController>()) {
            test::runTask(graph().remove<BitchatVoicePreviewController>());
        }
        ScreenFixture::TearDown();
    }

    SharedResult<void> open(QSize size = {480, 800}) {
        // Keeps a root that is already loaded, so a second call in one test shows another preview
        // under the same root.
        if (appRoot() == nullptr) loadRoot(size);
        BitchatVoicePreviewFactory factory = [this](AppServices&) {
            // Runs when the page asks for its controller, so changes made to ports before open()
            // are already in effect.
            return ports.make();
        };
        auto shown = SharedResult<void>::fromTask(showBitchatVoicePreview(
            graph(), QStringLiteral("Alice"), nullptr, std::move(factory), [] { return true; }));
        settleScreen();
        return shown;
    }

    bool enabled(const char* name) {
        QQuickItem* found = item(QString::fromLatin1(name));
        return found != nullptr && found->isEnabled();
    }
    std::string text(const char* name) { return textOf(QString::fromLatin1(name)).toStdString(); }
    // A missing region gives -1, which tells it apart from a region that has announced nothing
    // yet.
    int announced(const char* region) {
        auto* found = qobject_cast<LiveRegion*>(find(QString::fromLatin1(region)));
        return found == nullptr ? -1 : found->announcements();
    }

    test::FakePreviewPorts ports;
};

TEST_F(BitchatVoicePreviewPageTest, PlayThenStopKeepsTheDuration) {
    auto shown = open();
    EXPECT_EQ(text("bitchatVoicePreviewHeading"), "Voice message");
    EXPECT_EQ(text("bitchatVoicePreviewTitle"), "Alice");
    EXPECT_EQ(text("bitchat-voice-playback"), "Play");
    EXPECT_FALSE(shows(QStringLiteral("bitchatVoicePreviewExportHint")));
    // The length is not known until the note has been loaded by the first tap. It then stays on
    // the page after a stop.
    EXPECT_FALSE(shows(QStringLiteral("bitchatVoicePreviewDuration")));
    tap(QStringLiteral("bitchat-voice-playback"));
    settleScreen();
    EXPECT_TRUE(ports.output->isPlaying());
    // The button offers Stop as soon as playback is under way; the test never calls sound(), so no
    // sound has been reported yet.
    EXPECT_EQ(text("bitchat-voice-playback"), "Stop");
    EXPECT_TRUE(enabled("bitchat-voice-playback"));
    EXPECT_TRUE(shows(QStringLiteral("bitchatVoicePreviewDuration")));
    tap(QStringLiteral("bitchat-voice-playback"));
    settleScreen();
    EXPECT_FALSE(ports.output->isPlaying());
    EXPECT_EQ(text("bitchat-voice-playback"), "Play");
    EXPECT_TRUE(shows(QStringLiteral("bitchatVoicePreviewDuration")));
    navigator().pop();
    settleScreen();
    EXPECT_TRUE(shown.isFinished());
    // Stopping the note did not close the player. Leaving the page did, and once.
    EXPECT_EQ(ports.output->closes, 1);
}

TEST_F(BitchatVoicePreviewPageTest, WithoutAPlayerTheNoteIsSaved) {
    // Has to come before open(), since the button's text and the hint are checked before any tap.
    ports.output->isAvailable = false;
    auto shown = open();
    EXPECT_EQ(text("bitchat-voice-playback"), "Save File");
    EXPECT_EQ(text("bitchatVoicePreviewExportHint"), "Save the file, then open it with your usual audio player.");
    tap(QStringLiteral("bitchat-voice-playback"));
    settleScreen();
    EXPECT_EQ(ports.saves, 1);
    EXPECT_EQ(text("bitchatVoicePreviewSaved"), "File saved");
}

// A screen reader hears the note saved and the note becoming unavailable.
TEST_F(BitchatVoicePreviewPageTest, TheSavedAndTheUnavailableLinesAreAnnounced) {
    ports.output->isAvailable = false;
    auto shown = open();
    const int saved = announced("bitchatVoicePreviewSavedRegion");
    const int failure = announced("bitchatVoicePreviewErrorRegion");
    ASSERT_GE(saved, 0);
    ASSERT_GE(failure, 0);
    tap(QStringLiteral("bitchat-voice-playback"));
    settleScreen();
    EXPECT_EQ(text("bitchatVoicePreviewSaved"), "File saved");
    EXPECT_GT(announced("bitchatVoicePreviewSavedRegion"), saved);
    // Starts below any real count, so the last check also fails if the erasure's body never ran.
    int during = -1;
    auto erasing = SharedResult<void>::fromTask(
        ports.guards->run(MessageHistoryScope::allHistory(), [this, &during]() -> QCoro::Task<void> {
            // Lets the page redraw while the erasure is still holding the note, which is the only
            // time the unavailable line can be read.
            settleScreen();
            during = announced("bitchatVoicePreviewErrorRegion");
            co_return;
        }));
    settleScreen();
    ASSERT_TRUE(erasing.isFinished());
    EXPECT_GT(during, failure);
}

TEST_F(BitchatVoicePreviewPageTest, AnErasureOfAllHistoryShowsTheNoteUnavailable) {
    auto shown = open();
    tap(QStringLiteral("bitchat-voice-playback"));
    settleScreen();
    ASSERT_TRUE(ports.output->isPlaying());
    std::string during;
    auto erasing = SharedResult<void>::fromTask(
        ports.guards->run(MessageHistoryScope::allHistory(), [this, &during]() -> QCoro::Task<void> {
            settleScreen();
            during = text("bitchatVoicePreviewError");
            co_return;
        }));
    settleScreen();
    // Makes sure the body has run and filled during before it is compared.
    ASSERT_TRUE(erasing.isFinished());
    EXPECT_EQ(during, "This conversation is unavailable right now.");
    EXPECT_FALSE(ports.output->isPlaying());
    // The error goes away with the erasure, but playback does not resume: the button is back at
    // Play.
    EXPECT_FALSE(shows(QStringLiteral("bitchatVoicePreviewError")));
    EXPECT_EQ(text("bitchat-voice-playback"), "Play");
}

TEST_F(BitchatVoicePreviewPageTest, ASecondPreviewClosesTheFirstController) {
    auto first = open();
    // Holding the pointer keeps the first controller alive after the graph lets go of it. That
    // allows isClosed() to be asked, and means the second controller cannot reuse its address and
    // upset the comparison below.
    const std::shared_ptr<BitchatVoicePreviewController> earlier = graph().read<BitchatVoicePreviewController>();
    auto second = open();
    EXPECT_TRUE(earlier->isClosed());
    EXPECT_NE(graph().read<BitchatVoicePreviewController>(), earlier);
}

// The looks a page is checked in, while the note plays; asserts nothing.
TEST_F(BitchatVoicePreviewPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        // The new ports take the place of the old ones at the same address, so a controller left
        // from the previous look would read them through its opener. The end of the loop makes
        // sure none is left.
        ports = test::FakePreviewPorts();
        applyLook(look);
        loadRoot(look.size);
        auto shown = open(look.size);
        tap(QStringLiteral("bitchat-voice-playback"));
        settleScreen();
        // Taken before the page is popped, because the fake playback lasts until then.
        saveScreenshot(QStringLiteral("bitchat_voice_preview_%1").arg(QString::fromLatin1(look.name)));
        navigator().pop();
        settleScreen();
        if (graph().contains<BitchatVoicePreviewController>()) {
            test::runTask(graph().remove<BitchatVoicePreviewController>());
        }
    }
}

}  // namespace
}  // namespace ulvox

/*
 * Drives the Bitchat photo page through a loaded QML root and checks both what the user sees and
 * what reaches the fake opener behind it. The fixture's open() hands showBitchatImage a factory
 * that builds a controller over the fixture's FakeImageOpener, so a test arranges the fake's
 * fields first and reads its counters afterwards. After a tap the tests call settleScreen(), so
 * that the work it started has run before anything is checked. The page's answer comes through the
 * SharedResult that open() returns: true after a sent photo, false when the page is left or its
 * check refuses. The controller lives in the graph and points into the fixture, so it has to go
 * before the fixture does.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_image_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <QQuickItem>
#include <QSignalSpy>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bitchat/tests/bitchat_image_test_opener.h"
#include "ulvoxen_app/screens/kit/live_region.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/social_profile_photo.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Waits for the photo's decoding on its worker to come back (an event, not
// a sleep).
bool bitchatPhotoDecoded(SocialProfilePhotoImage* image) {
    // Gives up after 50 waits of at most 100 ms, so a picture that never decodes fails the caller
    // after about five seconds instead of hanging the run.
    for (int turn = 0; turn < 50 && image->status() != SocialProfilePhotoImage::Ready; ++turn) {
        QSignalSpy changed(image, &SocialProfilePhotoImage::statusChanged);
        // The status is read again once the spy is connected: a change between the loop's test and
        // the connection would go unseen and cost a whole wait.
        if (image->status() == SocialProfilePhotoImage::Ready) break;
        changed.wait(100);
    }
    // Asked once more, as the last wait may have timed out or ended on a status other than Ready.
    return image->status() == SocialProfilePhotoImage::Ready;
}

class BitchatImagePageTest : public test::ScreenFixture {
protected:
    void TearDown() override {
        // The controller holds a raw pointer into opener, a member of this fixture, so its removal
        // is awaited before the base fixture and the members go. A page that closed by itself has
        // already taken its controller out of the graph, hence the check.
        if (graph().contains<BitchatImageController>()) test::runTask(graph().remove<BitchatImageController>());
        ScreenFixture::TearDown();
    }

    // Opens the page over the application root in that form.
    SharedResult<bool> open(bool sending, QSize size = {480, 800}, QString title = QStringLiteral("Alice")) {
        // The root is loaded once. A second open() pushes over the first page, and its size is
        // ignored, as it is after a loadRoot() made by the test.
        if (appRoot() == nullptr) loadRoot(size);
        // The fake is asked for a controller when the factory runs, so a field such as isPublic
        // must be set before open().
        BitchatImageControllerFactory factory = [this, sending](AppServices&) {
            return sending ? opener.sending() : opener.viewing();
        };
        // The last argument is the check that lets the page open; here it agrees, while
        // AFailedCheckOpensNothing passes one that refuses.
        auto shown = SharedResult<bool>::fromTask(
            showBitchatImage(graph(), std::move(title), nullptr, std::move(factory), [] { return true; }));
        settleScreen();
        // Normally still unfinished here: the answer comes when the page closes.
        return shown;
    }

    // Null when no such item is found, since qobject_cast passes a null pointer on.
    SocialProfilePhotoImage* photoImage() {
        return qobject_cast<SocialProfilePhotoImage*>(item(QStringLiteral("socialProfilePhotoImage")));
    }

    // A missing item counts as disabled, so a false answer does not prove that the button is on
    // the page.
    bool enabled(const char* name) {
        QQuickItem* found = item(QString::fromLatin1(name));
        return found != nullptr && found->isEnabled();
    }

    // Counts the recorded routes that begin with "pop". rfind with position 0 can match only at
    // the start of the text, so a route that has "pop" further on is not counted.
    int pops() const {
        int count = 0;
        for (const std::string& route : routes) count += route.rfind("pop", 0) == 0 ? 1 : 0;
        return count;
    }

    // The openers made from it keep its address, so it has to outlive the controllers.
    test::FakeImageOpener opener;
};

TEST_F(BitchatImagePageTest, APickedPhotoIsShownSentOnceAndThePageClosesWithTrue) {
    auto shown = open(true);
    EXPECT_EQ(textOf(QStringLiteral("bitchatImageHeading")).toStdString(), "Photo");
    EXPECT_EQ(textOf(QStringLiteral("bitchatImageTitle")).toStdString(), "Alice");
    EXPECT_EQ(textOf(QStringLiteral("bitchat-image-reveal")).toStdString(), "Choose a photo");
    // Nothing is picked yet, so there is nothing to send; and the form is private, so the notice
    // about the room is absent.
    EXPECT_FALSE(shows(QStringLiteral("bitchat-image-send")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatImagePublicNotice")));
    tap(QStringLiteral("bitchat-image-reveal"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("bitchat-image-send")));
    EXPECT_FALSE(shows(QStringLiteral("bitchat-image-reveal")));
    // Saving belongs to the viewing form; the sending form offers choosing first and sending after
    // it.
    EXPECT_FALSE(shows(QStringLiteral("bitchat-image-save")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-image-send")).toStdString(), "Send message");
    EXPECT_TRUE(enabled("bitchat-image-send"));
    ASSERT_NE(photoImage(), nullptr);
    EXPECT_TRUE(bitchatPhotoDecoded(photoImage()));
    // Counted after the page was pushed, so the difference below holds just the pops that follow
    // the send.
    const int before = pops();
    tap(QStringLiteral("bitchat-image-send"));
    settleScreen();
    settleScreen();
    ASSERT_TRUE(shown.isFinished());
    EXPECT_TRUE(shown.value());
    EXPECT_EQ(opener.admits, 1);
    EXPECT_EQ(pops() - before, 1);
    // The closing page took its controller out of the graph, which leaves TearDown nothing to
    // remove.
    EXPECT_FALSE(graph().contains<BitchatImageController>());
}

// A photo too uniform to be signed (one colour, mostly) can never go to the
// room: the page says this photo cannot be sent and stays open for another.
TEST_F(BitchatImagePageTest, APhotoTheRoomCannotSignIsRefusedAndThePageStaysOpen) {
    opener.isPublic = true;
    opener.admitNotSignable = true;
    auto shown = open(true);
    tap(QStringLiteral("bitchat-image-reveal"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("bitchat-image-send")));
    tap(QStringLiteral("bitchat-image-send"));
    settleScreen();
    settleScreen();
    // The fake counts the attempt before it throws, so a refused photo still shows as one
    // admission asked for.
    EXPECT_EQ(opener.admits, 1);
    // An unfinished result means that the page has not closed.
    EXPECT_FALSE(shown.isFinished());
    EXPECT_EQ(textOf(QStringLiteral("bitchatImageStatus")).toStdString(),
              "This photo cannot be sent to Bitchat. Try another photo.");
}

// name becomes the last part of the test's name, so GoogleTest needs it unique and made of
// letters, digits or underscores. arrange changes the fake before the page opens, and line is the
// exact text the page must show.
struct BitchatImageFailureCase {
    const char* name;
    std::function<void(test::FakeImageOpener&)> arrange;
    const char* line;
};

class BitchatImageFailurePageTest : public BitchatImagePageTest,
                                    public ::testing::WithParamInterface<BitchatImageFailureCase> {};

TEST_P(BitchatImageFailurePageTest, TheLineIsAnnouncedAndTheChoiceStaysOpen) {
    GetParam().arrange(opener);
    auto shown = open(true);
    auto* region = qobject_cast<LiveRegion*>(find(QStringLiteral("bitchatImageStatusRegion")));
    ASSERT_NE(region, nullptr);
    // Taken before the tap, because opening the page may already have announced something; the
    // test asks for growth, not for a fixed number.
    const int announced = region->announcements();
    tap(QStringLiteral("bitchat-image-reveal"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("bitchatImageStatus")).toStdString(), GetParam().line);
    EXPECT_GT(region->announcements(), announced);
    EXPECT_TRUE(shows(QStringLiteral("bitchat-image-reveal")));
    EXPECT_TRUE(enabled("bitchat-image-reveal"));
    // Leaving the page without a sent photo answers false.
    navigator().pop();
    settleScreen();
    ASSERT_TRUE(shown.isFinished());
    EXPECT_FALSE(shown.value());
}

// Both cases fail after a photo was picked and prepared. With a limit of 64 bytes a 300 by 300
// JPEG cannot fit, and the other case hands over bytes of the wrong format.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BitchatImageFailurePageTest,
    ::testing::Values(
        BitchatImageFailureCase{"OverTheBudget", [](test::FakeImageOpener& o) { o.frameBytes = 64; },
                                "Choose a smaller photo."},
        BitchatImageFailureCase{"NotAJpeg",
                                [](test::FakeImageOpener& o) {
                                    // The fake still names this file prepared.jpg, so the refusal
                                    // has to come from the bytes and not from the name.
                                    o.prepared = test::bitchatPicture(QSize(300, 300), "PNG");
                                },
                                "This photo cannot be sent to Bitchat. Try another photo."}),
    [](const ::testing::TestParamInfo<BitchatImageFailureCase>& info) { return std::string(info.param.name); });

TEST_F(BitchatImagePageTest, ThePublicFormWarnsAndTheBackgroundShowsUnavailable) {
    opener.isPublic = true;
    auto shown = open(true);
    EXPECT_EQ(textOf(QStringLiteral("bitchatImagePublicNotice")).toStdString(),
              "Everyone in the Bitchat room will be able to see this photo.");
    tap(QStringLiteral("bitchat-image-reveal"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("bitchat-image-send")));
    // Pausing takes the picked photo off the page: the send button goes, and choosing stays
    // disabled until the app is resumed.
    setLifecycle(AppLifecycleState::paused);
    EXPECT_EQ(textOf(QStringLiteral("bitchatImageStatus")).toStdString(), "Unable to open this file.");
    EXPECT_FALSE(shows(QStringLiteral("bitchat-image-send")));
    EXPECT_FALSE(enabled("bitchat-image-reveal"));
    setLifecycle(AppLifecycleState::resumed);
    EXPECT_FALSE(shows(QStringLiteral("bitchatImageStatus")));
    // The photo does not come back after the pause; the user is offered the choice again.
    EXPECT_TRUE(enabled("bitchat-image-reveal"));
}

TEST_F(BitchatImagePageTest, AViewedPhotoIsReportedOnlyWhenUncoveredAndSaved) {
    auto shown = open(false, {480, 800}, QStringLiteral("Bob"));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-image-reveal")).toStdString(), "Show photo");
    // A feedback message over the whole window.
    const UiOwner overlay = std::make_shared<int>(1);
    // The rectangle reaches 100,000 to either side of the origin, so it covers the page at
    // whatever size the window has.
    ui().addBitchatOcclusion(overlay, [] { return std::optional<ScreenRect>(ScreenRect{-1e5, -1e5, 1e5, 1e5}); });
    tap(QStringLiteral("bitchat-image-reveal"));
    settleScreen();
    ASSERT_NE(photoImage(), nullptr);
    ASSERT_TRUE(bitchatPhotoDecoded(photoImage()));
    settleScreen();
    // The photo is decoded and on the page but still covered, so it has not been seen and must not
    // be reported.
    EXPECT_EQ(opener.displayedReports, 0);
    // The occlusion is found again by its owner, so the same pointer that added it is passed here.
    ui().removeBitchatOcclusion(overlay);
    settleScreen();
    EXPECT_EQ(opener.displayedReports, 1);

    ASSERT_TRUE(shows(QStringLiteral("bitchat-image-save")));
    EXPECT_FALSE(shows(QStringLiteral("bitchat-image-send")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-image-save")).toStdString(), "Save File");
    tap(QStringLiteral("bitchat-image-save"));
    settleScreen();
    EXPECT_EQ(opener.saves, 1);
    EXPECT_EQ(textOf(QStringLiteral("bitchatImageSaved")).toStdString(), "File saved");
}

TEST_F(BitchatImagePageTest, ASecondPageClosesTheFirstControllerBeforeItIsPushed) {
    auto first = open(false);
    ASSERT_TRUE(graph().contains<BitchatImageController>());
    // Holding a reference keeps the first controller alive, so it can still be asked after the
    // graph has let it go.
    const std::shared_ptr<BitchatImageController> earlier = graph().read<BitchatImageController>();
    bool closedBeforePush = false;
    // Notes the state at the very moment of the push; a look after open() returns could not tell
    // which of the two came first.
    QObject::connect(&navigator(), &Navigator::pushed, earlier.get(),
                     [&closedBeforePush, earlier](quint64, int, const QUrl&, const QVariantMap&) {
                         closedBeforePush = earlier->isClosed();
                     });
    auto second = open(false);
    EXPECT_TRUE(earlier->isClosed());
    EXPECT_TRUE(closedBeforePush);
    ASSERT_TRUE(graph().contains<BitchatImageController>());
    EXPECT_NE(graph().read<BitchatImageController>(), earlier);
}

TEST_F(BitchatImagePageTest, AFailedCheckOpensNothing) {
    loadRoot();
    // This test bypasses open() and loads the root itself. Counting after that leaves out the
    // root's own routes.
    const auto before = routes.size();
    auto shown = SharedResult<bool>::fromTask(showBitchatImage(
        graph(), QStringLiteral("Alice"), nullptr, [this](AppServices&) { return opener.viewing(); },
        [] { return false; }));
    settleScreen();
    ASSERT_TRUE(shown.isFinished());
    EXPECT_FALSE(shown.value());
    EXPECT_EQ(routes.size(), before);
}

// The looks a page is checked in, with a photo shown; asserts nothing.
TEST_F(BitchatImagePageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        // Assigned in place, so the fake keeps its address while its fields and counters start
        // anew for each look. The page of the look before was popped at the end of the loop.
        opener = test::FakeImageOpener();
        applyLook(look);
        // Loaded for each look, so the root has the look's size and open() finds it in place.
        loadRoot(look.size);
        auto shown = open(false, look.size, QStringLiteral("Alice"));
        tap(QStringLiteral("bitchat-image-reveal"));
        settleScreen();
        // The answer is dropped: a photo still undecoded after the wait is saved as it looks.
        if (photoImage() != nullptr) bitchatPhotoDecoded(photoImage());
        saveScreenshot(QStringLiteral("bitchat_image_%1").arg(QString::fromLatin1(look.name)));
        navigator().pop();
        settleScreen();
    }
}

// The public sending form after a photo too large for the link: the notice,
// the failure line and the choose button; asserts nothing.
TEST_F(BitchatImagePageTest, ScreenshotOfTheSendingForm) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        opener = test::FakeImageOpener();
        opener.isPublic = true;
        // Far below the size of the fake's prepared JPEG, so the tap below ends in the line that
        // asks for a smaller photo.
        opener.frameBytes = 64;
        applyLook(look);
        loadRoot(look.size);
        auto shown = open(true, look.size, QStringLiteral("Bitchat · #mesh"));
        tap(QStringLiteral("bitchat-image-reveal"));
        settleScreen();
        saveScreenshot(QStringLiteral("bitchat_image_sending_%1").arg(QString::fromLatin1(look.name)));
        navigator().pop();
        settleScreen();
    }
}

}  // namespace
}  // namespace ulvox

// "View profile" on screen over scripted ports: the profile as it arrives,
// the person's announcement only without social-profile support, a block
// that was not saved keeping the page with its message (and one that was
// closing it), a report leaving only "No other details shared." with Block
// and Report still there, the chat button; and the page's screenshots.
#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>
#include <QQuickItem>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/social_peer_profile_controller.h"
#include "ulvoxen_app/screens/social/tests/social_peer_fakes.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace social_test;

// Loads the real SocialPeerProfilePage.qml with a SocialPeerProfileController over the scripted
// ports, then taps items and reads them back by name. showPage() replaces any earlier controller
// and loads the page; answer() then finishes the newest profile request, so it has to come after
// it. Port fields that decide what the page asks for at the start, such as supports, must be set
// before showPage(). Changes made to the port later reach the screen through a tap or a call on
// the controller's state.
class SocialPeerProfilePageTest : public test::ScreenFixture {
protected:
    ~SocialPeerProfilePageTest() override { close(); }
    // A hello still out ends as the transport would end one whose action
    // retired.
    void close() {
        // Answered before dispose() is run to its end, so no hello is left waiting. The check is
        // needed because close() runs again for every page shown and once more at the end.
        if (!port->wave.isFinished()) port->wave.complete(false);
        // There is no controller before the first showPage().
        if (controller) test::runTask(controller->dispose());
    }
    QQuickItem* showPage(const AppLocalizations& texts, QSize size = {480, 1000}) {
        // Disposes the previous controller first, because the assignment below destroys it.
        close();
        // A pointer without ownership: the timers stay the fixture's, and the controller must not
        // outlive them.
        const std::shared_ptr<TimerFactory> lent(std::shared_ptr<void>(), &timers);
        controller = std::make_unique<SocialPeerProfileController>(port, pagePort, texts, lent);
        QQuickItem* shown = load(moduleUrl("Social", "SocialPeerProfilePage.qml"), size,
                                 {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
        return shown;
    }
    void answer(const std::optional<ReceivedSocialProfile>& profile) {
        ASSERT_FALSE(port->queries.empty());
        // Takes the newest query, so when several pages are shown in one test the answer goes to
        // the one on screen.
        port->queries.back()->answer.complete(profile);
        settleScreen();
    }
    QString textOfItem(const QString& name) { return item(name)->property("text").toString(); }

    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    // Built from port, so it must stay declared after it: members are initialised in declaration
    // order.
    std::shared_ptr<ScriptedPagePort> pagePort = std::make_shared<ScriptedPagePort>(port);
    std::unique_ptr<SocialPeerProfileController> controller;
};

// Fills the fields received() leaves out, so that avatar, age and interests are drawn as well; the
// screenshots use the same profile.
ReceivedSocialProfile fullProfile() {
    ReceivedSocialProfile profile = received(true);
    profile.avatar = ComposedProfileAvatar(ProfileAvatarColor::violet, "J");
    profile.age = 34;
    profile.interests = {ProfileInterest::cooking, ProfileInterest::travel};
    return profile;
}

TEST_F(SocialPeerProfilePageTest, TheProfileShowsOnceItArrives) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_TRUE(shows(u"socialPeerLoading"_s));
    EXPECT_TRUE(shows(u"socialPeerRetry"_s));
    // While the request is open Retry is visible but cannot be tapped, so a second request cannot
    // start from it.
    EXPECT_FALSE(item(u"socialPeerRetry"_s)->isEnabled());
    answer(fullProfile());
    EXPECT_FALSE(shows(u"socialPeerLoading"_s));
    EXPECT_TRUE(shows(u"socialDisplay-about"_s));
    EXPECT_TRUE(shows(u"socialShowPhoto"_s));
    EXPECT_TRUE(shows(u"social-wave"_s));
    // The port offers no chat by default; the tests that need the button set chatGiven first.
    EXPECT_FALSE(shows(u"socialPeerChat"_s));
    tap(u"social-wave"_s);
    EXPECT_EQ(port->waves.size(), 1u);
}

TEST_F(SocialPeerProfilePageTest, WithoutSupportOnlyTheAnnouncementShows) {
    // Set before the page loads, since otherwise the start would already have asked for a link.
    port->supports = false;
    ReceivedSocialProfile announced;
    announced.age = 22;
    announced.interests = {ProfileInterest::sport};
    pagePort->announced = announced;
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_TRUE(port->linksAsked.empty());
    EXPECT_FALSE(shows(u"socialPeerRetry"_s));
    EXPECT_EQ(textOf(u"socialDisplayAge"_s), u"22 years old"_s);
    EXPECT_TRUE(shows(u"socialDisplay-interests"_s));
    // The announcement here carries only an age and interests, so a visible about section would
    // mean data from somewhere else.
    EXPECT_FALSE(shows(u"socialDisplay-about"_s));
}

TEST_F(SocialPeerProfilePageTest, ABlockThatWasNotSavedKeepsThePage) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    answer(fullProfile());
    // Attached before the first tap so it would catch a close request made by the failed block;
    // its count goes from 0 to 1 only after the second.
    QSignalSpy closing(controller.get(), &SocialPeerProfileController::closeRequested);
    pagePort->failWrite = true;
    tap(u"socialPeerBlock"_s);
    settleScreen();
    // The failed attempt is listed as well, which shows that the tap did reach the port and that
    // the write is what failed.
    EXPECT_EQ(pagePort->blocks.size(), 1u);
    EXPECT_EQ(closing.count(), 0);
    EXPECT_TRUE(shows(u"socialPeerProfilePage"_s));
    EXPECT_EQ(textOf(u"socialPeerMessage"_s), u"Something went wrong. Please try again."_s);
    // Saved the second time: the page asks to close.
    pagePort->failWrite = false;
    tap(u"socialPeerBlock"_s);
    settleScreen();
    EXPECT_EQ(closing.count(), 1);
}

TEST_F(SocialPeerProfilePageTest, AfterAReportOnlyNoOtherDetailsShow) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    answer(fullProfile());
    tap(u"socialPeerReport"_s);
    // The report only clears viewable on the port; without this call the state would not look at
    // it again and the details would stay on screen.
    controller->state().dependenciesChanged();
    settleScreen();
    EXPECT_EQ(pagePort->reports, 1);
    EXPECT_TRUE(shows(u"socialProfileHidden"_s));
    EXPECT_FALSE(shows(u"socialDisplayAvatar"_s));
    EXPECT_FALSE(shows(u"socialDisplay-about"_s));
    // Hiding the profile must not take away the means to act on the person, so both buttons stay
    // usable.
    EXPECT_TRUE(item(u"socialPeerBlock"_s)->isEnabled());
    EXPECT_TRUE(item(u"socialPeerReport"_s)->isEnabled());
}

TEST_F(SocialPeerProfilePageTest, TheChatButtonSaysSoWhenTheConversationIsGone) {
    pagePort->chatGiven = true;
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    answer(fullProfile());
    ASSERT_TRUE(shows(u"socialPeerChat"_s));
    tap(u"socialPeerChat"_s);
    EXPECT_EQ(pagePort->chats, 1);
    EXPECT_FALSE(shows(u"socialPeerMessage"_s));
    // Read at the tap, so the same page first opens the chat without a message and then, once the
    // conversation is gone, shows the error.
    pagePort->chatWorks = false;
    tap(u"socialPeerChat"_s);
    EXPECT_EQ(textOf(u"socialPeerMessage"_s), u"Something went wrong. Please try again."_s);
}

TEST_F(SocialPeerProfilePageTest, Screenshot) {
    pagePort->chatGiven = true;
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // A look whose locale cannot be parsed or has no texts falls back to English, so it still
        // yields a screenshot and does not end the loop with an exception.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        // The port is shared by all looks, so each round begins with a profile that may be shown.
        port->viewable = true;
        ASSERT_NE(showPage(texts, look.size), nullptr);
        // Every round loads a new page with its own request, which has to be answered before the
        // picture is taken or it would show the loading state.
        answer(fullProfile());
        saveScreenshot(u"social_peer_profile_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox

// "What others see" over a scripted port: the everyone and contacts views
// as a table, an availability that disappears when its deadline passes on
// virtual time, a chip that hides a revealed photo, the photo for everyone
// only while the choice read at the opening is still the owner's; and the
// page's screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <QQuickItem>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/social_profile_preview_controller.h"
#include "ulvoxen_app/screens/social/tests/social_own_fakes.h"
#include "ulvoxen_app/screens/social/tests/social_peer_fakes.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace social_test;
using namespace std::chrono_literals;

// Avatar and availability are for everyone, about and interests for contacts, so the two views
// differ in several fields at once. Only the photo's visibility varies between tests; by default
// it is for contacts.
SocialProfile previewProfile(ProfileVisibility photo = ProfileVisibility::contacts) {
    return SocialProfile({.avatar = ComposedProfileAvatar(ProfileAvatarColor::violet, "M"),
                          .about = std::string("Walks by the river"),
                          .availability = ProfileAvailability::available,
                          .interests = std::vector<ProfileInterest>{ProfileInterest::music},
                          .avatarVisibility = ProfileVisibility::everyone,
                          .aboutVisibility = ProfileVisibility::contacts,
                          .availabilityVisibility = ProfileVisibility::everyone,
                          .interestsVisibility = ProfileVisibility::contacts,
                          .photoVisibility = photo});
}

class SocialProfilePreviewPageTest : public test::ScreenFixture {
protected:
    // Builds the controller under test and keeps it in the fixture. A second call destroys the
    // earlier controller, so a reference from the first call must not be used afterwards.
    SocialProfilePreviewController& make(SocialProfile profile = previewProfile(), bool publicChoice = false,
                                         std::optional<ProfileAvailabilityDeadline> deadline = std::nullopt) {
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the
        // fixture's timers without owning them. Nothing is deleted when it goes, so the timers
        // must outlive the controller.
        const std::shared_ptr<TimerFactory> lent(std::shared_ptr<void>(), &timers);
        controller = std::make_unique<SocialProfilePreviewController>(
            port, AppLocalizations::forLocaleName(u"en"), lent, std::move(profile), publicChoice,
            ProfileThumbnail::make(peerJpeg()), deadline);
        return *controller;
    }

    // The tests keep changing this port after the controller is built, which is how the clock or
    // the scope moves under an open page.
    std::shared_ptr<ScriptedOwnPort> port = std::make_shared<ScriptedOwnPort>();
    std::unique_ptr<SocialProfilePreviewController> controller;
};

// The name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores, hence no spaces. The next three values are the situation and the last five the
// expected projection.
struct AudienceCase {
    const char* name;
    bool contacts;
    bool restricted;
    bool hidden;
    bool visible;
    bool about;
    bool interests;
    bool availability;
    bool photo;
};

// Adding the parameter to the page fixture gives each row a new fixture, with its own port and
// controller.
class SocialPreviewAudienceTest : public SocialProfilePreviewPageTest,
                                  public testing::WithParamInterface<AudienceCase> {};

TEST_P(SocialPreviewAudienceTest, EachViewShowsWhatItsAudienceMaySee) {
    const AudienceCase& c = GetParam();
    // The port gets the row's state before the controller exists, so it holds from the opening on.
    port->contactsRestricted = c.restricted;
    port->notDiscoverable = c.hidden;
    SocialProfilePreviewController& preview = make();
    preview.showContacts(c.contacts);
    const SocialProfileProjection shown = preview.projection();
    EXPECT_EQ(shown.visible, c.visible);
    EXPECT_EQ(!shown.about.empty(), c.about);
    EXPECT_EQ(!shown.interests.empty(), c.interests);
    EXPECT_EQ(shown.availability == ProfileAvailability::available, c.availability);
    EXPECT_EQ(shown.photo, c.photo);
}

// Being hidden or restricted empties the view for everyone, while the three contacts rows expect
// the same full profile. The photo is off even in the plain everyone row, because the default
// profile gives it to contacts.
INSTANTIATE_TEST_SUITE_P(
    Views, SocialPreviewAudienceTest,
    testing::Values(AudienceCase{"everyone", false, false, false, true, false, false, true, false},
                    AudienceCase{"contacts", true, false, false, true, true, true, true, true},
                    AudienceCase{"everyoneWhileHidden", false, false, true, false, false, false, false, false},
                    AudienceCase{"contactsWhileHidden", true, false, true, true, true, true, true, true},
                    AudienceCase{"everyoneWhileRestricted", false, true, false, false, false, false, false, false},
                    AudienceCase{"contactsWhileRestricted", true, true, false, true, true, true, true, true}),
    [](const testing::TestParamInfo<AudienceCase>& info) { return std::string(info.param.name); });

TEST_F(SocialProfilePreviewPageTest, TheAvailabilityGoesWhenItsDeadlinePasses) {
    // The deadline starts on the port's own clock, the one moved below, so both agree on when the
    // hour is over.
    const auto deadline = ProfileAvailabilityDeadline::start(port->now(), 1h);
    SocialProfilePreviewController& preview = make(previewProfile(), false, deadline);
    int changes = 0;
    QObject::connect(&preview, &SocialProfilePreviewController::changed, [&changes] { ++changes; });
    EXPECT_EQ(preview.projection().availability, ProfileAvailability::available);
    // One minute short of the deadline the page must not have announced any change.
    timers.advance(59min);
    EXPECT_EQ(changes, 0);
    // The port's protocol clock stands still; the deadline is past once it
    // is read an hour later.
    port->clockOffset = 1h;
    // The offset has to be set before this advance: the controller reads the clock again when the
    // hour is up, and a clock still at the start would leave the availability standing.
    timers.advance(1min);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(preview.projection().availability, ProfileAvailability::none);
    // This text is empty because the page opens in the view for everyone and about is for
    // contacts; the deadline has no part in it.
    EXPECT_EQ(preview.projection().about, "");
}

TEST_F(SocialProfilePreviewPageTest, AChipHidesARevealedPhoto) {
    SocialProfilePreviewController& preview = make();
    // The photo is for contacts in this profile, so the view has to change before there is a photo
    // to reveal.
    preview.showContacts(true);
    preview.revealPhoto();
    EXPECT_TRUE(preview.view().value(u"photo"_s).isValid());
    preview.showContacts(false);
    EXPECT_FALSE(preview.photoRevealed());
    // Coming back to contacts does not bring the picture back; the reveal was dropped by the
    // switch and has to be asked for again.
    preview.showContacts(true);
    EXPECT_FALSE(preview.view().value(u"photo"_s).isValid());
}

TEST_F(SocialProfilePreviewPageTest, ThePhotoShowsToEveryoneOnlyUnderTheChoiceReadAtTheOpening) {
    // The photo's visibility alone is not enough for everyone: this test also needs the attached
    // port and the public choice passed as true.
    port->attached = true;
    SocialProfilePreviewController& preview = make(previewProfile(ProfileVisibility::everyone), true);
    EXPECT_TRUE(preview.projection().photo);
    // A new token stands for a choice that changed after the opening. No call reaches the
    // controller in between, so the projection itself must notice the difference.
    port->scope = newPageToken();
    EXPECT_FALSE(preview.projection().photo);
    // Not chosen by the page: never public.
    SocialProfilePreviewController& unchosen = make(previewProfile(ProfileVisibility::everyone), false);
    // This controller was opened under the new token, so the refusal comes from the false choice
    // and not from a changed scope.
    EXPECT_FALSE(unchosen.projection().photo);
}

TEST_F(SocialProfilePreviewPageTest, TheChipsSwitchTheViewOnScreen) {
    // The controller has to exist before the page loads, because the page receives it as a
    // property.
    make();
    ASSERT_NE(load(moduleUrl("Social", "SocialProfilePreviewPage.qml"), {480, 1200},
                   {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}}),
              nullptr);
    settleScreen();
    // The page opens on the view for everyone, where about is withheld; the tap on the contacts
    // chip brings it in.
    EXPECT_FALSE(shows(u"socialDisplay-about"_s));
    tap(u"socialPreviewContacts"_s);
    EXPECT_TRUE(shows(u"socialDisplay-about"_s));
    // The reveal happens in the contacts view, and the next tap leaves that view. The check then
    // reads the controller, so it covers the path from the chip in QML to the dropped reveal.
    tap(u"socialShowPhoto"_s);
    tap(u"socialPreviewEveryone"_s);
    EXPECT_FALSE(controller->photoRevealed());
}

TEST_F(SocialProfilePreviewPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // A look may name a locale that cannot be parsed or looked up. The exception then turns
        // into English texts, so the remaining looks still get their picture. The lambda runs at
        // once, which lets the result be const.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        const std::shared_ptr<TimerFactory> lent(std::shared_ptr<void>(), &timers);
        // Each look gets its own controller, since the texts are handed over at construction and
        // differ with the locale.
        controller = std::make_unique<SocialProfilePreviewController>(port, texts, lent, previewProfile(), false,
                                                                       ProfileThumbnail::make(peerJpeg()),
                                                                       std::nullopt);
        // The contacts view shows the most of this profile, about and interests included, so the
        // picture covers more of the page.
        controller->showContacts(true);
        ASSERT_NE(load(moduleUrl("Social", "SocialProfilePreviewPage.qml"), look.size,
                       {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}}),
                  nullptr);
        settleScreen();
        saveScreenshot(u"social_profile_preview_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox

// "My profile" on screen over a scripted port: progress while the stored
// profile is read, the read failure with Retry, a field edited through its
// sheet (applied only once the sheet has closed) and saved, the stale notice
// with its Retry, the public failure notice keyed "public-photo-retry", and
// the page's screenshots.
#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>
#include <QQuickItem>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/social_own_profile_controller.h"
#include "ulvoxen_app/screens/social/tests/social_own_fakes.h"
#include "ulvoxen_app/screens/social/tests/social_peer_fakes.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace social_test;

// Runs the real controller and the real QML page over the scripted port. A test sets the port's
// fields, opens the page with showPage, taps controls by name and ends the port's waits, letting
// the screen settle before it looks at the result. The port outlives a single page: showPage
// closes the previous controller and builds a new one over the same port, whose finished results
// stay finished. The lifecycle binding is shared by the whole process, so the fixture sets it to
// resumed at the start and resets it at the end.
class SocialOwnProfilePageTest : public test::ScreenFixture {
protected:
    SocialOwnProfilePageTest() { AppLifecycleBinding::instance().setState(AppLifecycleState::resumed); }
    // The controller is disposed first, while the lifecycle binding is still in the state it ran
    // with.
    ~SocialOwnProfilePageTest() override {
        close();
        AppLifecycleBinding::instance().reset();
    }
    // Ends saves that still wait, so none stays suspended, and then runs the disposal to its end.
    // Finished results are skipped because they already have their outcome. It does no harm before
    // the first page, when there is no controller.
    void close() {
        for (const auto& save : port->saves)
            if (!save->done.isFinished()) save->done.fail(std::make_exception_ptr(StateError("closed")));
        if (controller) test::runTask(controller->dispose());
    }
    QQuickItem* showPage(const AppLocalizations& texts, QSize size = {480, 2000}, bool read = true) {
        close();
        // An empty owner combined with the address makes a pointer that does not delete timers
        // when the last copy goes. In return, timers has to outlive the controller.
        const std::shared_ptr<TimerFactory> lent(std::shared_ptr<void>(), &timers);
        controller = std::make_unique<SocialOwnProfileController>(port, texts, lent);
        QQuickItem* shown = load(moduleUrl("Social", "SocialOwnProfilePage.qml"), size,
                                 {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
        // Ends the read unless the caller wants to see it pending. The finished check matters when
        // a test has already failed the read, or opens a second page over the same port.
        if (read && !port->readyResult.isFinished()) {
            port->readyResult.complete();
            settleScreen();
        }
        return shown;
    }
    QString textOfItem(const QString& name) { return item(name)->property("text").toString(); }

    std::shared_ptr<ScriptedOwnPort> port = std::make_shared<ScriptedOwnPort>();
    std::unique_ptr<SocialOwnProfileController> controller;
};

SocialProfile filledProfile() {
    return SocialProfile({.avatar = ComposedProfileAvatar(ProfileAvatarColor::teal, "M"),
                          .about = std::string("Walks by the river, tea after"),
                          .availability = ProfileAvailability::available,
                          .interests = std::vector<ProfileInterest>{ProfileInterest::hiking, ProfileInterest::music},
                          .aboutVisibility = ProfileVisibility::everyone});
}

TEST_F(SocialOwnProfilePageTest, ProgressWhileReadingThenTheEditor) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en"), {480, 2000}, false), nullptr);
    EXPECT_TRUE(shows(u"socialOwnLoading"_s));
    EXPECT_FALSE(shows(u"socialProfileEditor"_s));
    port->readyResult.complete();
    settleScreen();
    EXPECT_FALSE(shows(u"socialOwnLoading"_s));
    EXPECT_TRUE(shows(u"social-save"_s));
    EXPECT_TRUE(shows(u"social-field-about"_s));
    EXPECT_TRUE(shows(u"social-visibility-photo"_s));
}

TEST_F(SocialOwnProfilePageTest, AReadFailureOffersRetry) {
    // Both are set before the page opens, so its very first read fails and finds no record.
    port->record = nullptr;
    port->readyResult.fail(std::make_exception_ptr(StateError("unreadable")));
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_TRUE(shows(u"socialOwnReadFailure"_s));
    EXPECT_EQ(textOfItem(u"socialOwnReadFailure"_s),
              u"Your local data cannot be read or saved right now. Please try again."_s);
    // The record is put back before the retry completes, since the page shows the editor only if
    // there is a profile to load. The retry waits on its own result because the first one has
    // already failed.
    port->record = ownRecord(SocialProfile());
    tap(u"socialOwnRetry"_s);
    port->retryResult.complete();
    settleScreen();
    EXPECT_TRUE(shows(u"social-save"_s));
}

TEST_F(SocialOwnProfilePageTest, AnEditedFieldIsAppliedOnceItsSheetClosedAndSaved) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    tap(u"social-field-interests"_s);
    settleScreen();
    ASSERT_TRUE(shows(u"socialInterestsSheet"_s));
    EXPECT_FALSE(controller->state().current()) << "the sheet covers the page";
    // The stored profile has no interests, so this single choice must leave exactly one, hiking,
    // in the draft.
    tap(u"interest-3"_s);
    tap(u"socialInterestsApply"_s);
    settleScreen();
    EXPECT_FALSE(shows(u"socialInterestsSheet"_s));
    ASSERT_TRUE(controller->state().draftProfile().has_value());
    EXPECT_EQ(controller->state().draftProfile()->interests(), std::vector<ProfileInterest>{ProfileInterest::hiking});
    EXPECT_TRUE(controller->state().dirty());
    tap(u"social-save"_s);
    settleScreen();
    ASSERT_EQ(port->saves.size(), 1u);
    // The save is still waiting on its result here, which holds the page in its saving state with
    // the fields disabled.
    EXPECT_EQ(textOfItem(u"social-save"_s), u"Saving…"_s);
    EXPECT_FALSE(item(u"social-field-about"_s)->isEnabled());
    // Plays the service's side of a successful save: a new revision and a record holding the saved
    // profile, both in place before completion lets the page read them.
    port->currentRevision = newPageToken();
    port->record = ownRecord(port->saves.back()->profile);
    port->saves.back()->done.complete();
    settleScreen();
    EXPECT_EQ(textOfItem(u"socialEditorStatus"_s), u"Profile updated successfully"_s);
    EXPECT_TRUE(item(u"social-field-about"_s)->isEnabled());
}

TEST_F(SocialOwnProfilePageTest, TheStaleNoticeReloadsTheStoredProfile) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    port->currentRevision = newPageToken();
    port->record = ownRecord(filledProfile());
    // Changing the port's fields notifies nobody, so the state has to be told. It then finds a
    // revision other than the one it loaded and reports the draft as stale.
    controller->state().localChanged();
    settleScreen();
    EXPECT_EQ(textOfItem(u"socialProfileNoticeText"_s), u"Error updating profile"_s);
    EXPECT_FALSE(item(u"social-save"_s)->isEnabled());
    tap(u"socialProfileStaleRetry"_s);
    settleScreen();
    EXPECT_FALSE(shows(u"socialProfileNotice"_s));
    EXPECT_TRUE(item(u"social-save"_s)->isEnabled());
    // The draft now holds the text stored behind the page's back, so Retry replaced the old draft
    // instead of keeping it.
    EXPECT_EQ(controller->state().draftProfile()->about(), "Walks by the river, tea after");
}

TEST_F(SocialOwnProfilePageTest, TheFailedSharingChoiceNoticeRetriesThePublicPhoto) {
    port->attached = true;
    port->failedChoice = true;
    // Completed in advance, so the page does not stop at the public photo's wait when it opens.
    port->publicReadyResult.complete();
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    ASSERT_TRUE(shows(u"public-photo-retry"_s));
    tap(u"public-photo-retry"_s);
    settleScreen();
    // One tap starts one withdrawal, and the button stays disabled while that is pending.
    EXPECT_EQ(port->withdrawals, 1);
    EXPECT_FALSE(item(u"public-photo-retry"_s)->isEnabled());
    // Cleared before the withdrawal completes, so what the page reads afterwards no longer shows a
    // failure and the notice can go.
    port->failedChoice = false;
    port->withdrawal.complete();
    settleScreen();
    EXPECT_FALSE(shows(u"public-photo-retry"_s));
}

TEST_F(SocialOwnProfilePageTest, Screenshot) {
    // Set once for all looks, as every page in the loop is opened over the same port.
    port->record = ownRecord(filledProfile(), ProfileThumbnail::make(peerJpeg()));
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        // Closes the previous look's controller before it opens this one. Only the first pass has
        // to complete the read; later passes find it finished.
        ASSERT_NE(showPage(texts, look.size), nullptr);
        saveScreenshot(u"social_own_profile_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox

// The emergency tab's SOS and normal-mode notices over a scripted source:
// when the pending card stands, the delivery card beside it, and the
// normal-mode choice (one at a time, a refusal says so and leaves the
// card), then the tab page as it places them above the SOS button.
#include <gtest/gtest.h>

#include <QProperty>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/emergency/emergency_notices.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Feeds EmergencyNoticesController from a source whose facts a test sets by hand, first with the
// controller alone and then inside the loaded tab page. Setting the facts runs the notifiers the
// controller asked for, and it reads the facts again to decide which cards stand. Its calls come
// back to the source, which counts or lists them, while the test decides through the shared result
// in choice when and how a normal-mode choice ends.
class ScriptedNoticeSource final : public EmergencyNoticeSource {
public:
    EmergencyNoticeFacts facts() const override { return m_facts.value(); }
    // The caller has to keep the returned notifiers, since a QPropertyNotifier stops notifying
    // when it is destroyed. No signal connections are needed here, so the second list stays
    // untouched.
    std::vector<QPropertyNotifier> watch(std::function<void()> changed,
                                         std::vector<QMetaObject::Connection>&) override {
        std::vector<QPropertyNotifier> notifiers;
        notifiers.push_back(m_facts.addNotifier(std::move(changed)));
        return notifiers;
    }
    void openPending() override { ++pendingOpened; }
    SharedResult<void> chooseNormal(bool discover) override {
        choices.push_back(discover);
        // Handed out unfinished, so the controller stays busy until the test completes or fails
        // choice.
        return choice;
    }
    void choiceFailed() override { ++failures; }
    void set(EmergencyNoticeFacts facts) { m_facts = facts; }

    SharedResult<void> choice;
    std::vector<bool> choices;
    int pendingOpened = 0;
    int failures = 0;

private:
    QProperty<EmergencyNoticeFacts> m_facts{EmergencyNoticeFacts{}};
};

}  // namespace
}  // namespace ulvox

// QProperty needs equality to skip unchanged values.
namespace ulvox {
// A new fact must be compared here too; otherwise a change in that field alone would count as no
// change.
inline bool operator==(const EmergencyNoticeFacts& a, const EmergencyNoticeFacts& b) {
    return a.sosFeedback == b.sosFeedback && a.sosPending == b.sosPending && a.sosRetryNeeded == b.sosRetryNeeded &&
           a.sosUnreadable == b.sosUnreadable && a.needsNormalChoice == b.needsNormalChoice;
}
namespace {

// The pending count, the retry flag and the unreadable count each raise the card alone. The
// delivery feedback does not, as it has a card of its own.
TEST(EmergencyNoticeRules, ThePendingCardStandsWhileSomethingIsPendingOrUnreadable) {
    struct Case {
        const char* name;
        EmergencyNoticeFacts facts;
        bool shown;
    };
    const Case cases[] = {
        {"nothing", {}, false},
        {"only the last SOS's card", {true, 0, false, 0, false}, false},
        {"a pending send", {false, 1, false, 0, false}, true},
        {"the records cannot be saved", {false, 0, true, 0, false}, true},
        {"unreadable records", {false, 0, false, 2, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sosPendingCardShown(c.facts), c.shown);
    }
}

class EmergencyNoticesTest : public test::AsyncTest {
protected:
    EmergencyNoticesTest() { controller.attach(source, AppLocalizations::forLocaleName(u"en")); }
    std::shared_ptr<ScriptedNoticeSource> source = std::make_shared<ScriptedNoticeSource>();
    EmergencyNoticesController controller;
};

// The controller itself guards openPending(): without a pending send the call never reaches the
// source.
TEST_F(EmergencyNoticesTest, TheNoticesFollowTheirFactsAndThePendingCardOpensTheList) {
    EXPECT_FALSE(controller.sosPending());
    controller.openPending();
    EXPECT_EQ(source->pendingOpened, 0) << "no list without a pending send";
    source->set({true, 2, false, 0, true});
    EXPECT_TRUE(controller.sosDelivery());
    EXPECT_TRUE(controller.sosPending());
    EXPECT_TRUE(controller.normalOffer());
    controller.openPending();
    EXPECT_EQ(source->pendingOpened, 1);
}

// Runs through a call without an offer, two calls in a row, a refusal and a second try. Only the
// accepted calls reach the source, so choices ends as true, then false.
TEST_F(EmergencyNoticesTest, OneNormalModeChoiceAtATimeAndARefusalSaysSo) {
    controller.chooseNormal(true);
    EXPECT_TRUE(source->choices.empty()) << "no choice while none is asked";
    source->set({false, 0, false, 0, true});
    controller.chooseNormal(true);
    // Dropped, because the choice before it is still being stored.
    controller.chooseNormal(false);
    settle();
    EXPECT_EQ(source->choices, std::vector<bool>{true});
    EXPECT_TRUE(controller.busy());
    source->choice.fail(std::make_exception_ptr(StateError("store refused")));
    settle();
    EXPECT_FALSE(controller.busy());
    EXPECT_EQ(source->failures, 1);
    EXPECT_TRUE(controller.normalOffer()) << "the card stays after a refusal";
    // The failed result is finished for good, so the second try needs a new one that can still
    // succeed.
    source->choice = SharedResult<void>();
    controller.chooseNormal(false);
    source->choice.complete();
    // The offer follows needsNormalChoice, so it takes this change of facts to remove the card.
    // After the refusal the fact was still set, and the card stayed.
    source->set({false, 0, false, 0, false});
    settle();
    EXPECT_EQ(source->choices, (std::vector<bool>{true, false}));
    EXPECT_FALSE(controller.normalOffer());
    EXPECT_EQ(source->failures, 1);
}

// The page creates its own controller, so attachScripted() finds it there and gives it the
// scripted source. It must follow each load(), as a new page has a new controller.
class EmergencyNoticesPageTest : public test::ScreenFixture {
protected:
    EmergencyNoticesController* attachScripted() {
        auto* notices = page()->findChild<EmergencyNoticesController*>();
        EXPECT_NE(notices, nullptr);
        if (notices) notices->attach(source, graphTexts(graph()));
        return notices;
    }
    std::shared_ptr<ScriptedNoticeSource> source = std::make_shared<ScriptedNoticeSource>();
};

TEST_F(EmergencyNoticesPageTest, TheNoticesStandAboveTheSosButtonWhileTheirSituationLasts) {
    load(moduleUrl("Emergency", "EmergencyPage.qml"), {360, 900});
    attachScripted();
    settleScreen();
    EXPECT_FALSE(shows(u"emergencySosPending"_qs));
    EXPECT_FALSE(shows(u"emergencyNormalModeOffer"_qs));
    source->set({false, 1, false, 0, true});
    settleScreen();
    ASSERT_TRUE(shows(u"emergencySosPending"_qs));
    ASSERT_TRUE(shows(u"emergencyNormalModeOffer"_qs));
    // Positions are compared in scene coordinates because the items may have different parents.
    // From the top: pending card, normal-mode offer, SOS button.
    EXPECT_LT(item(u"emergencyNormalModeOffer"_qs)->mapToScene({0, 0}).y(), item(u"emergency-sos"_qs)->mapToScene({0, 0}).y());
    EXPECT_LT(item(u"emergencySosPending"_qs)->mapToScene({0, 0}).y(),
              item(u"emergencyNormalModeOffer"_qs)->mapToScene({0, 0}).y());
    tap(u"emergencySosPendingOpen"_qs);
    EXPECT_EQ(source->pendingOpened, 1);
    // Keeping the current mode is the choice false, and it blocks the other button as well until
    // the result completes.
    tap(u"emergencyNormalModeKeep"_qs);
    settleScreen();
    EXPECT_EQ(source->choices, std::vector<bool>{false});
    EXPECT_FALSE(item(u"emergencyNormalModeEnable"_qs)->isEnabled()) << "both choices wait while one is stored";
    source->choice.complete();
    source->set({false, 1, false, 0, false});
    settleScreen();
    EXPECT_FALSE(shows(u"emergencyNormalModeOffer"_qs));
}

class EmergencyNoticesScreenshotTest : public EmergencyNoticesPageTest {};

TEST_F(EmergencyNoticesScreenshotTest, TheTabWithItsNoticesInEveryLook) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        load(moduleUrl("Emergency", "EmergencyPage.qml"), look.size);
        attachScripted();
        source->set({false, 2, false, 0, true});
        settleScreen();
        saveScreenshot(u"emergency_tab_notices_"_qs + QString::fromLatin1(look.name));
        // Clears the notices, so the next look's page does not begin with them.
        source->set({});
    }
}

}  // namespace
}  // namespace ulvox

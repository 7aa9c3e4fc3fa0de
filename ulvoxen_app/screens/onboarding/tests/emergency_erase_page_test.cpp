// The emergency erase page: three presses to the confirmation, every event
// that withdraws them, a held key, a confirmation the runtime refuses or
// fails, and the title that leaves a narrow app bar at a large text scale.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/onboarding/emergency_erase_controller.h"

namespace ulvox {
namespace {

// Drives the emergency erase page through its real button and confirmation dialog, with the erase
// itself replaced by a recorder. open() loads the page and installs the recorder, pressTimes()
// presses the button, and the third press brings up the confirmation. Confirming calls the
// recorder, which counts the call, asks the admission check and returns what `answer` gives. Tests
// that need a refusal or a failure change `answer`; the others check that pauses, lost focus or
// covering pages take the presses back and that nothing is erased without a confirmation.
class EmergencyErasePageTest : public test::ScreenFixture {
protected:
    // The lifecycle binding is one shared instance, so a paused state left by one test would reach
    // the next. It is reset on both sides of each test.
    void SetUp() override { AppLifecycleBinding::instance().reset(); }
    void TearDown() override {
        AppLifecycleBinding::instance().reset();
        test::ScreenFixture::TearDown();
    }
    // The page with an erase that records its calls and answers `answer`.
    EmergencyEraseController& open(QSize size = {480, 800}) {
        QQuickItem* shown = load(moduleUrl("Onboarding", "EmergencyErasePage.qml"), size);
        auto* controller = qobject_cast<EmergencyEraseController*>(shown->property("controller").value<QObject*>());
        // Replaces the page's own erase before any press. `answer` is read when the erase is
        // called, not when it is installed, so a test may set it before or after open().
        controller->setErase([this](std::function<bool()> canAdmit) {
            ++erases;
            admittedAtErase = canAdmit();
            return answer();
        });
        // Each open() loads a new page with its own controller, so a test that opens again must
        // take the new reference.
        return *controller;
    }
    void pressTimes(int count) {
        for (int i = 0; i < count; ++i) tap(QStringLiteral("emergency-erase-press"));
    }
    bool confirmationShown() const { return shows(QStringLiteral("emergency-erase-confirm")); }

    int erases = 0;
    bool admittedAtErase = false;
    // True stands for an erase that was let through, false for one the runtime refused, and a
    // failed result for one that went wrong.
    std::function<SharedResult<bool>()> answer = [] { return SharedResult<bool>::completed(true); };
};

TEST_F(EmergencyErasePageTest, ThreePressesCountDownToOneConfirmation) {
    EmergencyEraseController& erase = open();
    // Each label is read before its press, so they stand for zero, one and two presses made; the
    // third press opens the confirmation.
    const char* const labels[] = {"Erase my data", "Press 2 more times", "Press once more"};
    for (const char* label : labels) {
        EXPECT_EQ(textOf(QStringLiteral("emergency-erase-press")).toStdString(), label);
        EXPECT_FALSE(confirmationShown());
        pressTimes(1);
    }
    EXPECT_TRUE(confirmationShown());
    EXPECT_TRUE(erase.confirming());
    // While the confirmation is open, further presses must change nothing. They go to the
    // controller directly, not through the button under the dialog.
    const int generation = erase.generation();
    erase.press();
    erase.press();
    EXPECT_EQ(erase.generation(), generation);
    // One entry for the loaded page and one for the confirmation; a third would mean a second
    // dialog.
    EXPECT_EQ(routes.size(), 2u);
    EXPECT_EQ(erases, 0);

    tap(QStringLiteral("emergency-erase-confirm"));
    settle();
    EXPECT_EQ(erases, 1);
    // The admission check still held at the moment the erase was called, after the user confirmed.
    EXPECT_TRUE(admittedAtErase);
    EXPECT_FALSE(erase.erasing());
}

// The application quitting with the confirmation open: the navigator
// unmounts before the page's controller goes, and no event-loop turn
// follows. The confirmation's wait is one the navigator ends at once.
TEST_F(EmergencyErasePageTest, TheNavigatorGoingEndsTheConfirmationsWaitAtOnce) {
    open();
    pressTimes(3);
    ASSERT_TRUE(confirmationShown());
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the confirmation's wait is one the navigator ends";
    navigator().setMounted(false);
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
    // A wait ended by the navigator must not count as a confirmation.
    EXPECT_EQ(erases, 0);
}

TEST_F(EmergencyErasePageTest, EveryWithdrawalDropsThePressesAndTheConfirmation) {
    struct Case {
        const char* name;
        std::function<void(EmergencyEraseController&)> withdraw;
        std::function<void(EmergencyEraseController&)> restore;
    };
    // Each case is undone again before the checks, so they show that the presses stay lost and do
    // not come back with the focus, the content or the foreground.
    const Case cases[] = {
        {"the application is paused",
         [this](EmergencyEraseController&) { setLifecycle(AppLifecycleState::paused); },
         [this](EmergencyEraseController&) { setLifecycle(AppLifecycleState::resumed); }},
        {"the content is hidden",
         [this](EmergencyEraseController&) { ui().setContentVisibility(false); },
         [this](EmergencyEraseController&) { ui().setContentVisibility(true); }},
        {"the window loses the focus",
         [](EmergencyEraseController& erase) { erase.setViewFocused(false); },
         [](EmergencyEraseController& erase) { erase.setViewFocused(true); }},
    };
    for (const Case& c : cases) {
        // Two presses leave just a count to drop, three also an open confirmation to remove.
        for (const int presses : {2, 3}) {
            EmergencyEraseController& erase = open();
            pressTimes(presses);
            ASSERT_EQ(confirmationShown(), presses == 3) << c.name;
            c.withdraw(erase);
            settle();
            c.restore(erase);
            settle();
            EXPECT_EQ(erase.pressCount(), 0) << c.name << " after " << presses;
            EXPECT_FALSE(confirmationShown()) << c.name << " after " << presses;
            EXPECT_FALSE(erase.confirming()) << c.name << " after " << presses;
            EXPECT_EQ(textOf(QStringLiteral("emergency-erase-press")).toStdString(), "Erase my data") << c.name;
        }
    }
    EXPECT_EQ(erases, 0);
}

TEST_F(EmergencyErasePageTest, AnotherPageOverTheCountStartsItAgain) {
    EmergencyEraseController& erase = open();
    pressTimes(2);
    navigator().push(RouteKind::page, moduleUrl("Onboarding", "WelcomePage.qml"));
    settle();
    // Checked while the other page is still on top: being covered clears the count, not the return
    // to the page.
    EXPECT_EQ(erase.pressCount(), 0);
    navigator().pop();
    settle();
    EXPECT_EQ(textOf(QStringLiteral("emergency-erase-press")).toStdString(), "Erase my data");
}

TEST_F(EmergencyErasePageTest, AHeldEnterCountsOnce) {
    EmergencyEraseController& erase = open();
    QQuickItem* button = item(QStringLiteral("emergency-erase-press"));
    button->forceActiveFocus();
    // The last argument marks the event as an automatic repeat, which is how a held key differs
    // from a new press.
    const auto send = [this](QEvent::Type type, bool repeat) {
        QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, QString(), repeat);
        QCoreApplication::sendEvent(&window(), &event);
    };
    // One real press, five repeated release and press pairs, then one real release. Counting the
    // repeats would reach the confirmation from a single held key.
    send(QEvent::KeyPress, false);
    for (int i = 0; i < 5; ++i) {
        send(QEvent::KeyRelease, true);
        send(QEvent::KeyPress, true);
    }
    send(QEvent::KeyRelease, false);
    settle();
    EXPECT_EQ(erase.pressCount(), 1);
}

TEST_F(EmergencyErasePageTest, ARuntimeAlreadyResettingErasesNothingAndRemovesTheDialog) {
    answer = [] { return SharedResult<bool>::completed(false); };
    EmergencyEraseController& erase = open();
    pressTimes(3);
    tap(QStringLiteral("emergency-erase-confirm"));
    settle();
    // The recorder counts calls, so one means the runtime was asked, not that data went. After the
    // refusal the dialog closes and the count starts again from zero.
    EXPECT_EQ(erases, 1);
    EXPECT_FALSE(confirmationShown());
    EXPECT_EQ(erase.pressCount(), 0);
    EXPECT_FALSE(erase.erasing());
}

TEST_F(EmergencyErasePageTest, AFailedEraseShowsInTheDialog) {
    answer = [] { return SharedResult<bool>::failed(StateError("Erase failed")); };
    EmergencyEraseController& erase = open();
    pressTimes(3);
    tap(QStringLiteral("emergency-erase-confirm"));
    settle();
    // Unlike a refusal, a failure keeps the confirmation open to show its error, and the page is
    // no longer busy erasing.
    EXPECT_TRUE(confirmationShown());
    EXPECT_FALSE(erase.erasing());
    EXPECT_EQ(textOf(QStringLiteral("resetError")).toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
}

TEST_F(EmergencyErasePageTest, TheTitleMovesIntoTheBodyWhenTheBarIsTooNarrow) {
    struct Case {
        int width;
        qreal scale;
        bool inBody;
    };
    // Neither the scale nor the width is tested alone: at 360 wide the title stays in the bar even
    // at scale 3, while at 200 it moves already at 1.34.
    for (const Case c : {Case{480, 1.0, false}, Case{480, 1.34, false}, Case{360, 3.0, false}, Case{200, 1.34, true}, Case{200, 3.0, true}}) {
        // Set before open(), so the new page is laid out at this scale from the start.
        theme().setTextScale(c.scale);
        open({c.width, 640});
        EXPECT_EQ(shows(QStringLiteral("emergencyEraseBodyTitle")), c.inBody) << c.width << " at " << c.scale;
    }
}

}  // namespace
}  // namespace ulvox

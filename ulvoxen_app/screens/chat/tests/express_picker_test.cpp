// The quick-message picker on virtual time: a choice goes by itself after
// the 4-second undo window unless cancelled, never by itself under
// accessible navigation or when its pending view does not fit, and leaving
// the foreground or the picker's route drops it.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/conversation/express_picker.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Drives the picker controller on the fixture's virtual timers, so the undo window passes through
// advance() without real waiting. Each test makes a controller with picker(), makes a choice,
// reports the layout with laidOut() and watches the finished signal. The route and accessibility
// flags live in the fixture and are read through callbacks, while the foreground state comes from
// the process-wide lifecycle binding, which is set before each test and reset after it.
class ExpressPickerTest : public test::AsyncTest {
protected:
    void SetUp() override { AppLifecycleBinding::instance().setState(AppLifecycleState::resumed); }
    void TearDown() override {
        AppLifecycleBinding::instance().reset();
        test::AsyncTest::TearDown();
    }

    std::unique_ptr<ExpressPickerController> picker() {
        ExpressPickerInputs inputs;
        inputs.recipient = QStringLiteral("Ana");
        inputs.timers = &timers;
        // The callbacks read the fixture's members at each call, so a test can change a flag after
        // the picker was made. The picker must not outlive the fixture.
        inputs.accessibleNavigation = [this] { return accessible; };
        inputs.routeCurrent = [this] { return routeCurrent; };
        inputs.lifecycle = &AppLifecycleBinding::instance();
        return std::make_unique<ExpressPickerController>(std::move(inputs),
                                                         lookupAppLocalizations(LocaleCode::parse(u"en")));
    }

    bool accessible = false;
    bool routeCurrent = true;
};

TEST_F(ExpressPickerTest, TheTwelvePhrasesAreOfferedInTheirOrderWithTheirKeys) {
    const auto shown = picker();
    const QVariantList phrases = shown->phrases();
    ASSERT_EQ(phrases.size(), 12);
    for (int i = 0; i < 12; ++i) {
        // Keys count from 1 while the list counts from 0: the first phrase is express-1 and the
        // last is express-12.
        EXPECT_EQ(phrases[i].toMap()[QStringLiteral("key")].toString(), QStringLiteral("express-") + QString::number(i + 1));
    }
    // The name is wrapped in the Unicode isolate marks U+2068 and U+2069, which keep a
    // right-to-left name from reordering the text around it.
    EXPECT_EQ(shown->texts()[QStringLiteral("recipients")].toString(), QStringLiteral("Recipients: \u2068Ana\u2069"));
}

TEST_F(ExpressPickerTest, AChoiceGoesByItselfWhenTheFourSecondUndoWindowEnds) {
    const auto shown = picker();
    QSignalSpy finished(shown.get(), &ExpressPickerController::finished);
    shown->choose(static_cast<int>(ExpressMessage::water));
    shown->choose(static_cast<int>(ExpressMessage::help));  // a second choice while one waits does nothing
    shown->laidOut(true);
    EXPECT_EQ(shown->status(), QStringLiteral("Sending in a few seconds"));
    // Checks both sides of the limit: nothing at 3999 ms, and exactly one signal at 4000 ms.
    advance(3999ms);
    EXPECT_EQ(finished.count(), 0);
    advance(1ms);
    ASSERT_EQ(finished.count(), 1);
    // The first choice is the one that goes, which shows that the second did not replace it.
    EXPECT_EQ(finished.at(0).at(0).toInt(), static_cast<int>(ExpressMessage::water));
}

TEST_F(ExpressPickerTest, NothingGoesByItselfOnceCancelledUnderAccessibleNavigationOrWhenItDoesNotFit) {
    struct Case {
        const char* name;
        bool accessible;
        bool fits;
        bool cancel;
        bool background;
        bool covered;
    };
    const std::vector<Case> cases = {
        {"cancelled", false, true, true, false, false},
        {"accessible navigation", true, true, false, false, false},
        {"does not fit", false, false, false, false, false},
        {"left for the background", false, true, false, true, false},
        {"picker covered when the window ends", false, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags and the lifecycle state outlive one case of the loop, so each round sets them
        // again before making its picker.
        accessible = c.accessible;
        routeCurrent = true;
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        const auto shown = picker();
        QSignalSpy finished(shown.get(), &ExpressPickerController::finished);
        shown->choose(static_cast<int>(ExpressMessage::safe));
        shown->laidOut(c.fits);
        if (c.cancel) shown->cancel();
        if (c.background) AppLifecycleBinding::instance().setState(AppLifecycleState::paused);
        if (c.covered) routeCurrent = false;
        // Well past the four-second window, so a send that was merely late would also be seen.
        advance(10s);
        EXPECT_EQ(finished.count(), 0);
        // Cancelling, leaving and covering discard the choice. The other two cases keep it pending
        // for an explicit send.
        const bool dropped = c.cancel || c.background || c.covered;
        EXPECT_EQ(shown->pending(), !dropped);
        if (!dropped) {
            EXPECT_EQ(shown->status(), QStringLiteral("Ready to send"));
            shown->send();
            EXPECT_EQ(finished.count(), 1) << "the explicit send still sends";
        }
    }
}

}  // namespace
}  // namespace ulvox

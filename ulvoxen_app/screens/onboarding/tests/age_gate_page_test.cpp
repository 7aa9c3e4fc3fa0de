// The age gate page: its controller on an age gate over an in-memory record
// and an injected local date (the thirteenth birthday, 29 February, a
// refused save and its retry, corrections, the local calendars, typed dates
// in the locale's order and digits), then the page itself in a window.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/onboarding/age_gate_controller.h"
#include "ulvoxen_app/screens/onboarding/birth_date_correction.h"

namespace ulvox {
namespace {

// Drives the age gate's controller, and in the later tests the loaded page, over fake services
// whose clock and stored birth date the tests set. A test calls start() first, then makes a
// controller or loads a page on the same graph, chooses a date and submits it. Saves finish later,
// so controller tests call settle() before reading the outcome. That outcome is checked on two
// sides: what the service answers and stores, and what the controller or page shows. Holding or
// failing a write lets a test look at the states in between.
const QList<LocaleCode> kNoPreferred;

class AgeGateTest : public test::ScreenFixture {
protected:
    // The clock and the stored record are set before registerOn(), so whatever reads them during
    // registration already sees the test's values. Without a stored date the gate starts as on a
    // first run.
    void start(QDate today, std::optional<std::string> stored = std::nullopt) {
        // Noon keeps the moment well away from midnight, so the date is the one the test names.
        services.now = QDateTime(today, QTime(12, 0));
        services.storedBirthDate() = std::move(stored);
        services.registerOn(graph(), timers);
    }
    // Correction and onboarding are opposites here, and both are set before attach(). The caller
    // owns the controller; held as a local, it goes before the fixture's services do.
    std::unique_ptr<AgeGateController> controller(const char* locale = "en_US", bool correction = false,
                                                  const QList<LocaleCode>& preferred = kNoPreferred) {
        auto made = std::make_unique<AgeGateController>();
        made->setCorrection(correction);
        made->setOnboarding(!correction);
        made->attach(graph(), LocaleCode::parse(QString::fromLatin1(locale)), preferred);
        return made;
    }
    AgeAccess access() const { return services.age->access.value(); }

    test::FirstRunServices services;
};

// Each case saves a date on a given day and expects the service and the page to agree: the gate
// closes exactly when the access is blocked.
TEST_F(AgeGateTest, TwelveYearsBlockAndTheThirteenthBirthdayAllows) {
    struct Case {
        const char* name;
        QDate today;
        QDate born;
        AgeAccess access;
    };
    // The limit is tested to the day. Someone born on 15 June 2013 is still twelve on 14 June 2026
    // and thirteen a day later. A child of 29 February 2012 turns thirteen in 2025, which has no
    // such day, so the birthday counts from 1 March and 28 February still blocks.
    const Case cases[] = {
        {"the day before the 13th birthday", QDate(2026, 6, 14), QDate(2013, 6, 15), AgeAccess::blocked},
        {"the 13th birthday", QDate(2026, 6, 15), QDate(2013, 6, 15), AgeAccess::allowed},
        {"29 February, on 28 February", QDate(2025, 2, 28), QDate(2012, 2, 29), AgeAccess::blocked},
        {"29 February, on 1 March", QDate(2025, 3, 1), QDate(2012, 2, 29), AgeAccess::allowed},
    };
    for (const Case& c : cases) {
        // New services and a new scope for each case, since a date saved by one case would
        // otherwise be the stored date of the next.
        test::FirstRunServices fresh;
        fresh.now = QDateTime(c.today, QTime(12, 0));
        auto scope = std::make_shared<AppServices>();
        fresh.registerOn(*scope, timers);
        AgeGateController gate;
        gate.attach(*scope, LocaleCode::parse(u"en_US"), kNoPreferred);
        gate.choose(c.born);
        gate.submit();
        settle();
        EXPECT_EQ(fresh.age->access.value(), c.access) << c.name;
        EXPECT_EQ(gate.closed(), c.access == AgeAccess::blocked) << c.name;
        if (c.access == AgeAccess::blocked) {
            EXPECT_EQ(gate.title().toStdString(), "Ulvoxen is unavailable") << c.name;
            EXPECT_EQ(gate.body().toStdString(), "This profile cannot use Ulvoxen.") << c.name;
            EXPECT_EQ(gate.icon().toStdString(), "info_outline") << c.name;
            EXPECT_FALSE(gate.showProgress()) << c.name;
        }
        // Awaited inside the loop, while the gate and the services still exist, so the scope's
        // teardown ends before the objects registered on it are destroyed.
        run(test::awaitResult(scope->reset()));
    }
}

TEST_F(AgeGateTest, ContinueWaitsForADateAndTwoPressesSubmitOnce) {
    start(QDate(2026, 6, 15));
    auto gate = controller();
    EXPECT_EQ(gate->title().toStdString(), "What is your date of birth?");
    EXPECT_EQ(gate->progressText().toStdString(), "Step 1 of 4");
    EXPECT_EQ(gate->dateButtonText().toStdString(), "Date of birth");
    EXPECT_FALSE(gate->continueEnabled());
    // Submitting without a date must do nothing: the write count stays at zero.
    gate->submit();
    EXPECT_EQ(services.ageWrites(), 0);
    // The held write keeps the first save unfinished, so the second submit() below meets a busy
    // controller. One write in the count then shows that the second press was dropped, not just
    // that it came late.
    services.holdAgeWrites(true);
    gate->choose(QDate(2001, 2, 3));
    EXPECT_EQ(gate->dateButtonText().toStdString(), "February 3, 2001");
    EXPECT_TRUE(gate->continueEnabled());
    gate->submit();
    gate->submit();
    settle();
    EXPECT_TRUE(gate->busy());
    EXPECT_FALSE(gate->continueEnabled());
    EXPECT_EQ(services.ageWrites(), 1);
    services.releaseAgeWrite();
    settle();
    EXPECT_FALSE(gate->busy());
    EXPECT_EQ(access(), AgeAccess::allowed);
    // The record keeps the date as year, month and day, whatever order the locale displays.
    EXPECT_EQ(services.storedBirthDate(), std::optional<std::string>("2001-02-03"));
}

TEST_F(AgeGateTest, ARefusedSaveThenRetryStoresThePendingDateWithoutTheEntryFlashing) {
    start(QDate(2026, 6, 15));
    auto gate = controller();
    // Just one write fails, so the retry further down can succeed. The date is not chosen again
    // before it: the controller or its service has to have kept the pending one.
    services.failAgeWrites(1);
    gate->choose(QDate(2001, 2, 3));
    gate->submit();
    settle();
    EXPECT_EQ(gate->errorText().toStdString(), "Something went wrong. Please try again.");
    // A failed save makes the access unavailable, not blocked: the user sees a storage problem and
    // a retry, not a refusal for age.
    EXPECT_EQ(access(), AgeAccess::unavailable);
    EXPECT_TRUE(gate->storageProblem());
    EXPECT_EQ(gate->title().toStdString(), "Storage unavailable");
    EXPECT_EQ(gate->retryText().toStdString(), "Retry");

    // While the retry saves, the service says checking; the page keeps the
    // storage problem, so the date entry never shows in between.
    services.holdAgeWrites(true);
    // Until the access is allowed, every state the page shows is closed.
    std::vector<bool> closedStates;
    // Recorded at every change signal, because a state that shows only briefly would be gone by
    // the time settle() returns and the checks run.
    QObject::connect(gate.get(), &AgeGateController::changed, [&] {
        if (access() != AgeAccess::allowed) closedStates.push_back(gate->closed());
    });
    gate->retry();
    settle();
    EXPECT_EQ(access(), AgeAccess::checking);
    EXPECT_TRUE(gate->storageProblem());
    services.releaseAgeWrite();
    settle();
    EXPECT_EQ(access(), AgeAccess::allowed);
    EXPECT_EQ(services.storedBirthDate(), std::optional<std::string>("2001-02-03"));
    // The loop below would pass on an empty list, so at least one state must have been recorded
    // first.
    ASSERT_FALSE(closedStates.empty());
    for (bool closed : closedStates) EXPECT_TRUE(closed);
    EXPECT_FALSE(gate->closed());
}

TEST_F(AgeGateTest, CorrectionsCloseThePageOrReturnToTheFirstOne) {
    // Born in 2000, the user is 26 on this day, so the stored date is one that can be corrected.
    start(QDate(2026, 6, 15), "2000-01-01");
    auto gate = controller("en_US", true);
    EXPECT_TRUE(gate->showTopBar());
    EXPECT_FALSE(gate->showProgress());
    EXPECT_TRUE(gate->backAllowed());
    QSignalSpy closing(gate.get(), &AgeGateController::closeRequested);
    gate->choose(QDate(1999, 5, 5));
    gate->submit();
    settle();
    ASSERT_EQ(closing.count(), 1);
    // The signal's argument tells the two ways of closing apart: false after an accepted
    // correction, which just closes the page, and true after one that blocks, which returns to the
    // first page.
    EXPECT_FALSE(closing.at(0).at(0).toBool());

    // Six years old on the test's day, so this correction blocks. Back is then refused as well,
    // though it was allowed when the correction began.
    gate->choose(QDate(2020, 5, 5));
    gate->submit();
    settle();
    EXPECT_EQ(access(), AgeAccess::blocked);
    ASSERT_EQ(closing.count(), 2);
    EXPECT_TRUE(closing.at(1).at(0).toBool());
    EXPECT_FALSE(gate->backAllowed());
}

TEST_F(AgeGateTest, TheFirstRunCannotBeLeftByBack) {
    start(QDate(2026, 6, 15));
    auto gate = controller();
    // The answer must be the same before a date is chosen and after one was accepted.
    EXPECT_FALSE(gate->handleBack());
    gate->choose(QDate(2001, 2, 3));
    gate->submit();
    settle();
    EXPECT_FALSE(gate->handleBack());
}

TEST_F(AgeGateTest, PersianAndThaiOfferTheirCalendarAndTheLabelFollowsTheChoice) {
    start(QDate(2026, 6, 15));
    struct Case {
        const char* locale;
        QList<LocaleCode> preferred;
        bool local;
        const char* label;
        const char* firstMonth;
    };
    // The second Persian row has the same label as the first but another first month name: the
    // region comes from the preferred locales, and fa_AF is found behind en_GB. German has no
    // local calendar, so its empty texts are never compared.
    const Case cases[] = {
        {"fa", {LocaleCode::parse(u"fa_IR")}, true, "\u0647\u062C\u0631\u06CC \u0634\u0645\u0633\u06CC",
         "\u0641\u0631\u0648\u0631\u062F\u06CC\u0646"},
        {"fa", {LocaleCode::parse(u"en_GB"), LocaleCode::parse(u"fa_AF")}, true,
         "\u0647\u062C\u0631\u06CC \u0634\u0645\u0633\u06CC", "\u062D\u0645\u0644"},
        {"th", {}, true, "\u0E1E.\u0E28.", "\u0E21\u0E01\u0E23\u0E32\u0E04\u0E21"},
        {"de", {}, false, "", ""},
    };
    for (const Case& c : cases) {
        auto gate = controller(c.locale, false, c.preferred);
        EXPECT_EQ(gate->hasLocalCalendar(), c.local) << c.locale;
        if (!c.local) continue;
        EXPECT_EQ(gate->localCalendarLabel().toStdString(), c.label) << c.locale;
        EXPECT_EQ(gate->localMonthNames().value(0).toStdString(), c.firstMonth) << c.locale;
        gate->choose(QDate(2001, 2, 3));
        ASSERT_TRUE(gate->calendar().has_value());
        EXPECT_EQ(gate->dateButtonText(), gate->calendar()->format(QDate(2001, 2, 3))) << c.locale;
        // With the local calendar off the button must show the year 2001, in Latin or in Persian
        // digits depending on the locale, and no longer the local calendar's text.
        gate->setUseLocalCalendar(false);
        EXPECT_NE(gate->dateButtonText(), gate->calendar()->format(QDate(2001, 2, 3))) << c.locale;
        EXPECT_TRUE(gate->dateButtonText().contains(u"2001") ||
                    gate->dateButtonText().contains(QStringLiteral("\u06F2\u06F0\u06F0\u06F1")))
            << c.locale;
        // Switching keeps the date.
        EXPECT_EQ(gate->birthDate(), QDate(2001, 2, 3));
    }
}

TEST_F(AgeGateTest, TheLocalCalendarDialogReadsLocalDigitsAndRefusesWhatIsNoDate) {
    start(QDate(2026, 6, 15));
    auto gate = controller("th");
    // 3 February 2001 is 3 February 2544 in the Buddhist era.
    EXPECT_TRUE(gate->chooseLocal(QStringLiteral("\u0E53"), 2, QStringLiteral("\u0E52\u0E55\u0E54\u0E54")));
    EXPECT_EQ(gate->birthDate(), QDate(2001, 2, 3));
    // The year is fine, but April has 30 days, so this is no date at all and the error is about
    // the format.
    EXPECT_FALSE(gate->chooseLocal(QStringLiteral("31"), 4, QStringLiteral("2544")));
    EXPECT_EQ(gate->pickerError().toStdString(), "Invalid format.");
    // Month 0 names no month and is refused.
    EXPECT_FALSE(gate->chooseLocal(QStringLiteral("3"), 0, QStringLiteral("2544")));
    // The year 2600 is 2057 after taking off 543, which lies past the test's 2026. The date
    // exists, so the error is about the range.
    EXPECT_FALSE(gate->chooseLocal(QStringLiteral("3"), 2, QStringLiteral("2600")));
    EXPECT_EQ(gate->pickerError().toStdString(), "Out of range.");
    // None of the refused entries replaced the date accepted first.
    EXPECT_EQ(gate->birthDate(), QDate(2001, 2, 3));
}

TEST_F(AgeGateTest, TypedDatesAreReadInTheLocalesOrderAndDigits) {
    start(QDate(2026, 6, 15));
    struct Case {
        const char* locale;
        QString typed;
        std::optional<QDate> date;
        const char* error;
    };
    // The same day is typed in three orders: month first for en_US (02 03 2001), day first for
    // German (03 02 2001) and year first for Persian, in its own digits. 2011 is no leap year, so
    // its 29 February is a format error, while 16 June 2026 is a real date one day after today and
    // so out of range.
    const Case cases[] = {
        {"en_US", QStringLiteral("02032001"), QDate(2001, 2, 3), ""},
        {"en_US", QStringLiteral("2/3/2001"), QDate(2001, 2, 3), ""},
        {"de", QStringLiteral("03022001"), QDate(2001, 2, 3), ""},
        {"de", QStringLiteral("29.02.2012"), QDate(2012, 2, 29), ""},
        {"de", QStringLiteral("29.02.2011"), std::nullopt, "Invalid format."},
        {"fa", QStringLiteral("\u06F2\u06F0\u06F0\u06F1\u06F0\u06F2\u06F0\u06F3"), QDate(2001, 2, 3), ""},
        {"de", QStringLiteral("01.01.1900"), std::nullopt, "Out of range."},
        {"de", QStringLiteral("16.06.2026"), std::nullopt, "Out of range."},
        {"de", QStringLiteral("hello"), std::nullopt, "Invalid format."},
    };
    for (const Case& c : cases) {
        // A new controller for each case starts without a date, so a refused entry must leave it
        // empty.
        auto gate = controller(c.locale);
        EXPECT_EQ(gate->chooseTyped(c.typed), c.date.has_value()) << c.locale << " " << c.typed.toStdString();
        EXPECT_EQ(gate->birthDate(), c.date) << c.locale << " " << c.typed.toStdString();
        EXPECT_EQ(gate->pickerError().toStdString(), c.error) << c.locale << " " << c.typed.toStdString();
    }
    // The hint is an example in the locale's own order, and the first case shows that this very
    // text is accepted.
    EXPECT_EQ(controller("en_US")->pickerHint().toStdString(), "e.g. 02032001");
}

TEST_F(AgeGateTest, ThePageTakesATypedDateAndLetsTheUserIn) {
    ui().setLocale(LocaleCode::parse(u"en_US"));
    start(QDate(2026, 6, 15));
    load(moduleUrl("Onboarding", "AgeGatePage.qml"), {360, 640}, {{QStringLiteral("onboarding"), true}});
    EXPECT_TRUE(shows(QStringLiteral("ageGateProgress")));
    EXPECT_EQ(textOf(QStringLiteral("ageGateTitle")).toStdString(), "What is your date of birth?");
    EXPECT_FALSE(shows(QStringLiteral("birth-date-calendar")));
    EXPECT_FALSE(item(QStringLiteral("birth-date-continue"))->isEnabled());
    tap(QStringLiteral("birth-date-input"));
    EXPECT_TRUE(shows(QStringLiteral("datePicker")));
    typeInto(QStringLiteral("datePickerInput"), QStringLiteral("02032001"));
    EXPECT_EQ(textOf(QStringLiteral("datePickerInput")).toStdString(), "02032001");
    tap(QStringLiteral("datePickerOk"));
    EXPECT_FALSE(shows(QStringLiteral("datePicker")));
    EXPECT_EQ(textOf(QStringLiteral("birth-date-input")).toStdString(), "February 3, 2001");
    tap(QStringLiteral("birth-date-continue"));
    EXPECT_EQ(access(), AgeAccess::allowed);
}

// A date that may be corrected opens the age gate page over the current one. The returned result
// finishes when the correction closes.
TEST_F(AgeGateTest, ACorrectionOpensTheGateOrForALockedDateTheResetDialog) {
    ui().setLocale(LocaleCode::parse(u"en_US"));
    start(QDate(2026, 6, 15), "2000-01-01");
    load(moduleUrl("Onboarding", "WelcomePage.qml"));
    // Drops what loading the page recorded, so the list holds just the correction's own push.
    routes.clear();
    const auto correction = openBirthDateCorrection(graph());
    ASSERT_TRUE(correction.has_value());
    settleScreen();
    EXPECT_EQ(routes, std::vector<std::string>{"push AgeGatePage.qml"});
    EXPECT_EQ(navigator().depth(), 2);
    auto* gate = qvariant_cast<QObject*>(page()->property("controller"));
    ASSERT_NE(gate, nullptr);
    EXPECT_TRUE(gate->property("showTopBar").toBool());
    // The date goes straight to the page's controller, past the picker, which another test covers;
    // the continue button is still pressed on the page.
    static_cast<AgeGateController*>(gate)->choose(QDate(1999, 5, 5));
    tap(QStringLiteral("birth-date-continue"));
    EXPECT_EQ(navigator().depth(), 1);
    EXPECT_TRUE(correction->isFinished());
    EXPECT_EQ(services.storedBirthDate(), std::optional<std::string>("1999-05-05"));

    // A correction that blocks goes back to the first page, under a page
    // pushed on top of the first one as the settings would be.
    ui().open(moduleUrl("Onboarding", "WelcomePage.qml"));
    ASSERT_TRUE(openBirthDateCorrection(graph()).has_value());
    settleScreen();
    // The first page, the second WelcomePage and the gate make three. An accepted correction would
    // go back to two; the blocked one must go all the way to one.
    EXPECT_EQ(navigator().depth(), 3);
    auto* blocking = static_cast<AgeGateController*>(qvariant_cast<QObject*>(page()->property("controller")));
    blocking->choose(QDate(2020, 5, 5));
    tap(QStringLiteral("birth-date-continue"));
    EXPECT_EQ(access(), AgeAccess::blocked);
    EXPECT_EQ(navigator().depth(), 1);
}

TEST_F(AgeGateTest, ALockedDateOffersOnlyTheResetWhoseFailureShowsInside) {
    // At 14 the user is past the age limit, yet the date cannot be edited: the same call that
    // opened the gate for an adult opens the reset dialog here.
    start(QDate(2026, 6, 15), "2012-01-01");  // 14: locked
    load(moduleUrl("Onboarding", "WelcomePage.qml"));
    routes.clear();
    ASSERT_TRUE(openBirthDateCorrection(graph()).has_value());
    settleScreen();
    EXPECT_EQ(routes, std::vector<std::string>{"push BirthDateResetDialog.qml"});
    EXPECT_TRUE(shows(QStringLiteral("birthDateResetDialog")));
    EXPECT_EQ(textOf(QStringLiteral("confirm-birth-date-reset")).toStdString(), "Erase and start over");
    // No runtime in this graph: the reset fails, and says so inside.
    tap(QStringLiteral("confirm-birth-date-reset"));
    EXPECT_TRUE(shows(QStringLiteral("birthDateResetDialog")));
    EXPECT_EQ(textOf(QStringLiteral("resetError")).toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
    // The button works again after the failure, so the user can try once more without reopening
    // the dialog.
    EXPECT_TRUE(item(QStringLiteral("confirm-birth-date-reset"))->isEnabled());
    tap(QStringLiteral("resetCancel"));
    EXPECT_EQ(navigator().depth(), 1);
}

}  // namespace
}  // namespace ulvox

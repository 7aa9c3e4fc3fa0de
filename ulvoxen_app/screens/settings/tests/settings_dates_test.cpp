// The settings and dates controllers: the message settings in the
// preferences, a refused write that keeps the old value and is reported,
// the paths of the start-up notification prompt and its marker, and
// message times across midnight and both daylight-saving changes on an
// injected clock and time zone.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QDateTime>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

// Builds the controller over an in-memory store and scripted permission ports. The ports read the
// fixture's members when they are called, so a test can change an answer without building a new
// controller.
class SettingsControllerTest : public ::testing::Test {
protected:
    // Creates the controller on first use and waits until it is ready. After m_settings.reset()
    // the next call builds another one over the current store, which is how the tests play a
    // restart.
    SettingsController& settings() {
        if (!m_settings) {
            SettingsControllerPorts ports;
            // The controller gets the address of m_store, so a test may assign new contents to the
            // store but the object itself has to outlive the controller.
            ports.preferences = &m_store;
            ports.canRequestPermission = [this] { return m_canRequest; };
            ports.permissionGranted = [this]() -> QCoro::Task<std::optional<bool>> { co_return m_granted; };
            ports.requestPermission = [this]() -> QCoro::Task<std::optional<bool>> {
                // Counted before the throw, so a failed request still shows up as one request.
                ++m_requests;
                if (m_requestFails) throw StateError("No permission service");
                co_return m_answer;
            };
            ports.openPermissionSettings = [this]() -> QCoro::Task<void> {
                ++m_settingsOpened;
                co_return;
            };
            ports.hasRequiredPermissions = [] { return true; };
            // Collects the message texts in the order of reporting, which the refused-write test
            // compares as a whole list.
            ports.reportError = [this](const AppError& error) { m_errors.push_back(error.message()); };
            m_settings = std::make_unique<SettingsController>(std::move(ports));
            m_settings->onInit();
            // Waits for the start-up work, so callers never see a half-loaded controller.
            test::runTask(test::awaitResult(m_settings->ready()));
        }
        return *m_settings;
    }

    // Runs the start-up prompt to its end with a screen check that answers from m_current.
    void prompt() {
        test::runTask(test::awaitResult(settings().requestStartupNotifications([this] { return m_current; })));
    }

    // Looks in the store itself rather than asking the controller, so it shows what a later start
    // would find.
    bool marked() const { return m_store.stored.contains(SettingsController::kPromptedKey); }

    test::MemoryPreferencesStore m_store;
    bool m_canRequest = true;
    // Three states matter here: true, false, and no value when the platform gives no answer.
    std::optional<bool> m_granted = false;
    std::optional<bool> m_answer = true;
    bool m_requestFails = false;
    bool m_current = true;
    int m_requests = 0;
    int m_settingsOpened = 0;
    std::vector<std::string> m_errors;
    // Declared last and therefore destroyed first, while the store and the members its ports use
    // are still alive.
    std::unique_ptr<SettingsController> m_settings;
};

TEST_F(SettingsControllerTest, DefaultsAndStoredSettings) {
    // With an empty store the policy is "unlimited", which retainedMessages() expresses as no
    // value rather than as a number.
    EXPECT_EQ(settings().messageRetentionPolicy(), "unlimited");
    EXPECT_EQ(settings().notificationCooldown(), std::chrono::minutes(5));
    EXPECT_EQ(settings().retainedMessages(), std::nullopt);
    struct Case {
        const char* policy;
        std::optional<std::int64_t> kept;
    };
    // The whole text has to be a positive number to set a limit: "30" keeps 30 messages, while
    // "30x", "ten", "0" and "-5" all give no limit.
    for (const auto& testCase : {Case{"30", 30}, Case{"ten", std::nullopt}, Case{"-5", std::nullopt},
                                 Case{"30x", std::nullopt}, Case{"0", std::nullopt}}) {
        SCOPED_TRACE(testCase.policy);
        // The old controller goes before the store's contents are replaced; the next settings()
        // call then loads this row's values.
        m_settings.reset();
        m_store = test::MemoryPreferencesStore({{"messageRetentionPolicy", std::string(testCase.policy)},
                                                {"notificationCooldown", std::int64_t{15}}});
        // A policy that cannot be used does not disturb the other setting: the cooldown of 15
        // minutes is read in every row.
        EXPECT_EQ(settings().retainedMessages(), testCase.kept);
        EXPECT_EQ(settings().notificationCooldown(), std::chrono::minutes(15));
    }
}

TEST_F(SettingsControllerTest, ARefusedWriteKeepsTheOldValueAndIsReported) {
    // Accepted writes first, so the values to be kept, "50" and 15, differ from the defaults
    // "unlimited" and 5. A fall back to the defaults would then be noticed.
    EXPECT_TRUE(test::runTask(settings().saveMessageRetentionPolicy("50")));
    EXPECT_TRUE(test::runTask(settings().saveNotificationCooldown(15)));
    m_store.refuseWrites = true;
    EXPECT_FALSE(test::runTask(settings().saveMessageRetentionPolicy("10")));
    EXPECT_FALSE(test::runTask(settings().saveNotificationCooldown(60)));
    EXPECT_EQ(settings().messageRetentionPolicy(), "50");
    EXPECT_EQ(settings().notificationCooldown(), std::chrono::minutes(15));
    // One report for each refused write, in the order of the calls; the two accepted writes add
    // none.
    EXPECT_EQ(m_errors, (std::vector<std::string>{"Setting not saved: messageRetentionPolicy",
                                                  "Setting not saved: notificationCooldown"}));
    // What the next start reads agrees with what was shown.
    m_settings.reset();
    m_store.refuseWrites = false;
    // Reloads before settings() builds the new controller, so that controller starts from what the
    // store holds after the refusals.
    test::runTask(m_store.reload());
    EXPECT_EQ(settings().messageRetentionPolicy(), "50");
    EXPECT_EQ(settings().notificationCooldown(), std::chrono::minutes(15));
}

TEST_F(SettingsControllerTest, TheStartupPromptAndItsMarker) {
    struct Case {
        const char* name;
        bool canRequest;
        std::optional<bool> granted;
        std::optional<bool> answer;
        bool fails;
        // True plays a screen that goes away while the prompt is still at work.
        bool leaves;
        int requests;
        bool markedAfter;
        bool permitted;
    };
    // A yes or a no sets the marker, and so does a permission that was already there, without a
    // request. No answer, a failed request, a screen that has gone and a platform without a dialog
    // all leave it unset.
    const Case cases[] = {
        {"the user answers", true, false, true, false, false, 1, true, true},
        {"the user declines", true, false, false, false, false, 1, true, false},
        {"already permitted", true, true, true, false, false, 0, true, true},
        {"the platform gives no answer", true, false, std::nullopt, false, false, 1, false, false},
        {"the request fails", true, false, true, true, false, 1, false, false},
        {"the screen is left before the question", true, false, true, false, true, 0, false, false},
        {"no permission dialog", false, false, true, false, false, 0, false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each row starts with no controller, an empty store and a zero count, so neither a marker
        // nor a request from the row before can decide the result.
        m_settings.reset();
        m_store = test::MemoryPreferencesStore();
        m_canRequest = testCase.canRequest;
        m_granted = testCase.granted;
        m_answer = testCase.answer;
        m_requestFails = testCase.fails;
        m_current = true;
        m_requests = 0;
        if (testCase.leaves) {
            // The screen goes while the marker is written: the check holds
            // twice, then no more.
            auto running = settings().requestStartupNotifications([calls = std::make_shared<int>(0)] {
                // Calls one and two return true and the third returns false. The count sits behind
                // a shared pointer, so copies of this callable go on counting together.
                return ++*calls <= 2;
            });
            test::runTask(test::awaitResult(running));
        } else {
            prompt();
        }
        EXPECT_EQ(m_requests, testCase.requests);
        // For the screen that leaves, the marker has to be absent at the end, so a later start can
        // still ask.
        EXPECT_EQ(marked(), testCase.markedAfter);
        EXPECT_EQ(settings().notificationPermissionGranted(), testCase.permitted);
        if (testCase.markedAfter) {
            // The count was not cleared after the first prompt, so an unchanged number proves that
            // the marker stopped a second request.
            prompt();
            EXPECT_EQ(m_requests, testCase.requests) << "asked at most once per installation";
        }
    }
}

// One controller goes through the whole sequence, so each step starts from the flag the step
// before left behind.
TEST_F(SettingsControllerTest, PermissionFlags) {
    m_granted = true;
    test::runTask(settings().refreshNotificationPermission());
    EXPECT_TRUE(settings().notificationPermissionGranted());
    // m_granted is still true here, so the false flag below can only come from the user's answer
    // and not from another refresh.
    m_answer = false;
    test::runTask(settings().updateNotificationPermissionNeeded());
    EXPECT_FALSE(settings().notificationPermissionGranted());
    EXPECT_EQ(m_settingsOpened, 1) << "declined: the system settings open";
    // The request now throws. The flag is false at this point and m_granted is true, so its change
    // back to true shows that the refresh took place.
    m_requestFails = true;
    m_granted = true;
    test::runTask(settings().updateNotificationPermissionNeeded());
    EXPECT_TRUE(settings().notificationPermissionGranted()) << "a failed request falls back to a refresh";
    settings().updateLocationPermissionNeeded();
    EXPECT_TRUE(settings().requiredPermissionsGranted());
}

// ---- Message times ----

ProtocolTime datesAt(const QTimeZone& zone, int year, int month, int day, int hour, int minute, int second = 0) {
    // The zone's offset on that very date applies: in Paris, 12:00 on 12 June 2024 is 10:00 UTC,
    // and 00:30 on 1 April is 22:30 UTC on 31 March.
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second), zone);
    return ProtocolTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

TEST(DatesControllerTest, MessageTimesAcrossMidnightAndDaylightSavingChanges) {
    const QTimeZone paris("Europe/Paris");
    // Without the zone's data the local times below would mean nothing, so the test stops at once.
    ASSERT_TRUE(paris.isValid());
    const auto texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    const auto locale = LocaleCode::parse(u"en");
    // Formats the expected time with the app's own formatter in the same zone. The test thus
    // checks which wording is chosen, and does not depend on how the locale writes an hour.
    const auto clock = [&](ProtocolTime time) {
        return *formatDateSkeleton(locale, u"jm", QDateTime::fromMSecsSinceEpoch(
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          time.time_since_epoch())
                                                          .count(),
                                                      paris));
    };
    enum class Wording { justNow, time, yesterday, weekday, date };
    struct Case {
        const char* name;
        ProtocolTime now;
        ProtocolTime message;
        Wording wording;
    };
    // "Just now" includes an age of exactly 60 seconds; at 61 the time appears. "Yesterday" goes
    // by the calendar: 23:50 seen at 00:10 is 20 minutes old and already yesterday, and a message
    // 24 hours and 20 minutes old can be two days back and get its weekday. At four full days the
    // date takes over.
    const Case cases[] = {
        {"30 seconds ahead", datesAt(paris, 2024, 6, 12, 12, 0), datesAt(paris, 2024, 6, 12, 12, 0, 30),
         Wording::justNow},
        {"60 seconds old", datesAt(paris, 2024, 6, 12, 12, 0), datesAt(paris, 2024, 6, 12, 11, 59), Wording::justNow},
        {"61 seconds old", datesAt(paris, 2024, 6, 12, 12, 0, 1), datesAt(paris, 2024, 6, 12, 11, 59), Wording::time},
        {"across midnight", datesAt(paris, 2024, 6, 12, 0, 10), datesAt(paris, 2024, 6, 11, 23, 50),
         Wording::yesterday},
        {"two days back", datesAt(paris, 2024, 6, 12, 0, 10), datesAt(paris, 2024, 6, 10, 23, 50), Wording::weekday},
        {"three days back", datesAt(paris, 2024, 6, 12, 12, 0), datesAt(paris, 2024, 6, 9, 13, 0), Wording::weekday},
        {"four days back", datesAt(paris, 2024, 6, 12, 12, 0), datesAt(paris, 2024, 6, 8, 12, 0), Wording::date},
        // The night after the clocks went forward: 24 hours ago is two
        // calendar days back, yet the message is of yesterday.
        {"after spring forward", datesAt(paris, 2024, 4, 1, 0, 30), datesAt(paris, 2024, 3, 31, 10, 0),
         Wording::yesterday},
        {"before spring forward, yesterday", datesAt(paris, 2024, 3, 31, 23, 30), datesAt(paris, 2024, 3, 30, 1, 0),
         Wording::yesterday},
        // The evening the clocks went back: 24 hours ago is still today,
        // yet the message of the day before is of yesterday.
        {"after fall back", datesAt(paris, 2024, 10, 27, 23, 30), datesAt(paris, 2024, 10, 26, 20, 0),
         Wording::yesterday},
        {"after fall back, today", datesAt(paris, 2024, 10, 27, 23, 30), datesAt(paris, 2024, 10, 27, 0, 45),
         Wording::time},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The clock returns the row's fixed moment and the zone is passed in, so neither the
        // machine's time nor its zone affects the result.
        const DatesController dates([&] { return testCase.now; }, paris);
        const auto written = dates.getVerboseDateTimeRepresentation(testCase.message, texts);
        // The message's day must be taken in Paris too; in UTC, a message sent shortly after local
        // midnight would get the day before.
        const auto when = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(testCase.message.time_since_epoch()).count(),
            paris);
        QString expected;
        switch (testCase.wording) {
            case Wording::justNow:
                expected = QStringLiteral("Just now");
                break;
            case Wording::time:
                expected = clock(testCase.message);
                break;
            case Wording::yesterday:
                expected = QStringLiteral("Yesterday, ") + clock(testCase.message);
                break;
            case Wording::weekday:
                expected = *formatDateSkeleton(locale, u"EEEE", when) + QStringLiteral(", ") + clock(testCase.message);
                break;
            case Wording::date:
                expected = *formatDateSkeleton(locale, u"yMd", when) + QStringLiteral(", ") + clock(testCase.message);
                break;
        }
        // Compared as standard strings so that a failure prints readable text.
        EXPECT_EQ(written.toStdString(), expected.toStdString());
    }
}

// How long a wording keeps is exact: the same text a millisecond before it
// ends, another text when it ends, and a date stays a year later. Across
// midnight in both daylight-saving changes, the wording ends at the local
// midnight, not 24 hours after the day began.
TEST(DatesControllerTest, AWordingKeepsExactlyUntilItsNextChange) {
    const QTimeZone paris("Europe/Paris");
    ASSERT_TRUE(paris.isValid());
    const auto texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    struct Case {
        const char* name;
        ProtocolTime now;
        ProtocolTime message;
        // How long the wording keeps, in minutes; none: it stays.
        std::optional<double> minutes;
    };
    // The extra 1.0 / 60000 is one millisecond, because an age of exactly 60 seconds still reads
    // "Just now": 30 seconds ahead gives 90 + 0.001 seconds. Today and yesterday end at local
    // midnight, so 22:00 leaves 120 minutes. A weekday ends by age instead: 9 June 13:00 plus four
    // days is 13 June 13:00, which is 25 hours after noon on 12 June.
    const Case cases[] = {
        {"ahead of the clock", datesAt(paris, 2024, 6, 12, 12, 0), datesAt(paris, 2024, 6, 12, 12, 0, 30),
         1.5 + 1.0 / 60000},
        {"just now", datesAt(paris, 2024, 6, 12, 12, 0, 20), datesAt(paris, 2024, 6, 12, 12, 0), 40.0 / 60 + 1.0 / 60000},
        {"today", datesAt(paris, 2024, 6, 12, 22, 0), datesAt(paris, 2024, 6, 12, 9, 0), 120},
        {"yesterday", datesAt(paris, 2024, 6, 12, 23, 30), datesAt(paris, 2024, 6, 11, 9, 0), 30},
        {"a weekday", datesAt(paris, 2024, 6, 12, 12, 0), datesAt(paris, 2024, 6, 9, 13, 0), 25 * 60},
        {"a date", datesAt(paris, 2024, 6, 12, 12, 0), datesAt(paris, 2024, 6, 8, 12, 0), std::nullopt},
        {"today, the day the clocks go forward", datesAt(paris, 2024, 3, 31, 22, 0), datesAt(paris, 2024, 3, 31, 1, 0),
         120},
        {"today, the day the clocks go back", datesAt(paris, 2024, 10, 27, 22, 0), datesAt(paris, 2024, 10, 27, 1, 0),
         120},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ProtocolTime now = testCase.now;
        // The clock reads now by reference, so moving that variable moves the time for the same
        // controller.
        const DatesController dates([&now] { return now; }, paris);
        const QString first = dates.getVerboseDateTimeRepresentation(testCase.message, texts);
        // Asked while the clock still shows the row's own time, since the answer is a span counted
        // from there.
        const auto keeps = dates.verboseWordingKeepsFor(testCase.message);
        if (!testCase.minutes) {
            EXPECT_FALSE(keeps.has_value());
            // A year on, the text has to be the same, so a date does not depend on the clock.
            now += std::chrono::hours(24 * 365);
            EXPECT_EQ(dates.getVerboseDateTimeRepresentation(testCase.message, texts), first);
            // There is no span to test in this row, and the code below would read an empty
            // optional.
            continue;
        }
        ASSERT_TRUE(keeps.has_value());
        // Adding 0.5 before the cast rounds to the nearest millisecond. A product such as
        // 40000.9999 would otherwise be cut to 40000 instead of giving 40001.
        EXPECT_EQ(keeps->count(), static_cast<std::int64_t>(*testCase.minutes * 60000 + 0.5));
        // The last millisecond of the span. Together with the check at its end, this catches an
        // answer that is too long as well as one that is too short.
        now = testCase.now + *keeps - std::chrono::milliseconds(1);
        EXPECT_EQ(dates.getVerboseDateTimeRepresentation(testCase.message, texts), first);
        now = testCase.now + *keeps;
        EXPECT_NE(dates.getVerboseDateTimeRepresentation(testCase.message, texts), first);
    }
}

}  // namespace
}  // namespace ulvox

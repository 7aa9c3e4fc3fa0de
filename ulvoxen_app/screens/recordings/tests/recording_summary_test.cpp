// The recording's time labels, its card's texts and the delete
// confirmation: truncated and rounded-up times in the locale's digits, the
// card's variants, the duration isolated left to right, and a dismissed
// confirmation answering false.
#include "ulvoxen_app/screens/recordings/recording_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QQuickItem>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Each duration is checked as a truncated label, a rounded-up one or both. At 59.5 seconds
// truncating gives "0:59", while rounding up reaches 60 and carries into "1:00". A whole number of
// seconds is not raised, so zero stays "0:00".
TEST(RecordingTimeLabelTest, TruncatesOrRoundsUpInTheLocalesDigits) {
    struct Case {
        std::chrono::microseconds duration;
        const char* locale;
        bool roundUp;
        QString expected;
    };
    // The hours appear only from 3600 seconds on, and the minutes are padded only then: 3725
    // seconds are 1 hour, 2 minutes and 5 seconds, so "1:02:05", while 750 seconds give "12:30".
    const Case cases[] = {
        {0us, "en", false, QStringLiteral("0:00")},
        {0us, "en", true, QStringLiteral("0:00")},
        {59'500'000us, "en", false, QStringLiteral("0:59")},
        {59'500'000us, "en", true, QStringLiteral("1:00")},
        {2'999'000us, "en", false, QStringLiteral("0:02")},
        {2'001'000us, "en", true, QStringLiteral("0:03")},
        {750'000'000us, "en", false, QStringLiteral("12:30")},
        {3'599'000'000us, "en", false, QStringLiteral("59:59")},
        {3'600'200'000us, "en", false, QStringLiteral("1:00:00")},
        {3'600'200'000us, "en", true, QStringLiteral("1:00:01")},
        {3'725'000'000us, "en", false, QStringLiteral("1:02:05")},
        // Persian writes the Eastern Arabic digits; the catalogue's Arabic
        // writes the Western ones.
        {65'000'000us, "fa", false, QString::fromUtf16(u"\u06F1:\u06F0\u06F5")},
        {3'600'200'000us, "fa", true, QString::fromUtf16(u"\u06F1:\u06F0\u06F0:\u06F0\u06F1")},
        {65'000'000us, "ar", false, QStringLiteral("1:05")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recordingTimeLabel(c.duration, c.locale, c.roundUp), c.expected)
            << c.duration.count() << " " << c.locale << " " << c.roundUp;
    }
}

// Builds a recording with only the fields that decide the card's texts left open. `bytes` and
// `durationMs` belong to a finished recording, `closedBytes` to one that was cut short.
MonitorRecording record(MonitorRecordingState state, std::optional<std::int64_t> durationMs,
                        std::optional<std::int64_t> bytes, std::optional<std::int64_t> closedBytes) {
    MonitorRecording::Fields fields;
    fields.id = "AAAAAAAAAAAAAAAAAA000001";
    fields.account = "me";
    fields.peer = "monitor";
    fields.createdAt = ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000));
    fields.kind = MonitorRecordingKind::audio;
    fields.reservedBytes = 1'000'000;
    fields.state = state;
    fields.bytes = bytes;
    fields.durationMs = durationMs;
    // The digest comes together with the size: a recording that was never finished has neither.
    // Its value only has the length of a SHA-256 in hex.
    if (bytes) fields.sha256 = std::string(64, 'a');
    fields.closedBytes = closedBytes;
    return MonitorRecording(fields);
}

TEST(RecordingSummaryTest, TheCardSaysWhatTheRecordingIs) {
    const AppLocalizations& en = test::englishTexts();
    // The isolates U+2066 and U+2069 keep the digits and colons in left-to-right order inside
    // right-to-left text. The card rounds up: 3,600,200 ms is a fifth of a second past the hour,
    // so it reads "1:00:01" and not "1:00:00".
    const QString isolated = QChar(0x2066) + QStringLiteral("1:00:01") + QChar(0x2069);
    struct Case {
        const char* name;
        MonitorRecording recording;
        std::optional<QString> peer;
        QString duration;
        QString size;
        QString state;
    };
    // The state text is empty for a ready recording and filled for a kept or interrupted one.
    // Without `bytes` the size comes from `closedBytes`, here 512; with neither it is empty, as
    // the duration is when none is known.
    const Case cases[] = {
        {"ready, named", record(MonitorRecordingState::ready, 3'600'200, 2048, std::nullopt), QStringLiteral("Ana"),
         isolated, attachmentSizeLabel(2048, en), QString()},
        {"kept", record(MonitorRecordingState::retained, 3'600'200, 2048, std::nullopt), std::nullopt, isolated,
         attachmentSizeLabel(2048, en), en.babyMonitorKept()},
        {"interrupted without a length",
         record(MonitorRecordingState::pending, std::nullopt, std::nullopt, std::nullopt), std::nullopt, QString(),
         QString(), en.babyMonitorRecordInterrupted()},
        {"interrupted with its length", record(MonitorRecordingState::pending, std::nullopt, std::nullopt, 512),
         std::nullopt, QString(), attachmentSizeLabel(512, en), en.babyMonitorRecordInterrupted()},
    };
    for (const Case& c : cases) {
        const QVariantMap summary = recordingSummary(c.recording, c.peer, en);
        // A missing peer must come out as an empty name, which the card takes as the sign to show
        // the date as its title.
        EXPECT_EQ(summary.value(QStringLiteral("name")).toString(), c.peer.value_or(QString())) << c.name;
        EXPECT_FALSE(summary.value(QStringLiteral("date")).toString().isEmpty()) << c.name;
        EXPECT_EQ(summary.value(QStringLiteral("duration")).toString(), c.duration) << c.name;
        EXPECT_EQ(summary.value(QStringLiteral("size")).toString(), c.size) << c.name;
        EXPECT_EQ(summary.value(QStringLiteral("state")).toString(), c.state) << c.name;
    }
}

class RecordingCardPageTest : public test::ScreenFixture {};

// The summary is built with the Arabic texts and handed to the card as is, which checks that the
// isolate added in C++ also reaches the text on the page.
TEST_F(RecordingCardPageTest, ACardWithoutANameShowsTheDateAsItsTitleAndTheDurationLeftToRightInArabic) {
    const AppLocalizations ar = lookupAppLocalizations(LocaleCode::parse(u"ar"));
    const QVariantMap summary =
        recordingSummary(record(MonitorRecordingState::ready, 65'000, 2048, std::nullopt), std::nullopt, ar);
    // Only the opening mark is checked here; the label's digits are covered by the time label's
    // own test.
    EXPECT_TRUE(summary.value(QStringLiteral("duration")).toString().startsWith(QChar(0x2066)));
    load(moduleUrl("Recordings", "RecordingSummary.qml"), {480, 300}, {{QStringLiteral("summary"), summary}});
    EXPECT_FALSE(shows(QStringLiteral("recordingSummaryName")));
    EXPECT_TRUE(shows(QStringLiteral("recordingSummaryDate")));
    EXPECT_EQ(textOf(QStringLiteral("recordingSummaryDuration")), summary.value(QStringLiteral("duration")).toString());
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(RecordingCardPageTest, ADismissedDeletionAnswersFalseAndAConfirmedOneTrue) {
    // One root serves all four cases, so each question also shows that the dialog before it closed
    // properly.
    loadRoot();
    struct Case {
        const char* how;
        bool expected;
    };
    for (const Case c : {Case{"cancel", false}, Case{"escape", false}, Case{"outside", false}, Case{"confirm", true}}) {
        // Empty until the dialog has answered, which tells a question that never ended from one
        // answered with false.
        std::optional<bool> answer;
        // A named closure: the coroutine writes `answer` through its
        // captures after it suspends, when a temporary one would be gone.
        auto ask = [&]() -> QCoro::Task<void> {
            auto confirming = confirmRecordingDeletion(ui(), test::englishTexts());
            answer = co_await confirming;
        };
        // Starts the question and keeps its task. The dialog appears during the settling below,
        // while the coroutine is suspended.
        auto asking = ask();
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("recordingActionMessage"))) << c.how;
        EXPECT_EQ(textOf(QStringLiteral("recordingActionMessage")), test::englishTexts().babyMonitorRecordDelete());
        const std::string how = c.how;
        if (how == "cancel") {
            tap(QStringLiteral("recordingActionCancel"));
        } else if (how == "confirm") {
            tap(QStringLiteral("recordingActionConfirm"));
        } else if (how == "escape") {
            QTest::keyClick(&window(), Qt::Key_Escape);
        } else {
            // A point in the window's corner, beside the dialog, so the click lands on the area
            // around it.
            QTest::mouseClick(&window(), Qt::LeftButton, {}, QPoint(4, 4));
        }
        settleScreen();
        // Awaits the question to its end, so `answer` has been written before it is checked and
        // nothing still refers to this pass's locals.
        run(std::move(asking));
        ASSERT_TRUE(answer) << c.how;
        EXPECT_EQ(*answer, c.expected) << c.how;
    }
}

}  // namespace
}  // namespace ulvox

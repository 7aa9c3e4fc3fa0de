// The local birth calendars: Solar Hijri arithmetic against ICU's persian
// calendar, the Buddhist era against ICU's buddhist calendar, the fixed
// texts and digits, and compactly typed Gregorian dates.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/utils/birth_date_calendar_delegate.h"
#include "ulvoxen_app/utils/local_birth_calendar.h"
#include "ulvoxen_app/utils/solar_hijri.h"

namespace ulvox {
namespace {

// The calendar keyword in the locale picks the calendar system. createInstance takes ownership of
// the zone it is given, so it gets a clone of ICU's shared GMT zone.
std::unique_ptr<icu::Calendar> icuCalendar(const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale(locale), status));
    EXPECT_TRUE(U_SUCCESS(status));
    return calendar;
}

// Noon in UTC of a Gregorian day, as ICU's milliseconds.
UDate icuNoon(QDate date) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar gregorian(icu::TimeZone::getGMT()->clone(), status);
    // A new calendar holds the current time; without clearing it, the present milliseconds would
    // stay in the result.
    gregorian.clear();
    // ICU counts months from 0, hence the 1 taken off here and added back where months are read.
    gregorian.set(date.year(), date.month() - 1, date.day(), 12, 0, 0);
    return gregorian.getTime(status);
}

// Moves the given calendar to the date and reads its fields, so one calendar can serve a whole
// loop of dates. The month is turned into the 1 to 12 that CalendarTriple uses.
CalendarTriple icuTriple(icu::Calendar& calendar, QDate date) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(icuNoon(date), status);
    return {calendar.get(UCAL_EXTENDED_YEAR, status), calendar.get(UCAL_MONTH, status) + 1,
            calendar.get(UCAL_DATE, status)};
}

TEST(SolarHijriTest, AgreesWithIcusPersianCalendarDayByDayFrom1925To2075) {
    auto persian = icuCalendar("fa_IR@calendar=persian");
    std::vector<QDate> disagreements;
    for (QDate date(1925, 1, 1); date <= QDate(2075, 12, 31); date = date.addDays(1)) {
        const auto ours = SolarHijri::fromGregorian(date.year(), date.month(), date.day());
        // Collected instead of asserted, so that a failure lists all the days that differ and
        // shows whether they form a pattern, such as one shifted year.
        if (!(ours == icuTriple(*persian, date))) disagreements.push_back(date);
        const auto back = SolarHijri::toGregorian(ours.year, ours.month, ours.day);
        // Checks the way back for the same day. This one stops at the first failure, since a
        // broken round trip would repeat for many days.
        ASSERT_EQ(QDate(back.year, back.month, back.day), date);
    }
    // ICU 72's persian calendar agrees with the break-year arithmetic on
    // every day of these 151 years.
    EXPECT_EQ(disagreements, std::vector<QDate>{});
}

TEST(SolarHijriTest, KnownDaysAndLeapYears) {
    struct Case {
        QDate gregorian;
        CalendarTriple solar;
    };
    // The rows around March pin the turn of the year: 1402 ends on day 29 and 1403, a leap year,
    // on day 30, so the new year falls on 20 March in 2024 and on 21 March in 2025.
    const std::vector<Case> cases{
        {QDate(2001, 2, 3), {1379, 11, 15}}, {QDate(2024, 3, 20), {1403, 1, 1}},
        {QDate(2024, 3, 19), {1402, 12, 29}}, {QDate(2025, 3, 20), {1403, 12, 30}},
        {QDate(2025, 3, 21), {1404, 1, 1}},  {QDate(1979, 2, 11), {1357, 11, 22}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(SolarHijri::fromGregorian(row.gregorian.year(), row.gregorian.month(), row.gregorian.day()), row.solar);
        const auto back = SolarHijri::toGregorian(row.solar.year, row.solar.month, row.solar.day);
        EXPECT_EQ(QDate(back.year, back.month, back.day), row.gregorian);
    }
    std::vector<int> leapYears;
    for (int year = 1395; year <= 1409; ++year) {
        if (SolarHijri::isLeap(year)) leapYears.push_back(year);
    }
    // Leap years are mostly four years apart, but 1403 to 1408 is five. 1407 is the year where
    // solarCore's remainder comes out as -1 and is turned into 4, which keeps it from being taken
    // for a leap year.
    EXPECT_EQ(leapYears, (std::vector<int>{1395, 1399, 1403, 1408}));
    EXPECT_EQ(SolarHijri::monthLength(1403, 12), 30);
    EXPECT_EQ(SolarHijri::monthLength(1404, 12), 29);
    EXPECT_FALSE(SolarHijri::isValid(1404, 12, 30));
    EXPECT_FALSE(SolarHijri::isValid(3178, 1, 1));
    // The same year that isValid answers with false makes isLeap throw, so a caller with an
    // unchecked year has to ask isValid first.
    test::expectError<ArgumentError>([] { SolarHijri::isLeap(3178); },
                                     "Invalid value: Not in inclusive range -61..3177: jy");
    // 3900 - 621 would be year 3279, beyond the table, so the year is held at 3177.
    EXPECT_EQ(SolarHijri::fromGregorian(3900, 6, 1).year, 3177);
}

TEST(LocalBirthCalendarTest, BuddhistEraAgreesWithIcu) {
    auto buddhist = icuCalendar("th_TH@calendar=buddhist");
    const auto thai = LocalBirthCalendar::of(LocaleCode::parse(u"th"));
    ASSERT_TRUE(thai);
    // Steps by 7 days, which still reaches every month of the 151 years at a fraction of the cost
    // of a daily walk.
    for (QDate date(1925, 1, 1); date <= QDate(2075, 12, 31); date = date.addDays(7)) {
        UErrorCode status = U_ZERO_ERROR;
        buddhist->setTime(icuNoon(date), status);
        const CalendarTriple expected{buddhist->get(UCAL_YEAR, status), buddhist->get(UCAL_MONTH, status) + 1,
                                      buddhist->get(UCAL_DATE, status)};
        ASSERT_EQ(thai->fromGregorian(date), expected) << date.toString(Qt::ISODate).toStdString();
        // The Buddhist year is 543 ahead with the same months and days, so 2544 goes back to 2001.
        ASSERT_EQ(thai->toGregorian(expected.year, expected.month, expected.day), date);
    }
    // A day that does not exist gives no date; it must not roll over into March. The same holds
    // for month 13 and day 0 below.
    EXPECT_EQ(thai->toGregorian(2544, 2, 30), std::nullopt);
    EXPECT_EQ(thai->toGregorian(2544, 2, 3), QDate(2001, 2, 3));
    EXPECT_EQ(thai->toGregorian(2544, 13, 3), std::nullopt);
    EXPECT_EQ(thai->toGregorian(2544, 2, 0), std::nullopt);
}

TEST(LocalBirthCalendarTest, CalendarsByLocale) {
    EXPECT_FALSE(LocalBirthCalendar::of(LocaleCode::parse(u"de")));
    // The region alone does not bring a calendar: Arabic in Iran has none, while Persian has one
    // both in Iran and in Afghanistan.
    EXPECT_FALSE(LocalBirthCalendar::of(LocaleCode::parse(u"ar_IR")));
    const auto iran = LocalBirthCalendar::of(LocaleCode::parse(u"fa_IR"));
    const auto afghanistan = LocalBirthCalendar::of(LocaleCode::parse(u"fa_AF"));
    const auto thai = LocalBirthCalendar::of(LocaleCode::parse(u"th_TH"));
    ASSERT_TRUE(iran && afghanistan && thai);
    EXPECT_EQ(iran->kind, LocalCalendarKind::solarHijri);
    EXPECT_EQ(thai->kind, LocalCalendarKind::buddhist);
    EXPECT_EQ(iran->format(QDate(2001, 2, 3)), u"\u06F1\u06F5 بهمن \u06F1\u06F3\u06F7\u06F9"_qs);
    // Same day and same digits as for Iran, but the month has its Afghan name, so the region does
    // matter for the text. The Thai form below keeps ASCII digits and puts the era before the
    // year.
    EXPECT_EQ(afghanistan->format(QDate(2001, 2, 3)), u"\u06F1\u06F5 دلو \u06F1\u06F3\u06F7\u06F9"_qs);
    EXPECT_EQ(thai->format(QDate(2001, 2, 3)), u"3 กุมภาพันธ์ พ.ศ. 2544"_qs);
    // 1404 is not a leap year, so its month 12 has no day 30, while in 1403 that day exists. Year
    // 3178 lies past the valid range and gives no date instead of an error.
    EXPECT_EQ(iran->toGregorian(1404, 12, 30), std::nullopt);
    EXPECT_EQ(iran->toGregorian(1403, 12, 30), QDate(2025, 3, 20));
    EXPECT_EQ(iran->toGregorian(3178, 1, 1), std::nullopt);
}

TEST(LocalBirthCalendarTest, LocalNumbers) {
    struct Case {
        QString text;
        std::optional<int> expected;
    };
    // Persian, Arabic-Indic, Thai and ASCII digits all count. Spaces around the number are dropped
    // but one inside it is refused, as are signs and letters. Six digits are the most accepted:
    // 999999 passes, 1234567 does not.
    const std::vector<Case> cases{
        {u"\u06F1\u06F3\u06F7\u06F9"_qs, 1379}, {u"\u0661\u0663\u0667\u0669"_qs, 1379},
        {u"\u0E52\u0E55\u0E54\u0E54"_qs, 2544}, {u" 42 "_qs, 42},
        {u"999999"_qs, 999999},                 {u"1a"_qs, std::nullopt},
        {u"-1"_qs, std::nullopt},               {u""_qs, std::nullopt},
        {u"1234567"_qs, std::nullopt},          {u"1 2"_qs, std::nullopt},
    };
    for (const auto& row : cases) EXPECT_EQ(parseLocalNumber(row.text), row.expected) << row.text.toStdString();
    // Characters other than digits pass through unchanged.
    EXPECT_EQ(toPersianDigits(u"a1379"_qs), u"a\u06F1\u06F3\u06F7\u06F9"_qs);
}

TEST(BirthDateCalendarDelegateTest, CompactDatesInTheLocalesOrder) {
    const auto german = CompactDateFormat::forLocale("de");  // d.M.y
    struct Case {
        QString typed;
        std::optional<QDate> expected;
    };
    // Eight digits are read in the locale's order without separators, so 03022001 is 3 February.
    // Dots, slashes and spaces separate equally well, and a year typed first is understood too. A
    // two-digit year, a missing year, trailing text and days that do not exist give none; 29
    // February passes for 2000 but not for 2001.
    const std::vector<Case> cases{
        {u"03022001"_qs, QDate(2001, 2, 3)},  {u"3.2.2001"_qs, QDate(2001, 2, 3)},
        {u"2001-2-3"_qs, QDate(2001, 2, 3)},  {u"3/2/2001"_qs, QDate(2001, 2, 3)},
        {u" 3 2 2001 "_qs, QDate(2001, 2, 3)}, {u"3/2/01"_qs, std::nullopt},
        {u"31022001"_qs, std::nullopt},       {u"29022001"_qs, std::nullopt},
        {u"29022000"_qs, QDate(2000, 2, 29)}, {u"3.2.2001x"_qs, std::nullopt},
        {u"3.2"_qs, std::nullopt},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(BirthDateCalendarDelegate::parseCompactDate(row.typed, *german), row.expected)
            << row.typed.toStdString();
    }
    // The sample day is 3 February 2001: its day and month differ, so the example shows which
    // comes first. The input form is padded to eight digits, the formatted one is not.
    const auto examples = BirthDateCalendarDelegate::examples(*german);
    ASSERT_TRUE(examples);
    EXPECT_EQ(examples->input, u"03022001"_qs);
    EXPECT_EQ(examples->formatted, u"3.2.2001"_qs);
}

TEST(BirthDateCalendarDelegateTest, OrdersAndDigitsOfOtherLocales) {
    struct Case {
        const char* locale;
        std::optional<QString> example;
        QString typed;
        std::optional<QDate> expected;
    };
    // The typed text equals the expected example, which shows that what the form suggests is also
    // what it accepts. 02032001 is 3 February here because the month comes first; the German order
    // would make it 2 March.
    const std::vector<Case> cases{
        {"en_US", u"02032001"_qs, u"02032001"_qs, QDate(2001, 2, 3)},
        {"ja", u"20010203"_qs, u"20010203"_qs, QDate(2001, 2, 3)},
        // Persian digits typed into the Persian form.
        {"fa_IR", u"\u06F2\u06F0\u06F0\u06F1\u06F0\u06F2\u06F0\u06F3"_qs,
         u"\u06F2\u06F0\u06F0\u06F1\u06F0\u06F2\u06F0\u06F3"_qs, QDate(2001, 2, 3)},
    };
    for (const auto& row : cases) {
        const auto format = CompactDateFormat::forLocale(row.locale);
        const auto examples = BirthDateCalendarDelegate::examples(*format);
        // A locale may have no examples, so a missing value is compared as none and not
        // dereferenced.
        EXPECT_EQ(examples ? std::optional<QString>(examples->input) : std::nullopt, row.example) << row.locale;
        EXPECT_EQ(BirthDateCalendarDelegate::parseCompactDate(row.typed, *format), row.expected) << row.locale;
    }
}

}  // namespace
}  // namespace ulvox

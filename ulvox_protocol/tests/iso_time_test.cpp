/*
 * Checks the conversion between ProtocolTime, which counts microseconds, and ISO 8601 text in both
 * directions. Writing yields one fixed UTC form, while reading accepts many variants and answers
 * an empty optional for anything else. parseIsoTime applies a zone offset to the result, whereas
 * parseIsoDateTimeFields returns the written fields and leaves the offset to its caller.
 */
#include "ulvox_protocol/iso_time.h"

#include <gtest/gtest.h>

namespace ulvox {
namespace {

using namespace std::chrono_literals;

constexpr ProtocolTime kMay1{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}};

TEST(IsoTimeTest, WritesMillisecondsAndMicrosecondsOnlyWhenNeeded) {
    EXPECT_EQ(isoTimeText(kMay1 + 10h + 30min), "2024-05-01T10:30:00.000Z");
    EXPECT_EQ(isoTimeText(kMay1 + 123ms), "2024-05-01T00:00:00.123Z");
    // Three fraction digits are always written; six appear once the time is no whole number of
    // milliseconds.
    EXPECT_EQ(isoTimeText(kMay1 + 123ms + 4us), "2024-05-01T00:00:00.123004Z");
    EXPECT_EQ(isoTimeText(kMay1 + 23h + 59min + 59s + 999999us), "2024-05-01T23:59:59.999999Z");
    EXPECT_EQ(isoTimeText(ProtocolTime{}), "1970-01-01T00:00:00.000Z");
    // One microsecond before the epoch belongs to the previous day, so the split into day and time
    // must round down. Rounding towards zero would leave a negative time of day.
    EXPECT_EQ(isoTimeText(ProtocolTime{} - 1us), "1969-12-31T23:59:59.999999Z");
}

TEST(IsoTimeTest, ReadsWhatItWrites) {
    for (const auto time : {kMay1, kMay1 + 1us, kMay1 + 86399s + 999999us, ProtocolTime{} - 5s}) {
        EXPECT_EQ(parseIsoTime(isoTimeText(time)), time) << isoTimeText(time);
    }
}

TEST(IsoTimeTest, ReadsTheLenientForms) {
    struct Case {
        const char* text;
        ProtocolTime expected;
    };
    // A text without a zone is read as UTC. An offset is subtracted: 10:30+02:00 is 08:30 and
    // 10:30-01:30 is 12:00. Digits after the sixth are dropped, not rounded, so .1234567 gives
    // 123456 microseconds.
    const Case cases[] = {
        {"2024-05-01", kMay1},
        {"20240501", kMay1},
        {"2024-05-01T10:30", kMay1 + 10h + 30min},
        {"2024-05-01 10:30:15", kMay1 + 10h + 30min + 15s},
        {"20240501T103015Z", kMay1 + 10h + 30min + 15s},
        {"2024-05-01T10", kMay1 + 10h},
        {"2024-05-01t10:30:15z", kMay1 + 10h + 30min + 15s},
        {"2024-05-01T10:30:15.5Z", kMay1 + 10h + 30min + 15s + 500ms},
        {"2024-05-01T10:30:15,25Z", kMay1 + 10h + 30min + 15s + 250ms},
        {"2024-05-01T10:30:15.1234567Z", kMay1 + 10h + 30min + 15s + 123456us},
        {"2024-05-01T10:30:00+02:00", kMay1 + 8h + 30min},
        {"2024-05-01T10:30:00-0130", kMay1 + 12h},
        {"2024-05-01T10:30:00+02", kMay1 + 8h + 30min},
        {"2024-05-01T10:30:00 Z", kMay1 + 10h + 30min},
        {"+002024-05-01T00:00:00Z", kMay1},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIsoTime(c.text), c.expected) << c.text;
}

TEST(IsoTimeTest, RefusesWhatIsNoTime) {
    // Dates must exist in the calendar, hour 24 is refused, and a separator must be followed by
    // its digits, as "10:30:00.Z" and a trailing "T" show.
    for (const char* text : {"", "yesterday", "2024-5-01", "2024-02-30", "2023-02-29", "2024-13-01",
                             "2024-05-01T24:00:00Z", "2024-05-01T10:60Z", "2024-05-01T10:30:61Z",
                             "2024-05-01T10:30:00.Z", "2024-05-01T10:30:00Q", "2024-05-01T", "2024-05-01T10:",
                             "2024-05-01T10:30:00+2", "124-05-01", "2024-05-01x"}) {
        EXPECT_FALSE(parseIsoTime(text).has_value()) << text;
    }
    // The leap-year counterpart of the refused 2023-02-29, so that a rule refusing each 29
    // February would fail.
    EXPECT_TRUE(parseIsoTime("2024-02-29").has_value());
}

TEST(IsoTimeTest, FieldsKeepTheReadingAndTellWhetherAZoneWasNamed) {
    const auto local = parseIsoDateTimeFields("2024-05-01 10:30:15.25");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->year, 2024);
    EXPECT_EQ(local->month, 5);
    EXPECT_EQ(local->day, 1);
    EXPECT_EQ(local->hour, 10);
    EXPECT_EQ(local->minute, 30);
    EXPECT_EQ(local->second, 15);
    EXPECT_EQ(local->microsecond, 250'000);
    // A missing zone leaves the offset empty, while "Z" gives an offset of zero as checked below,
    // so a caller can tell local time from UTC.
    EXPECT_FALSE(local->offset);
    EXPECT_EQ(local->readingAsUtc(), kMay1 + 10h + 30min + 15s + 250ms);

    const auto zoned = parseIsoDateTimeFields("2024-05-01T10:30:15+05:30");
    ASSERT_TRUE(zoned);
    // 5 hours and 30 minutes are 5 * 60 + 30 = 330 minutes.
    EXPECT_EQ(zoned->offset, std::chrono::minutes(330));
    // The reading is what the text wrote; the offset is the caller's to apply.
    EXPECT_EQ(zoned->readingAsUtc(), kMay1 + 10h + 30min + 15s);
    EXPECT_EQ(parseIsoDateTimeFields("2024-05-01T10:30:15Z")->offset, std::chrono::minutes(0));
}

TEST(IsoTimeTest, YearsStayWithinWhatAProtocolTimeHolds) {
    EXPECT_EQ(parseIsoTime("+010000-01-01T00:00:00Z"),
              ProtocolTime(std::chrono::microseconds(253'402'300'800'000'000)));
    // The offsets push these two instants almost a day beyond the outermost accepted years, and
    // they must still fit. A signed 64-bit count of microseconds reaches about 292,000 years to
    // either side of the epoch.
    EXPECT_TRUE(parseIsoTime("+290000-12-31T23:59:59.999999-23:59"));
    EXPECT_TRUE(parseIsoTime("-290000-01-01T00:00:00+23:59"));
    EXPECT_FALSE(parseIsoTime("+290001-01-01"));
    // Written back beyond the range of std::chrono::year too.
    for (const char* text :
         {"+100000-02-29T01:02:03.000Z", "-100000-03-01T00:00:00.000001Z", "-000001-12-31T23:59:59.999Z"}) {
        EXPECT_EQ(isoTimeText(parseIsoTime(text).value()), text);
    }
    // A year far out of range has to be refused before it is converted, as the microsecond count
    // would overflow.
    EXPECT_FALSE(parseIsoTime("-999999-01-01"));
}

}  // namespace
}  // namespace ulvox

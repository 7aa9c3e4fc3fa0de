// The Bluetooth proximity filter: refused samples, smoothing and trend,
// bands at their edges, and the 20-second lifetime of samples and readings.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "ulvox_protocol/finding/finding_signal_filter.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class FindingSignalFilterTest : public ::testing::Test {
protected:
    ProtocolTime now{std::chrono::seconds(1767225600)};
    // A filter takes its start time from the clock when it is built, so the clock value has to be
    // declared, and thereby initialised, first.
    FindingSignalFilter filter{[this] { return now; }};
};

TEST_F(FindingSignalFilterTest, RefusedSamples) {
    struct Case {
        const char* name;
        int rssi;
        std::chrono::microseconds offset;
        bool accepted;
    };
    // Accepted strengths run from -127 to 126, both included. An accepted age runs from zero up
    // to, but not including, 20 seconds.
    const Case cases[] = {
        {"-128 dBm", -128, 0us, false},
        {"127 dBm", 127, 0us, false},
        {"-127 dBm", -127, 0us, true},
        {"126 dBm", 126, 0us, true},
        {"in the future", -60, 1us, false},
        {"20 s old", -60, -20s, false},
        {"just under 20 s old", -60, -20s + 1us, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case gets its own filter, so no sample is refused for being no newer than the last
        // case's. Moving the clock 30 seconds after the filter's start puts even the 20-second-old
        // sample 10 seconds after that start, leaving its age as the only reason to refuse it.
        FindingSignalFilter fresh([this] { return now; });
        now += 30s;
        EXPECT_EQ(fresh.observe(testCase.rssi, now + testCase.offset), testCase.accepted);
    }
}

TEST_F(FindingSignalFilterTest, SamplesBeforeTheStartOrNotNewerAreRefused) {
    const auto start = now;
    now += 5s;
    EXPECT_FALSE(filter.observe(-60, start - 1us));
    EXPECT_TRUE(filter.observe(-60, start + 1s));
    // An equal time is refused even with another strength; a sample must be strictly newer than
    // the last accepted one.
    EXPECT_FALSE(filter.observe(-50, start + 1s));
    EXPECT_FALSE(filter.observe(-50, start + 500ms));
    EXPECT_TRUE(filter.observe(-50, start + 2s));
    // After a reset, a sample taken before it is refused and nothing reads.
    filter.reset();
    EXPECT_EQ(filter.reading(), std::nullopt);
    // This sample is newer than the last accepted one at 2 seconds, so only the reset at 5 seconds
    // rules it out.
    EXPECT_FALSE(filter.observe(-50, start + 3s));
}

TEST_F(FindingSignalFilterTest, SmoothsATenthOfTheWayWithItsTrend) {
    EXPECT_TRUE(filter.observe(-60, now));
    now += 1s;
    EXPECT_TRUE(filter.observe(-50, now));
    // The step is a tenth of the difference: -60 + 0.1 * (-50 + 60) = -59.
    EXPECT_DOUBLE_EQ(*filter.level(), -59.0);
    auto reading = filter.reading();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->trend, FindingSignalTrend::strengthening);
    EXPECT_EQ(reading->band, FindingSignalBand::warm);
    now += 1s;
    // The sample equals the level, so nothing moves and the trend is steady.
    EXPECT_TRUE(filter.observe(-59, now));
    EXPECT_EQ(filter.trend(), FindingSignalTrend::steady);
    now += 1s;
    // The level falls by a tenth of 31, from -59 to -62.1.
    EXPECT_TRUE(filter.observe(-90, now));
    EXPECT_EQ(filter.trend(), FindingSignalTrend::weakening);
    // A gap of 25 seconds replaces the level and resets the trend.
    now += 25s;
    EXPECT_TRUE(filter.observe(-40, now));
    EXPECT_DOUBLE_EQ(*filter.level(), -40.0);
    EXPECT_EQ(filter.trend(), FindingSignalTrend::steady);
}

TEST_F(FindingSignalFilterTest, BandsAtTheirEdges) {
    struct Case {
        int first;
        int second;
        double level;
        FindingSignalBand band;
    };
    // The level moves a tenth of the way from the first sample to the second.
    const Case cases[] = {{-56, -50, -55.4, FindingSignalBand::hot},
                          {-56, -51, -55.5, FindingSignalBand::warm},
                          {-71, -65, -70.4, FindingSignalBand::warm},
                          {-71, -66, -70.5, FindingSignalBand::cold}};
    // From -56, a sample of -50 gives -55.4 and one of -51 gives -55.5, so hot ends between these
    // two. The next pair does the same for warm and cold around -70.5.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.level);
        now += 30s;
        filter.reset();
        // The clock moves on after the reset so that two samples fit: the first carries the exact
        // time of the reset, which is still accepted, and the second the current time.
        now += 1s;
        EXPECT_TRUE(filter.observe(testCase.first, now - 1s));
        EXPECT_TRUE(filter.observe(testCase.second, now));
        EXPECT_NEAR(*filter.level(), testCase.level, 1e-9);
        ASSERT_TRUE(filter.reading());
        EXPECT_EQ(filter.reading()->band, testCase.band);
    }
}

TEST_F(FindingSignalFilterTest, ReadingsLastTwentySeconds) {
    EXPECT_EQ(filter.reading(), std::nullopt);
    EXPECT_TRUE(filter.observe(-80, now));
    now += 20s - 1us;
    ASSERT_TRUE(filter.reading());
    // The age is worked out when the reading is asked for, so it grows without new samples.
    EXPECT_EQ(filter.reading()->age, 20s - 1us);
    EXPECT_EQ(filter.reading()->band, FindingSignalBand::cold);
    now += 1us;
    EXPECT_EQ(filter.reading(), std::nullopt);
}

}  // namespace
}  // namespace ulvox

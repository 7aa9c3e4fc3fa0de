// The players' clocks in the catalogue's digits, and what the audio player
// derives from its state.
#include "ulvoxen_app/screens/conversation/playback_rules.h"

#include <gtest/gtest.h>

namespace ulvox {
namespace {

// Takes milliseconds and drops the rest of a second, so 999 reads 0:00. Hours appear once there is
// one: 3725000 is 1 hour, 2 minutes and 5 seconds, while 65000 stays 1:05. A negative time reads
// as zero.
TEST(PlaybackRulesTest, VideoTimes) {
    struct Row {
        std::int64_t milliseconds;
        const char* text;
    };
    const Row rows[] = {{3725000, "1:02:05"}, {65000, "1:05"}, {-5000, "0:00"}, {999, "0:00"}, {36000000, "10:00:00"}};
    for (const Row& row : rows) EXPECT_EQ(videoPlayerTime(row.milliseconds, "en"), QString::fromUtf8(row.text));
}

// Takes whole seconds, unlike the video clock: 6000 seconds are 100 minutes.
TEST(PlaybackRulesTest, AudioTimes) {
    EXPECT_EQ(audioPlayerTime(62, "en"), QStringLiteral("1:02"));
    EXPECT_EQ(audioPlayerTime(59, "en"), QStringLiteral("0:59"));
    EXPECT_EQ(audioPlayerTime(6000, "en"), QStringLiteral("100:00")) << "minutes do not roll into hours";
    EXPECT_EQ(audioPlayerTime(-3, "en"), QStringLiteral("0:00"));
}

TEST(PlaybackRulesTest, AudioDisplay) {
    // The total rounds up and the elapsed time rounds down: 61200 ms gives 62 seconds, 59900 ms
    // gives 59.
    auto display = audioPlayerDisplay(61200, 59900, 0, false, false, false);
    EXPECT_EQ(display.totalSeconds, 62);
    EXPECT_EQ(display.elapsedSeconds, 59);
    EXPECT_TRUE(display.sliderEnabled);
    display = audioPlayerDisplay(61200, 61200, 0, false, false, true);
    EXPECT_EQ(display.elapsedSeconds, 62) << "completed shows the total";
    display = audioPlayerDisplay(0, 0, 0, false, false, false);
    // The slider's maximum stays at 1 without a duration, so its range is not empty.
    EXPECT_EQ(display.maximumMs, 1);
    EXPECT_FALSE(display.sliderEnabled) << "no duration, no slider";
    // The drag at 9000 takes the place of the position 1000 and is cut to the duration of 5000.
    display = audioPlayerDisplay(5000, 1000, 9000, true, false, false);
    EXPECT_EQ(display.valueMs, 5000) << "a drag is kept inside the slider";
    EXPECT_FALSE(audioPlayerDisplay(5000, 0, 0, false, true, false).sliderEnabled) << "busy";
}

}  // namespace
}  // namespace ulvox

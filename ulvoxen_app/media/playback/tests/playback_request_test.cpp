// The byte ranges a playback session serves and the extensions its
// addresses keep.
#include "ulvoxen_app/media/playback/playback_request.h"

#include <gtest/gtest.h>

namespace ulvox {
namespace {

TEST(PlaybackRequestTest, Ranges) {
    struct Row {
        std::optional<std::string_view> header;
        std::int64_t length;
        std::optional<PlaybackRange> range;
    };
    // Ranges are half-open, so "bytes=10-19" is 10 up to 20, and a suffix counts from the end: the
    // last 200 of 1000 start at 800. An empty file is served whole without a header, but no range
    // on it can be met. The 20-digit start doesn't fit in 64 bits; the final row's end is merely 1
    // in value and is refused for its long run of digits.
    const Row rows[] = {
        {std::nullopt, 1000, PlaybackRange{0, 1000}},
        {std::nullopt, 0, PlaybackRange{0, 0}},
        {"bytes=0-", 1000, PlaybackRange{0, 1000}},
        {"bytes=500-2000", 1000, PlaybackRange{500, 1000}},
        {"bytes=10-19", 1000, PlaybackRange{10, 20}},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=-200", 1000, PlaybackRange{800, 1000}},
        {"bytes=-5000", 1000, PlaybackRange{0, 1000}},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"bytes=20-10", 1000, std::nullopt},
        {"bytes=0-", 0, std::nullopt},
        {"bytes=0-1,5-6", 1000, std::nullopt},
        {"bytes= 0-1", 1000, std::nullopt},
        {"items=0-1", 1000, std::nullopt},
        {"bytes=+1-2", 1000, std::nullopt},
        {"bytes=99999999999999999999-", 1000, std::nullopt},
        {"bytes=0-00000000000000000000000000000000000000000000000000000000001", 1000, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.header.value_or("(none)")));
        EXPECT_EQ(playbackRange(row.header, row.length), row.range);
    }
}

// Ten letters are still kept, while the 17 of "verylongextension" are dropped whole, not cut. A
// dot in a folder name doesn't count.
TEST(PlaybackRequestTest, Extensions) {
    EXPECT_EQ(playbackExtension("clip.M4A"), ".m4a");
    EXPECT_EQ(playbackExtension("clip.verylongextension"), "");
    EXPECT_EQ(playbackExtension("talkie.wav"), ".wav");
    EXPECT_EQ(playbackExtension("/a.b/clip"), "");
    EXPECT_EQ(playbackExtension("clip."), "");
    EXPECT_EQ(playbackExtension("clip.mp-4"), "");
    EXPECT_EQ(playbackExtension("x.abcdefghij"), ".abcdefghij");
}

}  // namespace
}  // namespace ulvox

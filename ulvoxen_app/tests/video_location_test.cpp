// Video recognition and the in-place removal of location boxes from ISO
// base media files, over an in-memory file.
#include "ulvoxen_app/service/attachments/video_location.h"

#include <gtest/gtest.h>

#include <cstring>

#include "attachment_test_support.h"
#include "ulvoxen_app/service/errors/app_errors.h"

namespace ulvox {
namespace {

using test::box;
using test::expectTaskError;

// Builds the start of a file with the given brand. For four letters the box has 8 bytes of header,
// 4 of brand and 12 zeros, which is 24 already; the resize fixes that length for other brands too.
Bytes head(const std::string& brand) {
    auto bytes = box("ftyp", toBytes(brand + std::string(12, '\0')));
    bytes.resize(24);
    return bytes;
}

// A known ending decides before the content does: clip.mp4 is a video with no bytes at all,
// song.m4a is none despite the isom brand, and upper case makes no difference. Without a known
// ending the brand decides, so audio and picture brands are refused. The last case has the letters
// ftyp but no size in front of them.
TEST(IsVideoAttachment, ByNameContentAndBrand) {
    struct Case {
        std::string name;
        Bytes head;
        bool video;
    };
    for (const auto& c : std::vector<Case>{{"clip.mp4", {}, true},
                                           {"clip.MOV", {}, true},
                                           {"song.m4a", head("isom"), false},
                                           {"voice.OPUS", head("isom"), false},
                                           {"recording", head("isom"), true},
                                           {"recording", head("M4A "), false},
                                           {"picture", head("heic"), false},
                                           {"picture.bin", head("avif"), false},
                                           {"notes.txt", toBytes("plain text here"), false},
                                           {"short", toBytes("ftyp"), false}}) {
        EXPECT_EQ(isVideoAttachment(c.name, c.head), c.video) << c.name;
    }
}

class VideoLocationTest : public test::AsyncTest {
protected:
    // Runs the removal over the vector and returns its answer. A dry run passes an empty write
    // function, so the removal can only report what it finds. Both lambdas hold the file by
    // reference, which works because the task is run to its end before this returns.
    bool removeFrom(Bytes& file, bool dryRun = false) {
        VideoRead read = [&file](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
            // A read across the end comes back short, as from a real file: 16 bytes asked at 5
            // before the end give 5.
            const auto end = std::min<std::int64_t>(offset + length, static_cast<std::int64_t>(file.size()));
            co_return Bytes(file.begin() + offset, file.begin() + end);
        };
        VideoWrite write;
        if (!dryRun) {
            write = [&file](std::int64_t offset, Bytes bytes) -> QCoro::Task<void> {
                // Blanking has to go out in pieces of at most 16384 bytes. The copy overwrites in
                // place and does not grow the vector, so the file's length cannot change here.
                EXPECT_LE(bytes.size(), 16384u);
                std::memcpy(file.data() + offset, bytes.data(), bytes.size());
                co_return;
            };
        }
        return run(removeVideoLocation(read, static_cast<std::int64_t>(file.size()), write));
    }

    static bool contains(const Bytes& file, const std::string& text) {
        const auto needle = toBytes(text);
        return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
    }
};

// The dry run comes first and must give the same answer while leaving the bytes equal. The real
// run then turns the udta box into a free box of the same length, so positions stored elsewhere in
// the file still point to the same media.
TEST_F(VideoLocationTest, BlanksLocationBoxesAndKeepsEveryOffset) {
    auto file = test::videoWithLocation();
    const auto original = file;
    EXPECT_TRUE(removeFrom(file, true));
    EXPECT_EQ(file, original);
    EXPECT_TRUE(removeFrom(file));
    EXPECT_EQ(file.size(), original.size());
    EXPECT_FALSE(contains(file, "+52.5200"));
    EXPECT_FALSE(contains(file, "udta"));
    EXPECT_TRUE(contains(file, "free"));
    // Everything outside the blanked box is untouched.
    EXPECT_TRUE(std::equal(original.end() - 3008, original.end(), file.end() - 3008));
}

TEST_F(VideoLocationTest, LargeAndOpenEndedBoxes) {
    // A 64-bit size on the movie box, and media that runs to the end of the file.
    const auto movie = box("moov", box("meta", toBytes("GPS here")));
    // A size field of 1 says that the real size follows the type as 64 bits, which makes this
    // header 16 bytes long.
    Bytes large = {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 0};
    // The long header replaces the movie's 8-byte one. The movie has 8 + 8 + 8 = 24 bytes, so the
    // size is 16 + 24 - 8 = 32, which fits the last byte of the big-endian field.
    const auto largeSize = static_cast<std::uint8_t>(16 + movie.size() - 8);
    large[15] = largeSize;
    large.insert(large.end(), movie.begin() + 8, movie.end());
    // Size 0 means that the box runs to the end of the file, so it has to be the last one joined.
    Bytes openEnded = {0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3};
    auto file = concat({head("mp42"), large, openEnded});
    file[3] = 24;
    EXPECT_TRUE(removeFrom(file));
    EXPECT_FALSE(contains(file, "GPS here"));
}

// A file that is too short, one without boxes and a picture brand all answer false instead of
// throwing. The write function is given here, so a stray write would show in the comparison.
TEST_F(VideoLocationTest, OtherFilesAreNotTouched) {
    for (auto file : {toBytes("tiny"), toBytes("not an iso base media file"), concat({head("heic"), Bytes(100, 0)})}) {
        const auto before = file;
        EXPECT_FALSE(removeFrom(file));
        EXPECT_EQ(file, before);
    }
}

TEST_F(VideoLocationTest, ContainersNestUpToTheLimit) {
    const auto place = box("udta", toBytes("+52.5200+013.4050/"));
    struct Case {
        int depth;
        // The limit sits between the first two cases: 32 levels are walked, 33 are refused.
        const char* error;  // none: walked and blanked
    };
    // 50000 levels is the 390 KiB file that once exhausted the stack.
    for (const auto& c : std::vector<Case>{
             {32, nullptr}, {33, "Video boxes nested too deeply"}, {50'000, "Video boxes nested too deeply"}}) {
        SCOPED_TRACE(c.depth);
        // At 8 bytes of header a level, 50,000 levels make 400,000 bytes, so a small file can ask
        // for very deep nesting.
        auto file = test::nestedMovies(c.depth, place);
        const auto before = file;
        if (c.error) {
            expectTaskError<VideoPreparationException>(
                removeVideoLocation(
                    [&file](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
                        co_return Bytes(file.begin() + offset, file.begin() + offset + length);
                    },
                    static_cast<std::int64_t>(file.size()), VideoWrite()),
                c.error);
            EXPECT_EQ(file, before);
        } else {
            EXPECT_TRUE(removeFrom(file));
            EXPECT_FALSE(contains(file, "+52.5200"));
            EXPECT_EQ(file.size(), before.size());
        }
    }
}

// The first file has media but no movie box. The second ends in 3 bytes, too few for a box header.
// The third has a box that claims 4 bytes, less than its own 8-byte header; a walker advancing by
// such sizes would lose its place.
TEST_F(VideoLocationTest, BrokenBoxTreesAreRefused) {
    struct Case {
        Bytes file;
        const char* error;
    };
    for (auto c :
         std::vector<Case>{{concat({head("isom"), box("mdat", Bytes(10, 0))}), "Incomplete video file"},
                           {concat({head("isom"), box("moov", {}), Bytes{0, 0, 0}}), "Truncated video box"},
                           {concat({head("isom"), Bytes{0, 0, 0, 4, 'm', 'o', 'o', 'v'}}), "Inconsistent video box"}}) {
        VideoRead read = [&c](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
            const auto end = std::min<std::int64_t>(offset + length, static_cast<std::int64_t>(c.file.size()));
            co_return Bytes(c.file.begin() + offset, c.file.begin() + end);
        };
        expectTaskError<VideoPreparationException>(
            removeVideoLocation(read, static_cast<std::int64_t>(c.file.size()), VideoWrite()), c.error);
    }
}

}  // namespace
}  // namespace ulvox

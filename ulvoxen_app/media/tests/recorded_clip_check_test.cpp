// The check of a finished recording over clips GStreamer made (testdata/aac,
// README there): whole files pass; the file Qt's recorder wrote when its
// capture delivered no sound, and every file cut short or without its
// index, are refused before anyone sends them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/audio/recorded_clip_check.h"

namespace ulvox {
namespace {

// The clips lie in a sibling of the vectors folder, so the path climbs out of ULVOX_VECTORS_DIR
// before it enters aac.
std::string clipPath(const std::string& name) {
    return (std::filesystem::path(ULVOX_VECTORS_DIR) / ".." / "aac" / name).string();
}

// A clip that cannot be opened is recorded as a failure but does not end the case: the bytes come
// back empty, so a caller that indexes them has to check the size first.
Bytes clipBytes(const std::string& name) {
    std::ifstream file(clipPath(name), std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each call reuses the same file name, and trunc keeps the tail of a longer earlier case from
// surviving under a shorter one. The stream is a temporary, so it is flushed and closed at the end
// of the statement, before the path is handed out.
std::string written(const test::TemporaryFolder& folder, const Bytes& bytes) {
    const auto path = folder.file("audio_1.m4a");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Walks the top-level boxes, each a four-byte big-endian size followed by a four-letter type. The
// result is the offset of the size field, so the type starts four bytes later. Size bytes 00 00 00
// 1c, for example, put the next box 28 bytes further on.
std::size_t topBoxAt(const Bytes& bytes, const char* type) {
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const std::size_t size = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                                 (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (std::string(reinterpret_cast<const char*>(bytes.data()) + at + 4, 4) == type) return at;
        // A size below 8 does not even cover the box's own header, and a size of 0 would keep the
        // loop on the same spot for good.
        if (size < 8) break;
        at += size;
    }
    ADD_FAILURE() << "no top-level " << type;
    return 0;
}

TEST(RecordedClipCheckTest, WholeClipsPass) {
    for (const char* name : {"mono_16000_16_frames.m4a", "mono_44100_43_frames.m4a", "stereo_16000.m4a"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(requireCompleteRecording(clipPath(name)));
    }
}

TEST(RecordedClipCheckTest, ARecordingWhoseCaptureDeliveredNoSoundIsRefused) {
    // Its index is there, its track and media data box are empty: the file
    // GStreamer's players call corrupt.
    test::expectError<FormatError>([] { requireCompleteRecording(clipPath("recording_without_sound.m4a")); },
                             kRecordingSilent);
}

TEST(RecordedClipCheckTest, FilesCutShortOrWithoutTheirIndexAreRefused) {
    const Bytes whole = clipBytes("mono_16000_16_frames.m4a");
    // The cases below take the first 12 bytes and drop the last one, which needs a clip that is
    // really there.
    ASSERT_GT(whole.size(), 64u);
    Bytes withoutIndex = whole;
    const std::size_t moov = topBoxAt(withoutIndex, "moov");
    // Renaming the box leaves its size and all other offsets as they were, so the index is the one
    // thing a reader no longer finds.
    std::copy_n("free", 4, withoutIndex.begin() + static_cast<std::ptrdiff_t>(moov + 4));
    Bytes otherKind = whole;
    // Bytes 4 to 7 hold the type of the first box.
    std::copy_n("wave", 4, otherKind.begin() + 4);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", Bytes()},
        {"the type box only", Bytes(whole.begin(), whole.begin() + 12)},
        {"cut in half", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2))},
        {"one byte short", Bytes(whole.begin(), whole.end() - 1)},
        {"one byte too many", [&] {
             Bytes longer = whole;
             longer.push_back(0);
             return longer;
         }()},
        {"index never written", withoutIndex},
        {"not an MPEG-4 file", otherKind},
    };
    test::TemporaryFolder folder;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto path = written(folder, each.bytes);
        test::expectError<FormatError>([&] { requireCompleteRecording(path); }, kRecordingIncomplete);
    }
    // A file that does not exist gives the same error as one cut short, not a file system error.
    test::expectError<FormatError>([&] { requireCompleteRecording(folder.file("missing.m4a")); }, kRecordingIncomplete);
}

}  // namespace
}  // namespace ulvox

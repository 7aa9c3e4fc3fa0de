// The AAC container inspection over clips GStreamer made (testdata/aac,
// README there) and over those clips with single fields changed: what it
// accepts reports its rate, frames and duration; everything else is refused
// with one of its three messages.
#include "ulvox_protocol/media/aac_container_inspection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::aac_inspection_cases {
namespace {

using std::chrono::microseconds;
using test::expectError;

// The tests compare the whole message, so these texts must match what the inspection throws. The
// first covers structure and content, the second the byte size.
constexpr const char* kUnsupported = "Unsupported local AAC clip";
constexpr const char* kOverBudget = "AAC clip exceeds its original purpose budget";

// Reads the file raw through stream buffer iterators, which skip no whitespace bytes. A missing
// file fails the expectation but does not stop the test, which then goes on with empty bytes.
Bytes clip(const std::string& name) {
    const auto path = std::filesystem::path(ULVOX_VECTORS_DIR) / ".." / "aac" / name;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Big-endian, as box fields are: the bytes 00 00 3E 80 give 16000. The caller must leave four
// bytes from the offset on.
std::uint32_t read32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Overwrites four bytes in place, highest first, so the length of the clip and the position of
// every box stay as they were.
void write32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Where a box sits: its header and its payload. The test walks the boxes
// itself (32-bit sizes only, as mp4mux writes them), apart from the reader.
struct Found {
    // All three are offsets from the start of the clip, and the end is one past the last byte of
    // the box.
    std::size_t header = 0;
    std::size_t payload = 0;
    std::size_t end = 0;
};

// Goes down one level for each type in the path and takes the first box of that type at each
// level. Boxes passed on the way need a non-zero size, since the cursor moves on by it.
Found findBox(const Bytes& bytes, const std::vector<std::string>& path) {
    std::size_t start = 0;
    std::size_t end = bytes.size();
    Found found;
    for (const auto& type : path) {
        bool matched = false;
        // Sample descriptions hold their boxes after a fixed part.
        std::size_t cursor = start;
        // Eight bytes must remain for a size and a type, which keeps both reads below within the
        // parent.
        while (cursor + 8 <= end) {
            const std::size_t size = read32(bytes, cursor);
            if (std::string(bytes.begin() + static_cast<std::ptrdiff_t>(cursor + 4),
                            bytes.begin() + static_cast<std::ptrdiff_t>(cursor + 8)) == type) {
                found = Found{cursor, cursor + 8, cursor + size};
                matched = true;
                break;
            }
            cursor += size;
        }
        // The failure is recorded without ending the search, so a returned position means
        // something only when this held.
        EXPECT_TRUE(matched) << type;
        // In stsd the children follow four bytes of version and flags and a four-byte entry count.
        // In mp4a they follow the 28 bytes of the audio sample entry. For any other box they start
        // at the payload.
        start = found.payload + (type == "stsd" ? 8 : type == "mp4a" ? 28 : 0);
        end = found.end;
    }
    return found;
}

const std::vector<std::string> kStbl = {"moov", "trak", "mdia", "minf", "stbl"};

std::vector<std::string> inTable(const std::string& type) {
    auto path = kStbl;
    path.push_back(type);
    return path;
}

// An empty box of the type at the end of the sample table; the media data
// lies before the movie in these clips, so no chunk offset moves.
void appendToTable(Bytes& bytes, const char* type) {
    // Every ancestor from moov down to stbl must grow by the eight bytes to be added, or the new
    // box would stick out of its parent. The path gains one type per round to reach each of them.
    std::vector<std::string> path;
    for (const auto& parent : kStbl) {
        path.push_back(parent);
        const auto box = findBox(bytes, path);
        write32(bytes, box.header, read32(bytes, box.header) + 8);
    }
    // Looked up again because its size has changed: a table at 1000 with 400 bytes now claims to
    // end at 1408, and the new box goes in at 1408 - 8 = 1400, the old end.
    const auto stbl = findBox(bytes, kStbl);
    // A bare header: size 8, which counts the header itself, then the four characters of the type.
    const std::uint8_t box[8] = {0, 0, 0, 8, static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1]),
                                 static_cast<std::uint8_t>(type[2]), static_cast<std::uint8_t>(type[3])};
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(stbl.end - 8), std::begin(box), std::end(box));
}

TEST(AacContainerInspectionTest, AcceptsMonoAacLcAt16000And44100Hz) {
    // Each AAC frame holds 1024 samples, so 16 frames at 16000 Hz last 16384 / 16000 = 1.024 s and
    // 165 frames 168960 / 16000 = 10.56 s, both exact.
    const struct {
        const char* file;
        std::int64_t rate;
        std::int64_t frames;
        microseconds duration;
    } cases[] = {
        {"mono_16000_16_frames.m4a", 16000, 16, microseconds(1'024'000)},
        // 43 x 1024 samples at 44100 Hz: 998458.04... us, rounded up.
        {"mono_44100_43_frames.m4a", 44100, 43, microseconds(998'459)},
        {"mono_16000_165_frames.m4a", 16000, 165, microseconds(10'560'000)},
    };
    for (const auto& entry : cases) {
        const Bytes bytes = clip(entry.file);
        const auto clipRead = LocalAacClip::inspect(bytes);
        const auto& inspection = clipRead.inspection();
        EXPECT_EQ(inspection.sampleRate(), entry.rate) << entry.file;
        EXPECT_EQ(inspection.frameCount(), entry.frames) << entry.file;
        EXPECT_EQ(inspection.duration(), entry.duration) << entry.file;
        EXPECT_TRUE(std::equal(clipRead.bytes().begin(), clipRead.bytes().end(), bytes.begin(), bytes.end()));
    }
}

TEST(AacContainerInspectionTest, RefusesStereo48000HzFragmentedAndTooManyFrames) {
    // 166 frames are one more than the longest accepted clip above, so that file pins the frame
    // limit from the other side.
    for (const char* file :
         {"stereo_16000.m4a", "mono_48000.m4a", "fragmented_16000.m4a", "mono_16000_166_frames.m4a"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = clip(file);
        expectError<FormatError>([&] { LocalAacClip::inspect(bytes); }, kUnsupported);
    }
}

TEST(AacContainerInspectionTest, TheByteBudgetComesFirst) {
    // Neither an empty input nor a run of zeros is a container, so the budget message shows that
    // size is judged before structure.
    expectError<FormatError>([] { LocalAacClip::inspect(Bytes{}); }, kOverBudget);
    expectError<FormatError>([] { LocalAacClip::inspect(Bytes(262'145, 0)); }, kOverBudget);
    // Exactly the budget: the clip and a "free" box that fills the rest.
    Bytes padded = clip("mono_16000_16_frames.m4a");
    // The filler box starts where the clip ends and its size includes its header. For a clip of
    // 5000 bytes it would start at 5000 with size 257144.
    const std::size_t rest = 262'144 - padded.size();
    padded.resize(262'144, 0);
    write32(padded, padded.size() - rest, static_cast<std::uint32_t>(rest));
    std::copy_n("free", 4, padded.begin() + static_cast<std::ptrdiff_t>(padded.size() - rest + 4));
    EXPECT_EQ(LocalAacClip::inspect(padded).inspection().frameCount(), 16);
    // One byte over the budget. The stray byte follows the last box too, yet the size message has
    // to win.
    padded.push_back(0);
    expectError<FormatError>([&] { LocalAacClip::inspect(padded); }, kOverBudget);
}

TEST(AacContainerInspectionTest, InspectsACopyOfTheCallersBytes) {
    Bytes bytes = clip("mono_16000_16_frames.m4a");
    const auto clipRead = LocalAacClip::inspect(bytes);
    // Saved before the caller's buffer is wiped. A clip that merely pointed into that buffer would
    // show zeros in the comparison.
    const Bytes before(clipRead.bytes().begin(), clipRead.bytes().end());
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_EQ(Bytes(clipRead.bytes().begin(), clipRead.bytes().end()), before);
}

TEST(AacContainerInspectionTest, SingleChangedFieldsAreRefusedOrAccepted) {
    const Bytes original = clip("mono_16000_16_frames.m4a");
    // Skips version and flags and the entry count, four bytes each, to reach the first chunk
    // offset.
    const auto chunkOffset = [&](const Bytes& bytes) { return findBox(bytes, inTable("stco")).payload + 8; };
    // Most edits overwrite in place. Renaming a box leaves all sizes and offsets valid, so the
    // type alone decides the outcome; where bytes are inserted inside the table, appendToTable
    // corrects the parents.
    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
        bool accepted;
    } cases[] = {
        {"unknown top-level box", [](Bytes& b) { std::copy_n("junk", 4, b.begin() + static_cast<std::ptrdiff_t>(findBox(b, {"free"}).header + 4)); }, false},
        {"three trailing bytes", [](Bytes& b) { b.insert(b.end(), {0, 0, 8}); }, false},
        {"last box of size 0", [](Bytes& b) { write32(b, findBox(b, {"moov"}).header, 0); }, true},
        {"box past its parent", [](Bytes& b) { const auto moov = findBox(b, {"moov"}); write32(b, moov.header, static_cast<std::uint32_t>(moov.end - moov.header + 1)); }, false},
        {"64-bit size with a high word", [](Bytes& b) {
             // ftyp rewritten as a 16-byte header box whose size has a high word.
             const auto ftyp = findBox(b, {"ftyp"});
             // A size of 1 says that a 64-bit size follows the type. The next write sets its upper
             // half to 1, which claims at least 4294967296 bytes.
             write32(b, ftyp.header, 1);
             write32(b, ftyp.payload, 1);
         }, false},
        {"second track", [](Bytes& b) { const auto mvhd = findBox(b, {"moov", "mvhd"}); std::copy_n("trak", 4, b.begin() + static_cast<std::ptrdiff_t>(mvhd.header + 4)); }, false},
        {"movie extends", [](Bytes& b) { const auto udta = findBox(b, {"moov", "udta"}); std::copy_n("mvex", 4, b.begin() + static_cast<std::ptrdiff_t>(udta.header + 4)); }, false},
        {"media timescale other than the rate", [](Bytes& b) { write32(b, findBox(b, {"moov", "trak", "mdia", "mdhd"}).payload + 12, 16001); }, false},
        {"edit at rate 2.0", [](Bytes& b) { const auto elst = findBox(b, {"moov", "trak", "edts", "elst"}); write32(b, elst.payload + 16, 0x00020000); }, false},
        {"edit of duration 0", [](Bytes& b) { write32(b, findBox(b, {"moov", "trak", "edts", "elst"}).payload + 8, 0); }, false},
        {"edit media time ignored", [](Bytes& b) { write32(b, findBox(b, {"moov", "trak", "edts", "elst"}).payload + 12, 77); }, true},
        {"chunks from 2", [](Bytes& b) { write32(b, findBox(b, inTable("stsc")).payload + 8, 2); }, false},
        {"description 2", [](Bytes& b) { write32(b, findBox(b, inTable("stsc")).payload + 16, 2); }, false},
        {"chunk before the media data", [&](Bytes& b) { write32(b, chunkOffset(b), static_cast<std::uint32_t>(findBox(b, {"mdat"}).payload - 1)); }, false},
        {"chunk one byte past the media data", [&](Bytes& b) { write32(b, chunkOffset(b), read32(b, chunkOffset(b)) + 1); }, false},
        {"stco written as co64", [](Bytes& b) { std::copy_n("co64", 4, b.begin() + static_cast<std::ptrdiff_t>(findBox(b, inTable("stco")).header + 4)); }, false},
        {"unknown sample table box", [](Bytes& b) { std::copy_n("abcd", 4, b.begin() + static_cast<std::ptrdiff_t>(findBox(b, inTable("stsc")).header + 4)); }, false},
        {"a skipped sample table box", [](Bytes& b) { appendToTable(b, "sdtp"); }, true},
        {"a free box in the sample table", [](Bytes& b) { appendToTable(b, "free"); }, true},
        {"a chunk offset box of each kind", [](Bytes& b) { appendToTable(b, "co64"); }, false},
        {"an unknown sample table box", [](Bytes& b) { appendToTable(b, "xyzw"); }, false},
        {"HE-AAC", [](Bytes& b) {
             // The AudioSpecificConfig closes the esds: object type 5 in its top five bits.
             const auto esds = findBox(b, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"});
             // Steps back from the end of the box to the descriptor with tag 5 and length 2. The
             // two config bytes follow that pair.
             std::size_t at = esds.end - 1;
             while (!(b[at] == 0x05 && b[at + 1] == 0x02)) --at;
             // Replaces the top five bits and keeps the low three, which belong to the sample rate
             // index: 0x14, type 2, becomes 0x2C, type 5.
             b[at + 2] = static_cast<std::uint8_t>((5 << 3) | (b[at + 2] & 0x07));
         }, false},
        {"stts above the frames", [](Bytes& b) { write32(b, findBox(b, inTable("stts")).payload + 8, 17); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case starts from an untouched copy, so edits do not add up.
        Bytes changed = original;
        entry.change(changed);
        // An edit that changed nothing would let an accepted case pass without testing anything.
        // This has to hold before the inspection runs.
        ASSERT_NE(changed, original);
        if (entry.accepted) {
            EXPECT_NO_THROW(LocalAacClip::inspect(changed));
        } else {
            expectError<FormatError>([&] { LocalAacClip::inspect(changed); }, kUnsupported);
        }
    }
}

TEST(AacContainerInspectionTest, DecodingTimesBeyondTheSampleLimitAreRefused) {
    // 165 frames fit; 165 x 1025 samples exceed the 169024 the budget allows.
    Bytes longest = clip("mono_16000_165_frames.m4a");
    // The sample duration follows version and flags, entry count and sample count, hence offset
    // 12. 165 x 1025 is 169125, whereas the unchanged 165 x 1024 is 168960 and fits.
    write32(longest, findBox(longest, inTable("stts")).payload + 12, 1025);
    expectError<FormatError>([&] { LocalAacClip::inspect(longest); }, kUnsupported);
}

TEST(AacContainerInspectionTest, BudgetsPerRate) {
    const auto local = AacRateBudget::forRate(AacInspectionLimits::localClip(), 16000);
    EXPECT_EQ(local.sampleLimit, 169'024);
    EXPECT_EQ(local.frameLimit, 165);
    // The arguments are a time and its timescale: 10564 / 1000 s at 16000 Hz is exactly 169024
    // samples, the limit itself, and one more millisecond gives 169040.
    EXPECT_TRUE(local.permits(10'564, 1000));
    EXPECT_FALSE(local.permits(10'565, 1000));
    const auto note = AacRateBudget::forRate(AacInspectionLimits::bitchatVoiceNote(), 44100);
    EXPECT_EQ(note.sampleLimit, 44100 * 120 + 3136);
    // Rounded up to whole frames: 5295136 / 1024 is a little over 5171, so the limit is 5172.
    EXPECT_EQ(note.frameLimit, (44100 * 120 + 3136 + 1023) / 1024);
    // Products beyond 64 bits stay exact.
    EXPECT_FALSE(note.permits(UINT64_MAX, 1));
    // A single tick of an extremely fine timescale is far less than one sample, so it has to fit.
    EXPECT_TRUE(note.permits(1, UINT64_MAX));
    // A budget function that yields 0 samples is an error in the limits themselves and has its own
    // message, apart from the two for clips.
    const AacInspectionLimits none{1024, std::nullopt, [](std::int64_t) { return std::int64_t{0}; }};
    expectError<FormatError>([&] { AacRateBudget::forRate(none, 16000); }, "Invalid AAC sample budget");
}

TEST(AacContainerInspectionTest, OneBoxOfATypeOrNone) {
    const std::vector<AacBox> boxes = {{"mvhd", 8, 16}, {"trak", 24, 40}, {"trak", 48, 60}};
    EXPECT_EQ(oneAacBox(boxes, "mvhd").start, 8U);
    // A duplicate is refused instead of settled by taking the first, and a missing box is refused
    // the same way.
    expectError<FormatError>([&] { (void)oneAacBox(boxes, "trak"); }, kUnsupported);
    expectError<FormatError>([&] { (void)oneAacBox(boxes, "mdia"); }, kUnsupported);
    expectError<FormatError>([] { requireAac(false); }, kUnsupported);
    EXPECT_NO_THROW(requireAac(true));
}

}  // namespace
}  // namespace ulvox::aac_inspection_cases

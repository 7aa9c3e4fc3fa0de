// Text plans, image and voice clips, media budgets, the pixel-size reader
// and the stored Bitchat mode record.
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_protocol/social/encoded_image_size.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/social/social_profile_action.h"

namespace ulvox::bitchat::media_test {
namespace {

using test::expectError;

// Binary mode keeps the bytes untranslated. A missing file only records a failure, because EXPECT
// does not end the test, so the caller goes on with empty input.
Bytes vectorFile(const std::string& name) {
    std::ifstream file(std::filesystem::path(ULVOX_VECTORS_DIR) / "bitchat" / name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// --- text plans ---------------------------------------------------------------

TEST(BitchatTextPlanTest, OnePartOrNumberedParts) {
    // At exactly 99 bytes a public text still fits one part, and a lone part carries no suffix.
    const auto one = BitchatTextPlan::publicMessage(std::string(99, 'a'));
    ASSERT_EQ(one.parts().size(), 1u);
    EXPECT_EQ(one.parts()[0].text, std::string(99, 'a'));

    // 50 + 1 + 49 is 100 bytes, one over the limit, so the text has to be split.
    const std::string hundred = std::string(50, 'a') + " " + std::string(49, 'b');
    const auto two = BitchatTextPlan::publicMessage(hundred);
    ASSERT_EQ(two.parts().size(), 2u);
    // The cut falls after the space, which stays with the first part. Hence the two spaces before
    // the bracket: one from the text, one from the suffix. If the cut dropped it, the contents
    // would no longer add up to the text.
    EXPECT_EQ(two.parts()[0].text, std::string(50, 'a') + "  (1/2)");
    EXPECT_EQ(two.parts()[1].text, std::string(49, 'b') + " (2/2)");
    EXPECT_EQ(two.limit(), 99u);
    EXPECT_EQ(two.text(), hundred);

    // Twelve words of 30 letters: eight words and their spaces fit 249 bytes.
    std::string words;
    // Twelve words and eleven spaces make 371 bytes. Eight words with their trailing spaces take 8
    // * 31 = 248, and a ninth word would reach 278.
    for (int i = 0; i < 12; ++i) words += (i ? " " : "") + std::string(30, static_cast<char>('a' + i));
    const auto plan = BitchatTextPlan::privateMessage(words);
    ASSERT_EQ(plan.parts().size(), 2u);
    EXPECT_EQ(plan.parts()[0].text.size(), 248u + 6);
    // Offset 246 is the last letter of the eighth word. After it come the text's own space and the
    // six-byte suffix.
    EXPECT_EQ(plan.parts()[0].text.substr(246), "h  (1/2)");
    EXPECT_EQ(plan.parts()[1].text, words.substr(248) + " (2/2)");
}

TEST(BitchatTextPlanTest, TenPartsAreCutAgainWithTheWiderSuffix) {
    // Nine parts of 93 bytes hold one byte too few; ten parts need 91-byte
    // contents behind " (nn/10)".
    const auto plan = BitchatTextPlan::publicMessage(std::string(93 * 9 + 1, 'x'));
    // The text has 838 bytes. A six-byte suffix leaves 99 - 6 = 93 bytes of content, and nine such
    // parts hold only 837. With ten parts the widest suffix has eight bytes, so the content limit
    // drops to 91 and the text must be cut again from the start.
    ASSERT_EQ(plan.parts().size(), 10u);
    // This suffix is one byte shorter than the last one, yet the content is still held to 91
    // bytes, so the part is 98 bytes long.
    EXPECT_EQ(plan.parts()[0].text, std::string(91, 'x') + " (1/10)");
    // The last part carries the remaining 838 - 9 * 91 = 19 bytes of content.
    EXPECT_EQ(plan.parts()[9].text.substr(plan.parts()[9].text.size() - 8), " (10/10)");
}

TEST(BitchatTextPlanTest, Refusals) {
    std::string heavy = "a";
    // One letter with 100 combining accents is a single grapheme cluster of 201 bytes. It fits no
    // public part and may not be cut inside, so the whole text is refused.
    for (int i = 0; i < 100; ++i) heavy += "\xCC\x81";
    expectError<FormatError>([&] { BitchatTextPlan::publicMessage(heavy); }, "Bitchat text grapheme too long");
    expectError<FormatError>([] { BitchatTextPlan::publicMessage(std::string(131073, 'a')); },
                             "Bitchat preview input too long");
    std::string wide;
    for (int i = 0; i < 43691; ++i) wide += "\xE2\x82\xAC";  // 131073 bytes, 43691 code units
    // The byte count equals that of the case above, but there are only a third as many code units,
    // and the message is a different one. The length in code units and the length in bytes are
    // thus told apart.
    expectError<FormatError>([&] { BitchatTextPlan::publicMessage(wide); }, "Invalid Bitchat preview text");
    // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow.
    expectError<FormatError>([] { BitchatTextPlan::privateMessage("\xED\xA0\x80"); }, "Invalid Bitchat preview text");
}

TEST(BitchatTextPlanTest, EveryPartFitsOverRandomTexts) {
    // Emoji sequences, combining marks, spaces and letters of several scripts.
    const std::vector<std::string> pieces = {
        "a", "Z", " ", "  ", "\xC3\xA9", "e\xCC\x81", "\xE6\x97\xA5", "\xD7\xA9",
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
        "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "o\xCC\x88\xCC\xA3", "\xE2\x80\x83", "\n", "word "};
    // The fixed seed and the plain modulo below give the same texts on every run and platform, so
    // a failing round can be repeated.
    std::mt19937 random(76);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // From 1 to 700 pieces: never an empty text, and long enough to give plans of one part as
        // well as of many.
        const int length = static_cast<int>(random() % 700) + 1;
        for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        for (const bool isPublic : {true, false}) {
            const auto plan = isPublic ? BitchatTextPlan::publicMessage(text) : BitchatTextPlan::privateMessage(text);
            std::string joined;
            const std::size_t count = plan.parts().size();
            for (std::size_t i = 0; i < count; ++i) {
                const std::string& part = plan.parts()[i].text;
                EXPECT_LE(part.size(), plan.limit());
                // A lone part has no suffix to strip, so its whole text is content.
                if (count == 1) {
                    joined += part;
                    continue;
                }
                const std::string suffix = " (" + std::to_string(i + 1) + "/" + std::to_string(count) + ")";
                // This has to be an ASSERT: for a shorter part the unsigned subtraction below
                // would wrap around and substr would throw.
                ASSERT_GE(part.size(), suffix.size());
                ASSERT_EQ(part.substr(part.size() - suffix.size()), suffix);
                const std::string content = part.substr(0, part.size() - suffix.size());
                // Cuts fall between grapheme clusters.
                EXPECT_EQ(countGraphemeClusters(joined + content),
                          countGraphemeClusters(joined) + countGraphemeClusters(content));
                joined += content;
            }
            // With the suffixes removed the parts must give back the input byte for byte,
            // including the spaces and newlines next to the cuts.
            EXPECT_EQ(joined, text);
        }
    }
}

// --- images -------------------------------------------------------------------

Bytes png(std::uint32_t width, std::uint32_t height) {
    // The signature, then a chunk length of 13 and the type IHDR. The two sides follow as
    // big-endian 32-bit numbers at offsets 16 and 20.
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // The zeros stand in the places of the other IHDR fields and the checksum, so this is enough
    // for reading a size but not a picture that could be decoded.
    out.resize(40, 0);
    return out;
}

// Width and height are little-endian 16-bit numbers at offsets 6 and 8. The result has 13 bytes, a
// GIF header and screen descriptor with nothing behind them.
Bytes gif(std::uint16_t width, std::uint16_t height) {
    Bytes out = toBytes("GIF87a");
    out.insert(out.end(), {static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                           static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8), 0, 0, 0});
    return out;
}

// The header size at offset 14 decides the layout: 12 means 16-bit sides at 18 and 20, other
// values mean 32-bit sides at 18 and 22.
Bytes bmp(std::uint32_t header, std::int32_t width, std::int32_t height) {
    Bytes out(30, 0);
    out[0] = 'B';
    out[1] = 'M';
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(14, header);
    if (header == 12) {
        out[18] = static_cast<std::uint8_t>(width);
        out[19] = static_cast<std::uint8_t>(width >> 8);
        out[20] = static_cast<std::uint8_t>(height);
        out[21] = static_cast<std::uint8_t>(height >> 8);
    } else {
        // The cast keeps the two's complement bits, so a negative side reaches the reader as it
        // would stand in a file: -480 becomes 0xFFFFFE20.
        put(18, static_cast<std::uint32_t>(width));
        put(22, static_cast<std::uint32_t>(height));
    }
    return out;
}

// The length field of a JPEG segment counts its own two bytes but not the marker, so a segment of
// length 17 takes 19 bytes. The body is padded with zeros up to that size, or cut if it is longer.
Bytes segment(std::uint8_t marker, std::size_t length, const Bytes& body = {}) {
    Bytes out{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), body.begin(), body.end());
    out.resize(2 + length, 0);
    return out;
}

// The pieces are joined unchecked after the start marker, so a case can also pass raw bytes that
// form no proper segment.
Bytes jpeg(std::initializer_list<Bytes> segments) {
    Bytes out{0xFF, 0xD8};
    for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
    return out;
}

// The RIFF size stays zero. `before` is inserted ahead of the named chunk and must be a complete
// chunk with its own header and padding, because nothing is added to it here.
Bytes webp(const std::string& chunk, const Bytes& data, const Bytes& before = {}) {
    Bytes out = toBytes("RIFF");
    out.insert(out.end(), {0, 0, 0, 0});
    const Bytes tail = toBytes("WEBP");
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), before.begin(), before.end());
    const Bytes name = toBytes(chunk);
    out.insert(out.end(), name.begin(), name.end());
    // The chunk size is little-endian and sits at offset 16 when nothing is inserted before the
    // chunk.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(EncodedImageSizeTest, ReadsEveryKind) {
    const Bytes sof{8, 0x01, 0xE0, 0x02, 0x80, 3};  // height 480, width 640
    struct Case {
        const char* what;
        Bytes bytes;
        EncodedImageSize size;
    };
    // The WebP rows pack their sides. VP8X stores each side minus one in 24 bits: 0x13F + 1 = 320.
    // VP8 uses the low 14 bits of each 16-bit field: 0xC140 gives 0x0140 = 320. VP8L packs two
    // 14-bit values minus one: 0x003BC03F gives 63 + 1 = 64 and 239 + 1 = 240. In the DHT row,
    // marker 0xC4 lies among the frame markers but must be skipped.
    const Case cases[] = {
        {"png", png(8192, 6144), {8192, 6144}},
        {"gif", gif(320, 200), {320, 200}},
        {"bmp core", bmp(12, 64, 32), {64, 32}},
        {"bmp top-down", bmp(40, 640, -480), {640, 480}},
        {"jpeg after dht", jpeg({segment(0xE0, 16), segment(0xC4, 20), segment(0xC0, 17, sof)}), {640, 480}},
        {"jpeg fill bytes", jpeg({Bytes{0xFF}, segment(0xC2, 17, sof)}), {640, 480}},
        {"webp vp8x", webp("VP8X", {0, 0, 0, 0, 0x3F, 0x01, 0, 0xDF, 0x00, 0}), {320, 224}},
        {"webp vp8", webp("VP8 ", {0, 0, 0, 0x9D, 0x01, 0x2A, 0x40, 0xC1, 0xF0, 0x40}), {320, 240}},
        {"webp vp8l after odd chunk",
         webp("VP8L", {0x2F, 0x3F, 0xC0, 0x3B, 0x00}, {'I', 'C', 'C', 'P', 1, 0, 0, 0, 7, 0}),
         {64, 240}},
    };
    for (const Case& c : cases) EXPECT_EQ(encodedImageSize(c.bytes), c.size) << c.what;
}

// A VP8X chunk that says it holds far more than the file.
Bytes overrunningWebp() {
    Bytes bytes = webp("VP8X", Bytes(10, 0));
    // Offset 16 is the low byte of the chunk size, so the chunk claims 255 bytes where only 10
    // follow.
    bytes[16] = 0xFF;
    return bytes;
}

TEST(EncodedImageSizeTest, EveryErrorAndHostileSizes) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    };
    const Bytes sof{8, 0x01, 0xE0, 0x02, 0x80, 3};
    Bytes shortPng = png(1, 1);
    // Both sides end at offset 24 and are still there, but the cut header is refused all the same.
    shortPng.resize(32);
    Bytes badPng = png(1, 1);
    // Offset 11 is the low byte of the IHDR length, which has to be 13.
    badPng[11] = 12;
    // The extreme rows probe the arithmetic: 0xFFFFFFFF squared does not fit a signed 64-bit
    // number, and INT32_MIN has no positive 32-bit counterpart. For the area, 8192 x 8192 is
    // refused while 8192 x 6144 passes in the test above. A JPEG segment length of 1 can't even
    // cover its own two bytes, and a frame of length 7 ends before its component count.
    const Case cases[] = {
        {"11 bytes", Bytes(11, 0), "Truncated image header"},
        {"short gif", Bytes(toBytes("GIF89a123456")), "Truncated image header"},
        {"short bmp", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Truncated image header"},
        {"short png", shortPng, "Truncated image header"},
        {"png ihdr length", badPng, "Invalid PNG header"},
        {"png too large", png(8192, 8192), "Image dimensions exceed budget"},
        {"png huge sides", png(0xFFFFFFFF, 0xFFFFFFFF), "Image dimensions exceed budget"},
        {"gif zero width", gif(0, 10), "Image dimensions exceed budget"},
        {"bmp v2", bmp(16, 1, 1), "Unsupported BMP header"},
        {"bmp negative width", bmp(40, -5, 5), "Image dimensions exceed budget"},
        {"bmp minimum height", bmp(40, 1, INT32_MIN), "Image dimensions exceed budget"},
        {"jpeg marker", jpeg({Bytes{0x00, 0x00}, segment(0xC0, 17, sof)}), "Invalid JPEG marker"},
        {"jpeg scan first", jpeg({segment(0xDA, 12), segment(0xC0, 17, sof)}), "JPEG has no size header"},
        {"jpeg segment", jpeg({Bytes{0xFF, 0xE1, 0x00, 0x01}, Bytes(10, 0)}), "Invalid JPEG segment"},
        {"jpeg overrun", jpeg({Bytes{0xFF, 0xE1, 0x40, 0x00}, Bytes(10, 0)}), "Truncated image header"},
        {"jpeg frame", jpeg({segment(0xC0, 7), Bytes(8, 0)}), "Invalid JPEG frame"},
        {"jpeg only fill", jpeg({Bytes(10, 0xFF)}), "Truncated image header"},
        {"jpeg no frame", jpeg({segment(0xE0, 16)}), "Unsupported image size header"},
        {"webp other chunk", webp("ALPH", Bytes(10, 0)), "Unsupported image size header"},
        {"webp overrun", overrunningWebp(), "Truncated image header"},
        {"riff not webp", Bytes(toBytes("RIFF0000WAVEfmt ")), "Unsupported image size header"},
        {"unknown", Bytes(16, 7), "Unsupported image size header"},
    };
    for (const Case& c : cases) {
        // A failure is reported from inside the helper, so only this trace tells which row it
        // belongs to.
        SCOPED_TRACE(c.what);
        expectError<FormatError>([&] { encodedImageSize(c.bytes); }, c.message);
    }
}

TEST(BitchatImageClipTest, InspectsFormatAndPacket) {
    const Bytes image = gif(16, 9);
    const auto clip = BitchatImageClip::inspect(image);
    EXPECT_EQ(clip.mimeType(), "image/gif");
    EXPECT_EQ(clip.width(), 16);
    EXPECT_EQ(clip.height(), 9);
    // Empty input gets the same message as input that is too large; both are outside the size
    // budget.
    expectError<FormatError>([] { BitchatImageClip::inspect({}); }, "Bitchat image size exceeds budget");
    // One byte over 1 MiB. The content is no known format either, so the message shows that the
    // size is checked first.
    expectError<FormatError>([] { BitchatImageClip::inspect(Bytes(1048577, 0xFF)); },
                             "Bitchat image size exceeds budget");
    expectError<FormatError>([] { BitchatImageClip::inspect(toBytes("RIFF0000WAVEfmt ")); },
                             "Unsupported Bitchat image format");
    expectError<FormatError>([] { BitchatImageClip::inspect(Bytes(20, 1)); }, "Unsupported Bitchat image format");
    // The format is recognised here, and the refusal comes from the size reader with its own
    // message.
    expectError<FormatError>([] { BitchatImageClip::inspect(png(0, 1)); }, "Image dimensions exceed budget");

    // The frame body gives the height before the width: 10, then 20.
    const Bytes jpg = jpeg({segment(0xC0, 17, {8, 0, 10, 0, 20, 3})});
    // The declared type is compared without regard to case.
    EXPECT_EQ(BitchatImageClip::inspectFile(BitchatFilePacket::local(jpg, "img.jpg", "IMAGE/JPEG")).width(), 20);
    expectError<FormatError>(
        [&] { BitchatImageClip::inspectFile(BitchatFilePacket::local(jpg, "img.png", "image/png")); },
        "Bitchat image MIME and content differ");
    // A packet written by hand: field 2 with length 4 declares a content size of 1, then field 4
    // opens the content behind a four-byte big-endian length, which is 21 here.
    Bytes declared{2, 0, 4, 0, 0, 0, 1, 4};
    for (int i = 3; i >= 0; --i) declared.push_back(static_cast<std::uint8_t>(jpg.size() >> (8 * i)));
    declared.insert(declared.end(), jpg.begin(), jpg.end());
    // Decoding has to succeed for the dereference to be valid. The clash between the declared 1
    // and the actual 21 bytes is found only by inspectFile.
    expectError<FormatError>([&] { BitchatImageClip::inspectFile(*BitchatFilePacket::tryDecode(declared)); },
                             "Inconsistent Bitchat image size");
}

TEST(BitchatVoiceClipTest, InspectsTheCommittedClips) {
    const Bytes low = vectorFile("voice_16000_300_frames.m4a");
    const Bytes high = vectorFile("voice_44100_100_frames.m4a");
    const auto first = BitchatVoiceClip::inspect(low);
    EXPECT_EQ(first.sampleRate(), 16000);
    EXPECT_EQ(first.samples(), 300);
    // An AAC frame holds 1024 PCM samples, so 300 * 1024 / 16000 gives 19.2 seconds. samples()
    // counts the frames, not the PCM samples.
    EXPECT_EQ(first.duration(), std::chrono::microseconds(19'200'000));
    EXPECT_TRUE(std::ranges::equal(first.bytes(), low));
    // The mixed-case type shows that the MIME check ignores case here too.
    const auto second = BitchatVoiceClip::inspectFile(BitchatFilePacket::local(high, "voice.m4a", "Audio/MP4"));
    EXPECT_EQ(second.sampleRate(), 44100);
    EXPECT_EQ(second.samples(), 100);
    // Longer than a local clip may be, within a voice note's budget.
    expectError<FormatError>([&] { LocalAacClip::inspect(low); }, "Unsupported local AAC clip");
    expectError<FormatError>(
        [&] { BitchatVoiceClip::inspectFile(BitchatFilePacket::local(high, "voice.m4a", "audio/mpeg")); },
        "Unsupported Bitchat voice file");
    // The type audio/aac is accepted, so these junk bytes reach the AAC inspection and fail with
    // its message rather than with that of the file check.
    expectError<FormatError>(
        [&] { BitchatVoiceClip::inspectFile(BitchatFilePacket::local(Bytes(10, 1), "voice.m4a", "audio/aac")); },
        "Unsupported local AAC clip");
    expectError<FormatError>([] { BitchatVoiceClip::inspect({}); }, "AAC clip exceeds its original purpose budget");
    // 120 seconds at 16000 Hz plus a fixed allowance: 1,920,000 + 3136 = 1,923,136 samples.
    EXPECT_EQ(BitchatVoiceClip::maximumRawSamples(16000), 120 * 16000 + 3136);
}

TEST(BitchatMediaBudgetTest, FollowsTheFragmentRule) {
    // 120064 bytes, the total from which both voice budgets below are reached by subtracting
    // overhead.
    const std::int64_t transfer = 256 * 469;
    const auto privateVoice = BitchatVoiceBudget::forLink("voice.m4", true, 512);
    // The private budget is 120064 - 88 = 119976 bytes. The public one differs only in having 64
    // in place of 29, which leaves 119941.
    EXPECT_EQ(privateVoice.maximumBytes(), transfer - (36 + 23 + 29));
    EXPECT_EQ(BitchatVoiceBudget::forLink("voice.m4", false, 512).maximumBytes(), transfer - (36 + 23 + 64));
    // With no room for content on so small a link, the budget is zero and not negative.
    EXPECT_EQ(BitchatMediaBudget::forLink("x.jpg", false, 98, "image/jpeg", BitchatMediaKind::image).maximumBytes, 0);
    EXPECT_EQ(BitchatMediaBudget::forLink("x.jpg", false, 98, "image/jpeg", BitchatMediaKind::image).packetLength, 98);
    // Without a file name the fixed costs are 78 bytes, taken from what the fragment code allows
    // for a private packet on this link.
    EXPECT_EQ(BitchatMediaBudget::forLink(std::nullopt, true, 185, "image/jpeg", BitchatMediaKind::image).maximumBytes,
              static_cast<std::int64_t>(BitchatFragments::maximumOriginalBytes(true, 185)) - (7 + 13 + 6 + 23 + 29));
}

// --- the stored mode record --------------------------------------------------

TEST(BitchatModeRecordTest, StoredTable) {
    const std::string owner(64, 'a');
    const BitchatModeRecord record{false, true, std::string("Ada")};
    // The text is compared as a whole below, so the order of the keys and the absence of spaces
    // are part of the stored format.
    const std::string text = record.encode(owner);
    EXPECT_EQ(text, R"({"version":1,"owner":")" + owner + R"(","enabled":false,"informationSeen":true,"nickname":"Ada"})");
    EXPECT_EQ(BitchatModeRecord::decode(text, owner), record);
    // A default record is enabled, with the information not yet seen. Its missing nickname is left
    // out, not written as null.
    EXPECT_EQ(BitchatModeRecord{}.encode(owner),
              R"({"version":1,"owner":")" + owner + R"(","enabled":true,"informationSeen":false})");
    // Supplies a valid version and owner, so that the body alone decides whether a record is
    // accepted.
    const auto with = [&](const std::string& body) { return "{\"version\":1,\"owner\":\"" + owner + "\"," + body + "}"; };
    // Reading is wider than writing: an explicit null nickname is taken as none, though encode
    // does not produce it.
    EXPECT_EQ(BitchatModeRecord::decode(with(R"("enabled":true,"informationSeen":false,"nickname":null)"), owner),
              BitchatModeRecord{});
    // Another version, another owner, a wrong type, a missing key and a bad nickname all end in
    // one message, so a caller can't tell them apart by it. The 26 letters are one more than a
    // nickname may have.
    const std::string unavailable[] = {
        R"({"version":2,"owner":")" + owner + R"(","enabled":true,"informationSeen":false})",
        R"({"version":1,"owner":")" + std::string(64, 'b') + R"(","enabled":true,"informationSeen":false})",
        with(R"("enabled":"true","informationSeen":false)"),
        with(R"("enabled":true)"),
        with(R"("enabled":true,"informationSeen":false,"nickname":")" + std::string(26, 'n') + "\""),
        with(R"("enabled":true,"informationSeen":false,"nickname":" Ada")"),
        with(R"("enabled":true,"informationSeen":false,"nickname":"")"),
        with(R"("enabled":true,"informationSeen":false,"nickname":5)"),
        "[1]",
        "not json",
    };
    for (const std::string& bad : unavailable) {
        expectError<FormatError>([&] { BitchatModeRecord::decode(bad, owner); }, "Unavailable local Bitchat choice");
    }
    // Spaces alone are not a record either, so the separate message shows that the length is
    // checked before the text is parsed.
    expectError<FormatError>([&] { BitchatModeRecord::decode(std::string(65537, ' '), owner); },
                             "Oversized local Bitchat choice");
    EXPECT_TRUE(isBitchatModeOwner(owner));
    // An owner is 64 characters long and capital letters are refused, so the same ID can't be
    // stored in two spellings.
    EXPECT_FALSE(isBitchatModeOwner(std::string(64, 'A')));
    EXPECT_FALSE(isBitchatModeOwner(std::string(63, 'a')));
    EXPECT_TRUE(isValidBitchatNickname(std::string(25, 'n')));
    // Two spaces in a row inside a nickname are refused, as the leading space was above.
    EXPECT_FALSE(isValidBitchatNickname("a  b"));
}

TEST(SocialProfileActionTest, ClaimsOnceWhileCurrent) {
    bool current = true;
    // The callback reads the variable by reference, so the changes below take effect at the next
    // question.
    SocialProfileAction action([&] { return current; });
    EXPECT_TRUE(action.current());
    EXPECT_TRUE(action.claim());
    EXPECT_FALSE(action.claim());
    // A spent claim does not end the action: it stays current and only refuses a second claim.
    EXPECT_TRUE(action.current());
    current = false;
    // Seeing false once is what retires the action. The question itself changes its state, so the
    // later true no longer helps.
    EXPECT_FALSE(action.current());
    current = true;
    EXPECT_FALSE(action.current());  // retired for good
    // An exception from the callback counts as "not current". It does not reach the caller, and it
    // retires the action.
    SocialProfileAction throwing([]() -> bool { throw StateError("gone"); });
    EXPECT_FALSE(throwing.claim());
    EXPECT_TRUE(throwing.retired());
    SocialProfileAction retired([] { return true; });
    // Retiring by hand wins over a callback that would still answer true.
    retired.retire();
    EXPECT_FALSE(retired.claim());
}

}  // namespace
}  // namespace ulvox::bitchat::media_test

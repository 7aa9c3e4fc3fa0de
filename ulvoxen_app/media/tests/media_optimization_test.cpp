// Media preparation: pictures scaled and re-encoded without their metadata
// (a JPEG carrying GPS coordinates in its EXIF block comes out without
// them), GIFs cleaned, voice notes stripped of their metadata boxes, other
// files passed on or refused for slow routes, and closing mid-way. Test
// pictures are made here with QImage; EXIF and GIF bytes are built by hand.
#include "ulvoxen_app/media/media_optimization_service.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"

namespace ulvox {
namespace {

using Source = std::shared_ptr<const AttachmentSource>;

Bytes bytesOf(const QByteArray& data) { return Bytes(data.begin(), data.end()); }
// A string_view made from a plain literal ends at its first NUL, so text with embedded NULs needs
// literalBytes or an explicit length.
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// The whole literal, embedded NUL bytes included.
template <std::size_t N>
Bytes literalBytes(const char (&text)[N]) {
    // N counts the literal's closing NUL, which is left out: "M4A \0\0\0\0isom" has N = 13 and
    // gives 12 bytes.
    return Bytes(text, text + N - 1);
}

// An empty needle counts as found in any haystack that is not empty.
bool containsBytes(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Bytes encodeImage(const QImage& image, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // ASSERT_TRUE needs a function returning void, so a failed save is only recorded here and the
    // test carries on.
    EXPECT_TRUE(image.save(&buffer, format));
    return bytesOf(data);
}

// Red grows with x and green with y. At width 4000, x = 2000 gives 2000 * 255 / 4000 = 127.
QImage gradient(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // Format_RGB32 stores four bytes per pixel, so a scan line can be written as QRgb values;
        // another format would break this cast.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = qRgb(x * 255 / width, y * 255 / height, 128);
    }
    return image;
}

// Data that cannot be decoded gives a null image, which the tests check with isNull().
QImage decode(const Bytes& bytes) {
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Big-endian EXIF (TIFF) writer for the few entries the tests need.
class ExifBuilder {
public:
    // High byte first, matching the "MM" mark at the start of the block: 42 becomes 00 2A.
    void u16(std::uint16_t value) {
        m_tiff.push_back(static_cast<std::uint8_t>(value >> 8));
        m_tiff.push_back(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value));
    }
    // An entry takes 2 + 2 + 4 + 4 = 12 bytes, which the offsets in gpsExifSegment() rely on. The
    // last field holds the value itself if it fits in four bytes, otherwise its offset.
    void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    }
    std::size_t size() const { return m_tiff.size(); }
    // Open to changes because the byte order mark is put in from outside. Offsets in the block
    // count from the first byte here.
    Bytes& tiff() { return m_tiff; }

private:
    Bytes m_tiff;
};

// An APP1 "Exif" segment whose IFD0 points to a GPS IFD holding latitude
// 48° 51' 29" N and longitude 2° 17' 40" E.
Bytes gpsExifSegment() {
    ExifBuilder exif;
    exif.tiff() = textBytes("MM");
    exif.u16(42);
    // The mark, the 42 and this offset fill 2 + 2 + 4 = 8 bytes, so IFD0 follows directly.
    exif.u32(8);
    // IFD0 at 8: one entry, GPSInfo -> 26.
    exif.u16(1);
    // IFD0 takes 2 + 12 + 4 = 18 bytes, so the GPS directory starts at 8 + 18 = 26. Another entry
    // would move this and the later offsets by 12.
    exif.entry(0x8825, 4, 1, 26);
    exif.u32(0);
    // GPS IFD at 26: four entries (2 + 4 * 12 + 4 = 54 bytes), rationals at 80.
    exif.u16(4);
    // Two characters, the letter and its NUL, fit into the value field and sit at its front, hence
    // the letter in the highest byte.
    exif.entry(0x0001, 2, 2, 0x4E000000);  // "N"
    exif.entry(0x0002, 5, 3, 80);
    exif.entry(0x0003, 2, 2, 0x45000000);  // "E"
    // The latitude's three rationals take 3 * 8 = 24 bytes from 80, so the longitude starts at
    // 104.
    exif.entry(0x0004, 5, 3, 104);
    exif.u32(0);
    // Numerator and denominator alternate: 48/1, 51/1, 29/1 for the latitude, then 2/1, 17/1,
    // 40/1. These 48 bytes end the block at 128.
    for (const std::uint32_t value : {48u, 1u, 51u, 1u, 29u, 1u, 2u, 1u, 17u, 1u, 40u, 1u}) exif.u32(value);
    Bytes payload = textBytes(std::string_view("Exif\0\0", 6));
    payload.insert(payload.end(), exif.tiff().begin(), exif.tiff().end());
    // A JPEG segment length counts its own two bytes but not the marker: 6 + 128 + 2 = 136.
    const auto length = static_cast<std::uint16_t>(payload.size() + 2);
    Bytes segment{0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
}

Bytes jpegWithGps(int width, int height) {
    auto jpeg = encodeImage(gradient(width, height), "JPEG");
    const auto segment = gpsExifSegment();
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());  // right after SOI
    return jpeg;
}

// The GPS latitude rationals as they sit in the EXIF block.
Bytes gpsLatitudeBytes() { return Bytes{0, 0, 0, 48, 0, 0, 0, 1, 0, 0, 0, 51, 0, 0, 0, 1, 0, 0, 0, 29}; }

// A 1x1 GIF89a frame pair: global table white/black, each frame preceded by
// a graphic control extension, with a comment, an XMP application block and
// the animation loop block.
Bytes animatedGif(bool withMetadata = true) {
    Bytes gif = textBytes("GIF89a");
    const Bytes screen{1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    gif.insert(gif.end(), screen.begin(), screen.end());
    const Bytes loop = [] {
        // The 11 is the length of the identifier that follows; both application blocks here use
        // names of exactly that length.
        Bytes block{0x21, 0xFF, 11};
        const auto id = textBytes("NETSCAPE2.0");
        block.insert(block.end(), id.begin(), id.end());
        block.insert(block.end(), {3, 1, 0, 0, 0});
        return block;
    }();
    gif.insert(gif.end(), loop.begin(), loop.end());
    // Without these two blocks the result is byte for byte what a cleaned GIF should be, so
    // animatedGif(false) serves as the expected value.
    if (withMetadata) {
        // The 5 is the length of "hello", and the zero pushed at the end closes the block.
        // Changing the text means changing the length.
        Bytes comment{0x21, 0xFE, 5};
        const auto text = textBytes("hello");
        comment.insert(comment.end(), text.begin(), text.end());
        comment.push_back(0);
        gif.insert(gif.end(), comment.begin(), comment.end());
        Bytes xmp{0x21, 0xFF, 11};
        const auto id = textBytes("XMP DataXMP");
        xmp.insert(xmp.end(), id.begin(), id.end());
        xmp.insert(xmp.end(), {3, 'g', 'p', 's', 0});
        gif.insert(gif.end(), xmp.begin(), xmp.end());
    }
    const Bytes frame{0x21, 0xF9, 4, 0, 10, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
    gif.insert(gif.end(), frame.begin(), frame.end());
    // The same frame again; with two frames the file counts as animated.
    gif.insert(gif.end(), frame.begin(), frame.end());
    gif.push_back(0x3B);
    return gif;
}

// A minimal ISO-BMFF audio file: ftyp, moov(trak, udta(meta-like payload)), mdat.
Bytes isoAudio() {
    // A box begins with its size, high byte first, which includes the 8 bytes of size and type.
    // "sample table" has 12 bytes, so stsd is 20 long, stbl 28, minf 36, mdia 44 and trak 52.
    auto box = [](std::string_view type, const Bytes& body) {
        const auto size = static_cast<std::uint32_t>(body.size() + 8);
        const std::uint8_t header[] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                       static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        return concat({header, asBytes(type), body});
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const auto ftyp = box("ftyp", literalBytes("M4A \0\0\0\0isom"));
    const auto trak = box("trak", box("mdia", box("minf", box("stbl", box("stsd", textBytes("sample table"))))));
    const auto udta = box("udta", box("meta", textBytes("artist=someone;location=48.85,2.29")));
    // The metadata box sits beside the track inside moov, so cleaning has to tell siblings apart
    // instead of dropping or keeping moov whole.
    const auto moov = box("moov", join({trak, udta}));
    const auto mdat = box("mdat", textBytes("opus audio frames"));
    return join({ftyp, moov, mdat});
}

class MediaOptimizationTest : public test::AsyncTest {
protected:
    Source memory(Bytes bytes, std::string name) {
        return std::make_shared<NamedMemoryFile>(std::move(bytes), std::move(name));
    }

    Source prepare(Source source, bool withoutFileRoute, PrepareAttachmentOptions options = {}) {
        return run(service.prepareAttachment(std::move(source), withoutFileRoute, options));
    }

    // The reference points into the object that `source` keeps alive. Callers hold the result in a
    // variable or use the reference within the same full expression.
    static const NamedMemoryFile& prepared(const Source& source) {
        const auto* file = dynamic_cast<const NamedMemoryFile*>(source.get());
        EXPECT_NE(file, nullptr);
        return *file;
    }

    // E occurs in no parameter, so the caller names it. It must be default-constructible, because
    // its text is read from a fresh object.
    template <typename E>
    void expectFailure(Source source, bool withoutFileRoute, PrepareAttachmentOptions options = {}) {
        // Every failure of preparation is a marker whose text is its type name.
        test::expectError<E>([&] { prepare(std::move(source), withoutFileRoute, options); }, E().what());
    }

    // Each test gets its own service, so the one that closes it does not affect the others.
    MediaOptimizationService service;
};

TEST_F(MediaOptimizationTest, PictureWithLocationLeavesWithoutItWithinTheSizeLimit) {
    const auto original = jpegWithGps(1200, 900);
    // Without this the later checks for missing coordinates could pass on a picture that never
    // carried them.
    ASSERT_TRUE(containsBytes(original, gpsLatitudeBytes()));
    ASSERT_FALSE(decode(original).isNull()) << "the built EXIF block must keep the picture readable";
    for (const auto purpose : {AttachmentPurpose::message, AttachmentPurpose::profilePhoto}) {
        const auto result = prepare(memory(original, "holiday.jpg"), false, {.purpose = purpose});
        const auto& file = prepared(result);
        EXPECT_EQ(file.name(), "holiday.jpg");
        EXPECT_FALSE(containsBytes(file.bytes(), textBytes("Exif"))) << "EXIF block kept";
        EXPECT_FALSE(containsBytes(file.bytes(), gpsLatitudeBytes())) << "GPS coordinates kept";
        // 262,144 bytes is 256 KiB; the bound holds here even though a file route is available.
        EXPECT_LE(file.bytes().size(), 262'144u);
        EXPECT_FALSE(decode(file.bytes()).isNull());
    }
}

TEST_F(MediaOptimizationTest, LargePictureIsScaledForItsPurposeAndRoute) {
    const auto picture = encodeImage(gradient(4000, 3000), "JPEG");
    struct Case {
        AttachmentPurpose purpose;
        bool withoutFileRoute;
        QSize size;
    };
    // The longer side sets the scale and the aspect ratio is kept: 2048 / 4000 = 0.512 and 3000 *
    // 0.512 = 1536; 448 / 4000 = 0.112 and 3000 * 0.112 = 336. Losing the file route takes a
    // message from the large size to the small one.
    const Case cases[] = {
        {AttachmentPurpose::message, false, QSize(2048, 1536)},
        {AttachmentPurpose::message, true, QSize(448, 336)},
        {AttachmentPurpose::profilePhoto, false, QSize(448, 336)},
        {AttachmentPurpose::bitchatImage, false, QSize(448, 336)},
    };
    for (const auto& row : cases) {
        const auto result = prepare(memory(picture, "big.jpg"), row.withoutFileRoute, {.purpose = row.purpose});
        const auto image = decode(prepared(result).bytes());
        EXPECT_EQ(image.size(), row.size) << static_cast<int>(row.purpose) << " without route " << row.withoutFileRoute;
    }
}

TEST_F(MediaOptimizationTest, DamagedPictureFailsWithImagePreparation) {
    // Starts like a JPEG but continues with 4090 filler bytes, so it is recognised as a picture
    // and then fails to decode.
    const Bytes damaged = concat({Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, Bytes(4090, 0x5A)});
    expectFailure<ImagePreparationException>(memory(damaged, "broken.jpg"), false);
    // Neither the name nor the bytes suggest a picture; the hint alone sends it down the picture
    // path.
    expectFailure<ImagePreparationException>(memory(textBytes("not a picture"), "photo"), false, {.imageHint = true});
    expectFailure<ImagePreparationException>(memory(Bytes{}, "empty.png"), false,
                                             {.purpose = AttachmentPurpose::profilePhoto});
}

TEST_F(MediaOptimizationTest, TransparentPngStaysPngInAMessageAndBecomesJpegOverWhiteAsProfilePhoto) {
    QImage logo(64, 32, QImage::Format_RGBA8888);
    logo.fill(QColor(0, 0, 255, 255));
    // The left 32 columns become fully transparent black, and the pixel at (5, 5) checked below
    // lies among them.
    for (int x = 0; x < 32; ++x) {
        for (int y = 0; y < 32; ++y) logo.setPixelColor(x, y, QColor(0, 0, 0, 0));
    }
    const auto png = encodeImage(logo, "PNG");

    const auto kept = prepare(memory(png, "logo.png"), false);
    EXPECT_EQ(prepared(kept).name(), "logo.png");
    EXPECT_TRUE(containsBytes(prepared(kept).bytes(), Bytes{0x89, 'P', 'N', 'G'}));
    // Zero alpha shows the transparency survived and was not flattened.
    EXPECT_EQ(decode(prepared(kept).bytes()).pixelColor(5, 5).alpha(), 0);

    const auto photo = prepare(memory(png, "logo.png"), false, {.purpose = AttachmentPurpose::profilePhoto});
    EXPECT_EQ(prepared(photo).name(), "logo.jpg");
    const auto image = decode(prepared(photo).bytes());
    ASSERT_FALSE(image.isNull());
    const auto corner = image.pixelColor(5, 5);
    // JPEG is lossy, so near white is enough. Merely dropping the alpha would leave these pixels
    // black, near 0, so the bound tells the two apart.
    EXPECT_GE(corner.red(), 245);
    EXPECT_GE(corner.green(), 245);
    EXPECT_GE(corner.blue(), 245);
}

TEST_F(MediaOptimizationTest, GifInAMessageStaysAGifWithoutMetadataAndAsProfilePhotoKeepsOneFrame) {
    const auto result = prepare(memory(animatedGif(), "party.GIF.gif"), false);
    const auto& gif = prepared(result);
    // The inner ".GIF" belongs to the base name and stays.
    EXPECT_EQ(gif.name(), "party.GIF.gif");
    // Equality with the GIF built without metadata shows that the frames and loop block were not
    // touched or encoded again.
    EXPECT_EQ(gif.bytes(), animatedGif(false));

    const auto photo = prepare(memory(animatedGif(), "party.gif"), false, {.purpose = AttachmentPurpose::profilePhoto});
    EXPECT_EQ(prepared(photo).name(), "party.jpg");
    EXPECT_EQ(decode(prepared(photo).bytes()).size(), QSize(1, 1));
}

TEST_F(MediaOptimizationTest, AnimatedPictureIsRefusedUnlessOnlyTheFirstFrameIsWanted) {
    // With both flags false the second frame makes the picture unacceptable; with both true a
    // single frame is rendered.
    test::expectTaskError<ImagePreparationException>(service.renderImagePixels(animatedGif(), false, false),
                                                     "ImagePreparationException");
    const auto pixels = run(service.renderImagePixels(animatedGif(), true, true));
    EXPECT_EQ(pixels.width, 1);
    EXPECT_EQ(pixels.height, 1);
    EXPECT_TRUE(pixels.compact);
    // One pixel of four bytes: opaque white, the first colour of the GIF's table.
    EXPECT_EQ(pixels.pixels, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MediaOptimizationTest, DocumentsPassUnchangedUnlessTooLargeForASlowRoute) {
    const auto document = memory(Bytes(300'000, 0x25), "report.pdf");
    // Caught by hand because the size and limit carried by the exception are checked, not just its
    // type and text.
    try {
        prepare(document, true);
        ADD_FAILURE() << "expected FastRouteRequiredException";
    } catch (const FastRouteRequiredException& error) {
        EXPECT_EQ(error.size(), 300'000);
        EXPECT_EQ(error.sizeLimit(), 262'144);
    }
    // Compares pointers: the very same source object comes back, not a copy with equal bytes.
    EXPECT_EQ(prepare(document, false), document);
    // Exactly 262,144 bytes still passes, so the limit is inclusive.
    const auto atLimit = memory(Bytes(262'144, 0x25), "report.pdf");
    EXPECT_EQ(prepare(atLimit, true), atLimit);
}

TEST_F(MediaOptimizationTest, BackslashedSourceNameGivesTheBaseName) {
    const auto picture = encodeImage(gradient(40, 30), "JPEG");
    const auto result = prepare(memory(picture, "C:\\Users\\me\\Pictures\\cat.heic"), false, {.imageHint = true});
    // The folders before the last backslash are dropped, and the extension follows the JPEG output
    // instead of the source name.
    EXPECT_EQ(prepared(result).name(), "cat.jpg");
}

TEST_F(MediaOptimizationTest, BitchatImageMustReadItsReportedLength) {
    // Reports one byte more than it holds, like a file that shrank between asking its length and
    // reading it.
    class ShortFile : public NamedMemoryFile {
    public:
        using NamedMemoryFile::NamedMemoryFile;
        QCoro::Task<std::int64_t> length() const override { co_return static_cast<std::int64_t>(bytes().size()) + 1; }
    };
    const auto picture = encodeImage(gradient(40, 30), "JPEG");
    expectFailure<ImagePreparationException>(std::make_shared<ShortFile>(picture, "cat.jpg"), false,
                                             {.purpose = AttachmentPurpose::bitchatImage});
    // The same file passes with the default purpose, so the strict length check belongs to
    // bitchatImage.
    EXPECT_EQ(prepared(prepare(std::make_shared<ShortFile>(picture, "cat.jpg"), false)).name(), "cat.jpg");
}

TEST_F(MediaOptimizationTest, VoiceNotesLoseTheirMetadataBoxesAndKeepTheirName) {
    const auto voice = isoAudio();
    const auto result = prepare(memory(voice, "note.m4a"), true, {.purpose = AttachmentPurpose::bitchatVoice});
    const auto& file = prepared(result);
    EXPECT_EQ(file.name(), "note.m4a");
    // The length must not change: sample tables in such files hold absolute offsets into the media
    // data, and removing bytes ahead of mdat would make them point wrong.
    ASSERT_EQ(file.bytes().size(), voice.size());
    EXPECT_FALSE(containsBytes(file.bytes(), textBytes("udta")));
    // Renaming the box to "free" would not be enough; its contents must be gone too.
    EXPECT_FALSE(containsBytes(file.bytes(), textBytes("location")));
    EXPECT_TRUE(containsBytes(file.bytes(), textBytes("free")));
    EXPECT_TRUE(containsBytes(file.bytes(), textBytes("opus audio frames")));
    EXPECT_TRUE(containsBytes(file.bytes(), textBytes("sample table")));

    const PrepareAttachmentOptions voiceOptions{.purpose = AttachmentPurpose::bitchatVoice};
    expectFailure<AudioPreparationException>(memory(Bytes{}, "empty.m4a"), false, voiceOptions);
    expectFailure<AudioPreparationException>(memory(Bytes(1'048'577, 0), "long.m4a"), false, voiceOptions);
    // Read as a box, the first four letters would give a size of nearly 1.9 billion in a file of
    // 20 bytes.
    expectFailure<AudioPreparationException>(memory(textBytes("plain text, no boxes"), "x.m4a"), false, voiceOptions);
    auto truncated = voice;
    // The cut falls in mdat, whose header still announces 25 bytes while 21 are left.
    truncated.resize(voice.size() - 4);
    expectFailure<AudioPreparationException>(memory(truncated, "cut.m4a"), false, voiceOptions);
    // Movie boxes nested 100000 deep (800 KB): only the outer one lies on
    // the walked path, so the rest is passed over whole and kept as it is.
    Bytes nested{0, 0, 0, 16, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0};
    // Each header states the bytes left to the end of the nest: 800000, 799992 and so on down to 8
    // for an empty innermost box. The unsigned counter ends only by reaching exactly 0, so the
    // start must be a multiple of 8.
    for (std::uint32_t size = 800'000; size > 0; size -= 8) {
        nested.insert(nested.end(),
                      {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                       static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 'm', 'o', 'o', 'v'});
    }
    nested.insert(nested.end(), {0, 0, 0, 12, 'm', 'd', 'a', 't', 'o', 'p', 'u', 's'});
    // Unchanged output shows the nest was accepted and not rewritten. A walk that recursed into
    // each moov would go 100,000 calls deep.
    EXPECT_EQ(prepared(prepare(memory(nested, "nested.m4a"), false, voiceOptions)).bytes(), nested);
}

TEST_F(MediaOptimizationTest, ClosingDuringEncodingFailsThePreparation) {
    const auto picture = encodeImage(gradient(2000, 1500), "JPEG");
    // QCoro tasks begin running when called, not when awaited, so the preparation is already under
    // way when close() comes.
    auto preparation = service.prepareAttachment(memory(picture, "big.jpg"), false);
    service.close();
    test::expectTaskError<StateError>(std::move(preparation), "Image preparation is closed");
    // Closing is final: a new preparation fails with the same error as the interrupted one.
    test::expectTaskError<StateError>(service.prepareAttachment(memory(picture, "big.jpg"), false),
                                      "Image preparation is closed");
}

TEST_F(MediaOptimizationTest, EncoderRefusesInconsistentPixelBuffers) {
    struct Case {
        ImagePixels pixels;
    };
    // A buffer needs width * height * 4 bytes: 2 x 2 needs 16 and gets 15. The last two have the
    // right length and are refused for their width, one past 448 for compact pixels and one past
    // 2048 for others.
    const Case cases[] = {
        {ImagePixels{0, 1, Bytes{}, false}},
        {ImagePixels{2, 2, Bytes(15, 0xFF), false}},
        {ImagePixels{449, 1, Bytes(449 * 4, 0xFF), true}},
        {ImagePixels{2049, 1, Bytes(2049 * 4, 0xFF), false}},
    };
    for (const auto& row : cases) {
        test::expectTaskError<FormatError>(service.encodeImagePixels(row.pixels), "Invalid image pixel buffer");
    }
    // 2 * 1 * 4 = 8 bytes, with the alpha at 0x80 as well; these half-transparent pixels come out
    // as PNG.
    const auto encoded = run(service.encodeImagePixels(ImagePixels{2, 1, Bytes(8, 0x80), false}));
    EXPECT_EQ(encoded.extension, "png");
    EXPECT_EQ(encoded.mimeType, "image/png");
}

TEST(MediaMetadataTest, RecognisesPicturesByNameHeaderAndStillImageBrands) {
    struct Case {
        const char* name;
        Bytes header;
        bool picture;
    };
    // A picture name is enough even with an empty header; otherwise the header decides. The brand
    // occupies bytes 8 to 11, so twelve bytes are needed. The literals are split after \x18
    // because a hex escape takes in every hex digit that follows, and the "f" of "ftyp" is one.
    const Case cases[] = {
        {"photo.jpg", {}, true},
        {"scan.PNG", {}, true},
        {"report.pdf", textBytes("%PDF-1.7"), false},
        {"upload", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D}, true},
        {"upload",
         literalBytes("\0\0\0\x18"
                      "ftypheic\0\0\0\0"),
         true},
        {"upload",
         literalBytes("\0\0\0\x18"
                      "ftypavif\0\0\0\0"),
         true},
        {"upload",
         literalBytes("\0\0\0\x18"
                      "ftypmp42\0\0\0\0"),
         false},
        {"upload",
         literalBytes("\0\0\0\x18"
                      "ftyphevc\0\0\0\0"),
         true},
        {"upload",
         literalBytes("\0\0\0\x18"
                      "ftyphevx\0\0\0\0"),
         true},
        {"upload",
         literalBytes("\0\0\0\x18"
                      "ftypisom\0\0\0\0"),
         false},
        // Eleven bytes cannot hold a brand.
        {"upload", literalBytes("\0\0\0\x18"
                                "ftyphev"),
         false},
        {"notes.txt", textBytes("hello"), false},
    };
    for (const auto& row : cases) EXPECT_EQ(isImageAttachment(row.name, row.header), row.picture) << row.name;
}

TEST(MediaMetadataTest, CleanedGifKeepsItsFramesAndLoop) {
    const auto cleaned = removeGifMetadata(animatedGif());
    EXPECT_FALSE(containsBytes(cleaned, textBytes("hello")));
    EXPECT_FALSE(containsBytes(cleaned, textBytes("XMP DataXMP")));
    // The loop block is an application block just like the XMP one, so the cleaner has to go by
    // the identifier; dropping both would stop the animation from repeating.
    EXPECT_TRUE(containsBytes(cleaned, textBytes("NETSCAPE2.0")));
    QByteArray data(reinterpret_cast<const char*>(cleaned.data()), static_cast<qsizetype>(cleaned.size()));
    // QBuffer works on `data` through a pointer, so the array is declared first and outlives it.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Counting through Qt's reader shows that the cleaned bytes still parse as a GIF with both
    // frames.
    EXPECT_EQ(QImageReader(&buffer).imageCount(), 2);
}

}  // namespace
}  // namespace ulvox

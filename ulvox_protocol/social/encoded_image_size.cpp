/*
 * Finds an image's pixel size from fixed header fields. encodedImageSize picks the format by the
 * leading bytes and passes the data to that format's reader, which checks lengths before it
 * touches a field. A size that is found goes through withinBudget, so a returned size always has
 * positive sides and fits the pixel budget; every other outcome is a FormatError.
 */
#include "ulvox_protocol/social/encoded_image_size.h"

#include <cstring>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr const char* kTruncated = "Truncated image header";
constexpr const char* kUnsupported = "Unsupported image size header";

// No bounds check here or in the wider readers built on it: the caller must already know that
// every byte read lies inside b.
std::uint32_t le16(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8);
}
std::uint32_t le24(ByteView b, std::size_t at) { return le16(b, at) | (static_cast<std::uint32_t>(b[at + 2]) << 16); }
std::uint32_t le32(ByteView b, std::size_t at) { return le24(b, at) | (static_cast<std::uint32_t>(b[at + 3]) << 24); }
std::uint32_t be16(ByteView b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 8) | static_cast<std::uint32_t>(b[at + 1]);
}
std::uint32_t be32(ByteView b, std::size_t at) {
    return (static_cast<std::uint32_t>(be16(b, at)) << 16) | be16(b, at + 2);
}

bool startsWith(ByteView b, std::size_t at, const char* text) {
    const std::size_t length = std::strlen(text);
    return b.size() >= at + length && std::memcmp(b.data() + at, text, length) == 0;
}

// The budget itself is allowed: 8192 x 6144 is exactly 50331648 and passes, 8192 x 6145 is
// refused.
EncodedImageSize withinBudget(std::int64_t width, std::int64_t height) {
    // Each side is checked alone first, so the product cannot overflow.
    if (width < 1 || height < 1 || width > kEncodedImagePixelBudget || height > kEncodedImagePixelBudget ||
        width * height > kEncodedImagePixelBudget) {
        throw FormatError("Image dimensions exceed budget");
    }
    return {width, height};
}

EncodedImageSize bmpSize(ByteView b) {
    // 26 bytes cover both layouts: the height ends at byte 21 with the 12-byte header and at byte
    // 25 with the longer ones.
    if (b.size() < 26) throw FormatError(kTruncated);
    const std::uint32_t header = le32(b, 14);
    if (header == 12) return withinBudget(le16(b, 18), le16(b, 20));
    if (header < 40) throw FormatError("Unsupported BMP header");
    // Both sides are signed in this layout. A negative width is refused later as below 1; a height
    // of -2147483648 must be widened before it is negated, since 32 bits cannot hold the result.
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    // A negative height marks a top-down bitmap of the same size.
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    return withinBudget(width, rows);
}

EncodedImageSize pngSize(ByteView b) {
    // The 8-byte signature plus a whole IHDR chunk: 4 length, 4 type, 13 data and 4 checksum
    // bytes.
    if (b.size() < 33) throw FormatError(kTruncated);
    if (be32(b, 8) != 13 || !startsWith(b, 12, "IHDR")) throw FormatError("Invalid PNG header");
    return withinBudget(be32(b, 16), be32(b, 20));
}

// The size of the first frame header, or none when the walk leaves the data
// without one.
std::optional<EncodedImageSize> jpegSize(ByteView b) {
    std::size_t at = 2;
    while (at < b.size()) {
        if (b.size() - at < 2) throw FormatError(kTruncated);
        if (b[at] != 0xFF) throw FormatError("Invalid JPEG marker");
        // A marker code may follow a run of 0xFF fill bytes, so the code is the first byte that
        // differs.
        std::size_t markerAt = at + 1;
        while (markerAt < b.size() && b[markerAt] == 0xFF) ++markerAt;
        if (markerAt >= b.size()) throw FormatError(kTruncated);
        const std::uint8_t marker = b[markerAt];
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
            throw FormatError("JPEG has no size header");
        }
        if (b.size() - markerAt < 3) throw FormatError(kTruncated);
        const std::size_t length = be16(b, markerAt + 1);
        if (length < 2) throw FormatError("Invalid JPEG segment");
        if (length > b.size() - (markerAt + 1)) throw FormatError(kTruncated);
        // The length counts its own two bytes but not the marker: a code at 3 with length 16 puts
        // the next marker at 20. The check above keeps next from passing the end.
        const std::size_t next = markerAt + 1 + length;
        // C4, C8 and CC sit in the frame range but are not frame headers, so they are skipped like
        // other segments.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Length 2, precision 1, height 2, width 2 and component count 1 make 8. Height
            // precedes width.
            if (length < 8) throw FormatError("Invalid JPEG frame");
            return withinBudget(be16(b, markerAt + 6), be16(b, markerAt + 4));
        }
        at = next;
    }
    return std::nullopt;
}

EncodedImageSize webpSize(ByteView b) {
    if (!startsWith(b, 0, "RIFF") || !startsWith(b, 8, "WEBP")) throw FormatError(kUnsupported);
    std::size_t header = 12;
    while (true) {
        // After a padded last chunk header can be one past the end; the first test keeps the
        // subtraction from wrapping.
        if (b.size() < header || b.size() - header < 8) throw FormatError(kUnsupported);
        const std::uint64_t size = le32(b, header + 4);
        const std::size_t d = header + 8;
        if (size > b.size() - d) throw FormatError(kTruncated);
        if (startsWith(b, header, "VP8X") && size >= 10) {
            // Sides are stored less one, in 24 bits each.
            return withinBudget(1 + static_cast<std::int64_t>(le24(b, d + 4)),
                                1 + static_cast<std::int64_t>(le24(b, d + 7)));
        }
        // The low 14 bits are the side; the two above them are a scaling hint and are masked off.
        if (startsWith(b, header, "VP8 ") && size >= 10 && b[d + 3] == 0x9D && b[d + 4] == 0x01 && b[d + 5] == 0x2A) {
            return withinBudget(le16(b, d + 6) & 0x3FFF, le16(b, d + 8) & 0x3FFF);
        }
        if (startsWith(b, header, "VP8L") && size >= 5 && b[d] == 0x2F) {
            const std::uint32_t bits = le32(b, d + 1);
            return withinBudget((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
        }
        // Chunks are padded to even length, so size 5 advances 6. A known name that failed its
        // tests is skipped too.
        header = d + static_cast<std::size_t>(size) + (size & 1);
    }
}

}  // namespace

EncodedImageSize encodedImageSize(ByteView b) {
    if (b.size() < 12) throw FormatError(kTruncated);
    if (startsWith(b, 0, "GIF87a") || startsWith(b, 0, "GIF89a")) {
        if (b.size() < 13) throw FormatError(kTruncated);
        return withinBudget(le16(b, 6), le16(b, 8));
    }
    if (b[0] == 'B' && b[1] == 'M') return bmpSize(b);
    if (b[0] == 0x89 && startsWith(b, 1, "PNG")) return pngSize(b);
    if (b[0] == 0xFF && b[1] == 0xD8) {
        // Without a frame header control falls through to webpSize, which finds no RIFF and
        // reports an unsupported header.
        if (const auto size = jpegSize(b)) return *size;
    }
    return webpSize(b);
}

}  // namespace ulvox

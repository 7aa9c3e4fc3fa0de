// The GIF block reader that keeps the images and drops the metadata.
#include "ulvoxen_app/files/metadata/gif_metadata.h"

#include <cstring>
#include <string_view>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::uint8_t kGifImage = 0x2C;
constexpr std::uint8_t kGifExtension = 0x21;
constexpr std::uint8_t kGifTrailer = 0x3B;
constexpr std::uint8_t kGifGraphicControl = 0xF9;
constexpr std::uint8_t kGifPlainText = 0x01;
constexpr std::uint8_t kGifComment = 0xFE;
constexpr std::uint8_t kGifApplication = 0xFF;

// Reads forward over the bytes; running out inside a block is always the
// same defect.
class GifCursor {
public:
    // The cursor and each slice it hands out are views into the caller's bytes, not copies, so
    // those bytes must outlive both.
    explicit GifCursor(ByteView gif) : m_gif(gif) {}

    std::size_t position() const { return m_position; }
    bool atEnd() const { return m_position >= m_gif.size(); }
    std::uint8_t byte() {
        need(1);
        return m_gif[m_position++];
    }
    ByteView take(std::size_t count) {
        need(count);
        const auto taken = m_gif.subspan(m_position, count);
        m_position += count;
        return taken;
    }
    // A chain of data sub-blocks up to and including its zero terminator.
    void skipSubBlocks() {
        // Each length byte announces that many data bytes, and zero ends the chain: 03 a b c 00
        // moves the cursor five bytes on.
        for (std::uint8_t length = byte(); length != 0; length = byte()) take(length);
    }
    ByteView since(std::size_t from) const { return m_gif.subspan(from, m_position - from); }

private:
    void need(std::size_t count) const {
        // The subtraction cannot wrap, because the position moves only after this check and so
        // never passes the size.
        if (m_gif.size() - m_position < count) throw FormatError("Truncated GIF block");
    }

    ByteView m_gif;
    std::size_t m_position = 0;
};

std::uint32_t gifLittleEndian(ByteView bytes, std::size_t at) {
    // The low byte comes first: 80 02 gives 0x80 + 0x02 * 256 = 640.
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8;
}

void checkGifDimensions(ByteView bytes, std::size_t at) {
    const std::uint64_t width = gifLittleEndian(bytes, at);
    const std::uint64_t height = gifLittleEndian(bytes, at + 2);
    // An area equal to the limit passes: 8192 by 6144 is exactly 48 * 1024 * 1024.
    if (width == 0 || height == 0 || width * height > kGifMaxPixels) throw FormatError("Invalid GIF dimensions");
}

std::size_t gifColourTable(std::uint8_t flags) {
    // The top bit says whether a table follows, and the low three bits give its size as a power of
    // two. Flags 0x91 mean 2^(1+1) = 4 colours of 3 bytes, so 12 bytes; with the top bit clear the
    // result is 0 and nothing is skipped.
    return (flags & 0x80) != 0 ? 3u * (std::size_t{1} << ((flags & 0x07) + 1)) : 0u;
}

void appendGif(Bytes& out, ByteView block) { out.insert(out.end(), block.begin(), block.end()); }

}  // namespace

Bytes removeGifMetadata(ByteView gif) {
    // The length is checked first because the signature, the dimensions at 6 to 9 and the flags at
    // 10 are then read without the cursor.
    if (gif.size() < kGifMinBytes || gif.size() > kGifMaxBytes) throw FormatError("Invalid GIF length");
    const std::string_view signature(reinterpret_cast<const char*>(gif.data()), 6);
    if (signature != "GIF87a" && signature != "GIF89a") throw FormatError("Invalid GIF signature");
    checkGifDimensions(gif, 6);
    GifCursor cursor(gif);
    // Six signature bytes and seven of the logical screen descriptor; the global colour table
    // follows directly if the flags announce one.
    cursor.take(13);
    cursor.take(gifColourTable(gif[10]));

    Bytes out;
    // Each input block is appended at most once, so the output never outgrows this reservation.
    out.reserve(gif.size());
    appendGif(out, cursor.since(0));
    // Empty while no graphic control waits for its image (a kept one holds
    // at least its introducer).
    ByteView pendingControl;
    std::size_t images = 0;
    for (;;) {
        if (cursor.atEnd()) throw FormatError("Missing GIF trailer");
        const auto start = cursor.position();
        const auto introducer = cursor.byte();
        if (introducer == kGifTrailer) {
            if (images == 0) throw FormatError("GIF has no image");
            // Returning here leaves out whatever follows the trailer in the input.
            out.push_back(kGifTrailer);
            return out;
        }
        if (introducer == kGifImage) {
            // Left, top, width and height take two bytes each, then the flags, hence the offsets 4
            // and 8 below.
            const auto descriptor = cursor.take(9);
            checkGifDimensions(descriptor, 4);
            cursor.take(gifColourTable(descriptor[8]));
            const auto codeSize = cursor.byte();
            if (codeSize < 2 || codeSize > 8) throw FormatError("Invalid GIF LZW code size");
            cursor.skipSubBlocks();
            // The control goes directly in front of its image and is then cleared, so it cannot be
            // written again for the next one.
            appendGif(out, pendingControl);
            appendGif(out, cursor.since(start));
            pendingControl = {};
            ++images;
            continue;
        }
        if (introducer != kGifExtension) throw FormatError("Invalid GIF block");
        const auto label = cursor.byte();
        if (label == kGifGraphicControl) {
            const auto body = cursor.take(6);
            // One size byte of 4, four bytes of settings and the zero terminator make up the six
            // bytes taken.
            if (body[0] != 4 || body[5] != 0) throw FormatError("Invalid GIF graphic control");
            // A later control before the same image replaces this one.
            pendingControl = cursor.since(start);
        } else if (label == kGifPlainText) {
            if (cursor.byte() != 12) throw FormatError("Invalid GIF text");
            cursor.take(12);
            cursor.skipSubBlocks();
            // The control belonged to the text that is dropped.
            pendingControl = {};
        } else if (label == kGifComment) {
            // The pending control stays, so one separated from its image by a comment still
            // reaches that image.
            cursor.skipSubBlocks();
        } else if (label == kGifApplication) {
            if (cursor.byte() != 11) throw FormatError("Invalid GIF application");
            const auto identifier = cursor.take(11);
            const bool loop = std::memcmp(identifier.data(), "NETSCAPE2.0", 11) == 0 ||
                              std::memcmp(identifier.data(), "ANIMEXTS1.0", 11) == 0;
            if (!loop) {
                cursor.skipSubBlocks();
                continue;
            }
            // The accepted form is 03 01, a two-byte loop count of any value, then 00.
            const auto data = cursor.take(5);
            if (data[0] != 3 || data[1] != 1 || data[4] != 0) throw FormatError("Invalid GIF loop control");
            // The loop block is written at once while a pending control still waits, so control,
            // loop, image comes out as loop, control, image.
            appendGif(out, cursor.since(start));
        } else {
            throw FormatError("Unknown GIF extension");
        }
    }
}

}  // namespace ulvox

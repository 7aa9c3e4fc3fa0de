/*
 * Detects pictures and strips metadata without re-encoding the content. The GIF path moves a
 * bounds-checked cursor once over the input and copies the blocks worth keeping into a new buffer,
 * throwing FormatError on malformed data. The ISO-BMFF path edits the caller's buffer in place and
 * answers false instead of throwing for a box tree it cannot walk. It walks that tree twice, first
 * only to validate and then to overwrite, so a refusal in the first walk leaves the bytes
 * untouched.
 */
#include "ulvoxen_app/service/media/media_metadata.h"
#include "ulvoxen_app/service/attachments/iso_box_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <QByteArray>
#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// The offset is tested first so that the subtraction cannot wrap; an offset past the end, or too
// few bytes after it, answers false without reading memory.
bool bytesEqual(ByteView bytes, std::size_t offset, std::string_view text) {
    return offset <= bytes.size() && text.size() <= bytes.size() - offset &&
           std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// --- GIF ------------------------------------------------------------------

constexpr std::uint8_t kGifImage = 0x2C;
constexpr std::uint8_t kGifExtension = 0x21;
constexpr std::uint8_t kGifTrailer = 0x3B;
constexpr std::uint8_t kGifApplication = 0xFF;
constexpr std::uint8_t kGifComment = 0xFE;

class GifReader {
public:
    explicit GifReader(ByteView gif) : m_gif(gif) {}

    std::size_t position() const { return m_position; }
    bool atEnd() const { return m_position >= m_gif.size(); }
    std::uint8_t byte() {
        need(1);
        return m_gif[m_position++];
    }
    void skip(std::size_t count) {
        need(count);
        m_position += count;
    }
    // Skips a chain of data sub-blocks up to and including its terminator.
    void skipSubBlocks() {
        // Each length byte counts the data bytes behind it and zero ends the chain, so 03 a b c 00
        // moves the position by five.
        for (std::uint8_t length = byte(); length != 0; length = byte()) skip(length);
    }
    ByteView span(std::size_t from, std::size_t to) const { return m_gif.subspan(from, to - from); }

private:
    void need(std::size_t count) const {
        // Compares against the bytes left, because adding count to the position could overflow.
        // The position cannot pass the end, since byte and skip both call this before moving.
        if (m_gif.size() - m_position < count) throw FormatError("Truncated GIF block");
    }

    ByteView m_gif;
    std::size_t m_position = 0;
};

std::size_t colorTableSize(std::uint8_t flags) {
    // The high bit says that a table follows, and the low three bits n give 2^(n+1) colours of
    // three bytes. Flags 0x87 give 3 * 256 = 768 bytes, 0x80 gives 6 and 0x07 gives 0.
    return (flags & 0x80) != 0 ? 3u * (std::size_t{1} << ((flags & 0x07) + 1)) : 0u;
}

// Application extensions that drive the animation rather than describe it.
bool isAnimationApplication(ByteView identifier) {
    return bytesEqual(identifier, 0, "NETSCAPE2.0") || bytesEqual(identifier, 0, "ANIMEXTS1.0");
}

// --- ISO-BMFF -------------------------------------------------------------

constexpr std::array<std::string_view, 8> kMetadataBoxes{"udta", "meta", "meco", "\xA9xyz",
                                                         "loci", "gps ", "uuid", "ID32"};

struct TopLevel {
    bool moov = false;
    bool mdat = false;
};

// Walks every box; with apply, turns every metadata box into a "free" box of
// zeros. False for a truncated, inconsistent or too deeply nested box.
bool walkBoxes(Bytes& bytes, bool apply, TopLevel* top) {
    try {
        IsoBoxWalk walk(static_cast<std::int64_t>(bytes.size()));
        while (const auto range = walk.next()) {
            const auto box = walk.accept(ByteView(bytes).subspan(static_cast<std::size_t>(range->offset),
                                                                 static_cast<std::size_t>(range->length)));
            if (top != nullptr && box.depth == 0) {
                top->moov = top->moov || box.type == "moov";
                top->mdat = top->mdat || box.type == "mdat";
            }
            if (apply && std::find(kMetadataBoxes.begin(), kMetadataBoxes.end(), box.type) != kMetadataBoxes.end()) {
                // The type sits four bytes into the box, behind the 32-bit size. The size stays as
                // it is, so later boxes and the media data keep the offsets that other boxes may
                // refer to.
                std::memcpy(bytes.data() + box.start + 4, "free", 4);
                std::fill(bytes.begin() + box.bodyStart, bytes.begin() + box.end, std::uint8_t{0});
            }
        }
        return true;
    } catch (const IsoBoxWalkError&) {
        // The answer for a file that is no walkable box tree, as documented.
        return false;
    }
}

}  // namespace

bool isImageAttachment(std::string_view name, ByteView header) {
    const QMimeDatabase database;
    const auto type = database.mimeTypeForFileNameAndData(
        QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
        QByteArray(reinterpret_cast<const char*>(header.data()), static_cast<qsizetype>(header.size())));
    if (type.name().startsWith(QStringLiteral("image/"))) return true;
    // Fallback when the MIME database names no image type. Bytes 4 to 7 hold the box type and 8 to
    // 11 the major brand, hence the minimum of 12; compatible brands further on are not consulted.
    if (header.size() < 12 || !bytesEqual(header, 4, "ftyp")) return false;
    static constexpr std::array<std::string_view, 8> kStillBrands{"avif", "avis", "heic", "heix",
                                                                  "hevc", "hevx", "mif1", "msf1"};
    return std::any_of(kStillBrands.begin(), kStillBrands.end(),
                       [&](std::string_view brand) { return bytesEqual(header, 8, brand); });
}

Bytes removeGifMetadata(ByteView gif) {
    if (!bytesEqual(gif, 0, "GIF87a") && !bytesEqual(gif, 0, "GIF89a")) throw FormatError("Invalid GIF signature");
    GifReader reader(gif);
    reader.skip(6);
    reader.skip(4);
    const auto screenFlags = reader.byte();
    reader.skip(2);
    reader.skip(colorTableSize(screenFlags));
    Bytes out(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(reader.position()));
    for (;;) {
        if (reader.atEnd()) throw FormatError("Missing GIF trailer");
        const auto blockStart = reader.position();
        const auto introducer = reader.byte();
        if (introducer == kGifTrailer) break;
        bool keep = true;
        if (introducer == kGifImage) {
            reader.skip(8);
            const auto flags = reader.byte();
            reader.skip(colorTableSize(flags));
            reader.skip(1);  // LZW minimum code size
            reader.skipSubBlocks();
        } else if (introducer == kGifExtension) {
            const auto label = reader.byte();
            if (label == kGifComment) {
                keep = false;
            } else if (label == kGifApplication) {
                // Looks one byte ahead, past the sub-block length, without moving the reader:
                // skipSubBlocks must still start at that length byte. The size test below keeps
                // subspan in range when the file ends here.
                const auto identifierStart = reader.position() + 1;
                keep = gif.size() > identifierStart && isAnimationApplication(gif.subspan(identifierStart));
            }
            reader.skipSubBlocks();
        } else {
            throw FormatError("Invalid GIF block");
        }
        if (keep) {
            const auto block = reader.span(blockStart, reader.position());
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    out.push_back(kGifTrailer);
    return out;
}

bool removeAudioMetadataFromBytes(Bytes& bytes) {
    if (bytes.size() < 12 || !bytesEqual(bytes, 4, "ftyp")) return false;
    TopLevel top;
    // Both boxes must be at the top level; the order of the tests ensures that nothing is
    // overwritten before the whole tree was walked once.
    if (!walkBoxes(bytes, false, &top) || !top.moov || !top.mdat) return false;
    return walkBoxes(bytes, true, nullptr);
}

}  // namespace ulvox

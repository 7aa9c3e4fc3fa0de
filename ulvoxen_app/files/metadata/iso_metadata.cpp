// The box walk of ISO base media files and the in-memory cleaning.
#include "ulvoxen_app/files/metadata/iso_metadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

// The index is the depth at which the name is entered: "moov" at the top level, "trak" only
// directly inside it, and so on.
constexpr std::array<std::string_view, IsoBoxWalk::kMaxDepth> kIsoDescendedPath{"moov", "trak", "mdia", "minf",
                                                                               "stbl"};
constexpr std::array<std::string_view, 20> kIsoVideoBrands{"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41",
                                                           "mp42", "avc1", "qt  ", "3gp4", "3gp5", "3gp6", "3gp7",
                                                           "3g2a", "3g2b", "M4V ", "M4VH", "MSNV", "dash"};
constexpr std::array<std::string_view, 5> kIsoAudioBrands{"M4A ", "M4B ", "M4P ", "F4A ", "F4B "};
constexpr std::array<std::string_view, 7> kIsoMetadataBoxes{"udta", "meta", "meco", "\xA9xyz",
                                                            "loci", "gps ", "uuid"};
constexpr std::array<std::string_view, 3> kIsoPaddingBoxes{"free", "skip", "wide"};

template <std::size_t N>
bool isoListed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view isoFourCc(ByteView bytes, std::size_t at) {
    return {reinterpret_cast<const char*>(bytes.data()) + at, 4};
}

std::uint64_t isoBigEndian(ByteView bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    // The most significant byte comes first: 00 00 01 10 gives 272.
    for (std::size_t index = 0; index < count; ++index) value = (value << 8) | bytes[at + index];
    return value;
}

// One pass over a file in memory; writes only when `write` is set.
bool cleanIsoBytes(Bytes& bytes, IsoCleaning mode, bool write) {
    if (!IsoBoxWalk::accepts(bytes, mode)) return false;
    IsoBoxWalk walk(static_cast<std::int64_t>(bytes.size()), mode);
    try {
        while (const auto range = walk.next()) {
            // The range never reaches past the end of the file, so this slice stays within the
            // bytes.
            const auto box = walk.accept(ByteView(bytes).subspan(static_cast<std::size_t>(range->offset),
                                                                 static_cast<std::size_t>(range->length)));
            if (write && box.blank) {
                // The size field keeps its value, so the box keeps its length and no later offset
                // moves. A box at 100 with size 24 gets "free" at 104 to 107 and zeros from 108 to
                // 123. With a 64-bit size the body starts 16 bytes in, so that size survives too.
                std::memcpy(bytes.data() + box.start + 4, "free", 4);
                std::fill(bytes.begin() + box.bodyStart, bytes.begin() + box.end, std::uint8_t{0});
            }
        }
        walk.finish();
    } catch (const IsoBoxWalkError&) {
        throw VideoPreparationException();
    }
    return true;
}

bool cleanIsoBytesChecked(Bytes& bytes, IsoCleaning mode) {
    // The dry pass fails a broken file before any byte of it changes.
    if (!cleanIsoBytes(bytes, mode, false)) return false;
    // The bytes are those the dry pass has just walked, and blanking touches only types and bodies
    // already passed, so this pass meets the same box tree.
    return cleanIsoBytes(bytes, mode, true);
}

}  // namespace

IsoBoxWalk::IsoBoxWalk(std::int64_t size, IsoCleaning mode) : m_mode(mode) {
    if (size < 0) throw ArgumentError("Invalid ISO file size");
    // This bottom entry is never popped, so front() stays the file size and back() is the end of
    // the innermost open range.
    m_ends.push_back(size);
}

bool IsoBoxWalk::accepts(ByteView head, IsoCleaning mode) {
    if (head.size() < 12 || isoFourCc(head, 4) != "ftyp") return false;
    const auto brand = isoFourCc(head, 8);
    return isoListed(kIsoVideoBrands, brand) || (mode == IsoCleaning::audio && isoListed(kIsoAudioBrands, brand));
}

std::optional<IsoBoxWalk::HeadRange> IsoBoxWalk::next() const {
    if (m_failed || m_position == m_ends.front()) return std::nullopt;
    // Asking does not advance the walk: the same range comes back until accept() takes a head.
    return HeadRange{m_position, std::min(kHeadBytes, m_ends.back() - m_position)};
}

void IsoBoxWalk::fail(const char* message) {
    m_failed = true;
    throw IsoBoxWalkError(message);
}

IsoBox IsoBoxWalk::accept(ByteView head) {
    if (m_failed) throw StateError("ISO box walk failed");
    if (m_position == m_ends.front()) throw StateError("ISO box walk complete");
    if (++m_boxes > kMaxBoxes) fail(kTooManyBoxes);
    // Differences only: a range's end never lies behind the position.
    const auto left = static_cast<std::uint64_t>(m_ends.back() - m_position);
    // Bytes beyond the range or beyond a full head are ignored, so a caller may pass more than it
    // was asked for.
    const auto available = std::min<std::uint64_t>(head.size(), std::min<std::uint64_t>(left, kHeadBytes));
    if (available < 8) fail(kTruncated);

    const auto declared = isoBigEndian(head, 0, 4);
    std::uint64_t header = 8;
    std::uint64_t size = declared;
    if (declared == 1) {
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
        // head 16 bytes long.
        if (available < 16) fail(kTruncated);
        size = isoBigEndian(head, 8, 8);
        header = 16;
    } else if (declared == 0) {
        size = left;  // the box runs to the end of its range
    }
    // The lower bound guarantees that every accepted box moves the walk forward. The upper bound
    // is tested unsigned, before the casts below, so a huge 64-bit size is refused instead of
    // turning negative. A declared size of 4 fails as 4 < 8.
    if (size < header || size > left) fail(kInconsistent);

    IsoBox box;
    box.type.assign(reinterpret_cast<const char*>(head.data()) + 4, 4);
    box.start = m_position;
    box.bodyStart = m_position + static_cast<std::int64_t>(header);
    box.end = m_position + static_cast<std::int64_t>(size);
    box.depth = static_cast<int>(m_ends.size()) - 1;
    // A "moov" or "mdat" nested in another box does not count towards what finish() demands.
    if (box.depth == 0) {
        m_sawMovie = m_sawMovie || box.type == "moov";
        m_sawMedia = m_sawMedia || box.type == "mdat";
    }
    box.blank = isoListed(kIsoMetadataBoxes, box.type) ||
                (m_mode == IsoCleaning::audio && isoListed(kIsoPaddingBoxes, box.type));
    // The depth test must precede the lookup, since a box inside "stbl" has depth 5, one past the
    // last path entry. A blanked box is never entered, because its whole body is zeroed anyway.
    box.container =
        !box.blank && box.depth < kMaxDepth && box.type == kIsoDescendedPath[static_cast<std::size_t>(box.depth)];
    // Entering pushes the container's end and steps to its first child; otherwise the whole box is
    // skipped. The loop below then closes every range that ends here: the last box of "stbl" may
    // close several containers at once, and an empty container closes immediately.
    if (box.container) {
        m_ends.push_back(box.end);
        m_position = box.bodyStart;
    } else {
        m_position = box.end;
    }
    while (m_ends.size() > 1 && m_position == m_ends.back()) m_ends.pop_back();
    return box;
}

void IsoBoxWalk::finish() {
    if (!complete()) throw StateError("ISO box walk unfinished");
    // Tested only after a complete walk, as either box may come last in the file.
    if (!m_sawMovie || !m_sawMedia) fail(kIncomplete);
}

bool removeVideoLocationFromBytes(Bytes& bytes) { return cleanIsoBytesChecked(bytes, IsoCleaning::video); }

bool removeAudioMetadataFromBytes(Bytes& bytes) { return cleanIsoBytesChecked(bytes, IsoCleaning::audio); }

}  // namespace ulvox

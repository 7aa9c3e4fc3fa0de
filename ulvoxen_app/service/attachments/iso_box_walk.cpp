// The iterative box walk of ISO base media files.
#include "ulvoxen_app/service/attachments/iso_box_walk.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace ulvox {
namespace {

constexpr std::array<std::string_view, 5> kIsoContainerBoxes{"moov", "trak", "mdia", "minf", "stbl"};

// Does no bounds check of its own, so accept() must first make sure that the bytes from at to at +
// count are there.
std::uint64_t isoBigEndian(ByteView bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < count; ++index) value = (value << 8) | bytes[at + index];
    return value;
}

}  // namespace

IsoBoxWalk::IsoBoxWalk(std::int64_t size) {
    if (size < 0) throw ArgumentError("Invalid ISO file size");
    m_ends.push_back(size);
}

std::optional<IsoBoxWalk::HeadRange> IsoBoxWalk::next() const {
    // The bottom of the stack is the end of the file, so an empty file is complete before any box
    // is read.
    if (m_failed || m_position == m_ends.front()) return std::nullopt;
    return HeadRange{m_position, std::min(kHeadBytes, m_ends.back() - m_position)};
}

void IsoBoxWalk::fail(IsoBoxWalkError::Fault fault, const char* message) {
    m_failed = true;
    throw IsoBoxWalkError(fault, message);
}

// One box can end several containers at once, hence the loop; an empty container is closed as soon
// as it is entered. The bottom entry is kept, because front() and back() rely on it.
void IsoBoxWalk::leaveFinishedContainers() {
    while (m_ends.size() > 1 && m_position == m_ends.back()) m_ends.pop_back();
}

IsoBox IsoBoxWalk::accept(ByteView head) {
    if (m_failed) throw StateError("ISO box walk failed");
    if (m_position == m_ends.front()) throw StateError("ISO box walk complete");
    using Fault = IsoBoxWalkError::Fault;
    // Differences only: a container's end never lies behind the position.
    const auto left = static_cast<std::uint64_t>(m_ends.back() - m_position);
    // Bytes past the end of the enclosing container don't count, even if the caller passes them.
    const auto available = std::min<std::uint64_t>(head.size(), std::min<std::uint64_t>(left, kHeadBytes));
    if (available < 8) fail(Fault::truncated, kTruncated);

    const auto declared = isoBigEndian(head, 0, 4);
    std::uint64_t header = 8;
    std::uint64_t size = declared;
    // A declared size of 1 means that the real size follows the type as 64 bits, so the body
    // starts at byte 16 instead of 8.
    if (declared == 1) {
        if (available < 16) fail(Fault::truncated, kTruncated);
        size = isoBigEndian(head, 8, 8);
        header = 16;
    } else if (declared == 0) {
        size = left;  // the box runs to the end of its container
    }
    // The comparison is unsigned and comes before the casts below, so a 64-bit size too large for
    // a signed offset is refused here. The lower bound makes every accepted box move the position
    // forward by at least 8 bytes, so the walk must end.
    if (size < header || size > left) fail(Fault::inconsistent, kInconsistent);

    IsoBox box;
    box.type.assign(reinterpret_cast<const char*>(head.data()) + 4, 4);
    box.start = m_position;
    box.bodyStart = m_position + static_cast<std::int64_t>(header);
    box.end = m_position + static_cast<std::int64_t>(size);
    box.depth = static_cast<int>(m_ends.size()) - 1;
    box.container =
        std::find(kIsoContainerBoxes.begin(), kIsoContainerBoxes.end(), box.type) != kIsoContainerBoxes.end();
    if (box.container) {
        // A container at depth 31 is still entered as the 32nd; one at depth 32 fails before the
        // stack grows.
        if (box.depth + 1 > kMaxDepth) fail(Fault::nestedTooDeep, kNestedTooDeep);
        m_ends.push_back(box.end);
        // Entering a container skips only its head: a moov at 32 with an 8-byte head leaves the
        // position at 40, where its first child starts.
        m_position = box.bodyStart;
    } else {
        m_position = box.end;
    }
    leaveFinishedContainers();
    return box;
}

}  // namespace ulvox

/*
 * Tallies the 16-byte salts that stand at the head of each logged copy of page 1 and ranks them by
 * how often they occur. The page size from the header sets the stride from frame to frame, and a
 * frame costs one 40-byte read, so the rest of its page is never loaded.
 */
#include "ulvoxen_app/storage/history/history_log_salts.h"

#include <algorithm>
#include <map>
#include <utility>

namespace ulvox {
namespace {

constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kLogFrameHeaderSize = 24;
constexpr std::int64_t kSmallestPage = 512;
constexpr std::int64_t kLargestPage = 65536;

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
    // overflow at 24 bits.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

}  // namespace

std::vector<HistorySalt> historyLogSalts(std::int64_t length, const HistoryLogReadAt& readAt) {
    std::array<std::uint8_t, kLogHeaderSize> header{};
    if (length < static_cast<std::int64_t>(kLogHeaderSize) || readAt(header, 0) != kLogHeaderSize) return {};
    const std::int64_t pageSize = bigEndian32(header.data() + 8);
    if (pageSize < kSmallestPage || pageSize > kLargestPage) return {};
    const std::int64_t frameSize = static_cast<std::int64_t>(kLogFrameHeaderSize) + pageSize;
    std::map<HistorySalt, int> counts;
    std::array<std::uint8_t, kLogFrameHeaderSize + kHistorySaltSize> frame{};
    // With 4096-byte pages a frame takes 4120 bytes, so a length of 8272 gives offsets 32 and
    // 4152; a partial last frame is left out.
    for (std::int64_t offset = kLogHeaderSize; offset <= length - frameSize; offset += frameSize) {
        if (readAt(frame, offset) != frame.size()) break;
        if (bigEndian32(frame.data()) != 1) continue;
        HistorySalt salt{};
        std::copy(frame.begin() + kLogFrameHeaderSize, frame.end(), salt.begin());
        if (counts.size() >= kMostHistoryLogSalts && !counts.contains(salt)) continue;
        ++counts[salt];
    }
    std::vector<std::pair<HistorySalt, int>> ordered(counts.begin(), counts.end());
    // Equal counts keep the map's order, ascending by salt bytes.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<HistorySalt> salts;
    salts.reserve(ordered.size());
    for (const auto& entry : ordered) salts.push_back(entry.first);
    return salts;
}

}  // namespace ulvox

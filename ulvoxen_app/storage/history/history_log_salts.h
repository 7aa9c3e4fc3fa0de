// The salts of page 1 in a history's write-ahead log, read from the log's
// bytes as its file holds them: the log's header gives the page size, and
// each frame of page 1 begins with the salt SQLCipher keeps at the head of
// page 1 (keyHistoryConnection in encrypted_history.h compares them with the
// file's). A log from any source is only read: frames are walked at fixed
// offsets inside the given length, and a short or impossible header answers
// no salt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ulvox {

inline constexpr std::size_t kHistorySaltSize = 16;
// A sound log holds one salt; past this many the rest is not counted.
inline constexpr std::size_t kMostHistoryLogSalts = 4;
using HistorySalt = std::array<std::uint8_t, kHistorySaltSize>;

// Reads up to out.size() bytes at offset; answers how many it read.
using HistoryLogReadAt = std::function<std::size_t(std::span<std::uint8_t> out, std::int64_t offset)>;

// The distinct salts of the log's page-1 frames, most frequent first (frames
// of older generations of the log count too: a history's salt never
// changes, so only a torn frame disagrees).
std::vector<HistorySalt> historyLogSalts(std::int64_t length, const HistoryLogReadAt& readAt);

}  // namespace ulvox

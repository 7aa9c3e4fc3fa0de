// The heap policy of the ulvoxen process, set once at start-up.
#pragma once

#include <cstddef>

namespace ulvox {

// glibc only: the heap's free top is handed back to the kernel only above
// kProcessHeapTrimThreshold, grows kProcessHeapTopPad at a time, and blocks
// of kProcessHeapMmapThreshold and more get their own mappings. Elsewhere
// it does nothing. Called first thing in main, before any thread starts
// (mallopt is not meant to race with allocations).
void configureProcessHeap();

inline constexpr std::size_t kProcessHeapTrimThreshold = std::size_t{64} << 20;
inline constexpr std::size_t kProcessHeapTopPad = std::size_t{4} << 20;
inline constexpr std::size_t kProcessHeapMmapThreshold = std::size_t{16} << 20;

}  // namespace ulvox

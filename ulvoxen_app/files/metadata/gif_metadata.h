// Rebuilding a GIF from its image blocks: comments, plain texts and
// application blocks other than the animation loop are dropped, the images
// are copied unchanged. Pure C++ with no Qt, so that it can be fuzzed.
#pragma once

#include <cstdint>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// From 14 bytes to 32 MiB.
inline constexpr std::size_t kGifMinBytes = 14;
inline constexpr std::size_t kGifMaxBytes = 32u * 1024 * 1024;
// The largest area of the logical screen and of one image.
inline constexpr std::uint64_t kGifMaxPixels = 48u * 1024 * 1024;

// The same GIF with the same images, their graphic controls and the loop
// block only. FormatError naming the defect: "Invalid GIF length", "Invalid
// GIF signature", "Invalid GIF dimensions", "Truncated GIF block", "Missing
// GIF trailer", "GIF has no image", "Invalid GIF block", "Invalid GIF
// graphic control", "Invalid GIF text", "Unknown GIF extension", "Invalid
// GIF application", "Invalid GIF loop control" or "Invalid GIF LZW code size".
Bytes removeGifMetadata(ByteView gif);

}  // namespace ulvox

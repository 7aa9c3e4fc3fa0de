// The pixel size of an encoded image read from its header alone (GIF, PNG,
// JPEG, BMP, WebP), without decoding a pixel: what the profile thumbnail
// check and the check of received Bitchat images measure before anything
// larger is done with the bytes.
#pragma once

#include <cstdint>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

struct EncodedImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const EncodedImageSize&) const = default;
};

// Both sides at least 1 and at most this many pixels in all.
inline constexpr std::int64_t kEncodedImagePixelBudget = 50331648;

// FormatError "Truncated image header", "Invalid PNG header", "Invalid JPEG
// marker", "JPEG has no size header", "Invalid JPEG segment", "Invalid JPEG
// frame", "Unsupported image size header", "Unsupported BMP header" or
// "Image dimensions exceed budget".
EncodedImageSize encodedImageSize(ByteView bytes);

}  // namespace ulvox

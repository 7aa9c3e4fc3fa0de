// The QR reader over decoded pixels, without Qt: what decodeQrPixels and its
// fuzz target run. The pixels are RGBA, 4 bytes a pixel, rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

inline constexpr const char* kInvalidPixelBuffer = "Invalid image pixel buffer";
inline constexpr std::size_t kMaximumQrTextBytes = 65'536;
// The picture preparation's limits: the longer side, and its compact form.
inline constexpr int kQrMaximumSide = 2048;
inline constexpr int kQrCompactMaximumSide = 448;
inline constexpr std::int64_t kQrMaximumPixels = 50'331'648;

// FormatError kInvalidPixelBuffer unless the buffer is consistent: sides
// above 0 and at most 2048 (448 when compact), at most 50,331,648 pixels,
// exactly 4 bytes a pixel.
void checkQrRgba(int width, int height, bool compact, std::size_t byteCount);

// The text of the QR code in the pixels blended over white, or none when no
// code is found, it fails its checks, or its text is empty or longer than
// 65,536 UTF-8 bytes. FormatError kInvalidPixelBuffer (checkQrRgba); the
// reader's other failures as FormatError with its message.
std::optional<std::string> decodeQrRgba(int width, int height, bool compact, ByteView pixels);

}  // namespace ulvox

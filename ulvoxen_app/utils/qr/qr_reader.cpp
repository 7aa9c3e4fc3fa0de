#include "ulvoxen_app/utils/qr/qr_reader.h"

#include <exception>
#include <vector>

// ZXing's text() is the UTF-8 text.
#ifndef ZX_USE_UTF8
#define ZX_USE_UTF8
#endif
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>
// ZXing's error-making macros would shadow the protocol's error types.
#undef FormatError
#undef ChecksumError
#undef UnsupportedError

#include "ulvox_protocol/errors.h"

namespace ulvox {

void checkQrRgba(int width, int height, bool compact, std::size_t byteCount) {
    const int limit = compact ? kQrCompactMaximumSide : kQrMaximumSide;
    if (width <= 0 || height <= 0 || width > limit || height > limit) throw FormatError(kInvalidPixelBuffer);
    const auto count = static_cast<std::int64_t>(width) * height;
    if (count > kQrMaximumPixels || static_cast<std::int64_t>(byteCount) != 4 * count) {
        throw FormatError(kInvalidPixelBuffer);
    }
}

std::optional<std::string> decodeQrRgba(int width, int height, bool compact, ByteView pixels) {
    checkQrRgba(width, height, compact, pixels.size());
    // Opaque colours over white.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint8_t> rgb(3 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned a = pixels[4 * i + 3];
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const unsigned c = pixels[4 * i + channel];
            rgb[3 * i + channel] = static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
        }
    }
    const ZXing::ImageView view(rgb.data(), width, height, ZXing::ImageFormat::RGB);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    // The library reports most bad codes in its result, but a few of its
    // inner readers throw standard exceptions (a bit stream read past its
    // end, an invalid segment). A picture is outside input: whatever the
    // library throws on it is a code that cannot be read, never a crash.
    ZXing::Result result;
    std::string text;
    try {
        result = ZXing::ReadBarcode(view, hints);
        if (result.isValid()) text = result.text();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!result.isValid()) {
        const ZXing::Error& error = result.error();
        // Not found, and codes that fail their checks, are no code.
        if (!error || error.type() == ZXing::Error::Format || error.type() == ZXing::Error::Checksum) {
            return std::nullopt;
        }
        throw FormatError(error.msg());
    }
    if (text.empty() || text.size() > kMaximumQrTextBytes) return std::nullopt;
    return text;
}

}  // namespace ulvox

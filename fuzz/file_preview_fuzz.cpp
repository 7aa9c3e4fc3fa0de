// Feeds arbitrary bytes to the file bubble's preview decoder, which decodes
// whatever image a peer sent (any format Qt reads: PNG, JPEG, GIF, BMP, ...)
// under an allocation limit and scales it to the bubble's width. It never
// throws; an image it gives back is no wider than asked and not empty.
//
// Input: the first byte picks the width (1 to 256 pixels, so that the
// fuzzer spends its time in the decoders), the rest is the file.
#include <cstddef>
#include <cstdint>

#include <QImage>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/screens/bubbles/preview_decoding.h"

namespace {

using ulvox::fuzz::require;

void decodeFilePreview(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const int width = 1 + data[0];
    const ulvox::Bytes bytes(data + 1, data + size);
    const QImage image = ulvox::decodePreview(bytes, width);
    if (image.isNull()) return;
    require(image.width() >= 1 && image.width() <= width);
    require(image.height() >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    decodeFilePreview(data, size);
    return 0;
}

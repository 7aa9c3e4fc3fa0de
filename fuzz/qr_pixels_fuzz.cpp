// Feeds arbitrary pixels, as a picked picture decodes to, to the QR reader.
//
// Input: width and height (two bytes each, little endian), a flags byte
// (bit 0: compact), then the RGBA pixel bytes. Only the protocol's own
// FormatError may come out. A text that is read is never empty and never
// longer than 65,536 UTF-8 bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/utils/qr/qr_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const int width = data[0] | (data[1] << 8);
    const int height = data[2] | (data[3] << 8);
    const bool compact = (data[4] & 1) != 0;
    const ulvox::ByteView pixels(data + 5, size - 5);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto text = ulvox::decodeQrRgba(width, height, compact, pixels);
        if (text) ulvox::fuzz::require(!text->empty() && text->size() <= ulvox::kMaximumQrTextBytes);
    });
    return 0;
}

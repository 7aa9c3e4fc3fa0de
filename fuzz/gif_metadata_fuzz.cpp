// Feeds arbitrary bytes to the GIF cleaning, as a picked or received
// animation would arrive. Only a format error may come out. A cleaned GIF is
// no longer than the input, keeps its header, is itself clean (cleaning it
// again changes nothing) and ends with the trailer.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/metadata/gif_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView gif(data, size);
    ulvox::Bytes cleaned;
    try {
        cleaned = ulvox::removeGifMetadata(gif);
    } catch (const ulvox::FormatError&) {
        return 0;
    }
    ulvox::fuzz::require(cleaned.size() <= gif.size() && cleaned.size() >= 14 && cleaned.back() == 0x3B &&
                         std::equal(cleaned.begin(), cleaned.begin() + 13, gif.begin()));
    ulvox::fuzz::require(ulvox::removeGifMetadata(cleaned) == cleaned);
    return 0;
}

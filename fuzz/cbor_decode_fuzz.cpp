// Feeds arbitrary bytes to the canonical CBOR decoder. Whatever decodes must
// encode back to exactly the input: the decoder accepts canonical bytes only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView input(data, size);
    ulvox::Value decoded;
    try {
        decoded = ulvox::CanonicalCbor::decode(input);
    } catch (const ulvox::Error&) {
        return 0;
    }
    try {
        const auto encoded = ulvox::CanonicalCbor::encode(decoded);
        if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
        if (!(ulvox::CanonicalCbor::decode(encoded) == decoded)) std::abort();
    } catch (const ulvox::Error&) {
        // A decoded value the encoder refuses breaks the round trip.
        std::abort();
    }
    return 0;
}

// Feeds arbitrary text to the JSON reader that peers' profiles and stored
// identities pass through. It may refuse with the protocol's own errors;
// anything else, or a value that does not read back the same after it was
// written, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::Value value;
    try {
        value = ulvox::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ulvox::Error&) {
        return 0;
    }
    std::string written;
    try {
        written = ulvox::toJsonText(value);
    } catch (const ulvox::Error&) {
        // Text the parser accepted but that is not valid UTF-8 has no written form.
        return 0;
    }
    if (ulvox::toJsonText(ulvox::parseJson(written)) != written) std::abort();
    return 0;
}

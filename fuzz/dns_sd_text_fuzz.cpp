// Feeds arbitrary bytes to the reader of DNS-SD TXT records, as the local
// network's browser hands them over. Only the protocol's own format error
// may come out; what is read stays within its bounds, holds each key once,
// and written back reads the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/dns_sd_text.h"
#include "ulvox_protocol/errors.h"

namespace {

using ulvox::ByteView;
using ulvox::LanAttributes;
using ulvox::fuzz::require;

void checkRead(const LanAttributes& attributes) {
    require(attributes.size() <= ulvox::dns_sd_text::kMaximumAttributes);
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        require(!attributes[i].first.empty());
        require(attributes[i].first.find('=') == std::string::npos);
        for (std::size_t j = 0; j < i; ++j) require(attributes[j].first != attributes[i].first);
    }
    // Within 255 bytes per string, the attributes write back and read the same.
    try {
        const auto written = ulvox::dns_sd_text::write(attributes);
        require(ulvox::dns_sd_text::read(written) == attributes);
    } catch (const ulvox::ArgumentError&) {
        // A bare key of 255 bytes gains "=" and no longer fits one string.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LanAttributes attributes;
    try {
        attributes = ulvox::dns_sd_text::read(ByteView(data, size));
    } catch (const ulvox::FormatError&) {
        return 0;
    }
    checkRead(attributes);
    return 0;
}

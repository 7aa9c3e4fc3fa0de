// Feeds arbitrary text to the reader of private-internet relay addresses, as
// the user types them, the preferences keep them and contacts propose them.
// Only the two format errors may come out; an accepted address is short,
// secure, in its normal form (normalizing it again changes nothing) and has
// a host of at least two labels.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/relay_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::private_internet;
    using ulvox::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string normalized;
    try {
        normalized = normalizeRelayAddress(text);
    } catch (const ulvox::FormatError& error) {
        const std::string_view message = error.what();
        require(message == kInvalidRelayAddress || message == kRelayNeedsPublicName);
        return 0;
    }
    require(normalized.size() <= text.size() + 1 && normalized.size() <= kMaximumRelayAddressLength);
    require(normalized.rfind("wss://", 0) == 0);
    require(normalizeRelayAddress(normalized) == normalized);
    const std::string host = relayHost(normalized);
    require(!host.empty() && host.size() <= kMaximumRelayHostLength && host.find('.') != std::string::npos);
    return 0;
}

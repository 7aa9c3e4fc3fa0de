// Feeds arbitrary server bytes to the relay socket's reading of the upgrade
// answer: the head's end is found within its limit or refused, and a whole
// head is accepted or refused with the upgrade's own error, never anything
// else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/relay_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::private_internet;
    const ulvox::ByteView received(data, size);
    try {
        const auto end = relayUpgradeHeadEnd(received);
        if (!end) return 0;
        ulvox::fuzz::require(*end <= received.size() && *end <= kRelayUpgradeHeadLimit);
        const std::string_view head(reinterpret_cast<const char*>(data), *end);
        checkRelayUpgradeAnswer(head, "dGhlIHNhbXBsZSBub25jZQ==");
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}

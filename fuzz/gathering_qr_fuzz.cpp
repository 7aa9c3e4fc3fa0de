// Feeds arbitrary text, as a scanned QR code or a typed code delivers it, to
// the reader of gathering codes.
//
// Input: the text. Only the protocol's own FormatError may come out. A code
// that is read is the exact text its writer makes, and reads again as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/inventory_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto code = ulvox::GatheringQr::parse(text);
        ulvox::fuzz::require(code.encode() == text);
        ulvox::fuzz::require(ulvox::InventoryIds::isValid(code.group()) && ulvox::InventoryIds::isValid(code.token()));
        ulvox::fuzz::require(code.discoveryId().size() == 64);
        const auto again = ulvox::GatheringQr::parse(code.encode());
        ulvox::fuzz::require(again.open() == code.open() && again.keys().same(code.keys()));
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}

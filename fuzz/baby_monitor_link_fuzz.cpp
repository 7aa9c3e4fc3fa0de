// Feeds arbitrary text, as a scanned QR code delivers it, to the reader of
// baby-monitor session links.
//
// Input: the text. Only the protocol's own FormatError may come out. A link
// that is read writes a link that reads back to the same monitor and
// session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::BabyMonitorQr;
    using ulvox::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const BabyMonitorQr link = BabyMonitorQr::parse(text);
        const BabyMonitorQr again = BabyMonitorQr::parse(link.encode());
        require(again.from() == link.from() && again.id() == link.id());
        require(link.encode().size() <= BabyMonitorQr::kMaxLinkLength * 3);
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}

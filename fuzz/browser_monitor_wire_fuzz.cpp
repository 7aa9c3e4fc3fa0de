// Feeds arbitrary bytes, as a browser's web request body delivers them, to
// the browser monitor's frame reader.
//
// Input: the request. Nothing may come out but none or a frame: decoding
// never raises. A frame that is read names a known kind the browser may
// send, a sequence number from 1, and a payload that is exactly the bytes
// between the header and the MAC.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::BrowserMonitorWire;
    using ulvox::fuzz::require;
    static const BrowserMonitorWire wire("AbCdEfGhIjKlMnOpQrStUv-_");
    const ulvox::ByteView request(data, size);
    const auto frame = wire.decode(request);
    if (!frame) return 0;
    require(size >= BrowserMonitorWire::kMinFrameBytes && size <= BrowserMonitorWire::kMaxFrameBytes);
    require(frame->sequence >= 1 && frame->sequence <= 4294967295);
    require(frame->payload.size() == size - BrowserMonitorWire::kMinFrameBytes);
    require(BrowserMonitorWire::allows(ulvox::BrowserMonitorDirection::toMonitor, frame->kind, frame->payload));
    return 0;
}

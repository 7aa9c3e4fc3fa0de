// Feeds arbitrary bytes to the classification of what a private internet
// parcel opened to. It refuses with its own format errors only, and takes
// nothing but an application frame.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvoxen_app/private_internet/private_internet_parcel_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::private_internet;
    const ulvox::ByteView input(data, size);
    std::optional<ParcelFrame> kind;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { kind = classifyParcelFrame(input); });
    if (!kind) return 0;
    ulvox::fuzz::require(ulvox::BinaryCodec::parse(input).type ==
                         static_cast<int>(ulvox::BinaryFrameType::applicationFrame));
    return 0;
}

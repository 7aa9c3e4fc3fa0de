// Feeds inputs to the area voice control reader as a neighbour's application
// frame would carry them: binary frames as they are, and JSON maps framed
// first, so that the seeds stay readable. Only the protocol's own errors may
// come out; a control it reads keeps the validity rules and writes back to
// the same control.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/area/area_voice_control.h"

namespace {

void areaVoiceControlFuzzCheck(ulvox::ByteView frame) {
    using ulvox::fuzz::require;
    const auto control = ulvox::AreaVoiceControl::decode(frame);
    if (!control) return;
    require(control->nonce().size() == 24 && control->postId().size() == 24);
    if (control->data()) require(!control->data()->empty() && control->data()->size() <= 6144);
    const auto again = ulvox::AreaVoiceControl::decode(control->encode());
    require(again.has_value() && again->sameContent(*control));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView bytes(data, size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        if (ulvox::BinaryCodec::isBinary(bytes)) {
            areaVoiceControlFuzzCheck(bytes);
            return;
        }
        const auto value = ulvox::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
        if (const auto* map = value.map()) {
            const auto frame = ulvox::BinaryCodec::frame(ulvox::BinaryFrameType::applicationFrame,
                                                         ulvox::BinaryCodec::encodeMap(*map));
            areaVoiceControlFuzzCheck(frame);
        }
    });
    return 0;
}

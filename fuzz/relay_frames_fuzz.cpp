// Feeds arbitrary text to the reader of the frames a relay sends. It never
// throws; a gift wrap it takes respects the content limit and reads back
// the same from its own written frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/private_internet/relay_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::private_internet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t kLimit = 27396;
    const auto frame = readRelayFrame(text, kLimit);
    if (!frame) return 0;
    if (const auto* wrap = std::get_if<RelayWrap>(&*frame)) {
        ulvox::fuzz::require(ulvox::utf16Length(wrap->event.content()) <= kLimit && wrap->event.isSigned());
        const auto again = readRelayFrame("[\"EVENT\",\"private\"," + wrap->event.toJsonText() + "]", kLimit);
        ulvox::fuzz::require(again && std::holds_alternative<RelayWrap>(*again) &&
                             std::get<RelayWrap>(*again).event == wrap->event);
    }
    if (const auto* auth = std::get_if<RelayAuthChallenge>(&*frame)) ulvox::fuzz::require(!auth->challenge.empty());
    return 0;
}

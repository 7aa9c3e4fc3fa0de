// Feeds the Opus packets a peer sends in live talkie audio to the codec
// binding's decoder, as the live playback decodes them one after another.
// Input: a run of packets, each a length byte (0 for a lost frame, 255 for a
// 1276-byte packet) and that many bytes. Only the binding's own errors may
// come out, and every decoded frame is exactly 320 samples.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_opus/binding/talkie_opus_codec.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    ulvox::fuzz::FuzzInput input(data, size);
    ulvox::TalkieOpusDecoder decoder(ULVOX_OPUS_LIBRARY);
    for (int frames = 0; !input.rest().empty() && frames < 64; ++frames) {
        const auto length = input.byte();
        const ulvox::Bytes packet = input.bytes(length == 255 ? 1276 : length);
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
            const auto samples = decoder.decode(length == 0 ? std::nullopt : std::optional<ulvox::ByteView>(packet));
            require(samples.size() == ulvox::kTalkieOpusFrameSamples);
        });
    }
    return 0;
}

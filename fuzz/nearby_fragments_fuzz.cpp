// Feeds arbitrary payloads to one Nearby session's fragment reassembler, as
// any device that reaches the endpoint can send them. It may refuse with the
// protocol's own errors; anything else is a fault, and so is a frame outside
// the format's bounds or a reassembler that keeps more than eight frames.
// A refusal ends the endpoint in the application, so a run stops there.
//
// Input: records, each a 2-byte length (taken modulo 24100) followed by that
// many bytes of one payload.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/nearby/nearby_fragments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::FuzzInput input(data, size);
    ulvox::NearbyFragmentAssembler assembler;
    std::uint64_t delivered = 0;
    while (!input.rest().empty()) {
        const std::size_t length = (static_cast<std::size_t>(input.byte()) << 8 | input.byte()) % 24100;
        const ulvox::Bytes payload = input.bytes(length);
        const bool refused = ulvox::fuzz::refusedWithOwnError([&] { assembler.receive(payload); });
        ulvox::fuzz::require(assembler.pendingFrames() <= ulvox::NearbyFragments::kWindow);
        ulvox::fuzz::require(assembler.storedBytes() <=
                             ulvox::NearbyFragments::kWindow * ulvox::NearbyFragments::kMaxCount *
                                 ulvox::NearbyFragments::kMaxPayload);
        if (refused) return 0;
        while (auto frame = assembler.takeNext()) {
            ulvox::fuzz::require(!frame->empty() && frame->size() <= ulvox::NearbyFragments::kMaxFrame);
            ++delivered;
            ulvox::fuzz::require(assembler.nextIncoming() == delivered);
        }
    }
    return 0;
}

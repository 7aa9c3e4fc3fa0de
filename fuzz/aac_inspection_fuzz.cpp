// Feeds arbitrary bytes, as a recorded, received or stored voice clip
// delivers them, to the AAC container inspection.
//
// Input: one mode byte (even: the local clip limits, odd: the Bitchat voice
// note limits), then the clip. Only FormatError may come out. A clip that
// passes has a rate of 16000 or 44100 Hz, a frame count within the budget
// of that rate, and the inspected bytes are the given ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/aac_container_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::AacInspectionLimits;
    if (size == 0) return 0;
    const auto& limits = data[0] % 2 == 0 ? AacInspectionLimits::localClip() : AacInspectionLimits::bitchatVoiceNote();
    const ulvox::ByteView clip(data + 1, size - 1);
    try {
        const auto inspection = ulvox::AacContainerInspection::inspect(clip, limits);
        ulvox::fuzz::require(inspection.sampleRate() == 16000 || inspection.sampleRate() == 44100);
        const auto budget = ulvox::AacRateBudget::forRate(limits, inspection.sampleRate());
        ulvox::fuzz::require(inspection.frameCount() >= 1 && inspection.frameCount() <= budget.frameLimit);
        ulvox::fuzz::require(inspection.duration().count() >= 1);
        ulvox::fuzz::require(std::equal(inspection.content().begin(), inspection.content().end(), clip.begin(),
                                        clip.end()));
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}

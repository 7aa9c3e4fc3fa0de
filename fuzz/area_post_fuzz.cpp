// Feeds arbitrary JSON texts to the area post reader, as a neighbour's
// signed public body would carry them. Only the protocol's own errors may
// come out; an accepted post keeps the rules the reader promises (text
// bounds, reach, alert-only locations, a voice descriptor only on reach-1
// plain posts), and a descriptor it read writes back to what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/area/area_post.h"

namespace {

void areaPostFuzzCheck(const ulvox::ValueMap& body) {
    using ulvox::fuzz::require;
    const ulvox::ProtocolTime at{};
    const auto post = ulvox::AreaPost::parse(body, at, at);
    require(post.text.size() <= ulvox::AreaPost::kMaximumTextBytes);
    require(!post.sos || post.alert);
    require(!post.alert || post.reach == ulvox::AreaReach::zone);
    require(!post.location || post.alert);
    require(!post.aid || (!post.alert && !post.update && !post.location));
    require(post.voiceFastReach >= 0 && post.voiceFastReach <= 7);
    if (post.voice) {
        require(post.reach == ulvox::AreaReach::close && !post.alert);
        require(post.voice->blockCount() <= ulvox::AreaVoiceDescriptor::kMaximumBlocks);
        require(ulvox::AreaVoiceDescriptor::tryParse(post.voice->toJson()) == post.voice);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto value = ulvox::parseJson(text);
        if (const auto* body = value.map()) areaPostFuzzCheck(*body);
    });
    return 0;
}

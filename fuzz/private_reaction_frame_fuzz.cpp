// Feeds arbitrary bytes to the reader of a reaction frame, as a contact's
// device sends one over its session or the mesh: a binary application frame
// whose map names "reaction" and carries the wire list. Only the codec's own
// errors may come out; a reaction that reads writes back to a frame that
// reads as the same reaction.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/groups/private_reaction.h"

namespace {

std::optional<ulvox::PrivateReaction> readReactionFrame(ulvox::ByteView bytes) {
    const ulvox::ParsedFrame frame = ulvox::BinaryCodec::parse(bytes);
    if (frame.type != static_cast<int>(ulvox::BinaryFrameType::applicationFrame)) return std::nullopt;
    return ulvox::PrivateReaction::readFrameMap(ulvox::BinaryCodec::decodeMap(frame.payload, true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<ulvox::PrivateReaction> reaction;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { reaction = readReactionFrame(ulvox::ByteView(data, size)); });
    if (!reaction) return 0;
    ulvox::fuzz::require(reaction->revision >= 1 && reaction->revision <= ulvox::PrivateReaction::kMaxRevision);
    ulvox::fuzz::require(!reaction->message.empty());
    ulvox::fuzz::require(readReactionFrame(reaction->encodeFrame()) == reaction);
    return 0;
}

// Feeds arbitrary bytes, as an opened "ack" parcel gives them, to the reader
// of group media acknowledgements.
//
// Input: the plaintext. Only the protocol's own errors may come out. An
// acknowledgement that reads writes back three bytes that read as the same
// state.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_media_ack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::GroupMediaAck;
    std::optional<GroupMediaAck> ack;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { ack.emplace(GroupMediaAck::decode(ulvox::ByteView(data, size))); });
    if (!ack) return 0;
    ulvox::fuzz::require(size <= GroupMediaAck::kMaxBytes);
    const ulvox::Bytes encoded = ack->encode();
    ulvox::fuzz::require(encoded.size() == 3);
    ulvox::fuzz::require(GroupMediaAck::decode(encoded).state() == ack->state());
    return 0;
}

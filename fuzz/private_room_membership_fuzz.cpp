// Feeds arbitrary bytes to the membership reader of a fixed invitation, as
// a join request or a certificate (the first byte picks). What it takes
// belongs to that invitation, is of the asked kind and keeps its bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_private_rooms.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::rooms::PrivateRoomMembership;
    if (size == 0) return 0;
    const auto& room = ulvox::fuzz::fuzzPrivateRoom();
    const bool certified = (data[0] & 1) != 0;
    const ulvox::ByteView bytes(data + 1, size - 1);
    std::optional<PrivateRoomMembership> membership;
    ulvox::fuzz::refuseOnlyWithOwnErrors(
        [&] { membership = PrivateRoomMembership::open(room.first, bytes, certified); });
    if (!membership) return 0;
    ulvox::fuzz::require(membership->certified() == certified && membership->belongsTo(room.first) &&
                         !membership->belongsTo(room.second));
    ulvox::fuzz::require(ulvox::sameBytes(membership->bytes(), bytes));
    return 0;
}

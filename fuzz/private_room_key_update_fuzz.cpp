// Feeds arbitrary bytes to the key update reader and opens what it takes
// as the fixed room's member. An opened update names the next revision
// and renews the member's own keys.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_private_rooms.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::rooms;
    const auto& room = ulvox::fuzz::fuzzPrivateRoom();
    const ulvox::ByteView bytes(data, size);
    std::optional<PrivateRoomKeyUpdate> update;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { update = PrivateRoomKeyUpdate::parse(bytes); });
    if (!update) return 0;
    ulvox::fuzz::require(ulvox::sameBytes(update->bytes(), bytes) && bytes.size() <= kMaxKeyUpdateBytes);
    std::optional<PrivateRoomKeyUpdate::Opened> opened;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { opened = update->open(room.first, room.member, room.certificate); });
    if (!opened) return 0;
    ulvox::fuzz::require(room.first.isPreviousRevisionOf(opened->invitation) &&
                         ulvox::sameBytes(opened->membership.signingKey(), room.certificate.signingKey()));
    return 0;
}

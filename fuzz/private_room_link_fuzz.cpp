// Feeds arbitrary text to the private room link reader. What it takes must
// be no longer than the longest link, write back to exactly the same text
// and open again to the same invitation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/rooms/private_room_invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::rooms::PrivateRoomInvitation;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<PrivateRoomInvitation> invitation;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { invitation = PrivateRoomInvitation::open(text); });
    if (!invitation) return 0;
    ulvox::fuzz::require(text.size() <= PrivateRoomInvitation::maxLinkLength() && invitation->link() == text);
    ulvox::fuzz::require(PrivateRoomInvitation::open(invitation->link()) == *invitation);
    return 0;
}

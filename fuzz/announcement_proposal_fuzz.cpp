// Feeds arbitrary text, as the owner opens it from an organizer's sealed
// proposal, to the reader of announcement proposals. Only the protocol's
// own errors may come out; a withdrawal names a reference, and a published
// announcement is exactly the Base64 of its wire bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/groups/group_announcements.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto proposal = ulvox::readAnnouncementProposal(text);
        if (const auto* reference = std::get_if<std::string>(&proposal)) {
            require(ulvox::GatheringAnnouncement::isReference(*reference) && text == "withdraw:" + *reference);
            return;
        }
        const auto& announcement = std::get<ulvox::GatheringAnnouncement>(proposal);
        require(ulvox::base64Encode(announcement.encoded()) == text);
    });
    return 0;
}

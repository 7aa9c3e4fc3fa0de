// Feeds arbitrary bytes, as an admitting device's session delivers them, to
// the reader of gathering grants. Only the protocol's own errors may come
// out; a grant that reads writes out again as a grant with the same fields.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_transport/groups/group_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto grant = ulvox::GatheringGrant::decode(ulvox::ByteView(data, size));
        const auto again = ulvox::GatheringGrant::decode(grant.encode());
        require(again.manifest == grant.manifest && again.signature == grant.signature &&
                again.routeKey == grant.routeKey && again.announcementGrant == grant.announcementGrant);
    });
    return 0;
}

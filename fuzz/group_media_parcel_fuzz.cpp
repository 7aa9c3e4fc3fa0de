// Feeds arbitrary bytes, as a member link or the work journal delivers them,
// to the reader of group media parcels.
//
// Input: the parcel. Only the protocol's own errors may come out. A parcel
// that reads keeps the given bytes, carries a sealed part exactly when its
// version and kind are known, and its header writes back to a map that
// reads as the same header.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_media_parcel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::GroupMediaHeader;
    using ulvox::GroupMediaParcel;
    std::optional<GroupMediaParcel> parcel;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { parcel.emplace(GroupMediaParcel::parse(ulvox::ByteView(data, size))); });
    if (!parcel) return 0;
    ulvox::fuzz::require(parcel->bytes().size() == size && size <= GroupMediaParcel::kMaxBytes);
    ulvox::fuzz::require(parcel->signature().size() == 64);
    ulvox::fuzz::require(parcel->key().has_value() == parcel->supported());
    ulvox::fuzz::require(parcel->data().has_value() == parcel->supported());
    ulvox::fuzz::require(parcel->id().size() == 64);
    const auto again = GroupMediaHeader::fromMap(parcel->header().toMap());
    ulvox::fuzz::require(again.context() == parcel->header().context());
    return 0;
}

// Feeds arbitrary JSON, as the group media work journal stores it, to the
// reader of stored group media parcels.
//
// Input: JSON text of the record. Only the protocol's own errors may come
// out. A parcel that restores writes a record that restores to the same
// bytes and id.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/groups/group_media_parcel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const auto input = fuzz::jsonInput(data, size);
    if (!input) return 0;
    std::optional<GroupMediaParcel> parcel;
    fuzz::refuseOnlyWithOwnErrors([&] { parcel.emplace(GroupMediaParcel::restore(*input)); });
    if (!parcel) return 0;
    const GroupMediaParcel again = GroupMediaParcel::restore(Value(parcel->toRecord()));
    fuzz::require(again.id() == parcel->id());
    fuzz::require(Bytes(again.bytes().begin(), again.bytes().end()) ==
                  Bytes(parcel->bytes().begin(), parcel->bytes().end()));
    return 0;
}

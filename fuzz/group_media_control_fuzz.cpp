// Feeds arbitrary payloads to the check of the control list that group
// media queries, completion notices and stops carry.
//
// Input: the opened payload's bytes. Only the protocol's own errors may
// come out, and whatever passes decodes to a list beginning with 1.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/groups/group_media_inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const ByteView payload(data, size);
    bool accepted = false;
    fuzz::refuseOnlyWithOwnErrors([&] {
        group_media_control::check(payload);
        accepted = true;
    });
    if (!accepted) return 0;
    const Value decoded = CanonicalCbor::decode(payload);
    fuzz::require(decoded.list() != nullptr && !decoded.list()->empty() &&
                  (*decoded.list())[0] == Value(std::int64_t{1}));
    return 0;
}

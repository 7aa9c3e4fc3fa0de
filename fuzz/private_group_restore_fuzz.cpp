// Feeds arbitrary JSON to the reader of a stored private group record.
//
// Input: JSON text of the stored form. Only the reader's own errors may come
// out, and a record that reads writes back to a form that reads as the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/groups/private_group.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const auto input = fuzz::jsonInput(data, size);
    if (!input || !input->isMap()) return 0;
    fuzz::refuseOnlyWithOwnErrors([&] {
        const PrivateGroup group = PrivateGroup::restore(*input->map());
        const ValueMap stored = group.toJson();
        const PrivateGroup again = PrivateGroup::restore(parseJson(toJsonText(Value(stored))).asMap());
        fuzz::require(again.toJson() == stored);
    });
    return 0;
}

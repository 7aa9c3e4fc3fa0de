// Feeds arbitrary JSON to the reader of a group attachment descriptor.
//
// Input: JSON text of the descriptor. Only the protocol's own errors may
// come out, and a descriptor that reads writes the same JSON text again.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_protocol/groups/group_attachment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const auto input = fuzz::jsonInput(data, size);
    if (!input || !input->isMap()) return 0;
    fuzz::refuseOnlyWithOwnErrors([&] {
        const GroupAttachment descriptor = GroupAttachment::fromJson(*input->map());
        const std::string text = toJsonText(Value(descriptor.toJson()));
        fuzz::require(toJsonText(Value(GroupAttachment::fromJson(parseJson(text).asMap()).toJson())) == text);
    });
    return 0;
}

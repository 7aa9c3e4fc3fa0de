// Feeds arbitrary bytes to the decoder of a group attachment block.
//
// Input: the block's wire bytes. Only the decoder's format errors may come
// out, and a block that decodes encodes to exactly the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/groups/group_attachment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    try {
        const GroupAttachmentBlock block = GroupAttachmentBlock::decode(ByteView(data, size));
        fuzz::require(block.encode() == Bytes(data, data + size));
        fuzz::require(static_cast<std::int64_t>(block.bytes().size()) <= GroupAttachmentBlock::kBlockBytes);
    } catch (const FormatError&) {
    }
    return 0;
}

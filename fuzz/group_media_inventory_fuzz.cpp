// Feeds arbitrary inventory payloads to the author's reading of them, for
// a file and for a push-to-talk voice clip.
//
// Input: one mode byte (bit 0: the attachment is a voice clip of 31 Opus
// packets, else a file of 13000 bytes), then the payload's bytes. Only the
// protocol's own errors may come out; what reads holds the attachment's
// size and hash, names missing packets only for a voice clip with missing
// chunks and only below its packet count, and writes back to a payload
// that reads the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_inventory.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"

namespace {

const ulvox::GroupAttachment& groupMediaInventoryFuzzAttachment(bool voice) {
    static const ulvox::Bytes digest(32, 0x5a);
    static const ulvox::GroupAttachment file(std::string(64, 'f'), std::string("image/png"), "photo.png", false, 13000);
    static const ulvox::GroupAttachment clip(
        ulvox::hexEncode(digest), std::string("audio/ogg"), "talkie.opus", true, 4000,
        ulvox::TalkieOpusOffer("OwnSmallOwnSmallOwnSmall", digest, 4000, 31, 31 * 320 - 104, 312));
    return voice ? clip : file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    if (size == 0) return 0;
    const GroupAttachment& attachment = groupMediaInventoryFuzzAttachment((data[0] & 1) != 0);
    std::optional<GroupMediaInventory> read;
    fuzz::refuseOnlyWithOwnErrors([&] { read.emplace(GroupMediaInventory::decode(ByteView(data + 1, size - 1), attachment)); });
    if (!read) return 0;
    fuzz::require(read->inventory.fileSize() == attachment.fileSize() &&
                  read->inventory.fileHash() == attachment.fileHash());
    if (read->missingPackets) {
        fuzz::require(attachment.talkieOpus() && !read->inventory.complete() && !read->missingPackets->empty());
        fuzz::require(*read->missingPackets->rbegin() < attachment.talkieOpus()->packetCount() &&
                      *read->missingPackets->begin() >= 0);
    } else {
        fuzz::require(!attachment.talkieOpus() || read->inventory.complete());
    }
    // The bitmap alone writes back to what reads the same for a file.
    if (!attachment.talkieOpus()) {
        const Bytes again = GroupMediaInventory::encode(read->inventory, std::nullopt);
        fuzz::require(GroupMediaInventory::decode(again, attachment).inventory == read->inventory);
    }
    return 0;
}

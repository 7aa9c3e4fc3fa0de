/*
 * Encodes and decodes the control list and the inventory a recipient reports for an attachment.
 * GroupMediaInventory::decode reads the chunk bitmap against the hash and size of the descriptor
 * it is given, then, for a voice clip with chunks missing, the Opus command, which must name the
 * same offer. The missing ranges end up as a set of packet indexes.
 */
#include "ulvox_protocol/groups/group_media_inventory.h"

#include <utility>
#include <variant>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"

namespace ulvox {

namespace group_media_control {

Bytes encode() { return CanonicalCbor::encode(Value(ValueList{Value(std::int64_t{1})})); }

void check(ByteView payload) {
    const Value decoded = CanonicalCbor::decode(payload);
    const auto* list = decoded.list();
    if (list == nullptr || list->empty() || (*list)[0] != Value(std::int64_t{1})) {
        throw FormatError("Invalid group control");
    }
}

}  // namespace group_media_control

Bytes GroupMediaInventory::encode(const FileChunkInventory& inventory, const std::optional<Bytes>& opusCommand) {
    ValueList items{Value(std::int64_t{1}), Value(inventory.encode())};
    if (opusCommand) items.emplace_back(*opusCommand);
    return CanonicalCbor::encode(Value(std::move(items)));
}

GroupMediaInventory GroupMediaInventory::decode(ByteView payload, const GroupAttachment& attachment) {
    const Value decoded = CanonicalCbor::decode(payload);
    const auto* items = decoded.list();
    if (items == nullptr || items->size() < 2 || (*items)[0] != Value(std::int64_t{1}) ||
        (*items)[1].bytes() == nullptr) {
        throw FormatError("Invalid group inventory");
    }
    GroupMediaInventory result{
        FileChunkInventory::decode(attachment.fileHash(), *(*items)[1].bytes(), attachment.fileSize()), std::nullopt};
    const auto& offer = attachment.talkieOpus();
    // missingPackets stays unset for an attachment without an offer or with all chunks held, and a
    // third element is then not looked at.
    if (!offer || result.inventory.complete()) return result;
    if (items->size() < 3 || (*items)[2].bytes() == nullptr) throw FormatError("Missing group Opus inventory");
    const TalkieOpusCommand command = TalkieOpusTransfer::decode(*(*items)[2].bytes());
    const auto* missing = std::get_if<TalkieOpusMissing>(&command);
    // Only the last range is held against the packet count, which relies on ranges() being in
    // ascending order. With 10 packets, a last range of first 8 and count 2 ends at 10 and passes;
    // count 3 gives 11 and is refused.
    if (missing == nullptr || !missing->sameFile(*offer) || missing->ranges().empty() ||
        missing->ranges().back().first + missing->ranges().back().count > offer->packetCount()) {
        throw FormatError("Unbound group Opus inventory");
    }
    std::set<std::int64_t> indexes;
    // The end is exclusive: first 4 and count 3 yield 4, 5 and 6.
    for (const auto& range : missing->ranges()) {
        for (std::int64_t index = range.first; index < range.first + range.count; ++index) indexes.insert(index);
    }
    result.missingPackets = std::move(indexes);
    return result;
}

}  // namespace ulvox

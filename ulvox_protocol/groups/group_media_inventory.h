// The two small payloads of group media parcels that a member's device
// reads from the wire besides blocks and acknowledgements: the control
// list [1, ...] of queries, completion notices and stops, and the
// inventory [1, chunk bitmap, Opus missing command?] with which a
// recipient tells the author what it holds of an attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"

namespace ulvox {

class GroupAttachment;

namespace group_media_control {
// The encoding of [1], which this device always writes.
Bytes encode();
// FormatError "Invalid group control" unless the payload is a canonical
// list whose first element is the integer 1; further elements are ignored.
// Bytes that are not canonical CBOR fail in the decoder.
void check(ByteView payload);
}  // namespace group_media_control

struct GroupMediaInventory {
    FileChunkInventory inventory;
    // The Opus packet indexes still missing, for a voice clip with missing
    // chunks only.
    std::optional<std::set<std::int64_t>> missingPackets;

    // [1, the bitmap, and the Opus command when there is one].
    static Bytes encode(const FileChunkInventory& inventory, const std::optional<Bytes>& opusCommand);
    // Reads the payload for the attachment, in 6144-byte chunks: FormatError
    // "Invalid group inventory" for anything but a list of at least two
    // whose first is 1 and second a byte string; the chunk inventory's own
    // errors; for a voice clip with missing chunks "Missing group Opus
    // inventory" without a third byte string, the Opus command's errors,
    // and "Unbound group Opus inventory" unless it names missing packets of
    // this very clip within its packet count.
    static GroupMediaInventory decode(ByteView payload, const GroupAttachment& attachment);
};

}  // namespace ulvox

/*
 * Converts lists of identifiers to and from one base64 text. The layout rests on kIdBytes being a
 * multiple of three: 18 bytes give exactly 24 characters without padding, so each identifier keeps
 * its own stretch of the packed text and unpack can cut the decoded bytes at fixed steps.
 */
#include "ulvox_protocol/inventory_ids.h"

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

static_assert(InventoryIds::kIdLength == kTokenLength && InventoryIds::kIdBytes == kTokenBytes);
// 24 identifiers of 18 bytes are 432 bytes, which fill 432 / 3 * 4 = 576 characters.
static_assert(InventoryIds::kMaxPackedLength == InventoryIds::kMaxIds * InventoryIds::kIdBytes / 3 * 4);

bool InventoryIds::isValid(std::string_view text) { return isToken(text); }

std::string InventoryIds::pack(std::span<const std::string> ids) {
    if (ids.size() > kMaxIds) throw FormatError("Inventory limit exceeded");
    Bytes buffer;
    buffer.reserve(ids.size() * kIdBytes);
    for (const auto& id : ids) {
        if (!isValid(id)) throw FormatError("Invalid inventory ID");
        // The decoder reads the URL-safe alphabet as well.
        const Bytes bytes = base64Decode(id);
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
    return base64Encode(buffer);
}

std::vector<std::string> InventoryIds::unpack(const Value& packed) {
    const std::string* text = packed.text();
    // The length is limited before decoding, so an oversized text costs no decoding work.
    if (text == nullptr || text->size() > kMaxPackedLength) throw FormatError("Invalid packed inventory");
    const Bytes bytes = base64Decode(*text);
    // Only the one standard spelling is accepted, so no two texts name the
    // same inventory.
    if (bytes.size() % kIdBytes != 0 || base64Encode(bytes) != *text) {
        throw FormatError("Invalid packed inventory length");
    }
    std::vector<std::string> ids;
    ids.reserve(bytes.size() / kIdBytes);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kIdBytes) {
        // Goes back to the URL-safe alphabet that identifiers use; order and duplicates stay as
        // packed.
        ids.push_back(base64UrlEncode(ByteView(bytes).subspan(offset, kIdBytes)));
    }
    return ids;
}

std::string MeshPairing::newSessionId() { return base64UrlEncode(crypto::randomBytes(kSessionIdBytes)); }

}  // namespace ulvox

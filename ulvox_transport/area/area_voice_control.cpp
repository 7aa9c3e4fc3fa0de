/*
 * Builds and validates area voice controls and converts them to and from frames. The rules for
 * each action live in the constructor, and offer, request and decode all end in it, so a received
 * control meets the same tests as a local one. Before that, decode adds the tests that need the
 * wire text, such as length limits and canonical base64. The currency check stays on this device:
 * encode leaves it out.
 */
#include "ulvox_transport/area/area_voice_control.h"

#include <array>
#include <utility>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

namespace {

constexpr std::array<AreaVoiceAction, 4> kAreaVoiceActions{AreaVoiceAction::query, AreaVoiceAction::offer,
                                                            AreaVoiceAction::request, AreaVoiceAction::block};

bool areaVoiceControlNeedsInventory(AreaVoiceAction action) {
    return action == AreaVoiceAction::offer || action == AreaVoiceAction::request;
}

}  // namespace

// Block breaks out to the last return, which also answers for a value outside the enumerators, so
// each path returns a string.
std::string AreaVoiceControl::kindOf(AreaVoiceAction action) {
    switch (action) {
        case AreaVoiceAction::query:
            return std::string(kKindPrefix) + "query";
        case AreaVoiceAction::offer:
            return std::string(kKindPrefix) + "offer";
        case AreaVoiceAction::request:
            return std::string(kKindPrefix) + "request";
        case AreaVoiceAction::block:
            break;
    }
    return std::string(kKindPrefix) + "block";
}

// The checks read the members, because the parameters have already been moved from when the body
// runs.
AreaVoiceControl::AreaVoiceControl(AreaVoiceAction action, std::string nonce, std::string postId,
                                   std::optional<FileChunkInventory> inventory, std::optional<std::int64_t> offset,
                                   std::optional<Bytes> data, std::function<bool()> current)
    : m_action(action),
      m_nonce(std::move(nonce)),
      m_postId(std::move(postId)),
      m_inventory(std::move(inventory)),
      m_offset(offset),
      m_data(std::move(data)),
      m_current(std::move(current)) {
    // Packing is done for its check alone: it throws on an invalid id, and the packed result is
    // dropped.
    const std::array<std::string, 2> ids{m_nonce, m_postId};
    InventoryIds::pack(ids);
    if (areaVoiceControlNeedsInventory(m_action)) {
        if (!m_inventory || m_inventory->fileSize() < 1 ||
            m_inventory->fileSize() > AreaVoiceDescriptor::kMaximumFileSize ||
            m_inventory->blockBytes() != AreaVoiceDescriptor::kBlockSize) {
            throw FormatError(kInvalidInventory);
        }
    }
    // In a request the offsets marked as held are the blocks being asked for. Counting stops at 9,
    // one past the window, which is enough to refuse, so a bitmap with 43 marks is not walked to
    // its end. A request for no block is refused too.
    if (m_action == AreaVoiceAction::request) {
        std::int64_t requested = 0;
        for (const auto heldOffset : m_inventory->heldOffsets()) {
            (void)heldOffset;
            if (++requested > kMaximumRequested) break;
        }
        if (requested < 1 || requested > kMaximumRequested) throw FormatError(kWindowExceeded);
    }
    // Offsets are multiples of 6144 below 262144: 6144 passes, 6145 does not, and the highest is
    // 258048. The clip's real size is not known here, so fitting the clip is left to
    // AreaVoiceDescriptor::matchesBlock.
    if (m_action == AreaVoiceAction::block) {
        if (!m_offset || *m_offset < 0 || *m_offset >= AreaVoiceDescriptor::kMaximumFileSize ||
            *m_offset % AreaVoiceDescriptor::kBlockSize != 0 || !m_data || m_data->empty() ||
            m_data->size() > static_cast<std::size_t>(AreaVoiceDescriptor::kBlockSize)) {
            throw FormatError(kInvalidBlock);
        }
    }
}

AreaVoiceControl AreaVoiceControl::offer(std::string nonce, std::string postId, FileChunkInventory inventory) {
    return AreaVoiceControl(AreaVoiceAction::offer, std::move(nonce), std::move(postId), std::move(inventory));
}

AreaVoiceControl AreaVoiceControl::request(std::string nonce, std::string postId, FileChunkInventory inventory) {
    return AreaVoiceControl(AreaVoiceAction::request, std::move(nonce), std::move(postId), std::move(inventory));
}

// The earlier check is asked first and the new one only if it holds, so binding repeatedly adds
// conditions and removes none. An empty check counts as holding. The lambda owns copies of both,
// so it does not depend on this object's lifetime.
AreaVoiceControl AreaVoiceControl::boundTo(std::function<bool()> check) const {
    AreaVoiceControl bound = *this;
    bound.m_current = [own = m_current, check = std::move(check)] {
        if (own && !own()) return false;
        return !check || check();
    };
    return bound;
}

// Compared member by member because two std::function objects have no equality operator.
bool AreaVoiceControl::sameContent(const AreaVoiceControl& other) const {
    return m_action == other.m_action && m_nonce == other.m_nonce && m_postId == other.m_postId &&
           m_inventory == other.m_inventory && m_offset == other.m_offset && m_data == other.m_data;
}

// Absent parts get no key at all, so a query made without them is just version, kind and
// packedIds.
Bytes AreaVoiceControl::encode() const {
    const std::array<std::string, 2> ids{m_nonce, m_postId};
    ValueMap map;
    map.append("version", kVersion);
    map.append("kind", kindOf(m_action));
    map.append("packedIds", InventoryIds::pack(ids));
    if (m_inventory) {
        map.append("fileSize", m_inventory->fileSize());
        map.append("fileHash", m_inventory->fileHash());
        map.append("receivedChunks", base64Encode(m_inventory->encode()));
    }
    if (m_offset) map.append("offset", *m_offset);
    if (m_data) map.append("data", base64Encode(*m_data));
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

// A wrong frame type, kind or version gives none, so the caller can read the frame as something
// else. After those tests the frame claims to be an area voice control, and a malformed field
// throws.
std::optional<AreaVoiceControl> AreaVoiceControl::decode(ByteView frame) {
    const auto parsed = BinaryCodec::parse(frame);
    if (parsed.type != static_cast<int>(BinaryFrameType::applicationFrame)) return std::nullopt;
    const auto map = BinaryCodec::decodeMap(parsed.payload);
    const auto* kind = map.get("kind").text();
    if (kind == nullptr) return std::nullopt;
    std::optional<AreaVoiceAction> action;
    for (const auto candidate : kAreaVoiceActions) {
        if (*kind == kindOf(candidate)) action = candidate;
    }
    if (!action || map.get("version") != Value(kVersion)) return std::nullopt;

    const auto& packed = map.get("packedIds");
    const auto* packedText = packed.text();
    if (packedText == nullptr || packedText->size() != kPackedIdsLength) throw FormatError(kInvalidReferences);
    auto ids = InventoryIds::unpack(packed);
    // The count is tested because both ids are indexed below: the nonce first, then the post id,
    // in the order encode packs them.
    if (ids.size() != 2) throw FormatError(kInvalidReferences);

    if (*action == AreaVoiceAction::query) return AreaVoiceControl(*action, std::move(ids[0]), std::move(ids[1]));
    if (*action == AreaVoiceAction::block) {
        const auto* offset = map.get("offset").integer();
        const auto* data = map.get("data").text();
        // The limit of 8192 characters is the base64 length of one full block, 6144 / 3 * 4, and
        // it is applied before decoding.
        if (offset == nullptr || data == nullptr || data->size() > kMaximumDataLength) throw FormatError(kInvalidData);
        auto bytes = base64Decode(*data);
        // Encoding the bytes again must give the same text, so each block has a single accepted
        // spelling.
        if (base64Encode(bytes) != *data) throw FormatError(kNoncanonicalData);
        return AreaVoiceControl(*action, std::move(ids[0]), std::move(ids[1]), std::nullopt, *offset,
                                std::move(bytes));
    }
    const auto* fileSize = map.get("fileSize").integer();
    const auto* fileHash = map.get("fileHash").text();
    const auto* chunks = map.get("receivedChunks").text();
    // At one bit per block, 43 blocks need 6 bytes, which is 8 base64 characters, the longest
    // bitmap text allowed.
    if (fileSize == nullptr || *fileSize < 1 || *fileSize > AreaVoiceDescriptor::kMaximumFileSize ||
        fileHash == nullptr || chunks == nullptr || chunks->size() > kMaximumBitmapLength) {
        throw FormatError(kInvalidBitmap);
    }
    const auto bitmap = base64Decode(*chunks);
    if (base64Encode(bitmap) != *chunks) throw FormatError(kNoncanonicalBitmap);
    InventoryDecodeOptions options;
    // The constructor refuses an inventory with another block size, so it is set before decoding.
    options.blockBytes = AreaVoiceDescriptor::kBlockSize;
    auto inventory = FileChunkInventory::decode(*fileHash, bitmap, *fileSize, options);
    // The constructor now applies the window of one to eight blocks if this is a request.
    return AreaVoiceControl(*action, std::move(ids[0]), std::move(ids[1]), std::move(inventory));
}

}  // namespace ulvox

/*
 * Describes a clip by its size and SHA-256 digests and checks received bytes against them. A
 * descriptor is made from the clip itself or from the value in a post, and in both cases keeps its
 * digests as hex text. In JSON the block digests travel as one base64 text of their raw bytes,
 * which toJson writes and tryParse cuts up again.
 */
#include "ulvox_transport/area/area_voice_descriptor.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox {

namespace {

// Rounds up, so a partial last block counts: 6144 bytes give 1 block, 6145 give 2, and 262144 give
// 43.
std::int64_t voiceDescriptorBlocksFor(std::int64_t fileSize) {
    return (fileSize + AreaVoiceDescriptor::kBlockSize - 1) / AreaVoiceDescriptor::kBlockSize;
}

// Upper case is refused because digests are later compared as text with hexEncode's lower-case
// output.
bool voiceDescriptorLowerHex(const std::string& text) {
    return text.size() == 2 * AreaVoiceDescriptor::kDigestBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

AreaVoiceDescriptor::AreaVoiceDescriptor(std::int64_t fileSize, std::string fileHash,
                                         std::vector<std::string> voiceBlocks)
    : m_fileSize(fileSize), m_fileHash(std::move(fileHash)), m_voiceBlocks(std::move(voiceBlocks)) {}

AreaVoiceDescriptor AreaVoiceDescriptor::fromClip(ByteView clip) {
    const auto size = static_cast<std::int64_t>(clip.size());
    std::vector<std::string> blocks;
    for (std::int64_t offset = 0; offset < size; offset += kBlockSize) {
        // The last block may be shorter: a clip of 10000 bytes is hashed as 6144 and 3856 bytes.
        // An empty clip gives no blocks.
        const auto length = std::min(kBlockSize, size - offset);
        const auto block = clip.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
        blocks.push_back(hexEncode(crypto::sha256(block)));
    }
    return AreaVoiceDescriptor(size, hexEncode(crypto::sha256(clip)), std::move(blocks));
}

std::optional<AreaVoiceDescriptor> AreaVoiceDescriptor::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr || map->get("version") != Value(kVersion)) return std::nullopt;
    const auto* fileSize = map->get("fileSize").integer();
    if (fileSize == nullptr || *fileSize < 1 || *fileSize > kMaximumFileSize) return std::nullopt;
    const auto* fileHash = map->get("fileHash").text();
    if (fileHash == nullptr || !voiceDescriptorLowerHex(*fileHash)) return std::nullopt;
    const auto* blocksText = map->get("voiceBlocks").text();
    if (blocksText == nullptr) return std::nullopt;
    const auto blocks = voiceDescriptorBlocksFor(*fileSize);
    // For 10000 bytes there are 2 blocks, so 64 raw bytes, and the padded base64 must have 4 *
    // ((64 + 2) / 3) = 88 characters.
    const auto length = static_cast<std::size_t>(blocks) * kDigestBytes;
    // The length is checked before decoding, so nothing large is decoded.
    if (blocksText->size() != 4 * ((length + 2) / 3)) return std::nullopt;
    const auto raw = decodeCanonicalBase64(*blocksText);
    // The text length alone does not settle the byte count: 88 characters can hold 64, 65 or 66
    // bytes, depending on the padding.
    if (!raw || raw->size() != length) return std::nullopt;
    std::vector<std::string> digests;
    digests.reserve(static_cast<std::size_t>(blocks));
    for (std::size_t at = 0; at < length; at += kDigestBytes) {
        digests.push_back(hexEncode(ByteView(*raw).subspan(at, kDigestBytes)));
    }
    return AreaVoiceDescriptor(*fileSize, *fileHash, std::move(digests));
}

// Digests are joined in block order without separators; tryParse relies on each taking exactly 32
// bytes.
Value AreaVoiceDescriptor::toJson() const {
    Bytes raw;
    raw.reserve(m_voiceBlocks.size() * kDigestBytes);
    for (const auto& digest : m_voiceBlocks) {
        const auto bytes = hexDecode(digest);
        if (bytes) raw.insert(raw.end(), bytes->begin(), bytes->end());
    }
    return ValueMap{{"version", kVersion}, {"fileSize", m_fileSize}, {"fileHash", m_fileHash},
                    {"voiceBlocks", base64Encode(raw)}};
}

bool AreaVoiceDescriptor::matchesFile(ByteView bytes) const {
    // The size is compared first, so bytes of the wrong length are not hashed.
    return static_cast<std::int64_t>(bytes.size()) == m_fileSize && hexEncode(crypto::sha256(bytes)) == m_fileHash;
}

bool AreaVoiceDescriptor::matchesBlock(std::int64_t offset, ByteView bytes) const {
    if (offset < 0 || offset >= m_fileSize || offset % kBlockSize != 0) return false;
    const auto index = offset / kBlockSize;
    // The length must match exactly: in a clip of 10000 bytes, the block at offset 6144 must have
    // 3856 bytes. The offset tests above keep the index within the digest list.
    if (static_cast<std::int64_t>(bytes.size()) != blockLength(index)) return false;
    return hexEncode(crypto::sha256(bytes)) == m_voiceBlocks[static_cast<std::size_t>(index)];
}

std::int64_t AreaVoiceDescriptor::blockLength(std::int64_t index) const {
    if (index < 0 || index >= blockCount()) return 0;
    // Earlier blocks get the full 6144; the last gets what remains, such as 10000 - 6144 = 3856.
    return std::min(kBlockSize, m_fileSize - kBlockSize * index);
}

}  // namespace ulvox

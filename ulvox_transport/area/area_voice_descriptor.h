// AreaVoiceDescriptor: what a public voice post says about its clip. The clip
// itself never rides in the post; devices fetch it block by block from their
// neighbours, so the descriptor is both the wire object under "areaVoice" and
// the integrity reference every block and the assembled clip are checked
// against: the clip's size, its SHA-256 and the SHA-256 of each 6144-byte
// block.
//
// The reader accepts only the canonical JSON form: version 1, a size of 1 to
// 262144 bytes (so at most 43 blocks), a lower-case hex file digest and the
// block digests as canonical padded base64 of exactly the expected length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The four controls that move a clip between neighbours, in wire order.
enum class AreaVoiceAction : std::uint8_t { query, offer, request, block };

class AreaVoiceDescriptor {
public:
    static constexpr std::int64_t kBlockSize = 6144;
    static constexpr std::int64_t kMaximumFileSize = 262144;
    static constexpr std::int64_t kMaximumBlocks = 43;
    static constexpr std::size_t kDigestBytes = 32;
    static constexpr std::int64_t kVersion = 1;

    // The descriptor of a clip's bytes; no size is checked here (the clip
    // inspection already bounds clips).
    static AreaVoiceDescriptor fromClip(ByteView clip);
    // None for anything but the canonical JSON form; never throws.
    static std::optional<AreaVoiceDescriptor> tryParse(const Value& value);

    // {"version" 1, "fileSize", "fileHash", "voiceBlocks"}.
    Value toJson() const;

    std::int64_t fileSize() const { return m_fileSize; }
    // 64 lower-case hex characters.
    const std::string& fileHash() const { return m_fileHash; }
    // One 64-character lower-case hex digest per block, in block order.
    const std::vector<std::string>& voiceBlocks() const { return m_voiceBlocks; }
    std::int64_t blockCount() const { return static_cast<std::int64_t>(m_voiceBlocks.size()); }

    bool matchesFile(ByteView bytes) const;
    // The bytes of the block at a block-aligned offset inside the clip.
    bool matchesBlock(std::int64_t offset, ByteView bytes) const;
    // 0 outside the clip's blocks.
    std::int64_t blockLength(std::int64_t index) const;

    bool operator==(const AreaVoiceDescriptor&) const = default;

private:
    AreaVoiceDescriptor(std::int64_t fileSize, std::string fileHash, std::vector<std::string> voiceBlocks);

    std::int64_t m_fileSize = 0;
    std::string m_fileHash;
    std::vector<std::string> m_voiceBlocks;
};

}  // namespace ulvox

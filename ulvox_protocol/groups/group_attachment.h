// The descriptor of the one attachment a group post may carry (a file, a
// photo or a recorded voice message) and one 6144-byte block of its bytes as
// group media parcels carry it. Both are checked when made, so a bad
// descriptor or block from a peer never yields an object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"

namespace ulvox {

class GroupAttachmentBlock;

class GroupAttachment {
public:
    static constexpr std::int64_t kMaxFileSize = 33'554'432;
    static constexpr std::int64_t kMaxVoiceSize = 262'144;
    static constexpr std::size_t kMaxTextBytes = 2048;
    static constexpr std::size_t kMaxOpusText = 256;

    // FormatError "Invalid group attachment" on the first rule broken.
    GroupAttachment(std::string fileHash, std::optional<std::string> mimeType, std::string fileName, bool ptt,
                    std::int64_t fileSize, std::optional<TalkieOpusOffer> talkieOpus = std::nullopt);

    // FormatError "Invalid group attachment descriptor" for a bad shape,
    // "Invalid group Opus metadata" or "Invalid group Opus offer" for a bad
    // offer, and the constructor's error for values that break its rules.
    static GroupAttachment fromJson(const ValueMap& json);
    // "version", "fileName", "fileSize", "fileHash", then "mimeType" when
    // present, "ptt" only when true and "talkieOpus" when an offer is held.
    // Descriptors are compared by this text, so the order is fixed.
    ValueMap toJson() const;

    // FormatError "Group attachment descriptor changed" unless the block
    // names this descriptor's size and hash.
    void checkBlock(const GroupAttachmentBlock& block) const;

    const std::string& fileName() const { return m_fileName; }
    std::int64_t fileSize() const { return m_fileSize; }
    const std::string& fileHash() const { return m_fileHash; }
    const std::optional<std::string>& mimeType() const { return m_mimeType; }
    bool ptt() const { return m_ptt; }
    const std::optional<TalkieOpusOffer>& talkieOpus() const { return m_talkieOpus; }

private:
    std::string m_fileHash;
    std::optional<std::string> m_mimeType;
    std::string m_fileName;
    bool m_ptt;
    std::int64_t m_fileSize;
    std::optional<TalkieOpusOffer> m_talkieOpus;
};

class GroupAttachmentBlock {
public:
    static constexpr std::int64_t kBlockBytes = 6144;
    static constexpr std::size_t kMaxEncodedBytes = 8164;
    static constexpr std::size_t kMaxPostIdBytes = 256;

    // FormatError "Invalid group attachment block" on a rule broken. The
    // bytes are the block's own copy.
    GroupAttachmentBlock(Bytes bytes, std::string fileHash, std::int64_t offset, std::string postId,
                         std::int64_t fileSize);

    // The canonical CBOR array [1, postId, fileSize, hash bytes, offset,
    // bytes]; FormatError "Group attachment block too large" past 8164 bytes.
    Bytes encode() const;
    // FormatError "Group attachment block too large" or "Invalid group
    // attachment block".
    static GroupAttachmentBlock decode(ByteView bytes);

    const std::string& postId() const { return m_postId; }
    const std::string& fileHash() const { return m_fileHash; }
    std::int64_t fileSize() const { return m_fileSize; }
    std::int64_t offset() const { return m_offset; }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    std::string m_fileHash;
    std::int64_t m_offset;
    std::string m_postId;
    std::int64_t m_fileSize;
};

}  // namespace ulvox

#include "ulvox_protocol/groups/group_attachment.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {
namespace {

[[noreturn]] void invalidAttachment() { throw FormatError("Invalid group attachment"); }
[[noreturn]] void invalidDescriptor() { throw FormatError("Invalid group attachment descriptor"); }
[[noreturn]] void invalidBlock() { throw FormatError("Invalid group attachment block"); }

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Control characters, path separators and the bidirectional controls that
// could make a shown name differ from the stored one.
bool forbiddenInName(char32_t code) {
    return code <= 0x1F || code == 0x7F || code == U'/' || code == U'\\' || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

bool validFileName(const std::string& name) {
    if (name.size() > GroupAttachment::kMaxTextBytes || !isValidUtf8(name) || isBlankText(name)) return false;
    if (name == "." || name == "..") return false;
    std::size_t at = 0;
    while (at < name.size()) {
        if (forbiddenInName(nextCodePoint(name, at))) return false;
    }
    return true;
}

bool tokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

bool validMimeType(const std::string& type) {
    if (type.size() > GroupAttachment::kMaxTextBytes) return false;
    const auto slash = type.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        if (i != slash && !tokenChar(type[i])) return false;
    }
    return true;
}

}  // namespace

GroupAttachment::GroupAttachment(std::string fileHash, std::optional<std::string> mimeType, std::string fileName,
                                 bool ptt, std::int64_t fileSize, std::optional<TalkieOpusOffer> talkieOpus)
    : m_fileHash(std::move(fileHash)),
      m_mimeType(std::move(mimeType)),
      m_fileName(std::move(fileName)),
      m_ptt(ptt),
      m_fileSize(fileSize),
      m_talkieOpus(std::move(talkieOpus)) {
    if (!validFileName(m_fileName) || m_fileSize < 0 || m_fileSize > kMaxFileSize || !isLowerHex64(m_fileHash)) {
        invalidAttachment();
    }
    if (m_mimeType && !validMimeType(*m_mimeType)) invalidAttachment();
    if (m_ptt) {
        if (m_fileSize < 1 || m_fileSize > kMaxVoiceSize) invalidAttachment();
        if (m_mimeType != std::string(m_talkieOpus ? "audio/ogg" : "audio/mp4")) invalidAttachment();
    }
    if (m_talkieOpus) {
        if (!m_ptt || m_fileName != "talkie.opus" || m_fileSize != m_talkieOpus->archiveBytes() ||
            m_fileHash != hexEncode(m_talkieOpus->digest())) {
            invalidAttachment();
        }
    }
}

GroupAttachment GroupAttachment::fromJson(const ValueMap& json) {
    const Value& version = json.get("version");
    const auto* fileName = json.get("fileName").text();
    const auto* fileSize = json.get("fileSize").integer();
    const auto* fileHash = json.get("fileHash").text();
    if (version != Value(1) || fileName == nullptr || fileSize == nullptr || fileHash == nullptr) invalidDescriptor();
    std::optional<std::string> mimeType;
    const Value& mime = json.get("mimeType");
    if (!mime.isNull()) {
        if (!mime.isText()) invalidDescriptor();
        mimeType = *mime.text();
    }
    const Value& ptt = json.get("ptt");
    if (!ptt.isNull() && !ptt.isBool()) invalidDescriptor();
    std::optional<TalkieOpusOffer> offer;
    const Value& opus = json.get("talkieOpus");
    if (!opus.isNull()) {
        const auto* text = opus.text();
        if (text == nullptr || text->size() > kMaxOpusText) throw FormatError("Invalid group Opus metadata");
        const auto bytes = tryBase64Decode(*text);
        if (!bytes) throw FormatError("Invalid group Opus offer");
        TalkieOpusCommand command = TalkieOpusTransfer::decode(*bytes);
        auto* final = std::get_if<TalkieOpusOffer>(&command);
        if (final == nullptr || base64Encode(*bytes) != *text) throw FormatError("Invalid group Opus offer");
        offer = std::move(*final);
    }
    return GroupAttachment(*fileHash, std::move(mimeType), *fileName, ptt.isTrue(), *fileSize, std::move(offer));
}

ValueMap GroupAttachment::toJson() const {
    ValueMap out;
    out.append("version", 1);
    out.append("fileName", m_fileName);
    out.append("fileSize", m_fileSize);
    out.append("fileHash", m_fileHash);
    if (m_mimeType) out.append("mimeType", *m_mimeType);
    if (m_ptt) out.append("ptt", true);
    if (m_talkieOpus) out.append("talkieOpus", base64Encode(m_talkieOpus->encode()));
    return out;
}

void GroupAttachment::checkBlock(const GroupAttachmentBlock& block) const {
    if (block.fileSize() != m_fileSize || block.fileHash() != m_fileHash) {
        throw FormatError("Group attachment descriptor changed");
    }
}

GroupAttachmentBlock::GroupAttachmentBlock(Bytes bytes, std::string fileHash, std::int64_t offset,
                                           std::string postId, std::int64_t fileSize)
    : m_bytes(std::move(bytes)),
      m_fileHash(std::move(fileHash)),
      m_offset(offset),
      m_postId(std::move(postId)),
      m_fileSize(fileSize) {
    if (m_postId.empty() || m_postId.size() > kMaxPostIdBytes || m_postId.find('|') != std::string::npos ||
        !isLowerHex64(m_fileHash) || m_fileSize < 1 || m_fileSize > GroupAttachment::kMaxFileSize ||
        m_offset < 0 || m_offset >= m_fileSize || m_offset % kBlockBytes != 0 ||
        static_cast<std::int64_t>(m_bytes.size()) != std::min(kBlockBytes, m_fileSize - m_offset)) {
        invalidBlock();
    }
}

Bytes GroupAttachmentBlock::encode() const {
    Bytes encoded = CanonicalCbor::encode(Value(ValueList{Value(1), Value(m_postId), Value(m_fileSize),
                                                          Value(*hexDecode(m_fileHash)), Value(m_offset),
                                                          Value(m_bytes)}));
    if (encoded.size() > kMaxEncodedBytes) throw FormatError("Group attachment block too large");
    return encoded;
}

GroupAttachmentBlock GroupAttachmentBlock::decode(ByteView bytes) {
    if (bytes.size() > kMaxEncodedBytes) throw FormatError("Group attachment block too large");
    Value value;
    try {
        value = CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        invalidBlock();
    }
    const auto* items = value.list();
    if (items == nullptr || items->size() != 6) invalidBlock();
    const auto& list = *items;
    if (list[0] != Value(1) || !list[1].isText() || !list[2].isInteger() || !list[3].isBytes() ||
        list[3].bytes()->size() != 32 || !list[4].isInteger() || !list[5].isBytes()) {
        invalidBlock();
    }
    return GroupAttachmentBlock(*list[5].bytes(), hexEncode(*list[3].bytes()), *list[4].integer(), *list[1].text(),
                                *list[2].integer());
}

}  // namespace ulvox

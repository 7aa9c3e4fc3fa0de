/*
 * Builds and reads the tagged byte records exchanged with Bitchat peers, and derives stable ids
 * for private media. Records made by the local functions are checked strictly and throw
 * FormatError, while received bytes go through tryDecode, which answers none for bad input.
 * Announcements and peer states run their freshly written bytes through the same parser that
 * received ones use, so both kinds obey one set of rules. Every record keeps its full bytes and a
 * local mark, and encode hands the bytes out just for records built here. The readers differ on
 * purpose-relevant details such as repeated entries, unknown tags and leftover bytes, so a rule
 * from one must not be assumed in another.
 */
#include "ulvox_protocol/bitchat/bitchat_records.h"

#include <algorithm>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox::bitchat {
namespace {

constexpr std::size_t kAnnouncementLimit = 4096;
constexpr std::size_t kTaggedNicknameBudget = 16;
// Nickname budgets count UTF-8 bytes, not characters.
constexpr std::size_t kNicknameBudget = 22;
constexpr std::size_t kSingleClusterNicknameBudget = 25;
// A received recognition tag counts only in a short announcement.
constexpr std::size_t kTaggedAnnouncementLimit = 100;
constexpr std::size_t kTaggedNicknameLimit = 19;
constexpr std::size_t kRecordLimit = 1179760;
// The largest length that the two-byte length field of a file entry can state.
constexpr std::size_t kFileFieldLimit = 65535;
// The largest length that the one-byte length field of a private message entry can state. Receipts
// share the bound although they carry no length field.
constexpr std::size_t kPrivateFieldLimit = 255;
constexpr std::size_t kPeerStateLimit = 4096;
constexpr std::uint8_t kPeerStateVersion = 1;

enum AnnouncementTag : std::uint8_t {
    kNicknameTag = 0x01,
    kNoiseKeyTag = 0x02,
    kSigningKeyTag = 0x03,
    kRecognitionTag = 0xA1,
    kSystemPeerTag = 0xA2,
};

// None for invalid UTF-8. Callers assign the result directly, so a bad repeated entry also clears
// a good value read before it.
std::optional<std::string> strictText(ByteView value) {
    std::string text = toString(value);
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

// The length is cut to one byte, so a value over 255 bytes would be written with a wrong length.
// Callers bound their values before they get here.
void appendShortEntry(Bytes& out, std::uint8_t tag, ByteView value) {
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Writes the low width bytes of the value, highest first: 300 with width 2 gives 01 2C. Higher
// bits are dropped, so the width must suit the value.
void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

// Does no bounds check of its own. Callers make sure that at + width lies within the bytes.
std::uint64_t readBigEndian(ByteView bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

// Shared check for message ids and bodies. It throws rather than shortening the text, and it lets
// empty text through.
std::string localPrivateField(std::string_view text) {
    if (text.size() > kPrivateFieldLimit || !isValidUtf8(text)) {
        throw FormatError("Invalid local Bitchat private field");
    }
    return std::string(text);
}

bool singleGraphemeCluster(std::string_view text) { return countGraphemeClusters(text) == 1; }

}  // namespace

// The id is the first 8 bytes of the key's SHA-256 digest.
Bytes bitchatPeerId(ByteView noiseKey) {
    Bytes digest = crypto::sha256(noiseKey);
    digest.resize(8);
    return digest;
}

// --- announcement -------------------------------------------------------------

BitchatAnnouncement BitchatAnnouncement::local(std::string_view nickname, ByteView noiseKey,
                                               std::optional<ByteView> recognitionTag, ByteView signingKey) {
    // A recognition tag leaves 16 bytes for the nickname, otherwise 22. Without a tag, a nickname
    // that is one grapheme cluster may take 25, so that a single long emoji need not be cut apart:
    // four 4-byte people joined by three 3-byte joiners make 16 + 9 = 25 bytes.
    std::size_t budget = recognitionTag ? kTaggedNicknameBudget : kNicknameBudget;
    // Validity is settled first so that clusters are counted on valid UTF-8 alone.
    const bool valid = isValidUtf8(nickname);
    if (valid && !recognitionTag && nickname.size() > kNicknameBudget && singleGraphemeCluster(nickname)) {
        budget = kSingleClusterNicknameBudget;
    }
    if (!valid || nickname.empty() || nickname.size() > budget ||
        (recognitionTag && recognitionTag->size() != kBitchatRecognitionTagSize) ||
        noiseKey.size() != kBitchatKeySize || signingKey.size() != kBitchatKeySize) {
        throw FormatError("Invalid local Bitchat announcement");
    }
    Bytes out;
    out.reserve(100);
    appendShortEntry(out, kNicknameTag, asBytes(nickname));
    appendShortEntry(out, kNoiseKeyTag, noiseKey);
    appendShortEntry(out, kSigningKeyTag, signingKey);
    if (recognitionTag) appendShortEntry(out, kRecognitionTag, *recognitionTag);
    // The parser accepts the system peer entry with exactly this one-byte value.
    const std::uint8_t marker = 1;
    appendShortEntry(out, kSystemPeerTag, ByteView(&marker, 1));
    // The record's fields come from the written bytes and not from the arguments, so a local
    // announcement holds what a receiver using this parser would read.
    std::optional<BitchatAnnouncement> parsed = parse(out, true);
    if (!parsed) throw FormatError("Invalid local Bitchat announcement");
    return std::move(*parsed);
}

std::optional<BitchatAnnouncement> BitchatAnnouncement::tryDecode(ByteView bytes) {
    if (bytes.size() > kAnnouncementLimit) return std::nullopt;
    return parse(bytes, false);
}

// Walks entries of one tag byte, one length byte and the value. Unknown tags are skipped, and a
// repeated nickname or key replaces the earlier one. The result is none when the nickname or
// either key is missing or a key has the wrong size.
std::optional<BitchatAnnouncement> BitchatAnnouncement::parse(ByteView bytes, bool local) {
    std::optional<std::string> nickname;
    std::optional<Bytes> noiseKey;
    std::optional<Bytes> signingKey;
    std::optional<Bytes> tag;
    int tagEntries = 0;
    bool systemPeer = false;
    int systemEntries = 0;
    std::size_t at = 0;
    // Position at never passes the end, so the unsigned subtraction cannot wrap. A single leftover
    // byte ends the loop and is ignored.
    while (bytes.size() - at >= 2) {
        const std::uint8_t type = bytes[at];
        const std::size_t length = bytes[at + 1];
        at += 2;
        if (length > bytes.size() - at) return std::nullopt;
        const ByteView value = bytes.subspan(at, length);
        at += length;
        switch (type) {
            case kNicknameTag: nickname = strictText(value); break;
            case kNoiseKeyTag: noiseKey = Bytes(value.begin(), value.end()); break;
            case kSigningKeyTag: signingKey = Bytes(value.begin(), value.end()); break;
            case kRecognitionTag:
                // A tag repeated is ambiguous, so neither copy counts.
                ++tagEntries;
                // An entry of the wrong length counts too, so a correct tag that follows it is
                // still dropped.
                if (tagEntries == 1 && length == kBitchatRecognitionTagSize) {
                    tag = Bytes(value.begin(), value.end());
                } else {
                    tag.reset();
                }
                break;
            case kSystemPeerTag:
                ++systemEntries;
                // A second system peer entry turns the flag off again, whatever it holds.
                systemPeer = systemEntries == 1 && length == 1 && value[0] == 1;
                break;
            default: break;
        }
    }
    if (!nickname || !noiseKey || noiseKey->size() != kBitchatKeySize || !signingKey ||
        signingKey->size() != kBitchatKeySize) {
        return std::nullopt;
    }
    // Drops just the tag and keeps the announcement. A total of 99 bytes may keep its tag and 100
    // may not; a nickname of 19 bytes may and one of 20 may not.
    if (bytes.size() >= kTaggedAnnouncementLimit || nickname->size() > kTaggedNicknameLimit) tag.reset();
    BitchatAnnouncement record;
    record.m_bytes.assign(bytes.begin(), bytes.end());
    record.m_nickname = std::move(*nickname);
    record.m_noiseKey = std::move(*noiseKey);
    record.m_signingKey = std::move(*signingKey);
    record.m_recognitionTag = std::move(tag);
    record.m_systemPeer = systemPeer;
    record.m_local = local;
    return record;
}

// Cleans the nickname with the 22-byte budget first. If nothing is left of a nickname that was not
// empty, its first grapheme cluster alone is tried with the 25-byte budget, matching the exception
// that local makes for one long cluster.
std::string BitchatAnnouncement::nicknameForUlvoxen(std::string_view nickname) {
    std::string cleaned = sanitizeNickname(nickname, std::nullopt, static_cast<std::int64_t>(kNicknameBudget));
    if (!cleaned.empty() || nickname.empty()) return cleaned;
    const std::vector<std::string_view> clusters = graphemeClusters(nickname);
    if (clusters.empty()) return cleaned;
    return sanitizeNickname(clusters.front(), std::nullopt, static_cast<std::int64_t>(kSingleClusterNicknameBudget));
}

const Bytes& BitchatAnnouncement::encode() const {
    // Received records hold bytes written by someone else, so they cannot be sent on as this
    // device's own.
    if (!m_local) throw StateError("A received Bitchat announcement cannot encode");
    return m_bytes;
}

std::optional<ByteView> BitchatAnnouncement::recognitionTag() const {
    if (!m_recognitionTag) return std::nullopt;
    // The view points into this record and must not outlive it or a change to its tag.
    return ByteView(*m_recognitionTag);
}

bool BitchatAnnouncement::matchesPeerId(ByteView id) const {
    if (id.size() != 8) return false;
    const Bytes own = peerId();
    return std::equal(own.begin(), own.end(), id.begin(), id.end());
}

// --- file packet --------------------------------------------------------------

BitchatFilePacket BitchatFilePacket::local(ByteView content, std::optional<std::string_view> fileName,
                                           std::string_view mimeType) {
    // Empty content is refused here because tryDecode would refuse the record as well.
    if (content.empty() || content.size() > kBitchatMaxFileContent) {
        throw FormatError("Invalid local Bitchat file size");
    }
    const auto validField = [](std::string_view text) { return text.size() <= kFileFieldLimit && isValidUtf8(text); };
    if ((fileName && !validField(*fileName)) || !validField(mimeType)) {
        throw FormatError("Invalid local Bitchat file field");
    }
    Bytes out;
    out.reserve(content.size() + 16 + mimeType.size() + (fileName ? fileName->size() : 0));
    // A missing name writes no entry, while an empty name writes one of length 0, so a reader can
    // tell the two apart.
    if (fileName) {
        out.push_back(1);
        appendBigEndian(out, fileName->size(), 2);
        const ByteView name = asBytes(*fileName);
        out.insert(out.end(), name.begin(), name.end());
    }
    // The size entry has a two-byte length of 4 and then the size itself: 300 bytes of content
    // give 02 00 04 00 00 01 2C.
    out.push_back(2);
    appendBigEndian(out, 4, 2);
    appendBigEndian(out, content.size(), 4);
    out.push_back(3);
    appendBigEndian(out, mimeType.size(), 2);
    const ByteView mime = asBytes(mimeType);
    out.insert(out.end(), mime.begin(), mime.end());
    // Content is the one entry written with a four-byte length, since it may be longer than two
    // bytes can state.
    out.push_back(4);
    appendBigEndian(out, content.size(), 4);
    out.insert(out.end(), content.begin(), content.end());

    BitchatFilePacket packet;
    packet.m_bytes = std::move(out);
    if (fileName) packet.m_fileName = std::string(*fileName);
    packet.m_mimeType = std::string(mimeType);
    packet.m_size = static_cast<std::int64_t>(content.size());
    packet.m_content.assign(content.begin(), content.end());
    packet.m_local = true;
    return packet;
}

// Reads entries until the bytes run out exactly; a cut-off entry rejects the whole record. Unknown
// tags are skipped by their two-byte length. Name and type are optional, but some content is
// required.
std::optional<BitchatFilePacket> BitchatFilePacket::tryDecode(ByteView bytes) {
    if (bytes.size() > kRecordLimit) return std::nullopt;
    BitchatFilePacket packet;
    std::optional<std::uint64_t> declared;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t tag = bytes[at++];
        const std::size_t remaining = bytes.size() - at;
        std::size_t length = 0;
        // A content length is tried as four bytes first and taken if it fits. For 04 00 03 61 62
        // 63 the four bytes read 221538 with 1 byte left, so the two-byte reading applies and
        // gives the 3 bytes 61 62 63. The check that 4 bytes remain must come first, or the read
        // would pass the end and the subtraction would wrap.
        if (tag == 4 && remaining >= 4 && readBigEndian(bytes, at, 4) <= remaining - 4) {
            length = static_cast<std::size_t>(readBigEndian(bytes, at, 4));
            at += 4;
        } else {
            // Every other entry, and a content entry whose long length would
            // overrun, carries a two-byte length.
            if (remaining < 2) return std::nullopt;
            length = static_cast<std::size_t>(readBigEndian(bytes, at, 2));
            at += 2;
            if (length > bytes.size() - at) return std::nullopt;
        }
        const ByteView value = bytes.subspan(at, length);
        at += length;
        switch (tag) {
            // Invalid UTF-8 in a name or type leaves the field unset without rejecting the file.
            case 1: packet.m_fileName = strictText(value); break;
            case 3: packet.m_mimeType = strictText(value); break;
            case 2:
                // A size entry of another length is ignored, as if none had been sent. An accepted
                // one that exceeds the content limit rejects the file.
                if (length == 4 || length == 8) {
                    const std::uint64_t size = readBigEndian(value, 0, length);
                    if (size > kBitchatMaxFileContent) return std::nullopt;
                    declared = size;
                }
                break;
            case 4:
                // Content may be split over several entries, which are joined in order. The limit
                // applies to the sum, before the new part is copied.
                if (packet.m_content.size() + value.size() > kBitchatMaxFileContent) return std::nullopt;
                packet.m_content.insert(packet.m_content.end(), value.begin(), value.end());
                break;
            default: break;
        }
    }
    if (packet.m_content.empty()) return std::nullopt;
    // The declared size wins over the counted one and the two are not compared, so use the length
    // of the content itself when reading its bytes.
    packet.m_size = declared ? static_cast<std::int64_t>(*declared) : static_cast<std::int64_t>(packet.m_content.size());
    packet.m_bytes.assign(bytes.begin(), bytes.end());
    packet.m_local = false;
    return packet;
}

const Bytes& BitchatFilePacket::encode() const {
    if (!m_local) throw StateError("A received Bitchat file cannot encode");
    return m_bytes;
}

// --- private message ----------------------------------------------------------

BitchatPrivateMessage BitchatPrivateMessage::local(std::string_view body, std::string_view messageId) {
    BitchatPrivateMessage message;
    message.m_messageId = localPrivateField(messageId);
    message.m_body = localPrivateField(body);
    appendShortEntry(message.m_bytes, 0, asBytes(message.m_messageId));
    appendShortEntry(message.m_bytes, 1, asBytes(message.m_body));
    message.m_local = true;
    return message;
}

// Both entries must be present, in either order, and the last of a repeated tag counts. A single
// leftover byte at the end is ignored.
std::optional<BitchatPrivateMessage> BitchatPrivateMessage::tryDecode(ByteView bytes) {
    if (bytes.size() > kRecordLimit) return std::nullopt;
    std::optional<std::string> id;
    std::optional<std::string> body;
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        const std::uint8_t tag = bytes[at];
        const std::size_t length = bytes[at + 1];
        at += 2;
        // Unlike the other readers here, an unknown tag rejects the whole message instead of being
        // skipped.
        if (tag > 1 || length > bytes.size() - at) return std::nullopt;
        (tag == 0 ? id : body) = strictText(bytes.subspan(at, length));
        at += length;
    }
    if (!id || !body) return std::nullopt;
    BitchatPrivateMessage message;
    message.m_bytes.assign(bytes.begin(), bytes.end());
    message.m_messageId = std::move(*id);
    message.m_body = std::move(*body);
    return message;
}

const Bytes& BitchatPrivateMessage::encode() const {
    if (!m_local) throw StateError("A received Bitchat private message cannot encode");
    return m_bytes;
}

// --- receipt ------------------------------------------------------------------

BitchatPrivatePayloadType bitchatReceiptType(BitchatReceiptKind kind) {
    // Every kind other than read maps to the delivered type.
    return kind == BitchatReceiptKind::read ? BitchatPrivatePayloadType::readReceipt
                                            : BitchatPrivatePayloadType::deliveredReceipt;
}

// The bytes are the bare message id with no tag or length. The kind is not among them, so it has
// to travel outside, as the payload type from bitchatReceiptType.
BitchatReceipt BitchatReceipt::local(BitchatReceiptKind kind, std::string_view messageId) {
    BitchatReceipt receipt;
    receipt.m_kind = kind;
    receipt.m_messageId = localPrivateField(messageId);
    receipt.m_bytes = toBytes(receipt.m_messageId);
    receipt.m_local = true;
    return receipt;
}

// The caller supplies the kind, since the bytes cannot show it. All of the bytes are taken as the
// id.
std::optional<BitchatReceipt> BitchatReceipt::tryDecode(BitchatReceiptKind kind, ByteView bytes) {
    if (bytes.size() > kPrivateFieldLimit) return std::nullopt;
    std::optional<std::string> id = strictText(bytes);
    if (!id) return std::nullopt;
    BitchatReceipt receipt;
    receipt.m_kind = kind;
    receipt.m_messageId = std::move(*id);
    receipt.m_bytes.assign(bytes.begin(), bytes.end());
    return receipt;
}

const Bytes& BitchatReceipt::encode() const {
    if (!m_local) throw StateError("A received Bitchat receipt cannot encode");
    return m_bytes;
}

// --- peer state ---------------------------------------------------------------

BitchatPeerState BitchatPeerState::local(std::uint64_t capabilities, ByteView signingKey) {
    if (signingKey.size() != kBitchatKeySize) throw FormatError("Invalid local Bitchat peer state");
    Bytes little;
    std::uint64_t rest = capabilities;
    // The loop body runs once even for 0, which gives the single byte 00 that the parser needs. It
    // stops when nothing is left, so no zero byte ends a longer number: 258 gives 02 01.
    do {
        little.push_back(static_cast<std::uint8_t>(rest));
        rest >>= 8;
    } while (rest != 0);
    Bytes out{kPeerStateVersion};
    appendShortEntry(out, 1, little);
    appendShortEntry(out, 2, signingKey);
    std::optional<BitchatPeerState> parsed = parse(out, true);
    if (!parsed) throw FormatError("Invalid local Bitchat peer state");
    return std::move(*parsed);
}

std::optional<BitchatPeerState> BitchatPeerState::tryDecode(ByteView bytes) {
    // The version is checked here because parse starts at the second byte and does not look at the
    // first.
    if (bytes.empty() || bytes.size() > kPeerStateLimit || bytes[0] != kPeerStateVersion) return std::nullopt;
    return parse(bytes, false);
}

// Stricter than the announcement parser: a repeated capabilities or key entry rejects the state,
// and so does a single leftover byte. Unknown tags are still skipped. Both known entries are
// required.
std::optional<BitchatPeerState> BitchatPeerState::parse(ByteView bytes, bool local) {
    std::optional<std::uint64_t> capabilities;
    std::optional<Bytes> key;
    std::size_t at = 1;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return std::nullopt;
        const std::uint8_t tag = bytes[at];
        const std::size_t length = bytes[at + 1];
        at += 2;
        if (length > bytes.size() - at) return std::nullopt;
        const ByteView value = bytes.subspan(at, length);
        at += length;
        if (tag == 1) {
            // One minimal little-endian integer of at most 64 bits.
            if (capabilities || length < 1 || length > 8 || (length > 1 && value[length - 1] == 0)) {
                return std::nullopt;
            }
            std::uint64_t number = 0;
            // Goes from the last byte to the first, because the lowest byte is stored first: 02 01
            // gives 1 * 256 + 2 = 258.
            for (std::size_t i = length; i > 0; --i) number = (number << 8) | value[i - 1];
            capabilities = number;
        } else if (tag == 2) {
            if (key || length != kBitchatKeySize) return std::nullopt;
            key = Bytes(value.begin(), value.end());
        }
    }
    if (!capabilities || !key) return std::nullopt;
    BitchatPeerState state;
    state.m_bytes.assign(bytes.begin(), bytes.end());
    state.m_capabilities = *capabilities;
    state.m_signingKey = std::move(*key);
    state.m_local = local;
    return state;
}

const Bytes& BitchatPeerState::encode() const {
    if (!m_local) throw StateError("A received Bitchat peer state cannot encode");
    return m_bytes;
}

// --- media identity -----------------------------------------------------------

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the shape alone: 36 characters, dashes at 8, 13, 18 and 23, and hex digits of either case
// elsewhere.
bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

// Changes ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes stay as
// they are.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Accepts a peer id or a full key and reduces the key to its id, so both forms of one peer give
// the same text. Other sizes give none.
std::optional<std::string> peerIdHex(ByteView id) {
    if (id.size() == 8) return hexEncode(id);
    if (id.size() == kBitchatKeySize) return hexEncode(bitchatPeerId(id));
    return std::nullopt;
}

}  // namespace

// Derives a message id from the file name and the two peers, so both ends reach the same id
// without sending it. That holds only if both pass the same name and agree on who is sender and
// who is recipient. Names that do not fit the expected image or voice patterns get none.
std::optional<std::string> BitchatPrivateMediaIdentity::stableId(std::optional<std::string_view> fileName,
                                                                  ByteView recipient, ByteView sender) {
    if (!fileName || fileName->empty() || fileName->find('/') != std::string_view::npos) return std::nullopt;
    const std::string_view name = *fileName;
    // The last dot splits the name, so earlier dots stay in the stem.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view stem = name.substr(0, dot);
    const std::string extension = asciiLower(name.substr(dot + 1));
    const bool image = stem.starts_with("img_");
    const bool voice = stem.starts_with("voice_");
    // Images need jpg or jpeg and voice notes m4a. The extension matches in any case, but the stem
    // prefixes must be lower case.
    if (image ? (extension != "jpg" && extension != "jpeg") : (!voice || extension != "m4a")) return std::nullopt;
    std::string_view last;
    // Finds the last non-empty part between underscores, so trailing underscores do not matter:
    // "img_ab__" gives "ab". A failed find is clamped to the stem's end, and the step past it then
    // ends the loop.
    for (std::size_t start = 0; start <= stem.size();) {
        const std::size_t end = std::min(stem.find('_', start), stem.size());
        if (end > start) last = stem.substr(start, end - start);
        start = end + 1;
    }
    if (!isUuidText(last)) {
        if (!voice) return std::nullopt;
        // A voice note without a UUID may instead have exactly 16 hex digits after "voice_", whose
        // 6 characters are skipped here. Images have no such second form.
        const std::string_view rest = stem.substr(6);
        if (rest.size() != 16 || !std::all_of(rest.begin(), rest.end(), isHexDigit)) return std::nullopt;
    }
    const std::optional<std::string> to = peerIdHex(recipient);
    const std::optional<std::string> from = peerIdHex(sender);
    if (!to || !from || !isValidUtf8(name)) return std::nullopt;
    crypto::Sha256Stream hash;
    hash.update(asBytes("bitchat-private-media-message-v1"));
    // Sender is hashed before recipient, the reverse of the parameter order. The name goes in
    // unchanged, so "jpg" and "JPG" lead to different ids.
    for (const std::string_view part : {std::string_view(*from), std::string_view(*to), name}) {
        Bytes length;
        // The length in front of each part keeps the boundaries distinct, so "ab" with "c" does
        // not hash like "a" with "bc". An 8-byte id is 16 hex characters, giving 00 00 00 10.
        appendBigEndian(length, part.size(), 4);
        hash.update(length);
        hash.update(asBytes(part));
    }
    // Keeps 32 hex digits, the first 16 bytes of the digest, so the id is 38 characters long with
    // its prefix.
    return "media-" + hexEncode(hash.finish()).substr(0, 32);
}

}  // namespace ulvox::bitchat

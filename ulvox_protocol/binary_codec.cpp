#include "ulvox_protocol/binary_codec.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::uint8_t kMagic0 = 'U';
constexpr std::uint8_t kMagic1 = 'X';

// The protocol's vocabulary: a name's position is its wire id. Appending is
// the only compatible change; a peer with an older table delivers unknown
// ids as "#" and the digits.
constexpr std::array<std::string_view, BinaryCodec::kInternedKeyCount> kInternedKeys{
    "version", "kind", "id", "profile", "identity", "signing", "recipient", "name", "age", "gender",
    "recognition", "visible", "to", "from", "nonce", "data", "lifetimeMs", "alert", "reach", "text",
    "location", "latitude", "longitude", "ids", "ack", "large", "type", "sequence", "automatic", "verified",
    "proof", "discovery", "generation", "wireProof", "hello", "body", "signature", "hops", "highPath",
    "remainingMs",
    "key", "initiator", "verificationOnly", "supportsConsent", "supportsGroups", "requestedConversation",
    "supportsBinary", "supportsNoiseXX", "wireVersion", "uniqueId",
    "fromDeviceId", "toDeviceId", "fromDisplayName", "toDisplayName", "message", "dateTime", "messageType",
    "fileName", "fileSize", "filePath",
    "mimeType", "status", "isDelivered", "isRead", "deliveredAt", "readAt", "retryCount", "originalMessageId",
    "ackType", "timestamp",
    "payload", "token", "ulvoxCommitted", "ulvoxReceipt", "packedIds", "supportsPackedInventory", "latitudeE7",
    "longitudeE7", "accuracyMeters", "fixAgeSeconds",
    "sos", "wantCustody", "arrival", "revision", "state", "remainingSeconds", "note", "requireCodeApproval",
    "directOnly", "supportsSessionPolicy",
    "inPerson", "lanAdmission", "fastLane", "method", "fileResume", "fileHash", "receivedChunks", "chunks",
    "fileChunkBatch", "fileStopped",
    "fileDiskResume", "fileBlockBytes", "filePending", "fileSegment", "fileFailed", "express", "update", "ref",
    "sosUpdate", "updatePosts",
    "aid", "category", "ptt", "supportsGroupMedia", "areaVoice", "voiceBlocks", "supportsAreaVoice",
    "supportsAreaVoiceFast", "voiceFastReach", "mediaLine",
    "mediaVideo", "socialProfile", "supportsSocialProfile", "supportsSociable", "wave", "deferredPrekeys",
    "notice", "supportsNoticeBoard", "replyTo", "supportsPrivateReactions",
    "translationRequest", "supportsBleTalkieLive", "privateInternet", "contactRecorded", "supportsContactCards",
};

// Fields whose text travels as a tag 22 byte string (standard base64 in the
// application) or a tag 23 identity (64 lower-case hex digits).
constexpr std::array<std::string_view, 12> kByteFields{
    "signing", "recipient", "nonce", "data", "proof", "wireProof",
    "signature", "key", "packedIds", "receivedChunks", "fileSegment", "voiceBlocks",
};
constexpr std::array<std::string_view, 6> kIdentityFields{
    "id", "to", "from", "fromDeviceId", "toDeviceId", "originalMessageId",
};

enum class FieldKind : std::uint8_t { plain, bytes, identity };

// A field outside the table (or no field at all: list elements, the top).
constexpr int kNoField = -1;
constexpr int kFileSegmentId = 103;
constexpr std::size_t kIdentitySize = 32;

struct KeyTable {
    std::unordered_map<std::string_view, int> ids;
    std::array<FieldKind, BinaryCodec::kInternedKeyCount> kinds{};
};

const KeyTable& keyTable() {
    static const KeyTable table = [] {
        KeyTable built;
        built.ids.reserve(kInternedKeys.size());
        for (std::size_t i = 0; i < kInternedKeys.size(); ++i) {
            built.ids.emplace(kInternedKeys[i], static_cast<int>(i));
        }
        for (auto name : kByteFields) built.kinds[static_cast<std::size_t>(built.ids.at(name))] = FieldKind::bytes;
        for (auto name : kIdentityFields) {
            built.kinds[static_cast<std::size_t>(built.ids.at(name))] = FieldKind::identity;
        }
        return built;
    }();
    return table;
}

int fieldIdOf(std::string_view name) {
    const auto& ids = keyTable().ids;
    const auto found = ids.find(name);
    return found == ids.end() ? kNoField : found->second;
}

FieldKind fieldKindOf(int fieldId) {
    return fieldId == kNoField ? FieldKind::plain : keyTable().kinds[static_cast<std::size_t>(fieldId)];
}

bool isLowerHexIdentity(std::string_view text) {
    if (text.size() != 2 * kIdentitySize) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The id a "#N" name stands for: the name a key id from a newer table was
// read under. It goes back out as that id, so a map passed on carries the
// field the way its sender wrote it (and anything signed over it still
// checks). Only the decimal form the reader writes counts.
std::optional<std::int64_t> laterKeyId(std::string_view name) {
    if (name.size() < 2 || name.size() > 17 || name[0] != '#' || name[1] == '0') return std::nullopt;
    std::int64_t id = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + (c - '0');
        if (id > CanonicalCbor::kMaxExactInteger) return std::nullopt;
    }
    if (id < BinaryCodec::kInternedKeyCount) return std::nullopt;
    return id;
}

// Every key of every map in the tree is a text; the first that is not fails,
// before anything is written. Gives about what the encoding will take (texts
// and bytes at their length, nine bytes for each head), so its buffer is
// reserved once instead of doubling under a large text.
std::size_t checkedSize(const Value& value);

std::size_t checkedSize(const ValueMap& map) {
    std::size_t size = 9;
    for (const auto& [key, entry] : map) {
        const std::string* name = key.text();
        if (name == nullptr) throw FormatError("Non-text application key");
        size += 9 + name->size() + checkedSize(entry);
    }
    return size;
}

std::size_t checkedSize(const Value& value) {
    if (const auto* map = value.map()) return checkedSize(*map);
    if (const auto* list = value.list()) {
        std::size_t size = 9;
        for (const auto& element : *list) size += checkedSize(element);
        return size;
    }
    if (const auto* text = value.text()) return 9 + text->size();
    if (const auto* bytes = value.bytes()) return 9 + bytes->size();
    if (const auto* tag = value.tag()) return 18 + tag->bytes.size();
    return 9;
}

// The packed map, written as it is encoded: a known name as its wire id, a
// "#N" name as N, and under a byte or identity field a text in its canonical
// form as tagged bytes (so it comes back exactly as it was given; anything
// else travels as text). Texts inside lists never become tagged bytes.
class BinaryPacking final : public CborPacking {
public:
    Key key(const std::string& name) const override {
        const int id = fieldIdOf(name);
        if (id != kNoField) return {id, id};
        if (const auto later = laterKeyId(name)) return {*later, kNoField};
        return {std::nullopt, kNoField};
    }

    std::optional<CborBytesTag> text(const std::string& text, int fieldId) const override {
        const auto kind = fieldKindOf(fieldId);
        if (kind == FieldKind::bytes) {
            if (auto decoded = decodeCanonicalBase64(text)) {
                return CborBytesTag{CanonicalCbor::kTagBase64Bytes, std::move(*decoded)};
            }
        } else if (kind == FieldKind::identity && isLowerHexIdentity(text)) {
            if (auto decoded = hexDecode(text)) return CborBytesTag{CanonicalCbor::kTagIdentityBytes, std::move(*decoded)};
        }
        return std::nullopt;
    }
};

static_assert(CanonicalCbor::kMaxBytes == BinaryCodec::kMaxPayloadSize);

// The room to reserve for a packed map: past the limit the encoder fails
// anyway.
std::size_t packedRoom(const ValueMap& map) { return std::min(checkedSize(map), CanonicalCbor::kMaxBytes + 1); }

// The name a wire key stands for, and its table id (kNoField outside it).
std::pair<std::string, int> keyName(Value& key) {
    if (const auto* number = key.integer()) {
        if (*number < 0) throw FormatError("Invalid binary field");
        if (*number < BinaryCodec::kInternedKeyCount) {
            const auto id = static_cast<int>(*number);
            return {std::string(kInternedKeys[static_cast<std::size_t>(id)]), id};
        }
        // An id from a newer table survives under a name of its own.
        std::string name(1, '#');
        name += std::to_string(*number);
        return {std::move(name), kNoField};
    }
    if (auto* text = key.text()) {
        const int id = fieldIdOf(*text);
        return {std::move(*text), id};
    }
    throw FormatError("Invalid binary field");
}

Value unpackTag(CborBytesTag& tag, int fieldId, bool fileSegmentsAsBytes) {
    const bool identity = tag.tag == CanonicalCbor::kTagIdentityBytes;
    if (identity && tag.bytes.size() != kIdentitySize) throw FormatError("Invalid hexadecimal identity");
    // Under a known name the tag must be the one that name packs to; names
    // outside the table may carry either.
    if (fieldId != kNoField && fieldKindOf(fieldId) != (identity ? FieldKind::identity : FieldKind::bytes)) {
        throw FormatError("Noncanonical byte field");
    }
    if (identity) return Value(hexEncode(tag.bytes));
    if (fieldId == kFileSegmentId && fileSegmentsAsBytes) return Value(std::move(tag.bytes));
    return Value(base64Encode(tag.bytes));
}

// Rewrites the decoded tree in place: keys become names and tagged bytes
// become text, without building a second tree.
void unpack(Value& value, int fieldId, bool fileSegmentsAsBytes) {
    if (auto* map = value.map()) {
        for (auto entry = map->begin(); entry != map->end(); ++entry) {
            auto [name, id] = keyName(entry->first);
            for (auto earlier = map->begin(); earlier != entry; ++earlier) {
                if (*earlier->first.text() == name) throw FormatError("Ambiguous binary field");
            }
            entry->first = Value(std::move(name));
            unpack(entry->second, id, fileSegmentsAsBytes);
        }
        return;
    }
    if (auto* tag = value.tag()) {
        Value unpacked = unpackTag(*tag, fieldId, fileSegmentsAsBytes);
        value = std::move(unpacked);
        return;
    }
    if (value.isBytes() && fieldId == kFileSegmentId && fileSegmentsAsBytes) {
        throw FormatError("Noncanonical disk segment bytes");
    }
    if (auto* list = value.list()) {
        // The list's field name applies to each element.
        for (auto& element : *list) unpack(element, fieldId, fileSegmentsAsBytes);
    }
}

}  // namespace

namespace {

void appendBinaryFrameHeader(Bytes& out, int type, std::size_t payloadSize) {
    if (type < 1 || type > 255 || payloadSize > BinaryCodec::kMaxPayloadSize) {
        throw ArgumentError("Invalid binary frame");
    }
    const auto length = static_cast<std::uint32_t>(payloadSize);
    const std::uint8_t header[BinaryCodec::kHeaderSize]{kMagic0,
                                                        kMagic1,
                                                        BinaryCodec::kVersion,
                                                        static_cast<std::uint8_t>(type),
                                                        static_cast<std::uint8_t>(length >> 24),
                                                        static_cast<std::uint8_t>(length >> 16),
                                                        static_cast<std::uint8_t>(length >> 8),
                                                        static_cast<std::uint8_t>(length)};
    out.insert(out.end(), std::begin(header), std::end(header));
}

}  // namespace

Bytes BinaryCodec::frame(int type, ByteView payload) {
    Bytes out;
    if (payload.size() <= kMaxPayloadSize) out.reserve(kHeaderSize + payload.size());
    appendBinaryFrameHeader(out, type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void BinaryCodec::appendHeader(Bytes& out, BinaryFrameType type, std::size_t payloadSize) {
    appendBinaryFrameHeader(out, static_cast<int>(type), payloadSize);
}

Bytes BinaryCodec::frame(BinaryFrameType type, ByteView payload) {
    return frame(static_cast<int>(type), payload);
}

ParsedFrame BinaryCodec::parse(ByteView bytes) {
    if (bytes.size() < kHeaderSize || !isBinary(bytes)) throw FormatError("Invalid binary header");
    if (bytes[2] != kVersion) throw FormatError("Update required: unsupported binary version");
    const int type = bytes[3];
    const std::uint32_t length = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                                 (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]};
    if (type == 0 || length > kMaxPayloadSize || bytes.size() != kHeaderSize + length) {
        throw FormatError("Invalid binary frame length or type");
    }
    return {bytes.subspan(kHeaderSize), type};
}

bool BinaryCodec::isBinary(ByteView bytes) {
    return bytes.size() >= 2 && bytes[0] == kMagic0 && bytes[1] == kMagic1;
}

Bytes BinaryCodec::encodeMap(const ValueMap& map) {
    Bytes out;
    out.reserve(packedRoom(map));
    CanonicalCbor::encodeMap(out, map, BinaryPacking());
    return out;
}

Bytes BinaryCodec::frameMap(BinaryFrameType type, const ValueMap& map) {
    Bytes out;
    out.reserve(kHeaderSize + packedRoom(map));
    appendBinaryFrameHeader(out, static_cast<int>(type), 0);
    CanonicalCbor::encodeMap(out, map, BinaryPacking());
    // The packed map is never longer than a frame may be (the encoder stops
    // at the same size), so only the length is left to fill in.
    const auto length = static_cast<std::uint32_t>(out.size() - kHeaderSize);
    out[4] = static_cast<std::uint8_t>(length >> 24);
    out[5] = static_cast<std::uint8_t>(length >> 16);
    out[6] = static_cast<std::uint8_t>(length >> 8);
    out[7] = static_cast<std::uint8_t>(length);
    return out;
}

ValueMap BinaryCodec::decodeMap(ByteView payload, bool fileSegmentsAsBytes) {
    Value unpacked = CanonicalCbor::decode(payload);
    unpack(unpacked, kNoField, fileSegmentsAsBytes);
    auto* map = unpacked.map();
    if (map == nullptr) throw FormatError("Expected binary map");
    return std::move(*map);
}

std::optional<int> BinaryCodec::internedKeyId(std::string_view name) {
    const int id = fieldIdOf(name);
    if (id == kNoField) return std::nullopt;
    return id;
}

std::string_view BinaryCodec::internedKeyName(int id) {
    if (id < 0 || id >= kInternedKeyCount) return {};
    return kInternedKeys[static_cast<std::size_t>(id)];
}

}  // namespace ulvox

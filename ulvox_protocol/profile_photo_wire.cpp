/*
 * Turns photo descriptors and controls into value lists and frames, and reads them back. Static
 * builders check their fields, toPayload makes a four-item list and encode a size-limited frame;
 * readPayload reverses the payload step and dispatches on the method index. The public variant
 * wraps that same payload in an outer list, and its decode hands the inner one back to
 * readPayload. The request and block checks are shared by builders and reader, so both sides apply
 * the same limits.
 */
#include "ulvox_protocol/profile_photo_wire.h"

#include <algorithm>
#include <span>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidSize = "Invalid profile photo size";
constexpr const char* kInvalidHashes = "Invalid profile photo hashes";
constexpr const char* kInvalidWindow = "Invalid profile photo window";
constexpr const char* kInvalidBlock = "Invalid profile photo block";
constexpr std::size_t kDigestLength = 64;
// Bounds the cast to ProfilePhotoMethod in readPayload, so it has to grow together with the enum.
constexpr std::int64_t kMethodCount = 5;

// Upper-case digits fail, which leaves each hash one spelling and lets digests be compared as
// plain strings.
bool isDigest(const std::string& text) {
    return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool validSize(std::int64_t size) { return size >= 1 && size <= ProfilePhotoDescriptor::kMaxSize; }

// Rounds up so that a short tail counts as a block: 6144 bytes give 1, 6145 give 2 and the maximum
// of 262144 gives 43. The size must already have passed validSize.
std::int64_t blockCount(std::int64_t size) {
    return (size + ProfilePhotoDescriptor::kBlockBytes - 1) / ProfilePhotoDescriptor::kBlockBytes;
}

void checkId(const std::string& id) {
    // Throws "Invalid inventory ID" for anything but the inventory-id form.
    (void)InventoryIds::pack(std::span<const std::string>(&id, 1));
}

// In a request the inventory's set blocks mean wanted, not held, so heldOffsets lists what is
// being asked for. A transfer state such as stopped or failed has no meaning in a request and is
// refused.
void checkWindow(const FileChunkInventory& wanted) {
    if (!validSize(wanted.fileSize())) throw FormatError(kInvalidSize);
    if (wanted.blockBytes() != ProfilePhotoDescriptor::kBlockBytes || wanted.stopped() || wanted.failed() ||
        wanted.awaitingAcceptance()) {
        throw FormatError(kInvalidWindow);
    }
    std::int64_t asked = 0;
    for (auto offset : wanted.heldOffsets()) {
        (void)offset;
        // Counting ends at the ninth offset, which is enough for the check below to refuse the
        // window.
        if (++asked > ProfilePhotoControl::kMaxWindowBlocks) break;
    }
    if (asked < 1 || asked > ProfilePhotoControl::kMaxWindowBlocks) throw FormatError(kInvalidWindow);
}

// Works without a descriptor, so a short block passes at every boundary, up to offset 258048 (42 *
// 6144). Whether the length and content fit a given photo is decided by matchesBlock.
void checkBlock(const std::string& digest, std::int64_t offset, std::size_t length) {
    if (!isDigest(digest) || offset < 0 || offset >= ProfilePhotoDescriptor::kMaxSize ||
        offset % ProfilePhotoDescriptor::kBlockBytes != 0 || length < 1 ||
        length > static_cast<std::size_t>(ProfilePhotoDescriptor::kBlockBytes)) {
        throw FormatError(kInvalidBlock);
    }
}

}  // namespace

// --- descriptor ------------------------------------------------------------

ProfilePhotoDescriptor::ProfilePhotoDescriptor(std::int64_t size, std::string digest,
                                               std::vector<std::string> blockDigests)
    : m_size(size), m_digest(std::move(digest)), m_blockDigests(std::move(blockDigests)) {}

ProfilePhotoDescriptor ProfilePhotoDescriptor::fromBytes(ByteView photo) {
    const auto size = static_cast<std::int64_t>(photo.size());
    if (!validSize(size)) throw FormatError(kInvalidSize);
    std::vector<std::string> blocks;
    blocks.reserve(static_cast<std::size_t>(blockCount(size)));
    for (std::size_t offset = 0; offset < photo.size(); offset += static_cast<std::size_t>(kBlockBytes)) {
        // The last block takes what remains: a 7000-byte photo is hashed as 6144 and 856 bytes,
        // without padding.
        const auto length = std::min(photo.size() - offset, static_cast<std::size_t>(kBlockBytes));
        blocks.push_back(hexEncode(crypto::sha256(photo.subspan(offset, length))));
    }
    return {size, hexEncode(crypto::sha256(photo)), std::move(blocks)};
}

std::optional<ProfilePhotoDescriptor> ProfilePhotoDescriptor::read(const Value& value) {
    const auto* items = value.list();
    if (!items || items->size() != 3) return std::nullopt;
    const auto* size = (*items)[0].integer();
    const auto* digest = (*items)[1].text();
    const auto* blocks = (*items)[2].list();
    if (!size || !digest || !blocks) return std::nullopt;
    // The range check comes first because blockCount adds to the size, which would overflow for a
    // value near the integer's limit.
    if (!validSize(*size)) throw FormatError(kInvalidSize);
    // The exact count matters later: matchesBlock indexes the digest list by offset and relies on
    // one entry per block.
    if (!isDigest(*digest) || static_cast<std::int64_t>(blocks->size()) != blockCount(*size)) {
        throw FormatError(kInvalidHashes);
    }
    std::vector<std::string> blockDigests;
    blockDigests.reserve(blocks->size());
    for (const auto& block : *blocks) {
        const auto* text = block.text();
        if (!text || !isDigest(*text)) throw FormatError(kInvalidHashes);
        blockDigests.push_back(*text);
    }
    return ProfilePhotoDescriptor(*size, *digest, std::move(blockDigests));
}

Value ProfilePhotoDescriptor::toPayload() const {
    Value::List blocks(m_blockDigests.begin(), m_blockDigests.end());
    return Value(Value::List{Value(m_size), Value(m_digest), Value(std::move(blocks))});
}

bool ProfilePhotoDescriptor::matchesBlock(std::int64_t offset, ByteView bytes) const {
    if (offset < 0 || offset >= m_size || offset % kBlockBytes != 0) return false;
    // A full block except at the end: with a size of 7000, offset 0 expects 6144 bytes and offset
    // 6144 expects 856. A truncated or overlong block fails before anything is hashed.
    const auto expected = std::min(kBlockBytes, m_size - offset);
    if (expected < 1 || static_cast<std::int64_t>(bytes.size()) != expected) return false;
    // In range because offset is below m_size and both factories store blockCount(size) digests.
    const auto& digest = m_blockDigests[static_cast<std::size_t>(offset / kBlockBytes)];
    return hexEncode(crypto::sha256(bytes)) == digest;
}

// --- control ---------------------------------------------------------------

ProfilePhotoControl::ProfilePhotoControl(ProfilePhotoMethod method, std::string id, std::optional<Value::List> body)
    : m_method(method), m_id(std::move(id)), m_body(std::move(body)) {
    // Checks the member, since the parameter has been moved from by now.
    checkId(m_id);
}

ProfilePhotoControl ProfilePhotoControl::query(std::string id) {
    return {ProfilePhotoMethod::query, std::move(id), std::nullopt};
}

ProfilePhotoControl ProfilePhotoControl::absent(std::string id) {
    return {ProfilePhotoMethod::absent, std::move(id), std::nullopt};
}

ProfilePhotoControl ProfilePhotoControl::offer(std::string id, const ProfilePhotoDescriptor& descriptor) {
    return {ProfilePhotoMethod::offer, std::move(id), descriptor.toPayload().asList()};
}

ProfilePhotoControl ProfilePhotoControl::request(std::string id, const FileChunkInventory& wanted) {
    checkWindow(wanted);
    return {ProfilePhotoMethod::request, std::move(id),
            Value::List{Value(wanted.fileSize()), Value(wanted.fileHash()), Value(wanted.encode())}};
}

ProfilePhotoControl ProfilePhotoControl::block(std::string id, std::string digest, std::int64_t offset, Bytes bytes) {
    // Must precede the moves below, as it reads both the digest and the byte count.
    checkBlock(digest, offset, bytes.size());
    return {ProfilePhotoMethod::block, std::move(id),
            Value::List{Value(std::move(digest)), Value(offset), Value(std::move(bytes))}};
}

Value ProfilePhotoControl::toPayload() const {
    // A missing body is written as null rather than left out, which keeps the list at the four
    // items readPayload requires: a query is [1, 0, id, null].
    return Value(Value::List{Value(kFormatVersion), Value(static_cast<std::int64_t>(m_method)), Value(m_id),
                             m_body ? Value(*m_body) : Value()});
}

Bytes ProfilePhotoControl::encode() const {
    constexpr const char* kOversized = "Oversized profile photo control";
    const ValueMap map{{"type", "profilePhoto"}, {"payload", toPayload()}};
    Bytes payload;
    try {
        payload = BinaryCodec::encodeMap(map);
    } catch (const FormatError&) {
        // Only size can make a control unencodable: past the codec's own
        // limit the frame would be larger still.
        throw FormatError(kOversized);
    }
    // The limit applies to the whole frame, so the header is counted before the frame is built.
    if (payload.size() + BinaryCodec::kHeaderSize > kMaxFrameBytes) throw FormatError(kOversized);
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, payload);
}

std::optional<ReceivedProfilePhotoControl> ProfilePhotoControl::readPayload(const Value& value) {
    const auto* items = value.list();
    // Items beyond the fourth are tolerated and ignored, up to 256 in total.
    if (!items || items->size() < kMinPayloadItems || items->size() > kMaxPayloadItems) return std::nullopt;
    const auto* version = (*items)[0].integer();
    const auto* methodIndex = (*items)[1].integer();
    const auto* id = (*items)[2].text();
    if (!version || *version != kFormatVersion || !methodIndex || !id) return std::nullopt;
    if (*methodIndex < 0 || *methodIndex >= kMethodCount) return std::nullopt;
    // From here on a bad id throws, whereas an unknown version or method has already returned
    // nothing.
    checkId(*id);

    ReceivedProfilePhotoControl control;
    control.method = static_cast<ProfilePhotoMethod>(*methodIndex);
    control.id = *id;
    const Value& body = (*items)[3];
    switch (control.method) {
        case ProfilePhotoMethod::query:
        case ProfilePhotoMethod::absent:
            if (!body.isNull()) return std::nullopt;
            break;
        case ProfilePhotoMethod::offer:
            control.descriptor = ProfilePhotoDescriptor::read(body);
            if (!control.descriptor) return std::nullopt;
            break;
        case ProfilePhotoMethod::request: {
            const auto* parts = body.list();
            if (!parts || parts->size() != 3) return std::nullopt;
            const auto* size = (*parts)[0].integer();
            const auto* hash = (*parts)[1].text();
            const auto* bitmap = (*parts)[2].bytes();
            if (!size || !hash || !bitmap) return std::nullopt;
            // The sender's size decides how the bitmap is read, so it is bounded before decode
            // sees it.
            if (!validSize(*size)) throw FormatError(kInvalidSize);
            InventoryDecodeOptions options;
            options.blockBytes = ProfilePhotoDescriptor::kBlockBytes;
            control.wanted = FileChunkInventory::decode(*hash, *bitmap, *size, options);
            // The same rule as in the builder: a bitmap with no set block, or with more than
            // eight, throws.
            checkWindow(*control.wanted);
            break;
        }
        case ProfilePhotoMethod::block: {
            const auto* parts = body.list();
            if (!parts || parts->size() != 3) return std::nullopt;
            const auto* digest = (*parts)[0].text();
            const auto* offset = (*parts)[1].integer();
            const auto* bytes = (*parts)[2].bytes();
            if (!digest || !offset || !bytes) return std::nullopt;
            checkBlock(*digest, *offset, bytes->size());
            control.blockDigest = *digest;
            control.blockOffset = *offset;
            control.blockBytes = *bytes;
            break;
        }
    }
    return control;
}

// --- public control --------------------------------------------------------

Value PublicProfilePhotoControl::toPayload() const {
    return Value(Value::List{Value(ProfilePhotoControl::kFormatVersion), Value(kPublicPhotoKind), Value(id()),
                             m_control.toPayload()});
}

// The outer list and the repeated id make this frame larger than the plain one under the same
// limit, so a control that encodes alone may be refused here.
Bytes PublicProfilePhotoControl::encode() const {
    constexpr const char* kOversized = "Oversized public profile photo control";
    const ValueMap map{{"type", "profilePublic"}, {"payload", toPayload()}};
    Bytes payload;
    try {
        payload = BinaryCodec::encodeMap(map);
    } catch (const FormatError&) {
        throw FormatError(kOversized);
    }
    if (payload.size() + BinaryCodec::kHeaderSize > ProfilePhotoControl::kMaxFrameBytes) {
        throw FormatError(kOversized);
    }
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, payload);
}

std::optional<ReceivedProfilePhotoControl> PublicProfilePhotoControl::decode(ByteView bytes) {
    ParsedFrame frame;
    try {
        frame = BinaryCodec::parse(bytes);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    // Tested before the size, so an oversized frame of another type gives nothing instead of an
    // error.
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) return std::nullopt;
    if (bytes.size() > ProfilePhotoControl::kMaxFrameBytes) {
        throw FormatError("Oversized public profile photo control");
    }
    ValueMap map;
    try {
        map = BinaryCodec::decodeMap(frame.payload, true);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    const Value* type = map.find("type");
    const Value* payload = map.find("payload");
    if (!type || !payload || !type->text() || *type->text() != "profilePublic") return std::nullopt;
    const auto* items = payload->list();
    if (!items || items->size() < ProfilePhotoControl::kMinPayloadItems ||
        items->size() > ProfilePhotoControl::kMaxPayloadItems) {
        return std::nullopt;
    }
    const auto* version = (*items)[0].integer();
    const auto* kind = (*items)[1].integer();
    const auto* id = (*items)[2].text();
    // An invalid outer id gives nothing here, while readPayload throws for one in a bare control.
    if (!version || *version != ProfilePhotoControl::kFormatVersion || !kind || *kind != kPublicPhotoKind || !id ||
        !InventoryIds::isValid(*id)) {
        return std::nullopt;
    }
    const auto* inner = (*items)[3].list();
    // Three items are enough to reach the inner id; readPayload applies the full count of at least
    // four.
    if (!inner || inner->size() < 3) return std::nullopt;
    const auto* innerId = (*inner)[2].text();
    // Without this the wrapper could name one request and the control inside answer another.
    if (!innerId || *innerId != *id) return std::nullopt;
    return ProfilePhotoControl::readPayload((*items)[3]);
}

}  // namespace ulvox

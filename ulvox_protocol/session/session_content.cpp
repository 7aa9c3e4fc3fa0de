// The content messages of a secure session.
#include "ulvox_protocol/session/session_content.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// One text covers each structural fault SessionGatheringData::read finds, so a caller cannot tell
// a wrong version from oversized bytes.
constexpr const char* kInvalidGatheringPacket = "Invalid gathering packet";

// Wire names as they stand under "kind". They must match what the write methods put there, since a
// name not listed here reads as unknown. A new kind needs a row, a higher array count and a case
// in readSessionContent.
constexpr std::array<std::pair<std::string_view, SessionContentKind>, 11> kContentKinds{{
    {"data", SessionContentKind::data},
    {"gatheringData", SessionContentKind::gatheringData},
    {"wave", SessionContentKind::wave},
    {"wavePhoto", SessionContentKind::wavePhoto},
    {"sessionPolicy", SessionContentKind::sessionPolicy},
    {"approved", SessionContentKind::approved},
    {"declined", SessionContentKind::declined},
    {"identity", SessionContentKind::identity},
    {"contactRecorded", SessionContentKind::contactRecorded},
    {"ping", SessionContentKind::ping},
    {"pong", SessionContentKind::pong},
}};

ValueMap contentOfKind(const char* kind) { return ValueMap{{"kind", kind}}; }

// The initial byte of a CBOR byte string (major type 2) of no bytes.
constexpr std::uint8_t kSessionDataByteString = 0x40;

// The packed data record up to its byte string's head: the map, the "kind"
// entry and the "data" key, in the codec's own canonical order. Taken from
// the codec, whose record of no data ends in the empty byte string's head.
const Bytes& sessionDataPrefix() {
    // Built once, on first use, and then shared by the size, append and view functions. If the
    // lambda throws, the static stays uninitialised and the next call tries again.
    static const Bytes prefix = [] {
        Bytes packed = BinaryCodec::encodeMap(SessionData::write(Bytes{}));
        // This holds only while "data" is the last entry the codec writes. With another order or
        // another head the cut below would leave a wrong prefix, so the mismatch throws instead.
        if (packed.empty() || packed.back() != kSessionDataByteString) {
            throw StateError("Unexpected packed data record");
        }
        packed.pop_back();
        return packed;
    }();
    return prefix;
}

// Bytes taken by the byte string's head: 23 gives 1, 24 gives 2, 256 gives 3 and 65536 gives 5.
// The limits must stay equal to the branches in appendPacked, or packedSize would disagree with
// what is written. Lengths over 32 bits have no case, as appendPacked throws for them.
std::size_t sessionDataHeadSize(std::size_t dataSize) {
    if (dataSize < 24) return 1;
    if (dataSize <= 0xFF) return 2;
    if (dataSize <= 0xFFFF) return 3;
    return 5;
}

}  // namespace

SessionData SessionData::read(const ValueMap& content) {
    const auto* data = content.get("data").bytes();
    if (!data) throw FormatError("Invalid binary application packet");
    if (data->size() > kSessionMaxPacketSize) throw FormatError("Oversized packet");
    return SessionData{*data};
}

// Takes the bytes out of the caller's map instead of copying them. Both checks come before the
// move, so a throw leaves the map as it was; after success its "data" entry must not be relied on.
SessionData SessionData::read(ValueMap&& content) {
    auto* data = content.find("data");
    auto* bytes = data ? data->bytes() : nullptr;
    if (!bytes) throw FormatError("Invalid binary application packet");
    if (bytes->size() > kSessionMaxPacketSize) throw FormatError("Oversized packet");
    return SessionData{std::move(*bytes)};
}

ValueMap SessionData::write(Bytes data) {
    // Built by appending: an initializer list would copy the packet.
    ValueMap content;
    content.reserve(2);
    content.append("kind", "data");
    content.append("data", std::move(data));
    return content;
}

// Passes a copy of the member, so the packet stays whole. A caller done with its bytes can move
// them into the static overload instead.
ValueMap SessionData::write() const { return write(data); }

// Exactly the number of bytes appendPacked adds: 300 bytes of data take the prefix, a 3-byte head
// and the 300 bytes.
std::size_t SessionData::packedSize(std::size_t dataSize) {
    return sessionDataPrefix().size() + sessionDataHeadSize(dataSize) + dataSize;
}

// Writes the packed record straight into the buffer, without building a map. `data` must not view
// into `out`, because the inserts may reallocate it.
void SessionData::appendPacked(Bytes& out, ByteView data) {
    const Bytes& prefix = sessionDataPrefix();
    out.insert(out.end(), prefix.begin(), prefix.end());
    if (data.size() > 0xFFFFFFFF) throw ArgumentError("Oversized packet");
    const auto size = static_cast<std::uint32_t>(data.size());
    // The shortest head that fits is chosen, with the length in big-endian order. Ten bytes give
    // 4A, 300 bytes (0x012C) give 59 01 2C, and 70000 bytes (0x00011170) give 5A 00 01 11 70.
    // viewPacked refuses longer forms.
    if (size < 24) {
        out.push_back(static_cast<std::uint8_t>(kSessionDataByteString | size));
    } else if (size <= 0xFF) {
        out.insert(out.end(), {std::uint8_t{0x58}, static_cast<std::uint8_t>(size)});
    } else if (size <= 0xFFFF) {
        out.insert(out.end(), {std::uint8_t{0x59}, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    } else {
        out.insert(out.end(), {std::uint8_t{0x5A}, static_cast<std::uint8_t>(size >> 24),
                               static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
                               static_cast<std::uint8_t>(size)});
    }
    out.insert(out.end(), data.begin(), data.end());
}

// Finds the data without decoding the map or copying. The result points into `packed` and lives
// only as long as that buffer. An empty result means only that the bytes lack this exact form, not
// that they are malformed.
std::optional<ByteView> SessionData::viewPacked(ByteView packed) {
    const Bytes& prefix = sessionDataPrefix();
    // The size test keeps std::equal within `packed` and also guarantees that rest[0] exists.
    if (packed.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), packed.begin())) {
        return std::nullopt;
    }
    const ByteView rest = packed.subspan(prefix.size());
    const std::uint8_t initial = rest[0];
    std::size_t size = 0;
    std::size_t head = 1;
    // Initial bytes 0x40 to 0x57 carry the length themselves: 0x4A means 10 bytes of data.
    if (initial >= kSessionDataByteString && initial < kSessionDataByteString + 24) {
        size = initial - kSessionDataByteString;
    } else if (initial == 0x58 && rest.size() >= 2) {
        size = rest[1];
        head = 2;
    } else if (initial == 0x59 && rest.size() >= 3) {
        size = (std::size_t{rest[1]} << 8) | rest[2];
        head = 3;
    } else {
        // A four-byte length (0x5A) ends here too, so records of 65536 bytes or more that
        // appendPacked writes get no view.
        return std::nullopt;
    }
    // Only the canonical (shortest) head and exactly the data that follows it.
    if (head != sessionDataHeadSize(size) || rest.size() != head + size || size > kSessionMaxPacketSize) {
        // For example, 58 05 before five bytes is refused because 5 fits a one-byte head, and one
        // trailing byte after the data is refused as well.
        return std::nullopt;
    }
    return rest.subspan(head);
}

SessionGatheringData SessionGatheringData::read(const ValueMap& content) {
    const auto* payload = content.get("payload").list();
    // The payload is positional: version, gathering id, bytes. The count is checked first so that
    // the indexes below are valid.
    if (!payload || payload->size() != 3) throw FormatError(kInvalidGatheringPacket);
    const auto* version = (*payload)[0].integer();
    const auto* bytes = (*payload)[2].bytes();
    if (!version || *version != 1 || !bytes || bytes->size() > kSessionMaxPacketSize) {
        throw FormatError(kInvalidGatheringPacket);
    }
    // The id is kept as whatever Value arrived; only the version and the bytes are checked here.
    return SessionGatheringData{(*payload)[1], *bytes};
}

ValueMap SessionGatheringData::write() const {
    Value::List payload{Value(1), gatheringId, Value(data)};
    return ValueMap{{"kind", "gatheringData"}, {"payload", std::move(payload)}};
}

SessionWave SessionWave::read(const ValueMap& content) { return SessionWave{WavePolicy::read(content.get("wave"))}; }

ValueMap SessionWave::write() const { return ValueMap{{"kind", "wave"}, {"wave", WavePolicy::encode(band)}}; }

SessionWavePhoto SessionWavePhoto::presence(bool hasPhoto) {
    SessionWavePhoto photo{WavePhotoWire::presence(hasPhoto), {}};
    // Decodes the payload just built with the same reader that received packets go through, so
    // `photo` and `payload` agree. The payload must therefore be set first.
    photo.photo = WavePhotoWire::read(photo.payload);
    return photo;
}

SessionWavePhoto SessionWavePhoto::control(const ProfilePhotoControl& control) {
    SessionWavePhoto photo{WavePhotoWire::control(control), {}};
    photo.photo = WavePhotoWire::read(photo.payload);
    return photo;
}

SessionWavePhoto SessionWavePhoto::read(const ValueMap& content) {
    const Value& payload = content.get("payload");
    return SessionWavePhoto{payload, WavePhotoWire::read(payload)};
}

// Sends the stored payload, not `photo`; a change made to `photo` alone would not reach the peer.
ValueMap SessionWavePhoto::write() const { return ValueMap{{"kind", "wavePhoto"}, {"payload", payload}}; }

SessionPolicyMessage SessionPolicyMessage::read(const ValueMap& content) {
    const auto* requireCodeApproval = content.get("requireCodeApproval").boolean();
    if (!requireCodeApproval) throw FormatError("Invalid session policy");
    // Optional, unlike the approval flag: a missing entry, a non-integer or any number but 1 means
    // no offer, without an error.
    const auto* contactRecorded = content.get("contactRecorded").integer();
    std::optional<Value> payload;
    if (const auto* found = content.find("payload")) payload = *found;
    return SessionPolicyMessage{*requireCodeApproval, contactRecorded && *contactRecorded == 1, std::move(payload)};
}

ValueMap SessionPolicyMessage::write() const {
    ValueMap policy{{"kind", "sessionPolicy"}, {"requireCodeApproval", requireCodeApproval}};
    // Left out rather than written as 0; read takes the absence as false, so the message survives
    // a round trip.
    if (offersContactRecording) policy.append("contactRecorded", 1);
    if (payload) policy.append("payload", *payload);
    return policy;
}

SessionApproval SessionApproval::read(const ValueMap& content) {
    return SessionApproval{content.get("automatic").isTrue(), content.get("verified").isTrue()};
}

ValueMap SessionApproval::write() const {
    return ValueMap{{"kind", "approved"}, {"automatic", automatic}, {"verified", verified}};
}

ValueMap SessionDeclined::write() const { return contentOfKind("declined"); }

SessionContactRecorded SessionContactRecorded::read(const ValueMap& content) {
    // The map may hold one entry only, the "kind" that led here; any further entry is refused.
    if (content.size() != 1) throw FormatError("Invalid contact recording confirmation");
    return {};
}

ValueMap SessionContactRecorded::write() const { return contentOfKind("contactRecorded"); }

ValueMap SessionPing::write() const { return contentOfKind("ping"); }

ValueMap SessionPong::write() const { return contentOfKind("pong"); }

SessionContentKind sessionContentKind(const ValueMap& content) {
    const auto* kind = content.get("kind").text();
    // A kind that is not text gets the same answer as an unlisted name. Nothing throws at this
    // point, so a caller can look at the kind before readSessionContent rejects it.
    if (!kind) return SessionContentKind::unknown;
    for (const auto& [name, value] : kContentKinds) {
        if (name == *kind) return value;
    }
    return SessionContentKind::unknown;
}

// The caller's `kind` picks the reader and is not compared with the map's own "kind" entry, so it
// should come from sessionContentKind for the same map.
SessionContent readSessionContent(SessionContentKind kind, const ValueMap& content) {
    switch (kind) {
        case SessionContentKind::data: return SessionData::read(content);
        case SessionContentKind::gatheringData: return SessionGatheringData::read(content);
        case SessionContentKind::wave: return SessionWave::read(content);
        case SessionContentKind::wavePhoto: return SessionWavePhoto::read(content);
        case SessionContentKind::sessionPolicy: return SessionPolicyMessage::read(content);
        case SessionContentKind::approved: return SessionApproval::read(content);
        case SessionContentKind::declined: return SessionDeclined::read(content);
        case SessionContentKind::identity: return SessionIdentity::read(content);
        case SessionContentKind::contactRecorded: return SessionContactRecorded::read(content);
        case SessionContentKind::ping: return SessionPing::read(content);
        case SessionContentKind::pong: return SessionPong::read(content);
        case SessionContentKind::unknown: break;
    }
    throw FormatError("Unknown packet");
}

SessionContent readSessionContent(SessionContentKind kind, ValueMap&& content) {
    // Only data packets are worth moving. The named parameter is an lvalue, so std::move is needed
    // to reach the overload that takes the bytes; the other kinds go through the const overload,
    // which leaves the map unchanged.
    if (kind == SessionContentKind::data) return SessionData::read(std::move(content));
    return readSessionContent(kind, std::as_const(content));
}

SessionContent readSessionContent(const ValueMap& content) {
    return readSessionContent(sessionContentKind(content), content);
}

ValueMap writeSessionContent(const SessionContent& content) {
    // Each alternative of the variant must have a const write() that returns a ValueMap, or this
    // does not compile.
    return std::visit([](const auto& message) { return message.write(); }, content);
}

}  // namespace ulvox

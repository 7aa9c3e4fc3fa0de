// Wire helpers of the secure session.
#include "ulvox_transport/session/session_wire.h"

#include <array>
#include <algorithm>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::session_wire {

bool isTrue(const Value& value) { return value.boolean() && *value.boolean(); }

bool isInteger(const Value& value, std::int64_t expected) { return value.integer() && *value.integer() == expected; }

bool isGatheringRevealType(std::string_view type) {
    static constexpr std::array<std::string_view, 4> kTypes{"gathering", "gatheringResume", "fixedGroupResume",
                                                            "gatheringRecovery"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

PeerProfile reducedGroupProfile(const PeerProfile& profile) {
    PeerProfile reduced;
    reduced.id = profile.id;
    reduced.name = profile.name;
    reduced.identity = profile.identity;
    return reduced;
}

std::string profileText(const PeerProfile& profile) { return toJsonText(Value(profile.toJson())); }

PeerProfile profileFromText(const Value& text) {
    const auto* json = text.text();
    if (!json) throw FormatError("Invalid peer profile");
    const Value parsed = parseJson(*json);
    const auto* map = parsed.map();
    if (!map) throw FormatError("Invalid peer profile");
    return PeerProfile::fromJson(*map);
}

std::string publicIdOrEmpty(const ValueMap& publicKeys) {
    try {
        return MeshIdentity::publicId(publicKeys);
    } catch (const Error&) {
        return {};
    }
}

std::string base64Key(const Bytes& key) { return base64Encode(key); }

std::string randomNonceText() { return base64Encode(crypto::randomBytes(32)); }

bool isMeshFrame(ByteView bytes) {
    if (!BinaryCodec::isBinary(bytes)) return false;
    try {
        const int type = BinaryCodec::parse(bytes).type;
        return type == static_cast<int>(BinaryFrameType::meshEnvelope) ||
               type >= static_cast<int>(BinaryFrameType::signedSealed);
    } catch (const FormatError&) {
        return false;
    }
}

Bytes sequenceBytes(std::uint64_t sequence) {
    Bytes bytes(8);
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return bytes;
}

std::uint64_t sequenceFromBytes(ByteView bytes) {
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) sequence |= std::uint64_t{bytes[i]} << (8 * i);
    return sequence;
}

}  // namespace ulvox::session_wire

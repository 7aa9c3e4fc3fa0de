// Wire helpers of the secure session.
#include "ulvox_transport/session/session_wire.h"

#include <algorithm>
#include <array>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::session_wire {

bool isGatheringRevealType(std::string_view type) {
    // The match is exact and case-sensitive.
    static constexpr std::array<std::string_view, 4> kTypes{"gathering", "gatheringResume", "fixedGroupResume",
                                                            "gatheringRecovery"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

PeerProfile reducedGroupProfile(const PeerProfile& profile) {
    // Starts from an empty profile and copies three fields, so a field added to PeerProfile stays
    // private until it is copied here.
    PeerProfile reduced;
    reduced.id = profile.id;
    reduced.name = profile.name;
    reduced.identity = profile.identity;
    return reduced;
}

std::string publicIdOrEmpty(const ValueMap& publicKeys) {
    try {
        return MeshIdentity::publicId(publicKeys);
    } catch (const Error&) {
        // Two malformed maps both give "", so equal results prove the same identity only when they
        // are not empty.
        return {};
    }
}

std::string randomNonceText() { return base64Encode(crypto::randomBytes(32)); }

bool isMeshFrame(ByteView bytes) {
    // Other bytes are turned away before parsing. A frame that fails to parse with FormatError
    // counts as no mesh frame.
    if (!BinaryCodec::isBinary(bytes)) return false;
    try {
        const int type = BinaryCodec::parse(bytes).type;
        // The second test has no upper bound: each type numbered from signedSealed upwards passes
        // without being listed here.
        return type == static_cast<int>(BinaryFrameType::meshEnvelope) ||
               type >= static_cast<int>(BinaryFrameType::signedSealed);
    } catch (const FormatError&) {
        return false;
    }
}

}  // namespace ulvox::session_wire

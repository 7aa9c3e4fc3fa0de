// The fingerprint a peer's profile announces: the public id of its identity
// keys, or none when it announces none or keys that make no identity.
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

inline std::optional<std::string> announcedFingerprint(const PeerProfile& profile) {
    if (!profile.identity) return std::nullopt;
    try {
        return MeshIdentity::publicId(*profile.identity);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace ulvox

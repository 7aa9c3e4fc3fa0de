// The first frame of a LAN connection: a session control frame whose map
// is a commit with the LAN admission under "lanAdmission". The host reads
// it before it knows anything of the peer, so it is kept apart to be
// fuzzed on its own.
#pragma once

#include <optional>

#include "ulvox_protocol/value.h"
#include "ulvox_transport/link/frame_link.h"

namespace ulvox {

// What a first frame carried: the commitment's LAN admission and its hash
// (null when it has none).
struct LanCommitment {
    ValueMap admission;
    Value hash;
};

// Only a session control frame whose map is a commit with a map under
// "lanAdmission" counts: none for a text item, a frame of another type or
// another map. A binary frame that does not parse or decode fails with its
// format error.
std::optional<LanCommitment> readLanCommitment(const FrameLinkItem& item);

}  // namespace ulvox

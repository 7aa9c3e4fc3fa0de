// BeaconMeshFrame: the first look the beacon receive path takes at every mesh
// frame while a beacon phone owns its radio. It takes only two kinds: a Noise
// datagram naming a 32-character mesh session (answered with a loss notice)
// and a signed sealed frame (opened by the caller). Once a sealed frame is
// opened, readFinding says whether what it carried is a finding control the
// beacon answers. Everything here reads bytes a peer chose.
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/finding/finding_control.h"

namespace ulvox {

struct BeaconMeshFrame {
    enum class Kind { noiseDatagram, sealed };

    Kind kind = Kind::sealed;
    // The "session" of a Noise datagram; empty for a sealed frame.
    std::string session;

    // The binary codec's FormatError for a bad header; none for a frame the
    // beacon does not take: another type, a datagram whose map does not
    // decode or whose "session" is not a text of exactly 32 characters.
    static std::optional<BeaconMeshFrame> read(ByteView bytes);

    // The control an opened sealed payload carries: an application frame
    // (type 6) of {"type": "finding", "payload": control} whose method the
    // beacon answers. None for anything else, malformed input included.
    static std::optional<FindingControl> readFinding(ByteView opened);

    // The beacon-recovery methods and query, ring, ringStop, search, stop,
    // probe, uwbOffer, uwbAnswer and uwbStop.
    static bool beaconAnswers(FindingMethod method);
};

}  // namespace ulvox

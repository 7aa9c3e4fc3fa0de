// TalkieFloorObservation: a talkie floor signal heard from a peer, as the
// transport hands it to the talkie screens.
#pragma once

#include <string>

#include "ulvox_protocol/voice/talkie_floor_signal.h"

namespace ulvox::transport {

struct TalkieFloorObservation {
    // "public", "private:" followed by the peer id, or "group:" followed by
    // the group id.
    std::string scope;
    std::string peerId;
    std::string name;
    TalkieFloorSignal signal;
};

}  // namespace ulvox::transport

// What the mesh router hands to the Bitchat public tunnel: one signed public
// frame offered to devices reachable only over Bitchat, with its hop budget,
// and what the tunnel asks of it later (the bytes while the frame is still
// current, the SOS to copy as a plain Bitchat message, and the claim of that
// copy). The values stay with the Bitchat side; their functions re-check the
// router every time they are asked, and answer none or false once the frame
// was replaced or removed, its deadline passed, public history was cleared or
// the router is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

struct AreaPost;

struct MeshPublicTunnelOffer {
    // The frame's body "id".
    std::string id;
    // The canonical body and the signature: the same signed frame, the same key.
    std::string key;
    // How many more hops the frame may travel.
    std::int64_t hopsLeft = 0;
    // A public post or update that is an SOS.
    bool sos = false;
    // The frame did not start on this device.
    bool relayedFrame = false;
    ProtocolTime deadline;

    // The frame encoded for the tunnel, or none (SOS-only, or no longer current).
    std::function<std::optional<Bytes>()> currentBytes;
    // The SOS post or SOS update to copy, or none.
    std::function<std::optional<AreaPost>()> currentSos;
    // Whether this device may send the SOS copy now.
    std::function<bool()> claimSosCopy;
};

// Where offers go: the Bitchat tunnel's sink of this moment.
using MeshPublicTunnelSink = std::function<void(MeshPublicTunnelOffer)>;

}  // namespace ulvox

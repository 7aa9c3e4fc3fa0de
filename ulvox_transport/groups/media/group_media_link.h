// GroupMediaLink: the link to one member over which group media parcels
// travel, as the transport lends it: high-bandwidth for fast lanes and
// direct sessions, not for the mesh. `current` answers whether what the
// link was built on still stands; `send` fails with GroupAdmissionCancelled
// once it does not.
#pragma once

#include <functional>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

struct GroupMediaLink {
    PeerProfile peer;
    bool highBandwidth = false;
    std::function<bool()> current;
    std::function<QCoro::Task<void>(Bytes parcel, TransmissionPriority priority)> send;
};

}  // namespace ulvox

// ProfileMigrationPort: what the screens read of moving this profile to a
// new device: whether a transfer may be offered now, and the types the
// transfer screen's own port hands the flow (the channel it opened, the
// receiver's endpoint, the announcement of prepared content). The
// composition's profile migration flow implements it and is registered
// under it.
#pragma once

#include <memory>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// The handles below stand for the transfer's wire objects, which only the
// composition sees.
//
// The connection to the other device that the transfer screen opened.
class ProfileMigrationChannelHandle {
public:
    virtual ~ProfileMigrationChannelHandle() = default;
};

// The endpoint a receiving device offers; it carries a fresh mesh identity.
class ProfileMigrationEndpointHandle {
public:
    virtual ~ProfileMigrationEndpointHandle() = default;
};

// The announcement of prepared transfer content; compared by identity.
struct ProfileMigrationPreparedContent {
    Bytes transferId;
    Bytes bindingFingerprint;
    // The manifest digest of the records sent, which the move's binding
    // seals.
    Bytes manifestDigest;
};

using ProfileMigrationPreparedFrame = std::shared_ptr<const ProfileMigrationPreparedContent>;

class ProfileMigrationPort {
public:
    virtual ~ProfileMigrationPort() = default;

    // Whether a transfer may be offered: the user may see safety alerts,
    // the age decision is settled, and contact access has loaded and does
    // not protect a young user.
    virtual bool available() const = 0;
};

}  // namespace ulvox

// What the contact services ask of services that are not built yet. The
// contact policies themselves (ContactAccessService, BlacklistService,
// CommunityPolicyService, TrustedPeersService) live in service/contacts/.
#pragma once

#include <QCoroFwd>

namespace ulvox {

// FIXME: a stand-in for the devices controller, which restarts advertising
// and discovery; the blacklist reads the devices controller itself once
// that controller is registered.
class DiscoveryRefresh {
public:
    virtual ~DiscoveryRefresh() = default;
    // Restarts advertising and discovery.
    virtual QCoro::Task<void> refreshDiscovery() = 0;
};

}  // namespace ulvox

// What the contact services ask of the libraries above them. The contact
// policies themselves (ContactAccessService, BlacklistService,
// CommunityPolicyService, TrustedPeersService) live in contacts/.
#pragma once

#include <QCoroFwd>

namespace ulvox {

// The devices controller's restart of advertising and discovery, under the
// role the blacklist reads: unblocking a person awaits it, so that a device
// refused until now is seen again. The devices controller stands above the
// contact services and is registered under this role beside its own class.
class DiscoveryRefresh {
public:
    virtual ~DiscoveryRefresh() = default;
    // Restarts advertising and discovery.
    virtual QCoro::Task<void> refreshDiscovery() = 0;
};

}  // namespace ulvox

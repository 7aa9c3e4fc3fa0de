// ProfileTransferWire: the transfer page's link, peer and channel, and the
// flow's endpoints, over the wire runtime of a profile move
// (ulvox_transport/migration): a one-session LAN link with identities made
// for one move, the peer with its code comparison, and the receipted
// channel whose frames the page sees by kind.
#pragma once

#include <functional>
#include <memory>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/migration/profile_migration_link.h"
#include "ulvoxen_app/screens/transfer/profile_transfer_port.h"

namespace ulvox {

class ProfileMigrationChannel;
class ProfileMigrationFrame;
class TimerFactory;

// The page's view of a wire frame: its kind and its encoding.
ProfileTransferFrame profileTransferFrameOf(const ProfileMigrationFrame& frame);

class ProfileTransferWire {
public:
    // `timers` must outlive every link and channel made here.
    explicit ProfileTransferWire(TimerFactory& timers, ProfileMigrationLinkSettings settings = {});

    // A handle on a fresh endpoint (a mesh identity for one move).
    static QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> createEndpoint();
    // A handle on an endpoint made earlier (one a receiving device kept).
    static std::shared_ptr<ProfileMigrationEndpointHandle> endpointHandle(
        std::shared_ptr<ProfileMigrationEndpoint> endpoint);
    // ArgumentError "Unknown transfer endpoint" for a handle not made here;
    // the link's own errors.
    SharedResult<std::shared_ptr<ProfileTransferLink>> openLink(std::shared_ptr<ProfileMigrationEndpointHandle> endpoint,
                                                                std::function<bool()> current);
    // StateError "Transfer code not confirmed" unless the peer is one of
    // these links' and confirmed.
    static std::shared_ptr<ProfileTransferChannel> openChannel(std::shared_ptr<ProfileTransferPeer> peer,
                                                               ProfileTransferChannelCallbacks callbacks);

    // The wire objects behind the page's handles, or none.
    static std::shared_ptr<ProfileMigrationEndpoint> endpointOf(const ProfileMigrationEndpointHandle& endpoint);
    static std::shared_ptr<ProfileMigrationPeer> peerOf(const ProfileTransferPeer& peer);
    static std::shared_ptr<ProfileMigrationChannel> channelOf(const ProfileMigrationChannelHandle& channel);

private:
    TimerFactory& m_timers;
    ProfileMigrationLinkSettings m_settings;
};

}  // namespace ulvox

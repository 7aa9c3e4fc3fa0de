// AppProfileTransferFlow: the transfer page's flow, bound to the
// application's profile migration flow and the move's wire: endpoints,
// links, peers and channels are the wire's; preparing, moving and finishing
// a source go through the flow with its admission checks. The receiving
// side is the flow's receiver, fed the page's frames.
#pragma once

#include <memory>

#include "ulvoxen_app/app/profile_transfer_wire.h"
#include "ulvoxen_app/screens/transfer/profile_transfer_port.h"

namespace ulvox {

class ProfileMigrationFlow;

class AppProfileTransferFlow final : public ProfileTransferFlow {
public:
    // `timers` must outlive every link and channel made here.
    AppProfileTransferFlow(std::shared_ptr<ProfileMigrationFlow> flow, TimerFactory& timers,
                           ProfileMigrationLinkSettings settings = {});

    ProfileMigrationMode migrationMode() const override;
    SharedResult<Endpoint> receiverEndpoint() override;
    SharedResult<std::shared_ptr<ProfileTransferReceiver>> receive(Endpoint endpoint, Check admitMove,
                                                                 Check current) override;
    SharedResult<Endpoint> createEndpoint() override;
    SharedResult<std::shared_ptr<ProfileTransferLink>> openLink(Endpoint endpoint, Check current) override;
    Channel openChannel(std::shared_ptr<ProfileTransferPeer> peer, ProfileTransferChannelCallbacks callbacks) override;
    SharedResult<Prepared> prepareSource(Channel channel, Check current, bool includeDocuments, bool includeHistory,
                                         std::function<void(int)> progress) override;
    SharedResult<void> moveSource(Prepared prepared, Channel channel, Bytes receiverFingerprint, Check admitMove,
                                  Check current) override;
    SharedResult<void> finishRetiredSource(Channel channel, Check current) override;
    void releaseSource(const Prepared& prepared) override;

private:
    std::shared_ptr<ProfileMigrationFlow> m_flow;
    ProfileTransferWire m_wire;
};

}  // namespace ulvox

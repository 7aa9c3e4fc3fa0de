#include "ulvoxen_app/app/profile_transfer_flow_binding.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/app/profile_migration_flow.h"

namespace ulvox {

namespace {

QCoro::Task<std::shared_ptr<ProfileTransferReceiver>> received(QCoro::Task<void> receiving) {
    co_await std::move(receiving);
    // The flow hands no receiver back to the page on this device.
    throw StateError(ProfileMigrationFlow::kTransferUnavailable);
}

}  // namespace

AppProfileTransferFlow::AppProfileTransferFlow(std::shared_ptr<ProfileMigrationFlow> flow, TimerFactory& timers,
                                               ProfileMigrationLinkSettings settings)
    : m_flow(std::move(flow)), m_wire(timers, std::move(settings)) {}

ProfileMigrationMode AppProfileTransferFlow::migrationMode() const { return m_flow->mode(); }

SharedResult<ProfileTransferFlow::Endpoint> AppProfileTransferFlow::receiverEndpoint() {
    return SharedResult<Endpoint>::fromTask(m_flow->receiverEndpoint());
}

SharedResult<std::shared_ptr<ProfileTransferReceiver>> AppProfileTransferFlow::receive(Endpoint endpoint,
                                                                                     Check admitMove, Check) {
    return SharedResult<std::shared_ptr<ProfileTransferReceiver>>::fromTask(
        received(m_flow->receive(std::move(endpoint), std::move(admitMove), {})));
}

SharedResult<ProfileTransferFlow::Endpoint> AppProfileTransferFlow::createEndpoint() {
    return SharedResult<Endpoint>::fromTask(ProfileTransferWire::createEndpoint());
}

SharedResult<std::shared_ptr<ProfileTransferLink>> AppProfileTransferFlow::openLink(Endpoint endpoint, Check current) {
    return m_wire.openLink(std::move(endpoint), std::move(current));
}

ProfileTransferFlow::Channel AppProfileTransferFlow::openChannel(std::shared_ptr<ProfileTransferPeer> peer,
                                                                 ProfileTransferChannelCallbacks callbacks) {
    return ProfileTransferWire::openChannel(std::move(peer), std::move(callbacks));
}

SharedResult<ProfileTransferFlow::Prepared> AppProfileTransferFlow::prepareSource(Channel channel, Check current,
                                                                                  bool includeDocuments,
                                                                                  bool includeHistory,
                                                                                  std::function<void(int)> progress) {
    ProfileMigrationFlow::Progress told;
    if (progress) told = [progress](double records) { progress(static_cast<int>(records)); };
    return SharedResult<Prepared>::fromTask(
        m_flow->prepareSource(std::move(channel), std::move(current), includeDocuments, includeHistory, std::move(told)));
}

SharedResult<void> AppProfileTransferFlow::moveSource(Prepared prepared, Channel channel, Bytes receiverFingerprint,
                                                      Check admitMove, Check current) {
    return SharedResult<void>::fromTask(m_flow->moveSource(std::move(prepared), std::move(channel),
                                                           std::move(receiverFingerprint), std::move(admitMove),
                                                           std::move(current)));
}

SharedResult<void> AppProfileTransferFlow::finishRetiredSource(Channel channel, Check current) {
    return SharedResult<void>::fromTask(m_flow->finishRetiredSource(std::move(channel), std::move(current)));
}

void AppProfileTransferFlow::releaseSource(const Prepared& prepared) { m_flow->releaseSource(prepared); }

}  // namespace ulvox

/*
 * Forwards the transfer page's calls to the profile migration flow or to the wire and turns their
 * coroutine tasks into the SharedResult values the page works with. For receiving it wraps the
 * flow's receiver in one that decodes each frame, passes it on and schedules the flow's restart
 * once the transfer finished. The binding owns a share of the flow, while the receiver it hands
 * out refers to the flow weakly.
 */
#include "ulvoxen_app/app/profile_transfer_flow_binding.h"

#include <utility>

#include <QCoroTask>
#include <QTimer>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"

namespace ulvox {

namespace {

// The page's receiver over the flow's: each frame decoded from its encoding
// and handed over in turn. Once the transfer finished, the flow rebuilds the
// graph over the moved profile on a later turn of the event loop, so the
// proof's receipt goes back before the graph retires.
class FlowTransferReceiver final : public ProfileTransferReceiver {
public:
    FlowTransferReceiver(std::shared_ptr<ProfileMigrationReceiver> receiver, std::weak_ptr<ProfileMigrationFlow> flow)
        : m_receiver(std::move(receiver)), m_flow(std::move(flow)) {}

    SharedResult<void> receive(const ProfileTransferFrame& frame) override {
        // handle is static and gets its own copies of both pointers and the body, so a frame being
        // handled needs neither this object nor the caller's frame to stay alive.
        return SharedResult<void>::fromTask(handle(m_receiver, m_flow, frame.body));
    }
    SharedResult<void> close() override { return m_receiver->close(); }

private:
    static QCoro::Task<void> handle(std::shared_ptr<ProfileMigrationReceiver> receiver,
                                    std::weak_ptr<ProfileMigrationFlow> flow, Bytes body) {
        // Decodes the bytes that profileTransferFrameOf put into the body. If decoding throws, the
        // receiver never sees the frame and the error ends up in the task.
        auto receiving = receiver->receive(ProfileMigrationFrame::decode(body));
        co_await receiving;
        // Asked after the await, since handling the frame is what can finish the transfer. Frames
        // before that end here and schedule nothing.
        if (!receiver->finished()) co_return;
        const auto live = flow.lock();
        if (live == nullptr) co_return;
        // With a delay of 0 the callback waits for the event loop, so this coroutine returns
        // first. The flow is the timer's context object: Qt drops the callback if the flow is
        // destroyed before then.
        QTimer::singleShot(0, live.get(), [flow] {
            // Locked anew because the callback captures only the weak pointer, which keeps a
            // pending restart from extending the flow's life.
            if (const auto again = flow.lock()) again->restartReceived();
        });
    }

    std::shared_ptr<ProfileMigrationReceiver> m_receiver;
    std::weak_ptr<ProfileMigrationFlow> m_flow;
};

// Waits for the flow's receiver before wrapping it; if that task throws, no wrapper is made and
// the error passes through to the page.
QCoro::Task<std::shared_ptr<ProfileTransferReceiver>> received(
    QCoro::Task<std::shared_ptr<ProfileMigrationReceiver>> receiving, std::weak_ptr<ProfileMigrationFlow> flow) {
    auto receiver = co_await std::move(receiving);
    co_return std::make_shared<FlowTransferReceiver>(std::move(receiver), std::move(flow));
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
    // m_flow becomes a weak pointer in this call, so a receiver the page still holds does not keep
    // the flow alive.
    return SharedResult<std::shared_ptr<ProfileTransferReceiver>>::fromTask(
        received(m_flow->receive(std::move(endpoint), std::move(admitMove), {}), m_flow));
}

SharedResult<ProfileTransferFlow::Endpoint> AppProfileTransferFlow::createEndpoint() {
    // Goes straight to the wire for a new endpoint, while receiverEndpoint leaves the choice of
    // endpoint to the flow.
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
    // The cast cuts off any fraction, so 12.0 is told as 12. told stays empty when the page gave
    // no callback, as calling an empty std::function inside the lambda would throw.
    if (progress) told = [progress](double records) { progress(static_cast<int>(records)); };
    return SharedResult<Prepared>::fromTask(
        m_flow->prepareSource(std::move(channel), std::move(current), includeDocuments, includeHistory, std::move(told)));
}

SharedResult<void> AppProfileTransferFlow::moveSource(Prepared prepared, Channel channel, Bytes receiverFingerprint,
                                                      Check admitMove, Check current) {
    // Neither check is asked here; both are handed on for the flow to ask.
    return SharedResult<void>::fromTask(m_flow->moveSource(std::move(prepared), std::move(channel),
                                                           std::move(receiverFingerprint), std::move(admitMove),
                                                           std::move(current)));
}

SharedResult<void> AppProfileTransferFlow::finishRetiredSource(Channel channel, Check current) {
    return SharedResult<void>::fromTask(m_flow->finishRetiredSource(std::move(channel), std::move(current)));
}

void AppProfileTransferFlow::releaseSource(const Prepared& prepared) { m_flow->releaseSource(prepared); }

}  // namespace ulvox

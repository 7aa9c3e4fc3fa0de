/*
 * Turns the packets of a confirmed peer into decoded frames, and outgoing frames into receipted
 * messages, with a CommittedChannel in between. A packet goes from the peer's signal through
 * receive and the operation chain into step, which feeds the committed channel. That calls back
 * into deliver, which leaves the frame in m_stepFrame for step to hand to the owner; one slot is
 * enough because steps run one at a time. Errors from steps and from the committed channel meet in
 * fail, which starts the same single close that the owner can start.
 */
#include "ulvox_transport/migration/profile_migration_channel.h"

#include <utility>

#include <QCoroTask>
#include <QObject>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/migration/profile_migration_link.h"
#include "ulvox_transport/session/committed_channel.h"

namespace ulvox {

std::shared_ptr<ProfileMigrationChannel> ProfileMigrationChannel::create(std::shared_ptr<ProfileMigrationPeer> peer,
                                                                         Delivered delivered, Failed failed,
                                                                         FrameHandler handler) {
    if (!peer || !peer->confirmed()) throw StateError(ProfileMigrationChannel::kNotConfirmed);
    auto channel = std::make_shared<ProfileMigrationChannel>(Token{}, std::move(peer), std::move(delivered),
                                                             std::move(failed), std::move(handler));
    // Must follow construction, because attach calls shared_from_this, which works only once a
    // shared_ptr owns the object. It may already fail the channel, so the failure callback can run
    // before create returns; the caller then gets a channel whose current() is false.
    channel->attach();
    return channel;
}

ProfileMigrationChannel::ProfileMigrationChannel(Token, std::shared_ptr<ProfileMigrationPeer> peer,
                                                 Delivered delivered, Failed failed, FrameHandler handler)
    : m_peer(std::move(peer)),
      m_delivered(std::move(delivered)),
      m_failed(std::move(failed)),
      m_handler(std::move(handler)) {}

ProfileMigrationChannel::~ProfileMigrationChannel() {
    // The peer is the context of both connections and can outlive this channel. A connection left
    // behind would still count in the peer's isSignalConnected test, so packets would go to an
    // expired weak pointer instead of being held.
    QObject::disconnect(m_packets);
    QObject::disconnect(m_ended);
}

void ProfileMigrationChannel::attach() {
    // The handlers below are stored in m_channel, which this object owns, so a strong capture
    // would keep both alive for good.
    const std::weak_ptr<ProfileMigrationChannel> weak = shared_from_this();
    ChannelBytesHandler deliver = [weak](Bytes data) -> QCoro::Task<void> {
        const auto channel = weak.lock();
        if (!channel) throw StateError(kProfileMigrationWithdrawn);
        co_await channel->deliver(std::move(data));
    };
    ChannelBytesHandler write = [weak](Bytes bytes) -> QCoro::Task<void> {
        const auto channel = weak.lock();
        if (!channel) throw StateError(kProfileMigrationWithdrawn);
        const auto peer = channel->m_peer;
        co_await peer->send(std::move(bytes));
    };
    CommittedChannelOptions options;
    options.onFailure = [weak](std::exception_ptr error) {
        if (const auto channel = weak.lock()) channel->fail(std::move(error));
    };
    m_channel = std::make_unique<CommittedChannel>(m_peer->link()->timers(), std::move(deliver), std::move(write),
                                                   std::move(options));
    m_packets = QObject::connect(m_peer.get(), &ProfileMigrationPeer::packetReceived, m_peer.get(),
                                 [weak](const Bytes& packet) {
                                     if (const auto channel = weak.lock()) channel->receive(packet);
                                 });
    m_ended = QObject::connect(m_peer.get(), &ProfileMigrationPeer::packetsEnded, m_peer.get(), [weak] {
        if (const auto channel = weak.lock()) channel->close();
    });
    // What the other device sent between its confirmation and this channel.
    auto held = m_peer->takeHeldPackets();
    if (!held) {
        fail(std::make_exception_ptr(StateError(ProfileMigrationChannel::kQueueFull)));
        return;
    }
    // A full hold of 24 packets just fits, since the last one finds m_queued at 23 at most.
    for (auto& packet : *held) receive(std::move(packet));
}

bool ProfileMigrationChannel::current() const { return !m_closingStarted && !m_hasFailed && m_peer->confirmed(); }

std::size_t ProfileMigrationChannel::pendingReceipts() const { return m_channel->pendingReceiptCount(); }

QCoro::Task<void> ProfileMigrationChannel::deliver(Bytes data) {
    const auto self = shared_from_this();
    if (!current()) throw StateError(kProfileMigrationWithdrawn);
    ProfileMigrationFrame frame = ProfileMigrationFrame::decode(data);
    co_await m_handler(frame);
    // The channel may have closed while the handler ran. Throwing here leaves m_stepFrame empty,
    // so step has nothing to deliver.
    if (!current()) throw StateError(kProfileMigrationWithdrawn);
    m_stepFrame = std::move(frame);
}

void ProfileMigrationChannel::receive(Bytes packet) {
    if (!current()) return;
    if (m_queued >= kMaxQueuedPackets) {
        fail(std::make_exception_ptr(StateError(ProfileMigrationChannel::kQueueFull)));
        return;
    }
    ++m_queued;
    const auto self = shared_from_this();
    auto operation = [self, packet = std::move(packet)]() mutable -> QCoro::Task<void> {
        try {
            co_await self->step(std::move(packet));
        } catch (...) {
            self->fail(std::current_exception());
        }
        // Reached after success and after a caught error alike. The packet being handled therefore
        // counts towards the 24 until its step is over.
        --self->m_queued;
    };
    m_chain.run(std::move(operation));
}

QCoro::Task<void> ProfileMigrationChannel::step(Bytes packet) {
    // Packets queued before a close or failure still get their turn but end here, which lets the
    // chain drain without handling them.
    if (!current()) co_return;
    m_stepFrame.reset();
    co_await m_channel->receive(std::move(packet));
    std::optional<ProfileMigrationFrame> frame = std::exchange(m_stepFrame, std::nullopt);
    if (current() && frame && m_delivered) m_delivered(*frame);
}

QCoro::Task<void> ProfileMigrationChannel::send(ProfileMigrationFrame frame) {
    const auto self = shared_from_this();
    if (!current()) throw StateError(kProfileMigrationWithdrawn);
    co_await m_channel->send(frame.encode(), true);
}

void ProfileMigrationChannel::fail(std::exception_ptr error) {
    if (m_hasFailed || m_closingStarted) return;
    m_hasFailed = true;
    // Closing comes before the callback, so the owner already sees current() as false when it
    // hears the error.
    close();
    if (m_failed) m_failed(std::move(error));
}

SharedResult<void> ProfileMigrationChannel::close() {
    if (!m_closed) {
        // Set before the task is made, because a QCoro task starts running at once: a fail()
        // raised from inside closing() then returns early.
        m_closingStarted = true;
        m_closed = SharedResult<void>::fromTask(closing());
    }
    return *m_closed;
}

QCoro::Task<void> ProfileMigrationChannel::closing() {
    const auto self = shared_from_this();
    m_channel->close();
    QObject::disconnect(m_packets);
    QObject::disconnect(m_ended);
    std::exception_ptr failure;
    try {
        co_await m_peer->close();
    } catch (...) {
        failure = std::current_exception();
    }
    // The steps are drained even if closing the peer failed, and that error is rethrown
    // afterwards. fail() starts this without awaiting it, as it may itself run inside a step.
    co_await m_chain.drained();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox

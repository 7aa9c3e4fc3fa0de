// ProfileMigrationChannel: the receipted channel of a profile move over a
// confirmed peer (taking the packets the peer held until it attached). Each
// frame is sent as a committed message and its send
// completes when the other device's receipt arrives (90 seconds at most, 24
// sends waiting at once). Received packets are handled strictly one after
// another: the owner's frame handler sees each decoded frame before its
// receipt is written, the delivery callback only after. At most 24 packets
// wait for their step; the 25th fails the channel with "Profile transfer
// queue full". Any failure of a step fails the channel once: it closes,
// with it the peer, the link and the transport, and the owner's failure
// callback hears the error (never after the owner called close).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"

namespace ulvox {

class CommittedChannel;
class ProfileMigrationPeer;


class ProfileMigrationChannel : public std::enable_shared_from_this<ProfileMigrationChannel> {
public:
    static constexpr std::size_t kMaxQueuedPackets = 24;
    static constexpr const char* kNotConfirmed = "Transfer code not confirmed";
    static constexpr const char* kQueueFull = "Profile transfer queue full";

    using Delivered = std::function<void(const ProfileMigrationFrame&)>;
    using Failed = std::function<void(std::exception_ptr)>;
    using FrameHandler = std::function<QCoro::Task<void>(ProfileMigrationFrame)>;

    // StateError kNotConfirmed unless the peer is confirmed.
    static std::shared_ptr<ProfileMigrationChannel> create(std::shared_ptr<ProfileMigrationPeer> peer,
                                                           Delivered delivered, Failed failed, FrameHandler handler);
    ~ProfileMigrationChannel();
    ProfileMigrationChannel(const ProfileMigrationChannel&) = delete;
    ProfileMigrationChannel& operator=(const ProfileMigrationChannel&) = delete;

    // Not closing, not failed, and the peer confirmed.
    bool current() const;
    // Completes once the other device's receipt arrived. StateError
    // "Profile transfer withdrawn" unless current; the committed channel's
    // errors ("Direct receipt window full", its time-out, ...).
    QCoro::Task<void> send(ProfileMigrationFrame frame);
    // Once; later calls answer the same result.
    SharedResult<void> close();

    const std::shared_ptr<ProfileMigrationPeer>& peer() const { return m_peer; }
    std::size_t queuedPackets() const { return m_queued; }
    std::size_t pendingReceipts() const;

private:
    struct Token {};

public:
    // Made by create only.
    ProfileMigrationChannel(Token, std::shared_ptr<ProfileMigrationPeer> peer, Delivered delivered, Failed failed,
                            FrameHandler handler);

private:
    void attach();
    void receive(Bytes packet);
    QCoro::Task<void> step(Bytes packet);
    QCoro::Task<void> deliver(Bytes data);
    void fail(std::exception_ptr error);
    QCoro::Task<void> closing();

    std::shared_ptr<ProfileMigrationPeer> m_peer;
    Delivered m_delivered;
    Failed m_failed;
    FrameHandler m_handler;
    std::unique_ptr<CommittedChannel> m_channel;
    QMetaObject::Connection m_packets;
    QMetaObject::Connection m_ended;
    OperationChain m_chain;
    std::optional<ProfileMigrationFrame> m_stepFrame;
    std::size_t m_queued = 0;
    bool m_closingStarted = false;
    bool m_hasFailed = false;
    std::optional<SharedResult<void>> m_closed;
};

}  // namespace ulvox

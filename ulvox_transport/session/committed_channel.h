// CommittedChannel: delivery with receipts over an ordered, authenticated
// byte writer (in practice a secure session). A committed message carries a
// fresh 24-character token; the receiving channel hands the data to its
// owner and only then answers with a receipt naming the token, so a receipt
// means the owner has taken the data. The sender's send completes when that
// receipt arrives. Data sent without a receipt travels unframed.
//
// Every bounded wait (a write, a receipt wait, a receipt write) ends at the
// time-out or when the channel closes; a bounded failure closes the channel,
// fails every pending send with "Link closed before commit" and tells the
// owner once through onFailure. At most 24 sends wait for receipts at once.
// What the peer has this side receive at once is bounded too (4096 blocks,
// 32 MiB): past that the channel fails with "Committed receive queue full".
//
// Wire form: ulvox_protocol/session/committed_message.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/session/committed_message.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

namespace ulvox {

class TimerFactory;

inline constexpr const char* kChannelClosed = "Channel closed";
inline constexpr const char* kDirectReceiptWindowFull = "Direct receipt window full";
inline constexpr const char* kLinkClosedBeforeCommit = "Link closed before commit";
inline constexpr const char* kCommittedDeliveryTimedOut = "Committed delivery timed out";
inline constexpr const char* kExpectedCommittedPacket = "Expected committed packet";
inline constexpr const char* kCommittedReceiveQueueFull = "Committed receive queue full";

inline constexpr std::chrono::milliseconds kCommittedChannelTimeout = std::chrono::seconds(90);

// Hands bytes on (to the owner or to the link); completes when they are taken.
using ChannelBytesHandler = std::function<QCoro::Task<void>(Bytes)>;
// Whether the work's owner is still current.
using CurrentPredicate = std::function<bool()>;
// A writer at a priority; std::nullopt sends the write to the plain writer.
using PrioritizedChannelWriter = std::function<std::optional<QCoro::Task<void>>(Bytes, TransmissionPriority)>;
// A writer that drops the write, failing with OrderedWriteWithdrawn, once the
// predicate answers false before the bytes are sealed.
using GuardedChannelWriter = std::function<QCoro::Task<void>(Bytes, TransmissionPriority, CurrentPredicate)>;

struct CommittedChannelOptions {
    PrioritizedChannelWriter writePrioritized;
    GuardedChannelWriter writeGuarded;
    // Told once when bounded work fails and closes the channel. It may close
    // or destroy the channel's owner; its own failure is logged and ignored.
    std::function<void(std::exception_ptr)> onFailure;
    std::chrono::milliseconds timeout = kCommittedChannelTimeout;
};

struct CommittedSendOptions {
    // Cancelling it while the send waits for its receipt withdraws the send
    // (OrderedWriteWithdrawn); the channel stays open.
    CancellationToken cancelled;
    // A guarded send: written through writeGuarded with this predicate.
    CurrentPredicate current;
    TransmissionPriority priority = TransmissionPriority::message;
    // A receipt that does not come in time fails only this send.
    bool retainChannelOnReceiptTimeout = false;
};

// A scoped receive admits the delivery and the receipt as one guarded unit.
struct CommittedReceiveScope {
    ChannelBytesHandler deliver;
    CurrentPredicate current;
};

class CommittedChannel {
public:
    static constexpr std::size_t kMaximumPending = 24;
    // The receives in progress at once, and their bytes. A channel's owner
    // that feeds it every block as it arrives holds no more than these: an
    // honest peer's receipted sends are within the 24 above, and the most
    // it sends ahead of a receipt (a disk transfer's segments, eight blocks
    // of at most 1 MiB, two such files at a time) is half of them at most.
    static constexpr std::size_t kMaximumReceiving = 4096;
    static constexpr std::size_t kMaximumReceivingBytes = 32 * 1024 * 1024;

    // The timer factory must outlive the channel; the callbacks belong to the
    // owner and are called only while the channel exists.
    CommittedChannel(TimerFactory& timers, ChannelBytesHandler deliver, ChannelBytesHandler write,
                     CommittedChannelOptions options = {});
    // Owned work unwinds with OperationCancelled; sends still awaited fail with it.
    ~CommittedChannel();
    CommittedChannel(const CommittedChannel&) = delete;
    CommittedChannel& operator=(const CommittedChannel&) = delete;

    // Writes `data` and, with `waitForReceipt`, completes when its receipt
    // has arrived. StateError "Channel closed", "Direct receipt window full",
    // "Link closed before commit"; TimeoutError "Committed delivery timed
    // out"; OrderedWriteWithdrawn for guarded or cancelled sends; and the
    // writer's own failures. Committed data too large for one frame fails
    // with the codec's error and leaves the channel open.
    QCoro::Task<void> send(Bytes data, bool waitForReceipt, CommittedSendOptions options = {});
    // Feeds one byte block that arrived on the underlying link: receipts
    // complete their sends, committed messages are delivered and then
    // receipted, anything else is delivered unchanged (refused with a scope).
    // Past kMaximumReceiving receives in progress or kMaximumReceivingBytes
    // of their bytes, StateError "Committed receive queue full", which fails
    // the channel (onFailure is told).
    QCoro::Task<void> receive(Bytes bytes, std::optional<CommittedReceiveScope> scope = std::nullopt);
    // Idempotent; does not tell onFailure.
    void close();

    bool isClosed() const { return *m_closed; }
    std::size_t pendingReceiptCount() const { return m_pending.size(); }
    std::size_t receivingCount() const { return m_receiving; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // The frame of a committed message or of a receipt.
    static Bytes encodeCommitted(const std::string& token, const Bytes& data);
    static Bytes encodeReceipt(const std::string& token);

private:
    using Action = std::function<QCoro::Task<void>()>;

    QCoro::Task<void> sendOperation(Bytes data, bool waitForReceipt, CommittedSendOptions options);
    QCoro::Task<void> receiveOperation(Bytes bytes, std::optional<CommittedReceiveScope> scope);
    // receiveOperation, counted among the receives in progress.
    QCoro::Task<void> countedReceive(Bytes bytes, std::optional<CommittedReceiveScope> scope, std::size_t size);
    static QCoro::Task<void> failedReceive(std::exception_ptr error);
    QCoro::Task<void> deliverCommitted(Bytes data, std::string token, std::optional<CommittedReceiveScope> scope);

    QCoro::Task<void> writePacket(Bytes packet, TransmissionPriority priority, CurrentPredicate current);
    QCoro::Task<void> awaitReceipt(SharedResult<void> receipt, CancellationToken cancelled);
    QCoro::Task<void> writePacketAndAwaitReceipt(Bytes packet, TransmissionPriority priority, CurrentPredicate current,
                                                 SharedResult<void> receipt, CancellationToken cancelled);
    // The writer for a priority: writePrioritized when it gives a write.
    QCoro::Task<void> write(Bytes bytes, TransmissionPriority priority);

    // Runs the action (not at all once closed) and waits for it until the
    // channel closes or the time-out passes.
    QCoro::Task<void> untilClosed(Action action);
    // untilClosed, where every failure but a withdrawal closes the channel.
    QCoro::Task<void> bounded(Action action);
    void failChannel(const std::exception_ptr& error);

    TimerFactory& m_timers;
    ChannelBytesHandler m_deliver;
    ChannelBytesHandler m_write;
    PrioritizedChannelWriter m_writePrioritized;
    GuardedChannelWriter m_writeGuarded;
    std::chrono::milliseconds m_timeout;
    std::function<void(std::exception_ptr)> m_onFailure;
    // Sends waiting for their receipt, by token.
    std::map<std::string, SharedResult<void>> m_pending;
    // The bounded waits in progress; closing fails them all (the closed signal).
    std::map<std::uint64_t, SharedResult<void>> m_openWaits;
    std::uint64_t m_nextWaitId = 1;
    // The receives in progress and their bytes.
    std::size_t m_receiving = 0;
    std::size_t m_receivingBytes = 0;
    // Shared so that a predicate handed to a writer stays safe to call after
    // the channel is gone (it then answers false).
    std::shared_ptr<bool> m_closed = std::make_shared<bool>(false);
    TaskOwner m_tasks;
};

}  // namespace ulvox

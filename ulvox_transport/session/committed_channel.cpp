// The committed channel: sends with and without receipts, received
// messages and receipts, the bounded waits and close.
#include "ulvox_transport/session/committed_channel.h"

#include <utility>
#include <variant>

#include <QLoggingCategory>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/transport_errors.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

namespace {

// The payload of a well-formed committed-channel frame. Anything else, bytes
// that merely begin like a frame included, is plain data for the owner.
std::optional<ByteView> committedPayload(const Bytes& bytes) {
    try {
        return committedFramePayload(bytes);
    } catch (const FormatError& error) {
        qCDebug(lcCommittedChannel) << "Handing on a malformed frame as plain bytes:" << error.what();
    }
    return std::nullopt;
}

// A missing predicate never answers true.
bool answersTrue(const CurrentPredicate& predicate) { return predicate && predicate(); }

std::exception_ptr linkClosedBeforeCommit() { return std::make_exception_ptr(StateError(kLinkClosedBeforeCommit)); }

QCoro::Task<void> awaitOutcome(SharedResult<void> outcome) { co_await outcome; }

// Settles `outcome` with the task's outcome unless something settled it first.
QCoro::Task<void> forwardOutcome(QCoro::Task<void> task, SharedResult<void> outcome) {
    try {
        co_await task;
        outcome.complete();
    } catch (...) {
        if (!outcome.fail(std::current_exception())) {
            qCDebug(lcCommittedChannel) << "Late outcome dropped:"
                                        << describeException(std::current_exception()).c_str();
        }
    }
}

}  // namespace

CommittedChannel::CommittedChannel(TimerFactory& timers, ChannelBytesHandler deliver, ChannelBytesHandler write,
                                   CommittedChannelOptions options)
    : m_timers(timers),
      m_deliver(std::move(deliver)),
      m_write(std::move(write)),
      m_writePrioritized(std::move(options.writePrioritized)),
      m_writeGuarded(std::move(options.writeGuarded)),
      m_timeout(options.timeout),
      m_onFailure(std::move(options.onFailure)) {}

CommittedChannel::~CommittedChannel() {
    // Predicates handed to guarded writers answer false from here on, while
    // the owned work unwinds (m_tasks, the last member, goes first).
    *m_closed = true;
}

Bytes CommittedChannel::encodeCommitted(const std::string& token, const Bytes& data) {
    return CommittedPacket{token, data}.write();
}

Bytes CommittedChannel::encodeReceipt(const std::string& token) { return CommittedReceipt{token}.write(); }

QCoro::Task<void> CommittedChannel::send(Bytes data, bool waitForReceipt, CommittedSendOptions options) {
    return awaitOutcome(
        m_tasks.run([this, data = std::move(data), waitForReceipt, options = std::move(options)]() mutable {
            return sendOperation(std::move(data), waitForReceipt, std::move(options));
        }));
}

QCoro::Task<void> CommittedChannel::receive(Bytes bytes, std::optional<CommittedReceiveScope> scope) {
    const std::size_t size = bytes.size();
    if (!*m_closed && (m_receiving >= kMaximumReceiving || m_receivingBytes + size > kMaximumReceivingBytes)) {
        qCWarning(lcCommittedChannel) << kCommittedReceiveQueueFull;
        const auto error = std::make_exception_ptr(StateError(kCommittedReceiveQueueFull));
        // The failure handler may destroy the channel: nothing below touches it.
        failChannel(error);
        return failedReceive(error);
    }
    return awaitOutcome(m_tasks.run([this, bytes = std::move(bytes), scope = std::move(scope), size]() mutable {
        return countedReceive(std::move(bytes), std::move(scope), size);
    }));
}

QCoro::Task<void> CommittedChannel::failedReceive(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
}

QCoro::Task<void> CommittedChannel::countedReceive(Bytes bytes, std::optional<CommittedReceiveScope> scope,
                                                   std::size_t size) {
    // Counted from its start (the owned work starts at once) to its end,
    // also when the owned work unwinds: the counters outlive the tasks.
    struct Counted {
        CommittedChannel& channel;
        std::size_t size;
        Counted(CommittedChannel& owner, std::size_t bytes) : channel(owner), size(bytes) {
            ++channel.m_receiving;
            channel.m_receivingBytes += size;
        }
        ~Counted() {
            --channel.m_receiving;
            channel.m_receivingBytes -= size;
        }
    } counted{*this, size};
    co_await receiveOperation(std::move(bytes), std::move(scope));
}

void CommittedChannel::close() {
    if (*m_closed) return;
    *m_closed = true;
    // Waiters resume from the event loop, so nothing runs inside close().
    for (const auto& [id, wait] : std::exchange(m_openWaits, {})) wait.fail(linkClosedBeforeCommit());
    for (const auto& [token, receipt] : std::exchange(m_pending, {})) receipt.fail(linkClosedBeforeCommit());
}

QCoro::Task<void> CommittedChannel::sendOperation(Bytes data, bool waitForReceipt, CommittedSendOptions options) {
    if (*m_closed) throw StateError(kChannelClosed);
    if (options.current && (!m_writeGuarded || !options.current())) throw OrderedWriteWithdrawn();
    if (!waitForReceipt) {
        co_await bounded([&] { return writePacket(std::move(data), options.priority, options.current); });
        co_return;
    }
    if (m_pending.size() >= kMaximumPending) throw StateError(kDirectReceiptWindowFull);

    std::string token;
    do {
        token = newToken();
    } while (m_pending.contains(token));
    // Framed before the token is entered: data too large for a frame fails
    // this send alone instead of closing the channel under the bounded wait.
    auto packet = encodeCommitted(token, data);
    SharedResult<void> receipt;
    m_pending.emplace(token, receipt);

    const auto lifetime = m_tasks.token();
    std::exception_ptr error;
    try {
        if (!options.retainChannelOnReceiptTimeout) {
            co_await bounded([&] {
                return writePacketAndAwaitReceipt(std::move(packet), options.priority, options.current, receipt,
                                                  options.cancelled);
            });
        } else {
            co_await bounded([&] { return writePacket(std::move(packet), options.priority, options.current); });
            // A late receipt here fails this send only: the channel stays open.
            co_await untilClosed([&] { return awaitReceipt(receipt, options.cancelled); });
        }
    } catch (...) {
        error = std::current_exception();
    }
    // onFailure may have destroyed the channel; the token tells.
    if (!lifetime.isCancelled()) {
        if (const auto found = m_pending.find(token); found != m_pending.end() && found->second.sameAs(receipt)) {
            m_pending.erase(found);
        }
    }
    if (error) std::rethrow_exception(error);
}

QCoro::Task<void> CommittedChannel::writePacket(Bytes packet, TransmissionPriority priority, CurrentPredicate current) {
    const auto lifetime = m_tasks.token();
    if (current) {
        co_await withCancellation(lifetime, m_writeGuarded(std::move(packet), priority, std::move(current)));
    } else {
        co_await withCancellation(lifetime, write(std::move(packet), priority));
    }
}

QCoro::Task<void> CommittedChannel::awaitReceipt(SharedResult<void> receipt, CancellationToken cancelled) {
    // The withdrawal settles the receipt itself, so the wait ends with
    // whichever comes first; a receipt arriving later changes nothing.
    const auto withdrawal =
        cancelled.onCancel([receipt] { receipt.fail(std::make_exception_ptr(OrderedWriteWithdrawn())); });
    co_await receipt.wait(m_tasks.token());
}

QCoro::Task<void> CommittedChannel::writePacketAndAwaitReceipt(Bytes packet, TransmissionPriority priority,
                                                               CurrentPredicate current, SharedResult<void> receipt,
                                                               CancellationToken cancelled) {
    co_await writePacket(std::move(packet), priority, std::move(current));
    co_await awaitReceipt(std::move(receipt), std::move(cancelled));
}

QCoro::Task<void> CommittedChannel::write(Bytes bytes, TransmissionPriority priority) {
    if (m_writePrioritized) {
        if (auto written = m_writePrioritized(bytes, priority)) return std::move(*written);
    }
    return m_write(std::move(bytes));
}

QCoro::Task<void> CommittedChannel::receiveOperation(Bytes bytes, std::optional<CommittedReceiveScope> scope) {
    if (*m_closed) {
        if (scope) throw OrderedWriteWithdrawn();
        co_return;
    }
    const auto payload = committedPayload(bytes);
    if (!payload) {
        if (scope) throw FormatError(kExpectedCommittedPacket);
        co_await withCancellation(m_tasks.token(), m_deliver(std::move(bytes)));
        co_return;
    }
    if (scope && !answersTrue(scope->current)) throw OrderedWriteWithdrawn();

    auto message = readCommittedMessage(*payload);
    if (const auto* receipt = std::get_if<CommittedReceipt>(&message)) {
        if (const auto found = m_pending.find(receipt->token); found != m_pending.end()) {
            const auto pending = found->second;
            m_pending.erase(found);
            pending.complete();
        }
        co_return;
    }
    auto& packet = std::get<CommittedPacket>(message);
    co_await deliverCommitted(std::move(packet.data), std::move(packet.token), std::move(scope));
}

QCoro::Task<void> CommittedChannel::deliverCommitted(Bytes data, std::string token,
                                                     std::optional<CommittedReceiveScope> scope) {
    const auto lifetime = m_tasks.token();
    auto receiptPacket = encodeReceipt(token);
    if (!scope) {
        // The delivery is the owner's and is not bounded; only the receipt is.
        co_await withCancellation(lifetime, m_deliver(std::move(data)));
        co_await bounded([&] { return write(std::move(receiptPacket), TransmissionPriority::control); });
        co_return;
    }

    if (!m_writeGuarded) throw OrderedWriteWithdrawn();
    co_await withCancellation(lifetime, scope->deliver(std::move(data)));
    if (*m_closed || !answersTrue(scope->current)) throw OrderedWriteWithdrawn();
    CurrentPredicate receiptCurrent = [closed = std::weak_ptr<bool>(m_closed), scopeCurrent = scope->current] {
        const auto flag = closed.lock();
        return flag && !*flag && answersTrue(scopeCurrent);
    };
    co_await bounded([&] {
        return m_writeGuarded(std::move(receiptPacket), TransmissionPriority::control, std::move(receiptCurrent));
    });
}

QCoro::Task<void> CommittedChannel::untilClosed(Action action) {
    // Nothing is written over a channel that is already closed.
    if (*m_closed) throw StateError(kLinkClosedBeforeCommit);
    const auto lifetime = m_tasks.token();
    SharedResult<void> outcome;
    const auto id = m_nextWaitId++;
    m_openWaits.emplace(id, outcome);
    try {
        forwardOutcome(action(), outcome);
    } catch (...) {
        // A writer that throws before handing back its write.
        outcome.fail(std::current_exception());
    }

    std::exception_ptr error;
    try {
        co_await withTimeout(m_timers, m_timeout, outcome, kCommittedDeliveryTimedOut, lifetime);
    } catch (...) {
        error = std::current_exception();
    }
    if (!lifetime.isCancelled()) m_openWaits.erase(id);
    if (error) std::rethrow_exception(error);
}

QCoro::Task<void> CommittedChannel::bounded(Action action) {
    const auto lifetime = m_tasks.token();
    try {
        co_await untilClosed(std::move(action));
    } catch (const OrderedWriteWithdrawn&) {
        throw;
    } catch (...) {
        if (!lifetime.isCancelled()) failChannel(std::current_exception());
        // The channel may be gone now: nothing below touches it.
        throw;
    }
}

void CommittedChannel::failChannel(const std::exception_ptr& error) {
    if (*m_closed) return;
    close();
    // A copy: the handler may destroy the channel, and with it m_onFailure.
    const auto onFailure = m_onFailure;
    if (!onFailure) return;
    try {
        onFailure(error);
    } catch (...) {
        qCWarning(lcCommittedChannel) << "Failure handler failed:"
                                      << describeException(std::current_exception()).c_str();
    }
}

}  // namespace ulvox

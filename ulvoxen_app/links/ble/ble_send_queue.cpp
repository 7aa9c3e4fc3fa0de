// The paced, prioritised fragment writer of one own-mesh Bluetooth link.
#include "ulvoxen_app/links/ble/ble_send_queue.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_log.h"

namespace ulvox {

// Takes whole frames and writes them to one link as paced fragments. send() enters a frame in
// m_pending and starts submit(), which hands step() to the scheduler; a step writes at most one
// fragment and answers true once the frame is finished, so another frame can go between two steps.
// Coroutines copy the alive flag before they wait and check it before they touch the queue's
// members again, because the queue may be destroyed meanwhile.
struct BleSendQueue::QueuedFrame {
    std::string key;
    Bytes bytes;
    std::int64_t reservation = 0;
    int kind = 2;
    std::function<std::optional<Bytes>()> prepare;
    std::function<bool()> valid;
    std::function<bool()> current;
    TransmissionPriority priority = TransmissionPriority::message;
    SharedResult<void> done;
    std::optional<BleFraming::Fragments> fragments;
    std::optional<ProtocolTime> startedAt;
};

BleSendQueue::BleSendQueue(TimerFactory& timers, BleSendQueueHooks hooks, int bytesPerSecond)
    : m_timers(timers),
      m_hooks(std::move(hooks)),
      m_bytesPerSecond(bytesPerSecond),
      m_clock(timers.elapsedSources()()),
      m_scheduler(kBudget, kReservation, [this] { return pace(); }) {}

// The flag falls first, so that whatever the cancellation or the closing resumes leaves the
// members alone. The hooks go before close(), which would otherwise call onPendingChanged for the
// frames it fails.
BleSendQueue::~BleSendQueue() {
    *m_alive = false;
    m_cancellation.cancel();
    // The owner is going: it is told nothing more.
    m_hooks.onPendingChanged = nullptr;
    m_hooks.onTimeout = nullptr;
    close();
}

SharedResult<void> BleSendQueue::send(Bytes frame, BleSendOptions options) {
    if (frame.empty() || frame.size() > BleFraming::kMaximumFrameSize) {
        return SharedResult<void>::failed(ArgumentError(kInvalidBleFrameSize));
    }
    if (m_scheduler.isClosed()) return SharedResult<void>::failed(StateError(kBleLinkClosed));
    // The kind is part of the key: id "a" gives "2:a" for kind 2 and "1:a" for kind 1, two
    // separate frames.
    std::string key =
        std::to_string(options.kind) + ":" + (options.id ? *options.id : hexEncode(crypto::sha256(frame)));
    // A duplicate's own options are ignored; the pending frame keeps its priority and guards.
    if (const auto found = m_pending.find(key); found != m_pending.end()) return found->second->done;

    auto queued = std::make_shared<QueuedFrame>();
    queued->key = key;
    // The size must be read before the move below. It also caps what prepare() may return later: a
    // 500-byte frame whose prepare() gives 501 bytes fails.
    queued->reservation = static_cast<std::int64_t>(frame.size());
    queued->bytes = std::move(frame);
    queued->kind = options.kind;
    queued->prepare = std::move(options.prepare);
    queued->valid = std::move(options.valid);
    queued->current = std::move(options.current);
    // An explicit priority wins over bulk, and bulk over the kind, so a bulk frame of kind 2 goes
    // as media.
    queued->priority = options.priority    ? *options.priority
                       : options.bulk      ? TransmissionPriority::media
                       : options.kind == 2 ? TransmissionPriority::message
                                           : TransmissionPriority::control;
    // Taken before the insertion, so the hook hears of the first pending frame and not of a second
    // one beside it.
    const bool wasIdle = m_pending.empty();
    m_pending.emplace(std::move(key), queued);
    if (wasIdle && m_hooks.onPendingChanged) m_hooks.onPendingChanged();
    // The task is not awaited: a QCoro coroutine starts at once and runs on by itself, and this
    // one shares ownership of the frame.
    submit(queued);
    return queued->done;
}

QCoro::Task<void> BleSendQueue::submit(std::shared_ptr<QueuedFrame> frame) {
    const auto alive = m_alive;
    // The sender hears of its frame only after send() has returned, however
    // fast the link writes it.
    co_await yieldToEventLoop();
    if (!*alive) co_return;
    // The frame's bytes are the queue's own already: nothing the sender
    // does later reaches the air.
    auto transmission =
        m_scheduler.schedule(frame->reservation, frame->priority, [this, frame] { return step(frame); });
    std::exception_ptr failure;
    try {
        co_await transmission;
    } catch (...) {
        failure = std::current_exception();
    }
    // The result is settled before the alive check, since the frame outlives the queue through
    // this coroutine's pointer and its sender must still get an answer.
    if (failure) {
        frame->done.fail(failure);
    } else {
        frame->done.complete();
    }
    if (!*alive) co_return;
    const auto entry = m_pending.find(frame->key);
    // close() empties the map while frames are under way, so the entry may be gone already.
    if (entry == m_pending.end() || entry->second != frame) co_return;
    m_pending.erase(entry);
    if (m_pending.empty() && m_hooks.onPendingChanged) m_hooks.onPendingChanged();
}

// An expired frame with a guard fails; one without counts as finished, and its sender sees
// success.
bool BleSendQueue::expired(const QueuedFrame& frame) {
    if (frame.current) throw StateError(kGuardedBleFrameExpired);
    return true;
}

// Repeated after each wait of a step, because the guard can turn false while the step is
// suspended.
void BleSendQueue::assertCurrent(const QueuedFrame& frame) {
    if (frame.current && !frame.current()) throw StateError(kBleWriteScopeRetired);
}

QCoro::Task<bool> BleSendQueue::step(std::shared_ptr<QueuedFrame> frame) {
    const auto alive = m_alive;
    if (m_scheduler.isClosed()) throw StateError(kBleLinkClosed);
    assertCurrent(*frame);
    const bool valid = !frame->valid || frame->valid();
    // Validity is asked before a frame starts or restarts. A frame partly sent goes on without it
    // until its 30 seconds are over.
    if (!frame->fragments && !valid) co_return expired(*frame);
    // A frame cut at second 0 continues at second 29; at second 30 it is dropped if no longer
    // valid, or else cut again from its first byte.
    if (frame->fragments && m_hooks.now() - *frame->startedAt >= kRestartAfter) {
        if (!valid) co_return expired(*frame);
        // The receiver drops its incomplete copy after 30 seconds as well.
        frame->fragments.reset();
        frame->startedAt.reset();
    }
    if (!frame->fragments) {
        const int packetLength = co_await m_hooks.packetLength();
        if (!*alive || m_scheduler.isClosed()) throw StateError(kBleLinkClosed);
        assertCurrent(*frame);
        // A more urgent frame may have arrived during the wait for the packet length. Giving way
        // here, before the cut, uses up no sequence.
        if (m_scheduler.hasHigherPriority(frame->priority)) co_return false;
        std::optional<Bytes> bytes = frame->prepare ? frame->prepare() : std::optional<Bytes>(frame->bytes);
        if (!bytes) co_return expired(*frame);
        if (static_cast<std::int64_t>(bytes->size()) > frame->reservation) {
            throw StateError(kPreparedBleFrameExceedsReservation);
        }
        ++m_sequence;
        const auto nonce = m_hooks.openingNonce();
        frame->fragments.emplace(BleFraming::fragment(std::move(*bytes), nonce, static_cast<std::uint32_t>(m_sequence),
                                                      frame->kind, packetLength));
        if (!frame->fragments->hasNext()) co_return true;
        // The 30 seconds run from the cut, not from send(), so time spent waiting in the queue
        // does not count.
        frame->startedAt = m_hooks.now();
    }
    Bytes fragment;
    frame->fragments->nextInto(fragment);
    assertCurrent(*frame);
    const auto length = static_cast<std::int64_t>(fragment.size());
    co_await write(std::move(fragment));
    if (!*alive) throw StateError(kBleLinkClosed);
    assertCurrent(*frame);
    if (m_bytesPerSecond > 0) {
        // Rounds up: 182 bytes at 8192 per second take 22216.8 microseconds, counted as 22217. The
        // pause starts when the write has finished.
        const std::int64_t micros = (length * 1000000 + m_bytesPerSecond - 1) / m_bytesPerSecond;
        m_nextWriteAt = m_clock() + std::chrono::microseconds(micros);
    }
    if (frame->fragments->hasNext()) co_return false;
    // Validity lost during the last fragment fails a guarded frame although its bytes are written;
    // an unguarded frame still succeeds.
    if (frame->current && !(!frame->valid || frame->valid())) throw StateError(kGuardedBleFrameExpired);
    co_return true;
}

QCoro::Task<void> BleSendQueue::write(Bytes fragment) {
    auto writing = m_hooks.write(std::move(fragment));
    if (writing.isReady()) {
        co_await writing;
        co_return;
    }
    const auto alive = m_alive;
    auto bounded = withTimeout(m_timers, kWriteLimit, std::move(writing), kBleWriteTimedOut, m_cancellation.token());
    std::exception_ptr timedOut;
    try {
        co_await bounded;
    } catch (const TimeoutError& error) {
        // Only this method's own limit, known by its text, closes the queue; any other
        // TimeoutError goes on to the step's caller and leaves the queue open.
        if (std::string(error.what()) != kBleWriteTimedOut) throw;
        timedOut = std::current_exception();
    }
    if (!timedOut) co_return;
    if (*alive) {
        // Closing comes before the hook, so the handler finds the queue closed and the pending
        // frames failed with this same time-out.
        close(timedOut);
        if (m_hooks.onTimeout) {
            try {
                m_hooks.onTimeout();
            } catch (...) {
                qCWarning(lcBluetooth) << "write time-out handler failed:"
                                       << describeException(std::current_exception()).c_str();
            }
        }
    }
    std::rethrow_exception(timedOut);
}

QCoro::Task<void> BleSendQueue::pace() {
    const auto now = m_clock();
    if (m_nextWriteAt <= now) co_return;
    // Rounding up keeps a write from going early: 22217 microseconds become 23 milliseconds.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_nextWriteAt - now);
    co_await sleep(m_timers, wait, m_cancellation.token());
}

void BleSendQueue::close(std::exception_ptr error) {
    if (m_scheduler.isClosed()) return;
    m_scheduler.close(error);
    const auto failure = error ? error : std::make_exception_ptr(StateError(kBleLinkClosed));
    // The map is emptied before any frame fails, so a sender that reacts by calling back finds a
    // closed queue with nothing pending.
    auto pending = std::exchange(m_pending, {});
    for (const auto& [key, frame] : pending) frame->done.fail(failure);
    if (!pending.empty() && m_hooks.onPendingChanged) m_hooks.onPendingChanged();
}

}  // namespace ulvox

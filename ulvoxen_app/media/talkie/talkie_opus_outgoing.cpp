/*
 * Collects captured packets in m_pending through queuePacket(), and flush() turns a batch into one
 * signal for write(), with at most one write running in m_write. A full batch held back by a
 * running write is tried again when that write settles, and one held back by the pace when the
 * timer fires. finish() waits for the capture, then for the running write, then sends the
 * remainder and last the finish signal. start(), finish() and close() each run their work once and
 * hand later callers the same result.
 */
#include "ulvoxen_app/media/talkie/talkie_opus_outgoing.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvoxen_app/media/talkie/talkie_opus_capture.h"

Q_LOGGING_CATEGORY(lcTalkieVoice, "ulvox.talkie.voice")

namespace ulvox {
namespace {

// Rounds up because a timer that fired early would find the pace still closed in flush(): 100,200
// us left gives 101 ms.
std::chrono::milliseconds wholeMillisecondsUntil(std::chrono::microseconds duration) {
    if (duration <= std::chrono::microseconds::zero()) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

}  // namespace

TalkieOpusOutgoing::TalkieOpusOutgoing(std::string listener, std::shared_ptr<AudioRecordingLease> lease,
                                       Collaborators collaborators, std::string burst, TimerFactory& timers,
                                       std::string opusLibrary)
    : m_listener(std::move(listener)),
      m_burst(std::move(burst)),
      m_collaborators(std::move(collaborators)),
      m_timers(timers) {
    // Checks the members because the parameters have been moved from. It runs before the capture
    // is made, so bad ids do not hand the lease on.
    if (!InventoryIds::isValid(m_listener) || !InventoryIds::isValid(m_burst)) {
        throw ArgumentError("Invalid live talkie reservation");
    }
    m_capture = std::make_unique<TalkieOpusCapture>(
        std::move(lease), [this](std::int64_t index, const Bytes& packet) { queuePacket(index, packet); },
        m_collaborators.failed, std::move(opusLibrary));
}

TalkieOpusOutgoing::~TalkieOpusOutgoing() {
    m_retired = true;
    if (m_flushTimer) m_flushTimer->stop();
}

// One failed or absent check retires the press for good; the collaborator is not asked again.
bool TalkieOpusOutgoing::current() {
    if (!m_retired && (!m_collaborators.current || !m_collaborators.current())) m_retired = true;
    return !m_retired;
}

// The floor is asked about only while the press is current and not yet muted, so losing it once is
// final even if the floor check would later succeed.
bool TalkieOpusOutgoing::writingAllowed() {
    if (m_muted || !current()) return false;
    if (!m_collaborators.floor || !m_collaborators.floor()) m_muted = true;
    return !m_muted;
}

// Until m_started is set, recording needs the floor as well. Afterwards the press being current is
// enough, which lets a muted stream go on recording.
bool TalkieOpusOutgoing::captureCheck() { return current() && (m_started || writingAllowed()); }

SharedResult<bool> TalkieOpusOutgoing::start() {
    if (!m_start)
        m_start = m_tasks.run([this]() -> QCoro::Task<bool> { co_return co_await startNow(); }, "talkie start");
    return *m_start;
}

QCoro::Task<bool> TalkieOpusOutgoing::startNow() {
    if (!writingAllowed()) co_return false;
    const auto starting = m_capture->start([this] { return captureCheck(); });
    const bool running = co_await starting.wait(m_tasks.token());
    // The press may have been retired while the capture was starting. A capture that did come up
    // is then cancelled, and the start answers false.
    m_started = running && current();
    if (!m_started) {
        const auto cancelling = m_capture->cancel();
        co_await cancelling.wait(m_tasks.token());
    }
    co_return m_started;
}

// Counts batches, not packets: dropping five pending packets adds one.
void TalkieOpusOutgoing::dropPending() {
    if (!m_pending.empty()) ++m_droppedBatches;
    m_pending.clear();
}

void TalkieOpusOutgoing::queuePacket(std::int64_t index, const Bytes& packet) {
    if (!writingAllowed()) return;
    const auto now = m_collaborators.clock();
    // A batch is dropped whole when it is full and unsent, or too old. With a first packet at 0 us
    // the deadline is 600,000 us; a packet arriving then discards the batch and opens a new one
    // that lives until 1,200,000 us.
    if (m_pending.size() >= kBatchPackets || (!m_pending.empty() && now >= m_pendingDeadline)) dropPending();
    if (m_pending.empty()) {
        // The first packet's index becomes the signal's sequence, so it must be taken each time a
        // batch begins.
        m_pendingFirst = index;
        m_pendingDeadline = now + kBatchLifetime;
    }
    m_pending.push_back(packet);
    if (m_pending.size() == kBatchPackets) flush();
}

void TalkieOpusOutgoing::flush() {
    // A running write is not queued behind; its settling calls flush() again if a full batch is
    // waiting.
    if (m_pending.empty() || m_write) return;
    const auto now = m_collaborators.clock();
    if (m_nextSignal && now < *m_nextSignal) {
        // Once finished, no later packet or timer retries the batch, so one that is still too
        // early is dropped and counted.
        if (m_finished) {
            // The timer is armed only if the pace opens before the batch expires. After a signal
            // at 0 us, a batch filled at 300,000 us waits 20 ms.
            dropPending();
        } else if (*m_nextSignal < m_pendingDeadline && !(m_flushTimer && m_flushTimer->isActive())) {
            if (!m_flushTimer) {
                m_flushTimer = m_timers.createSingleShot(std::chrono::milliseconds::zero());
                QObject::connect(m_flushTimer.get(), &Timer::fired, [this] {
                    // The batch that armed the timer may have been replaced by a shorter one,
                    // which is left to fill up.
                    if (m_pending.size() >= kBatchPackets) flush();
                });
            }
            m_flushTimer->start(wholeMillisecondsUntil(*m_nextSignal - now));
        }
        return;
    }
    // Taking the packets out first lets new ones gather during the write. From here the batch is
    // either written or counted as dropped.
    auto packets = std::exchange(m_pending, {});
    const auto first = m_pendingFirst;
    const auto deadline = m_pendingDeadline;
    if (!writingAllowed() || now >= deadline) {
        ++m_droppedBatches;
        return;
    }
    std::optional<TalkieBleSignal> signal;
    try {
        TalkieBleSignalFields fields;
        fields.listener = m_listener;
        fields.burst = m_burst;
        fields.sequence = first;
        fields.packets = std::move(packets);
        signal.emplace(TalkieBleMethod::audio, std::move(fields));
        // The limit applies to the encoded signal: 600 bytes pass, 601 drop the batch. A
        // FormatError ends the same way.
        if (signal->toWire().size() > kMaxAudioSignalBytes) signal.reset();
    } catch (const FormatError&) {
        signal.reset();
    }
    if (!signal) {
        ++m_droppedBatches;
        return;
    }
    // The pace counts from the start of a write, so after one lasting 400 ms the next batch may go
    // at once. Batches dropped above do not move it.
    m_nextSignal = now + kPace;
    const auto writing = m_tasks.run(
        [this, signal = std::move(*signal), deadline]() -> QCoro::Task<void> { co_await write(signal, deadline); },
        "talkie audio write");
    if (writing.isFinished()) return;
    m_write = writing;
    m_tasks.start(
        [this, writing]() -> QCoro::Task<void> {
            try {
                co_await writing.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception&) {
                // write() keeps its own failures.
            }
            // m_write is cleared before flush(), which returns at once while a write is set. A
            // partial batch is left for finishNow().
            if (m_write && m_write->sameAs(writing)) {
                m_write.reset();
                if (m_pending.size() >= kBatchPackets) flush();
            }
        },
        "talkie audio write settle");
}

QCoro::Task<void> TalkieOpusOutgoing::write(TalkieBleSignal signal, std::chrono::microseconds deadline) {
    // Waiting time uses up the lifetime: a batch begun at 0 us and written at 320,000 us has
    // 280,000 us left for the transmission.
    const auto left = deadline - m_collaborators.clock();
    if (left <= std::chrono::microseconds::zero() || !writingAllowed()) {
        ++m_droppedBatches;
        co_return;
    }
    try {
        co_await m_collaborators.transmit(std::move(signal), left);
    } catch (const std::exception& error) {
        // The listener conceals the lost batch; the finish signal still
        // carries the whole clip.
        ++m_droppedBatches;
        qCDebug(lcTalkieVoice) << "live talkie batch lost:" << error.what();
    }
}

QCoro::Task<void> TalkieOpusOutgoing::settleWrite() {
    // The copy keeps the result usable while the write's own settling clears m_write.
    if (const auto writing = m_write) {
        try {
            co_await writing->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // write() keeps its own failures.
        }
    }
}

SharedResult<std::optional<TalkieOpusPress>> TalkieOpusOutgoing::finish() {
    if (!m_finish) {
        m_finish =
            m_tasks.run([this]() -> QCoro::Task<std::optional<TalkieOpusPress>> { co_return co_await finishNow(); },
                        "talkie finish");
    }
    return *m_finish;
}

QCoro::Task<std::optional<TalkieOpusPress>> TalkieOpusOutgoing::finishNow() {
    if (!m_started) {
        // Retiring first makes a start still under way answer false. That start is then awaited,
        // so it is over before the empty result is returned.
        m_retired = true;
        const auto cancelling = m_capture->cancel();
        co_await cancelling.wait(m_tasks.token());
        if (m_start) {
            const auto starting = *m_start;
            try {
                co_await starting.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception&) {
                // The starter has this failure.
            }
        }
        co_return std::nullopt;
    }
    const auto finishing = m_capture->finish();
    const auto clip = co_await finishing.wait(m_tasks.token());
    // Set after the capture is done, so packets it hands over until then still follow the normal
    // pacing.
    m_finished = true;
    if (m_flushTimer) m_flushTimer->stop();
    if (!clip || !current()) co_return std::nullopt;
    co_await settleWrite();
    // Waiting for the pace is worthwhile only if the last batch outlives it. With the next signal
    // due at 320,000 us and a deadline of 650,000 us, a finish at 100,000 us sleeps 220 ms.
    if (!m_pending.empty() && m_nextSignal && *m_nextSignal < m_pendingDeadline) {
        const auto now = m_collaborators.clock();
        if (now < *m_nextSignal && writingAllowed()) {
            co_await sleep(m_timers, wholeMillisecondsUntil(*m_nextSignal - now), m_tasks.token());
        }
    }
    flush();
    co_await settleWrite();
    bool liveEnd = false;
    if (writingAllowed()) {
        TalkieBleSignalFields fields;
        fields.listener = m_listener;
        fields.burst = m_burst;
        // In the finish signal the sequence carries the packet count: a clip of 50 packets sends
        // 50.
        fields.sequence = static_cast<std::int64_t>(clip->packets.size());
        fields.samples = clip->samples;
        fields.lookahead48k = clip->lookahead48k;
        fields.digest = crypto::sha256(clip->bytes);
        try {
            TalkieBleSignal signal(TalkieBleMethod::finish, std::move(fields));
            liveEnd = co_await m_collaborators.transmit(std::move(signal), kFinishLifetime);
        } catch (const std::exception& error) {
            // A failed finish signal costs only liveEnd; the clip is still returned while the
            // press is current.
            qCDebug(lcTalkieVoice) << "live talkie finish not sent:" << error.what();
            liveEnd = false;
        }
    }
    if (!current()) co_return std::nullopt;
    co_return TalkieOpusPress{*clip, liveEnd};
}

SharedResult<void> TalkieOpusOutgoing::close() {
    // Retiring takes effect before any waiting, so packets that still arrive are ignored and a
    // running finish returns no press.
    m_retired = true;
    if (m_flushTimer) m_flushTimer->stop();
    // Cleared directly, so closing does not raise the count of dropped batches.
    m_pending.clear();
    if (!m_close) m_close = m_tasks.run([this]() -> QCoro::Task<void> { co_await closeNow(); }, "talkie close");
    return *m_close;
}

QCoro::Task<void> TalkieOpusOutgoing::closeNow() {
    // The capture's failure is held until the start, the write and the finish have settled, so a
    // failed close leaves none of them running.
    std::exception_ptr failure;
    const auto closing = m_capture->close();
    try {
        co_await closing.wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto settle = [this](std::optional<SharedResult<bool>> result) -> QCoro::Task<void> {
        if (!result) co_return;
        try {
            co_await result->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // The caller of start has it.
        }
    };
    co_await settle(m_start);
    co_await settleWrite();
    if (m_finish) {
        const auto finishing = *m_finish;
        try {
            co_await finishing.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // The caller of finish has it.
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox

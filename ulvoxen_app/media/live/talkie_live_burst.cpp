/*
 * Runs one live audio burst from opening to release. open() lets the owner prepare, obtains a
 * description from the peer and sends it; receive() hands the other side's signals to the peer;
 * close() can send the end and releases peer and microphone. Holding a microphone makes this the
 * offering side. Signals leave through one operation chain, which keeps their order. current() is
 * asked again after waits, because the owner, port, microphone or clock may have ended the burst
 * meanwhile.
 */
#include "ulvoxen_app/media/live/talkie_live_burst.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"

namespace ulvox {

TalkieLiveBurst::TalkieLiveBurst(TalkieLiveBurstSetup setup, TalkieLiveBurstHost& host)
    : m_port(std::move(setup.port)),
      m_listener(std::move(setup.listener)),
      m_burst(std::move(setup.burst)),
      m_microphone(std::move(setup.microphone)),
      m_clock(std::move(setup.clock)),
      m_host(host) {
    if (!m_port || !m_clock || !setup.platform || !setup.timers) throw StateError(kIncomplete);
    m_startedAt = m_clock();
    const auto role = m_microphone ? LocalAudioRole::monitor : LocalAudioRole::listener;
    // The peer's check holds m_alive weakly. That member is declared after m_peer and so destroyed
    // before it, which makes a check during the peer's destruction fail instead of reading a dying
    // burst.
    m_peer = std::make_unique<LocalAudioPeer>(
        [alive = std::weak_ptr<bool>(m_alive), this] {
            const auto held = alive.lock();
            return held && current();
        },
        role, std::move(setup.platform), *setup.timers);
    m_events = QObject::connect(m_peer.get(), &LocalAudioPeer::published,
                                [this](const LocalAudioEvent& event) { observe(event); });
    m_expiry = setup.timers->createSingleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kLifetime));
    QObject::connect(m_expiry.get(), &Timer::fired, [this] { m_host.burstEnded(*this, true); });
    m_expiry->start();
}

TalkieLiveBurst::~TalkieLiveBurst() {
    *m_alive = false;
    QObject::disconnect(m_events);
    m_sendCancel.cancel();
    if (m_liveMicrophone) m_liveMicrophone->close();
}

// The lifetime bound is exclusive: at 9,999,999 microseconds the burst can still be current, at
// 10,000,000 it is not, whether or not the timer has fired.
bool TalkieLiveBurst::current() const {
    if (m_closed || !*m_alive) return false;
    if (m_liveMicrophone && !m_liveMicrophone->current()) return false;
    if (!m_port->current()) return false;
    if (!m_host.burstAllowed(*this)) return false;
    return elapsed() < kLifetime;
}

std::chrono::microseconds TalkieLiveBurst::elapsed() const { return m_clock() - m_startedAt; }

void TalkieLiveBurst::send(TalkieLiveSignal signal, bool terminal, bool queued) {
    // With 16 sends pending, a further ordinary signal is dropped silently. End signals and queued
    // candidates pass the limit but are still counted.
    if (!terminal && !queued && m_pendingSends >= kMaxPendingSends) return;
    ++m_pendingSends;
    const std::weak_ptr<bool> alive = m_alive;
    auto port = m_port;
    TalkieLiveBurstPort::Check check;
    if (terminal) {
        // close() sets m_closed before it sends the end, so current() would already refuse it; the
        // end asks only that the burst exists and the port is current.
        check = [alive, port] { return !alive.expired() && port->current(); };
    } else {
        check = [alive, this] {
            const auto held = alive.lock();
            return held && current();
        };
    }
    const auto token = m_sendCancel.token();
    m_sendChain.run([this, alive, port, check, token, signal = std::move(signal)]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        // Checked when the signal's turn in the chain comes, so ordinary signals still waiting
        // when the burst closes are skipped.
        if (check()) {
            try {
                co_await withCancellation(token, port->send(signal, check));
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // The burst may have been destroyed during the send, so the weak flag is tested before a
        // member is touched.
        if (alive.expired()) co_return;
        --m_pendingSends;
        if (failure && current()) m_host.burstFailed(*this, failure);
    });
}

void TalkieLiveBurst::failed(std::exception_ptr error) {
    if (current()) m_host.burstFailed(*this, std::move(error));
}

void TalkieLiveBurst::observe(const LocalAudioEvent& event) {
    if (!current()) return;
    if (const auto* candidate = std::get_if<LocalAudioCandidate>(&event)) {
        if (candidate->mediaLineIndex != 0) return;
        std::optional<TalkieLiveSignal> signal;
        std::size_t bytes = 0;
        try {
            signal.emplace(TalkieLiveMethod::candidate, m_listener, m_burst, candidate->candidate, candidate->mid);
            bytes = signal->toWire().size();
        } catch (const FormatError&) {
            // A candidate the signal cannot carry cannot reach the other side.
            return;
        }
        // Until the description has been handed to the chain, candidates wait in m_queued, so none
        // is sent ahead of the offer or answer.
        if (m_described) {
            send(std::move(*signal));
            return;
        }
        // Both bounds apply: with 65,000 bytes queued, a candidate of 600 would make 65,600, over
        // 65,536, and is dropped, while a smaller one may still fit.
        if (m_queued.size() >= kMaxCandidates || m_queuedBytes + bytes > kMaxCandidateBytes) return;
        m_queuedBytes += bytes;
        m_queued.push_back(std::move(*signal));
        return;
    }
    if (const auto* connection = std::get_if<LocalAudioConnection>(&event)) {
        switch (connection->state) {
            case NativeConnectionState::closed:
            case NativeConnectionState::failed:
            case NativeConnectionState::disconnected:
                failed(std::make_exception_ptr(StateError(kConnectionEnded)));
                return;
            case NativeConnectionState::connected:
                m_connected = true;
                m_host.burstConnected(*this);
                return;
            default:
                return;
        }
    }
    if (const auto* failure = std::get_if<LocalAudioFailure>(&event)) failed(failure->error);
}

SharedResult<void> TalkieLiveBurst::open(std::optional<std::string> offer) {
    if (m_opening) return *m_opening;
    if (!m_microphone && !offer) return SharedResult<void>::failed(StateError(kOfferRequired));
    m_opening = m_tasks.run([this, offer = std::move(offer)]() { return openNow(offer); }, "live talkie burst open");
    return *m_opening;
}

QCoro::Task<void> TalkieLiveBurst::openNow(std::optional<std::string> offer) {
    if (!current()) co_return;
    co_await withCancellation(m_tasks.token(), m_host.prepareBurst(*this));
    if (!current()) co_return;
    std::string description;
    if (!m_microphone) {
        description = co_await m_peer->acceptMonitorOffer(*offer).wait(m_tasks.token());
    } else {
        m_liveMicrophone = m_microphone->borrowForLive();
        if (!m_liveMicrophone) throw StateError(kMicrophoneUnavailable);
        const auto live = m_liveMicrophone;
        const bool granted = co_await withCancellation(m_tasks.token(), live->hasPermission());
        if (!granted || !current()) throw StateError(kLiveMicrophoneUnavailable);
        description = co_await m_peer->startLocalMonitor().wait(m_tasks.token());
    }
    if (!current()) co_return;
    // The description enters the chain before m_described is set, and the queue follows. This
    // coroutine does not wait between these steps.
    send(TalkieLiveSignal(m_microphone ? TalkieLiveMethod::offer : TalkieLiveMethod::answer, m_listener, m_burst,
                          std::move(description)));
    m_described = true;
    // The queue is bounded by itself: its candidates go even when they and
    // the description are more than the sends in flight may be, or the
    // last one made would be lost.
    for (auto& candidate : std::exchange(m_queued, {})) send(std::move(candidate), false, true);
    m_queuedBytes = 0;
}

SharedResult<void> TalkieLiveBurst::receive(TalkieLiveSignal signal) {
    if (!current() || signal.listener() != m_listener || signal.burst() != m_burst) {
        return SharedResult<void>::completed();
    }
    return m_tasks.run([this, signal = std::move(signal)]() { return receiveNow(signal); }, "live talkie burst signal");
}

QCoro::Task<void> TalkieLiveBurst::receiveNow(TalkieLiveSignal signal) {
    switch (signal.method()) {
        case TalkieLiveMethod::end:
            m_host.burstEnded(*this, false);
            co_return;
        case TalkieLiveMethod::answer:
            // An answer counts only on the offering side, after the offer was queued for sending,
            // and once. m_answered is set before the wait, so a second answer arriving during it
            // is dropped.
            if (!m_microphone || !m_described || m_answered || !signal.description()) co_return;
            m_answered = true;
            co_await m_peer->acceptListenerAnswer(*signal.description()).wait(m_tasks.token());
            co_return;
        case TalkieLiveMethod::candidate: {
            if (!signal.description()) co_return;
            const std::size_t bytes = signal.toWire().size();
            // The totals only grow, so the limits cover the whole burst: a seventeenth candidate
            // is ignored even when the earlier ones are long dealt with.
            if (m_receivedCandidates >= kMaxCandidates || m_receivedBytes + bytes > kMaxCandidateBytes) co_return;
            ++m_receivedCandidates;
            m_receivedBytes += bytes;
            co_await m_peer->addCandidate(*signal.description(), signal.mid(), 0).wait(m_tasks.token());
            co_return;
        }
        default:
            co_return;
    }
}

// Repeated calls share one release, but a later call with `sendEnd` can still send the end if none
// was sent before. m_closed is set first, so current() is false from here on.
SharedResult<void> TalkieLiveBurst::close(bool sendEnd) {
    m_closed = true;
    m_expiry->stop();
    if (sendEnd && m_described && !m_ended) {
        m_ended = true;
        send(TalkieLiveSignal(TalkieLiveMethod::end, m_listener, m_burst), true);
    }
    if (!m_closing) m_closing = m_tasks.run([this]() { return releaseNow(); }, "live talkie burst release");
    return *m_closing;
}

// Lets the opening finish before the peer is closed; as current() is already false, the opening
// stops at its next check. A failed peer close is kept and rethrown at the end, so the microphone
// and queue are still released.
QCoro::Task<void> TalkieLiveBurst::releaseNow() {
    if (m_opening) {
        try {
            co_await m_opening->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // The opening's failure went to its caller.
        }
    }
    std::exception_ptr failure;
    try {
        co_await m_peer->close().wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    QObject::disconnect(m_events);
    if (m_liveMicrophone) m_liveMicrophone->close();
    m_liveMicrophone.reset();
    // The end signal travels on this chain, so the release waits for it too.
    co_await m_sendChain.drained().wait(m_tasks.token());
    m_queued.clear();
    m_queuedBytes = 0;
    m_released = true;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox

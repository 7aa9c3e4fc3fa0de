/*
 * Carries own talks out and heard talks in over a Bluetooth talkie port, with
 * TalkieBleConversation deciding who has the floor. A start asks for the floor, silences clips and
 * older playback and then opens an outgoing stream; finish ends the stream, gives the floor back
 * and lets the host keep the talk. Received signals enter through conversationAudio: a grant opens
 * an Incoming, and later signals act on it by its burst. A replaced talk stays in m_retiring until
 * it has closed, and both a new playback and a new press wait for that. close ends the streams
 * first and the task owner last.
 */
#include "ulvoxen_app/talkie/live/talkie_ble_audio.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/talkie/talkie_opus_live_playback.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcTalkieBleAudio, "ulvox.talkie.ble.audio")

QCoro::Task<void> settled(SharedResult<void> result) {
    // Waits for the end of the work only. A failure is logged and swallowed, so that the caller's
    // remaining steps still run.
    try {
        co_await result;
    } catch (...) {
        qCDebug(lcTalkieBleAudio) << "ignored:" << describeException(std::current_exception()).c_str();
    }
}

}  // namespace

// One heard talk, from its grant until it is closed. It is shared by m_incoming or m_retiring and
// the tasks that work on it.
struct TalkieBleAudio::Incoming {
    std::string burst;
    std::string author;
    std::shared_ptr<TalkieOpusReception> reception;
    std::unique_ptr<TalkieOpusLivePlayback> playback;
    // Set by the first accepted finish signal; closeIncoming waits for it before it closes the
    // reception.
    std::optional<SharedResult<void>> retaining;
    std::optional<SharedResult<void>> closing;
    // A first packet went to the playback, which has not drained yet.
    bool scheduled = false;
    bool drained = false;
    // Never goes back to false, which is why audible() also asks receiving().
    bool audible = false;
};

TalkieBleAudio::TalkieBleAudio(Setup setup, transport::TalkieBlePort port, TalkiePcmOutput& pcmOutput, Clock clock,
                               TimerFactory& timers, TalkieBleAudioHost& host)
    : m_setup(std::move(setup)),
      m_pcm(pcmOutput),
      m_clock(std::move(clock)),
      m_timers(timers),
      m_host(host),
      m_pressTimer(timers.createSingleShot(kPressLimit)) {
    TalkieBleConversationHost& conversationHost = *this;
    m_exchange = std::make_unique<TalkieBleConversation>(std::move(port), m_setup.localId, m_setup.peerId, m_clock,
                                                         timers, conversationHost);
}

TalkieBleAudio::~TalkieBleAudio() = default;

bool TalkieBleAudio::available() const { return !m_closed && m_host.active() && m_exchange->current(); }

// Stays true after the conversation has stopped receiving for as long as packets already handed
// over are still playing.
bool TalkieBleAudio::receiving() const {
    return m_exchange->receiving() || (m_incoming && m_incoming->scheduled && !m_incoming->drained);
}

bool TalkieBleAudio::audible() const { return receiving() && m_incoming && m_incoming->audible; }

std::optional<std::string> TalkieBleAudio::audibleAuthor() const {
    if (!audible()) return std::nullopt;
    return m_incoming->author;
}

// A retired talk that has not closed yet also counts, so a press is refused until its playback has
// let go.
bool TalkieBleAudio::busy() const {
    return m_starting || m_finishing || m_outgoing || receiving() || !m_retiring.empty();
}

bool TalkieBleAudio::canSpeak() const {
    return available() && !busy() && m_exchange->remoteReady() && m_setup.lease && m_setup.lease->canBorrowForLive();
}

// Counts from the moment the stream has started; while the floor is being requested it gives zero.
std::chrono::microseconds TalkieBleAudio::elapsed() const {
    if (!m_startedAt) return std::chrono::microseconds::zero();
    return m_clock() - *m_startedAt;
}

// An outgoing stream rules out listening, from its creation until it is cleared.
bool TalkieBleAudio::mayListen() const { return !m_closed && m_host.active() && m_host.listenAllowed() && !m_outgoing; }

bool TalkieBleAudio::playbackIdle() const {
    return !(m_incoming && m_incoming->scheduled && !m_incoming->drained) && m_retiring.empty();
}

void TalkieBleAudio::notify() {
    if (!m_closed) Q_EMIT changed();
}

void TalkieBleAudio::failed(std::exception_ptr error) {
    qCDebug(lcTalkieBleAudio) << "failed:" << describeException(error).c_str();
    m_lastError = std::move(error);
    notify();
}

// The comparison with m_incoming makes a talk lose its permission as soon as it is retired or
// replaced. An expired weak pointer arrives here as null and gives false.
bool TalkieBleAudio::allowed(const std::shared_ptr<Incoming>& incoming) const {
    return !m_closed && incoming && m_incoming == incoming && m_host.active() && m_listening &&
           m_host.listenAllowed() && m_host.authorAllowed(incoming->author) && m_exchange->current();
}

void TalkieBleAudio::setListening(bool listening) {
    if (!available()) return;
    // The host can overrule the wish: with listenAllowed() false, a call with true stores false,
    // tells the conversation false and retires the talk being heard.
    m_listening = listening && m_host.listenAllowed();
    m_exchange->setListening(m_listening);
    if (!m_listening) retireIncoming();
    notify();
}

void TalkieBleAudio::conversationAudio(const TalkieBleSignal& signal) {
    if (!m_listening || m_closed || !m_host.active() || !m_host.listenAllowed()) return;
    if (signal.method() == TalkieBleMethod::grant) {
        openIncoming(signal);
        return;
    }
    const auto incoming = m_incoming;
    // Signals other than a grant count only for the open talk, so a late packet of an earlier
    // burst is ignored.
    if (!incoming || signal.burst() != incoming->burst || !allowed(incoming)) return;
    const std::weak_ptr<Incoming> weak = incoming;
    // The host may ask this long after the signal. Holding the talk weakly lets it go meanwhile,
    // and the check then gives false.
    const Check stillAllowed = [this, weak] { return allowed(weak.lock()); };
    switch (signal.method()) {
        case TalkieBleMethod::audio: {
            // Only an accepted packet schedules the playback: one the reception
            // refuses starts nothing that would ever drain.
            const auto stored = incoming->reception->storedBytes();
            incoming->playback->acceptPackets(*signal.sequence(), signal.packets());
            if (incoming->reception->storedBytes() > stored) incoming->scheduled = true;
            m_host.retainIncomingPackets(incoming->author, signal, stillAllowed);
            return;
        }
        case TalkieBleMethod::finish:
            // An end the reception refuses leaves the talk open and unkept. An accepted one does
            // not retire the talk either, so its playback can run on.
            if (!incoming->reception->markEnd(*signal.sequence(), static_cast<int>(*signal.lookahead48k()),
                                              *signal.digest(), *signal.samples())) {
                return;
            }
            // A repeated finish signal does not keep the talk twice. The task holds the talk, so
            // its reception lives until the host is done.
            if (!incoming->retaining) {
                incoming->retaining = m_tasks.run(
                    [this, incoming, signal, stillAllowed]() -> QCoro::Task<void> {
                        try {
                            co_await m_host.retainIncoming(incoming->author, signal, incoming->reception, stillAllowed);
                        } catch (...) {
                            failed(std::current_exception());
                        }
                    },
                    "talkie heard talk kept");
            }
            return;
        case TalkieBleMethod::cancel: retireIncoming(); return;
        default: return;
    }
}

void TalkieBleAudio::openIncoming(const TalkieBleSignal& grant) {
    // A group grant names its speaker; without one the talk comes from the peer.
    const auto author = grant.groupGrant() ? grant.groupGrant()->speaker() : m_setup.peerId;
    // Tested before retireIncoming, so a grant for an author who is not allowed leaves the present
    // talk playing.
    if (!m_host.authorAllowed(author)) return;
    retireIncoming();
    // Copied after retireIncoming, so the list includes the talk just replaced.
    const auto older = m_retiring;
    auto incoming = std::make_shared<Incoming>();
    incoming->burst = *grant.burst();
    incoming->author = author;
    incoming->reception =
        std::make_shared<TalkieOpusReception>(m_setup.maximumPacketBytes, kPacketSlots, kMaximumSamples);
    // The talk owns the playback, which holds these callbacks. A strong pointer in them would form
    // a cycle and keep the talk alive for good.
    const std::weak_ptr<Incoming> weak = incoming;
    TalkieOpusLivePlayback::Collaborators collaborators;
    collaborators.clock = m_clock;
    collaborators.failed = [this](std::exception_ptr error) { failed(std::move(error)); };
    collaborators.audible = [this, weak] {
        if (const auto held = weak.lock()) held->audible = true;
        notify();
    };
    collaborators.drained = [this, weak] {
        if (const auto held = weak.lock()) held->drained = true;
        playbackDrained();
    };
    collaborators.allowed = [this, weak] { return allowed(weak.lock()); };
    // Waits until the older talks have closed, because all playbacks share one PCM output.
    collaborators.prepare = [this, weak, older]() -> QCoro::Task<void> {
        for (const auto& burst : older) {
            if (burst->closing) co_await settled(*burst->closing);
        }
        // The wait may have outlasted the talk, and a retired one must not stop the clips any
        // more.
        if (allowed(weak.lock())) co_await m_host.stopClips();
    };
    incoming->playback = std::make_unique<TalkieOpusLivePlayback>(std::move(collaborators), m_timers, m_pcm,
                                                                  incoming->reception, m_setup.opusLibrary);
    m_incoming = std::move(incoming);
    notify();
}

void TalkieBleAudio::retireIncoming() {
    if (!m_incoming) return;
    // Emptying m_incoming first makes allowed() false for this talk, which shuts off its callbacks
    // and checks while it closes.
    auto incoming = std::exchange(m_incoming, nullptr);
    m_retiring.push_back(incoming);
    incoming->closing = m_tasks.run([this, incoming]() -> QCoro::Task<void> { co_await closeIncoming(incoming); },
                                    "talkie heard burst closed");
    // Started after closing is stored, because drain waits on that field before it takes the talk
    // off the list.
    m_tasks.start([this, incoming]() -> QCoro::Task<void> { co_await drain(incoming); }, "talkie heard burst drained");
}

QCoro::Task<void> TalkieBleAudio::closeIncoming(std::shared_ptr<Incoming> incoming) {
    try {
        co_await incoming->playback->close();
        // Keeping the talk still reads the reception, so that has to end before the reception
        // closes.
        if (incoming->retaining) co_await settled(*incoming->retaining);
        incoming->reception->close();
    } catch (...) {
        qCDebug(lcTalkieBleAudio) << "heard burst close:" << describeException(std::current_exception()).c_str();
    }
}

QCoro::Task<void> TalkieBleAudio::drain(std::shared_ptr<Incoming> incoming) {
    try {
        if (incoming->closing) co_await *incoming->closing;
    } catch (...) {
        failed(std::current_exception());
    }
    // Removes by identity, since the list may have changed during the wait.
    m_retiring.erase(std::remove(m_retiring.begin(), m_retiring.end(), incoming), m_retiring.end());
    // The conversation is told even if the talk never played a packet.
    playbackDrained();
}

QCoro::Task<void> TalkieBleAudio::drainRetiring() {
    // Works on a copy because drain removes entries from m_retiring during the waits.
    const auto retiring = m_retiring;
    for (const auto& incoming : retiring) {
        if (incoming->closing) co_await settled(*incoming->closing);
    }
}

void TalkieBleAudio::playbackDrained() {
    m_exchange->originalPlaybackDrained();
    notify();
}

// A refused press changes no state. busy is reported ahead of unavailable when both apply.
SharedResult<TalkieBleStart> TalkieBleAudio::start(bool locked, Check stillPressed) {
    if (!canSpeak()) {
        return SharedResult<TalkieBleStart>::completed(busy() ? TalkieBleStart::busy : TalkieBleStart::unavailable);
    }
    m_lastError = nullptr;
    m_locked = locked;
    auto ended = std::make_shared<bool>(false);
    auto running = std::make_shared<bool>(true);
    auto result = m_tasks.run(
        [this, ended, running, stillPressed = std::move(stillPressed)]() -> QCoro::Task<TalkieBleStart> {
            std::exception_ptr error;
            TalkieBleStart outcome = TalkieBleStart::withdrawn;
            try {
                outcome = co_await startNow(ended, stillPressed);
            } catch (...) {
                error = std::current_exception();
            }
            *running = false;
            // One start runs at a time: this is the stored one.
            m_starting.reset();
            notify();
            if (error) std::rethrow_exception(error);
            co_return outcome;
        },
        "talkie press started");
    // The task may have run to its end inside run, having already cleared m_starting. Storing the
    // result then would leave the part busy for good.
    if (*running) m_starting = result;
    notify();
    return result;
}

QCoro::Task<TalkieBleStart> TalkieBleAudio::startNow(std::shared_ptr<bool> ended, Check stillPressed) {
    // Once found ended, the press stays ended.
    const Check press = [this, ended, stillPressed] {
        // If stillPressed gives false once and true at the next check, the second check still
        // gives false. A missing stillPressed ends the press at the first check.
        if (*ended) return false;
        if (m_closed || !m_host.active() || !stillPressed || !stillPressed()) *ended = true;
        return !*ended;
    };
    const auto outcome = co_await m_exchange->request(press);
    // Without a granted floor there is nothing to give back, so cancelPress is not called.
    if (outcome != TalkieBleStart::granted) co_return outcome;
    const auto speaker = m_exchange->speaker();
    if (press() && speaker) {
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block; the same pattern returns below.
        std::exception_ptr error;
        try {
            co_await m_host.stopClips();
            co_await drainRetiring();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            failed(error);
            co_await m_exchange->cancelPress();
            std::rethrow_exception(error);
        }
    }
    // The button may have been released or the floor may have moved during the waits above. The
    // microphone is not opened then, and the press is cancelled.
    if (!press() || !speaker || m_exchange->speaker() != speaker) {
        co_await m_exchange->cancelPress();
        co_return TalkieBleStart::withdrawn;
    }
    TalkieOpusOutgoing::Collaborators collaborators;
    collaborators.clock = m_clock;
    collaborators.failed = [this](std::exception_ptr error) { failed(std::move(error)); };
    collaborators.current = press;
    // Compared anew at each call, so the stream loses the floor once the conversation names
    // another speaker or none.
    collaborators.floor = [this, speaker] { return m_exchange->speaker() == speaker; };
    collaborators.transmit = [this](TalkieBleSignal signal, std::chrono::microseconds lifetime) -> QCoro::Task<bool> {
        auto sending = m_exchange->transmit(std::move(signal), lifetime);
        co_return co_await sending;
    };
    auto stream = std::make_shared<TalkieOpusOutgoing>(speaker->listener, m_setup.lease, std::move(collaborators),
                                                       speaker->burst, m_timers, m_setup.opusLibrary);
    // Stored before it starts, so that a finish during the start finds the stream and listening is
    // already ruled out.
    m_outgoing = stream;
    notify();
    bool started = false;
    std::exception_ptr startError;
    try {
        started = co_await stream->start();
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        // A stream that failed to start would hold the part busy for good.
        failed(startError);
        co_await settled(stream->close());
        if (m_outgoing == stream) m_outgoing.reset();
        co_await m_exchange->cancelPress();
        std::rethrow_exception(startError);
    }
    // A finish during the start may have cleared m_outgoing, so a successful start alone does not
    // count as a running press.
    if (started && press() && m_outgoing == stream) {
        m_startedAt = m_clock();
        // The timer is reused for each press. Without this, the handler of an earlier press would
        // fire as well, with its own outdated check.
        m_pressTimer->disconnect();
        QObject::connect(m_pressTimer.get(), &Timer::fired, this, [this, press] {
            // Reaching the limit ends the talk like a release, and the talk can be kept if the
            // press still holds at that moment.
            const auto finishing = finish(press);
            m_tasks.start(
                [this, finishing]() -> QCoro::Task<void> {
                    try {
                        co_await finishing;
                    } catch (...) {
                        failed(std::current_exception());
                    }
                },
                "talkie press limit");
        });
        m_pressTimer->start(kPressLimit);
        co_return TalkieBleStart::granted;
    }
    // The press ended while the stream was starting: the stream is closed, the press cancelled and
    // nothing is kept.
    co_await settled(stream->close());
    if (m_outgoing == stream) m_outgoing.reset();
    co_await m_exchange->cancelPress();
    co_return TalkieBleStart::withdrawn;
}

void TalkieBleAudio::lock() {
    // A press can be locked while it is still waiting for the floor, but no longer once it is
    // being finished.
    if ((m_starting || m_outgoing) && !m_finishing) {
        m_locked = true;
        notify();
    }
}

SharedResult<void> TalkieBleAudio::finish(Check current) {
    // A second caller joins the running finish and its own check is dropped. If a release comes
    // first and the limit second, the release's check decides whether the talk is kept.
    if (m_finishing) return *m_finishing;
    auto running = std::make_shared<bool>(true);
    auto result = m_tasks.run(
        [this, running, current = std::move(current)]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await finishNow(current);
            } catch (...) {
                error = std::current_exception();
            }
            *running = false;
            m_finishing.reset();
            notify();
            if (error) std::rethrow_exception(error);
        },
        "talkie press finished");
    // As in start, a finish that ran through at once must not be stored.
    if (*running) m_finishing = result;
    notify();
    return result;
}

QCoro::Task<void> TalkieBleAudio::finishNow(Check current) {
    m_pressTimer->stop();
    const auto stream = m_outgoing;
    if (!stream) {
        // Cancelled before the wait below, which would otherwise sit through the whole floor
        // request.
        co_await m_exchange->cancelPress();
        if (m_starting) {
            try {
                co_await *m_starting;
            } catch (...) {
                qCDebug(lcTalkieBleAudio) << "start:" << describeException(std::current_exception()).c_str();
            }
        }
        co_return;
    }
    // Read while the floor is still held, since the speaker may be gone after cancelPress.
    const auto burst = m_exchange->speaker() ? m_exchange->speaker()->burst : std::string();
    std::exception_ptr error;
    std::optional<TalkieOpusPress> press;
    try {
        press = co_await stream->finish();
    } catch (...) {
        error = std::current_exception();
    }
    // Comes after the stream's finish, because the stream's floor check needs this speaker to stay
    // in place until then.
    co_await m_exchange->cancelPress();
    // Without a current check the talk is not kept. The test on m_outgoing also requires that the
    // stream is cleared only after the host is done.
    const Check keep = [this, current, stream] {
        return !m_closed && m_host.active() && current && current() && m_outgoing == stream;
    };
    if (press && keep()) {
        try {
            co_await m_host.retainOutgoing(burst, *press, keep);
        } catch (...) {
            // The first error is the one reported, and the stream is closed even if keeping the
            // talk failed.
            if (!error) error = std::current_exception();
        }
    }
    try {
        co_await stream->close();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    // Another path may have cleared the stream during the waits; the start time and the lock are
    // reset only if it is still this one.
    if (m_outgoing == stream) {
        m_outgoing.reset();
        m_startedAt.reset();
        m_locked = false;
    }
    if (error) {
        failed(error);
        std::rethrow_exception(error);
    }
}

SharedResult<void> TalkieBleAudio::close() {
    if (m_closing) return *m_closing;
    // Set first, so that press and playback checks fail and notify stays silent during the
    // closing.
    m_closed = true;
    m_pressTimer->stop();
    retireIncoming();
    // Not run through m_tasks, because closeNow ends by closing that owner and would be waiting
    // for itself.
    m_closing = SharedResult<void>::fromTask(closeNow());
    return *m_closing;
}

QCoro::Task<void> TalkieBleAudio::closeNow() {
    // The local copy keeps the stream alive during the wait, as a running finish may clear
    // m_outgoing.
    if (const auto stream = m_outgoing) co_await settled(stream->close());
    co_await settled(m_exchange->close());
    co_await drainRetiring();
    if (m_starting) {
        try {
            co_await *m_starting;
        } catch (...) {
            qCDebug(lcTalkieBleAudio) << "start:" << describeException(std::current_exception()).c_str();
        }
    }
    if (m_finishing) co_await settled(*m_finishing);
    // Closed last, since the start, finish and drain work awaited above runs in this owner.
    co_await m_tasks.close();
}

}  // namespace ulvox

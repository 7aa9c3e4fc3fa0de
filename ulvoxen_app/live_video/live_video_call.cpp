/*
 * Runs one end of the connection between a broadcaster and a single viewer. The viewer sends a
 * watch, the sender answers with an offer from its capture peer, the viewer returns an answer, and
 * both trade candidates. What arrives goes through receive() and what the local peer reports
 * through onEvent(); everything sent passes through send(), which keeps it in order. Errors meet
 * in fail(), and every ending runs through close(), which retires the call, announces the stop if
 * wanted and releases the peer.
 */
#include "ulvoxen_app/live_video/live_video_call.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/live_video/live_video_settled.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_live_video_capture.h"

namespace ulvox {

LiveVideoCall::LiveVideoCall(std::string peerId, transport::LiveVideoPort port, std::string sessionId, Check wanted,
                             TimerFactory& timers)
    : m_peerId(std::move(peerId)),
      m_port(std::move(port)),
      m_sessionId(std::move(sessionId)),
      m_wanted(std::move(wanted)),
      m_timers(timers) {}

// Silenced and unhooked before the members go, so neither the port nor the peer reaches a
// half-destroyed call.
LiveVideoCall::~LiveVideoCall() {
    m_disposed = true;
    m_signalSubscription.reset();
    QObject::disconnect(m_eventConnection);
}

// Takes the viewer's token from the watch, so both ends put the same one on their signals. The
// peer belongs to the capture; if the capture has no slot, its StateError passes to the caller and
// no call exists.
std::unique_ptr<LiveVideoCall> LiveVideoCall::sender(std::string sessionId, LocalLiveVideoCapture& capture,
                                                     transport::LiveVideoPort port, Check wanted,
                                                     const LiveVideoSignal& watch, TimerFactory& timers) {
    if (watch.method() != LiveVideoMethod::watch || watch.session() != sessionId) {
        throw ArgumentError(kWatchHasAnotherPurpose);
    }
    std::unique_ptr<LiveVideoCall> call(
        new LiveVideoCall(watch.viewer(), std::move(port), std::move(sessionId), std::move(wanted), timers));
    call->m_capture = &capture;
    std::weak_ptr<char> alive = call->m_lifetime;
    // The peer's check holds a raw pointer, made usable by testing `alive` first; it may be asked
    // after the call is destroyed.
    LiveVideoCall* self = call.get();
    call->m_peer = &capture.reserveViewer([alive, self] { return !alive.expired() && self->current(); });
    return call;
}

// Draws a fresh viewer token, which the watch carries to the broadcaster, and owns its peer,
// unlike a sender.
std::unique_ptr<LiveVideoCall> LiveVideoCall::viewer(std::function<QCoro::Task<void>()> beforeRelease,
                                                     std::string sessionId, ProofHook groupProof,
                                                     transport::LiveVideoPort port, Check wanted,
                                                     std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers) {
    std::unique_ptr<LiveVideoCall> call(new LiveVideoCall(SocialProfileControl::newToken(), std::move(port),
                                                          std::move(sessionId), std::move(wanted), timers));
    call->m_groupProof = std::move(groupProof);
    std::weak_ptr<char> alive = call->m_lifetime;
    LiveVideoCall* self = call.get();
    call->m_ownPeer = LocalAudioPeer::liveVideoViewer(
        std::move(beforeRelease), [alive, self] { return !alive.expired() && self->current(); }, std::move(sdk),
        timers);
    call->m_peer = call->m_ownPeer.get();
    return call;
}

// Callers fetch the peer anew and test it for null, as a sender's peer is not owned here and may
// be gone after a wait.
LocalAudioPeer* LiveVideoCall::peer() const { return m_peer.data(); }

// Once refused, the call stays retired even if port and owner agree again. An empty check counts
// as a refusal.
bool LiveVideoCall::current() {
    if (m_retired) return false;
    if (!m_port.current || !m_port.current() || !m_wanted || !m_wanted()) m_retired = true;
    return !m_retired;
}

void LiveVideoCall::notify() {
    if (!m_disposed) Q_EMIT changed();
}

SharedResult<void> LiveVideoCall::start() {
    if (m_startWork) return *m_startWork;
    m_startWork = m_tasks.run([this] { return runStart(); }, "live video call start");
    return *m_startWork;
}

QCoro::Task<void> LiveVideoCall::runStart() {
    if (!current()) throw StateError(kLiveVideoConnectionRetired);
    // Set before listening, because the port's closed handler and fail() act only on a running
    // call.
    m_running = true;
    try {
        std::weak_ptr<char> alive = m_lifetime;
        // Listens before anything is sent, so a quick reply from the other end is not missed.
        m_signalSubscription = m_port.signals.listen(
            [this, alive](const LiveVideoSignal& signal) {
                if (!alive.expired()) receive(signal);
            },
            [this, alive] {
                if (!alive.expired() && m_running) end(false);
            });
        // Connected before the offer is requested, since the peer may publish candidates while it
        // is still being made.
        if (LocalAudioPeer* own = peer()) {
            m_eventConnection = QObject::connect(own, &LocalAudioPeer::published, this,
                                                 [this](const LocalAudioEvent& event) { onEvent(event); });
        }
        // One timer covers the whole setup, from the group proof to the connection; the connected
        // event stops it.
        m_connectTimer = m_timers.createSingleShot(kConnectTime);
        QObject::connect(m_connectTimer.get(), &Timer::fired, this, [this] { onTimeout(); });
        m_connectTimer->start();
        // The port may have reported its end during listen(), which already closed the call.
        if (!m_running) throw StateError(kLiveVideoConnectionRetired);

        if (!isSender()) {
            std::optional<LiveVideoGroupProof> proof;
            if (m_groupProof) {
                proof = co_await SharedResult<std::optional<LiveVideoGroupProof>>::fromTask(m_groupProof(m_peerId))
                            .wait(m_tasks.token());
            }
            // Getting the proof can take time; a call retired meanwhile must not ask to watch.
            if (!current()) throw StateError(kLiveVideoConnectionRetired);
            co_await send(LiveVideoSignal(m_sessionId, LiveVideoMethod::watch, m_peerId, std::nullopt, std::nullopt,
                                          std::nullopt, std::move(proof)))
                .wait(m_tasks.token());
        } else {
            LocalAudioPeer* own = peer();
            if (!own) throw StateError(kLiveVideoConnectionRetired);
            const std::string offer = co_await own->startLiveVideo().wait(m_tasks.token());
            // Returns once the offer is sent. The answer comes later through receive(), so a
            // finished start does not mean a connected call.
            co_await sendDescription(offer, LiveVideoMethod::offer);
        }
        if (!current()) throw StateError(kLiveVideoConnectionRetired);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // Closes the call without waiting for it, since runClose() itself waits for this start to
        // settle.
        fail(std::current_exception());
        throw;
    }
}

// Drops a candidate, reporting success, while kSignalLimit sends are unfinished. Watches,
// descriptions and stops are not limited, as the call cannot do without them.
SharedResult<void> LiveVideoCall::send(LiveVideoSignal signal, bool terminal) {
    std::erase_if(m_sending, [](const SharedResult<void>& s) { return s.isFinished(); });
    if (signal.method() == LiveVideoMethod::candidate && m_sending.size() >= kSignalLimit) {
        return SharedResult<void>::completed();
    }
    // Each signal waits for the one before it, so candidates follow their description and a stop
    // comes last.
    SharedResult<void> previous = m_sendChain;
    auto result = m_tasks.run([this, previous, signal = std::move(signal), terminal]() mutable {
        return runSend(previous, std::move(signal), terminal);
    }, "live video signal");
    m_sendChain = result;
    if (!result.isFinished()) m_sending.push_back(result);
    return result;
}

QCoro::Task<void> LiveVideoCall::runSend(SharedResult<void> previous, LiveVideoSignal signal, bool terminal) {
    co_await liveVideoSettled(previous, m_tasks.token());
    std::weak_ptr<char> alive = m_lifetime;
    // close() retires the call before it sends the stop, so the ordinary check would cancel it; a
    // terminal signal needs the port alone. Other signals still in the chain are cancelled at that
    // point.
    Check check = terminal ? Check([this, alive] { return !alive.expired() && m_port.current && m_port.current(); })
                           : Check([this, alive] { return !alive.expired() && current(); });
    if (!check()) throw MessageAdmissionCancelled();
    co_await SharedResult<void>::fromTask(m_port.send(std::move(signal), std::move(check))).wait(m_tasks.token());
}

QCoro::Task<void> LiveVideoCall::sendDescription(std::string description, LiveVideoMethod method) {
    if (!current()) throw StateError(kLiveVideoConnectionRetired);
    // A description the signal refuses fails the call with its format error.
    LiveVideoSignal signal(m_sessionId, method, m_peerId, std::move(description));
    // Described before the send: the other side may answer before it returns.
    m_described = true;
    // The description enters the chain first and the candidates queued meanwhile follow it. The
    // queue is moved out before the loop, as a failing send may start the close.
    SharedResult<void> sent = send(std::move(signal));
    for (auto& queued : std::exchange(m_queued, {})) sendOrFail(std::move(queued));
    m_queuedBytes = 0;
    co_await sent.wait(m_tasks.token());
}

// For sends nobody awaits: a failure, at once or later, ends the call.
void LiveVideoCall::sendOrFail(LiveVideoSignal signal) {
    SharedResult<void> sent = send(std::move(signal));
    if (sent.isFinished()) {
        if (sent.isFailed()) fail(sent.error());
        return;
    }
    m_tasks.start([this, sent]() -> QCoro::Task<void> {
        try {
            co_await sent.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            fail(std::current_exception());
        }
    }, "live video candidate send");
}

// A signal that finds the call retired closes it instead of being handled. Signals for another
// session or viewer on the same port are ignored.
void LiveVideoCall::receive(const LiveVideoSignal& signal) {
    if (!current()) {
        synchronize();
        return;
    }
    if (signal.session() != m_sessionId || signal.viewer() != m_peerId) return;
    LocalAudioPeer* own = peer();
    switch (signal.method()) {
        case LiveVideoMethod::stop:
            end(false);
            return;
        case LiveVideoMethod::offer:
            // One offer per call: m_descriptionWork stays set after the first, so a repeated offer
            // is ignored. The answer case below uses the same guard.
            if (isSender() || m_descriptionWork || !own || !signal.description()) return;
            watchDescription(m_tasks.run([this, offer = *signal.description()] { return answerOffer(offer); },
                                         "live video answer"));
            return;
        case LiveVideoMethod::answer:
            // An answer makes sense only after an offer left this end, which m_described shows.
            if (!isSender() || !m_described || m_descriptionWork || !own || !signal.description()) return;
            watchDescription(m_tasks.run([this, answer = *signal.description()] { return acceptAnswer(answer); },
                                         "live video accept answer"));
            return;
        case LiveVideoMethod::candidate: {
            // The peer needs the other end's description first. That end sends its candidates
            // behind its description, so an earlier one is out of order and dropped.
            if (!m_descriptionWork || !own || !signal.description()) return;
            std::size_t size = 0;
            try {
                size = signal.toWire().size();
            } catch (const FormatError&) {
                return;
            }
            // Limits for the whole call, not for a moment: neither count goes down. A candidate
            // that brings the total exactly to kSignalBytes is still accepted, one byte more is
            // not.
            if (m_remoteCandidates >= kSignalLimit || m_remoteBytes + size > kSignalBytes) return;
            ++m_remoteCandidates;
            m_remoteBytes += size;
            SharedResult<void> added =
                own->addCandidate(*signal.description(), signal.mid(), static_cast<int>(signal.mediaLine().value_or(0)));
            m_tasks.start([this, added]() -> QCoro::Task<void> {
                try {
                    co_await added.wait(m_tasks.token());
                } catch (const OperationCancelled&) {
                    throw;
                } catch (...) {
                    fail(std::current_exception());
                }
            }, "live video remote candidate");
            return;
        }
        default:
            return;
    }
}

// Keeping the work does three things: it blocks a second description, lets remote candidates in
// and gives runClose() something to wait for. The task passes a failure to fail(), since receive()
// cannot await it.
void LiveVideoCall::watchDescription(SharedResult<void> work) {
    m_descriptionWork = work;
    m_tasks.start([this, work]() -> QCoro::Task<void> {
        try {
            co_await work.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            fail(std::current_exception());
        }
    }, "live video description");
}

// Viewer's half of the exchange: sending the answer also releases the candidates gathered while it
// was being made.
QCoro::Task<void> LiveVideoCall::answerOffer(std::string offer) {
    LocalAudioPeer* own = peer();
    if (!own) throw StateError(kLiveVideoConnectionRetired);
    const std::string answer = co_await own->acceptMonitorOffer(std::move(offer)).wait(m_tasks.token());
    co_await sendDescription(answer, LiveVideoMethod::answer);
}

// Sender's half: nothing goes back, and the connection then shows through the peer's events.
QCoro::Task<void> LiveVideoCall::acceptAnswer(std::string answer) {
    LocalAudioPeer* own = peer();
    if (!own) throw StateError(kLiveVideoConnectionRetired);
    co_await own->acceptListenerAnswer(std::move(answer)).wait(m_tasks.token());
}

void LiveVideoCall::onEvent(const LocalAudioEvent& event) {
    if (!current()) {
        synchronize();
        return;
    }
    if (const auto* candidate = std::get_if<LocalAudioCandidate>(&event)) {
        onCandidate(*candidate);
    } else if (const auto* track = std::get_if<LocalAudioTrack>(&event)) {
        // A sender's own tracks and a viewer's sound track are passed over; only received video
        // becomes the picture.
        if (!isSender() && track->track.kind == "video") {
            m_picture = pictureOf(*track);
            notify();
        }
    } else if (const auto* connection = std::get_if<LocalAudioConnection>(&event)) {
        switch (connection->state) {
            case NativeConnectionState::closed:
            case NativeConnectionState::failed:
            // A mere disconnect ends the call as well; it does not wait for the connection to
            // recover.
            case NativeConnectionState::disconnected:
                fail(std::make_exception_ptr(StateError(kLiveVideoConnectionEnded)));
                break;
            case NativeConnectionState::connected:
                m_connected = true;
                if (m_connectTimer) m_connectTimer->stop();
                notify();
                break;
            default:
                break;
        }
    } else if (const auto* failure = std::get_if<LocalAudioFailure>(&event)) {
        // A failure event may carry no error; the call then gets a general one, so failure() is
        // not left empty.
        fail(failure->error ? failure->error : std::make_exception_ptr(StateError(kLiveVideoConnectionEnded)));
    } else if (std::holds_alternative<LocalVideoEnded>(event)) {
        fail(std::make_exception_ptr(StateError(kLiveVideoTrackEnded)));
    }
}

// The broadcaster sends its sound in the same stream as its picture, so the
// received video's stream holds the sound too once that arrived first; the
// display shows one video track alone and would refuse such a stream. The
// viewer plays no sound of the broadcast: its picture is the video track in
// the stream without the sound.
LocalAudioTrack LiveVideoCall::pictureOf(LocalAudioTrack track) {
    // Works on a copy, so the peer's event keeps its sound tracks.
    for (auto& stream : track.streams) stream.audioTracks.clear();
    return track;
}

void LiveVideoCall::onCandidate(const LocalAudioCandidate& candidate) {
    std::optional<LiveVideoSignal> signal;
    std::size_t size = 0;
    try {
        signal.emplace(m_sessionId, LiveVideoMethod::candidate, m_peerId, candidate.candidate,
                       std::int64_t{candidate.mediaLineIndex}, candidate.mid);
        size = signal->toWire().size();
    } catch (const FormatError&) {
        // A candidate the wire refuses (no numeric address) is skipped.
        return;
    }
    // Candidates found before this end's description is sent are queued, as the other end would
    // drop them. Beyond the count or byte limit they are discarded without failing the call.
    if (m_described) {
        sendOrFail(std::move(*signal));
        return;
    }
    if (m_queued.size() >= kSignalLimit || m_queuedBytes + size > kSignalBytes) return;
    m_queuedBytes += size;
    m_queued.push_back(std::move(*signal));
}

// The error tells whose fault the delay is. A sender still without an offer was held up by its own
// media, and the broadcast records that one; if the offer was made, or on the viewer's side, the
// connection just timed out.
void LiveVideoCall::onTimeout() {
    if (!m_running || m_connected) return;
    if (isSender() && !m_described) {
        fail(std::make_exception_ptr(LocalOfferError(LocalOfferFailure::nativeTimeout)));
    } else {
        fail(std::make_exception_ptr(StateError(kLiveVideoConnectionTimedOut)));
    }
}

// Does nothing once the call has stopped running, so sends cancelled by the close are not taken
// for failures. The error is stored before end() notifies, so listeners see both together.
void LiveVideoCall::fail(std::exception_ptr error) {
    if (!m_running) return;
    if (!m_failure) m_failure = std::move(error);
    end(true);
}

// Closes without making the caller wait. `announce` is false when the other end sent the stop or
// the port has closed, as there is no one left to tell.
void LiveVideoCall::end(bool announce) {
    SharedResult<void> closing = close(announce);
    if (closing.isFinished()) {
        if (closing.isFailed() && !m_failure) {
            m_failure = closing.error();
            notify();
        }
        return;
    }
    m_tasks.start([this, closing]() -> QCoro::Task<void> {
        try {
            co_await closing.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            if (!m_failure) m_failure = std::current_exception();
            notify();
        }
    }, "live video call end");
}

void LiveVideoCall::synchronize() {
    if (m_running && !current()) end(true);
}

// The order matters: m_retired goes first to cancel signals still waiting, and the stop is queued
// while m_running is true. A call that never started sends no stop, and a close repeated after a
// failure does not send a second one.
SharedResult<void> LiveVideoCall::close(bool announce) {
    if (m_closed) return SharedResult<void>::completed();
    if (m_closeWork) return *m_closeWork;
    m_retired = true;
    m_picture.reset();
    if (m_connectTimer) m_connectTimer->stop();
    if (m_running && announce) {
        (void)send(LiveVideoSignal(m_sessionId, LiveVideoMethod::stop, m_peerId), true);
    }
    m_running = false;
    notify();
    auto work = m_tasks.run([this] { return runClose(); }, "live video call close");
    // Work that finished inside run() has already cleared m_closeWork and must not be put back.
    if (!work.isFinished()) m_closeWork = work;
    return work;
}

QCoro::Task<void> LiveVideoCall::runClose() {
    try {
        // The release begins before the waits, because the start or a description may still be
        // waiting on the peer. It is awaited last, so its failure is reported after the other work
        // has settled.
        SharedResult<void> release = SharedResult<void>::completed();
        if (LocalAudioPeer* own = peer()) {
            if (m_capture) {
                // A sender's peer goes back through the capture that reserved it; a viewer closes
                // its own.
                release = m_capture->closeViewer(*own);
            } else {
                release = own->close();
            }
        }
        m_signalSubscription.reset();
        QObject::disconnect(m_eventConnection);
        if (m_startWork) co_await liveVideoSettled(*m_startWork, m_tasks.token());
        if (m_descriptionWork) co_await liveVideoSettled(*m_descriptionWork, m_tasks.token());
        // The stop is the last link of this chain, so the call is not closed before its send has
        // settled.
        co_await liveVideoSettled(m_sendChain, m_tasks.token());
        co_await release.wait(m_tasks.token());
        m_queued.clear();
        m_queuedBytes = 0;
        m_closed = true;
        m_closeWork.reset();
        notify();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // Cleared so that another close() tries the release again instead of returning this
        // failure.
        m_closeWork.reset();
        throw;
    }
}

// Gives an empty result, not an error, for a sender, a closed call or one without its own peer.
SharedResult<std::optional<ReceivedVideoFrames>> LiveVideoCall::receivedVideoFrames() {
    if (isSender() || !m_ownPeer || m_closed) {
        return SharedResult<std::optional<ReceivedVideoFrames>>::completed(std::nullopt);
    }
    return m_ownPeer->receivedVideoFrames();
}

// Closes first, so the stop is announced and listeners hear of it; notifications after that are
// suppressed.
void LiveVideoCall::dispose() {
    if (!m_closed) end(true);
    m_disposed = true;
}

}  // namespace ulvox

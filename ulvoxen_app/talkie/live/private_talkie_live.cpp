/*
 * Runs live talk with the contact over one bound port and one burst at a time. synchronize binds,
 * keeps or drops the port, and the port's signals reach receive, which updates the contact's
 * listener token, accepts an offer or passes the signal to the running burst. Signals made here
 * leave through one ordered chain, while a burst sends its own through LivePortSink. Each signal
 * in the chain carries a check that is asked again when its turn comes, mostly against the port
 * generation. Every burst ends through stop, which frees the mode and then publishes a listener
 * token again.
 */
#include "ulvoxen_app/talkie/live/private_talkie_live.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {
namespace {

Q_LOGGING_CATEGORY(lcTalkieLive, "ulvox.talkie.live")

// The burst's view of the contact's live talkie port.
class LivePortSink final : public TalkieLiveBurstPort {
public:
    explicit LivePortSink(transport::TalkieLivePort port) : m_port(std::move(port)) {}
    // A port without a current callback counts as not current.
    bool current() override { return m_port.current && m_port.current(); }
    QCoro::Task<void> send(TalkieLiveSignal signal, Check current) override {
        // The waiting burst gets an exception here, whereas PrivateTalkieLive::send drops a signal
        // silently when the port cannot send.
        if (!m_port.send) throw StateError(PrivateTalkieLive::kIncomplete);
        co_await m_port.send(std::move(signal), std::move(current));
    }

private:
    transport::TalkieLivePort m_port;
};

}  // namespace

// The room is held by reference and has to outlive this object. Nothing is bound yet: the port
// comes with the first synchronize.
PrivateTalkieLive::PrivateTalkieLive(PrivateTalkieLiveSetup setup, PrivateTalkieLiveRoom& room)
    : m_setup(std::move(setup)), m_room(room) {
    if (!m_setup.lease || !m_setup.clock || !m_setup.platform || !m_setup.timers) throw StateError(kIncomplete);
    if (!m_setup.newToken) m_setup.newToken = [] { return newToken(); };
}

PrivateTalkieLive::~PrivateTalkieLive() {
    *m_alive = false;
    // The listen handler captures this without a lifetime check, so the subscription is let go
    // before the members are destroyed.
    m_subscription.reset();
    m_sendCancel.cancel();
}

bool PrivateTalkieLive::uncovered() const { return m_room.livePermitted() && m_room.contentVisible(); }

bool PrivateTalkieLive::portCurrent() const { return m_port && m_port->current && m_port->current(); }

bool PrivateTalkieLive::available() const { return !m_closed && uncovered() && portCurrent(); }
bool PrivateTalkieLive::busy() const { return m_burst != nullptr || m_stopping.has_value(); }
bool PrivateTalkieLive::sending() const { return m_burst && m_burst->sends(); }
bool PrivateTalkieLive::receiving() const { return m_burst && !m_burst->sends(); }
bool PrivateTalkieLive::connected() const { return m_burst && m_burst->connected(); }
bool PrivateTalkieLive::stopping() const { return m_stopping.has_value(); }
bool PrivateTalkieLive::locked() const { return m_locked; }
bool PrivateTalkieLive::listening() const { return available() && m_listening; }
bool PrivateTalkieLive::canListen() const { return available() && m_room.listenAllowed(); }

// A press needs a token from the contact. start uses it up, so this stays false after a talk until
// the contact's next listen signal arrives.
bool PrivateTalkieLive::canSpeak() const {
    return available() && !m_burst && !m_stopping && m_room.speakAllowed() && m_remoteListener &&
           m_setup.lease->canBorrowForLive();
}

std::chrono::microseconds PrivateTalkieLive::elapsed() const {
    return m_burst ? m_burst->elapsed() : std::chrono::microseconds{0};
}

// Queues a signal behind the earlier ones. The count includes the signal being sent: with 16
// pending, a 17th is dropped without an error and the count stays at 16.
void PrivateTalkieLive::send(const transport::TalkieLivePort& port, TalkieLiveSignal signal, Check current) {
    if (m_pendingSends >= kMaxPendingSends || !port.send) return;
    ++m_pendingSends;
    const std::weak_ptr<bool> alive = m_alive;
    // The lifetime is tested first because the caller's check may read members of this object.
    Check guarded = [alive, current = std::move(current)] { return !alive.expired() && current(); };
    const auto token = m_sendCancel.token();
    m_sendChain.run([this, alive, port, guarded, token, signal = std::move(signal)]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        // A signal whose check has failed by its turn is skipped, but it is still taken off the
        // count below.
        if (guarded()) {
            try {
                co_await withCancellation(token, port.send(signal, guarded));
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // The object may have gone during the wait, so this test has to come before any member is
        // touched.
        if (alive.expired()) co_return;
        --m_pendingSends;
        // A failure counts as an error of the mode only while the signal still matters; that of an
        // outdated signal is dropped.
        if (failure && !m_closed && guarded()) {
            m_lastError = failure;
            notify();
        }
    });
}

// Safe to call at any time is not assumed after close: it then does nothing. While live talk is
// not permitted or the content is hidden, next stays empty, so a bound port is dropped and its
// burst stopped.
void PrivateTalkieLive::synchronize() {
    if (m_closed) return;
    std::optional<transport::TalkieLivePort> next;
    if (uncovered()) next = m_room.port();
    // The same session keeps the old port together with its tokens and burst, even if the room
    // returned a new port object. A port without a current callback passes here on its session
    // alone, although available() stays false for it.
    const bool kept = m_port && (!m_port->current || m_port->current()) && next && next->session &&
                      next->session == m_port->session;
    if (!kept) {
        const bool had = m_port.has_value();
        if (had) {
            // Losing the route during an own talk is reported. Hiding the content or withdrawing
            // the permission ends the talk without an error.
            if (sending() && uncovered()) m_lastError = std::make_exception_ptr(StateError(kRouteLost));
            detach();
        }
        if (next) bind(std::move(*next));
        if (had || m_port) notify();
    }
    if (m_listening && !m_room.listenAllowed()) listeningOff();
}

// Clearing the port and raising the generation first makes every check tied to the old binding
// fail. Listening is switched off too, so a new port starts without it until setListening is
// called again.
void PrivateTalkieLive::detach() {
    auto old = std::exchange(m_port, std::nullopt);
    ++m_portGeneration;
    const auto token = std::exchange(m_listenerToken, std::nullopt);
    m_remoteListener.reset();
    m_probed = false;
    m_listening = false;
    if (old && token) {
        // The withdraw signal relies on the old port's own check, since holds() is already false
        // for that binding.
        const auto current = old->current;
        send(*old, TalkieLiveSignal(TalkieLiveMethod::withdraw, *token),
             [current] { return current && current(); });
    }
    m_subscription.reset();
    // The burst has its own copy of the port in LivePortSink, so it does not depend on m_port,
    // which is empty by now.
    stop(true);
}

void PrivateTalkieLive::bind(transport::TalkieLivePort port) {
    m_port = std::move(port);
    // The handler remembers this generation, so a signal arriving through an earlier binding is
    // ignored. The subscription is made before the probe so that the reply finds a handler.
    const auto generation = ++m_portGeneration;
    if (m_port->signals.listen) {
        m_subscription = m_port->signals.listen(
            [this, generation](const TalkieLiveSignal& signal) {
                if (holds(generation) && available()) receive(signal);
            },
            {});
    }
    probe();
}

// Asks the other side for its listener token; a probe received here is answered by publishToken.
// It goes out once per binding, and detach clears the mark.
void PrivateTalkieLive::probe() {
    if (m_probed || !available()) return;
    m_probed = true;
    const auto generation = m_portGeneration;
    send(*m_port, TalkieLiveSignal(TalkieLiveMethod::probe),
         [this, generation] { return available() && holds(generation); });
}

// Nothing is published during a burst or its stop, because stop calls this again at its end. A
// token still unused is sent again unchanged, so repeated probes do not invalidate it.
void PrivateTalkieLive::publishToken() {
    if (!available() || !m_listening || !m_room.listenAllowed() || m_burst || m_stopping) return;
    if (!m_listenerToken) m_listenerToken = m_setup.newToken();
    const auto token = *m_listenerToken;
    const auto generation = m_portGeneration;
    // Comparing the token skips a queued listen signal whose token was used up or withdrawn while
    // it waited.
    send(*m_port, TalkieLiveSignal(TalkieLiveMethod::listen, token), [this, generation, token] {
        return available() && m_listening && holds(generation) && m_listenerToken == token;
    });
}

void PrivateTalkieLive::setListening(bool listening) {
    if (!available() || listening == m_listening) return;
    if (listening && !m_room.listenAllowed()) return;
    if (listening) {
        m_listening = true;
        publishToken();
        notify();
        return;
    }
    listeningOff();
}

// Ends hearing but leaves an own talk running. The token is taken away before the withdraw signal
// is queued, so a listen signal still waiting in the chain fails its check.
void PrivateTalkieLive::listeningOff() {
    m_listening = false;
    const auto token = std::exchange(m_listenerToken, std::nullopt);
    if (token && m_port) {
        const auto generation = m_portGeneration;
        send(*m_port, TalkieLiveSignal(TalkieLiveMethod::withdraw, *token),
             [this, generation] { return holds(generation) && portCurrent(); });
    }
    if (receiving()) stop(true);
    notify();
}

void PrivateTalkieLive::receive(const TalkieLiveSignal& signal) {
    switch (signal.method()) {
        case TalkieLiveMethod::probe:
            publishToken();
            return;
        case TalkieLiveMethod::listen:
            // The running burst's token is already used up, so a repeated listen with it is
            // ignored. If a press used token A, a late A is dropped, while a new B is stored for
            // the next press.
            if (!signal.listener() || (m_burst && m_burst->listener() == *signal.listener())) return;
            m_remoteListener = signal.listener();
            notify();
            return;
        case TalkieLiveMethod::withdraw:
            if (!signal.listener()) return;
            if (m_remoteListener == signal.listener()) {
                m_remoteListener.reset();
                notify();
            }
            // The listener itself has left, so the own talk stops without sending it an end.
            if (sending() && m_burst->listener() == *signal.listener()) stop(false);
            return;
        case TalkieLiveMethod::offer:
            acceptOffer(signal);
            return;
        case TalkieLiveMethod::answer:
        case TalkieLiveMethod::candidate:
        case TalkieLiveMethod::end: {
            if (!m_burst) return;
            const auto burst = m_burst;
            // The burst takes the signal at once, which keeps the order of arrival; only the wait
            // for the result runs as a task. The task's copy of the pointer keeps the burst alive
            // meanwhile.
            auto receiving = burst->receive(signal);
            m_tasks.start(
                [this, burst, receiving]() -> QCoro::Task<void> {
                    try {
                        co_await receiving.wait(m_tasks.token());
                    } catch (const OperationCancelled&) {
                        throw;
                    } catch (...) {
                        failed(*burst, std::current_exception());
                    }
                },
                "live talkie signal");
            return;
        }
    }
}

// An offer that fails a condition is dropped without a reply or an error.
void PrivateTalkieLive::acceptOffer(const TalkieLiveSignal& signal) {
    if (!available() || !m_listening || !m_room.listenAllowed() || !m_room.speakAllowed()) return;
    if (m_burst || m_stopping || !m_listenerToken || signal.listener() != m_listenerToken) return;
    if (!signal.burst() || !signal.description()) return;
    // The token is used up before the burst is made, so a second offer into it is refused.
    m_listenerToken.reset();
    createBurst(*signal.listener(), *signal.burst(), false);
    notify();
    const auto burst = m_burst;
    auto opening = burst->open(*signal.description());
    m_tasks.start(
        [this, burst, opening]() -> QCoro::Task<void> {
            try {
                co_await opening.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failed(*burst, std::current_exception());
            }
        },
        "live talkie answer");
}

// Needs a bound port; both callers make sure of it through available().
void PrivateTalkieLive::createBurst(std::string listener, std::string burst, bool sends) {
    TalkieLiveBurstSetup setup;
    setup.port = std::make_shared<LivePortSink>(*m_port);
    setup.listener = std::move(listener);
    setup.burst = std::move(burst);
    // Only a sending burst gets the microphone lease.
    if (sends) setup.microphone = m_setup.lease;
    setup.clock = m_setup.clock;
    setup.platform = m_setup.platform;
    setup.timers = m_setup.timers;
    m_burstGeneration = m_portGeneration;
    // The host base is private, so the conversion has to be made inside a member; make_shared
    // could not do it.
    TalkieLiveBurstHost& host = *this;
    m_burst = std::make_shared<TalkieLiveBurst>(std::move(setup), host);
}

// Refuses a burst that was replaced or made on an earlier binding. An own talk does not depend on
// listening, a heard one does.
bool PrivateTalkieLive::burstAllowed(const TalkieLiveBurst& burst) {
    if (&burst != m_burst.get() || !available() || !holds(m_burstGeneration)) return false;
    return burst.sends() || (m_listening && m_room.listenAllowed());
}

QCoro::Task<void> PrivateTalkieLive::prepareBurst(const TalkieLiveBurst&) { co_await m_room.stopClips(); }

void PrivateTalkieLive::burstConnected(TalkieLiveBurst& burst) {
    if (&burst == m_burst.get() && !m_closed) notify();
}

void PrivateTalkieLive::burstEnded(TalkieLiveBurst& burst, bool sendEnd) {
    if (&burst == m_burst.get()) stop(sendEnd);
}

void PrivateTalkieLive::burstFailed(TalkieLiveBurst& burst, std::exception_ptr error) {
    failed(burst, std::move(error));
}

void PrivateTalkieLive::failed(TalkieLiveBurst& burst, std::exception_ptr error) {
    if (&burst != m_burst.get()) return;
    qCDebug(lcTalkieLive) << "live talkie burst failed:" << describeException(error).c_str();
    // The error is recorded only if the burst still reports itself current; the burst is stopped
    // either way.
    if (burst.current()) m_lastError = std::move(error);
    stop(true);
}

// The first call decides whether an end is sent. A later call during the stop changes nothing, and
// finish then hands out the same pending result.
void PrivateTalkieLive::stop(bool sendEnd) {
    if (!m_burst || m_stopping) return;
    const auto burst = m_burst;
    auto closing = burst->close(sendEnd);
    SharedResult<void> done;
    // Set before the notification and the task, so that a listener calling finish() gets this
    // result, and a task that runs through at once can still clear it.
    m_stopping = done;
    notify();
    m_tasks.start(
        [this, burst, closing, done]() -> QCoro::Task<void> {
            try {
                co_await closing.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                m_lastError = std::current_exception();
            }
            // A burst whose release failed has still let go of its peer and
            // microphone: keeping it would hold the room busy for good.
            if (m_burst == burst) {
                m_burst.reset();
                m_locked = false;
            }
            // publishToken returns early while a burst or a stop is present, so both are cleared
            // before it is called.
            m_stopping.reset();
            if (!m_closed) {
                publishToken();
                notify();
            }
            // Completes last, when waiters find the mode free again. A failed close does not reach
            // them as an exception but stands in m_lastError.
            done.complete();
        },
        "live talkie stop");
}

SharedResult<bool> PrivateTalkieLive::start(bool locked) {
    if (!canSpeak()) return SharedResult<bool>::completed(false);
    // canSpeak has just ensured that a token is present. Taking it out means that one token serves
    // one press.
    const std::string listener = *std::exchange(m_remoteListener, std::nullopt);
    m_lastError = nullptr;
    m_locked = locked;
    createBurst(listener, m_setup.newToken(), true);
    notify();
    const auto burst = m_burst;
    auto opening = burst->open();
    return m_tasks.run(
        [this, burst, opening]() -> QCoro::Task<bool> {
            try {
                co_await opening.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failed(*burst, std::current_exception());
                co_return false;
            }
            // The press may have ended while the burst was opening, so true is given only for a
            // burst that is still the running one and current.
            co_return m_burst == burst && burst->current();
        },
        "live talkie press");
}

void PrivateTalkieLive::lock() {
    if (!sending() || m_locked) return;
    m_locked = true;
    notify();
}

// With no burst, or with a stop that has already run through, m_stopping is empty and a completed
// result is returned.
SharedResult<void> PrivateTalkieLive::finish() {
    stop(true);
    return m_stopping ? *m_stopping : SharedResult<void>::completed();
}

// A locked press outlives the button; it takes finish or cancel to end it.
SharedResult<void> PrivateTalkieLive::release() {
    if (m_locked) return SharedResult<void>::completed();
    return finish();
}

// Starts no new press: it ends the running burst and clears the error. The clearing comes after
// the wait because the stop may itself record an error.
SharedResult<void> PrivateTalkieLive::retry() {
    auto finishing = finish();
    return m_tasks.run(
        [this, finishing]() -> QCoro::Task<void> {
            try {
                co_await finishing.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
            }
            m_lastError = nullptr;
            if (!m_closed) notify();
        },
        "live talkie retry");
}

SharedResult<void> PrivateTalkieLive::close() {
    if (m_closing) return *m_closing;
    // Set before detach so that no new token is published and stop stays quiet at its end. The
    // withdraw signal can still go out, since its check does not ask for m_closed.
    m_closed = true;
    detach();
    auto finishing = finish();
    auto sends = m_sendChain.drained();
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. It can therefore go on after the object is gone.
    m_closing = SharedResult<void>::fromTask([](SharedResult<void> finishing, SharedResult<void> sends,
                                                std::weak_ptr<bool> alive) -> QCoro::Task<void> {
        try {
            co_await finishing;
        } catch (...) {
        }
        if (alive.expired()) co_return;
        co_await sends;
    }(finishing, sends, m_alive));
    return *m_closing;
}

}  // namespace ulvox

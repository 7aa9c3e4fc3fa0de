/*
 * Negotiates half-duplex turns with one contact over a BLE port and hands the contact's audio to
 * the host. A listening side publishes a one-turn token, and a speaker must address that token
 * together with a fresh burst id. The side with authority holds the floor and decides who speaks;
 * the other side sends a request and waits for grant or busy. Incoming signals enter at receive(),
 * which moves the pending request, the local turn and the remote turn. Outgoing control signals go
 * through control() and own audio through transmit(), both as tasks that close() ends. Turns are
 * checked again by identity and expiry after each wait, because the state may have changed
 * meanwhile.
 */
#include "ulvoxen_app/talkie/live/talkie_ble_conversation.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcTalkieBle, "ulvox.talkie.ble")

std::chrono::milliseconds untilExpiry(std::chrono::microseconds now, std::chrono::microseconds expires) {
    // Zero at the exact expiry agrees with turnCurrent(), which already treats now == expires as
    // over.
    if (expires <= now) return std::chrono::milliseconds::zero();
    // Rounded up so that the timer does not fire early: with 1500 us left it waits 2 ms, while 1
    // ms would fire with the turn still current.
    return std::chrono::ceil<std::chrono::milliseconds>(expires - now);
}

// These signals name only a listener token, since no burst exists yet or none is meant.
TalkieBleSignal tokenSignal(TalkieBleMethod method, const std::string& listener) {
    TalkieBleSignalFields fields;
    fields.listener = listener;
    return TalkieBleSignal(method, std::move(fields));
}

}  // namespace

// One granted or requested talk. The token and burst together identify it on both sides, while
// comparing the shared pointer tells whether it is still the same turn here. valid is evaluated at
// each check, so a turn can lapse well before it expires.
struct TalkieBleConversation::Turn {
    std::string listener;
    std::string burst;
    std::chrono::microseconds expires{0};
    Check valid;
};

// A press that waits for its answer. The completion is resolved once, through resolveRequest().
struct TalkieBleConversation::Request {
    std::shared_ptr<Turn> turn;
    SharedResult<TalkieBleStart> completion;
};

TalkieBleConversation::TalkieBleConversation(transport::TalkieBlePort port, std::string localId, std::string peerId,
                                             Clock clock, TimerFactory& timers, TalkieBleConversationHost& host,
                                             std::function<std::string()> newToken)
    : m_port(std::move(port)),
      m_localId(std::move(localId)),
      m_peerId(std::move(peerId)),
      m_clock(std::move(clock)),
      m_timers(timers),
      m_host(host),
      m_newToken(newToken ? std::move(newToken) : std::function<std::string()>([] { return ulvox::newToken(); })),
      m_turnTimer(timers.createSingleShot(std::chrono::milliseconds::zero())),
      m_requestTimer(timers.createSingleShot(kRequestTime)) {
    QObject::connect(m_turnTimer.get(), &Timer::fired, [this] { turnExpired(); });
    QObject::connect(m_requestTimer.get(), &Timer::fired, [this] { requestExpired(); });
    // Only the authority has a floor, and m_floor is tested throughout to choose between deciding
    // locally and asking the contact.
    if (m_port.authority) {
        m_floor.emplace([this](const std::string& speaker,
                               const std::string&) { return speaker == m_localId || speaker == m_peerId; },
                        [this] { return current(); }, m_clock);
    }
    // The handler captures a raw this, so the destructor and close() both drop m_incoming.
    if (m_port.signals.listen) {
        m_incoming = m_port.signals.listen([this](const TalkieBleSignal& signal) { receive(signal); }, [] {});
    }
    // receive() answers a probe with publishListener(), so a token announced before this side
    // existed is sent again.
    sendControl(TalkieBleSignal(TalkieBleMethod::probe));
}

// The flag is cleared first, so checks made by guarded() that are still held elsewhere answer
// false and do not touch this object.
TalkieBleConversation::~TalkieBleConversation() {
    *m_alive = false;
    m_incoming.reset();
}

bool TalkieBleConversation::current() const { return !m_closed && m_port.current && m_port.current(); }

bool TalkieBleConversation::remoteReady() const { return current() && m_remoteListener.has_value(); }

bool TalkieBleConversation::receiving() const { return turnCurrent(m_remoteTurn); }

bool TalkieBleConversation::sending() const { return turnCurrent(m_localTurn); }

std::optional<TalkieBleSpeaker> TalkieBleConversation::speaker() const {
    if (!turnCurrent(m_localTurn)) return std::nullopt;
    return TalkieBleSpeaker{m_localTurn->burst, m_localTurn->listener};
}

// The validity check runs besides the clock, so a released button or a lost port ends the turn
// without waiting for the timer.
bool TalkieBleConversation::turnCurrent(const std::shared_ptr<Turn>& turn) const {
    return turn && turn->valid() && m_clock() < turn->expires;
}

// Both ids must agree; a signal that lacks either one never matches.
bool TalkieBleConversation::matches(const Turn& turn, const TalkieBleSignal& signal) {
    return signal.listener() == turn.listener && signal.burst() == turn.burst;
}

TalkieBleSignal TalkieBleConversation::turnSignal(const Turn& turn, TalkieBleMethod method) {
    TalkieBleSignalFields fields;
    fields.listener = turn.listener;
    fields.burst = turn.burst;
    return TalkieBleSignal(method, std::move(fields));
}

std::shared_ptr<TalkieBleConversation::Turn> TalkieBleConversation::makeTurn(std::string listener, std::string burst,
                                                                             std::chrono::microseconds expires,
                                                                             Check valid) const {
    return std::make_shared<Turn>(Turn{std::move(listener), std::move(burst), expires, std::move(valid)});
}

// Wraps a check that captures this so it may outlive the conversation. The weak reference does not
// prolong any life, and the inner check runs only while the flag is still true.
TalkieBleConversation::Check TalkieBleConversation::guarded(Check check) const {
    return [alive = std::weak_ptr<bool>(m_alive), check = std::move(check)] {
        const auto held = alive.lock();
        return held && *held && check();
    };
}

// The wait is bound to the token of m_tasks, so closing the task owner also ends sends in
// progress. That is why closeTask() closes it last.
QCoro::Task<void> TalkieBleConversation::portSend(TalkieBleSignal signal, std::chrono::microseconds lifetime,
                                                  Check valid) {
    auto sending = m_port.send(std::move(signal), lifetime, std::move(valid));
    co_await withCancellation(m_tasks.token(), std::move(sending));
}

// Returns true only if the send ended without error and the signal is still wanted afterwards. Too
// many pending sends, a lapsed check and a failed send all give false; cancellation alone is
// passed on as an exception.
QCoro::Task<bool> TalkieBleConversation::control(TalkieBleSignal signal, Check wanted) {
    if (m_pendingSends >= kMaxPendingSends) co_return false;
    Check valid = guarded([this, wanted = std::move(wanted)] {
        return !m_closed && m_port.current && m_port.current() && (!wanted || wanted());
    });
    if (!valid()) co_return false;
    ++m_pendingSends;
    try {
        co_await portSend(std::move(signal), kControlLifetime, valid);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        --m_pendingSends;
        qCDebug(lcTalkieBle) << "control signal not sent:" << describeException(std::current_exception()).c_str();
        co_return false;
    }
    --m_pendingSends;
    // Checked again because the press or turn may have ended during the send; callers grant a turn
    // on this result.
    co_return valid();
}

// Fire and forget: the result is dropped, so it suits signals whose loss a timeout or a later
// signal covers.
void TalkieBleConversation::sendControl(TalkieBleSignal signal, Check wanted) {
    m_tasks.start(
        [this, signal = std::move(signal), wanted = std::move(wanted)]() mutable -> QCoro::Task<void> {
            co_await control(std::move(signal), std::move(wanted));
        },
        "talkie control signal");
}

void TalkieBleConversation::changed() { m_host.conversationChanged(); }

// Offers this side as a listener. Does nothing while the contact's turn exists or playback is not
// idle; endRemote() and originalPlaybackDrained() call it again at those points. An unspent token
// is reused, so repeated probes get the same one.
void TalkieBleConversation::publishListener() {
    if (!m_listening || !m_host.mayListen() || !m_host.playbackIdle() || m_publishing || m_remoteTurn) return;
    if (!m_listenerToken) m_listenerToken = m_newToken();
    const auto token = *m_listenerToken;
    // Set before the task starts, so a second call cannot send the token twice at once.
    m_publishing = true;
    m_tasks.start(
        [this, token]() -> QCoro::Task<void> {
            Check wanted = [this, token] {
                return m_listenerToken == token && m_listening && m_host.mayListen() && m_host.playbackIdle();
            };
            auto signal = tokenSignal(TalkieBleMethod::listen, token);
            co_await control(std::move(signal), std::move(wanted));
            m_publishing = false;
            // Catches a token replaced during the send. If listening goes off and on while token A
            // is being sent, the second publishListener() returns at m_publishing; here the token
            // no longer equals A, so a new one is made and published.
            if (current() && m_listening && !m_remoteTurn && m_listenerToken != token) publishListener();
        },
        "talkie listener token");
}

void TalkieBleConversation::setListening(bool listening) {
    if (!current()) return;
    const bool wanted = listening && m_host.mayListen();
    if (wanted == m_listening) return;
    // Set before endRemote() below, whose publishListener() call must already see that listening
    // is off.
    m_listening = wanted;
    if (wanted) {
        publishListener();
    } else {
        auto withdrawn = std::exchange(m_listenerToken, std::nullopt);
        // acceptRemote() has already spent the token during a contact's turn, so the turn's own
        // copy is withdrawn instead. The contact then recognises the token it is speaking into and
        // gives up its press.
        if (!withdrawn && m_remoteTurn) withdrawn = m_remoteTurn->listener;
        if (withdrawn) sendControl(tokenSignal(TalkieBleMethod::withdraw, *withdrawn));
        // Without this, late audio of a finished burst could still reach the host after listening
        // went off.
        m_finishedTurn.reset();
        endRemote(true);
    }
    changed();
}

// Asks for an own turn. The result may be complete on return: withdrawn if the press is already
// over, busy if a turn or another request exists, unavailable if the contact has published no
// token.
SharedResult<TalkieBleStart> TalkieBleConversation::request(Check stillPressed) {
    if (!current() || !stillPressed || !stillPressed())
        return SharedResult<TalkieBleStart>::completed(TalkieBleStart::withdrawn);
    if (turnCurrent(m_remoteTurn) || turnCurrent(m_localTurn) || m_pendingRequest) {
        return SharedResult<TalkieBleStart>::completed(TalkieBleStart::busy);
    }
    if (!m_remoteListener) return SharedResult<TalkieBleStart>::completed(TalkieBleStart::unavailable);

    // The turn time counts from the press, not from the grant: a grant that comes 300 ms later
    // leaves kTurnTime minus 300 ms to speak.
    auto turn = makeTurn(*m_remoteListener, m_newToken(), m_clock() + kTurnTime,
                         [this, stillPressed] { return current() && stillPressed(); });
    auto request = std::make_shared<Request>(Request{turn, {}});
    m_pendingRequest = request;
    m_requestTimer->start(kRequestTime);
    changed();

    // A weak reference keeps the queued signal from holding the request alive, and the comparison
    // makes the signal lapse as soon as the request is resolved or replaced.
    std::weak_ptr<Request> weak = request;
    Check wanted = [this, weak] {
        const auto held = weak.lock();
        return held && m_pendingRequest == held && turnCurrent(held->turn);
    };
    // Without the floor the outcome arrives later, through a signal in receive() or through
    // requestExpired().
    if (!m_floor) {
        sendControl(turnSignal(*turn, TalkieBleMethod::request), std::move(wanted));
        return request->completion;
    }
    // The authority reserves its own floor first, then counts the turn as granted only once the
    // contact has been sent the grant.
    if (!m_floor->request(m_localId, turn->burst)) {
        resolveRequest(TalkieBleStart::busy);
        return request->completion;
    }
    m_tasks.start(
        [this, request, wanted = std::move(wanted)]() mutable -> QCoro::Task<void> {
            auto signal = turnSignal(*request->turn, TalkieBleMethod::grant);
            const bool sent = co_await control(std::move(signal), std::move(wanted));
            // An expiry, a cancel or a withdrawn token may have resolved the request during the
            // send; that path has done its own cleanup.
            if (m_pendingRequest != request) co_return;
            if (sent && turnCurrent(request->turn)) {
                grantLocal(request);
                co_return;
            }
            resolveRequest(TalkieBleStart::unavailable);
            // Frees the reserved floor and tells the contact to drop the turn, in case the grant
            // reached it after all.
            co_await cancelTurn(request->turn);
        },
        "talkie own grant");
    return request->completion;
}

// The first outcome wins, and later calls do nothing, so callers need not check for a pending
// request.
void TalkieBleConversation::resolveRequest(TalkieBleStart outcome) {
    if (!m_pendingRequest) return;
    // Cleared before completing, so code that reacts to the result already sees no pending
    // request.
    const auto request = std::exchange(m_pendingRequest, nullptr);
    m_requestTimer->stop();
    request->completion.complete(outcome);
    changed();
}

void TalkieBleConversation::requestExpired() {
    if (!m_pendingRequest) return;
    // Kept before resolveRequest() clears the request, because the cancel signal still needs its
    // token and burst.
    const auto turn = m_pendingRequest->turn;
    resolveRequest(TalkieBleStart::unavailable);
    m_tasks.start([this, turn]() -> QCoro::Task<void> { co_await cancelTurn(turn); }, "talkie unanswered request");
}

void TalkieBleConversation::grantLocal(const std::shared_ptr<Request>& request) {
    // Copied first, because request may refer to m_pendingRequest itself, which resolveRequest()
    // empties.
    const auto turn = request->turn;
    // The button may have been released before the grant arrived; the contact must then be told
    // that nobody will speak.
    if (!turnCurrent(turn)) {
        resolveRequest(TalkieBleStart::withdrawn);
        m_tasks.start([this, turn]() -> QCoro::Task<void> { co_await cancelTurn(turn); }, "talkie stale grant");
        return;
    }
    // Set before the request resolves, so a caller that goes on to transmit() finds its turn in
    // place.
    m_localTurn = turn;
    // Each token serves one turn: the next one needs a fresh listen.
    if (m_remoteListener == turn->listener) m_remoteListener.reset();
    restartTurnTimer(turn->expires);
    resolveRequest(TalkieBleStart::granted);
}

// Releases the floor before sending, so a failed signal does not keep it occupied. The empty check
// is needed because the turn is already gone by now.
QCoro::Task<void> TalkieBleConversation::cancelTurn(std::shared_ptr<Turn> turn) {
    if (m_floor) m_floor->release(m_localId, turn->burst);
    auto signal = turnSignal(*turn, TalkieBleMethod::cancel);
    co_await control(std::move(signal), {});
}

// Ends the press at once, whether waiting or speaking; only the signal to the contact is
// asynchronous. Withdrawal, expiry and a contact's cancel use this path too.
SharedResult<void> TalkieBleConversation::cancelPress() {
    // Chosen before the resets below clear both sources.
    const auto chosen = m_pendingRequest ? m_pendingRequest->turn : m_localTurn;
    if (m_localTurn) m_turnTimer->stop();
    m_localTurn.reset();
    resolveRequest(TalkieBleStart::withdrawn);
    // A closed task owner takes no more work, so only the local state changes.
    if (m_tasks.isClosed()) {
        changed();
        return SharedResult<void>::completed();
    }
    return m_tasks.run(
        [this, chosen]() -> QCoro::Task<void> {
            if (chosen) co_await cancelTurn(chosen);
            changed();
        },
        "talkie press given up");
}

void TalkieBleConversation::restartTurnTimer(std::chrono::microseconds expires) {
    m_turnTimer->stop();
    m_turnTimer->start(untilExpiry(m_clock(), expires));
}

// One timer serves both directions. An own turn is given up as if the press had been cancelled,
// and a contact's turn is ended with a cancel to the host.
void TalkieBleConversation::turnExpired() {
    if (m_localTurn) {
        cancelPress();
    } else if (m_remoteTurn) {
        endRemote(true);
    }
}

void TalkieBleConversation::acceptRemote(const TalkieBleSignal& signal,
                                         std::optional<std::chrono::microseconds> expires) {
    // The contact's turn spends the own token.
    m_listenerToken.reset();
    // The authority passes the floor's own end time; the other side has none in the signal and
    // counts kTurnTime from now.
    auto turn = makeTurn(*signal.listener(), *signal.burst(), expires.value_or(m_clock() + kTurnTime),
                         [this] { return current() && m_listening && m_host.mayListen(); });
    m_remoteTurn = turn;
    restartTurnTimer(turn->expires);
    // A press still waiting here loses to the contact.
    resolveRequest(TalkieBleStart::busy);
    // The host hears of a new burst through a grant in either role, so a request is turned into
    // one for it.
    if (signal.method() == TalkieBleMethod::grant) {
        m_host.conversationAudio(signal);
    } else {
        m_host.conversationAudio(turnSignal(*turn, TalkieBleMethod::grant));
    }
    changed();
}

// The token must be the one currently offered, so a signal addressed to an earlier, spent token
// cannot open a turn. Idle playback is required so that a new burst does not start over one still
// being heard.
bool TalkieBleConversation::canReceive(const TalkieBleSignal& signal) const {
    return !turnCurrent(m_remoteTurn) && !sending() && m_listening && m_host.mayListen() && m_host.playbackIdle() &&
           m_listenerToken && signal.listener() == m_listenerToken;
}

// Runs only on the authority, as it uses m_floor unchecked; receive() makes sure of that. A
// request for a token not on offer is ignored without an answer.
void TalkieBleConversation::requestRemote(const TalkieBleSignal& signal) {
    if (!m_listening || !m_host.mayListen() || !m_listenerToken || signal.listener() != m_listenerToken) return;
    const auto grant = m_floor->request(m_peerId, *signal.burst());
    // The floor can be free while this side still cannot listen, for example with playback not
    // idle; the floor is then given back below and the contact gets busy.
    if (grant && canReceive(signal)) {
        acceptRemote(signal, grant->until);
        // Held weakly, since the turn may end before the task runs; no grant is then sent.
        std::weak_ptr<Turn> weak = m_remoteTurn;
        m_tasks.start(
            [this, weak]() -> QCoro::Task<void> {
                const auto turn = weak.lock();
                if (!turn) co_return;
                Check wanted = [this, weak] {
                    const auto held = weak.lock();
                    return held && m_remoteTurn == held && turnCurrent(held);
                };
                auto signal = turnSignal(*turn, TalkieBleMethod::grant);
                const bool sent = co_await control(std::move(signal), std::move(wanted));
                // A contact that never got the grant will not speak. The comparison keeps a newer
                // turn from being ended in its place.
                if (!sent && m_remoteTurn == turn) endRemote(true);
            },
            "talkie contact's grant");
        return;
    }
    // A repeated request for the turn being heard.
    if (m_remoteTurn && matches(*m_remoteTurn, signal) && turnCurrent(m_remoteTurn)) return;
    if (grant) m_floor->release(m_peerId, *signal.burst());
    // The temporary turn only carries the ids for turnSignal(). Its validity check is empty and
    // must not be called.
    sendControl(turnSignal(Turn{*signal.listener(), *signal.burst(), {}, {}}, TalkieBleMethod::busy));
}

// Ends the contact's turn and offers a new token. With cancelled set the host gets a cancel for
// the burst; after a finish it has already received the closing signal.
void TalkieBleConversation::endRemote(bool cancelled) {
    if (!m_remoteTurn) return;
    m_turnTimer->stop();
    // Cleared before the calls below, because publishListener() refuses to run while a remote turn
    // exists.
    const auto turn = std::exchange(m_remoteTurn, nullptr);
    if (m_floor) m_floor->release(m_peerId, turn->burst);
    if (cancelled) m_host.conversationAudio(turnSignal(*turn, TalkieBleMethod::cancel));
    if (current()) publishListener();
    changed();
}

// Completes what endRemote() could not do while the burst was still playing. A token already on
// offer needs no repeat.
void TalkieBleConversation::originalPlaybackDrained() {
    if (!m_listenerToken && current()) publishListener();
}

void TalkieBleConversation::receive(const TalkieBleSignal& signal) {
    if (!current()) return;
    switch (signal.method()) {
        case TalkieBleMethod::probe: publishListener(); return;
        case TalkieBleMethod::listen:
            // A repeated token, such as the answer to another probe, does not notify the host
            // again.
            if (signal.listener() != m_remoteListener) {
                m_remoteListener = signal.listener();
                changed();
            }
            return;
        case TalkieBleMethod::withdraw: {
            const auto& token = *signal.listener();
            if (m_remoteListener == token) m_remoteListener.reset();
            // Only a press aimed at the withdrawn token is given up; one aimed at another token
            // goes on.
            const bool spokenInto = m_localTurn ? m_localTurn->listener == token
                                                : (m_pendingRequest && m_pendingRequest->turn->listener == token);
            if (spokenInto) cancelPress();
            changed();
            return;
        }
        case TalkieBleMethod::request:
            if (m_floor) requestRemote(signal);
            return;
        case TalkieBleMethod::grant:
            // The authority alone decides turns, so it does not accept grants.
            if (m_floor) return;
            // A grant that matches the waiting press answers it. Any other grant announces the
            // authority's own talk and opens a remote turn if it names the current token.
            if (m_pendingRequest && matches(*m_pendingRequest->turn, signal)) {
                grantLocal(m_pendingRequest);
            } else if (canReceive(signal)) {
                acceptRemote(signal, std::nullopt);
            }
            return;
        case TalkieBleMethod::audio:
            // Audio may arrive after its finish, so the last finished turn still accepts packets
            // until its original expiry.
            if (m_remoteTurn && matches(*m_remoteTurn, signal) && turnCurrent(m_remoteTurn) && m_host.mayListen()) {
                m_host.conversationAudio(signal);
            } else if (m_finishedTurn && matches(*m_finishedTurn, signal) && turnCurrent(m_finishedTurn) &&
                       m_host.mayListen()) {
                m_host.conversationAudio(signal);
            }
            return;
        case TalkieBleMethod::finish:
            if (m_remoteTurn && matches(*m_remoteTurn, signal) && turnCurrent(m_remoteTurn) && m_host.mayListen()) {
                const auto turn = m_remoteTurn;
                m_host.conversationAudio(signal);
                // The host may have ended the turn during the call, for example by switching
                // listening off; it must not then be kept as finished.
                if (m_remoteTurn == turn) {
                    m_finishedTurn = turn;
                    endRemote(false);
                }
            }
            return;
        // Either side may cancel, so the burst is looked up as waiting press, own turn and
        // contact's turn in that order. The last case frees a floor reservation for which no turn
        // is open here.
        case TalkieBleMethod::cancel:
            if (m_pendingRequest && matches(*m_pendingRequest->turn, signal)) {
                resolveRequest(TalkieBleStart::withdrawn);
            } else if (m_localTurn && matches(*m_localTurn, signal)) {
                cancelPress();
            } else if (m_remoteTurn && matches(*m_remoteTurn, signal)) {
                endRemote(true);
            } else if (m_floor && m_listenerToken && signal.listener() == m_listenerToken) {
                m_floor->release(m_peerId, *signal.burst());
            }
            return;
        case TalkieBleMethod::busy:
            if (!m_floor && m_pendingRequest && matches(*m_pendingRequest->turn, signal)) {
                resolveRequest(TalkieBleStart::busy);
            }
            return;
        case TalkieBleMethod::release: return;
    }
}

// Sends one audio or finish signal of the own turn. One send runs at a time, and a call that
// overlaps it or does not match the turn gets false at once without sending.
SharedResult<bool> TalkieBleConversation::transmit(TalkieBleSignal signal, std::chrono::microseconds lifetime) {
    const auto method = signal.method();
    if ((method != TalkieBleMethod::audio && method != TalkieBleMethod::finish) || !m_localTurn ||
        !matches(*m_localTurn, signal) || !turnCurrent(m_localTurn) || m_transmitting || m_tasks.isClosed()) {
        return SharedResult<bool>::completed(false);
    }
    const auto turn = m_localTurn;
    m_transmitting = true;
    // Audio counts towards the limit that control() checks, so a packet in flight takes one of the
    // kMaxPendingSends places.
    ++m_pendingSends;
    return m_tasks.run(
        [this, turn, signal = std::move(signal), lifetime]() mutable -> QCoro::Task<bool> {
            // Read before the signal is moved into portSend().
            const bool finishing = signal.method() == TalkieBleMethod::finish;
            Check still = [this, turn] { return m_localTurn == turn && turnCurrent(turn); };
            std::exception_ptr failure;
            try {
                co_await portSend(std::move(signal), lifetime, guarded(still));
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            m_transmitting = false;
            --m_pendingSends;
            // Taken before a finish clears the turn; otherwise a successful finish would always
            // report false.
            const bool running = still();
            // A finish ends the turn and frees the floor even if its send failed. The failure is
            // rethrown only after this, so the caller finds consistent state.
            if (finishing && m_localTurn == turn) {
                m_turnTimer->stop();
                m_localTurn.reset();
                if (m_floor) m_floor->release(m_localId, turn->burst);
                changed();
            }
            if (failure) std::rethrow_exception(failure);
            co_return running;
        },
        "talkie audio signal");
}

// Single-flight: later calls share the first result. The farewell signals are built first, because
// the tokens and turns they name are cleared next.
SharedResult<void> TalkieBleConversation::close() {
    if (m_closing) return *m_closing;
    std::vector<TalkieBleSignal> finals;
    auto withdrawn = m_listenerToken;
    if (!withdrawn && m_remoteTurn) withdrawn = m_remoteTurn->listener;
    if (withdrawn) finals.push_back(tokenSignal(TalkieBleMethod::withdraw, *withdrawn));
    const auto given = m_localTurn ? m_localTurn : (m_pendingRequest ? m_pendingRequest->turn : nullptr);
    if (given) finals.push_back(turnSignal(*given, TalkieBleMethod::cancel));

    // Set before the cleanup, so endRemote() does not publish a new token and no further control
    // signals go out.
    m_closed = true;
    m_turnTimer->stop();
    m_requestTimer->stop();
    m_finishedTurn.reset();
    m_localTurn.reset();
    m_listenerToken.reset();
    m_remoteListener.reset();
    resolveRequest(TalkieBleStart::withdrawn);
    endRemote(true);
    if (m_floor) m_floor->retire();
    m_incoming.reset();
    m_closing = SharedResult<void>::fromTask(closeTask(std::move(finals)));
    return *m_closing;
}

// The farewells bypass control(), which refuses once m_closed is set, and check only the port. A
// failed one is logged and the next is still tried.
QCoro::Task<void> TalkieBleConversation::closeTask(std::vector<TalkieBleSignal> finals) {
    Check portCurrent = guarded([this] { return m_port.current && m_port.current(); });
    for (auto& signal : finals) {
        try {
            co_await portSend(std::move(signal), kControlLifetime, portCurrent);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            qCDebug(lcTalkieBle) << "closing signal not sent:" << describeException(std::current_exception()).c_str();
        }
    }
    // Last, because portSend() uses this owner's cancellation token and closing it earlier would
    // cut off the farewells.
    co_await m_tasks.close();
}

}  // namespace ulvox

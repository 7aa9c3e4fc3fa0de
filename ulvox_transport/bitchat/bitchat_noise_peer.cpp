/*
 * Keeps the Noise sessions with one remote peer: it starts and answers handshakes, settles which
 * side wins when both start, and renews sessions by age or message count. An attempt begins as
 * m_pending, becomes m_established when its handshake completes, and is set aside as m_previous
 * while an incoming handshake tries to replace it. The handshake operations go through run(),
 * which refuses nested calls and checks the peer before and after. Callbacks may retire the peer
 * or an attempt midway, so ownership is asked again around the steps, and a failed check() closes
 * the peer for good.
 */
#include "ulvox_transport/bitchat/bitchat_noise_peer.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kPeerRetired = "Original Bitchat Noise peer retired";
constexpr const char* kPeerInputRetired = "Original Bitchat handshake input retired";

const char* refusalName(BitchatNoisePeer::OwnershipRefusal refusal) {
    switch (refusal) {
        case BitchatNoisePeer::OwnershipRefusal::retiredBeforeClock: return "retiredBeforeClock";
        case BitchatNoisePeer::OwnershipRefusal::unownedAttempt: return "unownedAttempt";
        case BitchatNoisePeer::OwnershipRefusal::retiredAfterClock: return "retiredAfterClock";
        case BitchatNoisePeer::OwnershipRefusal::peerRetired: return "peerRetired";
        case BitchatNoisePeer::OwnershipRefusal::deadline: return "deadline";
        case BitchatNoisePeer::OwnershipRefusal::sessionAge: return "sessionAge";
        case BitchatNoisePeer::OwnershipRefusal::ownershipCheck: return "ownershipCheck";
    }
    return "ownershipCheck";
}

// A missing, empty or throwing test counts as a no, so no handshake goes ahead on an input that
// could not be confirmed.
bool askInput(const BitchatNoisePeer::InputTest* test) {
    if (test == nullptr || !*test) return false;
    try {
        return (*test)();
    } catch (...) {
        return false;
    }
}

}  // namespace

std::shared_ptr<BitchatNoisePeer> BitchatNoisePeer::create(std::shared_ptr<BitchatNoiseBudget> budget,
                                                           ProtocolClockFunction clock, std::function<bool()> currency,
                                                           std::shared_ptr<BitchatNoiseKeySource> generation,
                                                           ByteView remotePeerId, OwnedSessionFactory factory) {
    if (remotePeerId.size() != 8) throw FormatError("Invalid foreign Noise peer ID");
    if (!budget || !generation || !clock) throw ArgumentError("Bitchat Noise peer needs its budget, clock and persona");
    const std::optional<Bytes> local = generation->personaPeerId();
    if (!local || local->size() != 8) throw StateError("Original persona unavailable");
    const Bytes remote(remotePeerId.begin(), remotePeerId.end());
    // Equal ids would also make lower() false on both sides, leaving the tie-break without a
    // winner.
    if (*local == remote) throw ArgumentError("A foreign peer cannot be this original persona");
    if (!factory) {
        factory = [generation](bool initiator, BitchatOwnedSession::Currency owns) {
            return BitchatOwnedSession::create(std::move(owns), generation, initiator);
        };
    }
    return std::shared_ptr<BitchatNoisePeer>(new BitchatNoisePeer(std::move(budget), std::move(clock),
                                                                  std::move(currency), std::move(generation), remote,
                                                                  *local, std::move(factory)));
}

BitchatNoisePeer::BitchatNoisePeer(std::shared_ptr<BitchatNoiseBudget> budget, ProtocolClockFunction clock,
                                   std::function<bool()> currency, std::shared_ptr<BitchatNoiseKeySource> generation,
                                   Bytes remoteId, Bytes localId, OwnedSessionFactory factory)
    : m_budget(std::move(budget)),
      m_clock(std::move(clock)),
      m_currency(std::move(currency)),
      m_generation(std::move(generation)),
      m_remoteId(std::move(remoteId)),
      m_localId(std::move(localId)),
      m_factory(std::move(factory)) {}

BitchatNoisePeer::~BitchatNoisePeer() {
    try {
        // The weak pointers to this peer have already expired here, so the ownership checks given
        // to the attempts answer no during this close.
        close(true);
    } catch (...) {
        // The attempts' own destructors release what a failed close left.
    }
}

// Compares the ids byte by byte. The two sides get opposite answers, so both settle a tie the same
// way without exchanging a message: local 01... against remote 02... is lower here and not lower
// there.
bool BitchatNoisePeer::lower() const {
    return std::lexicographical_compare(m_localId.begin(), m_localId.end(), m_remoteId.begin(), m_remoteId.end());
}

// Runs one operation between two calls of check(). The second one keeps a result from being handed
// out by a peer that was retired while the body ran.
template <typename Body>
auto BitchatNoisePeer::run(Body&& body) -> decltype(body()) {
    if (m_retired) throw StateError("Original Noise peer retired");
    // Every step only computes, so an operation never waits for another:
    // a call from inside the peer's own callbacks is refused.
    if (m_turn) throw StateError("Original Noise peer busy");
    m_turn = true;
    // Releases the turn by destructor, so also when the body or a check throws; otherwise the peer
    // would stay busy for good.
    struct Turn {
        bool& turn;
        ~Turn() { turn = false; }
    } release{m_turn};
    check();
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        check();
    } else {
        auto result = body();
        check();
        return result;
    }
}

void BitchatNoisePeer::check() {
    bool passes = false;
    if (!m_retired) {
        try {
            // m_retired is read again at the end because the calls before it may have closed this
            // peer themselves.
            passes = m_currency && m_currency() && m_generation->live() && !m_budget->closed() && !m_retired;
        } catch (...) {
            passes = false;
        }
    }
    if (!passes) {
        try {
            close();
        } catch (...) {
            // Kept for a close with retry.
        }
        throw StateError(kPeerRetired);
    }
}

// More than a question: when the check fails, the peer is closed.
bool BitchatNoisePeer::current() {
    try {
        check();
        return true;
    } catch (...) {
        return false;
    }
}

// Reads the clock with a check on either side, as the clock is a callback too. A clock that throws
// or runs backwards closes the peer, because deadlines and ages could no longer be judged; an
// equal reading is accepted.
ProtocolTime BitchatNoisePeer::now() {
    check();
    std::optional<ProtocolTime> reading;
    try {
        reading = m_clock();
    } catch (...) {
        reading.reset();
    }
    if (reading) check();
    if (!reading || (m_lastReading && *reading < *m_lastReading)) {
        try {
            close();
        } catch (...) {
            // Kept for a close with retry.
        }
        throw StateError("Original Bitchat Noise clock unavailable");
    }
    m_lastReading = reading;
    return *reading;
}

// Answers whether the attempt may still act, without throwing, and leaves the reason for a no in
// m_lastRefusal. The reading of the clock can close the peer, so the retired marks are looked at
// again after it.
bool BitchatNoisePeer::owns(const AttemptPtr& attempt) {
    try {
        if (!attempt || attempt->retired) {
            m_lastRefusal = OwnershipRefusal::retiredBeforeClock;
            return false;
        }
        if (std::find(m_attempts.begin(), m_attempts.end(), attempt) == m_attempts.end()) {
            m_lastRefusal = OwnershipRefusal::unownedAttempt;
            return false;
        }
        const ProtocolTime at = now();
        if (attempt->retired) {
            m_lastRefusal = OwnershipRefusal::retiredAfterClock;
            return false;
        }
        if (m_retired) {
            m_lastRefusal = OwnershipRefusal::peerRetired;
            return false;
        }
        // The deadline itself is already too late: with a deadline of 10 s, a reading of 10 s is
        // refused. The age limit below is inclusive instead, so an age of exactly kOwnershipAge
        // still passes.
        if (attempt->deadline && !(at < *attempt->deadline)) {
            m_lastRefusal = OwnershipRefusal::deadline;
            return false;
        }
        if (attempt->preparedAt && at - *attempt->preparedAt > kOwnershipAge) {
            m_lastRefusal = OwnershipRefusal::sessionAge;
            return false;
        }
        return true;
    } catch (...) {
        m_lastRefusal = OwnershipRefusal::ownershipCheck;
        return false;
    }
}

// Asks the caller's test between two ownership checks, since the test may itself retire the
// attempt. m_inputRefusal keeps the stage that failed: "before.deadline" if the attempt had
// expired already, "physical" if the test said no, "after.deadline" if time ran out during the
// test.
bool BitchatNoisePeer::input(const AttemptPtr& attempt, const InputTest& test) {
    m_inputRefusal.reset();
    if (!owns(attempt)) {
        // Each path on which owns() answers false sets m_lastRefusal, so there is a value to read
        // here.
        m_inputRefusal = std::string("before.") + refusalName(*m_lastRefusal);
        return false;
    }
    bool physical = false;
    try {
        physical = test && test();
    } catch (...) {
        m_inputRefusal = "physicalError";
        return false;
    }
    if (!physical) {
        m_inputRefusal = "physical";
        return false;
    }
    if (!owns(attempt)) {
        m_inputRefusal = std::string("after.") + refusalName(*m_lastRefusal);
        return false;
    }
    return true;
}

void BitchatNoisePeer::requireInput(const AttemptPtr& attempt, const InputTest& test) {
    if (!input(attempt, test)) throw StateError(kPeerInputRetired);
}

BitchatNoisePeer::AttemptPtr BitchatNoisePeer::createAttempt(bool initiator, std::optional<ProtocolTime> deadline,
                                                             bool recovery) {
    auto attempt = std::make_shared<Attempt>();
    attempt->initiator = initiator;
    attempt->deadline = deadline;
    attempt->recovery = recovery;
    // Both pointers are weak because the attempt holds its owner: a strong pointer kept in there
    // would form a cycle. Once the peer or the attempt is gone, the check answers no.
    const std::weak_ptr<BitchatNoisePeer> peer = weak_from_this();
    const std::weak_ptr<Attempt> weakAttempt = attempt;
    attempt->owner = m_factory(initiator, [peer, weakAttempt] {
        const auto self = peer.lock();
        const auto owned = weakAttempt.lock();
        return self && owned && self->owns(owned);
    });
    if (!attempt->owner) throw StateError(kPeerRetired);
    // Registered only after the factory has succeeded, so a failure there leaves no half-made
    // attempt. Until this line owns() refuses the attempt as unowned.
    m_attempts.push_back(attempt);
    m_pending = attempt;
    return attempt;
}

void BitchatNoisePeer::prepare(const AttemptPtr& attempt, const InputTest& test) {
    requireInput(attempt, test);
    attempt->session = attempt->owner->prepare();
    // The ages in owns() and needsRekey() count from here, not from the end of the handshake.
    attempt->preparedAt = now();
    requireInput(attempt, test);
}

void BitchatNoisePeer::write(const AttemptPtr& attempt, ByteView message, const Writer& writer, const InputTest& test) {
    requireInput(attempt, test);
    if (!writer) throw StateError(kPeerInputRetired);
    // The writer gets a check to ask before it sends. The check refers to test by reference, so it
    // must not be kept beyond this call.
    writer(message, [this, attempt, &test] { return input(attempt, test); });
    requireInput(attempt, test);
}

void BitchatNoisePeer::closeAttempt(const AttemptPtr& attempt) {
    if (!attempt) return;
    // Set before the owner closes, so that owns() already answers no to anything called from
    // there.
    attempt->retired = true;
    std::exception_ptr error;
    try {
        attempt->owner->close();
    } catch (...) {
        error = std::current_exception();
    }
    if (attempt->channel) attempt->channel->close();
    // An attempt that fails to close ends the whole peer: close() goes over the registered
    // attempts, this one included, before the error is passed on.
    if (error) {
        try {
            close();
        } catch (...) {
            // The attempt's own error is the one to report.
        }
        std::rethrow_exception(error);
    }
    m_attempts.erase(std::remove(m_attempts.begin(), m_attempts.end(), attempt), m_attempts.end());
}

// Age or message count alone is enough. The count is read only from a complete session; during a
// handshake just the age applies.
bool BitchatNoisePeer::needsRekey(const AttemptPtr& attempt, ProtocolTime at) const {
    if (attempt->preparedAt && at - *attempt->preparedAt > kRenewalAge) return true;
    if (attempt->session && attempt->session->complete()) {
        const BitchatNoiseCipher* send = attempt->session->sendCipher();
        return send != nullptr && send->counter() >= kRenewalMessages;
    }
    return false;
}

bool BitchatNoisePeer::channelCurrent(const AttemptPtr& attempt) const {
    return attempt && attempt->channel && attempt->channel->current();
}

// The token stands for the wish for a new handshake and stays the same through repeated requests,
// so a caller can tell by identity whether its request still stands. Clearing the mark lets
// maintain() extend a pending attempt once more.
void BitchatNoisePeer::requestRecovery(ProtocolTime at, std::chrono::microseconds delay) {
    if (!m_recoveryToken) m_recoveryToken = std::make_shared<int>(0);
    m_recoveryNotBefore = at + delay;
    m_recoveryMarked.reset();
}

void BitchatNoisePeer::clearRecovery() {
    m_recoveryToken.reset();
    m_recoveryNotBefore.reset();
    m_recoveryMarked.reset();
}

// Brings back the session that was set aside when its replacement fails or runs out of time. It
// returns only if it is still usable, and then with a grace period in which handshake() ignores
// new openings; otherwise it is closed.
void BitchatNoisePeer::restore(bool withRecovery) {
    AttemptPtr previous = std::move(m_previous);
    m_previous.reset();
    m_takeoverDeadline.reset();
    if (previous) {
        if (owns(previous) && channelCurrent(previous)) {
            m_established = previous;
            m_graceEnd = now() + kGrace;
        } else {
            closeAttempt(previous);
        }
    }
    if (withRecovery) requestRecovery(now(), std::chrono::microseconds{0});
}

// Cleans up after a failed handshake step. It throws nothing itself, because its callers go on to
// rethrow the error that brought them here.
void BitchatNoisePeer::failed(const AttemptPtr& attempt, bool identityMismatch) {
    try {
        const bool wasPending = m_pending == attempt;
        if (wasPending) m_pending.reset();
        closeAttempt(attempt);
        // The session set aside belongs to the pending attempt, so the failure of any other
        // attempt must not bring it back.
        if (!wasPending) return;
        restore(false);
        // An identity mismatch asks for no new handshake; it only puts off a recovery that is
        // already wanted. Other failures ask for a retry if the attempt was a recovery or one is
        // wanted.
        if (!identityMismatch) {
            if (attempt->recovery || m_recoveryToken) requestRecovery(now(), kRetryAfterFailure);
        } else if (m_recoveryToken) {
            m_recoveryNotBefore = now() + kRetryAfterFailure;
            m_recoveryMarked.reset();
        }
    } catch (...) {
        try {
            close();
        } catch (...) {
            // Kept for a close with retry.
        }
    }
}

void BitchatNoisePeer::initiate(const InputTest& test, const Writer& writer) {
    run([&] {
        // A wanted recovery is left to maintain(), which keeps to its waiting time; starting here
        // would bypass that.
        if (m_pending || m_recoveryToken) return;
        if (m_established && owns(m_established) && channelCurrent(m_established) &&
            !needsRekey(m_established, now())) {
            return;
        }
        // Asked only once a handshake is really needed.
        if (!m_budget->allowHandshake(m_remoteId)) return;
        check();
        startInitiator(writer, test, nullptr);
    });
}

void BitchatNoisePeer::startInitiator(const Writer& writer, const InputTest& test, std::shared_ptr<int> token) {
    // Has no deadline yet: it is set below, once the first message exists, so preparing does not
    // use up the time for the answer.
    const AttemptPtr attempt = createAttempt(true, std::nullopt, false);
    try {
        prepare(attempt, test);
        const Bytes first = attempt->session->writeMessage();
        requireInput(attempt, test);
        attempt->deadline = now() + kInitiatorDeadline;
        // The old sessions are given up only now, so a failure while preparing does not cost the
        // one in use. Both pointers are emptied before the closing, so nothing called from there
        // finds a session that is on its way out.
        AttemptPtr established = std::move(m_established);
        AttemptPtr previous = std::move(m_previous);
        m_established.reset();
        m_previous.reset();
        for (const AttemptPtr& old : {established, previous}) {
            if (!old) continue;
            closeAttempt(old);
            if (!input(attempt, test)) throw StateError(kPeerInputRetired);
        }
        m_takeoverDeadline.reset();
        m_graceEnd.reset();
        m_initiatorCompletion.reset();
        m_deferredRecovery.reset();
        // Clears only the request this start was made for.
        if (token && token == m_recoveryToken) clearRecovery();
        write(attempt, first, writer, test);
    } catch (const BitchatPeerIdentityMismatch&) {
        failed(attempt, true);
        throw;
    } catch (...) {
        failed(attempt, false);
        throw;
    }
}

std::shared_ptr<BitchatPeerChannel> BitchatNoisePeer::receiveHandshake(ByteView bytes, const InputTest& test,
                                                                       const Writer& writer) {
    if (bytes.empty() || bytes.size() > kLongestHandshakeMessage) throw FormatError("Invalid Bitchat handshake size");
    // Copied because callbacks run before the message is read.
    const Bytes message(bytes.begin(), bytes.end());
    return run([&] { return handshake(message, test, writer); });
}

// Feeds one message to the pending attempt or to a new responder attempt. It gives the channel if
// that message completes the handshake, and null if the message was ignored or more must follow;
// an exception while the attempt is being worked on means it was given up.
std::shared_ptr<BitchatPeerChannel> BitchatNoisePeer::handshake(ByteView message, const InputTest& test,
                                                                const Writer& writer) {
    const ProtocolTime at = now();
    const bool physical = askInput(&test);
    check();
    if (!physical || !m_budget->allowHandshake(m_remoteId)) return nullptr;
    check();

    AttemptPtr attempt;
    // A 32-byte message opens a new handshake whatever the state. So does any message when there
    // is nothing to continue, and a longer one when a session with a channel is established. What
    // remains, such as a 96-byte message while only m_pending is set, continues the pending
    // attempt.
    const bool startsNew = message.size() == 32 || (!m_pending && !m_established) ||
                           (m_established && m_established->channel && message.size() > 32);
    if (!startsNew) {
        attempt = m_pending;
        if (!attempt) return nullptr;
    } else {
        if (channelCurrent(m_established)) {
            // A session just restored after a failed takeover is not set aside again before its
            // grace period ends.
            if (m_graceEnd && at < *m_graceEnd) return nullptr;
            if (m_deferredRecovery && lower()) return nullptr;
            // Covers two handshakes that crossed: the lower id has just completed its own and
            // ignores the other side's opening. In exchange it plans a recovery for the end of the
            // window, and until maintain() takes that up, the line above turns further openings
            // away.
            if (m_initiatorCompletion && lower() && at - *m_initiatorCompletion < kTieBreakWindow) {
                m_deferredRecovery = *m_initiatorCompletion + kTieBreakWindow;
                m_initiatorCompletion.reset();
                return nullptr;
            }
            m_initiatorCompletion.reset();
        }
        bool inheritedRecovery = false;
        std::optional<ProtocolTime> inheritedDeadline;
        if (m_pending) {
            // Both started at once: the lower id keeps its own attempt.
            if (m_pending->initiator && lower()) return nullptr;
            inheritedRecovery = m_pending->recovery;
            // A new opening takes over the deadline of the responder attempt it replaces, so
            // repeated openings do not stretch the time.
            if (!m_pending->initiator) inheritedDeadline = m_pending->deadline;
            const AttemptPtr pending = std::move(m_pending);
            m_pending.reset();
            closeAttempt(pending);
            check();
        }
        if (m_established) {
            // Set aside and not closed: receivingChannel() still serves it, and restore() can
            // bring it back.
            m_previous = std::move(m_established);
            m_established.reset();
            m_takeoverDeadline = at + kResponderDeadline;
        }
        // A takeover begun at 10 s keeps the deadline of 10 s plus kResponderDeadline even if the
        // peer opens again at 12 s, as m_established is empty by then and m_takeoverDeadline is
        // not set anew.
        const ProtocolTime deadline = m_takeoverDeadline  ? *m_takeoverDeadline
                                      : inheritedDeadline ? *inheritedDeadline
                                                          : at + kResponderDeadline;
        // An inherited deadline may have passed already; then no attempt is made and the session
        // set aside comes back.
        if (!(now() < deadline)) {
            restore(m_previous != nullptr || inheritedRecovery);
            return nullptr;
        }
        attempt = createAttempt(false, deadline, inheritedRecovery);
    }

    try {
        if (!attempt->session) prepare(attempt, test);
        requireInput(attempt, test);
        (void)attempt->session->readMessage(message);
        requireInput(attempt, test);
        // The answer may itself be the last message of the handshake, so completion is tested only
        // after it has been written.
        if (attempt->session->expectsWrite()) {
            const Bytes answer = attempt->session->writeMessage();
            requireInput(attempt, test);
            write(attempt, answer, writer, test);
        }
        if (!attempt->session->complete()) return nullptr;
        requireInput(attempt, test);
        const std::weak_ptr<BitchatNoisePeer> peer = weak_from_this();
        const std::weak_ptr<Attempt> weakAttempt = attempt;
        attempt->channel = BitchatPeerChannel::bind(
            [peer, weakAttempt] {
                const auto self = peer.lock();
                const auto owned = weakAttempt.lock();
                return self && owned && self->owns(owned);
            },
            m_remoteId, attempt->session);
        // The old session goes only when its successor is complete and has a channel. Up to this
        // point a failure still lets failed() restore it.
        if (m_previous) {
            const AttemptPtr previous = std::move(m_previous);
            m_previous.reset();
            closeAttempt(previous);
            requireInput(attempt, test);
        }
        // Can throw, so it is read before the first field below changes.
        const ProtocolTime completed = now();
        attempt->deadline.reset();
        m_established = attempt;
        m_pending.reset();
        m_deferredRecovery.reset();
        m_graceEnd.reset();
        m_takeoverDeadline.reset();
        // Only a handshake started from this side opens the tie-break window for crossed openings.
        m_initiatorCompletion = attempt->initiator ? std::optional<ProtocolTime>(completed) : std::nullopt;
        clearRecovery();
        return attempt->channel;
    } catch (const BitchatPeerIdentityMismatch&) {
        failed(attempt, true);
        throw;
    } catch (...) {
        failed(attempt, false);
        throw;
    }
}

// Turns elapsed times into recoveries and starts at most one handshake per call. Without a test or
// writer it still expires attempts and notes what is due, but sends nothing.
void BitchatNoisePeer::maintain(const InputTest* test, const Writer* writer) {
    run([&] {
        const ProtocolTime at = now();
        if (m_deferredRecovery && !(at < *m_deferredRecovery)) {
            m_deferredRecovery.reset();
            requestRecovery(at, std::chrono::microseconds{0});
        }
        if (m_pending && m_pending->deadline && !(at < *m_pending->deadline)) {
            const AttemptPtr pending = std::move(m_pending);
            m_pending.reset();
            // Losing a set-aside session's replacement also calls for a recovery, even if the
            // attempt was not one.
            const bool withRecovery = pending->recovery || m_previous != nullptr;
            closeAttempt(pending);
            restore(withRecovery);
        }
        // Read again because restore() may just have asked for a recovery at a later time than at;
        // measured against at, that recovery would not be due yet.
        const ProtocolTime at2 = now();
        if (!m_pending && !m_recoveryToken && m_established) {
            if (!owns(m_established) || !channelCurrent(m_established) || needsRekey(m_established, at2)) {
                requestRecovery(at2, std::chrono::microseconds{0});
            }
        }
        if (!m_recoveryToken || (m_recoveryNotBefore && *m_recoveryNotBefore > at2)) return;
        if (!m_pending) {
            const bool physical = askInput(test);
            check();
            // The recovery stays wanted, but without a waiting time, so the next call with a
            // confirmed input can start it at once.
            if (test == nullptr || writer == nullptr || !physical) {
                m_recoveryNotBefore.reset();
                return;
            }
            if (!m_budget->allowHandshake(m_remoteId)) {
                m_recoveryNotBefore = at2 + kRetryAfterBudget;
                return;
            }
            check();
            const std::shared_ptr<int> token = m_recoveryToken;
            try {
                startInitiator(*writer, *test, token);
            } catch (...) {
                if (current() && token == m_recoveryToken) m_recoveryNotBefore = at + kRetryAfterFailure;
                throw;
            }
            return;
        }
        // A handshake already under way takes on the recovery and gets a fresh deadline. The mark
        // keeps later calls from extending it again until a new request clears it. A responder
        // that is replacing a set-aside session keeps the fixed takeover deadline.
        if (m_pending != m_recoveryMarked) {
            m_pending->recovery = true;
            if (m_pending->initiator) {
                m_pending->deadline = at2 + kInitiatorDeadline;
            } else if (!m_previous) {
                m_pending->deadline = at2 + kResponderDeadline;
            }
            m_recoveryMarked = m_pending;
        }
        m_recoveryNotBefore.reset();
    });
}

// Null during a handshake or a wanted recovery, so nothing new is sent on a session about to be
// replaced, and also from inside a running operation. The message counter sets a last limit of its
// own.
std::shared_ptr<BitchatPeerChannel> BitchatNoisePeer::sendingChannel() {
    if (m_turn || !current() || m_pending || m_recoveryToken || !m_established) return nullptr;
    if (!owns(m_established) || !m_established->session || !m_established->session->complete()) return nullptr;
    const BitchatNoiseCipher* send = m_established->session->sendCipher();
    if (send == nullptr || send->counter() >= kLastSendingMessages || !channelCurrent(m_established)) return nullptr;
    return m_established->channel;
}

// Unlike sending, receiving goes on during a handshake or recovery. A takeover empties
// m_established when it fills m_previous, so the two are not set together and the choice is clear.
std::shared_ptr<BitchatPeerChannel> BitchatNoisePeer::receivingChannel() {
    if (!current()) return nullptr;
    const AttemptPtr attempt = m_established ? m_established : m_previous;
    if (!attempt || !owns(attempt) || !channelCurrent(attempt)) return nullptr;
    return attempt->channel;
}

// The address only identifies the pending responder attempt for comparison; it keeps nothing
// alive.
const void* BitchatNoisePeer::responderToken() {
    if (!current() || !m_pending || m_pending->initiator || !owns(m_pending)) return nullptr;
    return m_pending.get();
}

void BitchatNoisePeer::close(bool retry) {
    // Set first, so that callbacks made during the closing find the peer retired.
    m_retired = true;
    // Without retry, a later call closes nothing again but rethrows the stored error, so that
    // caller learns of it too.
    if (m_closeDone && !(retry && m_closeError)) {
        if (m_closeError) std::rethrow_exception(m_closeError);
        return;
    }
    // Set before the loop, so a plain close() reached from an owner's callback does not walk
    // m_attempts a second time.
    m_closeDone = true;
    m_closeError = nullptr;
    for (const AttemptPtr& attempt : m_attempts) {
        attempt->retired = true;
        // One failing owner does not keep the others from being closed; the first error is thrown
        // after all the fields are emptied.
        try {
            attempt->owner->close(retry);
        } catch (...) {
            if (!m_closeError) m_closeError = std::current_exception();
        }
        if (attempt->channel) attempt->channel->close();
    }
    m_pending.reset();
    m_established.reset();
    m_previous.reset();
    clearRecovery();
    m_attempts.clear();
    if (m_closeError) std::rethrow_exception(m_closeError);
}

}  // namespace ulvox::bitchat

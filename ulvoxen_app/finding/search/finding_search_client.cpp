/*
 * Runs searches for contacts, with one session per peer, from the first search message through
 * acknowledgement and probe to the stop message. Changes of state only queue messages; the pump
 * hands them out one at a time per peer, stops before searches and searches before probes, and a
 * finished send pumps its peer again. A single timer is armed for the earliest deadline, and its
 * wake-up refreshes everything: old stops are dropped, expired sessions ended and due ones
 * renewed. After closing, queued stops may still be sent but no search is; disposal ends both.
 */
#include "ulvoxen_app/finding/search/finding_search_client.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding {

namespace {

// Exactly 64 lowercase hexadecimal digits are accepted. Uppercase letters are refused, not
// converted.
bool validSeekerAccount(const std::string& account) {
    return account.size() == 64 &&
           std::all_of(account.begin(), account.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

const char* findingSeekerEndName(FindingSeekerEnd end) {
    switch (end) {
    case FindingSeekerEnd::local:
        return "local";
    case FindingSeekerEnd::denied:
        return "denied";
    case FindingSeekerEnd::expired:
        return "expired";
    case FindingSeekerEnd::revoked:
        return "revoked";
    }
    return "local";
}

// ---- the session ----

FindingSeekerSession::FindingSeekerSession(FindingContactPort port, std::string id, std::string grant,
                                           std::uint32_t revision, ProtocolClockFunction clock,
                                           std::function<bool()> allowed,
                                           std::function<void(FindingSeekerEnd)> ended)
    : m_port(std::move(port)),
      m_id(std::move(id)),
      m_grant(std::move(grant)),
      m_revision(revision),
      m_clock(std::move(clock)),
      m_allowed(std::move(allowed)),
      m_endHook(std::move(ended)) {
    // One clock reading serves as the base of all the session's times, so they cannot drift apart.
    m_opened = m_clock();
    m_sequenceAt = m_opened;
    m_until = m_opened + kLifetime;
    m_nextRenew = m_opened + kRenewal;
    // The first search is only made ready here. The client's pump sends it once the session is
    // registered.
    m_pendingSearch = control(FindingMethod::search);
}

// The sequence defaults to the session's current one. Only a stop message passes its own, one
// higher.
FindingControl FindingSeekerSession::control(FindingMethod method, std::optional<std::string> challenge,
                                             std::optional<std::int64_t> sequence) const {
    FindingControlFields fields;
    fields.sequence = sequence.value_or(m_sequence);
    fields.grant = m_grant;
    fields.challenge = std::move(challenge);
    return FindingControl(m_id, method, m_revision, std::move(fields));
}

// This is more than a query: a failed check ends the session, and the hook then runs the client's
// stop(), which removes the session from the client's map and emits changed(). Callers must expect
// that state to differ afterwards. An ended session does not become current again, and a clock
// that throws counts as revoked.
bool FindingSeekerSession::current() {
    if (m_ended) return false;
    std::optional<FindingSeekerEnd> end;
    try {
        const auto now = m_clock();
        // The end is exclusive, so a session is over exactly at m_until. A clock that has gone
        // back before the opening also ends it.
        if (now < m_opened || now >= m_until) {
            end = FindingSeekerEnd::expired;
        } else if (!checkHolds(m_allowed)) {
            end = FindingSeekerEnd::revoked;
        }
    } catch (...) {
        end = FindingSeekerEnd::revoked;
    }
    if (!end) return true;
    // Set before the hook runs, so that a nested check returns at once instead of calling the hook
    // again.
    m_ended = true;
    if (m_endHook) {
        try {
            m_endHook(*end);
        } catch (...) {
            // The hook reports its own failures; a currency check never throws.
        }
    }
    return false;
}

std::optional<FindingSignalReading> FindingSeekerSession::reading() {
    if (!current() || !m_signal) return std::nullopt;
    try {
        return m_signal->reading();
    } catch (...) {
        return std::nullopt;
    }
}

std::chrono::microseconds FindingSeekerSession::remaining() {
    if (!current()) return std::chrono::microseconds::zero();
    const auto left = m_until - m_clock();
    // Time can pass between the check and this second clock reading, so a negative rest becomes
    // zero.
    return std::max(left, std::chrono::microseconds::zero());
}

// A session grants one claim, and a refused caller's release function is dropped without being
// called. The accepted one runs when the session is stopped.
bool FindingSeekerSession::claimUwbAttempt(std::function<void()> release) {
    if (m_uwbClaimed || !current()) return false;
    m_uwbClaimed = true;
    m_uwbRelease = std::move(release);
    return true;
}

// ---- the client ----

FindingSearchClient::FindingSearchClient(FindingSeekerPorts& ports, TimerFactory& timers, ProtocolClockFunction clock,
                                         std::string account, FindingErrorReporter& reporter,
                                         std::function<std::string()> newToken)
    : m_ports(ports),
      m_timers(timers),
      m_clock(std::move(clock)),
      m_account(std::move(account)),
      m_reporter(reporter),
      m_newToken(newToken ? std::move(newToken) : std::function<std::string()>(&ulvox::newToken)) {
    if (!validSeekerAccount(m_account) || !m_clock) throw ArgumentError(kInvalidFindingSeekerBounds);
    m_wake = m_timers.createSingleShot(std::chrono::milliseconds::zero());
    connect(m_wake.get(), &Timer::fired, this, [this] { wake(); });
    std::weak_ptr<bool> alive = m_alive;
    m_unwatch = m_ports.watchSignals([this, alive] {
        // Without sessions there is nothing for a signal to refresh. Queued stops are driven by
        // the timer.
        if (alive.expired() || m_sessions.empty()) return;
        refresh();
    });
}

FindingSearchClient::~FindingSearchClient() {
    m_disposed = true;
    if (m_unwatch) {
        try {
            m_unwatch();
        } catch (...) {
        }
    }
    if (m_wake) m_wake->stop();
    // Sessions are ended directly and not through stop(), which would queue messages and emit a
    // signal during destruction. The hook is cleared because callers may hold a session for longer
    // than the client lives.
    for (auto& entry : m_sessions) {
        entry.second->m_ended = true;
        entry.second->m_endHook = nullptr;
        closeLeases(*entry.second);
    }
    m_alive.reset();
}

void FindingSearchClient::report(std::exception_ptr error) noexcept {
    try {
        m_reporter.report(std::move(error));
    } catch (...) {
    }
}

// Refusals for admission or format come before anything changes. The limit is checked later, after
// a running search with the same peer has been stopped, so a start that fails there has still
// ended the earlier search.
std::shared_ptr<FindingSeekerSession> FindingSearchClient::start(FindingContactPort port,
                                                                 std::function<bool()> canAdmit, std::string grant,
                                                                 std::int64_t revision, std::string id) {
    if (m_closed || m_disposed || !checkHolds([this] { return m_ports.profileCurrent(); }) ||
        !checkHolds(port.allowed) || !checkHolds(canAdmit)) {
        throw FeatureAdmissionCancelled();
    }
    {
        FindingControlFields fields;
        fields.grant = grant;
        // Throws the control's format error for what a search cannot carry.
        (void)FindingControl(id, FindingMethod::search, revision, fields);
    }
    const std::string peer = port.peerId;
    if (const auto running = sessionOf(peer)) stop(running, FindingSeekerEnd::local);
    // Drops stops that are past their deadline, so that they do not count against the limits
    // below.
    refresh();
    // Queued stops use up room like sessions do: three sessions and two stops count as five.
    if (m_sessions.size() + pendingStops() >= kMaximumSessions || pendingStops(peer) >= kMaximumStops) {
        throw StateError(kFindingSearchesFull);
    }
    // The revision is fixed at the start. If the port later reports a different one, the session
    // ends as revoked.
    const auto access = m_ports.accessRevision(peer);
    std::weak_ptr<bool> alive = m_alive;
    // The two functions below are built before the session exists and find it through this holder.
    // It is weak because the session stores both functions and would otherwise keep itself alive.
    auto holder = std::make_shared<std::weak_ptr<FindingSeekerSession>>();
    auto allowed = [this, alive, holder, canAdmit, portAllowed = port.allowed, peer, access] {
        if (alive.expired() || m_closed || m_disposed) return false;
        if (!m_ports.profileCurrent() || !checkHolds(canAdmit) || !checkHolds(portAllowed)) return false;
        if (!(m_ports.accessRevision(peer) == access)) return false;
        // The session must still be the one registered for its peer, so one that has been replaced
        // loses its permission.
        const auto held = m_sessions.find(peer);
        return held != m_sessions.end() && held->second == holder->lock();
    };
    auto ended = [this, alive, holder](FindingSeekerEnd reason) {
        if (alive.expired()) return;
        if (auto session = holder->lock()) stop(session, reason);
    };
    auto session = std::shared_ptr<FindingSeekerSession>(new FindingSeekerSession(
        std::move(port), std::move(id), std::move(grant), static_cast<std::uint32_t>(revision), m_clock,
        std::move(allowed), std::move(ended)));
    *holder = session;
    // Registration must come before the steps below. A currency check without this entry would end
    // the new session as revoked.
    m_sessions[peer] = session;
    // Removing the peer first keeps it in the order once, at the end.
    m_order.erase(std::remove(m_order.begin(), m_order.end(), peer), m_order.end());
    m_order.push_back(peer);
    if (m_onSession) {
        try {
            m_onSession(session);
        } catch (...) {
            report(std::current_exception());
        }
    }
    try {
        // The session owns the scan lease, so the lease's check must not own the session in
        // return.
        std::weak_ptr<FindingSeekerSession> weak = session;
        session->m_scan = m_ports.openScan([weak] {
            const auto held = weak.lock();
            return held && held->current();
        });
    } catch (...) {
        // A search without a scan is not kept. Its registration is undone before the error reaches
        // the caller.
        stop(session, FindingSeekerEnd::local);
        throw;
    }
    pump(peer);
    arm();
    Q_EMIT changed();
    return session;
}

// Returns false for a response that does not fit the running search, and throws only for the wrong
// kind of message. The sequence must be the current one: once a renewal has moved the session from
// 4 to 5, a late acknowledgement for 4 is ignored.
bool FindingSearchClient::receive(const FindingContactPort& port, const FindingControl& control) {
    if (control.method() != FindingMethod::searchAck && control.method() != FindingMethod::probeReply) {
        throw ArgumentError(kNotAFindingSearchResponse);
    }
    const auto session = sessionOf(port.peerId);
    if (!session || !session->current() || !checkHolds(port.allowed) ||
        session->m_port.fingerprint != port.fingerprint || control.id() != session->m_id ||
        control.grant() != std::optional<std::string>(session->m_grant) || control.revision() != session->m_revision ||
        static_cast<std::int64_t>(control.sequence()) != session->m_sequence) {
        return false;
    }
    const auto now = m_clock();
    if (control.method() == FindingMethod::searchAck) {
        // An acknowledgement without a state counts as a denial.
        if (!control.state().value_or(false)) {
            stop(session, FindingSeekerEnd::denied);
            return true;
        }
        // The lifetime counts from when this sequence was issued, not from the arrival of the
        // answer. An answer that takes 2 seconds leaves 2 seconds less.
        const auto deadline = session->m_sequenceAt + FindingSeekerSession::kLifetime;
        if (deadline <= now) {
            stop(session, FindingSeekerEnd::expired);
            return false;
        }
        session->m_until = deadline;
        // A repeated acknowledgement of the same sequence sets the same deadline again and starts
        // no second probe.
        if (session->m_sequence != session->m_acknowledged) {
            session->m_acknowledged = session->m_sequence;
            // The role is opened at the first acknowledgement and kept through later renewals.
            if (!session->m_role) {
                try {
                    std::weak_ptr<FindingSeekerSession> weak = session;
                    session->m_role = m_ports.openRole(session->m_port, [weak] {
                        const auto held = weak.lock();
                        return held && held->current();
                    });
                } catch (...) {
                    report(std::current_exception());
                    stop(session, FindingSeekerEnd::revoked);
                    return false;
                }
            }
            session->m_probeToken = m_newToken();
            session->m_pendingProbe = session->control(FindingMethod::probe, session->m_probeToken);
            pump(port.peerId);
        }
    } else {
        // A probe reply counts only after the acknowledgement of the same sequence and with the
        // token of the open probe. The token is cleared once used, so a second copy of the reply
        // is refused.
        if (session->m_acknowledged != static_cast<std::int64_t>(control.sequence()) || !session->m_probeToken ||
            control.challenge() != session->m_probeToken) {
            return false;
        }
        bool renewed = false;
        // Renewing the existing signal lease is tried first. If that is not possible or fails, the
        // lease is closed and a new one captured.
        if (port.ingress && session->m_signal) {
            try {
                renewed = session->m_signal->renew(*port.ingress);
            } catch (...) {
                renewed = false;
            }
        }
        if (!renewed) {
            if (session->m_signal) {
                try {
                    session->m_signal->close();
                } catch (...) {
                    report(std::current_exception());
                }
                session->m_signal.reset();
            }
            try {
                std::weak_ptr<FindingSeekerSession> weak = session;
                session->m_signal = m_ports.captureSignal(port, [weak] {
                    const auto held = weak.lock();
                    return held && held->current();
                });
            } catch (...) {
                // A failed capture does not end the search. The session goes on without a signal,
                // and the next probe reply tries again.
                report(std::current_exception());
            }
        }
        session->m_probeToken.reset();
        session->m_pendingProbe.reset();
    }
    refresh();
    return true;
}

// The second time limit catches a clock that went back. A stop is queued with its deadline one
// full lifetime ahead, so a reading 1 second before that moment leaves more than a lifetime and
// the stop is dropped.
bool FindingSearchClient::stopLive(const Stop& stop, ProtocolTime now) {
    if (m_disposed) return false;
    try {
        return m_ports.profileCurrent() && checkHolds(stop.port.allowed) && now < stop.deadline &&
               stop.deadline - now <= kStopLifetime;
    } catch (...) {
        return false;
    }
}

void FindingSearchClient::refresh() {
    if (m_disposed) return;
    const auto now = m_clock();
    for (auto it = m_stops.begin(); it != m_stops.end();) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& stop) { return !stopLive(*stop, now); }),
                   list.end());
        it = list.empty() ? m_stops.erase(it) : std::next(it);
    }
    // This loop runs over a copy, because current() and stop() can remove sessions from the map on
    // the way.
    for (const auto& session : sessions()) {
        if (!session->current()) continue;
        if (now >= session->m_nextRenew) {
            // The sequence cannot rise any further, so the session ends instead of reusing a
            // number.
            if (session->m_sequence >= FindingControl::kCounterMax) {
                stop(session, FindingSeekerEnd::local);
                continue;
            }
            ++session->m_sequence;
            session->m_sequenceAt = now;
            // The next renewal counts from now, so renewals missed during a long pause are not
            // made up one by one.
            session->m_nextRenew = now + FindingSeekerSession::kRenewal;
            session->m_pendingSearch = session->control(FindingMethod::search);
            // A probe of the previous sequence is useless now, as receive() would refuse its
            // reply.
            session->m_pendingProbe.reset();
            session->m_probeToken.reset();
        }
        const auto reading = session->reading();
        if (reading && session->current()) {
            // The reading's age is taken off: one that is 3 seconds old runs out 3 seconds before
            // a full lifetime from now. arm() uses this time to wake the client when the reading
            // lapses.
            session->m_readingUntil = now - reading->age + FindingSeekerSession::kLifetime;
        } else {
            session->m_readingUntil.reset();
        }
    }
    // The names are collected first because pump() can end a session and so change both maps. A
    // peer with both a session and stops is listed once.
    std::vector<std::string> peers;
    for (const auto& entry : m_sessions) peers.push_back(entry.first);
    for (const auto& entry : m_stops) {
        if (!m_sessions.contains(entry.first)) peers.push_back(entry.first);
    }
    for (const auto& peer : peers) pump(peer);
    arm();
    // Emitted even if nothing has changed. The feedback controller takes it as its cue to look
    // again, also for repeats in an unchanged band.
    Q_EMIT changed();
}

void FindingSearchClient::closeLeases(FindingSeekerSession& session) {
    auto close = [this](auto& lease) {
        if (!lease) return;
        // The lease is taken out of the session before it is closed, so a nested call finds it
        // empty and does not close it twice. A failure is reported and the remaining leases are
        // still closed.
        auto held = std::move(lease);
        lease.reset();
        try {
            held->close();
        } catch (...) {
            report(std::current_exception());
        }
    };
    close(session.m_role);
    close(session.m_scan);
    close(session.m_signal);
}

void FindingSearchClient::stop(const std::shared_ptr<FindingSeekerSession>& session, FindingSeekerEnd reason) {
    // The reason, not m_ended, marks a finished stop. current() sets m_ended before its hook calls
    // this method, so testing that flag would skip the whole clean-up.
    if (!session || session->m_reason) return;
    session->m_ended = true;
    session->m_reason = reason;
    if (session->m_uwbRelease) {
        auto release = std::move(session->m_uwbRelease);
        session->m_uwbRelease = nullptr;
        try {
            release();
        } catch (...) {
            report(std::current_exception());
        }
    }
    if (session->m_feedback) {
        try {
            session->m_feedback->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
    session->m_pendingSearch.reset();
    session->m_pendingProbe.reset();
    session->m_probeToken.reset();
    closeLeases(*session);
    session->m_readingUntil.reset();
    const std::string peer = session->m_port.peerId;
    // A newer session may already hold this peer's place and must not be removed.
    if (const auto held = m_sessions.find(peer); held != m_sessions.end() && held->second == session) {
        m_sessions.erase(held);
        m_order.erase(std::remove(m_order.begin(), m_order.end(), peer), m_order.end());
    }
    // The stop carries the number after the last search: a session at sequence 7 sends stop 8. At
    // the maximum there is no next number, so no stop is queued.
    if (!m_disposed && session->m_sequence < FindingControl::kCounterMax) {
        auto queued = std::make_shared<Stop>(Stop{session->m_port,
                                                  session->control(FindingMethod::stop, std::nullopt,
                                                                   session->m_sequence + 1),
                                                  m_clock() + kStopLifetime, std::nullopt});
        m_stops[peer].push_back(std::move(queued));
    }
    pump(peer);
    arm();
    Q_EMIT changed();
}

// Needs the registered, current and acknowledged session of the peer. Earlier work that is still
// bound blocks new work, while unbound work is retired and replaced.
std::shared_ptr<FindingFeedbackWork> FindingSearchClient::feedback(const std::shared_ptr<FindingSeekerSession>& session,
                                                                   bool haptic, bool sound) {
    if (!session || sessionOf(session->m_port.peerId) != session || !session->current() ||
        session->m_acknowledged < 0) {
        throw FeatureAdmissionCancelled();
    }
    if (session->m_feedback && session->m_feedback->bound()) throw StateError(kFindingFeedbackStillOwned);
    if (session->m_feedback) {
        auto previous = std::move(session->m_feedback);
        session->m_feedback.reset();
        previous->retire();
    }
    // The session owns the work record, so the record's functions refer back weakly. Once the
    // session is gone they report not allowed, no time left and no reading.
    std::weak_ptr<FindingSeekerSession> weak = session;
    auto allowed = [weak] {
        const auto held = weak.lock();
        return held && held->current() && held->acknowledged() >= 0;
    };
    auto remaining = [weak] {
        const auto held = weak.lock();
        return held ? held->remaining() : std::chrono::microseconds::zero();
    };
    auto reading = [weak]() -> std::optional<FindingSignalReading> {
        const auto held = weak.lock();
        return held ? held->reading() : std::nullopt;
    };
    session->m_feedback = std::make_shared<FindingFeedbackWork>(
        m_account, session->m_port.peerId, session->m_port.fingerprint, session->m_id, session->m_grant,
        session->m_revision, sound, haptic, std::move(allowed), std::move(remaining), std::move(reading), m_newToken());
    return session->m_feedback;
}

std::vector<std::shared_ptr<FindingSeekerSession>> FindingSearchClient::sessions() const {
    std::vector<std::shared_ptr<FindingSeekerSession>> out;
    out.reserve(m_order.size());
    // The order list gives the sequence in which the searches were started, which the map does not
    // keep.
    for (const auto& peer : m_order) {
        if (const auto found = m_sessions.find(peer); found != m_sessions.end()) out.push_back(found->second);
    }
    return out;
}

std::shared_ptr<FindingSeekerSession> FindingSearchClient::sessionOf(const std::string& peer) const {
    const auto found = m_sessions.find(peer);
    return found == m_sessions.end() ? nullptr : found->second;
}

std::size_t FindingSearchClient::pendingStops() const {
    std::size_t count = 0;
    for (const auto& entry : m_stops) count += entry.second.size();
    return count;
}

std::size_t FindingSearchClient::pendingStops(const std::string& peer) const {
    const auto found = m_stops.find(peer);
    return found == m_stops.end() ? 0 : found->second.size();
}

// Starts at most one send for this peer and returns. Nothing happens while the peer has a send
// under way or the total number of sends has reached its limit.
void FindingSearchClient::pump(const std::string& peer) {
    if (m_disposed || m_sending.contains(peer) || m_sending.size() >= kMaximumSessions) return;
    const auto now = m_clock();
    if (const auto found = m_stops.find(peer); found != m_stops.end()) {
        for (const auto& stop : found->second) {
            if (!stopLive(*stop, now)) continue;
            if (stop->lastSent && now - *stop->lastSent < kStopRepeat) continue;
            // Noted before the send, so a failed attempt also waits for the repeat interval.
            stop->lastSent = now;
            std::weak_ptr<bool> alive = m_alive;
            std::weak_ptr<Stop> weak = stop;
            auto check = [this, alive, weak] {
                const auto held = weak.lock();
                return !alive.expired() && held && stopLive(*held, m_clock());
            };
            const auto number = ++m_sendNumber;
            m_sending[peer] = number;
            m_work.start([this, peer, port = stop->port, control = stop->control, check, stop] {
                return send(peer, port, control, check, stop, nullptr);
            }, "finding seeker stop");
            return;
        }
    }
    if (m_closed) return;
    const auto session = sessionOf(peer);
    if (!session || !session->current()) return;
    // The probe waits until the pending search has been dealt with.
    std::optional<FindingControl> due = session->m_pendingSearch ? session->m_pendingSearch : session->m_pendingProbe;
    if (!due) return;
    std::weak_ptr<FindingSeekerSession> weak = session;
    // The message is checked again right before it goes out. If the session was renewed or the
    // message withdrawn meanwhile, the check fails and it is not sent.
    auto check = [weak, control = *due] {
        const auto held = weak.lock();
        if (!held || !held->current() || held->sequence() != static_cast<std::int64_t>(control.sequence())) {
            return false;
        }
        return held->pendingSearch() == control || held->pendingProbe() == control;
    };
    const auto number = ++m_sendNumber;
    m_sending[peer] = number;
    m_work.start([this, peer, port = session->m_port, control = *due, check, session] {
        return send(peer, port, control, check, nullptr, session);
    }, "finding seeker send");
}

// Handles a stop or a session's message, and exactly one of the two pointers is set. A stop leaves
// the queue only once sent; otherwise it stays for another try until its deadline.
QCoro::Task<void> FindingSearchClient::send(std::string peer, FindingContactPort port, FindingControl control,
                                            std::function<bool()> check, std::shared_ptr<Stop> stop,
                                            std::shared_ptr<FindingSeekerSession> session) {
    const std::weak_ptr<bool> alive = m_alive;
    // Yields first, so the port is not called from inside pump(). The client may be gone or the
    // message outdated afterwards, hence the checks that follow.
    co_await yieldToEventLoop();
    if (alive.expired()) co_return;
    bool sent = false;
    if (!m_disposed && checkHolds(check)) {
        try {
            co_await port.send(control, check);
            sent = true;
        } catch (const MeshDirectRouteUnavailable&) {
            if (alive.expired()) co_return;
            // For a control that may only travel directly, a missing direct route is an expected
            // case and not reported.
            if (!control.directOnly()) report(std::current_exception());
        } catch (...) {
            if (alive.expired()) co_return;
            report(std::current_exception());
        }
    }
    if (alive.expired()) co_return;
    if (stop) {
        if (sent) {
            if (const auto found = m_stops.find(peer); found != m_stops.end()) {
                auto& list = found->second;
                list.erase(std::remove(list.begin(), list.end(), stop), list.end());
                if (list.empty()) m_stops.erase(found);
            }
        }
    } else if (session) {
        // Sent, skipped or failed: not again before the next renewal.
        if (session->m_pendingSearch == control) session->m_pendingSearch.reset();
        if (session->m_pendingProbe == control) session->m_pendingProbe.reset();
    }
    // The peer must be released first, or the pump would take it for busy and return.
    m_sending.erase(peer);
    pump(peer);
    arm();
}

// Works out the wake-up afresh from all sessions and stops, so it must be called after each change
// to their times.
void FindingSearchClient::arm() {
    if (!m_wake) return;
    m_wake->stop();
    if (m_closed || m_disposed) return;
    const auto now = m_clock();
    std::optional<ProtocolTime> earliest;
    auto consider = [&earliest](ProtocolTime at) {
        if (!earliest || at < *earliest) earliest = at;
    };
    for (const auto& entry : m_sessions) {
        const auto& session = *entry.second;
        if (session.m_ended) continue;
        consider(session.m_until);
        consider(session.m_nextRenew);
        if (session.m_readingUntil) consider(*session.m_readingUntil);
    }
    for (const auto& entry : m_stops) {
        const bool idle = !m_sending.contains(entry.first);
        for (const auto& stop : entry.second) {
            consider(stop->deadline);
            // A stop not yet sent is due now. While the peer is busy this is left out, as the
            // timer would otherwise fire again and again without being able to send.
            if (idle) consider(stop->lastSent ? *stop->lastSent + kStopRepeat : now);
        }
    }
    if (!earliest) return;
    const auto left = *earliest - now;
    // Rounded up, so that the wake-up never comes before its time.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    // A wait of 1200 microseconds has become 2 milliseconds above. A time already past gives a
    // negative wait and fires at once.
    if (wait < std::chrono::milliseconds::zero()) wait = std::chrono::milliseconds::zero();
    m_wake->start(wait);
}

void FindingSearchClient::wake() {
    ++m_wakeups;
    refresh();
}

void FindingSearchClient::close() {
    if (m_closed) return;
    // Set before the sessions are stopped, so that a listener to changed() cannot start a new
    // search in between. The stops queued by the loop can still be sent.
    m_closed = true;
    for (const auto& session : sessions()) stop(session, FindingSeekerEnd::local);
    if (m_wake) m_wake->stop();
    Q_EMIT changed();
}

QCoro::Task<void> FindingSearchClient::dispose() {
    if (!m_closed) close();
    // From here on queued stops no longer count as live, so those whose send has not reached the
    // port are dropped.
    m_disposed = true;
    if (m_wake) m_wake->stop();
    if (m_unwatch) {
        // Taken out and cleared before the call, so the destructor does not end the watch a second
        // time.
        auto unwatch = std::move(m_unwatch);
        m_unwatch = nullptr;
        try {
            unwatch();
        } catch (...) {
        }
    }
    co_await m_work.close();
}

}  // namespace ulvox::finding

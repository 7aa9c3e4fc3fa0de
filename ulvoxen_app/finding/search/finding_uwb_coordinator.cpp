/*
 * Runs ultra-wideband ranging for a proximity search, as the seeker that sends an offer or as the
 * target that answers one. Admitting a seeker session or a search work records a choice;
 * maintain() starts a seeker's choice once its session is acknowledged, and receive() starts a
 * target's choice when a matching offer arrives. Starting a choice reserves the single operation
 * slot, in which the native participant is prepared, started and renewed. Retiring an operation
 * fences it at once, but the slot stays taken until a separate clean-up has waited for the
 * operation's tasks and the native side has confirmed its release. Coroutines and callbacks hold a
 * weak liveness flag and test it before they touch the coordinator again.
 */
#include "ulvoxen_app/finding/search/finding_uwb_coordinator.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"

namespace ulvox::finding {

namespace {

// Exactly 64 lower-case hexadecimal digits. Upper case is refused; the account is later compared
// with a permission's owner as plain text, where case would matter.
bool validUwbAccount(const std::string& account) {
    return account.size() == 64 &&
           std::all_of(account.begin(), account.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Overwrites the bytes before dropping them. An empty optional is left alone, so a clean-up that
// runs again after a failure may call this twice.
void wipeParameters(std::optional<Bytes>& bytes) {
    if (!bytes) return;
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    bytes.reset();
}

}  // namespace

// ---- the signal ----

FindingUwbSignal::FindingUwbSignal(std::function<bool()> live, ProtocolClockFunction clock)
    : m_live(std::move(live)), m_clock(std::move(clock)) {
    // The opening instant is the lower bound for the clock and for readings: a clock value or a
    // reading stamped before it ends the signal.
    m_opened = m_clock();
}

// One-way: no method clears the flag, so a signal that has ended needs a new object. The last
// reading goes with it.
void FindingUwbSignal::retire() {
    m_retired = true;
    m_lastAt.reset();
    m_lastDistance.reset();
}

// Not a plain query: a failed check retires the signal for good, and a throwing clock or predicate
// counts as a failed check.
bool FindingUwbSignal::current() {
    if (m_retired) return false;
    try {
        const auto now = m_clock();
        // The lifetime counts from the last reading, so a signal without a reading does not age.
        // An age of exactly kLifetime is already too old, and a clock that runs backwards ends the
        // signal as well.
        if (!checkHolds(m_live) || now < m_opened || (m_lastAt && (now < *m_lastAt || now - *m_lastAt >= kLifetime))) {
            retire();
        }
    } catch (...) {
        retire();
    }
    return !m_retired;
}

// Returns true only when the reading was stored. False may mean a harmless repeat or a signal that
// has just ended; current() tells them apart.
bool FindingUwbSignal::observe(ProtocolTime at, double distanceMeters) {
    if (!current()) return false;
    ProtocolTime now;
    try {
        now = m_clock();
    } catch (...) {
        retire();
        return false;
    }
    // A repeated timestamp is dropped before its distance is looked at, and it does not extend the
    // lifetime.
    if (m_lastAt && at == *m_lastAt) return false;
    // A reading that cannot be right ends the signal instead of being skipped. With the last
    // reading at 12 s, another stamped 12 s was dropped above, while one stamped 11 s retires the
    // signal here.
    if (!std::isfinite(distanceMeters) || distanceMeters < 0 || at < m_opened || at > now || now - at >= kLifetime ||
        (m_lastAt && at < *m_lastAt)) {
        retire();
        return false;
    }
    m_lastAt = at;
    m_lastDistance = distanceMeters;
    return true;
}

// Calls current() first because that may clear the stored distance; empty as well before the first
// reading.
std::optional<double> FindingUwbSignal::reading() {
    if (!current() || !m_lastDistance) return std::nullopt;
    return m_lastDistance;
}

// ---- the coordinator ----

struct FindingUwbCoordinator::Choice {
    FindingContactPort port;
    std::string id;
    std::string grant;
    std::uint32_t revision = 0;
    // The capability as it was at admission, never refreshed. When empty, the choice can never
    // become current, even if ultra-wideband is enabled later.
    std::optional<FindingUwbLocal> local;
    std::function<bool()> test;
    RemainingTime remaining;
    // A seeker's choice sets session and a target's sets work; the other stays empty. Both are
    // weak, so a choice does not prolong a search.
    std::weak_ptr<FindingSeekerSession> session;
    std::weak_ptr<FindingSearchWork> work;
    bool source = false;
    // Set at the first attempt and never cleared, so a choice gets one attempt, whatever comes of
    // it.
    bool started = false;
    bool retired = false;
    // Weak because the operation owns its choice; a strong link back would keep both alive for
    // ever.
    std::weak_ptr<Operation> operation;
};

struct FindingUwbCoordinator::Operation {
    std::shared_ptr<Choice> choice;
    std::uint32_t sequence = 0;
    // Start of the kStartWindow within which ranging must begin.
    ProtocolTime opened;
    std::shared_ptr<FindingUwbWork> work;
    std::shared_ptr<FindingUwbNative> native;
    // Lets the native change callback act; cleared once the native side has confirmed its release.
    bool listening = false;
    // The clean-up waits for start, answer, renewal and stop before it closes the native
    // participant. The cleanup slot holds that close itself, so that later callers can join it.
    std::optional<SharedResult<void>> start;
    std::optional<SharedResult<void>> answer;
    std::optional<SharedResult<void>> renewal;
    std::optional<SharedResult<void>> stop;
    std::optional<SharedResult<void>> cleanup;
    // On the seeker, the offer it sent; on the target, the offer it received, kept so that a
    // repeated offer with other bytes can be recognised.
    std::optional<Bytes> localParameters;
    // The peer address from the first accepted answer, against which later answers are compared.
    std::optional<Bytes> answerAddress;
    std::optional<ProtocolTime> lastRenewal;
    bool prepared = false;
    bool ranging = false;
    // Both sides' parameters are known: set on the seeker by the first answer, on the target as
    // soon as the offer is accepted.
    bool ready = false;
    // The peer may know of this operation, so a local retirement owes it a stop.
    bool offered = false;
    // Fenced, but not yet released: the operation may still occupy the slot.
    bool retired = false;
    // The last close failed. The operation keeps the slot, and no new one can start until
    // retryCleanup() succeeds.
    bool blocked = false;
    std::exception_ptr failure;
};

FindingUwbCoordinator::FindingUwbCoordinator(FindingUwbPorts& ports, FindingSearchClient& client,
                                             ProtocolClockFunction clock, std::string account,
                                             FindingErrorReporter& reporter)
    : m_ports(ports), m_client(client), m_clock(std::move(clock)), m_account(std::move(account)), m_reporter(reporter) {
    // Checked before the signal is connected, so a refused account leaves no connection behind.
    if (!validUwbAccount(m_account)) throw ArgumentError(kInvalidFindingUwbAccount);
    m_source = connect(&m_client, &FindingSearchClient::changed, this, [this] { maintain(); });
}

FindingUwbCoordinator::~FindingUwbCoordinator() {
    disconnect(m_source);
    m_closed = true;
    // Expires the weak copies held by callbacks and suspended coroutines, which then return
    // without touching this object.
    m_alive.reset();
}

// Swallows a failure of the reporter itself, since this runs inside catch blocks in the middle of
// clean-up, where another exception would cut the remaining steps short.
void FindingUwbCoordinator::report(std::exception_ptr error) noexcept {
    try {
        m_reporter.report(std::move(error));
    } catch (...) {
    }
}

void FindingUwbCoordinator::announce() {
    if (!m_closed) Q_EMIT changed();
}

// The usable local capability, read anew on each call. Closed, stale profile, unsupported,
// disabled, another family than FiRa and a throwing port all give the same empty result.
std::optional<FindingUwbLocal> FindingUwbCoordinator::local() {
    if (m_closed) return std::nullopt;
    try {
        if (!m_ports.profileCurrent()) return std::nullopt;
        auto capability = m_ports.localCapability();
        if (!capability || !validFindingNativeInteger(capability->revision) || !capability->capability.supported ||
            !capability->capability.enabled || capability->capability.family != FindingUwbFamily::fira) {
            return std::nullopt;
        }
        return capability;
    } catch (...) {
        return std::nullopt;
    }
}

// Has a side effect: a choice that fails a check is retired along with its operation, so a passing
// loss of permission is final for it.
bool FindingUwbCoordinator::choiceCurrent(const std::shared_ptr<Choice>& choice) {
    if (!choice || choice->retired || !choice->local) return false;
    bool holds = false;
    try {
        const auto now = local();
        // The revision must equal the one seen at admission. A choice admitted at revision 4 is
        // retired once the capability reports 5, even if ultra-wideband is still enabled.
        holds = now && now->revision == choice->local->revision && checkHolds(choice->port.allowed) &&
                checkHolds(choice->test);
    } catch (...) {
        holds = false;
    }
    if (!holds) retireChoice(choice);
    // Reads the flag again instead of returning holds, so a retirement that happened during the
    // checks counts too.
    return !choice->retired;
}

// Whether this operation may still act. It can retire the operation through its choice, so callers
// must expect its state to change across the call.
bool FindingUwbCoordinator::live(const std::shared_ptr<Operation>& operation) {
    if (m_closed || !operation || operation->retired || operation != m_operation) return false;
    try {
        const auto now = m_clock();
        // The start window applies until ranging begins, and reaching it exactly is too late.
        // Expiry merely gives false here; retiring the operation is left to the callers, such as
        // maintain().
        return choiceCurrent(operation->choice) && now >= operation->opened &&
               (operation->ranging || now - operation->opened < kStartWindow);
    } catch (...) {
        return false;
    }
}

// Takes the single slot without looking whether it is free, so callers must have found m_operation
// empty. The operation owns its work, hence the work's callbacks refer back to it weakly.
std::shared_ptr<FindingUwbCoordinator::Operation> FindingUwbCoordinator::reserve(const std::shared_ptr<Choice>& choice,
                                                                                 std::uint32_t sequence) {
    auto operation = std::make_shared<Operation>();
    operation->choice = choice;
    operation->sequence = sequence;
    operation->opened = m_clock();
    choice->operation = operation;
    FindingUwbWork::Owner owner;
    owner.account = m_account;
    owner.peer = choice->port.peerId;
    owner.key = choice->port.fingerprint;
    owner.id = choice->id;
    owner.grant = choice->grant;
    owner.revision = choice->revision;
    owner.optionRevision = choice->local ? choice->local->revision : 0;
    owner.role = choice->source ? FindingUwbRole::seeker : FindingUwbRole::target;
    // A token exists for a target alone, because a seeker's choice has no search work.
    if (!choice->source) {
        if (const auto work = choice->work.lock()) owner.peerToken = work->token();
    }
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<Operation> weak = operation;
    // The first predicate holds while the operation is live, the second only once the peer's
    // parameters are known as well. Both turn false when the coordinator is gone.
    operation->work = std::make_shared<FindingUwbWork>(
        owner,
        [this, alive, weak] {
            const auto held = weak.lock();
            return !alive.expired() && held && live(held);
        },
        [this, alive, weak] {
            const auto held = weak.lock();
            return !alive.expired() && held && held->ready && live(held);
        },
        [choice] { return choice->remaining ? choice->remaining() : std::chrono::microseconds::zero(); },
        [this, alive, weak] {
            const auto held = weak.lock();
            if (!alive.expired() && held) retire(held);
        },
        std::string());
    m_operation = operation;
    return operation;
}

// Reserves the native participant and subscribes to its changes. Null means that none was given,
// which callers treat as a quiet end; a lost lease throws instead.
std::shared_ptr<FindingUwbNative> FindingUwbCoordinator::native(const std::shared_ptr<Operation>& operation,
                                                                std::optional<Bytes> offer) {
    if (!live(operation)) throw StateError(kFindingUwbChoiceRetired);
    std::optional<std::string> body;
    if (const auto work = operation->choice->work.lock()) body = m_ports.preciseBody(*work);
    // Stored in the operation before the checks below, so that when they throw, the clean-up still
    // finds the participant and closes it.
    operation->native = m_ports.reserveUwb(operation->work, std::move(offer), std::move(body));
    if (!operation->native) return nullptr;
    operation->listening = true;
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<Operation> weak = operation;
    operation->native->onChange([this, alive, weak] {
        const auto held = weak.lock();
        if (alive.expired() || !held || !held->listening) return;
        if (!(live(held) && held->native->current())) retire(held);
        announce();
    });
    // Checked again because reserving and subscribing call out, and the operation may have ended
    // meanwhile.
    if (live(operation) && operation->native->current()) return operation->native;
    throw StateError(kFindingUwbReservationRetired);
}

// Builds a control from the operation's own identity, so that the peer's matches() accepts it. A
// stop carries neither family nor parameters.
FindingControl FindingUwbCoordinator::control(const Operation& operation, FindingMethod method,
                                              std::optional<Bytes> parameters) const {
    FindingControlFields fields;
    fields.sequence = operation.sequence;
    fields.grant = operation.choice->grant;
    if (method != FindingMethod::uwbStop) fields.family = FindingUwbFamily::fira;
    fields.parameters = std::move(parameters);
    return FindingControl(operation.choice->id, method, operation.choice->revision, std::move(fields));
}

// Every part must agree exactly, the sequence included: an answer or a stop for sequence 4 does
// not touch an operation opened at sequence 3.
bool FindingUwbCoordinator::matches(const Operation& operation, const FindingContactPort& port,
                                    const FindingControl& control) const {
    const auto& choice = *operation.choice;
    return choice.port.peerId == port.peerId && choice.port.fingerprint == port.fingerprint &&
           choice.id == control.id() && control.grant() == std::optional<std::string>(choice.grant) &&
           choice.revision == control.revision() && operation.sequence == control.sequence();
}

void FindingUwbCoordinator::failed(const std::shared_ptr<Operation>& operation, std::exception_ptr error) {
    // Read before retiring, which would make it false. A failure that arrives after the operation
    // has ended is a consequence of that end and is not reported.
    const bool wasLive = live(operation);
    retire(operation);
    if (wasLive) report(std::move(error));
}

void FindingUwbCoordinator::retireChoice(const std::shared_ptr<Choice>& choice) {
    if (!choice || choice->retired) return;
    // Set before the operation is retired, because that path leads back to the choice and must
    // find it already done.
    choice->retired = true;
    if (const auto operation = choice->operation.lock()) retire(operation);
}

// Idempotent. The order matters: the flags go first, so that re-entrant calls stop here, then the
// work and the native side are fenced, then the stop is queued, and the clean-up comes last so
// that it can wait for the stop. With remote set the peer ended the operation itself, and no stop
// goes back.
void FindingUwbCoordinator::retire(const std::shared_ptr<Operation>& operation, bool remote) {
    if (!operation || operation->retired) return;
    operation->retired = true;
    operation->choice->retired = true;
    try {
        operation->work->retire();
    } catch (...) {
        report(std::current_exception());
    }
    if (operation->native) {
        try {
            operation->native->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
    if (!remote && operation->offered) {
        std::optional<ProtocolTime> deadline;
        try {
            // If the clock fails, the stop is left out but the clean-up below still runs.
            deadline = m_clock() + kStopLifetime;
        } catch (...) {
        }
        if (deadline) {
            std::weak_ptr<bool> alive = m_alive;
            const auto port = operation->choice->port;
            // Does not ask live(), which is already false for a retired operation; the stop
            // depends on the profile, the port's permission and its own deadline instead.
            auto test = [this, alive, port, deadline = *deadline] {
                if (alive.expired() || m_closed) return false;
                try {
                    return m_ports.profileCurrent() && checkHolds(port.allowed) && m_clock() < deadline;
                } catch (...) {
                    return false;
                }
            };
            auto stop = control(*operation, FindingMethod::uwbStop, std::nullopt);
            operation->stop = m_work.run([this, operation, stop, test] { return stopRun(operation, stop, test); },
                                         "finding UWB stop");
        }
    }
    if (!operation->blocked) {
        m_work.start(
            [this, operation]() -> QCoro::Task<void> {
                const std::weak_ptr<bool> alive = m_alive;
                try {
                    co_await closeOperation(operation);
                } catch (...) {
                    if (!alive.expired()) report(std::current_exception());
                }
            },
            "finding UWB clean-up");
    }
    announce();
}

QCoro::Task<void> FindingUwbCoordinator::stopRun(std::shared_ptr<Operation> operation, FindingControl stop,
                                                 std::function<bool()> test) {
    const std::weak_ptr<bool> alive = m_alive;
    // Lets retire() finish before the transport is called.
    co_await yieldToEventLoop();
    if (alive.expired() || !test()) co_return;
    try {
        co_await operation->choice->port.send(stop, test);
    } catch (...) {
        if (!alive.expired()) report(std::current_exception());
    }
}

// Callers share a close that is under way. A blocked operation returns its stored failure and does
// not try again by itself.
SharedResult<void> FindingUwbCoordinator::closeOperation(const std::shared_ptr<Operation>& operation) {
    if (operation->blocked) {
        return SharedResult<void>::failed(operation->failure ? operation->failure
                                                             : std::make_exception_ptr(
                                                                   StateError(kFindingUwbParticipantStillOwned)));
    }
    if (operation->cleanup) return *operation->cleanup;
    auto cleanup = m_work.run([this, operation] { return closeRun(operation); }, "finding UWB close");
    // A finished close has already cleared this slot; storing its result would make later callers
    // join an old outcome.
    if (!cleanup.isFinished()) operation->cleanup = cleanup;
    return cleanup;
}

QCoro::Task<void> FindingUwbCoordinator::closeRun(std::shared_ptr<Operation> operation) {
    const std::weak_ptr<bool> alive = m_alive;
    // Gives closeOperation() time to store the task before the slot is cleared further down.
    co_await yieldToEventLoop();
    if (alive.expired()) co_return;
    std::exception_ptr failure;
    try {
        // These tasks may still be using the native participant, so each must end before it is
        // closed. Their failures are reported and do not stop the clean-up.
        for (auto* slot : {&operation->start, &operation->answer, &operation->renewal, &operation->stop}) {
            if (!*slot) continue;
            try {
                co_await **slot;
            } catch (...) {
                if (!alive.expired()) report(std::current_exception());
            }
            if (alive.expired()) co_return;
        }
        if (operation->native) {
            const bool closed = co_await operation->native->close();
            if (alive.expired()) co_return;
            // Without a confirmed release the operation is kept, so that no second participant is
            // opened beside it.
            if (!closed) throw StateError(kFindingUwbParticipantStillOwned);
        }
        operation->listening = false;
        wipeParameters(operation->localParameters);
        wipeParameters(operation->answerAddress);
        // The one place where the slot becomes free again.
        if (m_operation == operation) m_operation.reset();
        operation->failure = nullptr;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // Cleared after a failure too, so that a retry starts a new close instead of joining the
    // failed one.
    operation->cleanup.reset();
    if (failure) {
        operation->blocked = true;
        operation->failure = failure;
    }
    announce();
    // Passes the failure to whoever waits, after blocked is set and announced, so that listeners
    // already see the final state.
    if (failure) std::rethrow_exception(failure);
}

// Succeeds at once when nothing is held, and fails while the operation is not blocked, since it is
// then still running or already being closed.
SharedResult<void> FindingUwbCoordinator::retryCleanup() {
    if (!m_operation) return SharedResult<void>::completed();
    if (!m_operation->blocked) return SharedResult<void>::failed(StateError(kFindingUwbParticipantStillActive));
    // Must come before closeOperation(), which would otherwise just return the stored failure.
    m_operation->blocked = false;
    m_operation->failure = nullptr;
    return closeOperation(m_operation);
}

SharedResult<void> FindingUwbCoordinator::retrySessionCleanup(const std::shared_ptr<FindingSeekerSession>& session) {
    // The test for a null session is needed: a target's operation has no session, and its empty
    // pointer would equal a null argument.
    if (m_operation && m_operation->choice->session.lock() == session && session) return retryCleanup();
    return SharedResult<void>::completed();
}

bool FindingUwbCoordinator::blocked() const { return m_operation && m_operation->blocked; }

bool FindingUwbCoordinator::ranging() const { return m_operation && m_operation->ranging && !m_operation->retired; }

// Also answers for a retired operation that is still waiting for its release.
std::optional<std::uint32_t> FindingUwbCoordinator::operationSequence() const {
    if (!m_operation) return std::nullopt;
    return m_operation->sequence;
}

// Drops entries whose session or work is gone. A running operation is unaffected, as it holds its
// choice itself.
void FindingUwbCoordinator::prune() {
    std::erase_if(m_sources, [](const auto& entry) { return entry.first.expired(); });
    std::erase_if(m_targets, [](const auto& entry) { return entry.first.expired(); });
}

// Only records the choice; the offer waits for maintain() to see an acknowledged session.
void FindingUwbCoordinator::admitSource(const std::shared_ptr<FindingSeekerSession>& session) {
    if (!session || m_closed) return;
    prune();
    auto choice = std::make_shared<Choice>();
    choice->port = session->port();
    choice->id = session->id();
    choice->grant = session->grant();
    choice->revision = session->revision();
    choice->local = local();
    std::weak_ptr<FindingSeekerSession> weak = session;
    choice->test = [weak] {
        const auto held = weak.lock();
        return held && held->current();
    };
    choice->remaining = [weak] {
        const auto held = weak.lock();
        return held ? held->remaining() : std::chrono::microseconds::zero();
    };
    choice->session = session;
    choice->source = true;
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<Choice> weakChoice = choice;
    // The session receives a callback that retires the choice. If the claim is refused, the choice
    // is simply dropped.
    if (session->claimUwbAttempt([this, alive, weakChoice] {
            if (alive.expired()) return;
            if (const auto held = weakChoice.lock()) retireChoice(held);
        })) {
        m_sources.emplace_back(session, choice);
    }
}

void FindingUwbCoordinator::admitTarget(const std::shared_ptr<FindingSearchWork>& work,
                                        const FindingContactPort& port) {
    if (!work || m_closed) return;
    const auto& permission = work->permission().permission();
    // The permission must name this account as its owner, and exactly the peer and fingerprint of
    // the port; otherwise nothing is recorded.
    if (permission.owner() != m_account || permission.peer() != port.peerId ||
        permission.fingerprint() != port.fingerprint) {
        return;
    }
    prune();
    auto choice = std::make_shared<Choice>();
    choice->port = port;
    choice->id = work->search().id();
    choice->grant = work->search().grant();
    choice->revision = work->search().revision();
    choice->local = local();
    std::weak_ptr<FindingSearchWork> weak = work;
    choice->test = [weak] {
        const auto held = weak.lock();
        // Stricter than the seeker's test: the search lease must be accepted as well as current.
        return held && held->current() && held->search().accepted();
    };
    choice->remaining = [weak] {
        const auto held = weak.lock();
        return held ? held->remaining() : std::chrono::microseconds::zero();
    };
    choice->work = work;
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<Choice> weakChoice = choice;
    if (work->claimUwbAttempt([this, alive, weakChoice] {
            if (alive.expired()) return;
            if (const auto held = weakChoice.lock()) retireChoice(held);
        })) {
        m_targets.emplace_back(work, choice);
    }
}

// First ends or renews the held operation, then starts seekers that are due. An operation retired
// here still fills the slot, so no seeker can take its place in the same pass.
void FindingUwbCoordinator::maintain() {
    if (m_closed) return;
    if (const auto operation = m_operation; operation && !operation->retired) {
        bool nativeLost = false;
        try {
            nativeLost = operation->native && !operation->native->current();
        } catch (...) {
            nativeLost = true;
        }
        if (!live(operation) || nativeLost) {
            // One renewal at a time, and none before preparation has set lastRenewal.
            retire(operation);
        } else if (operation->prepared && !operation->renewal && operation->lastRenewal) {
            try {
                if (m_clock() - *operation->lastRenewal >= kRenewal) {
                    operation->renewal = m_work.run([this, operation] { return renewRun(operation); },
                                                    "finding UWB renewal");
                    // A renewal that finished at once cleared the slot before this assignment
                    // filled it; left in place, it would prevent further renewals.
                    if (operation->renewal->isFinished()) operation->renewal.reset();
                }
            } catch (...) {
                failed(operation, std::current_exception());
            }
        }
    }
    prune();
    for (const auto& session : m_client.sessions()) {
        const auto found = std::find_if(m_sources.begin(), m_sources.end(),
                                        [&](const auto& entry) { return entry.first.lock() == session; });
        if (found == m_sources.end()) continue;
        const auto choice = found->second;
        // A negative value means that no sequence has been acknowledged yet; an acknowledged
        // sequence 0 is enough.
        if (choice->started || !session->current() || session->acknowledged() < 0) continue;
        startSource(choice, session);
    }
    announce();
}

QCoro::Task<void> FindingUwbCoordinator::renewRun(std::shared_ptr<Operation> operation) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        if (live(operation)) {
            co_await operation->native->renew();
            if (alive.expired()) co_return;
            // Taken after the native call succeeds, so the next interval counts from the end of
            // this renewal.
            if (live(operation)) operation->lastRenewal = m_clock();
        }
    } catch (...) {
        if (!alive.expired()) failed(operation, std::current_exception());
    }
    if (alive.expired()) co_return;
    operation->renewal.reset();
}

void FindingUwbCoordinator::startSource(const std::shared_ptr<Choice>& choice,
                                        const std::shared_ptr<FindingSeekerSession>& session) {
    // Set before the checks below, so a choice whose turn comes while the slot is taken is used up
    // and not queued.
    choice->started = true;
    if (m_operation) return;
    if (!choiceCurrent(choice)) return;
    if (!session->current() || session->acknowledged() < 0) return;
    const auto operation = reserve(choice, static_cast<std::uint32_t>(session->sequence()));
    operation->start = m_work.run([this, operation] { return sourceStart(operation); }, "finding UWB offer");
}

QCoro::Task<void> FindingUwbCoordinator::sourceStart(std::shared_ptr<Operation> operation) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        const auto lease = native(operation, std::nullopt);
        if (!lease) {
            // No native participant was available. This is not an error, so it ends without a
            // report.
            retire(operation);
        } else {
            const Bytes parameters = co_await lease->prepare();
            if (alive.expired()) co_return;
            if (live(operation)) {
                std::optional<FindingFiraOffer> offer;
                try {
                    offer = FindingFiraOffer::decode(parameters);
                } catch (const FormatError&) {
                    // Undecodable bytes are treated like an unsupported offer, so both end in the
                    // same StateError.
                    offer.reset();
                }
                if (!offer) throw StateError(kUnsupportedLocalFiraOffer);
                // Sends the re-encoded form of what was understood, not the native bytes as they
                // came.
                operation->localParameters = offer->encode();
                operation->prepared = true;
                operation->lastRenewal = m_clock();
                // Set before the send, because the answer may arrive while the send is still
                // pending and receive() refuses answers until then. It also makes a failed send be
                // followed by a stop.
                operation->offered = true;
                const auto offerControl = control(*operation, FindingMethod::uwbOffer, *operation->localParameters);
                std::weak_ptr<Operation> weak = operation;
                co_await operation->choice->port.send(offerControl, [this, alive, weak] {
                    const auto held = weak.lock();
                    return !alive.expired() && held && live(held);
                });
            }
        }
    } catch (...) {
        if (alive.expired()) co_return;
        failed(operation, std::current_exception());
    }
    if (alive.expired()) co_return;
    announce();
}

QCoro::Task<void> FindingUwbCoordinator::answerStart(std::shared_ptr<Operation> operation, Bytes answer) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        if (live(operation)) {
            co_await operation->native->start(std::move(answer));
            if (alive.expired()) co_return;
            // Ends the effect of the start window; from here the operation lasts as long as its
            // choice and native participant do.
            if (live(operation)) operation->ranging = true;
        }
    } catch (...) {
        if (alive.expired()) co_return;
        failed(operation, std::current_exception());
    }
    if (alive.expired()) co_return;
    announce();
}

QCoro::Task<void> FindingUwbCoordinator::targetStart(std::shared_ptr<Operation> operation, Bytes offer) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        const auto lease = native(operation, std::move(offer));
        if (!lease) {
            retire(operation);
        } else {
            const Bytes parameters = co_await lease->prepare();
            if (alive.expired()) co_return;
            if (live(operation)) {
                std::optional<FindingFiraAnswer> answer;
                try {
                    answer = FindingFiraAnswer::decode(parameters);
                } catch (const FormatError&) {
                    answer.reset();
                }
                if (!answer) throw StateError(kUnsupportedLocalFiraAnswer);
                operation->prepared = true;
                operation->lastRenewal = m_clock();
                // The offer was already handed over at reservation, so there is nothing to pass.
                // Starting before the answer is sent means the target is ranging by the time the
                // seeker learns its address.
                co_await lease->start(std::nullopt);
                if (alive.expired()) co_return;
                if (live(operation)) {
                    operation->ranging = true;
                    std::weak_ptr<Operation> weak = operation;
                    co_await operation->choice->port.send(
                        control(*operation, FindingMethod::uwbAnswer, answer->encode()), [this, alive, weak] {
                            const auto held = weak.lock();
                            return !alive.expired() && held && live(held);
                        });
                }
            }
        }
    } catch (...) {
        if (alive.expired()) co_return;
        failed(operation, std::current_exception());
    }
    if (alive.expired()) co_return;
    announce();
}

// Another method is a caller's error and throws. Controls that are not admitted or match nothing
// are dropped without a reply.
QCoro::Task<void> FindingUwbCoordinator::receive(FindingContactPort port, FindingControl control) {
    const auto method = control.method();
    if (method != FindingMethod::uwbOffer && method != FindingMethod::uwbAnswer && method != FindingMethod::uwbStop) {
        throw ArgumentError(kNotAFindingUwbControl);
    }
    bool admitted = false;
    try {
        admitted = !m_closed && m_ports.profileCurrent() && checkHolds(port.allowed);
    } catch (...) {
        admitted = false;
    }
    if (!admitted) co_return;
    const auto operation = m_operation;

    if (method == FindingMethod::uwbStop) {
        // Marked as remote, so that a stop is not answered with another stop.
        if (operation && matches(*operation, port, control)) retire(operation, true);
        co_return;
    }

    if (method == FindingMethod::uwbAnswer) {
        // Answers concern the seeker alone, and only after its offer was marked as sent.
        if (!operation || !operation->choice->source || !matches(*operation, port, control) ||
            control.family() != FindingUwbFamily::fira || !live(operation) || !operation->offered) {
            co_return;
        }
        try {
            const auto answer = FindingFiraAnswer::decode(control.parameters().value_or(Bytes{}));
            if (!answer) {
                retire(operation);
                co_return;
            }
            if (operation->answerAddress) {
                // A repeated answer is harmless, a contradicting one is not: after address A,
                // another A is ignored, while B ends the operation.
                if (*operation->answerAddress != answer->peerAddress()) retire(operation);
                co_return;
            }
            operation->answerAddress = answer->peerAddress();
            // Must precede the start, because the work's second predicate stays false until then.
            operation->ready = true;
            const Bytes encoded = FindingFiraAnswer(*operation->answerAddress).encode();
            operation->answer = m_work.run([this, operation, encoded] { return answerStart(operation, encoded); },
                                           "finding UWB start");
        } catch (...) {
            failed(operation, std::current_exception());
        }
        co_return;
    }

    // An offer, on the target.
    std::shared_ptr<FindingSearchWork> match;
    for (const auto& work : m_ports.activeSearches()) {
        if (!work) continue;
        const auto& permission = work->permission().permission();
        const auto& lease = work->search();
        if (permission.owner() == m_account && permission.peer() == port.peerId &&
            permission.fingerprint() == port.fingerprint && lease.id() == control.id() &&
            control.grant() == std::optional<std::string>(lease.grant()) && lease.revision() == control.revision() &&
            lease.sequence() >= control.sequence() && lease.accepted() && work->current()) {
            match = work;
            break;
        }
    }
    if (!match) co_return;
    prune();
    const auto found = std::find_if(m_targets.begin(), m_targets.end(),
                                    [&](const auto& entry) { return entry.first.lock() == match; });
    if (found == m_targets.end()) co_return;
    const auto choice = found->second;
    const Bytes offerBytes = control.parameters().value_or(Bytes{});
    // An offer for a choice already used never starts a second operation. The same bytes again are
    // ignored; different bytes under the same identity retire the running operation.
    if (choice->started) {
        const auto held = choice->operation.lock();
        if (held && held == m_operation && matches(*held, port, control) && held->localParameters &&
            *held->localParameters != offerBytes) {
            retire(held);
        }
        co_return;
    }
    // Used up even if the slot is taken or the family does not fit, so the seeker cannot try again
    // within this search.
    choice->started = true;
    if (m_operation || !choiceCurrent(choice) || control.family() != FindingUwbFamily::fira) co_return;
    try {
        const auto offer = FindingFiraOffer::decode(offerBytes);
        if (!offer) {
            retireChoice(choice);
            co_return;
        }
        // Takes the offer's sequence and not the lease's newer one, because the seeker compares
        // the answer with the sequence of its own operation.
        const auto reserved = reserve(choice, control.sequence());
        reserved->localParameters = offerBytes;
        reserved->offered = true;
        reserved->ready = true;
        reserved->start = m_work.run([this, reserved, offerBytes] { return targetStart(reserved, offerBytes); },
                                     "finding UWB answer");
    } catch (...) {
        // Also retires the operation if it had already been reserved.
        retireChoice(choice);
        report(std::current_exception());
    }
}

// Readings exist for the seeker's session alone, and only while ranging. The null check keeps a
// target's empty session from matching a null argument.
std::optional<FindingUwbReading> FindingUwbCoordinator::reading(const std::shared_ptr<FindingSeekerSession>& session) {
    const auto operation = m_operation;
    if (!operation || !session || operation->choice->session.lock() != session || !live(operation) ||
        !operation->ranging || !operation->native) {
        return std::nullopt;
    }
    try {
        return operation->native->reading();
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<void> FindingUwbCoordinator::close() {
    if (!m_closed) {
        if (m_operation) retire(m_operation);
        // Setting the flag is enough here, because the one operation that could be attached to a
        // choice was retired above.
        for (const auto& entry : m_sources) entry.second->retired = true;
        for (const auto& entry : m_targets) entry.second->retired = true;
        disconnect(m_source);
        m_closed = true;
    }
    // Waits for the clean-up and the other tasks. A second call skips the retirement and waits as
    // well.
    co_await m_work.close();
}

}  // namespace ulvox::finding

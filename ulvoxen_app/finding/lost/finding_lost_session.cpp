/*
 * Runs one lost mode session: open() checks the inputs, registers an erasure guard and starts
 * startRun(), which prepares the participation, tries one capture, waits out the countdown and has
 * the sender dispatch one SOS batch. Meanwhile a periodic refresh() moves the deadline forward or
 * retires the session, and resendPoint() may append a location to the batch. Checks are repeated
 * after a co_await because the session can retire while it is suspended. retire() only stops work;
 * cleanup() then closes captures and participation, and close() lets a caller wait for that or try
 * it again.
 */
#include "ulvoxen_app/finding/lost/finding_lost_session.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding {

namespace {

bool hexAccount(const std::string& account) {
    return account.size() == 64 && std::all_of(account.begin(), account.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool holds(const std::function<bool()>& test) {
    try {
        // An unset test counts as no, so a session built without allowed or uiPresent is refused
        // in open().
        return test && test();
    } catch (...) {
        return false;
    }
}

// A fix just captured without an age of its own is as old as the capture,
// so that aging it later tells receivers how old it is.
SharedLocation freshFix(const SharedLocation& fix) {
    if (fix.fixAgeSeconds()) return fix;
    return SharedLocation(fix.latitudeE7(), fix.longitudeE7(), fix.accuracyMeters(), 0);
}

// The native indication's view of the session, which must not keep it alive.
class LostPort final : public FindingLostSessionPort {
public:
    // The names are copied, so they can still be read through the port after the session is gone.
    LostPort(const std::shared_ptr<FindingLostSession>& session)
        : m_session(session), m_account(session->account()), m_id(session->id()), m_token(session->token()) {}

    const std::string& account() const override { return m_account; }
    const std::string& id() const override { return m_id; }
    const std::string& token() const override { return m_token; }
    bool current() override {
        const auto session = m_session.lock();
        return session && session->current();
    }
    std::chrono::microseconds remaining() override {
        const auto session = m_session.lock();
        return session ? session->remaining() : std::chrono::microseconds(0);
    }
    void retire() override {
        if (const auto session = m_session.lock()) session->retire();
    }

private:
    std::weak_ptr<FindingLostSession> m_session;
    std::string m_account;
    std::string m_id;
    std::string m_token;
};

}  // namespace

FindingLostSession::FindingLostSession(FindingLostSessionInputs inputs)
    : m_inputs(std::move(inputs)), m_id(newToken()), m_token(newToken()) {}

FindingLostSession::~FindingLostSession() {
    // Covers a session dropped before cleanup; cleanupRun() empties this callback when it has
    // unregistered the guard itself.
    if (m_unregisterGuard) m_unregisterGuard();
}

std::shared_ptr<FindingLostSession> FindingLostSession::open(FindingLostSessionInputs inputs) {
    // Missing services raise ArgumentError; the refusals further down are ordinary outcomes and
    // raise FeatureAdmissionCancelled.
    if (!inputs.clock || !inputs.timers || !inputs.sender || !inputs.participation || !inputs.guards) {
        throw ArgumentError("Lost mode without its services");
    }
    if (!hexAccount(inputs.account) || inputs.leases.empty() || inputs.leases.size() > kContactLimit) {
        throw FeatureAdmissionCancelled();
    }
    std::set<std::string> peers;
    for (const auto& lease : inputs.leases) {
        if (!lease || lease->permission().owner() != inputs.account) throw FeatureAdmissionCancelled();
        if (!peers.insert(lease->permission().peer()).second) throw FeatureAdmissionCancelled();
    }
    std::shared_ptr<FindingLostSession> session(new FindingLostSession(std::move(inputs)));
    // Asked before anything is registered, so a refusal here has nothing to undo.
    if (!session->mayAct()) throw FeatureAdmissionCancelled();

    for (const auto& lease : session->m_inputs.leases) {
        const std::string& peer = lease->permission().peer();
        std::string name;
        try {
            if (session->m_inputs.name) name = session->m_inputs.name(peer);
        } catch (...) {
            name.clear();
        }
        // A display name must not stop the alert: a failed, empty or overlong one is replaced by
        // the peer's id rather than cut.
        if (name.empty() || name.size() > PrivateTarget::kMaxNameLength) name = peer;
        session->m_targets.emplace_back(peer, name);
    }
    const ProtocolTime now = session->m_inputs.clock();
    session->m_opened = now;
    session->m_until = now + kLostWindow;
    session->m_countdownUntil = now + kLostCountdown;
    const std::weak_ptr<FindingLostSession> weak = session;
    // The registry gets a weak pointer; once the session is gone the guard just passes on to
    // next(), so an erasure is not held up.
    session->m_unregisterGuard = session->m_inputs.guards->registerGuard(
        [weak](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
            if (const auto held = weak.lock()) {
                co_await held->guard(std::move(scope), std::move(next));
            } else {
                co_await next();
            }
        });
    try {
        session->m_participation = session->m_inputs.participation(session);
        if (!session->m_participation) throw FeatureAdmissionCancelled();
    } catch (...) {
        // Taking the callback out first keeps the destructor from unregistering a second time.
        const auto unregister = std::exchange(session->m_unregisterGuard, nullptr);
        if (unregister) unregister();
        session->m_retired = true;
        throw;
    }
    if (session->m_retired) {
        // Retired while its participation was made: wind that down too.
        session->m_participation->retire();
        // The factory got the session and could retire it while m_participation was still empty;
        // retire() then returned before starting the wind-down, so it is started here.
        session->m_retirement = SharedResult<void>::fromTask(session->retireRun(session));
        throw FeatureAdmissionCancelled();
    }
    session->m_starting = SharedResult<void>::fromTask(session->startRun(session));
    return session;
}

std::shared_ptr<FindingLostSessionPort> FindingLostSession::port() {
    return std::make_shared<LostPort>(shared_from_this());
}

void FindingLostSession::report(std::exception_ptr error) noexcept {
    if (!error || !m_inputs.report) return;
    // Reports are made from catch blocks and wind-down code, where a failing reporter must not
    // replace the first error or cut the cleanup short.
    try {
        m_inputs.report(error);
    } catch (...) {
    }
}

void FindingLostSession::announce() {
    if (!m_changesClosed) Q_EMIT changed();
}

// ------------------------------------------------------------------ checks

bool FindingLostSession::leasesCurrent() const {
    for (const auto& lease : m_inputs.leases) {
        try {
            if (!lease->current()) return false;
        } catch (...) {
            return false;
        }
    }
    return true;
}

bool FindingLostSession::mayAct() {
    if (m_retired) return false;
    // Unlike current() this never retires the session and also needs uiPresent, so it may turn
    // false and later true again.
    return holds(m_inputs.allowed) && holds(m_inputs.uiPresent) && leasesCurrent();
}

bool FindingLostSession::current() {
    if (m_retired) return false;
    bool fine = holds(m_inputs.allowed) && leasesCurrent();
    if (fine) {
        try {
            const ProtocolTime now = m_inputs.clock();
            // The start is included and the end is not: at exactly m_until the session is over. A
            // clock set back before m_opened ends it too.
            fine = now >= m_opened && now < m_until;
        } catch (...) {
            fine = false;
        }
    }
    if (!fine) retire();
    return fine;
}

std::chrono::microseconds FindingLostSession::remaining() {
    if (!current()) return std::chrono::microseconds(0);
    return m_until - m_inputs.clock();
}

std::chrono::microseconds FindingLostSession::countdownRemaining() {
    if (m_retired || m_batch) return std::chrono::microseconds(0);
    const auto left = m_countdownUntil - m_inputs.clock();
    return std::max(left, std::chrono::microseconds(0));
}

bool FindingLostSession::hasPendingCapture() const {
    return std::any_of(m_acquisitions.begin(), m_acquisitions.end(),
                       [](const auto& acquisition) { return !acquisition->fenced(); });
}

std::optional<SharedLocation> FindingLostSession::pendingPoint() const {
    if (!m_pendingPoint) return std::nullopt;
    return m_pendingPoint->location;
}

std::optional<SosBatch> FindingLostSession::activeBatch() const {
    if (!m_batch) return std::nullopt;
    std::optional<SosBatch> stored;
    try {
        // The sender's stored copy is asked because a closure recorded after the dispatch would
        // not show in m_batch. A lookup that fails counts as no active batch, and refresh() then
        // retires the session.
        stored = m_inputs.sender->batch(m_batch->id);
    } catch (...) {
        return std::nullopt;
    }
    if (!stored || stored->closure) return std::nullopt;
    const auto age = m_inputs.clock() - stored->created;
    if (age < std::chrono::microseconds(0) || age >= kLostBatchLife) return std::nullopt;
    return stored;
}

std::function<bool()> FindingLostSession::actionTest() {
    const std::weak_ptr<FindingLostSession> weak = weak_from_this();
    // Handed to the capture and the sender, which may call it late, so it holds the session weakly
    // and answers no once it is gone.
    return [weak] {
        const auto held = weak.lock();
        return held && held->current() && held->mayAct();
    };
}

// ------------------------------------------------------------------- start

QCoro::Task<void> FindingLostSession::startRun(std::shared_ptr<FindingLostSession> self) {
    try {
        if (!current() || !mayAct()) throw FeatureAdmissionCancelled();
        {
            const SharedResult<void> preparing = m_participation->prepare();
            co_await preparing;
        }
        if (!current() || !mayAct() || !m_participation->current()) throw FeatureAdmissionCancelled();
        // Renewals start only from here, since refresh() must not renew a participation that is
        // not yet prepared.
        m_active = true;
        const std::weak_ptr<FindingLostSession> weak = self;
        m_refreshTimer = m_inputs.timers->createPeriodic(kLostRenewal);
        QObject::connect(m_refreshTimer.get(), &Timer::fired, this, [weak] {
            if (const auto held = weak.lock()) held->refresh();
        });
        m_refreshTimer->start();

        // The one capture of the start; without one the alert goes alone.
        std::shared_ptr<FindingPointAcquisition> acquisition;
        // A refused capture is accepted and the alert goes out without a point; another exception
        // reaches the outer catch and ends the session.
        try {
            if (m_inputs.capture) acquisition = m_inputs.capture(actionTest());
        } catch (const FeatureAdmissionCancelled&) {
            acquisition = nullptr;
        }
        if (acquisition) {
            m_acquisitions.push_back(acquisition);
            // The lambda captures nothing and takes its values as parameters, which the coroutine
            // frame copies; captures would die with the lambda object while the coroutine is still
            // suspended.
            const auto watch = [](std::weak_ptr<FindingLostSession> weak,
                                  SharedResult<std::optional<SharedLocation>> running) -> QCoro::Task<void> {
                const std::optional<SharedLocation> position = co_await running;
                const auto held = weak.lock();
                // Once the batch exists a fix no longer belongs to the alert; the tracked point
                // further down sends it instead.
                if (!held || !position || held->m_batch) co_return;
                if (held->current() && held->mayAct()) {
                    held->m_pendingPoint = Pending{freshFix(*position), held->m_inputs.clock()};
                    held->announce();
                }
            };
            watch(weak, acquisition->running());
        }

        co_await countdownRun();
        // The countdown also completes when the session retires, so its end alone does not permit
        // the dispatch.
        if (!current() || !mayAct()) throw FeatureAdmissionCancelled();

        std::optional<SharedLocation> point;
        if (m_pendingPoint) {
            // A fix stored 4 s ago is aged by 4 s; a clock that went back gives 0 instead of a
            // negative age.
            const auto elapsed = std::max(m_inputs.clock() - m_pendingPoint->fixAt, std::chrono::microseconds(0));
            point = m_pendingPoint->location.agedBy(elapsed);
        }
        FindingSosDispatch request;
        request.location = point;
        request.targets = m_targets;
        request.text = point ? point->withFallback(m_inputs.alertText) : m_inputs.alertText;
        request.beacon = m_inputs.beacon;
        request.canAdmit = actionTest();
        // From here a batch exists: the countdown reads zero and losing the user interface no
        // longer ends the session, see refresh().
        m_batch = co_await m_inputs.sender->dispatch(std::move(request));
        m_pendingPoint.reset();

        // The alert left without a location, so a fix that arrives later is appended under the
        // session's id and opening time.
        if (!point && acquisition) {
            const auto running = acquisition->running();
            trackPoint([this, running]() -> QCoro::Task<void> {
                const std::optional<SharedLocation> position = co_await running;
                if (!position || !current() || !mayAct()) co_return;
                co_await append(freshFix(*position), m_id, m_opened, [] { return true; });
            });
        }
        if (m_retired) throw FeatureAdmissionCancelled();
        announce();
        m_started.complete();
    } catch (...) {
        const auto failure = std::current_exception();
        retire();
        m_pendingPoint.reset();
        // Completed on failure too, so a waiter is released; the error itself goes to report().
        m_started.complete();
        report(failure);
    }
}

QCoro::Task<void> FindingLostSession::countdownRun() {
    armCountdown();
    const SharedResult<void> countdown = m_countdown;
    co_await countdown;
}

void FindingLostSession::armCountdown() {
    if (m_countdown.isFinished()) return;
    // Works from the clock on every firing: if time is still left the timer is started again, and
    // only a spent countdown or a session that may not act completes the wait.
    const auto left = countdownRemaining();
    if (!current() || !mayAct() || left <= std::chrono::microseconds(0)) {
        m_countdownTimer.reset();
        m_countdown.complete();
        return;
    }
    if (!m_countdownTimer) {
        m_countdownTimer = m_inputs.timers->createSingleShot(std::chrono::milliseconds(0));
        const std::weak_ptr<FindingLostSession> weak = weak_from_this();
        QObject::connect(m_countdownTimer.get(), &Timer::fired, this, [weak] {
            if (const auto held = weak.lock()) held->armCountdown();
        });
    }
    // Rounded up, so that the timer never fires before the countdown ends.
    m_countdownTimer->start(std::chrono::ceil<std::chrono::milliseconds>(left));
}

// ------------------------------------------------------------------ points

QCoro::Task<void> FindingLostSession::append(SharedLocation position, std::string pointId, ProtocolTime created,
                                             std::function<bool()> test) {
    if (!m_batch || !current() || !holds(test)) throw FeatureAdmissionCancelled();
    const std::weak_ptr<FindingLostSession> weak = weak_from_this();
    FindingSosPoint request;
    request.pointId = std::move(pointId);
    request.batchId = m_batch->id;
    // The session and the test are checked again when the sender asks, as both may have changed
    // since the check on entry.
    request.canAdmit = [weak, test] {
        const auto held = weak.lock();
        return held && held->current() && holds(test);
    };
    request.created = created;
    request.location = position;
    for (const auto& target : m_targets) request.contactIds.push_back(target.id());
    request.text = m_inputs.pointText;
    co_await m_inputs.sender->appendPoint(std::move(request));
}

SharedResult<void> FindingLostSession::trackPoint(std::function<QCoro::Task<void>()> body) {
    SharedResult<void> result;
    // Stored before pointRun() starts, because that may finish without suspending and then clears
    // m_pointTask; stored afterwards, a finished task would block later resends.
    m_pointTask = result;
    // pointRun() holds the session and the body in its own frame, so a body that is a capturing
    // coroutine lambda keeps its captures while suspended.
    pointRun(shared_from_this(), result, std::move(body));
    return result;
}

QCoro::Task<void> FindingLostSession::pointRun(std::shared_ptr<FindingLostSession> self, SharedResult<void> result,
                                               std::function<QCoro::Task<void>()> body) {
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_pointTask && m_pointTask->sameAs(result)) m_pointTask.reset();
    m_pendingPoint.reset();
    announce();
    if (failure) {
        report(failure);
        result.fail(failure);
    } else {
        result.complete();
    }
}

SharedResult<void> FindingLostSession::resendPoint(std::function<bool()> test) {
    if (m_inputs.beacon || !current() || !mayAct()) throw FeatureAdmissionCancelled();
    const auto active = activeBatch();
    // One point per batch: an update already stored, a task under way or a capture still open
    // refuses another.
    if (!active || active->pointUpdate || m_pointTask || hasPendingCapture()) throw FeatureAdmissionCancelled();
    const auto latch = std::make_shared<bool>(true);
    const std::weak_ptr<FindingLostSession> weak = weak_from_this();
    std::function<bool()> action = [weak, latch, test] {
        // The latch makes one failure final: yes, no, yes from the checks comes out as yes, no,
        // no, so a capture interrupted by a hidden interface is not picked up again.
        if (!*latch) return false;
        const auto held = weak.lock();
        const bool fine = held && held->current() && held->mayAct() && holds(test);
        if (!fine) *latch = false;
        return fine;
    };
    if (!action()) throw FeatureAdmissionCancelled();
    std::string pointId = newToken();
    const ProtocolTime created = m_inputs.clock();
    return trackPoint([this, action, pointId, created]() -> QCoro::Task<void> {
        auto acquisition = m_inputs.capture(action);
        if (!acquisition) throw FeatureAdmissionCancelled();
        m_acquisitions.push_back(acquisition);
        announce();
        const auto running = acquisition->running();
        const std::optional<SharedLocation> position = co_await running;
        // Without a position or permission the task ends quietly, so a completed result does not
        // prove that a point was sent.
        if (!position || !action()) co_return;
        co_await append(freshFix(*position), pointId, created, action);
    });
}

// ----------------------------------------------------------------- refresh

void FindingLostSession::refresh() {
    if (!current()) return;
    if (m_batch && !activeBatch()) {
        retire();
        return;
    }
    // Before the dispatch a session that may not act is over; with a batch out it stays open, and
    // only captures and the waiting point are dropped.
    if (!mayAct()) {
        for (const auto& acquisition : m_acquisitions) acquisition->retire();
        m_pendingPoint.reset();
        if (!m_batch) {
            retire();
            return;
        }
    }
    if (m_active && !m_renewal.isRunning()) {
        auto self = shared_from_this();
        m_renewal.run([this, self]() { return renewRun(self); });
    }
}

QCoro::Task<void> FindingLostSession::renewRun(std::shared_ptr<FindingLostSession> self) {
    try {
        if (!current()) co_return;
        // Moved before the wait, so current() keeps passing while the renewal runs. The check
        // before it ensures that a deadline already past is not revived.
        m_until = m_inputs.clock() + kLostWindow;
        {
            const SharedResult<void> renewing = m_participation->renew();
            co_await renewing;
        }
        if (!m_participation->current()) retire();
    } catch (...) {
        report(std::current_exception());
        retire();
    }
}

// --------------------------------------------------------------- retiring

void FindingLostSession::retire() {
    if (m_retired) return;
    // Set first, so calls that come back through the port or an announcement return at once.
    m_retired = true;
    if (m_countdownTimer) m_countdownTimer->stop();
    if (m_refreshTimer) m_refreshTimer->stop();
    m_pendingPoint.reset();
    // Wakes startRun() if it is waiting for the countdown; otherwise drain() would wait for a
    // start that never ends.
    m_countdown.complete();
    for (const auto& acquisition : m_acquisitions) acquisition->retire();
    if (m_participation) m_participation->retire();
    announce();
    // Only an opened session winds down: one refused while opening holds
    // nothing yet.
    if (!m_starting && !m_participation) return;
    m_retirement = SharedResult<void>::fromTask(retireRun(shared_from_this()));
}

QCoro::Task<void> FindingLostSession::drain() {
    // The start goes first because it may still create a point task, which the next line must then
    // see.
    if (m_starting) co_await settled(*m_starting);
    if (m_pointTask) co_await settled(*m_pointTask);
    if (auto renewing = m_renewal.current()) co_await settled(*renewing);
}

QCoro::Task<void> FindingLostSession::retireRun(std::shared_ptr<FindingLostSession> self) {
    // The retirement may come from inside the start; let it unwind first.
    co_await yieldToEventLoop();
    co_await drain();
    try {
        const SharedResult<void> cleaning = cleanup();
        co_await cleaning;
    } catch (...) {
        report(std::current_exception());
    }
}

SharedResult<void> FindingLostSession::close() {
    retire();
    if (m_cleaned) return SharedResult<void>::completed();
    if (auto closing = m_closing.current()) return *closing;
    const bool again = m_closeRequested;
    m_closeRequested = true;
    auto self = shared_from_this();
    return m_closing.run([this, self, again]() { return closeRun(self, again); });
}

QCoro::Task<void> FindingLostSession::closeRun(std::shared_ptr<FindingLostSession> self, bool again) {
    if (!again) {
        if (m_retirement) co_await settled(*m_retirement);
        if (m_cleaned) co_return;
        // The first close() passes on the failure of the automatic cleanup; a later one skips this
        // part and tries again.
        if (m_cleanupFailure) std::rethrow_exception(m_cleanupFailure);
    }
    co_await drain();
    // cleanup() repeats a stored failure without working, so it is cleared to make the retry real.
    m_cleanupFailure = nullptr;
    const SharedResult<void> cleaning = cleanup();
    co_await cleaning;
}

SharedResult<void> FindingLostSession::cleanup() {
    if (m_cleaned) return SharedResult<void>::completed();
    if (m_cleanupFailure) return SharedResult<void>::failed(m_cleanupFailure);
    if (auto cleaning = m_cleaning.current()) return *cleaning;
    auto self = shared_from_this();
    return m_cleaning.run([this, self]() { return cleanupRun(self); });
}

QCoro::Task<void> FindingLostSession::cleanupRun(std::shared_ptr<FindingLostSession> self) {
    try {
        while (!m_acquisitions.empty()) {
            const auto acquisition = m_acquisitions.front();
            try {
                const SharedResult<void> closing = acquisition->close();
                co_await closing;
            } catch (...) {
            }
            // Errors from close() are ignored because cleaned() decides. An acquisition that is
            // still not clean stops here and stays in the list, so a retry begins with it and the
            // participation is not closed before it.
            if (!acquisition->cleaned()) throw StateError(FindingPointAcquisition::kGpsRemainsOwned);
            std::erase(m_acquisitions, acquisition);
        }
        try {
            const SharedResult<void> closing = m_participation->close();
            co_await closing;
        } catch (...) {
        }
        if (!m_participation->closed()) throw StateError(kLostModeRemainsOwned);
    } catch (...) {
        m_cleanupFailure = std::current_exception();
        throw;
    }
    m_cleaned = true;
    if (auto unregister = std::exchange(m_unregisterGuard, nullptr)) unregister();
    // Forgetting may drop the owner's reference; self keeps the object alive for the lines that
    // follow.
    if (m_inputs.forget) m_inputs.forget(this);
    announce();
    m_changesClosed = true;
}

// ---------------------------------------------------------------- erasure

bool FindingLostSession::affectedBy(const MessageHistoryScope& scope) const {
    if (scope.allPrivate) return true;
    if (scope.groups || scope.publicHistory) return false;
    for (const auto& target : m_targets) {
        if (scope.affectsPrivate(m_inputs.localDevice, target.id())) return true;
    }
    if (!scope.messageId) return false;
    // The batch's references are not settled yet in these cases, so the erased message could
    // belong to it and the answer is yes.
    if (!m_batch || m_pointTask) return true;
    std::optional<SosBatch> stored;
    try {
        stored = m_inputs.sender->batch(m_batch->id);
    } catch (...) {
        return true;
    }
    const SosBatch& known = stored ? *stored : *m_batch;
    for (const auto& [job, reference] : known.references) {
        if (reference == *scope.messageId) return true;
    }
    return false;
}

QCoro::Task<void> FindingLostSession::guard(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next) {
    if (!m_cleaned && affectedBy(scope)) {
        auto self = shared_from_this();
        // The session is closed before next() so that its own work has wound down when the erasure
        // goes on; a failed close is reported and does not stop it.
        retire();
        try {
            const SharedResult<void> closing = close();
            co_await closing;
        } catch (...) {
            report(std::current_exception());
        }
    }
    co_await next();
}

}  // namespace ulvox::finding

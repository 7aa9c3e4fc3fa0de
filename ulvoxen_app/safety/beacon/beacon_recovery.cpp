/*
 * Drives both ends of the beacon exit exchange, each end keeping at most one exchange in memory.
 * On the owner's phone request() stores an Attempt, sends the first control and waits for a result
 * that the timer, a failed send, an acknowledgement or onClose() supplies. On the beacon's phone
 * issue() stores a Pending challenge, and confirm() takes it out before the exit begins. Sending
 * runs in tracked tasks, so receive() does not wait for it. The leases tie the steps together:
 * they are asked again before and during the work, and one failure ends them for good.
 */
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::safety {

namespace {

// The method differs from step to step and the owner's first control carries no challenge, so
// neither is compared here; callers that expect a certain challenge compare it themselves.
bool matches(const FindingControl& a, const FindingControl& b) {
    return a.id() == b.id() && a.grant() == b.grant() && a.revision() == b.revision();
}

// Carries over the id, revision and grant of the answered control, which is what lets matches()
// tie each later step to the first request.
FindingControl reply(const FindingControl& answered, FindingMethod method, std::string challenge) {
    FindingControlFields fields;
    fields.grant = answered.grant();
    fields.challenge = std::move(challenge);
    return FindingControl(answered.id(), method, answered.revision(), std::move(fields));
}

// An empty function and a throwing one both count as a refusal.
bool asks(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Shared between request() and its sending tasks, so a task that finishes late still has a valid
// object after m_attempt was cleared. `challenge` stays empty until the beacon's challenge is
// accepted, and no acknowledgement is accepted before that.
struct BeaconRecovery::Attempt {
    std::shared_ptr<BeaconExitPath> path;
    FindingControl control;
    Check lease;
    SharedResult<BeaconExitResult> result;
    std::optional<std::string> challenge;
    std::unique_ptr<Timer> timer;

    void resolve(BeaconExitResult value) const { result.complete(value); }
};

// Holds two checks of different width. `lease` covers time, eligibility, age decision and
// permission; `current` also demands an active beacon with the same configuration and a current
// path. The acknowledgement is prepared with the narrower `lease`, because it is delivered only
// after the beacon has left that state.
struct BeaconRecovery::Pending {
    Check lease;
    std::shared_ptr<const BeaconConfiguration> configuration;
    FindingControl control;
    Check current;
    ProtocolTime deadline;
    std::shared_ptr<BeaconExitPath> path;
};

BeaconRecovery::BeaconRecovery(BeaconRecoveryPorts& ports, TimerFactory& timers, BeaconParticipation* participation)
    : m_ports(ports), m_timers(timers), m_participation(participation) {}

BeaconRecovery::~BeaconRecovery() = default;

// The check passes from age zero up to, but not including, 20 seconds: at 19 seconds it can hold,
// at 20 it fails. A negative age, from a clock that moved back, fails too.
BeaconRecovery::Check BeaconRecovery::lease(Check inner, ProtocolTime opened) {
    struct State {
        bool failed = false;
    };
    // Shared so that all copies of the returned check fail together once one of them has failed.
    auto state = std::make_shared<State>();
    const std::weak_ptr<bool> life = m_life;
    return [this, life, state, inner = std::move(inner), opened] {
        if (state->failed) return false;
        bool holds = false;
        try {
            // The life token comes first because it expires with the service, and everything after
            // it is reached through `this`.
            if (!life.expired() && !m_closedFlag) {
                const auto age = m_ports.now() - opened;
                holds = age >= ProtocolTime::duration::zero() && age < kBeaconExitStepLifetime && inner();
            }
        } catch (...) {
            holds = false;
        }
        if (!holds) state->failed = true;
        return holds;
    };
}

BeaconRecovery::Check BeaconRecovery::lease(Check inner) { return lease(std::move(inner), m_ports.now()); }

template <typename Make>
void BeaconRecovery::track(Make make, const char* label) {
    // Errors of sending tasks never reach a caller: each turns into its own
    // outcome inside the task.
    m_tasks.start(
        [make = std::move(make)]() -> QCoro::Task<void> {
            try {
                co_await make();
            } catch (...) {
            }
        },
        label);
}

QCoro::Task<BeaconExitResult> BeaconRecovery::request(BeaconRecoveryPort port, FindingControl status,
                                                      std::function<bool()> current) {
    // Refuses before anything is stored, so a second call leaves the running attempt untouched. A
    // status without a state counts as one that does not grant.
    if (m_closedFlag || m_attempt || status.method() != FindingMethod::status || !status.state().value_or(false) ||
        !status.beaconName() || !status.grant() || !asks(current)) {
        throw FeatureAdmissionCancelled();
    }
    // Nothing has been received yet on this side, so there is no incoming link to tie the path to.
    std::shared_ptr<BeaconExitPath> path = m_ports.path(port, std::nullopt);
    if (!path) co_return BeaconExitResult::moveCloser;
    FindingControlFields fields;
    fields.grant = status.grant();
    FindingControl control(m_ports.newToken(), FindingMethod::beaconExitRequest, status.revision(), std::move(fields));
    auto attempt = std::make_shared<Attempt>(Attempt{
        path, control, lease([current, path] { return asks(current) && path->current(); }), {}, std::nullopt, nullptr});
    // Stored before the send starts, so an early answer finds its attempt. Nothing suspends
    // between the test of m_attempt above and this line, so two calls cannot both pass.
    m_attempt = attempt;
    attempt->timer = m_timers.createSingleShot(kBeaconExitStepLifetime);
    // The lease is only asked when something happens; the timer is what ends the wait when no
    // answer comes. The attempt owns the timer, so a strong pointer in the handler would keep both
    // alive in a cycle.
    QObject::connect(attempt->timer.get(), &Timer::fired, [weak = std::weak_ptr<Attempt>(attempt)] {
        if (const auto held = weak.lock()) held->resolve(BeaconExitResult::unknown);
    });
    attempt->timer->start();
    track(
        [attempt]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await attempt->path->send(attempt->control, attempt->lease);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) co_return;
            // A challenge already received proves that the request arrived despite the error, so
            // the outcome is open. Without one, a path that is still current also leaves it open,
            // and only a lost path becomes moveCloser.
            if (attempt->challenge || asks([&] { return attempt->path->current(); })) {
                attempt->resolve(BeaconExitResult::unknown);
            } else {
                attempt->resolve(BeaconExitResult::moveCloser);
            }
        },
        "beacon exit request");
    BeaconExitResult result = BeaconExitResult::unknown;
    try {
        result = co_await attempt->result;
    } catch (...) {
        result = BeaconExitResult::unknown;
    }
    attempt->timer.reset();
    if (m_attempt == attempt) m_attempt.reset();
    co_return result;
}

QCoro::Task<void> BeaconRecovery::receive(BeaconRecoveryPort port, FindingControl control) {
    if (m_closedFlag || !control.beaconRecovery()) co_return;
    switch (control.method()) {
        case FindingMethod::beaconExitRequest: issue(port, control); break;
        case FindingMethod::beaconExitChallenge: onChallenge(port, control); break;
        case FindingMethod::beaconExitConfirm: confirm(port, control); break;
        case FindingMethod::beaconExitAck: {
            const std::shared_ptr<Attempt> attempt = m_attempt;
            // The test for a stored challenge must precede the comparison: two empty optionals are
            // equal, so an acknowledgement without a challenge would otherwise match an attempt
            // that has none.
            if (!attempt || !attempt->challenge || control.challenge() != attempt->challenge || !attempt->lease() ||
                !attempt->path->acceptsIngress(port) || !matches(control, attempt->control)) {
                throw FeatureAdmissionCancelled();
            }
            attempt->resolve(BeaconExitResult::closed);
            break;
        }
        default: break;
    }
}

void BeaconRecovery::onChallenge(const BeaconRecoveryPort& port, const FindingControl& challenge) {
    const std::shared_ptr<Attempt> attempt = m_attempt;
    // Once a challenge is stored, further ones are dropped, so an attempt sends at most one
    // confirmation.
    if (!attempt || attempt->challenge || !challenge.challenge() || !attempt->lease() ||
        !attempt->path->acceptsIngress(port) || !matches(challenge, attempt->control)) {
        return;
    }
    // Set before the confirmation is sent, so an acknowledgement that overtakes the end of that
    // send is still recognised.
    attempt->challenge = challenge.challenge();
    const FindingControl confirmation = reply(challenge, FindingMethod::beaconExitConfirm, *challenge.challenge());
    const std::weak_ptr<bool> life = m_life;
    track(
        [this, life, attempt, confirmation]() -> QCoro::Task<void> {
            const Check current = [this, life, attempt] {
                // Comparing with m_attempt stops the confirmation once request() has finished and
                // cleared its attempt.
                return !life.expired() && m_attempt == attempt && attempt->lease();
            };
            std::exception_ptr failure;
            try {
                co_await attempt->path->send(confirmation, current);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) attempt->resolve(BeaconExitResult::unknown);
        },
        "beacon exit confirmation");
}

void BeaconRecovery::issue(const BeaconRecoveryPort& port, const FindingControl& request) {
    if (!m_participation || m_confirming || !request.grant()) return;
    BeaconParticipation& participation = *m_participation;
    const std::shared_ptr<const BeaconConfiguration> configuration = participation.mode().sharedConfiguration();
    if (!configuration || !participation.active()) return;
    // One challenge at a time, until it expires.
    if (m_pending && m_pending->lease()) return;
    if (configuration->owner() != BeaconContact{port.fingerprint, port.peerId}) return;
    const std::shared_ptr<BeaconPermissionLease> permission = m_ports.capturePermission(port.peerId);
    if (!permission || permission->fingerprint() != port.fingerprint) return;
    const BeaconSosGrant grant = permission->grant();
    // The request must name the grant held now: one with revision 3 is dropped when the lease's
    // grant has revision 4.
    if (grant.token != *request.grant() || grant.revision != static_cast<std::int64_t>(request.revision())) return;
    std::shared_ptr<BeaconExitPath> path = m_ports.path(port, port);
    if (!path) return;
    const std::optional<BeaconAgeDecision> decision = m_ports.ageDecision();
    // Read once, so the lease and the pending deadline count from the same instant.
    const ProtocolTime opened = m_ports.now();
    const Check challengeLease = lease(
        [this, decision, permission] {
            // The age decision is compared with the one captured above, so a change during the
            // exchange ends the lease.
            return m_ports.beaconOwnerEligible() && m_ports.ageDecision() == decision && permission->current();
        },
        opened);
    BeaconParticipation* held = m_participation;
    const Check current = [challengeLease, configuration, held, path] {
        // Compares pointers, not contents: a configuration loaded anew ends this challenge even if
        // its values are equal.
        return challengeLease() && held->mode().sharedConfiguration() == configuration && held->active() &&
               path->current();
    };
    if (!current()) return;
    const FindingControl challenge = reply(request, FindingMethod::beaconExitChallenge, m_ports.newToken());
    auto pending = std::make_shared<Pending>(
        Pending{challengeLease, configuration, challenge, current, opened + kBeaconExitStepLifetime, path});
    m_pending = pending;
    const std::weak_ptr<bool> life = m_life;
    track(
        [this, life, pending]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await pending->path->send(pending->control, pending->current);
            } catch (...) {
                failure = std::current_exception();
            }
            // Lets the owner ask again at once after a failed send, without clearing a newer
            // challenge that took this one's place.
            if (failure && !life.expired() && m_pending == pending) m_pending.reset();
        },
        "beacon exit challenge");
}

void BeaconRecovery::confirm(const BeaconRecoveryPort& port, const FindingControl& confirmation) {
    const std::shared_ptr<Pending> pending = m_pending;
    if (!pending || m_confirming || !m_participation) return;
    // The confirmation must come from the owner the challenge went to, not
    // only over the same link.
    if (pending->configuration->owner() != BeaconContact{port.fingerprint, port.peerId}) return;
    if (!pending->current() || !pending->path->acceptsIngress(port) || !matches(confirmation, pending->control) ||
        !confirmation.challenge() || confirmation.challenge() != pending->control.challenge()) {
        return;
    }
    // Taken out before the task starts, so a duplicate confirmation finds nothing. From here
    // m_confirming keeps issue() from opening a new challenge until the task ends.
    m_pending.reset();
    m_confirming = true;
    const std::weak_ptr<bool> life = m_life;
    track(
        [this, life, pending, port, confirmation]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                const FindingControl ack =
                    reply(confirmation, FindingMethod::beaconExitAck, *pending->control.challenge());
                // The deadline remains that of the challenge: a confirmation 12 seconds after
                // opening leaves 8 seconds for the acknowledgement.
                BeaconExitAcknowledgement prepared =
                    co_await m_ports.prepareExitAck(port, ack, pending->lease, pending->deadline);
                // Preparing may suspend, so the activation is checked again before beacon mode is
                // left.
                if (!life.expired() && pending->current() && asks(prepared.current)) {
                    co_await m_participation->exitFromOwnerPhone(pending->configuration, std::move(prepared));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // Cleared after a failure as well, so that the owner can start over.
            if (!life.expired()) m_confirming = false;
            if (failure) std::rethrow_exception(failure);
        },
        "beacon exit confirmed");
}

QCoro::Task<void> BeaconRecovery::onClose() {
    // Set first, so leases fail from here on. The waiting attempt is then resolved before the
    // tasks are closed, which lets request() return.
    m_closedFlag = true;
    if (m_attempt) m_attempt->resolve(BeaconExitResult::unknown);
    m_pending.reset();
    co_await m_tasks.close();
    closeLifecycle();
}

}  // namespace ulvox::safety

/*
 * Brings the beacon up and down around the mode's stored record. A start captures contact leases,
 * reserves and prepares a notice, starts Bluetooth, binds the SOS delivery and sets the active
 * flag last; every teardown of a held notice goes through closeOriginal. Start, stop, owner exit
 * and closing are separate flights that look at each other: a start gives way to a running stop,
 * and a stop first waits for a running owner exit. The checks handed to ports are asked again
 * after waits, so a withdrawn condition ends the work at its next check. Ordinary transport
 * resumes when the mode allows it again.
 */
#include "ulvoxen_app/safety/beacon/beacon_participation.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/beacon/beacon_sos_delivery.h"

namespace ulvox::safety {

namespace {

// Waits for a flight that may be running and drops its error. The caller needs that flight to be
// over, not its outcome.
QCoro::Task<void> awaitQuietly(std::optional<SharedResult<void>> running) {
    if (!running) co_return;
    try {
        co_await *running;
    } catch (...) {
    }
}

}  // namespace

BeaconParticipation::BeaconParticipation(BeaconMode& mode, BeaconParticipationPorts& ports)
    : m_mode(mode), m_ports(ports) {}

BeaconParticipation::~BeaconParticipation() = default;

// Compares the shared pointer, not the contents: an equal configuration in another object is not
// eligible. A port that throws counts as a refusal.
bool BeaconParticipation::eligible(const std::shared_ptr<const BeaconConfiguration>& configuration) {
    if (m_retired || !configuration) return false;
    try {
        return m_ports.beaconOwnerEligible() && m_mode.sharedConfiguration() == configuration;
    } catch (...) {
        return false;
    }
}

bool BeaconParticipation::active() const {
    if (!m_active || !m_notice) return false;
    try {
        return m_notice->current() && m_ports.beaconRadioCurrent();
    } catch (...) {
        return false;
    }
}

// A repeated value does not call update(), so overlapping teardown paths may each clear the flag.
void BeaconParticipation::setActive(bool active) {
    if (m_active == active) return;
    m_active = active;
    update();
}

void BeaconParticipation::setRetryNeeded(bool retryNeeded) {
    if (m_retryNeeded == retryNeeded) return;
    m_retryNeeded = retryNeeded;
    update();
}

SharedResult<void> BeaconParticipation::start() {
    if (m_retired) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (active()) return SharedResult<void>::completed();
    return m_start.run([this] { return startRun(); });
}

// Can complete without error and without a beacon, when there is no eligible configuration or no
// usable lease. Callers that need to know ask active().
QCoro::Task<void> BeaconParticipation::startRun() {
    const std::shared_ptr<const BeaconConfiguration> configuration = m_mode.sharedConfiguration();
    const std::optional<std::string> id = m_mode.activeId();
    if (!configuration || !id || !eligible(configuration)) co_return;
    // The stop has to be over first, because the `current` check below refuses while one runs.
    // Eligibility is asked again afterwards, as the wait may have outlasted the configuration.
    co_await awaitQuietly(m_stop.current());
    setRetryNeeded(false);
    if (!eligible(configuration)) co_return;
    if (m_notice) co_await closeOriginal(m_notice);

    // One lease per configured contact, kept only on the fingerprint the
    // beacon was set up with: a re-paired contact is not served.
    Leases leases;
    // An unusable contact is skipped here and the others are still served: with three contacts and
    // one re-paired, two leases remain. activate() would refuse the same three.
    for (const BeaconContact& contact : configuration->contacts()) {
        auto lease = m_ports.capturePermission(contact.peer);
        if (lease && lease->fingerprint() == contact.fingerprint) leases.emplace(contact.peer, std::move(lease));
    }
    if (leases.empty() || !eligible(configuration)) {
        setRetryNeeded(true);
        co_return;
    }

    // `life` is tested first because the check can outlive this object; the other terms read
    // members. A stop that begins during the start makes it fail too, so the start unwinds at its
    // next check.
    const std::weak_ptr<bool> life = m_life;
    const auto current = [this, life, configuration] {
        return !life.expired() && eligible(configuration) && !m_stop.isRunning();
    };
    std::exception_ptr failure;
    try {
        m_ports.setDiscoveryEligibility(true);
        m_ports.configureDiscoveryTexts();
        co_await m_ports.refreshHost();
        if (!current()) throw FeatureAdmissionCancelled();
        auto [title, body] = m_ports.noticeTexts();
        // The withdrawal callback needs the notice that reserveNotice has yet to return, so it
        // reads it from this cell, filled just after. The cell holds a weak pointer, so the
        // callback does not keep its own notice alive. A withdrawal before the cell is filled
        // finds nothing and is ignored.
        auto held = std::make_shared<std::weak_ptr<BeaconNotice>>();
        std::shared_ptr<BeaconNotice> notice =
            m_ports.reserveNotice(std::move(title), std::move(body), [this, life, held] {
                if (!life.expired()) noticeWithdrawn(*held);
            });
        if (!notice) throw FeatureAdmissionCancelled();
        *held = notice;
        // Held before prepare() runs, so that a failure in any later step finds the notice and
        // closes it.
        m_notice = notice;
        co_await notice->prepare(current);
        if (!current() || !notice->current()) throw FeatureAdmissionCancelled();
        // The check keeps its own copy of the leases. A peer without a lease, another fingerprint
        // or a lease no longer current is refused at each call.
        co_await m_ports.startBeaconBluetooth(
            notice, [current, leases](const std::string& peer, const std::string& fingerprint) {
                if (!current()) return false;
                const auto found = leases.find(peer);
                return found != leases.end() && found->second->fingerprint() == fingerprint &&
                       found->second->current();
            });
        if (!current() || !notice->current()) throw FeatureAdmissionCancelled();
        const std::weak_ptr<BeaconNotice> weakNotice = notice;
        auto delivery = std::make_shared<BeaconSosDelivery>(
            [this, current, weakNotice] {
                // Tied to this very notice: once m_notice is reset or replaced, this delivery's
                // check fails, even if a newer beacon is running.
                const auto mine = weakNotice.lock();
                return current() && mine && m_notice == mine && mine->current() && m_ports.beaconRadioCurrent();
            },
            leases, *id, configuration->name());
        m_ports.bindBeaconDelivery(std::move(delivery));
        setActive(true);
    } catch (...) {
        failure = std::current_exception();
    }
    // The cleanup sits outside the handler because co_await is not allowed inside a catch block.
    if (!failure) co_return;
    // A failure under a configuration that has since been replaced or removed does not ask for a
    // retry.
    if (!m_retired && m_mode.sharedConfiguration() == configuration) setRetryNeeded(true);
    if (m_notice) {
        try {
            co_await closeOriginal(m_notice);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

SharedResult<void> BeaconParticipation::stop() { return m_stop.run([this] { return stopRun(); }); }

// Not refused after closing has begun, since onClose() relies on it. Delivery is ended even when
// no notice is held.
QCoro::Task<void> BeaconParticipation::stopRun() {
    co_await awaitQuietly(m_ownerExit.current());
    setActive(false);
    co_await m_ports.drainBeaconWork();
    if (!m_notice) {
        co_await m_ports.endBeaconDelivery(std::nullopt);
    } else {
        co_await closeOriginal(m_notice);
    }
}

// Does nothing for a notice that is no longer the held one. The flag is cleared before the flight
// is joined, so active() is false from here on, even while the closing waits.
SharedResult<void> BeaconParticipation::closeOriginal(std::shared_ptr<BeaconNotice> notice) {
    if (!notice || notice != m_notice) return SharedResult<void>::completed();
    setActive(false);
    return m_closing.run([this, notice] { return closeRun(notice); });
}

// m_notice is reset last: if a step throws, it stays held and the next start or stop tries the
// closing again.
QCoro::Task<void> BeaconParticipation::closeRun(std::shared_ptr<BeaconNotice> notice) {
    co_await m_ports.endBeaconDelivery(std::nullopt);
    co_await m_ports.closeForBeaconTransition(notice);
    co_await notice->close();
    if (m_notice == notice) m_notice.reset();
}

QCoro::Task<void> BeaconParticipation::resumeOrdinary() {
    if (m_retired || !m_mode.allowsOrdinary()) co_return;
    m_ports.setDiscoveryEligibility(m_ports.canCommunicate());
    co_await m_ports.startTransport();
}

void BeaconParticipation::noticeWithdrawn(const std::weak_ptr<BeaconNotice>& withdrawn) {
    const auto notice = withdrawn.lock();
    if (!notice || notice != m_notice) return;
    setActive(false);
    // Each of these flights closes the notice itself or waits for that, so a further stop is not
    // needed.
    if (m_retired || m_stop.isRunning() || m_ownerExit.isRunning() || m_closing.isRunning()) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await stop();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure && !m_retired) setRetryNeeded(true);
        },
        "beacon notice withdrawn");
}

// A second request during a running exit is refused, not joined. ownerExitRun dereferences
// activeId() and uses m_notice unchecked, relying on the conditions tested here.
SharedResult<void> BeaconParticipation::exitFromOwnerPhone(std::shared_ptr<const BeaconConfiguration> configuration,
                                                           BeaconExitAcknowledgement acknowledgement) {
    bool current = false;
    try {
        current = acknowledgement.current && acknowledgement.current();
    } catch (...) {
        current = false;
    }
    if (!active() || !m_mode.activeId() || !m_notice || m_stop.isRunning() || m_ownerExit.isRunning() || !current ||
        !acknowledgement.deliver) {
        return SharedResult<void>::failed(FeatureAdmissionCancelled());
    }
    return m_ownerExit.run([this, configuration = std::move(configuration), acknowledgement] {
        return ownerExitRun(configuration, acknowledgement);
    });
}

QCoro::Task<void> BeaconParticipation::ownerExitRun(std::shared_ptr<const BeaconConfiguration> configuration,
                                                    BeaconExitAcknowledgement acknowledgement) {
    const std::shared_ptr<BeaconNotice> notice = m_notice;
    const std::string id = *m_mode.activeId();
    const auto current = [this, acknowledgement] {
        try {
            return !m_retired && acknowledgement.current();
        } catch (...) {
            return false;
        }
    };
    // Tears down step by step instead of calling stop(), which would wait for this very exit and
    // never finish.
    const BeaconMode::Hook beforeRemoval = [this, notice, id]() -> QCoro::Task<void> {
        setActive(false);
        co_await m_ports.drainBeaconWork();
        co_await m_ports.endBeaconDelivery(id);
        co_await notice->close();
    };
    // The owner's phone hears of the exit only once the record is gone.
    const BeaconMode::Hook afterRemoval = [this, notice, acknowledgement]() -> QCoro::Task<void> {
        // By now the record is deleted, so a failed delivery cannot undo the exit and is dropped.
        // closeOriginal closes the notice again after beforeRemoval did, so close() must accept a
        // repeat.
        try {
            co_await acknowledgement.deliver();
        } catch (...) {
        }
        co_await closeOriginal(notice);
    };
    std::exception_ptr failure;
    try {
        co_await m_mode.exitFromOwnerPhone(std::move(configuration), afterRemoval, current, beforeRemoval);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await resumeOrdinary();
        co_return;
    }
    // An exit refused before beforeRemoval ran leaves the beacon active and untouched. If the flag
    // is already cleared, the teardown was begun, and the rest is closed here.
    if (!m_mode.allowsOrdinary() && !active()) {
        try {
            co_await closeOriginal(notice);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> BeaconParticipation::retry() {
    if (m_mode.state() == BeaconState::needsRetry) {
        co_await stop();
        co_await m_mode.load();
    }
    if (m_mode.allowsOrdinary()) {
        co_await resumeOrdinary();
    } else {
        co_await start();
    }
}

QCoro::Task<void> BeaconParticipation::activate(std::shared_ptr<const BeaconConfiguration> configuration,
                                                std::string code, AdmissionCheck current) {
    const ScopedTextWipe wipe(code);
    if (!configuration || m_retired) throw FeatureAdmissionCancelled();
    const std::optional<BeaconAgeDecision> decision = m_ports.ageDecision();
    Leases leases;
    // All or nothing: one contact without a matching, authorised lease refuses the activation
    // before the mode is asked.
    for (const BeaconContact& contact : configuration->contacts()) {
        auto lease = m_ports.capturePermission(contact.peer);
        if (!lease || lease->fingerprint() != contact.fingerprint || !m_ports.authorizedContact(contact.peer)) {
            throw FeatureAdmissionCancelled();
        }
        leases.emplace(contact.peer, std::move(lease));
    }
    const std::weak_ptr<bool> life = m_life;
    // Holds the activation to the age decision and leases captured above: a new decision refuses
    // it even if the user is still eligible.
    const AdmissionCheck allowed = [this, life, current, decision, leases] {
        if (life.expired() || m_retired || !admits(current)) return false;
        if (m_ports.ageDecision() != decision || !m_ports.beaconOwnerEligible()) return false;
        for (const auto& [peer, lease] : leases) {
            if (!lease->current()) return false;
        }
        return true;
    };
    const BeaconMode::Hook beforeSave = [this]() -> QCoro::Task<void> {
        co_await m_ports.drainBeaconWork();
        co_await m_ports.closeForBeaconTransition(nullptr);
    };
    co_await m_mode.activate(std::move(configuration), code, allowed, beforeSave);
    // The record is committed by now, so an error from start() reaches the caller with the mode
    // already on.
    co_await start();
}

QCoro::Task<bool> BeaconParticipation::exitWithCode(std::string code, AdmissionCheck current) {
    const ScopedTextWipe wipe(code);
    const std::optional<std::string> id = m_mode.activeId();
    if (!id) throw FeatureAdmissionCancelled();
    const AdmissionCheck check = [this, current] { return !m_retired && admits(current); };
    // Nothing here stops the beacon before the mode calls this hook. stop() ends the delivery
    // without an id; the second call passes the id, taken before the removal.
    const BeaconMode::Hook beforeRemoval = [this, id]() -> QCoro::Task<void> {
        co_await stop();
        co_await m_ports.endBeaconDelivery(*id);
    };
    const BeaconMode::ClockReader readClock = [this] { return m_ports.readBeaconClock(); };
    const bool left = co_await m_mode.exitWithCode(code, check, beforeRemoval, readClock);
    if (left) co_await resumeOrdinary();
    co_return left;
}

std::vector<BeaconContact> BeaconParticipation::availableContacts() {
    std::vector<BeaconContact> contacts;
    try {
        if (!m_mode.allowsOrdinary() || !m_ports.beaconOwnerEligible() || !m_ports.findingAvailable()) return contacts;
        for (BeaconContact& contact : m_ports.grantingPermissions()) {
            if (m_ports.authorizedContact(contact.peer) && m_ports.permissionAllows(contact.peer, contact.fingerprint)) {
                contacts.push_back(std::move(contact));
            }
        }
    } catch (...) {
        // No partial list: if a port throws on the third contact, the two already accepted are
        // dropped as well.
        contacts.clear();
    }
    return contacts;
}

std::optional<std::string> BeaconParticipation::nameFor(const std::string& peer, const std::string& fingerprint,
                                                        bool portAllowed) {
    const BeaconConfiguration* configuration = m_mode.configuration();
    // allows() takes the fingerprint first, permissionAllows() the peer. Both are strings, so the
    // compiler would not notice a swap.
    if (!active() || !configuration || !portAllowed || !configuration->allows(fingerprint, peer)) return std::nullopt;
    if (!m_ports.permissionAllows(peer, fingerprint)) return std::nullopt;
    return configuration->name();
}

QCoro::Task<void> BeaconParticipation::onClose() {
    // Set before anything is awaited: new starts are refused and a running one fails its next
    // check. That start is awaited after the stop, whose error is kept until the rest has closed.
    m_retired = true;
    const std::optional<SharedResult<void>> starting = m_start.current();
    std::exception_ptr stopFailure;
    try {
        co_await stop();
    } catch (...) {
        stopFailure = std::current_exception();
    }
    co_await awaitQuietly(starting);
    co_await m_tasks.close();
    closeLifecycle();
    if (stopFailure) std::rethrow_exception(stopFailure);
}

}  // namespace ulvox::safety

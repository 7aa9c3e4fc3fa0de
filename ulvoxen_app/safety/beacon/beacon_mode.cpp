/*
 * Moves a beacon between its states and keeps the record in memory in step with the stored one.
 * Loading, activating and both ways of exiting hold one exclusive mark for their whole run, so a
 * second operation started meanwhile is refused. They are coroutines, and the mode may close or
 * the caller's permission lapse while they wait, so these conditions are checked again before
 * going on. The record in memory changes only after the store has done its part, and a failure
 * during a transition leads to needsRetry, from which load can start over.
 */
#include "ulvoxen_app/safety/beacon/beacon_mode.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::safety {

const char* beaconStateName(BeaconState state) {
    switch (state) {
        case BeaconState::ordinary: return "ordinary";
        case BeaconState::restoring: return "restoring";
        case BeaconState::active: return "active";
        case BeaconState::needsRetry: return "needsRetry";
    }
    return "unknown";
}

// Holds the exclusive mark for one operation and clears it when the
// operation's frame ends, unless another has taken it meanwhile.
class BeaconMode::Exclusive {
public:
    // If beginExclusive throws, the object never comes to exist and its destructor does not run,
    // so a refused operation cannot clear the mark of the one that holds it.
    explicit Exclusive(BeaconMode& mode) : m_mode(mode), m_token(mode.beginExclusive()) {}
    ~Exclusive() { m_mode.endExclusive(m_token); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    BeaconMode& m_mode;
    std::uint64_t m_token;
};

BeaconMode::BeaconMode(BeaconRecordStore& store, std::string owner, std::function<bool()> live, TokenSource tokens)
    : m_store(store), m_owner(std::move(owner)), m_live(std::move(live)), m_tokens(std::move(tokens)) {
    // An empty source would throw when activate calls it for the record's id.
    if (!m_tokens) m_tokens = [] { return newToken(); };
}

BeaconMode::~BeaconMode() = default;

QCoro::Task<void> BeaconMode::onClose() {
    // From here on live() is false, so an operation that resumes later stops or leaves the memory
    // as it is.
    m_retired = true;
    closeLifecycle();
    co_return;
}

bool BeaconMode::live() const {
    if (m_retired) return false;
    try {
        // No predicate counts as live; one that throws counts as not live.
        return !m_live || m_live();
    } catch (...) {
        return false;
    }
}

bool BeaconMode::allowsOrdinary() const { return live() && m_state == BeaconState::ordinary; }

// The shared pointer is gone once this returns, so the result does not keep the configuration
// alive; code that waits should hold sharedConfiguration() instead.
const BeaconConfiguration* BeaconMode::configuration() const { return sharedConfiguration().get(); }

std::shared_ptr<const BeaconConfiguration> BeaconMode::sharedConfiguration() const {
    if (!live() || m_state != BeaconState::active || !m_record) return nullptr;
    return m_record->configuration();
}

std::optional<std::string> BeaconMode::activeId() const {
    if (!sharedConfiguration()) return std::nullopt;
    return m_record->id();
}

// Stays true while an exit is under way or has failed with the record still in memory, although
// configuration() is null by then.
bool BeaconMode::holdsMarker() const { return live() && m_state != BeaconState::ordinary && m_record.has_value(); }

std::uint64_t BeaconMode::beginExclusive() {
    if (!live() || m_exclusive != 0) throw FeatureAdmissionCancelled();
    // Zero means free. Each holder gets a new number, so a late release with an old token cannot
    // free a later holder.
    m_exclusive = ++m_serial;
    return m_exclusive;
}

void BeaconMode::endExclusive(std::uint64_t token) {
    if (m_exclusive == token) m_exclusive = 0;
}

void BeaconMode::setState(BeaconState state) {
    if (m_state == state) return;
    m_state = state;
    update();
}

void BeaconMode::failedWhileLive() {
    // Once the mode is closed, a failure leaves the last state standing and sends no update.
    if (live()) setState(BeaconState::needsRetry);
}

QCoro::Task<void> BeaconMode::load() {
    // Taken before the state changes, so a refused load does not disturb the running operation.
    Exclusive exclusive(*this);
    setState(BeaconState::restoring);
    try {
        auto reading = m_store.read();
        const std::optional<std::string> data = co_await reading;
        if (!live()) throw FeatureAdmissionCancelled();
        std::optional<BeaconRecord> record;
        // Decoded into a local first: data that cannot be read leaves m_record untouched and ends
        // in needsRetry, while no data at all means ordinary.
        if (data) record = BeaconRecord::decode(*data, m_owner);
        m_record = std::move(record);
        setState(m_record ? BeaconState::active : BeaconState::ordinary);
    } catch (...) {
        failedWhileLive();
        throw;
    }
}

// The record is only referenced, so the caller must keep it until this has been awaited to the
// end.
QCoro::Task<void> BeaconMode::save(const BeaconRecord& record, AdmissionCheck canCommit) {
    auto saving = m_store.save(record.encode(), std::move(canCommit));
    co_await saving;
}

QCoro::Task<void> BeaconMode::activate(std::shared_ptr<const BeaconConfiguration> configuration, std::string code,
                                       AdmissionCheck allowed, Hook beforeSave) {
    // Covers this function's own copy of the digits; create receives another one and wipes that
    // itself.
    const ScopedTextWipe wipe(code);
    Exclusive exclusive(*this);
    const auto mayGoOn = [this, allowed] { return allowsOrdinary() && admits(allowed); };
    if (!configuration || !mayGoOn()) throw FeatureAdmissionCancelled();
    auto creating = BeaconExitCode::create(code);
    BeaconExitCode exitCode = co_await creating;
    // The derivation took time on a worker, so the conditions are checked again. A refusal up to
    // here leaves the state ordinary, while one inside the block below ends in needsRetry.
    if (!mayGoOn()) throw FeatureAdmissionCancelled();
    setState(BeaconState::restoring);
    try {
        if (beforeSave) {
            auto closing = beforeSave();
            co_await closing;
        }
        // The earlier check cannot be used any more, since it asks for the ordinary state and the
        // state is now restoring.
        const AdmissionCheck guard = [this, allowed] { return live() && admits(allowed); };
        if (!guard()) throw FeatureAdmissionCancelled();
        BeaconRecord record(m_owner, m_tokens(), std::move(configuration), std::move(exitCode), BeaconExitAttempts());
        co_await save(record, guard);
        // The record is already stored at this point; a closed mode leaves its memory alone, and a
        // later load finds the beacon.
        if (!live()) co_return;
        m_record = std::move(record);
        setState(BeaconState::active);
    } catch (...) {
        failedWhileLive();
        throw;
    }
}

QCoro::Task<void> BeaconMode::changeAttempts(BeaconRecord record, AdmissionCheck canCommit) {
    try {
        co_await save(record, std::move(canCommit));
        // Replaced only after the save, so the count in memory never runs ahead of the stored one.
        if (live()) m_record = std::move(record);
    } catch (...) {
        failedWhileLive();
        throw;
    }
}

QCoro::Task<bool> BeaconMode::exitWithCode(std::string code, AdmissionCheck current, Hook beforeRemoval,
                                           ClockReader readClock) {
    // The typed digits are kept only as long as this try.
    const ScopedTextWipe wipe(code);
    Exclusive exclusive(*this);
    // The configuration is null in any state but active, so a beacon in needsRetry has to be
    // loaded before a code is accepted.
    if (!m_record || !configuration() || !readClock) throw FeatureAdmissionCancelled();
    const std::string id = m_record->id();
    // Tied to the id as well, so that a try begun for one beacon cannot end another.
    const AdmissionCheck check = [this, current, id] {
        return live() && admits(current) && m_record && m_record->id() == id;
    };
    if (!check()) throw FeatureAdmissionCancelled();
    auto reading = readClock();
    const BeaconClockReading clock = co_await reading;
    if (!check()) throw FeatureAdmissionCancelled();

    bool restarted = false;
    const BeaconExitAttempts restored = m_record->attempts().restore(clock, &restarted);
    // Saved at once so that the new delay counts down from one fixed moment; otherwise each later
    // try would start it again in full. With five failures, the first try after a restart always
    // ends in the 60-second wait below.
    if (restarted) co_await changeAttempts(m_record->withAttempts(restored), check);
    if (!check()) throw FeatureAdmissionCancelled();
    const std::chrono::milliseconds left = restored.remaining(clock);
    if (left.count() != 0) throw BeaconCodeDelayed(left);

    // Counted before the code is looked at: a try cut short from here on,
    // by a kill or a withdrawal, stays counted.
    co_await changeAttempts(m_record->withAttempts(restored.reserve(clock)), check);
    if (!check()) throw FeatureAdmissionCancelled();
    // Copied because the record may be replaced or dropped while the worker derives the digest.
    const BeaconExitCode stored = m_record->code();
    auto comparing = stored.matches(code);
    const bool same = co_await comparing;
    if (!check()) throw FeatureAdmissionCancelled();
    // Nothing to write for a wrong code, as the try was counted before the comparison.
    if (!same) co_return false;
    co_await exit(check, std::move(beforeRemoval), nullptr);
    co_return true;
}

QCoro::Task<void> BeaconMode::exitFromOwnerPhone(std::shared_ptr<const BeaconConfiguration> requestedFor,
                                                 Hook afterRemoval, AdmissionCheck current, Hook beforeRemoval) {
    Exclusive exclusive(*this);
    if (!m_record) throw FeatureAdmissionCancelled();
    const std::string id = m_record->id();
    const AdmissionCheck check = [this, current, id] {
        return live() && m_record && m_record->id() == id && admits(current);
    };
    // Compares the pointers, not the contents: a request made for an earlier configuration object
    // is refused even if the new one is equal. As requestedFor is not null, a match also means
    // that the beacon is active.
    if (!requestedFor || sharedConfiguration() != requestedFor || !check()) throw FeatureAdmissionCancelled();
    co_await exit(check, std::move(beforeRemoval), std::move(afterRemoval));
}

// Both callers hold the exclusive mark across this call, and it takes none itself.
QCoro::Task<void> BeaconMode::exit(AdmissionCheck current, Hook beforeRemoval, Hook afterDurableRemoval) {
    setState(BeaconState::restoring);
    try {
        // Runs while the record is still stored, so if the hook fails the beacon is still there
        // for the next load.
        if (beforeRemoval) {
            auto stopping = beforeRemoval();
            co_await stopping;
        }
        if (!admits(current)) throw FeatureAdmissionCancelled();
        auto removing = m_store.remove(current);
        co_await removing;
        // The stored record is gone by now, but the one in memory is not. If this hook throws, the
        // state is needsRetry, and a new load that finds nothing stored ends in ordinary.
        if (afterDurableRemoval) {
            auto after = afterDurableRemoval();
            co_await after;
        }
        if (!live()) co_return;
        m_record.reset();
        setState(BeaconState::ordinary);
    } catch (...) {
        failedWhileLive();
        throw;
    }
}

}  // namespace ulvox::safety

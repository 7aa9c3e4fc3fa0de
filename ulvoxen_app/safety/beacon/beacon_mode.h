// BeaconMode: the durable state of beacon mode on this profile. It loads
// the one beacon record at start-up, writes it when the mode is turned on
// and when a code try must be counted, and deletes it when the mode is
// left, with the six-digit exit code or from the owner's phone.
//
// Load, activation and both exits are exclusive: while one runs, another is
// refused with FeatureAdmissionCancelled, never queued, so a second screen
// cannot start an exit behind an activation it never saw. After every wait
// an operation asks again that the mode is live and that its caller still
// wants it, and each commit is guarded by the same check, so a withdrawn
// activation stores nothing.
//
// Ordinary use is allowed only in `ordinary`; `restoring` and `needsRetry`
// keep it closed exactly like `active`, because the mode cannot tell then
// whether a beacon is in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/safety/beacon/beacon_record.h"

namespace ulvox::safety {

enum class BeaconState { ordinary, restoring, active, needsRetry };

const char* beaconStateName(BeaconState state);

// Where the mode keeps its one record; the composition binds the history's
// feature store, tests a memory one.
class BeaconRecordStore {
public:
    virtual ~BeaconRecordStore() = default;
    virtual QCoro::Task<std::optional<std::string>> read() = 0;
    // One guarded commit: FeatureAdmissionCancelled when the guard refuses
    // before or after the write, and then nothing of it remains.
    virtual QCoro::Task<void> save(std::string data, AdmissionCheck canCommit) = 0;
    virtual QCoro::Task<void> remove(AdmissionCheck canCommit) = 0;
};

class BeaconMode final : public AppLifecycle, public ulvox::BeaconMode {
    Q_OBJECT
public:
    using Hook = std::function<QCoro::Task<void>()>;
    using ClockReader = std::function<QCoro::Task<BeaconClockReading>()>;
    using TokenSource = std::function<std::string()>;

    // `owner` names the profile: it is written into every record and a
    // stored record of another owner is refused. `live` is the owner's
    // check that the mode still belongs to the running profile. The state
    // is `restoring` until the first load has ended.
    BeaconMode(BeaconRecordStore& store, std::string owner, std::function<bool()> live, TokenSource tokens = {});
    ~BeaconMode() override;

    QCoro::Task<void> onClose() override;

    BeaconState state() const { return m_state; }
    bool live() const;
    bool allowsOrdinary() const override;
    const BeaconConfiguration* configuration() const override;
    // The configuration as shared, for callers that compare by identity.
    std::shared_ptr<const BeaconConfiguration> sharedConfiguration() const;
    std::optional<std::string> activeId() const;
    // Live, not ordinary and a record held: only the beacon home may show.
    bool holdsMarker() const;
    // The held record, for the exit screen's delay and the tests.
    const std::optional<BeaconRecord>& record() const { return m_record; }
    bool busy() const { return m_exclusive != 0; }

    // Reads the stored record: `active` with one, `ordinary` without, and
    // `needsRetry` (with the reader's error) for a damaged or foreign one.
    QCoro::Task<void> load();
    // Turns the mode on: derives the code on a worker, runs `beforeSave`,
    // then commits the record under `allowed`. FormatError
    // kInvalidOwnerCode for a code that may not be chosen, with the state
    // unchanged; FeatureAdmissionCancelled when ordinary use is not allowed
    // or `allowed` stops holding.
    QCoro::Task<void> activate(std::shared_ptr<const BeaconConfiguration> configuration, std::string code,
                               AdmissionCheck allowed, Hook beforeSave);
    // One try at the exit code: counted and saved before the code is
    // compared. True when the mode was left, false for a wrong code;
    // BeaconCodeDelayed while a delay runs (nothing counted).
    QCoro::Task<bool> exitWithCode(std::string code, AdmissionCheck current, Hook beforeRemoval, ClockReader readClock);
    // The exit the owner's phone asked for under `requestedFor`, which must
    // still be the very configuration in force.
    QCoro::Task<void> exitFromOwnerPhone(std::shared_ptr<const BeaconConfiguration> requestedFor, Hook afterRemoval,
                                         AdmissionCheck current, Hook beforeRemoval);

private:
    class Exclusive;

    std::uint64_t beginExclusive();
    void endExclusive(std::uint64_t token);
    void setState(BeaconState state);
    void failedWhileLive();
    QCoro::Task<void> save(const BeaconRecord& record, AdmissionCheck canCommit);
    QCoro::Task<void> changeAttempts(BeaconRecord record, AdmissionCheck canCommit);
    QCoro::Task<void> exit(AdmissionCheck current, Hook beforeRemoval, Hook afterDurableRemoval);

    BeaconRecordStore& m_store;
    std::string m_owner;
    std::function<bool()> m_live;
    TokenSource m_tokens;
    BeaconState m_state = BeaconState::restoring;
    std::optional<BeaconRecord> m_record;
    std::uint64_t m_exclusive = 0;
    std::uint64_t m_serial = 0;
    bool m_retired = false;
};

}  // namespace ulvox::safety

// BeaconRecovery: the exit exchange between a beacon and its owner's
// phone, on both phones. The owner's phone sends beaconExitRequest under
// the finding permission the beacon gave it; the beacon answers with a
// challenge only to its configured owner, over the same direct link; the
// owner confirms the challenge; the beacon seals an acknowledgement, leaves
// beacon mode and only then lets the acknowledgement go.
//
// Every step lives at most 20 seconds on a lease that never comes back
// once expired, so a late or replayed message cannot complete an old
// exchange; one attempt is held on the owner's side and one challenge on
// the beacon's. A control that does not fit is dropped without an answer,
// so a stranger learns nothing and cannot hold a challenge for the owner
// beyond its 20 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery_ports.h"

namespace ulvox {
class Timer;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::safety {

enum class BeaconExitResult { closed, moveCloser, unknown };

inline constexpr std::chrono::seconds kBeaconExitStepLifetime{20};

class BeaconRecovery final : public AppLifecycle {
    Q_OBJECT
public:
    // `participation` is none on a phone without beacon mode; every
    // collaborator outlives the service.
    BeaconRecovery(BeaconRecoveryPorts& ports, TimerFactory& timers, BeaconParticipation* participation);
    ~BeaconRecovery() override;

    QCoro::Task<void> onClose() override;

    // Owner side. FeatureAdmissionCancelled while another attempt runs,
    // once closed, for a status that does not grant or names no beacon, or
    // when `current` fails.
    QCoro::Task<BeaconExitResult> request(BeaconRecoveryPort port, FindingControl status, std::function<bool()> current);
    // Every received control of the four exit methods. Work goes on in
    // tracked tasks; only an acknowledgement that fits no attempt fails
    // (FeatureAdmissionCancelled).
    QCoro::Task<void> receive(BeaconRecoveryPort port, FindingControl control);

    bool attemptHeld() const { return m_attempt != nullptr; }
    bool challengePending() const { return m_pending != nullptr; }

private:
    struct Attempt;
    struct Pending;
    using Check = std::function<bool()>;

    Check lease(Check inner, ProtocolTime opened);
    Check lease(Check inner);
    void issue(const BeaconRecoveryPort& port, const FindingControl& request);
    void confirm(const BeaconRecoveryPort& port, const FindingControl& confirmation);
    void onChallenge(const BeaconRecoveryPort& port, const FindingControl& challenge);
    template <typename Make>
    void track(Make make, const char* label);

    BeaconRecoveryPorts& m_ports;
    TimerFactory& m_timers;
    BeaconParticipation* m_participation;
    std::shared_ptr<Attempt> m_attempt;
    std::shared_ptr<Pending> m_pending;
    bool m_confirming = false;
    std::shared_ptr<bool> m_life = std::make_shared<bool>(true);
    TaskOwner m_tasks{"Beacon recovery closed"};
    bool m_closedFlag = false;
};

}  // namespace ulvox::safety

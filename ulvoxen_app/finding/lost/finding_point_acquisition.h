// Lost mode's native holdings: the participation ties the native lost
// indication to a finding presence lease for one lost session; a point
// acquisition captures this device's own location once through the native
// point capture. Both hold native leases that must be released whatever
// happened: their closes are single-flight, a failed clean-up is held and
// returned to every close until a later close retries it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/lost/finding_lost_ports.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/finding/native/finding_native_lost.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"

namespace ulvox {
class Timer;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::finding {

inline constexpr const char* kLostParticipationRetired = "Lost participation retired";
inline constexpr const char* kLostPresenceUnavailable = "Lost presence unavailable";
inline constexpr const char* kLostIndicationRemainsOwned = "Lost indication remains owned";
inline constexpr std::chrono::seconds kPointWindow{20};
inline constexpr std::chrono::seconds kPointRenewal{10};

class FindingLostParticipation : public std::enable_shared_from_this<FindingLostParticipation> {
public:
    using PresenceOpener = std::function<std::shared_ptr<transport::FindingPresenceLease>()>;

    FindingLostParticipation(std::shared_ptr<NativeFindingLost> lost, PresenceOpener openPresence);

    // Kept for good: the indication prepared, then the presence opened.
    SharedResult<void> prepare();
    bool current();
    SharedResult<void> renew();
    bool closed() const { return m_lost->closed(); }
    bool retired() const { return m_retired; }
    // Only the first call acts; the presence goes before any native call.
    void retire();
    // StateError kLostIndicationRemainsOwned when the indication stays.
    SharedResult<void> close();
    const std::shared_ptr<transport::FindingPresenceLease>& presence() const { return m_presence; }

private:
    QCoro::Task<void> prepareRun(std::shared_ptr<FindingLostParticipation> self);
    QCoro::Task<void> closeRun(std::shared_ptr<FindingLostParticipation> self);

    std::shared_ptr<NativeFindingLost> m_lost;
    PresenceOpener m_openPresence;
    std::shared_ptr<transport::FindingPresenceLease> m_presence;
    std::optional<SharedResult<void>> m_preparing;
    SingleFlight<void> m_closing;
    bool m_retired = false;
};

class FindingPointAcquisition;

struct FindingPointAcquisitionInputs {
    std::string account;
    ProtocolClockFunction clock;
    TimerFactory* timers = nullptr;
    // The runtime is open, the profile current and the host can capture.
    std::function<bool()> canCapture;
    std::function<std::shared_ptr<NativeFindingPointCapture>(std::shared_ptr<FindingPointCaptureWork> work,
                                                             FindingNativeCallback retired)>
        reserveCapture;
    // The runtime open, the profile current, the interface present and the
    // caller's continuation test.
    std::function<bool()> allowed;
    std::function<QCoro::Task<void>()> refreshHost;
    FindingErrorSink report;
    std::function<void(const FindingPointAcquisition*)> forget;
    std::shared_ptr<AuthorizedLocationSource> location;
};

class FindingPointAcquisition : public std::enable_shared_from_this<FindingPointAcquisition> {
public:
    static constexpr const char* kGpsRemainsOwned = "Lost-mode GPS remains owned";

    // Starts the acquisition at once.
    static std::shared_ptr<FindingPointAcquisition> start(FindingPointAcquisitionInputs inputs);
    ~FindingPointAcquisition();
    FindingPointAcquisition(const FindingPointAcquisition&) = delete;
    FindingPointAcquisition& operator=(const FindingPointAcquisition&) = delete;

    // The captured location, or none; never fails.
    SharedResult<std::optional<SharedLocation>> running() const { return *m_running; }
    // The 10-second renewal of a running native capture.
    void refresh();
    bool live();
    std::chrono::microseconds remaining();

    void retire();
    SharedResult<void> close();
    bool retired() const { return m_retired; }
    bool fenced() const { return m_fenced; }
    bool cleaned() const { return m_cleaned; }
    const std::shared_ptr<NativeFindingPointCapture>& native() const { return m_native; }

private:
    explicit FindingPointAcquisition(FindingPointAcquisitionInputs inputs);

    QCoro::Task<std::optional<SharedLocation>> acquire(std::shared_ptr<FindingPointAcquisition> self);
    QCoro::Task<std::optional<SharedLocation>> capture();
    QCoro::Task<void> renewRun(std::shared_ptr<FindingPointAcquisition> self);
    QCoro::Task<void> closeRun(std::shared_ptr<FindingPointAcquisition> self);
    QCoro::Task<void> cleanupRun(std::shared_ptr<FindingPointAcquisition> self);
    void fence();
    SharedResult<void> cleanup();
    bool allowedHolds();
    void report(std::exception_ptr error) noexcept;

    FindingPointAcquisitionInputs m_inputs;
    std::optional<SharedResult<std::optional<SharedLocation>>> m_running;
    std::shared_ptr<FindingPointCaptureWork> m_work;
    std::shared_ptr<NativeFindingPointCapture> m_native;
    std::optional<ProtocolTime> m_startedAt;
    ProtocolTime m_deadline;
    std::unique_ptr<Timer> m_refreshTimer;
    SingleFlight<void> m_renewal;
    SingleFlight<void> m_cleaning;
    SingleFlight<void> m_closing;
    std::exception_ptr m_cleanupFailure;
    bool m_fenced = false;
    bool m_cleaned = false;
    bool m_closeRequested = false;
    bool m_retired = false;
};

}  // namespace ulvox::finding

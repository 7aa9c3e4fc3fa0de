// FindingLostSession: lost mode for chosen contacts, each of whom this
// device allows to find it. After a 5-second countdown it sends them one SOS
// batch with this device's position when one came in time, keeps a native
// lost indication and finding presence alive through its participation,
// renews them every 10 seconds, and sends the position as a point update
// when it comes later or when the user asks again. Without a renewal it
// lapses 20 seconds after its opening or last renewal.
//
// A retired session winds down in the background: it waits for its start,
// point work and renewal, then closes its point acquisitions one after the
// other and its participation, and only then forgets itself. A clean-up
// that fails is held and returned to every close until a later close
// retries it. An erasure of history that reaches the session retires and
// closes it before the erasure goes on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/lost/finding_lost_ports.h"
#include "ulvoxen_app/finding/lost/finding_point_acquisition.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"

namespace ulvox {
class MessageHistoryGuards;
class Timer;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::finding {

inline constexpr const char* kLostModeRemainsOwned = "Lost mode remains owned";
inline constexpr std::chrono::seconds kLostWindow{20};
inline constexpr std::chrono::seconds kLostCountdown{5};
inline constexpr std::chrono::seconds kLostRenewal{10};
inline constexpr std::chrono::hours kLostBatchLife{24};

class FindingLostSession;

struct FindingLostSessionInputs {
    std::string account;
    // The local device identifier, one side of its private conversations.
    std::string localDevice;
    std::string alertText;
    std::string pointText;
    std::vector<std::shared_ptr<FindingPermissionLease>> leases;
    // The contact's display name, else its identifier.
    std::function<std::string(const std::string& peer)> name;
    std::shared_ptr<FindingLostSender> sender;
    ProtocolClockFunction clock;
    TimerFactory* timers = nullptr;
    // The runtime is open, the profile current and finding available.
    std::function<bool()> allowed;
    // The interface is present and the screen's own test holds.
    std::function<bool()> uiPresent;
    // A point acquisition under the continuation test.
    std::function<std::shared_ptr<FindingPointAcquisition>(std::function<bool()> test)> capture;
    MessageHistoryGuards* guards = nullptr;
    FindingErrorSink report;
    std::function<void(const FindingLostSession*)> forget;
    std::optional<BeaconSosScope> beacon;
    std::function<std::shared_ptr<FindingLostParticipation>(const std::shared_ptr<FindingLostSession>& session)>
        participation;
};

class FindingLostSession final : public QObject, public std::enable_shared_from_this<FindingLostSession> {
    Q_OBJECT
public:
    static constexpr std::size_t kContactLimit = 1000;

    // FeatureAdmissionCancelled for a session that cannot start; a failure
    // making the participation reaches the caller.
    static std::shared_ptr<FindingLostSession> open(FindingLostSessionInputs inputs);
    ~FindingLostSession() override;

    const std::string& account() const { return m_inputs.account; }
    const std::string& id() const { return m_id; }
    const std::string& token() const { return m_token; }
    const std::vector<PrivateTarget>& targets() const { return m_targets; }
    const std::optional<BeaconSosScope>& beacon() const { return m_inputs.beacon; }
    // What the native lost indication reads of the session; it holds the
    // session weakly.
    std::shared_ptr<FindingLostSessionPort> port();

    // Retires the session when a check fails; the interface is not part of it.
    bool current();
    std::chrono::microseconds remaining();
    std::chrono::microseconds countdownRemaining();
    bool hasPendingCapture() const;
    bool active() const { return m_active; }
    const std::optional<SosBatch>& batch() const { return m_batch; }
    std::optional<SharedLocation> pendingPoint() const;
    // Completes when the start has settled.
    SharedResult<void> started() const { return m_started; }

    // FeatureAdmissionCancelled unless a resend is allowed now.
    SharedResult<void> resendPoint(std::function<bool()> test);
    void refresh();
    void retire();
    SharedResult<void> close();

    bool retired() const { return m_retired; }
    bool cleaned() const { return m_cleaned; }
    const std::shared_ptr<FindingLostParticipation>& participation() const { return m_participation; }
    // Whether an erasure of that scope reaches the session.
    bool affectedBy(const MessageHistoryScope& scope) const;

Q_SIGNALS:
    void changed();

private:
    struct Pending {
        SharedLocation location;
        ProtocolTime fixAt;
    };

    explicit FindingLostSession(FindingLostSessionInputs inputs);

    bool mayAct();
    bool leasesCurrent() const;
    std::optional<SosBatch> activeBatch() const;
    void announce();
    void report(std::exception_ptr error) noexcept;
    std::function<bool()> actionTest();

    QCoro::Task<void> startRun(std::shared_ptr<FindingLostSession> self);
    QCoro::Task<void> countdownRun();
    void armCountdown();
    QCoro::Task<void> append(SharedLocation position, std::string pointId, ProtocolTime created,
                             std::function<bool()> test);
    SharedResult<void> trackPoint(std::function<QCoro::Task<void>()> body);
    QCoro::Task<void> pointRun(std::shared_ptr<FindingLostSession> self, SharedResult<void> result,
                               std::function<QCoro::Task<void>()> body);
    QCoro::Task<void> renewRun(std::shared_ptr<FindingLostSession> self);
    QCoro::Task<void> drain();
    QCoro::Task<void> retireRun(std::shared_ptr<FindingLostSession> self);
    QCoro::Task<void> closeRun(std::shared_ptr<FindingLostSession> self, bool again);
    SharedResult<void> cleanup();
    QCoro::Task<void> cleanupRun(std::shared_ptr<FindingLostSession> self);
    QCoro::Task<void> guard(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);

    FindingLostSessionInputs m_inputs;
    std::string m_id;
    std::string m_token;
    std::vector<PrivateTarget> m_targets;
    std::shared_ptr<FindingLostParticipation> m_participation;
    std::optional<SharedResult<void>> m_starting;
    SharedResult<void> m_started;
    SharedResult<void> m_countdown;
    std::vector<std::shared_ptr<FindingPointAcquisition>> m_acquisitions;
    ProtocolTime m_opened;
    ProtocolTime m_until;
    ProtocolTime m_countdownUntil;
    std::unique_ptr<Timer> m_countdownTimer;
    std::unique_ptr<Timer> m_refreshTimer;
    std::optional<SharedResult<void>> m_pointTask;
    SingleFlight<void> m_renewal;
    std::optional<SharedResult<void>> m_retirement;
    SingleFlight<void> m_cleaning;
    SingleFlight<void> m_closing;
    std::function<void()> m_unregisterGuard;
    std::optional<SosBatch> m_batch;
    std::optional<Pending> m_pendingPoint;
    std::exception_ptr m_cleanupFailure;
    bool m_retired = false;
    bool m_cleaned = false;
    bool m_closeRequested = false;
    bool m_active = false;
    bool m_changesClosed = false;
};

}  // namespace ulvox::finding

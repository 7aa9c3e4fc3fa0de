// SelfTestController: what the self-test screen drives. It holds the latest
// local checks (Bluetooth, permissions, local network, notifications), runs
// them one at a time, runs the corrections the screen offers and checks
// again, and drives the mesh self-test run with a nearby peer. It notifies
// the screen after every change; nothing is thrown to the screen, a failed
// check or correction sets `failed` and keeps the earlier checks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QMetaObject>
#include <QObject>
#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"

namespace ulvox {

class MeshSelfTestSession;
class TimerFactory;

struct SelfTestLocalChecks {
    bool bluetoothSupported = false;
    bool lanVisible = false;
    bool lanLinksPresent = false;
    // None when the availability is not reported or access is denied.
    std::optional<bool> bluetoothReady;
    // None when the availability is not reported.
    std::optional<bool> bluetoothPermission;
    // None when the platform cannot tell.
    std::optional<bool> notificationsPermitted;

    bool operator==(const SelfTestLocalChecks&) const = default;
};

// Where the screen's local checks come from: the transport service and the
// notification controller. Each read is given a token that is cancelled
// once the reading gives up on it (its time limit passed, or the reading
// itself was cancelled): every wait of the read carries it, so a read that
// would never answer ends then instead of staying suspended for the life of
// the process.
class SelfTestCheckSources {
public:
    virtual ~SelfTestCheckSources() = default;
    virtual QCoro::Task<transport::SelfTestBluetoothCheck> bluetoothCheck(CancellationToken abandoned) = 0;
    virtual bool lanVisible() const = 0;
    virtual int lanLinkCount() const = 0;
    virtual QCoro::Task<std::optional<bool>> notificationsPermitted(CancellationToken abandoned) = 0;
};

inline constexpr std::chrono::seconds kSelfTestCheckLimit{10};
inline constexpr const char* kSelfTestCheckTimedOut = "Self-test check timed out";

// The six checks; the Bluetooth check and the notification answer are each
// given 10 seconds, and a time-out (TimeoutError) fails the whole reading.
// A read given up on (timed out, or `token` cancelled) is cancelled.
QCoro::Task<SelfTestLocalChecks> gatherSelfTestLocalChecks(SelfTestCheckSources& sources, TimerFactory& timers,
                                                           CancellationToken token = {});

class SelfTestController : public QObject {
    Q_OBJECT
public:
    using Correction = std::function<QCoro::Task<void>()>;
    // Given the controller's token: cancelled on disposal, so that the
    // reading ends its own waits rather than outliving the controller.
    using LocalChecks = std::function<QCoro::Task<SelfTestLocalChecks>(CancellationToken token)>;

    // `startBluetooth` and `updateNotifications` are the two corrections the
    // screen offers; the controller subscribes to the run at once.
    SelfTestController(Correction startBluetooth, Correction updateNotifications, LocalChecks localChecks,
                       std::unique_ptr<MeshSelfTestSession> run);
    ~SelfTestController() override;

    // Runs the local checks; at once when disposed or already refreshing.
    SharedResult<void> refresh();
    // Runs the correction, then refreshes; at once when disposed or while
    // another correction runs.
    SharedResult<void> correct(const Correction& correction);
    // Starts, restarts or advances the mesh self-test run, once local checks
    // have been taken.
    SharedResult<void> start();
    // Ends the controller and closes the run; results that arrive later are
    // dropped.
    void dispose();

    const Correction& startBluetoothCorrection() const { return m_startBluetooth; }
    const Correction& notificationsCorrection() const { return m_updateNotifications; }
    const std::optional<SelfTestLocalChecks>& checks() const { return m_checks; }
    bool refreshing() const { return m_refreshing; }
    bool correcting() const { return m_correcting; }
    bool failed() const { return m_failed; }
    bool disposed() const { return m_disposed; }
    const MeshSelfTestSession& run() const { return *m_run; }

Q_SIGNALS:
    void changed();

private:
    void notify();
    QCoro::Task<void> refreshNow();
    QCoro::Task<void> correctNow(Correction correction);
    QCoro::Task<void> startNow();

    Correction m_startBluetooth;
    Correction m_updateNotifications;
    LocalChecks m_localChecks;
    std::unique_ptr<MeshSelfTestSession> m_run;
    QMetaObject::Connection m_subscription;
    std::optional<SelfTestLocalChecks> m_checks;
    bool m_refreshing = false;
    bool m_correcting = false;
    bool m_failed = false;
    bool m_disposed = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox

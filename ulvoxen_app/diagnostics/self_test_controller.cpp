/*
 * Gathers the local readings for the self-test and drives one self-test session for the screen.
 * refresh(), correct() and start() each run as a task under one owner and announce progress
 * through changed(). A change in the session triggers another refresh, and a round can start only
 * once a refresh has stored checks. dispose() closes the session and cancels waits still pending;
 * the other calls do nothing after it.
 */
#include "ulvoxen_app/diagnostics/self_test_controller.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"

namespace ulvox {

namespace {

// One read under the check limit. A QCoro task cannot be stopped from
// outside, so a read the limit gave up on is told through its own token;
// left alone, a read that never answers would keep its coroutine frame.
template <typename T, typename Read>
QCoro::Task<T> limitedRead(TimerFactory& timers, CancellationToken token, Read read) {
    // This token reaches only the read, while the caller's token ends the wait. It is cancelled
    // after any failure, be it the limit, the caller's cancellation or an error of the read
    // itself.
    CancellationSource abandon;
    std::exception_ptr failure;
    try {
        auto limited = withTimeout(timers, kSelfTestCheckLimit, read(abandon.token()), kSelfTestCheckTimedOut, token);
        co_return co_await limited;
    } catch (...) {
        failure = std::current_exception();
    }
    abandon.cancel();
    std::rethrow_exception(failure);
}

}  // namespace

// The two awaited reads run one after the other, each with its own full limit. If either fails,
// the exception leaves the function and no partial checks are returned.
QCoro::Task<SelfTestLocalChecks> gatherSelfTestLocalChecks(SelfTestCheckSources& sources, TimerFactory& timers,
                                                           CancellationToken token) {
    auto bluetoothReading = limitedRead<transport::SelfTestBluetoothCheck>(
        timers, token, [&sources](CancellationToken abandoned) { return sources.bluetoothCheck(abandoned); });
    const transport::SelfTestBluetoothCheck bluetooth = co_await bluetoothReading;
    SelfTestLocalChecks checks;
    checks.bluetoothSupported = bluetooth.supported;
    checks.lanVisible = sources.lanVisible();
    checks.lanLinksPresent = sources.lanLinkCount() > 0;
    if (bluetooth.availability) {
        // Denied access sets the permission to false and leaves readiness unset, since it cannot
        // be told. Ready sets both to true; other states give permission true and readiness false.
        // Without a reading both stay unset.
        const bool denied = *bluetooth.availability == BleAvailability::denied;
        if (!denied) checks.bluetoothReady = *bluetooth.availability == BleAvailability::ready;
        checks.bluetoothPermission = !denied;
    }
    auto permissionReading = limitedRead<std::optional<bool>>(
        timers, token, [&sources](CancellationToken abandoned) { return sources.notificationsPermitted(abandoned); });
    checks.notificationsPermitted = co_await permissionReading;
    co_return checks;
}

SelfTestController::SelfTestController(Correction startBluetooth, Correction updateNotifications,
                                       LocalChecks localChecks, std::unique_ptr<MeshSelfTestSession> run)
    : m_startBluetooth(std::move(startBluetooth)),
      m_updateNotifications(std::move(updateNotifications)),
      m_localChecks(std::move(localChecks)),
      m_run(std::move(run)) {
    // Every change of the run is shown, and the checks are taken again.
    m_subscription = connect(m_run.get(), &MeshSelfTestSession::changed, this, [this] {
        if (m_disposed) return;
        notify();
        refresh();
    });
}

// The session is closed here only if dispose() has not already done so.
SelfTestController::~SelfTestController() {
    disconnect(m_subscription);
    if (!m_disposed && m_run) m_run->close();
}

void SelfTestController::notify() {
    if (!m_disposed) Q_EMIT changed();
}

SharedResult<void> SelfTestController::refresh() {
    // A call during a running refresh is not queued; it gets a completed result at once.
    if (m_disposed || m_refreshing) return SharedResult<void>::completed();
    return m_tasks.run([this] { return refreshNow(); }, "self-test refresh");
}

QCoro::Task<void> SelfTestController::refreshNow() {
    if (m_disposed || m_refreshing) co_return;
    m_refreshing = true;
    notify();
    try {
        auto reading = withCancellation(m_tasks.token(), m_localChecks(m_tasks.token()));
        auto checks = co_await reading;
        if (!m_disposed) {
            // Stored only on success, so after a failed refresh the earlier checks remain and
            // start() can still use them.
            m_checks = checks;
            m_failed = false;
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcPlatform) << "Self-test checks failed:" << error.what();
        if (!m_disposed) m_failed = true;
    }
    m_refreshing = false;
    notify();
}

SharedResult<void> SelfTestController::correct(const Correction& correction) {
    if (m_disposed || m_correcting) return SharedResult<void>::completed();
    // The lambda copies the correction, because the caller's reference may be gone before the task
    // ends.
    return m_tasks.run([this, correction] { return correctNow(correction); }, "self-test correction");
}

QCoro::Task<void> SelfTestController::correctNow(Correction correction) {
    if (m_disposed || m_correcting) co_return;
    m_correcting = true;
    m_failed = false;
    notify();
    // Kept apart from m_failed, which a successful refresh sets to false. After a failed
    // correction and a good refresh, the two are combined below and the failure still shows.
    bool correctionFailed = false;
    try {
        auto correcting = withCancellation(m_tasks.token(), correction());
        co_await correcting;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcPlatform) << "Self-test correction failed:" << error.what();
        correctionFailed = true;
    }
    m_correcting = false;
    if (m_disposed) co_return;
    auto refreshing = refreshNow();
    co_await refreshing;
    if (m_disposed) co_return;
    m_failed = correctionFailed || m_failed;
    notify();
}

SharedResult<void> SelfTestController::start() {
    if (m_disposed || !m_checks) return SharedResult<void>::completed();
    return m_tasks.run([this] { return startNow(); }, "self-test round");
}

QCoro::Task<void> SelfTestController::startNow() {
    if (m_disposed || !m_checks) co_return;
    // One call serves three states: stopped rounds are restarted, a session never started is
    // started, and one under way gets a tick.
    if (m_run->roundsStopped()) {
        auto restarting = withCancellation(m_tasks.token(), m_run->restart());
        co_await restarting;
    } else if (!m_run->startedAt()) {
        auto starting = withCancellation(m_tasks.token(), m_run->start());
        co_await starting;
    } else {
        auto ticking = withCancellation(m_tasks.token(), m_run->tick());
        co_await ticking;
    }
    notify();
}

void SelfTestController::dispose() {
    if (m_disposed) return;
    // The flag and the disconnect come before close(), so changes the session reports while
    // closing no longer reach the screen or start a refresh.
    m_disposed = true;
    disconnect(m_subscription);
    m_run->close();
    // Waits still pending (a check that never answers) end now.
    m_tasks.cancel();
}

}  // namespace ulvox

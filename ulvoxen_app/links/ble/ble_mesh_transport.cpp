// The life of the Bluetooth mesh transport: start, the maintenance pass
// every second, schedule changes, availability, pause and disposal.
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/ble/ble_reassembler.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_log.h"
#include "ulvoxen_app/links/ble/ble_send_queue.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"

namespace ulvox {

BleMeshRouterPort::~BleMeshRouterPort() = default;
BleFieldRecorder::~BleFieldRecorder() = default;
// Defaults for ports that don't override these three: no peer counts as reached when handleHello()
// asks for a link slot, hellos get no proof, and the renewal callbacks are dropped.
bool BleMeshRouterPort::reaches(const std::string&) const { return false; }
std::optional<BleHelloProof> BleMeshRouterPort::proveHello(ByteView) const { return std::nullopt; }
void BleMeshRouterPort::setPeerRenewal(PeerRenewal, PeerRenewed) {}

std::string MeshRouterBlePort::id() const { return m_router.identity().id(); }
std::optional<BleHelloProof> MeshRouterBlePort::proveHello(ByteView transcript) const {
    return bleSignHello(m_router.identity(), transcript);
}
ProtocolTime MeshRouterBlePort::now() const { return m_router.now(); }
QCoro::Task<void> MeshRouterBlePort::addLink(std::string linkId, MeshLinkWriters writers, MeshLinkOptions options) {
    return m_router.addLink(std::move(linkId), std::move(writers), options);
}
void MeshRouterBlePort::removeLink(const std::string& linkId) { m_router.removeLink(linkId); }
QCoro::Task<void> MeshRouterBlePort::receive(std::string linkId, Bytes bytes) {
    return m_router.receive(std::move(linkId), std::move(bytes));
}
QCoro::Task<void> MeshRouterBlePort::announce() { return m_router.announce(); }
bool MeshRouterBlePort::ownsDirectIngress(const MeshDirectIngress& ingress) const {
    return m_router.ownsDirectIngress(ingress);
}
std::optional<MeshDirectEgress> MeshRouterBlePort::directEgress(const std::string& peer,
                                                                const std::string& linkId) const {
    return m_router.directEgress(peer, linkId);
}
bool MeshRouterBlePort::reaches(const std::string& peer) const { return m_router.hasRoute(peer); }
void MeshRouterBlePort::setPeerRenewal(PeerRenewal renewal, PeerRenewed renewed) {
    m_router.links().setPeerRenewal("bluetooth", std::move(renewal), std::move(renewed));
}

BleMeshTransport::BleMeshTransport(BleBackend& backend, TimerFactory& timers, BleMeshRouterPort& router,
                                   BleMeshTransportOptions options)
    : m_backend(backend), m_timers(timers), m_router(router), m_options(std::move(options)) {
    // The router may ask after this transport is gone: the answer is no then.
    const std::weak_ptr<bool> alive = m_alive;
    // Both callbacks hold a bare this, so each tests the weak token first. The destructor drops
    // m_alive, after which a renewal is refused and a rename is ignored without touching the
    // object.
    m_router.setPeerRenewal(
        [this, alive](const std::string& linkId, const PeerProfile& announced) {
            return !alive.expired() && vouchesForPeer(linkId, announced);
        },
        [this, alive](const std::string& linkId, const std::string& previous, const std::string& next) {
            if (!alive.expired()) followPeer(linkId, previous, next);
        });
}

// Nothing is awaited here: the destructor only cuts the ways back into the object and closes each
// link's send queue. Orderly closing of links and backend belongs to dispose().
BleMeshTransport::~BleMeshTransport() {
    m_alive.reset();
    m_disposed = true;
    QObject::disconnect(m_eventConnection);
    QObject::disconnect(m_eventErrorConnection);
    m_timer.reset();
    for (auto& [key, link] : m_links) link->queue->close();
}

// A handler that throws is swallowed and the error goes to the log instead, so code calling this
// from a catch block doesn't get the handler's exception on top.
void BleMeshTransport::reportError(std::exception_ptr error) const {
    if (m_options.onError) {
        try {
            m_options.onError(error);
            return;
        } catch (...) {
        }
    }
    qCWarning(lcBluetooth) << "Bluetooth unavailable:" << describeException(error).c_str();
}

void BleMeshTransport::changed() {
    if (!m_disposed) Q_EMIT changes();
}

// Without a set schedule, the result depends on whether a link is open, so it can differ between
// two calls. High performance or an active finding scan overrides either source.
PowerSchedule BleMeshTransport::schedule() const {
    auto schedule = m_powerSchedule ? *m_powerSchedule : PowerSchedule::resolve(true, linkCount() > 0);
    if (m_highPerformance || m_findingScanActive) schedule = schedule.asPoweredRelay();
    return schedule;
}

// May be called again after pause(): capabilities and event connections are kept, while the timer,
// which pause() resets, is built anew. A failure here becomes a status and a report rather than an
// exception for the caller.
QCoro::Task<void> BleMeshTransport::start(bool requestPermission) {
    if (m_disposed) co_return;
    try {
        if (!m_capabilities) m_capabilities = m_backend.capabilities();
        if (!m_eventConnection) {
            m_eventConnection = QObject::connect(&m_backend.events(), &BleEventStream::received, this,
                                                 [this](const BleEvent& event) { onEvent(event); });
            m_eventErrorConnection =
                QObject::connect(&m_backend.events(), &BleEventStream::failed, this,
                                 [this](const std::exception_ptr& error) { reportError(error); });
        }
        // Linux asks no permission of the user: BlueZ answers by its own
        // policy, and a refusal shows as the radio's denied availability.
        (void)requestPermission;
        // Must be set before the first maintain() below, which returns at once while m_started is
        // false.
        m_started = true;
        if (!m_timer) {
            m_timer = m_timers.createPeriodic(kMaintenancePeriod);
            QObject::connect(m_timer.get(), &Timer::fired, this, [this] {
                m_tasks.start([this]() { return maintain(); }, "Bluetooth maintenance");
            });
            m_timer->start();
        }
        {
            auto awaited = maintain();
            co_await awaited;
        }
    } catch (...) {
        m_status = BleStatus::unavailable;
        changed();
        reportError(std::current_exception());
    }
}

// Runs one pass at a time. A call made while a pass is running, from the timer or a schedule
// change, returns at once; m_maintenance lets pause and disposal wait for the running pass.
QCoro::Task<void> BleMeshTransport::maintain() {
    if (!m_started || m_disposed || m_maintaining) co_return;
    if (m_availabilityRetryAt && *m_availabilityRetryAt > now()) co_return;
    m_maintaining = true;
    // Detects a schedule change made during the pass. If the generation is 4 here and
    // setHighPerformance() raises it to 5 while the pass waits, that call's own maintain() returns
    // early, and the check at the end (5 against 4, m_scheduleChanged still set) runs another
    // pass.
    const auto scheduleGeneration = m_scheduleGeneration;
    SharedResult<void> maintenance;
    m_maintenance = maintenance;
    try {
        {
            auto awaited = maintainPass();
            co_await awaited;
        }
    } catch (...) {
        reportError(std::current_exception());
    }
    m_maintaining = false;
    // Cleared before the result completes, so a waiter that resumes finds no pass recorded as
    // running.
    m_maintenance.reset();
    maintenance.complete();
    // If the pass itself already applied the change, m_scheduleChanged is false and no second pass
    // is needed. The first two conditions keep a paused or disposed transport from starting one.
    if (m_started && !m_disposed && m_scheduleChanged && m_scheduleGeneration != scheduleGeneration &&
        (m_status == BleStatus::active || m_status == BleStatus::centralOnly)) {
        {
            auto awaited = maintain();
            co_await awaited;
        }
    }
}

QCoro::Task<void> BleMeshTransport::maintainPass() {
    // Compared again after the wait for the peripheral: if the radio generation moved meanwhile,
    // the pass ends before declaring the radio ready or scanning.
    const auto radioGeneration = m_radioGeneration;
    refreshFindingScans();
    {
        // Iterates over a copy, so the loop stays valid if a lease leaves m_findingSignals during
        // its call.
        const auto signals = m_findingSignals;
        for (const auto& [key, lease] : signals) lease->current();
    }
    BleAvailability availability;
    try {
        availability = m_backend.availability();
    } catch (...) {
        retireBitchatRadio();
        m_status = BleStatus::unavailable;
        // Until this time passes, maintain() returns before asking the backend again, so a failing
        // query isn't repeated on every tick. availabilityChanged() lifts the hold-off early.
        m_availabilityRetryAt = now() + kAvailabilityHoldOff;
        changed();
        throw;
    }
    if (availability != BleAvailability::ready) {
        retireBitchatRadio();
        // The backend did answer, so there is no hold-off: the next tick asks again.
        m_availabilityRetryAt.reset();
        m_status = availability == BleAvailability::denied ? BleStatus::denied
                   : availability == BleAvailability::off  ? BleStatus::off
                                                           : BleStatus::unavailable;
        changed();
        co_return;
    }
    m_availabilityRetryAt.reset();
    // A failed start is reported but doesn't end the pass: the transport goes on as centralOnly,
    // and because m_advertising stays false the next pass tries again.
    if (m_capabilities && m_capabilities->supportsPeripheral && !m_advertising) {
        try {
            {
                auto awaited = m_backend.startPeripheral();
                co_await awaited;
            }
            m_advertising = true;
        } catch (...) {
            reportError(std::current_exception());
        }
    }
    m_status = m_advertising ? BleStatus::active : BleStatus::centralOnly;
    if (!m_started || m_disposed || m_radioGeneration != radioGeneration) co_return;
    m_radioReady = true;

    if (m_scheduleChanged) {
        if (m_scanning) {
            m_scanning = false;
            {
                auto awaited = m_backend.stopScan();
                co_await awaited;
            }
        }
        // The schedule is read after the wait for stopScan(), with no suspension before the flag
        // is cleared, so a change made during that wait is included here.
        m_backend.setScanPower(schedule().scanPower());
        m_scheduleChanged = false;
    }

    // One timestamp serves all the link and scan decisions below. The links are copied because a
    // close started in the loop may remove entries from m_links.
    const auto current = now();
    const auto links = m_links;
    // Each link is copied out of its entry: the close and hello steps below
    // capture it, and a structured binding cannot be captured everywhere.
    for (const auto& entry : links) {
        const auto link = entry.second;
        if (link->closing || link->removed) continue;
        link->reassembler->expire();
        // receive() stamps lastReceivedAt only for a complete frame, so stray fragments don't keep
        // a silent link alive. A link that has completed none is measured from its opening.
        const auto since = link->lastReceivedAt.value_or(link->openedAt);
        if (link->ready && current - since >= kSilenceLimit) {
            // Started as a task, so a slow close doesn't hold up the pass or the other links.
            m_tasks.start([this, link]() { return closeLink(link, false); }, "Bluetooth close");
        } else if (!link->ready && current - link->openedAt >= kNotReadyLimit) {
            // Measured from the opening alone: a peer that keeps sending without completing the
            // hello exchange can't extend this limit.
            m_tasks.start([this, link]() { return closeLink(link, true); }, "Bluetooth close");
        } else if (link->role == BleRole::central && !link->peerId && !link->ready &&
                   current - link->helloSentAt.value_or(link->openedAt) >= kHelloRepeat) {
            // Only the central repeats its hello, and only until the peer's id is known. A failed
            // send is reported and leaves the link open, to be tried again or closed at
            // kNotReadyLimit.
            m_tasks.start(
                [this, link]() -> QCoro::Task<void> {
                    try {
                        {
                            auto awaited = sendHello(link, std::nullopt, nullptr);
                            co_await awaited;
                        }
                    } catch (...) {
                        reportError(std::current_exception());
                    }
                },
                "Bluetooth hello");
        }
    }

    const auto inForce = schedule();
    // At the ready limit there is no room for what a scan would find, so scanning stops, unless a
    // finding scan still needs it.
    const bool full = linkCount() >= kReadyLimit && m_findingScans.empty();
    if (m_scanning) {
        // A continuous schedule has no window to run out, so its scan goes on until the links are
        // full or the schedule changes.
        const bool windowOver = !inForce.continuous() && m_scanUntil && *m_scanUntil <= current;
        if (windowOver || full) {
            m_scanning = false;
            {
                auto awaited = m_backend.stopScan();
                co_await awaited;
            }
        }
    }
    while (!m_scanStarts.empty() && current - m_scanStarts.front() >= kScanStartWindow) m_scanStarts.pop_front();
    if (!m_scanning && !full && (!m_nextScanAt || *m_nextScanAt <= current) &&
        (!m_capabilities || !m_capabilities->limitsScanStarts || m_scanStarts.size() < kScanStartsPerWindow)) {
        // Recorded before the start, so a failed attempt also counts towards the window's limit
        // and waits its turn.
        m_scanStarts.push_back(current);
        // With a 10 s window and a 20 s pause, a scan started at 100 s may stop from 110 s and the
        // next may start from 130 s. Both take effect on the first pass after those times.
        m_nextScanAt = current + inForce.scanWindow() + inForce.scanPause();
        {
            auto awaited = m_backend.startScan();
            co_await awaited;
        }
        m_scanning = true;
        m_scanUntil = current + inForce.scanWindow();
    }
    changed();
}

// Compares the schedule in force, not the setting. Turning high performance on during an active
// finding scan stores the flag but leaves the schedule as it was, so the scan isn't restarted
// unless always is set.
void BleMeshTransport::applyScheduleChange(const std::function<void()>& change, bool always) {
    if (m_disposed) return;
    const auto before = schedule();
    change();
    const auto after = schedule();
    if (always || before.scanPower() != after.scanPower() || before.continuous() != after.continuous()) {
        m_scheduleChanged = true;
        ++m_scheduleGeneration;
        // Drops the wait left over from the old schedule, so the new one can scan in the next
        // pass.
        m_nextScanAt.reset();
        m_tasks.start([this]() { return maintain(); }, "Bluetooth maintenance");
    }
}

void BleMeshTransport::setHighPerformance(bool on) {
    if (m_disposed || on == m_highPerformance) return;
    applyScheduleChange([this, on] { m_highPerformance = on; }, false);
}

void BleMeshTransport::setPowerSchedule(PowerSchedule schedule) {
    applyScheduleChange([this, schedule] { m_powerSchedule = schedule; }, false);
}

// The argument only decides whether to tear down; the status comes from maintainPass(), which asks
// the backend itself.
QCoro::Task<void> BleMeshTransport::availabilityChanged(BleAvailability availability) {
    m_availabilityRetryAt.reset();
    if (availability != BleAvailability::ready) {
        retireBitchatRadio();
        removeAllLinks();
        // These flags are cleared without commands to the radio, which isn't ready. Once it
        // returns, the next pass sees both as off and starts them again.
        m_advertising = false;
        m_scanning = false;
        m_nextScanAt.reset();
    }
    {
        auto awaited = maintain();
        co_await awaited;
    }
}

void BleMeshTransport::closePeopleSignals() {
    if (m_peopleSignals) {
        // The local copy keeps the object alive through close(), even if the member is cleared
        // meanwhile.
        const auto people = m_peopleSignals;
        people->close();
    }
}

void BleMeshTransport::closeLeasesForPause() {
    closePeopleSignals();
    const auto scans = m_findingScans;
    for (const auto& lease : scans) lease->close();
    const auto roles = m_findingRoles;
    for (const auto& lease : roles) lease->close();
}

// The part of shutdown that needs no waiting, shared by pause and disposal. The Bitchat links are
// gathered before any is retired, and returned so the caller can await their closing.
std::vector<std::shared_ptr<BleBitchatLink>> BleMeshTransport::stopForShutdown() {
    closePeopleSignals();
    std::vector<std::shared_ptr<BleBitchatLink>> bitchat;
    for (const auto& [key, link] : m_bitchatLinks) bitchat.push_back(link);
    for (const auto& link : bitchat) link->retire();
    closeLeasesForPause();
    if (m_timer) m_timer->stop();
    m_timer.reset();
    return bitchat;
}

QCoro::Task<void> BleMeshTransport::awaitMaintenance() {
    if (!m_maintenance) co_return;
    // Copied because maintain() resets m_maintenance before it completes the result.
    auto running = *m_maintenance;
    co_await running;
}

QCoro::Task<void> BleMeshTransport::pause() {
    // Cleared first, so no new pass begins. A pass already running may still start a scan or
    // advertising, which is why it is awaited before m_scanning and m_advertising are read below.
    m_started = false;
    retireFieldRun();
    const auto bitchat = stopForShutdown();
    {
        auto running = awaitMaintenance();
        co_await running;
    }
    // A failed close is held back until the radio has been stopped and the flags cleared, then
    // raised. Failures to stop the radio are only reported.
    std::exception_ptr failure;
    try {
        {
            auto awaited = closeBitchatLinks(bitchat, false);
            co_await awaited;
        }
        const auto links = m_links;
        for (const auto& [key, link] : links) {
            auto closing = closeLink(link, true);
            co_await closing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_scanning) {
        try {
            {
                auto awaited = m_backend.stopScan();
                co_await awaited;
            }
        } catch (...) {
            reportError(std::current_exception());
        }
    }
    if (m_advertising) {
        try {
            {
                auto awaited = m_backend.stopPeripheral();
                co_await awaited;
            }
        } catch (...) {
            reportError(std::current_exception());
        }
    }
    m_advertising = false;
    m_scanning = false;
    m_nextScanAt.reset();
    if (failure) std::rethrow_exception(failure);
    m_status = BleStatus::unavailable;
    changed();
}

SharedResult<void> BleMeshTransport::dispose() {
    // Later callers share the first disposal and its outcome, so the steps run once.
    if (m_disposal) return *m_disposal;
    m_disposal = SharedResult<void>::fromTask(disposeSteps());
    return *m_disposal;
}

// Every step runs, whatever failed before it: a Bitchat close that failed
// must not leave the backend scanning and advertising after shutdown. The
// first failure is raised at the end.
QCoro::Task<void> BleMeshTransport::disposeSteps() {
    // Set before anything else: from here start(), maintain() and schedule changes do nothing, and
    // changed() emits no signal.
    m_disposed = true;
    retireFieldRun();
    const auto bitchat = stopForShutdown();
    QObject::disconnect(m_eventConnection);
    QObject::disconnect(m_eventErrorConnection);
    {
        auto running = awaitMaintenance();
        co_await running;
    }
    std::exception_ptr failure;
    try {
        {
            auto awaited = closeBitchatLinks(bitchat, false);
            co_await awaited;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    removeAllLinks();
    // Pending disconnects are awaited before the backend is disposed, from a copy since entries
    // may leave the map during the wait. Their failures don't stop the shutdown.
    const auto disconnects = m_disconnects;
    for (const auto& [key, disconnect] : disconnects) {
        auto waiting = disconnect;
        try {
            co_await waiting;
        } catch (...) {
        }
    }
    bool backendDisposed = true;
    try {
        auto backendDisposal = m_backend.dispose();
        co_await backendDisposal;
    } catch (...) {
        backendDisposed = false;
        if (!failure) failure = std::current_exception();
    }
    // deliverEnvelope() completes its entry whether the router call succeeds or throws, so this
    // waits for envelopes still inside the router without failing on them.
    const auto deliveries = m_deliveries;
    for (const auto& [id, delivery] : deliveries) {
        auto waiting = delivery;
        try {
            co_await waiting;
        } catch (...) {
        }
    }
    // The owned work ends here, not at destruction: a connect or a close
    // notice still waiting would otherwise resume into a disposed transport
    // and command a disposed backend. Its waits carry the owner's token, so
    // cancelling ends them now; closing refuses new work and awaits the rest.
    m_tasks.cancel();
    {
        auto closing = m_tasks.close();
        co_await closing;
    }
    m_advertising = false;
    m_scanning = false;
    // When the backend failed to dispose, the last status is kept.
    if (backendDisposed) m_status = BleStatus::unavailable;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox

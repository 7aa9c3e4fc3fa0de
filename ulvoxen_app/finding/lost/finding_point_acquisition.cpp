#include "ulvoxen_app/finding/lost/finding_point_acquisition.h"

#include <utility>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::finding {

// ------------------------------------------------------------ participation

FindingLostParticipation::FindingLostParticipation(std::shared_ptr<NativeFindingLost> lost,
                                                   PresenceOpener openPresence)
    : m_lost(std::move(lost)), m_openPresence(std::move(openPresence)) {
    if (!m_lost) throw ArgumentError("Lost participation without its indication");
}

SharedResult<void> FindingLostParticipation::prepare() {
    if (!m_preparing) m_preparing = SharedResult<void>::fromTask(prepareRun(shared_from_this()));
    return *m_preparing;
}

QCoro::Task<void> FindingLostParticipation::prepareRun(std::shared_ptr<FindingLostParticipation> self) {
    if (m_retired) throw StateError(kLostParticipationRetired);
    {
        const SharedResult<void> preparing = m_lost->prepare();
        co_await preparing;
    }
    if (m_retired || !m_lost->current()) throw StateError(kLostIndicationUnavailable);
    m_presence = m_openPresence();
    if (!current()) throw StateError(kLostPresenceUnavailable);
}

bool FindingLostParticipation::current() {
    if (m_retired || !m_presence) return false;
    try {
        return m_lost->current() && m_presence->current();
    } catch (...) {
        return false;
    }
}

SharedResult<void> FindingLostParticipation::renew() {
    if (!current()) return SharedResult<void>::failed(StateError(kLostParticipationRetired));
    return m_lost->renew();
}

void FindingLostParticipation::retire() {
    if (m_retired) return;
    m_retired = true;
    if (m_presence) m_presence->close();
    m_lost->retire();
}

SharedResult<void> FindingLostParticipation::close() {
    retire();
    auto self = shared_from_this();
    return m_closing.run([this, self]() { return closeRun(self); });
}

QCoro::Task<void> FindingLostParticipation::closeRun(std::shared_ptr<FindingLostParticipation> self) {
    if (m_preparing) co_await settled(*m_preparing);
    {
        const SharedResult<void> closing = m_lost->close();
        co_await closing;
    }
    if (!m_lost->closed()) throw StateError(kLostIndicationRemainsOwned);
}

// ---------------------------------------------------------- point acquisition

FindingPointAcquisition::FindingPointAcquisition(FindingPointAcquisitionInputs inputs) : m_inputs(std::move(inputs)) {
    if (!m_inputs.clock || !m_inputs.timers || !m_inputs.location || !m_inputs.reserveCapture) {
        throw ArgumentError("Point acquisition without its services");
    }
}

FindingPointAcquisition::~FindingPointAcquisition() = default;

std::shared_ptr<FindingPointAcquisition> FindingPointAcquisition::start(FindingPointAcquisitionInputs inputs) {
    std::shared_ptr<FindingPointAcquisition> acquisition(new FindingPointAcquisition(std::move(inputs)));
    acquisition->m_running =
        SharedResult<std::optional<SharedLocation>>::fromTask(acquisition->acquire(acquisition));
    return acquisition;
}

void FindingPointAcquisition::report(std::exception_ptr error) noexcept {
    if (!error || !m_inputs.report) return;
    try {
        m_inputs.report(error);
    } catch (...) {
    }
}

bool FindingPointAcquisition::allowedHolds() {
    try {
        return m_inputs.allowed && m_inputs.allowed();
    } catch (...) {
        return false;
    }
}

bool FindingPointAcquisition::live() {
    if (m_fenced) return false;
    bool holds = allowedHolds();
    if (holds && m_startedAt) {
        try {
            const ProtocolTime now = m_inputs.clock();
            holds = now >= *m_startedAt && now < m_deadline;
        } catch (...) {
            holds = false;
        }
    }
    if (!holds) retire();
    return holds;
}

std::chrono::microseconds FindingPointAcquisition::remaining() {
    if (!m_startedAt || !live()) return std::chrono::microseconds(0);
    return m_deadline - m_inputs.clock();
}

QCoro::Task<std::optional<SharedLocation>> FindingPointAcquisition::acquire(
    std::shared_ptr<FindingPointAcquisition> self) {
    std::optional<SharedLocation> position;
    try {
        position = co_await capture();
    } catch (...) {
        // A capture that ended because the acquisition stopped is no fault.
        if (live()) report(std::current_exception());
        position.reset();
    }
    m_refreshTimer.reset();
    fence();
    if (auto renewing = m_renewal.current()) co_await settled(*renewing);
    try {
        const SharedResult<void> cleaning = cleanup();
        co_await cleaning;
    } catch (...) {
        report(std::current_exception());
    }
    if (m_retired || !allowedHolds()) co_return std::nullopt;
    co_return position;
}

QCoro::Task<std::optional<SharedLocation>> FindingPointAcquisition::capture() {
    if (!live()) co_return std::nullopt;
    const bool authorized = co_await m_inputs.location->authorized();
    if (!authorized || !live()) co_return std::nullopt;
    if (m_inputs.refreshHost) co_await m_inputs.refreshHost();
    bool capturable = false;
    try {
        capturable = live() && m_inputs.canCapture && m_inputs.canCapture();
    } catch (...) {
        capturable = false;
    }
    if (!capturable) co_return std::nullopt;

    const ProtocolTime now = m_inputs.clock();
    m_startedAt = now;
    m_deadline = now + kPointWindow;
    const std::weak_ptr<FindingPointAcquisition> weak = weak_from_this();
    m_work = std::make_shared<FindingPointCaptureWork>(
        m_inputs.account, [weak] {
            const auto held = weak.lock();
            return held && held->live();
        },
        [weak] {
            const auto held = weak.lock();
            return held ? held->remaining() : std::chrono::microseconds(0);
        },
        std::string(), std::string());
    m_native = m_inputs.reserveCapture(m_work, [weak]() -> QCoro::Task<void> {
        if (const auto held = weak.lock()) held->retire();
        co_return;
    });
    m_refreshTimer = m_inputs.timers->createPeriodic(kPointRenewal);
    QObject::connect(m_refreshTimer.get(), &Timer::fired, [weak] {
        if (const auto held = weak.lock()) held->refresh();
    });
    m_refreshTimer->start();
    const SharedResult<SharedLocation> capturing = m_native->capture();
    const SharedLocation fix = co_await capturing;
    if (!live()) co_return std::nullopt;
    co_return fix;
}

void FindingPointAcquisition::refresh() {
    if (!live() || !m_native || m_native->closed() || m_renewal.isRunning()) return;
    auto self = shared_from_this();
    m_renewal.run([this, self]() { return renewRun(self); });
}

QCoro::Task<void> FindingPointAcquisition::renewRun(std::shared_ptr<FindingPointAcquisition> self) {
    try {
        if (m_inputs.refreshHost) co_await m_inputs.refreshHost();
        if (live() && m_native && !m_native->closed()) {
            m_deadline = m_inputs.clock() + kPointWindow;
            const SharedResult<void> renewing = m_native->renew();
            co_await renewing;
        }
    } catch (...) {
        report(std::current_exception());
        retire();
    }
}

void FindingPointAcquisition::retire() {
    m_retired = true;
    fence();
}

void FindingPointAcquisition::fence() {
    if (m_fenced) return;
    m_fenced = true;
    if (m_refreshTimer) m_refreshTimer->stop();
    if (m_work) m_work->retire();
    if (m_native) {
        try {
            m_native->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
}

SharedResult<void> FindingPointAcquisition::close() {
    retire();
    if (m_cleaned) return SharedResult<void>::completed();
    if (auto closing = m_closing.current()) return *closing;
    // A close after an earlier one asks the native side again.
    if (m_closeRequested) m_cleanupFailure = nullptr;
    m_closeRequested = true;
    auto self = shared_from_this();
    return m_closing.run([this, self]() { return closeRun(self); });
}

QCoro::Task<void> FindingPointAcquisition::closeRun(std::shared_ptr<FindingPointAcquisition> self) {
    {
        const auto running = *m_running;
        co_await running;
    }
    const SharedResult<void> cleaning = cleanup();
    co_await cleaning;
}

SharedResult<void> FindingPointAcquisition::cleanup() {
    if (m_cleaned) return SharedResult<void>::completed();
    if (m_cleanupFailure) return SharedResult<void>::failed(m_cleanupFailure);
    if (auto cleaning = m_cleaning.current()) return *cleaning;
    auto self = shared_from_this();
    return m_cleaning.run([this, self]() { return cleanupRun(self); });
}

QCoro::Task<void> FindingPointAcquisition::cleanupRun(std::shared_ptr<FindingPointAcquisition> self) {
    try {
        if (m_native) {
            const SharedResult<void> closing = m_native->close();
            co_await closing;
        }
    } catch (...) {
        m_cleanupFailure = std::current_exception();
        throw;
    }
    m_cleaned = true;
    if (m_inputs.forget) m_inputs.forget(this);
}

}  // namespace ulvox::finding

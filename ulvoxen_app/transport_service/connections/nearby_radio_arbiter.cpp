// The Nearby radio arbiter and its leases.
#include "ulvoxen_app/transport_service/connections/nearby_radio_arbiter.h"

#include <QCoroTask>

namespace ulvox {

NearbyRadioLease::NearbyRadioLease(std::weak_ptr<NearbyRadioArbiter> arbiter, SharedResult<End> start)
    : m_arbiter(std::move(arbiter)), m_start(std::move(start)) {}

// The result of the first stop is kept, so a later caller waits on the same run and the ending
// operation is not started again.
SharedResult<void> NearbyRadioLease::stop() {
    if (!m_stop) m_stop = SharedResult<void>::fromTask(runStop());
    return *m_stop;
}

QCoro::Task<void> NearbyRadioLease::runStop() {
    // Keeps the lease while its stop runs.
    const auto self = shared_from_this();
    const SharedResult<End> start = m_start;
    // Waiting for the start first means that a stop asked for during start-up still ends the use
    // once it is up. An empty End leaves nothing to run.
    const End end = co_await start;
    if (end) {
        auto ending = end();
        co_await std::move(ending);
    }
    // A newer lease may have become current during the waits above, and clearing without this
    // comparison would drop it.
    if (const auto arbiter = m_arbiter.lock(); arbiter && arbiter->m_current == self) arbiter->m_current.reset();
}

NearbyRadioArbiter::NearbyRadioArbiter(std::function<bool()> manualInUse, std::function<bool()> busy)
    : m_manualInUse(std::move(manualInUse)), m_busy(std::move(busy)) {}

std::shared_ptr<NearbyRadioLease> NearbyRadioArbiter::lease(SharedResult<NearbyRadioLease::End> start) {
    m_current = std::make_shared<NearbyRadioLease>(weak_from_this(), std::move(start));
    return m_current;
}

QCoro::Task<void> NearbyRadioArbiter::stopTemporary() {
    const auto self = shared_from_this();
    const SharedResult<void> pending = m_pending;
    co_await pending;
    // Read after the wait, so a lease made in the meantime is the one stopped.
    if (const auto current = m_current) {
        const SharedResult<void> stopping = current->stop();
        co_await stopping;
    }
}

QCoro::Task<void> NearbyRadioArbiter::close() {
    // Set before the first wait, so isClosed() already answers true while the stop runs.
    m_closed = true;
    auto stopping = stopTemporary();
    co_await std::move(stopping);
}

}  // namespace ulvox

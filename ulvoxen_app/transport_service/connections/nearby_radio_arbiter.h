// NearbyRadioArbiter: whether the Nearby radio is in manual use (the user
// turned Nearby on, or a Nearby session runs), whether it is busy with a
// fast lane or a sharing hotspot, and the one temporary use of it, held as
// a NearbyRadioLease that stops at most once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class NearbyRadioArbiter;

class NearbyRadioLease : public std::enable_shared_from_this<NearbyRadioLease> {
public:
    // The start of the temporary use yields the operation that ends it.
    using End = std::function<QCoro::Task<void>()>;

    NearbyRadioLease(std::weak_ptr<NearbyRadioArbiter> arbiter, SharedResult<End> start);

    // The first call starts the stop; every call gets that same result.
    SharedResult<void> stop();

private:
    QCoro::Task<void> runStop();

    std::weak_ptr<NearbyRadioArbiter> m_arbiter;
    SharedResult<End> m_start;
    std::optional<SharedResult<void>> m_stop;
};

class NearbyRadioArbiter : public std::enable_shared_from_this<NearbyRadioArbiter> {
public:
    NearbyRadioArbiter(std::function<bool()> manualInUse, std::function<bool()> busy);

    bool manualInUse() const { return m_manualInUse(); }
    bool busy() const { return m_busy(); }
    bool isClosed() const { return m_closed; }
    std::shared_ptr<NearbyRadioLease> currentLease() const { return m_current; }

    // Holds `start` as the current temporary use.
    std::shared_ptr<NearbyRadioLease> lease(SharedResult<NearbyRadioLease::End> start);
    // Waits for the arbiter's pending operation, then stops the current
    // lease, if any.
    QCoro::Task<void> stopTemporary();
    QCoro::Task<void> close();

private:
    friend class NearbyRadioLease;

    std::function<bool()> m_manualInUse;
    std::function<bool()> m_busy;
    SharedResult<void> m_pending = SharedResult<void>::completed();
    std::shared_ptr<NearbyRadioLease> m_current;
    bool m_closed = false;
};

}  // namespace ulvox

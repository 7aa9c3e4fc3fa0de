// TransportShutdown: the transport service's companion for taking the
// transport down in three strengths: the eligibility pause (everything that
// reaches others stops; the service, its stores and identities stay, so a
// later start brings it up again), the beacon hand-over (that pause,
// serialized with the Bluetooth starts and the maintenance, on entering or
// leaving beacon mode), and the shutdown (every link, session, port, timer,
// stream and collaborator disposed in one fixed order, once). It also holds
// the three switches the shell turns while the service runs: foreground,
// power schedule and relay performance.
//
// Every disposal step runs even when an earlier one failed: the first
// failure that the disposal passes on is raised once every step has run,
// so nothing keeps running after the application went to sleep. The
// disposal is work of this object: a service released while a step still
// runs abandons it first, and when that step ends the disposal stops there,
// failing with OperationCancelled, without touching the service again.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/power_schedule.h"

namespace ulvox::transport {

class NativeFindingBeacon;
struct TransportLifeContext;

class TransportShutdown {
public:
    static constexpr const char* kEligibilityRequired = "Eligibility required";
    static constexpr const char* kTransportShutdown = "Transport shutdown";
    static constexpr const char* kForeignBeaconOwner = "Foreign beacon transport owner";
    static constexpr const char* kMustBeShutDown = "Transport must be shut down";
    static constexpr const char* kDiscoveryShutdownFailed = "Discovery shutdown failed: ";
    static constexpr const char* kAnnouncementShutdownFailed = "Profile announcement shutdown failed: ";

    explicit TransportShutdown(TransportLifeContext& context);
    ~TransportShutdown();

    // Not strict: never fails. Strict: raises the first failure after every
    // step ran.
    QCoro::Task<void> pauseForEligibility(bool strict);
    // StateError "Foreign beacon transport owner" when `original` is given
    // and another beacon owns the transport; concurrent calls share one
    // hand-over.
    SharedResult<void> closeForBeaconTransition(std::shared_ptr<NativeFindingBeacon> original);
    std::int64_t introductionPolicyGeneration() const { return m_introductionPolicyGeneration; }

    // The first call starts the disposal; every call answers it.
    SharedResult<void> shutdown();
    // As shutdown, then raises the advertisement's or announcement's
    // failure met during the disposal.
    QCoro::Task<void> shutdownForProfileMigration();
    // StateError "Transport must be shut down" before shutdown; then waits
    // for the disposal and the identity writes in flight.
    QCoro::Task<void> settleIdentityStorage();
    bool shutdownBegun() const { return m_shutdown.has_value(); }
    // The service is going away: a disposal still running touches nothing
    // of it once its current step ends.
    void abandonDisposal() { m_disposal.cancel(); }
    std::exception_ptr shutdownFailure() const { return m_shutdownFailure; }

    void setUiForeground(bool foreground);
    void setPowerSchedule(PowerSchedule schedule);
    void setRelayPerformance(bool on);
    // Replaced whenever the Bitchat relay allowance changes.
    std::uint64_t powerScheduleToken() const { return m_powerScheduleToken; }

private:
    enum class OnFailure { fail, swallow, remember };
    QCoro::Task<bool> attempt(std::exception_ptr& first, bool strict, const char* step,
                              std::function<QCoro::Task<void>()> work);
    QCoro::Task<void> disposalStep(std::exception_ptr& first, OnFailure onFailure, const char* step,
                                   std::function<QCoro::Task<void>()> work, CancellationToken abandoned);
    QCoro::Task<void> closeSessions(std::exception_ptr& first, bool strict, const char* reason);
    QCoro::Task<void> handOver(std::shared_ptr<NativeFindingBeacon> original);
    QCoro::Task<void> disposeTransport(CancellationToken abandoned);

    TransportLifeContext& m_context;
    std::optional<SharedResult<void>> m_beaconTransition;
    std::optional<SharedResult<void>> m_shutdown;
    std::exception_ptr m_shutdownFailure;
    std::int64_t m_introductionPolicyGeneration = 0;
    std::uint64_t m_powerScheduleToken = 0;
    // Holds the disposal; its token tells the disposal it was abandoned.
    TaskOwner m_disposal{TransportShutdown::kTransportShutdown};
};

}  // namespace ulvox::transport

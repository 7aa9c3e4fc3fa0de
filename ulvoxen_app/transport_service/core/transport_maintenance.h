// TransportMaintenance: the transport service's companion for keeping links,
// sessions and identities healthy: the 10-second maintenance timer, one
// drain of passes at a time (requests during a pass give one more pass),
// the Noise session expiry and renewal at most once a minute, the alias
// rotation when nothing depends on the current alias, and the reconnection
// of known peers with the resumption of pending messages every third tick.
// In beacon mode a reduced pass keeps only the mesh alive for the beacon.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class Timer;

namespace transport {

struct TransportLifeContext;

class TransportMaintenance {
public:
    static constexpr std::chrono::seconds kPeriod{10};
    static constexpr std::chrono::seconds kNoiseInterval{60};
    static constexpr std::chrono::seconds kRenewalAge{77760};
    static constexpr int kResumeEveryTicks = 3;
    static constexpr const char* kNoiseExpired = "Noise session expired";

    explicit TransportMaintenance(TransportLifeContext& context);
    ~TransportMaintenance();

    // Requests one pass; joins the running drain. Its failure reaches the
    // callers; the timer's calls ignore it.
    SharedResult<void> maintainConnections();
    std::optional<SharedResult<void>> running() const { return m_maintenance; }

    void armTimer();
    void cancelTimer();
    bool timerArmed() const;

    QCoro::Task<void> maintainNoiseSessions();
    void reconnectKnownPeers();
    bool blocksDiscoveryRotation() const;

    int reconnectTicks() const { return m_reconnectTicks; }
    const std::set<std::string>& reconnecting() const { return m_reconnecting; }
    std::optional<ProtocolTime> noiseMaintainedAt;

private:
    QCoro::Task<void> drain();
    QCoro::Task<void> maintainOnce();
    QCoro::Task<void> maintainBeacon();
    void flush(const char* what, const std::function<QCoro::Task<void>()>& hook);

    TransportLifeContext& m_context;
    std::optional<SharedResult<void>> m_maintenance;
    bool m_again = false;
    int m_reconnectTicks = 0;
    std::set<std::string> m_reconnecting;
    std::unique_ptr<Timer> m_timer;
};

}  // namespace transport
}  // namespace ulvox

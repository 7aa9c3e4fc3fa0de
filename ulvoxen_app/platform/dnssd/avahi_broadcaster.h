// AvahiBroadcaster: the platform's DNS-SD broadcaster on Linux, through the
// Avahi client library (entry groups) on the Qt event loop. Each broadcast
// connects its own client to the Avahi daemon when it is initialised,
// announces one service when it starts (waiting until the daemon has
// established it), and withdraws it when stopped. Without a daemon,
// initialising fails with "DNS-SD broadcast unavailable: " and Avahi's own
// reason ("Daemon not running").
#pragma once

#include <chrono>
#include <memory>

#include "ulvox_transport/lan/dns_sd_broadcaster.h"

namespace ulvox {

class TimerFactory;

class AvahiBroadcaster final : public DnsSdBroadcaster {
public:
    static constexpr std::chrono::milliseconds kEstablishTime{10000};
    static constexpr const char* kUnavailable = "DNS-SD broadcast unavailable: ";

    // The timers bound the wait for the daemon to establish a service.
    explicit AvahiBroadcaster(TimerFactory& timers);
    std::unique_ptr<DnsSdBroadcast> create(const DnsSdService& service) override;

private:
    TimerFactory& m_timers;
};

}  // namespace ulvox

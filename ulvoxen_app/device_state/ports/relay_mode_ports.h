// What relay mode needs of the rest of the application, bound by the
// service graph: the profile's right to relay in the background, the
// Bluetooth transport's start and relay schedule, and the retirement of a
// hidden background launch.
#pragma once

#include <QCoroFwd>

namespace ulvox {

class RelayModeHost {
public:
    virtual ~RelayModeHost() = default;
    // Whether background relaying is allowed for the profile: it is
    // complete, may communicate and its age decision is settled.
    virtual bool backgroundRelayPolicy() const = 0;
    // Starts the Bluetooth transport (TransportService::startBluetooth).
    virtual QCoro::Task<void> startBluetooth() = 0;
    // The Bluetooth transport's high-performance relay schedule.
    virtual void setRelayPerformance(bool on) = 0;
    // Run after background relaying has been withdrawn: retires a launch
    // that started hidden for it.
    virtual QCoro::Task<void> backgroundRelayWithdrawn() = 0;
};

}  // namespace ulvox

// The baby monitor's signalling bound to a transport service: its checks
// read the service's contacts and feature model, its control signals travel
// the service's mesh, and its output ports ride the direct LAN sessions of
// the service's direct side. It takes part in the transport through the
// feature registration, which owns it.
#pragma once

#include "ulvoxen_app/monitor/transport_baby_monitor.h"

namespace ulvox::transport {

class TransportService;

// Builds the baby monitor's signalling over `service` and registers it; the
// registration owns it. Attached before the service initialises, as the
// composition does, it takes "babyMonitor" maps from its start; attached
// later, from the registration's next start.
TransportBabyMonitor& attachBabyMonitor(TransportService& service);
// The one registered on the service, or none.
TransportBabyMonitor* babyMonitorOf(const TransportService& service);

}  // namespace ulvox::transport

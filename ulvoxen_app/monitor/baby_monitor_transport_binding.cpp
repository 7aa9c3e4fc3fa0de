/*
 * Builds the monitor from the service's own parts, gives it to the service's feature registry and
 * looks it up there by type.
 */
#include "ulvoxen_app/monitor/baby_monitor_transport_binding.h"

#include <memory>
#include <utility>

#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

TransportBabyMonitor& attachBabyMonitor(TransportService& service) {
    auto monitor = std::make_unique<TransportBabyMonitor>(
        TransportBabyMonitor::Ports{service, service.directSessions(), service.featureModel()});
    // Taken before the move, which empties `monitor` but leaves the object where it is.
    TransportBabyMonitor& registered = *monitor;
    service.features().add(std::move(monitor));
    return registered;
}

TransportBabyMonitor* babyMonitorOf(const TransportService& service) {
    return service.features().find<TransportBabyMonitor>();
}

}  // namespace ulvox::transport

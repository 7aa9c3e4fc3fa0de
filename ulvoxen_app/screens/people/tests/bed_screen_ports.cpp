/*
 * Registers the screens' transport ports over the transport service of a test device, for one set
 * of services or for each device of a testbed.
 */
#include "ulvoxen_app/screens/people/tests/bed_screen_ports.h"

#include "ulvoxen_app/app/transport_screen_bindings.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

void bindScreenPorts(AppServices& services) {
    // Ports already present are kept, so a repeated call changes nothing.
    if (services.contains<PeopleScreensTransport>() || !services.contains<transport::TransportService>()) return;
    registerTransportScreenPorts(services, services.read<transport::TransportService>());
}

void bindScreenPorts(TransportTestbed& bed) {
    for (TestbedDevice* device : bed.devices()) bindScreenPorts(device->services());
}

}  // namespace ulvox

// What the finding and SOS beds ask of their devices: whether one reaches
// another over a direct Bluetooth link its own Bluetooth transport owns,
// under the other's current alias, and the SOS sender installed as the
// application installs it over the device's own message service.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

inline bool directBluetooth(TestbedDevice& from, TestbedDevice& to) {
    const auto profile = from.transport().discoveryIdentity().currentPublicProfile(to.identity().id());
    BleMeshTransport* ble = from.transport().directLinks().ble();
    if (!profile || ble == nullptr) return false;
    for (const std::string& link : from.transport().mesh().directLinkIds(profile->id)) {
        if (ble->ownsPhysicalLink(link)) return true;
    }
    return false;
}

inline std::shared_ptr<sos::SosSenderService> installBedSos(TransportTestbed& bed, MessagingDevice& messaging,
                                                            const std::string& name) {
    AppServices& services = bed.device(name).services();
    SosSenderBindingInputs inputs;
    inputs.messages = messaging.messages;
    inputs.store = std::make_shared<FeatureStore>(*services.read<DatabaseService>());
    inputs.login = services.read<LoginController>();
    inputs.timers = &bed.timers();
    auto service = installSosFeature(services, std::move(inputs));
    bed.run(awaitShared(service->ready()));
    return service;
}

}  // namespace ulvox::test

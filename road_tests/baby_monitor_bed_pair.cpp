/*
 * Brings two bed devices to a direct LAN connection and offers a pump that lets real time pass as
 * well. The hooks go onto the bed before any device is added, then both devices start, and the
 * connection registries they were given tell when the join is complete.
 */
#include "road_tests/baby_monitor_bed_pair.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <QTest>

#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/monitor/baby_monitor_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

bool addLanJoinedMonitorPair(TransportTestbed& bed) {
    // Held by shared pointer because the bed keeps the hook, which captures it, after this
    // function has returned.
    auto connections = std::make_shared<std::map<std::string, std::shared_ptr<ConnectionService>>>();
    bed.extendDevice = [connections](TestbedDevice& device, transport::TransportDependencies& dependencies) {
        auto registry = std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
        (*connections)[device.name()] = registry;
        dependencies.connections = [registry] { return registry; };
    };
    // Each device's baby monitor signalling, as the composition attaches it.
    bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
        transport::attachBabyMonitor(service);
    };
    bed.addDevices({"A", "B"});
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    const auto endpointOf = [&](const std::string& on, const std::string& peer) {
        // A peer not listed yet gives an empty string, which fails the `lan:` check, so the wait
        // goes on until both directions are listed.
        return (*connections)[on]->getEndpointId(bed.device(peer).deviceId()).value_or("");
    };
    return ulvox::connectDirectly(bed, bed.device("A"), bed.device("B"), [&] {
        return endpointOf("A", "B").starts_with("lan:") && endpointOf("B", "A").starts_with("lan:");
    });
}

bool pumpInRealTime(TransportTestbed& bed, const std::function<bool()>& condition, int turns) {
    using namespace std::chrono_literals;
    // With the default 1500 turns, the event loop waits alone add up to 30 seconds before this
    // gives up.
    for (int turn = 0; turn < turns; ++turn) {
        if (bed.pumpUntil(condition, 20ms, 20ms)) return true;
        QTest::qWait(20);
    }
    return false;
}

}  // namespace ulvox::test

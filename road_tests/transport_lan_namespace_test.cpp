// Two transport services of the test bed find each other through a real
// Avahi daemon: each announces its LAN host over DNS-SD, browses and
// resolves the other's announcement, and one connects to the other's host
// on its own, so that both register the other under a "lan:" endpoint.
// Inside the network namespace every service resolves to 127.0.0.1, so the
// devices differ by port only. Multicast must stay on the namespace's
// loopback: the test runs only in there and skips where the namespace
// cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/app/testing/avahi_namespace_support.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/platform/dnssd/avahi_broadcaster.h"
#include "ulvoxen_app/platform/dnssd/avahi_browser.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class LanNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
            dependencies.lanHost = transport::LanHostSettings{{"127.0.0.1"}, 0};
            dependencies.dnsSdBrowser = std::make_shared<AvahiBrowserFactory>();
            dependencies.dnsSdBroadcaster = std::make_shared<AvahiBroadcaster>(bed.timers());
        };
    }

    // Real work (the daemon answers over D-Bus, the sockets) on the loop,
    // and virtual time in small steps for what waits on the bed's timers.
    bool pump(const std::function<bool()>& condition, int steps = 300) {
        for (int step = 0; step < steps; ++step) {
            if (bed.runUntil(condition, 100ms)) return true;
            bed.advance(100ms, 100ms);
        }
        return condition();
    }

    std::string alias(const std::string& name) {
        return bed.device(name).transport().discoveryIdentity().keyring().current()->id();
    }

    std::uint16_t hostPort(const std::string& name) {
        const LanTransport* lan = bed.device(name).transport().lanPeers().lanTransport();
        return lan != nullptr && lan->port() ? *lan->port() : 0;
    }

    // The other device's service as `viewer` resolved it.
    const transport::LanServiceRecord* resolved(const std::string& viewer, const std::string& host) {
        const std::string wanted = alias(host);
        for (const auto& service : bed.device(viewer).transport().lanDiscovery().services()) {
            const std::string* id = service.attribute("id");
            if (id != nullptr && *id == wanted && !service.hostAddresses.empty()) return &service;
        }
        return nullptr;
    }

    std::string endpointOf(const std::string& on, const std::string& peer) {
        return connections[on]->getEndpointId(bed.device(peer).identity().id()).value_or("");
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
};

// The half that runs inside the namespace, started by the test below.
TEST_F(LanNamespaceTest, AnnouncedHostIsBrowsedResolvedAndConnected) {
    if (!insideAvahiNamespace()) GTEST_SKIP() << "runs inside the namespace the next test makes";
    bed.addDevices({"A", "B"});
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    ASSERT_NE(hostPort("A"), 0);
    ASSERT_NE(hostPort("B"), 0);
    ASSERT_NE(hostPort("A"), hostPort("B"));

    ASSERT_TRUE(pump([&] { return resolved("A", "B") != nullptr && resolved("B", "A") != nullptr; }));
    for (const auto& [viewer, host] : {std::pair<std::string, std::string>{"A", "B"}, {"B", "A"}}) {
        SCOPED_TRACE(viewer + " sees " + host);
        const transport::LanServiceRecord* service = resolved(viewer, host);
        EXPECT_EQ(service->type, "_ulvoxen._tcp");
        EXPECT_EQ(service->name, "Ulvoxen-" + alias(host).substr(0, 10));
        EXPECT_EQ(service->hostAddresses, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(service->port, hostPort(host));
    }

    // The device with the lower discovery id connects; both register the
    // other over the session.
    const auto joined = [&] {
        return endpointOf("A", "B").starts_with("lan:") && endpointOf("B", "A").starts_with("lan:");
    };
    EXPECT_TRUE(pump(joined)) << "A: '" << endpointOf("A", "B") << "', B: '" << endpointOf("B", "A") << "'";
    bed.shutdownAll();
}

TEST_F(LanNamespaceTest, RealDnsSdJoinsTwoServicesInANamespaceWithOnlyLoopback) {
    if (insideAvahiNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (const auto why = avahiNamespaceUnavailable(); !why.empty()) {
        GTEST_SKIP() << why << ": real DNS-SD between services is not tested";
    }
    const auto child =
        runInAvahiNamespace(QStringLiteral("LanNamespaceTest.AnnouncedHostIsBrowsedResolvedAndConnected"));
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace ulvox::test

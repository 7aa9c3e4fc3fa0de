// The shared transport test bed: devices built from their own folders with
// each other as verified contacts, a restart over the same folder and keys,
// a pause that stops scanning and advertising on the shared air, and a
// shutdown after which the air is silent and no loopback port stays open.
#include "ulvoxen_app/transport_service/testing/transport_testbed.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class TransportTestbedTest : public ::testing::Test {
protected:
    TransportTestbed bed;
};

TEST_F(TransportTestbedTest, DevicesKnowEachOtherAndSurviveARestart) {
    bed.addDevices({"A", "B", "C"});
    TestbedDevice& a = bed.device("A");
    EXPECT_EQ(a.lanAddress(), "127.0.0.2");
    EXPECT_EQ(bed.device("C").lanAddress(), "127.0.0.4");
    EXPECT_EQ(a.transport().identity()->id(), a.identity().id());
    const auto keys = a.transport().discoveryIdentity().contactKeys();
    EXPECT_TRUE(keys.contains(bed.device("B").identity().id()));
    EXPECT_TRUE(keys.contains(bed.device("C").identity().id()));
    EXPECT_FALSE(keys.contains(a.identity().id()));
    EXPECT_FALSE(a.transport().started()) << "registering never starts";

    bed.start(a);
    EXPECT_TRUE(a.transport().lanPeers().lanHosting());
    const QString alias = a.transport().identityState().discoveryId();
    bed.restart(a);
    ASSERT_TRUE(a.running());
    EXPECT_EQ(a.transport().identity()->id(), a.identity().id());
    EXPECT_TRUE(a.transport().discoveryIdentity().contactKeys().contains(bed.device("B").identity().id()));
    EXPECT_NE(a.transport().identityState().discoveryId(), alias) << "a restart rotates the alias";
    EXPECT_FALSE(a.transport().started());
}

TEST_F(TransportTestbedTest, PauseStopsScanningAndAdvertising) {
    bed.addDevices({"A", "B"});
    TestbedDevice& a = bed.device("A");
    bed.start(a);
    bed.advance(1s);
    ASSERT_TRUE(
        bed.runUntil([&] { return a.radio() != nullptr && a.radio()->isAdvertising() && a.radio()->isScanning(); }));
    bed.run(a.transport().pauseForEligibility());
    bed.advance(1s);
    EXPECT_TRUE(bed.runUntil([&] { return !a.radio()->isAdvertising() && !a.radio()->isScanning(); }));
    bed.advance(30s);
    EXPECT_FALSE(a.radio()->isAdvertising());
    EXPECT_FALSE(a.radio()->isScanning());
}

TEST_F(TransportTestbedTest, AfterShutdownTheAirIsSilentAndNoPortStaysOpen) {
    bed.addDevices({"A", "B", "C"});
    bed.setInRange("A", "B", false);
    bed.air().setTracing(true);
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    bed.advance(5s);
    bed.runUntil([&] { return !bed.air().trace().empty(); });
    ASSERT_FALSE(bed.air().trace().empty()) << "the devices in range talk";
    ASSERT_EQ(bed.openPorts().size(), 6u) << "each host on 127.0.0.1 and its own address";
    bed.shutdownAll();
    bed.air().clearTrace();
    bed.advance(60s);
    EXPECT_TRUE(bed.air().trace().empty());
    EXPECT_TRUE(bed.openPorts().empty());
    EXPECT_EQ(bed.dnsSd().runningBrowsers(), 0u);
}

}  // namespace
}  // namespace ulvox

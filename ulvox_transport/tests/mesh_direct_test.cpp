// Direct writes to a neighbour, direct egress routes and transient frames.
#include "ulvox_transport/mesh/mesh_direct.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

PeerProfile directProfile(const MeshIdentity& identity) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = "peer";
    profile.identity = identity.publicKeys();
    return profile;
}

class MeshDirectTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        run(mesh.line(3));
        ASSERT_TRUE(mesh.bootstrap());
    }
    MeshRouter& router(const std::string& name) { return *mesh.node(name).router; }
    const MeshIdentity& identity(const std::string& name) { return *mesh.node(name).identity; }
};

TEST_F(MeshDirectTest, ADirectWriteReachesTheNeighbourOnlyAndLeavesNothingBehind) {
    run(router("n0").sendDirect(identity("n1").id(), Bytes{7}, 30s));
    settle();
    ASSERT_EQ(mesh.node("n1").delivered.size(), 1u);
    const auto& peer = mesh.node("n1").delivered.front().peer;
    EXPECT_EQ(peer.directLinkId, "lan:n0");
    ASSERT_NE(peer.directIngress, nullptr);
    EXPECT_TRUE(router("n1").ownsDirectIngress(*peer.directIngress));
    EXPECT_EQ(router("n0").queue().size(), 0u);
    EXPECT_EQ(mesh.tap("n1", "n0").framesByKind.count("receipt"), 0u);
    EXPECT_EQ(mesh.tap("n1", "n2").framesByKind.count("data"), 0u);
    // Two hops away there is no direct link.
    expectTaskError<MeshDirectRouteUnavailable>(router("n0").sendDirect(identity("n2").id(), Bytes{7}, 30s),
                                                "No direct route");
}

TEST_F(MeshDirectTest, AReceiptPathNeedsLimitedModeOverBluetooth) {
    const auto egress = router("n0").directEgress(identity("n1").id());
    ASSERT_TRUE(egress.has_value());
    EXPECT_EQ(egress->linkId, "lan:n1");
    EXPECT_TRUE(router("n0").ownsDirectEgress(*egress));
    MeshDirectOptions options;
    options.receiptPath = *egress;
    options.remainingLifetime = [] { return std::chrono::microseconds(10s); };
    options.current = [] { return true; };
    expectTaskError<MeshDirectRouteUnavailable>(
        router("n0").sendDirect(identity("n1").id(), Bytes{7}, 30s, std::nullopt, nullptr, options),
        "No direct route");
    // In limited mode, a local-network path still is no receipt path.
    mesh.node("n0").limitedOwner = std::make_shared<int>(1);
    options.limitedMode = true;
    expectTaskError<MeshDirectRouteUnavailable>(
        router("n0").sendDirect(identity("n1").id(), Bytes{7}, 30s, std::nullopt, nullptr, options),
        "No direct route");
    options.current = {};
    expectTaskError<ArgumentError>(
        router("n0").sendDirect(identity("n1").id(), Bytes{7}, 30s, std::nullopt, nullptr, options),
        "Limited mode requires a scoped direct write");
    mesh.node("n0").limitedOwner.reset();
}

TEST_F(MeshDirectTest, AnEgressEndsNinetySecondsAfterThePeerWasHeardAndStaysEnded) {
    const auto egress = router("n0").directEgress(identity("n1").id());
    ASSERT_TRUE(egress.has_value());
    // Presence every 30 seconds keeps the route; the egress keeps its own start.
    mesh.advance(89s);
    EXPECT_TRUE(router("n0").ownsDirectEgress(*egress));
    mesh.advance(2s);
    EXPECT_FALSE(router("n0").ownsDirectEgress(*egress));
    run(router("n1").announce());
    settle();
    EXPECT_FALSE(router("n0").ownsDirectEgress(*egress));
    EXPECT_TRUE(router("n0").directEgress(identity("n1").id()).has_value());
}

TEST_F(MeshDirectTest, TransientFramesTravelOnceAndAreNeverQueued) {
    run(router("n0").sendTransient(identity("n2").id(), Bytes{1, 2, 3}, [] { return true; },
                                   directProfile(identity("n2"))));
    settle();
    ASSERT_EQ(mesh.node("n2").delivered.size(), 1u);
    EXPECT_EQ(mesh.node("n2").delivered.front().data, (Bytes{1, 2, 3}));
    EXPECT_EQ(router("n1").queue().size(), 0u);
    EXPECT_EQ(mesh.tap("n2", "n1").framesByKind.count("receipt"), 0u);

    auto unbound = directProfile(identity("n2"));
    unbound.id = identity("n1").id();
    expectTaskError<ArgumentError>(
        router("n0").sendTransient(identity("n2").id(), Bytes{1}, [] { return true; }, unbound),
        "Unbound transient recipient");
    // A scope that ended sends nothing.
    run(router("n0").sendTransient(identity("n2").id(), Bytes{4}, [] { return false; },
                                   directProfile(identity("n2"))));
    settle();
    EXPECT_EQ(mesh.node("n2").delivered.size(), 1u);
}

}  // namespace
}  // namespace ulvox::test

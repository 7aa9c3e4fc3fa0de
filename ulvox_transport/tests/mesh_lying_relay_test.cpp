// A relay that lies in the unsigned fields of what it passes on: hops and
// remaining lifetime. It must not become a direct route to the peers whose
// frames it carries, nor make an old frame fresh again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_presence.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

bool isPresence(const ValueMap& frame) { return MeshWire::body(frame).get("kind") == Value("presence"); }

// "a" reaches "p" over the local network and over "r", a Bluetooth relay
// whose link id sorts before the local one. Everything "r" writes to "a" is
// rewritten by `lie`.
class MeshLyingRelayTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        for (const auto* name : {"a", "p", "r"}) mesh.addNode(name);
        run(mesh.startAll());
        run(mesh.connect("a", "p"));
        run(mesh.connect("a", "r", MeshLinkSpec::bluetooth()));
        run(mesh.connect("r", "p", MeshLinkSpec::bluetooth()));
        mesh.faults("r", "a").rewrite = [this](const Bytes& bytes) -> std::optional<Bytes> {
            auto frame = MeshWire::decode(bytes);
            if (isPresence(frame) && MeshWire::body(frame).get("profile").map()->get("id") == Value(peer())) {
                lastRelayed = frame;
            }
            if (lie) lie(frame);
            return MeshWire::encode(frame);
        };
    }

    std::string peer() { return identity("p").id(); }

    std::function<void(ValueMap&)> lie;
    std::optional<ValueMap> lastRelayed;
};

TEST_F(MeshLyingRelayTest, APresencePassedOnWithHopsZeroTeachesNoDirectRoute) {
    // The relay claims every presence it passes on as heard first hand.
    lie = [](ValueMap& frame) {
        if (isPresence(frame)) frame.set("hops", 0);
    };
    ASSERT_TRUE(mesh.bootstrap());
    run(router("p").announce());
    settle();
    ASSERT_TRUE(lastRelayed.has_value());
    // The relay's link still leads to the peer, as a route of the mesh, but
    // only the peer's own link is direct.
    EXPECT_NE(router("a").routes().routeTime(peer(), "ble:r"), nullptr);
    EXPECT_EQ(router("a").directLinkIds(peer()), (std::set<std::string>{"lan:p"}));
    EXPECT_EQ(router("a").directLinkIds(identity("r").id()), (std::set<std::string>{"ble:r"}));
    const auto egress = router("a").directEgress(peer());
    ASSERT_TRUE(egress.has_value());
    EXPECT_EQ(egress->linkId, "lan:p");

    // A direct send goes to the peer, not to the relay that would drop it.
    run(router("a").sendDirect(peer(), Bytes{9}, 30s));
    settle();
    ASSERT_EQ(mesh.node("p").delivered.size(), 1u);
    EXPECT_EQ(mesh.node("p").delivered.front().peer.directLinkId, "lan:a");
    EXPECT_TRUE(mesh.node("r").delivered.empty());
}

TEST_F(MeshLyingRelayTest, AStaleCopyWithAFreshLifetimeRevivesNoRoute) {
    ASSERT_TRUE(mesh.bootstrap());
    run(router("p").announce());
    settle();
    ASSERT_TRUE(lastRelayed.has_value());
    auto replay = *lastRelayed;
    // The peer leaves; its presence lives out its time and the tick prunes
    // the peer, its routes and the presence's expiry.
    mesh.disconnect("a", "p");
    mesh.disconnect("r", "p");
    mesh.advance(std::chrono::milliseconds(MeshPresence::kLifetimeMs) + 100s);
    ASSERT_FALSE(router("a").hasRoute(peer()));

    // The relay writes the old copy again with its whole lifetime left.
    replay.set("remainingMs", MeshPresence::kLifetimeMs);
    replay.set("hops", 1);
    run(router("a").receive("ble:r", MeshWire::encode(replay)));
    EXPECT_FALSE(router("a").hasRoute(peer()));
    EXPECT_EQ(router("a").routes().routeTime(peer(), "ble:r"), nullptr);
    EXPECT_FALSE(router("a").routes().peers().contains(peer()));
}

// "p" reaches "a" only through "r", which floods "a" with frames of its own
// until more than the delivered table's bound came after the one "p" sent,
// then writes that frame again with its whole lifetime left. The table takes
// from the origin holding the most: "p"'s frame is still known as delivered,
// and is not delivered a second time.
TEST_F(InMemoryMeshTest, AFrameReplayedAfterAFloodOfNewerOnesIsNotDeliveredAgain) {
    for (const auto* name : {"a", "p", "r"}) mesh.addNode(name);
    run(mesh.startAll());
    run(mesh.connect("a", "r"));
    run(mesh.connect("r", "p"));
    const std::string honest = identity("p").id();
    std::optional<ValueMap> honestCopy;
    mesh.faults("r", "a").rewrite = [&](const Bytes& bytes) -> std::optional<Bytes> {
        const auto frame = MeshWire::decode(bytes);
        const auto& body = MeshWire::body(frame);
        if (body.get("kind") == Value("data") && MeshFrameKey::ofBody(body).sender == honest) honestCopy = frame;
        return bytes;
    };
    ASSERT_TRUE(mesh.bootstrap());
    const std::string recipient = identity("a").id();
    run(router("p").send(recipient, Bytes{7}));
    settle();
    ASSERT_TRUE(honestCopy.has_value());
    ASSERT_EQ(mesh.node("a").delivered.size(), 1u);
    const auto honestKey = MeshFrameKey::ofBody(MeshWire::body(*honestCopy));

    constexpr std::size_t kFlood = MeshFrameTables::kDeliveredLimit + 100;
    for (std::size_t n = 0; n < kFlood; ++n) {
        run(router("r").sendDirect(recipient, Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)},
                                   30s));
    }
    settle();
    mesh.advance(2s);
    ASSERT_EQ(mesh.node("a").delivered.size(), kFlood + 1);
    auto& delivered = router("a").frames().delivered();
    EXPECT_EQ(delivered.size(), MeshFrameTables::kDeliveredLimit);
    EXPECT_TRUE(delivered.contains(honestKey));
    EXPECT_EQ(delivered.originCount(honest), 1u);

    auto replay = *honestCopy;
    replay.set("remainingMs", MeshFlooding::lifetimeMs(MeshWire::body(replay)));
    run(router("a").receive(mesh.linkId("a", "r"), MeshWire::encode(replay)));
    settle();
    std::size_t honestDeliveries = 0;
    for (const auto& delivery : mesh.node("a").delivered) {
        if (delivery.data == Bytes{7}) ++honestDeliveries;
    }
    EXPECT_EQ(honestDeliveries, 1u);
    EXPECT_EQ(mesh.node("a").delivered.size(), kFlood + 1);
}

}  // namespace
}  // namespace ulvox::test

// Frames that go over the mesh once: private-room packets, talkie floor
// signals and the device self-test's probes and answers, on the in-memory mesh.
#include "ulvox_transport/mesh/mesh_room_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Three routers in a row, n0 to n2, so that a frame of n0 found at n2 has been passed on by n1. A
// failed bootstrap is fatal here, and googletest then skips the test body.
class MeshRoomFramesTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        run(mesh.line(3));
        ASSERT_TRUE(mesh.bootstrap());
    }
};

// 16384 bytes is the largest body accepted, as the next test has 16385 refused.
TEST_F(MeshRoomFramesTest, PrivateRoomPacketsReachEveryDeviceInReach) {
    run(router("n0").sendPrivateRoom(PrivateRoomMeshKind::keyUpdate, Bytes(16384, 3), {}, 10min));
    settle();
    for (const auto& name : {"n1", "n2"}) {
        // Exactly one packet also rules out a second copy. The check is fatal because front() on
        // an empty vector is undefined.
        ASSERT_EQ(mesh.node(name).roomPackets.size(), 1u) << name;
        EXPECT_EQ(mesh.node(name).roomPackets.front().first, PrivateRoomMeshKind::keyUpdate);
        EXPECT_EQ(mesh.node(name).roomPackets.front().second.size(), 16384u);
    }
    EXPECT_TRUE(mesh.node("n0").roomPackets.empty());
    // n1 handed the packet on without leaving it in its transit queue, so nothing is kept there
    // for a later delivery.
    EXPECT_EQ(router("n1").queue().size(), 0u);
}

TEST_F(MeshRoomFramesTest, PrivateRoomPacketsOutsideTheirBoundsAreRefused) {
    struct Case {
        const char* name;
        std::size_t size;
        // Microseconds, because two cases miss a bound by less than a millisecond: 999us and 24h +
        // 1us.
        std::chrono::microseconds lifetime;
    };
    // Each case puts one value out of range: the size cases share a lifetime of 1min, the lifetime
    // cases a body of one byte.
    for (const auto& entry : {Case{"too large", 16385, 1min}, Case{"empty", 0, 1min}, Case{"too short", 1, 999us},
                              Case{"too long", 1, std::chrono::microseconds(24h) + 1us}}) {
        SCOPED_TRACE(entry.name);
        expectTaskError<FormatError>(
            router("n0").sendPrivateRoom(PrivateRoomMeshKind::message, Bytes(entry.size, 1), {}, entry.lifetime),
            "Invalid private room packet");
    }
    // A scope that already ended sends nothing and refuses nothing.
    run(router("n0").sendPrivateRoom(PrivateRoomMeshKind::message, Bytes{}, [] { return false; }, 1min));
    // Without settling first, a packet still on its way would go unnoticed. The check covers the
    // four refused calls and the ended scope together.
    settle();
    EXPECT_TRUE(mesh.node("n1").roomPackets.empty());
}

TEST_F(MeshRoomFramesTest, TalkieFloorSignalsReachTheNeighbours) {
    const TalkieFloorSignal claim("ABCDEFGHIJKLMNOPQRSTUVWX", true);
    PeerProfile profile;
    profile.name = "speaker";
    // The scope callback says the claim still holds, so it is sent. The profile travels with it:
    // its name is read back at n1 from the first half of the recorded pair.
    run(router("n0").sendTalkieFloor(claim, [] { return true; }, profile));
    settle();
    ASSERT_EQ(mesh.node("n1").floorSignals.size(), 1u);
    EXPECT_EQ(mesh.node("n1").floorSignals.front().second, claim);
    EXPECT_EQ(mesh.node("n1").floorSignals.front().first.name, "speaker");
    // Beyond the neighbour over fast links whose neighbour announced fast
    // voice, as every router of this mesh does.
    EXPECT_EQ(mesh.node("n2").floorSignals.size(), 1u);
    EXPECT_TRUE(mesh.node("n0").floorSignals.empty());
}

// Two routers joined by one link, started before they are connected. Tests call the self-test part
// of each router directly or put a session on top of it.
class MeshSelfTestFramesTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        mesh.addNode("a");
        mesh.addNode("b");
        run(mesh.startAll());
        run(mesh.connect("a", "b"));
        ASSERT_TRUE(mesh.bootstrap());
    }
    MeshSelfTestRouter& selfTest(const std::string& name) { return mesh.node(name).router->selfTest(); }

    const std::string token = "AAAAAAAAAAAAAAAAAAAAAA";
};

TEST_F(MeshSelfTestFramesTest, ASessionPassesOverRealRouters) {
    MeshSelfTestSession prober(selfTest("a"), timers, [] { return kSelfTestLocalNetworkCapability; },
                               [] { return true; });
    // Both sessions offer the local network alone, which is why no Bluetooth result may turn up
    // below.
    MeshSelfTestSession answerer(selfTest("b"), timers, [] { return kSelfTestLocalNetworkCapability; },
                                 [] { return true; });
    // The answering side starts first, so that it is there when the first probe arrives.
    run(answerer.start());
    run(prober.start());
    ASSERT_TRUE(mesh.runUntil([&] { return prober.passed(); }, 2min));
    const auto results = prober.directResults();
    // Fatal, because at() below throws when the medium has no result.
    ASSERT_TRUE(results.contains(SelfTestMedium::localNetwork));
    EXPECT_EQ(results.at(SelfTestMedium::localNetwork).probePath, SelfTestMedium::localNetwork);
    EXPECT_EQ(prober.peer(), mesh.node("b").identity->id());
    EXPECT_FALSE(results.contains(SelfTestMedium::bluetooth));
    prober.close();
    answerer.close();
}

TEST_F(MeshSelfTestFramesTest, ProbesFollowTheirRulesAndRates) {
    // Only the medium is at fault here: the same call with localNetwork is sent below. In the next
    // call it is the 4, where 3 is accepted.
    expectTaskError<ArgumentError>(selfTest("a").sendSelfTest(3, SelfTestMedium::mixed, false, 1, token, {}),
                                   "Invalid self-test probe");
    expectTaskError<ArgumentError>(selfTest("a").sendSelfTest(4, SelfTestMedium::localNetwork, false, 1, token, {}),
                                   "Invalid self-test probe");
    // No Bluetooth link: nothing to send over.
    EXPECT_FALSE(run(selfTest("a").sendSelfTest(3, SelfTestMedium::bluetooth, false, 1, token, {})));
    EXPECT_TRUE(run(selfTest("a").sendSelfTest(3, SelfTestMedium::localNetwork, false, 1, token, {})));
    // The same probe again within its lifetime is not sent.
    EXPECT_FALSE(run(selfTest("a").sendSelfTest(3, SelfTestMedium::localNetwork, false, 1, token, {})));
    // Sequences 2 to 4 join sequence 1 as the four probes allowed. That all three are sent shows
    // that the refused calls, the one without a link and the repeat took nothing from the
    // allowance.
    for (std::uint32_t sequence = 2; sequence <= 4; ++sequence) {
        EXPECT_TRUE(run(selfTest("a").sendSelfTest(3, SelfTestMedium::localNetwork, false, sequence, token, {})));
    }
    // A fifth probe within a minute is not.
    EXPECT_FALSE(run(selfTest("a").sendSelfTest(3, SelfTestMedium::localNetwork, false, 5, token, {})));
    MeshSelfTestEvent answered;
    answered.token = token;
    // The event holds sequence 9 while the call passes 1; token and medium agree. Passing an event
    // makes the call a response, so the error names a response. It is thrown although the probe
    // allowance is used up, where a probe would just return false.
    answered.sequence = 9;
    answered.medium = SelfTestMedium::localNetwork;
    expectTaskError<ArgumentError>(
        selfTest("a").sendSelfTest(3, SelfTestMedium::localNetwork, false, 1, token, answered),
        "Invalid self-test response");
}

TEST_F(MeshSelfTestFramesTest, ProbesArriveAsEventsWithTheirPath) {
    std::vector<MeshSelfTestEvent> events;
    // Connected before the probe is sent, since a Qt signal is not replayed to a later listener.
    QObject::connect(&selfTest("b"), &MeshSelfTestRouter::selfTestEvent,
                     [&](const MeshSelfTestEvent& event) { events.push_back(event); });
    EXPECT_TRUE(run(selfTest("a").sendSelfTest(2, SelfTestMedium::localNetwork, false, 7, token, {})));
    settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().origin, mesh.node("a").identity->id());
    EXPECT_EQ(events.front().sequence, 7u);
    // One link crossed counts as one hop, and the origin is the identity of a, not the name of a
    // link.
    EXPECT_EQ(events.front().hops, 1);
    EXPECT_EQ(events.front().testPath, SelfTestMedium::localNetwork);
    EXPECT_FALSE(events.front().reply);
}

}  // namespace
}  // namespace ulvox::test

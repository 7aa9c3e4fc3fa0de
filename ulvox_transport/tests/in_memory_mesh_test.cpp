// The in-memory mesh itself: its links, faults, topologies, tap and checks.
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Starts nodes "a" and "b" without a link between them, so each test connects the pair itself and
// can choose the link spec and faults. Data frames go out through the router links of `a` and are
// read back from what `b` received.
class InMemoryMeshLinksTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        mesh.addNode("a");
        mesh.addNode("b");
        run(mesh.startAll());
    }

    // A frame of `a` written by its router on its link to `b`.
    SharedResult<void> write(const std::string& id, std::int64_t hops = 0, ValueMap extra = {}) {
        auto& router = *mesh.node("a").router;
        auto frame = meshTestFrame(*mesh.node("a").identity, "data", id, 60000, std::move(extra));
        frame.map.set("hops", hops);
        // The write names the link's current generation, looked up anew on each call. The nodes
        // must be connected first, since the generation is dereferenced unchecked.
        const auto linkId = mesh.linkId("a", "b");
        return SharedResult<void>::fromTask(router.links().invoke(linkId, *router.links().generation(linkId),
                                                                  MeshWire::encode(frame.map),
                                                                  TransmissionPriority::message));
    }
    std::vector<std::string> arrivedIds() {
        // Ids keep their arrival order and duplicates, so a test can compare the list directly
        // with the order and number of deliveries it expects.
        std::vector<std::string> ids;
        // The routers' own announcements pass too; the tests write data frames.
        for (const auto& received : mesh.node("b").received) {
            const auto body = MeshWire::body(MeshWire::decode(received.bytes));
            if (body.get("kind") == Value("data")) ids.push_back(body.get("id").asText());
        }
        return ids;
    }
};

TEST_F(InMemoryMeshLinksTest, FramesArriveInOrderFromTheEventLoop) {
    run(mesh.connect("a", "b"));
    const auto first = write("1");
    const auto second = write("2");
    // Both writes have begun, but delivery must not happen inside the call to write; it needs a
    // turn of the event loop.
    EXPECT_TRUE(mesh.node("b").received.empty());
    run(awaitResult(first));
    run(awaitResult(second));
    settle();
    EXPECT_EQ(arrivedIds(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(mesh.node("b").received.front().linkId, "lan:a");
    EXPECT_EQ(mesh.tap("a", "b").framesByKind.at("data"), 2u);
    // The tap counts announcements as well as data. The number of frames at hop 0 equals the
    // number of all frames, so nothing was forwarded on this link.
    EXPECT_EQ(mesh.tap("a", "b").hops.at(0), mesh.tap("a", "b").frames);
}

TEST_F(InMemoryMeshLinksTest, FaultsOfOneDirection) {
    struct Case {
        const char* name;
        MeshLinkFaults faults;
        std::vector<std::string> arrived;
    };
    // Starts from default faults and changes one field, so a row shows the effect of that fault
    // alone.
    const auto faultOf = [](auto set) {
        MeshLinkFaults faults;
        set(faults);
        return faults;
    };
    // A fault set to 1 has a certain outcome, so the lists are exact: duplication delivers each
    // frame twice in a row, and reordering lets frame 2 overtake frame 1.
    const std::vector<Case> cases{
        {"loss", faultOf([](MeshLinkFaults& f) { f.loss = 1; }), {}},
        {"duplication", faultOf([](MeshLinkFaults& f) { f.duplication = 1; }), {"1", "1", "2", "2"}},
        {"reordering", faultOf([](MeshLinkFaults& f) { f.reordering = 1; }), {"2", "1"}},
        {"cut", faultOf([](MeshLinkFaults& f) { f.cut = true; }), {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        run(mesh.connect("a", "b"));
        // The announcements of the new link arrive first, without faults.
        settle();
        // The ids "1" and "2" return in each case, so frames left from the previous case would be
        // counted again.
        mesh.node("b").received.clear();
        // Sets the faults for frames from `a` to `b`; the opposite direction has faults of its
        // own.
        mesh.faults("a", "b") = entry.faults;
        const auto first = write("1");
        const auto second = write("2");
        run(awaitResult(first));
        run(awaitResult(second));
        settle();
        EXPECT_EQ(arrivedIds(), entry.arrived);
        mesh.disconnect("a", "b");
    }
}

TEST_F(InMemoryMeshLinksTest, LatencyDelaysDeliveryOnVirtualTime) {
    run(mesh.connect("a", "b"));
    mesh.faults("a", "b").latency = 250ms;
    // The write finishes while its frame is still in transit: awaiting it says nothing about
    // arrival.
    run(awaitResult(write("1")));
    // At 249 ms the frame is still under way; one more millisecond reaches exactly 250 ms, which
    // is already enough for delivery.
    mesh.advance(249ms);
    EXPECT_TRUE(arrivedIds().empty());
    mesh.advance(1ms);
    EXPECT_EQ(arrivedIds(), std::vector<std::string>{"1"});
}

TEST_F(InMemoryMeshLinksTest, AWriteWaitsForRoomAndFailsWithTheLinkError) {
    auto spec = MeshLinkSpec::localNetwork();
    spec.capacity = 1;
    run(mesh.connect("a", "b", spec));
    // With one place on the link and a second of latency, frame 1 holds the place until it is
    // delivered, and the second write has to wait for it.
    mesh.faults("a", "b").latency = 1s;
    const auto first = write("1");
    const auto second = write("2");
    settle();
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(second.isFinished());
    // A frame in transit still counts as queued; the waiting write does not.
    EXPECT_EQ(mesh.queued("a", "b"), 1u);
    mesh.advance(1s);
    EXPECT_TRUE(second.isFinished());
    // Frame 2 took the freed place and is still in transit. The error fails the new write but
    // leaves the queued frame alone, so after another second "1" and "2" have arrived and "3" has
    // not.
    mesh.faults("a", "b").writeError = "radio off";
    expectTaskError<StateError>(awaitResult(write("3")), "radio off");
    mesh.advance(1s);
    EXPECT_EQ(arrivedIds(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(InMemoryMeshLinksTest, TheTapFlagsFramesThatBreakTheWireRules) {
    run(mesh.connect("a", "b"));
    // Seven hops already count as the limit, so writing the frame is enough to be flagged; the
    // write itself still succeeds.
    run(awaitResult(write("at-limit", 7)));
    auto& router = *mesh.node("a").router;
    auto frame = meshTestFrame(*mesh.node("a").identity, "data", "big", 60000,
                               ValueMap{{"pad", std::string(24000, 'x')}});
    const auto linkId = mesh.linkId("a", "b");
    run(router.links().invoke(linkId, *router.links().generation(linkId), MeshWire::encode(frame.map),
                              TransmissionPriority::message));
    // Violations come in the order of the writes: first the hop limit, then the size of the frame
    // with 24000 characters of padding.
    const auto violations = mesh.takeViolations();
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_EQ(violations[0], "frame of kind data at its hop limit (a->b)");
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message and leaves the rest open.
    EXPECT_EQ(violations[1].rfind("frame above 2", 0), 0u);
}

TEST_F(InMemoryMeshLinksTest, AReattachedLinkRetiresTheOldWriters) {
    run(mesh.connect("a", "b"));
    auto& router = *mesh.node("a").router;
    // The generation is copied before the reattach, so the comparison below is between an old and
    // a new value.
    const auto old = *router.links().generation("lan:b");
    run(mesh.reattach("a", "b"));
    EXPECT_NE(*router.links().generation("lan:b"), old);
    EXPECT_TRUE(mesh.node("b").router->hasLink("lan:a"));
    run(awaitResult(write("1")));
    settle();
    EXPECT_EQ(arrivedIds(), std::vector<std::string>{"1"});
}

TEST_F(InMemoryMeshLinksTest, ARestartedNodeKeepsItsStoresAndLinks) {
    run(mesh.connect("a", "b"));
    const auto& identity = *mesh.node("a").identity;
    // The frame goes straight into the store, behind the running router's back. Finding it in the
    // queue later shows that the restart loaded it from there.
    mesh.node("a").queueStore->seed(MeshFrameKey{identity.id(), "q"}.storeId(),
                                    meshTestStoredData(identity, "q", mesh.now() + 1h));
    run(mesh.restart("a"));
    // The router is looked up after the restart, so the checks see the one the node has now.
    auto& router = *mesh.node("a").router;
    EXPECT_TRUE(router.queue().contains(MeshFrameKey{identity.id(), "q"}));
    EXPECT_TRUE(router.hasLink("lan:b"));
    run(awaitResult(write("after")));
    settle();
    // The restored frame is flooded again as soon as the link is back.
    EXPECT_EQ(arrivedIds(), (std::vector<std::string>{"q", "after"}));
}

class InMemoryMeshTopologyTest : public InMemoryMeshTest {};

TEST_F(InMemoryMeshTopologyTest, ShapesHaveTheirEdges) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(InMemoryMesh&)> build;
        std::size_t nodes;
        std::size_t edges;
    };
    // Four nodes in a line have 3 edges, a ring of 5 has 5, and a star of 5 has 4 from its centre.
    // The 3 by 2 grid has 2 × 2 edges along its rows and 3 between them, 7 in all.
    const std::vector<Case> cases{
        {"line", [](InMemoryMesh& built) { return built.line(4); }, 4, 3},
        {"ring", [](InMemoryMesh& built) { return built.ring(5); }, 5, 5},
        {"star", [](InMemoryMesh& built) { return built.star(5, MeshLinkSpec::bluetooth()); }, 5, 4},
        {"grid", [](InMemoryMesh& built) { return built.grid(3, 2); }, 6, 7},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each shape gets a mesh of its own on the shared timers, so its counts do not include
        // nodes of the fixture's mesh or of another case.
        InMemoryMesh shaped(timers, 7);
        run(entry.build(shaped));
        EXPECT_EQ(shaped.nodeNames().size(), entry.nodes);
        EXPECT_EQ(shaped.edges().size(), entry.edges);
        for (const auto& [a, b] : shaped.edges()) {
            // An edge is listed once but needs a link at both ends, and each end has its own link
            // id.
            EXPECT_TRUE(shaped.node(a).router->hasLink(shaped.linkId(a, b)));
            EXPECT_TRUE(shaped.node(b).router->hasLink(shaped.linkId(b, a)));
        }
        run(shaped.disposeAll());
        shaped.expectInvariants();
    }
}

TEST_F(InMemoryMeshTopologyTest, ARandomMeshIsConnectedAndRepeatsWithItsSeed) {
    const auto edgesOf = [&](std::uint64_t seed) {
        InMemoryMesh built(timers, seed);
        run(built.random(8, 0.25));
        auto edges = built.edges();
        run(built.disposeAll());
        return edges;
    };
    const auto edges = edgesOf(42);
    // Eight nodes cannot be connected with fewer than 7 edges. This is a lower bound, not proof of
    // connection.
    EXPECT_GE(edges.size(), 7u);
    EXPECT_EQ(edgesOf(42), edges);
}

TEST_F(InMemoryMeshTopologyTest, RunUntilAdvancesVirtualTimeAndCutsAndHealsLinks) {
    run(mesh.line(3));
    int ticks = 0;
    QObject::connect(mesh.node("n1").router.get(), &MeshRouter::changes, [&] { ++ticks; });
    // Every tick reports changes (learning presence does too): five come within five seconds.
    const auto started = mesh.timers().now();
    EXPECT_TRUE(mesh.runUntil([&] { return ticks >= 5; }, 10s));
    // The 10 seconds above are the limit for giving up; this is the tighter bound on the virtual
    // time used.
    EXPECT_LE(mesh.timers().now() - started, 5s);
    mesh.cut("n0", "n1");
    // The cut was given as n0 to n1 and is read here from n1 to n0, which shows that it covers
    // both directions.
    EXPECT_TRUE(mesh.faults("n1", "n0").cut);
    mesh.heal("n0", "n1");
    EXPECT_FALSE(mesh.faults("n0", "n1").cut);
}

}  // namespace
}  // namespace ulvox::test

// Direct writes to a neighbour, direct egress routes and transient frames.
#include "ulvox_transport/mesh/mesh_direct.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Checks sends that bypass the store-and-retry path: direct writes to a neighbour, the egress that
// names such a route, and transient frames that are relayed but not kept. The in-memory fixtures
// bootstrap first, because a direct route exists only to a peer that has been heard. The receipt
// tests then start a send, let the frame arrive and disturb the way back. The clock tests use two
// hand-driven links, where a write stays open until the test completes or fails it, so the clock
// can be moved in the middle of a write.
PeerProfile directProfile(const MeshIdentity& identity) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = "peer";
    profile.identity = identity.publicKeys();
    return profile;
}

// A line of three gives n0 a direct neighbour, n1, and a peer it can reach only through a relay,
// n2.
class MeshDirectTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        run(mesh.line(3));
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its routes.
        ASSERT_TRUE(mesh.bootstrap());
    }
};

TEST_F(MeshDirectTest, ADirectWriteReachesTheNeighbourOnlyAndLeavesNothingBehind) {
    run(router("n0").sendDirect(identity("n1").id(), Bytes{7}, 30s));
    settle();
    ASSERT_EQ(mesh.node("n1").delivered.size(), 1u);
    const auto& peer = mesh.node("n1").delivered.front().peer;
    EXPECT_EQ(peer.directLinkId, "lan:n0");
    // Must be fatal, since the pointer is dereferenced next.
    ASSERT_NE(peer.directIngress, nullptr);
    EXPECT_TRUE(router("n1").ownsDirectIngress(*peer.directIngress));
    // A direct write is not queued at the sender, not answered with a receipt and not passed on by
    // the neighbour.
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
    // The lifetime and the scope are given as functions, so a send can ask for their state again
    // while it runs.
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
    // An empty function removes the scope. The path is still unusable, yet the error is now about
    // the argument, so this check comes before the one for the route.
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
    // Now 91 seconds have passed, one more than the limit. The presence heard in between did not
    // extend this egress.
    mesh.advance(2s);
    EXPECT_FALSE(router("n0").ownsDirectEgress(*egress));
    // Hearing the peer anew does not revive the old egress, but a new one can be had. A holder has
    // to ask again instead of keeping the old one.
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
    // The relay passed the frame on without queueing it, and n2 sent no receipt, so a lost
    // transient frame is not sent again.
    EXPECT_EQ(router("n1").queue().size(), 0u);
    EXPECT_EQ(mesh.tap("n2", "n1").framesByKind.count("receipt"), 0u);

    // The profile now has the keys of n2 under the id of n1. It no longer matches the recipient,
    // and the send is refused.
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

// What happens to a limited-mode direct send once its frame is on the way.
struct DirectReceiptCase {
    // Becomes part of the generated test name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    // The receipt never comes back.
    bool answerCut;
    // The path's link goes while the send waits.
    bool pathRemoved;
    enum { answered, timedOut, routeLost } outcome;
};

// A Bluetooth pair, as limited mode runs over: "a" sends with a receipt path
// towards "b" and waits for the direct receipt.
class MeshDirectReceiptTest : public InMemoryMeshTest, public ::testing::WithParamInterface<DirectReceiptCase> {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        mesh.addNode("a");
        mesh.addNode("b");
        run(mesh.startAll());
        run(mesh.connect("a", "b", MeshLinkSpec::bluetooth()));
        ASSERT_TRUE(mesh.bootstrap());
        // Set after bootstrap and needed for limited mode. The tests use only the pointer's
        // presence, not the number in it.
        mesh.node("a").limitedOwner = std::make_shared<int>(1);
    }
};

TEST_P(MeshDirectReceiptTest, ADirectReceiptEndsTheSendOrItsAbsenceFailsIt) {
    const auto& tap = mesh.tap("b", "a").framesByKind;
    // Receipts may already have crossed this link during bootstrap, so the later check is for one
    // more than this. The tap is held by reference and shows the current count when read again.
    const auto receiptsBefore = tap.contains("receipt") ? tap.at("receipt") : 0u;
    const auto egress = router("a").directEgress(identity("b").id());
    ASSERT_TRUE(egress.has_value());
    MeshDirectOptions options;
    options.receiptPath = egress;
    options.limitedMode = true;
    options.current = [] { return true; };
    options.remainingLifetime = [] { return std::chrono::microseconds(10s); };
    // Only the direction from b to a is cut: the frame still arrives, and just the answer is lost.
    if (GetParam().answerCut) mesh.faults("b", "a").cut = true;
    const auto sent = SharedResult<void>::fromTask(
        router("a").sendDirect(identity("b").id(), Bytes{4, 2}, 30s, directProfile(identity("b")), nullptr, options));
    settle();
    // Holds in every case, also where the send fails later. A failed direct send therefore does
    // not prove that the peer got nothing.
    ASSERT_EQ(mesh.node("b").delivered.size(), 1u);
    EXPECT_EQ(mesh.node("b").delivered.front().data, (Bytes{4, 2}));
    // Removed after delivery, while the send is waiting for its receipt.
    if (GetParam().pathRemoved) mesh.disconnect("a", "b");
    // Goes past the 10 seconds of remainingLifetime but stays well below the 30 seconds passed to
    // the send, so the wait may not last for the longer of the two.
    mesh.advance(11s);
    ASSERT_TRUE(sent.isFinished());
    switch (GetParam().outcome) {
        case DirectReceiptCase::answered:
            run(awaitResult(sent));
            EXPECT_EQ(tap.at("receipt"), receiptsBefore + 1);
            break;
        case DirectReceiptCase::timedOut:
            expectTaskError<TimeoutError>(awaitResult(sent), MeshDirect::kReceiptTimedOut);
            break;
        case DirectReceiptCase::routeLost:
            expectTaskError<MeshDirectRouteUnavailable>(awaitResult(sent), "No direct route");
            break;
    }
    // Whatever the outcome, the waiting entry must be gone, or each failed send would leave one
    // behind.
    EXPECT_EQ(router("a").queue().directReceiptCount(), 0u);
    EXPECT_EQ(router("a").queue().size(), 0u);
    EXPECT_TRUE(mesh.node("a").ingressErrors.empty());
}

// The last case cuts the answer as well. Otherwise the receipt would be back before the link is
// removed, and the send would end as answered.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, MeshDirectReceiptTest,
    ::testing::Values(DirectReceiptCase{"answered", false, false, DirectReceiptCase::answered},
                      DirectReceiptCase{"answerLost", true, false, DirectReceiptCase::timedOut},
                      DirectReceiptCase{"pathRemoved", true, true, DirectReceiptCase::routeLost}),
    [](const ::testing::TestParamInfo<DirectReceiptCase>& each) { return std::string(each.param.name); });

// A direct send walking two links to one peer, on a clock the test can move back.
class MeshDirectClockTest : public MeshRouterTest {
protected:
    void SetUp() override {
        MeshRouterTest::SetUp();
        first.guarded = true;
        second.guarded = true;
        run(router->start());
        run(router->addLink("lan:a", first.writers(), meshTestLinkOf(peer->id())));
        run(router->addLink("lan:b", second.writers(), meshTestLinkOf(peer->id())));
        // The peer is heard on both links.
        for (const auto* linkId : {"lan:a", "lan:b"}) {
            // The link name is part of the frame id. With one id for both links the second
            // presence would have the same key as the first and count as a repeat.
            auto presence = meshTestFrame(*peer, "presence", std::string("hello-") + linkId, 90000);
            presence.map.set("remainingMs", 90000);
            const auto heard = SharedResult<void>::fromTask(router->receive(linkId, MeshWire::encode(presence.map)));
            // Taking in a presence can write to the manual links, and those writes stay open until
            // completed here. Each round may bring new ones, so the loop repeats, with a limit of
            // ten so that a stuck task cannot hang the test.
            for (int round = 0; round < 10 && !heard.isFinished(); ++round) {
                settle();
                first.completeAll();
                second.completeAll();
            }
            run(awaitResult(heard));
        }
        ASSERT_EQ(router->directLinkIds(peer->id()), (std::set<std::string>{"lan:a", "lan:b"}));
        // Drops the writes made for the presences, so that a size of 1 later means the direct
        // write alone.
        first.writes->clear();
        second.writes->clear();
    }

    std::shared_ptr<const MeshIdentity> peer = meshTestIdentity(0x50);
    ManualMeshLink first;
    ManualMeshLink second;
};

TEST_F(MeshDirectClockTest, AFailingLinkHandsTheSendToTheNext) {
    const auto sent =
        SharedResult<void>::fromTask(router->sendDirect(peer->id(), Bytes{1}, 30s, directProfile(*peer)));
    settle();
    ASSERT_EQ(first.writes->size(), 1u);
    // The links are tried one after the other: only this failure brings the write on the second
    // link.
    first.writes->back().done.fail(std::make_exception_ptr(StateError("Link write failed")));
    settle();
    ASSERT_EQ(second.writes->size(), 1u);
    second.writes->back().done.complete();
    settle();
    ASSERT_TRUE(sent.isFinished());
    // Ends without an error, so the failure of the first link is not reported once another link
    // took the frame.
    run(awaitResult(sent));
}

TEST_F(MeshDirectClockTest, AClockMovingBackEndsTheSendAndNoLaterLinkIsTried) {
    struct Case {
        const char* name;
        bool writeFails;
    };
    for (const auto& entry : {Case{"the write fails", true}, Case{"the write succeeds", false}}) {
        SCOPED_TRACE(entry.name);
        // The case before left the clock a second back, so each starts again from zero.
        clockShift = 0us;
        MeshDirectOptions options;
        options.current = [] { return true; };
        options.remainingLifetime = [] { return std::chrono::microseconds(20s); };
        const auto sent = SharedResult<void>::fromTask(
            router->sendDirect(peer->id(), Bytes{1}, 30s, directProfile(*peer), nullptr, options));
        settle();
        ASSERT_EQ(first.writes->size(), 1u);
        // Moved while the write is still open, so the send can notice it only after the write has
        // ended.
        clockShift = -1s;
        if (entry.writeFails) {
            first.writes->back().done.fail(std::make_exception_ptr(StateError("Link write failed")));
        } else {
            // Even a successful write ends in the clock error, since the remaining lifetime can no
            // longer be judged.
            first.writes->back().done.complete();
        }
        settle();
        ASSERT_TRUE(sent.isFinished());
        expectTaskError<StateError>(awaitResult(sent), MeshDirect::kClockBackwards);
        // The failed write alone would have led to the second link, as in the test above. The
        // clock error stops that.
        EXPECT_TRUE(second.writes->empty());
        // The next case again expects exactly one write on this link.
        first.writes->clear();
    }
}

}  // namespace
}  // namespace ulvox::test

// Multi-hop delivery over the in-memory mesh on virtual time: sealed data
// frames cross relays, are delivered once, answered with receipts that clear
// every queue on the way, kept and retried while a link is down, and never
// travel beyond their hop limit.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Runs sends through meshes of several shapes on virtual time and checks both what the addressee
// was handed and what the other nodes still hold. A test builds a topology, in most cases
// bootstraps it so that routes are known, starts sends as tasks and then steps time with runUntil,
// advance or settle. The helpers read what the nodes gather as frames pass: delivered payloads,
// raw received frames, router queues and queue stores. Faults such as a cut, stalled or
// duplicating link are set between these steps, so their place in the order decides which frames
// meet them.
Bytes deliveryBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class MeshDeliveryTest : public InMemoryMeshTest {
protected:
    // A send from one node to another, running on the mesh's event loop.
    SharedResult<void> send(const std::string& from, const std::string& to, const std::string& text,
                            MeshSendOptions options = {}) {
        auto& recipient = mesh.node(to);
        // Without a profile from the caller, one is built from the recipient node's own id and
        // public keys, so a test can name just the two nodes. A profile already in the options is
        // kept.
        if (!options.recipientProfile) {
            PeerProfile profile;
            profile.id = recipient.identity->id();
            profile.name = to;
            profile.identity = recipient.identity->publicKeys();
            options.recipientProfile = profile;
        }
        // The task is held as a shared result so that a test can look at isFinished and isFailed
        // while it steps time. The options are this function's own copy, so moving them leaves the
        // caller's untouched.
        return SharedResult<void>::fromTask(
            mesh.node(from).router->send(recipient.identity->id(), deliveryBytes(text), nullptr, std::move(options)));
    }
    // Texts come in delivery order and repeats are kept, so comparing with a one-element list also
    // rules out a second delivery.
    std::vector<std::string> payloads(const std::string& name) {
        std::vector<std::string> texts;
        for (const auto& delivery : mesh.node(name).delivered) texts.emplace_back(delivery.data.begin(), delivery.data.end());
        return texts;
    }
    // Counts frames in the routers' memory only. A frame can be in a store as well, so a test that
    // wants nothing left checks storedEverywhere too.
    std::size_t queuedEverywhere() {
        std::size_t total = 0;
        for (const auto& name : mesh.nodeNames()) total += mesh.node(name).router->queue().size();
        return total;
    }
    std::size_t storedEverywhere() {
        std::size_t total = 0;
        for (const auto& name : mesh.nodeNames()) total += mesh.node(name).queueStore->size();
        return total;
    }
    // Counts arrivals, not deliveries: each received frame is decoded and its kind read from the
    // body, so repeats and frames that a node refused or merely relayed count too.
    std::size_t dataFramesInto(const std::string& name) {
        std::size_t count = 0;
        for (const auto& received : mesh.node(name).received) {
            if (MeshWire::body(MeshWire::decode(received.bytes)).get("kind") == Value("data")) ++count;
        }
        return count;
    }
    void expectNoIngressErrors() {
        // Comparing with an empty list, instead of asking whether it is empty, makes a failure
        // print the errors themselves.
        for (const auto& name : mesh.nodeNames()) EXPECT_EQ(mesh.node(name).ingressErrors, std::vector<std::string>{});
    }
};

TEST_F(MeshDeliveryTest, ALineOfSixDeliversOverFiveHopsAndReturnsTheReceipt) {
    run(mesh.line(6));
    ASSERT_TRUE(mesh.bootstrap());
    // Six nodes in a line have five links between them, hence 5 hops from n0 to n5.
    EXPECT_EQ(mesh.node("n0").router->routeHops(mesh.node("n5").identity->id()), 5);
    MeshSendOptions options;
    // With this option the send ends only once the receipt is back at n0, so the queues along the
    // way can be checked right after it finishes.
    options.waitForReceipt = true;
    const auto sent = send("n0", "n5", "over five hops", options);
    ASSERT_TRUE(mesh.runUntil([&] { return sent.isFinished(); }, 10s));
    EXPECT_FALSE(sent.isFailed());
    EXPECT_EQ(payloads("n5"), std::vector<std::string>{"over five hops"});
    const auto& delivered = mesh.node("n5").delivered.front().peer;
    EXPECT_EQ(delivered.id(), mesh.node("n0").identity->id());
    EXPECT_TRUE(mesh.node("n5").router->ownsReceivedRecipient(delivered));
    // The hop value counts the links already behind the frame: 0 from n0 to n1, 1 from n1 to n2,
    // and so 4 on the fifth link, from n4 to n5.
    EXPECT_EQ(mesh.tap("n4", "n5").hops.count(4), 1u);
    // The receipt cleared every relay's queue and store.
    EXPECT_EQ(queuedEverywhere(), 0u);
    EXPECT_EQ(storedEverywhere(), 0u);
    for (const auto& relay : {"n1", "n2", "n3", "n4"}) EXPECT_TRUE(payloads(relay).empty()) << relay;
    expectNoIngressErrors();
}

TEST_F(MeshDeliveryTest, DeliveryIsExactlyOnceInRingsAndMeshesWithDuplicatingLinks) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(InMemoryMesh&)> build;
    };
    // The builders take different arguments, so each is wrapped in a function of one signature
    // that the loop can call.
    const std::vector<Case> cases{
        {"ring", [](InMemoryMesh& built) { return built.ring(6); }},
        {"grid", [](InMemoryMesh& built) { return built.grid(3, 3); }},
        {"random", [](InMemoryMesh& built) { return built.random(8, 0.3); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each shape gets a mesh of its own on the fixture's timers, so no queue or seen frame
        // carries over from the shape before. It is local to the loop and has to be disposed and
        // checked there.
        InMemoryMesh shaped(timers, 11);
        run(entry.build(shaped));
        // Faults belong to one direction of a link, so duplication is set twice, while reordering
        // affects a to b only. They are in place before bootstrap, whose frames therefore meet
        // them too.
        for (const auto& [a, b] : shaped.edges()) {
            shaped.faults(a, b).duplication = 0.5;
            shaped.faults(b, a).duplication = 0.5;
            shaped.faults(a, b).reordering = 0.3;
        }
        ASSERT_TRUE(shaped.bootstrap());
        const auto names = shaped.nodeNames();
        const auto& last = names.back();
        std::vector<SharedResult<void>> sends;
        // All five sends are started before runUntil moves time, so their frames and receipts are
        // under way together. The number in the text tells them apart afterwards.
        for (int n = 0; n < 5; ++n) {
            MeshSendOptions options;
            options.waitForReceipt = true;
            PeerProfile profile;
            profile.id = shaped.node(last).identity->id();
            profile.name = last;
            profile.identity = shaped.node(last).identity->publicKeys();
            options.recipientProfile = profile;
            sends.push_back(SharedResult<void>::fromTask(shaped.node("n0").router->send(
                profile.id, deliveryBytes("message " + std::to_string(n)), nullptr, options)));
        }
        ASSERT_TRUE(shaped.runUntil(
            [&] { return std::all_of(sends.begin(), sends.end(), [](const auto& s) { return s.isFinished(); }); },
            30s));
        for (const auto& sent : sends) EXPECT_FALSE(sent.isFailed());
        // Counting by text separates loss from repetition. Five deliveries made of four texts, one
        // of them twice, would pass a check of the total, but here give four keys and a count of
        // 2.
        std::map<std::string, int> counts;
        for (const auto& delivery : shaped.node(last).delivered) {
            ++counts[std::string(delivery.data.begin(), delivery.data.end())];
        }
        EXPECT_EQ(counts.size(), 5u);
        for (const auto& [text, count] : counts) EXPECT_EQ(count, 1) << text;
        // Later retries and duplicates change nothing.
        shaped.advance(30s);
        EXPECT_EQ(shaped.node(last).delivered.size(), 5u);
        run(shaped.disposeAll());
        shaped.expectInvariants();
    }
}

TEST_F(MeshDeliveryTest, ACopyDuringDeliveryIsDroppedAndALaterCopyGetsOnlyAReceipt) {
    mesh.addNode("a");
    mesh.addNode("b");
    run(mesh.startAll());
    run(mesh.connect("a", "b"));
    ASSERT_TRUE(mesh.bootstrap());
    // Stays open until the test completes it, which holds the first delivery in progress for as
    // long as the test needs.
    SharedResult<void> release;
    int entered = 0;
    // Replaces the node's delivery, so it has to add to delivered itself or payloads would stay
    // empty. The counter goes up before the wait and so counts deliveries begun, not ended.
    mesh.node("b").deliver = [&](InMemoryMesh::Node& node, MeshPeer peer, Bytes data) -> QCoro::Task<void> {
        ++entered;
        co_await release;
        node.delivered.push_back({std::move(peer), std::move(data)});
    };
    const auto sent = send("a", "b", "slow owner");
    mesh.advance(10ms);
    ASSERT_EQ(entered, 1);
    Bytes copy;
    // Takes the frame as it came over the link, so that the copies fed in later are byte for byte
    // the same and carry the same key.
    for (const auto& received : mesh.node("b").received) {
        if (MeshWire::body(MeshWire::decode(received.bytes)).get("kind") == Value("data")) copy = received.bytes;
    }
    ASSERT_FALSE(copy.empty());
    auto& b = *mesh.node("b").router;
    // Despite its name this gives the count at the moment of the call. A kind that was not sent
    // yet has no entry, and at() would throw, hence the check first.
    const auto receiptsBefore = [&] { return mesh.tap("b", "a").framesByKind.count("receipt") == 0 ? 0u : mesh.tap("b", "a").framesByKind.at("receipt"); };
    // This copy comes while the first delivery still waits on the gate. It must neither start a
    // second delivery nor be answered, as the owner has not yet taken the data.
    run(b.receive("lan:a", copy));
    EXPECT_EQ(entered, 1);
    release.complete();
    mesh.advance(10ms);
    EXPECT_EQ(payloads("b"), std::vector<std::string>{"slow owner"});
    // One receipt in all: the finished delivery sent it, and the copy dropped meanwhile added
    // none.
    EXPECT_EQ(receiptsBefore(), 1u);
    EXPECT_TRUE(mesh.node("a").router->queue().frames().empty());
    // A later copy: a receipt again, no second delivery.
    run(b.receive("lan:a", copy));
    mesh.advance(10ms);
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(receiptsBefore(), 2u);
    EXPECT_TRUE(sent.isFinished());
}

TEST_F(MeshDeliveryTest, NothingTravelsBeyondSevenHops) {
    // Nine nodes put n8 eight links from n0, one more than a frame may cross.
    run(mesh.line(9));
    settle();
    const auto sent = send("n0", "n8", "too far");
    ASSERT_TRUE(mesh.runUntil([&] { return sent.isFinished(); }, 1s));
    mesh.advance(5s);
    // n7 got it with 6 hops: it is seen there, but neither stored nor forwarded.
    auto& n7 = *mesh.node("n7").router;
    // No receipt can come back, so the frame is still in the sender's queue and its key can be
    // read there.
    const auto key = mesh.node("n0").router->queue().frames().begin()->first;
    EXPECT_TRUE(n7.frames().seen().contains(key));
    EXPECT_FALSE(n7.queue().contains(key));
    EXPECT_EQ(mesh.node("n7").queueStore->size(), 0u);
    // The link from n6 to n7 is the seventh and carries hop value 6. The next would need 7, so n8
    // must not even receive the frame.
    EXPECT_EQ(dataFramesInto("n8"), 0u);
    EXPECT_TRUE(payloads("n8").empty());
    // The last node that did forward the frame keeps it, since no receipt came to clear it.
    EXPECT_TRUE(mesh.node("n6").router->queue().contains(key));
    // The tap checks every written frame against its hop limit (TearDown).
}

TEST_F(MeshDeliveryTest, WithTheMiddleLinkCutTheSendCompletesAndHealingDelivers) {
    run(mesh.line(3));
    ASSERT_TRUE(mesh.bootstrap());
    // The cut comes after bootstrap, so the nodes have already learned their routes and the frame
    // sets out towards n2.
    mesh.cut("n1", "n2");
    const auto sent = send("n0", "n2", "held at the relay");
    // Without waitForReceipt the send ends although n2 has not answered. Success here does not
    // mean delivery.
    ASSERT_TRUE(mesh.runUntil([&] { return sent.isFinished(); }, 1s));
    EXPECT_FALSE(sent.isFailed());
    mesh.advance(3s);
    auto& relay = *mesh.node("n1").router;
    ASSERT_EQ(relay.queue().size(), 1u);
    EXPECT_EQ(mesh.node("n1").queueStore->size(), 1u);
    EXPECT_TRUE(payloads("n2").empty());
    mesh.heal("n1", "n2");
    // Delivery alone is too early a stop: the receipt still has to travel back over n1 to n0
    // before the queues are empty.
    ASSERT_TRUE(mesh.runUntil([&] { return !payloads("n2").empty() && queuedEverywhere() == 0; }, 70s));
    EXPECT_EQ(payloads("n2"), std::vector<std::string>{"held at the relay"});
    EXPECT_EQ(storedEverywhere(), 0u);
    expectNoIngressErrors();
}

// A frame that copies a genuine frame's id, signed by another sender and sent
// ahead of it through the relay, shadows nothing.
TEST_F(MeshDeliveryTest, AForgedFrameUnderAGenuineIdShadowsNothing) {
    run(mesh.line(3));
    ASSERT_TRUE(mesh.bootstrap());
    auto& sender = mesh.node("n0");
    auto& addressee = mesh.node("n2");
    // The cut keeps the genuine frame at n0, so neither n1 nor n2 has seen its key when the forged
    // one arrives.
    mesh.cut("n0", "n1");
    MeshSendOptions options;
    options.waitForReceipt = true;
    const auto sent = send("n0", "n2", "genuine", options);
    settle();
    ASSERT_EQ(sender.router->queue().size(), 1u);
    const auto genuineKey = sender.router->queue().frames().begin()->first;

    // The forger signs its own frame under that id, with a short remaining time.
    const auto forger = meshTestIdentity(0x77);
    PeerProfile forgerProfile;
    forgerProfile.id = forger->id();
    forgerProfile.name = "forger";
    PeerProfile addresseeProfile;
    addresseeProfile.id = addressee.identity->id();
    addresseeProfile.name = "n2";
    addresseeProfile.identity = addressee.identity->publicKeys();
    auto forged = mesh_seal::encryptedDataFrame(addresseeProfile.id, addresseeProfile, deliveryBytes("forged"),
                                                *forger, forgerProfile, 3600000, {}, genuineKey.id);
    // Changed after the frame was built and signed, and the frame is still accepted by both nodes,
    // as the delivery below shows.
    forged.map.set("remainingMs", 2000);
    mesh.heal("n0", "n1");
    // Handed to the relay under the link name of n0, so it arrives the same way the genuine frame
    // will.
    run(mesh.node("n1").router->receive("lan:n0", MeshWire::encode(forged.map)));
    settle();
    ASSERT_EQ(payloads("n2"), std::vector<std::string>{"forged"});
    EXPECT_EQ(addressee.delivered.front().peer.id(), forger->id());
    // Its receipt is the forger's: the genuine frame stays queued, its send waits.
    EXPECT_TRUE(sender.router->queue().contains(genuineKey));
    EXPECT_FALSE(sent.isFinished());

    // The genuine frame comes with its retry: forwarded, stored, delivered.
    mesh.advance(1500ms);
    ASSERT_TRUE(mesh.runUntil([&] { return sent.isFinished(); }, 10s));
    EXPECT_FALSE(sent.isFailed());
    EXPECT_EQ(payloads("n2"), (std::vector<std::string>{"forged", "genuine"}));
    EXPECT_EQ(addressee.delivered.back().peer.id(), sender.identity->id());
    // Both entries stand side by side in the delivered table. Their keys share the id and differ
    // in the sender alone.
    EXPECT_TRUE(addressee.router->frames().delivered().contains(genuineKey));
    EXPECT_TRUE(addressee.router->frames().delivered().contains(MeshFrameKey{forger->id(), genuineKey.id}));
    EXPECT_FALSE(sender.router->queue().contains(genuineKey));
    expectNoIngressErrors();
}

TEST_F(MeshDeliveryTest, DisposeDuringFloodsAndReceiptWaitsEndsEveryTask) {
    run(mesh.line(3));
    ASSERT_TRUE(mesh.bootstrap());
    // The stalled link leaves the two sends waiting in different places: n0 for a receipt that
    // cannot come, n1 for its own write to n2.
    mesh.faults("n1", "n2").stalled = true;
    MeshSendOptions options;
    options.waitForReceipt = true;
    const auto waiting = send("n0", "n2", "never answered", options);
    const auto flooding = send("n1", "n2", "stuck on a stalled link");
    mesh.advance(100ms);
    EXPECT_FALSE(waiting.isFinished());
    run(mesh.disposeAll());
    settle();
    ASSERT_TRUE(waiting.isFinished());
    // A send that waits for its receipt must fail on disposal instead of hanging. The other send
    // only has to end, and its result is left open.
    expectTaskError<StateError>(awaitResult(waiting), "Router disposed");
    ASSERT_TRUE(flooding.isFinished());
    for (const auto& name : mesh.nodeNames()) EXPECT_EQ(mesh.node(name).router->pendingTasks(), 0u) << name;
}

}  // namespace
}  // namespace ulvox::test

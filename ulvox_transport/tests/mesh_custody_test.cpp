// Custody: the first relay of a frame that asks for it returns a signed
// receipt, and the author counts each relay and link once.
#include "ulvox_transport/mesh/mesh_custody.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class MeshCustodyTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        run(mesh.line(4));
        ASSERT_TRUE(mesh.bootstrap());
        // The frame stays with the relays: the addressee's link is cut.
        mesh.cut("n2", "n3");
        MeshSendOptions options;
        options.localReference = "message-1";
        run(mesh.node("n0").router->send(mesh.node("n3").identity->id(), Bytes{1, 2}, nullptr, options));
        settle();
        ASSERT_EQ(author().queue().size(), 1u);
        key = author().queue().frames().begin()->first;
    }
    MeshRouter& author() { return *mesh.node("n0").router; }
    const ValueMap& authorFrame() { return author().queue().frames().find(key)->map; }

    // A custody receipt by `relay` for the author's frame, as it arrives from n1.
    void receiveReceipt(const MeshIdentity& relay, std::string proof = {}) {
        run(awaitResult(deliverReceipt(relay, std::move(proof))));
        settle();
    }
    SharedResult<void> deliverReceipt(const MeshIdentity& relay, std::string proof = {}) {
        if (proof.empty()) proof = base64Encode(crypto::sha256(base64Decode(*authorFrame().get("_canonicalBody").text())));
        ValueMap body{{"version", 4},
                      {"kind", "custodyReceipt"},
                      {"id", newToken()},
                      {"ack", key.id},
                      {"to", key.sender},
                      {"proof", proof},
                      {"profile", ValueMap{{"id", relay.id()}, {"name", "relay"}, {"identity", relay.publicKeys()}}},
                      {"lifetimeMs", 60000}};
        auto frame = MeshWire::sign(body, relay);
        frame.set("remainingMs", 60000);
        return SharedResult<void>::fromTask(author().receive("lan:n1", MeshWire::encode(frame)));
    }
    std::size_t accepted() {
        const auto* map = authorFrame().get("_accepted").map();
        return map == nullptr ? 0 : map->size();
    }

    MeshFrameKey key;
};

TEST_F(MeshCustodyTest, OnlyTheFirstRelayTakesCustodyAndTheAuthorCountsIt) {
    const auto& first = mesh.node("n1").router->queue().frames().find(key)->map;
    EXPECT_TRUE(first.contains("_custody"));
    const auto* second = mesh.node("n2").router->queue().frames().find(key);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->map.contains("_custody"));
    ASSERT_EQ(mesh.node("n0").custody.size(), 1u);
    EXPECT_EQ(mesh.node("n0").custody.back(),
              std::make_tuple(key.id, std::optional<std::string>("message-1"), std::size_t{1}));
    EXPECT_EQ(accepted(), 1u);
    // The count is stored with the frame.
    const auto* stored = mesh.node("n0").queueStore->frame(key.storeId());
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored->find("_accepted"), std::string::npos);
    // The retry brings the frame again: the same relay is not counted twice.
    mesh.advance(1500ms);
    EXPECT_EQ(accepted(), 1u);
    EXPECT_EQ(std::get<2>(mesh.node("n0").custody.back()), 1u);
}

TEST_F(MeshCustodyTest, ReceiptsThatFailTheirChecksAreIgnored) {
    const auto reports = mesh.node("n0").custody.size();
    // Proof over other bytes.
    receiveReceipt(*meshTestIdentity(0x81), base64Encode(crypto::sha256(Bytes{9})));
    // Signed by the addressee.
    receiveReceipt(*mesh.node("n3").identity);
    // Another relay over a link already counted.
    receiveReceipt(*meshTestIdentity(0x82));
    EXPECT_EQ(accepted(), 1u);
    EXPECT_EQ(mesh.node("n0").custody.size(), reports + 1);
    EXPECT_EQ(std::get<2>(mesh.node("n0").custody.back()), 1u);
}

TEST_F(MeshCustodyTest, TheFiveHundredThirteenthRelayIsNotAdded) {
    auto& frame = author().queue().frames().find(key)->map;
    ValueMap full;
    for (int n = 0; n < 512; ++n) full.set("relay-" + std::to_string(n), "link-" + std::to_string(n));
    frame.set("_accepted", full);
    const auto reports = mesh.node("n0").custody.size();
    receiveReceipt(*meshTestIdentity(0x83));
    EXPECT_EQ(accepted(), 512u);
    EXPECT_FALSE(authorFrame().get("_accepted").map()->contains(meshTestIdentity(0x83)->id()));
    EXPECT_EQ(mesh.node("n0").custody.size(), reports);
}

TEST_F(MeshCustodyTest, DisposeWaitsForTheCustodyStepUnderWayAtEachOfItsStoreWrites) {
    struct Case {
        const char* name;
        // The frame leaves the queue while its count is stored, so the step
        // removes the count again.
        bool frameLeaves;
    };
    auto& store = *mesh.node("n0").queueStore;
    for (const auto& entry : {Case{"storing the count", false}, Case{"removing it again", true}}) {
        SCOPED_TRACE(entry.name);
        run(mesh.restart("n0"));
        settle();
        ASSERT_TRUE(author().queue().contains(key));
        author().queue().frames().find(key)->map.erase("_accepted");
        const auto reports = mesh.node("n0").custody.size();
        store.holdPuts = true;
        store.holdRemovals = entry.frameLeaves;
        const auto handled = deliverReceipt(*meshTestIdentity(0x84));
        settle();
        ASSERT_EQ(store.heldOperations(), 1u);
        if (entry.frameLeaves) {
            author().queue().frames().erase(key);
            store.holdPuts = false;
            store.release();
            settle();
            ASSERT_EQ(store.heldOperations(), 1u);
        }
        const auto disposed = SharedResult<void>::fromTask(author().dispose());
        settle();
        EXPECT_FALSE(disposed.isFinished());
        store.holdPuts = false;
        store.holdRemovals = false;
        store.release();
        settle();
        ASSERT_TRUE(disposed.isFinished());
        run(awaitResult(disposed));
        EXPECT_TRUE(handled.isFinished());
        EXPECT_EQ(author().pendingTasks(), 0u);
        // Nothing is reported by a router that was disposed.
        EXPECT_EQ(mesh.node("n0").custody.size(), reports);
        if (entry.frameLeaves) {
            EXPECT_FALSE(store.contains(key.storeId()));
        }
    }
}

TEST_F(MeshCustodyTest, EachHolderStoresTheTextOfItsQueuedFrameWithItsQueueOrderAndDeadline) {
    // The author after counting a relay, the first relay with its custody
    // receipt, a relay behind it without one: each stored row is the text
    // of the queued frame as the queue holds it, with the two local fields.
    receiveReceipt(*meshTestIdentity(0x85));
    for (const auto* name : {"n0", "n1", "n2"}) {
        SCOPED_TRACE(name);
        auto& router = *mesh.node(name).router;
        const auto* queued = router.queue().frames().find(key);
        ASSERT_NE(queued, nullptr);
        ASSERT_TRUE(queued->queueOrder);
        const auto deadline = router.frames().expiryOf(key);
        ASSERT_TRUE(deadline);
        ValueMap expected = queued->map;
        expected.set("_localQueueOrder", *queued->queueOrder);
        expected.set("_localDeadline", isoTimeText(*deadline));
        const auto* stored = mesh.node(name).queueStore->frame(key.storeId());
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(*stored, MeshWire::storedText(expected));
        EXPECT_EQ(queued->map.contains("_custody"), std::string(name) == "n1");
        EXPECT_EQ(queued->map.contains("_accepted"), std::string(name) == "n0");
        // The body kept with the queued frame is the one its map carries.
        ASSERT_NE(queued->body, nullptr);
        EXPECT_TRUE(*queued->body == MeshWire::body(queued->map));
    }
}

TEST_F(MeshCustodyTest, AStoreThatTakesFramesGetsTheFrameWhoseTextAPutWouldHaveStored) {
    // A store keeping frames in memory: it takes what the router hands over.
    class FrameTakingStore final : public MeshStore {
    public:
        QCoro::Task<std::vector<std::string>> load() override { co_return std::vector<std::string>{}; }
        QCoro::Task<void> put(std::string, std::string) override {
            ++texts;
            co_return;
        }
        QCoro::Task<void> putFrame(std::string id, MeshStoredFrame frame) override {
            frames.emplace_back(std::move(id), std::move(frame));
            co_return;
        }
        QCoro::Task<void> remove(std::string) override { co_return; }
        QCoro::Task<void> removeText(std::string) override { co_return; }
        int texts = 0;
        std::vector<std::pair<std::string, MeshStoredFrame>> frames;
    };
    auto& node = mesh.node("n1");
    const auto* queued = node.router->queue().frames().find(key);
    ASSERT_NE(queued, nullptr);
    const auto* stored = node.queueStore->frame(key.storeId());
    ASSERT_NE(stored, nullptr);
    FrameTakingStore taking;
    auto frame = std::make_shared<MeshFrame>(*queued);
    frame->localDeadline = node.router->frames().expiryOf(key);
    run(taking.putFrame(key.storeId(), MeshStoredFrame(frame)));
    ASSERT_EQ(taking.frames.size(), 1u);
    EXPECT_EQ(taking.texts, 0);
    EXPECT_EQ(taking.frames.front().first, key.storeId());
    EXPECT_EQ(taking.frames.front().second.text(), *stored);
    // A store of texts gets through put() the very text it stored before.
    run(node.queueStore->putFrame("again", MeshStoredFrame(frame)));
    ASSERT_NE(node.queueStore->frame("again"), nullptr);
    EXPECT_EQ(*node.queueStore->frame("again"), *stored);
}

// A removal for a receipt may be lost to a power cut (it rides the next
// sync): the first relay comes back holding the frame and its custody
// receipt and sends it again. The next relay answers it with the receipt it
// forwarded, the relay lets it go, the addressee took it once, and the
// author counts no custody again.
TEST_F(MeshCustodyTest, AFrameBackAfterItsReceiptIsAnsweredAsSeenAndLetGo) {
    auto& relay = mesh.node("n1");
    const auto* held = relay.queueStore->frame(key.storeId());
    ASSERT_NE(held, nullptr);
    const std::string stored = *held;
    const auto reports = mesh.node("n0").custody.size();
    mesh.heal("n2", "n3");
    mesh.advance(3s);
    ASSERT_EQ(mesh.node("n3").delivered.size(), 1u);
    for (const auto* name : {"n0", "n1", "n2"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(mesh.node(name).router->queue().contains(key));
        EXPECT_FALSE(mesh.node(name).queueStore->contains(key.storeId()));
    }
    // Each holder let the frame go as one whose receipt came.
    EXPECT_EQ(relay.queueStore->receiptedRemovals(), 1u);
    EXPECT_EQ(mesh.node("n2").queueStore->receiptedRemovals(), 1u);
    EXPECT_EQ(mesh.node("n0").queueStore->receiptedRemovals(), 1u);

    relay.queueStore->seed(key.storeId(), stored);
    // Held, the removal shows the frame restored and answered.
    relay.queueStore->holdRemovals = true;
    run(mesh.restart("n1"));
    mesh.advance(10s);
    ASSERT_TRUE(relay.router->queue().contains(key));
    EXPECT_TRUE(relay.router->queue().frames().find(key)->map.contains("_custody"));
    EXPECT_EQ(relay.queueStore->heldOperations(), 1u);
    relay.queueStore->holdRemovals = false;
    relay.queueStore->release();
    mesh.advance(1s);
    EXPECT_FALSE(relay.router->queue().contains(key));
    EXPECT_FALSE(relay.queueStore->contains(key.storeId()));
    EXPECT_EQ(relay.queueStore->receiptedRemovals(), 2u);
    EXPECT_EQ(mesh.node("n3").delivered.size(), 1u);
    EXPECT_EQ(mesh.node("n0").custody.size(), reports);
    EXPECT_FALSE(mesh.node("n0").router->queue().contains(key));
}

class MeshPublicCustodyTest : public InMemoryMeshTest {};

TEST_F(MeshPublicCustodyTest, TheFirstRelayOfAnAlertReturnsItsReceiptAndTheAuthorKeepsTheCount) {
    run(mesh.line(3));
    ASSERT_TRUE(mesh.bootstrap());
    const auto alert = run(mesh.node("n0").router->publish("fire at the mill", true));
    mesh.advance(2s);
    const MeshFrameKey alertKey{mesh.node("n0").identity->id(), alert.id};
    const auto relayed = mesh.node("n1").router->publicArea().heldFrame(alertKey);
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(relayed->contains("_custody"));
    const auto farther = mesh.node("n2").router->publicArea().heldFrame(alertKey);
    ASSERT_TRUE(farther);
    EXPECT_FALSE(farther->contains("_custody"));

    ASSERT_FALSE(mesh.node("n0").custody.empty());
    EXPECT_EQ(mesh.node("n0").custody.back(),
              std::make_tuple(alert.id, std::optional<std::string>(), std::size_t{1}));
    const auto own = mesh.node("n0").router->publicArea().heldFrame(alertKey);
    ASSERT_TRUE(own);
    ASSERT_NE(own->get("_accepted").map(), nullptr);
    EXPECT_EQ(own->get("_accepted").map()->size(), 1u);
    // Stored with the post, so the count survives a restart.
    auto& posts = static_cast<InMemoryMeshStore&>(*mesh.node("n0").stores.publicPosts);
    ASSERT_NE(posts.frame(alert.id), nullptr);
    EXPECT_NE(posts.frame(alert.id)->find("_accepted"), std::string::npos);
}

}  // namespace
}  // namespace ulvox::test

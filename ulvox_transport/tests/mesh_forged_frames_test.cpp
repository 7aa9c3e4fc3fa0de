// A device that saw a frame id can sign a frame of its own under it. Every
// table of the router names frames by sender and id, so the forged frame
// never shadows the genuine one: both are kept everywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/async_test.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class MeshForgedFramesTest : public MeshRouterTest {
protected:
    std::shared_ptr<const MeshIdentity> genuine = meshTestIdentity(0x90);
    std::shared_ptr<const MeshIdentity> forger = meshTestIdentity(0x92);
    const std::string id = "AAAAAAAAAAAAAAAAAAAAAAAA";
};

TEST_F(MeshForgedFramesTest, OneIdFromTwoSendersIsTwoFramesInEveryTable) {
    const auto real = meshTestFrame(*genuine, "data", id, 3600000, ValueMap{{"to", self->id()}});
    const auto forged = meshTestFrame(*forger, "data", id, 1000, ValueMap{{"to", self->id()}});
    EXPECT_EQ(MeshFrameKey::ofBody(MeshWire::body(real.map)), real.key);
    EXPECT_NE(real.key, forged.key);

    // Stored queue: both restored, each under its own store identifier.
    queueStore->seed(real.key.storeId(), meshTestStoredData(*genuine, id, now() + 1h));
    queueStore->seed(forged.key.storeId(), meshTestStoredData(*forger, id, now() + 1h));
    run(router->start());
    EXPECT_TRUE(router->queue().contains(real.key));
    EXPECT_TRUE(router->queue().contains(forged.key));
    EXPECT_EQ(queueStore->size(), 2u);
    EXPECT_EQ(router->admissions().relayDeposits().size(), 2u);

    auto& frames = router->frames();
    frames.markSeen(forged.key, now());
    frames.markSeen(real.key, now());
    EXPECT_EQ(frames.seen().size(), 2u);
    frames.expiry()[forged.key] = now() + 1s;
    frames.expiry()[real.key] = now() + 1h;
    EXPECT_EQ(frames.expiryOf(real.key), now() + 1h);
    frames.receiving().insert(forged.key);
    EXPECT_FALSE(frames.receiving().contains(real.key));
    frames.markDelivered(forged.key, nullptr);
    EXPECT_FALSE(frames.delivered().contains(real.key));

    EXPECT_TRUE(router->admissions().admitTransient(forged.key, now() + 1min));
    EXPECT_TRUE(router->admissions().admitTransient(real.key, now() + 1min));
    EXPECT_TRUE(router->admissions().admitVoiceTransient(forged.key, now() + 1min));
    EXPECT_TRUE(router->admissions().admitVoiceTransient(real.key, now() + 1min));

    // A forged remaining time does not expire the genuine frame's record.
    advance(2s);
    run(router->tick());
    EXPECT_TRUE(frames.expiry().contains(real.key));

    // Receipt waiters of own frames under one id signed by two identities.
    const auto alias = meshTestIdentity(0x94);
    const auto mine = router->queue().awaitReceipt(MeshFrameKey{self->id(), id});
    const auto viaAlias = router->queue().awaitReceipt(MeshFrameKey{alias->id(), id});
    EXPECT_FALSE(mine.sameAs(viaAlias));
    EXPECT_EQ(router->queue().receiptWaiterCount(), 2u);

    // Link writes: one per frame and link, not per id.
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    const auto generation = *router->links().generation("lan:a");
    const auto first =
        router->links().write("lan:a", generation, forged.key, Bytes{1}, {}, TransmissionPriority::message);
    const auto second =
        router->links().write("lan:a", generation, real.key, Bytes{2}, {}, TransmissionPriority::message);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->sameAs(*second));
    settle();
    EXPECT_EQ(link.writes->size(), 2u);
    link.completeAll();
}

}  // namespace
}  // namespace ulvox::test

// Presence announcements and departures: what a device announces, the
// bounds of its interval, and how retired aliases leave the mesh.
#include "ulvox_transport/mesh/mesh_presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Exercises how a router describes itself to the mesh and how it remembers identities that have
// left. Most tests drive a single started router with a hand-moved clock and hand-made links; the
// last one uses a line of three routers to see a departure travel. Two records matter throughout:
// the departure time, which blocks an identity for a day, and the signed leave frame, which is
// repeated to links for a much shorter time. They expire separately, so tests look at both.
class MeshPresenceTest : public MeshRouterTest {
protected:
    void SetUp() override {
        MeshRouterTest::SetUp();
        run(router->start());
    }
    ValueMap leaveOf(const MeshIdentity& alias, const std::string& id) {
        return meshTestFrame(alias, "leave", id, 90000).map;
    }
};

TEST_F(MeshPresenceTest, TheIntervalStaysWithinThePresenceBudget) {
    struct Case {
        std::chrono::milliseconds interval;
        bool accepted;
    };
    // Both ends of the range are accepted: 30 s and 60 s pass, while one millisecond beyond either
    // end is refused and leaves the previous interval in place.
    for (const auto& entry : {Case{30s, true}, Case{60s, true}, Case{29999ms, false}, Case{60001ms, false}}) {
        SCOPED_TRACE(entry.interval.count());
        const auto before = router->announcementInterval();
        if (entry.accepted) {
            router->setAnnouncementInterval(entry.interval);
            EXPECT_EQ(router->announcementInterval(), entry.interval);
        } else {
            expectError<ArgumentError>([&] { router->setAnnouncementInterval(entry.interval); },
                                       "Outside presence budget");
            EXPECT_EQ(router->announcementInterval(), before);
        }
    }
    router->setAnnouncementInterval(30s);
    run(router->dispose());
    // 45 s lies within the range, so the unchanged 30 s shows that a disposed router ignores the
    // call without an error.
    router->setAnnouncementInterval(45s);
    EXPECT_EQ(router->announcementInterval(), 30s);
}

TEST_F(MeshPresenceTest, ThePresenceBodyCarriesProfileAddressesAndCapabilities) {
    const auto body = router->presence().presenceBody();
    EXPECT_EQ(body.get("kind"), Value("presence"));
    EXPECT_EQ(body.get("wireVersion"), Value(4));
    EXPECT_EQ(body.get("lifetimeMs"), Value(90000));
    EXPECT_EQ(body.get("addresses"), Value(Value::List{}));
    EXPECT_FALSE(body.contains("supportsAreaVoice"));
    EXPECT_EQ(body.get("supportsAreaVoiceFast"), Value(true));
    EXPECT_EQ(MeshFrameKey::ofBody(body).sender, self->id());
    // A body gets a new id whenever it is built; with a repeated id, a later announcement would
    // look like a frame already seen.
    EXPECT_NE(router->presence().presenceBody().get("id"), body.get("id"));

    // Ten addresses are offered and the first eight kept, so the list ends with number 7. The
    // change shows without a restart because the body is built anew on request.
    for (int n = 0; n < 10; ++n) addresses.push_back("10.0.0." + std::to_string(n));
    areaVoice = true;
    const auto full = router->presence().presenceBody();
    ASSERT_NE(full.get("addresses").list(), nullptr);
    EXPECT_EQ(full.get("addresses").list()->size(), 8u);
    EXPECT_EQ(full.get("addresses").list()->back(), Value("10.0.0.7"));
    EXPECT_EQ(full.get("supportsAreaVoice"), Value(true));
}

TEST_F(MeshPresenceTest, DeparturesKeepTheirFirstTimeAndTheirBounds) {
    auto& presence = router->presence();
    const auto alias = meshTestIdentity(0x70);
    presence.rememberDeparture(alias->id(), leaveOf(*alias, "first"));
    const auto until = *presence.departures().find(alias->id());
    EXPECT_EQ(until, now() + 24h);
    advance(1h);
    presence.rememberDeparture(alias->id(), leaveOf(*alias, "second"));
    // An hour later the block still ends 24 hours after the first leave: repeating a leave must
    // not prolong it. The frame, in contrast, is replaced by the newer one.
    EXPECT_EQ(*presence.departures().find(alias->id()), until);
    EXPECT_EQ(presence.departureFrames().find(alias->id())->get("body"), leaveOf(*alias, "second").get("body"));

    const auto frame = leaveOf(*alias, "any");
    // With the alias this makes 8193 departures for 8192 places, so the alias, the oldest, drops
    // out. Frames have just 256 places: 8192 - 256 = 7936 is the first peer whose frame survives.
    for (int n = 0; n < 8192; ++n) presence.rememberDeparture("peer-" + std::to_string(n), frame);
    EXPECT_EQ(presence.departures().size(), 8192u);
    EXPECT_FALSE(presence.departures().contains(alias->id()));
    EXPECT_TRUE(presence.departures().contains("peer-0"));
    EXPECT_EQ(presence.departureFrames().size(), 256u);
    EXPECT_FALSE(presence.departureFrames().contains("peer-7935"));
    EXPECT_TRUE(presence.departureFrames().contains("peer-7936"));
}

TEST_F(MeshPresenceTest, ARetiredAliasIsDepartedAndItsLeaveLivesNinetySeconds) {
    const auto alias = meshTestIdentity(0x71);
    aliases.push_back(alias);
    run(router->retireAlias(alias));
    EXPECT_TRUE(router->isDeparted(alias->id()));
    ASSERT_EQ(router->presence().departureFrames().size(), 1u);

    // A link added now hears the leave, and the announcement that follows repeats it.
    ManualMeshLink link;
    const auto added = SharedResult<void>::fromTask(router->addLink("lan:a", link.writers()));
    // Adding the link waits for its writes, and these stay pending until completed by hand. Each
    // round lets the next write appear and completes it; the limit of four keeps the loop from
    // running forever.
    for (int round = 0; round < 4 && !added.isFinished(); ++round) {
        settle();
        link.completeAll();
    }
    run(awaitResult(added));
    ASSERT_EQ(link.writes->size(), 2u);
    for (const auto& write : *link.writes) {
        EXPECT_EQ(MeshWire::body(MeshWire::decode(write.bytes)).get("kind"), Value("leave"));
    }

    // Once its frame lived 90 seconds it is written no more and forgotten.
    advance(90s);
    run(router->tick());
    EXPECT_TRUE(router->presence().departureFrames().empty());
    // The frame is gone but the block remains. It ends with the 24 hours advanced further down.
    EXPECT_TRUE(router->isDeparted(alias->id()));
    ManualMeshLink later;
    run(router->addLink("lan:b", later.writers()));
    settle();
    EXPECT_TRUE(later.writes->empty());
    advance(24h);
    EXPECT_FALSE(router->isDeparted(alias->id()));
}

TEST_F(MeshPresenceTest, ALinkThatFailsWhileHearingDeparturesIsRemoved) {
    const auto alias = meshTestIdentity(0x72);
    run(router->retireAlias(alias));
    MeshLinkWriters failing;
    failing.plain = [](Bytes) -> QCoro::Task<void> {
        throw StateError("radio off");
        // Never reached, but it makes the lambda a coroutine, so the error arrives through the
        // awaited task and not from the call itself.
        co_return;
    };
    run(router->addLink("ble:x", failing, MeshLinkOptions{MeshLinkMedium::bluetooth, LinkBandwidth::low}));
    EXPECT_FALSE(router->hasLink("ble:x"));
    EXPECT_EQ(failedLinks, std::vector<std::string>{"ble:x"});
}

class MeshDepartureTest : public InMemoryMeshTest {};

TEST_F(MeshDepartureTest, AnAliasThatLeavesIsForgottenAndItsPresenceIgnoredForADay) {
    run(mesh.line(3));
    ASSERT_TRUE(mesh.bootstrap());
    auto& origin = mesh.node("n0");
    const auto alias = meshTestIdentity(0x73);
    origin.aliases.push_back(alias);
    // The alias was announced: n2 knows it.
    auto presence = meshTestFrame(*alias, "presence", "alias-hello", 90000);
    // The remaining lifetime lies outside the signed body, so it can be set after signing.
    presence.map.set("remainingMs", 90000);
    run(mesh.node("n1").router->receive("lan:n0", MeshWire::encode(presence.map)));
    settle();
    auto& far = *mesh.node("n2").router;
    ASSERT_TRUE(far.hasRoute(alias->id()));
    int changes = 0;
    // Connected after the route was learned, so the counter covers the departure and not the
    // arrival.
    QObject::connect(&far, &MeshRouter::changes, [&] { ++changes; });

    run(origin.router->retireAlias(alias));
    settle();
    EXPECT_TRUE(far.isDeparted(alias->id()));
    EXPECT_FALSE(far.hasRoute(alias->id()));
    EXPECT_EQ(far.routes().peers().find(alias->id()), nullptr);
    EXPECT_GE(changes, 1);

    // The new id rules out duplicate detection as the reason for the refusal. The frame is not
    // even marked as seen.
    auto again = meshTestFrame(*alias, "presence", "alias-again", 90000);
    again.map.set("remainingMs", 90000);
    run(far.receive("lan:n1", MeshWire::encode(again.map)));
    EXPECT_FALSE(far.hasRoute(alias->id()));
    EXPECT_FALSE(far.frames().seen().contains(MeshFrameKey{alias->id(), "alias-again"}));
}

}  // namespace
}  // namespace ulvox::test

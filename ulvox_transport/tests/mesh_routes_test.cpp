/*
 * Checks how a router records which links lead to a peer, and how it decides whether something it
 * delivered still counts. The route tests push presence copies straight into the route table
 * through one fixture helper and read the outcome back through the router's queries. Time moves
 * when a test advances the clock, so ages are exact. The lifetime tests build a delivery proof by
 * hand and attach it to a peer by shared pointer, so changing the proof afterwards changes what
 * the router sees.
 */
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_support/async_test.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class MeshRoutesTest : public MeshRouterTest {
protected:
    void SetUp() override {
        MeshRouterTest::SetUp();
        run(router->start());
    }

    // One presence copy of `peer` over a link, whose origin is `origin`.
    bool learn(const std::string& linkId, std::int64_t hops, ProtocolTime origin, bool highPath = false,
               ValueMap body = {}, const std::string& id = "p") {
        // The table is given an expiry and a lifetime, not the origin. With expiry origin + 90s
        // and lifetime 90000ms the origin comes back by subtraction, which the routeTime check
        // relies on.
        const ValueMap outer{{"hops", hops}, {"highPath", highPath}};
        body.set("kind", "presence");
        // The result tells whether this was the first high-path copy of the frame id over a fast
        // link. Tests that leave the id at its default repeat the same frame.
        return router->routes().learnPresence({peer->id(), linkId, hops, origin + 90s, 90000ms, body, outer,
                                               MeshFrameKey{peer->id(), id}, noticeRevision, false});
    }
    void know() {
        MeshPeer known;
        known.profile.identity = peer->publicKeys();
        known.observedAt = now();
        router->routes().rememberPeer(peer->id(), known);
    }

    std::shared_ptr<const MeshIdentity> peer = meshTestIdentity(0x60);
    ManualMeshLink link;
};

TEST_F(MeshRoutesTest, EqualOriginsKeepTheFewestHopsAndOlderOnesChangeNothing) {
    run(router->addLink("lan:a", link.writers()));
    const auto origin = now();
    learn("lan:a", 4, origin);
    // The recorded count includes the last link to this node, so a copy that says 4 hops is stored
    // as 5.
    EXPECT_EQ(router->routes().recordedHops(peer->id(), "lan:a"), 5);
    learn("lan:a", 2, origin);
    EXPECT_EQ(router->routes().recordedHops(peer->id(), "lan:a"), 3);
    learn("lan:a", 5, origin);
    EXPECT_EQ(router->routes().recordedHops(peer->id(), "lan:a"), 3);
    // A copy one second older loses even with 0 hops: neither the hop count nor the recorded time
    // moves.
    learn("lan:a", 0, origin - 1s);
    EXPECT_EQ(router->routes().recordedHops(peer->id(), "lan:a"), 3);
    EXPECT_EQ(*router->routes().routeTime(peer->id(), "lan:a"), origin);
    // A newer origin replaces the record even when the path is longer: 6 announced hops give 7,
    // although 3 was stored before.
    learn("lan:a", 6, origin + 1s);
    EXPECT_EQ(router->routes().recordedHops(peer->id(), "lan:a"), 7);
    EXPECT_EQ(router->routeHops(peer->id()), 7);
}

TEST_F(MeshRoutesTest, RoutesAreFreshForNinetySecondsOverAttachedLinks) {
    run(router->addLink("lan:a", link.writers(), meshTestLinkOf(peer->id())));
    run(router->addLink("lan:b", link.writers(), meshTestLinkOf(peer->id())));
    know();
    learn("lan:a", 0, now());
    advance(30s);
    know();
    learn("lan:b", 0, now());
    EXPECT_EQ(router->directLinkIds(peer->id()), (std::set<std::string>{"lan:a", "lan:b"}));
    // The copy over lan:a is now exactly 90s old and the one over lan:b 60s. A route therefore
    // ends at 90s, not after it, and lan:b alone is left.
    advance(60s);
    EXPECT_EQ(router->directLinkIds(peer->id()), std::set<std::string>{"lan:b"});
    EXPECT_TRUE(router->hasRoute(peer->id()));
    // The route over lan:b has 30s left, so it is the detached link and not age that ends it here.
    router->removeLink("lan:b");
    EXPECT_TRUE(router->directLinkIds(peer->id()).empty());
    EXPECT_FALSE(router->hasRoute(peer->id()));
    EXPECT_EQ(router->routeHops(peer->id()), std::nullopt);
}

TEST_F(MeshRoutesTest, HighPathsCountOnlyOverFastLinks) {
    run(router->addLink("ble:slow", link.writers(), MeshLinkOptions{MeshLinkMedium::bluetooth, LinkBandwidth::low}));
    run(router->addLink("lan:fast", link.writers()));
    // The copy claims a high path, but the link it came over is slow, so it neither counts as a
    // first copy nor gives a high-bandwidth route.
    EXPECT_FALSE(learn("ble:slow", 1, now(), true));
    EXPECT_FALSE(router->hasHighBandwidthRoute(peer->id()));
    EXPECT_TRUE(learn("lan:fast", 1, now(), true));
    // This is the same frame id over the same fast link, so it is no longer a first copy, whatever
    // its hop count. The route learned from the first one stays.
    EXPECT_FALSE(learn("lan:fast", 2, now(), true));
    EXPECT_TRUE(router->hasHighBandwidthRoute(peer->id()));
}

// A high-path copy is a first copy when its id is not held; the tick keeps
// an id only while its frame is seen, whether the id came since the last
// tick or the seen table lost the frame since.
TEST_F(MeshRoutesTest, TheTickKeepsAHighPathIdOnlyWhileItsFrameIsSeen) {
    run(router->addLink("lan:fast", link.writers()));
    auto& seen = router->frames().seen();
    const MeshFrameKey kept{peer->id(), "kept"};
    // Learning a presence does not enter its frame in the seen table, so the test does it by hand
    // for this id and leaves "unseen" out. That is the one difference between the two.
    seen.assign(kept, now());
    EXPECT_TRUE(learn("lan:fast", 1, now(), true, {}, "kept"));
    EXPECT_TRUE(learn("lan:fast", 1, now(), true, {}, "unseen"));
    run(router->tick());
    EXPECT_FALSE(learn("lan:fast", 1, now(), true, {}, "kept"));
    // The tick forgot this id, so it counts as a first copy again. This call also records it anew,
    // which gives the next tick something to drop.
    EXPECT_TRUE(learn("lan:fast", 1, now(), true, {}, "unseen"));
    run(router->tick());
    EXPECT_FALSE(learn("lan:fast", 1, now(), true, {}, "kept"));
    EXPECT_TRUE(learn("lan:fast", 1, now(), true, {}, "unseen"));
    // The id has survived two ticks by now. Once its frame leaves the seen table, the next tick
    // must drop it like the other.
    ASSERT_TRUE(seen.erase(kept));
    run(router->tick());
    EXPECT_TRUE(learn("lan:fast", 1, now(), true, {}, "kept"));
    EXPECT_TRUE(learn("lan:fast", 1, now(), true, {}, "unseen"));
}

TEST_F(MeshRoutesTest, OnlyALinkWhoseSessionIsTheSenderIsADirectRoute) {
    struct Case {
        const char* name;
        std::optional<std::string> sessionPeer;
        bool direct;
    };
    // A third identity, neither this node nor the sender, stands for a neighbour that passes the
    // sender's frames on.
    const auto relay = meshTestIdentity(0x61)->id();
    for (const auto& entry : {Case{"the sender's own session", peer->id(), true},
                              Case{"a relay's session", relay, false}, Case{"a link that proves no one", {}, false}}) {
        SCOPED_TRACE(entry.name);
        MeshLinkOptions options;
        options.peer = entry.sessionPeer;
        run(router->addLink("lan:a", link.writers(), options));
        noticeRevision = 3;
        // The copy is the same in each case, with 0 hops and all three features announced. What
        // differs is whom the link's session proves, so a hop count of 0 is not enough to make a
        // route direct.
        learn("lan:a", 0, now(), false,
              ValueMap{{"supportsNoticeBoard", true}, {"supportsAreaVoice", true}, {"supportsAreaVoiceFast", true}});
        EXPECT_EQ(router->directLinkIds(peer->id()).contains("lan:a"), entry.direct);
        EXPECT_EQ(router->links().noticeLinks().contains("lan:a"), entry.direct);
        EXPECT_EQ(router->links().freshFastLink("lan:a"), entry.direct);
        // Every copy still counts as a route of the mesh over the link.
        EXPECT_TRUE(router->hasRoute(peer->id()));
        // The next case attaches a link under the same id with another session, so this one is
        // detached first.
        router->removeLink("lan:a");
    }
}

TEST_F(MeshRoutesTest, ADirectPresenceRecordsWhatTheNeighbourAnnounced) {
    run(router->addLink("lan:a", link.writers(), meshTestLinkOf(peer->id())));
    noticeRevision = 3;
    int changes = 0;
    QObject::connect(router.get(), &MeshRouter::changes, [&] { ++changes; });
    learn("lan:a", 0, now(), false,
          ValueMap{{"supportsNoticeBoard", true}, {"supportsAreaVoice", true}, {"supportsAreaVoiceFast", true}});
    // Three features were announced at once, yet the signal fires once for the whole presence.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(router->links().noticeLinks().at("lan:a"), (MeshNoticeLink{peer->id(), 3}));
    EXPECT_TRUE(router->links().areaVoicePeers().at("lan:a").contains(peer->id()));
    EXPECT_TRUE(router->links().freshFastLink("lan:a"));
    // Announced for the epoch captured at arrival, which has passed since.
    noticeRevision = 4;
    const ValueMap later{{"kind", "presence"}, {"supportsNoticeBoard", true}};
    const ValueMap outer{{"hops", 0}};
    // This goes past the helper because the helper passes the current revision, 4, while this
    // frame must carry 3. Its expiry of 91s with a 90s lifetime puts the origin one second ahead,
    // newer than the first copy.
    router->routes().learnPresence({peer->id(), "lan:a", 0, now() + 91s, 90000ms, later, outer,
                                    MeshFrameKey{peer->id(), "p2"}, std::int64_t{3}, false});
    EXPECT_EQ(changes, 1);
    // The notice entry goes although the body still announces the board, because the revision
    // captured with the frame is no longer the current one. The voice and fast entries go because
    // this body leaves them out.
    EXPECT_FALSE(router->links().noticeLinks().contains("lan:a"));
    EXPECT_FALSE(router->links().areaVoicePeers().at("lan:a").contains(peer->id()));
    EXPECT_FALSE(router->links().freshFastLink("lan:a"));
}

TEST_F(MeshRoutesTest, AFullRouteTableLearnsNoNewPeer) {
    run(router->addLink("lan:a", link.writers()));
    const ValueMap body{{"kind", "presence"}};
    const ValueMap outer{{"hops", 0}};
    for (int i = 0; i < 256; ++i) {
        const auto other = "peer" + std::to_string(i);
        router->routes().learnPresence(
            {other, "lan:a", 0, now() + 90s, 90000ms, body, outer, MeshFrameKey{other, "p"}, {}, false});
    }
    learn("lan:a", 0, now());
    // The table holds at most 256 peers. The 257th is turned away and no earlier peer is evicted
    // to make room.
    EXPECT_EQ(router->routes().routedPeerCount(), 256u);
    EXPECT_FALSE(router->hasRoute(peer->id()));
}

TEST_F(MeshRoutesTest, ALearnedRouteTakesTheFirstFreshAttachedRouteAndStaysStale) {
    know();
    run(router->addLink("lan:gone", link.writers()));
    run(router->addLink("lan:old", link.writers()));
    run(router->addLink("lan:good", link.writers()));
    learn("lan:gone", 0, now());
    // This origin is already 90s old when learned, so the route is stale from the start. With
    // lan:gone detached below, lan:good is the one left to capture.
    learn("lan:old", 0, now() - 90s);
    learn("lan:good", 1, now() - 10s);
    router->removeLink("lan:gone");
    const auto check = router->captureLearnedRoute(peer->id());
    ASSERT_TRUE(check);
    EXPECT_TRUE((*check)());
    advance(70s);
    // The captured route is 80s old here. This newer copy refreshes the table's record, but not
    // the check taken before it.
    learn("lan:good", 0, now());
    EXPECT_TRUE((*check)());
    advance(10s);
    // The captured origin has reached 90s while the refreshed route is 10s old. The check
    // therefore fails although the peer still has a route, and a caller must capture again.
    EXPECT_FALSE((*check)());
    EXPECT_TRUE(router->hasRoute(peer->id()));
    EXPECT_FALSE((*check)());
    EXPECT_FALSE(router->captureLearnedRoute("nobody"));
}

TEST_F(MeshRoutesTest, ALearnedRouteEndsWithItsAttachment) {
    run(router->addLink("lan:a", link.writers()));
    learn("lan:a", 0, now());
    const auto check = router->captureLearnedRoute(peer->id());
    ASSERT_TRUE(check);
    // Attaching the same id again makes a new attachment, and a check belongs to the one it was
    // captured on.
    run(router->addLink("lan:a", link.writers()));
    EXPECT_FALSE((*check)());
    run(router->dispose());
    EXPECT_FALSE(router->captureLearnedRoute(peer->id()));
    // The check is copied out so it can be called after the router is destroyed. It must answer
    // false then and not reach into the router.
    const auto outlived = *check;
    router.reset();
    EXPECT_FALSE(outlived());
}

// Received lifetimes.
class MeshReceivedLifetimeTest : public MeshRoutesTest {
protected:
    // A peer delivered by the router, addressed to `recipient`.
    MeshPeer delivered(const std::string& recipient, ProtocolTime expires, MeshCurrency current = {}) {
        // The proof ties the delivery to one router context, one recipient and one sender. The
        // sampledAt value is the baseline against which a clock running backwards is noticed.
        auto proof = std::make_shared<MeshReceivedRecipient>();
        proof->router = router->context();
        proof->recipient = recipient;
        proof->sender = peer->id();
        proof->expires = expires;
        proof->current = std::move(current);
        proof->sampledAt = now();
        MeshPeer made;
        made.profile.identity = peer->publicKeys();
        made.observedAt = now();
        made.receivedRecipient = proof;
        return made;
    }
};

TEST_F(MeshReceivedLifetimeTest, OnlyAProofOfThisRouterForThisSenderCounts) {
    const auto mine = delivered(self->id(), now() + 1min);
    EXPECT_TRUE(router->ownsReceivedRecipient(mine));
    EXPECT_TRUE(router->receivedLifetime(mine));

    // The copy shares the proof, whose sender is still the first peer, so the changed keys no
    // longer match it.
    auto foreignKeys = mine;
    foreignKeys.profile.identity = meshTestIdentity(0x70)->publicKeys();
    EXPECT_FALSE(router->ownsReceivedRecipient(foreignKeys));
    EXPECT_FALSE(router->receivedLifetime(foreignKeys));

    auto other = delivered(self->id(), now() + 1min);
    MeshRouterCallbacks callbacks;
    callbacks.now = [this] { return now(); };
    // This context has the same identity, clock and timers. Ownership still fails, so it depends
    // on the context object itself and not on equal contents.
    auto elsewhere = std::make_shared<MeshRouterContext>(self, callbacks, timers);
    other.receivedRecipient->router = elsewhere;
    EXPECT_FALSE(router->ownsReceivedRecipient(other));
}

TEST_F(MeshReceivedLifetimeTest, AnOlderAliasStillOwnsButIsNeverCurrentAndARetiredOneIsRevoked) {
    const auto alias = meshTestIdentity(0x72);
    aliases.push_back(alias);
    const auto toAlias = delivered(alias->id(), now() + 1min);
    EXPECT_TRUE(router->ownsReceivedRecipient(toAlias));
    EXPECT_FALSE(router->receivedForCurrentIdentity(toAlias));
    EXPECT_FALSE(router->receivedForCurrentIdentity(toAlias));
    EXPECT_TRUE(router->receivedForCurrentIdentity(delivered(self->id(), now() + 1min)));

    aliases.clear();
    // This call notices that the alias is gone and marks the proof revoked. Putting the alias back
    // afterwards does not restore it.
    EXPECT_FALSE(router->ownsReceivedRecipient(toAlias));
    aliases.push_back(alias);
    EXPECT_FALSE(router->ownsReceivedRecipient(toAlias));
    EXPECT_TRUE(toAlias.receivedRecipient->revoked);
}

TEST_F(MeshReceivedLifetimeTest, SamplingEndsAtTheExpiryAndWhenTheClockGoesBack) {
    const auto peerFor = delivered(self->id(), now() + 10s);
    const auto tracker = router->receivedLifetime(peerFor);
    ASSERT_TRUE(tracker);
    advance(9s);
    const auto sample = tracker->sample();
    ASSERT_TRUE(sample);
    // A sample pairs a time with the lifetime left, and the two add up to the expiry: 9s in, 1s
    // remains.
    EXPECT_EQ(sample->first + sample->second, now() + 1s);
    advance(1s);
    EXPECT_FALSE(tracker->sample());
    // Five seconds back the clock reads before the expiry again, but a tracker that has ended
    // stays ended.
    clockShift -= std::chrono::seconds(5);
    EXPECT_FALSE(tracker->sample());

    const auto rewound = delivered(self->id(), now() + 1min);
    // A last sample later than now means the clock went back since delivery. No tracker is given
    // and the proof is marked lapsed for good measure of later calls.
    rewound.receivedRecipient->sampledAt = now() + 1s;
    EXPECT_FALSE(router->receivedLifetime(rewound));
    EXPECT_TRUE(rewound.receivedRecipient->lapsed);
}

TEST_F(MeshReceivedLifetimeTest, IngressStateOfATracker) {
    bool linkCurrent = true;
    auto data = delivered(self->id(), now() + 1min, [&] { return linkCurrent; });
    data.receivedRecipient->large = true;
    data.receivedRecipient->bluetoothLink = "ble:x";
    const auto tracker = router->receivedLifetime(data);
    ASSERT_TRUE(tracker);
    EXPECT_TRUE(tracker->hasCurrentIngress());
    EXPECT_TRUE(tracker->hasHighBandwidth());
    EXPECT_EQ(tracker->observedBluetoothLink(), "ble:x");
    linkCurrent = false;
    // The Bluetooth link is asked for before hasCurrentIngress because the two behave differently:
    // this answer follows the link and returns with it, while hasCurrentIngress stays false once
    // it has been seen false.
    EXPECT_EQ(tracker->observedBluetoothLink(), std::nullopt);
    EXPECT_FALSE(tracker->hasCurrentIngress());
    linkCurrent = true;
    EXPECT_FALSE(tracker->hasCurrentIngress());
    EXPECT_EQ(tracker->observedBluetoothLink(), "ble:x");

    // Without a currency check in the proof there is no current ingress, even though the lifetime
    // itself is valid.
    const auto transient = router->receivedLifetime(delivered(self->id(), now() + 1min));
    ASSERT_TRUE(transient);
    EXPECT_FALSE(transient->hasCurrentIngress());
    EXPECT_FALSE(transient->hasHighBandwidth());
    EXPECT_EQ(transient->observedBluetoothLink(), std::nullopt);
}

TEST_F(MeshReceivedLifetimeTest, DirectIngressBelongsToItsRouter) {
    bool current = true;
    MeshDirectIngress ingress{router->context(), peer->id(), "ble:x", MeshLinkMedium::bluetooth,
                              [&] { return current; }};
    EXPECT_TRUE(router->ownsDirectIngress(ingress));
    current = false;
    EXPECT_FALSE(router->ownsDirectIngress(ingress));
    // The link is current again below, so the missing router context alone makes the answer false.
    ingress.router = {};
    current = true;
    EXPECT_FALSE(router->ownsDirectIngress(ingress));
}

}  // namespace
}  // namespace ulvox::test

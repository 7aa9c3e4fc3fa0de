// Gathering edges: when an edge counts as current (a table over the
// transition rule, the background, fixed and ordinary edges and a replaced
// record), which edge a parcel came in over, what pruning drops, and that a
// send prepared against an edge is cancelled once a newer edge replaces it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_parcels_in_flight.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::GatheringEdge;
using transport::GatheringEdges;
using transport::GatheringFixedOwner;
using transport::GatheringParcelsInFlight;

// The edges over ports whose answers each case sets.
struct EdgeBed {
    // The ports capture this and read the fields below when they are asked, so a case changes an
    // answer by changing a field. The bed must stay at the address where it was built while its
    // edges are in use.
    EdgeBed() {
        GatheringEdges::Ports ports;
        ports.running = [this] { return running; };
        ports.foreground = [this] { return foreground; };
        ports.blocked = [this](const std::string& id) { return blocked.contains(id); };
        ports.suppressed = [this](const std::string& id) { return suppressed.contains(id); };
        ports.policyGeneration = [this] { return policyGeneration; };
        ports.authorization = [this](const std::string&) { return authorization; };
        ports.now = [this] { return now; };
        // Handed over as a pointer to void, the engine serves as an identity: a second make_shared
        // is another engine, whatever integer it holds.
        ports.engine = [this] { return std::shared_ptr<const void>(engine); };
        ports.discoveryId = [this] { return discoveryId; };
        ports.transitionEpoch = [this](const std::string&) { return rosterEpoch; };
        ports.routeEpoch = [this](const std::string&, GroupRouteScope scope) {
            return scope == GroupRouteScope::fixed ? fixedEpoch : gatheringEpoch;
        };
        ports.routeMember = [this](const std::string&, const PeerProfile&, GroupRouteScope) { return member; };
        ports.routerOwns = [this](const MeshDirectEgress&) { return pathOwned; };
        ports.lanLive = [](const transport::FixedGroupLanRoute&) { return false; };
        edges = std::make_unique<GatheringEdges>(std::move(ports));
    }

    // Builds an edge from the bed's present answers without storing it. Generation, authorization
    // and expiry are copied here, so a later ++policyGeneration makes the bed answer 8 while the
    // edge keeps 7.
    GatheringEdge edge(bool fixed = false) const {
        GatheringEdge made;
        // Actor and alias come from two different devices, so a lookup that mixed up the member's
        // own id with the one it was met under would show in these tests.
        made.actor = actor.privateProfile;
        made.alias = alias.publicProfile;
        made.group = "group";
        // Matches the 3 that gatheringEpoch and fixedEpoch both start with; a row that moves one
        // of them leaves the edge behind.
        made.epoch = 3;
        made.expires = now + GatheringEdge::kLifetime;
        made.policyGeneration = policyGeneration;
        made.authorization = authorization;
        if (fixed) {
            GatheringFixedOwner owner;
            owner.alias = discoveryId;
            owner.engine = engine;
            owner.path = MeshDirectEgress{};
            made.fixedOwner = owner;
        }
        return made;
    }
    // The edge as the map holds it, with its token.
    GatheringEdge stored(bool fixed = false) {
        // The edge is returned by value, so the caller's copy keeps its token when the map's entry
        // is replaced later. find has an entry to return because remember ran just before it.
        edges->remember(edge(fixed));
        return *edges->find("group", actor.privateProfile.id);
    }

    TestDevice actor{"actor"};
    TestDevice alias{"alias"};
    std::unique_ptr<GatheringEdges> edges;
    bool running = true;
    bool foreground = true;
    std::set<std::string> blocked;
    std::set<std::string> suppressed;
    std::int64_t policyGeneration = 7;
    std::int64_t authorization = 2;
    ProtocolTime now{std::chrono::hours(1000)};
    std::shared_ptr<int> engine = std::make_shared<int>(0);
    std::string discoveryId = "discovery";
    std::optional<std::int64_t> rosterEpoch;
    std::optional<std::int64_t> gatheringEpoch = 3;
    std::optional<std::int64_t> fixedEpoch = 3;
    bool member = true;
    bool pathOwned = true;
};

class GatheringEdgesTest : public ::testing::Test, public EdgeBed {};

// Each row gets a bed of its own, stores one edge, makes its change and then asks about the copy
// taken before that change. The bed's defaults describe a current edge, so a false answer comes
// from the row's change.
TEST_F(GatheringEdgesTest, CurrencyTable) {
    struct Row {
        const char* name;
        bool fixed;
        bool transition;
        std::function<void(EdgeBed&)> change;
        bool current;
    };
    const auto nothing = [](EdgeBed&) {};
    const std::vector<Row> rows{
        {"ordinary", false, false, nothing, true},
        {"fixed", true, false, nothing, true},
        {"ordinary in the background", false, false, [](auto& t) { t.foreground = false; }, true},
        {"fixed in the background", true, false, [](auto& t) { t.foreground = false; }, false},
        {"transport shutting down", false, false, [](auto& t) { t.running = false; }, false},
        {"actor blocked", false, false, [](auto& t) { t.blocked.insert(t.actor.privateProfile.id); }, false},
        {"alias blocked", false, false, [](auto& t) { t.blocked.insert(t.alias.publicProfile.id); }, false},
        {"actor suppressed", false, false, [](auto& t) { t.suppressed.insert(t.actor.privateProfile.id); }, false},
        {"contact policy changed", false, false, [](auto& t) { ++t.policyGeneration; }, false},
        {"authorization changed", false, false, [](auto& t) { ++t.authorization; }, false},
        {"expired after 87,390 s", false, false, [](auto& t) { t.now += GatheringEdge::kLifetime; }, false},
        {"a second before expiry", false, false, [](auto& t) { t.now += GatheringEdge::kLifetime - 1s; }, true},
        {"replaced by a newer edge", false, false, [](auto& t) { t.edges->remember(t.edge()); }, false},
        {"fixed replaced by a newer edge", true, false, [](auto& t) { t.edges->remember(t.edge(true)); }, false},
        {"route on another epoch", false, false, [](auto& t) { t.gatheringEpoch = 4; }, false},
        {"no longer a route member", false, false, [](auto& t) { t.member = false; }, false},
        {"transition: roster at the edge's epoch", false, true,
         [](auto& t) {
             // Epoch 4 on the gathering route would fail against the edge's 3, so the true answer
             // has to come from the roster, which at 3 has reached the edge's epoch.
             t.gatheringEpoch = 4;
             t.rosterEpoch = 3;
         },
         true},
        {"transition: roster past the edge's epoch, not a member", false, true,
         [](auto& t) {
             // Roster 5 is past 3, and during a transition that is enough: route membership is not
             // required.
             t.rosterEpoch = 5;
             t.member = false;
         },
         true},
        {"transition: roster before the edge's epoch", false, true, [](auto& t) { t.rosterEpoch = 2; }, false},
        {"transition without a permitted gathering group falls back", false, true,
         [](auto& t) { t.gatheringEpoch = 4; }, false},
        {"no transition: roster ignored", false, false,
         [](auto& t) {
             // Roster 5 would satisfy the transition rule, but this row does not ask for it, so
             // the route's 4 against the edge's 3 decides.
             t.gatheringEpoch = 4;
             t.rosterEpoch = 5;
         },
         false},
        {"fixed: another engine", true, false, [](auto& t) { t.engine = std::make_shared<int>(1); }, false},
        {"fixed: another discovery identity", true, false, [](auto& t) { t.discoveryId = "rotated"; }, false},
        {"fixed: path gone", true, false, [](auto& t) { t.pathOwned = false; }, false},
        {"fixed: fixed route on another epoch", true, false, [](auto& t) { t.fixedEpoch = 2; }, false},
        {"fixed: the transition rule does not apply", true, true,
         [](auto& t) {
             // Roster 9 would carry an ordinary edge through a transition; a fixed edge is still
             // held to its own route, where 2 is not 3.
             t.fixedEpoch = 2;
             t.rosterEpoch = 9;
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EdgeBed t;
        const GatheringEdge held = t.stored(row.fixed);
        row.change(t);
        EXPECT_EQ(t.edges->current(held, row.transition), row.current);
    }
}

TEST_F(GatheringEdgesTest, AParcelComesInOverTheEdgeOfItsAlias) {
    stored();
    const auto found = edges->incoming("group", alias.publicProfile);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->actor.id, actor.privateProfile.id);
    // The member's own profile is not the one it was met under.
    EXPECT_FALSE(edges->incoming("group", actor.privateProfile).has_value());
    EXPECT_FALSE(edges->incoming("other", alias.publicProfile).has_value());
}

TEST_F(GatheringEdgesTest, PruningDropsExpiredAndStaleFixedEdges) {
    GatheringEdge fixedEdge = edge(true);
    // An edge is found by group and actor id, so a second member is needed here: with the same
    // actor, stored() would replace this edge and the count below would be 1 instead of 2.
    fixedEdge.actor = TestDevice("fixed member").privateProfile;
    edges->remember(fixedEdge);
    stored();
    EXPECT_TRUE(edges->prune().empty());
    EXPECT_EQ(edges->groupPeers().size(), 2U);

    pathOwned = false;
    const auto dropped = edges->prune();
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_TRUE(dropped.front().fixed());
    EXPECT_EQ(edges->size(), 1U);

    // The clock now stands exactly at the ordinary edge's expiry time, and that already counts as
    // expired.
    now += GatheringEdge::kLifetime;
    EXPECT_EQ(edges->prune().size(), 1U);
    EXPECT_EQ(edges->size(), 0U);
}

TEST_F(GatheringEdgesTest, LeavingTheForegroundRemovesOnlyFixedEdges) {
    GatheringEdge fixedEdge = edge(true);
    fixedEdge.actor = TestDevice("fixed member").privateProfile;
    edges->remember(fixedEdge);
    stored();
    // The bed's foreground stays true and the path is still owned, so the fixed edge goes because
    // of this call and not because it had become stale.
    const auto dropped = edges->removeFixed();
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_TRUE(dropped.front().fixed());
    ASSERT_EQ(edges->groupPeers().size(), 1U);
    EXPECT_FALSE(edges->groupPeers().front().fixed);
}

TEST_F(GatheringEdgesTest, ASendOnAReplacedEdgeIsCancelled) {
    GatheringParcelsInFlight inFlight;
    const GatheringEdge held = stored();
    auto send = inFlight.add([this, held] { return edges->current(held); });
    auto other = inFlight.add([] { return true; });
    inFlight.retireObsolete();
    EXPECT_FALSE(send->cancelled().isFinished());

    // The new edge has the same contents as the held one, so the token it gets from remember is
    // what tells them apart.
    edges->remember(edge());
    inFlight.retireObsolete();
    EXPECT_TRUE(send->cancelled().isFinished());
    EXPECT_FALSE(other->cancelled().isFinished());
    // Fired once: a later retirement leaves the signal as it is.
    inFlight.retireObsolete();
    // A cancelled send keeps its place until its holder releases the handle, so the size is still
    // 2 here and falls to 1 after the reset.
    EXPECT_EQ(inFlight.size(), 2U);
    send.reset();
    EXPECT_EQ(inFlight.size(), 1U);
}

TEST_F(GatheringEdgesTest, ARegistrationMayOutliveItsRegistry) {
    auto inFlight = std::make_unique<GatheringParcelsInFlight>();
    auto send = inFlight->add([] { return false; });
    inFlight->cancelAll();
    EXPECT_TRUE(send->cancelled().isFinished());
    // The registry goes first and the handle after it: releasing a registration must not reach
    // into a registry that is already gone.
    inFlight.reset();
    send.reset();
}

}  // namespace
}  // namespace ulvox::test

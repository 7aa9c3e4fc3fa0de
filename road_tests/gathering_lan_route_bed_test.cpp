// Fixed-group routes over the bed's loopback LAN (each device hosting on its
// own 127.0.0.N, found through the bed's DNS-SD): two members of a private
// group, out of radio range, find each other's route tags in the LAN
// announcement, connect (both at once, as each sees the other), and keep
// the one route whose session transcript sorts first; the group's posts then
// travel over it, and nothing that arrives over the mesh (a parcel, a
// delegation) is taken as coming over its edge. A changed advertisement, or
// one packet more than the route receives at once, closes the route; in the
// background the fixed edge goes. A Bluetooth edge recorded for the member
// closes its LAN route, and while one is current no LAN route is opened or
// admitted. A LAN that no longer carries the route is tried again only after
// a back-off. A fixed edge over Bluetooth carries the group's parcels but
// refuses an announcement.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/group_routes.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/lan/lan_fixed_group_peer.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_route.h"
#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_transport.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_lan_relay.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

QCoro::Task<std::string> postText(PrivateGroupEngine& engine, std::string groupId, std::string text) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = std::move(text);
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

class GatheringLanRouteBedTest : public test::AsyncTest {
protected:
    void SetUp() override { bed.addDevices({"A", "B"}); }
    void TearDown() override {
        bed.shutdownAll();
        AsyncTest::TearDown();
    }

    transport::TransportService& on(const std::string& name) { return bed.device(name).transport(); }
    transport::TransportGatherings& gatherings(const std::string& name) { return on(name).gatherings(); }
    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    std::string other(const std::string& name) { return name == "A" ? "B" : "A"; }

    void startBoth() {
        for (const char* name : {"A", "B"}) {
            bed.start(bed.device(name));
            on(name).setUiForeground(true);
        }
    }

    GroupRecord groupOn(const std::string& name) {
        for (const auto& group : on(name).groupEngine().groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }

    // A makes a private group with B once each reaches the other; B
    // accepts; both then hold each other joined.
    void formGroup() {
        const auto reachable = [this](const std::string& from, const std::string& to) {
            return on(from).isSecureReady(id(to)) || on(from).canQueueSealed(id(to));
        };
        ASSERT_TRUE(bed.advanceUntil([&] { return reachable("A", "B") && reachable("B", "A"); }, 120s));
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : on("A").groupEngine().inputs().groupContacts()) {
            if (contact.id == id("B")) members.push_back(contact);
        }
        ASSERT_EQ(members.size(), 1U);
        groupId = bed.run(on("A").groupEngine().create("Friends", members))->id();
        ASSERT_TRUE(bed.advanceUntil([&] { return groupOn("B") != nullptr; }, 120s));
        bed.run(on("B").groupEngine().decide(groupId, true));
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                const GroupRecord a = groupOn("A");
                const GroupRecord b = groupOn("B");
                return a && b && a->joined.size() == 2 && b->joined.size() == 2;
            },
            120s));
    }

    // The current edge on `name` to the other member, when it runs over a
    // LAN route.
    const transport::GatheringEdge* lanEdge(const std::string& name) {
        transport::GatheringEdges& edges = gatherings(name).edges();
        const transport::GatheringEdge* edge = edges.find(groupId, id(other(name)));
        return edge != nullptr && edge->hasLanRoute() && edges.current(*edge) ? edge : nullptr;
    }

    bool routedBothWays() {
        const transport::GatheringEdge* a = lanEdge("A");
        const transport::GatheringEdge* b = lanEdge("B");
        return a != nullptr && b != nullptr &&
               a->fixedOwner->lan->transcript() == b->fixedOwner->lan->transcript();
    }

    // Formed, and the one LAN route both sides keep is up.
    void routeOverLan() {
        formGroup();
        ASSERT_FALSE(groupId.empty());
        ASSERT_TRUE(bed.pumpUntil([&] { return routedBothWays(); }, 120s)) << "no LAN route came up";
        // Whatever lost the race has closed by now.
        ASSERT_TRUE(bed.pumpUntil(
            [&] { return gatherings("A").lanRoutes().routeCount() == 1 && gatherings("B").lanRoutes().routeCount() == 1; },
            30s));
    }

    std::size_t postsOn(const std::string& name, const std::string& text) {
        const GroupRecord group = groupOn(name);
        std::size_t found = 0;
        for (const auto& entry : group ? group->messages : std::vector<GroupEntryMap>{}) {
            if (entry->get("text") == Value(text)) ++found;
        }
        return found;
    }

    TransportTestbed bed;
    std::string groupId;
};

TEST_F(GatheringLanRouteBedTest, MembersOnOneLanKeepTheRouteThatSortsFirstAndTheirPostsTakeIt) {
    bed.setInRange("A", "B", false);
    startBoth();
    routeOverLan();
    if (HasFatalFailure()) return;
    const transport::GatheringEdge* edge = lanEdge("A");
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->alias.id, on("B").publicProfile().id) << "the member is met under its LAN alias";
    EXPECT_EQ(edge->expires - on("A").now(), transport::GatheringEdge::kLifetime);
    for (const std::string name : {"A", "B"}) {
        for (const auto& route : gatherings(name).lanRoutes().routes()) {
            EXPECT_EQ(route->transcript(), lanEdge(name)->fixedOwner->lan->transcript())
                << name << " keeps only the route whose transcript sorts first";
        }
    }

    // Over the mesh, nothing rides the LAN route's edge: neither a parcel
    // nor a delegation from the member's alias finds it.
    MeshPeer sender;
    sender.profile = edge->alias;
    EXPECT_THROW(bed.run(gatherings("A").receiveParcel(
                     sender, Value(Value::List{Value(1), Value(groupId), Value(Bytes{1})}), false)),
                 GroupAdmissionCancelled);
    const Value request = transport::GatheringDelegationMessage::make(
                              groupId, transport::GatheringDelegationMessage::Step::request, std::string(64, 'a'),
                              Value(Bytes{1}))
                              .toValue();
    EXPECT_THROW(bed.run(gatherings("A").receiveDelegation(sender, request)), GroupAdmissionCancelled);

    const std::shared_ptr<transport::FixedGroupLanRoute> atB = lanEdge("B")->fixedOwner->lan;
    const std::size_t before = atB->parcelsStored();
    bed.run(postText(on("A").groupEngine(), groupId, "over the LAN route"));
    ASSERT_TRUE(bed.pumpUntil([&] { return postsOn("B", "over the LAN route") == 1; }, 60s));
    EXPECT_GT(atB->parcelsStored(), before) << "the post came over the route";

    // In the background the fixed edge and its route go.
    on("A").setUiForeground(false);
    EXPECT_EQ(lanEdge("A"), nullptr);
    ASSERT_TRUE(bed.pumpUntil([&] { return gatherings("A").lanRoutes().routeCount() == 0; }, 30s));
    EXPECT_TRUE(bed.pumpUntil([&] { return lanEdge("B") == nullptr; }, 30s)) << "the other side sees it close";
}

// The LAN between the members goes while both still see each other's
// announcement: each refresh of the discovery (many a minute on a busy
// network) would connect again at once and fail. A member is asked again
// only once its back-off has passed.
TEST_F(GatheringLanRouteBedTest, ACutLanIsTriedAgainOnlyAfterTheBackOff) {
    bed.setInRange("A", "B", false);
    startBoth();
    routeOverLan();
    if (HasFatalFailure()) return;
    bed.setLanCut("A", "B", true);
    ASSERT_TRUE(bed.pumpUntil([&] { return gatherings("A").lanRoutes().routeCount() == 0; }, 30s));
    const auto refused = [this] {
        std::size_t count = 0;
        for (const TestbedLanRelay* relay : bed.lanRelays("A", "B")) count += relay->refusedConnections();
        return count;
    };
    transport::TransportLanDiscovery& lan = on("A").lanDiscovery();
    const auto refreshTwenty = [&] {
        const std::size_t before = refused();
        for (int i = 0; i < 20; ++i) {
            lan.refreshLanPeers();
            // Virtual time stands still: the attempt fails on the cut LAN.
            EXPECT_TRUE(bed.runUntil([&] { return gatherings("A").lanRoutes().peerCount() == 0; }));
        }
        return refused() - before;
    };
    bed.advance(transport::FixedGroupLanTransport::kAttemptBackOff);
    // One route attempt, and at most one automatic contact connection.
    EXPECT_LE(refreshTwenty(), 2U);
    // The maintenance's own refreshes try again once the back-off passed.
    const std::size_t before = refused();
    bed.advance(2 * transport::FixedGroupLanTransport::kAttemptBackOff + 1s);
    EXPECT_GE(refused() - before, 1U) << "the back-off passed, and nothing tried the member again";
}

TEST_F(GatheringLanRouteBedTest, AServiceThatMovesToAnotherPortClosesTheRoute) {
    bed.setInRange("A", "B", false);
    startBoth();
    routeOverLan();
    if (HasFatalFailure()) return;
    auto route = lanEdge("A")->fixedOwner->lan;
    transport::TransportLanDiscovery& lan = on("A").lanDiscovery();
    const std::vector<transport::LanServiceRecord> services = lan.services();
    for (transport::LanServiceRecord service : services) {
        const std::string* alias = service.attribute("id");
        if (alias == nullptr || *alias != on("B").publicProfile().id) continue;
        ++service.port;
        lan.addService(service);
    }
    lan.refreshLanPeers();
    EXPECT_TRUE(route->closing()) << "the next refresh retires the route";
    EXPECT_EQ(lanEdge("A"), nullptr);
    EXPECT_TRUE(bed.pumpUntil([&] { return route->peer()->isClosed(); }, 30s));
    EXPECT_TRUE(bed.pumpUntil([&] { return lanEdge("B") == nullptr; }, 30s)) << "the other side sees it close";
    // Closed, the route goes with its session: its own record of the edge
    // does not keep it.
    const std::weak_ptr<transport::FixedGroupLanRoute> closed = route;
    route.reset();
    EXPECT_TRUE(bed.pumpUntil([&] { return closed.expired(); }, 30s)) << "the closed route is still held";
}

// Between a change of the member's advertisement and the next refresh of
// the LAN, the route's session is still open but the route no longer stands
// for the member: a packet that comes over it then (the receipt of a send
// still waiting, say) retires the route at once, so that what waits on its
// channel fails now and goes by the next route.
TEST_F(GatheringLanRouteBedTest, APacketOnARouteThatNoLongerStandsForTheMemberRetiresIt) {
    bed.setInRange("A", "B", false);
    startBoth();
    routeOverLan();
    if (HasFatalFailure()) return;
    const auto route = lanEdge("A")->fixedOwner->lan;
    transport::TransportLanDiscovery& lan = on("A").lanDiscovery();
    const std::vector<transport::LanServiceRecord> services = lan.services();
    for (transport::LanServiceRecord service : services) {
        const std::string* alias = service.attribute("id");
        if (alias == nullptr || *alias != on("B").publicProfile().id) continue;
        ++service.port;
        lan.addService(service);
    }
    ASSERT_FALSE(route->current()) << "the moved advertisement no longer holds the route";
    ASSERT_FALSE(route->closing()) << "nothing retired it yet";
    SecureSession& session = route->peer()->session();
    ReceivedSessionPacket packet;
    packet.session = &session;
    packet.bytes = CommittedChannel::encodeReceipt(std::string(24, 't'));
    Q_EMIT session.gatheringPacketReceived(packet);
    EXPECT_TRUE(bed.runUntil([&] { return route->closing(); })) << "the packet left the route standing";
    EXPECT_TRUE(bed.pumpUntil([&] { return route->peer()->isClosed(); }, 30s));
}

TEST_F(GatheringLanRouteBedTest, OnePacketMoreThanTheRouteReceivesAtOnceClosesIt) {
    bed.setInRange("A", "B", false);
    startBoth();
    routeOverLan();
    if (HasFatalFailure()) return;
    // A's post, as A signed it; B holds it once it came over the route.
    auto posting = SharedResult<std::string>::fromTask(postText(on("A").groupEngine(), groupId, "once"));
    Bytes parcel;
    ASSERT_TRUE(bed.runUntil([&] {
        for (const auto& [key, entry] : on("A").groupEngine().state().tables.queue) {
            parcel = groupPacketBytes(entry->get("packet").asMap());
        }
        return !parcel.empty();
    }));
    ASSERT_TRUE(bed.pumpUntil([&] { return posting.isFinished() && postsOn("B", "once") == 1; }, 60s));
    const auto route = lanEdge("B")->fixedOwner->lan;
    SecureSession& session = route->peer()->session();
    // The same parcel again and again, in committed messages of the route's
    // form, each still being received when the next arrives: the first
    // packet past 24 receptions in progress retires the route.
    std::size_t inProgress = 0;
    for (std::size_t i = 0; i <= 2 * transport::FixedGroupLanRoute::kMaxReceptions && !route->closing(); ++i) {
        ReceivedSessionPacket packet;
        packet.session = &session;
        std::string token = std::to_string(i);
        token.insert(0, 24 - token.size(), 't');
        packet.bytes = CommittedChannel::encodeCommitted(token, parcel);
        inProgress = route->receptions();
        Q_EMIT session.gatheringPacketReceived(packet);
    }
    EXPECT_EQ(inProgress, transport::FixedGroupLanRoute::kMaxReceptions);
    EXPECT_TRUE(route->closing()) << "the 25th reception at once retires the route";
    EXPECT_EQ(lanEdge("B"), nullptr);
    EXPECT_TRUE(bed.pumpUntil([&] { return route->peer()->isClosed() && route->receptions() == 0; }, 30s));
}

TEST_F(GatheringLanRouteBedTest, AMeshEdgeRecordedForTheMemberClosesItsLanRoute) {
    bed.setInRange("A", "B", false);
    startBoth();
    routeOverLan();
    if (HasFatalFailure()) return;
    const auto route = lanEdge("A")->fixedOwner->lan;
    bed.setInRange("A", "B", true);
    // A resume over the radio, as the route refresh would start one without
    // a current edge: the mesh edge it records takes the LAN route's place.
    const std::string alias = on("B").publicProfile().id;
    ASSERT_TRUE(bed.pumpUntil([&] { return gatherings("A").gatheringPath(alias, std::nullopt, true).has_value(); }, 60s))
        << "no Bluetooth path to B";
    const MeshPeer* peer = on("A").mesh().routes().peers().find(alias);
    ASSERT_NE(peer, nullptr);
    const auto epoch = on("A").groupEngine().routes().groupRouteEpoch(groupId, GroupRouteScope::fixed);
    ASSERT_TRUE(epoch.has_value());
    transport::GatheringExchanges::Opening opening;
    opening.peer = *peer;
    opening.path = *gatherings("A").gatheringPath(alias, std::nullopt, true);
    opening.sessionId = MeshPairing::newSessionId();
    opening.selector = epoch->selector(on("A").publicProfile().id, alias, opening.sessionId);
    opening.membership = *epoch;
    opening.resumeInitiator = true;
    (void)gatherings("A").exchanges().open(std::move(opening));
    const auto meshEdge = [this](const std::string& name) {
        transport::GatheringEdges& edges = gatherings(name).edges();
        const transport::GatheringEdge* edge = edges.find(groupId, id(other(name)));
        return edge != nullptr && edge->fixedOwner && edge->fixedOwner->path && edges.current(*edge);
    };
    ASSERT_TRUE(bed.pumpUntil([&] { return meshEdge("A") && meshEdge("B"); }, 120s)) << "no Bluetooth edge";
    EXPECT_TRUE(bed.pumpUntil([&] { return route->peer()->isClosed(); }, 30s)) << "the LAN route closes";
    EXPECT_TRUE(bed.pumpUntil(
        [&] { return gatherings("A").lanRoutes().routeCount() == 0 && gatherings("B").lanRoutes().routeCount() == 0; },
        30s));
}

TEST_F(GatheringLanRouteBedTest, ACurrentBluetoothEdgeKeepsTheLanRouteClosed) {
    // First only the radio: the members' fixed route resumes over Bluetooth.
    bed.setLanCut("A", "B", true);
    startBoth();
    formGroup();
    ASSERT_FALSE(groupId.empty());
    const auto meshEdge = [this](const std::string& name) {
        transport::GatheringEdges& edges = gatherings(name).edges();
        const transport::GatheringEdge* edge = edges.find(groupId, id(other(name)));
        return edge != nullptr && edge->fixedOwner && edge->fixedOwner->path && edges.current(*edge);
    };
    ASSERT_TRUE(bed.pumpUntil([&] { return meshEdge("A") && meshEdge("B"); }, 120s)) << "no Bluetooth edge";
    // Then the LAN as well: neither connects over it nor admits the other.
    bed.setLanCut("A", "B", false);
    bed.pumpUntil([] { return false; }, 20s);
    for (const std::string name : {"A", "B"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(gatherings(name).lanRoutes().connecting(groupId, on(other(name)).publicProfile().id), nullptr);
        EXPECT_EQ(gatherings(name).lanRoutes().routeCount(), 0U);
        EXPECT_TRUE(gatherings(name).lanRoutes().meshEdgeCurrent(groupId, on(other(name)).publicProfile().id));
    }
    // An admission the other side would send is refused.
    const std::string from = on("B").publicProfile().id;
    const std::string to = on("A").publicProfile().id;
    const std::string nonce(44, 'n');
    const auto epoch = on("A").groupEngine().routes().groupRouteEpoch(groupId, GroupRouteScope::fixed);
    ASSERT_TRUE(epoch.has_value());
    EXPECT_EQ(gatherings("A").lanRoutes().admit(from, to, epoch->selector(from, to, nonce), nonce, {}), nullptr);
}

TEST_F(GatheringLanRouteBedTest, AFixedEdgeOverBluetoothCarriesParcelsButRefusesAnAnnouncement) {
    bed.setLanCut("A", "B", true);
    startBoth();
    formGroup();
    ASSERT_FALSE(groupId.empty());
    const auto meshEdge = [this](const std::string& name) -> const transport::GatheringEdge* {
        transport::GatheringEdges& edges = gatherings(name).edges();
        const transport::GatheringEdge* edge = edges.find(groupId, id(other(name)));
        return edge != nullptr && edge->fixedOwner && edge->fixedOwner->path && edges.current(*edge) ? edge : nullptr;
    };
    ASSERT_TRUE(bed.pumpUntil([&] { return meshEdge("A") && meshEdge("B"); }, 120s)) << "no Bluetooth edge";

    // A's post, as A signed it, sent by A over the fixed edge; B keeps the
    // peer and payload the mesh handed over with it.
    auto posting = SharedResult<std::string>::fromTask(postText(on("A").groupEngine(), groupId, "fixed"));
    Bytes parcel;
    ASSERT_TRUE(bed.runUntil([&] {
        for (const auto& [key, entry] : on("A").groupEngine().state().tables.queue) {
            parcel = groupPacketBytes(entry->get("packet").asMap());
        }
        return !parcel.empty();
    }));
    ASSERT_TRUE(bed.pumpUntil([&] { return posting.isFinished() && postsOn("B", "fixed") == 1; }, 60s));
    std::optional<MeshPeer> arrived;
    std::optional<Value> payload;
    transport::PublicApplicationReceivers& maps = on("B").applicationDispatch().publicMaps;
    const auto watching = maps.add(
        "gatheringGroupParcel",
        [&arrived, &payload, inner = maps.find("gatheringGroupParcel")](MeshPeer peer,
                                                                         Value received) -> QCoro::Task<void> {
            arrived = peer;
            payload = received;
            return inner(std::move(peer), std::move(received));
        });
    const transport::GatheringEdge* atA = meshEdge("A");
    ASSERT_NE(atA, nullptr);
    const std::int64_t expires =
        std::chrono::duration_cast<std::chrono::milliseconds>((on("A").now() + 60s).time_since_epoch()).count();
    auto sending = SharedResult<void>::fromTask(gatherings("A").sendGatheringParcel(
        groupId, atA->actor, parcel, expires, TransmissionPriority::message, false, {}, false));
    ASSERT_TRUE(bed.pumpUntil([&] { return sending.isFinished(); }, 60s));
    EXPECT_NO_THROW(sending.value()) << "the fixed edge carries the group's parcel";
    ASSERT_TRUE(arrived.has_value() && payload.has_value());

    // The very arrival taken again: as a parcel it passes, as an
    // announcement the fixed edge refuses it.
    EXPECT_NO_THROW(bed.run(gatherings("B").receiveParcel(*arrived, *payload, false)));
    EXPECT_THROW(bed.run(gatherings("B").receiveParcel(*arrived, *payload, true)), GroupAdmissionCancelled);
}

}  // namespace
}  // namespace ulvox

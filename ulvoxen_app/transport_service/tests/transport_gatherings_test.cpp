// The transport's gathering companion on a real service: received parcels
// and delegation messages refused before any edge exists, the engine's
// sends refused without a current edge, what closing gatherings and the
// disposal leave of the edges, and the revision a retirement bumps on a
// queued call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/testing/gathering_bed_links.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using transport::GatheringDelegationMessage;
using transport::GatheringEdge;
using transport::TransportGatherings;

// The stranger is a complete profile that these tests never introduce to the service, so a refusal
// comes from what the service lacks about it, not from a malformed peer.
class TransportGatheringsTest : public TransportServiceFixture {
public:
    void SetUp() override {
        build();
        initialize();
        login->username = QStringLiteral("Alice");
    }

    TransportGatherings& gatherings() { return service->gatherings(); }

    MeshPeer meshPeer() const {
        MeshPeer peer;
        peer.profile = stranger.profile();
        return peer;
    }

    // Edges are looked up by group and actor id, so the member name replaces the actor's id while
    // the alias keeps the stranger's own id and keys. Two calls with different members thus give
    // two separate edges in the same group.
    GatheringEdge edge(const std::string& member, bool fixed) const {
        GatheringEdge made;
        made.actor = stranger.profile();
        made.actor.id = member;
        made.alias = stranger.profile();
        made.group = "group";
        // A million hours is about 114 years past the clock's zero, which keeps expiry from being
        // the reason an edge is not used.
        made.expires = ProtocolTime(std::chrono::hours(1'000'000));
        // Only the presence of the fixed owner tells the two sorts of edge apart here; closing
        // gatherings drops the edges that have one.
        if (fixed) made.fixedOwner = transport::GatheringFixedOwner{};
        return made;
    }

    ServicePeer stranger;
};

TEST_F(TransportGatheringsTest, ReceivedPayloadsAreRefusedBeforeAnyEdge) {
    // This parcel has the accepted shape, so it gets past parsing and is refused only because the
    // sender has no edge. The malformed list below fails earlier and with a different error type,
    // and callers can tell the two apart.
    const Value parcel(Value::List{Value(1), Value("group"), Value(Bytes{1, 2})});
    expectError<FormatError>(
        [&] { run(gatherings().receiveParcel(meshPeer(), Value(Value::List{Value(2), Value("group")}), false)); },
        "Invalid gathering parcel");
    EXPECT_THROW(run(gatherings().receiveParcel(meshPeer(), parcel, false)), GroupAdmissionCancelled);
    // The last argument makes no difference without an edge: both values end in the same
    // cancellation.
    EXPECT_THROW(run(gatherings().receiveParcel(meshPeer(), parcel, true)), GroupAdmissionCancelled);

    // A request built by the message type itself parses, so its refusal further down is about the
    // missing edge. The hand-written list before that carries 64 uppercase letters where this one
    // has 64 lowercase ones, and is refused as a format error.
    const Value request = GatheringDelegationMessage::make("group", GatheringDelegationMessage::Step::request,
                                                           std::string(64, 'a'), Value(Bytes{1}))
                              .toValue();
    expectError<FormatError>(
        [&] {
            run(gatherings().receiveDelegation(
                meshPeer(), Value(Value::List{Value(1), Value("group"), Value("request"),
                                              Value(std::string(64, 'A')), Value(Bytes{1})})));
        },
        "Invalid gathering approval");
    EXPECT_THROW(run(gatherings().receiveDelegation(meshPeer(), request)), GroupAdmissionCancelled);
}

TEST_F(TransportGatheringsTest, TheEngineSendsOnlyOverACurrentEdge) {
    // The same send runs before and after the edge is remembered, so the edge table is the only
    // thing that changes between the two refusals.
    const auto send = [this] {
        run(gatherings().sendGatheringParcel("group", stranger.profile(), Bytes{1}, 0, TransmissionPriority::message,
                                             false, {}, false));
    };
    EXPECT_THROW(send(), GroupAdmissionCancelled);
    // An edge the engine does not stand for (no such group, no route) is not
    // current: nothing is sent and nothing stays registered.
    gatherings().edges().remember(edge(stranger.profile().id, false));
    EXPECT_THROW(send(), GroupAdmissionCancelled);
    EXPECT_EQ(gatherings().parcelsInFlight().size(), 0U);
    EXPECT_TRUE(gatherings().groupPeers().empty());
}

TEST_F(TransportGatheringsTest, AVideoInvitationWithoutACurrentEdgeToTheMemberCompletesUnsent) {
    // Unlike a gathering parcel, a video invitation that cannot be sent simply completes, so a
    // caller inviting several members need not catch anything for the absent ones. The callback
    // stays true to rule out the caller's own check as the reason.
    const auto invite = [this](const PeerProfile& member) {
        run(gatherings().sendGatheringVideoInvitation("group", member, Bytes{1}, [] { return true; }));
    };
    EXPECT_NO_THROW(invite(stranger.profile())) << "no edge: nothing to send, and no failure";
    gatherings().edges().remember(edge(stranger.profile().id, false));
    // The id matches the remembered edge but the keys come from a fresh peer. A lookup by id alone
    // would take this profile for the member.
    PeerProfile impostor = stranger.profile();
    impostor.identity = ServicePeer().profile().identity;
    EXPECT_NO_THROW(invite(impostor)) << "an edge of the member's id with other keys";
    EXPECT_NO_THROW(invite(stranger.profile())) << "an edge the engine does not stand for";
}

TEST_F(TransportGatheringsTest, ClosingKeepsOrdinaryEdgesAndDisposalForgetsAll) {
    // One edge of each sort sits in the same group, so whatever closing does differently to them
    // depends on the fixed owner alone.
    gatherings().edges().remember(edge("ordinary", false));
    gatherings().edges().remember(edge("fixed", true));
    // Both counters are read before closing because the checks below are relative to them; the
    // starting values do not matter.
    const auto generation = gatherings().generation();
    const qint64 revision = gatherings().gatheringRevision();

    run(gatherings().closeGatherings());
    // The generation moves inside the closing call itself, so work that compares generations sees
    // the change without waiting for the event loop.
    EXPECT_EQ(gatherings().generation(), generation + 1);
    EXPECT_NE(gatherings().edges().find("group", "ordinary"), nullptr);
    EXPECT_EQ(gatherings().edges().find("group", "fixed"), nullptr);
    // The revision moves on a queued call, after the closing code.
    EXPECT_EQ(gatherings().gatheringRevision(), revision);
    // Running the event loop delivers the queued call. Until then a reader of the revision still
    // sees the old number.
    QCoreApplication::processEvents();
    EXPECT_EQ(gatherings().gatheringRevision(), revision + 1);

    // The send's own check stays true, so only the closing of the service can finish its cancelled
    // result.
    auto send = gatherings().parcelsInFlight().add([] { return true; });
    closeService();
    EXPECT_TRUE(send->cancelled().isFinished());
}

TEST_F(TransportGatheringsTest, GatheringExchangesCountTowardThePairingSlots) {
    EXPECT_EQ(service->meshPairing().neighbours.gatheringPairings(), 0U);
    // The admission's slot gate reads the transport's count.
    for (int i = 0; i < 10; ++i) {
        // Ten distinct sessions, session0 to session9, fill the slots although they all name the
        // same peer: the limit counts sessions here, not peers.
        EXPECT_NO_THROW(gatherings().admission().admit("session" + std::to_string(i), "peer", std::nullopt));
    }
    // The eleventh session finds no slot and is refused with a cancellation; nothing was released
    // in between.
    EXPECT_THROW(gatherings().admission().admit("session10", "peer", std::nullopt), GroupAdmissionCancelled);
}


TEST_F(TransportGatheringsTest, OffersAndCreationNeedGroups) {
    // A profile being moved away may not communicate.
    closeService();
    // SetUp already built an ordinary service, so that one is closed first and a second one is
    // built in the moved state.
    build(ProfileMigrationMode::moved);
    initialize();
    // Without this premise the refusals below would prove nothing about the migration.
    ASSERT_FALSE(login->canCommunicate());
    expectError<StateError>([&] { run(gatherings().offers().openGathering("group", false, {})); },
                            "Groups unavailable");
    // The same arguments create a gathering in an ordinary service, so the failure here comes from
    // the groups being unavailable and not from the request.
    expectError<StateError>([&] { run(gatherings().offers().createGathering("Camp", {}, {}, true)); },
                            "Groups unavailable");
}

TEST_F(TransportGatheringsTest, AGatheringIsOpenWithoutMembersAndClosedWithSome) {
    // Open and members exclude each other: an open gathering with a member is refused, and so is a
    // closed one with nobody in it.
    EXPECT_THROW(run(gatherings().offers().createGathering("Camp", {stranger.profile()}, {}, true)),
                 GroupAdmissionCancelled);
    EXPECT_THROW(run(gatherings().offers().createGathering("Camp", {}, {}, false)), GroupAdmissionCancelled);
    run(awaitResult(access->setRestricted(true)));
    // This call is repeated unchanged after the restriction is lifted and then succeeds, which
    // leaves the restriction as the only cause of the refusal.
    EXPECT_THROW(run(gatherings().offers().createGathering("Camp", {}, {}, true)), GroupAdmissionCancelled)
        << "an open gathering while contact access is restricted";
    run(awaitResult(access->setRestricted(false)));
    EXPECT_TRUE(service->groupEngine().groups().empty()) << "the engine is not asked";
    const auto group = runAdvancing(gatherings().offers().createGathering("Camp", {}, {}, true));
    ASSERT_TRUE(group && group->gathering());
    EXPECT_TRUE(group->gathering()->open());
    // The owner never needs the code; nor does a group without a gathering.
    EXPECT_FALSE(gatherings().offers().gatheringNeedsCode(group->id()));
    EXPECT_FALSE(gatherings().offers().gatheringNeedsCode("no such group"));
}

TEST_F(TransportGatheringsTest, ANewGatheringRoutePublishesItsPresenceTag) {
    EXPECT_TRUE(gatherings().presenceTags().empty());
    runAdvancing(gatherings().offers().createGathering("Camp", {}, {}, true));
    ASSERT_EQ(gatherings().presenceTags().size(), 1U);
    // The tag in the presence list must be the very one the public profile carries for
    // recognition; if the two drifted apart, the profile would announce something other than the
    // current presence.
    EXPECT_EQ(gatherings().presenceTags(), service->meshPairing().publicProfile(true).recognition);
}

// The companion alone, over ports that count what it asks.
TEST(TransportGatheringsPresenceTest, AnnouncesOnlyWhenTheTagsChange) {
    // The ports capture these locals by reference. They are declared before the companion so that
    // they are destroyed after it.
    std::vector<std::string> tags;
    bool running = true;
    int announced = 0;
    TransportGatherings::Ports ports;
    ports.running = [&running] { return running; };
    ports.presenceTags = [&tags] { return tags; };
    ports.announceProfile = [&announced] { ++announced; };
    ports.now = [] { return ProtocolTime(std::chrono::hours(1)); };
    TransportGatherings gatherings(std::move(ports));
    struct Row {
        std::vector<std::string> tags;
        int announced;
    };
    // The rows build on each other, since each is compared with the tags announced last. The
    // repeated "a" stays at 1, the same two tags in another order count as a change and give 3,
    // and going back to no tags is announced too, giving 4.
    const std::vector<Row> rows{
        {{}, 0}, {{"a"}, 1}, {{"a"}, 1}, {{"a", "b"}, 2}, {{"b", "a"}, 3}, {{}, 4},
    };
    for (const Row& row : rows) {
        tags = row.tags;
        gatherings.publishPresence();
        EXPECT_EQ(announced, row.announced) << row.tags.size();
    }
    // The new tag would be a change and raise the count to 5, so a count of 4 shows that the
    // running check comes first.
    running = false;
    tags = {"c"};
    gatherings.publishPresence();
    EXPECT_EQ(announced, 4) << "nothing while the transport does not run";
}

TEST_F(TransportGatheringsTest, ASecondOfferClosesTheFirstAndItsCode) {
    // Opening an offer is refused in the background, so the foreground is set before anything
    // else.
    service->setUiForeground(true);
    const auto group = runAdvancing(gatherings().offers().createGathering("Camp", {}, {}, true));
    const auto first = runAdvancing(gatherings().offers().openGathering(group->id(), false, {}));
    const auto code = first->qr();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(GatheringQr::parse(code->encode()).token(), code->token());
    // The code is open because the gathering was created open, although openGathering was given
    // false.
    EXPECT_TRUE(code->open());
    EXPECT_EQ(gatherings().offers().openOffer(), first);

    // The first offer is still live at this point. Opening the second has to close it, because
    // openOffer can name only one.
    const auto second = runAdvancing(gatherings().offers().openGathering(group->id(), true, {}));
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(first->qr().has_value()) << "the first code stops working at once";
    ASSERT_TRUE(second->qr().has_value());
    // The second offer draws its own token, so a picture of the first code cannot match it.
    EXPECT_NE(second->qr()->token(), code->token());
    EXPECT_EQ(gatherings().offers().openOffer(), second);
}

TEST_F(TransportGatheringsTest, AnOfferEndsWithItsTimeTheBackgroundOrItsCaller) {
    service->setUiForeground(true);
    const auto group = runAdvancing(gatherings().offers().createGathering("Camp", {}, {}, true));
    struct Row {
        const char* name;
        std::function<void()> end;
    };
    // Each row ends an offer that has already lived 119 seconds. The first row adds the one second
    // that makes 120; the other two act while a second is still left, so the event and not the
    // clock ends the code.
    const std::vector<Row> rows{
        {"120 seconds", [this] { advance(std::chrono::seconds(1)); }},
        {"the background", [this] { service->setUiForeground(false); }},
        {"closing all gatherings", [this] { run(gatherings().closeGatherings()); }},
    };
    bool check = true;
    const auto caller = [&check] { return check; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The background row leaves the service in the background, where the next offer could not
        // be opened.
        service->setUiForeground(true);
        const auto offer = runAdvancing(gatherings().offers().openGathering(group->id(), false, caller));
        advance(std::chrono::seconds(119));
        ASSERT_TRUE(offer->qr().has_value());
        row.end();
        EXPECT_FALSE(offer->qr().has_value());
        EXPECT_EQ(gatherings().offers().openOffer(), nullptr);
    }
    service->setUiForeground(true);
    const auto offer = runAdvancing(gatherings().offers().openGathering(group->id(), false, caller));
    // No time passes and no event runs between this change and the next line, so the code must ask
    // the caller's check whenever it is read.
    check = false;
    EXPECT_FALSE(offer->qr().has_value()) << "the caller's check ends the code";
    // A check that is already false also keeps a new offer from being opened.
    EXPECT_THROW(runAdvancing(gatherings().offers().openGathering(group->id(), false, caller)),
                 GroupAdmissionCancelled);
}

TEST_F(TransportGatheringsTest, OnlyAnOrganizerInTheForegroundHostsAGathering) {
    const auto group = runAdvancing(gatherings().offers().createGathering("Camp", {}, {}, true));
    service->setUiForeground(false);
    EXPECT_THROW(runAdvancing(gatherings().offers().openGathering(group->id(), false, {})), GroupAdmissionCancelled)
        << "in the background";
    service->setUiForeground(true);
    // The service is back in the foreground, so this refusal is about the group id, which no group
    // of this service has.
    EXPECT_THROW(runAdvancing(gatherings().offers().openGathering("someone else's", false, {})),
                 GroupAdmissionCancelled);
    EXPECT_EQ(gatherings().offers().openOffer(), nullptr);
}


// Two services over one direct link with a guarded writer each way: the
// joining side finds the host of a scanned code on the mesh.
class GatheringRouteTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
        login->username = QStringLiteral("Bee");
        host.start();
        host.login->username = QStringLiteral("Ann");
    }
    // The links tie both services together, so they are cancelled while both still exist; only
    // then are the host and the service under test taken down.
    void TearDown() override {
        links.cancel();
        host.stop();
        TransportServiceFixture::TearDown();
    }

    // Both sides must announce themselves after linking, and settling lets the announcements
    // arrive; before that neither is a mesh peer of the other. The prefix of the link id selects
    // the kind of carrier.
    void join(const std::string& linkId) {
        linkGatheringServices(links, *service, *host.service, linkId);
        runAdvancing(service->mesh().announce());
        runAdvancing(host.service->mesh().announce());
        settle();
    }

    // The code is put together by hand from the host's public keys, and the host opens no offer.
    // Finding a route therefore depends on the keys in the code and the mesh, not on an answer
    // from the host. The host must be started first, as its profile is dereferenced.
    GatheringQr code(bool open) const {
        return GatheringQr(std::string(24, 'g'), std::string(24, 't'), open,
                           *InvitationKeys::tryPeer(host.service->publicProfile()));
    }

    SecondTransportDevice host;
    TaskOwner links;
};

TEST_F(GatheringRouteTest, AnOpenCodeFindsItsHostOverBluetooth) {
    service->setUiForeground(true);
    // The foreground is already set, so the missing peer is the only reason for the empty result.
    EXPECT_FALSE(service->gatherings().gatheringRoute(code(true))) << "before the host is a mesh peer";
    join("ble:host");
    const auto route = service->gatherings().gatheringRoute(code(true));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->path.linkId, "ble:host");
    EXPECT_EQ(route->peer.profile.id, host.service->publicProfile().id);
    EXPECT_FALSE(route->expected.has_value());

    EXPECT_FALSE(service->gatherings().gatheringRoute(code(false))) << "a closed code needs a contact";
    // Naming a link id restricts the search to that link: the host is reachable over ble:host, yet
    // asking for ble:other finds nothing.
    EXPECT_FALSE(service->gatherings().gatheringPath(host.service->publicProfile().id, std::string("ble:other")));

    // The restriction is lifted again before the background check, so each of the two refusals has
    // a single cause.
    run(awaitResult(access->setRestricted(true)));
    EXPECT_FALSE(service->gatherings().gatheringRoute(code(true))) << "an open code while contacts are restricted";
    run(awaitResult(access->setRestricted(false)));
    service->setUiForeground(false);
    EXPECT_FALSE(service->gatherings().gatheringRoute(code(true))) << "in the background";
}

TEST_F(GatheringRouteTest, OnlyBluetoothAndLanLinksCarryAGathering) {
    service->setUiForeground(true);
    // Compared with the Bluetooth test only the prefix of the link id differs, which makes the
    // carrier the reason for both empty results.
    join("nearby:host");
    EXPECT_FALSE(service->gatherings().gatheringRoute(code(true)));
    EXPECT_FALSE(service->gatherings().gatheringPath(host.service->publicProfile().id));
}

TEST_F(GatheringRouteTest, ALanPathIsNoBluetoothPath) {
    join("lan:host");
    const std::string hostId = host.service->publicProfile().id;
    ASSERT_TRUE(service->gatherings().gatheringPath(hostId).has_value());
    // The path without conditions was just found, so it is the final flag, asking for Bluetooth
    // only, that rules the LAN link out.
    EXPECT_FALSE(service->gatherings().gatheringPath(hostId, std::nullopt, true).has_value());
}

}  // namespace
}  // namespace ulvox::test

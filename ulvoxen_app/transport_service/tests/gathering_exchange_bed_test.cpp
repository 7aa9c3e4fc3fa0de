// Two services over one Bluetooth link of the memory radio: a stranger
// scans the code of the owner's open gathering, the exchange between them
// admits it, each remembers the other as an edge, and posts flow both ways
// over the edge; with approval turned on the owner's user answers the
// arrival first, and a declined or an overdue exchange ends the joiner's
// hope with GroupAdmissionCancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_announcements.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/testing/gathering_bed_links.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using transport::GatheringParticipation;
using transport::TransportGatherings;

// The fixture's own service plays the stranger and owner plays the host; organizer is a third
// device that stays unstarted unless a case calls startOrganizer. Each device has its own clock,
// so a case can let a deadline pass on one side while the other side still waits.
class GatheringExchangeBedTest : public TransportServiceFixture {
protected:
    // The stranger's service has to be built and initialized before it can be told that it is in
    // the foreground. Both devices start there because an offer closes in the background, as a
    // case below shows.
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
        login->username = QStringLiteral("Bee");
        owner.start();
        owner.login->username = QStringLiteral("Ann");
        service->setUiForeground(true);
        owner.service->setUiForeground(true);
    }
    // The links are cancelled first, so no frame still under way is delivered to a device that has
    // been stopped. The base fixture goes last because it holds the stranger's service.
    void TearDown() override {
        links.cancel();
        if (organizerStarted) organizer.stop();
        owner.stop();
        TransportServiceFixture::TearDown();
    }

    TransportGatherings& joiner() { return service->gatherings(); }
    TransportGatherings& host() { return owner.service->gatherings(); }

    // One link each way whose frames arrive on a later turn of the loop.
    void meet(const std::string& linkId) { connect(*service, *owner.service, linkId); }

    // Links two services and lets each announce itself, so that both know the other's presence on
    // return. The loss rule is asked while frames travel, so a case can change apart or deaf long
    // after the link was made.
    void connect(transport::TransportService& a, transport::TransportService& b, const std::string& linkId) {
        // A member away, or one deaf to another: what it would have heard
        // is lost.
        linkGatheringServices(links, a, b, linkId, [this](transport::TransportService* from,
                                                          transport::TransportService* to) {
            return apart || deaf.contains({from, to});
        });
        runAdvancing(a.mesh().announce());
        runAdvancing(b.mesh().announce());
        settle();
    }

    // Presence both ways, again after either clock ran on.
    void announce() {
        runAdvancing(service->mesh().announce());
        runAdvancing(owner.service->mesh().announce());
        settle();
    }

    // The owner's open gathering (made once) and the code of a new offer.
    GatheringQr openGathering(bool approve) {
        // The group is made on the first call and kept, so later calls in the same case open new
        // offers for the same gathering. offer then names the newest one, which is the one the
        // cases pass to arrivals().
        if (groupId.empty()) {
            const auto group = owner.runAdvancing(host().offers().createGathering("Camp", {}, {}, true));
            groupId = group->id();
        }
        offer = owner.runAdvancing(host().offers().openGathering(groupId, approve, {}));
        return *offer->qr();
    }

    // Turns the loop (and both clocks a little) until the result is in.
    template <typename T>
    void waitFor(const SharedResult<T>& result, int rounds = 200) {
        // Each round moves the running clocks by 10 ms, so the default 200 rounds cover two
        // seconds. Running out of rounds is not reported: a caller that needs the result must
        // check isFinished() or take the value. Given a result that nobody finishes, this simply
        // turns the loop for the stated number of rounds.
        for (int i = 0; i < rounds && !result.isFinished(); ++i) {
            settle();
            advance(std::chrono::milliseconds(10));
            owner.advance(std::chrono::milliseconds(10));
            if (organizerStarted) organizer.advance(std::chrono::milliseconds(10));
        }
        settle();
    }

    // A device that does not hold the group counts as having no posts, so a caller can poll before
    // anything has arrived. Since all matches are counted, a post delivered twice shows as 2 where
    // the cases expect exactly 1.
    std::size_t postsOf(transport::TransportService& on, const std::string& text) {
        const GroupRecord* record = on.groupEngine().committedGroups().find(groupId);
        if (record == nullptr || !*record) return 0;
        std::size_t found = 0;
        for (const auto& entry : (*record)->messages) {
            if (entry->get("text") == Value(text)) ++found;
        }
        return found;
    }

    // Returns once the post has finished on the sending device; taking the value rethrows its
    // failure. Arrival at the other side is a separate matter that the cases poll for with
    // postsOf.
    void post(transport::TransportService& on, const std::string& text) {
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = text;
        auto posted = SharedResult<std::string>::fromTask(on.groupEngine().post(std::move(request)));
        waitFor(posted);
        posted.value();
    }

    // The organizer joins the owner's gathering first and the owner makes
    // it an organizer; both then hold edges of the new epoch.
    void startOrganizer() {
        organizer.start();
        // Set straight after the start, since waitFor moves the organizer's clock and TearDown
        // stops the device only when this is true.
        organizerStarted = true;
        organizer.login->username = QStringLiteral("Cid");
        organizer.service->setUiForeground(true);
        transport::TransportGatherings& relay = organizer.service->gatherings();
        // Nobody finishes this result, so waitFor(waiting, 1) means one turn of the loop and 10 ms
        // on the clocks. The cases below use the same device to poll for a condition.
        const SharedResult<void> waiting;
        // Only the organizer is linked to the owner here. The stranger gets its link to the
        // organizer at the very end and none to the owner, so whatever passes between those two
        // has to go through the organizer.
        connect(*owner.service, *organizer.service, "ble:owner-organizer");
        GatheringParticipation first = relay.joinGathering(openGathering(false), {});
        waitFor(first.joined());
        ASSERT_TRUE(first.joined().isFinished());
        waitFor(first.close());
        organizerId = organizer.service->groupEngine().inputs().localProfile().id;
        auto promoting = SharedResult<void>::fromTask(
            owner.service->groupEngine().routes().setGatheringOrganizer(groupId, organizerId, {}, true));
        waitFor(promoting);
        promoting.value();
        // The promotion is finished on the owner's side, but the organizer learns of it from
        // frames that arrive on later turns, so its own view of the role is polled.
        for (int i = 0; i < 200 && !organizer.service->groupEngine().routes().mayHostGathering(groupId); ++i) {
            waitFor(waiting, 1);
        }
        ASSERT_TRUE(organizer.service->groupEngine().routes().mayHostGathering(groupId));
        // Both leave the foreground before either returns, and the return is what makes them look
        // for routes that need a resume. This gives them edges for the epoch that the promotion
        // brought.
        for (auto* device : {owner.service.get(), organizer.service.get()}) device->setUiForeground(false);
        for (auto* device : {owner.service.get(), organizer.service.get()}) device->setUiForeground(true);
        for (int i = 0; i < 200 && (relay.groupEdges().empty() || host().groupEdges().empty()); ++i) waitFor(waiting, 1);
        ASSERT_EQ(relay.groupEdges().size(), 1U);
        // Linked last, so the stranger first hears an organizer that may already host the
        // gathering and already has its edge to the owner.
        connect(*service, *organizer.service, "ble:stranger-organizer");
    }

    SecondTransportDevice owner;
    TaskOwner links;
    std::string groupId;
    std::shared_ptr<transport::GatheringOffer> offer;
    bool apart = false;
    // Ordered pairs of sender and receiver, so the loss is one-way: with {owner, organizer} in the
    // set the organizer misses what the owner sends, while the owner still hears the organizer.
    // apart cuts both directions on all links.
    std::set<std::pair<transport::TransportService*, transport::TransportService*>> deaf;
    SecondTransportDevice organizer;
    bool organizerStarted = false;
    std::string organizerId;
};

TEST_F(GatheringExchangeBedTest, AStrangerJoinsAnOpenGatheringAndPostsFlowBothWaysOverTheEdge) {
    // The link and the announcements come before the scan, since the joiner needs a known peer and
    // path to open its exchange with.
    meet("ble:radio");
    const GatheringQr code = openGathering(false);
    GatheringParticipation participation = joiner().joinGathering(code, {});
    waitFor(participation.joined());
    ASSERT_TRUE(participation.joined().isFinished());
    const GroupRecord joined = participation.joined().value();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->id(), groupId);
    // Joining finishes before the exchange has wound down, so the close is awaited before the
    // exchanges are counted.
    waitFor(participation.exchange()->close());
    EXPECT_EQ(joiner().exchangeCount(), 0U) << "the exchange ends once the grant is in";
    EXPECT_EQ(host().exchangeCount(), 0U);

    ASSERT_EQ(joiner().groupEdges().size(), 1U);
    ASSERT_EQ(host().groupEdges().size(), 1U);
    // An edge shown to the group engine names the member's private group profile. It is not the
    // public profile the device is met under on the mesh, which serves as the alias.
    EXPECT_EQ(joiner().groupEdges()[0].peer.id, owner.service->groupEngine().inputs().localProfile().id);
    EXPECT_EQ(host().groupEdges()[0].peer.id, service->groupEngine().inputs().localProfile().id);

    post(*owner.service, "from the owner");
    // Up to 50 turns, half a second on the clocks, for the post to cross the link; the loop ends
    // early at the first copy, and the check after it then asks for exactly one.
    for (int i = 0; i < 50 && postsOf(*service, "from the owner") == 0; ++i) waitFor(SharedResult<void>(), 1);
    EXPECT_EQ(postsOf(*service, "from the owner"), 1U);
    post(*service, "from the stranger");
    for (int i = 0; i < 50 && postsOf(*owner.service, "from the stranger") == 0; ++i) waitFor(SharedResult<void>(), 1);
    EXPECT_EQ(postsOf(*owner.service, "from the stranger"), 1U);
}

TEST_F(GatheringExchangeBedTest, WithApprovalTheOwnersUserAnswersEachArrival) {
    meet("ble:radio");
    struct Row {
        const char* name;
        // Answers the one arrival; true when the stranger is admitted.
        std::function<bool(transport::GatheringArrival&)> answer;
    };
    // The order matters because the rows share one pair of devices: accepting leaves an edge
    // behind, and the two refusals expect the host to have none, so the accepted row comes last.
    const std::vector<Row> rows{
        {"declined",
         [](transport::GatheringArrival& arrival) {
             // The session is taken before the decline so that its close reason can still be read
             // afterwards.
             const auto session = arrival.exchange()->session();
             (void)arrival.decline();
             EXPECT_EQ(session->closeReason().value_or(""), transport::kGatheringExchangeEnded);
             return false;
         }},
        {"left unanswered for 120 seconds",
         [this](transport::GatheringArrival& arrival) {
             // One second past the 120 that an exchange may take. Only the owner's clock moves
             // here, so the stranger's side is still waiting until the row's shared code moves its
             // clock too.
             owner.advance(std::chrono::seconds(121));
             EXPECT_TRUE(arrival.exchange()->closing()) << "the owner's side ends on its own clock";
             return false;
         }},
        {"accepted",
         [](transport::GatheringArrival& arrival) {
             (void)arrival.accept();
             return true;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An earlier row may have run the clocks on by 121 seconds, so both sides make their
        // presence known again before the next scan.
        announce();
        const GatheringQr code = openGathering(true);
        GatheringParticipation participation = joiner().joinGathering(code, {});
        std::vector<transport::GatheringArrival> arrivals;
        // The arrival is not there at once: the two sides first shake hands over the link, which
        // takes several turns of the loop.
        for (int i = 0; i < 100 && arrivals.empty(); ++i) {
            waitFor(SharedResult<void>(), 1);
            arrivals = host().arrivals(offer);
        }
        ASSERT_EQ(arrivals.size(), 1U) << "the arrival shows once the session reaches pairing";
        EXPECT_FALSE(participation.joined().isFinished());
        const bool admitted = row.answer(arrivals.front());
        // No close reaches the stranger: its exchange ends on its own clock.
        if (!admitted) advance(std::chrono::seconds(121));
        waitFor(participation.joined());
        ASSERT_TRUE(participation.joined().isFinished());
        if (admitted) {
            EXPECT_EQ(participation.joined().value()->id(), groupId);
        } else {
            // The joiner gets the same error for a decline and for an unanswered arrival, so it
            // cannot tell from the result which of the two happened.
            EXPECT_THROW(participation.joined().value(), GroupAdmissionCancelled);
        }
        waitFor(participation.close());
        for (int i = 0; i < 100 && host().exchangeCount() > 0; ++i) waitFor(SharedResult<void>(), 1);
        EXPECT_EQ(host().exchangeCount(), 0U);
        EXPECT_TRUE(host().arrivals(offer).empty());
        // Host exchanges and arrivals are gone in every row; the edge is what separates an
        // admission from a refusal.
        EXPECT_EQ(host().groupEdges().size(), admitted ? 1U : 0U);
    }
}

TEST_F(GatheringExchangeBedTest, InTheBackgroundOfferAndExchangesCloseWhileOrdinaryEdgesCarryPosts) {
    meet("ble:radio");
    GatheringParticipation first = joiner().joinGathering(openGathering(false), {});
    waitFor(first.joined());
    ASSERT_TRUE(first.joined().isFinished());
    waitFor(first.close());
    // A second arrival waits for the owner's user when the owner leaves.
    GatheringParticipation second = joiner().joinGathering(openGathering(true), {});
    const SharedResult<void> waiting;
    for (int i = 0; i < 100 && host().arrivals(offer).empty(); ++i) waitFor(waiting, 1);
    ASSERT_EQ(host().arrivals(offer).size(), 1U);
    // The offer closes within this call, which is why the next two checks need no turn of the
    // loop. The exchanges take some turns to close and are polled for.
    owner.service->setUiForeground(false);
    EXPECT_EQ(host().offers().openOffer(), nullptr);
    // The case still holds the closed offer, and that object no longer gives out a code to scan.
    EXPECT_FALSE(offer->qr().has_value());
    for (int i = 0; i < 100 && host().exchangeCount() > 0; ++i) waitFor(waiting, 1);
    EXPECT_EQ(host().exchangeCount(), 0U);
    ASSERT_EQ(host().groupEdges().size(), 1U) << "the ordinary edge stays";
    post(*owner.service, "while away");
    for (int i = 0; i < 50 && postsOf(*service, "while away") == 0; ++i) waitFor(waiting, 1);
    EXPECT_EQ(postsOf(*service, "while away"), 1U);
}

TEST_F(GatheringExchangeBedTest, MembersWithoutAnEdgeResumeWhenTheyMeetAgain) {
    meet("ble:radio");
    GatheringParticipation participation = joiner().joinGathering(openGathering(false), {});
    waitFor(participation.joined());
    ASSERT_TRUE(participation.joined().isFinished());
    waitFor(participation.close());
    ASSERT_EQ(joiner().edges().size(), 1U);
    // Kept so that the case can tell a new edge from the old one: the peer is the same both times,
    // and the token differs.
    const auto firstToken = joiner().edges().snapshot().front().token;

    // Both lose their edges (as an expired one is lost) and come back to
    // the foreground together: both start a resume at once, one exchange
    // survives and each side holds a new edge.
    joiner().edges().clear();
    // Dropping the edges leaves the committed group alone, so both sides are still members and
    // need a resume, not a new admission.
    host().edges().clear();
    EXPECT_TRUE(joiner().groupEdges().empty());
    service->setUiForeground(false);
    owner.service->setUiForeground(false);
    service->setUiForeground(true);
    owner.service->setUiForeground(true);
    // The loop has not turned since the edges were cleared, so both exchanges were started by the
    // return to the foreground itself and neither side has heard of the other's yet.
    EXPECT_EQ(joiner().exchangeCount(), 1U);
    EXPECT_EQ(host().exchangeCount(), 1U);
    const SharedResult<void> waiting;
    for (int i = 0; i < 200 && (joiner().groupEdges().empty() || host().groupEdges().empty()); ++i) {
        waitFor(waiting, 1);
    }
    ASSERT_EQ(joiner().groupEdges().size(), 1U);
    ASSERT_EQ(host().groupEdges().size(), 1U);
    EXPECT_NE(joiner().edges().snapshot().front().token, firstToken);
    // The edges can be in place before the exchanges have closed, so the counts are waited for
    // separately.
    for (int i = 0; i < 200 && (joiner().exchangeCount() > 0 || host().exchangeCount() > 0); ++i) waitFor(waiting, 1);
    EXPECT_EQ(joiner().exchangeCount(), 0U);
    EXPECT_EQ(host().exchangeCount(), 0U);

    post(*owner.service, "after meeting again");
    for (int i = 0; i < 50 && postsOf(*service, "after meeting again") == 0; ++i) waitFor(waiting, 1);
    EXPECT_EQ(postsOf(*service, "after meeting again"), 1U);
}

TEST_F(GatheringExchangeBedTest, EdgesExpireAfterTheirLifetimeAndMeetingAgainResumesThem) {
    meet("ble:radio");
    GatheringParticipation participation = joiner().joinGathering(openGathering(false), {});
    waitFor(participation.joined());
    ASSERT_TRUE(participation.joined().isFinished());
    waitFor(participation.close());
    ASSERT_EQ(joiner().groupEdges().size(), 1U);
    ASSERT_EQ(host().groupEdges().size(), 1U);
    const auto firstToken = joiner().edges().snapshot().front().token;
    // As once the registry holds them: each router's changes refresh the
    // routes, so a peer that comes back is resumed without a nudge.
    service->onInit();
    owner.service->onInit();
    // Moves both clocks by the same amount before the loop turns, so neither device acts on a time
    // the other has not reached.
    const auto both = [this](std::chrono::seconds by) {
        advance(by);
        owner.advance(by);
        settle();
    };
    // Apart for a day: neither hears the other, and each router forgets
    // the other's presence.
    apart = true;
    // The lifetime is 87,390 seconds. The one second left over absorbs the 10 ms steps that passed
    // since the edge was made; two more seconds bring the total to 87,391 and past the end.
    both(std::chrono::seconds(87389));
    EXPECT_EQ(joiner().groupEdges().size(), 1U) << "a second before its end the edge stands";
    EXPECT_EQ(host().groupEdges().size(), 1U);
    both(std::chrono::seconds(2));
    EXPECT_TRUE(joiner().groupEdges().empty()) << "87,390 seconds after it was made the edge is gone";
    EXPECT_TRUE(host().groupEdges().empty());
    EXPECT_FALSE(service->publicProfile().recognition.empty()) << "the routes and their presence tags remain";
    EXPECT_FALSE(owner.service->publicProfile().recognition.empty());

    // Meeting again: the presence heard again starts the resume.
    apart = false;
    announce();
    const SharedResult<void> waiting;
    // Both resume at once; when the side that yields has its own resume
    // refreshed again meanwhile, the survivor's handshake ends some nine
    // seconds later: well inside the exchange's 120 seconds.
    for (int i = 0; i < 3000 && (joiner().groupEdges().empty() || host().groupEdges().empty()); ++i) {
        waitFor(waiting, 1);
    }
    ASSERT_EQ(joiner().groupEdges().size(), 1U) << "meeting again resumes the route";
    ASSERT_EQ(host().groupEdges().size(), 1U);
    EXPECT_NE(joiner().edges().snapshot().front().token, firstToken);
    post(*owner.service, "a day later");
    for (int i = 0; i < 50 && postsOf(*service, "a day later") == 0; ++i) waitFor(waiting, 1);
    EXPECT_EQ(postsOf(*service, "a day later"), 1U);
}

TEST_F(GatheringExchangeBedTest, WithFourPairingsPendingAResumeWaitsForAFreedSlot) {
    meet("ble:radio");
    GatheringParticipation participation = joiner().joinGathering(openGathering(false), {});
    waitFor(participation.joined());
    ASSERT_TRUE(participation.joined().isFinished());
    waitFor(participation.close());
    // Only the stranger loses its edge, so the resume has to start from its side; the owner still
    // holds one.
    joiner().edges().clear();
    // Four contact pairings hold every slot of the stranger's transport.
    auto& pairings = service->meshPairing().pairingSessions;
    // The entries are null because their number is what fills the slots; no session behind them is
    // needed for the resume to be held back.
    for (int i = 0; i < 4; ++i) pairings["pending" + std::to_string(i)] = nullptr;
    joiner().refreshRoutes();
    // Resumes are queued under the peer's public id, the one it is met under, and not under its
    // private group id.
    const std::string ownerAlias = owner.service->publicProfile().id;
    EXPECT_EQ(joiner().exchangeCount(), 0U);
    EXPECT_TRUE(joiner().resumes().queued(ownerAlias)) << "the resume waits for a slot";
    for (int i = 0; i < 4; ++i) pairings.erase("pending" + std::to_string(i));
    // The slots are emptied before the signal, so a resume that wakes on it finds room. Signalled
    // with the four entries still in place, it would meet a full set again.
    service->pairing().requests().signalPairingSlot();
    settle();
    EXPECT_FALSE(joiner().resumes().queued(ownerAlias));
    const SharedResult<void> waiting;
    for (int i = 0; i < 200 && joiner().groupEdges().empty(); ++i) waitFor(waiting, 1);
    EXPECT_EQ(joiner().groupEdges().size(), 1U) << "the freed slot woke the resume";
}

TEST_F(GatheringExchangeBedTest, TheOwnersRecoveryMovesAMemberWhoWasAwayOntoTheNewEpoch) {
    meet("ble:radio");
    GatheringParticipation participation = joiner().joinGathering(openGathering(false), {});
    waitFor(participation.joined());
    ASSERT_TRUE(participation.joined().isFinished());
    waitFor(participation.close());
    // Reads the epoch a device has committed. The device must already hold the group, so this is
    // called after the join.
    const auto epochOf = [this](transport::TransportService& on) {
        return (*on.groupEngine().committedGroups().find(groupId))->epoch();
    };
    // While the stranger is away the owner admits somebody else.
    apart = true;
    ServicePeer someone;
    // Admitting a member raises the owner's epoch. The stranger is apart and misses the change, so
    // it keeps the older epoch until a recovery brings it forward.
    owner.runAdvancing(owner.service->groupEngine().routes().admitGatheringPeer(groupId, someone.profile(), true, {}));
    ASSERT_GT(epochOf(*owner.service), epochOf(*service));
    apart = false;

    const auto meetAgain = [this] {
        service->setUiForeground(false);
        owner.service->setUiForeground(false);
        service->setUiForeground(true);
        owner.service->setUiForeground(true);
    };
    meetAgain();
    // The stranger is the one behind, yet the exchange comes from the owner, which holds the newer
    // epoch.
    ASSERT_EQ(host().exchangeCount(), 1U) << "the owner starts the recovery";
    const SharedResult<void> waiting;
    for (int i = 0; i < 200 && epochOf(*service) != epochOf(*owner.service); ++i) waitFor(waiting, 1);
    EXPECT_EQ(epochOf(*service), epochOf(*owner.service));
    // The hold on a further recovery is checked only after the exchanges are over, so it is not
    // the running exchange that accounts for it.
    for (int i = 0; i < 200 && (joiner().exchangeCount() > 0 || host().exchangeCount() > 0); ++i) waitFor(waiting, 1);
    const std::string strangerAlias = service->publicProfile().id;
    EXPECT_TRUE(host().resumes().recoveryHeld(groupId, strangerAlias));
    EXPECT_FALSE(host().resumes().needsResume(strangerAlias, *owner.service->groupEngine().routes().gatheringEpoch(groupId),
                                              true))
        << "no second recovery within 20 seconds";
    // The hold is kept by the owner, so moving the owner's clock is enough: 21 seconds is one past
    // the 20 for which it lasts.
    owner.advance(std::chrono::seconds(21));
    EXPECT_FALSE(host().resumes().recoveryHeld(groupId, strangerAlias));
}

TEST_F(GatheringExchangeBedTest, AnOrganizerAdmitsAStrangerThroughTheOwnerByDelegation) {
    startOrganizer();
    transport::TransportGatherings& relay = organizer.service->gatherings();

    // The stranger scans the organizer's code.
    const auto shown = organizer.runAdvancing(relay.offers().openGathering(groupId, false, {}));
    GatheringParticipation participation = joiner().joinGathering(*shown->qr(), {});
    // 600 rounds, or six seconds, since this admission takes more trips: the organizer has to ask
    // the owner, wait for a challenge and then a grant, and pass the outcome on to the stranger.
    waitFor(participation.joined(), 600);
    ASSERT_TRUE(participation.joined().isFinished());
    const GroupRecord joined = participation.joined().value();
    EXPECT_EQ(joined->id(), groupId);
    (void)relay;
    const std::string strangerId = service->groupEngine().inputs().localProfile().id;
    // The owner's own committed record is checked, because the organizer only relays: the new
    // member has to appear in the owner's group.
    EXPECT_NE((*owner.service->groupEngine().committedGroups().find(groupId))->member(strangerId), nullptr)
        << "the owner admitted the stranger";
    ASSERT_EQ(joiner().groupEdges().size(), 1U);
    // The owner admitted the stranger, but an edge stands for a direct meeting, so its peer is the
    // organizer that was met.
    EXPECT_EQ(joiner().groupEdges()[0].peer.id, organizerId) << "the stranger's edge is the organizer";
}

TEST_F(GatheringExchangeBedTest, TheOwnersAnnouncementReachesTheEdgeAndANewOneReplacesIt) {
    meet("ble:radio");
    GatheringParticipation participation = joiner().joinGathering(openGathering(false), {});
    waitFor(participation.joined());
    ASSERT_TRUE(participation.joined().isFinished());
    waitFor(participation.close());
    // What the stranger's device would show; having no announcement yet reads as an empty text, so
    // the polling loops just go on.
    const auto shownTo = [this]() -> std::string {
        const auto shown = service->groupEngine().announcements().gatheringAnnouncementFor(groupId);
        return shown ? shown->text() : std::string();
    };
    const auto publish = [this](const std::string& text, std::optional<std::string> replaces) {
        auto publishing = SharedResult<GatheringAnnouncement>::fromTask(
            owner.service->groupEngine().announcements().publishGatheringAnnouncement(
                groupId, text, {}, GatheringAnnouncement::kOneDay, std::move(replaces)));
        waitFor(publishing);
        return publishing.value();
    };
    const SharedResult<void> waiting;
    const GatheringAnnouncement first = publish("Meet at the gate", std::nullopt);
    for (int i = 0; i < 200 && shownTo() != "Meet at the gate"; ++i) waitFor(waiting, 1);
    EXPECT_EQ(shownTo(), "Meet at the gate");
    // The reference of the first announcement marks this one as its replacement. The first
    // publication had nothing to replace and passed none.
    publish("Meet at the lake", first.reference());
    for (int i = 0; i < 200 && shownTo() != "Meet at the lake"; ++i) waitFor(waiting, 1);
    EXPECT_EQ(shownTo(), "Meet at the lake") << "a new revision goes to the edge that had the first";
}

TEST_F(GatheringExchangeBedTest, AnExchangeIsRefusedWithTheSamePeerOrARunningOrRetiredSessionId) {
    meet("ble:radio");
    // With approval on and nobody answering, the first exchange stays open, which the refusals
    // below depend on.
    const GatheringQr code = openGathering(true);
    GatheringParticipation running = joiner().joinGathering(code, {});
    const auto route = joiner().gatheringRoute(code);
    ASSERT_TRUE(route.has_value());
    // An opening made by hand, because joinGathering offers no way to choose the session id. Peer
    // and path come from the real route.
    const auto opening = [&route, &code](const std::string& sessionId) {
        transport::GatheringExchanges::Opening made;
        made.peer = route->peer;
        made.path = route->path;
        made.sessionId = sessionId;
        made.join = code;
        return made;
    };
    EXPECT_THROW(joiner().joinGathering(code, {}), GroupAdmissionCancelled) << "a second exchange with the same host";
    EXPECT_THROW(joiner().exchanges().open(opening(running.exchange()->sessionId())), GroupAdmissionCancelled)
        << "a running session id";
    // Copied before the close, since the id is needed again once the exchange has ended.
    const std::string ended = running.exchange()->sessionId();
    waitFor(running.close());
    EXPECT_EQ(joiner().exchangeCount(), 0U);
    EXPECT_TRUE(service->meshPairing().retiredSession(ended)) << "an ended session id is retired";
    // No exchange with this peer is left at this point, so the retired id is what causes the
    // refusal.
    EXPECT_THROW(joiner().exchanges().open(opening(ended)), GroupAdmissionCancelled) << "a retired session id";
    EXPECT_THROW(joiner().joinGathering(code, [] { return false; }), GroupAdmissionCancelled)
        << "a caller whose check is false";
    // None of the refused openings left an exchange behind.
    EXPECT_EQ(joiner().exchangeCount(), 0U);
}

TEST_F(GatheringExchangeBedTest, ShuttingDownWithExchangesAndEdgesOpenLeavesNothingRunning) {
    meet("ble:radio");
    GatheringParticipation first = joiner().joinGathering(openGathering(false), {});
    waitFor(first.joined());
    ASSERT_TRUE(first.joined().isFinished());
    // An arrival waits for the owner's user, and a post is under way over
    // the edge, when both devices shut down.
    GatheringParticipation waitingArrival = joiner().joinGathering(openGathering(true), {});
    const SharedResult<void> waiting;
    for (int i = 0; i < 100 && host().arrivals(offer).empty(); ++i) waitFor(waiting, 1);
    ASSERT_EQ(host().arrivals(offer).size(), 1U);
    GroupPostRequest request;
    request.groupId = groupId;
    request.text = "on the way out";
    auto posting = SharedResult<std::string>::fromTask(owner.service->groupEngine().post(std::move(request)));
    // The post is started but deliberately not awaited, so the shutdown meets it half done.
    settle();
    owner.stop();
    // Both outcomes are allowed: the stranger may have heard that the owner went away, or its
    // exchange may still be waiting. Closing its own service must finish the join in either case.
    EXPECT_TRUE(waitingArrival.joined().isFinished() || joiner().exchangeCount() == 1U);
    closeService();
    EXPECT_TRUE(waitingArrival.joined().isFinished());
    EXPECT_THROW(waitingArrival.joined().value(), GroupAdmissionCancelled);
    // Whatever was queued finds nothing to run into.
    for (int i = 0; i < 20; ++i) {
        // Twenty steps of 10 seconds are 200 seconds, past the exchange's limit of 120, so a timer
        // left behind would have come due here.
        settle();
        advance(std::chrono::seconds(10));
    }
    // TearDown cancels the links and stops the owner again, so both calls have to bear being
    // repeated.
    links.cancel();
}

// A service released while an exchange of it still closes, as a transport
// whose shutdown ran out of time is: the close ends with the service and
// never resumes into it later.
TEST_F(GatheringExchangeBedTest, AServiceReleasedWhileAnExchangeClosesEndsTheClose) {
    meet("ble:radio");
    GatheringParticipation waitingArrival = joiner().joinGathering(openGathering(true), {});
    const SharedResult<void> waiting;
    for (int i = 0; i < 100 && host().arrivals(offer).empty(); ++i) waitFor(waiting, 1);
    ASSERT_EQ(host().arrivals(offer).size(), 1U);
    // Nothing more reaches the owner over the test's links once it is gone.
    apart = true;
    settle();
    // The user lets the stranger in, and the exchange closes before the
    // step that answers it ran.
    transport::GatheringArrival arrival = host().arrivals(offer).front();
    // This pointer keeps the exchange itself alive beyond the service, so what ends the close has
    // to be the service letting go of its tasks and not the exchange being destroyed.
    const std::shared_ptr<transport::GatheringExchange> exchange = arrival.exchange();
    (void)arrival.accept();
    // The loop does not turn between the acceptance and the close, so the step that answers the
    // stranger is still queued when the close begins.
    const SharedResult<void> closing = exchange->close();
    ASSERT_FALSE(closing.isFinished());
    // The counter is read through the class and not through one owner, so the case compares it
    // with its value just before the release and does not expect zero.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    // The service is destroyed without a shutdown, while the close is still unfinished.
    owner.service.reset();
    EXPECT_TRUE(closing.isFinished()) << "the close ended with its owner";
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "a step of the exchange outlived its owner";
    for (int i = 0; i < 20; ++i) {
        settle();
        advance(std::chrono::seconds(10));
    }
    links.cancel();
}

TEST_F(GatheringExchangeBedTest, TheOrganizerIgnoresAGrantBeforeAnyChallengeAndAChallengeOfAnOldEpoch) {
    startOrganizer();
    transport::TransportGatherings& relay = organizer.service->gatherings();
    const SharedResult<void> waiting;
    // The owner's own answers never reach the organizer.
    deaf.insert({owner.service.get(), organizer.service.get()});
    const auto shown = organizer.runAdvancing(relay.offers().openGathering(groupId, false, {}));
    GatheringParticipation participation = joiner().joinGathering(*shown->qr(), {});
    std::shared_ptr<transport::GatheringExchange> arrival;
    // The organizer's side of the exchange is picked out by its state: the stranger has arrived
    // and the question to the owner is out.
    for (int i = 0; i < 200 && !arrival; ++i) {
        waitFor(waiting, 1);
        for (const auto& exchange : relay.exchanges().snapshot()) {
            if (exchange->awaitingDelegation()) arrival = exchange;
        }
    }
    ASSERT_TRUE(arrival) << "the arrival waits for the owner";
    // These turns let the owner's real answers go out and get lost. Were the organizer to hear
    // again sooner, a real challenge could arrive ahead of the ones made below.
    for (int i = 0; i < 20; ++i) waitFor(waiting, 1);
    deaf.clear();
    // Sends a delegation message as the owner would, along its edge to the organizer and with its
    // current discovery keys, so the organizer's verdict rests on the step and the epoch and not
    // on the sender. Waiting for the receipt means the message has arrived before the checks that
    // follow.
    const auto send = [this](transport::GatheringDelegationMessage message) {
        const transport::GatheringEdge* edge = host().edges().find(groupId, organizerId);
        ASSERT_NE(edge, nullptr);
        MeshSendOptions options;
        options.waitForReceipt = true;
        options.recipientProfile = edge->alias;
        auto sending = SharedResult<void>::fromTask(owner.service->mesh().send(
            edge->alias.id, transport::gatheringDelegationData(message),
            owner.service->discoveryIdentity().keyring().current(), std::move(options)));
        waitFor(sending);
    };
    using Step = transport::GatheringDelegationMessage::Step;
    const auto& intent = *arrival->intent();
    const std::int64_t epoch = (*owner.service->groupEngine().committedGroups().find(groupId))->epoch();

    // The content of the grant does not matter here: without a challenge before it, the organizer
    // does not act on it.
    send(transport::GatheringDelegationMessage::make(groupId, Step::grant, intent.reference(), Value(Bytes{1, 2, 3})));
    EXPECT_FALSE(participation.joined().isFinished()) << "a grant before any challenge is ignored";
    // One epoch behind the owner's. The two challenges carry different tokens, so the last checks
    // can tell which of them was taken.
    const auto stale = GatheringAdmissionChallenge::create(intent, std::string(24, 'o'), epoch - 1);
    send(transport::GatheringDelegationMessage::make(groupId, Step::challenge, intent.reference(),
                                                     Value(stale.encoded())));
    EXPECT_EQ(arrival->challenge(), nullptr) << "a challenge of an old epoch is ignored";
    const auto fresh = GatheringAdmissionChallenge::create(intent, std::string(24, 'n'), epoch);
    send(transport::GatheringDelegationMessage::make(groupId, Step::challenge, intent.reference(),
                                                     Value(fresh.encoded())));
    // The same message with the owner's present epoch is taken, which shows that the epoch alone
    // kept the earlier challenge out and that the ignored messages did not end the arrival.
    ASSERT_NE(arrival->challenge(), nullptr);
    EXPECT_EQ(arrival->challenge()->token(), fresh.token());
    EXPECT_TRUE(arrival->current());
}

}  // namespace
}  // namespace ulvox::test

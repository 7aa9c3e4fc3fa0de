// Group routes of a fixed group (no gathering, a token identifier): when a
// group has a usable route, the presence tags a device announces, the
// rendezvous of a route and which queued parcels a fixed route may carry.
#include <gtest/gtest.h>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/tests/group_network_fixture.h"

namespace ulvox::group_routes_cases {
namespace {

using test::runTask;

// Small networks of devices form a group, after which a test changes one device's records and asks
// its routes() what they now yield. Route answers are derived from the engine's current state: the
// stored key, the roster, the queue, blocks and running leaves. The helpers therefore put exact
// records in place and wait for the change to finish before returning. Keys are compared through
// commitments and tags, which agree between devices when both hold the same key for the same
// epoch. The constant is the alias under which tags and selectors are made in several tests.
const std::string kAlias(64, 'a');

class GroupRoutesTest : public test::GroupNetworkFixture {
public:
    GroupRoutes& routes(std::size_t device) { return network.engine(device).routes(); }

    // The edit runs inside change(), so it is committed like a change of the engine's own. The
    // device must hold the group, because the result of editGroup is dereferenced without a check.
    void edit(std::size_t device, const std::string& id, std::function<void(PrivateGroup&)> change) {
        std::function<QCoro::Task<void>()> mutation = [this, device, id, change]() -> QCoro::Task<void> {
            change(*network.engine(device).state().editGroup(id));
            co_return;
        };
        runTask(network.engine(device).change(mutation), kLimit);
    }

    void setActivity(std::size_t device, const std::string& id, std::int64_t time) {
        // A group's activity follows from its messages, so it is raised by appending an entry with
        // a new id and the wanted time.
        edit(device, id, [time](PrivateGroup& group) {
            ValueMap entry{{"id", newToken()}, {"time", time}};
            group.messages.push_back(std::make_shared<const ValueMap>(std::move(entry)));
        });
    }

    // A queue entry of the group with a packet body of the kind.
    GroupEntry entry(const std::string& group, const ValueMap& body, std::int64_t expires, ValueMap sent = {}) {
        // The body is nested as JSON text, so kind, author and target are seen once it is parsed.
        // The sent map names who has taken the parcel; when empty, nobody has.
        ValueMap packet{{"body", toJsonText(Value(body))}, {"signature", "s"}};
        return std::make_shared<const ValueMap>(ValueMap{
            {"group", group}, {"packet", Value(packet)}, {"expires", expires}, {"sent", Value(std::move(sent))}});
    }

    void queue(std::size_t device, const std::string& id, GroupEntry queued) {
        // Writes to the queue table directly, which lets a test choose expiry, author and sent
        // marks that normal sending would set itself.
        std::function<QCoro::Task<void>()> mutation = [this, device, id, queued]() -> QCoro::Task<void> {
            network.engine(device).state().tables.queue.assign(id, queued);
            co_return;
        };
        runTask(network.engine(device).change(mutation), kLimit);
    }

    // Another group of device 0 with device 1, its fixed route in place.
    std::string anotherGroup() {
        const std::string id = runTask(network.engine(0).create("More", {profile(1)}), kLimit)->id();
        // The invitation has to reach device 1 before it can decide. The second settle carries the
        // answer back and brings the membership change that gives the group its route; groupId is
        // left as it was.
        runTask(network.settle(), kLimit);
        runTask(network.engine(1).decide(id, true), kLimit);
        runTask(network.settle(), kLimit);
        return id;
    }
};

TEST_F(GroupRoutesTest, AFixedRouteComesWithTheFirstMembershipChange) {
    for (std::size_t i = 0; i < 3; ++i) network.addDevice();
    for (std::size_t i = 0; i < 3; ++i) runTask(network.bringUp(i), kLimit);
    // Built step by step, because the test has to look at the group before anyone has accepted.
    groupId = runTask(network.engine(0).create("Friends", {profile(1), profile(2)}), kLimit)->id();
    EXPECT_FALSE(routes(0).groupRouteEpoch(groupId));
    runTask(network.settle(), kLimit);
    runTask(network.engine(1).decide(groupId, true), kLimit);
    runTask(network.settle(), kLimit);

    const auto owners = routes(0).groupRouteEpoch(groupId);
    ASSERT_TRUE(owners);
    EXPECT_EQ(owners->scope(), GroupRouteScope::fixed);
    // The first acceptance moves the group on to epoch 2, and the key comes with that step.
    EXPECT_EQ(owners->epoch(), 2);
    EXPECT_FALSE(routes(0).gatheringEpoch(groupId));
    const auto members = routes(1).groupRouteEpoch(groupId, GroupRouteScope::fixed);
    ASSERT_TRUE(members);
    // Equal commitments show that owner and member hold the same key.
    EXPECT_EQ(members->commitment(), owners->commitment());
    // Device 2 has not accepted: it holds no route.
    EXPECT_FALSE(routes(2).groupRouteEpoch(groupId));
}

TEST_F(GroupRoutesTest, TheFixedRouteIsAbsentWhileALeaveRuns) {
    form(2);
    ASSERT_TRUE(routes(1).groupRouteEpoch(groupId));
    // The mark is set by hand with no leave running, which shows that the mark alone hides the
    // route while the stored key stays in place.
    network.engine(1).state().leaving.insert(groupId);
    EXPECT_FALSE(routes(1).groupRouteEpoch(groupId));
    // A leave that failed takes its mark off again.
    network.device(1).store->commitFailure = "Disk full";
    // The commit fails, so the leave throws. Its cleanup also removes the mark set above, and the
    // route is back without any new key.
    EXPECT_THROW(runTask(network.engine(1).leave(groupId), kLimit), StateError);
    network.device(1).store->commitFailure.reset();
    EXPECT_TRUE(routes(1).groupRouteEpoch(groupId));
}

TEST_F(GroupRoutesTest, AStoredKeyThatNoLongerBindsRaises) {
    form(2);
    const std::int64_t epoch = group(1)->epoch();
    edit(1, groupId, [epoch, this](PrivateGroup& record) {
        // Group, epoch and scope are all correct. The key is newly drawn, so it no longer matches
        // what the manifest commits to.
        record.fixedRouteKey = GatheringEpoch::create(groupId, epoch, GroupRouteScope::fixed).encoded();
    });
    // A key that does not bind is an error and not an absent route, unlike the running leave,
    // which gives an empty result.
    test::expectError<FormatError>([&] { routes(1).groupRouteEpoch(groupId); }, "Unbound fixed group epoch key");
}

TEST_F(GroupRoutesTest, TagsComeFromPendingThenActiveGroupsAtMostTwo) {
    form(2);
    const std::string first = groupId;
    const std::string second = anotherGroup();
    const std::string third = anotherGroup();
    const std::int64_t later = network.nowMs + 10'000'000;
    const auto tagOf = [this](const std::string& id) { return routes(0).groupRouteEpoch(id)->tag(kAlias); };
    const std::string local = profile(0).id;
    const ValueMap post{{"kind", "post"}, {"author", local}};
    const ValueMap receipt{{"kind", "receipt"}, {"author", local}};
    // Marks device 1 as having taken the parcel.
    const ValueMap taken{{network.device(1).identity->id(), true}};
    // The rows build on each other, since nothing an arrange step does is undone. Their order
    // matters.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Indexes into the three groups in the order of the expected tags.
        std::vector<int> expected;
        bool includeFixedGroups = true;
    };
    std::vector<std::string> ids{first, second, third};
    // The first group keeps index 0 and the other two are sorted by id, because groups of equal
    // activity are expected in id order.
    std::sort(ids.begin() + 1, ids.end());
    const std::vector<Case> cases{
        {"activities 5, 9 and 9",
         [&] {
             // Activity 9 beats 5, so groups 1 and 2 fill the two places and group 0 gets no tag.
             // In the next row an entry that expires exactly now counts as expired. The post in
             // the fourth row is pending work, which puts group 0 first and pushes group 2 out.
             setActivity(0, ids[0], 5);
             setActivity(0, ids[1], 9);
             setActivity(0, ids[2], 9);
         },
         {1, 2}},
        {"an expired entry never counts", [&] { queue(0, "old", entry(ids[0], post, network.nowMs)); }, {1, 2}},
        {"a taken receipt does not count", [&] { queue(0, "r", entry(ids[0], receipt, later, taken)); }, {1, 2}},
        {"a taken post counts", [&] { queue(0, "p", entry(ids[0], post, later, taken)); }, {0, 1}},
        {"without fixed groups", [] {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::vector<std::string> expected;
        for (int index : c.expected) expected.push_back(tagOf(ids[static_cast<std::size_t>(index)]));
        // The vectors are compared in order, so a tag in the wrong place fails too. In the last
        // row the pending post is still queued, hence the empty result comes from the flag.
        EXPECT_EQ(routes(0).gatheringRecognitionTags(kAlias, c.includeFixedGroups), expected);
    }
}

TEST_F(GroupRoutesTest, ARendezvousFindsTheOneRouteWhoseSelectorMatches) {
    form(2);
    // Gives device 1 a second route, so the selector has to pick one of two.
    anotherGroup();
    const auto route = *routes(1).groupRouteEpoch(groupId);
    const std::string initiator(64, 'b');
    // The selector covers both aliases and the session name, so the same selector with another
    // session finds nothing.
    const std::string selector = route.selector(initiator, kAlias, "session");
    const auto found = routes(1).gatheringRendezvous(initiator, kAlias, "session", selector, GroupRouteScope::fixed);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->commitment(), route.commitment());
    EXPECT_FALSE(routes(1).gatheringRendezvous(initiator, kAlias, "other", selector));
    EXPECT_FALSE(routes(1).gatheringRendezvous(initiator, kAlias, "session", selector, GroupRouteScope::gathering));
    // A malformed alias raises an error, whereas a selector that matches no route gives an empty
    // result.
    test::expectError<FormatError>([&] { routes(1).gatheringRendezvous("NOPE", kAlias, "session", selector); },
                                   "Invalid gathering rendezvous");
    // A peer announcing the route's tag for its alias is recognised.
    PeerProfile peer;
    // The peer's id must be the alias its tag was made for, since recognition computes the tag
    // again from that id.
    peer.id = kAlias;
    peer.recognition = {route.tag(kAlias)};
    ASSERT_EQ(routes(0).recognizedGroupRoutes(peer).size(), 1u);
    EXPECT_EQ(routes(0).recognizedGroupRoutes(peer).front().group(), groupId);
}

TEST_F(GroupRoutesTest, AMemberIsCurrentOnTheRouteOnlyWithItsRosterKeys) {
    form(3);
    EXPECT_TRUE(routes(0).groupRouteMemberCurrent(groupId, profile(1), GroupRouteScope::fixed));
    EXPECT_FALSE(routes(0).gatheringMemberCurrent(groupId, profile(1)));
    PeerProfile other = profile(1);
    // Id and profile remain those of device 1 and the keys are those of device 2, so matching by
    // id alone would wrongly accept it.
    other.identity = network.device(2).identity->publicKeys();
    EXPECT_FALSE(routes(0).groupRouteMemberCurrent(groupId, other, std::nullopt));
    // Done last because the block stays in place. It overrides keys that are correct.
    network.device(0).blocked.insert(profile(1).id);
    EXPECT_FALSE(routes(0).groupRouteMemberCurrent(groupId, profile(1), std::nullopt));
}

TEST_F(GroupRoutesTest, TheMembershipPairingListsTheOtherJoinedMembers) {
    form(3);
    const auto route = *routes(1).groupRouteEpoch(groupId);
    const auto pairing =
        routes(1).openGroupRouteMembership(route, [] { return true; }, true, profile(1), profile(0));
    std::vector<std::string> ids;
    for (const auto& participant : pairing->participants()) ids.push_back(participant.id);
    // Device 1 opened the pairing and is not listed itself.
    EXPECT_EQ(ids, (std::vector<std::string>{profile(0).id, profile(2).id}));
    EXPECT_TRUE(pairing->current());
    // The pairing asks again at each call of current(), so a block set after opening ends it, even
    // when it concerns one of several participants.
    network.device(1).blocked.insert(profile(2).id);
    EXPECT_FALSE(pairing->current());
    // Same group, epoch and scope with a key of its own, so it is not the route device 1 holds.
    const auto stale = GatheringEpoch::create(groupId, route.epoch(), GroupRouteScope::fixed);
    EXPECT_THROW(routes(1).openGroupRouteMembership(stale, [] { return true; }, true, profile(1), profile(0)),
                 GroupAdmissionCancelled);
}

TEST_F(GroupRoutesTest, AFixedRouteCarriesOnlyOwnReceiptsAndPlainPostsToTheirAddressee) {
    form(3);
    const std::string local = profile(0).id;
    const std::string plain = runTask(post(0, "plain"), kLimit);
    edit(0, groupId, [](PrivateGroup& record) {
        // The attachment is an empty map: having the key is enough to make the post more than
        // plain.
        record.messages.push_back(std::make_shared<const ValueMap>(
            ValueMap{{"id", "with-attachment"}, {"attachment", Value(ValueMap{})}}));
    });
    const std::string member = profile(1).id;
    const std::int64_t later = network.nowMs + 1'000'000;
    struct Case {
        const char* name;
        ValueMap body;
        bool allowed;
    };
    // Each refused row differs from an allowed one in a single field. A post whose entry is gone
    // is refused as well, because it cannot be shown to be plain.
    const std::vector<Case> cases{
        {"own receipt", {{"kind", "receipt"}, {"author", local}, {"target", member}}, true},
        {"own plain post", {{"kind", "post"}, {"author", local}, {"target", member}, {"message", plain}}, true},
        {"receipt to another member", {{"kind", "receipt"}, {"author", local}, {"target", profile(2).id}}, false},
        {"post of another member", {{"kind", "post"}, {"author", profile(2).id}, {"target", member}, {"message", plain}},
         false},
        {"post with an attachment",
         {{"kind", "post"}, {"author", local}, {"target", member}, {"message", "with-attachment"}}, false},
        {"post whose entry is gone", {{"kind", "post"}, {"author", local}, {"target", member}, {"message", "gone"}},
         false},
        {"announcement proposal", {{"kind", "gatheringAnnouncementProposal"}, {"author", local}, {"target", member}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry is judged directly and does not enter the queue.
        EXPECT_EQ(routes(0).fixedRouteAllows(entry(groupId, c.body, later), profile(1)), c.allowed);
    }
}

TEST_F(GroupRoutesTest, ResumingOnTheFixedRouteOffersExactlyTheTakenOwnParcelsAgain) {
    form(3);
    const std::string local = profile(0).id;
    const std::string member = profile(1).id;
    const std::int64_t later = network.nowMs + 1'000'000;
    // Both receipts start out as taken by the member, so neither would be sent again without the
    // resume.
    const ValueMap taken{{member, true}};
    queue(0, "own-receipt", entry(groupId, {{"kind", "receipt"}, {"author", local}, {"target", member}}, later, taken));
    queue(0, "other-receipt",
          entry(groupId, {{"kind", "receipt"}, {"author", profile(2).id}, {"target", member}}, later, taken));
    // Deliveries made while the group was formed must not count, so the search starts here.
    const std::size_t before = network.deliveries.size();
    runTask(routes(0).resumeOnFixedRoute(groupId, profile(1), [] { return true; }), kLimit);
    std::size_t receipts = 0;
    for (std::size_t i = before; i < network.deliveries.size(); ++i) {
        const auto& delivery = network.deliveries[i];
        if (delivery.from == "d0" && delivery.to == member && delivery.kind == "receipt") ++receipts;
    }
    // Only the own receipt went again (and is taken again now).
    EXPECT_EQ(receipts, 1u);
    const GroupEntry* other = network.engine(0).state().tables.queue.find("other-receipt");
    ASSERT_NE(other, nullptr);
    // The mark is still set, so the receipt written by device 2 was left alone.
    EXPECT_TRUE((*other)->get("sent").asMap().get(member).isTrue());
}


TEST_F(GroupRoutesTest, MembersRecogniseEachOthersTagsUntilTheNextEpoch) {
    form(4);
    // The fifth device is never invited and serves as the outsider.
    network.addDevice();
    runTask(network.bringUp(4), kLimit);
    const auto announced = [this](std::size_t device) {
        PeerProfile peer;
        // Device 0 gets 64 times a, device 1 gets b and so on. Tags depend on the alias, so the
        // members announce different tags for one and the same route.
        peer.id = std::string(64, static_cast<char>('a' + device));
        peer.recognition = routes(device).gatheringRecognitionTags(peer.id);
        return peer;
    };
    std::vector<PeerProfile> before;
    for (std::size_t device = 0; device < 4; ++device) {
        before.push_back(announced(device));
        EXPECT_LE(before.back().recognition.size(), 2u);
        ASSERT_EQ(before.back().recognition.size(), 1u);
    }
    for (std::size_t device = 0; device < 4; ++device) {
        for (std::size_t other = 0; other < 4; ++other) {
            if (other == device) continue;
            SCOPED_TRACE(std::to_string(device) + " sees " + std::to_string(other));
            EXPECT_EQ(routes(device).recognizedGroupRoutes(before[other]).size(), 1u);
        }
        // Without the group's key the outsider cannot match a tag to any route.
        EXPECT_TRUE(routes(4).recognizedGroupRoutes(before[device]).empty());
    }
    // Device 3 leaves: the owner's next epoch draws a new key.
    runTask(network.engine(3).leave(groupId), kLimit);
    runTask(network.settle(), kLimit);
    // Both must have reached the new epoch, or the comparisons below would say nothing about the
    // new key.
    ASSERT_EQ(group(1)->epoch(), group(0)->epoch());
    const PeerProfile after = announced(1);
    // Device 1 uses the same alias as before, so the changed tag comes from the changed key.
    EXPECT_NE(after.recognition, before[1].recognition);
    EXPECT_EQ(routes(0).recognizedGroupRoutes(after).size(), 1u);
    // The owner does not go on accepting tags of the old epoch, so a tag the departed member could
    // still compute is worthless.
    EXPECT_TRUE(routes(0).recognizedGroupRoutes(before[1]).empty());
}

}  // namespace
}  // namespace ulvox::group_routes_cases

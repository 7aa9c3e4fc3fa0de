// Transient group controls between engines on the in-memory network: the
// form a receiver accepts, repeats, the per-neighbour budget and the caps,
// the talkie binding, live-video invitations with their include check and
// routes, and the admission of reactions and poll controls.
#include "ulvox_transport/groups/group_transient_controls.h"

#include <gtest/gtest.h>

#include "ulvox_transport/groups/tests/group_features_fixture.h"

namespace ulvox::test {
namespace {

// Drives controls in two ways: claim() and invite() send through a device's engine, while the
// fixture's deliver() hands one device a control as if from a neighbour. Results are read from
// what a device remembers, through seen(), and what it passes on to its observer, through
// observed().
class GroupTransientTest : public GroupFeaturesFixture {
public:
    // Live-video controls are counted apart from the others, so a test has to say which of the two
    // counts it wants.
    std::size_t seen(std::size_t device, bool liveVideo = false) {
        return network.engine(device).transientControls().seenCount(liveVideo);
    }
    std::size_t observed(std::size_t device) { return network.device(device).observed.size(); }
    // Transient sends made by the device.
    std::size_t sentBy(std::size_t device) {
        std::size_t count = 0;
        for (const auto& send : network.transientSends) count += send.from == network.device(device).name ? 1 : 0;
        return count;
    }
    // A new token for each call makes every claim a control of its own and not a repeat.
    QCoro::Task<void> claim(std::size_t device) {
        auto sending = network.engine(device).sendTalkieFloor(groupId, TalkieFloorSignal(newToken(), true), {});
        co_await sending;
    }
    // An empty include sets no condition on the members. The alias is a fixed run of 64
    // characters, so that a test can recognise it at the receiver.
    QCoro::Task<void> invite(std::size_t device, GroupTransientControls::Include include = {}) {
        const GroupLiveVideoInvitation invitation(std::string(64, 'b'), newToken());
        auto sending = network.engine(device).sendLiveVideoInvitation(groupId, invitation, {}, std::move(include));
        co_await sending;
    }
};

struct FormCase {
    const char* name;
    // Changes the default control in place; an empty function leaves it valid.
    std::function<void(GroupFeaturesFixture::Transient&)> shape;
    // Addressed to device 2 (carried on) or to the receiver, device 0.
    bool relay;
    // Accepted means remembered by the receiver, and forwarded means sent on by it. A control may
    // be accepted without being forwarded, as at 14 hops.
    bool accepted;
    bool forwarded;
};

class TransientForm : public GroupTransientTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(TransientForm, TakenAndCarriedWithinTheLimits) {
    form(3);
    GroupFeaturesFixture::Transient shape;
    GetParam().shape(shape);
    // Taken after the group is formed, so that only sends caused by this delivery are looked at.
    const std::size_t before = network.transientSends.size();
    // A refused control gives no error to the neighbour either; it is dropped, and only the counts
    // tell the cases apart.
    EXPECT_EQ(deliver(1, 0, transient(1, GetParam().relay ? 2 : 0, shape)), "");
    EXPECT_EQ(seen(0), GetParam().accepted ? 1U : 0U);
    EXPECT_EQ(network.transientSends.size() > before, GetParam().forwarded);
    // The observer is checked just for controls addressed to device 0 itself.
    if (!GetParam().relay) EXPECT_EQ(observed(0), GetParam().accepted ? 1U : 0U);
    for (std::size_t i = before; i < network.transientSends.size(); ++i) {
        // Each carried copy counts one hop more, so a control that arrives with 13 leaves with 14.
        EXPECT_EQ(network.transientSends[i].hops, shape.hops + 1);
        // A control is not sent back to the neighbour that brought it.
        EXPECT_NE(network.transientSends[i].to, profile(1).id);
    }
}

// The cases sit on both sides of each limit. 13 hops are carried on as 14, 14 are taken but go no
// further, and 15 are refused, as is a hop limit of 16. An id of 128 characters passes while 129
// or none fails, and a lifetime of 20,001 ms is too long.
INSTANTIATE_TEST_SUITE_P(
    Table, TransientForm,
    ::testing::Values(FormCase{"ForUs", [](auto&) {}, false, true, false},
                      FormCase{"Hops13Carried", [](auto& t) { t.hops = 13; }, true, true, true},
                      FormCase{"Hops14TakenNotCarried", [](auto& t) { t.hops = 14; }, true, true, false},
                      FormCase{"Hops14ForUs", [](auto& t) { t.hops = 14; }, false, true, false},
                      FormCase{"Hops15", [](auto& t) { t.hops = 15; }, true, false, false},
                      FormCase{"HopLimit16", [](auto& t) { t.hopLimit = 16; }, true, false, false},
                      FormCase{"Id128", [](auto& t) { t.id = std::string(128, 'i'); }, false, true, false},
                      FormCase{"Id129", [](auto& t) { t.id = std::string(129, 'i'); }, false, false, false},
                      FormCase{"IdEmpty", [](auto& t) { t.id.clear(); }, false, false, false},
                      FormCase{"Lifetime20001", [](auto& t) { t.lifetimeMs = 20'001; }, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupTransientTest, ARepeatCountsOnceUntilItsEntryExpires) {
    form(3);
    GroupFeaturesFixture::Transient shape;
    const Bytes control = transient(1, 0, shape);
    EXPECT_EQ(deliver(1, 0, control), "");
    // The same bytes come through another neighbour, so repeats are recognised by the control and
    // not by who delivered it.
    EXPECT_EQ(deliver(2, 0, control), "");
    EXPECT_EQ(observed(0), 1U);
    // One millisecond short of 20 seconds, the entry is still remembered.
    network.nowMs += 19'999;
    EXPECT_EQ(deliver(2, 0, control), "");
    EXPECT_EQ(observed(0), 1U);
    // 21,000 ms have now passed in all. The entry is gone, and the same control counts as new.
    network.nowMs += 1'001;
    EXPECT_EQ(deliver(2, 0, control), "");
    EXPECT_EQ(observed(0), 2U);
}

TEST_F(GroupTransientTest, OneNeighbourHas120ControlsAMinute) {
    form(3);
    for (int i = 0; i < 120; ++i) deliver(1, 0, transient(1, 0, {}));
    EXPECT_EQ(observed(0), 120U);
    // The 121st control within the same minute is dropped without reaching the observer.
    deliver(1, 0, transient(1, 0, {}));
    EXPECT_EQ(observed(0), 120U);
    // The budget belongs to the neighbour, so device 2 can still deliver while device 1 has used
    // up its share.
    deliver(2, 0, transient(2, 0, {}));
    EXPECT_EQ(observed(0), 121U);
    // A full minute later device 1 has room again.
    network.nowMs += 60'000;
    deliver(1, 0, transient(1, 0, {}));
    EXPECT_EQ(observed(0), 122U);
}

TEST_F(GroupTransientTest, FiveHundredTwelveRememberedControlsHoldOffNewOnes) {
    // Six devices give device 0 five neighbours, enough to reach 512 controls without any of them
    // going over 120.
    form(6);
    // The controls go round the neighbours, so devices 1 and 2 deliver 103 each and the other
    // three 102.
    for (std::size_t i = 0; i < 512; ++i) deliver(1 + i % 5, 0, transient(1 + i % 5, 0, {}));
    ASSERT_EQ(seen(0), 512U);
    // Device 1 is still under its own budget with this one, its 104th, so it is the cap on
    // remembered controls that holds it off.
    deliver(1, 0, transient(1, 0, {}));
    EXPECT_EQ(observed(0), 512U);
    // After 20 seconds the 512 entries have expired, but the minute of the budget has not. The
    // single entry seen afterwards shows that the old ones were dropped to make room.
    network.nowMs += 20'000;
    deliver(1, 0, transient(1, 0, {}));
    EXPECT_EQ(observed(0), 513U);
    EXPECT_EQ(seen(0), 1U);
}

TEST_F(GroupTransientTest, AFloorClaimReachesEveryOtherMemberThroughNeighbours) {
    form(4);
    // 0 - 1 - 2 - 3 in a line.
    network.separate(0, 2);
    network.separate(0, 3);
    network.separate(1, 3);
    runTask(claim(0), kLimit);
    for (std::size_t device = 1; device < 4; ++device) {
        // Exactly one: devices 2 and 3 have no direct link to device 0 and get the claim only
        // because their neighbours carry it on.
        ASSERT_EQ(observed(device), 1U) << device;
        // The author stays device 0 even where another device made the delivery.
        EXPECT_EQ(network.device(device).observed.front().author, profile(0).id);
        EXPECT_EQ(network.device(device).observed.front().group, groupId);
        EXPECT_TRUE(TalkieFloorSignal::parse(Value(network.device(device).observed.front().signal)).has_value());
    }
}

TEST_F(GroupTransientTest, ABlockedOwnerStopsLiveVideoOnly) {
    form(3);
    network.device(1).blocked.insert(profile(0).id);
    // With the owner blocked, device 1 can capture no talkie binding for the group.
    EXPECT_FALSE(network.engine(1).captureTalkieBinding(groupId).has_value());
    // The invitation comes from device 2, which is not blocked, so it is the block on the owner
    // that stops it.
    runTask(invite(2), kLimit);
    EXPECT_EQ(observed(1), 0U);
    runTask(claim(2), kLimit);
    EXPECT_EQ(observed(1), 1U);
}

TEST_F(GroupTransientTest, AnInvitationSkipsTheMemberIncludeRefuses) {
    form(4);
    const std::string skipped = profile(2).id;
    runTask(invite(0, [skipped](const std::string& member) { return member != skipped; }), kLimit);
    EXPECT_EQ(observed(1), 1U);
    // Devices 1 and 3 did receive the invitation, so this also shows that they did not carry it on
    // to the member who was left out.
    EXPECT_EQ(observed(2), 0U);
    EXPECT_EQ(observed(3), 1U);
    ASSERT_TRUE(network.device(1).observed.front().invitation.has_value());
    EXPECT_EQ(network.device(1).observed.front().invitation->alias(), std::string(64, 'b'));
}

TEST_F(GroupTransientTest, LiveVideoCrossesGatheringEdgesButNeverFixedOnes) {
    form(3);
    // Device 2 is cut off from both others, which leaves the edge set below as its only way in.
    network.separate(0, 2);
    network.separate(1, 2);
    // With the first flag set the edge is a fixed one, and neither the invitation nor the claim
    // crosses it.
    network.device(0).edges = {GatheringGroupPeer{true, groupId, profile(2)}};
    runTask(invite(0), kLimit);
    runTask(claim(0), kLimit);
    EXPECT_EQ(observed(2), 0U);
    network.device(0).edges = {GatheringGroupPeer{false, groupId, profile(2)}};
    // Over the gathering edge the claim is tried first and must still not arrive, so the one
    // control observed afterwards can only be the invitation.
    runTask(claim(0), kLimit);
    EXPECT_EQ(observed(2), 0U);
    runTask(invite(0), kLimit);
    ASSERT_EQ(observed(2), 1U);
    EXPECT_TRUE(network.device(2).observed.front().invitation.has_value());
}

TEST_F(GroupTransientTest, ARetiredBindingStaysRetired) {
    form(3);
    auto binding = network.engine(1).captureTalkieBinding(groupId);
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->epoch, epoch(1));
    EXPECT_EQ(binding->rosterDigest.size(), 64U);
    EXPECT_TRUE(binding->allows(profile(2)));
    // Blocking one member ends the binding for that member alone; the binding as a whole stays
    // current.
    network.device(1).blocked.insert(profile(2).id);
    EXPECT_FALSE(binding->memberCurrent(profile(2).id));
    network.device(1).blocked.clear();
    // Lifting the block does not bring the member back into this binding.
    EXPECT_FALSE(binding->memberCurrent(profile(2).id));
    EXPECT_TRUE(binding->current());
    // Blocking the owner ends the whole binding, and that too outlasts the block.
    network.device(1).blocked.insert(profile(0).id);
    EXPECT_FALSE(binding->current());
    network.device(1).blocked.clear();
    EXPECT_FALSE(binding->current());
    EXPECT_FALSE(binding->allows(profile(0)));
    // Only the old binding is lost: once the block is lifted, a new one can be captured.
    EXPECT_TRUE(network.engine(1).captureTalkieBinding(groupId).has_value());
}

TEST_F(GroupTransientTest, ControlAdmissionFollowsTheCommittedGroup) {
    form(3);
    announce();
    const std::string id = runTask(post(0, "plans"), kLimit);
    // Lets the post reach the members before any reaction to it is delivered.
    runTask(network.settle(), kLimit);
    // A reaction of another epoch, or from a member who is not joined, is
    // cancelled before its change.
    Bytes stale = reaction(1, 0, PrivateReaction{id, 1, PrivateReactionChoice::heart});
    // The body is JSON text inside a JSON packet, so it is parsed twice, changed and then signed
    // again by device 1. The signature fits the new body, and the epoch is what is left to refuse.
    std::string text(stale.begin(), stale.end());
    ValueMap body = parseJson(parseJson(text).asMap().get("body").asText()).asMap();
    body.erase("createdAt");
    body.erase("lifetimeMs");
    body.set("epoch", epoch(0) + 1);
    EXPECT_EQ(deliver(1, 0, signedPacket(1, body)), "GroupAdmissionCancelled");
    network.device(0).blocked.insert(profile(2).id);
    EXPECT_EQ(deliver(1, 0, reaction(1, 2, PrivateReaction{id, 1, PrivateReactionChoice::heart})),
              "GroupAdmissionCancelled");
    // The block stands for one delivery only, so that the next one is judged on a group where
    // device 2 is joined again.
    network.device(0).blocked.clear();
    EXPECT_EQ(deliver(1, 0, reaction(1, 0, PrivateReaction{id, 1, PrivateReactionChoice::heart})), "");
    // Exactly one reaction is stored, so the two cancelled ones left nothing behind.
    EXPECT_EQ(network.engine(0).reactions().reactionsFor(groupId, id).size(), 1U);
}

}  // namespace
}  // namespace ulvox::test

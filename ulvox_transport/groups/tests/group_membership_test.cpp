// Group membership: creation limits, invitations and decisions, the
// owner's next epoch with retired commitments, the rules a member applies
// to a new manifest, removal, the owner's close, leaving (whose mark comes
// off also when the leave fails) and the notification settings.
#include "ulvox_transport/groups/group_membership.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_transport/groups/tests/group_network_fixture.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox::group_membership_cases {
namespace {

using test::GroupEngineBed;
using test::runTask;

// The index goes into the id, the name and both seeds, so different small indexes give different
// people with different keys. The tests use 0 to 15 for known contacts and 20 for a stranger.
PeerProfile contact(int index) {
    PeerProfile profile;
    profile.id = "c" + std::to_string(index);
    profile.name = "Contact " + std::to_string(index);
    profile.identity = MeshIdentity::fromPrivateSeeds(Bytes(32, static_cast<std::uint8_t>(0x30 + index)),
                                                      Bytes(32, static_cast<std::uint8_t>(0x80 + index)))
                           .publicKeys();
    return profile;
}

class GroupCreationTest : public ::testing::Test {
public:
    void SetUp() override {
        // Sixteen contacts are one more than a group takes, so the oversized list can be made of
        // people who are each acceptable by themselves.
        for (int i = 0; i < 16; ++i) bed.contacts.push_back(contact(i));
        engine = bed.build();
        runTask(engine->start());
    }
    void TearDown() override { runTask(engine->close()); }

    // Takes the first contacts in order. The count must not exceed the sixteen held, since the end
    // iterator would otherwise run past the vector.
    std::vector<PeerProfile> contacts(std::size_t count) {
        return std::vector<PeerProfile>(bed.contacts.begin(), bed.contacts.begin() + static_cast<long>(count));
    }

    GroupEngineBed bed;
    std::unique_ptr<PrivateGroupEngine> engine;
};

TEST_F(GroupCreationTest, FifteenInviteesAreTakenAndSixteenRefused) {
    // The creator counts in the roster but gets no invitation: 15 invitees give 16 commitments and
    // 15 queued packets. The blanks around the name are trimmed off.
    const GroupRecord group = runTask(engine->create(" Walk ", contacts(15)));
    EXPECT_EQ(group->name(), "Walk");
    EXPECT_EQ(group->invited.size(), 15U);
    EXPECT_EQ(group->rosterCommitments()->size(), 16U);
    EXPECT_EQ(engine->state().tables.queue.size(), 15U);
    test::expectTaskError<ArgumentError>(engine->create("Walk", contacts(16)), "Invalid group members");
}

TEST_F(GroupCreationTest, BadMemberListsAreRefusedBeforeAnyChange) {
    auto self = contacts(1);
    self.push_back(GroupEngineBed::aliceProfile());
    test::expectTaskError<ArgumentError>(engine->create("x", self), "Invalid group members");
    auto twice = contacts(1);
    twice.push_back(twice.front());
    test::expectTaskError<ArgumentError>(engine->create("x", twice), "Invalid group members");
    // An empty list is refused for an ordinary group; the gathering test passes the same list
    // together with the gathering flag and succeeds.
    test::expectTaskError<ArgumentError>(engine->create("x", {}), "Invalid group members");
    PeerProfile bar = contact(20);
    // This person is not a contact either, yet the error is the one for a malformed list. The form
    // of the list is thus checked before consent; with its plain id the same person gets the
    // consent error on the next call.
    bar.id = "a|b";
    test::expectTaskError<ArgumentError>(engine->create("x", {bar}), "Invalid group members");
    test::expectTaskError<StateError>(engine->create("x", {contact(20)}), "Unsupported or unconsented member");
    // c0 is a known contact, so the block alone causes the refusal. It is set after the engine
    // started, so create() must look it up at the time of the call.
    bed.blocked.insert("c0");
    test::expectTaskError<StateError>(engine->create("x", contacts(1)), "Unsupported or unconsented member");
    EXPECT_TRUE(engine->groups().empty());
}

TEST_F(GroupCreationTest, TheThirtyThirdGroupIsRefused) {
    // The same single contact serves for all 32 groups, so the refusal that follows depends on the
    // number of groups and not on who is in them.
    for (int i = 0; i < 32; ++i) runTask(engine->create("g" + std::to_string(i), contacts(1)));
    test::expectTaskError<StateError>(engine->create("last", contacts(1)), "Group limit reached");
}

TEST_F(GroupCreationTest, AGatheringWithoutMembersIsOpenAndHoldsItsRouteKey) {
    const GroupRecord group = runTask(engine->create("Meet", {}, true));
    ASSERT_TRUE(group->gathering());
    EXPECT_TRUE(group->gathering()->open());
    EXPECT_TRUE(group->gatheringRouteKey.has_value());
    // With nobody invited, the front member is the creator.
    EXPECT_EQ(group->members().front().gender, "unspecified");
}

TEST_F(GroupCreationTest, AnUnpermittedGroupIsRefused) {
    // Withdrawn after the engine has started, so the permission has to be read by create() itself.
    bed.permitted = false;
    test::expectTaskError<StateError>(engine->create("x", contacts(1)), "Group contact authorization required");
}

// These tests run several engines on one network. Index 0 is the owner, group(i) reads the group
// as device i holds it, and settle() lets the packets under way arrive before a test looks at the
// result.
class GroupMembershipTest : public test::GroupNetworkFixture {};

TEST_F(GroupMembershipTest, ADeclineRetiresTheCommitmentAndNoLaterManifestRestoresIt) {
    for (int i = 0; i < 3; ++i) network.addDevice();
    for (int i = 0; i < 3; ++i) runTask(network.bringUp(static_cast<std::size_t>(i)), kLimit);
    // The group is created by hand and not through form(), because the test needs both invitations
    // still undecided.
    groupId = runTask(network.engine(0).create("Friends", {profile(1), profile(2)}), kLimit)->id();
    runTask(network.settle(), kLimit);
    EXPECT_FALSE(group(1)->accepted);
    EXPECT_EQ(group(1)->invitationNames, (std::vector<std::string>{"Device 1", "Device 2"}));
    runTask(network.engine(1).decide(groupId, true), kLimit);
    runTask(network.engine(2).decide(groupId, false), kLimit);
    runTask(network.settle(), kLimit);
    const GroupRecord owner = group(0);
    EXPECT_EQ(owner->members().size(), 2U);
    // Device 2 leaves the members and its commitment moves to the retired list, which goes out in
    // the owner's manifest. Device 1 ends up with that same manifest.
    EXPECT_EQ(owner->retiredCommitments(), (std::vector<std::string>{PrivateGroup::memberCommitment(groupId, profile(2))}));
    EXPECT_TRUE(group(2)->declined);
    EXPECT_EQ(group(1)->manifest(), owner->manifest());
    test::expectTaskError<StateError>(network.engine(2).decide(groupId, true), "No pending invitation");

    // The owner's next manifest without the retired entry is refused.
    ValueMap edited = owner->content();
    edited.set("epoch", owner->epoch() + 1);
    edited.erase("retired");
    // The route is renewed for the new epoch so that the missing retired list is the one rule
    // broken. With the old route kept, the edit would break the rotation rule as well.
    edited.set("fixedRoute", GatheringEpoch::create(groupId, owner->epoch() + 1, GroupRouteScope::fixed).commitment());
    const std::string text = toJsonText(Value(edited));
    // Signed with the owner's real key, so the manifest itself verifies and the refusal has to
    // come from checkMembershipUpdate.
    const PrivateGroup next = PrivateGroup::verifyManifest(text, network.device(0).identity->sign(text));
    test::expectError<FormatError>([&] { GroupMembership::checkMembershipUpdate(*group(1), next, profile(1)); },
                                   "Retired group member restored");
    ValueMap unrotated = owner->content();
    // The opposite edit: the retired list stays and the epoch rises by one, but fixedRoute is
    // still the commitment of the epoch before.
    unrotated.set("epoch", owner->epoch() + 1);
    const std::string same = toJsonText(Value(unrotated));
    const PrivateGroup kept = PrivateGroup::verifyManifest(same, network.device(0).identity->sign(same));
    test::expectError<FormatError>([&] { GroupMembership::checkMembershipUpdate(*group(1), kept, profile(1)); },
                                   "Fixed group route was not rotated");
}

TEST_F(GroupMembershipTest, AGatheringInvitationIsDeclinedButNotAcceptedWithoutTheCode) {
    for (int i = 0; i < 2; ++i) network.addDevice();
    for (int i = 0; i < 2; ++i) runTask(network.bringUp(static_cast<std::size_t>(i)), kLimit);
    groupId = runTask(network.engine(0).create("Meet", {profile(1)}, true), kLimit)->id();
    runTask(network.settle(), kLimit);
    ASSERT_TRUE(group(1));
    test::expectTaskError<StateError>(network.engine(1).decide(groupId, true),
                                      "A gathering invitation requires the current QR");
    // The refused acceptance left the invitation pending, otherwise this decline would fail with
    // "No pending invitation".
    runTask(network.engine(1).decide(groupId, false), kLimit);
    EXPECT_TRUE(group(1)->declined);
}

TEST_F(GroupMembershipTest, AnInvitationNamingTwoMembersIsUnbound) {
    form(2);
    const GroupRecord owner = group(0);
    // Author, target and signature are all genuine. What does not fit is the manifest: it is the
    // one of the formed group and lists both devices as members already.
    ValueMap body{{"id", newToken()},       {"kind", "invite"},   {"group", groupId},
                  {"author", "d0"},         {"invitees", Value(ValueList{"Device 1"})},
                  {"manifest", owner->manifest()}, {"manifestSignature", owner->signature()}, {"target", "d1"}};
    auto receiving = network.engine(1).receive(profile(0), packet(0, body));
    test::expectTaskError<FormatError>(std::move(receiving), "Unbound group invitation");
}

TEST_F(GroupMembershipTest, AnInvitationWhoseManifestNamesAnotherOwnerIsUnbound) {
    form(3);
    // The inviter signs a manifest of its own under a third device's name,
    // with its own keys in that member's place: every signature checks out,
    // but taken, it would make the inviter the owner the third device is
    // known as.
    const std::string impersonated = profile(2).id;
    PeerProfile posing = profile(0);
    // The profile keeps device 0's keys and takes device 2's id. Signatures made by device 0
    // therefore match the keys listed for the claimed owner.
    posing.id = impersonated;
    const std::string id = newToken();
    ValueMap manifest{{"id", id}, {"name", "Friends"}, {"owner", impersonated}, {"epoch", 1}};
    manifest.append("members", Value(ValueList{Value(posing.toJson())}));
    // The commitment is computed from the posing profile, so roster and members agree with each
    // other and the manifest has no inner contradiction to be refused for.
    manifest.append("roster", Value(ValueList{Value(PrivateGroup::memberCommitment(id, posing))}));
    const std::string text = toJsonText(Value(manifest));
    ValueMap body{{"id", newToken()},
                  {"kind", "invite"},
                  {"group", id},
                  {"author", profile(0).id},
                  {"invitees", Value(ValueList{"Device 1"})},
                  {"manifest", text},
                  {"manifestSignature", network.device(0).identity->sign(text)},
                  {"target", profile(1).id}};
    // Sender and author are both device 0, while the manifest names device 2 as owner. That
    // mismatch is what leaves the invitation unbound.
    test::expectTaskError<FormatError>(network.engine(1).receive(profile(0), packet(0, body)),
                                       "Unbound group invitation");
    // The refusal must come before anything is stored, so no group may exist under the new id.
    for (const auto& held : network.engine(1).groups()) EXPECT_NE(held->id(), id);
}

// The owner's next epoch, made while the second device was away: the
// third holds the manifest and its own copy of the new fixed route key.
QCoro::Task<void> nextEpochWhileAway(test::GroupNetwork& network, std::string groupId) {
    // Cuts the owner off from device 1, so the new epoch reaches device 2 but not device 1.
    network.partition(0, 1);
    std::function<QCoro::Task<void>()> rotating = [&network, groupId]() -> QCoro::Task<void> {
        PrivateGroup* edited = network.engine(0).state().editGroup(groupId);
        // The member list is passed on unchanged. The call still raises the epoch by one and makes
        // a new fixed route key, which is all the test needs.
        network.engine(0).membership().membership(*edited, edited->members(), {});
        co_return;
    };
    co_await network.engine(0).change(std::move(rotating));
    co_await network.settle();
}

TEST_F(GroupMembershipTest, AMembershipUpdateOnlyTheOwnerSignedIsTaken) {
    form(3);
    const GroupRecord before = group(1);
    runTask(nextEpochWhileAway(network, groupId), kLimit);
    const GroupRecord relayed = group(2);
    ASSERT_EQ(relayed->epoch(), before->epoch() + 1);
    // The key is needed below: device 2 seals its own copy for device 1, just as the owner would.
    ASSERT_TRUE(relayed->fixedRouteKey.has_value());
    // A member passes on the owner's genuine manifest under the owner's
    // name, with the route key sealed to the absent member, signed by
    // itself: every part checks out but the packet's signature.
    const std::string context = std::string("ulvox/group/") + std::string(groupRouteScopeLabel(GroupRouteScope::fixed)) +
                                "/epoch/v1:" + groupId + ":" + std::to_string(relayed->epoch()) + ":" + profile(1).id;
    // The body names the owner as author, and the key is sealed under a context of scope, group,
    // epoch and the recipient's id. The content is thus right for device 1, and only the signer of
    // the packet is not.
    ValueMap body{{"id", newToken()},
                  {"kind", "membership"},
                  {"group", groupId},
                  {"epoch", relayed->epoch()},
                  {"author", profile(0).id},
                  {"target", profile(1).id},
                  {"manifest", relayed->manifest()},
                  {"manifestSignature", relayed->signature()},
                  {"fixedRouteKey", Value(SealedPayload::seal(*profile(1).identity, *relayed->fixedRouteKey, context))}};
    test::expectTaskError<FormatError>(network.engine(1).receive(profile(2), packet(2, body)),
                                       "Unauthorized membership update");
    // Manifest and route key are checked separately, since a refusal halfway could leave one of
    // them replaced.
    EXPECT_EQ(group(1)->manifest(), before->manifest());
    EXPECT_EQ(group(1)->fixedRouteKey, before->fixedRouteKey);
    // The same parts signed by the owner are taken.
    body.set("id", newToken());
    // receive() hands the packet straight to device 1's engine, so the partition does not stand in
    // the way. Apart from the new id, the body is the one refused before.
    runTask(network.engine(1).receive(profile(0), packet(0, body)), kLimit);
    EXPECT_EQ(group(1)->manifest(), relayed->manifest());
    EXPECT_EQ(group(1)->fixedRouteKey, relayed->fixedRouteKey);
}

TEST_F(GroupMembershipTest, AnOwnersMembershipUpdateOfAnOlderOrEqualEpochIsIgnored) {
    for (int i = 0; i < 2; ++i) network.addDevice();
    for (int i = 0; i < 2; ++i) runTask(network.bringUp(static_cast<std::size_t>(i)), kLimit);
    groupId = runTask(network.engine(0).create("Friends", {profile(1)}), kLimit)->id();
    runTask(network.settle(), kLimit);
    // Taken before the acceptance, this record keeps the manifest of the earlier epoch even after
    // the device has moved on, so it can be replayed below.
    const GroupRecord invited = group(1);
    runTask(network.engine(1).decide(groupId, true), kLimit);
    runTask(network.settle(), kLimit);
    const GroupRecord current = group(1);
    ASSERT_GT(current->epoch(), invited->epoch());
    // The current record tests an equal epoch and the invited one an older epoch. Both are genuine
    // manifests signed by the owner.
    for (const GroupRecord& replayed : {current, invited}) {
        ValueMap body{{"id", newToken()},
                      {"kind", "membership"},
                      {"group", groupId},
                      {"epoch", replayed->epoch()},
                      {"author", profile(0).id},
                      {"target", profile(1).id},
                      {"manifest", replayed->manifest()},
                      {"manifestSignature", replayed->signature()}};
        // The task ends without an error: a stale update is passed over and not refused like a
        // forged one. The body brings no route key, and the held one must survive.
        runTask(network.engine(1).receive(profile(0), packet(0, body)), kLimit);
        EXPECT_EQ(group(1)->manifest(), current->manifest()) << replayed->epoch();
        EXPECT_EQ(group(1)->fixedRouteKey, current->fixedRouteKey) << replayed->epoch();
        EXPECT_TRUE(group(1)->accepted);
    }
}

TEST_F(GroupMembershipTest, ARemovedMemberClosesTheGroupAndKeepsItsManifest) {
    form(3);
    // Copied before the removal, to compare with what the removed device still holds afterwards.
    const std::string kept = group(2)->manifest();
    std::function<QCoro::Task<void>()> removing = [this]() -> QCoro::Task<void> {
        PrivateGroup* edited = network.engine(0).state().editGroup(groupId);
        // Device 2 is left out of the list, and that omission is what removes it; the call takes
        // the complete new membership and not a difference.
        std::vector<PeerProfile> members{profile(0), profile(1)};
        network.engine(0).membership().membership(*edited, members, {});
        co_return;
    };
    runTask(network.engine(0).change(std::move(removing)), kLimit);
    runTask(network.settle(), kLimit);
    // A removed device ends in the same state as one that declined. It keeps the last manifest it
    // had as a member, but the fixed route key is dropped.
    EXPECT_TRUE(group(2)->declined);
    EXPECT_FALSE(group(2)->accepted);
    EXPECT_EQ(group(2)->manifest(), kept);
    EXPECT_FALSE(group(2)->fixedRouteKey.has_value());
    EXPECT_EQ(group(1)->members().size(), 2U);
    EXPECT_TRUE(group(1)->accepted);
}

TEST_F(GroupMembershipTest, TheOwnersLeaveClosesTheGroupForEveryMember) {
    form(3);
    runTask(network.engine(0).leave(groupId), kLimit);
    // Checked before the network settles: the mark comes off when the leave itself ends and does
    // not wait for the other devices.
    EXPECT_TRUE(network.engine(0).state().leaving.empty());
    runTask(network.settle(), kLimit);
    // The loop starts at 0, so the owner's own copy must be closed as well.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(group(i)->declined) << i;
        EXPECT_FALSE(group(i)->accepted) << i;
    }
}

TEST_F(GroupMembershipTest, AFailedLeaveTakesOffItsLeavingMark) {
    form(2);
    // Makes the store of the leaving device fail, so the leave breaks off at its commit and the
    // device must still count as an accepted member.
    network.device(1).store->commitFailure = "disk full";
    test::expectTaskError<StateError>(network.engine(1).leave(groupId), "disk full");
    EXPECT_TRUE(network.engine(1).state().leaving.empty());
    EXPECT_TRUE(group(1)->accepted);
    network.device(1).store->commitFailure.reset();
    // The same call works once the store commits again, so the failed attempt left nothing behind
    // that blocks it. The owner is then the one member left.
    runTask(network.engine(1).leave(groupId), kLimit);
    runTask(network.settle(), kLimit);
    EXPECT_EQ(group(0)->members().size(), 1U);
}

TEST_F(GroupMembershipTest, NotificationSettingsNeedTheCommittedAcceptedGroupAndTheCallersWish) {
    form(2);
    runTask(network.engine(1).setNotificationSettings(groupId, {false, true}, [] { return true; }), kLimit);
    EXPECT_EQ(group(1)->notificationSettings, (GroupNotificationSettings{false, true}));
    // The group is known and accepted here, so the predicate's no is what cancels the change. The
    // next call turns this round, with a willing caller and an unknown group, and ends in the same
    // error.
    test::expectTaskError<GroupAdmissionCancelled>(
        network.engine(1).setNotificationSettings(groupId, {true, false}, [] { return false; }),
        "GroupAdmissionCancelled");
    test::expectTaskError<GroupAdmissionCancelled>(
        network.engine(1).setNotificationSettings("nope", {true, false}, [] { return true; }),
        "GroupAdmissionCancelled");
    // Both refused calls asked for the opposite values, so a change that slipped through would
    // show here.
    EXPECT_EQ(group(1)->notificationSettings, (GroupNotificationSettings{false, true}));
}

}  // namespace
}  // namespace ulvox::group_membership_cases

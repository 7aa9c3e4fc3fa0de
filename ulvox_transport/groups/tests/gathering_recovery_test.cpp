// Recovery of a member who missed an epoch (Alice owns the gathering and
// starts the recovery session, Bob missed her last membership update), and
// delegated admission (Bob owns, Alice organizes and forwards a guest).
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/tests/gathering_engine_fixture.h"

namespace ulvox::gathering_recovery_cases {
namespace {

using namespace std::chrono_literals;

// Makes a member out of a bare identity. Carol and Dave have no engine of their own, so they exist
// only as roster entries on the owner's side.
PeerProfile profileOf(const MeshIdentity& identity, const std::string& name) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

// Most helpers work on groupId, which is empty until aliceOwnsWithBob() has run, so each test
// calls that first.
class GatheringRecoveryTest : public test::GatheringEngineTest {
protected:
    PrivateGroupGatheringRecovery& owners() { return aliceSide.engine->gatheringRecovery(); }

    // An admission moves the gathering on by one epoch: Bob's leads to 2, Carol's after it to 3.
    void admit(Side& owner, const PeerProfile& peer) {
        run(owner.engine->routes().admitGatheringPeer(groupId, peer, true, {}));
    }

    // Alice's gathering with Bob on it; Bob's device holds epoch 2.
    void aliceOwnsWithBob() {
        groupId = run(aliceSide.engine->create("Camp", {}, true))->id();
        admit(aliceSide, bob.privateProfile);
        // Taken before Bob's change starts, so the coroutine copies one fixed state of Alice's
        // group and does not read her engine while it runs.
        const GroupRecord owners = record(aliceSide, groupId);
        // Held in a named variable because a coroutine lambda reaches its captures through the
        // closure object, which has to exist until the coroutine is done.
        std::function<QCoro::Task<void>()> arrange = [this, owners]() -> QCoro::Task<void> {
            auto copy = std::make_shared<PrivateGroup>(PrivateGroup::verifyManifest(owners->manifest(),
                                                                                    owners->signature()));
            // Set by hand, as no real join takes place. With the same manifest and route key as
            // Alice, Bob's device stands on her epoch until one of the two changes.
            copy->accepted = true;
            copy->joined = owners->joined;
            copy->gatheringRouteKey = owners->gatheringRouteKey;
            bobSide.engine->state().installGroup(std::move(copy));
            co_return;
        };
        run(bobSide.engine->change(arrange));
    }

    // An owner's membership change that keeps everybody: a new epoch.
    void nextEpoch(Side& owner) {
        // The roster goes in unchanged, so nobody loses a remembered entry. After
        // aliceOwnsWithBob() one call takes Alice from epoch 2 to 3 and leaves Bob's device behind
        // on 2, the gap these tests need.
        std::function<QCoro::Task<void>()> step = [this, &owner]() -> QCoro::Task<void> {
            PrivateGroup* group = owner.engine->state().editGroup(groupId);
            owner.engine->membership().membership(*group, group->members(), {});
            co_return;
        };
        run(owner.engine->change(step));
    }

    // A copy of the entries, by member id, as the side's record holds them at the time of the
    // call.
    ValueMap recoveryOf(Side& side) { return record(side, groupId)->gatheringRecovery; }

    // Turns a member's remembered entry into an epoch that can be compared and offered. The member
    // needs an entry, so a membership change must have come after its admission.
    GatheringEpoch epochOf(const std::string& member) {
        return readGatheringRecoveryEntry(*record(aliceSide, groupId), recoveryOf(aliceSide).get(member));
    }

    std::string groupId;
};

TEST_F(GatheringRecoveryTest, TheOwnerRemembersTheOldestEpochEachStayingMemberMayHold) {
    aliceOwnsWithBob();
    // Bob was admitted by the latest change and nothing has moved on since, so there is no older
    // epoch to remember for him.
    EXPECT_TRUE(recoveryOf(aliceSide).empty());
    // Copied before Carol arrives, because this is the key the entry has to keep after the
    // gathering has moved on.
    const std::string keyOfTwo = *record(aliceSide, groupId)->gatheringRouteKey;
    const MeshIdentity carol = MeshIdentity::create();
    admit(aliceSide, profileOf(carol, "Carol"));
    // Carol's admission starts epoch 3, and Bob may still hold 2, so 2 is stored with its key.
    // Carol starts on 3 and needs no entry.
    EXPECT_EQ(recoveryOf(aliceSide).get(bob.device->id()), Value(ValueMap{{"epoch", 2}, {"key", keyOfTwo}}));
    EXPECT_FALSE(recoveryOf(aliceSide).contains(carol.id()));
    const MeshIdentity dave = MeshIdentity::create();
    admit(aliceSide, profileOf(dave, "Dave"));
    // Dave's admission starts epoch 4. Bob's entry stays at 2 and does not advance to 3, since he
    // may have missed both changes. Carol gets 3, the epoch she came in on, and Dave gets nothing.
    EXPECT_EQ(*recoveryOf(aliceSide).get(bob.device->id()).asMap().get("epoch").integer(), 2);
    EXPECT_EQ(*recoveryOf(aliceSide).get(carol.id()).asMap().get("epoch").integer(), 3);
    EXPECT_FALSE(recoveryOf(aliceSide).contains(dave.id()));
    // A member who leaves the roster loses its entry in the same change.
    std::function<QCoro::Task<void>()> remove = [this, &carol]() -> QCoro::Task<void> {
        PrivateGroup* group = aliceSide.engine->state().editGroup(groupId);
        std::vector<PeerProfile> members = group->members();
        std::erase_if(members, [&carol](const PeerProfile& p) { return p.id == carol.id(); });
        aliceSide.engine->membership().membership(*group, members, {});
        co_return;
    };
    run(aliceSide.engine->change(remove));
    EXPECT_FALSE(recoveryOf(aliceSide).contains(carol.id()));
    // The removal is a membership change too, and it has to leave the entries of those who stay.
    EXPECT_TRUE(recoveryOf(aliceSide).contains(bob.device->id()));
}

TEST_F(GatheringRecoveryTest, ANearbyDeviceWithOldTagsIsFoundOnItsOldEpochOnce) {
    aliceOwnsWithBob();
    const MeshIdentity carol = MeshIdentity::create();
    admit(aliceSide, profileOf(carol, "Carol"));
    // Without this further epoch Carol would have no entry yet. She now has one for epoch 3, while
    // Bob's is for 2.
    nextEpoch(aliceSide);
    // Both remembered at the same old epoch.
    std::function<QCoro::Task<void>()> same = [this, &carol]() -> QCoro::Task<void> {
        PrivateGroup* group = aliceSide.engine->state().editGroup(groupId);
        // Carol's entry is overwritten with Bob's, so two members share one old epoch. A search
        // that went through members instead of epochs would now find the same route twice.
        group->gatheringRecovery.set(carol.id(), group->gatheringRecovery.get(bob.device->id()));
        co_return;
    };
    run(aliceSide.engine->change(same));
    const GatheringEpoch old = epochOf(bob.device->id());
    const std::string alias(64, 'e');
    PeerProfile nearby;
    nearby.id = alias;
    // The device shows itself under an alias and not under a member's id. What ties it to the
    // gathering is the tag that the old epoch yields for this alias.
    nearby.recognition = {old.tag(alias)};
    const auto found = owners().gatheringRecoveryRoutes(nearby);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().commitment(), old.commitment());
    // One route, yet two members who may be behind it: the tag names the epoch and does not tell
    // Bob from Carol.
    EXPECT_EQ(owners().recoveryParticipants(old).size(), 2u);
    // The tag still belongs to the lowercase alias, so changing the id alone is enough to lose the
    // route.
    nearby.id = std::string(64, 'E');
    EXPECT_TRUE(owners().gatheringRecoveryRoutes(nearby).empty());
    // A member's own device lists nothing: it owns nothing.
    nearby.id = alias;
    EXPECT_TRUE(bobSide.engine->gatheringRecovery().gatheringRecoveryRoutes(nearby).empty());
}

TEST_F(GatheringRecoveryTest, TheAnsweringSideRefusesUnlessItIsAMemberStillOnTheOfferedEpoch) {
    aliceOwnsWithBob();
    nextEpoch(aliceSide);
    const GatheringEpoch old = epochOf(bob.device->id());
    // Opens the answering role: it names no expected member and does not initiate. The profiles
    // stay the same in each call, so the calls differ only in whose engine answers and which epoch
    // is offered.
    const auto answer = [this](Side& side, const GatheringEpoch& epoch) {
        return side.engine->gatheringRecovery().openGatheringRecovery(epoch, [] { return true; }, std::nullopt, false,
                                                                      bob.publicProfile, alice.publicProfile);
    };
    // Bob's device still holds epoch 2, the one offered. Alice's engine is on 3 and refuses the
    // same offer.
    EXPECT_TRUE(answer(bobSide, old)->current());
    EXPECT_THROW(answer(aliceSide, old), GroupAdmissionCancelled);
    // The reverse mismatch: epoch 3 is valid at Alice's, but Bob has not reached it, so he cannot
    // answer on it.
    const auto newer = *aliceSide.engine->routes().gatheringEpoch(groupId);
    EXPECT_THROW(answer(bobSide, newer), GroupAdmissionCancelled);
    // The initiating owner needs the member it expects among the participants.
    EXPECT_THROW(owners().openGatheringRecovery(old, [] { return true; }, alice.privateProfile, true,
                                                alice.publicProfile, bob.publicProfile),
                 GroupAdmissionCancelled);
    // The same call with Bob as the expected member succeeds, and he is the single participant
    // because nobody else is remembered at this epoch.
    EXPECT_EQ(owners()
                  .openGatheringRecovery(old, [] { return true; }, bob.privateProfile, true, alice.publicProfile,
                                         bob.publicProfile)
                  ->participants()
                  .size(),
              1u);
}

TEST_F(GatheringRecoveryTest, TheOwnerGrantsTheCurrentEpochOnItsRecoverySessionAndTheMemberAcknowledges) {
    aliceOwnsWithBob();
    nextEpoch(aliceSide);
    const GatheringEpoch old = epochOf(bob.device->id());
    // The session runs on epoch 2, which both sides can still prove: Alice from her remembered
    // entry, Bob because his device never left it. Alice names Bob as expected, while Bob's side
    // expects nobody in particular.
    auto initiating = owners().openGatheringRecovery(old, [] { return true; }, bob.privateProfile, true,
                                                     alice.publicProfile, bob.publicProfile);
    auto answering = bobSide.engine->gatheringRecovery().openGatheringRecovery(
        old, [] { return true; }, std::nullopt, false, bob.publicProfile, alice.publicProfile);
    ASSERT_TRUE(connectWith(initiating, answering)) << ::testing::PrintToString(refusals.refusals);
    std::vector<ReceivedSessionPacket> atBob;
    // Connected before the grant is sent, since the packet has to be kept: installing the grant
    // takes both the session and the packet it came in.
    b->connectGatheringPackets(b.get(), [&atBob](const ReceivedSessionPacket& packet) { atBob.push_back(packet); });

    // The session itself does not entitle both ends. On the same connection the member's engine
    // cannot issue a grant.
    EXPECT_THROW(bobSide.engine->gatheringRecovery().gatheringRecoveryGrant(*b, [] { return true; }),
                 GroupAdmissionCancelled);
    const GatheringAdmission grant = owners().gatheringRecoveryGrant(*a, [] { return true; });
    run(a->sendGathering(grant.bytes, [] { return true; }));
    settle();
    ASSERT_EQ(atBob.size(), 1u);
    // The grant takes Bob's device from epoch 2 to 3. Sending it does not show Alice that it was
    // installed, so her entry has to survive this step.
    const GroupRecord installed =
        run(bobSide.engine->routes().installGatheringGrant(*b, atBob.back(), [] { return true; }, sample()));
    EXPECT_EQ(installed->epoch(), 3);
    // The recovery itself leaves the entry in place.
    EXPECT_TRUE(recoveryOf(aliceSide).contains(bob.device->id()));

    // Both engines now agree on epoch 3, so an ordinary membership session can be opened on it.
    // Before the installation Bob's side was not on this epoch.
    const auto current = *aliceSide.engine->routes().gatheringEpoch(groupId);
    auto owner = aliceSide.engine->routes().openGroupRouteMembership(current, [] { return true; }, true,
                                                                     alice.publicProfile, bob.publicProfile);
    auto member = bobSide.engine->routes().openGroupRouteMembership(current, [] { return true; }, false,
                                                                    bob.publicProfile, alice.publicProfile);
    // connectWith() replaces a and b, so from here *a is the membership session and the recovery
    // session is gone.
    ASSERT_TRUE(connectWith(owner, member)) << ::testing::PrintToString(refusals.refusals);
    // A meeting on the current epoch is the proof that Bob has caught up, and now his entry can
    // go.
    run(owners().acknowledgeGatheringEpoch(*a, [] { return true; }));
    EXPECT_FALSE(recoveryOf(aliceSide).contains(bob.device->id()));
}

TEST_F(GatheringRecoveryTest, AMeetingOnAnEpochThatMovedOnAcknowledgesNothing) {
    aliceOwnsWithBob();
    nextEpoch(aliceSide);
    // Brings Bob's device to epoch 3 directly, without a grant, because this test is about what
    // follows the meeting.
    std::function<QCoro::Task<void>()> catchUp = [this]() -> QCoro::Task<void> {
        const GroupRecord owners = record(aliceSide, groupId);
        PrivateGroup* group = bobSide.engine->state().editGroup(groupId);
        group->takeManifest(PrivateGroup::verifyManifest(owners->manifest(), owners->signature()));
        group->gatheringRouteKey = owners->gatheringRouteKey;
        co_return;
    };
    run(bobSide.engine->change(catchUp));
    const auto current = *aliceSide.engine->routes().gatheringEpoch(groupId);
    auto owner = aliceSide.engine->routes().openGroupRouteMembership(current, [] { return true; }, true,
                                                                     alice.publicProfile, bob.publicProfile);
    auto member = bobSide.engine->routes().openGroupRouteMembership(current, [] { return true; }, false,
                                                                    bob.publicProfile, alice.publicProfile);
    ASSERT_TRUE(connectWith(owner, member)) << ::testing::PrintToString(refusals.refusals);
    // The order matters: the session was made on epoch 3, and Alice moves to 4 while it is still
    // connected.
    nextEpoch(aliceSide);
    // The meeting proves that Bob holds 3, not 4. Dropping the entry now would forget a member who
    // may have missed the latest change.
    EXPECT_THROW(run(owners().acknowledgeGatheringEpoch(*a, [] { return true; })), GroupAdmissionCancelled);
    EXPECT_TRUE(recoveryOf(aliceSide).contains(bob.device->id()));
}

// The roles are turned round: Bob owns the gathering and decides, while Alice, as organizer,
// passes on guests. Checks of the roster therefore look at Bob's record.
class GatheringDelegationTest : public test::GatheringEngineTest {
protected:
    void SetUp() override {
        GatheringEngineTest::SetUp();
        groupId = bobsGathering();
        // Alice is on the roster before she is made organizer. Both changes are done before a test
        // starts, so the epoch stands still until the test itself moves it.
        run(bobSide.engine->routes().admitGatheringPeer(groupId, alice.privateProfile, true, {}));
        run(bobSide.engine->routes().setGatheringOrganizer(groupId, alice.device->id(), [] { return true; }, true));
    }

    PrivateGroupGatheringDelegation& delegation() { return bobSide.engine->gatheringDelegation(); }

    // Alice is the host the guest met, although the gathering is Bob's. The transcript is a fixed
    // block of 32 bytes with no session behind it, and the arriving identity signs the whole.
    GatheringArrivalIntent intent(const MeshIdentity& arriving) {
        GatheringArrivalFields fields;
        fields.gathering = groupId;
        fields.open = true;
        fields.hostId = alice.device->id();
        fields.hostSigning = alice.device->publicKeys().get("signing").asText();
        fields.hostRecipient = alice.device->publicKeys().get("recipient").asText();
        fields.transcript = base64Encode(Bytes(32, 7));
        fields.arrivingId = arriving.id();
        fields.arrivingName = "Guest";
        fields.arrivingSigning = arriving.publicKeys().get("signing").asText();
        fields.arrivingRecipient = arriving.publicKeys().get("recipient").asText();
        return GatheringArrivalIntent::sign(fields, arriving);
    }

    GatheringAdmissionChallenge prepare(const GatheringArrivalIntent& arrival) {
        return run(delegation().prepareGatheringDelegation(arrival, alice.privateProfile, [] { return true; }));
    }

    // Both signatures are plain strings, so the compiler does not notice an exchange. The guest's
    // comes first, the organizer's second.
    Bytes finish(const GatheringAdmissionChallenge& challenge, const PeerProfile& organizer, std::string guestSignature,
                 std::string organizerSignature) {
        return run(delegation().finishGatheringDelegation(challenge, organizer, [] { return true; },
                                                          std::move(guestSignature), std::move(organizerSignature)));
    }

    std::size_t roster() { return record(bobSide, groupId)->members().size(); }

    // Not on the roster when a test begins, so finding this id there later means that a finish
    // admitted it.
    const MeshIdentity guest = MeshIdentity::create();
    std::string groupId;
};

TEST_F(GatheringDelegationTest, ARepeatedRequestGetsTheSameChallengeUntilTheManifestChanges) {
    const auto arrival = intent(guest);
    const auto first = prepare(arrival);
    EXPECT_EQ(first.group(), groupId);
    EXPECT_EQ(first.intentReference(), arrival.reference());
    EXPECT_EQ(first.epoch(), record(bobSide, groupId)->epoch());
    // Asking again is harmless: the pending challenge comes back with its token, so signatures
    // already made for it keep their use.
    EXPECT_EQ(prepare(arrival).token(), first.token());
    // Admitting somebody else changes the manifest and the epoch. A challenge bound to the old
    // state would no longer fit, so the same intent now gets another token.
    run(bobSide.engine->routes().admitGatheringPeer(groupId, profileOf(MeshIdentity::create(), "Other"), true, {}));
    EXPECT_NE(prepare(arrival).token(), first.token());
}

TEST_F(GatheringDelegationTest, TheSeventeenthPendingRequestOfAGroupIsRefused) {
    std::vector<MeshIdentity> guests;
    // Sixteen different identities are needed, because a repeated request from one guest would get
    // its pending challenge back.
    for (int i = 0; i < 16; ++i) prepare(intent(guests.emplace_back(MeshIdentity::create())));
    EXPECT_THROW(prepare(intent(guest)), GroupAdmissionCancelled);
    // Twenty seconds later they have expired and make room.
    advance(20s);
    EXPECT_NO_THROW(prepare(intent(guest)));
}

TEST_F(GatheringDelegationTest, AFinishWithBothSignaturesAdmitsTheGuest) {
    const auto challenge = prepare(intent(guest));
    const std::size_t before = roster();
    // The flag in sign() is the role: false for the guest, true for the organizer. Each signs for
    // its own role, and the signatures go in that order.
    const Bytes bytes = finish(challenge, alice.privateProfile, challenge.sign(guest, false),
                               challenge.sign(*alice.device, true));
    EXPECT_EQ(roster(), before + 1);
    const GatheringGrant grant = GatheringGrant::decode(bytes);
    // The record is read after the finish, so the grant has to carry the manifest that already
    // includes the guest.
    EXPECT_EQ(grant.manifest, record(bobSide, groupId)->manifest());
    EXPECT_FALSE(grant.announcementGrant);
}

TEST_F(GatheringDelegationTest, ALateSwappedOtherEpochOrOtherOrganizerFinishAdmitsNobody) {
    struct Case {
        const char* name;
        std::function<void(const GatheringAdmissionChallenge&, Bytes&)> finishing;
    };
    const auto arrival = intent(guest);
    const std::vector<Case> cases{
        {"after 20 seconds",
         [this](const GatheringAdmissionChallenge& c, Bytes&) {
             advance(20s);
             finish(c, alice.privateProfile, c.sign(guest, false), c.sign(*alice.device, true));
         }},
        {"signatures swapped",
         [this](const GatheringAdmissionChallenge& c, Bytes&) {
             finish(c, alice.privateProfile, c.sign(*alice.device, true), c.sign(guest, false));
         }},
        {"roles swapped",
         [this](const GatheringAdmissionChallenge& c, Bytes&) {
             finish(c, alice.privateProfile, c.sign(guest, true), c.sign(*alice.device, false));
         }},
        {"another epoch",
         [this, &arrival](const GatheringAdmissionChallenge& c, Bytes&) {
             const auto other = GatheringAdmissionChallenge::create(arrival, c.token(), c.epoch() + 1);
             finish(other, alice.privateProfile, other.sign(guest, false), other.sign(*alice.device, true));
         }},
        {"another organizer",
         [this](const GatheringAdmissionChallenge& c, Bytes&) {
             finish(c, bob.privateProfile, c.sign(guest, false), c.sign(*bob.device, true));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asked for again in each round, because the first case moves the clock past the end of
        // its own challenge and the later ones need a live one.
        const auto challenge = prepare(arrival);
        const std::size_t before = roster();
        Bytes unused;
        EXPECT_THROW(c.finishing(challenge, unused), GroupAdmissionCancelled);
        EXPECT_EQ(roster(), before);
        EXPECT_EQ(record(bobSide, groupId)->member(guest.id()), nullptr);
    }
}

}  // namespace
}  // namespace ulvox::gathering_recovery_cases

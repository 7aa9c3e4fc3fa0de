// The session purpose of two devices on a group route: resumes and an
// owner's recovery over two real secure sessions, and the policy checks on
// their own (proofs for the wrong side or another session, signers outside
// the participants, tickets the member cannot open).
#include "ulvox_transport/groups/gathering_membership_pairing.h"

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_transport/groups/tests/gathering_session_fixture.h"

namespace ulvox::membership_cases {
namespace {

const std::string kGroup = "GGGGGGGGGGGGGGGGGGGGGGGG";
// Stands in for the session transcript when a policy is made or checked without a real session.
// Both calls must use the same text, because a policy is bound to it.
const std::string kTranscript = "transcript-1";

// A purpose that is the inner pairing in everything but the policy it
// sends, which another pairing makes.
class BorrowedPolicy final : public GatheringSessionPurpose {
public:
    BorrowedPolicy(std::shared_ptr<GatheringMembershipPairing> inner, std::shared_ptr<GatheringMembershipPairing> lender)
        : m_inner(std::move(inner)), m_lender(std::move(lender)) {}

    bool initiator() const override { return m_inner->initiator(); }
    bool requiresUserRequest() const override { return false; }
    std::string revealType() const override { return m_inner->revealType(); }
    bool current() override { return m_inner->current(); }
    void retire() override { m_inner->retire(); }
    bool acceptsLocal(const MeshIdentity& identity, const PeerProfile& profile) override {
        return m_inner->acceptsLocal(identity, profile);
    }
    bool acceptsPublicPeer(const PeerProfile& peer) override { return m_inner->acceptsPublicPeer(peer); }
    bool acceptsStablePeer(const PeerProfile& peer) override { return m_inner->acceptsStablePeer(peer); }
    bool sendsPolicyFirst() const override { return m_inner->sendsPolicyFirst(); }
    // The one call that does not go to the inner pairing. The session then runs as the inner
    // pairing in every other respect while the proof it sends was made by the lender, for instance
    // for the other side.
    QCoro::Task<Value> sessionPolicy(std::string transcript) override { return m_lender->sessionPolicy(transcript); }
    QCoro::Task<bool> acceptsSessionPolicy(Value payload, std::string transcript) override {
        return m_inner->acceptsSessionPolicy(std::move(payload), std::move(transcript));
    }
    Value gatheringId() const override { return m_inner->gatheringId(); }

private:
    std::shared_ptr<GatheringMembershipPairing> m_inner;
    std::shared_ptr<GatheringMembershipPairing> m_lender;
};

class GatheringMembershipPairingTest : public test::GatheringSessionPairTest {
protected:
    // `self`'s pairing towards `peer`, with the peer's stable profile as the
    // one participant unless others are given.
    std::shared_ptr<GatheringMembershipPairing> pairing(const test::TestDevice& self, const test::TestDevice& peer,
                                                        bool initiator, GatheringMembershipOptions options = {},
                                                        std::optional<std::vector<PeerProfile>> participants = {},
                                                        std::optional<GatheringEpoch> on = {}) {
        // A missing participant list and an empty one differ: nullopt falls back to the peer's
        // private profile, while an explicitly given empty vector means that nobody is listed.
        return std::make_shared<GatheringMembershipPairing>(
            self.device, participants.value_or(std::vector<PeerProfile>{peer.privateProfile}),
            [this] { return membershipCurrent; }, initiator, self.privateProfile, self.publicProfile,
            peer.publicProfile, on.value_or(epoch), std::move(options));
    }

    // The repairing side leaves `owner` empty. The member's side passes the profile of the owner
    // it expects the ticket from.
    GatheringMembershipOptions recovery(std::optional<PeerProfile> owner = {}) {
        GatheringMembershipOptions options;
        options.recovery = true;
        options.owner = std::move(owner);
        return options;
    }

    // Feeds a policy straight to the receiver with no session around it, so a test can alter the
    // payload or the transcript on its own.
    bool accepts(GatheringMembershipPairing& receiver, Value payload, const std::string& transcript = kTranscript) {
        return run(receiver.acceptsSessionPolicy(std::move(payload), transcript));
    }

    Value policy(GatheringMembershipPairing& sender, const std::string& transcript = kTranscript) {
        return run(sender.sessionPolicy(transcript));
    }

    // Creating an epoch again with the same group and number gives a different route, as the
    // refusal of "another route epoch" shows. Pairings that should meet must therefore use this
    // very object or a copy of it.
    GatheringEpoch epoch = GatheringEpoch::create(kGroup, 3);
    // The outsider of these tests: her keys and profiles are real, but they belong to neither of
    // the two connected devices.
    test::TestDevice carol{"Carol"};
    bool membershipCurrent = true;
};

TEST_F(GatheringMembershipPairingTest, MembersResumeOnEitherRouteAndKnowEachOther) {
    for (const auto scope : {GroupRouteScope::gathering, GroupRouteScope::fixed}) {
        SCOPED_TRACE(std::string(groupRouteScopeLabel(scope)));
        // Made once per scope and handed to both pairings, since two separate create() calls would
        // give routes that do not match.
        const auto route = GatheringEpoch::create(kGroup, 3, scope);
        // Bob lists another member first: the participants are tried in order.
        auto alices = pairing(alice, bob, true, {}, {}, route);
        auto bobs = pairing(bob, alice, false, {}, std::vector<PeerProfile>{carol.privateProfile, alice.privateProfile},
                            route);
        EXPECT_EQ(alices->revealType(), scope == GroupRouteScope::fixed ? "fixedGroupResume" : "gatheringResume");
        EXPECT_TRUE(alices->sendsPolicyFirst());
        EXPECT_TRUE(bobs->sendsPolicyFirst());
        ASSERT_TRUE(connectWith(alices, bobs)) << ::testing::PrintToString(refusals.refusals);
        ASSERT_TRUE(alices->authenticatedPeer().has_value());
        ASSERT_TRUE(bobs->authenticatedPeer().has_value());
        // The pairings were built with each other's public profile only. The private profile's ID
        // can come out here only because the policy's signature matched one of the listed
        // participants.
        EXPECT_EQ(alices->authenticatedPeer()->id, bob.privateProfile.id);
        EXPECT_EQ(bobs->authenticatedPeer()->id, alice.privateProfile.id);
        EXPECT_EQ(b->peerProfile()->id, alice.privateProfile.id);
    }
}

TEST_F(GatheringMembershipPairingTest, SessionsRefuseAProofForTheWrongSideAndSignersOutsideTheParticipants) {
    // The cases hold factories, so each pairing is made only when its own case runs. The base type
    // as return value lets BorrowedPolicy stand in the same place as a plain pairing.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<GatheringSessionPurpose>()> alices;
        std::function<std::shared_ptr<GatheringSessionPurpose>()> bobs;
    };
    const std::vector<Case> cases{
        {"Alice's policy made for the answering side",
         [&] { return std::make_shared<BorrowedPolicy>(pairing(alice, bob, true), pairing(alice, bob, false)); },
         [&] { return pairing(bob, alice, false); }},
        {"Alice's signature valid but Alice not among Bob's participants", [&] { return pairing(alice, bob, true); },
         [&] { return pairing(bob, alice, false, {}, std::vector<PeerProfile>{carol.privateProfile}); }},
        {"another route epoch of the group", [&] { return pairing(alice, bob, true); },
         [&] { return pairing(bob, alice, false, {}, {}, GatheringEpoch::create(kGroup, 3)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(connectWith(c.alices(), c.bobs()));
        // All three causes end in the same refusal text, so the case name in the trace is what
        // tells them apart on failure.
        EXPECT_TRUE(refusals.contains("Invalid gathering policy")) << ::testing::PrintToString(refusals.refusals);
    }
}

TEST_F(GatheringMembershipPairingTest, TheOwnerRepairsAMemberWithASealedTicket) {
    auto owners = pairing(alice, bob, true, recovery());
    // Bob lists no participants at all. In a recovery he recognizes Alice by the `owner` in his
    // options, so the repair works even when his own list is of no use.
    auto members = pairing(bob, alice, false, recovery(alice.privateProfile), std::vector<PeerProfile>{});
    EXPECT_EQ(owners->revealType(), "gatheringRecovery");
    EXPECT_TRUE(owners->sendsPolicyFirst());
    // The member has to wait: it cannot build its own policy until the owner's ticket has
    // authenticated the owner.
    EXPECT_FALSE(members->sendsPolicyFirst());
    ASSERT_TRUE(connectWith(owners, members)) << ::testing::PrintToString(refusals.refusals);
    ASSERT_TRUE(members->authenticatedPeer().has_value());
    EXPECT_EQ(members->authenticatedPeer()->id, alice.privateProfile.id);
    ASSERT_TRUE(owners->authenticatedPeer().has_value());
    // The member's answer authenticates Bob in turn, so the exchange ends with both sides knowing
    // each other.
    EXPECT_EQ(owners->authenticatedPeer()->id, bob.privateProfile.id);
}

TEST_F(GatheringMembershipPairingTest, ARecoveryTicketOpensOnlyForItsMemberFromTheOwner) {
    auto owners = pairing(alice, bob, true, recovery());
    const Value sent = policy(*owners);
    const auto& items = sent.asList();
    // The policy is a list of version, proof and credential. A recovery puts a sealed map in the
    // third place, where a plain resume puts the signature as text.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], Value(std::int64_t{1}));
    // The `true` names the initiating side. The proof for the same transcript on the answering
    // side would not do.
    EXPECT_EQ(items[1], Value(epoch.sessionProof(kTranscript, true)));
    ASSERT_NE(items[2].map(), nullptr);
    EXPECT_EQ(items[2].map()->size(), 2u);
    // The ticket holds the owner's signature for Bob as canonical CBOR text.
    const auto opened = SealedPayload::openGroupMedia(
        *bob.device, *items[2].map(), GatheringMembershipPairing::recoveryTicketContext(epoch, kTranscript));
    // These are the bytes the owner signed. They cover the epoch, the transcript, the side and the
    // member's profile, so the signature cannot serve another member or session.
    const auto assertion = GatheringMembershipPairing::memberAssertion(epoch, kTranscript, true, bob.privateProfile);
    ASSERT_TRUE(assertion.has_value());
    // The signature is checked against Alice's stable device keys, not her discovery keys, because
    // it has to prove who the owner is.
    EXPECT_TRUE(MeshIdentity::verifyBytes(*assertion, CanonicalCbor::decode(opened).asText(), alice.device->publicKeys()));
    // The context names the group, the epoch number 3 and the transcript. Opening with any other
    // context fails, which ties the ticket to one session of one epoch.
    EXPECT_EQ(GatheringMembershipPairing::recoveryTicketContext(epoch, kTranscript),
              "ulvox/group/gathering/recovery/ticket/v1:" + kGroup + ":3:" + kTranscript);

    // A policy from a pairing without recovery: valid in itself, but with a signature where the
    // ticket belongs.
    const auto plainSignature = policy(*pairing(alice, bob, true));
    // Works on a copy of the list, so `sent` and the other cases keep the untouched items.
    auto withItem = [&](Value item) {
        auto changed = items;
        changed[2] = std::move(item);
        return Value(std::move(changed));
    };
    // The copied ticket keeps its valid entries and gains a third one, so only the entry count can
    // be the reason for refusing it.
    auto ticket = *items[2].map();
    ticket.set(Value("extra"), Value("x"));
    struct Case {
        const char* name;
        std::shared_ptr<GatheringMembershipPairing> receiver;
        Value payload;
        std::string transcript;
    };
    // Each case changes one thing against the accepted exchange at the end and has a receiver of
    // its own, so no state carries over. In "another session", for example, the ticket was sealed
    // for "transcript-1" and is presented with "transcript-2".
    const std::vector<Case> cases{
        {"Carol's device", pairing(carol, alice, false, recovery(alice.privateProfile)), sent, kTranscript},
        {"another owner", pairing(bob, alice, false, recovery(carol.privateProfile)), sent, kTranscript},
        {"no owner known", pairing(bob, alice, false, recovery()), sent, kTranscript},
        {"another session", pairing(bob, alice, false, recovery(alice.privateProfile)), sent, "transcript-2"},
        {"a plain signature", pairing(bob, alice, false, recovery(alice.privateProfile)), plainSignature, kTranscript},
        {"a ticket with a third entry", pairing(bob, alice, false, recovery(alice.privateProfile)),
         withItem(Value(ticket)), kTranscript},
        {"a ticket of bytes", pairing(bob, alice, false, recovery(alice.privateProfile)),
         withItem(Value(ValueMap{{"key", Value(Bytes(32))}, {"data", Value(Bytes(40))}})), kTranscript},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(accepts(*c.receiver, c.payload, c.transcript));
        EXPECT_FALSE(c.receiver->authenticatedPeer().has_value());
    }
    // The unchanged policy passes with a fresh receiver, which shows that the refusals above came
    // from the change in each case.
    auto bobs = pairing(bob, alice, false, recovery(alice.privateProfile));
    EXPECT_TRUE(accepts(*bobs, sent));
}

TEST_F(GatheringMembershipPairingTest, PolicyBuildingFailsWithItsStateErrors) {
    const auto participants = [&](std::size_t count) {
        return std::vector<PeerProfile>(count, bob.privateProfile);
    };
    // A repair has exactly one recipient. Nobody listed fails, and so do two entries, even though
    // both are the same Bob.
    for (const std::size_t count : {0u, 2u}) {
        // The temporary pairing lives until the end of the whole statement, so it is still there
        // while the task is examined.
        test::expectTaskError<StateError>(pairing(alice, bob, true, recovery(), participants(count))->sessionPolicy(kTranscript),
                                          "Gathering repair recipient unavailable");
    }
    // A member listed without keys cannot be repaired either.
    PeerProfile keyless = bob.privateProfile;
    // The ticket is sealed to the member's keys, so a profile without them leaves nothing to seal
    // to.
    keyless.identity.reset();
    test::expectTaskError<StateError>(
        pairing(alice, bob, true, recovery(), std::vector<PeerProfile>{keyless})->sessionPolicy(kTranscript),
        "Gathering repair recipient unavailable");
    // Bob knows which owner to expect, but no ticket has been accepted yet. Knowing the expected
    // owner is not enough to answer.
    test::expectTaskError<StateError>(pairing(bob, alice, false, recovery(alice.privateProfile))->sessionPolicy(kTranscript),
                                      "Gathering recovery owner unauthenticated");
    auto retired = pairing(alice, bob, true);
    retired->retire();
    test::expectTaskError<StateError>(retired->sessionPolicy(kTranscript), "Gathering membership retired");

    // A check that fails while the owner seals ends the recovery.
    int checks = 0;
    // The first check sees 1 < 2 and passes, the second sees 2 < 2 and fails. The policy therefore
    // gets past its start and ends later, with a different message from a pairing that was retired
    // beforehand.
    auto ending = std::make_shared<GatheringMembershipPairing>(
        alice.device, participants(1), [&checks] { return ++checks < 2; }, true, alice.privateProfile,
        alice.publicProfile, bob.publicProfile, epoch, recovery());
    test::expectTaskError<StateError>(ending->sessionPolicy(kTranscript), "Gathering recovery retired");
}

TEST_F(GatheringMembershipPairingTest, APolicyBelongsToOneSessionSideAndParticipant) {
    auto alices = pairing(alice, bob, true);
    const Value sent = policy(*alices);
    const auto& items = sent.asList();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].asText().size(), 24u);
    EXPECT_EQ(items[2].asText().size(), 88u);
    // Replaces one item in a copy of the list; the position is a parameter because these cases
    // alter the version, the proof and the signature in turn.
    auto withItem = [&](std::size_t at, Value item) {
        auto changed = items;
        changed[at] = std::move(item);
        return Value(std::move(changed));
    };
    struct Case {
        const char* name;
        std::shared_ptr<GatheringMembershipPairing> receiver;
        Value payload;
        std::string transcript;
    };
    // The altered items stay as close to valid as they can. The changed proof keeps its 24
    // characters, the proof as bytes keeps its content and changes only its type, and the short
    // signature drops four of its 88 characters. The receiver on the same side is itself an
    // initiator, so it expects a proof for the answering side and refuses Alice's.
    const std::vector<Case> cases{
        {"another session of the same two devices", pairing(bob, alice, false), sent, "transcript-2"},
        {"a receiver on the same side", pairing(bob, alice, true), sent, kTranscript},
        {"a receiver not listing Alice", pairing(bob, alice, false, {}, std::vector<PeerProfile>{carol.privateProfile}),
         sent, kTranscript},
        {"a receiver listing nobody", pairing(bob, alice, false, {}, std::vector<PeerProfile>{}), sent, kTranscript},
        {"a changed proof", pairing(bob, alice, false), withItem(1, Value(std::string(24, 'A'))), kTranscript},
        {"a proof as bytes", pairing(bob, alice, false), withItem(1, Value(toBytes(items[1].asText()))), kTranscript},
        {"a short signature", pairing(bob, alice, false), withItem(2, Value(items[2].asText().substr(4))), kTranscript},
        {"a ticket", pairing(bob, alice, false), withItem(2, Value(ValueMap{{"key", "k"}, {"data", "d"}})), kTranscript},
        {"version 2", pairing(bob, alice, false), withItem(0, Value(std::int64_t{2})), kTranscript},
        {"two items", pairing(bob, alice, false), Value(ValueList{items[0], items[1]}), kTranscript},
        {"no list", pairing(bob, alice, false), Value("policy"), kTranscript},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(accepts(*c.receiver, c.payload, c.transcript));
        // A refused policy must leave no trace: with no peer authenticated, even Alice's correct
        // stable profile is turned away.
        EXPECT_FALSE(c.receiver->authenticatedPeer().has_value());
        EXPECT_FALSE(c.receiver->acceptsStablePeer(alice.privateProfile));
    }
    auto bobs = pairing(bob, alice, false);
    EXPECT_TRUE(accepts(*bobs, sent));
    EXPECT_TRUE(bobs->acceptsStablePeer(alice.privateProfile));
    // Only the participant whose signature was accepted counts as the stable peer, not just any
    // valid profile.
    EXPECT_FALSE(bobs->acceptsStablePeer(carol.privateProfile));
    // One peer, once.
    EXPECT_FALSE(accepts(*bobs, sent));
    // Being authenticated is not enough: the membership check is asked again, so ending the
    // membership also shuts out a peer that was already accepted.
    membershipCurrent = false;
    EXPECT_FALSE(bobs->acceptsStablePeer(alice.privateProfile));
}

TEST_F(GatheringMembershipPairingTest, ConstructionChecksTheRouteAndTheAlias) {
    // An alias carries an ID and a name but no identity keys, and this is what separates it from a
    // full public profile.
    PeerProfile alias;
    alias.id = bob.discovery->id();
    alias.name = "Ulvoxen";
    const auto fixed = GatheringEpoch::create(kGroup, 3, GroupRouteScope::fixed);
    // Builds a pairing and drops it at once. Participants and check stay empty because only the
    // constructor's verdict on options, route and peer matters here.
    const auto make = [&](GatheringMembershipOptions options, const GatheringEpoch& on, const PeerProfile& peer) {
        GatheringMembershipPairing(alice.device, {}, {}, true, alice.privateProfile, alice.publicProfile, peer, on,
                                   std::move(options));
    };
    test::expectError<ArgumentError>([&] { make(recovery(), fixed, bob.publicProfile); },
                                     "Recovery requires a gathering route");
    GatheringMembershipOptions lan;
    lan.lanAliasOnly = true;
    // Each refusal breaks one half of the rule: first the alias is right but the route is a
    // gathering one, then the route is fixed but the peer brings its keys. Only both together are
    // accepted.
    test::expectError<ArgumentError>([&] { make(lan, epoch, alias); },
                                     "LAN rendezvous requires a fixed group and an alias");
    test::expectError<ArgumentError>([&] { make(lan, fixed, bob.publicProfile); },
                                     "LAN rendezvous requires a fixed group and an alias");
    EXPECT_NO_THROW(make(lan, fixed, alias));
}

TEST_F(GatheringMembershipPairingTest, StartsAndMeetsOnlyWithTheRoutesKeys) {
    auto alices = pairing(alice, bob, true);
    EXPECT_TRUE(alices->acceptsLocal(*alice.device, alice.publicProfile));
    // The identity and the public profile must both be the ones the pairing was built with; these
    // two lines change one of them at a time.
    EXPECT_FALSE(alices->acceptsLocal(*bob.device, alice.publicProfile));
    EXPECT_FALSE(alices->acceptsLocal(*alice.device, carol.publicProfile));
    EXPECT_TRUE(alices->acceptsPublicPeer(bob.publicProfile));
    EXPECT_FALSE(alices->acceptsPublicPeer(carol.publicProfile));
    // Bob's ID combined with Carol's keys. A matching ID alone must not pass when the pairing
    // already knows the peer's keys.
    PeerProfile changedKeys = bob.publicProfile;
    changedKeys.identity = carol.discovery->publicKeys();
    EXPECT_FALSE(alices->acceptsPublicPeer(changedKeys));
    // Nobody authenticated yet.
    EXPECT_FALSE(alices->acceptsStablePeer(bob.privateProfile));
    EXPECT_EQ(alices->gatheringId(), Value(kGroup));

    // An alias-only pairing learns the keys in the hello.
    PeerProfile alias;
    alias.id = bob.discovery->id();
    alias.name = "Ulvoxen";
    GatheringMembershipOptions lan;
    lan.lanAliasOnly = true;
    const auto fixed = GatheringEpoch::create(kGroup, 3, GroupRouteScope::fixed);
    // No membership check is given here, and an empty one does not count as a failed one: Bob's
    // full profile is accepted below.
    GatheringMembershipPairing byAlias(alice.device, {bob.privateProfile}, {}, true, alice.privateProfile,
                                       alice.publicProfile, alias, fixed, lan);
    EXPECT_TRUE(byAlias.acceptsPublicPeer(bob.publicProfile));
    // The alias has the right ID but brings no keys, so it cannot stand in for the hello's full
    // profile.
    EXPECT_FALSE(byAlias.acceptsPublicPeer(alias));
    EXPECT_FALSE(byAlias.acceptsPublicPeer(carol.publicProfile));
    PeerProfile foreignKeys = bob.publicProfile;
    // The pairing has no earlier keys to compare with, yet Carol's keys under Bob's ID are
    // refused, so keys learned from a hello still have to belong to the ID.
    foreignKeys.identity = carol.discovery->publicKeys();
    EXPECT_FALSE(byAlias.acceptsPublicPeer(foreignKeys));
    // The selector and the epoch ID come from the route alone, so starting from an alias gives the
    // same values as asking the epoch directly.
    EXPECT_EQ(byAlias.selector(alice.discovery->id(), bob.discovery->id(), "nonce"),
              fixed.selector(alice.discovery->id(), bob.discovery->id(), "nonce"));
    EXPECT_EQ(byAlias.routeEpochId(), fixed.commitment());
}

}  // namespace
}  // namespace ulvox::membership_cases

// The session purpose of a scanned gathering code, on its own and over two
// real secure sessions: Bob hosts the invitation, Alice joins with its code.
#include "ulvox_transport/groups/gathering_pairing.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/groups/gathering_invitation.h"
#include "ulvox_transport/groups/tests/gathering_session_fixture.h"

namespace ulvox::pairing_cases {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Shared by the invitations made here and by the policies expected from them. The refused group
// further down is 24 letters H, so it fails on content and not on type.
const std::string kGroup = "GGGGGGGGGGGGGGGGGGGGGGGG";

class GatheringPairingTest : public test::GatheringSessionPairTest {
protected:
    // The two callbacks read the fixture's fields at the time they are called. Changing
    // hostCurrent or reading after this returns therefore changes what an existing invitation
    // reports, and the fixture has to outlive it.
    std::shared_ptr<GatheringInvitation> invite(bool open = true) {
        return std::make_shared<GatheringInvitation>(*bob.device, false, [this] { return hostCurrent; }, *bob.discovery,
                                                     kGroup, [this] { return reading; }, open);
    }

    // The extra condition stays true, so when a pairing made here ends, it ended through its
    // invitation.
    std::shared_ptr<GatheringPairing> host(std::shared_ptr<GatheringInvitation> from) {
        return GatheringPairing::organize(std::move(from), [] { return true; });
    }

    // Nothing here refers to the invitation or its clock: a joining pairing lives by joinCurrent
    // alone, which is why it can outlast the host's side.
    std::shared_ptr<GatheringPairing> joining(GatheringQr code) {
        return std::make_shared<GatheringPairing>(std::move(code), [this] { return joinCurrent; });
    }

    bool accepts(GatheringPairing& pairing, Value payload) {
        return run(pairing.acceptsSessionPolicy(std::move(payload), "transcript"));
    }

    // One second, counted in microseconds. The invitation reads this as its clock, so a test moves
    // time by assigning to it.
    microseconds reading{1'000'000};
    bool hostCurrent = true;
    bool joinCurrent = true;
};

TEST_F(GatheringPairingTest, AJoiningDeviceWithTheShownCodeConnectsToTheHost) {
    auto invitation = invite();
    auto bobs = host(invitation);
    // The code goes straight from the invitation into the joining pairing, with no scan or text
    // form in between.
    auto alices = joining(*invitation->qr());
    EXPECT_TRUE(alices->initiator());
    EXPECT_FALSE(bobs->initiator());
    EXPECT_EQ(alices->revealType(), "gathering");
    ASSERT_TRUE(connectWith(alices, bobs)) << ::testing::PrintToString(refusals.refusals);

    std::vector<ReceivedSessionPacket> atBob;
    // The handler has to be in place before Alice sends. It writes to atBob by reference, and
    // settle() lets the delivery finish before the vector is checked.
    b->connectGatheringPackets(b.get(), [&atBob](const ReceivedSessionPacket& packet) { atBob.push_back(packet); });
    run(a->sendGathering(toBytes("arrival"), [] { return true; }));
    settle();
    ASSERT_EQ(atBob.size(), 1u);
    EXPECT_EQ(atBob[0].bytes, toBytes("arrival"));
}

TEST_F(GatheringPairingTest, TheHostRefusesAnotherTokenOrOpenFlag) {
    struct Case {
        const char* name;
        std::function<GatheringQr(const GatheringQr&)> change;
    };
    // Each change alters one field and keeps the host's real keys, so the joining side has no
    // cause to refuse and the refusal comes from the host's look at the policy.
    const std::vector<Case> cases{
        {"another token",
         [](const GatheringQr& code) {
             return GatheringQr(code.group(), "TTTTTTTTTTTTTTTTTTTTTTTT", code.open(), code.keys());
         }},
        {"the other open flag",
         [](const GatheringQr& code) { return GatheringQr(code.group(), code.token(), !code.open(), code.keys()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Invitation and pairing are new in each round, so a refused attempt leaves nothing behind
        // for the next one.
        auto invitation = invite();
        auto bobs = host(invitation);
        EXPECT_FALSE(connectWith(joining(c.change(*invitation->qr())), bobs));
        // connectWith() clears the log when it starts, so this entry belongs to the present case.
        // The exact cause is in the log, while the close reason below it stays general.
        EXPECT_TRUE(refusals.contains("Invalid gathering policy")) << ::testing::PrintToString(refusals.refusals);
        EXPECT_EQ(b->closeReason(), "Invalid or unavailable connection");
    }
}

TEST_F(GatheringPairingTest, AJoiningDeviceRefusesAHostWithOtherKeys) {
    auto invitation = invite();
    const auto shown = *invitation->qr();
    const auto other = MeshIdentity::create();
    // Group, token and open flag are the shown ones and only the keys belong to somebody else. The
    // host would accept this policy, so the key comparison alone has to stop the connection.
    auto alices = joining(GatheringQr(shown.group(), shown.token(), shown.open(),
                                      InvitationKeys::fromIdentity(other.publicKeys())));
    EXPECT_FALSE(connectWith(alices, host(invitation)));
    EXPECT_TRUE(refusals.contains("Gathering discovery keys changed")) << ::testing::PrintToString(refusals.refusals);
}

TEST_F(GatheringPairingTest, TheHostEndsWithItsInvitation) {
    // 120 seconds after issue, and a clock that went back.
    for (const auto change : {120s, -1s}) {
        SCOPED_TRACE(change.count());
        // Both rounds start at 200 seconds: the first goes on to 320, the second back to 199.
        // Without the reset the second would start from 320.
        reading = microseconds(200'000'000);
        auto invitation = invite();
        auto bobs = host(invitation);
        auto alices = joining(*invitation->qr());
        // The move comes after the pairings exist, so it tests a running invitation. With -1
        // second the elapsed time is below the limit of 120, so an upper bound alone would not end
        // it.
        reading += change;
        EXPECT_FALSE(bobs->current());
        EXPECT_FALSE(invitation->current());
        // An ended invitation yields no new pairing, and the pairing made earlier no longer gives
        // out a policy. The two refusals carry different messages.
        test::expectError<StateError>([&] { host(invitation); }, "Gathering invitation ended");
        test::expectTaskError<StateError>(bobs->sessionPolicy("transcript"), "Gathering pairing retired");
        auto pair = InMemoryFrameLink::createPair();
        SecureSessionOptions options;
        options.gathering = bobs;
        // The session is built directly and not through connectWith(), because start() itself has
        // to fail here, before any peer takes part.
        test::expectTaskError<StateError>(makeSession(bob, *pair.second, false, options)->start(),
                                          "Gathering keys are unavailable");
        EXPECT_TRUE(alices->current());
    }
}

TEST_F(GatheringPairingTest, EachSideSendsAndTakesOnlyItsOwnPolicyForm) {
    // Not open, so the fourth item of the joining policy is false. That lets the cases below try
    // both true and the integer 0 in its place.
    auto invitation = invite(false);
    auto bobs = host(invitation);
    const auto code = *invitation->qr();
    auto alices = joining(code);
    EXPECT_TRUE(alices->sendsPolicyFirst());
    EXPECT_FALSE(bobs->sendsPolicyFirst());

    // The joining side sends four items: version 1, group, token and open flag. The host answers
    // with the version alone, so the two forms cannot stand in for each other.
    const Value joinPolicy = run(alices->sessionPolicy("transcript"));
    EXPECT_EQ(joinPolicy, Value(ValueList{Value(std::int64_t{1}), Value(kGroup), Value(code.token()), Value(false)}));
    const Value hostPolicy = run(bobs->sessionPolicy("transcript"));
    EXPECT_EQ(hostPolicy, Value(ValueList{Value(std::int64_t{1})}));

    // Works on a copy of the list, so joinPolicy stays valid for the other cases. Position 1 is
    // the group, 2 the token and 3 the open flag.
    const auto with = [&](std::size_t at, Value item) {
        auto items = joinPolicy.asList();
        items[at] = std::move(item);
        return Value(std::move(items));
    };
    struct Case {
        const char* name;
        // A reference, so both pairings have to live as long as the table of cases.
        GatheringPairing& receiver;
        Value payload;
        bool accepted;
    };
    // Types count as much as values: integer 0 is not false, the text "1" is not version 1, and
    // the token's own bytes are not the token as text.
    const std::vector<Case> cases{
        {"the joining policy at the host", *bobs, joinPolicy, true},
        {"the host policy at the joining side", *alices, hostPolicy, true},
        {"a host policy at the host", *bobs, hostPolicy, false},
        {"a joining policy at the joining side", *alices, joinPolicy, false},
        {"another version", *alices, Value(ValueList{Value(std::int64_t{2})}), false},
        {"a version as text", *alices, Value(ValueList{Value("1")}), false},
        {"no list", *alices, Value(ValueMap{}), false},
        {"null", *bobs, Value(), false},
        {"the other open flag", *bobs, with(3, Value(true)), false},
        {"an open flag as integer", *bobs, with(3, Value(std::int64_t{0})), false},
        {"another group", *bobs, with(1, Value(std::string(24, 'H'))), false},
        {"a token as bytes", *bobs, with(2, Value(toBytes(code.token()))), false},
        {"a shorter token", *bobs, with(2, Value(code.token().substr(1))), false},
        {"five items", *bobs, Value([&] {
             auto items = joinPolicy.asList();
             items.push_back(Value());
             return items;
         }()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accepts(c.receiver, c.payload), c.accepted);
    }
    // The table has just shown this host policy accepted by the same pairing, so the refusal now
    // comes from the joining side no longer being current.
    joinCurrent = false;
    EXPECT_FALSE(accepts(*alices, hostPolicy));
    test::expectTaskError<StateError>(alices->sessionPolicy("transcript"), "Gathering pairing retired");
}

TEST_F(GatheringPairingTest, TheHostStartsOnlyWithTheAccountAndTheCodeKeys) {
    auto invitation = invite();
    auto bobs = host(invitation);
    auto alices = joining(*invitation->qr());
    // Account and profile have to fit together: another device fails, another profile fails, and
    // so does the same account's private profile.
    EXPECT_TRUE(bobs->acceptsLocal(*bob.device, bob.publicProfile));
    EXPECT_FALSE(bobs->acceptsLocal(*alice.device, bob.publicProfile));
    EXPECT_FALSE(bobs->acceptsLocal(*bob.device, alice.publicProfile));
    EXPECT_FALSE(bobs->acceptsLocal(*bob.device, bob.privateProfile));
    // The joining side presents whatever it runs as, and any host passes the
    // host's public check; the joining side's only the code's keys.
    EXPECT_TRUE(alices->acceptsLocal(*alice.device, alice.publicProfile));
    EXPECT_TRUE(bobs->acceptsPublicPeer(alice.publicProfile));
    EXPECT_TRUE(alices->acceptsPublicPeer(bob.publicProfile));
    EXPECT_FALSE(alices->acceptsPublicPeer(bob.privateProfile));
    EXPECT_EQ(alices->gatheringId(), Value(kGroup));
    // Last in the test, because it ends the invitation and with it the host's pairing, which the
    // checks above need alive.
    hostCurrent = false;
    EXPECT_FALSE(bobs->acceptsStablePeer(alice.privateProfile));
    EXPECT_FALSE(bobs->current());
}

}  // namespace
}  // namespace ulvox::pairing_cases

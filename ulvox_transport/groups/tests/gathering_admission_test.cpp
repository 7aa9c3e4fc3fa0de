// Admission at a gathering over two real secure sessions: the owner admits
// the peer of his hosting session, the arriving device installs the grant
// that reached it on its own session.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/tests/gathering_engine_fixture.h"

namespace ulvox::gathering_admission_cases {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the base and gives these cases a suite of their own. Most follow one order:
// bobsGathering makes the group, arrive has to succeed for it, admitAndSend leaves Bob's grant in
// received, and install lets Alice take it. A case that needs a refusal calls the engine directly
// in place of the last or the last two steps.
class GatheringAdmissionTest : public test::GatheringEngineTest {};

TEST_F(GatheringAdmissionTest, AnArrivingPersonInstallsTheGrantOfTheNextEpoch) {
    const std::string groupId = bobsGathering();
    EXPECT_TRUE(bobSide.engine->routes().mayHostGathering(groupId));
    ASSERT_TRUE(arrive(groupId, true)) << ::testing::PrintToString(refusals.refusals);
    // Read before the admission, so that the deadline can be compared exactly: this time in
    // milliseconds plus 20 000. The equality needs a clock that stands still while the admission
    // runs.
    const auto before = clock.now();
    const GatheringAdmission admission = admitAndSend();
    EXPECT_EQ(admission.carrierUntilMs,
              std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() + 20'000);
    ASSERT_EQ(received.size(), 1u);
    const GroupRecord installed = install();

    const GroupRecord owners = record(bobSide, groupId);
    // A new gathering is at epoch 1, and admitting Alice starts epoch 2, which both sides must
    // hold.
    EXPECT_EQ(owners->epoch(), 2);
    EXPECT_EQ(installed->epoch(), 2);
    EXPECT_TRUE(installed->accepted);
    // The comparison depends on order: the owner comes first and the newcomer is appended.
    EXPECT_EQ(installed->joined, (std::vector<std::string>{bob.device->id(), alice.device->id()}));
    EXPECT_EQ(installed->rosterCommitments()->size(), 2u);
    EXPECT_EQ(installed->gatheringRouteKey, owners->gatheringRouteKey);
    const auto aliceRoute = aliceSide.engine->routes().gatheringEpoch(groupId);
    ASSERT_TRUE(aliceRoute);
    // Equal commitments show that both engines answer with the same route epoch, beyond merely
    // storing equal key text.
    EXPECT_EQ(aliceRoute->commitment(), bobSide.engine->routes().gatheringEpoch(groupId)->commitment());
    // The manifest names only who the newcomer is, not what it announced.
    EXPECT_TRUE(owners->member(alice.device->id())->recognition.empty());
}

TEST_F(GatheringAdmissionTest, AMemberArrivingAgainStartsNoEpoch) {
    const std::string groupId = bobsGathering();
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    install();
    // Alice is already a member here. Bob still sends her a grant, but the epoch stays at 2, and
    // she accepts a grant of the epoch she already holds because its manifest is the same.
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    EXPECT_EQ(record(bobSide, groupId)->epoch(), 2);
    EXPECT_EQ(install()->epoch(), 2);
}

TEST_F(GatheringAdmissionTest, AnOpenGatheringAdmitsUpToSixteenOnItsRoster) {
    struct Case {
        std::size_t roster;
        bool admitted;
    };
    // The two sides of the limit: with 15 commitments Alice becomes the sixteenth, with 16 there
    // is no place left. The roster is what counts, since the gathering has far fewer members than
    // that.
    for (const Case c : {Case{15, true}, Case{16, false}}) {
        SCOPED_TRACE(c.roster);
        const std::string groupId = bobsGathering();
        // Former members fill the roster: their commitments stay on it.
        std::function<QCoro::Task<void>()> fill = [this, &groupId, c]() -> QCoro::Task<void> {
            PrivateGroup* group = bobSide.engine->state().editGroup(groupId);
            std::vector<std::string> roster = *group->rosterCommitments();
            while (roster.size() < c.roster) {
                PeerProfile former;
                // Makes a distinct 64-letter identifier for each roster size: the last letter
                // follows the remainder by 6 and the first one the quotient. Size 7 gives b at
                // both ends, size 15 gives c first and d last. Equal identifiers would repeat a
                // commitment within the roster.
                former.id = std::string(63, 'a') + static_cast<char>('a' + roster.size() % 6);
                former.id[0] = static_cast<char>('a' + roster.size() / 6);
                roster.push_back(PrivateGroup::memberCommitment(groupId, former));
            }
            GroupMembershipOptions options;
            options.roster = roster;
            // The members are passed back as they were, so only the roster given in the options
            // grows.
            bobSide.engine->membership().membership(*group, group->members(), options);
            co_return;
        };
        run(bobSide.engine->change(fill));
        // Read after the fill, so the checks below compare against whatever epoch the fill left
        // and measure the admission alone.
        const std::int64_t epoch = record(bobSide, groupId)->epoch();
        ASSERT_TRUE(arrive(groupId, true));
        if (c.admitted) {
            admitAndSend();
            EXPECT_EQ(record(bobSide, groupId)->rosterCommitments()->size(), 16u);
            EXPECT_EQ(record(bobSide, groupId)->epoch(), epoch + 1);
        } else {
            // The arrival succeeded above even with a full roster; it is the admission that
            // refuses, and it must leave the epoch as it was.
            EXPECT_THROW(run(bobSide.engine->routes().admitGatheringMember(*b, [] { return true; })),
                         GroupAdmissionCancelled);
            EXPECT_EQ(record(bobSide, groupId)->epoch(), epoch);
        }
    }
}

TEST_F(GatheringAdmissionTest, AFormerMemberOfAnOpenGatheringIsNotAdmittedAgain) {
    const std::string groupId = bobsGathering();
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    // The lambda is kept in a named variable because a coroutine reads its captures from the
    // lambda object, not from its own frame. A temporary that ended before the task did would
    // leave them dangling.
    std::function<QCoro::Task<void>()> remove = [this, &groupId]() -> QCoro::Task<void> {
        PrivateGroup* group = bobSide.engine->state().editGroup(groupId);
        // Writes the membership anew with Bob as the only member, which makes Alice a former one.
        // Her commitment stays on the roster, and that is how an open gathering can still tell her
        // from a newcomer.
        bobSide.engine->membership().membership(*group, {*group->member(bob.device->id())}, {});
        co_return;
    };
    run(bobSide.engine->change(remove));
    ASSERT_TRUE(arrive(groupId, true));
    // Her device can still arrive at the gathering, so the refusal has to come from the admission.
    EXPECT_THROW(run(bobSide.engine->routes().admitGatheringMember(*b, [] { return true; })), GroupAdmissionCancelled);
    EXPECT_EQ(record(bobSide, groupId)->member(alice.device->id()), nullptr);
}

TEST_F(GatheringAdmissionTest, AClosedGatheringAdmitsItsInviteeAndRefusesAStranger) {
    const std::string invitedGroup = bobsGathering({alice.privateProfile});
    // Asks the rule by itself first. It must agree with what the admission then does, here and in
    // the refused case below.
    EXPECT_TRUE(bobSide.engine->routes().mayAdmitClosedGatheringMember(invitedGroup, alice.privateProfile));
    ASSERT_TRUE(arrive(invitedGroup, false));
    admitAndSend();
    // Admission uses up the invitation: Alice moves from the invited list to the members.
    EXPECT_TRUE(record(bobSide, invitedGroup)->invited.empty());
    EXPECT_NE(record(bobSide, invitedGroup)->member(alice.device->id()), nullptr);

    // Somebody else was invited under Alice's identifier.
    const std::string strangersGroup = bobsGathering({alice.privateProfile});
    std::function<QCoro::Task<void>()> reinvite = [this, &strangersGroup]() -> QCoro::Task<void> {
        // The invitation keeps Alice's identifier but now carries Bob's public keys. A comparison
        // by identifier alone would let her in, so this case fails if the identity is no longer
        // compared.
        bobSide.engine->state().editGroup(strangersGroup)->invited.front().identity = bob.discovery->publicKeys();
        co_return;
    };
    run(bobSide.engine->change(reinvite));
    EXPECT_FALSE(bobSide.engine->routes().mayAdmitClosedGatheringMember(strangersGroup, alice.privateProfile));
    ASSERT_TRUE(arrive(strangersGroup, false));
    EXPECT_THROW(run(bobSide.engine->routes().admitGatheringMember(*b, [] { return true; })), GroupAdmissionCancelled);
    // Still the first epoch: the refused admission changed nothing in the group.
    EXPECT_EQ(record(bobSide, strangersGroup)->epoch(), 1);
}

TEST_F(GatheringAdmissionTest, ACapturedValueChangedDuringTheWaitCancelsAndStoresNothing) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Each case changes one value that the admission relies on, so a failure names the value that
    // is no longer compared after the wait.
    const std::vector<Case> cases{
        {"policy generation", [this] { ++bobSide.policy; }},
        {"peer authorization", [this] { ++bobSide.revision; }},
        {"peer blocked", [this] { bobSide.blocked.insert(alice.device->id()); }},
        {"local profile", [this] { bob.privateProfile.identity->set("recipient", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string groupId = bobsGathering();
        ASSERT_TRUE(arrive(groupId, true));
        // Counted after the arrival, so a commit made while setting up the case is not taken for
        // one of the admission.
        const std::size_t commits = bobSide.store->commits();
        // Copied before the admission starts, because the last case edits the profile in place.
        const auto original = bob.privateProfile;
        bool asked = false;
        // This check answers true each time, even while it makes the change. The cancellation
        // expected below can therefore come only from the engine comparing its captured values
        // again, not from a refusing check.
        auto admitting = bobSide.engine->routes().admitGatheringMember(*b, [&asked, &c] {
            // The first question comes before the wait; the change comes while
            // the admission waits for the engine's chain.
            if (asked) return true;
            asked = true;
            c.change();
            return true;
        });
        EXPECT_THROW(run(std::move(admitting)), GroupAdmissionCancelled);
        // Besides the exception, the store must have seen no commit at all, and the group must
        // still be at its first epoch.
        EXPECT_EQ(bobSide.store->commits(), commits);
        EXPECT_EQ(record(bobSide, groupId)->epoch(), 1);
        // The cases share one pair of engines, so each value is put back; otherwise the next
        // gathering would start with the previous change still in force.
        bob.privateProfile = original;
        bobSide.policy = 0;
        bobSide.revision = 0;
        bobSide.blocked.clear();
    }
}

TEST_F(GatheringAdmissionTest, TheGrantIsReadOnlyInItsExactForm) {
    const auto encode = [](ValueList items) { return CanonicalCbor::encode(Value(std::move(items))); };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // A grant is a list of exactly five items: the integer 1, three texts, and last either bytes
    // or null. Each case breaks one of these rules. The fifth item may be null but may not be left
    // out, as the case of four items shows. Every one of them must give the same error text.
    const std::vector<Case> cases{
        {"not cbor", Bytes{0xff, 0x00}},
        {"a map", CanonicalCbor::encode(Value(ValueMap{{"a", 1}}))},
        {"four items", encode({Value(1), Value("m"), Value("s"), Value("k")})},
        {"version 2", encode({Value(2), Value("m"), Value("s"), Value("k"), Value(nullptr)})},
        {"manifest as bytes", encode({Value(1), Value(Bytes{1}), Value("s"), Value("k"), Value(nullptr)})},
        {"key as integer", encode({Value(1), Value("m"), Value("s"), Value(5), Value(nullptr)})},
        {"announcement as text", encode({Value(1), Value("m"), Value("s"), Value("k"), Value("a")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { GatheringGrant::decode(c.bytes); }, "Invalid gathering grant");
    }
    // The accepted form, with bytes in the last place, shows that the cases above fail for their
    // faults and not because of the way encode builds the list.
    const auto read = GatheringGrant::decode(encode({Value(1), Value("m"), Value("s"), Value("k"), Value(Bytes{7})}));
    EXPECT_EQ(read.manifest, "m");
    EXPECT_EQ(read.announcementGrant, Bytes{7});
}

TEST_F(GatheringAdmissionTest, AGrantOfAnotherGroupIsUnbound) {
    const std::string groupId = bobsGathering();
    const std::string otherId = bobsGathering();
    ASSERT_TRUE(arrive(groupId, true));
    // Skips the admission and sends a grant of the other gathering directly, over the session that
    // arrived for the first one. The grant itself is a real one made by Bob's engine; only the
    // group does not match the session.
    run(b->sendGathering(bobSide.engine->routes().gatheringGrant(*record(bobSide, otherId), std::nullopt),
                         [] { return true; }));
    settle();
    ASSERT_EQ(received.size(), 1u);
    // Calls the engine in place of install so that the error text can be compared as well as its
    // type.
    test::expectTaskError<FormatError>(
        aliceSide.engine->routes().installGatheringGrant(*a, received.back(), [] { return true; }, sample()),
        "Unbound gathering grant");
    EXPECT_EQ(record(aliceSide, groupId), nullptr);
}

TEST_F(GatheringAdmissionTest, AGrantNotNewerThanTheKnownGroupIsRefused) {
    const std::string groupId = bobsGathering();
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    // Kept as a copy, because later packets are appended to received and back() will then name
    // another one.
    const ReceivedSessionPacket epochTwo = received.back();
    install();
    // Bob's next epoch reaches Alice; the old grant of epoch 2 is then lower.
    run(bobSide.engine->routes().setGatheringOrganizer(groupId, alice.device->id(), [] { return true; }, true));
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    EXPECT_EQ(install()->epoch(), 3);
    // Arrives once more so that the old bytes travel over a current session. The refusal then has
    // only the epoch as its cause: the grant carries 2 while Alice already holds 3.
    ASSERT_TRUE(arrive(groupId, true));
    run(b->sendGathering(epochTwo.bytes, [] { return true; }));
    settle();
    EXPECT_THROW(install(), GroupAdmissionCancelled);
    // The refused grant must not take Alice back to the lower epoch.
    EXPECT_EQ(record(aliceSide, groupId)->epoch(), 3);
}

TEST_F(GatheringAdmissionTest, TheThirtyThirdGroupIsRefused) {
    // Fills Alice's own engine with 32 groups, so the gathering would be the thirty-third.
    for (int i = 0; i < 32; ++i) run(aliceSide.engine->create("Own", {}, true));
    const std::string groupId = bobsGathering();
    ASSERT_TRUE(arrive(groupId, true));
    // Bob admits her as usual, since the limit concerns the number of groups on her device. It is
    // met only when she installs the grant.
    admitAndSend();
    test::expectTaskError<StateError>(
        aliceSide.engine->routes().installGatheringGrant(*a, received.back(), [] { return true; }, sample()),
        "Group limit reached");
}

TEST_F(GatheringAdmissionTest, OrganizersChangeOnlyWhenTheyChange) {
    const std::string groupId = bobsGathering();
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    install();
    // The last argument appoints with true and removes with false. The epoch runs 2 after the
    // admission, 3 after the appointment, still 3 when it is repeated, and 4 after the removal. A
    // repeat that started an epoch would make every member need a new grant for nothing.
    run(bobSide.engine->routes().setGatheringOrganizer(groupId, alice.device->id(), [] { return true; }, true));
    EXPECT_EQ(record(bobSide, groupId)->epoch(), 3);
    EXPECT_EQ(record(bobSide, groupId)->gathering()->organizers().size(), 2u);
    run(bobSide.engine->routes().setGatheringOrganizer(groupId, alice.device->id(), [] { return true; }, true));
    EXPECT_EQ(record(bobSide, groupId)->epoch(), 3);
    run(bobSide.engine->routes().setGatheringOrganizer(groupId, alice.device->id(), [] { return true; }, false));
    EXPECT_EQ(record(bobSide, groupId)->epoch(), 4);
    EXPECT_EQ(record(bobSide, groupId)->gathering()->organizers().size(), 1u);
    // The owner cannot be appointed. This raises, unlike the repeated appointment of Alice above,
    // which passes without effect.
    EXPECT_THROW(run(bobSide.engine->routes().setGatheringOrganizer(groupId, bob.device->id(), [] { return true; },
                                                                    true)),
                 GroupAdmissionCancelled);
}

TEST_F(GatheringAdmissionTest, ANewcomerReceivesTheActiveAnnouncementWithItsGrant) {
    const std::string groupId = bobsGathering();
    // The spaces around the text are deliberate: publishing trims them, and the trimmed text is
    // what Alice must later receive.
    const auto announcement = run(bobSide.engine->announcements().publishGatheringAnnouncement(
        groupId, "  At the oak at noon ", [] { return true; }, GatheringAnnouncement::kOneDay, std::nullopt));
    EXPECT_EQ(announcement.text(), "At the oak at noon");
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    const GroupRecord owners = record(bobSide, groupId);
    const GroupEntryMap& entry = owners->messages.back();
    EXPECT_EQ(entry->get("id"), Value(announcement.reference()));
    // Alice was admitted after the publication, yet the owner's entry must list her, as pending,
    // because her grant carries the announcement.
    EXPECT_EQ(entry->get("status").asMap().get(alice.device->id()), Value("pending"));

    const GroupRecord installed = install();
    EXPECT_EQ(installed->announcementRevision, 1);
    ASSERT_EQ(installed->messages.size(), 1u);
    EXPECT_EQ(installed->messages.front()->get("text"), Value("At the oak at noon"));
    // A newcomer has not seen the announcement, so its entry starts unread.
    EXPECT_FALSE(installed->messages.front()->get("read").isTrue());
    const auto shown = aliceSide.engine->announcements().gatheringAnnouncementFor(groupId);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->reference(), announcement.reference());
}

TEST_F(GatheringAdmissionTest, PythonReadsTheGrantsAndVerifiesTheirSignatures) {
    // Fails when the interpreter or one of the two modules is absent, and the case is then
    // skipped, not failed.
    const std::string probe = "/usr/bin/python3 -c 'import cbor2, nacl' > /dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "Debian's python3-cbor2 and python3-nacl are not installed";
    const std::string groupId = bobsGathering();
    run(bobSide.engine->announcements().publishGatheringAnnouncement(groupId, "Gate B", [] { return true; },
                                                                     GatheringAnnouncement::kSevenDays, std::nullopt));
    ASSERT_TRUE(arrive(groupId, true));
    const GatheringAdmission admission = admitAndSend();

    const test::TemporaryFolder folder;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // script would otherwise risk reading an incomplete file.
    std::ofstream(folder.file("run.json")) << toJsonText(Value(ValueMap{
        {"grant", hexEncode(admission.bytes)},
        {"ownerSigning", bob.device->publicKeys().get("signing").asText()},
    }));
    const auto script = std::filesystem::path(ULVOX_VECTORS_DIR) /
                        "../../ulvox_transport/groups/tests/gathering_grant_independent_check.py";
    // The paths go through a shell and are therefore quoted. The script's standard output becomes
    // out.json, and its exit status is checked before that file is read.
    const std::string command = "/usr/bin/python3 " + test::shellQuoted(script.string()) + " " +
                                test::shellQuoted(folder.file("run.json")) + " > " +
                                test::shellQuoted(folder.file("out.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(folder.file("out.json"));
    const Value out = parseJson(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    EXPECT_EQ(out["canonical"], Value(true));
    EXPECT_EQ(out["version"], Value(1));
    EXPECT_EQ(out["manifestId"], Value(groupId));
    EXPECT_EQ(out["manifestVerifies"], Value(true));
    EXPECT_EQ(out["routeKeyBytes"], Value(32));
    EXPECT_EQ(out["announcement"]["canonical"], Value(true));
    EXPECT_EQ(out["announcement"]["verifies"], Value(true));
    EXPECT_EQ(out["announcement"]["group"], Value(groupId));
    EXPECT_EQ(out["announcement"]["revision"], Value(1));
    // Checked as a range and not as an exact number: the time left must be above zero and at most
    // the seven days published.
    const auto remaining = *out["announcement"]["remaining"].integer();
    EXPECT_GT(remaining, 0);
    EXPECT_LE(remaining, GatheringAnnouncement::kSevenDays.count());
    EXPECT_EQ(out["announcement"]["payloadIsBytes"], Value(true));
}


TEST_F(GatheringAdmissionTest, AGroupWithBothKeysAnswersItsGatheringRouteFirst) {
    const std::string groupId = bobsGathering();
    // A manifest never names both routes; a stored fixed key beside the
    // gathering key is not even looked at unless the fixed route is asked for.
    std::function<QCoro::Task<void>()> both = [this, &groupId]() -> QCoro::Task<void> {
        PrivateGroup* group = bobSide.engine->state().editGroup(groupId);
        // The fixed key is made for the right group and epoch, so its later refusal comes from the
        // manifest not naming a fixed route.
        group->fixedRouteKey = GatheringEpoch::create(groupId, group->epoch(), GroupRouteScope::fixed).encoded();
        co_return;
    };
    run(bobSide.engine->change(both));
    // Without a scope the gathering route answers, even though a fixed key is now stored too.
    EXPECT_EQ(bobSide.engine->routes().groupRouteEpoch(groupId)->scope(), GroupRouteScope::gathering);
    test::expectError<FormatError>(
        [&] { bobSide.engine->routes().groupRouteEpoch(groupId, GroupRouteScope::fixed); },
        "Unbound fixed group epoch key");
    // A gathering key that does not bind makes the query raise.
    std::function<QCoro::Task<void>()> unbind = [this, &groupId]() -> QCoro::Task<void> {
        PrivateGroup* group = bobSide.engine->state().editGroup(groupId);
        // The group and the epoch number are right, but the key is newly made and is not the one
        // the manifest is bound to. The query must raise here and not fall back to the fixed key.
        group->gatheringRouteKey = GatheringEpoch::create(groupId, group->epoch()).encoded();
        co_return;
    };
    run(bobSide.engine->change(unbind));
    test::expectError<FormatError>([&] { bobSide.engine->routes().groupRouteEpoch(groupId); },
                                   "Unbound gathering epoch key");
}


TEST_F(GatheringAdmissionTest, AGrantOfTheSameEpochWithAnotherManifestIsRefused) {
    const std::string groupId = bobsGathering();
    ASSERT_TRUE(arrive(groupId, true));
    admitAndSend();
    install();
    const GroupRecord owners = record(bobSide, groupId);
    // Starts from Bob's current manifest and changes the name alone, so identifier, epoch and
    // route key still fit what Alice holds.
    ValueMap renamed = parseJson(owners->manifest()).asMap();
    renamed.set("name", "Another picnic");
    const std::string text = toJsonText(Value(renamed));
    // Signed by Bob's own device over the changed text, so the signature holds. The refusal must
    // come from the same epoch having a different manifest; with an identical one the grant would
    // be accepted.
    const GatheringGrant grant{text, bob.device->sign(text), *owners->gatheringRouteKey, std::nullopt};
    ASSERT_TRUE(arrive(groupId, true));
    run(b->sendGathering(grant.encode(), [] { return true; }));
    settle();
    EXPECT_THROW(install(), GroupAdmissionCancelled);
    // Alice keeps the manifest she installed first.
    EXPECT_EQ(record(aliceSide, groupId)->manifest(), owners->manifest());
}

}  // namespace
}  // namespace ulvox::gathering_admission_cases

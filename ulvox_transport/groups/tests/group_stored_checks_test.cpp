// The checks of a stored group beside its manifest: route keys bound to the
// manifest, the gathering recovery map, the installed announcement, which
// announcement is active, and the trim that spares it.
#include "ulvox_transport/groups/group_stored_checks.h"

#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox::group_stored_check_cases {
namespace {

using test::GroupEngineBed;

// The route, the member commitments and the announcement are all made for this one id, so a
// refusal in a test comes from the field that the test changed and not from a group mismatch.
constexpr const char* kGroup = "GatherGatherGatherGather";
// Admission time in milliseconds. The announcement's expiry, its message entry and the window
// checks are all counted from it.
constexpr std::int64_t kAdmitted = 1'000;

// Each test gets a fresh route and a fresh signed announcement. group() binds the route into a
// manifest, and announced() adds the announcement to that group, so the two records share one key
// and differ only in the stored announcement.
class GatheringGroupTest : public ::testing::Test {
protected:
    // The route is for epoch 2 because group() writes epoch 2 into the manifest; the two numbers
    // have to move together.
    GatheringGroupTest()
        : route(GatheringEpoch::create(kGroup, 2)),
          announcement(GatheringAnnouncement::sign("alice", kGroup, GroupEngineBed::alice(),
                                                   GatheringAnnouncement::kOneDay, "TokenTokenTokenTokenToke",
                                                   std::nullopt, "Meet at the gate")) {}

    // Builds a group whose manifest is bound to the fixture's route. Alice is the sole organizer
    // unless bobOrganizes is set, in which case both are listed.
    PrivateGroup group(bool bobOrganizes = false) const {
        // The gathering names its organizers by member commitment, not by id, so both are computed
        // from the bed's profiles with the same group id.
        const std::string alice = PrivateGroup::memberCommitment(kGroup, GroupEngineBed::aliceProfile());
        const std::string bob = PrivateGroup::memberCommitment(kGroup, GroupEngineBed::bobProfile());
        const GatheringEpoch& epoch = route;
        return GroupEngineBed::group(kGroup, [&](ValueMap& manifest) {
            manifest.set("epoch", 2);
            // The gathering is created from the fixture's own route, because a second route
            // created with the same arguments does not match the manifest.
            GroupGathering gathering = GroupGathering::create(alice, false, epoch);
            if (bobOrganizes) gathering = gathering.withOrganizers({alice, bob});
            manifest.append("event", gathering.toWire());
        });
    }

    // The group with the announcement installed and its message entry.
    PrivateGroup announced() const {
        PrivateGroup record = group();
        const std::int64_t expires = kAdmitted + GatheringAnnouncement::kOneDay.count();
        // An installed announcement needs a revision above 0; the "revision 0" case below is
        // refused for this field alone.
        record.announcementRevision = 1;
        // The announcement is stored in its signed wire form as base64, beside the time it was
        // admitted and the time it ends.
        record.currentAnnouncement =
            ValueMap{{"wire", base64Encode(announcement.encoded())}, {"admitted", kAdmitted}, {"expires", expires}};
        // The entry repeats the announcement's reference, text and times. The restore check
        // compares the two copies, so a change to one of them here needs the same change to the
        // other.
        record.messages.push_back(std::make_shared<const ValueMap>(
            ValueMap{{"id", announcement.reference()}, {"author", "alice"}, {"text", announcement.text()},
                     {"time", kAdmitted}, {"expires", expires}, {"gatheringAnnouncement", true},
                     {"status", Value(ValueMap{})}}));
        return record;
    }

    // Kept as a member because the tests must present the very key that the manifest was bound to.
    GatheringEpoch route;
    GatheringAnnouncement announcement;
};

TEST_F(GatheringGroupTest, RouteKeysBindOnlyToTheirManifestsRoute) {
    const PrivateGroup record = group();
    // The commitment is compared after a pass through the encoded form, which shows that the
    // stored key leads back to the same route.
    EXPECT_EQ(gatheringRoute(record, route.encoded()).commitment(), route.commitment());
    // Group and epoch number are equal here, but the route is newly created and has its own key.
    // Matching numbers are therefore not enough to bind.
    test::expectError<FormatError>([&] { gatheringRoute(record, GatheringEpoch::create(kGroup, 2).encoded()); },
                                   "Unbound gathering epoch key");
    // The right key is still refused when asked for as a fixed route, since this manifest carries
    // a gathering event and no fixedRoute.
    test::expectError<FormatError>([&] { fixedRoute(record, route.encoded()); }, "Unbound fixed group epoch key");

    const GatheringEpoch fixed = GatheringEpoch::create(kGroup, 2, GroupRouteScope::fixed);
    // For a fixed group the manifest holds just the commitment of the route; the key itself is
    // handed in separately as the encoded form.
    const PrivateGroup fixedGroup = GroupEngineBed::group(kGroup, [&](ValueMap& manifest) {
        manifest.set("epoch", 2);
        manifest.append("fixedRoute", fixed.commitment());
    });
    // Shows that the edited manifest still verifies against its signature, so the refusal further
    // down is about the kind of route and not about a broken manifest.
    EXPECT_NO_THROW(PrivateGroup::verifyManifest(fixedGroup.manifest(), fixedGroup.signature()));
    EXPECT_EQ(fixedRoute(fixedGroup, fixed.encoded()).scope(), GroupRouteScope::fixed);
    test::expectError<FormatError>([&] { gatheringRoute(fixedGroup, fixed.encoded()); },
                                   "Unbound gathering epoch key");
}

TEST_F(GatheringGroupTest, RecoveryEntriesNameJoinedMembersOfEarlierEpochs) {
    // A key of epoch 1, one before the epoch 2 of the manifest, as a recovery entry requires.
    const std::string oldKey = GatheringEpoch::create(kGroup, 1).encoded();
    struct Case {
        const char* name;
        // The member whose entry is added to the recovery map; local below is the member on whose
        // device the map is checked.
        std::string member;
        Value entry;
        std::string local;
        // Null means that the entry must be accepted.
        const char* error;
    };
    // Each refused case changes one thing from the valid one: the local device, the member, the
    // epoch number or the presence of the key. The expected message thus points at a single rule.
    const std::vector<Case> cases = {
        {"valid", "bob", Value(ValueMap{{"epoch", 1}, {"key", oldKey}}), "alice", nullptr},
        {"not the owner's device", "bob", Value(ValueMap{{"epoch", 1}, {"key", oldKey}}), "bob",
         "Invalid gathering recovery owner"},
        {"the owner", "alice", Value(ValueMap{{"epoch", 1}, {"key", oldKey}}), "alice",
         "Invalid gathering recovery member"},
        {"a stranger", "carol", Value(ValueMap{{"epoch", 1}, {"key", oldKey}}), "alice",
         "Invalid gathering recovery member"},
        {"the current epoch", "bob", Value(ValueMap{{"epoch", 2}, {"key", oldKey}}), "alice",
         "Invalid previous gathering epoch"},
        {"no key", "bob", Value(ValueMap{{"epoch", 1}}), "alice", "Invalid previous gathering epoch"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new record for each case keeps an earlier case's entry out of the map.
        PrivateGroup record = group();
        record.gatheringRecovery.append(entry.member, entry.entry);
        if (entry.error == nullptr) {
            EXPECT_NO_THROW(validateGatheringRecovery(record, entry.local));
        } else {
            test::expectError<FormatError>([&] { validateGatheringRecovery(record, entry.local); }, entry.error);
        }
    }
}

TEST_F(GatheringGroupTest, AStoredAnnouncementMustMatchItsEntryAndSignature) {
    EXPECT_NO_THROW(restoreGatheringAnnouncement(announced()));
    // A group with no announcement at all is valid too.
    EXPECT_NO_THROW(restoreGatheringAnnouncement(group()));
    // Each edit damages one field of an otherwise valid record, and all of them end in the same
    // error.
    const std::vector<std::pair<const char*, std::function<void(PrivateGroup&)>>> breaks = {
        {"revision 0", [](PrivateGroup& g) { g.announcementRevision = 0; }},
        {"no entry", [](PrivateGroup& g) { g.messages.clear(); }},
        {"entry text differs",
         [](PrivateGroup& g) {
             // Entries are shared as pointers to const, so the edit copies the entry and swaps the
             // pointer instead of writing through it.
             ValueMap entry = *g.messages[0];
             entry.set("text", "elsewhere");
             g.messages[0] = std::make_shared<const ValueMap>(entry);
         }},
        {"admitted after the entry",
         [](PrivateGroup& g) { g.currentAnnouncement->set("admitted", kAdmitted + 1); }},
    };
    for (const auto& [name, edit] : breaks) {
        SCOPED_TRACE(name);
        PrivateGroup record = announced();
        edit(record);
        test::expectError<FormatError>([&] { restoreGatheringAnnouncement(record); },
                                       "Invalid stored gathering announcement");
    }
    // A withdrawal keeps the reference and the times but no wire form, and it needs no message
    // entry.
    PrivateGroup withdrawn = group();
    withdrawn.announcementRevision = 2;
    withdrawn.currentAnnouncement =
        ValueMap{{"withdrawn", announcement.reference()}, {"admitted", kAdmitted}, {"expires", kAdmitted + 5}};
    EXPECT_NO_THROW(restoreGatheringAnnouncement(withdrawn));
    // 604'800'001 ms is one millisecond more than seven days after admission, which is too long
    // for a withdrawal to be kept.
    withdrawn.currentAnnouncement->set("expires", kAdmitted + 604'800'001);
    test::expectError<FormatError>([&] { restoreGatheringAnnouncement(withdrawn); },
                                   "Invalid stored gathering withdrawal");
}

TEST_F(GatheringGroupTest, TheAnnouncementIsActiveInItsWindowAndSparedByTheTrim) {
    const PrivateGroup record = announced();
    // The window includes its start and excludes its end: nothing at 999, active at 1,000, and
    // over at exactly one day after 1,000.
    EXPECT_FALSE(activeGatheringAnnouncement(record, kAdmitted - 1));
    ASSERT_TRUE(activeGatheringAnnouncement(record, kAdmitted));
    EXPECT_EQ(activeGatheringAnnouncement(record, kAdmitted)->reference(), announcement.reference());
    EXPECT_FALSE(activeGatheringAnnouncement(record, kAdmitted + GatheringAnnouncement::kOneDay.count()));
    EXPECT_TRUE(isGatheringOrganizer(record, "alice"));
    EXPECT_FALSE(isGatheringOrganizer(record, "bob"));
    EXPECT_TRUE(isGatheringOrganizer(group(true), "bob"));

    PrivateGroup full = announced();
    // With the announcement in front, m0 to m499 make 501 entries, one more than the trim leaves.
    for (int i = 0; i < 500; ++i) {
        full.messages.push_back(std::make_shared<const ValueMap>(GroupEngineBed::message("m" + std::to_string(i), i)));
    }
    trimGroupMessages(full, kAdmitted);
    ASSERT_EQ(full.messages.size(), 500U);
    // The announcement is first in line but still active, so the trim passes over it and takes m0
    // instead; m1 moves up to second place.
    EXPECT_EQ(full.messages[0]->get("id"), Value(announcement.reference()));
    EXPECT_EQ(full.messages[1]->get("id"), Value(GroupEngineBed::messageId("m1")));
    // Once the announcement is over, the oldest entry goes.
    full.messages.push_back(std::make_shared<const ValueMap>(GroupEngineBed::message("late", 900)));
    // "late" brings the count to 501 again. At this time the announcement has ended and is no
    // longer spared, so it goes and m1 becomes the first entry.
    trimGroupMessages(full, kAdmitted + GatheringAnnouncement::kOneDay.count());
    EXPECT_EQ(full.messages[0]->get("id"), Value(GroupEngineBed::messageId("m1")));
}

}  // namespace
}  // namespace ulvox::group_stored_check_cases

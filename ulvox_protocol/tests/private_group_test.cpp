// The private group record: the manifest check rule by rule, member
// commitments, same keys, includesOnly and the stored form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::private_group_cases {
namespace {

// The id has 24 characters, four times "Group" and then "Grou". The fixed route rows need an id of
// this shape: under "short-group" the same commitment is refused.
constexpr const char* kGroup = "GroupGroupGroupGroupGrou";

// The identities come from fixed seeds, so the keys and the commitments made from them repeat on
// each run. A function static lives until the program ends, which lets the case table hold the
// plain pointer &bob().
const MeshIdentity& alice() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x12));
    return identity;
}
const MeshIdentity& bob() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x21), Bytes(32, 0x22));
    return identity;
}
const MeshIdentity& carol() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32));
    return identity;
}

PeerProfile profileOf(const MeshIdentity& identity, const std::string& id, const std::string& name) {
    PeerProfile profile;
    profile.id = id;
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

PeerProfile aliceProfile() { return profileOf(alice(), "alice", "Alice"); }
PeerProfile bobProfile() { return profileOf(bob(), "bob", "Bob"); }
PeerProfile carolProfile() { return profileOf(carol(), "carol", "Carol"); }

// Keeps the order of the profiles and ties each commitment to the group id passed in. A roster
// made for one id does not fit a manifest with another, which is why baseManifest hands its own
// group argument on.
Value commitments(const std::string& group, const std::vector<PeerProfile>& profiles) {
    ValueList list;
    for (const auto& profile : profiles) list.emplace_back(PrivateGroup::memberCommitment(group, profile));
    return Value(std::move(list));
}

// Alice's group with Bob, its roster naming both.
ValueMap baseManifest(const std::string& group = kGroup) {
    ValueMap manifest;
    manifest.append("id", group);
    manifest.append("name", "Hikers");
    manifest.append("owner", "alice");
    manifest.append("epoch", 1);
    manifest.append("members", Value(ValueList{Value(aliceProfile().toJson()), Value(bobProfile().toJson())}));
    manifest.append("roster", commitments(group, {aliceProfile(), bobProfile()}));
    return manifest;
}

PrivateGroup verifySigned(const ValueMap& manifest, const MeshIdentity& signer = alice()) {
    // The text is made once, then both signed and checked, because the signature covers these
    // exact bytes.
    const std::string text = toJsonText(Value(manifest));
    return PrivateGroup::verifyManifest(text, signer.sign(text));
}

ValueMap memberMap(const PeerProfile& profile) { return profile.toJson(); }

// One row of the table: edit changes a fresh base manifest in place. A null error means the result
// must pass, and a null signer means that Alice, the owner, signs.
struct ManifestCase {
    const char* name;
    std::function<void(ValueMap&)> edit;
    const char* error;  // nullptr: passes
    const MeshIdentity* signer = nullptr;
};

// The rows follow the order of the rules, and some break more than one. Taking Bob's identity
// away, for instance, also leaves a roster entry that no longer fits him, yet the message about
// member keys is expected, so rule 3 must run before rule 4. Reordering the checks in
// verifyManifest changes which message comes out and fails such rows.
TEST(PrivateGroupManifestCheck, RefusesWithTheFirstRuleBrokenInOrder) {
    const std::string bobCommitment = PrivateGroup::memberCommitment(kGroup, bobProfile());
    const std::string carolCommitment = PrivateGroup::memberCommitment(kGroup, carolProfile());
    const GatheringEpoch fixedEpoch = GatheringEpoch::create(kGroup, 2, GroupRouteScope::fixed);
    // Epoch 1 is also the epoch of the base manifest, so the rows under rule 7 need not change it.
    const GatheringEpoch gatheringEpoch = GatheringEpoch::create(kGroup, 1);
    const std::string aliceCommitment = PrivateGroup::memberCommitment(kGroup, aliceProfile());
    // Builds the wire form of an event from an organizer's commitment, not from a member id. The
    // last two event rows use raw maps instead: open set to "yes" is refused under version 1, but
    // the same value passes under version 2, so the content of that other version is not judged.
    const auto gathering = [&](bool open, std::string organizer) {
        return Value(GroupGathering::create(organizer, open, gatheringEpoch).toWire());
    };
    // The name rows show where length is measured. Eighty letters between two spaces make 82
    // characters and are refused, while 78 letters between two spaces make 80 and pass. Counting
    // after trimming would let the first one through, so the limit of 80 applies to the name as
    // written.
    const std::vector<ManifestCase> cases = {
        {"valid", [](ValueMap&) {}, nullptr},
        // 1. size
        {"too large", [](ValueMap& m) { m.append("pad", std::string(8200, 'x')); }, "Group too large"},
        // 2. shape
        {"no id", [](ValueMap& m) { m.erase("id"); }, "Invalid group manifest"},
        {"empty id", [](ValueMap& m) { m.set("id", ""); }, "Invalid group manifest"},
        {"id of 65", [](ValueMap& m) { m.set("id", std::string(65, 'g')); }, "Invalid group manifest"},
        {"id with colon", [](ValueMap& m) { m.set("id", "a:b"); }, "Invalid group manifest"},
        {"id with bar", [](ValueMap& m) { m.set("id", "a|b"); }, "Invalid group manifest"},
        {"blank name", [](ValueMap& m) { m.set("name", "   "); }, "Invalid group manifest"},
        {"name 80 letters spaced", [](ValueMap& m) { m.set("name", " " + std::string(80, 'n') + " "); },
         "Invalid group manifest"},
        {"name 78 letters spaced", [](ValueMap& m) { m.set("name", " " + std::string(78, 'n') + " "); }, nullptr},
        {"epoch 0", [](ValueMap& m) { m.set("epoch", 0); }, "Invalid group manifest"},
        {"epoch text", [](ValueMap& m) { m.set("epoch", "1"); }, "Invalid group manifest"},
        {"no members", [](ValueMap& m) { m.set("members", Value(ValueList{})); }, "Invalid group manifest"},
        {"17 members",
         [](ValueMap& m) {
             // The ids "alice" and "m1" to "m16" are distinct and include the owner, so the count
             // is what the shape rule objects to. The roster no longer fits these members, but it
             // is checked later.
             ValueList members;
             for (int i = 0; i < 17; ++i) {
                 members.emplace_back(profileOf(alice(), i == 0 ? "alice" : "m" + std::to_string(i), "M").toJson());
             }
             m.set("members", Value(std::move(members)));
         },
         "Invalid group manifest"},
        {"duplicate member",
         [](ValueMap& m) {
             m.set("members", Value(ValueList{Value(memberMap(aliceProfile())), Value(memberMap(aliceProfile()))}));
         },
         "Invalid group manifest"},
        {"owner not a member", [](ValueMap& m) { m.set("owner", "carol"); }, "Invalid group manifest"},
        {"not a map member", [](ValueMap& m) { m.set("members", Value(ValueList{Value("alice")})); },
         "Invalid group manifest"},
        // 3. keys
        {"member id with bar",
         [](ValueMap& m) {
             PeerProfile barred = bobProfile();
             barred.id = "b|ob";
             m.set("members", Value(ValueList{Value(memberMap(aliceProfile())), Value(memberMap(barred))}));
             // The roster is rebuilt for the altered id, so it fits again and the id itself is the
             // remaining fault.
             m.set("roster", commitments(kGroup, {aliceProfile(), barred}));
         },
         "Invalid member keys"},
        {"member without identity",
         [](ValueMap& m) {
             PeerProfile bare = bobProfile();
             bare.identity.reset();
             m.set("members", Value(ValueList{Value(memberMap(aliceProfile())), Value(memberMap(bare))}));
         },
         "Invalid member keys"},
        {"short signing key",
         [](ValueMap& m) {
             PeerProfile shortKey = bobProfile();
             // Four base64 letters stand for three bytes, too few for a public key, while the
             // field itself stays present and textual.
             shortKey.identity->set("signing", "AAAA");
             m.set("members", Value(ValueList{Value(memberMap(aliceProfile())), Value(memberMap(shortKey))}));
         },
         "Invalid member keys"},
        // 4. roster
        {"roster not a list", [](ValueMap& m) { m.set("roster", "x"); }, "Invalid group roster commitments"},
        {"roster empty", [](ValueMap& m) { m.set("roster", Value(ValueList{})); }, "Invalid group roster commitments"},
        {"roster entry malformed",
         [&](ValueMap& m) {
             // Both members are covered, so the third entry alone is at fault. It has the right
             // length of 44 but no closing "=": base64 of 32 bytes ends in one, whereas 44 letters
             // without it stand for 33 bytes. A check of the length alone would accept it.
             m.set("roster", Value(ValueList{Value(aliceCommitment), Value(bobCommitment), Value(std::string(44, 'a'))}));
         },
         "Invalid group roster commitments"},
        {"roster duplicate",
         [&](ValueMap& m) {
             m.set("roster", Value(ValueList{Value(aliceCommitment), Value(bobCommitment), Value(bobCommitment)}));
         },
         "Invalid group roster commitments"},
        {"roster misses a member", [&](ValueMap& m) { m.set("roster", Value(ValueList{Value(aliceCommitment)})); },
         "Invalid group roster commitments"},
        {"no roster", [](ValueMap& m) { m.erase("roster"); }, nullptr},
        // 5. retired
        {"retired without roster",
         [&](ValueMap& m) {
             // A manifest may leave out the roster, as the row before shows. The retired list
             // needs one, since its entries must also stand in the roster.
             m.erase("roster");
             m.append("retired", Value(ValueList{Value(carolCommitment)}));
         },
         "Invalid retired group members"},
        {"retired not in roster", [&](ValueMap& m) { m.append("retired", Value(ValueList{Value(carolCommitment)})); },
         "Invalid retired group members"},
        {"retired member", [&](ValueMap& m) { m.append("retired", Value(ValueList{Value(bobCommitment)})); },
         "Invalid retired group members"},
        {"retired carol",
         [&](ValueMap& m) {
             // A retired entry stays in the roster but must not belong to a present member. Carol
             // meets both conditions: the roster grows to three while the member list still holds
             // two.
             m.set("roster", Value(ValueList{Value(aliceCommitment), Value(bobCommitment), Value(carolCommitment)}));
             m.append("retired", Value(ValueList{Value(carolCommitment)}));
         },
         nullptr},
        {"retired twice",
         [&](ValueMap& m) {
             m.set("roster", Value(ValueList{Value(aliceCommitment), Value(bobCommitment), Value(carolCommitment)}));
             m.append("retired", Value(ValueList{Value(carolCommitment), Value(carolCommitment)}));
         },
         "Invalid retired group members"},
        // 6. fixed route
        {"fixed route at epoch 1", [&](ValueMap& m) { m.append("fixedRoute", fixedEpoch.commitment()); },
         "Invalid fixed group route commitment"},
        {"fixed route at epoch 2",
         [&](ValueMap& m) {
             m.set("epoch", 2);
             m.append("fixedRoute", fixedEpoch.commitment());
         },
         nullptr},
        {"fixed route of a non-token group",
         [&](ValueMap& m) {
             // The whole manifest is rebuilt, not just its id, because the old roster would not
             // fit the new id and rule 4 would refuse it before the route is looked at. Rebuilding
             // also puts the epoch back to 1, so it has to be raised afterwards.
             m = baseManifest("short-group");
             m.set("epoch", 2);
             m.append("fixedRoute", fixedEpoch.commitment());
         },
         "Invalid fixed group route commitment"},
        {"fixed route malformed",
         [&](ValueMap& m) {
             // At epoch 1 this row would get the same message for another reason and prove nothing
             // about the form of the commitment.
             m.set("epoch", 2);
             m.append("fixedRoute", "nope");
         },
         "Invalid fixed group route commitment"},
        {"fixed route with event",
         [&](ValueMap& m) {
             // The event passes by itself at epoch 1 and the route by itself at epoch 2. Together
             // they are refused with the route's message, so a manifest cannot carry both.
             m.set("epoch", 2);
             m.append("event", gathering(false, aliceCommitment));
             m.append("fixedRoute", fixedEpoch.commitment());
         },
         "Invalid fixed group route commitment"},
        // 7. gathering organizers
        {"gathering by the owner", [&](ValueMap& m) { m.append("event", gathering(false, aliceCommitment)); }, nullptr},
        {"gathering without roster",
         [&](ValueMap& m) {
             m.erase("roster");
             m.append("event", gathering(false, aliceCommitment));
         },
         "Invalid gathering organizers"},
        {"gathering without the owner", [&](ValueMap& m) { m.append("event", gathering(false, bobCommitment)); },
         "Invalid gathering organizers"},
        {"gathering organizer not a member",
         [&](ValueMap& m) {
             // Alice stays among the organizers, as the owner must. Carol's commitment is well
             // formed but belongs to no member, and that is what gets refused.
             m.append("event", Value(GroupGathering::create(aliceCommitment, false, gatheringEpoch)
                                         .withOrganizers({aliceCommitment, carolCommitment})
                                         .toWire()));
         },
         "Invalid gathering organizers"},
        {"open gathering with a stray roster entry",
         [&](ValueMap& m) {
             // Carol is in the roster without being a member. An open gathering refuses such an
             // entry, while the closed one in the next row accepts the same roster.
             m.set("roster", Value(ValueList{Value(aliceCommitment), Value(bobCommitment), Value(carolCommitment)}));
             m.append("event", gathering(true, aliceCommitment));
         },
         "Invalid gathering organizers"},
        {"closed gathering with an invitee",
         [&](ValueMap& m) {
             m.set("roster", Value(ValueList{Value(aliceCommitment), Value(bobCommitment), Value(carolCommitment)}));
             m.append("event", gathering(false, aliceCommitment));
         },
         nullptr},
        {"unreadable gathering",
         [&](ValueMap& m) { m.append("event", Value(ValueMap{{"version", 1}, {"open", "yes"}})); },
         "Invalid gathering organizers"},
        {"gathering of another version",
         [&](ValueMap& m) { m.append("event", Value(ValueMap{{"version", 2}, {"open", "yes"}})); }, nullptr},
        // 8. signature
        {"signed by a member", [](ValueMap&) {}, "Invalid group signature", &bob()},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each row starts from a new manifest, so one edit cannot leak into the next.
        ValueMap manifest = baseManifest();
        entry.edit(manifest);
        const MeshIdentity& signer = entry.signer != nullptr ? *entry.signer : alice();
        if (entry.error == nullptr) {
            EXPECT_NO_THROW(verifySigned(manifest, signer));
        } else {
            test::expectError<FormatError>([&] { verifySigned(manifest, signer); }, entry.error);
        }
    }
}

TEST(PrivateGroupManifestCheck, TextThatIsNoObjectOrNamesAKeyTwiceIsNoManifest) {
    const std::string text = toJsonText(Value(baseManifest()));
    // Drops the opening brace and puts a new one with another id in front, which gives
    // {"id":"x","id":"Group... and so on. A parser that quietly kept the last value would find a
    // valid manifest here. The owner signs these same bytes, so the signature is not the reason
    // for the refusal.
    const std::string twice = "{\"id\":\"x\"," + text.substr(1);
    for (const std::string& bad : {std::string("[]"), std::string("not json"), twice}) {
        test::expectError<FormatError>([&] { PrivateGroup::verifyManifest(bad, alice().sign(bad)); },
                                       "Invalid group manifest");
    }
}

TEST(PrivateGroupManifestCheck, TheSizeLimitCountsUtf8Bytes) {
    ValueMap manifest = baseManifest();
    // The empty pad goes in before measuring, so its key, quotes and comma are already part of
    // base.
    manifest.append("pad", "");
    const std::size_t base = toJsonText(Value(manifest)).size();
    // "é" is two UTF-8 bytes: 8192 bytes exactly, then one more.
    std::string pad;
    while (base + pad.size() + 2 <= 8192) pad += "\u00e9";
    // The loop stops one byte short when base is odd. With base at 8001 it adds 95 letters, 190
    // bytes, and reaches 8191; a one-byte "e" closes the gap. The next check also confirms that
    // the serializer writes "é" as two raw bytes and not as an escape.
    if (base + pad.size() < 8192) pad += "e";
    manifest.set("pad", pad);
    EXPECT_EQ(toJsonText(Value(manifest)).size(), 8192U);
    // An unknown key such as pad does not make a manifest invalid, and this test depends on that.
    EXPECT_NO_THROW(verifySigned(manifest));
    // This makes 8193 bytes but far fewer characters, so a limit counted in characters would
    // accept it.
    manifest.set("pad", pad + "e");
    test::expectError<FormatError>([&] { verifySigned(manifest); }, "Group too large");
}

TEST(PrivateGroupManifestCheck, YieldsAFreshRecordOfTheExactText) {
    const std::string text = toJsonText(Value(baseManifest()));
    const PrivateGroup group = PrivateGroup::verifyManifest(text, alice().sign(text));
    // The record keeps the text it was given, since the signature holds for these bytes and not
    // for a new serialization.
    EXPECT_EQ(group.manifest(), text);
    EXPECT_EQ(group.id(), kGroup);
    EXPECT_EQ(group.name(), "Hikers");
    EXPECT_EQ(group.owner(), "alice");
    EXPECT_EQ(group.epoch(), 1);
    ASSERT_EQ(group.members().size(), 2U);
    EXPECT_EQ(group.member("bob")->name, "Bob");
    EXPECT_EQ(group.member("carol"), nullptr);
    // A verified manifest does not mean that the group was accepted; local state starts out empty.
    // The gathering and the fixed route are absent because the base manifest has neither an event
    // nor a fixedRoute key.
    EXPECT_FALSE(group.accepted);
    EXPECT_TRUE(group.messages.empty());
    EXPECT_FALSE(group.gathering());
    EXPECT_FALSE(group.fixedRouteCommitment());
}

TEST(PrivateGroupCommitments, AProfileWithoutKeysNeverMatchesOneWithKeys) {
    PeerProfile bare = bobProfile();
    bare.identity.reset();
    PeerProfile halfKeyed = bobProfile();
    halfKeyed.identity->erase("recipient");
    const std::string keyed = PrivateGroup::memberCommitment(kGroup, bobProfile());
    // Base64 turns 32 bytes into eleven groups of four characters, 44 in all, and the last group
    // holds two bytes and one "=".
    EXPECT_EQ(keyed.size(), 44U);
    EXPECT_EQ(keyed.back(), '=');
    EXPECT_NE(PrivateGroup::memberCommitment(kGroup, bare), keyed);
    EXPECT_NE(PrivateGroup::memberCommitment(kGroup, halfKeyed), keyed);
    EXPECT_NE(PrivateGroup::memberCommitment("otherGroup", bobProfile()), keyed);
    // Missing keys neither fail the call nor shorten the result, so the length of a commitment
    // does not tell whether the profile had keys.
    EXPECT_EQ(PrivateGroup::memberCommitment(kGroup, bare).size(), 44U);

    EXPECT_TRUE(PrivateGroup::sameKeys(bobProfile(), bobProfile()));
    EXPECT_FALSE(PrivateGroup::sameKeys(bobProfile(), bare));
    EXPECT_FALSE(PrivateGroup::sameKeys(bobProfile(), halfKeyed));
    // Two profiles without keys count as the same, so a true result does not prove that keys
    // exist.
    EXPECT_TRUE(PrivateGroup::sameKeys(bare, bare));
    PeerProfile renamed = bobProfile();
    // The id is compared as well: equal keys under "bob2" are not enough.
    renamed.id = "bob2";
    EXPECT_FALSE(PrivateGroup::sameKeys(bobProfile(), renamed));
}

TEST(PrivateGroupIncludesOnly, NeedsARosterAndEveryLiveEntry) {
    const std::vector<PeerProfile> both = {aliceProfile(), bobProfile()};
    ValueMap withoutRoster = baseManifest();
    withoutRoster.erase("roster");
    // The profiles are exactly the members, yet the answer is false, because without a roster
    // there is no list to hold them against.
    EXPECT_FALSE(verifySigned(withoutRoster).includesOnly(both));

    EXPECT_TRUE(verifySigned(baseManifest()).includesOnly(both));
    EXPECT_FALSE(verifySigned(baseManifest()).includesOnly(std::vector<PeerProfile>{aliceProfile()}));

    // Carol is retired: she need not be among the profiles.
    ValueMap retired = baseManifest();
    retired.set("roster", commitments(kGroup, {aliceProfile(), bobProfile(), carolProfile()}));
    retired.append("retired", commitments(kGroup, {carolProfile()}));
    EXPECT_TRUE(verifySigned(retired).includesOnly(both));
    PeerProfile bare = bobProfile();
    bare.identity.reset();
    // Bob is named but has no keys, so his commitment differs from the roster entry and that entry
    // stays uncovered. Matching by id alone would give true here.
    EXPECT_FALSE(verifySigned(baseManifest()).includesOnly(std::vector<PeerProfile>{aliceProfile(), bare}));
}

TEST(PrivateGroupStoredForm, AFreshRecordWritesNoOptionalKeys) {
    const PrivateGroup group = verifySigned(baseManifest());
    const ValueMap stored = group.toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored) keys.push_back(*key.text());
    // Comparing vectors fixes the order of the keys as well as their names. Optional fields, such
    // as the route keys or the muted flag, stay out while they are unset or at their defaults, so
    // a new field that is written unconditionally fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "signature", "accepted", "declined", "nextSequence",
                                              "replayWindows", "invitationNames", "invited", "joined", "messages"}));
    // This shorter form cannot go back into restore as it is, since restore refuses a map without
    // messages.
    EXPECT_FALSE(group.toJson(false).contains("messages"));
}

TEST(PrivateGroupStoredForm, RoundTripsEveryField) {
    PrivateGroup group = verifySigned(baseManifest());
    group.accepted = true;
    group.nextSequence = 7;
    // The order is mention alerts, then muted, as the two checks on the stored map show. Both
    // values differ from the defaults, which are alerts on and not muted.
    group.notificationSettings = {false, true};
    group.replayWindows.append("bob", Value(ValueMap{{"maximum", 3}, {"bits", "7"}}));
    group.invitationNames = {"Bob"};
    group.invited = {bobProfile()};
    group.joined = {"alice", "bob"};
    group.reactionMembers = {"bob"};
    group.pollMembers = {"bob"};
    group.announcementRevision = 2;
    group.currentAnnouncement = ValueMap{{"withdrawn", "x"}, {"admitted", 1}, {"expires", 2}};
    group.gatheringRouteKey = std::string(43, 'k') + "=";
    group.fixedRouteKey = std::string(43, 'f') + "=";
    group.gatheringRecovery.append("bob", Value(ValueMap{{"epoch", 1}, {"key", "k"}}));
    group.messages.push_back(std::make_shared<const ValueMap>(ValueMap{{"id", "m1"}}));
    const ValueMap stored = group.toJson();
    EXPECT_TRUE(stored.get("localNotificationsMuted").isTrue());
    EXPECT_EQ(stored.get("localMentionAlerts"), Value(false));
    // Going through JSON text, and not just the map, also catches values that the writer or the
    // parser would change.
    const PrivateGroup again = PrivateGroup::restore(parseJson(toJsonText(Value(stored))).asMap());
    EXPECT_EQ(again.toJson(), stored);
    // The incarnation marks the record in memory and is not part of the stored form. Restoring
    // gives a new one even for equal contents, whereas a copy keeps that of its source.
    EXPECT_NE(again.incarnation(), group.incarnation());
    const PrivateGroup copy = group;
    EXPECT_EQ(copy.incarnation(), group.incarnation());
    // Shared pointers compare by address, so the copy refers to the very same message object and
    // does not duplicate it.
    EXPECT_EQ(copy.messages[0], group.messages[0]);
}

TEST(PrivateGroupStoredForm, RestoreRefusesMissingOrMistypedValues) {
    const ValueMap stored = verifySigned(baseManifest()).toJson();
    ValueMap noSequence = stored;
    // A missing sequence reads as 0, but one that is present with the wrong type, such as the text
    // "1" below, is refused.
    noSequence.erase("nextSequence");
    EXPECT_EQ(PrivateGroup::restore(noSequence).nextSequence, 0);
    ValueMap flags = stored;
    // Flags of the wrong type do not fail the restore but fall back to their defaults. The number
    // 1 does not accept the group, the text "true" does not mute it, and 0 does not switch mention
    // alerts off, because their default is on.
    flags.set("accepted", 1);
    flags.set("localNotificationsMuted", "true");
    flags.set("localMentionAlerts", 0);
    const PrivateGroup lenient = PrivateGroup::restore(flags);
    EXPECT_FALSE(lenient.accepted);
    EXPECT_FALSE(lenient.notificationSettings.muted);
    EXPECT_TRUE(lenient.notificationSettings.mentionAlerts);

    // The route key and the announcement may be missing, as a fresh record shows, but once present
    // they must have the right type. Containers are checked down to their entries: a number in the
    // joined list or a replay window that is not a map fails.
    const std::vector<std::function<void(ValueMap&)>> breaks = {
        [](ValueMap& m) { m.erase("joined"); },
        [](ValueMap& m) { m.erase("messages"); },
        [](ValueMap& m) { m.erase("manifest"); },
        [](ValueMap& m) { m.set("signature", 5); },
        [](ValueMap& m) { m.set("nextSequence", "1"); },
        [](ValueMap& m) { m.set("joined", Value(ValueList{Value(1)})); },
        [](ValueMap& m) { m.set("replayWindows", Value(ValueMap{{"bob", 1}})); },
        [](ValueMap& m) { m.set("messages", Value(ValueList{Value("m")})); },
        [](ValueMap& m) { m.set("gatheringRouteKey", 1); },
        [](ValueMap& m) { m.set("gatheringAnnouncement", "a"); },
        [](ValueMap& m) { m.set("invited", Value(ValueList{Value(1)})); },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        // These rows have no names, so a failure reports the position in the list above, counted
        // from zero.
        SCOPED_TRACE(i);
        ValueMap broken = stored;
        breaks[i](broken);
        test::expectError<FormatError>([&] { PrivateGroup::restore(broken); }, "Invalid stored group");
    }
}

}  // namespace
}  // namespace ulvox::private_group_cases

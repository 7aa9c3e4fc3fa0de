// Route epochs, gathering settings and gathering codes: a key restores only
// from its one stored form, every derived code binds group, epoch and scope,
// aliases of the wrong form are refused or never recognised, settings read
// strictly and write their organizers sorted, and a code reads only as the
// exact text its writer makes.
#include "ulvox_protocol/groups/gathering_epoch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox::gathering_epoch_cases {
namespace {

using test::expectError;

// Group IDs have 24 characters; the tests below drop one or put in a foreign character to break
// the form.
const std::string kGroup = "GroupGroupGroupGroupGrou";
// Aliases are 64 lower-case hexadecimal characters, and so are the peer IDs that selector takes.
const std::string kAlias = std::string(63, 'a') + "1";
const std::string kPeer = std::string(64, 'b');
// The 32 key bytes become 43 characters and one padding sign, 44 in all.
const std::string kKeyText = base64UrlEncode(Bytes(32, 0x5a), true);

// Group and key stay the same for every call, so codes that differ between two of these epochs
// differ because of the number or the scope alone.
GatheringEpoch epochOf(std::int64_t number, GroupRouteScope scope) {
    return GatheringEpoch::restore(kGroup, number, kKeyText, scope);
}

TEST(GatheringEpochTest, RestoresOnlyFromThePaddedUrlSafeText) {
    const auto restored = GatheringEpoch::restore(kGroup, 1, kKeyText);
    EXPECT_EQ(restored.encoded(), kKeyText);
    EXPECT_EQ(kKeyText.size(), 44U);
    // Bytes of 0xfb encode to groups that need + and / in the standard alphabet, where the
    // URL-safe one writes - and _. The assertion below makes sure that the two texts really
    // differ, as otherwise the case would prove nothing.
    const std::string standard = base64Encode(Bytes(32, 0xfb));
    ASSERT_NE(standard, base64UrlEncode(Bytes(32, 0xfb), true));
    const struct {
        const char* name;
        std::string text;
    } noncanonical[] = {
        {"without padding", kKeyText.substr(0, 43)},
        {"standard alphabet", standard},
        {"not base64", std::string(44, '*')},
    };
    // A key whose text is not in the stored form gets its own message, apart from the one for a
    // wrong key length, epoch or group below.
    for (const auto& entry : noncanonical) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GatheringEpoch::restore(kGroup, 1, entry.text); },
                                 "Noncanonical gathering epoch key");
    }
    // Each entry breaks one rule and keeps the rest valid. The 33-byte key also encodes to 44
    // characters, so the length of the text does not give it away; the number of decoded bytes
    // does. The group with + has the right 24 characters and fails on its alphabet.
    const struct {
        const char* name;
        std::string group;
        std::int64_t epoch;
        std::string key;
    } invalid[] = {
        {"33-byte key", kGroup, 1, base64UrlEncode(Bytes(33, 1), true)},
        {"epoch 0", kGroup, 0, kKeyText},
        {"group of 23", kGroup.substr(1), 1, kKeyText},
        {"group with +", "GroupGroupGroupGroupGro+", 1, kKeyText},
    };
    for (const auto& entry : invalid) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GatheringEpoch::restore(entry.group, entry.epoch, entry.key); },
                                 "Invalid gathering epoch key");
    }
    // Creating an epoch applies the same lower bound as restoring one: numbers start at 1.
    expectError<FormatError>([] { GatheringEpoch::create(kGroup, 0); }, "Invalid gathering epoch key");
}

TEST(GatheringEpochTest, EveryCodeBindsGroupEpochAndScope) {
    // Two numbers times two scopes for one group, plus a second group, all with the same key
    // bytes. The last entry leaves out the scope and gets the gathering scope, so it differs from
    // the first in its group only.
    const std::vector<GatheringEpoch> epochs = {
        epochOf(3, GroupRouteScope::gathering), epochOf(4, GroupRouteScope::gathering),
        epochOf(3, GroupRouteScope::fixed), epochOf(4, GroupRouteScope::fixed),
        GatheringEpoch::restore("OtherOtherOtherOtherOthe", 3, kKeyText)};
    // Sets drop duplicates. If two epochs shared a code, the set would end up smaller than the
    // list of epochs, which the size checks after the loop would catch.
    std::set<std::string> commitments;
    std::set<std::string> tags;
    std::set<std::string> proofs;
    std::set<std::string> selectors;
    for (const auto& epoch : epochs) {
        commitments.insert(epoch.commitment());
        tags.insert(epoch.tag(kAlias));
        proofs.insert(epoch.sessionProof("session-1", true));
        selectors.insert(epoch.selector(kAlias, kPeer, "session-1"));
        EXPECT_EQ(epoch.commitment().size(), 44U);
        EXPECT_TRUE(GatheringEpoch::validCommitment(Value(epoch.commitment())));
        for (const auto& code : {epoch.tag(kAlias), epoch.sessionProof("s", false), epoch.selector(kAlias, kPeer, "s")}) {
            // Twenty-two characters and two padding signs hold 16 bytes, whereas a commitment with
            // its 44 characters holds 32.
            EXPECT_EQ(code.size(), 24U);
            EXPECT_EQ(code.substr(22), "==");
        }
    }
    EXPECT_EQ(commitments.size(), epochs.size());
    EXPECT_EQ(tags.size(), epochs.size());
    EXPECT_EQ(proofs.size(), epochs.size());
    EXPECT_EQ(selectors.size(), epochs.size());
    const auto epoch = epochOf(3, GroupRouteScope::gathering);
    // The flag goes into the proof, so the two sides of one session cannot pass off the same proof
    // as each other's.
    EXPECT_NE(epoch.sessionProof("session-1", true), epoch.sessionProof("session-1", false));
    // The scope and the given label are both written into the context text, which keeps codes of
    // different purposes and scopes apart.
    EXPECT_EQ(epoch.context("presence"), "ulvox/group/gathering/presence/v1");
    EXPECT_EQ(epochOf(3, GroupRouteScope::fixed).context("key"), "ulvox/group/fixed/key/v1");
    // A second epoch built from the same parts gives the same commitment, so holders of the same
    // key can compare commitments without exchanging the key.
    EXPECT_EQ(epoch.commitment(), epochOf(3, GroupRouteScope::gathering).commitment());
}

TEST(GatheringEpochTest, AliasesOfAnotherFormAreRefusedOrNeverRecognised) {
    const auto epoch = epochOf(2, GroupRouteScope::gathering);
    const std::string upper = std::string(63, 'A') + "1";
    // Upper case, 63 characters, 65 characters, and the right length with a letter that is not
    // hexadecimal.
    for (const std::string& alias : {upper, kAlias.substr(1), kAlias + "0", std::string(64, 'g')}) {
        expectError<FormatError>([&] { (void)epoch.tag(alias); }, "Invalid rotating gathering alias");
        expectError<FormatError>([&] { (void)epoch.selector(alias, kPeer, "s"); }, "Invalid gathering rendezvous");
        // The peer ID is held to the same form as the alias and fails with the same message.
        expectError<FormatError>([&] { (void)epoch.selector(kAlias, alias, "s"); }, "Invalid gathering rendezvous");
        // Recognising answers false for a malformed alias, where tag and selector throw. The list
        // holds a genuine tag, so the answer does not come from an empty list.
        const std::vector<std::string> tags = {epoch.tag(kAlias)};
        EXPECT_FALSE(epoch.recognizes(alias, tags)) << alias;
    }
    const std::string tag = epoch.tag(kAlias);
    // The search goes on past entries that do not match, including one that lacks only its first
    // character, and finds the tag in last place.
    EXPECT_TRUE(epoch.recognizes(kAlias, std::vector<std::string>{"other", tag.substr(1), tag}));
    // Comparison is of the whole text: one extra padding sign is enough to miss. The second entry
    // is the tag of the same alias in the next epoch, so tags do not carry over when the epoch
    // changes.
    EXPECT_FALSE(epoch.recognizes(kAlias, std::vector<std::string>{tag + "=", epochOf(3, GroupRouteScope::gathering).tag(kAlias)}));
    EXPECT_FALSE(epoch.recognizes(kAlias, std::vector<std::string>{}));
}

TEST(GatheringEpochTest, FreshEpochsHaveFreshKeys) {
    // Both calls use the same group and number, so the keys can differ only because each call
    // makes a new one.
    const auto first = GatheringEpoch::create(kGroup, 1);
    const auto second = GatheringEpoch::create(kGroup, 1);
    EXPECT_NE(first.encoded(), second.encoded());
    EXPECT_EQ(first.scope(), GroupRouteScope::gathering);
    // The encoded key together with group and number is enough to rebuild the epoch. No scope is
    // passed, so this also relies on restoring and creating having the same default.
    EXPECT_EQ(GatheringEpoch::restore(kGroup, 1, first.encoded()).commitment(), first.commitment());
}

TEST(GatheringEpochTest, CommitmentFormIsTheOnlyValidCommitment) {
    // The check concerns form only: 43 URL-safe characters and one padding sign. It does not tell
    // whether some epoch made the commitment.
    const std::string good = std::string(43, '_') + "=";
    EXPECT_TRUE(GatheringEpoch::validCommitment(Value(good)));
    // In turn: the standard alphabet, no padding, one sign too many, an integer, an empty value,
    // and bytes of the right length that are not text.
    for (const Value& bad : {Value(std::string(43, '+') + "="), Value(std::string(44, 'A')), Value(good + "="),
                             Value(std::int64_t{1}), Value(), Value(Bytes(44, 'A'))}) {
        EXPECT_FALSE(GatheringEpoch::validCommitment(bad)) << bad.debugString();
    }
}

const std::string kOrganizer = std::string(43, 'O') + "=";

TEST(GroupGatheringTest, WritesOrganizersSortedAfterTheSettings) {
    const auto epoch = epochOf(1, GroupRouteScope::gathering);
    // The new list replaces the organizer given at creation and does not add to it: that organizer
    // is missing from the expected text below.
    const auto settings = GroupGathering::create(kOrganizer, true, epoch).withOrganizers({"c", "a", "b"});
    EXPECT_EQ(toJsonText(settings.toWire()), R"({"version":1,"open":true,"routeCommitment":")" + epoch.commitment() +
                                                 R"(","organizers":["a","b","c"]})");
    const auto next = epochOf(2, GroupRouteScope::gathering);
    // Moving to another route changes the commitment and carries over the open flag and the
    // organizers.
    const auto moved = settings.withRoute(next);
    EXPECT_EQ(moved.routeCommitment(), next.commitment());
    EXPECT_TRUE(moved.open());
    EXPECT_EQ(moved.organizers(), settings.organizers());
}

TEST(GroupGatheringTest, ReadsSettingsStrictlyAndKeepsUnknownKeys) {
    const std::string commitment = epochOf(1, GroupRouteScope::gathering).commitment();
    // The given entries are pasted in as raw JSON right after the commitment, so they must begin
    // with their own comma.
    const auto with = [&](const std::string& entries) {
        return parseJson(R"({"version":1,"open":false,"routeCommitment":")" + commitment + "\"" + entries + "}");
    };
    // The organizers arrive as b, a and are written as a, b. The unknown key is kept with its
    // nested value and written after the known ones, so rewriting the settings does not lose it.
    const auto read = GroupGathering::parse(with(R"(,"organizers":["b","a"],"later":{"x":1})"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->open());
    EXPECT_EQ(read->organizers(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(toJsonText(read->toWire()), R"({"version":1,"open":false,"routeCommitment":")" + commitment +
                                              R"(","organizers":["a","b"],"later":{"x":1}})");
    const struct {
        const char* name;
        Value value;
    } bad[] = {
        {"version 2", parseJson(R"({"version":2,"open":false,"routeCommitment":")" + commitment + R"(","organizers":["a"]})")},
        {"open as text", parseJson(R"({"version":1,"open":"true","routeCommitment":")" + commitment + R"(","organizers":["a"]})")},
        {"no organizers", with(R"(,"organizers":[])")},
        {"repeated organizer", with(R"(,"organizers":["a","a"])")},
        {"numeric organizer", with(R"(,"organizers":["a",1])")},
        {"bad commitment", parseJson(R"({"version":1,"open":true,"routeCommitment":"x","organizers":["a"]})")},
        {"no version", parseJson(R"({"open":true,"routeCommitment":")" + commitment + R"(","organizers":["a"]})")},
        {"integer key", Value(ValueMap{{Value(std::int64_t{1}), Value(true)}})},
        {"a list", parseJson("[1]")},
    };
    // Unusable settings give an empty result and no exception, so callers must check before using
    // them.
    for (const auto& entry : bad) EXPECT_EQ(GroupGathering::parse(entry.value), std::nullopt) << entry.name;
}

// The keys are built from fixed seeds on the first call and kept until the program ends. That
// makes the link text the same in each run and lets the function hand out a reference.
const InvitationKeys& gatheringKeys() {
    static const MeshIdentity rotating = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32));
    static const InvitationKeys keys = InvitationKeys::fromIdentity(rotating.publicKeys());
    return keys;
}

std::string codeText(bool open = true) {
    return GatheringQr(kGroup, "TokenTokenTokenTokenTok_", open, gatheringKeys()).encode();
}

TEST(GatheringQrTest, WritesAndReadsTheOneLinkForm) {
    const std::string text = codeText();
    // Reading compares against this exact text, so the order of the four query entries and the
    // keys without padding are part of the format.
    EXPECT_EQ(text, "ulvox://gathering/v1/" + kGroup + "?token=TokenTokenTokenTokenTok_&open=1&signing=" +
                        gatheringKeys().signing() + "&recipient=" + gatheringKeys().recipient());
    const auto read = GatheringQr::parse(text);
    EXPECT_EQ(read.group(), kGroup);
    EXPECT_TRUE(read.open());
    EXPECT_FALSE(GatheringQr::parse(codeText(false)).open());
    // The code carries only public keys, yet the discovery ID equals the ID of the identity they
    // belong to, so it can be worked out from the keys.
    const MeshIdentity rotating = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32));
    EXPECT_EQ(read.discoveryId(), rotating.id());
    PeerProfile host;
    host.id = rotating.id();
    host.identity = rotating.publicKeys();
    EXPECT_TRUE(read.matches(host));
}

TEST(GatheringQrTest, RefusesEveryOtherTextWithItsReason) {
    const std::string text = codeText();
    const std::string signing = gatheringKeys().signing();
    const std::string recipient = gatheringKeys().recipient();
    const std::string query = "?token=TokenTokenTokenTokenTok_&open=1&signing=" + signing + "&recipient=" + recipient;
    const std::string base = "ulvox://gathering/v1/" + kGroup;
    // The messages show how far the reading got. The first text fails by its length, although the
    // added characters also spoil its last key. The second has exactly the permitted 65536
    // characters, the separator included, and fails because the filler forms a fifth query entry.
    // The non-canonical cases carry acceptable values in other wording: %54 is T, so the escaped
    // token decodes to the right one and only the text differs.
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"65537 characters", text + std::string(65537 - text.size(), 'x'), "Oversized gathering invitation"},
        {"65536 characters", text + "&" + std::string(65535 - text.size(), 'x'), "Unsupported gathering invitation"},
        {"other scheme", "http://gathering/v1/" + kGroup + query, "Unsupported gathering invitation"},
        {"other host", "ulvox://meeting/v1/" + kGroup + query, "Unsupported gathering invitation"},
        {"version 2", "ulvox://gathering/v2/" + kGroup + query, "Unsupported gathering invitation"},
        {"third segment", base + "/x" + query, "Unsupported gathering invitation"},
        {"fifth key", text + "&x=1", "Unsupported gathering invitation"},
        {"token twice", text + "&token=TokenTokenTokenTokenTok_", "Unsupported gathering invitation"},
        {"open 2", base + "?token=TokenTokenTokenTokenTok_&open=2&signing=" + signing + "&recipient=" + recipient,
         "Unsupported gathering invitation"},
        {"no query", base, "Unsupported gathering invitation"},
        {"space", base + " " + query, "Unsupported gathering invitation"},
        {"padded key", base + "?token=TokenTokenTokenTokenTok_&open=1&signing=" + signing + "=&recipient=" + recipient,
         "Invalid invitation public key"},
        {"short key", base + "?token=TokenTokenTokenTokenTok_&open=1&signing=" + signing.substr(1) + "&recipient=" +
                          recipient,
         "Invalid invitation public key"},
        {"token of 23", base + "?token=TokenTokenTokenTokenTok&open=1&signing=" + signing + "&recipient=" + recipient,
         "Invalid gathering invitation IDs"},
        {"group of 23", "ulvox://gathering/v1/" + kGroup.substr(1) + query, "Invalid gathering invitation IDs"},
        {"keys reordered", base + "?open=1&token=TokenTokenTokenTokenTok_&signing=" + signing + "&recipient=" + recipient,
         "Non-canonical gathering invitation"},
        {"upper-case scheme", "ULVOX://gathering/v1/" + kGroup + query, "Non-canonical gathering invitation"},
        {"escaped token", base + "?token=%54okenTokenTokenTokenTok_&open=1&signing=" + signing + "&recipient=" + recipient,
         "Non-canonical gathering invitation"},
        {"port", "ulvox://gathering:1/v1/" + kGroup + query, "Non-canonical gathering invitation"},
        {"fragment", text + "#x", "Non-canonical gathering invitation"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectError<FormatError>([&] { GatheringQr::parse(entry.text); }, entry.message);
    }
    // The constructor checks the IDs as well, so a code with a malformed token cannot be made, let
    // alone encoded.
    expectError<FormatError>([] { GatheringQr(kGroup, "short", true, gatheringKeys()); },
                             "Invalid gathering invitation IDs");
}

}  // namespace
}  // namespace ulvox::gathering_epoch_cases

/*
 * Checks three things: which media two devices agree on, how one device's capabilities pass
 * through a private map and back, and how repeated client failures make listening the preferred
 * role towards a peer. The media choice is driven by a table, and each row goes through
 * selectFastLaneMedia twice, the second time with the devices swapped. The map tests alter maps
 * that toPrivateMap wrote, which separates what fromPrivateMap refuses from what it merely drops.
 * The role tests are sequences of calls on one WifiAwareRolePolicy, so the order of the calls is
 * itself what they check.
 */
#include "ulvox_protocol/fast_lane_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using Medium = FastLaneMedium;
using Platform = FastLanePlatform;
using Mode = FastLaneAwareMode;

// The same text is expected for each refusal below, whichever key is wrong, so the message does
// not tell a caller which one it was.
constexpr const char* kInvalid = "Invalid private fast-lane capabilities";

// With this set on both sides the common-media rule removes nothing, so access, route, platform
// and options alone decide a row.
const std::set<Medium> kEveryMedium{kFastLaneMedia.begin(), kFastLaneMedia.end()};

// Keeps order and repeats, so comparing two results also compares the order of the media, and a
// mismatch prints as words.
std::vector<std::string> names(const std::vector<Medium>& media) {
    std::vector<std::string> result;
    for (const Medium medium : media) result.emplace_back(fastLaneMediumName(medium));
    return result;
}

// Varies only the route: std::nullopt stands for an unknown route, which is a different case from
// 0 hops. The first still allows lan, the second allows nothing.
FastLanePeerAccess reachable(std::optional<std::int64_t> routeHops) {
    return {.allowed = true, .routeHops = routeHops};
}

// A peer one hop away under the given verdict and contact access.
FastLanePeerAccess oneHop(bool allowed, bool restricted = false, bool authorized = false, bool verified = false) {
    return {
        .allowed = allowed, .restricted = restricted, .authorized = authorized, .verified = verified, .routeHops = 1};
}

// Declares every medium whatever the platform, so a medium absent from a row's result was removed
// by a rule and not by the declaration.
FastLaneCapabilities device(Platform platform, FastLaneCapabilityOptions options = {}) {
    return {platform, kEveryMedium, std::move(options)};
}

// Everything a device could declare, so that a row shows which rule removes
// which medium.
FastLaneCapabilityOptions everything() {
    // The three in-use flags are left out on purpose: a busy flag takes media away, so setting one
    // here would hide the rules that the rows try out.
    return {.awareModes = {Mode::androidNan, Mode::pairedR4},
            .googlePlayServices = true,
            .canHostHotspot = true,
            .canJoinHotspot = true};
}

// The expected list is compared in order, and the order is that of the enumeration:
// applePeerToPeer, lan, nearby, wifiAware, hotspot. A new row has to list its media that way.
struct MediumChoiceCase {
    const char* rule;
    FastLanePeerAccess access;
    FastLaneCapabilities local;
    FastLaneCapabilities peer;
    std::vector<Medium> expected;
};

// One row per rule of the choice; every row is also checked with the two
// devices swapped, since both ends must derive the same list.
const std::vector<MediumChoiceCase>& mediumChoiceCases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The route works as a ladder: two android devices with everything declared get lan,
    // nearby, wifiAware and hotspot at 1 hop, lose hotspot at 2 hops, and keep only lan at 3. At 0
    // hops or fewer the list is empty.
    static const std::vector<MediumChoiceCase> cases{
        // Refusals before any medium is looked at.
        {"peer not allowed",
         oneHop(false),
         device(Platform::android, everything()),
         device(Platform::android, everything()),
         {}},
        {"restricted access, verified but not authorized",
         oneHop(true, true, false, true),
         device(Platform::linux),
         device(Platform::linux),
         {}},
        {"restricted access, authorized but not verified",
         oneHop(true, true, true, false),
         device(Platform::linux),
         device(Platform::linux),
         {}},
        {"restricted access, verified and authorized",
         oneHop(true, true, true, true),
         device(Platform::linux),
         device(Platform::linux),
         {Medium::lan}},
        {"unrestricted access needs neither verification nor authorization",
         reachable(1),
         device(Platform::linux),
         device(Platform::linux),
         {Medium::lan}},
        {"route hops 0",
         reachable(0),
         device(Platform::android, everything()),
         device(Platform::android, everything()),
         {}},
        {"negative route hops", reachable(-1), device(Platform::linux), device(Platform::linux), {}},

        // Only common media.
        {"a medium on one side only",
         reachable(1),
         FastLaneCapabilities(Platform::linux, {Medium::lan}),
         FastLaneCapabilities(Platform::linux, {Medium::hotspot}, everything()),
         {}},
        {"nothing declared",
         reachable(1),
         FastLaneCapabilities(Platform::linux, {}),
         FastLaneCapabilities(Platform::linux, {}),
         {}},

        // lan: always, even without a known route.
        {"route unknown leaves only lan",
         reachable(std::nullopt),
         device(Platform::apple, everything()),
         device(Platform::apple, everything()),
         {Medium::lan}},
        {"route unknown between android devices",
         reachable(std::nullopt),
         device(Platform::android, everything()),
         device(Platform::android, everything()),
         {Medium::lan}},
        {"lan far away", reachable(7), device(Platform::windows), device(Platform::web), {Medium::lan}},

        // applePeerToPeer: direct and both apple.
        {"two apple devices one hop apart",
         reachable(1),
         device(Platform::apple),
         device(Platform::apple),
         {Medium::applePeerToPeer, Medium::lan}},
        {"two apple devices two hops apart",
         reachable(2),
         device(Platform::apple),
         device(Platform::apple),
         {Medium::lan}},
        {"apple with another platform", reachable(1), device(Platform::apple), device(Platform::linux), {Medium::lan}},

        // nearby: near, both android, Nearby service on both, not busy.
        {"nearby two hops apart",
         reachable(2),
         device(Platform::android, {.googlePlayServices = true}),
         device(Platform::android, {.googlePlayServices = true}),
         {Medium::lan, Medium::nearby}},
        {"nearby three hops apart",
         reachable(3),
         device(Platform::android, {.googlePlayServices = true}),
         device(Platform::android, {.googlePlayServices = true}),
         {Medium::lan}},
        {"nearby service on one side only",
         reachable(1),
         device(Platform::android, {.googlePlayServices = true}),
         device(Platform::android),
         {Medium::lan}},
        {"nearby needs two android devices",
         reachable(1),
         device(Platform::android, {.googlePlayServices = true}),
         device(Platform::linux, {.googlePlayServices = true}),
         {Medium::lan}},
        {"nearby busy",
         reachable(1),
         device(Platform::android, {.googlePlayServices = true, .nearbyInUse = true}),
         device(Platform::android, {.googlePlayServices = true}),
         {Medium::lan}},

        // wifiAware: near, both android or direct, a usable common mode, not busy.
        {"android NAN two hops apart",
         reachable(2),
         device(Platform::android, {.awareModes = {Mode::androidNan}}),
         device(Platform::android, {.awareModes = {Mode::androidNan}}),
         {Medium::lan, Medium::wifiAware}},
        {"android NAN needs two android devices",
         reachable(1),
         device(Platform::android, {.awareModes = {Mode::androidNan}}),
         device(Platform::windows, {.awareModes = {Mode::androidNan}}),
         {Medium::lan}},
        {"paired R4 one hop apart",
         reachable(1),
         device(Platform::windows, {.awareModes = {Mode::pairedR4}}),
         device(Platform::linux, {.awareModes = {Mode::pairedR4}}),
         {Medium::lan, Medium::wifiAware}},
        {"paired R4 two hops apart needs two android devices",
         reachable(2),
         device(Platform::windows, {.awareModes = {Mode::pairedR4}}),
         device(Platform::linux, {.awareModes = {Mode::pairedR4}}),
         {Medium::lan}},
        {"paired R4 between android devices two hops apart",
         reachable(2),
         device(Platform::android, {.awareModes = {Mode::pairedR4}}),
         device(Platform::android, {.awareModes = {Mode::pairedR4}}),
         {Medium::lan, Medium::wifiAware}},
        {"aware modes not in common",
         reachable(1),
         device(Platform::android, {.awareModes = {Mode::androidNan}}),
         device(Platform::android, {.awareModes = {Mode::pairedR4}}),
         {Medium::lan}},
        {"wifi aware three hops apart",
         reachable(3),
         device(Platform::android, everything()),
         device(Platform::android, everything()),
         {Medium::lan}},
        {"wifi aware while nearby is busy",
         reachable(1),
         device(Platform::linux, {.awareModes = {Mode::pairedR4}}),
         device(Platform::linux, {.awareModes = {Mode::pairedR4}, .nearbyInUse = true}),
         {Medium::lan}},

        // hotspot: direct, one host and one joiner, nothing shared or busy.
        {"local hosts, peer joins",
         reachable(1),
         device(Platform::linux, {.canHostHotspot = true}),
         device(Platform::android, {.canJoinHotspot = true}),
         {Medium::lan, Medium::hotspot}},
        {"peer hosts, local joins",
         reachable(1),
         device(Platform::linux, {.canJoinHotspot = true}),
         device(Platform::android, {.canHostHotspot = true}),
         {Medium::lan, Medium::hotspot}},
        {"two hosts and no joiner",
         reachable(1),
         device(Platform::linux, {.canHostHotspot = true}),
         device(Platform::android, {.canHostHotspot = true}),
         {Medium::lan}},
        {"two joiners and no host",
         reachable(1),
         device(Platform::linux, {.canJoinHotspot = true}),
         device(Platform::android, {.canJoinHotspot = true}),
         {Medium::lan}},
        {"hotspot two hops apart",
         reachable(2),
         device(Platform::linux, {.canHostHotspot = true}),
         device(Platform::android, {.canJoinHotspot = true}),
         {Medium::lan}},
        {"hotspot while a shared network is in use",
         reachable(1),
         device(Platform::linux, {.canHostHotspot = true, .sharedNetworkInUse = true}),
         device(Platform::android, {.canJoinHotspot = true}),
         {Medium::lan}},
        {"hotspot while wifi aware is in use",
         reachable(1),
         device(Platform::linux, {.canHostHotspot = true}),
         device(Platform::android, {.canJoinHotspot = true, .wifiAwareInUse = true}),
         {Medium::lan}},
        {"hotspot while nearby is busy",
         reachable(1),
         device(Platform::linux, {.canHostHotspot = true, .nearbyInUse = true}),
         device(Platform::android, {.canJoinHotspot = true}),
         {Medium::lan}},

        // Whole lists, in enumeration order.
        {"two apple devices with paired R4 one hop apart",
         reachable(1),
         device(Platform::apple, {.awareModes = {Mode::pairedR4}}),
         device(Platform::apple, {.awareModes = {Mode::pairedR4}}),
         {Medium::applePeerToPeer, Medium::lan, Medium::wifiAware}},
        {"two android devices with everything one hop apart",
         reachable(1),
         device(Platform::android, everything()),
         device(Platform::android, everything()),
         {Medium::lan, Medium::nearby, Medium::wifiAware, Medium::hotspot}},
        {"two android devices with everything two hops apart",
         reachable(2),
         device(Platform::android, everything()),
         device(Platform::android, everything()),
         {Medium::lan, Medium::nearby, Medium::wifiAware}},
        {"nearby busy keeps apple peer-to-peer and lan",
         reachable(1),
         device(
             Platform::apple,
             FastLaneCapabilityOptions{
                 .awareModes = {Mode::pairedR4}, .canHostHotspot = true, .canJoinHotspot = true, .nearbyInUse = true}),
         device(Platform::apple, everything()),
         {Medium::applePeerToPeer, Medium::lan}},
    };
    return cases;
}

// Uses EXPECT and not ASSERT, so one broken row does not stop the rows after it, and the trace
// names the row that failed.
TEST(FastLaneMediumChoice, FollowsEveryRuleOnBothSides) {
    for (const auto& row : mediumChoiceCases()) {
        SCOPED_TRACE(row.rule);
        EXPECT_EQ(names(selectFastLaneMedia(row.access, row.local, row.peer)), names(row.expected));
        // Catches a rule that reads one side only. In the row where just the local device has
        // googlePlayServices, a choice that looked at the peer alone would pass the first call and
        // wrongly offer nearby in this one.
        EXPECT_EQ(names(selectFastLaneMedia(row.access, row.peer, row.local)), names(row.expected));
    }
}

// The helpers start from a map that is known to be accepted and change a single key, so a refusal
// can only come from that key.
class FastLaneCapabilitiesMap : public ::testing::Test {
protected:
    // Options are left at their defaults, so the flags are written as false. A test that wants a
    // flag to be true has to set it itself.
    static ValueMap validMap() {
        return FastLaneCapabilities(Platform::linux, {Medium::lan, Medium::hotspot}).toPrivateMap();
    }
    // Replaces the value of a key that the valid map already holds, which leaves the other keys as
    // they were.
    static ValueMap with(std::string_view key, Value value) {
        auto map = validMap();
        map.set(std::string(key), std::move(value));
        return map;
    }
    // A missing key is a separate case from a key that holds null, which is why both are tried for
    // the platform.
    static ValueMap without(std::string_view key) {
        auto map = validMap();
        map.erase(key);
        return map;
    }
};

// Media and modes are passed in the wrong order on purpose: hotspot, lan, nearby must come out as
// lan, nearby, hotspot, and androidNan must come before pairedR4.
TEST_F(FastLaneCapabilitiesMap, WritesEveryFieldWithListsInEnumerationOrder) {
    const FastLaneCapabilities capabilities(Platform::android, {Medium::hotspot, Medium::lan, Medium::nearby},
                                            {.awareModes = {Mode::pairedR4, Mode::androidNan},
                                             .googlePlayServices = true,
                                             .canJoinHotspot = true,
                                             .wifiAwareInUse = true});
    // Flags that were not set are still written, as false, so the map has nine entries whatever
    // the device supports.
    const ValueMap expected{{"platform", "android"},
                            {"media", ValueList{"lan", "nearby", "hotspot"}},
                            {"awareModes", ValueList{"androidNan", "pairedR4"}},
                            {"googlePlayServices", true},
                            {"canHostHotspot", false},
                            {"canJoinHotspot", true},
                            {"sharedNetworkInUse", false},
                            {"wifiAwareInUse", true},
                            {"nearbyInUse", false}};
    const auto map = capabilities.toPrivateMap();
    // Has to stop the test when the sizes differ, because the loop below advances an iterator over
    // the written map without checking for its end.
    ASSERT_EQ(map.size(), expected.size());
    auto it = map.begin();
    // Both maps are walked in step, so the keys must match in iteration order as well as in value.
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(it->first, key);
        EXPECT_EQ(it->second, value) << key.debugString();
        ++it;
    }
}

// Sets all six flags to true, because a flag that got lost would read back as false and go
// unnoticed if false had been written.
TEST_F(FastLaneCapabilitiesMap, ReadsBackWhatItWrote) {
    for (const Platform platform : kFastLanePlatforms) {
        const FastLaneCapabilities capabilities(platform, kEveryMedium,
                                                {.awareModes = {Mode::androidNan, Mode::pairedR4},
                                                 .googlePlayServices = true,
                                                 .canHostHotspot = true,
                                                 .canJoinHotspot = true,
                                                 .sharedNetworkInUse = true,
                                                 .wifiAwareInUse = true,
                                                 .nearbyInUse = true});
        EXPECT_EQ(FastLaneCapabilities::fromPrivateMap(capabilities.toPrivateMap()), capabilities);
        // Reads the same map wrapped in a Value, the form in which a map arrives before its type
        // is known.
        EXPECT_EQ(FastLaneCapabilities::fromPrivateMap(Value(capabilities.toPrivateMap())), capabilities);
    }
    // A device without media or modes must still write both lists, as empty ones. If toPrivateMap
    // left them out, reading back would fail, since a missing list is refused.
    const FastLaneCapabilities bare(Platform::web, {});
    EXPECT_EQ(FastLaneCapabilities::fromPrivateMap(bare.toPrivateMap()), bare);
}

// Platform, media and awareModes are mandatory and must have the right type. The flags are absent
// from this table because a bad flag is tolerated, as the next test shows.
TEST_F(FastLaneCapabilitiesMap, RefusesMalformedMaps) {
    // Names are matched exactly, case included: "Android" is refused although "android" is valid.
    // The last rows replace the map itself with another kind of value.
    const std::vector<std::pair<const char*, Value>> hostile{
        {"platform names no platform", with("platform", "solaris")},
        {"platform in another case", with("platform", "Android")},
        {"platform not text", with("platform", 1)},
        {"platform null", with("platform", nullptr)},
        {"platform missing", without("platform")},
        {"media as text", with("media", "lan")},
        {"media as a map", with("media", ValueMap{{"lan", true}})},
        {"media missing", without("media")},
        {"aware modes as text", with("awareModes", "pairedR4")},
        {"aware modes missing", without("awareModes")},
        {"an empty map", ValueMap{}},
        {"a list instead of a map", ValueList{"linux", ValueList{"lan"}, ValueList{}}},
        {"text instead of a map", "linux"},
        {"null instead of a map", nullptr},
    };
    for (const auto& row : hostile) {
        SCOPED_TRACE(row.first);
        test::expectError<FormatError>([&] { FastLaneCapabilities::fromPrivateMap(row.second); }, kInvalid);
    }
}

// Tolerance starts inside a well-formed map: unknown list elements, flags of the wrong type and
// unknown keys are passed over, and the rest is still read.
TEST_F(FastLaneCapabilitiesMap, DropsWhatItDoesNotKnow) {
    auto map = validMap();
    // Only "hotspot" survives. The unknown name, the number, the null, the nested list and the
    // upper-case "LAN" are skipped, and the repeated "hotspot" collapses in the set.
    map.set("media", ValueList{"teleport", 3, nullptr, "hotspot", ValueList{"lan"}, "LAN", "hotspot"});
    map.set("awareModes", ValueList{"pairedR5", Bytes{1, 2}, "pairedR4"});
    // A flag counts only when it is the boolean true. The text "true", the number 1 and a list
    // holding true each read as false, with no conversion.
    map.set("googlePlayServices", "true");
    map.set("canHostHotspot", 1);
    map.set("canJoinHotspot", ValueList{true});
    // A missing flag reads as false, unlike a missing platform or list, which makes the whole map
    // invalid.
    map.erase("nearbyInUse");
    // The one flag with a proper value, to show that the bad neighbours do not stop the good one
    // from being read.
    map.set("wifiAwareInUse", true);
    map.set("unknownFlag", true);

    const auto capabilities = FastLaneCapabilities::fromPrivateMap(map);
    EXPECT_EQ(capabilities.platform(), Platform::linux);
    EXPECT_EQ(capabilities.media(), std::set<Medium>{Medium::hotspot});
    EXPECT_EQ(capabilities.awareModes(), std::set<Mode>{Mode::pairedR4});
    EXPECT_FALSE(capabilities.googlePlayServices());
    EXPECT_FALSE(capabilities.canHostHotspot());
    EXPECT_FALSE(capabilities.canJoinHotspot());
    EXPECT_FALSE(capabilities.sharedNetworkInUse());
    EXPECT_TRUE(capabilities.wifiAwareInUse());
    EXPECT_FALSE(capabilities.nearbyInUse());
}

// Each test gets a new fixture and with it an empty policy, so counts and preferences do not leak
// from one test to the next.
class WifiAwareRolePolicyTest : public ::testing::Test {
protected:
    // Needs a peer whose failure count is zero. With one failure already counted, the switch would
    // be reported on the second call and the check on the third would fail.
    void becomeListener(const std::string& peer) {
        policy.clientFailed(peer);
        policy.clientFailed(peer);
        ASSERT_TRUE(policy.clientFailed(peer));
    }

    WifiAwareRolePolicy policy;
};

// clientFailed returns true only on the call that completes three failures in a row, and the
// preference changes on that same call, not before.
TEST_F(WifiAwareRolePolicyTest, ThirdConsecutiveFailureSwitchesToListeningAndResetsTheCount) {
    EXPECT_FALSE(policy.preferListener("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_FALSE(policy.preferListener("peer"));
    EXPECT_TRUE(policy.clientFailed("peer"));
    EXPECT_TRUE(policy.preferListener("peer"));

    // Counting starts again, the preference stays.
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_TRUE(policy.preferListener("peer"));
    // The return value reports that the count reached three again, not that the preference
    // changed: it was already set here.
    EXPECT_TRUE(policy.clientFailed("peer"));
    // State is kept per peer, so the failures of "peer" leave "other" without a preference.
    EXPECT_FALSE(policy.preferListener("other"));
}

// Two failures are counted before the success. If they survived it, the first failure afterwards
// would be the third and would return true.
TEST_F(WifiAwareRolePolicyTest, SuccessResetsTheCountButKeepsThePreference) {
    becomeListener("peer");
    policy.clientFailed("peer");
    policy.clientFailed("peer");
    policy.connected("peer");
    EXPECT_TRUE(policy.preferListener("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_TRUE(policy.clientFailed("peer"));
}

// The counterpart of a success: connected() keeps the listening preference, while a request from
// the peer removes it together with the two failures counted so far.
TEST_F(WifiAwareRolePolicyTest, PeerAskingForAClientClearsCountAndPreference) {
    becomeListener("peer");
    policy.clientFailed("peer");
    policy.clientFailed("peer");
    policy.peerRequestsClient("peer");
    EXPECT_FALSE(policy.preferListener("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_TRUE(policy.clientFailed("peer"));
}

// The failure counted before forget() must not carry over, so three new failures are needed until
// the next switch.
TEST_F(WifiAwareRolePolicyTest, ForgettingDropsTheEntry) {
    becomeListener("peer");
    policy.clientFailed("peer");
    policy.forget("peer");
    EXPECT_FALSE(policy.preferListener("peer"));
    EXPECT_EQ(policy.size(), 0u);
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_FALSE(policy.clientFailed("peer"));
    EXPECT_TRUE(policy.clientFailed("peer"));
    // Forgetting an unknown peer neither fails nor adds an entry. The one entry left is "peer",
    // which its new failures created again.
    policy.forget("never seen");
    EXPECT_EQ(policy.size(), 1u);
}

// The policy holds at most 30 peers, so a peer that is pushed out loses its preference and is
// treated as if it had never been seen.
TEST_F(WifiAwareRolePolicyTest, ThirtyFirstPeerPushesOutTheEntrySetLongestAgo) {
    // Peers are entered in the order peer0 to peer29, which makes peer0 the oldest entry until the
    // call below.
    for (int i = 0; i < 30; ++i) becomeListener("peer" + std::to_string(i));
    // Setting peer0 again makes peer1 the entry set longest ago.
    policy.connected("peer0");
    // Still 30, because connected() refreshed the existing entry of peer0 and did not add a second
    // one.
    ASSERT_EQ(policy.size(), 30u);

    // Three failures are recorded for the new peer, yet only one old entry goes: the first failure
    // makes the room and the later ones find the entry in place.
    becomeListener("peer30");
    EXPECT_EQ(policy.size(), 30u);
    EXPECT_FALSE(policy.preferListener("peer1"));
    // Would be false if the order of first insertion decided, since peer0 came in before all the
    // others.
    EXPECT_TRUE(policy.preferListener("peer0"));
    // The next oldest entry is still there, so no more than one was removed.
    EXPECT_TRUE(policy.preferListener("peer2"));
    EXPECT_TRUE(policy.preferListener("peer30"));
}

}  // namespace
}  // namespace ulvox

// Area flags: the proof of work against an independent SHA-256, mining on
// virtual time (its 2-second limit and the currency check after each yield),
// the one reader of flag bodies with its exact refusals, and the policy that
// decides from the live flags whether an item collapses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/area/area_flag_policy.h"
#include "ulvox_transport/area/area_post.h"

namespace ulvox {
namespace {

// Checks flag proofs, mining, body parsing and the collapse policy, each against values the tests
// work out themselves. One flagger identity from fixed seeds serves the proof and body tests, so
// its id and the counters found for it repeat from run to run. The helpers below rebuild the
// hashed text and search for its lowest valid counter, which then serves as the expected mining
// result and as the nonce of a valid body. The policy tests need neither keys nor proofs: they
// fill flags by hand around one fixed time.
const MeshIdentity& areaFlagTestFlagger() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 3), Bytes(32, 4));
    return identity;
}

// The first byte of the digest, computed apart from the code under test.
std::uint8_t areaFlagTestFirstByte(const std::string& text) {
    return crypto::sha256(asBytes(text)).front();
}

// Tries 0, 1, 2 and so on until the digest starts with a zero byte, which takes about 256 tries on
// average. There is no upper bound, and the result is the lowest valid counter, which the tests
// below rely on.
std::int64_t areaFlagTestFirstValid(const std::string& target, const std::string& flagger) {
    for (std::int64_t counter = 0;; ++counter) {
        if (areaFlagTestFirstByte("ulvox/area-flag/v4:" + target + ":" + flagger + ":" + std::to_string(counter)) ==
            0) {
            return counter;
        }
    }
}

// A target whose first valid counter lies after the first yield and before
// the second, so that mining must wait once for the event loop.
std::string areaFlagTestSlowTarget(const std::string& flagger) {
    for (int index = 0;; ++index) {
        auto target = "slow-" + std::to_string(index);
        const auto first = areaFlagTestFirstValid(target, flagger);
        // The window is half open: counters 0 to kTriesPerYield - 1 fill the first batch, so
        // kTriesPerYield is the earliest counter that needs a yield, and 2 * kTriesPerYield would
        // already need a second one.
        if (first >= AreaFlag::kTriesPerYield && first < 2 * AreaFlag::kTriesPerYield) return target;
    }
}

// Builds a valid flag on "post-1" with reach 3 and a lifetime of 60000 ms, then lays `extra` over
// it.
ValueMap areaFlagTestBody(ValueMap extra = {}) {
    const auto& flagger = areaFlagTestFlagger();
    const std::string target = "post-1";
    auto body = AreaFlagBody::build("flag-1", flagger.id(), flagger.publicKeys(), target,
                                    areaFlagTestFirstValid(target, flagger.id()), 3, 60000);
    // The overrides come after the nonce was found and do not renew it. Setting `ack` to "post-2"
    // therefore leaves a proof that was made for "post-1".
    for (const auto& [key, value] : extra) body.set(key, value);
    return body;
}

class AreaFlagTest : public test::AsyncTest {};

TEST_F(AreaFlagTest, WorkIsTheFirstDigestByteOverLabelTargetFlaggerAndDecimalCounter) {
    const std::string flagger = areaFlagTestFlagger().id();
    for (const std::string target : {"T", "post-1", "notice-77"}) {
        const auto counter = areaFlagTestFirstValid(target, flagger);
        SCOPED_TRACE(target);
        EXPECT_TRUE(AreaFlag::validWork(target, flagger, counter));
        // Since `counter` is the lowest hit, each smaller one must fail; for a hit at 300 this
        // checks 0 to 299.
        for (std::int64_t below = 0; below < counter; ++below) {
            ASSERT_FALSE(AreaFlag::validWork(target, flagger, below)) << below;
        }
        // With target and flagger swapped the hash can still start with a zero byte, by a chance
        // of 1 in 256. The expected answer is therefore computed and not assumed to be false.
        const bool swapped = areaFlagTestFirstByte("ulvox/area-flag/v4:" + flagger + ":" + target + ":" +
                                                   std::to_string(counter)) == 0;
        EXPECT_EQ(AreaFlag::validWork(flagger, target, counter), swapped);
        // Any valid counter would prove the work, but the test demands the lowest, so mining has
        // to search upwards from 0 without gaps.
        const auto mined = test::runTask(AreaFlag::mine(target, flagger, timers));
        EXPECT_EQ(mined, counter);
    }
    EXPECT_FALSE(AreaFlag::validWork("T", flagger, -1));
}

TEST_F(AreaFlagTest, MiningGivesUpOnceTwoSecondsOfTheFactorysTimeHavePassed) {
    const std::string flagger = areaFlagTestFlagger().id();
    const auto target = areaFlagTestSlowTarget(flagger);
    // Time passes only while the miner is off the event loop, at its yield.
    auto mineWhile = [&](std::chrono::milliseconds elapsed) {
        // The slow target needs exactly one yield, so this callback runs once and `elapsed` is all
        // the time that mining sees pass. It is captured by value because the callback can run
        // after `mineWhile` has returned.
        return AreaFlag::mine(target, flagger, timers, [this, elapsed] {
            timers.advance(elapsed);
            return true;
        });
    };
    // The two calls pin the limit to the millisecond: after 1999 ms the search goes on and finds
    // its counter, while at exactly 2000 ms it already fails.
    EXPECT_EQ(test::runTask(mineWhile(std::chrono::milliseconds(1999))), areaFlagTestFirstValid(target, flagger));
    test::expectTaskError<StateError>(mineWhile(std::chrono::milliseconds(2000)), "Flag proof unavailable");
}

TEST_F(AreaFlagTest, MiningStopsWhenTheCallerLapsesAtAYield) {
    const std::string flagger = areaFlagTestFlagger().id();
    const auto target = areaFlagTestSlowTarget(flagger);
    int asked = 0;
    const auto mined = test::runTask(AreaFlag::mine(target, flagger, timers, [&] {
        ++asked;
        return false;
    }));
    // A lapsed caller gets an empty result, whereas running out of time throws a StateError.
    EXPECT_EQ(mined, std::nullopt);
    // The slow target guarantees that the question is asked at all; a counter found in the first
    // batch would leave `asked` at 0. One refusal ends the search without a second question.
    EXPECT_EQ(asked, 1);
}

TEST(AreaFlagBodyTest, ReadsAValidBody) {
    const auto body = areaFlagTestBody();
    const auto flag = AreaFlagBody::read(body);
    EXPECT_EQ(flag.id, "flag-1");
    EXPECT_EQ(flag.target, "post-1");
    EXPECT_EQ(flag.reach, 3);
    EXPECT_EQ(flag.lifetimeMs, 60000);
    EXPECT_EQ(flag.flaggerId, areaFlagTestFlagger().id());
    // This name was not passed to `build`, which writes it itself; the "own name" case below shows
    // that the reader accepts no other.
    EXPECT_EQ(flag.flagger.name, "Ulvoxen");
    EXPECT_EQ(flag.flagger.identity, areaFlagTestFlagger().publicKeys());
}

TEST(AreaFlagBodyTest, RefusesBodiesWithTheirFirstFault) {
    const auto& flagger = areaFlagTestFlagger();
    const auto other = MeshIdentity::fromPrivateSeeds(Bytes(32, 9), Bytes(32, 10));
    // Starts from the three keys of a valid profile and merges `extra` over them: "name" replaces
    // an entry, while "age" adds a fourth.
    auto profile = [&](ValueMap extra) {
        ValueMap map{{"id", flagger.id()}, {"name", "Ulvoxen"}, {"identity", flagger.publicKeys()}};
        for (const auto& [key, value] : extra) map.set(key, value);
        return Value(map);
    };
    auto withoutLifetime = areaFlagTestBody();
    // The lifetime is the one field here that may be absent; a lifetime of the wrong type is
    // refused in the cases below.
    withoutLifetime.erase("lifetimeMs");
    EXPECT_EQ(AreaFlagBody::read(withoutLifetime).lifetimeMs, std::nullopt);

    struct Case {
        const char* name;
        ValueMap body;
        const char* message;
    };
    // The valid nonce is reused as text in one case, so that its type and not its value is at
    // fault.
    const auto nonce = areaFlagTestBody().get("nonce").asInteger();
    // Each row spoils a single entry of a valid body, so the message can be put down to that
    // entry. "post-2" is itself a well-formed target, which leaves the proof as the part that
    // fails.
    const Case cases[] = {
        {"a post", areaFlagTestBody({{"kind", "public"}}), AreaFlagBody::kNotAFlag},
        {"no kind", areaFlagTestBody({{"kind", nullptr}}), AreaFlagBody::kNotAFlag},
        {"numeric id", areaFlagTestBody({{"id", 5}}), AreaFlagBody::kInvalidId},
        {"empty id", areaFlagTestBody({{"id", ""}}), AreaFlagBody::kInvalidId},
        {"id of 129", areaFlagTestBody({{"id", std::string(129, 'f')}}), AreaFlagBody::kInvalidId},
        {"no target", areaFlagTestBody({{"ack", nullptr}}), AreaFlagBody::kInvalidTarget},
        {"reach as text", areaFlagTestBody({{"reach", "3"}}), AreaFlagBody::kInvalidNumbers},
        {"negative reach", areaFlagTestBody({{"reach", -1}}), AreaFlagBody::kInvalidNumbers},
        {"lifetime as real", areaFlagTestBody({{"lifetimeMs", 1.5}}), AreaFlagBody::kInvalidNumbers},
        {"own name", areaFlagTestBody({{"profile", profile({{"name", "Ana"}})}}), AreaFlagBody::kInvalidProfile},
        {"a fourth key", areaFlagTestBody({{"profile", profile({{"age", 30}})}}), AreaFlagBody::kInvalidProfile},
        {"no keys", areaFlagTestBody({{"profile", profile({{"identity", nullptr}})}}),
         AreaFlagBody::kInvalidProfile},
        {"keys of another", areaFlagTestBody({{"profile", profile({{"identity", other.publicKeys()}})}}),
         AreaFlagBody::kInvalidProfile},
        {"key of no text", areaFlagTestBody({{"profile", profile({{"identity", ValueMap{{"signing", 1}}}})}}),
         AreaFlagBody::kInvalidProfile},
        {"negative nonce", areaFlagTestBody({{"nonce", -1}}), AreaFlagBody::kInvalidProof},
        {"nonce as text", areaFlagTestBody({{"nonce", std::to_string(nonce)}}), AreaFlagBody::kInvalidProof},
        {"another target's proof", areaFlagTestBody({{"ack", "post-2"}}), AreaFlagBody::kInvalidProof},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The proof of "post-2" may hold by chance for this nonce; then the
        // case says nothing.
        if (testCase.message == AreaFlagBody::kInvalidProof && testCase.body.get("ack") == Value("post-2") &&
            AreaFlag::validWork("post-2", flagger.id(), nonce)) {
            continue;
        }
        test::expectError<FormatError>([&] { AreaFlagBody::read(testCase.body); }, testCase.message);
        // `tryRead` has to agree with `read`: where one throws a FormatError, the other answers
        // with an empty result.
        EXPECT_EQ(AreaFlagBody::tryRead(testCase.body), std::nullopt);
    }
}

// --- the policy ----------------------------------------------------------------------------


using std::chrono::seconds;

// All deadlines are measured from this fixed time. The default of 60 seconds later is live, and a
// deadline equal to it counts as expired.
const ProtocolTime kPolicyNow{seconds(1'000'000)};

AreaFlag policyFlag(const std::string& flagger, const std::string& link, const std::string& target = "post-1",
                    ProtocolTime deadline = kPolicyNow + seconds(60)) {
    AreaFlag flag;
    // The id joins flagger and link, so one flagger heard over two links yields two flags,
    // "flag-a-link-0" and "flag-a-link-1". The policy has to recognise the repeated flagger by
    // `flagger.id`.
    flag.id = "flag-" + flagger + "-" + link;
    flag.target = target;
    flag.link = link;
    flag.flagger.id = flagger;
    flag.flagger.name = flagger;
    flag.deadline = deadline;
    return flag;
}

// Yields "link-0" up to "link-(count - 1)", so a flag on "gone" or "local" is on no active link; a
// count of 0 gives an empty list.
std::vector<std::string> policyLinks(int count) {
    std::vector<std::string> links;
    for (int index = 0; index < count; ++index) links.push_back("link-" + std::to_string(index));
    return links;
}

struct PolicyCase {
    const char* name;
    std::vector<AreaFlag> flags;
    int activeLinks;
    bool flagged;
};

TEST(AreaFlagPolicyTest, CountsDistinctFlaggersOverDistinctActiveLinks) {
    // The first two rows enclose the needed share: 3 of 10 links is 0.30 and collapses the post, 3
    // of 11 is about 0.27 and does not. The rows with two or three links show that share is not
    // enough, since 2 of 2 still fails. The others start from three flags and void them by a
    // shared link, a repeated flagger, an inactive link, a deadline or another target.
    const std::vector<PolicyCase> cases{
        {"three of ten links",
         {policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "link-2")},
         10,
         true},
        {"three of eleven links",
         {policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "link-2")},
         11,
         false},
        {"five flaggers behind one link",
         {policyFlag("a", "link-0"), policyFlag("b", "link-0"), policyFlag("c", "link-0"), policyFlag("d", "link-0"),
          policyFlag("e", "link-0")},
         3,
         false},
        {"one flagger over three links",
         {policyFlag("a", "link-0"), policyFlag("a", "link-1"), policyFlag("a", "link-2")},
         3,
         false},
        {"two links only", {policyFlag("a", "link-0"), policyFlag("b", "link-1")}, 2, false},
        {"a link no longer active",
         {policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "gone")},
         3,
         false},
        {"own local flag", {policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "local")}, 3, false},
        {"a flag at its deadline",
         {policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "link-2", "post-1", kPolicyNow)},
         3,
         false},
        {"a flag on another post",
         {policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "link-2", "post-2")},
         3,
         false},
        {"no active links",
         {policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "link-2")},
         0,
         false},
    };
    for (const PolicyCase& item : cases) {
        const std::vector<std::string> links = policyLinks(item.activeLinks);
        // The empty last argument names no trusted flagger, so the outcome rests on counting
        // alone.
        EXPECT_EQ(kAreaFlagPolicy.flaggedId("post-1", item.flags, links, kPolicyNow, {}), item.flagged) << item.name;
    }
}

TEST(AreaFlagPolicyTest, OneLiveFlagFromATrustedFlaggerIsEnough) {
    const auto trusted = [](const PeerProfile& flagger) { return flagger.id == "friend"; };
    const std::vector<std::string> none;
    // With no active links and a flag from a link that is gone, counting could not collapse the
    // post; a true answer has to come from the trust in "friend".
    const std::vector<AreaFlag> live{policyFlag("friend", "gone")};
    EXPECT_TRUE(kAreaFlagPolicy.flaggedId("post-1", live, none, kPolicyNow, trusted));
    // Trust does not outweigh expiry: the same flag with its deadline at the current time no
    // longer counts.
    const std::vector<AreaFlag> expired{policyFlag("friend", "gone", "post-1", kPolicyNow)};
    EXPECT_FALSE(kAreaFlagPolicy.flaggedId("post-1", expired, none, kPolicyNow, trusted));
    const std::vector<AreaFlag> stranger{policyFlag("stranger", "gone")};
    EXPECT_FALSE(kAreaFlagPolicy.flaggedId("post-1", stranger, none, kPolicyNow, trusted));
}

TEST(AreaFlagPolicyTest, APostIsJudgedByItsId) {
    AreaPost post;
    post.id = "post-1";
    const std::vector<AreaFlag> flags{policyFlag("a", "link-0"), policyFlag("b", "link-1"), policyFlag("c", "link-2")};
    const std::vector<std::string> links = policyLinks(3);
    EXPECT_TRUE(kAreaFlagPolicy.flagged(post, flags, links, kPolicyNow, {}));
    // Flags and links stay as they were and just the id changes. All three flags target "post-1",
    // so none is left for this post.
    post.id = "post-2";
    EXPECT_FALSE(kAreaFlagPolicy.flagged(post, flags, links, kPolicyNow, {}));
}

}  // namespace
}  // namespace ulvox

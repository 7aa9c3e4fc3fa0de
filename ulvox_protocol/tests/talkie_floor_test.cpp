// The talkie floor on a clock the test moves: bounds, claims, releases,
// replays, expiry, cooldowns and the replay memory's limit.
#include "ulvox_protocol/voice/talkie_floor.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using test::expectError;

// A 24-character inventory id built from a number, distinct per number.
std::string intent(int number) {
    // Six letters and eighteen zero-padded digits give 24 characters, so 1 becomes
    // "intent000000000000000001"; with the terminating null that is 25 of the 32 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "intent%018d", number);
    return text;
}

// Gives each test a clock that stands still until at() moves it, so limits can be tested to the
// millisecond without waiting.
class TalkieFloorTest : public ::testing::Test {
protected:
    // The clock callback captures the fixture and reads now at each call, so a later at() also
    // reaches floors already made. A floor must therefore not be used after its fixture is gone.
    TalkieFloor makeFloor(std::size_t bound) {
        return TalkieFloor(bound, [this] { return now; });
    }
    // Times count from the fixed start, not from the previous call: at(10 ms) and then at(100 ms)
    // leaves the clock 100 ms after the start.
    void at(milliseconds time) { now = microseconds(1'000'000'000) + time; }

    // The same start value as in at(), so a test that never moves the clock runs at time 0.
    microseconds now{1'000'000'000};
};

TEST_F(TalkieFloorTest, BoundsOutsideOneTo512AreRefused) {
    for (const std::size_t bound : {std::size_t{0}, std::size_t{513}}) {
        expectError<ArgumentError>([&] { (void)makeFloor(bound); }, "Invalid speaking observation bounds");
    }
    EXPECT_EQ(makeFloor(1).observationBound(), 1u);
    EXPECT_EQ(makeFloor(512).observationBound(), 512u);
}

// One row: at a time, an author's claim or release with an intent, what
// receive answers and who speaks afterwards.
struct Step {
    int atMs;
    const char* author;
    int intent;
    bool claim;
    // True means the signal was accepted as new, not that the speaker list changed: a release that
    // arrives before its claim also answers true.
    bool changed;
    // The complete list in ascending byte order, so "Amy" comes before "bob" and "zed".
    std::vector<std::string> speakers;
};

struct Scenario {
    const char* name;
    // How many may speak at once. With 1, bob is refused while alice speaks.
    std::size_t bound;
    std::vector<Step> steps;
};

class TalkieFloorScenario : public TalkieFloorTest, public ::testing::WithParamInterface<Scenario> {};

// One floor lives through all rows of a scenario, so each row depends on the signals and times
// before it. Rows must be in time order.
TEST_P(TalkieFloorScenario, FollowsItsSignals) {
    auto floor = makeFloor(GetParam().bound);
    int row = 0;
    for (const auto& step : GetParam().steps) {
        // The clock moves first because receive and the checks after it judge expiry by the
        // current time.
        at(milliseconds(step.atMs));
        EXPECT_EQ(floor.receive(step.author, TalkieFloorSignal(intent(step.intent), step.claim)), step.changed)
            << "row " << row;
        EXPECT_EQ(floor.speakers(), step.speakers) << "row " << row;
        EXPECT_EQ(floor.busy(), !step.speakers.empty()) << "row " << row;
        ++row;
    }
}

// Traced through SilentExpiry: alice's claim at 0 lasts 10,500 ms, so she is still listed at
// 10,499 and gone at 10,500. Her cooldown then runs 6,000 ms from that end, which refuses 16,499
// and admits 16,500. Rows that test a cooldown use a new intent each time, since a repeated one
// could be refused as a replay instead.
INSTANTIATE_TEST_SUITE_P(
    Table, TalkieFloorScenario,
    ::testing::Values(
        Scenario{"PrivateRoomSecondClaim",
                 1,
                 {{0, "alice", 1, true, true, {"alice"}},
                  {100, "bob", 2, true, false, {"alice"}},
                  {200, "alice", 1, false, true, {}},
                  // Bob's first intent stays remembered: a new one is admitted.
                  {300, "bob", 2, true, false, {}},
                  {400, "bob", 3, true, true, {"bob"}}}},
        Scenario{"ReleaseBeforeClaim",
                 16,
                 {{0, "alice", 1, false, true, {}},
                  {10, "alice", 1, true, false, {}},
                  // Still remembered just before 30.5 s from the release.
                  {30'499, "alice", 1, true, false, {}}}},
        Scenario{"RepeatedClaimAndRelease",
                 16,
                 {{0, "alice", 1, true, true, {"alice"}},
                  {10, "alice", 1, true, false, {"alice"}},
                  {20, "alice", 1, false, true, {}},
                  {30, "alice", 1, false, false, {}}}},
        Scenario{"CooldownAfterRelease",
                 16,
                 {{0, "alice", 1, true, true, {"alice"}},
                  {1'000, "alice", 1, false, true, {}},
                  {6'000, "alice", 2, true, false, {}},
                  {8'000, "alice", 3, true, true, {"alice"}}}},
        Scenario{"SilentExpiry",
                 16,
                 {{0, "alice", 1, true, true, {"alice"}},
                  // A new intent while speaking is refused and does not extend the turn.
                  {5'000, "alice", 2, true, false, {"alice"}},
                  {10'499, "bob", 3, true, true, {"alice", "bob"}},
                  {10'500, "carol", 4, true, true, {"bob", "carol"}},
                  {16'499, "alice", 5, true, false, {"bob", "carol"}},
                  {16'500, "alice", 6, true, true, {"alice", "bob", "carol"}}}},
        Scenario{"SpeakersInAscendingOrder",
                 16,
                 {{0, "zed", 1, true, true, {"zed"}},
                  {1, "Amy", 2, true, true, {"Amy", "zed"}},
                  {2, "bob", 3, true, true, {"Amy", "bob", "zed"}}}},
        Scenario{"ReleaseOfAnotherIntent",
                 16,
                 {{0, "alice", 1, true, true, {"alice"}},
                  // True, though alice keeps speaking under her own intent.
                  {10, "alice", 2, false, true, {"alice"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lengths 1 to 256 are the accepted range, tested at 0, 256 and 257. Each call has its own intent,
// so a refusal cannot come from the replay memory.
TEST_F(TalkieFloorTest, IgnoresEmptyAndOverlongAuthors) {
    auto floor = makeFloor(16);
    EXPECT_FALSE(floor.receive("", TalkieFloorSignal(intent(1), true)));
    EXPECT_FALSE(floor.receive(std::string(257, 'a'), TalkieFloorSignal(intent(2), true)));
    EXPECT_TRUE(floor.busy() == false);
    EXPECT_TRUE(floor.receive(std::string(256, 'a'), TalkieFloorSignal(intent(3), true)));
}

TEST_F(TalkieFloorTest, RemembersAt512IntentsAndDropsTheNext) {
    auto floor = makeFloor(512);
    // Releases fill the memory without making anyone a speaker, so the bound on speakers plays no
    // part in the refusals that follow.
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(floor.receive("author" + std::to_string(i), TalkieFloorSignal(intent(i), false)));
    }
    EXPECT_FALSE(floor.receive("late", TalkieFloorSignal(intent(600), false)));
    EXPECT_FALSE(floor.receive("late", TalkieFloorSignal(intent(601), true)));
    // A known pair is still answered from memory: its claim stays refused.
    EXPECT_FALSE(floor.receive("author0", TalkieFloorSignal(intent(0), true)));
    // Once the memory expires, room again.
    at(milliseconds(30'500));
    EXPECT_TRUE(floor.receive("late", TalkieFloorSignal(intent(601), true)));
}

TEST_F(TalkieFloorTest, NextExpiryIsTheEarliestClaimsEnd) {
    auto floor = makeFloor(16);
    EXPECT_EQ(floor.nextExpiry(), std::nullopt);
    // Copied because now moves on below, while the expected ends are counted from the first claim.
    const auto start = now;
    floor.receive("bob", TalkieFloorSignal(intent(1), true));
    at(milliseconds(2'000));
    floor.receive("alice", TalkieFloorSignal(intent(2), true));
    EXPECT_EQ(floor.nextExpiry(), start + TalkieFloor::kObservationLifetime);
    at(milliseconds(10'500));
    // Bob's claim ended at 10,500 ms, so alice's end at 12,500 is next. No signal arrived in
    // between: nextExpiry itself must leave out claims that have run out.
    EXPECT_EQ(floor.nextExpiry(), start + milliseconds(2'000) + TalkieFloor::kObservationLifetime);
}

TEST_F(TalkieFloorTest, RetainWhereDropsSpeakersWithoutCooldown) {
    auto floor = makeFloor(16);
    floor.receive("alice", TalkieFloorSignal(intent(1), true));
    floor.receive("bob", TalkieFloorSignal(intent(2), true));
    // The predicate says who stays, so this one removes alice.
    floor.retainWhere([](const std::string& author) { return author != "alice"; });
    EXPECT_EQ(floor.speakers(), std::vector<std::string>{"bob"});
    // No cooldown was recorded: a new intent is admitted at once.
    EXPECT_TRUE(floor.receive("alice", TalkieFloorSignal(intent(3), true)));
    // The replay memory still knows the dropped intent.
    EXPECT_FALSE(floor.receive("alice", TalkieFloorSignal(intent(1), true)));
}

TEST_F(TalkieFloorTest, ClosedFloorEmptiesAndRefuses) {
    auto floor = makeFloor(16);
    floor.receive("alice", TalkieFloorSignal(intent(1), true));
    floor.close();
    EXPECT_FALSE(floor.busy());
    EXPECT_FALSE(floor.receive("bob", TalkieFloorSignal(intent(2), true)));
    // On an open floor a release with a new intent answers true, so this shows that closing
    // refuses releases as well as claims.
    EXPECT_FALSE(floor.receive("bob", TalkieFloorSignal(intent(2), false)));
    EXPECT_EQ(floor.nextExpiry(), std::nullopt);
}

}  // namespace
}  // namespace ulvox

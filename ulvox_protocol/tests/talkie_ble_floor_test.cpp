// The floor a pair's authority keeps for live Bluetooth push-to-talk: one
// burst at a time, grants that lapse, and bursts remembered so that a late
// or refused one is never granted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const std::string kAlice = "alice";
const std::string kBob = "bob";
const std::string kFirst = "FirstFirstFirstFirstFirs";
const std::string kSecond = "SecondSecondSecondSecond";
const std::string kThird = "ThirdThirdThirdThirdThir";

// A burst id of its own for each number.
std::string burst(int number) {
    std::string id = "Burst" + std::to_string(number);
    id.resize(24, 'x');
    return id;
}

// A floor on a clock of its own, with both speakers allowed.
struct FloorBed {
    void advance(microseconds by) { now += by; }

    microseconds now{1'000'000'000};
    bool current = true;
    std::set<std::string> speakers{kAlice, kBob};
    TalkieBleFloor floor{[this](const std::string& speaker, const std::string&) { return speakers.contains(speaker); },
                         [this] { return current; }, [this] { return now; }};
};

TEST(TalkieBleFloorStateTest, OneBurstHoldsTheFloorUntilItLapsesOrIsReleased) {
    FloorBed bed;
    auto& floor = bed.floor;
    auto& now = bed.now;
    const auto advance = [&bed](microseconds by) { bed.advance(by); };
    const auto grant = floor.request(kAlice, kFirst);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->until, now + microseconds(10'564'000));
    // The same press asking again gets the same grant.
    advance(milliseconds(500));
    EXPECT_EQ(floor.request(kAlice, kFirst), grant);
    // Another burst while it runs is refused, and stays refused after the
    // grant ended until 30.564 s after it was first asked for.
    EXPECT_FALSE(floor.request(kBob, kSecond));
    EXPECT_TRUE(floor.release(kAlice, kFirst));
    EXPECT_FALSE(floor.active());
    EXPECT_FALSE(floor.request(kBob, kSecond));
    advance(microseconds(30'564'000) - microseconds(1));
    EXPECT_FALSE(floor.request(kBob, kSecond));
    advance(microseconds(1));
    EXPECT_TRUE(floor.request(kBob, kSecond));
}

TEST(TalkieBleFloorStateTest, EdgesOfTheFloor) {
    struct Case {
        const char* name;
        std::function<void(FloorBed&)> run;
    };
    const Case cases[] = {
        {"a grant read 10.6 s later is gone",
         [](FloorBed& t) {
             ASSERT_TRUE(t.floor.request(kAlice, kFirst));
             t.advance(milliseconds(10'563));
             EXPECT_TRUE(t.floor.active());
             t.advance(milliseconds(37));
             EXPECT_FALSE(t.floor.active());
             EXPECT_TRUE(t.floor.request(kBob, kSecond));
         }},
        {"a release before its request makes the late request fail",
         [](FloorBed& t) {
             EXPECT_FALSE(t.floor.release(kAlice, kFirst));
             EXPECT_FALSE(t.floor.request(kAlice, kFirst));
             EXPECT_TRUE(t.floor.request(kAlice, kSecond));
         }},
        {"a speaker no longer allowed loses the grant",
         [](FloorBed& t) {
             ASSERT_TRUE(t.floor.request(kAlice, kFirst));
             t.speakers.erase(kAlice);
             EXPECT_FALSE(t.floor.active());
             EXPECT_FALSE(t.floor.request(kAlice, kSecond));
             EXPECT_TRUE(t.floor.request(kBob, kThird));
         }},
        {"an invalid burst is refused",
         [](FloorBed& t) {
             EXPECT_FALSE(t.floor.request(kAlice, "short"));
             EXPECT_FALSE(t.floor.release(kAlice, "short"));
             EXPECT_EQ(t.floor.rememberedBursts(), 0U);
         }},
        {"the conversation ending retires the floor for good",
         [](FloorBed& t) {
             ASSERT_TRUE(t.floor.request(kAlice, kFirst));
             t.current = false;
             EXPECT_FALSE(t.floor.active());
             EXPECT_TRUE(t.floor.retired());
             t.current = true;
             EXPECT_FALSE(t.floor.request(kBob, kSecond));
             EXPECT_FALSE(t.floor.release(kAlice, kFirst));
             EXPECT_EQ(t.floor.rememberedBursts(), 0U);
         }},
        {"512 bursts are remembered, and no more",
         [](FloorBed& t) {
             ASSERT_TRUE(t.floor.request(kAlice, burst(0)));
             for (int i = 1; i < 512; ++i) EXPECT_FALSE(t.floor.request(kBob, burst(i)));
             EXPECT_EQ(t.floor.rememberedBursts(), 512U);
             EXPECT_TRUE(t.floor.release(kAlice, burst(0)));
             // Full: a fresh burst is neither remembered nor granted.
             EXPECT_FALSE(t.floor.request(kBob, burst(600)));
             EXPECT_EQ(t.floor.rememberedBursts(), 512U);
             // Once they lapse there is room again.
             t.advance(microseconds(30'564'000));
             EXPECT_TRUE(t.floor.request(kBob, burst(600)));
             EXPECT_EQ(t.floor.rememberedBursts(), 1U);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloorBed bed;
        c.run(bed);
    }
}

}  // namespace
}  // namespace ulvox

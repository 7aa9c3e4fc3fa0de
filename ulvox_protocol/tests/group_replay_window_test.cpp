// The group replay window: each sequence number once, out of order within
// 1023 behind the highest, its stored map written and read back exactly, and
// any order of arrivals judged as a set of seen numbers would judge it.
#include "ulvox_protocol/groups/group_replay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox::group_replay_window_cases {
namespace {

// Advances a stored window in place; false for a refusal, which keeps it.
bool accept(std::optional<ValueMap>& window, std::int64_t sequence) {
    // An absent window goes in as a null pointer. The result is a separate map, so the stored one
    // stays as it was when the number is refused or the call raises.
    auto next = GroupReplayWindow::advance(window ? &*window : nullptr, sequence);
    if (!next) return false;
    window = std::move(next);
    return true;
}

// The window must hold a value, since an empty optional may not be dereferenced. Comparing text
// also fixes the order of the two entries and the lower-case digits without leading zeros.
std::string stored(const std::optional<ValueMap>& window) { return toJsonText(Value(*window)); }

TEST(GroupReplayWindowTest, AcceptsEachNumberOnceAlsoOutOfOrder) {
    std::optional<ValueMap> window;
    ASSERT_TRUE(accept(window, 5));
    EXPECT_EQ(stored(window), R"({"maximum":5,"bits":"1"})");
    ASSERT_TRUE(accept(window, 3));
    // Bit n stands for the number n below the maximum. 3 is two below 5, so bit 2 joins bit 0:
    // binary 101, written "5".
    EXPECT_EQ(stored(window), R"({"maximum":5,"bits":"5"})");
    EXPECT_FALSE(accept(window, 3));
    EXPECT_FALSE(accept(window, 5));
    ASSERT_TRUE(accept(window, 6));
    // The maximum rises by one, so 101 shifts to 1010, and bit 0 for the new number 6 makes it
    // 1011, written "b".
    EXPECT_EQ(stored(window), R"({"maximum":6,"bits":"b"})");
}

TEST(GroupReplayWindowTest, KeepsExactly1023NumbersBehindTheMaximum) {
    // The oldest number still judged is 2000 - 1023 = 977. It takes bit 1023, the top bit of 256
    // hexadecimal digits, hence the leading 8; 976 would need a bit beyond them and is refused.
    std::optional<ValueMap> window = ValueMap{{"maximum", std::int64_t{2000}}, {"bits", "1"}};
    EXPECT_FALSE(accept(window, 976));
    ASSERT_TRUE(accept(window, 977));
    EXPECT_EQ(stored(window), R"({"maximum":2000,"bits":"8)" + std::string(254, '0') + "1\"}");
    EXPECT_FALSE(accept(window, 977));
}

TEST(GroupReplayWindowTest, AJumpOf1023KeepsTheOldMaximumAndLongerJumpsClearAll) {
    // All 1024 bits are set. A jump of 1023 moves bit 0, the old maximum 10, up to bit 1023 and
    // drops the rest, while a jump of 1024 pushes that one out as well and leaves just the new
    // number.
    const ValueMap full{{"maximum", std::int64_t{10}}, {"bits", std::string(256, 'f')}};
    const auto after1023 = GroupReplayWindow::advance(&full, 1033);
    ASSERT_TRUE(after1023);
    EXPECT_EQ(after1023->get("bits"), Value("8" + std::string(254, '0') + "1"));
    for (const std::int64_t jump : {1024, 1025, 5000}) {
        const auto after = GroupReplayWindow::advance(&full, 10 + jump);
        ASSERT_TRUE(after) << jump;
        EXPECT_EQ(toJsonText(Value(*after)), R"({"maximum":)" + std::to_string(10 + jump) + R"(,"bits":"1"})");
    }
}

TEST(GroupReplayWindowTest, MissingEntriesMeanAnEmptyWindow) {
    const ValueMap noMaximum{{"bits", "0"}};
    const ValueMap noBits{{"maximum", std::int64_t{4}}};
    EXPECT_EQ(toJsonText(Value(*GroupReplayWindow::advance(&noMaximum, 1))), R"({"maximum":1,"bits":"1"})");
    // 4 equals the stored maximum and is still accepted: without bits the whole window counts as
    // empty, and the maximum alone does not mark its number as seen.
    EXPECT_EQ(toJsonText(Value(*GroupReplayWindow::advance(&noBits, 4))), R"({"maximum":4,"bits":"1"})");
}

TEST(GroupReplayWindowTest, NumbersOutsideTheRangeRaise) {
    // Numbers run from 1 to 2^53 - 1. One outside that range raises, unlike a repeated or too old
    // number, which gives an empty result.
    for (const std::int64_t sequence : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{9'007'199'254'740'992}}) {
        test::expectError<FormatError>([&] { GroupReplayWindow::advance(nullptr, sequence); },
                                       "Invalid group sequence");
    }
    EXPECT_TRUE(GroupReplayWindow::advance(nullptr, 9'007'199'254'740'991));
}

TEST(GroupReplayWindowTest, ADamagedStoredWindowFails) {
    const struct {
        const char* name;
        ValueMap window;
    } cases[] = {
        {"maximum as text", ValueMap{{"maximum", "5"}, {"bits", "1"}}},
        {"negative maximum", ValueMap{{"maximum", std::int64_t{-5}}, {"bits", "1"}}},
        {"bits as integer", ValueMap{{"maximum", std::int64_t{5}}, {"bits", std::int64_t{1}}}},
        {"bits over 256 digits", ValueMap{{"maximum", std::int64_t{5}}, {"bits", "1" + std::string(256, '0')}}},
        {"upper-case bits", ValueMap{{"maximum", std::int64_t{5}}, {"bits", "1F"}}},
        {"empty bits", ValueMap{{"maximum", std::int64_t{5}}, {"bits", ""}}},
        {"bits not hexadecimal", ValueMap{{"maximum", std::int64_t{5}}, {"bits", "0x1"}}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // 6 would be a fresh number for a sound window with maximum 5, so the error can come only
        // from the stored map.
        test::expectError<FormatError>([&] { GroupReplayWindow::advance(&entry.window, 6); },
                                       "Invalid group replay window");
    }
}

// Random arrival orders, with repeats and long jumps, against a model that
// keeps every accepted number in a set.
TEST(GroupReplayWindowTest, RandomOrdersAgreeWithASetOfSeenNumbers) {
    std::mt19937_64 random(1024);
    for (int round = 0; round < 40; ++round) {
        // The first number of a round is at least 1 and unseen, so it is accepted. The window
        // therefore holds a value from the first step on, which the check at the end of each step
        // relies on.
        std::optional<ValueMap> window;
        std::set<std::int64_t> seen;
        std::int64_t maximum = 0;
        std::int64_t base = 1 + static_cast<std::int64_t>(random() % 5000);
        for (int step = 0; step < 600; ++step) {
            if (random() % 50 == 0) base += static_cast<std::int64_t>(random() % 3000);
            // Numbers fall from 1200 below the base to 1199 above it, a spread wider than the
            // window, so repeats, late arrivals and numbers too old all occur. The cast keeps the
            // sum signed; it may drop below zero before it is raised to 1.
            const std::int64_t sequence = std::max<std::int64_t>(1, base + static_cast<std::int64_t>(random() % 2400) - 1200);
            // The set is never pruned, so the second condition alone turns away unseen numbers
            // 1024 or more behind. With the maximum still 0 it lets every number from 1 on
            // through.
            const bool expected = !seen.contains(sequence) && sequence > maximum - 1024;
            ASSERT_EQ(accept(window, sequence), expected) << "round " << round << " step " << step << " " << sequence;
            if (expected) {
                seen.insert(sequence);
                maximum = std::max(maximum, sequence);
            }
            // The stored form reads back to the same window.
            ASSERT_EQ(window->get("maximum"), Value(maximum));
        }
    }
}

}  // namespace
}  // namespace ulvox::group_replay_window_cases

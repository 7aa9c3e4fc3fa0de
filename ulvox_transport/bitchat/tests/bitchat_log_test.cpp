#include "ulvox_transport/bitchat/bitchat_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace ulvox::bitchat {
namespace {

using std::chrono::seconds;

// A peer that floods one refusal writes a minute's budget of lines, then
// nothing until the next minute, whose first line counts what was held
// back; another reason keeps a budget of its own.
TEST(BitchatDropBudgetTest, EachReasonWritesABoundedNumberOfLinesAMinuteAndCountsTheRest) {
    BitchatDropBudget budget;
    const auto start = std::chrono::steady_clock::time_point{} + seconds(1000);
    for (std::size_t i = 0; i < BitchatDropBudget::kLinesPerWindow; ++i) {
        EXPECT_EQ(budget.take("senderKeyMissing", start + seconds(i)), std::optional<std::size_t>(0)) << i;
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(budget.take("senderKeyMissing", start + seconds(30)), std::nullopt);
    EXPECT_EQ(budget.take("seenByRoom", start + seconds(30)), std::optional<std::size_t>(0));
    EXPECT_EQ(budget.take("senderKeyMissing", start + BitchatDropBudget::kWindow - seconds(1)), std::nullopt);

    EXPECT_EQ(budget.take("senderKeyMissing", start + BitchatDropBudget::kWindow), std::optional<std::size_t>(6));
    EXPECT_EQ(budget.take("senderKeyMissing", start + BitchatDropBudget::kWindow), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace ulvox::bitchat

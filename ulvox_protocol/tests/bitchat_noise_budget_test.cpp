#include "ulvox_protocol/bitchat/bitchat_noise_budget.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

using namespace std::chrono_literals;

Bytes peer(std::uint8_t n) { return Bytes(8, n); }

// A budget on a virtual clock the test moves.
struct BudgetFixture {
    ProtocolTime now = ProtocolTime(std::chrono::seconds(1'800'000'000));
    bool current = true;
    BitchatNoiseBudget budget{[this] { return now; }, [this] { return current; }};
};

TEST(BitchatNoiseBudget, HandshakesPerPeerAndInTotal) {
    BudgetFixture f;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.budget.allowHandshake(peer(1))) << i;
    EXPECT_FALSE(f.budget.allowHandshake(peer(1)));
    EXPECT_TRUE(f.budget.allowHandshake(peer(2)));
    // Once 60 s have passed since the first admissions they no longer count.
    f.now += 59s;
    EXPECT_FALSE(f.budget.allowHandshake(peer(1)));
    f.now += 1s;
    EXPECT_TRUE(f.budget.allowHandshake(peer(1)));

    // 30 in total within the window, whoever asks.
    BudgetFixture g;
    for (std::uint8_t p = 1; p <= 3; ++p) {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(g.budget.allowHandshake(peer(p)));
    }
    EXPECT_FALSE(g.budget.allowHandshake(peer(4)));
    // Messages have their own list.
    EXPECT_TRUE(g.budget.allowMessage(peer(4)));
}

TEST(BitchatNoiseBudget, MessagesPerSecond) {
    BudgetFixture f;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(f.budget.allowMessage(peer(1)));
    EXPECT_FALSE(f.budget.allowMessage(peer(1)));
    for (std::uint8_t p = 2; p <= 5; ++p) {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(f.budget.allowMessage(peer(p)));
    }
    EXPECT_FALSE(f.budget.allowMessage(peer(6)));
    f.now += 1s;
    EXPECT_TRUE(f.budget.allowMessage(peer(6)));
    EXPECT_TRUE(f.budget.allowMessage(peer(1)));
}

TEST(BitchatNoiseBudget, ClosingCases) {
    {
        SCOPED_TRACE("clock steps back");
        BudgetFixture f;
        EXPECT_TRUE(f.budget.allowHandshake(peer(1)));
        f.now -= 1us;
        EXPECT_FALSE(f.budget.allowHandshake(peer(1)));
        EXPECT_TRUE(f.budget.closed());
        f.now += 1h;
        EXPECT_FALSE(f.budget.allowMessage(peer(2)));
    }
    {
        SCOPED_TRACE("owner no longer current");
        BudgetFixture f;
        f.current = false;
        EXPECT_FALSE(f.budget.allowMessage(peer(1)));
        f.current = true;
        EXPECT_FALSE(f.budget.allowMessage(peer(1)));
        EXPECT_TRUE(f.budget.closed());
    }
    {
        SCOPED_TRACE("clock throws");
        BitchatNoiseBudget budget([]() -> ProtocolTime { throw std::runtime_error("no clock"); }, [] { return true; });
        EXPECT_FALSE(budget.allowHandshake(peer(1)));
        EXPECT_TRUE(budget.closed());
    }
    {
        SCOPED_TRACE("closed by its owner");
        BudgetFixture f;
        f.budget.close();
        EXPECT_FALSE(f.budget.allowHandshake(peer(1)));
    }
}

TEST(BitchatNoiseBudget, ReentrantAdmissionAnswersFalse) {
    BitchatNoiseBudget* self = nullptr;
    std::optional<bool> inner;
    BitchatNoiseBudget budget([] { return ProtocolTime(std::chrono::seconds(5)); },
                              [&] {
                                  if (self != nullptr && !inner) inner = self->allowHandshake(peer(9));
                                  return true;
                              });
    self = &budget;
    EXPECT_TRUE(budget.allowHandshake(peer(1)));
    EXPECT_EQ(inner, false);
    EXPECT_FALSE(budget.closed());
}

TEST(BitchatNoiseBudget, PeerIdMustHaveEightBytes) {
    BudgetFixture f;
    test::expectError<FormatError>([&] { (void)f.budget.allowHandshake(Bytes(7)); }, "Invalid Bitchat budget peer ID");
    test::expectError<FormatError>([&] { (void)f.budget.allowMessage(Bytes(9)); }, "Invalid Bitchat budget peer ID");
    EXPECT_FALSE(f.budget.closed());
}

}  // namespace
}  // namespace ulvox::bitchat

/*
 * Checks the admission limits for handshakes and messages: a share per peer, a smaller total for
 * strangers and a total for everyone, counted over a window of 60 seconds or one second. Time,
 * liveness and the question of who is known come in as callbacks, so the tests move a variable
 * instead of waiting. A refusal for lack of room passes with time. A clock that fails or steps
 * back, or an owner that is no longer current, closes the budget for good.
 */
#include "ulvox_protocol/bitchat/bitchat_noise_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

using namespace std::chrono_literals;

// An ID of eight equal bytes, so one number names a peer and can be read back from the first byte.
Bytes peer(std::uint8_t n) { return Bytes(8, n); }

// A budget on a virtual clock the test moves.
struct BudgetFixture {
    ProtocolTime now = ProtocolTime(std::chrono::seconds(1'800'000'000));
    bool current = true;
    // The callbacks hold a pointer to this fixture, so it must not be copied or moved. `now` and
    // `current` are declared first and so are set before the budget is built.
    BitchatNoiseBudget budget{[this] { return now; }, [this] { return current; }};
};

TEST(BitchatNoiseBudget, HandshakesPerPeerAndInTotal) {
    BudgetFixture f;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.budget.allowHandshake(peer(1))) << i;
    EXPECT_FALSE(f.budget.allowHandshake(peer(1)));
    // The refusal above was due to the first peer's own share, since another peer still gets in.
    EXPECT_TRUE(f.budget.allowHandshake(peer(2)));
    // Once 60 s have passed since the first admissions they no longer count.
    f.now += 59s;
    EXPECT_FALSE(f.budget.allowHandshake(peer(1)));
    // 59 + 1 seconds: an admission stops counting at exactly 60 seconds, not only after them.
    f.now += 1s;
    EXPECT_TRUE(f.budget.allowHandshake(peer(1)));

    // 30 in total within the window, whoever asks.
    BudgetFixture g;
    for (std::uint8_t p = 1; p <= 3; ++p) {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(g.budget.allowHandshake(peer(p)));
    }
    // A peer that has asked for nothing yet is refused, so it is the total of 3 * 10 that is used
    // up.
    EXPECT_FALSE(g.budget.allowHandshake(peer(4)));
    // Messages have their own list.
    EXPECT_TRUE(g.budget.allowMessage(peer(4)));
}

// Strangers share part of each total; what is left is kept for the peers
// the owner knows, which may also use the strangers' part while it is free.
TEST(BitchatNoiseBudget, StrangersShareOnlyPartOfEachTotal) {
    // Both kinds of admission follow the same rule, so a member pointer and the limits for each
    // let one body check both.
    const struct {
        const char* name;
        bool (BitchatNoiseBudget::*allow)(ByteView);
        std::size_t perPeer;
        std::size_t ofStrangers;
        std::size_t total;
    } cases[] = {
        {"handshakes", &BitchatNoiseBudget::allowHandshake, BitchatNoiseBudget::kHandshakesPerPeer,
         BitchatNoiseBudget::kHandshakesOfStrangers, BitchatNoiseBudget::kHandshakesInTotal},
        {"messages", &BitchatNoiseBudget::allowMessage, BitchatNoiseBudget::kMessagesPerPeer,
         BitchatNoiseBudget::kMessagesOfStrangers, BitchatNoiseBudget::kMessagesInTotal},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The clock stands still for the whole row, so no admission expires while the shares fill
        // up.
        ProtocolTime now = ProtocolTime(std::chrono::seconds(1'800'000'000));
        // Peers 1 to 9 are known; 0x10 and up are strangers; 0xEE throws.
        BitchatNoiseBudget budget([&now] { return now; }, [] { return true; }, [](ByteView id) {
            // An exception from this callback must not leave the budget. The peer then counts as a
            // stranger.
            if (id[0] == 0xEE) throw std::runtime_error("unreadable");
            return id[0] < 0x10;
        });
        const auto allow = [&](std::uint8_t p) { return (budget.*item.allow)(peer(p)); };
        // Many made-up ids, each within its own share, fill the strangers'
        // part and no more.
        std::size_t strangers = 0;
        // Stops once the strangers' part is full. The bound keeps 0xE0 and 0xEE unasked and also
        // ends the loop if too few are admitted.
        for (std::uint8_t p = 0x10; strangers < item.ofStrangers && p < 0xE0; ++p) {
            for (std::size_t i = 0; i < item.perPeer; ++i) strangers += allow(p) ? 1 : 0;
        }
        EXPECT_EQ(strangers, item.ofStrangers);
        // This ID has its own share untouched and the total has room left, so only the strangers'
        // part can refuse it. The same holds for 0xEE below.
        EXPECT_FALSE(allow(0xE0));
        EXPECT_FALSE(allow(0xEE));
        // The known peers still have the rest, each within its own share.
        std::size_t known = 0;
        for (std::uint8_t p = 1; p <= 9; ++p) {
            for (std::size_t i = 0; i < item.perPeer; ++i) known += allow(p) ? 1 : 0;
        }
        // The known peers ask for more than is left, so equality shows both that the rest is
        // reachable and that the total holds.
        EXPECT_EQ(known, item.total - item.ofStrangers);
        EXPECT_FALSE(budget.closed());
    }
    // Known peers may spend the strangers' part while strangers are quiet.
    BudgetFixture f;
    // Only the clock of the fixture is used; this budget needs a callback that tells known peers
    // from strangers.
    BitchatNoiseBudget open([&f] { return f.now; }, [] { return true; }, [](ByteView id) { return id[0] < 0x10; });
    std::size_t known = 0;
    for (std::uint8_t p = 1; p <= 3; ++p) {
        for (int i = 0; i < 10; ++i) known += open.allowHandshake(peer(p)) ? 1 : 0;
    }
    EXPECT_EQ(known, BitchatNoiseBudget::kHandshakesInTotal);
    // No stranger has been admitted so far. The refusal comes from the total, because the
    // strangers' part is not held back for them.
    EXPECT_FALSE(open.allowHandshake(peer(0x10)));
}

TEST(BitchatNoiseBudget, MessagesPerSecond) {
    BudgetFixture f;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(f.budget.allowMessage(peer(1)));
    EXPECT_FALSE(f.budget.allowMessage(peer(1)));
    // Four more peers bring the count to 5 * 100 = 500, the total for one second, so peer 6 is
    // refused without having sent anything.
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
        // The smallest step back used here, one microsecond, is enough to close the budget.
        f.now -= 1us;
        EXPECT_FALSE(f.budget.allowHandshake(peer(1)));
        EXPECT_TRUE(f.budget.closed());
        f.now += 1h;
        // Neither a later clock, nor another peer, nor the other kind of admission opens it again.
        EXPECT_FALSE(f.budget.allowMessage(peer(2)));
    }
    {
        SCOPED_TRACE("owner no longer current");
        BudgetFixture f;
        f.current = false;
        EXPECT_FALSE(f.budget.allowMessage(peer(1)));
        f.current = true;
        // The owner is current again, but the earlier refusal has already closed the budget.
        EXPECT_FALSE(f.budget.allowMessage(peer(1)));
        EXPECT_TRUE(f.budget.closed());
    }
    {
        SCOPED_TRACE("clock throws");
        // The exception is turned into a refusal, and the budget stays closed afterwards.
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
                                  // `inner` is set only after the nested call returns, so that
                                  // call has to be refused before it asks this callback again.
                                  // `self` is null until the budget has been built.
                                  if (self != nullptr && !inner) inner = self->allowHandshake(peer(9));
                                  return true;
                              });
    self = &budget;
    EXPECT_TRUE(budget.allowHandshake(peer(1)));
    // An empty optional does not equal false, so this also proves that the nested call took place.
    EXPECT_EQ(inner, false);
    EXPECT_FALSE(budget.closed());
}

TEST(BitchatNoiseBudget, PeerIdMustHaveEightBytes) {
    BudgetFixture f;
    // An ID of the wrong length is an error of the caller: it throws instead of answering false,
    // and it leaves the budget open.
    test::expectError<FormatError>([&] { (void)f.budget.allowHandshake(Bytes(7)); }, "Invalid Bitchat budget peer ID");
    test::expectError<FormatError>([&] { (void)f.budget.allowMessage(Bytes(9)); }, "Invalid Bitchat budget peer ID");
    EXPECT_FALSE(f.budget.closed());
}

}  // namespace
}  // namespace ulvox::bitchat

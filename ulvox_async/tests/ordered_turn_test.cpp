// Ordered turns: a claim takes the turn offered while the handling starts
// and nothing after its first wait; a turn passes when passed, when its
// holder goes, or when the drain passes it; an item counts as settled only
// once every earlier one is; offering on hands it to the layer below only
// when that layer claims it.
#include "ulvox_async/ordered_turn.h"

#include <optional>

#include "ulvox_async/timeouts.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class OrderedTurnTest : public test::AsyncTest {};

// Claims at once, passes after `before`, then runs on for `after`.
QCoro::Task<void> passingHandling(TimerFactory& timers, std::chrono::milliseconds before,
                                  std::chrono::milliseconds after) {
    OrderedTurn turn = OrderedTurn::claim();
    co_await sleep(timers, before);
    turn.pass();
    co_await sleep(timers, after);
}

// Waits first, then tries to claim: too late.
QCoro::Task<void> lateClaim(TimerFactory& timers, bool& claimed) {
    co_await sleep(timers, 10ms);
    claimed = static_cast<bool>(OrderedTurn::claim());
}

TEST_F(OrderedTurnTest, TheTurnPassesWhereTheHandlingPassesItAndTheDrainPassesAnUnclaimedOne) {
    TurnOffer passing;
    auto task = passing.run([&] { return passingHandling(timers, 100ms, 200ms); });
    EXPECT_FALSE(passing.hasPassed());
    advance(100ms);
    EXPECT_TRUE(passing.hasPassed());
    advance(200ms);
    run(std::move(task));

    // Not claimed before the first wait: only the drain passes it.
    TurnOffer unclaimed;
    bool claimed = true;
    auto late = unclaimed.run([&] { return lateClaim(timers, claimed); });
    advance(10ms);
    run(std::move(late));
    EXPECT_FALSE(claimed);
    EXPECT_FALSE(unclaimed.hasPassed());
    unclaimed.settle();
    EXPECT_TRUE(unclaimed.hasPassed());

    // Outside any offer there is nothing to claim.
    EXPECT_FALSE(OrderedTurn::claim());
}

TEST_F(OrderedTurnTest, ATurnIsClaimedOnceAndPassesWhenItsHolderGoes) {
    TurnOffer offer;
    std::optional<OrderedTurn> held;
    offer.run([&] {
        held.emplace(OrderedTurn::claim());
        EXPECT_FALSE(OrderedTurn::claim());
    });
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(static_cast<bool>(*held));
    EXPECT_FALSE(offer.hasPassed());
    OrderedTurn moved = std::move(*held);
    held.reset();
    EXPECT_FALSE(offer.hasPassed());
    { const OrderedTurn gone = std::move(moved); }
    EXPECT_TRUE(offer.hasPassed());
}

TEST_F(OrderedTurnTest, AnItemSettlesForTheLaterOnesOnlyOnceEveryEarlierOneHas) {
    TurnOffer first;
    OrderedTurn firstTurn;
    first.run([&] {
        firstTurn = OrderedTurn::claim();
        firstTurn.pass();
    });
    TurnOffer second(first.settled());
    OrderedTurn secondTurn;
    second.run([&] { secondTurn = OrderedTurn::claim(); });
    EXPECT_FALSE(secondTurn.earlierSettled().isFinished());
    // Settled ahead of the first: passed, but not settled for the third.
    secondTurn.settle();
    EXPECT_TRUE(second.hasPassed());
    EXPECT_FALSE(second.settled().isFinished());
    firstTurn.settle();
    EXPECT_TRUE(first.settled().isFinished());
    EXPECT_FALSE(second.settled().isFinished());
    // The drain settles it once its handling ended and the earlier ones settled.
    second.settle();
    EXPECT_TRUE(second.settled().isFinished());
    EXPECT_TRUE(OrderedTurn().earlierSettled().isFinished());
}

TEST_F(OrderedTurnTest, AnOfferedTurnGoesDownOnlyWhenClaimedAndAnEmptyOneHidesTheOuterOffer) {
    struct Case {
        const char* name;
        bool lowerClaims;
    };
    for (const Case& each : {Case{"the lower layer claims", true}, Case{"it does not", false}}) {
        SCOPED_TRACE(each.name);
        TurnOffer offer;
        std::optional<OrderedTurn> upper;
        OrderedTurn lower;
        offer.run([&] {
            upper.emplace(OrderedTurn::claim());
            upper->offer([&] {
                if (each.lowerClaims) lower = OrderedTurn::claim();
            });
        });
        EXPECT_EQ(static_cast<bool>(lower), each.lowerClaims);
        EXPECT_EQ(static_cast<bool>(*upper), !each.lowerClaims);
        // A turn kept above cannot be claimed again below.
        upper->offer([] {});
        upper.reset();
        EXPECT_EQ(offer.hasPassed(), !each.lowerClaims);
        lower.pass();
        EXPECT_TRUE(offer.hasPassed());
    }

    TurnOffer outer;
    bool claimedBelowAnEmptyTurn = true;
    outer.run([&] { OrderedTurn().offer([&] { claimedBelowAnEmptyTurn = static_cast<bool>(OrderedTurn::claim()); }); });
    EXPECT_FALSE(claimedBelowAnEmptyTurn);
    // The outer offer is back once the inner one ended.
    outer.run([] { EXPECT_TRUE(OrderedTurn::claim()); });
    EXPECT_TRUE(outer.hasPassed());
}

}  // namespace
}  // namespace ulvox

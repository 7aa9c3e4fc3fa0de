// Operation chains: strict succession, a failure does not block the tail, a
// closed chain refuses new work at once, cancellation fails what is queued,
// and keyed chains disappear when their tail has run.
#include "ulvox_async/operation_chain.h"

#include <string>
#include <vector>

#include "ulvox_async/timeouts.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Gives the tests a step whose length, outcome and token they choose; the order of the recorded
// entries then shows which operations overlapped.
class OperationChainTest : public test::AsyncTest {
protected:
    // Records its start and end, waits `delay`, then returns `value` or
    // fails with FormatError when `value` is negative.
    QCoro::Task<int> step(std::string name, std::chrono::milliseconds delay, int value,
                          CancellationToken token = {}) {
        log.push_back(name + " start");
        // The token reaches only this wait, so a step given none sleeps its full delay.
        co_await sleep(timers, delay, token);
        log.push_back(name + " end");
        // The end is recorded before the throw, so a failing step still leaves its "end" entry in
        // the log.
        if (value < 0) throw FormatError("Invalid frame");
        co_return value;
    }

    std::vector<std::string> log;
};

TEST_F(OperationChainTest, EachOperationStartsAfterThePreviousEnded) {
    OperationChain chain;
    auto a = chain.run([this] { return step("a", 300ms, 1); });
    auto b = chain.run([this] { return step("b", 100ms, 2); });
    auto c = chain.run([this] { return step("c", 200ms, 3); });
    // An idle chain starts its operation at once.
    EXPECT_EQ(log, (std::vector<std::string>{"a start"}));
    // The count includes the running operation: a runs while b and c are queued, which makes 3.
    EXPECT_EQ(chain.pendingCount(), 3u);
    // In succession the delays add up: a ends at 300 ms, b at 400 and c at 600. Run side by side,
    // b would have ended first, at 100 ms.
    advance(600ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b start", "b end", "c start", "c end"}));
    EXPECT_EQ(a.value(), 1);
    EXPECT_EQ(b.value(), 2);
    EXPECT_EQ(c.value(), 3);
    EXPECT_TRUE(chain.isIdle());
}

TEST_F(OperationChainTest, FailingOperationDoesNotBlockTheNext) {
    OperationChain chain;
    auto failing = chain.run([this] { return step("a", 100ms, -1); });
    auto next = chain.run([this] { return step("b", 100ms, 2); });
    // 100 ms for the failing step plus 100 ms for the one behind it.
    advance(200ms);
    EXPECT_EQ(run(test::captureOutcome(failing)), test::errorOutcome<FormatError>("Invalid frame"));
    EXPECT_EQ(run(test::captureOutcome(next)), test::Outcome{});
    EXPECT_EQ(next.value(), 2);
}

TEST_F(OperationChainTest, ClosedChainFailsNewOperationsAtOnceAndFinishesQueuedOnes) {
    OperationChain chain;
    auto queued = chain.run([this] { return step("a", 100ms, 1); });
    chain.close("Session closed");
    // The first message stays: the refusal below must still carry "Session closed".
    chain.close("second close is ignored");
    bool called = false;
    auto refused = chain.run([&called]() -> QCoro::Task<int> {
        called = true;
        co_return 0;
    });
    // Checked before the clock moves, since a refusal must not wait for the operation still
    // running.
    EXPECT_TRUE(refused.isFailed());
    EXPECT_FALSE(called);
    EXPECT_EQ(run(test::captureOutcome(refused)), test::errorOutcome<StateError>("Session closed"));
    advance(100ms);
    // This one was accepted before the close, so it runs its full 100 ms and delivers its value.
    EXPECT_EQ(queued.value(), 1);
    EXPECT_TRUE(chain.isClosed());
}

TEST_F(OperationChainTest, CancelledTokenFailsRunningAndQueuedOperations) {
    CancellationSource owner;
    // The same token goes to the chain and to the running step. The queued lambda carries none, so
    // the chain's own token has to fail it before it starts.
    OperationChain chain(owner.token());
    auto running = chain.run([this, &owner] { return step("a", 1s, 1, owner.token()); });
    bool queuedStarted = false;
    auto queued = chain.run([&queuedStarted]() -> QCoro::Task<int> {
        queuedStarted = true;
        co_return 2;
    });
    owner.cancel();
    // The clock is not advanced, so the 1 s sleep can end only through the cancellation.
    settle();
    const auto cancelled = test::errorOutcome<OperationCancelled>("Operation cancelled");
    EXPECT_EQ(run(test::captureOutcome(running)), cancelled);
    EXPECT_EQ(run(test::captureOutcome(queued)), cancelled);
    EXPECT_FALSE(queuedStarted);
    EXPECT_TRUE(chain.isIdle());
    // A cancelled sleep must not leave its 1 s timer active.
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(OperationChainTest, DrainedCompletesWhenTheQueuedOperationsHaveEnded) {
    OperationChain chain;
    chain.run([this] { return step("a", 100ms, -1); });
    chain.run([this] { return step("b", 100ms, 2); });
    auto drained = chain.drained();
    advance(100ms);
    // At 100 ms only a has ended, and b runs until 200 ms, so the chain is not drained yet.
    EXPECT_FALSE(drained.isFinished());
    advance(100ms);
    EXPECT_TRUE(drained.isFinished());
    // The failure of a stays in its own result and does not fail the drain.
    EXPECT_FALSE(drained.isFailed());
}

TEST_F(OperationChainTest, KeyedChainsRunPerKeyAndAreDroppedWhenTheirTailEnds) {
    KeyedOperationChain<std::string> chains;
    auto a1 = chains.run("alice", [this] { return step("a1", 200ms, 1); });
    auto a2 = chains.run("alice", [this] { return step("a2", 100ms, -1); });
    auto b1 = chains.run("bob", [this] { return step("b1", 100ms, 3); });
    EXPECT_EQ(chains.size(), 2u);
    // Different keys run side by side; one key runs in order.
    EXPECT_EQ(log, (std::vector<std::string>{"a1 start", "b1 start"}));
    // At 100 ms b1, the only operation for bob, has ended, while a1 runs until 200 ms and a2 waits
    // behind it.
    advance(100ms);
    EXPECT_FALSE(chains.contains("bob"));
    EXPECT_TRUE(chains.contains("alice"));
    // Now at 300 ms: a2 started when a1 ended at 200 ms and took 100 ms more.
    advance(200ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a1 start", "b1 start", "b1 end", "a1 end", "a2 start", "a2 end"}));
    // A failing tail drops its chain too.
    EXPECT_EQ(chains.size(), 0u);
    EXPECT_EQ(a1.value(), 1);
    EXPECT_TRUE(a2.isFailed());
    EXPECT_EQ(b1.value(), 3);
}

TEST_F(OperationChainTest, ClosedKeyedChainRefusesEveryKey) {
    KeyedOperationChain<int> chains;
    auto queued = chains.run(1, [this] { return step("one", 100ms, 1); });
    chains.close("Transport closed");
    // Key 1 still has a running operation and key 2 was never used, so the close has to cover
    // existing chains and new keys alike.
    auto sameKey = chains.run(1, [this] { return step("again", 100ms, 1); });
    auto newKey = chains.run(2, [this] { return step("two", 100ms, 2); });
    const auto closed = test::errorOutcome<StateError>("Transport closed");
    EXPECT_EQ(run(test::captureOutcome(sameKey)), closed);
    EXPECT_EQ(run(test::captureOutcome(newKey)), closed);
    advance(100ms);
    EXPECT_EQ(queued.value(), 1);
    // The refused calls leave no entry behind, for key 2 either; key 1 goes when its accepted
    // operation ends.
    EXPECT_EQ(chains.size(), 0u);
}

}  // namespace
}  // namespace ulvox

// Bounded and cancellable waits: a value within the limit, TimeoutError with
// the caller's message after it, errors passing through unchanged, and
// nothing left behind (no running timer) once the wait has ended.
#include "ulvox_async/timeouts.h"

#include <chrono>
#include <string>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Each test starts a wait on the fixture's virtual timers, moves the clock with advance(), and
// collects the outcome through run() or expectTaskError. The two helper coroutines supply the work
// being waited for: one yields a value after a virtual delay, the other fails after it. They run
// as soon as they are called, so their inner sleeps are already counting when withTimeout() or
// withCancellation() receives the task. Many tests end by counting active timers, which shows
// whether a wait stopped its own timer and whether the inner sleep has finished.
QCoro::Task<int> valueAfter(TimerFactory& timers, std::chrono::milliseconds delay, int value) {
    co_await sleep(timers, delay);
    co_return value;
}

QCoro::Task<int> failAfter(TimerFactory& timers, std::chrono::milliseconds delay) {
    co_await sleep(timers, delay);
    throw FormatError("Invalid frame");
}

class TimeoutTest : public test::AsyncTest {};

TEST_F(TimeoutTest, ValueWithinTheLimitStopsTheTimer) {
    auto task = withTimeout(timers, 5s, valueAfter(timers, 1s, 7), "Write timed out");
    // At 1 s only the inner sleep is due. Its value settles the wait, and that stops the limit
    // timer, which would otherwise run until 5 s and leave a count of 1.
    advance(1s);
    EXPECT_EQ(run(std::move(task)), 7);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(TimeoutTest, TimeOutThrowsTimeoutErrorWithTheGivenMessage) {
    auto task = withTimeout(timers, 2s, valueAfter(timers, 10s, 7), "Handshake timed out");
    advance(2s);
    test::expectTaskError<TimeoutError>(std::move(task), "Handshake timed out");
    // Only the abandoned inner sleep still runs; it ends on its own and its
    // late value is dropped.
    EXPECT_EQ(timers.activeTimerCount(), 1u);
    // 2 s + 8 s reaches the inner sleep's due time of 10 s.
    advance(8s);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(TimeoutTest, LateFailureOfTheAbandonedTaskIsDropped) {
    auto task = withTimeout(timers, 1s, failAfter(timers, 3s), "Write timed out");
    advance(1s);
    test::expectTaskError<TimeoutError>(std::move(task), "Write timed out");
    // The clock goes from 1 s to 6 s, past the failure at 3 s. By then the wait has settled with
    // the time-out, so the FormatError is refused by the rendezvous and only logged.
    advance(5s);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(TimeoutTest, ErrorOfTheTaskPassesThroughWithItsType) {
    auto task = withTimeout(timers, 5s, failAfter(timers, 1s), "Write timed out");
    // The failure at 1 s beats the 5 s limit and travels as an exception_ptr, so the caller
    // catches the original FormatError and not a wrapper.
    advance(1s);
    test::expectTaskError<FormatError>(std::move(task), "Invalid frame");
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(TimeoutTest, AlreadyFinishedTaskNeedsNoTime) {
    auto ready = []() -> QCoro::Task<int> { co_return 3; };
    // The task is finished before withTimeout() receives it, so forwarding settles the wait right
    // after the limit timer starts. The clock never has to move.
    EXPECT_EQ(run(withTimeout(timers, 1s, ready(), "unused")), 3);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(TimeoutTest, SharedResultWithinAndBeyondTheLimit) {
    SharedResult<int> result;
    auto first = withTimeout(timers, 1s, result, "Proof timed out");
    advance(1s);
    test::expectTaskError<TimeoutError>(std::move(first), "Proof timed out");
    // The result itself is untouched by the time-out.
    EXPECT_FALSE(result.isFinished());
    // The second wait has a limit of its own, counted from now: it is due at 2 s, while the result
    // completes at 1 s.
    auto second = withTimeout(timers, 1s, result, "Proof timed out");
    result.complete(4);
    // Runs the resumption that complete() left in the event loop; no virtual time passes.
    settle();
    EXPECT_EQ(run(std::move(second)), 4);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

class CancellationTest : public test::AsyncTest {
protected:
    // GoogleTest builds a new fixture for each test, so a cancel in one test does not reach the
    // next.
    CancellationSource source;
};

TEST_F(CancellationTest, CancelEndsASleepAtOnceAndStopsItsTimer) {
    auto task = sleep(timers, 10s, source.token());
    EXPECT_EQ(timers.activeTimerCount(), 1u);
    source.cancel();
    // No event loop turn needed: the wait ended inside cancel().
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(timers.activeTimerCount(), 0u);
    test::expectTaskError<OperationCancelled>(std::move(task), "Operation cancelled");
}

TEST_F(CancellationTest, CancelOverridesAnOutcomeStillQueuedForTheWaiter) {
    SharedResult<int> result;
    auto task = result.wait(source.token());
    result.complete(1);  // the waiter would resume on the next loop turn
    // The event loop must not turn between complete() and this call, or the waiter would already
    // have resumed with 1.
    source.cancel();
    EXPECT_TRUE(task.isReady());
    test::expectTaskError<OperationCancelled>(std::move(task), "Operation cancelled");
}

TEST_F(CancellationTest, WithTimeoutAndWithCancellationEndOnCancel) {
    auto bounded = withTimeout(timers, 5s, valueAfter(timers, 1s, 1), "unused", source.token());
    auto guarded = withCancellation(source.token(), valueAfter(timers, 1s, 2));
    // The token reaches only the two outer waits. Both inner one-second sleeps keep running, and
    // the advance below lets them end. The 5 s limit timer must have been stopped by the cancel,
    // or the final count would be 1.
    source.cancel();
    test::expectTaskError<OperationCancelled>(std::move(bounded), "Operation cancelled");
    test::expectTaskError<OperationCancelled>(std::move(guarded), "Operation cancelled");
    advance(1s);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(CancellationTest, WaitStartedAfterCancelEndsAtOnce) {
    source.cancel();
    test::expectTaskError<OperationCancelled>(sleep(timers, 1s, source.token()), "Operation cancelled");
    // Ending the coroutine destroys the timer it owns, which takes it off the active count.
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(CancellationTest, WithCancellationPassesTheValue) {
    auto task = withCancellation(source.token(), valueAfter(timers, 1s, 9));
    advance(1s);
    EXPECT_EQ(run(std::move(task)), 9);
}

TEST_F(CancellationTest, YieldResumesFromTheEventLoopInPostingOrder) {
    std::string log;
    // The pointer is a parameter because parameters are copied into the coroutine frame, whereas a
    // capture would stay in the lambda object.
    auto yielding = [](std::string* out) -> QCoro::Task<void> {
        co_await yieldToEventLoop();
        *out += "yielded;";
    };
    // The coroutine runs up to its first suspension here, so its wake-up is posted ahead of the
    // "queued;" call below.
    auto task = yielding(&log);
    detail::postToEventLoop([&log] { log += "queued;"; });
    EXPECT_EQ(log, "");
    run(std::move(task));
    // run() may return as soon as the task is done; this makes sure the second posted call has
    // been delivered too.
    settle();
    EXPECT_EQ(log, "yielded;queued;");
}

}  // namespace
}  // namespace ulvox

// Shared results and single-flight: every awaiter (coroutine or QFuture)
// sees the same value, or the same error with its type and message intact.
#include "ulvox_async/shared_result.h"

#include <functional>
#include <string>
#include <vector>

#include <QFuture>
#include <QCoroFuture>

#include "ulvox_async/timeouts.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

class SharedResultTest : public test::AsyncTest {};

// Takes the result by value, so the coroutine frame keeps its own handle on the shared state
// across the suspension and does not lean on the caller's variable.
QCoro::Task<int> awaitValue(SharedResult<int> result) { co_return co_await result; }

// Two coroutines wait before the outcome exists and one asks after it. The waiting pair needs a
// turn of the event loop to resume, which is what settle() gives them.
TEST_F(SharedResultTest, EveryAwaiterReceivesTheValueFromTheEventLoop) {
    SharedResult<int> result;
    auto first = awaitValue(result);
    auto second = awaitValue(result);
    result.complete(42);
    EXPECT_FALSE(first.isReady());  // waiters never resume inside complete()
    settle();
    EXPECT_EQ(run(std::move(first)), 42);
    EXPECT_EQ(run(std::move(second)), 42);
    // Late awaiters get it at once.
    EXPECT_EQ(run(awaitValue(result)), 42);
    EXPECT_EQ(result.value(), 42);
}

// One error to send through a result: make builds the exception, and expected is the type and
// message that each awaiter has to report.
struct ErrorCase {
    const char* name;
    std::function<std::exception_ptr()> make;
    Outcome expected;
};

// The last two types are built without a text, so their expected messages also pin the default
// wording of those classes.
std::vector<ErrorCase> errorCases() {
    return {
        {"FormatError", [] { return std::make_exception_ptr(FormatError("Invalid frame")); },
         test::errorOutcome<FormatError>("Invalid frame")},
        {"StateError", [] { return std::make_exception_ptr(StateError("Session closed")); },
         test::errorOutcome<StateError>("Session closed")},
        {"ArgumentError", [] { return std::make_exception_ptr(ArgumentError("Invalid transmission size")); },
         test::errorOutcome<ArgumentError>("Invalid transmission size")},
        {"TimeoutError", [] { return std::make_exception_ptr(TimeoutError("Handshake timed out")); },
         test::errorOutcome<TimeoutError>("Handshake timed out")},
        {"AuthenticationError", [] { return std::make_exception_ptr(AuthenticationError()); },
         test::errorOutcome<AuthenticationError>("Message authentication failed")},
        {"OperationCancelled", [] { return std::make_exception_ptr(OperationCancelled()); },
         test::errorOutcome<OperationCancelled>("Operation cancelled")},
    };
}

TEST_F(SharedResultTest, EveryAwaiterSeesTheSameErrorTypeAndMessage) {
    for (const auto& errorCase : errorCases()) {
        SCOPED_TRACE(errorCase.name);
        // A fresh result for each case, because a result keeps its first outcome and could not
        // take the next error.
        SharedResult<int> result;
        // These two and the future's awaiter below attach while the result is pending, so the
        // error has to be delivered to them. The capture after settle() attaches to a result that
        // has already failed and covers the late path.
        auto viaCoroutine = test::captureOutcome(result);
        auto viaSecondCoroutine = test::captureOutcome(result);
        // QCoro's own awaiter of the QFuture rethrows the stored exception_ptr.
        auto viaFuture = test::captureOutcome(result.future());
        result.fail(errorCase.make());
        settle();
        EXPECT_EQ(run(std::move(viaCoroutine)), errorCase.expected);
        EXPECT_EQ(run(std::move(viaSecondCoroutine)), errorCase.expected);
        EXPECT_EQ(run(std::move(viaFuture)), errorCase.expected);
        EXPECT_EQ(run(test::captureOutcome(result)), errorCase.expected);
        EXPECT_TRUE(result.isFailed());
    }
}

TEST_F(SharedResultTest, FutureCarriesTheValue) {
    SharedResult<std::string> result;
    auto future = result.future();
    // The future goes in as a parameter and not as a capture: parameters are copied into the
    // coroutine frame, while captures would live in the temporary lambda, which is gone at the end
    // of this statement.
    auto viaFuture = [](QFuture<std::string> f) -> QCoro::Task<std::string> { co_return co_await f; }(future);
    result.complete(std::string("done"));
    EXPECT_EQ(run(std::move(viaFuture)), "done");
    // Awaiting a copy of the future does not use up its value; the first handle can still read it.
    EXPECT_EQ(future.result(), "done");
}

// Qt keeps one continuation per future: callers that each attach then() to
// the result's future (a cancellation shared by several sends) must all be
// called, not only the last, whether they attach before or after it ends.
TEST_F(SharedResultTest, EveryThenOnItsFutureRuns) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failed" : "completed");
        SharedResult<void> result;
        int called = 0;
        // The callback takes the QFuture itself, so Qt also calls it for a failed future. One
        // without that parameter would be skipped on an error, and the failing pass would count
        // nothing.
        for (int caller = 0; caller < 3; ++caller) result.future().then([&called](QFuture<void>) { ++called; });
        if (failing) {
            result.fail(std::make_exception_ptr(StateError("Session closed")));
        } else {
            result.complete();
        }
        // The fourth caller attaches after the outcome is set. Three before and one after make the
        // 4 expected below, in both passes.
        result.future().then([&called](QFuture<void>) { ++called; });
        settle();
        EXPECT_EQ(called, 4);
    }
}

// complete() and fail() tell by their return value whether they set the outcome. After
// complete(1), both a second value and a late error are refused, and the result still reads 1 and
// not failed.
TEST_F(SharedResultTest, FirstOutcomeWins) {
    SharedResult<int> result;
    EXPECT_TRUE(result.complete(1));
    EXPECT_FALSE(result.complete(2));
    EXPECT_FALSE(result.fail(std::make_exception_ptr(StateError("late"))));
    EXPECT_EQ(result.value(), 1);
    EXPECT_FALSE(result.isFailed());
}

TEST_F(SharedResultTest, ValueOfAFailedResultRethrows) {
    const auto result = SharedResult<int>::failed(ArgumentError("Invalid transmission size"));
    test::expectError<ArgumentError>([&] { (void)result.value(); }, "Invalid transmission size");
    // Reading a pending result throws at once instead of waiting, so value() is for callers that
    // know the result has finished.
    test::expectError<StateError>([] { (void)SharedResult<int>().value(); }, "Shared result is still pending");
}

TEST_F(SharedResultTest, AbandonedResultFailsItsFuture) {
    // Declared outside the block so that it outlives the only SharedResult. An awaiter of this
    // future then gets an error, where it would otherwise wait for an outcome nobody can set any
    // more.
    QFuture<int> future;
    {
        SharedResult<int> result;
        future = result.future();
    }
    EXPECT_EQ(run(test::captureOutcome(future)), test::errorOutcome<StateError>("Shared result abandoned"));
}

TEST_F(SharedResultTest, FromTaskCarriesTheTaskOutcome) {
    // The timers are passed as an argument because the coroutine still needs them after it has
    // been suspended, and an argument is held in its frame.
    auto failing = [](TimerFactory& t) -> QCoro::Task<void> {
        co_await sleep(t, 1s);
        throw StateError("Transmission link closed");
    };
    auto result = SharedResult<void>::fromTask(failing(timers));
    // The task has only reached its sleep here. The throw after one second becomes the result's
    // outcome and does not surface in advance().
    EXPECT_FALSE(result.isFinished());
    advance(1s);
    EXPECT_EQ(run(test::captureOutcome(result)), test::errorOutcome<StateError>("Transmission link closed"));
}

// The operation counts its starts, which shows whether a caller began a new run or joined the one
// in progress.
class SingleFlightTest : public test::AsyncTest {
protected:
    QCoro::Task<int> operation(int value) {
        // Counted before the first wait, so a start is visible as soon as run() returns, with no
        // time advanced.
        ++starts;
        co_await sleep(timers, 1s);
        // A negative value picks the failing run. It fails only after the wait, which leaves a
        // second caller time to join.
        if (value < 0) throw StateError("Pairing capacity reached");
        co_return value;
    }

    int starts = 0;
    SingleFlight<int> flight;
};

TEST_F(SingleFlightTest, CallersWhileRunningShareOneResult) {
    auto first = flight.run([this] { return operation(1); });
    // This callable is never invoked: starts stays at 1, and the second caller receives 1, the
    // first operation's value, not 2.
    auto second = flight.run([this] { return operation(2); });
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_TRUE(flight.isRunning());
    EXPECT_EQ(starts, 1);
    advance(1s);
    EXPECT_EQ(run(awaitValue(first)), 1);
    EXPECT_EQ(run(awaitValue(second)), 1);
    EXPECT_FALSE(flight.isRunning());

    // Once the flight has ended its result is not reused: this call starts the second operation
    // and gets its own value, 3.
    auto third = flight.run([this] { return operation(3); });
    EXPECT_FALSE(third.sameAs(first));
    EXPECT_EQ(starts, 2);
    advance(1s);
    EXPECT_EQ(run(awaitValue(third)), 3);
}

TEST_F(SingleFlightTest, FailureReachesEveryCallerAndTheNextRunStartsAnew) {
    auto first = test::captureOutcome(flight.run([this] { return operation(-1); }));
    // Would succeed with 5 if it ran, but it joins the failing run and receives that run's error.
    auto second = test::captureOutcome(flight.run([this] { return operation(5); }));
    advance(1s);
    const auto expected = test::errorOutcome<StateError>("Pairing capacity reached");
    EXPECT_EQ(run(std::move(first)), expected);
    EXPECT_EQ(run(std::move(second)), expected);
    auto retry = flight.run([this] { return operation(5); });
    advance(1s);
    EXPECT_EQ(run(awaitValue(retry)), 5);
    // Two starts for three calls: the failed run that two callers shared, and the retry. A failure
    // is not kept for later callers.
    EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace ulvox

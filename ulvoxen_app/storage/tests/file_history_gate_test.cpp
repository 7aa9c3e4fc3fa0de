// The file history gate: an erasure stops every running file operation and
// erases only after all of them ended, so nothing they write survives it;
// operations started during an erasure are refused; stopping one peer's
// transfers; the cancellation of network waits; captures of the gate.
#include "ulvoxen_app/storage/files/file_history_gate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using test::expectTaskError;

// Texts expected from the two errors that end an operation: the first when an erasure stops it,
// the second when its peer is retired.
constexpr const char* kErased = "FileHistoryErasedException";
constexpr const char* kStopped = "FileTransferStoppedException";

using test::awaitResult;

// Records that the task completed; its error, if any, passes on to whoever
// runs the returned task, and `ended` stays false.
QCoro::Task<void> noteEnd(QCoro::Task<void> task, bool& ended) {
    co_await task;
    ended = true;
}

// Operations write into a map that stands for the file history, and every notable step is logged
// in order. Tests hold a step open with a SharedResult and complete it by hand, which fixes how
// operations and erasures interleave.
class FileHistoryGateTest : public test::AsyncTest {
protected:
    // An erasure whose preparation waits for `prepared` and whose erasure
    // empties the history.
    QCoro::Task<void> startErasure(SharedResult<void> prepared = SharedResult<void>::completed()) {
        // The lambda's copy of `prepared` shares its result with the test's, so completing it
        // there releases the preparation. The default argument is already completed and does not
        // wait.
        auto preparation = [this, prepared] {
            events.push_back("prepare");
            return awaitResult(prepared);
        };
        auto erasure = [this]() -> QCoro::Task<void> {
            events.push_back("erase");
            // Whatever an operation wrote before this point is gone; whatever it could write
            // afterwards would survive, which is what the tests look for.
            history.clear();
            co_return;
        };
        return gate.erase(preparation, erasure);
    }

    FileHistoryGate gate;
    // What the operations wrote, by record id.
    std::map<std::string, std::string> history;
    // The order of the entries is the real subject of the erasure tests.
    std::vector<std::string> events;
};

TEST_F(FileHistoryGateTest, OperationRunsWithItsPeerAndLeavesTheGate) {
    SharedResult<int> reply;
    auto task = gate.run("peer-a", [&](FileHistoryOperation& operation) -> QCoro::Task<int> {
        EXPECT_EQ(operation.peer(), "peer-a");
        const auto answer = [reply] { return awaitResult(reply); };
        // The step is handed over as a callable, so that the operation can decide whether to start
        // it at all.
        const int parts = co_await operation.network(answer);
        operation.check();
        co_return parts + 1;
    });
    // The operation counts as running from the call on, before anyone awaits its task.
    EXPECT_EQ(gate.runningCount(), 1u);
    // 41 comes back through the network step, and the operation adds one to return 42.
    reply.complete(41);
    EXPECT_EQ(run(std::move(task)), 42);
    EXPECT_EQ(gate.runningCount(), 0u);
}

TEST_F(FileHistoryGateTest, OperationErrorPassesThroughAndTheOperationStillEnds) {
    auto task = gate.run("peer-a", [](FileHistoryOperation&) -> QCoro::Task<void> {
        throw StateError("Disk full");
        // Not reached, but it makes the lambda a coroutine, so the exception is kept in the task
        // instead of leaving the call directly.
        co_return;
    });
    expectTaskError<StateError>(std::move(task), "Disk full");
    EXPECT_EQ(gate.runningCount(), 0u);
    // An erasure does not wait for an operation that already failed.
    run(startErasure());
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "erase"}));
}

TEST_F(FileHistoryGateTest, ErasureStopsRunningOperationsBeforeItErases) {
    // One operation waits on the network; the other is in the middle of a
    // local write that cannot be interrupted, after which it writes a record.
    SharedResult<Bytes> neverAnswered;
    SharedResult<void> diskWrite;
    auto waiting = gate.run("peer-a", [&](FileHistoryOperation& operation) -> QCoro::Task<void> {
        try {
            const auto answer = [neverAnswered] { return awaitResult(neverAnswered); };
            // The cancellation surfaces here as an exception, although the answer itself is still
            // outstanding.
            co_await operation.network(answer);
        } catch (const FileHistoryErasedException&) {
            events.push_back("network wait ended");
            // Passing the error on ends the operation before its write below.
            throw;
        }
        history["waiting"] = "chunk";
    });
    auto writing = gate.run("peer-b", [&](FileHistoryOperation& operation) -> QCoro::Task<void> {
        // Awaited directly, not through operation.network, so a cancellation cannot cut this wait
        // short.
        co_await awaitResult(diskWrite);
        // This write happens after the erasure has begun but before the operation checks for it.
        // It is lost because the gate erases only once this operation has ended.
        history["writing"] = "file record";
        events.push_back("record written");
        // Throws, since the erasure has cancelled the operation by now; the receipt below is not
        // written.
        operation.check();
        history["writing-after-check"] = "receipt";
    });
    ASSERT_EQ(gate.runningCount(), 2u);

    auto erasure = startErasure();
    EXPECT_TRUE(gate.erasing());
    settle();
    // The network wait ended at once; the local write holds the erasure back.
    EXPECT_EQ(events, (std::vector<std::string>{"network wait ended", "prepare"}));
    // The preparation is done already, so the unfinished local write is what holds this up.
    EXPECT_FALSE(erasure.isReady());

    diskWrite.complete();
    run(std::move(erasure));
    // "record written" comes before "erase"; the other way round the file record would outlive the
    // erasure.
    EXPECT_EQ(events, (std::vector<std::string>{"network wait ended", "prepare", "record written", "erase"}));
    EXPECT_TRUE(history.empty());
    EXPECT_FALSE(gate.erasing());
    EXPECT_EQ(gate.runningCount(), 0u);
    expectTaskError<FileHistoryErasedException>(std::move(waiting), kErased);
    expectTaskError<FileHistoryErasedException>(std::move(writing), kErased);
    // A late answer finds nothing to write to.
    neverAnswered.complete(Bytes{1});
    // Gives a continuation that is still waiting for the answer the chance to run and, wrongly,
    // write.
    settle();
    EXPECT_TRUE(history.empty());
}

TEST_F(FileHistoryGateTest, OperationStartedDuringAnErasureIsRefusedAtOnce) {
    SharedResult<void> prepared;
    // The preparation stays open, which keeps the erasure in progress while the next operation is
    // started.
    auto erasure = startErasure(prepared);
    bool started = false;
    auto refused = gate.run("peer-a", [&](FileHistoryOperation&) -> QCoro::Task<void> {
        started = true;
        history["late"] = "record";
        co_return;
    });
    // The refusal is there without the event loop having to run.
    ASSERT_TRUE(refused.isReady());
    expectTaskError<FileHistoryErasedException>(std::move(refused), kErased);
    // The operation's body was not even entered, so it had no chance to write.
    EXPECT_FALSE(started);
    EXPECT_EQ(gate.runningCount(), 0u);
    prepared.complete();
    run(std::move(erasure));
    EXPECT_TRUE(history.empty());
}

TEST_F(FileHistoryGateTest, ParsingDuringAnErasureRunsButCannotGoOn) {
    SharedResult<void> prepared;
    auto erasure = startErasure(prepared);
    int stepsStarted = 0;
    std::string decided;
    // Counts its starts, to tell a step that was refused from one that was started and then
    // abandoned.
    const auto step = [&stepsStarted]() -> QCoro::Task<void> {
        ++stepsStarted;
        co_return;
    };
    const auto parse = [&](FileHistoryOperation& operation) -> QCoro::Task<void> {
        // An operation let in during an erasure is cancelled from its very beginning.
        EXPECT_TRUE(operation.cancelled());
        decided = "offer is valid";
        try {
            // Throws without calling the step, which is why stepsStarted stays 0.
            co_await operation.network(step);
        } catch (const FileHistoryErasedException&) {
            events.push_back("network refused");
        }
        // Swallowing the network error above does not revive the operation; the check throws again
        // and the offer is not recorded.
        operation.check();
        history["offer"] = "accepted";
    };
    // The option lets the body run during an erasure so that it can reach a decision from what it
    // already has. Without it the gate refuses the operation before its first line.
    auto parsing = gate.run("peer-a", parse, {.allowParsingDuringErasure = true});
    expectTaskError<FileHistoryErasedException>(std::move(parsing), kErased);
    EXPECT_EQ(decided, "offer is valid");
    EXPECT_EQ(stepsStarted, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "network refused"}));
    prepared.complete();
    run(std::move(erasure));
    EXPECT_TRUE(history.empty());
}

TEST_F(FileHistoryGateTest, ErasureAlsoWaitsForParsingStartedWhileItWaits) {
    SharedResult<void> prepared;
    SharedResult<void> parsed;
    auto erasure = startErasure(prepared);
    const auto parse = [&](FileHistoryOperation&) -> QCoro::Task<void> {
        co_await awaitResult(parsed);
        events.push_back("parsed");
    };
    auto parsing = gate.run("peer-a", parse, {.allowParsingDuringErasure = true});
    // The preparation is over, but the parsing that began after the erasure did is still running,
    // so the erasure has to keep waiting.
    prepared.complete();
    settle();
    EXPECT_FALSE(erasure.isReady());
    parsed.complete();
    run(std::move(erasure));
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "parsed", "erase"}));
    // Ends without an error: being cancelled has no effect on a body that neither checks nor uses
    // the network.
    run(std::move(parsing));
}

TEST_F(FileHistoryGateTest, SecondErasureIsRefusedWhileOneRuns) {
    SharedResult<void> prepared;
    auto first = startErasure(prepared);
    // Refused before its preparation is called, as the single "prepare" in the log shows.
    expectTaskError<StateError>(startErasure(), "History erasure already in progress");
    // The refused attempt does not count as a new epoch.
    EXPECT_EQ(gate.epoch(), 1);
    EXPECT_TRUE(gate.erasing());
    prepared.complete();
    run(std::move(first));
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "erase"}));
}

TEST_F(FileHistoryGateTest, FailedErasureEndsTheErasureAndPassesItsError) {
    // Builds a stage that fails with its own name as the message, so each expectation below shows
    // which stage the error came from.
    const auto fails = [](const char* stage) {
        return [stage]() -> QCoro::Task<void> {
            throw StateError(stage);
            co_return;
        };
    };
    const auto nothing = []() -> QCoro::Task<void> { co_return; };
    expectTaskError<StateError>(gate.erase(fails("Preparation failed"), nothing), "Preparation failed");
    EXPECT_FALSE(gate.erasing());
    expectTaskError<StateError>(gate.erase(nothing, fails("Erasure failed")), "Erasure failed");
    EXPECT_FALSE(gate.erasing());
    // Failed erasures are counted as well, one for each of the two above.
    EXPECT_EQ(gate.epoch(), 2);
    // The gate still hands out the last erasure after it has failed, now marked as finished.
    ASSERT_TRUE(gate.erasure());
    EXPECT_TRUE(gate.erasure()->isFinished());
    // And the gate takes new operations again.
    EXPECT_EQ(run(gate.run("peer-a", [](FileHistoryOperation&) -> QCoro::Task<int> { co_return 7; })), 7);
}

TEST_F(FileHistoryGateTest, ErasureAnswersWhatItsErasureAnswers) {
    const auto nothing = []() -> QCoro::Task<void> { co_return; };
    const auto count = []() -> QCoro::Task<int> { co_return 3; };
    // The result type follows the erasure callable, here int.
    EXPECT_EQ(run(gate.erase(nothing, count)), 3);
}

TEST_F(FileHistoryGateTest, RetirePeerStopsOnlyThatPeersRunningOperations) {
    SharedResult<void> neverAnswered;
    SharedResult<void> localWrite;
    // Returns the network step's own task, so the operation ends as soon as that step does.
    const auto waitOnNetwork = [neverAnswered](FileHistoryOperation& operation) {
        return operation.network([neverAnswered] { return awaitResult(neverAnswered); });
    };
    auto networkWait = gate.run("peer-a", waitOnNetwork);
    // This one waits outside operation.network, so being stopped takes effect only at its check,
    // after the write has completed.
    auto writing = gate.run("peer-a", [&](FileHistoryOperation& operation) -> QCoro::Task<void> {
        co_await awaitResult(localWrite);
        operation.check();
    });
    auto otherPeer = gate.run("peer-b", waitOnNetwork);

    bool retired = false;
    auto retiring = noteEnd(gate.retirePeer("peer-a"), retired);
    // Started after the call: not retired.
    auto later = gate.run("peer-a", waitOnNetwork);
    settle();
    // Retiring waits for the operations it stopped, and the local write of one of them is still
    // open.
    EXPECT_FALSE(retired);
    expectTaskError<FileTransferStoppedException>(std::move(networkWait), kStopped);

    localWrite.complete();
    // The stopped operations end with errors, but these go to whoever holds their tasks; retiring
    // itself succeeds.
    EXPECT_NO_THROW(run(std::move(retiring)));
    EXPECT_TRUE(retired);
    expectTaskError<FileTransferStoppedException>(std::move(writing), kStopped);
    EXPECT_FALSE(otherPeer.isReady());
    EXPECT_FALSE(later.isReady());
    // Left are the other peer's operation and the one started for peer-a after the call.
    EXPECT_EQ(gate.runningCount(), 2u);
    // The rest end with the erasure.
    run(startErasure());
    expectTaskError<FileHistoryErasedException>(std::move(otherPeer), kErased);
    expectTaskError<FileHistoryErasedException>(std::move(later), kErased);
    // Lets the abandoned network steps end.
    neverAnswered.complete();
    settle();
}

TEST_F(FileHistoryGateTest, RetirePeerWithoutOperationsCompletesAtOnce) {
    bool retired = false;
    auto retiring = noteEnd(gate.retirePeer("nobody"), retired);
    // Already true before any loop has run, as there was no operation to wait for.
    EXPECT_TRUE(retired);
    EXPECT_TRUE(retiring.isReady());
    EXPECT_NO_THROW(run(std::move(retiring)));
}

TEST_F(FileHistoryGateTest, CancellingTwiceKeepsTheFirstError) {
    SharedResult<void> localWrite;
    auto stopped = gate.run("peer-a", [&](FileHistoryOperation& operation) -> QCoro::Task<void> {
        co_await awaitResult(localWrite);
        operation.check();
    });
    // Stops the operation first; the erasure right after it tries to cancel the same operation for
    // a second reason.
    auto retiring = gate.retirePeer("peer-a");
    auto erasure = startErasure();
    localWrite.complete();
    // Both the retiring and the erasure wait for this one operation to end.
    run(std::move(retiring));
    run(std::move(erasure));
    expectTaskError<FileTransferStoppedException>(std::move(stopped), kStopped);

    // The same rule in the opposite order on an operation without a gate: cancelling with no
    // argument stands for an erasure, and the later stop does not replace it.
    FileHistoryOperation operation("peer-a");
    operation.cancel();
    operation.cancel(std::make_exception_ptr(FileTransferStoppedException()));
    test::expectError<FileHistoryErasedException>([&] { operation.check(); }, kErased);
}

TEST_F(FileHistoryGateTest, NetworkStepThatNeverCompletesEndsWhenCancelled) {
    FileHistoryOperation operation("peer-a");
    SharedResult<Bytes> neverAnswered;
    auto waiting = operation.network([neverAnswered] { return awaitResult(neverAnswered); });
    // An hour passes with no answer and no error, so the operation sets no time limit of its own.
    advance(std::chrono::hours(1));
    EXPECT_FALSE(waiting.isReady());
    operation.cancel(std::make_exception_ptr(FileTransferStoppedException()));
    // The cancel call itself ends the wait; no settling is needed in between.
    EXPECT_TRUE(waiting.isReady());
    expectTaskError<FileTransferStoppedException>(std::move(waiting), kStopped);
    // The late answer is dropped.
    neverAnswered.complete(Bytes{1, 2, 3});
    // Lets the late answer arrive while the operation is already over; it must cause no error.
    settle();
}

TEST_F(FileHistoryGateTest, NetworkStepIsNotStartedOnceCancelled) {
    FileHistoryOperation operation("peer-a");
    operation.cancel();
    int started = 0;
    expectTaskError<FileHistoryErasedException>(operation.network([&started]() -> QCoro::Task<void> {
        ++started;
        co_return;
    }),
                                                kErased);
    // The check comes before the start, so a cancelled operation does not reach the network at
    // all.
    EXPECT_EQ(started, 0);
}

TEST_F(FileHistoryGateTest, NetworkStepErrorsPassThroughUnchanged) {
    FileHistoryOperation operation("peer-a");
    const auto timesOut = []() -> QCoro::Task<void> {
        throw TimeoutError("Inventory answer timed out");
        co_return;
    };
    expectTaskError<TimeoutError>(operation.network(timesOut), "Inventory answer timed out");
    const auto cancelledElsewhere = []() -> QCoro::Task<void> {
        throw OperationCancelled();
        co_return;
    };
    // A step may fail with a cancellation of its own. It comes through as that error and is not
    // turned into one of the gate's.
    expectTaskError<OperationCancelled>(operation.network(cancelledElsewhere), OperationCancelled::kMessage);
    // Failed steps leave the operation itself running, so further steps may follow.
    EXPECT_FALSE(operation.cancelled());
}

TEST_F(FileHistoryGateTest, CapturesTurnFalseForGoodOnceAnErasureBegins) {
    // A capture is a callable that tells whether the history is still the one it was taken from.
    const auto before = gate.capture();
    EXPECT_TRUE(before());
    SharedResult<void> prepared;
    auto erasure = startErasure(prepared);
    // Taken in the middle of the erasure, it is false from the start and stays so after the
    // erasure ends.
    const auto during = gate.capture();
    EXPECT_FALSE(before());
    EXPECT_FALSE(during());
    prepared.complete();
    run(std::move(erasure));
    EXPECT_FALSE(before());
    EXPECT_FALSE(during());
    const auto after = gate.capture();
    // Work that goes on after an erasure needs a fresh capture; the older two do not turn true
    // again.
    EXPECT_TRUE(after());
}

}  // namespace
}  // namespace ulvox

// Owned background work: close awaits pending coroutines, whose failures go
// to the uncaught-error handler and never to the closer, a closed owner
// refuses work, and destroying an owner whose
// coroutines still wait unwinds them at once, so none resumes into freed
// memory later (run under the asan preset to prove it).
#include "ulvox_async/task_owner.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QtGlobal>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/uncaught_errors.h"
#include "test_support/async_test.h"
#include "ulvox_async/tests/test_emitter.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class TaskOwnerTest : public test::AsyncTest {};

// Writes its entry before it may throw, so a failed run shows in the log as well. The delay is
// counted in milliseconds: 1s logs "ended after 1000". The log is held by pointer and must outlive
// the coroutine.
QCoro::Task<void> sleepThenMaybeFail(TimerFactory& timers, std::chrono::milliseconds delay, bool fail,
                                     std::vector<std::string>* log) {
    co_await sleep(timers, delay);
    log->push_back("ended after " + std::to_string(delay.count()));
    if (fail) throw StateError("Session closed");
}

TEST_F(TaskOwnerTest, CloseAwaitsEveryPendingCoroutineAndIgnoresFailures) {
    std::vector<std::string> log;
    TaskOwner owner;
    EXPECT_TRUE(owner.start([&] { return sleepThenMaybeFail(timers, 1s, true, &log); }, "failing"));
    EXPECT_TRUE(owner.start([&] { return sleepThenMaybeFail(timers, 2s, false, &log); }));
    EXPECT_EQ(owner.pendingCount(), 2u);
    // Called while both coroutines wait. After the first second only the failing one has ended, so
    // close() is still pending; the other ends at two seconds and lets it finish.
    auto closing = owner.close();
    advance(1s);
    EXPECT_FALSE(closing.isReady());
    advance(1s);
    run(std::move(closing));  // the failure was logged, not thrown
    EXPECT_EQ(log, (std::vector<std::string>{"ended after 1000", "ended after 2000"}));
    EXPECT_EQ(owner.pendingCount(), 0u);
}

TEST_F(TaskOwnerTest, FailuresOfStartedWorkGoToTheUncaughtErrorHandlerButCancellationsDoNot) {
    std::vector<std::string> reported;
    // Receives the handler that was installed before, which is put back at the end. The new
    // handler refers to this test's locals and must not stay installed after them.
    UncaughtErrors::Handler before;
    const auto installation = UncaughtErrors::install(
        [&](const std::exception_ptr& error, const std::string&) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& caught) {
                reported.push_back(caught.what());
            }
            return true;
        },
        &before);
    std::vector<std::string> log;
    TaskOwner owner;
    // The only failure the handler should see: it is thrown by started work and is not a
    // cancellation.
    owner.start([&] { return sleepThenMaybeFail(timers, 1s, true, &log); });
    // Sleeps for an hour, so only the cancel() below ends it in this test. It leaves with
    // OperationCancelled, which must not be reported.
    owner.start([&]() -> QCoro::Task<void> {
        const auto token = owner.token();
        co_await sleep(timers, 1h, token);
    });
    // Work begun with run() has a result to carry its error, so the error goes to whoever awaits
    // that result and not to the handler.
    auto awaited = owner.run([&]() -> QCoro::Task<void> {
        co_await sleep(timers, 1s);
        throw StateError("Awaited by its caller");
    });
    advance(1s);
    // Needed before close(), which waits for pending work and does not cut the one-hour sleep
    // short.
    owner.cancel();
    run(owner.close());
    EXPECT_EQ(reported, std::vector<std::string>{"Session closed"});
    EXPECT_EQ(run(test::captureOutcome(awaited)), test::errorOutcome<StateError>("Awaited by its caller"));
    // Checks that this test's handler is still the installed one before the earlier one is
    // restored.
    EXPECT_TRUE(UncaughtErrors::isCurrent(installation));
    UncaughtErrors::restore(std::move(before));
}

TEST_F(TaskOwnerTest, ClosedOwnerRefusesWork) {
    // The text given here becomes the message of the StateError that refused work reports.
    TaskOwner owner("Transport closed");
    run(owner.close());
    bool called = false;
    // A refusal shows as false from start() and as a failed result from run(). In neither case is
    // the callable invoked, so no part of the work happens.
    EXPECT_FALSE(owner.start([&called]() -> QCoro::Task<void> {
        called = true;
        co_return;
    }));
    auto refused = owner.run([&called]() -> QCoro::Task<int> {
        called = true;
        co_return 1;
    });
    EXPECT_FALSE(called);
    EXPECT_EQ(run(test::captureOutcome(refused)), test::errorOutcome<StateError>("Transport closed"));
}

TEST_F(TaskOwnerTest, RunHandsBackTheOperationsResult) {
    TaskOwner owner;
    std::vector<std::string> log;
    auto ok = owner.run([this]() -> QCoro::Task<int> {
        co_await sleep(timers, 1s);
        co_return 5;
    });
    auto failing = owner.run([&] { return sleepThenMaybeFail(timers, 1s, true, &log); });
    EXPECT_EQ(owner.pendingCount(), 2u);
    advance(1s);
    // Read directly, without awaiting: value() throws on a pending result, so this also shows that
    // the operation ended within advance().
    EXPECT_EQ(ok.value(), 5);
    EXPECT_EQ(run(test::captureOutcome(failing)), test::errorOutcome<StateError>("Session closed"));
    EXPECT_EQ(owner.pendingCount(), 0u);
}

TEST_F(TaskOwnerTest, CancelStopsAnEndlessLoopSoCloseCanFinish) {
    TaskOwner owner;
    int ticks = 0;
    // The token is a capture that is read again after every wait. A coroutine lambda's captures
    // live in the lambda and not in the frame, so this relies on the owner keeping the callable
    // until the coroutine ends.
    owner.start([this, &ticks, token = owner.token()]() -> QCoro::Task<void> {
        for (;;) {
            co_await sleep(timers, 1s, token);
            ++ticks;
        }
    });
    advance(3s);
    // Sleeps end at 1, 2 and 3 seconds; the fourth is pending when cancel() comes. The
    // cancellation is thrown out of that sleep and so leaves the endless loop, and its timer must
    // be gone too.
    EXPECT_EQ(ticks, 3);
    owner.cancel();
    run(owner.close());
    EXPECT_EQ(owner.pendingCount(), 0u);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

// An object that keeps background coroutines which touch its members after
// every wait; its TaskOwner is the last member, destroyed first.
class Worker {
public:
    Worker(TimerFactory& timers, test::Emitter& emitter, SharedResult<int> result, std::vector<std::string>* log)
        : m_timers(timers), m_log(log) {
        // Started in the constructor's body, when all members exist: a coroutine runs up to its
        // first wait at once and already uses the timers and the token by then.
        m_tasks.start([this] { return keepAlive(); }, "keep-alive");
        m_tasks.start([this, &emitter] { return awaitSignal(&emitter); }, "signal wait");
        m_tasks.start([this, result] { return awaitResult(result); }, "result wait");
    }

private:
    QCoro::Task<void> keepAlive() {
        for (;;) {
            try {
                co_await sleep(m_timers, 10s, m_tasks.token());
            } catch (const OperationCancelled&) {
                m_log->push_back("keep-alive cancelled");
                // Rethrown so that the coroutine ends. Swallowed here, the cancellation would only
                // add a tick and send the loop round again.
                throw;
            }
            m_history.push_back("tick");
        }
    }

    QCoro::Task<void> awaitSignal(test::Emitter* emitter) {
        // Has no handler of its own, so a cancellation ends it without a log entry. That is why
        // the tests below expect two entries from three coroutines.
        auto value = co_await nextEmission(emitter, &test::Emitter::valueChanged, m_timers, 60s, m_tasks.token());
        // Tests whether there was an emission, not the number: an emitted 0 would count as a
        // value, and only a time-out gives none.
        m_history.push_back(value ? "value" : "no value");
    }

    QCoro::Task<void> awaitResult(SharedResult<int> result) {
        try {
            // Waits through wait() with the owner's token; a plain co_await of the result would
            // not be reached by the owner's cancellation.
            m_history.push_back(std::to_string(co_await result.wait(m_tasks.token())));
        } catch (const OperationCancelled&) {
            // Not rethrown: nothing follows the handler, so the coroutine simply ends normally.
            m_log->push_back("result wait cancelled");
        }
    }

    TimerFactory& m_timers;
    std::vector<std::string>* m_log;
    std::vector<std::string> m_history;
    // Must stay last. Its destruction unwinds the coroutines, whose handlers still use m_log, so
    // the other members have to be alive at that moment.
    TaskOwner m_tasks;
};

TEST_F(TaskOwnerTest, DestroyingTheOwnerUnwindsWaitingCoroutinesAtOnce) {
    std::vector<std::string> log;
    test::Emitter emitter;
    SharedResult<int> result;
    auto worker = std::make_unique<Worker>(timers, emitter, result, &log);
    // The keep-alive has ticked at 10 and 20 seconds and is in its third sleep; the signal wait is
    // still short of its 60 s limit. All three coroutines are therefore suspended when the worker
    // goes.
    advance(25s);
    worker.reset();
    // Sorted because the order in which the coroutines unwind is not part of what is tested.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"keep-alive cancelled", "result wait cancelled"}));
    EXPECT_EQ(timers.activeTimerCount(), 0u);
    // Everything the coroutines waited on now happens; nothing may resume.
    result.complete(1);
    Q_EMIT emitter.valueChanged(3);
    // Goes past both the 10 s sleep and the 60 s limit, so a timer left behind would fire here,
    // after the worker's memory is freed.
    advance(120s);
    settle();
}

TEST_F(TaskOwnerTest, DestroyingTheOwnerWhileAnOutcomeIsQueuedStillCancels) {
    std::vector<std::string> log;
    test::Emitter emitter;
    SharedResult<int> result;
    auto worker = std::make_unique<Worker>(timers, emitter, result, &log);
    // Both outcomes are on their way through the event loop...
    result.complete(1);
    // No settle() follows, so neither outcome has been delivered yet. The result wait must then
    // log a cancellation although its result already has a value.
    Q_EMIT emitter.valueChanged(3);
    // ...when the worker goes.
    worker.reset();
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"keep-alive cancelled", "result wait cancelled"}));
    // Lets the event loop deliver what was queued, now that the coroutines are gone.
    settle();
}

// Every message of this process's log while it is in scope.
class WarningCapture {
public:
    WarningCapture() {
        // Set before the handler is installed, so that the first message already finds its list.
        // The destructor goes the other way round: it puts the old handler back, then clears the
        // pointer.
        s_lines = &m_lines;
        m_before = qInstallMessageHandler(&WarningCapture::collect);
    }
    ~WarningCapture() {
        qInstallMessageHandler(m_before);
        s_lines = nullptr;
    }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    // Static because Qt takes a plain function pointer, which cannot carry an object; the list is
    // reached through s_lines. Messages are collected here and not passed on to the earlier
    // handler.
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (s_lines != nullptr) s_lines->push_back(message.toStdString());
    }

    // One slot for the whole process, so captures must not overlap: an inner one would clear it
    // when it ends, and the outer one would collect nothing more.
    static inline std::vector<std::string>* s_lines = nullptr;
    std::vector<std::string> m_lines;
    QtMessageHandler m_before = nullptr;
};

// Waits without a token, so its owner cannot cancel it. Everything it uses after the wait comes
// from its own parameters, not from the owner or a lambda.
QCoro::Task<void> waitWithoutToken(SharedResult<void> release, int* resumed) {
    co_await release;
    ++*resumed;
}

// The log of an owner that goes while coroutines still wait on something
// its token does not reach names each label and how many of it there were,
// whether the label was a literal or built at run time.
TEST_F(TaskOwnerTest, AnOwnerGoneBeforeItsCoroutinesNamesTheLabelsThatOutliveIt) {
    SharedResult<void> release;
    int resumed = 0;
    std::vector<std::string> lines;
    // The counter belongs to the class and not to one owner, so the tests compare it before and
    // after.
    const auto outlivedBefore = TaskOwner::outlivedCoroutines();
    {
        // Encloses the owner's scope, because the message is written while the owner is being
        // destroyed.
        WarningCapture capture;
        {
            TaskOwner owner("Relay closed");
            // The same label twice, to show that labels are counted and not just listed.
            for (int i = 0; i < 2; ++i) owner.start([&] { return waitWithoutToken(release, &resumed); }, "relay packets");
            owner.start([&] { return waitWithoutToken(release, &resumed); }, std::string("relay ") + "answers");
            // Without a label, started work is listed as "owned task" and work begun with run() as
            // "owned operation".
            owner.start([&] { return waitWithoutToken(release, &resumed); });
            auto awaited = owner.run([&] { return waitWithoutToken(release, &resumed); });
            // Ends with the token: not pending when the owner goes.
            owner.start([&]() -> QCoro::Task<void> { co_await sleep(timers, 1h, owner.token()); }, "relay timer");
            EXPECT_EQ(owner.pendingLabels(),
                      (std::map<std::string, std::size_t>{{"owned operation", 1},
                                                          {"owned task", 1},
                                                          {"relay answers", 1},
                                                          {"relay packets", 2},
                                                          {"relay timer", 1}}));
        }
        // Copied out, since the capture owns the lines and ends with this block.
        lines = capture.lines();
    }
    // Six were pending. The timer's wait has the owner's token and ends with it, which leaves
    // five.
    EXPECT_EQ(TaskOwner::outlivedCoroutines() - outlivedBefore, 5u);
    const auto outlived = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("owned coroutines outlive their owner") != std::string::npos;
    });
    ASSERT_NE(outlived, lines.end());
    EXPECT_EQ(*outlived,
              "5 owned coroutines outlive their owner: a wait without the owner's token; owner \"Relay closed\"; "
              "pending: \"owned operation\" x1, \"owned task\" x1, \"relay answers\" x1, \"relay packets\" x2");
    // What they waited on ends after all: they resume into nothing of the
    // owner's (which is the fault the log tells of).
    release.complete();
    // All five resume, though their owner is gone. They count in resumed, which is declared
    // outside the owner's scope.
    settle();
    EXPECT_EQ(resumed, 5);
}

TEST_F(TaskOwnerTest, AnOwnerWhoseCoroutinesAllEndedLogsNothing) {
    WarningCapture capture;
    const auto outlivedBefore = TaskOwner::outlivedCoroutines();
    {
        TaskOwner owner;
        // Still waiting when the owner goes, but on the owner's token, so it is cancelled in time
        // and does not count as outliving it.
        owner.start([&]() -> QCoro::Task<void> { co_await sleep(timers, 1h, owner.token()); }, "timer");
    }
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlivedBefore);
    // Looks only for the outlive message; other lines in the log do not matter here.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("outlive"), std::string::npos) << line;
}

TEST_F(TaskOwnerTest, AFailureLogNamesTheTaskByItsLabel) {
    WarningCapture capture;
    UncaughtErrors::Handler before;
    const auto installation =
        UncaughtErrors::install([](const std::exception_ptr&, const std::string&) { return false; }, &before);
    std::vector<std::string> log;
    TaskOwner owner;
    owner.start([&] { return sleepThenMaybeFail(timers, 1s, true, &log); }, "relay packets");
    owner.start([&] { return sleepThenMaybeFail(timers, 1s, true, &log); }, std::string("relay answers"));
    owner.start([&] { return sleepThenMaybeFail(timers, 1s, true, &log); });
    advance(1s);
    run(owner.close());
    EXPECT_TRUE(UncaughtErrors::isCurrent(installation));
    UncaughtErrors::restore(std::move(before));
    std::vector<std::string> failures;
    for (const auto& line : capture.lines()) {
        // Keeps the text in front of " failed", which is the label: a line that begins "relay
        // packets failed" gives "relay packets".
        if (line.find("failed") != std::string::npos) failures.push_back(line.substr(0, line.find(" failed")));
    }
    // All three fail at the same second, so their order in the log is not relied on.
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (std::vector<std::string>{"owned task", "relay answers", "relay packets"}));
}

}  // namespace
}  // namespace ulvox

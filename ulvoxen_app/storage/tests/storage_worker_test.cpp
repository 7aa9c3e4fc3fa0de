// The storage worker: jobs run off the event loop (which keeps turning while
// one blocks), in submission order, with their exceptions carried back by
// type and message; a connection is never lent to the loop while a job holds
// it, and a quick read runs on the loop only while nothing is pending; a job
// asks the loop and waits for its answer, never the other way round;
// closing cancels what has not started, waits for what runs and keeps what
// was committed; destroying the worker with work in flight is safe.
#include "ulvoxen_app/storage/sql/storage_worker.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include <QCoreApplication>

#include <latch>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {
namespace {

// A job that tells the test it started, then waits until the test lets it go.
struct Gate {
    std::binary_semaphore started{0};
    std::latch release{1};

    auto job(int answer) {
        return [this, answer](SqlDatabase&) {
            started.release();
            release.wait();
            return answer;
        };
    }
};

class StorageWorkerTest : public ::testing::Test {
protected:
    std::shared_ptr<StorageConnection> openConnection(const std::string& file = "worker.db") {
        auto connection = m_worker->connect(file);
        const std::string path = (m_folder.path() / file).string();
        test::runTask(awaitResult(connection->openWith([path] { return SqlDatabase::open(path); })));
        return connection;
    }

    static QCoro::Task<void> awaitResult(SharedResult<void> result) { co_await result; }

    std::int64_t rowCount(const std::string& file) {
        auto database = SqlDatabase::open((m_folder.path() / file).string());
        auto count = database->prepare("SELECT count(*) FROM notes");
        count.step();
        return count.integer(0);
    }

    test::TemporaryFolder m_folder;
    std::unique_ptr<StorageWorker> m_worker = std::make_unique<StorageWorker>();
};

TEST_F(StorageWorkerTest, TheLoopKeepsTurningWhileAJobBlocks) {
    auto connection = openConnection();
    Gate gate;
    QThread* jobThread = nullptr;
    auto blocked = [&gate, &jobThread](SqlDatabase& database) {
        jobThread = QThread::currentThread();
        return gate.job(42)(database);
    };
    auto result = connection->submit(blocked);
    gate.started.acquire();

    // Only a turning loop fires the timer, and only the timer lets the job go.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 3) gate.release.count_down();
    });
    timer.start(0);
    EXPECT_EQ(test::runTask([](SharedResult<int> pending) -> QCoro::Task<int> { co_return co_await pending; }(result)),
              42);
    EXPECT_GE(ticks, 3);
    EXPECT_NE(jobThread, QThread::currentThread());
}

TEST_F(StorageWorkerTest, JobsOfAConnectionRunInSubmissionOrder) {
    auto first = openConnection("first.db");
    auto second = openConnection("second.db");
    auto order = std::make_shared<std::vector<int>>();
    std::vector<SharedResult<void>> results;
    for (int index = 0; index < 40; ++index) {
        auto& connection = index % 3 == 0 ? second : first;
        results.push_back(connection->submit([order, index](SqlDatabase&) { order->push_back(index); }));
    }
    for (const auto& result : results) test::runTask(awaitResult(result));
    std::vector<int> expected;
    for (int index = 0; index < 40; ++index) expected.push_back(index);
    EXPECT_EQ(*order, expected);
}

TEST_F(StorageWorkerTest, AJobsExceptionReachesTheAwaiterWithItsTypeAndMessage) {
    auto connection = openConnection();
    test::expectTaskError<StateError>(connection->run([](SqlDatabase&) -> int { throw StateError("state gone"); }),
                                      "state gone");
    test::expectTaskError<FormatError>(connection->run([](SqlDatabase&) { throw FormatError("bad bytes"); }),
                                       "bad bytes");
    // A failure of SQLite itself, raised on the worker.
    test::expectTaskError<DatabaseException>(
        connection->run([](SqlDatabase& database) { database.execute("SELECT * FROM missing_table"); }),
        "DatabaseException: Failed to prepare statement: no such table: missing_table");
    // The connection stays usable after a failed job.
    EXPECT_EQ(test::runTask(connection->run([](SqlDatabase& database) { return database.userVersion(); })), 0);
}

TEST_F(StorageWorkerTest, OpeningFailsWithTheOpenersErrorAndCanBeRetried) {
    auto connection = m_worker->connect("retry");
    test::expectError<StateError>([&] { connection->database(); }, kStorageConnectionNotOpen);
    test::expectTaskError<StateError>(connection->run([](SqlDatabase&) {}), kStorageConnectionNotOpen);
    test::expectTaskError<DatabaseException>(
        awaitResult(connection->openWith([]() -> std::unique_ptr<SqlDatabase> { return nullptr; })),
        "DatabaseException: Storage opener returned no database");
    EXPECT_FALSE(connection->isOpen());
    const std::string path = (m_folder.path() / "retry.db").string();
    test::runTask(awaitResult(connection->openWith([path] { return SqlDatabase::open(path); })));
    EXPECT_TRUE(connection->isOpen());
    EXPECT_EQ(connection->database().path(), path);
}

TEST_F(StorageWorkerTest, TheConnectionIsLentToTheLoopOnlyWhileNoJobHoldsIt) {
    auto connection = openConnection();
    connection->database().execute("CREATE TABLE notes (text TEXT)");
    Gate gate;
    auto running = connection->submit(gate.job(1));
    auto queued = connection->submit([](SqlDatabase& database) { database.execute("INSERT INTO notes VALUES ('x')"); });
    test::expectError<StateError>([&] { connection->database(); }, kStorageConnectionBusy);
    gate.started.acquire();
    test::expectError<StateError>([&] { connection->database(); }, kStorageConnectionBusy);
    gate.release.count_down();
    test::runTask(awaitResult(queued));
    EXPECT_TRUE(running.isFinished());
    auto count = connection->database().prepare("SELECT count(*) FROM notes");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer(0), 1);
}

TEST_F(StorageWorkerTest, CloseWaitsForTheRunningJobCancelsQueuedOnesAndKeepsCommits) {
    auto connection = openConnection();
    test::runTask(connection->run([](SqlDatabase& database) {
        database.execute("CREATE TABLE notes (text TEXT)");
        database.execute("INSERT INTO notes VALUES ('acknowledged')");
    }));
    Gate gate;
    auto running = connection->submit([&gate](SqlDatabase& database) {
        gate.job(0)(database);
        database.execute("INSERT INTO notes VALUES ('finished while closing')");
    });
    std::vector<SharedResult<void>> queued;
    for (int index = 0; index < 3; ++index) {
        queued.push_back(connection->submit([](SqlDatabase& database) { database.execute("DELETE FROM notes"); }));
    }
    gate.started.acquire();

    auto closing = connection->close();
    EXPECT_TRUE(connection->isClosed());
    EXPECT_FALSE(running.isFinished());
    for (const auto& result : queued) test::expectTaskError<StateError>(awaitResult(result), kStorageJobCancelled);
    test::expectTaskError<StateError>(connection->run([](SqlDatabase&) {}), kStorageConnectionClosed);
    test::expectError<StateError>([&] { connection->database(); }, kStorageConnectionClosed);

    gate.release.count_down();
    test::runTask(std::move(closing));
    EXPECT_TRUE(running.isFinished());
    EXPECT_FALSE(running.isFailed());
    test::runTask(connection->close());
    EXPECT_EQ(rowCount("worker.db"), 2);
}

TEST_F(StorageWorkerTest, DestroyingTheWorkerWithWorkInFlightSettlesEveryAwaiter) {
    auto connection = openConnection();
    test::runTask(connection->run([](SqlDatabase& database) { database.execute("CREATE TABLE notes (text TEXT)"); }));
    Gate gate;
    auto running = connection->submit([&gate](SqlDatabase& database) {
        gate.job(0)(database);
        database.execute("INSERT INTO notes VALUES ('kept')");
        return 5;
    });
    auto queued = connection->submit([](SqlDatabase&) { return 6; });
    gate.started.acquire();
    // The release may come before or during the destruction: either way the
    // destructor waits for the running job.
    std::thread releaser([&gate] { gate.release.count_down(); });
    m_worker.reset();
    releaser.join();

    EXPECT_TRUE(connection->isClosed());
    auto outcome = [](SharedResult<int> result) -> QCoro::Task<int> { co_return co_await result; };
    EXPECT_EQ(test::runTask(outcome(running)), 5);
    test::expectTaskError<StateError>(outcome(queued), kStorageJobCancelled);
    test::expectTaskError<StateError>(connection->run([](SqlDatabase&) {}), kStorageConnectionClosed);
    test::runTask(connection->close());
    connection.reset();
    EXPECT_EQ(rowCount("worker.db"), 1);
}

TEST_F(StorageWorkerTest, DestroyingAConnectionWithAJobRunningFailsItsAwaiter) {
    auto connection = openConnection();
    Gate gate;
    auto running = connection->submit(gate.job(3));
    gate.started.acquire();
    connection.reset();
    gate.release.count_down();
    auto outcome = [](SharedResult<int> result) -> QCoro::Task<int> { co_return co_await result; };
    test::expectTaskError<StateError>(outcome(running), kStorageConnectionClosed);
    // The worker still serves other connections after the job ends.
    auto other = openConnection("other.db");
    EXPECT_EQ(test::runTask(other->run([](SqlDatabase&) { return 9; })), 9);
}

TEST_F(StorageWorkerTest, AQuickReadRunsOnTheLoopOnlyWhileNothingIsPending) {
    auto connection = openConnection();
    test::runTask(connection->run([](SqlDatabase& database) { database.execute("CREATE TABLE notes (text TEXT)"); }));
    QThread* readThread = nullptr;
    const auto count = [&readThread](SqlDatabase& database) {
        readThread = QThread::currentThread();
        auto statement = database.prepare("SELECT count(*) FROM notes");
        statement.step();
        return statement.integer(0);
    };
    // Idle: answered before the call returns, on the loop thread.
    auto idle = connection->runHere(count);
    EXPECT_EQ(readThread, QThread::currentThread());
    EXPECT_EQ(test::runTask(std::move(idle)), 0);

    // Behind a pending write: queued after it, so it reads what it wrote.
    Gate gate;
    auto writing = connection->submit([&gate](SqlDatabase& database) {
        gate.job(0)(database);
        database.execute("INSERT INTO notes VALUES ('written first')");
    });
    auto queued = connection->runHere(count);
    gate.started.acquire();
    gate.release.count_down();
    EXPECT_EQ(test::runTask(std::move(queued)), 1);
    EXPECT_NE(readThread, QThread::currentThread());
    EXPECT_TRUE(writing.isFinished());
}

TEST_F(StorageWorkerTest, AJobAsksTheLoopAndGetsItsAnswerOrItsError) {
    auto connection = openConnection();
    const auto caller = m_worker->loopCaller();
    QThread* questionThread = nullptr;
    const auto answer = test::runTask(connection->run([&caller, &questionThread](SqlDatabase&) {
        return caller.ask([&questionThread] {
            questionThread = QThread::currentThread();
            return true;
        });
    }));
    EXPECT_TRUE(answer);
    EXPECT_EQ(questionThread, QThread::currentThread());
    test::expectTaskError<FormatError>(connection->run([&caller](SqlDatabase&) {
        return caller.ask([]() -> bool { throw FormatError("no answer"); });
    }),
                                       "no answer");
    // On the loop thread itself the question is just called.
    EXPECT_FALSE(caller.ask([] { return false; }));
}

TEST_F(StorageWorkerTest, AJobWaitingForTheLoopIsToldWhenTheWorkerStops) {
    auto connection = openConnection();
    const auto caller = m_worker->loopCaller();
    std::binary_semaphore asking{0};
    auto failure = std::make_shared<std::string>();
    auto job = connection->submit([&caller, &asking, failure](SqlDatabase&) {
        asking.release();
        try {
            caller.ask([] { return true; });
        } catch (const StateError& error) {
            *failure = error.what();
        }
    });
    asking.acquire();
    // The loop never answers: it is busy destroying the worker, which must
    // not wait for ever on a job that waits for the loop.
    m_worker.reset();
    EXPECT_EQ(*failure, kStorageWorkerStopped);
    EXPECT_TRUE(connection->isClosed());
}

}  // namespace
}  // namespace ulvox

// StorageWorker: the one thread that runs the storage work, and
// StorageConnection: one SQLCipher connection with its own FIFO queue of jobs
// on that thread.
//
// Callers on the event loop submit a job (a callable taking SqlDatabase&)
// and await its result with QCoro; the job runs on the worker thread, and its
// value, or its exception with its exact type, comes back to the awaiter on
// the event loop through a queued call. Jobs of one connection run one at a
// time in submission order (every job goes through the worker thread's single
// event queue, so jobs of different connections keep their order too).
//
// What runs here: opening and keying (openWith), the key proof and schema
// creation or upgrade inside the opening job, every durable write (a commit
// waits for the disk's syncs, far longer than a frame), the reads that scan
// more than a row, and the whole-history work that screens start later:
//   - export, verification (PRAGMA integrity_check, cipher_integrity_check)
//     and retention: open a connection of their own on this worker
//     (worker.connect(name), openWith a keyed opener) and run(...) jobs on
//     it;
//   - saving a copy outside the application (the scratch file's writes,
//     its sync and its rename): a connection of its own that is never
//     opened, and runFileWork(...) jobs on it;
//   - whole-history erasure: run(...) on the history connection itself,
//     which holds it exclusively until the erasure ends (nothing may read a
//     history that is vanishing).
// A read of a single row by key takes a small fraction of a millisecond:
// runHere() runs it at once on the loop thread when the connection is idle,
// and queues it behind the pending jobs otherwise, so it never reads past a
// write submitted before it.
//
// A job that must ask the loop thread something while it holds its
// transaction (whether the caller still admits the write) asks through a
// LoopCaller: the worker thread waits for the answer, the loop never waits
// for the worker.
//
// Sharing a connection with the event loop: SqlDatabase and its statement
// cache are not thread-safe, so a connection is lent to the loop thread
// (database(), runHere()) only while no job of it is queued or running.
// While one is, database() fails with StateError kStorageConnectionBusy
// instead of waiting. The busy window is known to the loop thread alone
// (jobs are counted when submitted and uncounted when their result is
// delivered there), so no lock guards it. A caller must not keep a statement
// or transaction of the lent connection across a co_await that lets a job of
// that connection start.
//
// Closing: close() refuses new jobs, cancels the jobs not yet started (their
// awaiters get StateError kStorageJobCancelled), lets the running job finish
// and closes the connection on the worker after it; what a job committed
// before its result was delivered stays committed, and its awaiter still
// receives its result. Destroying the worker closes every connection the
// same way and waits for the running job; a job waiting for the loop's
// answer then fails with kStorageWorkerStopped and rolls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"

class QObject;
class QThread;

namespace ulvox {

class SqlDatabase;
class StorageWorker;

inline constexpr const char* kStorageConnectionClosed = "Storage connection is closed";
inline constexpr const char* kStorageConnectionNotOpen = "Storage connection is not open";
inline constexpr const char* kStorageConnectionBusy = "Storage connection is busy with a storage job";
inline constexpr const char* kStorageJobCancelled = "Storage job cancelled: the connection was closed";
inline constexpr const char* kStorageWorkerStopped = "Storage worker stopped";

namespace detail {

struct LoopCallChannel;

// One submitted job, shared by the loop thread and the worker thread. The
// phase decides the race between the worker starting it and close()
// cancelling it; everything else is written by one side before the hand-off.
struct StorageJob {
    enum Phase : int { queued, running, finished, cancelled };

    std::uint64_t id = 0;
    std::atomic<int> phase{queued};
    std::function<void(std::unique_ptr<SqlDatabase>&)> work;
    std::exception_ptr error;
};

// The connection itself: touched by the worker thread while jobs run, by the
// loop thread only while none is queued or running.
struct StorageSlot {
    std::unique_ptr<SqlDatabase> database;
};

}  // namespace detail

// A job's way to ask the loop thread a question while it runs. The worker
// thread waits for the answer; the loop thread answers when it turns.
class LoopCaller {
public:
    // Runs `question` on the loop thread and answers what it answered (its
    // exception is rethrown here); on the loop thread itself it just runs
    // it. The question is copied, and its copies may be released on either
    // thread, so it must hold only what either may release (values, weak
    // pointers). StateError kStorageWorkerStopped when the worker stops
    // before the loop answered.
    bool ask(const std::function<bool()>& question) const;

private:
    friend class StorageWorker;
    explicit LoopCaller(std::shared_ptr<detail::LoopCallChannel> channel) : m_channel(std::move(channel)) {}

    std::shared_ptr<detail::LoopCallChannel> m_channel;
};

class StorageConnection : public std::enable_shared_from_this<StorageConnection> {
public:
    StorageConnection(const StorageConnection&) = delete;
    StorageConnection& operator=(const StorageConnection&) = delete;
    // Begins closing (see close()); the running job still ends on the worker.
    ~StorageConnection();

    const std::string& name() const { return m_name; }
    // Opened and not closed.
    bool isOpen() const { return m_open && !m_closed; }
    bool isClosed() const { return m_closed; }
    // A job of this connection is queued or running.
    bool isBusy() const { return !m_pending.empty(); }
    // Open, idle, and called on the loop thread: a job may run here at once.
    bool canRunHere() const;
    // Counts every job submitted so far: a caller that placed a job can tell
    // whether any other came after it.
    std::uint64_t submittedJobs() const { return m_nextId - 1; }

    // Runs `opener` () -> std::unique_ptr<SqlDatabase> on the worker and keeps
    // the connection it answers (null: DatabaseException "Storage opener
    // returned no database"). Nothing is kept when it throws, so a later
    // openWith tries again; an open connection is kept and opener not called.
    SharedResult<void> openWith(std::function<std::unique_ptr<SqlDatabase>()> opener);

    // Runs `job` (SqlDatabase&) -> R on the worker after every job submitted
    // before it. StateError kStorageConnectionClosed once closed;
    // kStorageConnectionNotOpen when it runs on a connection not opened.
    template <typename Job>
    auto submit(Job job) -> SharedResult<std::invoke_result_t<Job&, SqlDatabase&>> {
        return submitWork([job = std::move(job)](std::unique_ptr<SqlDatabase>& database) mutable {
            if (!database) throw StateError(kStorageConnectionNotOpen);
            return job(*database);
        });
    }

    // Runs `job` () -> R on the worker after every job submitted before it,
    // opened or not: file work that belongs with the storage work (an
    // export's writes, syncs and renames), so the event loop never waits on
    // the disk for it. StateError kStorageConnectionClosed once closed.
    template <typename Job>
    auto submitFileWork(Job job) -> SharedResult<std::invoke_result_t<Job&>> {
        return submitWork([job = std::move(job)](std::unique_ptr<SqlDatabase>&) mutable { return job(); });
    }

    // co_await connection.runFileWork(job): submitFileWork() awaited.
    template <typename Job>
    auto runFileWork(Job job) -> QCoro::Task<std::invoke_result_t<Job&>> {
        auto result = submitFileWork(std::move(job));
        co_return co_await result;
    }

private:
    template <typename Work>
    auto submitWork(Work call) -> SharedResult<std::invoke_result_t<Work&, std::unique_ptr<SqlDatabase>&>> {
        using R = std::invoke_result_t<Work&, std::unique_ptr<SqlDatabase>&>;
        using Stored = typename SharedResult<R>::Stored;
        SharedResult<R> result;
        auto output = std::make_shared<std::optional<Stored>>();
        auto work = [call = std::move(call), output](std::unique_ptr<SqlDatabase>& database) mutable {
            if constexpr (std::is_void_v<R>) {
                call(database);
                output->emplace();
            } else {
                output->emplace(call(database));
            }
        };
        auto settle = [result, output] {
            if constexpr (std::is_void_v<R>) {
                result.complete();
            } else {
                result.complete(std::move(**output));
            }
        };
        enqueue(std::move(work), std::move(settle), failWith(result));
        return result;
    }

public:
    // co_await connection.run(job): submit() awaited.
    template <typename Job>
    auto run(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> {
        auto result = submit(std::move(job));
        co_return co_await result;
    }

    // For a read of a row or two: runs `job` at once on the calling loop
    // thread while the connection is open and idle (no thread hop, no
    // wait), else exactly as run(job), behind the jobs submitted before it.
    template <typename Job>
    auto runHere(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> {
        if (canRunHere()) {
            if constexpr (std::is_void_v<std::invoke_result_t<Job&, SqlDatabase&>>) {
                job(*m_slot->database);
                co_return;
            } else {
                co_return job(*m_slot->database);
            }
        }
        auto result = submit(std::move(job));
        co_return co_await result;
    }

    // The connection lent to the loop thread for a synchronous call.
    // StateError kStorageConnectionClosed, kStorageConnectionNotOpen, or
    // kStorageConnectionBusy while a job is queued or running.
    SqlDatabase& database();

    // Refuses new jobs and cancels the queued ones at once; the connection
    // closes now when idle, else on the worker after the running job.
    void beginClose();
    // beginClose(), then completes when the running job has ended and the
    // connection is closed. Calling it again awaits the same closing.
    QCoro::Task<void> close();

private:
    friend class StorageWorker;
    struct Pending {
        std::shared_ptr<detail::StorageJob> job;
        std::function<void()> settle;
        std::function<void(std::exception_ptr)> fail;
    };

    StorageConnection(StorageWorker& worker, std::string name);

    template <typename R>
    static std::function<void(std::exception_ptr)> failWith(SharedResult<R> result) {
        return [result](std::exception_ptr error) { result.fail(std::move(error)); };
    }

    void enqueue(std::function<void(std::unique_ptr<SqlDatabase>&)> work, std::function<void()> settle,
                 std::function<void(std::exception_ptr)> fail);
    // On the loop thread: the job has ended on the worker.
    void deliver(std::uint64_t id);
    // Fails every job not delivered yet (the worker has stopped).
    void abandonAll(const std::exception_ptr& error);

    // Null once the worker has stopped.
    StorageWorker* m_worker;
    std::string m_name;
    std::shared_ptr<detail::StorageSlot> m_slot;
    std::map<std::uint64_t, Pending> m_pending;
    std::uint64_t m_nextId = 1;
    bool m_open = false;
    bool m_closed = false;
    SharedResult<void> m_closing;
};

class StorageWorker {
public:
    explicit StorageWorker(std::string threadName = "ulvoxen-storage");
    StorageWorker(const StorageWorker&) = delete;
    StorageWorker& operator=(const StorageWorker&) = delete;
    // Closes every connection (queued jobs cancelled), waits for the running
    // job on the worker thread and stops it. Results not delivered by then
    // fail with StateError kStorageWorkerStopped.
    ~StorageWorker();

    // A new connection with its own queue; it has no database until openWith.
    std::shared_ptr<StorageConnection> connect(std::string name);

    // The way back to the loop thread for the jobs of this worker.
    LoopCaller loopCaller() const { return LoopCaller(m_loopCalls); }

    // How many posted steps of every worker in the process have neither run
    // nor been dropped. Once it is zero, what they hand back to the loop
    // thread is already queued there: a test that drives time by hand waits
    // for it before it moves the clock on.
    static int stepsInFlight();

private:
    friend class StorageConnection;

    // Runs `function` on the worker thread after everything posted before.
    void post(std::function<void()> function);
    // Runs `function` on the loop thread; dropped once the worker is gone.
    void deliver(std::function<void()> function);

    std::unique_ptr<QThread> m_thread;
    QObject* m_workerContext = nullptr;
    std::unique_ptr<QObject> m_loopContext;
    std::shared_ptr<detail::LoopCallChannel> m_loopCalls;
    std::vector<std::weak_ptr<StorageConnection>> m_connections;
};

}  // namespace ulvox

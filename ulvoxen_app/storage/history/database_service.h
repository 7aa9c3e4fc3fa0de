// DatabaseService: the one encrypted history database of the application.
// It owns the connection, which open() opens on the storage worker,
// creating or upgrading the schema inside the opening transaction, and keeps
// the bookkeeping around every change of message history (the mutation
// counters, the arrival wake-up, the retired Bitchat and public histories)
// and the clocks the rows are stamped with. The tables' operations are
// classes over it: MessageRows, MessageHistory, MessageErasure,
// PrivateReactions, ConversationPartners, FeatureStore.
//
// Every operation is a job of the history connection on the storage worker
// (storage_worker.h), awaited: opening, keying and migrations, every write
// (a durable commit waits 15-20 ms for the journal syncs on a 100,000-message
// history, bench/history_bench.cpp) and every read that scans. Jobs run in
// the order they were submitted, so a read never misses a write submitted
// before it. A read of one row by unique id takes about 0.05 ms there and
// runs at once on the loop thread when no job is pending (runQuick()).
//
// A job captures the values it needs and never the service: what it reads
// of the loop's state (the clocks, the callers' admission checks) is read on
// the loop, before it is submitted or through a LoopCaller question. The
// service must outlive the operations awaited on it; destroying it resumes
// every awaiter with OperationCancelled at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"

namespace ulvox {

class DatabaseService;
class MessageRecordEraser;
class SqlTransaction;

// How the platform prepared the history database: the callback that keys and
// sets up every new connection (may be empty), the factory that opens a
// connection, the file, and the storage worker. The factory and the
// callback run on the storage worker's thread: they must not touch objects
// of the event loop.
struct HistoryDatabaseOptions {
    using Configure = std::function<void(SqlDatabase&)>;
    using Factory = std::function<std::unique_ptr<SqlDatabase>(const std::string& path)>;

    Configure configure;
    Factory factory = &SqlDatabase::open;
    std::string path;
    // The worker that owns the history connection; one of the service's own
    // when empty.
    std::shared_ptr<StorageWorker> worker{};
    // When set, asked on the event loop before each opening for that
    // opening's configure step (in place of `configure`): a prepared history
    // reads and unwraps its key anew for every connection, and holds it no
    // longer than that connection's keying.
    using Unlock = std::function<QCoro::Task<Configure>()>;
    Unlock unlock{};
};

class DatabaseService {
public:
    static constexpr std::int64_t kSchemaVersion = 34;
    static constexpr const char* kDatabaseNotOpen = "Database is not open";
    static constexpr const char* kServiceClosed = "Database service is closed";

    // incomingFileClock is the protocol clock's now, read by incomingFileNow();
    // when empty, a protocol clock started with the service.
    explicit DatabaseService(HistoryDatabaseOptions options,
                             ProtocolClockFunction wallClock = &ProtocolClock::systemWallClock,
                             ProtocolClockFunction incomingFileClock = {});
    DatabaseService(const DatabaseService&) = delete;
    DatabaseService& operator=(const DatabaseService&) = delete;
    ~DatabaseService();

    // --- Opening and closing ---------------------------------------------
    // Opens the database on the storage worker: the factory, the configure
    // step (keying and the key proof) and the creation or upgrade of the
    // schema in one transaction, counted as one message mutation. Completes
    // at once when open; callers that come while it runs share the opening.
    // StateError "Database service is closed" after close(); DatabaseException
    // "Failed to initialize database: ..." when opening fails (the next open()
    // tries again).
    QCoro::Task<void> open();
    // The open database, lent to the loop thread while no job of it is
    // pending: for tools and tests that inspect it between operations.
    // StateError "Database service is closed" after close(), kDatabaseNotOpen
    // until open() has completed, and kStorageConnectionBusy while a job of the
    // history connection is queued or runs on the worker.
    SqlDatabase& database();
    bool isOpen() const;
    bool isClosed() const { return m_closed; }
    // The file the factory opens (":memory:" for a history kept in memory).
    const std::string& path() const { return m_options.path; }
    // Closes the service for good, counted as one message mutation; later
    // calls do nothing. It retires the Bitchat history, then the connection
    // closes: at once when no Bitchat erasure runs, else once they have all
    // settled (new database work is refused from now on either way). Jobs of
    // the history connection not started by then are cancelled; a running
    // one ends first on the worker, and the connection closes after it.
    void close();
    // close(), then completes once the connection has closed; every call
    // waits for the same closing.
    QCoro::Task<void> closeAndWait();
    // The worker and the history connection, for the whole-history jobs
    // (export, verification, erasure, retention; see storage_worker.h).
    StorageWorker& worker() { return *m_worker; }
    StorageConnection& connection() { return *m_connection; }

    // --- Running operations ------------------------------------------------
    // Runs `job` (SqlDatabase&) -> R on the storage worker after every job
    // submitted before it, and answers its result. StateError "Database
    // service is closed" after close(), kDatabaseNotOpen before open()
    // completed, kStorageJobCancelled for a job that closing cancelled before
    // it started (nothing of it ran), OperationCancelled when the service is
    // destroyed while it runs.
    template <typename Job>
    auto run(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> {
        using R = std::invoke_result_t<Job&, SqlDatabase&>;
        requireOpen();
        if constexpr (std::is_void_v<R>) {
            const auto done = m_connection->submit(std::move(job));
            auto waiting = done.wait(m_tasks.token());
            co_await waiting;
        } else {
            // The value goes to its one awaiter by move: a page of messages
            // is not copied on its way.
            auto output = std::make_shared<std::optional<R>>();
            const auto done = m_connection->submit(
                [job = std::move(job), output](SqlDatabase& database) mutable { output->emplace(job(database)); });
            auto waiting = done.wait(m_tasks.token());
            co_await waiting;
            R value = std::move(**output);
            co_return value;
        }
    }
    // Runs `write` on the storage worker after every job submitted before it,
    // together with the writes that come while the worker is still busy
    // with earlier work (the texts of a queue, the receipts of a window): one
    // transaction in call order, each write in a savepoint of its own, so
    // many cost one commit and one sync. A write joins only a batch whose
    // job is the last one submitted, so no job called between two writes is
    // passed; a row read that runQuick() queued meanwhile does not count: it
    // runs after the batch and may see writes that joined it after the read
    // was called (an answer as a moment later, never a missed write). It completes once its batch committed: a write's own failure
    // undoes that write alone and reaches its caller; a failed commit fails
    // every write of the batch. With `synced` false the write may commit
    // without a sync of its own (UnsyncedCommitScope), unless it shares its
    // batch with a synced one. Errors as run().
    QCoro::Task<void> runTogether(std::function<void(SqlDatabase&)> write, bool synced = true);
    struct WriteBatch;

    // As run(), for a read of a row or two: at once on the loop thread when
    // no job is pending, else queued behind the pending ones.
    template <typename Job>
    auto runQuick(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> {
        requireOpen();
        if (m_connection->canRunHere()) {
            if constexpr (std::is_void_v<std::invoke_result_t<Job&, SqlDatabase&>>) {
                job(m_connection->database());
                co_return;
            } else {
                co_return job(m_connection->database());
            }
        }
        ++m_quickReadsQueued;
        auto running = run(std::move(job));
        co_return co_await running;
    }
    // The check a job asks from the worker for `check`, an admission check of
    // the loop held by the operation's coroutine: each call asks it on the
    // loop thread while the job waits. Once the coroutine dropped its check
    // (it was cancelled), the job is refused. Empty for an empty check.
    AdmissionCheck checkOnLoop(const std::shared_ptr<const AdmissionCheck>& check) const;

    // --- Bookkeeping of message history -----------------------------------
    // A write of message history, counted from construction to destruction
    // (an operation keeps it across the await of its job).
    class MessageMutation {
    public:
        explicit MessageMutation(DatabaseService& service) : m_service(service) {
            ++m_service.m_pendingMutations;
            ++m_service.m_mutationSequence;
        }
        MessageMutation(const MessageMutation&) = delete;
        MessageMutation& operator=(const MessageMutation&) = delete;
        ~MessageMutation() {
            ++m_service.m_mutationSequence;
            --m_service.m_pendingMutations;
        }

    private:
        DatabaseService& m_service;
    };

    // Runs a write of message history, counted while it runs.
    template <typename Action>
    decltype(auto) withMessageMutation(Action&& action) {
        MessageMutation scope(*this);
        return std::forward<Action>(action)();
    }
    // Mutations that began and did not end yet.
    std::int64_t pendingMutations() const { return m_pendingMutations; }
    // Advanced by one when a mutation begins and by one when it ends.
    std::int64_t mutationSequence() const { return m_mutationSequence; }

    // --- Retired histories ------------------------------------------------
    // Work that writes Bitchat or public history captures the generation
    // when it starts and treats a changed one as a retired history. Both
    // only grow, and keep their last values after close().
    std::int64_t bitchatHistoryGeneration() const { return m_bitchatHistoryGeneration; }
    std::int64_t publicHistoryGeneration() const { return m_publicHistoryGeneration; }
    // Raised by one when a Bitchat erasure starts and when it ends (while
    // open), and once more by close(): the Bitchat discovery runtime looks
    // at its state again on every change.
    std::int64_t bitchatHistoryRevision() const { return m_bitchatHistoryRevision; }
    // Called with the new revision on every change, until close() disposes
    // of it after its last raise.
    void setBitchatHistoryRevisionListener(std::function<void(std::int64_t)> listener) {
        if (!m_closed) m_bitchatRevisionListener = std::move(listener);
    }
    // Raises the Bitchat history generation and, unless closed, the revision.
    void retireBitchatHistory();
    // Answers the public history generation before the call, and raises it.
    std::int64_t retirePublicHistory() { return m_publicHistoryGeneration++; }

    // Runs `body` () -> QCoro::Task<R> as an erasure of the Bitchat history
    // and answers its result: the history is retired as it starts, the
    // erasure counts as running until the body has ended (either way), and
    // close() waits for it before it closes the database. StateError
    // "Database is closed" after close(), without running the body.
    template <typename Body>
    auto withBitchatHistoryErasure(Body body) -> std::invoke_result_t<Body&> {
        using R = typename detail::OperationResultT<Body>;
        if (m_closed) throw StateError("Database is closed");
        const BitchatErasure erasure(*this);
        auto running = body();
        if constexpr (std::is_void_v<R>) {
            co_await running;
        } else {
            R value = co_await running;
            co_return value;
        }
    }
    std::size_t runningBitchatErasures() const { return m_bitchatErasures.size(); }
    // Completes once no Bitchat erasure runs (waiting again for those that
    // started meanwhile).
    QCoro::Task<void> bitchatHistorySettled();

    // --- Erasure steps of other histories ---------------------------------
    // What erasing all history erases besides the message tables, inside the
    // same transaction: the Bitchat history and the private rooms' text
    // records, registered by their stores. Each runs on the storage worker
    // inside the erasure's job: it may use the transaction and its own
    // copies, nothing of the event loop. The Bitchat step starts as
    // BitchatTables::eraseHistory.
    using HistoryEraseStep = std::function<void(SqlTransaction& transaction)>;
    void setBitchatHistoryEraser(HistoryEraseStep step) { m_bitchatHistoryEraser = std::move(step); }
    const HistoryEraseStep& bitchatHistoryEraser() const { return m_bitchatHistoryEraser; }
    void setPrivateRoomTextEraser(HistoryEraseStep step) { m_privateRoomTextEraser = std::move(step); }
    const HistoryEraseStep& privateRoomTextEraser() const { return m_privateRoomTextEraser; }

    // Queues an incoming message's arrival check-in inside the message's own
    // transaction, so both land or neither does. Registered by the arrival
    // ingress (ArrivalIngress::attach); storage knows only this hook. It runs
    // on the storage worker, inside the insert's job: it may use the
    // transaction and its own copies, nothing of the event loop.
    using ArrivalRecorder =
        std::function<void(SqlTransaction& transaction, const Message& message, std::int64_t nowMilliseconds)>;
    void setArrivalRecorder(ArrivalRecorder recorder) { m_arrivalRecorder = std::move(recorder); }
    const ArrivalRecorder& arrivalRecorder() const { return m_arrivalRecorder; }

    // What erasing messages removes of the records a feature keeps per
    // message, inside the erasure's transaction: the arrival ingress queue,
    // registered by ArrivalIngress::attachErasure. None: the erasures remove
    // only what storage owns.
    void setMessageRecordEraser(std::shared_ptr<const MessageRecordEraser> eraser) {
        m_messageRecordEraser = std::move(eraser);
    }
    const std::shared_ptr<const MessageRecordEraser>& messageRecordEraser() const { return m_messageRecordEraser; }

    // Set by the arrival ingress while it runs; called after a message with an
    // arrival check-in landed.
    void setArrivalWakeCallback(std::function<void()> callback) { m_arrivalWake = std::move(callback); }
    const std::function<void()>& arrivalWakeCallback() const { return m_arrivalWake; }
    // Calls the arrival wake callback when one is set; its failure is logged.
    void signalArrivalIngress();

    // The injected wall clock.
    MessageTime now() const;
    // now() in whole milliseconds since the epoch (rounded down).
    std::int64_t nowMilliseconds() const;
    // now() in the message time format.
    std::string messageCreationTimestamp() const;
    // The protocol clock's now: the time of incoming file rows and slot
    // leases, stored as local time.
    MessageTime incomingFileNow() const { return m_incomingFileClock(); }

private:
    // One running Bitchat erasure, from its start to its settlement.
    class BitchatErasure {
    public:
        explicit BitchatErasure(DatabaseService& service) : m_service(service), m_id(service.beginBitchatErasure()) {}
        BitchatErasure(const BitchatErasure&) = delete;
        BitchatErasure& operator=(const BitchatErasure&) = delete;
        ~BitchatErasure() { m_service.endBitchatErasure(m_id); }

    private:
        DatabaseService& m_service;
        std::uint64_t m_id;
    };

    std::uint64_t beginBitchatErasure();
    void endBitchatErasure(std::uint64_t id) noexcept;
    void raiseBitchatHistoryRevision();
    QCoro::Task<void> closeAfterBitchatErasures();

    QCoro::Task<void> openOnWorker();
    // StateError "Database service is closed" or kDatabaseNotOpen.
    void requireOpen() const;

    HistoryDatabaseOptions m_options;
    ProtocolClockFunction m_wallClock;
    ProtocolClockFunction m_incomingFileClock;
    std::shared_ptr<StorageWorker> m_worker;
    std::shared_ptr<StorageConnection> m_connection;
    std::optional<SharedResult<void>> m_opening;
    // The batch of runTogether() whose job has not started yet, and the
    // connection's count of jobs other than quick reads when it was
    // submitted.
    std::shared_ptr<WriteBatch> m_openBatch;
    std::uint64_t m_openBatchJob = 0;
    std::uint64_t m_quickReadsQueued = 0;
    bool m_closed = false;
    std::int64_t m_pendingMutations = 0;
    std::int64_t m_mutationSequence = 0;
    std::int64_t m_bitchatHistoryGeneration = 0;
    std::int64_t m_publicHistoryGeneration = 0;
    std::int64_t m_bitchatHistoryRevision = 0;
    std::function<void(std::int64_t)> m_bitchatRevisionListener;
    std::map<std::uint64_t, SharedResult<void>> m_bitchatErasures;
    std::uint64_t m_nextBitchatErasure = 1;
    HistoryEraseStep m_bitchatHistoryEraser;
    HistoryEraseStep m_privateRoomTextEraser;
    // The closing, once close() was called: done when the connection began
    // closing (at once unless Bitchat erasures were running).
    std::optional<SharedResult<void>> m_closing;
    ArrivalRecorder m_arrivalRecorder;
    std::shared_ptr<const MessageRecordEraser> m_messageRecordEraser;
    std::function<void()> m_arrivalWake;
    // Last: destroyed first, so an opening still awaited unwinds while the
    // rest of the service exists.
    TaskOwner m_tasks;
};

}  // namespace ulvox

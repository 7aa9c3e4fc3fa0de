// DatabaseService: the one encrypted history database of the application.
// It owns the connection, which open() opens on the storage worker,
// creating or upgrading the schema inside the opening transaction, and keeps
// the bookkeeping around every change of message history (the mutation
// counters and the arrival wake-up) and the clocks the rows are stamped
// with. The tables' operations are classes over it: MessageRows,
// PrivateReactions, ConversationPartners.
//
// Opening, keying, the key proof and every migration run on the storage
// worker thread (storage_worker.h) and are awaited, so the window never
// waits on them. The operations on rows stay synchronous calls on the event
// loop's thread, and no caller can interleave with another; they borrow the
// connection from the worker only while no job of it runs (see
// StorageConnection::database()). A single-row read by unique id takes about
// 0.05 ms on a 100,000-message history (bench/history_bench.cpp).
// FIXME: a durable single-row write takes 15-20 ms there, nearly all of it
// the journal syncs of its commit (as raw SQLCipher does): such writes belong
// on the worker, or the history needs a cheaper commit (WAL with
// synchronous=NORMAL keeps every write across a killed process, not across
// a power cut).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/service/storage/sql/sql_database.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

class DatabaseService;
class SqlTransaction;
class StorageConnection;
class StorageWorker;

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
};

class DatabaseService {
public:
    static constexpr std::int64_t kSchemaVersion = 34;
    static constexpr const char* kDatabaseNotOpen = "Database is not open";

    // contactCards encodes and reads stored contact cards; it must not be null.
    // incomingFileClock is the protocol clock's now, read by incomingFileNow();
    // when empty, a protocol clock started with the service.
    DatabaseService(HistoryDatabaseOptions options, std::shared_ptr<const ContactCardCodec> contactCards,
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
    // The open database, lent to the loop thread for a synchronous call.
    // StateError "Database service is closed" after close(), kDatabaseNotOpen
    // until open() has completed, and kStorageConnectionBusy while a job of the
    // history connection runs on the worker.
    SqlDatabase& database();
    bool isOpen() const;
    bool isClosed() const { return m_closed; }
    // Closes the database for good; later calls do nothing. Jobs of the
    // history connection not started yet are cancelled; a running one ends
    // first on the worker, and the connection closes after it.
    void close();
    // close(), then completes once the connection has closed.
    QCoro::Task<void> closeAndWait();
    // The worker and the history connection, for the whole-history jobs
    // (export, verification, erasure, retention; see storage_worker.h).
    StorageWorker& worker() { return *m_worker; }
    StorageConnection& connection() { return *m_connection; }

    // --- Bookkeeping of message history -----------------------------------
    // Runs a write of message history, counted while it runs.
    template <typename Action>
    decltype(auto) withMessageMutation(Action&& action) {
        MutationScope scope(*this);
        return std::forward<Action>(action)();
    }
    // Mutations that began and did not end yet.
    std::int64_t pendingMutations() const { return m_pendingMutations; }
    // Advanced by one when a mutation begins and by one when it ends.
    std::int64_t mutationSequence() const { return m_mutationSequence; }
    std::int64_t changeCounter() const { return m_changeCounter; }
    std::int64_t bitchatHistoryGeneration() const { return m_bitchatHistoryGeneration; }

    // Runs an erasure of the Bitchat history, counted while it runs, after
    // advancing the Bitchat history generation (and, while open, the change
    // counter). StateError "Database is closed" after close().
    template <typename Action>
    decltype(auto) withBitchatHistoryErasure(Action&& action) {
        if (m_closed) throw StateError("Database is closed");
        BitchatErasureScope scope(*this);
        ++m_bitchatHistoryGeneration;
        ++m_changeCounter;
        return std::forward<Action>(action)();
    }
    // True when no Bitchat history erasure runs. Calls run one at a time on
    // the loop thread, so this is false only inside an erasure's own action.
    bool bitchatHistorySettled() const { return m_runningBitchatErasures == 0; }

    // Queues an incoming message's arrival check-in inside the message's own
    // transaction, so both land or neither does. Registered by the arrival
    // ingress (ArrivalIngress::attach); storage knows only this hook.
    using ArrivalRecorder =
        std::function<void(SqlTransaction& transaction, const Message& message, std::int64_t nowMilliseconds)>;
    void setArrivalRecorder(ArrivalRecorder recorder) { m_arrivalRecorder = std::move(recorder); }
    const ArrivalRecorder& arrivalRecorder() const { return m_arrivalRecorder; }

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

    // The codec of stored contact cards, shared by everything that reads or
    // writes message rows of this database.
    const ContactCardCodec& contactCards() const { return *m_contactCards; }

private:
    class MutationScope {
    public:
        explicit MutationScope(DatabaseService& service) : m_service(service) {
            ++m_service.m_pendingMutations;
            ++m_service.m_mutationSequence;
        }
        MutationScope(const MutationScope&) = delete;
        MutationScope& operator=(const MutationScope&) = delete;
        ~MutationScope() {
            ++m_service.m_mutationSequence;
            --m_service.m_pendingMutations;
        }

    private:
        DatabaseService& m_service;
    };

    class BitchatErasureScope {
    public:
        explicit BitchatErasureScope(DatabaseService& service) : m_service(service) {
            ++m_service.m_runningBitchatErasures;
        }
        BitchatErasureScope(const BitchatErasureScope&) = delete;
        BitchatErasureScope& operator=(const BitchatErasureScope&) = delete;
        ~BitchatErasureScope() { --m_service.m_runningBitchatErasures; }

    private:
        DatabaseService& m_service;
    };

    QCoro::Task<void> openOnWorker();

    HistoryDatabaseOptions m_options;
    std::shared_ptr<const ContactCardCodec> m_contactCards;
    ProtocolClockFunction m_wallClock;
    ProtocolClockFunction m_incomingFileClock;
    std::shared_ptr<StorageWorker> m_worker;
    std::shared_ptr<StorageConnection> m_connection;
    std::optional<SharedResult<void>> m_opening;
    bool m_closed = false;
    std::int64_t m_pendingMutations = 0;
    std::int64_t m_mutationSequence = 0;
    std::int64_t m_changeCounter = 0;
    std::int64_t m_bitchatHistoryGeneration = 0;
    std::int64_t m_runningBitchatErasures = 0;
    ArrivalRecorder m_arrivalRecorder;
    std::function<void()> m_arrivalWake;
    // Last: destroyed first, so an opening still awaited unwinds while the
    // rest of the service exists.
    TaskOwner m_tasks;
};

}  // namespace ulvox

// Opening, closing and the service-wide bookkeeping of DatabaseService; the
// operations on the tables are MessageRows, PrivateReactions and
// ConversationPartners.
#include "ulvoxen_app/storage/history/database_service.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/bitchat_tables.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"
#include "ulvoxen_app/storage/sql/unsynced_commit.h"

namespace ulvox {

static_assert(DatabaseService::kSchemaVersion == HistorySchema::kVersion);

DatabaseService::DatabaseService(HistoryDatabaseOptions options, ProtocolClockFunction wallClock,
                                 ProtocolClockFunction incomingFileClock)
    : m_options(std::move(options)),
      m_wallClock(std::move(wallClock)),
      m_incomingFileClock(std::move(incomingFileClock)) {
    if (!m_wallClock) m_wallClock = &ProtocolClock::systemWallClock;
    if (!m_incomingFileClock) {
        m_incomingFileClock = [clock = std::make_shared<const ProtocolClock>()] { return clock->now(); };
    }
    if (!m_options.factory) m_options.factory = &SqlDatabase::open;
    m_worker = m_options.worker ? m_options.worker : std::make_shared<StorageWorker>();
    m_options.worker.reset();
    m_connection = m_worker->connect("history");
    // The Bitchat tables belong to the history schema, so erasing all
    // history erases them too unless a caller replaces the step.
    m_bitchatHistoryEraser = &BitchatTables::eraseHistory;
}

DatabaseService::~DatabaseService() = default;

namespace {

// Runs on the storage worker: nothing of the service is touched here.
std::unique_ptr<SqlDatabase> openHistoryDatabase(const HistoryDatabaseOptions::Factory& factory,
                                                 const HistoryDatabaseOptions::Configure& configure,
                                                 const std::string& path) {
    try {
        auto opened = factory(path);
        if (!opened) throw DatabaseException("Database factory returned no database");
        if (configure) configure(*opened);
        // Creation and upgrade run in the opening transaction: either the
        // whole schema step lands or nothing of it does.
        SqlTransaction transaction(*opened);
        const std::int64_t version = opened->userVersion();
        if (version == 0) {
            HistorySchema::createTables(*opened);
        } else if (version < HistorySchema::kVersion) {
            HistorySchema::upgrade(*opened, version);
        } else {
            HistorySchema::createLookupIndexes(*opened);
        }
        if (version != HistorySchema::kVersion) opened->setUserVersion(HistorySchema::kVersion);
        transaction.commit();
        return opened;
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to initialize database: ") + error.what());
    }
}

}  // namespace

QCoro::Task<void> DatabaseService::open() {
    if (m_closed) throw StateError(kServiceClosed);
    if (m_connection->isOpen()) co_return;
    if (!m_opening || m_opening->isFinished()) {
        auto start = [this] { return openOnWorker(); };
        m_opening = m_tasks.run(std::move(start));
    }
    const SharedResult<void> opening = *m_opening;
    co_await opening;
}

QCoro::Task<void> DatabaseService::openOnWorker() {
    // The whole opening, keying included, counts as one mutation of history.
    MessageMutation scope(*this);
    HistoryDatabaseOptions::Configure configure = m_options.configure;
    if (m_options.unlock) {
        try {
            auto unlocking = m_options.unlock();
            configure = co_await unlocking;
        } catch (const std::exception& error) {
            throw DatabaseException(std::string("Failed to initialize database: ") + error.what());
        }
        if (m_closed) throw StateError(kServiceClosed);
    }
    auto opener = [factory = m_options.factory, configure = std::move(configure), path = m_options.path] {
        return openHistoryDatabase(factory, configure, path);
    };
    const auto opened = m_connection->openWith(std::move(opener));
    co_await opened.wait(m_tasks.token());
    if (m_closed) throw StateError(kServiceClosed);
}

// Writes that commit together. The loop thread adds to it until the worker
// takes them at the start of its job; both sides hold the lock meanwhile.
struct DatabaseService::WriteBatch {
    struct Entry {
        std::function<void(SqlDatabase&)> write;
        bool synced = true;
    };
    std::mutex lock;
    bool taken = false;
    std::vector<Entry> writes;
    // Each write's own failure, by position; written on the worker and read
    // on the loop once the batch's job has been delivered there.
    std::vector<std::exception_ptr> failures;
    SharedResult<void> committed;
};

namespace {

// The batch's job. A lone write runs as it would in a job of its own; more
// run in one transaction, each in a savepoint, so a write that fails leaves
// nothing of itself and the others commit.
void runWriteBatch(DatabaseService::WriteBatch& batch, SqlDatabase& database) {
    std::vector<DatabaseService::WriteBatch::Entry> writes;
    {
        std::lock_guard guard(batch.lock);
        batch.taken = true;
        writes.swap(batch.writes);
    }
    batch.failures.assign(writes.size(), nullptr);
    std::optional<UnsyncedCommitScope> unsynced;
    if (std::none_of(writes.begin(), writes.end(), [](const auto& entry) { return entry.synced; })) {
        unsynced.emplace(database);
    }
    if (writes.size() == 1) {
        writes.front().write(database);
        return;
    }
    SqlTransaction transaction(database);
    for (std::size_t index = 0; index < writes.size(); ++index) {
        try {
            SqlTransaction savepoint(database);
            writes[index].write(database);
            savepoint.commit();
        } catch (...) {
            batch.failures[index] = std::current_exception();
            // SQLite ended the transaction itself (an I/O error, a full
            // disk): the writes before went with it, so the batch fails.
            if (!database.inTransaction()) throw;
        }
    }
    transaction.commit();
}

}  // namespace

QCoro::Task<void> DatabaseService::runTogether(std::function<void(SqlDatabase&)> write, bool synced) {
    requireOpen();
    std::shared_ptr<WriteBatch> batch = m_openBatch;
    if (batch && m_connection->submittedJobs() - m_quickReadsQueued == m_openBatchJob) {
        std::unique_lock guard(batch->lock);
        if (!batch->taken) {
            const std::size_t index = batch->writes.size();
            batch->writes.push_back({std::move(write), synced});
            guard.unlock();
            const SharedResult<void> committed = batch->committed;
            co_await committed;
            if (const auto failure = batch->failures.at(index)) std::rethrow_exception(failure);
            co_return;
        }
    }
    // This write leads a new batch: it awaits the job itself and passes the
    // outcome on to the writes that joined it.
    batch = std::make_shared<WriteBatch>();
    batch->writes.push_back({std::move(write), synced});
    struct Settle {
        SharedResult<void> committed;
        // Also when this coroutine ends without an outcome: the joined
        // writes must not wait for ever.
        ~Settle() { committed.fail(std::make_exception_ptr(OperationCancelled())); }
    } settle{batch->committed};
    auto running = run([batch](SqlDatabase& database) { runWriteBatch(*batch, database); });
    // The job is queued by now (run() submits before it first waits).
    m_openBatch = batch;
    m_openBatchJob = m_connection->submittedJobs() - m_quickReadsQueued;
    try {
        co_await running;
    } catch (...) {
        settle.committed.fail(std::current_exception());
        throw;
    }
    settle.committed.complete();
    if (batch->failures.size() > 1 && batch->failures.front()) std::rethrow_exception(batch->failures.front());
}

bool DatabaseService::isOpen() const { return m_connection->isOpen(); }

void DatabaseService::requireOpen() const {
    if (m_closed) throw StateError(kServiceClosed);
    if (!m_connection->isOpen()) throw StateError(kDatabaseNotOpen);
}

SqlDatabase& DatabaseService::database() {
    requireOpen();
    return m_connection->database();
}

AdmissionCheck DatabaseService::checkOnLoop(const std::shared_ptr<const AdmissionCheck>& check) const {
    if (!check || !*check) return {};
    // The job holds only a weak pointer: the check itself lives, and dies, on
    // the loop thread with the coroutine that holds it.
    return [caller = m_worker->loopCaller(), weak = std::weak_ptr<const AdmissionCheck>(check)] {
        return caller.ask([weak] {
            const auto held = weak.lock();
            return held != nullptr && admits(*held);
        });
    };
}

void DatabaseService::close() {
    if (m_closed) return;
    m_closed = true;
    ++m_bitchatHistoryGeneration;
    raiseBitchatHistoryRevision();
    m_bitchatRevisionListener = nullptr;
    if (m_bitchatErasures.empty()) {
        withMessageMutation([this] { m_connection->beginClose(); });
        m_closing = SharedResult<void>::completed();
        return;
    }
    // A running erasure's job must reach the database it was started on.
    m_closing = m_tasks.run([this] { return closeAfterBitchatErasures(); });
}

QCoro::Task<void> DatabaseService::closeAfterBitchatErasures() {
    const MessageMutation mutation(*this);
    auto settled = bitchatHistorySettled();
    co_await settled;
    m_connection->beginClose();
}

QCoro::Task<void> DatabaseService::closeAndWait() {
    const auto connection = m_connection;
    close();
    const SharedResult<void> closing = *m_closing;
    co_await closing;
    co_await connection->close();
}

void DatabaseService::raiseBitchatHistoryRevision() {
    ++m_bitchatHistoryRevision;
    if (!m_bitchatRevisionListener) return;
    // A copy: the listener may replace itself.
    const auto listener = m_bitchatRevisionListener;
    try {
        listener(m_bitchatHistoryRevision);
    } catch (const std::exception& error) {
        qCWarning(lcDatabaseService) << "Bitchat history listener failed:" << error.what();
    } catch (...) {
        qCWarning(lcDatabaseService) << "Bitchat history listener failed";
    }
}

void DatabaseService::retireBitchatHistory() {
    ++m_bitchatHistoryGeneration;
    if (!m_closed) raiseBitchatHistoryRevision();
}

std::uint64_t DatabaseService::beginBitchatErasure() {
    const auto id = m_nextBitchatErasure++;
    m_bitchatErasures.emplace(id, SharedResult<void>());
    retireBitchatHistory();
    return id;
}

void DatabaseService::endBitchatErasure(std::uint64_t id) noexcept {
    if (const auto erasure = m_bitchatErasures.find(id); erasure != m_bitchatErasures.end()) {
        const SharedResult<void> settled = erasure->second;
        m_bitchatErasures.erase(erasure);
        settled.complete();
    }
    if (!m_closed) raiseBitchatHistoryRevision();
}

QCoro::Task<void> DatabaseService::bitchatHistorySettled() {
    while (!m_bitchatErasures.empty()) {
        const SharedResult<void> first = m_bitchatErasures.begin()->second;
        auto waiting = first.wait(m_tasks.token());
        co_await waiting;
    }
}

void DatabaseService::signalArrivalIngress() {
    if (!m_arrivalWake) return;
    try {
        m_arrivalWake();
    } catch (const std::exception& error) {
        qCWarning(lcDatabaseService) << "arrival wake-up failed:" << error.what();
    } catch (...) {
        qCWarning(lcDatabaseService) << "arrival wake-up failed";
    }
}

MessageTime DatabaseService::now() const { return m_wallClock(); }

std::int64_t DatabaseService::nowMilliseconds() const {
    // Floor division: a time before the epoch still rounds down.
    const auto micros = now().time_since_epoch().count();
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

std::string DatabaseService::messageCreationTimestamp() const { return encodeMessageTimestamp(now()); }

}  // namespace ulvox

#include "ulvoxen_app/storage/history/database_mesh_store.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/unsynced_commit.h"

namespace ulvox {

struct DatabaseMeshStore::Write {
    enum class Kind { put, remove, removeText };
    Kind kind;
    std::string first;
    std::string frame;
    // False for a removal that may ride the next synced commit.
    bool synced = true;
};

// Writes that commit together. The loop thread adds to it until the worker
// takes them at the start of its job; both sides hold the lock meanwhile.
struct DatabaseMeshStore::Batch {
    std::mutex lock;
    bool taken = false;
    std::vector<Write> writes;
    SharedResult<void> committed;
};

namespace {

void applyMeshWrite(SqlDatabase& database, const DatabaseMeshStore::Write& change) {
    using Kind = DatabaseMeshStore::Write::Kind;
    switch (change.kind) {
        case Kind::put:
            database.prepare("INSERT OR REPLACE INTO mesh_queue (id, frame) VALUES (?1, ?2)")
                .bindAll(change.first, change.frame)
                .run();
            break;
        case Kind::remove: database.prepare("DELETE FROM mesh_queue WHERE id = ?1").bind(1, change.first).run(); break;
        case Kind::removeText:
            database.prepare("DELETE FROM mesh_queue WHERE frame = ?1").bind(1, change.first).run();
            break;
    }
}

// Drops each put that a removal of the same identifier follows: the removal
// alone leaves the row as both would (a put touches its own row only, and
// removing by text takes nothing the removal would keep). A relay's frame
// whose receipt came while its put waited is then never written.
void dropOverwrittenPuts(std::vector<DatabaseMeshStore::Write>& writes) {
    using Kind = DatabaseMeshStore::Write::Kind;
    std::set<std::string> removedLater;
    std::vector<bool> dropped(writes.size(), false);
    for (std::size_t index = writes.size(); index-- > 0;) {
        const auto& change = writes[index];
        if (change.kind == Kind::remove) {
            removedLater.insert(change.first);
        } else if (change.kind == Kind::put && removedLater.contains(change.first)) {
            dropped[index] = true;
        }
    }
    if (std::ranges::none_of(dropped, [](bool each) { return each; })) return;
    std::vector<DatabaseMeshStore::Write> kept;
    kept.reserve(writes.size());
    for (std::size_t index = 0; index < writes.size(); ++index) {
        if (!dropped[index]) kept.push_back(std::move(writes[index]));
    }
    writes.swap(kept);
}

// The batch's job: every write in one transaction. A batch of one runs as
// the single statement it is, which commits by itself. The commit is synced
// when any write of the batch asked for it, dropped puts included: their
// callers are answered once it is durable.
auto meshBatchJob(std::shared_ptr<DatabaseMeshStore::Batch> batch) {
    return [batch = std::move(batch)](SqlDatabase& database) {
        std::vector<DatabaseMeshStore::Write> writes;
        {
            std::lock_guard guard(batch->lock);
            batch->taken = true;
            writes.swap(batch->writes);
        }
        const bool synced = std::ranges::any_of(writes, [](const auto& change) { return change.synced; });
        dropOverwrittenPuts(writes);
        std::optional<UnsyncedCommitScope> unsynced;
        if (!synced) unsynced.emplace(database);
        if (writes.size() == 1) {
            applyMeshWrite(database, writes.front());
            return;
        }
        SqlTransaction transaction(database);
        for (const auto& change : writes) applyMeshWrite(database, change);
        transaction.commit();
    };
}

}  // namespace

QCoro::Task<std::vector<std::string>> DatabaseMeshStore::load() {
    auto opening = m_service.open();
    co_await opening;
    auto job = [](SqlDatabase& database) {
        auto statement = database.prepare("SELECT frame FROM mesh_queue");
        std::vector<std::string> frames;
        while (statement.step()) {
            // SQLite would convert a blob to text: a frame that is not text
            // was not written by this store.
            const auto frame = statement.value(0);
            const auto* text = frame.text();
            if (text == nullptr) throw TypeError(kFrameNotText);
            frames.push_back(*text);
        }
        return frames;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<void> DatabaseMeshStore::write(Write change) {
    auto opening = m_service.open();
    co_await opening;
    std::shared_ptr<Batch> batch = m_open;
    if (batch && !batch->committed.isFinished()) {
        std::unique_lock guard(batch->lock);
        if (!batch->taken) {
            batch->writes.push_back(std::move(change));
            guard.unlock();
            const auto committed = batch->committed;
            co_await committed;
            co_return;
        }
    }
    // This write leads a new batch: it awaits the job itself (one wake-up
    // from the worker, as a lone write has) and passes the outcome on to
    // the writes that joined it. Its job is submitted before anything else
    // runs on the loop, so the batch keeps its place among the history
    // connection's jobs.
    batch = std::make_shared<Batch>();
    batch->writes.push_back(std::move(change));
    m_open = batch;
    struct Settle {
        SharedResult<void> committed;
        // Also when this coroutine ends without an outcome: the joined
        // writes must not wait for ever.
        ~Settle() { committed.fail(std::make_exception_ptr(OperationCancelled())); }
    } settle{batch->committed};
    try {
        auto running = m_service.run(meshBatchJob(batch));
        co_await running;
    } catch (...) {
        settle.committed.fail(std::current_exception());
        throw;
    }
    settle.committed.complete();
}

QCoro::Task<void> DatabaseMeshStore::put(std::string id, std::string frame) {
    return write(Write{Write::Kind::put, std::move(id), std::move(frame)});
}

QCoro::Task<void> DatabaseMeshStore::remove(std::string id) {
    return write(Write{Write::Kind::remove, std::move(id), {}});
}

QCoro::Task<void> DatabaseMeshStore::removeReceipted(std::string id) {
    return write(Write{Write::Kind::remove, std::move(id), {}, false});
}

QCoro::Task<void> DatabaseMeshStore::removeText(std::string frame) {
    return write(Write{Write::Kind::removeText, std::move(frame), {}});
}

}  // namespace ulvox

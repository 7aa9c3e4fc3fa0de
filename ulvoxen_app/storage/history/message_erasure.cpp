// MessageErasure: the deletions of message history and retention.
#include "ulvoxen_app/storage/history/message_erasure.h"

#include <exception>
#include <functional>
#include <vector>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/ports/history_erasure_ports.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

// The feature records are shared by namespace, and the local file vault keeps its scope record
// among them too, so the delete in deleteAllMessages must stay bound to this one value.
constexpr const char* kPrivateOutboxNamespace = "private_outbox";

// One deletion: on the storage worker, one transaction that applies the
// erasure's arrival plans, then `erase`; after the commit, on the loop, the
// arrival erasure learns that it committed. A failure before the commit
// rolls everything back, arrival changes included, is wrapped with `failure`
// and leaves the arrival erasure untold. The caller counts the mutation.
template <typename Erase>
QCoro::Task<std::int64_t> runHistoryErasure(DatabaseService& service, HistoryErasureContext context,
                                            std::string failure, Erase erase) {
    // Declared outside the try block so that the count survives until after didCommit() below.
    std::int64_t result = 0;
    try {
        // The job gets its own reference to the arrival erasure, because the context stays behind
        // in this coroutine for the call after the commit.
        auto job = [arrival = context.arrival, erase = std::move(erase)](SqlDatabase& db) {
            SqlTransaction transaction(db);
            if (arrival) arrival->apply(transaction);
            const std::int64_t erased = erase(transaction);
            // The count is taken before the commit but reaches the caller only if the commit
            // succeeds; a throw from any step here leaves the transaction uncommitted.
            transaction.commit();
            return erased;
        };
        auto running = service.run(std::move(job));
        result = co_await running;
    } catch (const OperationCancelled&) {
        // Caught ahead of the general handler so that a cancellation keeps its type. Wrapped, it
        // would look like a database failure to the caller.
        throw;
    } catch (const std::exception& error) {
        throw DatabaseException(failure + error.what());
    }
    // Outside the try block on purpose of order: the rows are already gone here, so a throw from
    // didCommit() must not be reported as a failed deletion.
    if (context.arrival) context.arrival->didCommit();
    co_return result;
}

// For fixed statements without parameters; values need a prepared statement with bindAll.
void runHistoryStatement(SqlTransaction& transaction, const char* sql) { transaction.database().prepare(sql).run(); }

}  // namespace

QCoro::Task<void> MessageErasure::deleteMessage(std::string uniqueId, HistoryErasureContext context) {
    DatabaseService& service = m_service;
    // A named local, so it lives in the coroutine frame across the await and ends after the
    // deletion, on failure as well. An unnamed temporary would end before the job had run.
    const DatabaseService::MessageMutation mutation(service);
    auto erase = [uniqueId = std::move(uniqueId),
                  records = service.messageRecordEraser()](SqlTransaction& transaction) -> std::int64_t {
        // The two optional arguments choose the range: an id alone means one message, a device
        // pair means one conversation, and neither means the whole history.
        if (records) records->removeForHistory(transaction, uniqueId, std::nullopt);
        transaction.database().prepare("DELETE FROM messages WHERE uniqueId = ?1").bindAll(uniqueId).run();
        // SQLite's change count covers only the latest delete, insert or update, so this must
        // directly follow the message delete. An unknown id gives 0, not an error.
        return transaction.database().changes();
    };
    auto running = runHistoryErasure(service, std::move(context), "Failed to delete message: ", std::move(erase));
    co_await running;
}

QCoro::Task<std::set<std::string>> MessageErasure::deleteConversation(std::string deviceId1, std::string deviceId2,
                                                                      HistoryErasureContext context) {
    DatabaseService& service = m_service;
    const DatabaseService::MessageMutation mutation(service);
    // Filled on the storage worker; read once the job has ended.
    auto paths = std::make_shared<std::set<std::string>>();
    auto erase = [deviceId1 = std::move(deviceId1), deviceId2 = std::move(deviceId2), paths,
                  records = service.messageRecordEraser()](SqlTransaction& transaction) -> std::int64_t {
        if (records) records->removeForHistory(transaction, std::nullopt, std::make_pair(deviceId1, deviceId2));
        // Must run before the delete, while the rows still exist, and with the same row
        // conditions. UNION drops duplicates, so a path used in both directions comes back once,
        // as do a device's notes to itself, which match both halves.
        auto files = transaction.database().prepare(
            "SELECT filePath FROM messages WHERE toDeviceId = ?2 AND fromDeviceId = ?1 AND conversationId IS NULL "
            "AND filePath IS NOT NULL AND filePath != '' UNION "
            "SELECT filePath FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2 AND conversationId IS NULL "
            "AND filePath IS NOT NULL AND filePath != ''");
        files.bindAll(deviceId1, deviceId2);
        while (files.step()) paths->insert(files.text(0));
        // With devices A and B, the first arm removes rows from A to B and the second those from B
        // to A. A row between them that has a conversationId stays.
        transaction.database()
            .prepare(
                "DELETE FROM messages WHERE conversationId IS NULL AND "
                "((toDeviceId = ?2 AND fromDeviceId = ?1) OR (toDeviceId = ?1 AND fromDeviceId = ?2))")
            .bindAll(deviceId1, deviceId2)
            .run();
        return transaction.database().changes();
    };
    auto running = runHistoryErasure(service, std::move(context), "Failed to delete conversation: ", std::move(erase));
    co_await running;
    // Reached only after a commit: on failure the await above throws, and paths collected for
    // rolled-back rows are never handed out.
    co_return std::move(*paths);
}

QCoro::Task<std::int64_t> MessageErasure::deleteAllMessages(HistoryErasureContext context,
                                                            std::shared_ptr<std::set<std::string>> filePaths) {
    DatabaseService& service = m_service;
    // A coroutine lambda reads its captures through the lambda object, not from its own frame, so
    // the object must stay alive until the task it returned has ended.
    auto body = [&service, context = std::move(context), filePaths]() -> QCoro::Task<std::int64_t> {
        const DatabaseService::MessageMutation mutation(service);
        // Runs before the delete job is queued and outside runHistoryErasure, so a throw here does
        // not get that function's failure prefix.
        service.retirePublicHistory();
        auto erase = [bitchat = service.bitchatHistoryEraser(), privateRooms = service.privateRoomTextEraser(),
                      records = service.messageRecordEraser(),
                      filePaths](SqlTransaction& transaction) -> std::int64_t {
            // The caller's own set is filled on the storage worker, so it must not be touched
            // until the task ends. After a failure it may hold paths of rows that were rolled back
            // and still exist.
            if (filePaths) {
                auto files = transaction.database().prepare(
                    "SELECT DISTINCT filePath FROM messages WHERE filePath IS NOT NULL AND filePath != ''");
                while (files.step()) filePaths->insert(files.text(0));
            }
            if (records) records->removeForHistory(transaction, std::nullopt, std::nullopt);
            runHistoryStatement(transaction, "DELETE FROM incoming_chunks");
            runHistoryStatement(transaction, "DELETE FROM incoming_files");
            runHistoryStatement(transaction, "DELETE FROM area_voice_cache");
            // Either callable may be empty. Both work inside this transaction, so a throw from one
            // also restores the tables cleared above.
            if (bitchat) bitchat(transaction);
            if (privateRooms) privateRooms(transaction);
            transaction.database()
                .prepare("DELETE FROM feature_records WHERE namespace = ?1")
                .bindAll(kPrivateOutboxNamespace)
                .run();
            // Kept last so that the count below is of messages alone: with 3 chunks and 5 messages
            // deleted, the answer is 5.
            runHistoryStatement(transaction, "DELETE FROM messages");
            return transaction.database().changes();
        };
        auto running = runHistoryErasure(service, context, "Failed to delete all messages: ", std::move(erase));
        const std::int64_t deleted = co_await running;
        co_return deleted;
    };
    auto erasing = service.withBitchatHistoryErasure(std::move(body));
    const std::int64_t deleted = co_await erasing;
    co_return deleted;
}

QCoro::Task<std::int64_t> MessageErasure::enforceMessageRetentionPolicy(std::string deviceId1, std::string deviceId2,
                                                                        std::int64_t keep) {
    DatabaseService& service = m_service;
    const DatabaseService::MessageMutation mutation(service);
    try {
        // SQLite treats a negative OFFSET as 0, so without this check a keep of -1 would delete
        // every row between the devices. Thrown inside the try block, it leaves as a
        // DatabaseException.
        if (keep < 0) throw ArgumentError("keep");
        auto job = [deviceId1 = std::move(deviceId1), deviceId2 = std::move(deviceId2), keep,
                    records = service.messageRecordEraser()](SqlDatabase& db) {
            SqlTransaction transaction(db);
            // One branch per direction on idx_messages_chat; the second is
            // empty for a device's notes to itself, which the first has.
            auto remove = db.prepare(
                "DELETE FROM messages WHERE id IN (SELECT id FROM ("
                "SELECT id, dateTime FROM messages WHERE toDeviceId = ?2 AND fromDeviceId = ?1 UNION ALL "
                "SELECT id, dateTime FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2 AND ?1 != ?2) "
                "ORDER BY dateTime DESC, id DESC LIMIT -1 OFFSET ?3) RETURNING uniqueId");
            // Rows are ordered newest first, OFFSET skips the ones to keep, and LIMIT -1 takes all
            // the rest. With 5 rows and keep 3, the 2 oldest go; keep 0 removes all 5. The id
            // settles equal times, so the choice is definite.
            remove.bindAll(deviceId1, deviceId2, keep);
            // RETURNING yields one id per deleted row. The loop steps until no row is left, which
            // completes the statement before the commit.
            std::vector<std::string> deleted;
            while (remove.step()) deleted.push_back(remove.text(0));
            // The check-ins of exactly these messages go with them.
            if (records) records->removeForMessages(transaction, deleted);
            transaction.commit();
            // Counted from the returned ids, because removeForMessages may have run statements of
            // its own since the delete, which would change the database's change count.
            return static_cast<std::int64_t>(deleted.size());
        };
        auto running = service.run(std::move(job));
        const std::int64_t deleted = co_await running;
        co_return deleted;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to enforce message retention policy: ") + error.what());
    }
}

QCoro::Task<std::int64_t> MessageErasure::retentionExcess(std::string deviceId1, std::string deviceId2,
                                                          std::int64_t keep) {
    DatabaseService& service = m_service;
    try {
        if (keep < 0) throw ArgumentError("keep");
        // A single SELECT sees one consistent state, so no explicit transaction is opened. The
        // answer holds only for that moment: messages stored before the later delete change what
        // it removes.
        auto job = [deviceId1 = std::move(deviceId1), deviceId2 = std::move(deviceId2), keep](SqlDatabase& db) {
            // The same rows as the retention's delete, on the same index.
            auto count = db.prepare(
                "SELECT count(*) FROM ("
                "SELECT id FROM messages WHERE toDeviceId = ?2 AND fromDeviceId = ?1 UNION ALL "
                "SELECT id FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2 AND ?1 != ?2)");
            count.bindAll(deviceId1, deviceId2);
            // An aggregate without GROUP BY yields exactly one row, even when nothing matches, so
            // the result of step() needs no test.
            count.step();
            const std::int64_t rows = count.integer(0);
            // With 10 rows and keep 8 the excess is 2; with 3 rows it is 0, not -5.
            return rows > keep ? rows - keep : std::int64_t{0};
        };
        auto running = service.run(std::move(job));
        const std::int64_t excess = co_await running;
        co_return excess;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // Uses the same prefix as the delete, so callers cannot tell from it which of the two
        // steps failed.
        throw DatabaseException(std::string("Failed to enforce message retention policy: ") + error.what());
    }
}

}  // namespace ulvox

/*
 * Keeps text records, keyed by namespace and id, in the feature_records table of the history
 * database. The FeatureStore coroutines pack their arguments into a job, hand it to the database
 * service and await its end; the InJob functions hold SQL for use inside such a job. Grouped
 * changes meet in commitRecords, which deletes, upserts and optionally reads back in one
 * transaction, asking an admission check before and after. FeatureMeshStore ties these calls to
 * one namespace, opens the service first and turns a refused admission into false.
 */
#include "ulvoxen_app/storage/history/feature_store.h"

#include <memory>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/storage_errors.h"

namespace ulvox {

namespace {

constexpr const char* kFeatureRead = "SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2 LIMIT 1";
// REPLACE deletes the old row and inserts one with a new rowid, by which listInInsertionOrderInJob
// sorts. With a at rowid 1 and b at 2, writing a again gives it 3 and the list becomes b, a; an
// update in place would keep a first.
constexpr const char* kFeatureUpsert =
    "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kFeatureDelete = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2";

// Expects the columns namespace, id, data, updated in that order, as both list queries select
// them. One record whose data is not text fails the whole list.
std::vector<FeatureRecord> featureRecords(SqlStatement& statement) {
    std::vector<FeatureRecord> result;
    while (statement.step()) {
        // SQLite would convert a blob to text: data that is not text was
        // not written by this store.
        const auto data = statement.value(2);
        const auto* text = data.text();
        if (text == nullptr) throw TypeError(FeatureStore::kDataNotText);
        result.push_back({statement.text(0), statement.text(1), *text, statement.integer(3)});
    }
    return result;
}

// The exception leaves the job before transaction.commit() is reached, so a refusal never commits
// the changes.
void requireCommit(const AdmissionCheck& canCommit) {
    if (!admits(canCommit)) throw FeatureAdmissionCancelled();
}

}  // namespace

// A missing record gives nullopt, while stored empty text gives an empty string.
std::optional<std::string> FeatureStore::readInJob(SqlDatabase& database, const std::string& nameSpace,
                                                   const std::string& id) {
    auto statement = database.prepare(kFeatureRead);
    statement.bindAll(nameSpace, id);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

void FeatureStore::putInJob(SqlDatabase& database, const std::string& nameSpace, const std::string& id,
                            const std::string& data, std::int64_t updated) {
    database.prepare(kFeatureUpsert).bindAll(nameSpace, id, data, updated).run();
}

void FeatureStore::removeInJob(SqlDatabase& database, const std::string& nameSpace, const std::string& id) {
    database.prepare(kFeatureDelete).bindAll(nameSpace, id).run();
}

std::vector<FeatureRecord> FeatureStore::listInInsertionOrderInJob(SqlDatabase& database) {
    // A replaced record is deleted and inserted again, so row identities
    // follow the order of last writes.
    auto statement = database.prepare(
        "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 ORDER BY rowid ASC");
    statement.bind(1, kPrivateReceiptsNamespace);
    return featureRecords(statement);
}

QCoro::Task<std::optional<std::string>> FeatureStore::read(std::string nameSpace, std::string id) {
    // The job takes its arguments along by move, so it refers to nothing in this coroutine while
    // the service runs it.
    auto job = [nameSpace = std::move(nameSpace), id = std::move(id)](SqlDatabase& db) {
        return readInJob(db, nameSpace, id);
    };
    auto running = m_service.runQuick(std::move(job));
    co_return co_await running;
}

// Records with equal stamps, such as those of one commit, come in no defined order among
// themselves.
QCoro::Task<std::vector<FeatureRecord>> FeatureStore::list(std::string nameSpace) {
    auto job = [nameSpace = std::move(nameSpace)](SqlDatabase& db) {
        auto statement = db.prepare(
            "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 ORDER BY updated ASC");
        statement.bind(1, nameSpace);
        return featureRecords(statement);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::vector<FeatureRecord>> FeatureStore::listInInsertionOrder() {
    auto job = [](SqlDatabase& db) { return listInInsertionOrderInJob(db); };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<void> FeatureStore::put(std::string nameSpace, std::string id, std::string data) {
    // The stamp is taken before the job is handed over, so it tells when put ran rather than when
    // the row was written.
    auto job = [nameSpace = std::move(nameSpace), id = std::move(id), data = std::move(data),
                updated = m_service.nowMilliseconds()](SqlDatabase& db) { putInJob(db, nameSpace, id, data, updated); };
    auto running = m_service.run(std::move(job));
    co_await running;
}

QCoro::Task<void> FeatureStore::remove(std::string nameSpace, std::string id) {
    auto job = [nameSpace = std::move(nameSpace), id = std::move(id)](SqlDatabase& db) {
        removeInJob(db, nameSpace, id);
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

QCoro::Task<void> FeatureStore::clear(std::string nameSpace) {
    auto job = [nameSpace = std::move(nameSpace)](SqlDatabase& db) {
        // A single DELETE applies whole or not at all, so no explicit transaction is opened.
        db.prepare("DELETE FROM feature_records WHERE namespace = ?1").bind(1, nameSpace).run();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

QCoro::Task<void> FeatureStore::commit(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes) {
    auto committing = commitRecords(std::move(nameSpace), std::move(upserts), std::move(deletes), {}, false);
    co_await committing;
}

QCoro::Task<void> FeatureStore::commitGuarded(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes,
                                              AdmissionCheck canCommit) {
    auto committing =
        commitRecords(std::move(nameSpace), std::move(upserts), std::move(deletes), std::move(canCommit), false);
    co_await committing;
}

QCoro::Task<void> FeatureStore::commitVerified(std::string nameSpace, std::string id, std::string data,
                                               AdmissionCheck canCommit) {
    FeatureUpserts upserts;
    upserts.emplace_back(std::move(id), std::move(data));
    auto committing = commitRecords(std::move(nameSpace), std::move(upserts), {}, std::move(canCommit), true);
    co_await committing;
}

// Deletes run before upserts, so an id in both lists ends up stored: deleting a and upserting a
// with "x" leaves a holding "x".
QCoro::Task<void> FeatureStore::commitRecords(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes,
                                              AdmissionCheck canCommit, bool verifyUpdates) {
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canCommit));
    // One time for the whole commit: its records carry the same stamp.
    auto job = [nameSpace = std::move(nameSpace), upserts = std::move(upserts), deletes = std::move(deletes),
                verifyUpdates, updated = m_service.nowMilliseconds(),
                canCommit = m_service.checkOnLoop(check)](SqlDatabase& db) {
        SqlTransaction transaction(db);
        requireCommit(canCommit);
        for (const auto& id : deletes) db.prepare(kFeatureDelete).bindAll(nameSpace, id).run();
        for (const auto& [id, data] : upserts) db.prepare(kFeatureUpsert).bindAll(nameSpace, id, data, updated).run();
        if (verifyUpdates) {
            // The read-back runs in the same transaction, which sees its own uncommitted rows, so
            // a mismatch throws before the commit. An id given twice with different data would
            // fail here, as the later text has replaced the earlier.
            for (const auto& [id, data] : upserts) {
                auto statement = db.prepare(kFeatureRead);
                statement.bindAll(nameSpace, id);
                // NULL is refused by itself, so it cannot pass for empty text.
                if (!statement.step() || statement.isNull(0) || statement.text(0) != data) {
                    throw FeatureRecordReadbackMismatch();
                }
            }
        }
        // Asked again because the answer may have changed while the statements ran; this is the
        // last point at which the change can be dropped.
        requireCommit(canCommit);
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

// The operations below await this first, directly or through commitGuarded, so the service's open
// is asked again each time.
QCoro::Task<void> FeatureMeshStore::open() {
    auto opening = m_store.service().open();
    co_await opening;
}

QCoro::Task<std::vector<std::string>> FeatureMeshStore::load() {
    auto opening = open();
    co_await opening;
    auto listing = m_store.list(m_nameSpace);
    auto records = co_await listing;
    std::vector<std::string> frames;
    frames.reserve(records.size());
    // Frames keep the order of the list, oldest stamp first, and lose their ids.
    for (auto& record : records) frames.push_back(std::move(record.data));
    co_return frames;
}

QCoro::Task<void> FeatureMeshStore::put(std::string id, std::string frame) {
    auto opening = open();
    co_await opening;
    auto putting = m_store.put(m_nameSpace, std::move(id), std::move(frame));
    co_await putting;
}

QCoro::Task<void> FeatureMeshStore::remove(std::string id) {
    auto opening = open();
    co_await opening;
    auto removing = m_store.remove(m_nameSpace, std::move(id));
    co_await removing;
}

QCoro::Task<void> FeatureMeshStore::removeText(std::string frame) {
    auto opening = open();
    co_await opening;
    auto listing = m_store.list(m_nameSpace);
    const auto records = co_await listing;
    FeatureDeletes holding;
    for (const auto& record : records) {
        // The whole text is compared, so each listed record holding exactly this frame is removed,
        // whatever its id.
        if (record.data == frame) holding.push_back(record.id);
    }
    if (holding.empty()) co_return;
    auto committing = m_store.commit(m_nameSpace, {}, std::move(holding));
    co_await committing;
}

QCoro::Task<void> FeatureMeshStore::clear() {
    auto opening = open();
    co_await opening;
    auto clearing = m_store.clear(m_nameSpace);
    co_await clearing;
}

// True means committed and false that the check refused; any other failure still reaches the
// caller as an exception.
QCoro::Task<bool> FeatureMeshStore::commitGuarded(FeatureUpserts upserts, FeatureDeletes removals,
                                                  AdmissionCheck canCommit) {
    auto opening = open();
    co_await opening;
    try {
        auto committing =
            m_store.commitGuarded(m_nameSpace, std::move(upserts), std::move(removals), std::move(canCommit));
        // The await has to stay inside the try, because the job's exception surfaces here.
        co_await committing;
        co_return true;
    } catch (const FeatureAdmissionCancelled&) {
        co_return false;
    }
}

// The new frame and the removals share one transaction, so a frame can replace older ones in one
// step. Naming the new id among the removals does no harm, as deletes run first.
QCoro::Task<bool> FeatureMeshStore::putGuarded(std::string id, std::string frame, AdmissionCheck canCommit,
                                               FeatureDeletes removals) {
    FeatureUpserts upserts;
    upserts.emplace_back(std::move(id), std::move(frame));
    auto committing = commitGuarded(std::move(upserts), std::move(removals), std::move(canCommit));
    co_return co_await committing;
}

}  // namespace ulvox

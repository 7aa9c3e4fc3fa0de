/*
 * Stores the transfer's pending work as rows of the shared feature_records table and reads it
 * back. Both operations first open the database if needed, then hand a self-contained job to the
 * storage worker and wait for it. A commit carries its admission check into the job, where a
 * refusal throws and so leaves the transaction uncommitted.
 */
#include "ulvoxen_app/groups/group_media_database_journal.h"

#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

constexpr const char* kListJournal = "SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY id";
constexpr const char* kDeleteJournal = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2";
// Updates in place on a repeated id, so there is one row per namespace and id, and a rewritten
// entry keeps neither its old data nor its old time.
constexpr const char* kUpsertJournal =
    "INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (namespace, id) DO UPDATE SET data = excluded.data, updated = excluded.updated";

void requireJournalAdmitted(const AdmissionCheck& check) {
    // Throwing, rather than returning a flag, is what leaves the job before transaction.commit()
    // is reached.
    if (!admits(check)) throw GroupAdmissionCancelled();
}

}  // namespace

QCoro::Task<void> GroupMediaDatabaseJournal::openDatabase() {
    if (m_database.isOpen()) co_return;
    auto opening = m_database.open();
    co_await opening;
}

QCoro::Task<std::vector<std::pair<std::string, std::string>>> GroupMediaDatabaseJournal::load() {
    auto opening = openDatabase();
    co_await opening;
    auto job = [](SqlDatabase& db) {
        auto statement = db.prepare(kListJournal);
        // The table is shared with other features, so each statement here is bound to this
        // journal's namespace.
        statement.bindAll(std::string(kNamespace));
        std::vector<std::pair<std::string, std::string>> rows;
        while (statement.step()) rows.emplace_back(statement.text(0), statement.text(1));
        return rows;
    };
    auto running = m_database.run(std::move(job));
    std::vector<std::pair<std::string, std::string>> rows = co_await running;
    co_return rows;
}

QCoro::Task<void> GroupMediaDatabaseJournal::commit(std::map<std::string, std::string> writes,
                                                    std::vector<std::string> deletes, std::function<bool()> check) {
    auto opening = openDatabase();
    co_await opening;
    // Held by this coroutine: a job whose commit was abandoned is refused.
    const auto held = std::make_shared<const AdmissionCheck>(std::move(check));
    auto job = [writes = std::move(writes), deletes = std::move(deletes), canCommit = m_database.checkOnLoop(held),
                updated = m_database.nowMilliseconds()](SqlDatabase& db) {
        SqlTransaction transaction(db);
        requireJournalAdmitted(canCommit);
        const std::string nameSpace(kNamespace);
        // Deletes run before writes. An id present in both lists therefore ends up stored with its
        // new data.
        for (const auto& id : deletes) db.prepare(kDeleteJournal).bindAll(nameSpace, id).run();
        for (const auto& [id, data] : writes) {
            requireJournalAdmitted(canCommit);
            // The clock is read on the loop, once for the commit: the job
            // runs on the storage worker.
            db.prepare(kUpsertJournal).bindAll(nameSpace, id, data, updated).run();
        }
        // Asked a last time after the writes, so that admission lost during them still prevents
        // the commit.
        requireJournalAdmitted(canCommit);
        transaction.commit();
    };
    auto running = m_database.run(std::move(job));
    co_await running;
}

}  // namespace ulvox

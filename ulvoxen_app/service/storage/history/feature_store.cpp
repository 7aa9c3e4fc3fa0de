#include "ulvoxen_app/service/storage/history/feature_store.h"

#include "ulvoxen_app/service/errors/app_errors.h"
#include "ulvoxen_app/service/storage/history/database_service.h"
#include "ulvoxen_app/service/storage/sql/sql_transaction.h"
#include "ulvoxen_app/service/storage/sql/storage_errors.h"

namespace ulvox {

namespace {

std::vector<FeatureRecord> records(SqlStatement& statement) {
    std::vector<FeatureRecord> result;
    while (statement.step()) {
        result.push_back({statement.text(0), statement.text(1), statement.text(2), statement.integer(3)});
    }
    return result;
}

void requireCommit(const AdmissionCheck& canCommit) {
    if (!admits(canCommit)) throw FeatureAdmissionCancelled();
}

}  // namespace

std::optional<std::string> FeatureStore::read(std::string_view nameSpace, std::string_view id) {
    auto statement =
        m_service.database().prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2 LIMIT 1");
    statement.bindAll(nameSpace, id);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

std::vector<FeatureRecord> FeatureStore::list(std::string_view nameSpace) {
    auto statement = m_service.database().prepare(
        "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 ORDER BY updated ASC");
    statement.bind(1, nameSpace);
    return records(statement);
}

std::vector<FeatureRecord> FeatureStore::listInInsertionOrder() {
    // A replaced record is deleted and inserted again, so row identities
    // follow the order of last writes.
    auto statement = m_service.database().prepare(
        "SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ?1 ORDER BY rowid ASC");
    statement.bind(1, kPrivateReceiptsNamespace);
    return records(statement);
}

void FeatureStore::put(std::string_view nameSpace, std::string_view id, std::string_view data) {
    auto statement = m_service.database().prepare(
        "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)");
    statement.bindAll(nameSpace, id, data, m_service.nowMilliseconds()).run();
}

void FeatureStore::remove(std::string_view nameSpace, std::string_view id) {
    auto statement = m_service.database().prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2");
    statement.bindAll(nameSpace, id).run();
}

void FeatureStore::commit(std::string_view nameSpace, const FeatureUpserts& upserts, const FeatureDeletes& deletes) {
    commitRecords(nameSpace, upserts, deletes, {}, false);
}

void FeatureStore::commitGuarded(std::string_view nameSpace, const FeatureUpserts& upserts,
                                 const FeatureDeletes& deletes, const AdmissionCheck& canCommit) {
    commitRecords(nameSpace, upserts, deletes, canCommit, false);
}

void FeatureStore::commitVerified(std::string_view nameSpace, std::string_view id, std::string_view data,
                                  const AdmissionCheck& canCommit) {
    commitRecords(nameSpace, {{std::string(id), std::string(data)}}, {}, canCommit, true);
}

void FeatureStore::commitRecords(std::string_view nameSpace, const FeatureUpserts& upserts,
                                 const FeatureDeletes& deletes, const AdmissionCheck& canCommit, bool verifyUpdates) {
    auto& database = m_service.database();
    SqlTransaction transaction(database);
    requireCommit(canCommit);
    for (const auto& id : deletes) {
        auto statement = database.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2");
        statement.bindAll(nameSpace, id).run();
    }
    // One time for the whole commit: its records carry the same stamp.
    const std::int64_t updated = m_service.nowMilliseconds();
    for (const auto& [id, data] : upserts) {
        auto statement = database.prepare(
            "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)");
        statement.bindAll(nameSpace, id, data, updated).run();
    }
    if (verifyUpdates) {
        for (const auto& [id, data] : upserts) {
            auto statement =
                database.prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2 LIMIT 1");
            statement.bindAll(nameSpace, id);
            if (!statement.step() || statement.isNull(0) || statement.text(0) != data) {
                throw FeatureRecordReadbackMismatch();
            }
        }
    }
    requireCommit(canCommit);
    transaction.commit();
}

std::vector<std::string> FeatureMeshStore::load() {
    std::vector<std::string> frames;
    for (auto& record : m_store.list(m_nameSpace)) frames.push_back(std::move(record.data));
    return frames;
}

void FeatureMeshStore::put(std::string_view id, std::string_view frame) { m_store.put(m_nameSpace, id, frame); }

void FeatureMeshStore::remove(std::string_view id) { m_store.remove(m_nameSpace, id); }

void FeatureMeshStore::clear() {
    FeatureDeletes ids;
    for (auto& record : m_store.list(m_nameSpace)) ids.push_back(std::move(record.id));
    m_store.commit(m_nameSpace, {}, ids);
}

bool FeatureMeshStore::commitGuarded(const FeatureUpserts& upserts, const FeatureDeletes& removals,
                                     const AdmissionCheck& canCommit) {
    try {
        m_store.commitGuarded(m_nameSpace, upserts, removals, canCommit);
        return true;
    } catch (const FeatureAdmissionCancelled&) {
        return false;
    }
}

bool FeatureMeshStore::putGuarded(std::string_view id, std::string_view frame, const AdmissionCheck& canCommit,
                                  const FeatureDeletes& removals) {
    return commitGuarded({{std::string(id), std::string(frame)}}, removals, canCommit);
}

}  // namespace ulvox

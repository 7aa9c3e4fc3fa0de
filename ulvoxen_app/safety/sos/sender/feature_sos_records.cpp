/*
 * Reads and writes the SOS sender's records through a FeatureStore. Both commit forms hand one
 * batch of upserts and deletes to the store in a single call, so whether they land together is up
 * to the store. Errors from the store reach the caller unchanged through the awaited task.
 */
#include "ulvoxen_app/safety/sos/sender/feature_sos_records.h"

#include <QCoroTask>

namespace ulvox::sos {

QCoro::Task<std::vector<StoredSosRecord>> FeatureSosRecords::list(std::string nameSpace) {
    auto listing = m_store.list(std::move(nameSpace));
    const std::vector<FeatureRecord> listed = co_await listing;
    std::vector<StoredSosRecord> records;
    records.reserve(listed.size());
    // Only the id and the data go on to the sender, in the order the store listed them; an empty
    // namespace gives an empty vector.
    for (const FeatureRecord& record : listed) records.push_back({record.id, record.data});
    co_return records;
}

QCoro::Task<void> FeatureSosRecords::commit(std::string nameSpace,
                                            std::vector<std::pair<std::string, std::string>> upserts,
                                            std::vector<std::string> deletes) {
    auto committing = m_store.commit(std::move(nameSpace), std::move(upserts), std::move(deletes));
    co_await committing;
}

QCoro::Task<void> FeatureSosRecords::commitGuarded(std::string nameSpace,
                                                   std::vector<std::pair<std::string, std::string>> upserts,
                                                   std::vector<std::string> deletes, AdmissionCheck check) {
    auto committing =
        m_store.commitGuarded(std::move(nameSpace), std::move(upserts), std::move(deletes), std::move(check));
    co_await committing;
}

}  // namespace ulvox::sos

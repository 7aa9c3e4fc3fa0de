/*
 * Hands each operation's arguments to the feature store under one fixed namespace and returns the
 * store's own task, with no coroutine of its own in between.
 */
#include "ulvoxen_app/safety/arrival/arrival_record_store.h"

#include <QCoroTask>

namespace ulvox::arrival {

QCoro::Task<std::vector<FeatureRecord>> FeatureArrivalRecords::list() { return m_store->list(kNameSpace); }

QCoro::Task<void> FeatureArrivalRecords::put(std::string id, std::string data) {
    return m_store->put(kNameSpace, std::move(id), std::move(data));
}

QCoro::Task<void> FeatureArrivalRecords::commit(FeatureUpserts upserts, FeatureDeletes deletes) {
    return m_store->commit(kNameSpace, std::move(upserts), std::move(deletes));
}

}  // namespace ulvox::arrival

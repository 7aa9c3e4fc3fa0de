/*
 * Passes each call on to the feature store under kNamespace, moving the caller's strings along.
 * Each coroutine waits for the store's task, so a failure there reaches whoever awaits the call.
 */
#include "ulvoxen_app/safety/status/feature_safety_records.h"

#include <QCoroTask>

#include "ulvoxen_app/safety/status/safety_status_records.h"

namespace ulvox::safety {

QCoro::Task<std::optional<std::string>> FeatureSafetyRecords::read(std::string id) {
    auto reading = m_store.read(kNamespace, std::move(id));
    co_return co_await reading;
}

QCoro::Task<void> FeatureSafetyRecords::put(std::string id, std::string data) {
    auto writing = m_store.put(kNamespace, std::move(id), std::move(data));
    co_await writing;
}

QCoro::Task<void> FeatureSafetyRecords::remove(std::string id) {
    auto removing = m_store.remove(kNamespace, std::move(id));
    co_await removing;
}

}  // namespace ulvox::safety

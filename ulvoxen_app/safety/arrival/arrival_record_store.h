// The arrival sender's records in the feature store, namespace
// "arrival_sender".
#pragma once

#include <memory>

#include "ulvoxen_app/safety/arrival/arrival_sender_ports.h"

namespace ulvox::arrival {

// The namespace is fixed here, so a caller cannot reach records kept under another one. The store
// must not be null, because the operations use it without a check.
class FeatureArrivalRecords final : public ArrivalRecordStore {
public:
    explicit FeatureArrivalRecords(std::shared_ptr<FeatureStore> store) : m_store(std::move(store)) {}

    QCoro::Task<std::vector<FeatureRecord>> list() override;
    QCoro::Task<void> put(std::string id, std::string data) override;
    QCoro::Task<void> commit(FeatureUpserts upserts, FeatureDeletes deletes) override;

private:
    std::shared_ptr<FeatureStore> m_store;
};

}  // namespace ulvox::arrival

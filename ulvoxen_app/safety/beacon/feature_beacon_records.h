// The beacon record as the feature record "local" of the history's
// namespace "beacon_mode".
#pragma once

#include "ulvoxen_app/safety/beacon/beacon_mode.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::safety {

class FeatureBeaconRecords final : public BeaconRecordStore {
public:
    explicit FeatureBeaconRecords(FeatureStore store) : m_store(store) {}

    QCoro::Task<std::optional<std::string>> read() override;
    QCoro::Task<void> save(std::string data, AdmissionCheck canCommit) override;
    QCoro::Task<void> remove(AdmissionCheck canCommit) override;

private:
    FeatureStore m_store;
};

}  // namespace ulvox::safety

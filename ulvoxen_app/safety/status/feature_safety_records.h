// The safety status's records as feature records of the history database.
#pragma once

#include "ulvoxen_app/safety/status/safety_status_ports.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::safety {

class FeatureSafetyRecords final : public SafetyStatusRecords {
public:
    explicit FeatureSafetyRecords(FeatureStore store) : m_store(store) {}

    QCoro::Task<std::optional<std::string>> read(std::string id) override;
    QCoro::Task<void> put(std::string id, std::string data) override;
    QCoro::Task<void> remove(std::string id) override;

private:
    FeatureStore m_store;
};

}  // namespace ulvox::safety

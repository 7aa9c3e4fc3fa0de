// FeatureSosRecords: the SOS sender's records as feature records of the
// history database.
#pragma once

#include "ulvoxen_app/safety/sos/sender/sos_sender_ports.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::sos {

// Adapts a FeatureStore to the SosRecordStore port, so the sender depends on the port alone. It
// adds no caching or retries: each call goes straight to the store.
class FeatureSosRecords final : public SosRecordStore {
public:
    explicit FeatureSosRecords(FeatureStore store) : m_store(store) {}

    QCoro::Task<std::vector<StoredSosRecord>> list(std::string nameSpace) override;
    QCoro::Task<void> commit(std::string nameSpace, std::vector<std::pair<std::string, std::string>> upserts,
                             std::vector<std::string> deletes) override;
    QCoro::Task<void> commitGuarded(std::string nameSpace, std::vector<std::pair<std::string, std::string>> upserts,
                                    std::vector<std::string> deletes, AdmissionCheck check) override;

private:
    // Held by value, copied from the constructor's argument, so no reference to the caller's
    // object is kept.
    FeatureStore m_store;
};

}  // namespace ulvox::sos

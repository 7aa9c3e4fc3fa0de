// FeatureStore: the small durable state of features as namespaced JSON
// records in the one table feature_records of the history database. A
// commit applies the deletes and then the upserts of one namespace as one
// transaction, optionally guarded by a callback asked before and after the
// writes and optionally verified by reading the records back.
//
// FeatureMeshStore adapts one namespace to the mesh router's frame store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class DatabaseService;

struct FeatureRecord {
    std::string nameSpace;
    std::string id;
    std::string data;
    // Milliseconds since the epoch of the last write.
    std::int64_t updated = 0;

    bool operator==(const FeatureRecord&) const = default;
};

// Applied in this order.
using FeatureUpserts = std::vector<std::pair<std::string, std::string>>;
using FeatureDeletes = std::vector<std::string>;

class FeatureStore {
public:
    // The namespace of the private receipt queue, listed in insertion order.
    static constexpr std::string_view kPrivateReceiptsNamespace = "private_receipts";

    explicit FeatureStore(DatabaseService& service) : m_service(service) {}

    std::optional<std::string> read(std::string_view nameSpace, std::string_view id);
    // Every record of the namespace, oldest update first (ties in no promised order).
    std::vector<FeatureRecord> list(std::string_view nameSpace);
    // The private receipt queue in the order its records were last written.
    std::vector<FeatureRecord> listInInsertionOrder();
    // Inserts or replaces one record, outside any transaction.
    void put(std::string_view nameSpace, std::string_view id, std::string_view data);
    void remove(std::string_view nameSpace, std::string_view id);

    void commit(std::string_view nameSpace, const FeatureUpserts& upserts, const FeatureDeletes& deletes);
    // FeatureAdmissionCancelled when canCommit answers false before or after
    // the writes; nothing of the commit remains.
    void commitGuarded(std::string_view nameSpace, const FeatureUpserts& upserts, const FeatureDeletes& deletes,
                       const AdmissionCheck& canCommit);
    // One record, guarded and read back: FeatureRecordReadbackMismatch when the
    // stored text differs.
    void commitVerified(std::string_view nameSpace, std::string_view id, std::string_view data,
                        const AdmissionCheck& canCommit);

private:
    void commitRecords(std::string_view nameSpace, const FeatureUpserts& upserts, const FeatureDeletes& deletes,
                       const AdmissionCheck& canCommit, bool verifyUpdates);

    DatabaseService& m_service;
};

class FeatureMeshStore {
public:
    FeatureMeshStore(std::string nameSpace, FeatureStore& store) : m_nameSpace(std::move(nameSpace)), m_store(store) {}

    const std::string& nameSpace() const { return m_nameSpace; }
    // The frame texts of the namespace, oldest update first.
    std::vector<std::string> load();
    void put(std::string_view id, std::string_view frame);
    void remove(std::string_view id);
    // Deletes every record of the namespace in one commit.
    void clear();
    // False when the guard refused; every other failure passes on.
    bool commitGuarded(const FeatureUpserts& upserts, const FeatureDeletes& removals, const AdmissionCheck& canCommit);
    bool putGuarded(std::string_view id, std::string_view frame, const AdmissionCheck& canCommit,
                    const FeatureDeletes& removals);

private:
    std::string m_nameSpace;
    FeatureStore& m_store;
};

}  // namespace ulvox

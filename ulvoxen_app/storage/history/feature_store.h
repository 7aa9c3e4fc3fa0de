// FeatureStore: the small durable state of features as namespaced JSON
// records in the one table feature_records of the history database. A
// commit applies the deletes and then the upserts of one namespace as one
// transaction, optionally guarded by a callback asked before and after the
// writes and optionally verified by reading the records back.
//
// FeatureMeshStore adapts one namespace to the mesh router's guarded frame
// store; PublicMeshStore is the same over the router's public frames, a type
// of its own so the router's stores cannot be mixed up. Their operations
// open the database first when it is not open yet, so they can be built
// before it opens.
//
// Each operation is a job of the history connection: writes and lists on the
// storage worker, the read of one record at once when the connection is
// idle. A guard is asked on the loop thread while the job waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class DatabaseService;
class SqlDatabase;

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

    // TypeError with this text when a listed record's data is not text.
    static constexpr const char* kDataNotText = "Feature record data is not text";

    explicit FeatureStore(DatabaseService& service) : m_service(service) {}

    DatabaseService& service() const { return m_service; }

    QCoro::Task<std::optional<std::string>> read(std::string nameSpace, std::string id);
    // Every record of the namespace, oldest update first (ties in no promised order).
    QCoro::Task<std::vector<FeatureRecord>> list(std::string nameSpace);
    // The private receipt queue in the order its records were last written.
    QCoro::Task<std::vector<FeatureRecord>> listInInsertionOrder();
    // Inserts or replaces one record, outside any transaction.
    QCoro::Task<void> put(std::string nameSpace, std::string id, std::string data);
    QCoro::Task<void> remove(std::string nameSpace, std::string id);
    // Deletes every record of the namespace in one transaction.
    QCoro::Task<void> clear(std::string nameSpace);

    // One record read and written inside a job of the history connection,
    // for a writer whose record must land in the same transaction as its
    // other rows (so neither is ever durable without the other).
    static std::optional<std::string> readInJob(SqlDatabase& database, const std::string& nameSpace,
                                                const std::string& id);
    static void putInJob(SqlDatabase& database, const std::string& nameSpace, const std::string& id,
                         const std::string& data, std::int64_t updated);
    static void removeInJob(SqlDatabase& database, const std::string& nameSpace, const std::string& id);
    static std::vector<FeatureRecord> listInInsertionOrderInJob(SqlDatabase& database);

    QCoro::Task<void> commit(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes);
    // FeatureAdmissionCancelled when canCommit answers false before or after
    // the writes; nothing of the commit remains.
    QCoro::Task<void> commitGuarded(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes,
                                    AdmissionCheck canCommit);
    // One record, guarded and read back: FeatureRecordReadbackMismatch when the
    // stored text differs.
    QCoro::Task<void> commitVerified(std::string nameSpace, std::string id, std::string data, AdmissionCheck canCommit);

private:
    QCoro::Task<void> commitRecords(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes,
                                    AdmissionCheck canCommit, bool verifyUpdates);

    DatabaseService& m_service;
};

class FeatureMeshStore : public GuardedMeshStore {
public:
    FeatureMeshStore(std::string nameSpace, FeatureStore& store) : m_nameSpace(std::move(nameSpace)), m_store(store) {}

    const std::string& nameSpace() const { return m_nameSpace; }
    // The frame texts of the namespace, oldest update first.
    QCoro::Task<std::vector<std::string>> load() override;
    QCoro::Task<void> put(std::string id, std::string frame) override;
    QCoro::Task<void> remove(std::string id) override;
    QCoro::Task<void> removeText(std::string frame) override;
    // Deletes every record of the namespace in one transaction.
    QCoro::Task<void> clear() override;
    // False when the guard refused; every other failure passes on.
    QCoro::Task<bool> commitGuarded(FeatureUpserts upserts, FeatureDeletes removals, AdmissionCheck canCommit) override;
    QCoro::Task<bool> putGuarded(std::string id, std::string frame, AdmissionCheck canCommit,
                                 FeatureDeletes removals) override;

private:
    QCoro::Task<void> open();

    std::string m_nameSpace;
    FeatureStore& m_store;
};

class PublicMeshStore final : public FeatureMeshStore {
public:
    // The namespace the transport service keeps the public frames in.
    static constexpr std::string_view kNameSpace = "area_mesh";

    explicit PublicMeshStore(FeatureStore& store, std::string nameSpace = std::string(kNameSpace))
        : FeatureMeshStore(std::move(nameSpace), store) {}
};

}  // namespace ulvox

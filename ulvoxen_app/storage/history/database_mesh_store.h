// DatabaseMeshStore: the mesh router's queue of frames in transit, one row
// (id, frame) per frame in the table mesh_queue of the history database.
//
// Every operation opens the database when it is not open yet and then runs
// as a job of the history connection on the storage worker, so the store can
// be built before the database opens. Writes are durable when they return:
// the writes that come while the worker is still busy with earlier work wait
// together and commit in one transaction (a relay's window of frames arrives
// nearly at once, and each commit costs a sync of the journal), in the order
// they were called. A removal for a receipt leaves its sync to the next
// synced commit unless it shares its commit with a synced write; a put
// that a removal of the same frame follows in one commit is not written.
// Failures of the database pass unchanged to every caller whose write was
// in the failed transaction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

class DatabaseService;

class DatabaseMeshStore final : public MeshStore {
public:
    // TypeError with this text when a stored frame is not text.
    static constexpr const char* kFrameNotText = "Stored mesh frame is not text";

    explicit DatabaseMeshStore(DatabaseService& service) : m_service(service) {}

    // Every queued frame, in the table's natural row order (no order promised).
    QCoro::Task<std::vector<std::string>> load() override;
    QCoro::Task<void> put(std::string id, std::string frame) override;
    QCoro::Task<void> remove(std::string id) override;
    QCoro::Task<void> removeReceipted(std::string id) override;
    QCoro::Task<void> removeText(std::string frame) override;

    struct Write;
    struct Batch;

private:
    QCoro::Task<void> write(Write change);

    DatabaseService& m_service;
    // The batch whose job has not started on the worker yet, which a new
    // write joins; a new batch starts once it has.
    std::shared_ptr<Batch> m_open;
};

}  // namespace ulvox

// SosBeaconCoordinator: the SOS sender's beacon path. While a beacon SOS
// delivery is bound and current, each resume pass picks, for every job of
// the beacon's batches, what is due (the SOS, then its point update, then
// its closure), and sends it straight over the mesh under the beacon's
// consent, at most 8 times per item and never after 24 hours. The attempt is
// counted and stored before each send, so a send cut short by a restart
// still counts; a recipient whose lease or grant no longer holds gets that
// item marked failed or unavailable, and nothing is marked while the
// delivery itself stops being current.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/safety/sos/sender/sos_batch_coordinator.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_store.h"

namespace ulvox::sos {

// What is due for one job of a beacon batch.
struct BeaconSosWork {
    ProtocolTime created;
    std::optional<SharedLocation> location;
    std::string text;
    std::string uid;
    // None for the SOS itself.
    std::optional<AuthorUpdate> update;
};

class SosBeaconCoordinator {
public:
    using Step = std::function<QCoro::Task<void>()>;
    // Runs a step in the sender's ordered chain.
    using Ordered = std::function<SharedResult<void>(Step step)>;

    SosBeaconCoordinator(SosSenderStore& store, SosBatchCoordinator& batches, Ordered ordered)
        : m_store(store), m_batches(batches), m_ordered(std::move(ordered)) {}

    // A bound delivery that is current.
    bool deliveryCurrent() const;
    // One pass over the bound delivery's batches; shared while one runs.
    SharedResult<void> resumeBeacon();

    static std::optional<BeaconSosWork> selectWork(const SosBatch& batch, const PendingSos& job);
    static SosBatch finishWork(SosBatch batch, const PendingSos& job, const BeaconSosWork& work, bool success);

private:
    QCoro::Task<void> pass(std::shared_ptr<BeaconSosDelivery> delivery);
    QCoro::Task<void> send(std::shared_ptr<BeaconSosDelivery> delivery, std::string batchId, PendingSos job);

    SosSenderStore& m_store;
    SosBatchCoordinator& m_batches;
    Ordered m_ordered;
    std::optional<SharedResult<void>> m_pass;
};

}  // namespace ulvox::sos

// SosSenderService: the one long-lived service that owns the device's SOS
// work. Every operation that reads or changes the stored work runs as one
// step of its serial queue, on freshly loaded stores; resumption passes
// hand the work to delivery every 30 seconds, after each change and when a
// beacon delivery is bound. While a history erasure runs, nothing is
// started or continued and every guarded save answers false.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/safety/sos/sender/sos_batch_coordinator.h"
#include "ulvoxen_app/safety/sos/sender/sos_beacon_coordinator.h"
#include "ulvoxen_app/safety/sos/sender/sos_point_coordinator.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_store.h"

namespace ulvox {

class Timer;
class TimerFactory;

namespace sos {

inline constexpr const char* kSelectionUnavailable = "SOS selection unavailable";
inline constexpr const char* kBeaconOwnerRemains = "A beacon SOS delivery owner remains";
inline constexpr std::chrono::seconds kResumePeriod{30};

class SosSenderService final : public AppLifecycle, public ulvox::SosSenderService {
    Q_OBJECT
public:
    // Touches no storage; `host`, `records` and `timers` outlive the service.
    SosSenderService(SosSenderHost& host, SosRecordStore& records, TimerFactory& timers);
    ~SosSenderService() override;

    // Starts the timer, waits for the first load and resumes once.
    void onInit() override;
    QCoro::Task<void> onClose() override;

    // --- the cells
    const std::vector<PendingSos>& pending() const { return m_store.state().pending; }
    const std::vector<SosBatch>& batches() const { return m_store.state().batches; }
    const std::vector<std::string>& selectionKeys() const { return m_store.state().selectionKeys; }
    bool selectionRemembered() const { return m_store.state().selectionRemembered; }
    std::optional<bool> rememberedNearby() const { return m_store.state().rememberedNearby; }
    const std::optional<SosDispatchFeedback>& feedback() const { return m_store.state().feedback; }
    // The delivery card was closed: the feedback goes from every place
    // that shows it.
    void clearFeedback();
    std::size_t unreadableCount() const { return m_store.state().unreadableCount; }
    bool retryNeeded() const { return m_store.state().retryNeeded; }
    bool dispatching() const { return m_store.state().dispatching; }

    // Completes when the first load has ended; never fails.
    SharedResult<void> ready();

    std::vector<PrivateTarget> availableTargets() const;
    std::vector<PrivateTarget> initialTargets() const;
    bool selectionUnreadable() const;
    bool revoked(const PrivateTarget& target) const { return m_store.revoked(target); }
    bool automaticTargetPermitted(const PrivateTarget& target, bool verifiedOnly) const {
        return m_store.automaticTargetPermitted(target, verifiedOnly);
    }

    QCoro::Task<void> rememberSelection(bool nearby, std::vector<PrivateTarget> targets);
    QCoro::Task<void> abandon(std::string id);
    QCoro::Task<void> duringHistoryErasure(ErasureBody body, std::optional<std::string> contactId = std::nullopt,
                                           std::optional<std::string> messageId = std::nullopt) override;

    QCoro::Task<SosBatch> dispatch(SosDispatchRequest request);
    QCoro::Task<void> closeBatch(std::string id, AuthorUpdateStatus status, std::string text,
                                 AdmissionCheck canAdmit = {});
    std::optional<SosBatch> batchForReference(const std::string& reference) const {
        return m_batches.batchForReference(reference);
    }
    QCoro::Task<SosBatchPoint> appendPoint(SosPointRequest request);

    // Hands stored work to delivery: one ordinary pass, shared while it runs.
    SharedResult<void> resume();

    // StateError "A beacon SOS delivery owner remains" when closed or bound.
    void bindBeaconDelivery(std::shared_ptr<BeaconSosDelivery> delivery);
    // Retires the bound delivery and, with `eraseMode`, removes the batches
    // of that beacon record.
    QCoro::Task<void> endBeaconDelivery(std::optional<std::string> eraseMode = std::nullopt);

private:
    template <typename Action>
    auto ordered(Action action);
    // A step of the beacon path in the same chain.
    SharedResult<void> orderedStep(SosBeaconCoordinator::Step step);
    QCoro::Task<void> firstLoad();
    QCoro::Task<void> ordinaryPass();
    QCoro::Task<bool> resumePendingWork();
    void startResume();

    SosSenderHost& m_host;
    SosRecordStore& m_records;
    TimerFactory& m_timers;
    SosSenderStore m_store;
    SosPointCoordinator m_points;
    SosBatchCoordinator m_batches;
    SosBeaconCoordinator m_beacon;
    OperationChain m_chain;
    std::optional<SharedResult<void>> m_ready;
    std::optional<SharedResult<void>> m_ordinaryPass;
    std::unique_ptr<Timer> m_timer;
    TaskOwner m_tasks;
};

}  // namespace sos
}  // namespace ulvox

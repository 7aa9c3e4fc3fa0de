// SosSenderStore: the state the SOS sender and its coordinators share, and
// the store and loader over it: reading both record namespaces (counting
// what cannot be read and leaving it in place), saving one batch, the cells
// the screens watch, and the rules that decide whether a target may still
// receive SOS and whether a pass may go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/safety/sos/pending_sos.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_ports.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"
#include "ulvoxen_app/safety/sos/sos_dispatch_feedback.h"

namespace ulvox::sos {

inline constexpr const char* kPendingNamespace = "private_sos";
inline constexpr const char* kBatchNamespace = "sos_batches";
inline constexpr const char* kSelectionId = "selection";
inline constexpr std::size_t kMaxPendingRecords = 1000;
inline constexpr std::size_t kMaxBatches = 128;
inline constexpr std::chrono::seconds kWorkWindow{86'400};
inline constexpr std::chrono::seconds kPublicWindow{21'600};

inline constexpr const char* kOwnerChanged = "SOS owner changed";
inline constexpr const char* kInvalidRecord = "Invalid SOS record";
inline constexpr const char* kAccountChanged = "SOS account changed";
inline constexpr const char* kForeignPointBinding = "Foreign SOS point action binding";
inline constexpr const char* kBatchLimit = "SOS batch limit";
inline constexpr const char* kSenderClosed = "SOS sender closed";

struct SosSenderState {
    // --- the cells
    std::vector<PendingSos> pending;
    std::vector<SosBatch> batches;
    std::vector<std::string> selectionKeys;
    bool selectionRemembered = false;
    std::optional<bool> rememberedNearby;
    std::optional<SosDispatchFeedback> feedback;
    std::size_t unreadableCount = 0;
    bool retryNeeded = false;
    bool dispatching = false;

    // --- the stores as loaded, in load order
    std::vector<PendingSos> work;
    std::set<std::string> unreadableWork;
    std::vector<SosBatch> batchMap;
    std::set<std::string> unreadableBatches;
    bool loaded = false;
    int erasures = 0;
    bool closed = false;
    std::shared_ptr<BeaconSosDelivery> beaconDelivery;

    const SosBatch* findBatch(const std::string& id) const;
    const PendingSos* findWork(const std::string& id) const;
};

class SosSenderStore {
public:
    // `changed` tells the screens the cells moved.
    SosSenderStore(SosSenderHost& host, SosRecordStore& records, std::function<void()> changed);

    SosSenderState& state() { return m_state; }
    const SosSenderState& state() const { return m_state; }
    SosSenderHost& host() const { return m_host; }
    SosRecordStore& records() const { return m_records; }

    // Both namespaces; a failed listing fails and leaves the stores as they were.
    QCoro::Task<void> load();
    QCoro::Task<void> loadBatches();
    // Recomputes the cells from the stores; nothing once closed.
    void publish();

    // The record text of a batch: {"owner", "batch"}.
    std::string batchSaved(const SosBatch& batch) const;
    // Writes the batch (guarded when `check` is given), then puts it in the map.
    QCoro::Task<void> saveBatch(SosBatch batch, AdmissionCheck check = {});
    // Deletes the records of the batches in one commit and drops them.
    QCoro::Task<void> deleteBatches(std::vector<std::string> ids);
    // Writes a stand-alone work item's record and the map.
    QCoro::Task<void> saveWork(PendingSos work);

    // Not closed, no erasure running and the user may communicate.
    bool mayGoOn() const;
    bool revoked(const PrivateTarget& target) const;
    bool automaticTargetPermitted(const PrivateTarget& target, bool verifiedOnly) const;
    // The feedback of the batch when the cell shows it.
    void refreshFeedback(const SosBatch& batch);
    // The cell shows none once it showed one of `ids`.
    void forgetFeedback(const std::set<std::string>& ids);

private:
    SosSenderHost& m_host;
    SosRecordStore& m_records;
    std::function<void()> m_changed;
    SosSenderState m_state;
};

// Adds `id` unless the set holds it.
void addId(TextSet& set, const std::string& id);

// Within [0, window) of `from` at `now`.
bool withinWindow(ProtocolTime now, ProtocolTime from, std::chrono::seconds window);

}  // namespace ulvox::sos

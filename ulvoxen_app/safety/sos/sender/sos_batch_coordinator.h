// SosBatchCoordinator: SOS batches. It makes a batch of one job per target
// (with an optional public copy), ends it with a final status, finds the
// batch of a message or post, prunes settled batches after a day, removes
// jobs whose history is erased, and runs each batch's part of a resumption
// pass: jobs, end notices, the public copy and the location update.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"

namespace ulvox::sos {

class SosPointCoordinator;
class SosSenderStore;

inline constexpr const char* kSenderBusy = "SOS sender busy";
inline constexpr const char* kAudienceUnavailable = "SOS audience unavailable";
inline constexpr const char* kRecipientQueueFull = "SOS recipient queue full";
inline constexpr const char* kClosureUnavailable = "SOS closure unavailable";
inline constexpr const char* kAlreadyEnded = "SOS already ended";
inline constexpr const char* kUnreadableScope = "Unreadable SOS intent scope";
inline constexpr const char* kGroupUnavailable = "Group temporarily unavailable";
inline constexpr std::size_t kMaxPendingPerTarget = 100;

struct SosDispatchRequest {
    std::optional<SharedLocation> location;
    bool nearby = false;
    std::vector<PrivateTarget> targets;
    std::string text;
    std::optional<BeaconSosScope> beacon;
    AdmissionCheck canAdmit;
};

class SosBatchCoordinator {
public:
    SosBatchCoordinator(SosSenderStore& store, SosPointCoordinator& points) : m_store(store), m_points(points) {}

    // The queued steps of dispatch and closeBatch.
    QCoro::Task<SosBatch> dispatchStep(SosDispatchRequest request);
    QCoro::Task<void> closeStep(std::string id, AuthorUpdateStatus status, std::string text, AdmissionCheck canAdmit);
    std::optional<SosBatch> batchForReference(const std::string& reference) const;

    // Removes the batches 24 hours after their creation or end once
    // settled, and beacon batches 24 hours after creation in any case.
    QCoro::Task<void> pruneBatches();
    // The batch jobs of the erased message, conversation or (neither) all.
    QCoro::Task<void> eraseBatches(std::optional<std::string> messageId, std::optional<std::string> contactId);
    // Every ordinary batch once; true when some work must be tried again.
    QCoro::Task<bool> resumeBatches();

    // The dispatch is still permitted (for the save's guard too).
    bool dispatchPermitted(const SosDispatchRequest& request) const;

private:
    QCoro::Task<bool> resumeBatch(std::string id);
    bool jobAllowed(const SosBatch& batch, const PendingSos& job) const;

    SosSenderStore& m_store;
    SosPointCoordinator& m_points;
};

// What the pruning keeps: the batch is settled and old enough to go.
bool sosBatchPrunable(const SosBatch& batch, ProtocolTime now);

}  // namespace ulvox::sos

// SosPointCoordinator: location updates of an open SOS batch. It checks
// and stores an update in its batch and, on each resumption pass, hands it
// to every contact job as an SOS update message whose unique id binds the
// account, batch, update and job, so that an update already sent before a
// cut-off is recognised instead of sent twice.
#pragma once

#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"

namespace ulvox::sos {

class SosSenderStore;

inline constexpr const char* kPointUnavailable = "SOS point unavailable";
inline constexpr const char* kPointAudienceUnavailable = "SOS point audience unavailable";
inline constexpr const char* kPointAlreadyPending = "SOS point already pending";
inline constexpr const char* kConflictingPointAction = "Conflicting SOS point action";
inline constexpr const char* kConflictingPointRow = "Conflicting SOS point row";
inline constexpr const char* kPointHandoffIncomplete = "SOS point handoff incomplete";

struct SosPointRequest {
    std::string pointId;
    std::string batchId;
    AdmissionCheck canAdmit;
    ProtocolTime created;
    SharedLocation location{0, 0};
    std::vector<std::string> contactIds;
    std::string text;
};

class SosPointCoordinator {
public:
    explicit SosPointCoordinator(SosSenderStore& store) : m_store(store) {}

    // One queued step of appendPoint: the update pending or done for the action.
    QCoro::Task<SosBatchPoint> appendStep(SosPointRequest request);
    // One batch's update in a resumption pass; true when it must be tried again.
    QCoro::Task<bool> resumeBatchPoint(std::string batchId);

    // The stored message is exactly this update for this job.
    bool samePoint(const Message& message, const SosBatch& batch, const PendingSos& job,
                   const SosBatchPoint& point) const;

private:
    bool permitted(const SosBatch& batch) const;
    Message pointMessage(const SosBatch& batch, const PendingSos& job, const SosBatchPoint& point) const;

    SosSenderStore& m_store;
};

}  // namespace ulvox::sos

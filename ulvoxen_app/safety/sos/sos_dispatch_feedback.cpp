/*
 * Condenses an SosBatch into a summary value: batchFeedback copies the jobs, ids and creation
 * time, and `unsettled` folds failures, open jobs, the public copy and the end notice into one
 * flag.
 */
#include "ulvoxen_app/safety/sos/sos_dispatch_feedback.h"

#include <algorithm>

#include "ulvoxen_app/safety/sos/sos_batch.h"

namespace ulvox {

namespace {

bool unsettled(const SosBatch& batch) {
    if (!batch.failed.empty() ||
        std::any_of(batch.jobs.begin(), batch.jobs.end(), [](const PendingSos& job) { return job.failed; }))
        return true;
    if (std::any_of(batch.jobs.begin(), batch.jobs.end(),
                    [&](const PendingSos& job) { return !sos::contains(batch.admitted, job.id); }))
        return true;
    // A missing admission counts only when there is a public id, while publicFailed counts by
    // itself.
    if ((batch.publicId && !batch.publicAdmitted) || batch.publicFailed) return true;
    return batch.closure && (!batch.closure->unavailable.empty() || batch.closure->publicUnavailable);
}

}  // namespace

SosDispatchFeedback batchFeedback(const SosBatch& batch) {
    return SosDispatchFeedback{batch.jobs, batch.id, batch.publicId, unsettled(batch), batch.created};
}

}  // namespace ulvox

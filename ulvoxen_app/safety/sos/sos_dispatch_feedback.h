// SosDispatchFeedback: the summary of an SOS batch that the home notice
// shows, and whether anything of the batch is still unsettled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/safety/sos/pending_sos.h"

namespace ulvox {

struct SosBatch;

struct SosDispatchFeedback {
    std::vector<PendingSos> jobs;
    std::string batchId;
    std::optional<std::string> publicId;
    // A job failed or is not admitted, the public copy is pending or failed,
    // or the end notice cannot reach a job or the public area. End notices
    // still on their way do not count.
    bool unsettled = false;
    ProtocolTime created;

    bool operator==(const SosDispatchFeedback&) const = default;
};

SosDispatchFeedback batchFeedback(const SosBatch& batch);

}  // namespace ulvox

// SosBatch: one SOS sent to a set of targets (one job each) with an
// optional public copy for everyone nearby, what of it was handed over or
// given up, and its end notice, location update and beacon scope. New SOS
// work is always stored as a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/safety/sos/beacon_sos_scope.h"
#include "ulvoxen_app/safety/sos/pending_sos.h"
#include "ulvoxen_app/safety/sos/sos_batch_closure.h"
#include "ulvoxen_app/safety/sos/sos_batch_point.h"
#include "ulvoxen_app/safety/sos/sos_record_fields.h"

namespace ulvox {

// The rule that chose a batch's targets; delivery checks every target
// against it again. No operation makes such a batch; stored ones are
// honoured. Stored by name.
enum class SosAutomaticAudience : std::uint8_t { contacts, verifiedContacts };

std::string_view sosAutomaticAudienceName(SosAutomaticAudience audience);
std::optional<SosAutomaticAudience> sosAutomaticAudienceFromName(std::string_view name);

struct SosBatch {
    static constexpr const char* kInvalid = "Invalid SOS batch";
    static constexpr const char* kInvalidAutomaticAudience = "Invalid automatic SOS audience";
    static constexpr const char* kInvalidBeacon = "Invalid beacon SOS batch";
    static constexpr const char* kInvalidPointTargets = "Invalid SOS point targets";
    static constexpr const char* kInvalidClosureTargets = "Invalid SOS closure targets";
    static constexpr std::size_t kMaxJobs = 1000;
    static constexpr std::size_t kMaxAliasLength = 128;
    static constexpr std::int64_t kMaxBeaconAttempts = 8;

    std::string id;
    // Trimmed when the batch is made.
    std::string text;
    // 1 to 256 characters: the sender's name, or the beacon's.
    std::string authorName;
    ProtocolTime created;
    // One per target, each with the batch's text, author name, creation
    // time and location.
    std::vector<PendingSos> jobs;
    // Job id to reference: the job id for a contact job, the group engine's
    // identity digest, ":" and the job id for a group job.
    sos::TextMap references;
    std::optional<std::string> publicId;
    // The public alias of the public copy; present exactly with publicId.
    std::optional<std::string> alias;
    std::optional<SharedLocation> location;
    sos::TextSet admitted;
    sos::TextSet failed;
    bool publicAdmitted = false;
    bool publicFailed = false;
    std::optional<SosBatchClosure> closure;
    std::optional<SosBatchPoint> pointUpdate;
    std::optional<BeaconSosScope> beacon;
    std::optional<SosAutomaticAudience> automaticAudience;
    // Delivery attempts of the beacon path by job id, location-update work
    // uid or end-notice token, 1 to 8 each.
    std::vector<std::pair<std::string, std::int64_t>> beaconAttempts;

    // True only for a text of the token form.
    static bool token(const Value& value);

    // {"id", "text", "authorName", "created", "publicId", "alias" and
    // "location" when present, "jobs" ({"id", "target"}, and a field of the
    // job only where it differs from the batch's), "references",
    // "admitted", "failed", "publicAdmitted", "publicFailed", "closure",
    // "pointUpdate", "beacon" and "automaticAudience" when present,
    // "beaconAttempts" when not empty}.
    Value toJson() const;
    // The checks in their order, each with its own FormatError ("Invalid SOS
    // work" for a job, "Invalid automatic SOS audience", "Invalid SOS
    // batch", the end notice's, location update's and scope's own errors,
    // "Invalid beacon SOS batch", "Invalid SOS point targets", "Invalid SOS
    // closure targets"); TypeError where a required entry is of the wrong
    // kind.
    static SosBatch parse(const Value& value);

    bool operator==(const SosBatch&) const = default;
};

}  // namespace ulvox

// SosBatchPoint: a location update of an SOS batch, sent to the batch's
// contact jobs only, each under a work uid that ties it to this account's
// mesh identity, the batch, the update and the job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/safety/sos/sos_record_fields.h"

namespace ulvox {

struct SosBatchPoint {
    static constexpr const char* kInvalidIntent = "Invalid SOS point intent";
    static constexpr const char* kInvalidBindings = "Invalid SOS point bindings";
    static constexpr std::int64_t kVersion = 1;

    std::string id;
    // The author's text, a newline and the geo URI of the location.
    std::string text;
    ProtocolTime created;
    SharedLocation location{0, 0};
    // Contact job id to work uid (the update message's unique id).
    sos::TextMap tokens;
    sos::TextSet admitted;
    sos::TextSet unavailable;

    // The replacements of copy; what is left empty is kept.
    struct Changes {
        std::optional<sos::TextSet> admitted;
        std::optional<sos::TextMap> tokens;
        std::optional<sos::TextSet> unavailable;
    };
    SosBatchPoint copy(Changes changes) const;
    // Every job of the update was handed over or cannot be sent.
    bool done() const;

    // {"version": 1, "id", "created", "text", "location", "tokens",
    // "admitted", "unavailable"}.
    Value toJson() const;
    // FormatError "Invalid SOS point intent" for a value that is not a map
    // of version 1 with a token id, text "created" and "text", 1 to 1000
    // tokens and sets not longer than them; "Invalid SOS point bindings"
    // for any fault of the location, the text, the tokens or the sets.
    static SosBatchPoint parse(const Value& value);

    bool operator==(const SosBatchPoint&) const = default;
};

// The work uid of job `jobId` in update `pointId` of batch `batchId`: the
// lowercase hexadecimal SHA-256 of the compact JSON list
// ["ulvox/sos/point/v1", own mesh identity public id, batch, update, job].
// A stored update whose uids differ was written by another account.
std::string sosPointUid(std::string_view ownPublicId, std::string_view batchId, std::string_view pointId,
                        std::string_view jobId);

}  // namespace ulvox

// SosBatchClosure: the end notice of an SOS batch (resolved or a false
// alarm), with one fresh token per job and what of it was handed over.
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/safety/sos/sos_record_fields.h"

namespace ulvox {

struct SosBatchClosure {
    static constexpr const char* kInvalid = "Invalid SOS closure";

    // resolved or falseAlarm, never info.
    AuthorUpdateStatus status = AuthorUpdateStatus::resolved;
    // Trimmed, at most 2048 UTF-8 bytes.
    std::string text;
    ProtocolTime created;
    // Job id to token: the end message's unique id for a contact, the
    // update token for a group.
    sos::TextMap tokens;
    // Present exactly when the batch has a public copy.
    std::optional<std::string> publicId;
    sos::TextSet admitted;
    sos::TextSet unavailable;
    bool publicAdmitted = false;
    bool publicUnavailable = false;

    // The replacements of copy; what is left empty is kept.
    struct Changes {
        std::optional<sos::TextSet> admitted;
        std::optional<bool> publicAdmitted;
        std::optional<bool> publicUnavailable;
        std::optional<sos::TextMap> tokens;
        std::optional<sos::TextSet> unavailable;
    };
    SosBatchClosure copy(Changes changes) const;

    // {"status", "text", "created", "tokens", "publicId" when present,
    // "admitted", "unavailable", "publicAdmitted", "publicUnavailable"}.
    Value toJson() const;
    // TypeError for a value that is no map, "status", "text" or "created"
    // that are no texts, "tokens" that is no map of texts and sets that are
    // no lists of texts; FormatError "Invalid SOS closure" for any other
    // fault.
    static SosBatchClosure parse(const Value& value);

    bool operator==(const SosBatchClosure&) const = default;
};

}  // namespace ulvox

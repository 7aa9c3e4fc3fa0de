// PendingSos: one SOS message waiting for one target, as the SOS sender
// keeps it until the message is queued or the post is made. A stand-alone
// record is only ever read, resumed, marked failed or erased (new work is
// always a batch, whose jobs are values of this type too).
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

struct PendingSos {
    static constexpr const char* kInvalid = "Invalid SOS work";

    // A token: the unique message id of the private SOS message, or the SOS
    // token of the group post.
    std::string id;
    std::string text;
    // At most 256 UTF-16 code units.
    std::string authorName;
    PrivateTarget target;
    ProtocolTime created;
    std::optional<SharedLocation> location;
    // True once the work can no longer be sent.
    bool failed = false;

    // {"id", "target", "text", "created", "authorName", "location" when
    // present, "failed": true only when failed}.
    Value toJson() const;
    // TypeError unless "id", "text", "authorName" and "created" are texts;
    // FormatError "Invalid SOS work" for any other fault. A "failed" that
    // is not exactly true reads as not failed.
    static PendingSos parse(const Value& value);

    bool operator==(const PendingSos&) const = default;
};

}  // namespace ulvox

// AuthorUpdate: the author of an earlier item (an area post, an alert, an
// SOS, a group post) reporting on it later: more information, resolved, or
// a false alarm. It rides inside area update posts, private messages, group
// posts and SOS batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

// resolved and falseAlarm close the item they refer to. Sent by name.
enum class AuthorUpdateStatus : std::uint8_t { info, resolved, falseAlarm };

std::string_view authorUpdateStatusName(AuthorUpdateStatus status);
// The status of that name (exact spelling), or none.
std::optional<AuthorUpdateStatus> authorUpdateStatusFromWire(std::string_view name);

struct AuthorUpdate {
    static constexpr std::size_t kMaxReferenceLength = 128;

    // The identifier of the item updated.
    std::string reference;
    AuthorUpdateStatus status = AuthorUpdateStatus::info;

    // {"ref", "status" (its name)}.
    Value toJson() const;
    // An update only for a map whose "ref" is a text of 1 to 128 UTF-16 code
    // units and whose "status" names a status; other keys are ignored.
    static std::optional<AuthorUpdate> tryParse(const Value& value);

    bool operator==(const AuthorUpdate&) const = default;
};

}  // namespace ulvox

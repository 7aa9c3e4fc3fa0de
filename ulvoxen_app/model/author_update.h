// AuthorUpdate: an SOS author's follow-up to their own SOS: the SOS's unique
// id and a status (info, resolved, falseAlarm).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

enum class AuthorUpdateStatus : std::uint8_t { info, resolved, falseAlarm };

std::string_view authorUpdateStatusName(AuthorUpdateStatus status);
// The status of that name, or none.
std::optional<AuthorUpdateStatus> authorUpdateStatusFromWire(std::string_view name);

struct AuthorUpdate {
    static constexpr std::size_t kMaxReferenceLength = 128;

    std::string reference;
    AuthorUpdateStatus status = AuthorUpdateStatus::info;

    // An update only for a map whose "ref" is a text of 1 to 128 characters
    // and whose "status" names a status.
    static std::optional<AuthorUpdate> tryParse(const Value& value);

    bool operator==(const AuthorUpdate&) const = default;
};

}  // namespace ulvox

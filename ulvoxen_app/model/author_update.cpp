/*
 * Translates statuses to and from their wire names and reads an update from a received value.
 * tryParse() reports each failed check as none, not as an exception.
 */
#include "ulvoxen_app/model/author_update.h"

#include <array>

#include "ulvox_protocol/encoding.h"

namespace ulvox {

namespace {

// The order must follow AuthorUpdateStatus, since both lookups convert between index and status.
constexpr std::array<std::string_view, 3> kAuthorUpdateStatusNames{"info", "resolved", "falseAlarm"};

}  // namespace

std::string_view authorUpdateStatusName(AuthorUpdateStatus status) {
    return kAuthorUpdateStatusNames.at(static_cast<std::size_t>(status));
}

// The match is exact, so "falsealarm" gives none.
std::optional<AuthorUpdateStatus> authorUpdateStatusFromWire(std::string_view name) {
    for (std::size_t index = 0; index < kAuthorUpdateStatusNames.size(); ++index) {
        if (kAuthorUpdateStatusNames[index] == name) return static_cast<AuthorUpdateStatus>(index);
    }
    return std::nullopt;
}

std::optional<AuthorUpdate> AuthorUpdate::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* reference = map->get("ref").text();
    const auto* status = map->get("status").text();
    if (reference == nullptr || status == nullptr || !isValidUtf8(*reference)) return std::nullopt;
    // Counted in UTF-16 code units, not bytes: an emoji that needs a surrogate pair counts as 2,
    // so 64 of them reach the limit of 128.
    const auto length = utf16Length(*reference);
    if (length < 1 || length > kMaxReferenceLength) return std::nullopt;
    const auto parsedStatus = authorUpdateStatusFromWire(*status);
    if (!parsedStatus) return std::nullopt;
    return AuthorUpdate{*reference, *parsedStatus};
}

}  // namespace ulvox

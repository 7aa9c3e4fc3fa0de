#include "ulvox_protocol/area/author_update.h"

#include <array>

#include "ulvox_protocol/encoding.h"

namespace ulvox {

namespace {

constexpr std::array<std::string_view, 3> kAuthorUpdateStatusNames{"info", "resolved", "falseAlarm"};

}  // namespace

std::string_view authorUpdateStatusName(AuthorUpdateStatus status) {
    return kAuthorUpdateStatusNames.at(static_cast<std::size_t>(status));
}

std::optional<AuthorUpdateStatus> authorUpdateStatusFromWire(std::string_view name) {
    for (std::size_t index = 0; index < kAuthorUpdateStatusNames.size(); ++index) {
        if (kAuthorUpdateStatusNames[index] == name) return static_cast<AuthorUpdateStatus>(index);
    }
    return std::nullopt;
}

Value AuthorUpdate::toJson() const {
    return Value(ValueMap{{Value("ref"), Value(reference)}, {Value("status"), Value(authorUpdateStatusName(status))}});
}

std::optional<AuthorUpdate> AuthorUpdate::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* reference = map->get("ref").text();
    if (reference == nullptr || !isValidUtf8(*reference)) return std::nullopt;
    const auto length = utf16Length(*reference);
    if (length < 1 || length > kMaxReferenceLength) return std::nullopt;
    const auto* statusName = map->get("status").text();
    const auto status = statusName == nullptr ? std::nullopt : authorUpdateStatusFromWire(*statusName);
    if (!status) return std::nullopt;
    return AuthorUpdate{*reference, *status};
}

}  // namespace ulvox

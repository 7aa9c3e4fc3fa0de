#include "ulvox_protocol/area/mutual_aid.h"

#include <array>

namespace ulvox {

namespace {

constexpr std::array<std::string_view, 2> kAidTypeNames{"need", "offer"};
constexpr std::int64_t kLastAidCategoryCode = 9;

}  // namespace

std::string_view aidTypeName(AidType type) { return kAidTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<AidType> aidTypeFromName(std::string_view name) {
    for (std::size_t index = 0; index < kAidTypeNames.size(); ++index) {
        if (kAidTypeNames[index] == name) return static_cast<AidType>(index);
    }
    return std::nullopt;
}

std::int64_t aidCategoryCode(AidCategory category) { return static_cast<std::int64_t>(category); }

std::optional<AidCategory> aidCategoryFromCode(std::int64_t code) {
    if (code < 1 || code > kLastAidCategoryCode) return std::nullopt;
    return static_cast<AidCategory>(code);
}

Value MutualAid::toJson() const {
    return Value(
        ValueMap{{Value("type"), Value(aidTypeName(type))}, {Value("category"), Value(aidCategoryCode(category))}});
}

std::optional<MutualAid> MutualAid::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* typeName = map->get("type").text();
    const auto* code = map->get("category").integer();
    if (typeName == nullptr || code == nullptr) return std::nullopt;
    const auto type = aidTypeFromName(*typeName);
    const auto category = aidCategoryFromCode(*code);
    if (!type || !category) return std::nullopt;
    return MutualAid{*type, *category};
}

}  // namespace ulvox

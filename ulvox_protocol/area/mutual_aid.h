// MutualAid: the marker that turns an area post into an offer of help or a
// request for help of one category; the area page lists such posts apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

// Sent by name.
enum class AidType : std::uint8_t { need, offer };

// Sent by code: each value is its wire code, in this order.
enum class AidCategory : std::uint8_t {
    water = 1,
    food = 2,
    charging = 3,
    care = 4,
    shelter = 5,
    transport = 6,
    lostItem = 7,
    foundItem = 8,
    other = 9,
};

std::string_view aidTypeName(AidType type);
std::optional<AidType> aidTypeFromName(std::string_view name);
std::int64_t aidCategoryCode(AidCategory category);
std::optional<AidCategory> aidCategoryFromCode(std::int64_t code);

struct MutualAid {
    AidType type = AidType::need;
    AidCategory category = AidCategory::other;

    // {"type" (the type's name), "category" (the category's code)}.
    Value toJson() const;
    // None for anything but a map whose "type" names a type exactly and
    // whose "category" is an integer code of a category.
    static std::optional<MutualAid> tryParse(const Value& value);

    bool operator==(const MutualAid&) const = default;
};

}  // namespace ulvox

/*
 * Turns a shared position into a JSON map and back. Bounds are checked on reading only: writing
 * copies what the struct holds, and reading gives back either a complete position or none, so one
 * bad entry refuses the whole map.
 */
#include "ulvoxen_app/model/shared_location.h"

namespace ulvox {

namespace {

constexpr std::int64_t kMaxLatitudeE7 = 900'000'000;
constexpr std::int64_t kMaxLongitudeE7 = 1'800'000'000;
constexpr std::int64_t kMaxUnsigned32 = 4'294'967'295;

// Absent or null reads as unknown; anything but an integer in range is malformed.
bool readOptional(const ValueMap& map, std::string_view key, std::optional<std::int64_t>& into) {
    const auto* value = map.find(key);
    if (value == nullptr || value->isNull()) return true;
    const auto* integer = value->integer();
    // Both ends are accepted: 0 and 4294967295 pass, while -1 and 4294967296 refuse the record
    // instead of leaving the entry unknown.
    if (integer == nullptr || *integer < 0 || *integer > kMaxUnsigned32) return false;
    into = *integer;
    return true;
}

}  // namespace

Value SharedLocation::toJson() const {
    ValueMap map{{Value("latitudeE7"), Value(latitudeE7)}, {Value("longitudeE7"), Value(longitudeE7)}};
    if (accuracyMeters) map.append(Value("accuracyMeters"), Value(*accuracyMeters));
    if (fixAgeSeconds) map.append(Value("fixAgeSeconds"), Value(*fixAgeSeconds));
    return Value(std::move(map));
}

std::optional<SharedLocation> SharedLocation::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    // A missing coordinate and one of another kind both end as a null pointer, so one test covers
    // them.
    const auto* latitude = map->get("latitudeE7").integer();
    const auto* longitude = map->get("longitudeE7").integer();
    if (latitude == nullptr || longitude == nullptr) return std::nullopt;
    if (*latitude < -kMaxLatitudeE7 || *latitude > kMaxLatitudeE7) return std::nullopt;
    if (*longitude < -kMaxLongitudeE7 || *longitude > kMaxLongitudeE7) return std::nullopt;
    // Filled by position: latitude must come first, and a swap would still compile because both
    // are 64-bit integers.
    SharedLocation location{*latitude, *longitude, std::nullopt, std::nullopt};
    if (!readOptional(*map, "accuracyMeters", location.accuracyMeters)) return std::nullopt;
    if (!readOptional(*map, "fixAgeSeconds", location.fixAgeSeconds)) return std::nullopt;
    return location;
}

}  // namespace ulvox

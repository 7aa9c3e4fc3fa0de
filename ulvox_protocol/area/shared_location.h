// SharedLocation: one geographic point as it is sent and stored (an area
// alert, a private location message, a group post, an SOS, a meeting or
// finding point): integer coordinates in 1e-7 degree, so a point survives
// any number of JSON round trips unchanged, with the fix's accuracy and age
// when known. It renders a "geo:" URI that a message text carries as a
// readable fallback for receivers that do not read the structured location.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

class SharedLocation {
public:
    static constexpr std::int64_t kMaxLatitudeE7 = 900'000'000;
    static constexpr std::int64_t kMaxLongitudeE7 = 1'800'000'000;
    static constexpr std::int64_t kMaxUnsigned32 = 4'294'967'295;

    // Latitude within +-900000000, longitude within +-1800000000, accuracy
    // and fix age 0 to 4294967295 when given; FormatError "Invalid location"
    // otherwise, so no location outside these bounds exists.
    SharedLocation(std::int64_t latitudeE7, std::int64_t longitudeE7,
                   std::optional<std::int64_t> accuracyMeters = std::nullopt,
                   std::optional<std::int64_t> fixAgeSeconds = std::nullopt);

    std::int64_t latitudeE7() const { return m_latitudeE7; }
    std::int64_t longitudeE7() const { return m_longitudeE7; }
    std::optional<std::int64_t> accuracyMeters() const { return m_accuracyMeters; }
    std::optional<std::int64_t> fixAgeSeconds() const { return m_fixAgeSeconds; }

    // {"latitudeE7", "longitudeE7", then "accuracyMeters" and "fixAgeSeconds"
    // only when known}.
    Value toJson() const;
    // None for anything but a map of two integer coordinates (and integer
    // accuracy and fix age when present and not null) within the bounds.
    static std::optional<SharedLocation> tryParse(const Value& value);
    // Two typed decimal numbers (a "," reads as "."), within +-90 and +-180
    // degrees, rounded half away from zero; none otherwise.
    static std::optional<SharedLocation> parseCoordinates(std::string_view latitude, std::string_view longitude);

    // "48.8584000, 2.2945000": seven decimals each.
    std::string coordinates() const;
    // "geo:48.8584000,2.2945000", then ";u=" and the accuracy when known.
    std::string uri() const;
    // The trimmed text, a line break and the URI.
    std::string withFallback(std::string_view text) const;
    // The text without a trailing line break and this location's URI; any
    // other text unchanged.
    std::string withoutFallback(std::string_view text) const;
    // The location as described after elapsed time: the fix age grows by the
    // whole seconds elapsed, clamped to 4294967295. ArgumentError "Negative
    // elapsed time" for a negative duration.
    SharedLocation agedBy(std::chrono::microseconds elapsed) const;

    bool operator==(const SharedLocation&) const = default;

private:
    std::int64_t m_latitudeE7;
    std::int64_t m_longitudeE7;
    std::optional<std::int64_t> m_accuracyMeters;
    std::optional<std::int64_t> m_fixAgeSeconds;
};

}  // namespace ulvox

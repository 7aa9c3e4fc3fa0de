// SharedLocation: a position shared in a message, in degrees times 10^7 with
// an optional accuracy and fix age, and its JSON map form.
#pragma once

#include <cstdint>
#include <optional>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct SharedLocation {
    std::int64_t latitudeE7 = 0;
    std::int64_t longitudeE7 = 0;
    std::optional<std::int64_t> accuracyMeters;
    std::optional<std::int64_t> fixAgeSeconds;

    // {"latitudeE7", "longitudeE7", "accuracyMeters" and "fixAgeSeconds" when known}.
    Value toJson() const;
    // Latitude within +-900000000, longitude within +-1800000000, accuracy and
    // fix age 0 to 4294967295 when present; none for anything else.
    static std::optional<SharedLocation> tryParse(const Value& value);

    bool operator==(const SharedLocation&) const = default;
};

}  // namespace ulvox

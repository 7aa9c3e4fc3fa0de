/*
 * Turns one geographic point between JSON, typed degrees and printed text, holding it as integers
 * in 1e-7 degree. The parsers and agedBy all build their result through the constructor, whose
 * range check is the single gate for new values. Text goes out through one digit printer shared by
 * coordinates() and uri(). withFallback appends that URI and withoutFallback compares against it
 * byte for byte, so stripping works only on a location with the same coordinates and accuracy; the
 * fix age is not part of it.
 */
#include "ulvox_protocol/area/shared_location.h"

#include <charconv>
#include <cmath>
#include <string>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

bool locationUnsigned32(const std::optional<std::int64_t>& value) {
    return !value || (*value >= 0 && *value <= SharedLocation::kMaxUnsigned32);
}

// Absent or null reads as unknown; anything but an integer is malformed.
bool readLocationOptional(const ValueMap& map, std::string_view key, std::optional<std::int64_t>& into) {
    const auto* value = map.find(key);
    if (value == nullptr || value->isNull()) return true;
    const auto* integer = value->integer();
    if (integer == nullptr) return false;
    // No range check here: a -1 is stored as read and refused later by the constructor.
    into = *integer;
    return true;
}

// A decimal number as typed: an optional sign, digits with an optional
// fraction and exponent. None for anything else, infinities and NaN included.
std::optional<double> typedDecimal(std::string_view text) {
    std::string normalized(trimWhiteSpace(text));
    // Every comma is replaced, so "48,8584" reads as 48.8584, while "1,234.5" becomes "1.234.5"
    // and fails the end check below.
    for (char& c : normalized) {
        if (c == ',') c = '.';
    }
    std::string_view rest = normalized;
    // The sign is taken off by hand because from_chars does not accept a leading "+"; a minus is
    // put back on return.
    const bool negative = !rest.empty() && rest.front() == '-';
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    // from_chars would also read "inf", "nan" and a second sign.
    if (rest.empty() || !((rest.front() >= '0' && rest.front() <= '9') || rest.front() == '.')) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // from_chars stops at the first character that does not fit, so without the end check "12abc"
    // would read as 12.
    if (error != std::errc() || end != rest.data() + rest.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

// Appended piece by piece: GCC 12 misreads a literal followed by a
// temporary string as an oversized copy.
void appendLocationDegrees(std::string& text, std::int64_t e7) {
    // The sign is split off first because the whole part alone can lose it: -5 has whole part 0
    // and must print as "-0.0000005".
    const std::uint64_t magnitude = e7 < 0 ? static_cast<std::uint64_t>(-e7) : static_cast<std::uint64_t>(e7);
    const std::string fraction = std::to_string(magnitude % 10'000'000);
    if (e7 < 0) text.push_back('-');
    // Zeros pad the fraction to seven digits: 20000050 gives 2 and "50", so five zeros go between
    // them for "2.0000050". The remainder has at most seven digits, so the count cannot wrap.
    text.append(std::to_string(magnitude / 10'000'000)).append(1, '.').append(7 - fraction.size(), '0');
    text.append(fraction);
}

}  // namespace

SharedLocation::SharedLocation(std::int64_t latitudeE7, std::int64_t longitudeE7,
                               std::optional<std::int64_t> accuracyMeters, std::optional<std::int64_t> fixAgeSeconds)
    : m_latitudeE7(latitudeE7),
      m_longitudeE7(longitudeE7),
      m_accuracyMeters(accuracyMeters),
      m_fixAgeSeconds(fixAgeSeconds) {
    if (latitudeE7 < -kMaxLatitudeE7 || latitudeE7 > kMaxLatitudeE7 || longitudeE7 < -kMaxLongitudeE7 ||
        longitudeE7 > kMaxLongitudeE7 || !locationUnsigned32(accuracyMeters) || !locationUnsigned32(fixAgeSeconds)) {
        throw FormatError("Invalid location");
    }
}

Value SharedLocation::toJson() const {
    ValueMap map{{Value("latitudeE7"), Value(m_latitudeE7)}, {Value("longitudeE7"), Value(m_longitudeE7)}};
    if (m_accuracyMeters) map.append(Value("accuracyMeters"), Value(*m_accuracyMeters));
    if (m_fixAgeSeconds) map.append(Value("fixAgeSeconds"), Value(*m_fixAgeSeconds));
    return Value(std::move(map));
}

std::optional<SharedLocation> SharedLocation::tryParse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* latitude = map->get("latitudeE7").integer();
    const auto* longitude = map->get("longitudeE7").integer();
    if (latitude == nullptr || longitude == nullptr) return std::nullopt;
    std::optional<std::int64_t> accuracy;
    std::optional<std::int64_t> fixAge;
    if (!readLocationOptional(*map, "accuracyMeters", accuracy) || !readLocationOptional(*map, "fixAgeSeconds", fixAge))
        return std::nullopt;
    try {
        // The constructor's range failure becomes none here, so callers see one result for
        // malformed and out-of-range input.
        return SharedLocation(*latitude, *longitude, accuracy, fixAge);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

std::optional<SharedLocation> SharedLocation::parseCoordinates(std::string_view latitude, std::string_view longitude) {
    const auto lat = typedDecimal(latitude);
    const auto lon = typedDecimal(longitude);
    // Checked in degrees before scaling, which keeps llround within its range for input such as
    // "1e300". The limits themselves pass, but 90.00000001 is refused although it would round to
    // 900000000.
    if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
    // std::llround rounds halves away from zero.
    return SharedLocation(std::llround(*lat * 10'000'000), std::llround(*lon * 10'000'000));
}

std::string SharedLocation::coordinates() const {
    std::string text;
    appendLocationDegrees(text, m_latitudeE7);
    text.append(", ");
    appendLocationDegrees(text, m_longitudeE7);
    return text;
}

std::string SharedLocation::uri() const {
    std::string text = "geo:";
    appendLocationDegrees(text, m_latitudeE7);
    text.push_back(',');
    appendLocationDegrees(text, m_longitudeE7);
    if (m_accuracyMeters) text.append(";u=").append(std::to_string(*m_accuracyMeters));
    return text;
}

std::string SharedLocation::withFallback(std::string_view text) const {
    std::string result(trimWhiteSpace(text));
    result.push_back('\n');
    result.append(uri());
    return result;
}

std::string SharedLocation::withoutFallback(std::string_view text) const {
    std::string ending(1, '\n');
    ending.append(uri());
    // The size test comes first so that the subtraction cannot wrap. The line break belongs to the
    // ending: a text that is only the URI stays whole, and at most one ending is removed.
    if (text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending) {
        return std::string(text.substr(0, text.size() - ending.size()));
    }
    return std::string(text);
}

SharedLocation SharedLocation::agedBy(std::chrono::microseconds elapsed) const {
    if (elapsed.count() < 0) throw ArgumentError("Negative elapsed time");
    if (!m_fixAgeSeconds) return *this;
    // Part seconds are dropped: two calls of 600 ms add nothing, while one of 1200 ms adds 1. Age
    // from the original fix rather than in small steps.
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // Compared by subtraction, so the sum is formed only when it fits: age 4294967290 plus 10 s
    // has room for 5 and clamps, where the constructor would otherwise throw.
    const std::int64_t aged = seconds > kMaxUnsigned32 - *m_fixAgeSeconds ? kMaxUnsigned32 : *m_fixAgeSeconds + seconds;
    return SharedLocation(m_latitudeE7, m_longitudeE7, m_accuracyMeters, aged);
}

}  // namespace ulvox

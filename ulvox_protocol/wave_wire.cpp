/*
 * Builds the wave policy and wave-photo lists and turns received ones back into typed values. Both
 * readers work from the outside in: list shape first, then version, and only then the item whose
 * meaning depends on it. Received numbers pass through wholeNumber and are range-checked as
 * doubles before any cast. A control's inner payload gets its version and method checked here and
 * is then handed to ProfilePhotoControl::readPayload. No state is kept between calls.
 */
#include "ulvox_protocol/wave_wire.h"

#include <cmath>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidPolicy = "Invalid wave policy";
constexpr const char* kInvalidControl = "Invalid wave photo control";
constexpr const char* kInvalidPayload = "Invalid wave photo payload";
constexpr std::int64_t kPresenceType = 0;
constexpr std::int64_t kControlType = 1;
// One past the highest accepted method: 0 to 4 pass, while 5 is reported as "Update required".
constexpr std::int64_t kProfilePhotoMethods = 5;

// The number when the value is a whole one; reals are compared as they are,
// so a huge real stays huge and never wraps.
std::optional<double> wholeNumber(const Value& value) {
    // Large integers may round here, but they cannot round to the small constants they are
    // compared with.
    if (const auto* integer = value.integer()) return static_cast<double>(*integer);
    const auto* real = value.real();
    if (!real || !std::isfinite(*real) || std::trunc(*real) != *real) return std::nullopt;
    return *real;
}

}  // namespace

std::int64_t waveBandWireValue(WaveAgeBand band) { return static_cast<std::int64_t>(band); }

const char* waveAgeBandName(WaveAgeBand band) {
    switch (band) {
        case WaveAgeBand::teenagers: return "teenagers";
        case WaveAgeBand::adults: return "adults";
    }
    // Reached only for a value cast from outside the enumerators; it keeps the function from
    // ending without a result.
    return "adults";
}

// --- wave policy -----------------------------------------------------------

Value WavePolicy::encode(std::optional<WaveAgeBand> band) {
    // Zero is free to mean "no band" because the enumerators start at 1, so teenagers encode as
    // [1, 1] and no band as [1, 0].
    return Value(Value::List{Value(kVersion), Value(band ? waveBandWireValue(*band) : 0)});
}

std::optional<WaveAgeBand> WavePolicy::read(const Value& value) {
    const auto* items = value.list();
    if (!items || items->size() < 2) throw FormatError(kInvalidPolicy);
    const auto version = wholeNumber((*items)[0]);
    if (!version) throw FormatError(kInvalidPolicy);
    // Compared before the band is looked at, so [2, "x"] asks for an update instead of being
    // called malformed.
    if (*version != static_cast<double>(kVersion)) throw FormatError("Update required: unsupported wave policy");
    const auto band = wholeNumber((*items)[1]);
    if (!band || *band < 0 || *band > 2) throw FormatError(kInvalidPolicy);
    if (*band == 0) return std::nullopt;
    return *band == 1 ? WaveAgeBand::teenagers : WaveAgeBand::adults;
}

// --- wave photo ------------------------------------------------------------

Value WavePhotoWire::presence(bool hasPhoto) {
    return Value(Value::List{Value(kVersion), Value(kPresenceType), Value(hasPhoto)});
}

Value WavePhotoWire::control(const ProfilePhotoControl& control) {
    return Value(Value::List{Value(kVersion), Value(kControlType), control.toPayload()});
}

ReceivedWavePhoto WavePhotoWire::read(const Value& value) {
    const auto* items = value.list();
    // The lower bound makes the reads of items 0 to 2 valid; items past the third are accepted and
    // ignored.
    if (!items || items->size() < kMinItems || items->size() > kMaxItems) throw FormatError(kInvalidControl);
    const auto version = wholeNumber((*items)[0]);
    const auto type = wholeNumber((*items)[1]);
    if (!version || !type || *type < 0) throw FormatError(kInvalidControl);
    // Type 2 lands here and not in the malformed case above, since a negative or fractional type
    // is already refused.
    if (*version != static_cast<double>(kVersion) || *type > static_cast<double>(kControlType)) {
        throw FormatError("Update required: unsupported wave photo control");
    }

    ReceivedWavePhoto photo;
    if (*type == static_cast<double>(kPresenceType)) {
        const auto* flag = (*items)[2].boolean();
        if (!flag) throw FormatError("Invalid wave photo presence");
        photo.method = WavePhotoMethod::presence;
        photo.presence = *flag;
        return photo;
    }

    const auto* payload = (*items)[2].list();
    if (!payload || payload->size() <= 3) throw FormatError(kInvalidPayload);
    const auto payloadVersion = wholeNumber((*payload)[0]);
    const auto method = wholeNumber((*payload)[1]);
    if (!payloadVersion || !method || *method < 0) throw FormatError(kInvalidPayload);
    if (*payloadVersion != static_cast<double>(ProfilePhotoControl::kFormatVersion) ||
        *method >= static_cast<double>(kProfilePhotoMethods)) {
        throw FormatError("Update required: unsupported wave photo payload");
    }
    // The profile-photo reader wants integers where a peer may write 1.0.
    Value::List normalized = *payload;
    normalized[0] = Value(ProfilePhotoControl::kFormatVersion);
    // The cast is exact, as the method is known to be whole and between 0 and 4; 3.0 becomes 3.
    // The edits go to a copy, so the received value stays as it was.
    normalized[1] = Value(static_cast<std::int64_t>(*method));
    auto control = ProfilePhotoControl::readPayload(Value(std::move(normalized)));
    if (!control) throw FormatError(kInvalidPayload);
    photo.method = WavePhotoMethod::control;
    photo.control = std::move(*control);
    return photo;
}

}  // namespace ulvox

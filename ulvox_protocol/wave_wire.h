// The wire objects of sociable waves: the age band a wave carries, the wave
// policy list that announces it ([1, band or 0]), and the wave-photo control
// list in which two waving devices say whether they have a wave photo and
// pass profile-photo controls for it ([1, 0, has photo] or [1, 1, control
// payload]).
//
// Readers are strict: a malformed list is the FormatError of its object, and
// a version or kind this build does not know is an "Update required" error,
// so the session closes with a reason the user can act on. A number counts
// as whole when it is finite without a fractional part (1.0 reads as 1).
#pragma once

#include <cstdint>
#include <optional>

#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The age band a wave is shown to; the value is its wire value.
enum class WaveAgeBand { teenagers = 1, adults = 2 };

std::int64_t waveBandWireValue(WaveAgeBand band);
const char* waveAgeBandName(WaveAgeBand band);

class WavePolicy {
public:
    static constexpr std::int64_t kVersion = 1;

    // [1, the band's wire value, or 0 without a band].
    static Value encode(std::optional<WaveAgeBand> band);
    // The band, or none for 0. FormatError "Invalid wave policy" for a
    // malformed list, "Update required: unsupported wave policy" for
    // another version. Items past the second are ignored.
    static std::optional<WaveAgeBand> read(const Value& value);
};

enum class WavePhotoMethod { presence, control };

// An accepted wave-photo message: a presence with its flag, or a control.
struct ReceivedWavePhoto {
    WavePhotoMethod method = WavePhotoMethod::presence;
    bool presence = false;
    std::optional<ReceivedProfilePhotoControl> control;

    bool operator==(const ReceivedWavePhoto&) const = default;
};

class WavePhotoWire {
public:
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::size_t kMinItems = 3;
    static constexpr std::size_t kMaxItems = 256;

    // [1, 0, hasPhoto].
    static Value presence(bool hasPhoto);
    // [1, 1, the control's payload].
    static Value control(const ProfilePhotoControl& control);
    // FormatError "Invalid wave photo control", "Invalid wave photo
    // presence", "Invalid wave photo payload" or the profile-photo reader's
    // own errors for malformed input; "Update required: unsupported wave
    // photo control" or "... payload" for versions and kinds from a newer
    // build.
    static ReceivedWavePhoto read(const Value& value);
};

}  // namespace ulvox

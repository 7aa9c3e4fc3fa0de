// What the round avatar of a known or nearby device shows: the announced
// composed avatar (its colours and symbol for the device's nickname), the
// default colours with the nickname's first character when the device
// announced no social profile, or a person outline when its announcement
// carries no avatar.
#pragma once

#include <cstdint>

#include <QString>

namespace ulvox {

struct Device;

struct AvatarLook {
    std::uint32_t background = 0;
    std::uint32_t foreground = 0;
    // The text drawn; empty with the person outline.
    QString symbol;
    bool personSymbol = false;

    bool operator==(const AvatarLook&) const = default;
};

AvatarLook userAvatarOf(const Device& device);

}  // namespace ulvox

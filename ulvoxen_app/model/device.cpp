#include "ulvoxen_app/model/device.h"

#include <array>

namespace ulvox {

namespace {

constexpr std::array<std::string_view, 4> kGenderNames{"male", "female", "other", "unspecified"};

}  // namespace

std::string_view genderName(Gender gender) { return kGenderNames.at(static_cast<std::size_t>(gender)); }

std::optional<Gender> genderFromName(std::string_view name) {
    for (std::size_t index = 0; index < kGenderNames.size(); ++index) {
        if (kGenderNames[index] == name) return static_cast<Gender>(index);
    }
    return std::nullopt;
}

}  // namespace ulvox

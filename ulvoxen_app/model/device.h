// Device: a known device as the conversation list shows it (the fields its
// stored profile keeps), and Gender, stored by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

enum class Gender : std::uint8_t { male, female, other, unspecified };

std::string_view genderName(Gender gender);
std::optional<Gender> genderFromName(std::string_view name);

struct Device {
    std::string id;
    std::string username;
    std::int64_t age = 0;
    Gender gender = Gender::unspecified;
};

}  // namespace ulvox

/*
 * Turns the three enums into their stored names and builds device records. The lookups index a
 * name table with the enumerator's number, and reading a gender back searches the same table for
 * the position. The tables therefore have to follow the order in which the header declares the
 * enumerators.
 */
#include "ulvoxen_app/model/device.h"

#include <array>

namespace ulvox {

namespace {

// Gender::other has the value 2, so entry 2 must be "other". A new enumerator needs its name at
// the same position, since a number past the end makes at() throw std::out_of_range.
constexpr std::array<std::string_view, 4> kGenderNames{"male", "female", "other", "unspecified"};
constexpr std::array<std::string_view, 4> kDeviceStatusNames{"all", "online", "offline", "nearby"};
constexpr std::array<std::string_view, 3> kDeviceTypeNames{"all", "trusted", "blacklisted"};

}  // namespace

std::string_view genderName(Gender gender) { return kGenderNames.at(static_cast<std::size_t>(gender)); }

// The match is exact and case-sensitive: "female" gives index 1, "Female" gives nothing.
std::optional<Gender> genderFromName(std::string_view name) {
    for (std::size_t index = 0; index < kGenderNames.size(); ++index) {
        if (kGenderNames[index] == name) return static_cast<Gender>(index);
    }
    return std::nullopt;
}

std::string genderText(Gender gender) { return "Gender." + std::string(genderName(gender)); }

std::string_view deviceStatusName(DeviceStatus status) {
    return kDeviceStatusNames.at(static_cast<std::size_t>(status));
}

std::string deviceStatusText(DeviceStatus status) { return "DeviceStatus." + std::string(deviceStatusName(status)); }

std::string_view deviceTypeName(DeviceType type) { return kDeviceTypeNames.at(static_cast<std::size_t>(type)); }

std::string deviceTypeText(DeviceType type) { return "DeviceType." + std::string(deviceTypeName(type)); }

Device Device::fromNearby(std::int64_t foundAge, std::string foundEndpointId, Gender foundGender, std::string deviceId,
                          bool connected, std::string foundServiceId, std::string foundUsername) {
    Device device;
    device.id = std::move(deviceId);
    device.endpointId = std::move(foundEndpointId);
    device.username = std::move(foundUsername);
    device.age = foundAge;
    device.gender = foundGender;
    device.serviceId = std::move(foundServiceId);
    device.isConnected = connected;
    return device;
}

// An identifier that is given but empty still replaces the old one; only nullopt keeps it.
Device Device::copyWith(std::optional<std::string> newId, std::optional<bool> connected) const {
    Device copy = *this;
    if (newId) copy.id = std::move(*newId);
    if (connected) copy.isConnected = *connected;
    return copy;
}

}  // namespace ulvox

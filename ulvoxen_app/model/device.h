// Device: a known or nearby peer as the people list and the conversation
// list show it, with Gender (stored and sent by name), and the people
// list's filters DeviceStatus and DeviceType.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

struct SocialProfileAnnouncement;

enum class Gender : std::uint8_t { male, female, other, unspecified };

std::string_view genderName(Gender gender);
std::optional<Gender> genderFromName(std::string_view name);
// "Gender." and the name.
std::string genderText(Gender gender);

enum class DeviceStatus : std::uint8_t { all, online, offline, nearby };

std::string_view deviceStatusName(DeviceStatus status);
// "DeviceStatus." and the name.
std::string deviceStatusText(DeviceStatus status);

enum class DeviceType : std::uint8_t { all, trusted, blacklisted };

std::string_view deviceTypeName(DeviceType type);
// "DeviceType." and the name.
std::string deviceTypeText(DeviceType type);

// The service name under which peers of the own mesh are found.
inline constexpr const char* kMeshServiceId = "ulvox.mesh.v1";

struct Device {
    std::string id;
    // The link endpoint under which the device is reachable; empty when
    // there is none.
    std::string endpointId;
    // The profile fields are set when the record is made.
    std::string username;
    std::int64_t age = 0;
    Gender gender = Gender::unspecified;
    // "ulvox.mesh.v1" for peers of the own mesh, the announced endpoint
    // name for Nearby peers, empty for placeholders.
    std::string serviceId;
    bool isConnected = false;
    // The peer's announced social profile, shared between copies.
    std::shared_ptr<const SocialProfileAnnouncement> socialProfile;
    bool supportsSocialProfile = false;

    // A device found through Nearby: no social profile, no capability.
    static Device fromNearby(std::int64_t foundAge, std::string foundEndpointId, Gender foundGender,
                             std::string deviceId, bool connected, std::string foundServiceId,
                             std::string foundUsername);

    // A copy with the identifier and the connected flag replaced when given.
    Device copyWith(std::optional<std::string> newId = std::nullopt,
                    std::optional<bool> connected = std::nullopt) const;
};

}  // namespace ulvox

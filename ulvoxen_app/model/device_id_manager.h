// DeviceIdManager: the names that Nearby endpoints announce and the
// temporary device identifiers that stand in until a peer's real identifier
// is known.
//
// An announced endpoint name reads: username, "|", age in decimal, "|", a
// gender letter (M, F or O), "@", device identifier. It comes from the peer,
// so every reading here takes any text and never fails: a deviation gives
// the fallbacks described at each function. These readers need neither Qt
// nor a disk; updateTemporaryId, which moves a live connection, lives with
// the connection registry (service/connections/temporary_device_ids.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvoxen_app/model/device.h"

namespace ulvox {

struct EndpointDisplayName {
    std::string username;
    std::int64_t age = 0;
    Gender gender = Gender::other;
    bool operator==(const EndpointDisplayName&) const = default;
};

namespace DeviceIdManager {

inline constexpr std::string_view kTemporaryPrefix = "temp_";

bool isTemporary(std::string_view deviceId);
// "temp_" and the first 6 lower-case hexadecimal digits of the SHA-256 of
// the seed's bytes (the endpoint of the peer whose identifier is unknown).
std::string generateTemporaryId(std::string_view seed);
// The part before the first "@"; the whole name when it holds none.
std::string extractDisplayName(std::string_view endpointName);
// The part after the first "@" (possibly empty); nothing without "@".
std::optional<std::string> extractDeviceIdFromName(std::string_view endpointName);
// The display name split at "|". With fewer than three parts: the whole
// endpoint name as username, age 0, gender other. Otherwise the first part,
// the second as a decimal integer (0 when it is not one) and the third as a
// gender letter (unspecified for anything but M, F and O); further parts
// are ignored.
EndpointDisplayName parseDisplayName(std::string_view endpointName);

}  // namespace DeviceIdManager

}  // namespace ulvox

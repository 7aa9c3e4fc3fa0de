// The endpoint name a device announces over Nearby: nickname, "|", public
// age (18 or more, else empty), "|", gender letter, "@", the current
// discovery identifier; at most 131 UTF-8 bytes. A nickname too long for
// what the rest leaves is cut at a grapheme-cluster boundary and ends in
// "…".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

inline constexpr std::size_t kNearbyDiscoveryNameLimit = 131;
inline constexpr const char* kDiscoveryIdentifierTooLong = "Discovery identifier too long";

// `announcedProfile` is "nickname|age|gender" (its first and third fields
// are used). ArgumentError kDiscoveryIdentifierTooLong when age, gender and
// identifier leave fewer than 4 bytes for the nickname.
std::string nearbyDiscoveryName(std::string_view announcedProfile, std::string_view discoveryId,
                                std::optional<std::int64_t> publicAge = std::nullopt);

}  // namespace ulvox

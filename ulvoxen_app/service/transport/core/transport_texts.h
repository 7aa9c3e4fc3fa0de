// Close reasons and refusals that more than one transport companion gives;
// each is one fixed text, so callers and peers can match it.
#pragma once

namespace ulvox::transport {

inline constexpr const char* kEligibilityRequired = "Eligibility required";
inline constexpr const char* kUnknownPrivateRecipient = "Unknown private recipient";
inline constexpr const char* kNearbyRequiresAndroid = "Nearby requires Android";
inline constexpr const char* kLocalNetworkUnavailable = "Local network unavailable";

}  // namespace ulvox::transport

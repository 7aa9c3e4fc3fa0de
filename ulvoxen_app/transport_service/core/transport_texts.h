// Close reasons and refusals that more than one transport companion gives;
// each is one fixed text, so callers and peers can match it.
#pragma once

namespace ulvox::transport {

inline constexpr const char* kEligibilityRequired = "Eligibility required";
inline constexpr const char* kUnknownPrivateRecipient = "Unknown private recipient";
inline constexpr const char* kNearbyRequiresAndroid = "Nearby requires Android";
inline constexpr const char* kLocalNetworkUnavailable = "Local network unavailable";
// The close reason of a session whose link the mesh router found failed.
inline constexpr const char* kLinkStoppedResponding = "Link stopped responding";
// The endpoint id of a peer reached only through the mesh: this prefix and
// the peer's public id.
inline constexpr const char* kMeshEndpointPrefix = "mesh:";
// The close reason of a session whose conversation consent ran out.
inline constexpr const char* kConversationConsentExpired = "Conversation consent expired";
// The prefix of the text of a private feature payload for the group engine.
inline constexpr const char* kGroupPrefix = "GROUP:";

}  // namespace ulvox::transport

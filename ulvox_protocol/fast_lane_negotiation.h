// The messages two devices exchange inside their private session to agree on
// a fast lane for one file: the offer and its reply, the readiness and
// parameter notes, and the cancel. Each is a typed value read from the map a
// peer sent (refusing with the exact error) and written back to one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// Listener waits (hosts, publishes); connector joins.
enum class FastLaneRole : std::uint8_t { listener, connector };

const char* fastLaneRoleName(FastLaneRole role);
std::optional<FastLaneRole> fastLaneRoleFromName(std::string_view name);
std::optional<FastLaneMedium> fastLaneMediumFromName(std::string_view name);

inline constexpr const char* kFastLaneVersionKey = "fastLaneVersion";
inline constexpr const char* kFastLaneCapabilitiesKey = "fastLaneCapabilities";
inline constexpr std::int64_t kFastLaneVersion = 1;

inline constexpr std::size_t kFastLaneMaxUniqueIdLength = 128;
inline constexpr std::int64_t kFastLaneMaxFileSize = 2000000000;

inline constexpr const char* kInvalidFastLaneOffer = "Invalid fast-lane offer";
inline constexpr const char* kInvalidFastLaneReply = "Invalid fast-lane reply";

// Whether every key of the map is a text.
bool hasTextKeys(const ValueMap& map);
// A 64-digit lower-case hexadecimal digest.
bool isLowerHexDigest(std::string_view text);

// "fastOffer": what the offering side proposes.
struct FastLaneOffer {
    std::string token;
    FastLaneMedium medium = FastLaneMedium::applePeerToPeer;
    ValueMap capabilities;
    ValueMap discovery;
    std::string uniqueId;
    std::int64_t fileSize = 0;
    std::string fileHash;
    bool mayPrompt = false;
    bool mayChangeNetwork = false;
    std::optional<std::string> networkPromptId;
    // Only for "wifiAware" and "hotspot".
    std::optional<FastLaneRole> role;
    ValueMap parameters;

    // Keys in wire order; "networkPromptId", "role" and "parameters" only when set.
    ValueMap write() const;
    // FormatError kInvalidFastLaneOffer for any field outside its form.
    static FastLaneOffer read(const ValueMap& body);
};

// The reply to "fastOffer": accepted with the receiver's public profile, or not.
struct FastLaneOfferReply {
    bool accepted = false;
    ValueMap discovery;

    ValueMap write() const;
    // Not accepted unless "accepted" is exactly true; an accepted reply
    // without a "discovery" map with text keys is FormatError
    // kInvalidFastLaneReply.
    static FastLaneOfferReply read(const ValueMap& reply);
};

// "fastReady" and "fastParameters": the token and the sender's parameters.
struct FastLaneParametersNote {
    std::string token;
    // None when absent or not a map with text keys.
    std::optional<ValueMap> parameters;

    ValueMap write() const;
    // None when "token" is no text.
    static std::optional<FastLaneParametersNote> read(const ValueMap& body);
};

// "fastCancel": why the sender ended the attempt.
struct FastLaneCancelNote {
    std::string token;
    bool reverseRole = false;
    bool networkApprovalRequired = false;
    bool deferred = false;

    // Each flag only when set.
    ValueMap write() const;
    // None when "token" is no text; a flag counts only when exactly true.
    static std::optional<FastLaneCancelNote> read(const ValueMap& body);
};

}  // namespace ulvox

// GroupInbound: one received group packet as the receive path has read it
// (the delivering peer, the body text as signed, its signature and decoded
// map, and the route it came by), with the typed readers of body fields
// that refuse a field of the wrong type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

inline constexpr const char* kInvalidGroupPacket = "Invalid group packet";

struct GroupInbound {
    PeerProfile sender;
    std::string bodyText;
    std::string signature;
    ValueMap body;
    std::string packetId;
    std::string groupId;
    std::string author;
    std::string kind;
    // Came through the Bitchat private tunnel.
    bool viaTunnel = false;
    // Came over a fixed-group route.
    bool fixedRoute = false;
    // Live content that may not be stored or carried on.
    bool liveOnly = false;
    // The check of the gathering route it came over; empty on other routes.
    std::function<bool()> gatheringIngress;
};

// FormatError kInvalidGroupPacket for a present field of another type; the
// optional forms give none for an absent or null field.
const std::string& groupBodyText(const ValueMap& body, std::string_view key);
std::optional<std::string> optionalGroupBodyText(const ValueMap& body, std::string_view key);
std::int64_t groupBodyInteger(const ValueMap& body, std::string_view key);
const ValueMap& groupBodyMap(const ValueMap& body, std::string_view key);

// Whether the signature verifies over the body text with the profile's
// identity keys; false for a profile without keys.
bool groupPacketSignedBy(const GroupInbound& packet, const PeerProfile& signer);

}  // namespace ulvox

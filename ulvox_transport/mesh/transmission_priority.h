// Write priorities: every write to a link or session goes out at a
// TransmissionPriority, in the own protocol's domain or the foreign Bitchat
// one. Kept apart from the scheduler so that headers which only name a
// priority stay light.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ulvox {

// In rank order: a lower rank is more urgent.
enum class TransmissionPriority : std::uint8_t { emergency, control, message, publicPost, media };
// The own protocol, or the foreign Bitchat protocol (one rank less urgent).
enum class TransmissionDomain : std::uint8_t { ulvoxen, bitchat };

int transmissionPriorityRank(TransmissionPriority priority);
// The value name ("emergency", ..., "publicPost", "media"), as queued data
// frames keep it in "_localPriority".
std::string_view transmissionPriorityName(TransmissionPriority priority);
std::optional<TransmissionPriority> transmissionPriorityFromName(std::string_view name);

}  // namespace ulvox

// How far a group attachment got at a member: stored by its device,
// delivered to the member, read. The acknowledgement carries the state in
// its own format; the text form is what logs and records show.
#pragma once

#include <cstdint>
#include <string>

namespace ulvox {

enum class GroupMediaAckState : std::uint8_t { stored, delivered, read };

// "GroupMediaAckState." and the value's name.
std::string groupMediaAckStateText(GroupMediaAckState state);

}  // namespace ulvox

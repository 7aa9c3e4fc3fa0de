/*
 * Builds the text from a table indexed by the enum's number, so the names must follow the
 * enumerators' order.
 */
#include "ulvox_protocol/groups/group_media_ack_state.h"

#include <array>

namespace ulvox {

std::string groupMediaAckStateText(GroupMediaAckState state) {
    static constexpr std::array<const char*, 3> kNames = {"stored", "delivered", "read"};
    return std::string("GroupMediaAckState.") + kNames.at(static_cast<std::size_t>(state));
}

}  // namespace ulvox

/*
 * Turns an express message into its display name.
 */
#include "ulvox_protocol/groups/express_message.h"

#include <array>

namespace ulvox {

std::string expressMessageText(ExpressMessage message) {
    static constexpr std::array<const char*, 12> kNames = {"safe",  "help",    "water",   "medical",
                                                           "where", "stay",    "coming",  "exit",
                                                           "meeting", "battery", "yes", "no"};
    // Codes start at 1: water is 3 and sits at index 2. A code outside 1 to 12 makes at() throw.
    return std::string("ExpressMessage.") + kNames.at(static_cast<std::size_t>(expressMessageCode(message) - 1));
}

}  // namespace ulvox

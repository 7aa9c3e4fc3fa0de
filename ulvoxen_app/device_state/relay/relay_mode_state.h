// The one state of relay mode that the relay-mode screen and the battery
// mode read: whether this device relays for the people around it now, and
// why not when it does not.
#pragma once

#include <cstdint>

namespace ulvox {

enum class RelayModeState : std::uint8_t { stopped, active, unavailable, waitingForPower, powerStatusUnavailable };

}  // namespace ulvox

// What the battery mode reads of the relay mode: the state of its service.
#pragma once

#include <cstdint>

namespace ulvox {

// FIXME: a stand-in until the relay mode service is built; that service owns
// the state and hands out the cell that holds it.
enum class RelayModeState : std::uint8_t { stopped, active, unavailable, waitingForPower, powerStatusUnavailable };

}  // namespace ulvox

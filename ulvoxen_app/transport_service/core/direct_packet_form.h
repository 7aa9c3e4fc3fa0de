// The form of a packet that a direct session (LAN or Nearby) delivers past
// its committed channel: group feature text, mesh traffic for the router, or
// a direct application frame, whose map a feature takes. Pure reading of
// the peer's bytes, without Qt, so that it can be fuzzed on its own.
#pragma once

#include <cstdint>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox::transport {

enum class DirectPacketForm : std::uint8_t { group, mesh, application };

// FormatError "Invalid UTF-8" for a text packet that is no UTF-8, "Invalid
// direct application packet" for any other text than "GROUP:", and the
// codec's errors for a malformed frame.
DirectPacketForm classifyDirectPacket(ByteView packet);

// The map of a direct application frame (file segments as bytes).
// FormatError "Invalid direct application frame" for a frame of another
// type, and the codec's errors for a malformed map.
ValueMap readDirectApplicationFrame(ByteView packet);

}  // namespace ulvox::transport

// Which application frames may travel inside a private internet parcel: a
// deferred private text, or a signed receipt of exactly a "type" and a
// "payload" map. Read from what a contact's parcel opened to, so it refuses
// everything else with a format error.
#pragma once

#include "ulvox_protocol/bytes.h"

namespace ulvox::private_internet {

inline constexpr const char* kExpectsApplication = "Internet delivery expects a v4 application";
inline constexpr const char* kOutsideDelivery = "Application outside private Internet delivery";

enum class ParcelFrame { text, receipt };

// FormatError kExpectsApplication for a frame of another type,
// kOutsideDelivery for any other application, and the codec's own.
ParcelFrame classifyParcelFrame(ByteView frame);

}  // namespace ulvox::private_internet

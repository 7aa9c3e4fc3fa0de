// Protocol times as ISO-8601 text, the form in which stored state keeps
// them. Writing gives UTC with a "T", milliseconds (and microseconds when
// they are not zero) and a trailing "Z"; reading is lenient, so state
// written by older builds or by hand still loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

// "2024-05-01T10:30:00.000Z", or "2024-05-01T10:30:00.000250Z" when the
// microseconds are not zero.
std::string isoTimeText(ProtocolTime time);

// Reads YYYY-MM-DD or YYYYMMDD (years of 4 to 6 digits, with an optional
// sign), optionally followed by "T" or a space and a time HH, HH:MM,
// HH:MM:SS or HH:MM:SS.fraction (colons optional, "," allowed for "."), and
// an optional zone: "Z" or an offset +HH, +HH:MM or +HHMM. A time without a
// zone is taken as UTC. Digits of the fraction past microseconds are
// dropped. None for anything else, including dates that do not exist.
std::optional<ProtocolTime> parseIsoTime(std::string_view text);

}  // namespace ulvox

// Message times: the instant type of message records and the texts they are
// stored as. The message time format is UTC ISO-8601 with exactly six
// fractional digits and "Z" (2024-05-01T12:30:45.123000Z); other stored
// times are ISO-8601 local times without a zone. Reading accepts the ISO-8601
// forms of the protocol's reader (parseIsoDateTimeFields); unlike protocol
// state, a message time without zone designator is read as local time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

// An instant with microsecond resolution (UTC by nature).
using MessageTime = std::chrono::sys_time<std::chrono::microseconds>;

// The instant in the message time format.
std::string encodeMessageTimestamp(MessageTime time);
// Parses an ISO-8601 text; FormatError "Invalid date format" otherwise.
// Dates that do not exist and clock fields out of range are refused.
MessageTime decodeMessageTimestamp(std::string_view text);
// The same parse, with none for a text that does not parse.
std::optional<MessageTime> tryParseIsoDateTime(std::string_view text);
// The instant as local time, ISO-8601 without zone: milliseconds always,
// microseconds only when not zero (2024-05-01T14:30:45.123).
std::string formatLocalIsoDateTime(MessageTime time);

}  // namespace ulvox

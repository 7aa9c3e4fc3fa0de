// Protocol times as ISO-8601 text, the form in which stored state keeps
// them. Writing gives UTC with a "T", milliseconds (and microseconds when
// they are not zero) and a trailing "Z"; reading is lenient, so state
// written by older builds or by hand still loads.
//
// The one ISO-8601 reader of the code base is parseIsoDateTimeFields: it
// gives the date and clock reading as written and the zone when the text
// names one. Its callers decide what a text without a zone means: protocol
// state takes it as UTC (parseIsoTime), message times as local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

// "2024-05-01T10:30:00.000Z", or "2024-05-01T10:30:00.000250Z" when the
// microseconds are not zero.
std::string isoTimeText(ProtocolTime time);

// An ISO-8601 date and time as the text wrote it. Every field is in range:
// the date exists, hours are 0 to 23, minutes and seconds 0 to 59.
struct IsoDateTimeFields {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t microsecond = 0;
    // The zone's offset from UTC; none when the text names no zone.
    std::optional<std::chrono::minutes> offset;

    // The date and clock reading counted as if it were UTC (the offset is
    // not applied).
    ProtocolTime readingAsUtc() const;
};

// Reads YYYY-MM-DD or YYYYMMDD (years of 4 to 6 digits, with an optional
// sign), optionally followed by "T" or a space and a time HH, HH:MM,
// HH:MM:SS or HH:MM:SS.fraction (colons optional, "," allowed for "."), and
// an optional zone: "Z" or an offset +HH, +HH:MM or +HHMM, optionally after
// a space. Digits of the fraction past microseconds are dropped. None for
// anything else, including dates that do not exist and years whose instants
// a ProtocolTime cannot hold.
std::optional<IsoDateTimeFields> parseIsoDateTimeFields(std::string_view text);

// The instant of an ISO-8601 text (parseIsoDateTimeFields); a time without a
// zone is taken as UTC.
std::optional<ProtocolTime> parseIsoTime(std::string_view text);

// A proleptic Gregorian date, for years beyond the range of std::chrono::year.
struct IsoCivilDate {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};

// Days since 1970-01-01 of a date, and the date of such a day count.
std::int64_t isoDaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day);
IsoCivilDate isoCivilFromDays(std::int64_t days);

}  // namespace ulvox

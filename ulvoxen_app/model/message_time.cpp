/*
 * Converts between microsecond instants and ISO-8601 texts. Reading splits on the zone: a text
 * with an offset needs plain arithmetic only, one without goes through the C library's time zone
 * rules. Both writers cut the count into whole seconds and a microsecond remainder with floorDiv
 * and share formatFields, so they differ in where the calendar fields come from and in how the
 * text ends.
 */
#include "ulvoxen_app/model/message_time.h"

#include <cstdint>
#include <ctime>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"

namespace ulvox {

namespace {

using std::chrono::microseconds;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds down where C++ division rounds toward zero, so the remainders the callers compute are
// never negative, also before 1970. For -1 microsecond the quotient is 0 with a remainder, so the
// result is -1: second -1 plus 999'999 microseconds, written as 1969-12-31T23:59:59.999999Z.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Adds zeros but never cuts: a value wider than `width` is written whole. The value must not be
// negative, since the zeros would land in front of its sign; formatYear therefore writes the sign
// itself.
std::string padded(std::int64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return digits;
}

// Four digits (with "-" before the year 0 era), or a sign and six digits
// beyond the years 0 to 9999.
std::string formatYear(std::int64_t year) {
    const bool wide = year < -9999 || year > 9999;
    std::string text;
    if (year < 0) {
        text.push_back('-');
    } else if (wide) {
        text.push_back('+');
    }
    text.append(padded(year < 0 ? -year : year, wide ? 6 : 4));
    return text;
}

// Y-MM-DDTHH:mm:ss.mmm followed by the microsecond digits when they are not zero.
std::string formatFields(const IsoCivilDate& date, std::int64_t secondOfDay, std::int64_t microsecond) {
    std::string text = formatYear(date.year);
    const auto field = [&text](char separator, std::int64_t value, int width) {
        text.push_back(separator);
        text.append(padded(value, width));
    };
    field('-', date.month, 2);
    field('-', date.day, 2);
    field('T', secondOfDay / 3600, 2);
    field(':', secondOfDay / 60 % 60, 2);
    field(':', secondOfDay % 60, 2);
    field('.', microsecond / 1000, 3);
    // For 123'456 the milliseconds 123 are already written and 456 follows; for 123'000 nothing
    // follows.
    if (microsecond % 1000 != 0) text.append(padded(microsecond % 1000, 3));
    return text;
}

// A reading without a zone is local time; the C library resolves it (and
// picks a side in the hour that daylight saving time repeats).
MessageTime localReading(const IsoDateTimeFields& fields) {
    std::tm local{};
    local.tm_year = static_cast<int>(fields.year - 1900);
    local.tm_mon = fields.month - 1;
    local.tm_mday = fields.day;
    local.tm_hour = fields.hour;
    local.tm_min = fields.minute;
    local.tm_sec = fields.second;
    // Lets mktime find out whether daylight saving time applies on that date. The 0 set by the
    // braces would declare the reading to be standard time.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    return MessageTime(microseconds(static_cast<std::int64_t>(seconds) * kMicrosPerSecond + fields.microsecond));
}

}  // namespace

std::optional<MessageTime> tryParseIsoDateTime(std::string_view text) {
    const auto fields = parseIsoDateTimeFields(text);
    if (!fields) return std::nullopt;
    // The offset is what local time is ahead of UTC, so it is subtracted: 14:30 at +02:00 is 12:30
    // UTC.
    if (fields->offset) return fields->readingAsUtc() - *fields->offset;
    return localReading(*fields);
}

MessageTime decodeMessageTimestamp(std::string_view text) {
    if (auto time = tryParseIsoDateTime(text)) return *time;
    throw FormatError("Invalid date format");
}

std::string encodeMessageTimestamp(MessageTime time) {
    const std::int64_t micros = time.time_since_epoch().count();
    const std::int64_t seconds = floorDiv(micros, kMicrosPerSecond);
    const std::int64_t days = floorDiv(seconds, kSecondsPerDay);
    const std::int64_t microsecond = micros - seconds * kMicrosPerSecond;
    std::string text = formatFields(isoCivilFromDays(days), seconds - days * kSecondsPerDay, microsecond);
    // Always six fractional digits, also when the sub-millisecond part is zero.
    if (microsecond % 1000 == 0) text += "000";
    return text + 'Z';
}

std::string formatLocalIsoDateTime(MessageTime time) {
    const std::int64_t micros = time.time_since_epoch().count();
    const std::int64_t seconds = floorDiv(micros, kMicrosPerSecond);
    const auto clockSeconds = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r gives null when the year does not fit its int field. The text is then the UTC
    // form, and its Z tells it apart from a local one.
    if (localtime_r(&clockSeconds, &local) == nullptr) return encodeMessageTimestamp(time);
    const IsoCivilDate date{static_cast<std::int64_t>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday};
    return formatFields(date, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec,
                        micros - seconds * kMicrosPerSecond);
}

}  // namespace ulvox

#include "ulvoxen_app/model/message_time.h"

#include <cstdint>
#include <ctime>
#include <limits>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

using std::chrono::microseconds;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    bool peek(char wanted) const { return at < text.size() && text[at] == wanted; }
    bool take(char wanted) {
        if (!peek(wanted)) return false;
        ++at;
        return true;
    }
    bool isDigit() const { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }
    // Reads exactly count digits.
    std::optional<std::int64_t> digits(std::size_t count) {
        std::int64_t value = 0;
        for (std::size_t index = 0; index < count; ++index) {
            if (!isDigit()) return std::nullopt;
            value = value * 10 + (text[at++] - '0');
        }
        return value;
    }
};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct Civil {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};

Civil civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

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
std::string formatFields(const Civil& date, std::int64_t secondOfDay, std::int64_t microsecond) {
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
    if (microsecond % 1000 != 0) text.append(padded(microsecond % 1000, 3));
    return text;
}

// Parses with a year of exactly yearDigits digits.
std::optional<MessageTime> parseWithYearDigits(std::string_view text, std::size_t yearDigits) {
    Cursor cursor{text};
    bool negativeYear = false;
    if (cursor.take('-')) {
        negativeYear = true;
    } else {
        cursor.take('+');
    }
    auto year = cursor.digits(yearDigits);
    if (!year) return std::nullopt;
    if (negativeYear) *year = -*year;
    cursor.take('-');
    const auto month = cursor.digits(2);
    if (!month) return std::nullopt;
    cursor.take('-');
    const auto day = cursor.digits(2);
    if (!day) return std::nullopt;

    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    std::int64_t micros = 0;
    bool utc = false;
    std::int64_t offsetMinutes = 0;
    if (!cursor.done()) {
        if (!cursor.take('T') && !cursor.take(' ')) return std::nullopt;
        const auto hours = cursor.digits(2);
        if (!hours) return std::nullopt;
        hour = *hours;
        const auto readOptionalPart = [&cursor](std::int64_t& into) {
            const std::size_t start = cursor.at;
            cursor.take(':');
            if (const auto value = cursor.digits(2)) {
                into = *value;
                return true;
            }
            cursor.at = start;
            return false;
        };
        if (readOptionalPart(minute) && readOptionalPart(second) && (cursor.peek('.') || cursor.peek(','))) {
            ++cursor.at;
            if (!cursor.isDigit()) return std::nullopt;
            std::size_t count = 0;
            while (cursor.isDigit()) {
                if (count < 6) micros = micros * 10 + (text[cursor.at] - '0');
                ++count;
                ++cursor.at;
            }
            for (; count < 6; ++count) micros *= 10;
        }
        cursor.take(' ');
        if (cursor.take('Z') || cursor.take('z')) {
            utc = true;
        } else if (cursor.peek('+') || cursor.peek('-')) {
            const bool negative = text[cursor.at++] == '-';
            const auto offsetHours = cursor.digits(2);
            if (!offsetHours) return std::nullopt;
            std::int64_t offsetMinutePart = 0;
            readOptionalPart(offsetMinutePart);
            offsetMinutes = (*offsetHours * 60 + offsetMinutePart) * (negative ? -1 : 1);
            utc = true;
        }
        if (!cursor.done()) return std::nullopt;
    }

    // Out-of-range fields carry over (month 13 is January of the next year),
    // the way calendar arithmetic does.
    const std::int64_t monthIndex = *month - 1;
    const std::int64_t normalizedYear = *year + floorDiv(monthIndex, 12);
    const std::int64_t normalizedMonth = monthIndex - floorDiv(monthIndex, 12) * 12 + 1;
    if (utc) {
        const std::int64_t days = daysFromCivil(normalizedYear, normalizedMonth, 1) + *day - 1;
        const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
        return MessageTime(microseconds(seconds * kMicrosPerSecond + micros));
    }
    std::tm local{};
    if (normalizedYear - 1900 < std::numeric_limits<int>::min() ||
        normalizedYear - 1900 > std::numeric_limits<int>::max())
        return std::nullopt;
    local.tm_year = static_cast<int>(normalizedYear - 1900);
    local.tm_mon = static_cast<int>(normalizedMonth - 1);
    local.tm_mday = static_cast<int>(*day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    return MessageTime(microseconds(static_cast<std::int64_t>(seconds) * kMicrosPerSecond + micros));
}

}  // namespace

std::optional<MessageTime> tryParseIsoDateTime(std::string_view text) {
    // Date: [+-]YYYY[YY] with optional dashes; then optionally [ T]HH[[:]mm[[:]ss[.fraction]]]
    // and a zone (Z or +-HH[[:]mm]), the zone only after a time. Without dashes
    // the year's length is ambiguous: the longest year that lets the rest parse wins.
    for (std::size_t yearDigits = 6; yearDigits >= 4; --yearDigits) {
        if (auto time = parseWithYearDigits(text, yearDigits)) return time;
    }
    return std::nullopt;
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
    std::string text = formatFields(civilFromDays(days), seconds - days * kSecondsPerDay, microsecond);
    // Always six fractional digits, also when the sub-millisecond part is zero.
    if (microsecond % 1000 == 0) text += "000";
    return text + 'Z';
}

std::string formatLocalIsoDateTime(MessageTime time) {
    const std::int64_t micros = time.time_since_epoch().count();
    const std::int64_t seconds = floorDiv(micros, kMicrosPerSecond);
    const auto clockSeconds = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&clockSeconds, &local) == nullptr) return encodeMessageTimestamp(time);
    const Civil date{static_cast<std::int64_t>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday};
    return formatFields(date, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec,
                        micros - seconds * kMicrosPerSecond);
}

}  // namespace ulvox

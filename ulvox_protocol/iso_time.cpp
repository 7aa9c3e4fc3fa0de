/*
 * Writes instants as ISO 8601 text in UTC and reads several spellings of such text back. A cursor
 * moves left to right while the parser fills in the date, then the optional time, then the
 * optional zone, and anything left over is refused. parseIsoTime turns those fields into an
 * instant, first as if they were UTC, then by taking off the offset. Both directions rest on the
 * two day-count functions at the end, which must stay exact inverses.
 */
#include "ulvox_protocol/iso_time.h"

#include <cstdint>
#include <cstdio>

namespace ulvox {
namespace {

using std::chrono::microseconds;

// A cursor over the text; each reader moves it only when it succeeds.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool atEnd() const { return m_position == m_text.size(); }
    bool peek(char c) const { return m_position < m_text.size() && m_text[m_position] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++m_position;
        return true;
    }
    // Exactly count digits.
    std::optional<std::int64_t> digits(std::size_t count) {
        if (m_text.size() - m_position < count) return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = m_text[m_position + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        m_position += count;
        return value;
    }
    // As many digits as there are, at least one; only the first six count.
    std::optional<std::int64_t> fractionMicroseconds() {
        std::size_t count = 0;
        std::int64_t value = 0;
        while (m_position < m_text.size() && m_text[m_position] >= '0' && m_text[m_position] <= '9') {
            // Further digits are cut off, not rounded: .1234567 gives 123456. The loop after this
            // one fills up short fractions, so .5 gives 500000.
            if (count < 6) value = value * 10 + (m_text[m_position] - '0');
            ++count;
            ++m_position;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 6; ++i) value *= 10;
        return value;
    }
    std::size_t digitRun() const {
        std::size_t count = 0;
        while (m_position + count < m_text.size() && m_text[m_position + count] >= '0' &&
               m_text[m_position + count] <= '9') {
            ++count;
        }
        return count;
    }

private:
    std::string_view m_text;
    std::size_t m_position = 0;
};

// A two-digit field, optionally preceded by the separator.
std::optional<std::int64_t> field(Reader& reader, char separator) {
    // The separator stays consumed even when the digits fail, so a caller that goes on after a
    // failure has to look for it beforehand.
    reader.take(separator);
    return reader.digits(2);
}

std::optional<std::chrono::minutes> zoneOffset(Reader& reader) {
    reader.take(' ');
    if (reader.take('Z') || reader.take('z')) return std::chrono::minutes::zero();
    // Noted before the sign is consumed. For -0530 the result is -330 minutes.
    const bool negative = reader.peek('-');
    if (!reader.take('+') && !reader.take('-')) return std::nullopt;
    const auto hours = reader.digits(2);
    if (!hours) return std::nullopt;
    std::int64_t minutes = 0;
    if (!reader.atEnd()) {
        const auto read = field(reader, ':');
        if (!read || *read > 59) return std::nullopt;
        minutes = *read;
    }
    const std::chrono::minutes offset = std::chrono::hours(*hours) + std::chrono::minutes(minutes);
    return negative ? -offset : offset;
}

// Years whose instants a ProtocolTime (64-bit microseconds) holds with room
// to spare for any zone offset.
constexpr std::int64_t kIsoMaxYear = 290'000;

bool isoLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::int64_t isoDaysInMonth(std::int64_t year, std::int64_t month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isoLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string isoTimeText(ProtocolTime time) {
    // Rounds down, not towards zero, so the time of day is not negative before 1970: one
    // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const IsoCivilDate date = isoCivilFromDays(day.time_since_epoch().count());
    const std::chrono::hh_mm_ss<microseconds> clock{time - day};
    const auto micros = clock.subseconds().count();
    const auto year = static_cast<int>(date.year);
    char text[48];
    // Years outside 0 to 9999 get a sign and at least six digits, as in +012345 or -000001; the
    // width of 7 counts the sign.
    int length = year >= 0 && year <= 9999 ? std::snprintf(text, sizeof text, "%04d", year)
                                           : std::snprintf(text, sizeof text, "%+07d", year);
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                            "-%02d-%02dT%02d:%02d:%02d.%03d", static_cast<int>(date.month), static_cast<int>(date.day),
                            static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                            static_cast<int>(clock.seconds().count()), static_cast<int>(micros / 1000));
    // Three digits are written in any case, six only when needed: 120000 microseconds give .120
    // and 123456 give .123456.
    if (micros % 1000 != 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%03d",
                                static_cast<int>(micros % 1000));
    }
    return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

ProtocolTime IsoDateTimeFields::readingAsUtc() const {
    // The offset is left out of the sum, so the caller has to apply it. The year bound in the
    // parser keeps this within 64 bits: year -290000 lies about 9.21e18 microseconds before 1970,
    // and the limit is about 9.22e18.
    const std::int64_t days = isoDaysFromCivil(year, month, day);
    return ProtocolTime(microseconds((days * 86'400 + hour * 3600 + minute * 60 + second) * 1'000'000 + microsecond));
}

std::optional<IsoDateTimeFields> parseIsoDateTimeFields(std::string_view text) {
    Reader reader(text);
    const bool negativeYear = reader.peek('-');
    if (!reader.take('+')) reader.take('-');
    const std::size_t yearDigits = reader.digitRun();
    // Without separators the year runs into the month: YYYYMMDD.
    const std::size_t yearLength = yearDigits >= 8 && yearDigits <= 10 ? yearDigits - 4 : yearDigits;
    // A run of 8 digits such as 20240131 leaves 4 for the year, and a run of 10 leaves 6. Runs of
    // 7 digits and runs longer than 10 fail here.
    if (yearLength < 4 || yearLength > 6) return std::nullopt;
    const auto year = reader.digits(yearLength);
    const auto month = field(reader, '-');
    const auto day = field(reader, '-');
    if (!year || !month || !day) return std::nullopt;
    IsoDateTimeFields fields;
    fields.year = negativeYear ? -*year : *year;
    // The month is tested before the day because isoDaysInMonth uses it to index a table.
    if (fields.year < -kIsoMaxYear || fields.year > kIsoMaxYear || *month < 1 || *month > 12 || *day < 1 ||
        *day > isoDaysInMonth(fields.year, *month))
        return std::nullopt;
    fields.month = static_cast<int>(*month);
    fields.day = static_cast<int>(*day);

    if (!reader.atEnd()) {
        if (!reader.take('T') && !reader.take('t') && !reader.take(' ')) return std::nullopt;
        const auto hours = reader.digits(2);
        if (!hours || *hours > 23) return std::nullopt;
        fields.hour = static_cast<int>(*hours);
        // Looked at first because field consumes the colon: a colon without minutes is refused,
        // while T12Z has no minutes and goes on to the zone.
        const bool colon = reader.peek(':');
        const auto minutes = field(reader, ':');
        if (!minutes && colon) return std::nullopt;
        if (minutes) {
            if (*minutes > 59) return std::nullopt;
            fields.minute = static_cast<int>(*minutes);
            // Seconds may follow without a colon, so two more digits count as seconds. A value of
            // 60, a leap second, is refused.
            if (reader.peek(':') || reader.digitRun() >= 2) {
                const auto seconds = field(reader, ':');
                if (!seconds || *seconds > 59) return std::nullopt;
                fields.second = static_cast<int>(*seconds);
                if (reader.take('.') || reader.take(',')) {
                    const auto fraction = reader.fractionMicroseconds();
                    if (!fraction) return std::nullopt;
                    fields.microsecond = *fraction;
                }
            }
        }
        if (!reader.atEnd()) {
            const auto zone = zoneOffset(reader);
            if (!zone) return std::nullopt;
            fields.offset = *zone;
        }
    }
    if (!reader.atEnd()) return std::nullopt;
    return fields;
}

std::optional<ProtocolTime> parseIsoTime(std::string_view text) {
    const auto fields = parseIsoDateTimeFields(text);
    if (!fields) return std::nullopt;
    // A missing offset is read as UTC. Local time runs ahead of UTC by the offset, so 12:00+02:00
    // becomes 10:00Z.
    return fields->readingAsUtc() - fields->offset.value_or(std::chrono::minutes::zero());
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm), for years beyond the range of std::chrono::year too.
std::int64_t isoDaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Counts years from March, so a leap day comes last and the month formula needs no leap-year
    // case. 1970-01-01 falls in year 1969: era 4, year of era 369, day of year 306, day of era
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and year
    // of era 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of isoDaysFromCivil.
IsoCivilDate isoCivilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    // Shifted months 0 to 9 are March to December; 10 and 11 are January and February of the
    // following calendar year, hence the 1 added to the year below.
    const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace ulvox

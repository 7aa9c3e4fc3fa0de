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
    reader.take(separator);
    return reader.digits(2);
}

std::optional<microseconds> zoneOffset(Reader& reader) {
    reader.take(' ');
    if (reader.take('Z') || reader.take('z')) return microseconds::zero();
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
    const microseconds offset = std::chrono::hours(*hours) + std::chrono::minutes(minutes);
    return negative ? -offset : offset;
}

}  // namespace

std::string isoTimeText(ProtocolTime time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<microseconds> clock{time - day};
    const auto micros = clock.subseconds().count();
    const int year = static_cast<int>(date.year());
    char text[48];
    int length = year >= 0 && year <= 9999 ? std::snprintf(text, sizeof text, "%04d", year)
                                           : std::snprintf(text, sizeof text, "%+07d", year);
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                            "-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<unsigned>(date.month()),
                            static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                            static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
                            static_cast<int>(micros / 1000));
    if (micros % 1000 != 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%03d",
                                static_cast<int>(micros % 1000));
    }
    return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

std::optional<ProtocolTime> parseIsoTime(std::string_view text) {
    Reader reader(text);
    const bool negativeYear = reader.peek('-');
    if (!reader.take('+')) reader.take('-');
    const std::size_t yearDigits = reader.digitRun();
    // Without separators the year runs into the month: YYYYMMDD.
    const std::size_t yearLength = yearDigits >= 8 && yearDigits <= 10 ? yearDigits - 4 : yearDigits;
    if (yearLength < 4 || yearLength > 6) return std::nullopt;
    const auto year = reader.digits(yearLength);
    const auto month = field(reader, '-');
    const auto day = field(reader, '-');
    if (!year || !month || !day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(negativeYear ? -*year : *year)},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return std::nullopt;

    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t micros = 0;
    microseconds offset{0};
    if (!reader.atEnd()) {
        if (!reader.take('T') && !reader.take('t') && !reader.take(' ')) return std::nullopt;
        const auto h = reader.digits(2);
        if (!h) return std::nullopt;
        hours = *h;
        const auto readMinutes = [&] {
            const bool colon = reader.peek(':');
            const auto m = field(reader, ':');
            if (!m && colon) return false;
            if (m) minutes = *m;
            return true;
        };
        if (!readMinutes()) return std::nullopt;
        if (reader.peek(':') || reader.digitRun() >= 2) {
            const auto s = field(reader, ':');
            if (!s) return std::nullopt;
            seconds = *s;
            if (reader.take('.') || reader.take(',')) {
                const auto fraction = reader.fractionMicroseconds();
                if (!fraction) return std::nullopt;
                micros = *fraction;
            }
        }
        if (!reader.atEnd()) {
            const auto zone = zoneOffset(reader);
            if (!zone) return std::nullopt;
            offset = *zone;
        }
    }
    if (!reader.atEnd() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    return ProtocolTime(std::chrono::sys_days(date)) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds) + microseconds(micros) - offset;
}

}  // namespace ulvox

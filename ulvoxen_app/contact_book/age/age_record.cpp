#include "ulvoxen_app/contact_book/age/age_record.h"

#include <cctype>
#include <cstddef>

namespace ulvox::age_record {
namespace {

// Reads the leading run of digits of `text` from `position`, at most
// `maxDigits`; nothing when there is none or it is longer.
std::optional<int> digits(const std::string& text, std::size_t& position, std::size_t maxDigits) {
    const std::size_t start = position;
    int value = 0;
    while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position])) != 0) {
        if (position - start >= maxDigits) return std::nullopt;
        value = value * 10 + (text[position] - '0');
        ++position;
    }
    if (position == start) return std::nullopt;
    return value;
}

std::string padded(int value, int width) {
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

}  // namespace

int ageOn(QDate born, QDate date) {
    int years = date.year() - born.year();
    if (date.month() < born.month() || (date.month() == born.month() && date.day() < born.day())) {
        --years;
    }
    return years;
}

std::string encodeDate(QDate date) {
    return padded(date.year(), 4) + "-" + padded(date.month(), 2) + "-" + padded(date.day(), 2);
}

std::optional<QDate> decodeRecord(const std::string& text, QDate today) {
    // Any year-month-day reading is accepted here; the re-encoding below is
    // what insists on the one canonical form.
    std::size_t position = 0;
    const auto year = digits(text, position, 6);
    if (!year || position >= text.size() || text[position++] != '-') return std::nullopt;
    const auto month = digits(text, position, 2);
    if (!month || position >= text.size() || text[position++] != '-') return std::nullopt;
    const auto day = digits(text, position, 2);
    if (!day) return std::nullopt;
    const QDate date(*year, *month, *day);
    if (!date.isValid()) return std::nullopt;
    if (encodeDate(date) != text) return std::nullopt;
    if (date > today || ageOn(date, today) > kMaximumAge) return std::nullopt;
    return date;
}

}  // namespace ulvox::age_record

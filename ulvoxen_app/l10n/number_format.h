// How the catalogue writes numbers: a whole number as plain ASCII digits in
// every locale, or in the decimal pattern of the catalogue's locale (its
// digits, grouping and minus sign). ICU supplies the number symbols and the
// grouping sizes; the writing itself is the catalogue's own, so grouping
// starts at four digits in every locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QString>

namespace ulvox {

// The number symbols of one catalogue locale, read from ICU once per process.
struct NumberSymbols {
    char32_t zeroDigit = U'0';
    QString groupingSeparator;
    QString decimalSeparator;
    QString minusSign;
    int groupingSize = 3;           // the rightmost group
    int secondaryGroupingSize = 3;  // every group to its left

    // The symbols of a catalogue locale name; a name the catalogue does not
    // know gets the root symbols ("," and "." in groups of three).
    static const NumberSymbols& forLocale(std::string_view localeName);
    static const NumberSymbols& forLocaleIndex(std::size_t index);
};

// Appends the number's ASCII digits, with "-" when negative and no grouping.
void appendPlainDigits(QString& out, std::int64_t number);

// Appends the number in the decimal pattern of the symbols.
void appendDecimal(QString& out, const NumberSymbols& symbols, std::int64_t number);

// Appends ASCII decimal digits in the digits of the symbols, without
// grouping: for numbers whose pattern has no separators ("0.0", a date).
void appendLocaleDigits(QString& out, const NumberSymbols& symbols, std::string_view asciiDigits);

// A number in the decimal pattern of the catalogue locale `localeName`, with
// at most `maximumFractionDigits` fraction digits (trailing zeros dropped).
// Callers that write sizes pass their value here before giving it to a
// message as text.
QString formatDecimal(std::string_view localeName, double value, int maximumFractionDigits = 3);
QString formatDecimal(std::string_view localeName, std::int64_t value);

}  // namespace ulvox

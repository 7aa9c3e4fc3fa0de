/*
 * Writes whole and fractional numbers with a locale's digits, separators and grouping. ICU is
 * asked once for each catalogue locale and the answer is cached in NumberSymbols; after that,
 * numbers are turned into ASCII digits with std::to_chars and mapped digit by digit. Signs are
 * handled apart from the digits, because the digit mapping understands only '0' to '9'.
 */
#include "ulvoxen_app/l10n/number_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>

#include "ulvoxen_app/l10n/rules/catalogue_locales.h"

namespace ulvox {

namespace {

QString toQString(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// A failure to load the symbols returns the defaults of NumberSymbols. If only the number format
// fails, the characters already read are kept with the default grouping.
NumberSymbols readSymbols(std::string_view icuLocale) {
    NumberSymbols symbols;
    UErrorCode status = U_ZERO_ERROR;
    // The view may lack a closing zero, so it is copied into a string that lives until the ICU
    // locale is built.
    const icu::Locale locale(std::string(icuLocale).c_str());
    const icu::DecimalFormatSymbols icuSymbols(locale, status);
    if (U_FAILURE(status)) return symbols;
    symbols.zeroDigit =
        static_cast<char32_t>(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kZeroDigitSymbol).char32At(0));
    symbols.groupingSeparator = toQString(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
    symbols.decimalSeparator = toQString(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
    symbols.minusSign = toQString(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kMinusSignSymbol));

    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
    if (const auto* decimal = dynamic_cast<const icu::DecimalFormat*>(format.get()); decimal && U_SUCCESS(status)) {
        if (decimal->getGroupingSize() > 0) symbols.groupingSize = decimal->getGroupingSize();
        // The secondary size is a divisor in appendGroupedDigits, so a pattern with a single group
        // size repeats that size here instead of storing zero.
        symbols.secondaryGroupingSize =
            decimal->getSecondaryGroupingSize() > 0 ? decimal->getSecondaryGroupingSize() : symbols.groupingSize;
    }
    return symbols;
}

// Relies on the ten digits of a script following one another: with the zero U+0660, '3' becomes
// U+0663. Digits above U+FFFF need two UTF-16 units and take the second branch.
void appendDigit(QString& out, char32_t zeroDigit, char digit) {
    const char32_t codePoint = zeroDigit + static_cast<char32_t>(digit - '0');
    if (codePoint < 0x10000) {
        out.append(QChar(static_cast<char16_t>(codePoint)));
    } else {
        const auto units = QChar::fromUcs4(codePoint);
        out.append(QStringView(units));
    }
}

// Writes ASCII integer digits grouped and in the locale's digits.
void appendGroupedDigits(QString& out, const NumberSymbols& symbols, std::string_view digits) {
    const auto length = static_cast<int>(digits.size());
    for (int i = 0; i < length; ++i) {
        // A separator stands before the rightmost group and before every
        // secondary group to its left.
        const int digitsFromHere = length - i;
        // With sizes 3 and 2, "1234567" gets separators where 5 and 3 digits remain, giving
        // 12,34,567. The test i > 0 keeps "123" from starting with a separator.
        if (i > 0 && digitsFromHere >= symbols.groupingSize &&
            (digitsFromHere - symbols.groupingSize) % symbols.secondaryGroupingSize == 0) {
            out.append(symbols.groupingSeparator);
        }
        appendDigit(out, symbols.zeroDigit, digits[static_cast<std::size_t>(i)]);
    }
}

// The decimal digits of |number|, also for the smallest int64.
std::string_view magnitudeDigits(std::int64_t number, std::array<char, 24>& buffer) {
    // The subtraction is done unsigned, where wrapping is defined: -5 gives 5, and the smallest
    // int64 gives 2^63, which has no positive int64. The returned view points into the caller's
    // buffer.
    const std::uint64_t magnitude =
        number < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude);
    return {buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())};
}

}  // namespace

// A name that is not in the catalogue gets ICU's root symbols instead of an error.
const NumberSymbols& NumberSymbols::forLocale(std::string_view localeName) {
    static const NumberSymbols root = readSymbols("root");
    const auto index = l10n::catalogueLocaleIndex(localeName);
    return index ? forLocaleIndex(*index) : root;
}

const NumberSymbols& NumberSymbols::forLocaleIndex(std::size_t index) {
    static std::array<std::once_flag, l10n::kCatalogueLocaleCount> built;
    static std::array<NumberSymbols, l10n::kCatalogueLocaleCount> symbols;
    // Each locale is read on first use, once, even when several threads ask together. at() throws
    // for an index out of range before the unchecked accesses are reached, and the returned
    // reference stays valid because the array is static.
    std::call_once(built.at(index),
                   [&] { symbols[index] = readSymbols(l10n::catalogueLocales()[index].symbolLocale); });
    return symbols[index];
}

// Uses ASCII digits and an ASCII minus in every locale, without grouping.
void appendPlainDigits(QString& out, std::int64_t number) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(QLatin1StringView(buffer.data(), static_cast<qsizetype>(result.ptr - buffer.data())));
}

void appendDecimal(QString& out, const NumberSymbols& symbols, std::int64_t number) {
    std::array<char, 24> buffer{};
    const std::string_view digits = magnitudeDigits(number, buffer);
    if (number < 0) out.append(symbols.minusSign);
    appendGroupedDigits(out, symbols, digits);
}

// Neither groups nor drops anything, so leading zeros such as in "05" survive. The digit check is
// active only in builds with assertions.
void appendLocaleDigits(QString& out, const NumberSymbols& symbols, std::string_view asciiDigits) {
    for (const char digit : asciiDigits) {
        Q_ASSERT(digit >= '0' && digit <= '9');
        appendDigit(out, symbols.zeroDigit, digit);
    }
}

QString formatDecimal(std::string_view localeName, std::int64_t value) {
    QString out;
    appendDecimal(out, NumberSymbols::forLocale(localeName), value);
    return out;
}

QString formatDecimal(std::string_view localeName, double value, int maximumFractionDigits) {
    const NumberSymbols& symbols = NumberSymbols::forLocale(localeName);
    QString out;
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) {
        if (value < 0) out.append(symbols.minusSign);
        out.append(QChar(u'\u221E'));
        return out;
    }
    // The largest double has 309 integer digits, so with the point there is room for 90 fraction
    // digits. The sign is removed by fabs and added back below.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                      std::chars_format::fixed, std::max(0, maximumFractionDigits));
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    std::string_view integerPart = text;
    std::string_view fractionPart;
    // Trailing zeros go, since the digit count is a maximum: 1234.5 with two digits is written
    // "1234.50" and shortened to "1234.5".
    if (const auto point = text.find('.'); point != std::string_view::npos) {
        integerPart = text.substr(0, point);
        fractionPart = text.substr(point + 1);
        while (!fractionPart.empty() && fractionPart.back() == '0') fractionPart.remove_suffix(1);
    }
    // A small negative value may round to nothing: -0.004 with two digits becomes "0.00", then
    // "0", and must not be shown as minus zero.
    const bool roundsToZero = integerPart == "0" && fractionPart.empty();
    if (value < 0 && !roundsToZero) out.append(symbols.minusSign);
    appendGroupedDigits(out, symbols, integerPart);
    if (!fractionPart.empty()) {
        out.append(symbols.decimalSeparator);
        for (char digit : fractionPart) appendDigit(out, symbols.zeroDigit, digit);
    }
    return out;
}

}  // namespace ulvox

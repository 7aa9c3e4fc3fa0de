// Numbers in the catalogue locales, compared code point by code point: the
// decimal pattern of each locale (digits, separators, minus sign) and plain
// digits, which are ASCII everywhere.
#include "ulvoxen_app/l10n/number_format.h"

#include <gtest/gtest.h>

#include <string>

namespace ulvox {
namespace {

struct PatternCase {
    const char* locale;
    const char16_t* million;   // 1234567
    const char16_t* thousand;  // 1234
    const char16_t* negative;  // -1234
};

// The groups are written as escapes so that look-alike spaces and digits
// cannot hide: U+00A0 and U+202F are spaces, U+066C the Arabic thousands
// separator, U+09E6.. Bengali and U+06F0.. Persian digits, U+200E the
// left-to-right mark and U+2212 the minus sign.
const PatternCase kPatterns[] = {
    {"ar", u"1,234,567", u"1,234", u"\u200E-1,234"},
    {"bn", u"\u09E7\u09E8,\u09E9\u09EA,\u09EB\u09EC\u09ED", u"\u09E7,\u09E8\u09E9\u09EA",
     u"-\u09E7,\u09E8\u09E9\u09EA"},
    {"ceb", u"1,234,567", u"1,234", u"-1,234"},
    {"cs", u"1\u00A0234\u00A0567", u"1\u00A0234", u"-1\u00A0234"},
    {"de", u"1.234.567", u"1.234", u"-1.234"},
    {"el", u"1.234.567", u"1.234", u"-1.234"},
    {"en", u"1,234,567", u"1,234", u"-1,234"},
    {"es", u"1.234.567", u"1.234", u"-1.234"},
    {"fa", u"\u06F1\u066C\u06F2\u06F3\u06F4\u066C\u06F5\u06F6\u06F7", u"\u06F1\u066C\u06F2\u06F3\u06F4",
     u"\u200E\u2212\u06F1\u066C\u06F2\u06F3\u06F4"},
    {"fi", u"1\u00A0234\u00A0567", u"1\u00A0234", u"\u22121\u00A0234"},
    {"fil", u"1,234,567", u"1,234", u"-1,234"},
    {"fr", u"1\u202F234\u202F567", u"1\u202F234", u"-1\u202F234"},
    {"he", u"1,234,567", u"1,234", u"\u200E-1,234"},
    {"hi", u"12,34,567", u"1,234", u"-1,234"},
    // Locales whose symbols are borrowed: Malagasy from English, Javanese
    // from Indonesian, Punjabi in Arabic script from Urdu.
    {"mg", u"1,234,567", u"1,234", u"-1,234"},
    {"jv", u"1.234.567", u"1.234", u"-1.234"},
    {"pa_Arab", u"1,234,567", u"1,234", u"\u200E-1,234"},
};

QString expected(const char16_t* text) { return QString::fromUtf16(text); }

TEST(DecimalPattern, WritesEachLocalesDigitsSeparatorsAndMinus) {
    for (const PatternCase& c : kPatterns) {
        EXPECT_EQ(formatDecimal(c.locale, std::int64_t{1234567}), expected(c.million)) << c.locale;
        EXPECT_EQ(formatDecimal(c.locale, std::int64_t{1234}), expected(c.thousand)) << c.locale;
        EXPECT_EQ(formatDecimal(c.locale, std::int64_t{-1234}), expected(c.negative)) << c.locale;
    }
}

TEST(DecimalPattern, GroupsFromFourDigitsOnAndNeverBelow) {
    for (const PatternCase& c : kPatterns) {
        const QString hundreds = formatDecimal(c.locale, std::int64_t{999});
        EXPECT_EQ(hundreds.size(), 3) << c.locale;
        EXPECT_EQ(formatDecimal(c.locale, std::int64_t{0}).size(), 1) << c.locale;
    }
    EXPECT_EQ(formatDecimal("hi", std::int64_t{12345}), QStringLiteral("12,345"));
    EXPECT_EQ(formatDecimal("bn", std::int64_t{999}), QString::fromUtf16(u"\u09EF\u09EF\u09EF"));
    EXPECT_EQ(formatDecimal("fa", std::int64_t{999}), QString::fromUtf16(u"\u06F9\u06F9\u06F9"));
}

TEST(DecimalPattern, WritesTheExtremesOfSixtyFourBits) {
    EXPECT_EQ(formatDecimal("en", std::numeric_limits<std::int64_t>::max()),
              QStringLiteral("9,223,372,036,854,775,807"));
    EXPECT_EQ(formatDecimal("en", std::numeric_limits<std::int64_t>::min()),
              QStringLiteral("-9,223,372,036,854,775,808"));
}

TEST(DecimalPattern, ShowsAtMostTheAskedFractionDigits) {
    EXPECT_EQ(formatDecimal("en", 1234.5678), QStringLiteral("1,234.568"));
    EXPECT_EQ(formatDecimal("de", 1234.5), QStringLiteral("1.234,5"));
    EXPECT_EQ(formatDecimal("fr", 1.25, 1), QStringLiteral("1,2"));  // ties to even, as the binary value rounds
    EXPECT_EQ(formatDecimal("en", 2.0, 2), QStringLiteral("2"));
    EXPECT_EQ(formatDecimal("en", -0.0001), QStringLiteral("0"));
    EXPECT_EQ(formatDecimal("fa", 1.5, 1), QString::fromUtf16(u"\u06F1\u066B\u06F5"));
}

TEST(PlainDigits, AreAsciiWithoutGroupingInEveryLocale) {
    QString out;
    appendPlainDigits(out, 1234);
    EXPECT_EQ(out, QStringLiteral("1234"));
    out.clear();
    appendPlainDigits(out, -1234567);
    EXPECT_EQ(out, QStringLiteral("-1234567"));
}

}  // namespace
}  // namespace ulvox

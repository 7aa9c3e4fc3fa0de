// Messages through a generated catalogue: the sample catalogue's plain
// texts, name messages, plural messages with decimal counts, plain digits,
// variants answering their parent's texts and bound messages.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/locale_resolution.h"

#include "ulvoxen_app/l10n/tests/sample_localizations.h"

namespace ulvox {
namespace {

using SampleLocalizations = sample::AppLocalizations;

SampleLocalizations catalogue(const char16_t* locale) {
    return sample::lookupAppLocalizations(LocaleCode::parse(QStringView(locale)));
}

QString sampleText(const char16_t* value) { return QString::fromUtf16(value); }

// Any locale with texts by its canonical name, partial ones included.
SampleLocalizations named(const char16_t* name) { return SampleLocalizations::forLocaleName(QStringView(name)); }

// The ASCII shape of a number ("1,234,567") in a locale's digits and with its
// group separator in place of each ",".
QString inLocale(std::u16string_view shape, char16_t zeroDigit, std::u16string_view separator) {
    QString out;
    for (const char16_t c : shape) {
        if (c == u',') {
            out.append(QStringView(separator.data(), static_cast<qsizetype>(separator.size())));
        } else {
            out.append(QChar(static_cast<char16_t>(zeroDigit + (c - u'0'))));
        }
    }
    return out;
}

TEST(SampleCatalogue, ReturnsTheSameTextEveryTime) {
    const auto german = catalogue(u"de");
    EXPECT_EQ(german.greeting(), u"Hallo"_qs);
    EXPECT_EQ(german.greeting(), german.greeting());
    EXPECT_EQ(catalogue(u"de_AT").farewell(), u"Auf Wiedersehen"_qs);
}

TEST(SampleCatalogue, InsertsATextArgumentUnchanged) {
    const auto english = catalogue(u"en");
    EXPECT_EQ(english.findPerson(u"Kiwi"_qs), u"Find Kiwi"_qs);
    EXPECT_EQ(english.findPerson(QString()), u"Find "_qs);
    EXPECT_EQ(english.findPerson(u"{count}  "_qs), u"Find {count}  "_qs);
    EXPECT_EQ(catalogue(u"de").findPerson(u"Kiwi"_qs), u"Kiwi finden"_qs);
}

TEST(SampleCatalogue, ChoosesPluralFormsAndWritesDecimalCounts) {
    struct Case {
        const char16_t* locale;
        qint64 count;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"en", 1, u"1 message"},
        {u"en", 1234, u"1,234 messages"},
        {u"ar", 0, u"\u0644\u0627 \u0631\u0633\u0627\u0626\u0644"},
        {u"ar", 3, u"3 \u0631\u0633\u0627\u0626\u0644"},
        {u"ar", 1234, u"1,234 \u0631\u0633\u0627\u0644\u0629"},
        {u"fr", 0, u"0 message"},
        {u"fr", 1000000, u"1\u202F000\u202F000 de messages"},
        {u"cs", 3, u"3 zpr\u00E1vy"},
        {u"cs", 5, u"5 zpr\u00E1v"},
        {u"he", 2, u"\u05E9\u05EA\u05D9 \u05D4\u05D5\u05D3\u05E2\u05D5\u05EA"},
        {u"ceb", 1, u"usa ka mensahe"},
        {u"ceb", 3, u"3 ka mensahe"},
        {u"fil", 4, u"4 na mensahe"},
        {u"fa", 1234, u"\u06F1\u066C\u06F2\u06F3\u06F4 \u067E\u06CC\u0627\u0645"},
        {u"bn", 1234567,
         u"\u09E7\u09E8,\u09E9\u09EA,\u09EB\u09EC\u09ED\u099F\u09BF \u09AC\u09BE\u09B0\u09CD\u09A4\u09BE"},
        {u"es", 1000000, u"1.000.000 de mensajes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(catalogue(c.locale).messageCount(c.count), sampleText(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << " " << c.count;
    }
}

TEST(SampleCatalogue, WritesPlainDigitsInAsciiInEveryLocale) {
    EXPECT_EQ(catalogue(u"fa").stepOf(1234, 4), sampleText(u"\u0645\u0631\u062D\u0644\u0647 1234 \u0627\u0632 4"));
    EXPECT_EQ(catalogue(u"bn").stepOf(1234, -4), sampleText(u"\u09A7\u09BE\u09AA 1234/-4"));
    EXPECT_EQ(catalogue(u"ar").peerAge(30), sampleText(u"\u0627\u0644\u0639\u0645\u0631 30"));
}

TEST(SampleCatalogue, AVariantAnswersItsParentsTextWhereItHasNone) {
    const auto brazil = catalogue(u"pt_BR");
    const auto portugal = catalogue(u"pt_PT");
    EXPECT_EQ(brazil.localeName(), u"pt_BR"_qs);
    EXPECT_EQ(brazil.greeting(), u"Oi"_qs);
    EXPECT_EQ(portugal.greeting(), sampleText(u"Ol\u00E1"));
    EXPECT_EQ(brazil.farewell(), portugal.farewell());
    EXPECT_EQ(brazil.findPerson(u"Kiwi"_qs), portugal.findPerson(u"Kiwi"_qs));

    // A variant without a file of its own answers everything from its parent.
    const auto taiwan = catalogue(u"zh_TW");
    EXPECT_EQ(taiwan.localeName(), u"zh_TW"_qs);
    EXPECT_EQ(taiwan.greeting(), catalogue(u"zh").greeting());
    EXPECT_EQ(catalogue(u"zh_CN").peerAge(30), sampleText(u"30\u5468\u5C81"));
    EXPECT_EQ(catalogue(u"zh_CN").greeting(), catalogue(u"zh").greeting());
}

TEST(SampleCatalogue, AnInheritedMessageFormatsForTheVariantsLocale) {
    // Punjabi groups by two above the thousands; its Arabic-script variant
    // borrows the Urdu symbols for the Punjabi message it inherits.
    EXPECT_EQ(catalogue(u"pa").messageCount(1234567), sampleText(u"12,34,567 \u0A38\u0A41\u0A28\u0A47\u0A39\u0A47"));
    EXPECT_EQ(catalogue(u"pa_Arab").messageCount(1234567), sampleText(u"1,234,567 \u0A38\u0A41\u0A28\u0A47\u0A39\u0A47"));
    EXPECT_EQ(catalogue(u"pa_Arab").findPerson(u"Kiwi"_qs), sampleText(u"Kiwi \u0644\u0628\u06BE\u0648"));
}

TEST(SampleCatalogue, ABoundMessageKeepsItsLocaleAfterAChange) {
    auto current = catalogue(u"de");
    const std::function<QString(qint64)> age = current.bind(&SampleLocalizations::peerAge);
    const std::function<QString(const QString&)> find = current.bind(&SampleLocalizations::findPerson);
    current = catalogue(u"zh_CN");
    EXPECT_EQ(current.peerAge(30), sampleText(u"30\u5468\u5C81"));
    EXPECT_EQ(age(30), u"Alter 30"_qs);
    EXPECT_EQ(find(u"Kiwi"_qs), u"Kiwi finden"_qs);
}

// The decimal pattern of the 33 locales from Hungarian to Chinese for
// Taiwan, as the catalogue's tables give it: digits, separator and grouping (three by three, or
// Indian: three, then pairs). Grouping starts at four digits everywhere, so
// Polish and Georgian group 1000 although ICU's minimum grouping would not.
TEST(SampleCatalogue, WritesTheDecimalPatternOfEveryLocaleTable) {
    enum class Grouping { threes, indian };
    struct Row {
        const char16_t* locale;
        char16_t zeroDigit;
        const char16_t* separator;
        Grouping grouping;
    };
    constexpr char16_t ascii = u'0';
    constexpr char16_t devanagari = u'\u0966';
    constexpr char16_t myanmar = u'\u1040';
    const Row rows[] = {
        {u"hu", ascii, u"\u00A0", Grouping::threes},    {u"id", ascii, u".", Grouping::threes},
        {u"it", ascii, u".", Grouping::threes},          {u"ja", ascii, u",", Grouping::threes},
        {u"jv", ascii, u".", Grouping::threes},          {u"ka", ascii, u"\u00A0", Grouping::threes},
        {u"ko", ascii, u",", Grouping::threes},          {u"mg", ascii, u",", Grouping::threes},
        {u"mr", devanagari, u",", Grouping::indian},     {u"ms", ascii, u",", Grouping::threes},
        {u"my", myanmar, u",", Grouping::threes},        {u"nb", ascii, u"\u00A0", Grouping::threes},
        {u"ne", devanagari, u",", Grouping::indian},     {u"nl", ascii, u".", Grouping::threes},
        {u"pa", ascii, u",", Grouping::indian},          {u"pa_Arab", ascii, u",", Grouping::threes},
        {u"pl", ascii, u"\u00A0", Grouping::threes},    {u"pt", ascii, u".", Grouping::threes},
        {u"pt_BR", ascii, u".", Grouping::threes},       {u"ro", ascii, u".", Grouping::threes},
        {u"ru", ascii, u"\u00A0", Grouping::threes},    {u"sv", ascii, u"\u00A0", Grouping::threes},
        {u"sw", ascii, u",", Grouping::threes},          {u"ta", ascii, u",", Grouping::indian},
        {u"te", ascii, u",", Grouping::indian},          {u"th", ascii, u",", Grouping::threes},
        {u"tr", ascii, u".", Grouping::threes},          {u"uk", ascii, u"\u00A0", Grouping::threes},
        {u"ur", ascii, u",", Grouping::threes},          {u"vi", ascii, u".", Grouping::threes},
        {u"zh", ascii, u",", Grouping::threes},          {u"zh_CN", ascii, u",", Grouping::threes},
        {u"zh_TW", ascii, u",", Grouping::threes},
    };
    static_assert(std::size(rows) == 33);
    for (const Row& row : rows) {
        const auto texts = named(row.locale);
        const bool indian = row.grouping == Grouping::indian;
        SCOPED_TRACE(QString::fromUtf16(row.locale).toStdString());
        EXPECT_EQ(texts.localeName(), QString::fromUtf16(row.locale));
        EXPECT_EQ(texts.audience(999), inLocale(u"999", row.zeroDigit, row.separator));
        EXPECT_EQ(texts.audience(1000), inLocale(u"1,000", row.zeroDigit, row.separator));
        EXPECT_EQ(texts.audience(100000), inLocale(indian ? u"1,00,000" : u"100,000", row.zeroDigit, row.separator));
        EXPECT_EQ(texts.audience(1234567),
                  inLocale(indian ? u"12,34,567" : u"1,234,567", row.zeroDigit, row.separator));
    }
}

// Plural choices the locale tables single out, and the exact form "=1",
// which serves the count 1 alone: Russian 21 and Portuguese 0 fall in the
// category one but the text has no one form, so they take other.
TEST(SampleCatalogue, ChoosesTheFormsTheLocaleTablesSingleOut) {
    struct Case {
        const char16_t* locale;
        QString (SampleLocalizations::*message)(qint64) const;
        qint64 count;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"it", &SampleLocalizations::messageCount, 1000000, u"1.000.000 messaggi"},  // many, not supplied
        {u"it", &SampleLocalizations::messageCount, 1, u"1 messaggio"},
        {u"mg", &SampleLocalizations::messageCount, 0, u"hafatra 0"},  // one holds 0 and 1
        {u"ro", &SampleLocalizations::messageCount, 0, u"0 mesaje"},   // few holds 0
        {u"pl", &SampleLocalizations::messageCount, 0, u"0 wiadomo\u015Bci"},
        {u"ja", &SampleLocalizations::messageCount, 1, u"1\u4EF6\u306E\u30E1\u30C3\u30BB\u30FC\u30B8"},
        {u"ru", &SampleLocalizations::remaining, 1,
         u"\u041E\u0441\u0442\u0430\u043B\u0441\u044F \u043E\u0434\u0438\u043D "
         u"\u043A\u043E\u043D\u0442\u0430\u043A\u0442"},
        {u"ru", &SampleLocalizations::remaining, 21,
         u"\u041E\u0441\u0442\u0430\u043B\u043E\u0441\u044C \u043A\u043E\u043D\u0442\u0430\u043A\u0442\u043E\u0432: "
         u"21"},
        {u"pt", &SampleLocalizations::remaining, 1, u"Falta um contacto"},
        {u"pt", &SampleLocalizations::remaining, 0, u"Faltam 0 contactos"},
        {u"pt_BR", &SampleLocalizations::remaining, 0, u"Faltam 0 contactos"},
        {u"en", &SampleLocalizations::remaining, 1, u"One contact left"},
        {u"en", &SampleLocalizations::remaining, 0, u"0 contacts left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.locale).toStdString() + " " + std::to_string(c.count));
        EXPECT_EQ((named(c.locale).*c.message)(c.count), sampleText(c.expected));
    }
}

// The Ukrainian total picks one for 1 and 21, few for 2 and 22, many for 0,
// 5, 11 and 12; French chooses by the number received, Romanian by the
// total, whose 0 is few and shows other.
TEST(SampleCatalogue, ChoosesByTheArgumentEachLocaleNames) {
    struct Case {
        const char16_t* locale;
        qint64 received;
        qint64 total;
        const char16_t* expected;
    };
    const char16_t* ukPrefix = u"\u041E\u0442\u0440\u0438\u043C\u0430\u043B\u0438 ";
    const Case cases[] = {
        {u"uk", 0, 1, u"0 \u0437 1 \u043A\u043E\u043D\u0442\u0430\u043A\u0442"},
        {u"uk", 0, 21, u"0 \u0437 21 \u043A\u043E\u043D\u0442\u0430\u043A\u0442"},
        {u"uk", 0, 2, u"0 \u0437 2 \u043A\u043E\u043D\u0442\u0430\u043A\u0442\u0438"},
        {u"uk", 0, 22, u"0 \u0437 22 \u043A\u043E\u043D\u0442\u0430\u043A\u0442\u0438"},
        {u"uk", 0, 0, u"0 \u0437 0 \u043A\u043E\u043D\u0442\u0430\u043A\u0442\u0456\u0432"},
        {u"uk", 0, 5, u"0 \u0437 5 \u043A\u043E\u043D\u0442\u0430\u043A\u0442\u0456\u0432"},
        {u"uk", 0, 11, u"0 \u0437 11 \u043A\u043E\u043D\u0442\u0430\u043A\u0442\u0456\u0432"},
        {u"uk", 0, 12, u"0 \u0437 12 \u043A\u043E\u043D\u0442\u0430\u043A\u0442\u0456\u0432"},
        {u"fr", 1, 5, u"Re\u00E7u par 1 contact sur 5"},
        {u"fr", 0, 1, u"Re\u00E7u par 0 contact sur 1"},
        {u"fr", 2, 1, u"Re\u00E7u par 2 contacts sur 1"},
        {u"ro", 0, 0, u"Primit de 0 din 0 de contacte"},
        {u"ro", 0, 1, u"Primit de 0 din 1 contact"},
        {u"en", 2, 1, u"Received by 2 of 1 contact"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.locale).toStdString() + " " + std::to_string(c.total));
        const QString prefix = QString::fromUtf16(c.locale) == u"uk"_qs ? QString::fromUtf16(ukPrefix) : QString();
        EXPECT_EQ(named(c.locale).receivedOf(c.received, c.total), prefix + sampleText(c.expected));
    }
}

// A partial file is reached by name only; its missing keys answer English,
// and the lookup and the list of supported locales leave it out.
TEST(SampleCatalogue, APartialLocaleIsReachedByNameAndAnswersEnglishWhereItHasNoText) {
    const auto hungarian = named(u"hu");
    EXPECT_EQ(hungarian.localeName(), u"hu"_qs);
    EXPECT_EQ(hungarian.greeting(), u"Hello"_qs);
    EXPECT_EQ(hungarian.findPerson(u"Kiwi"_qs), u"Find Kiwi"_qs);
    EXPECT_EQ(hungarian.messageCount(1234), sampleText(u"1\u00A0234 \u00FCzenet"));
    // An English message the partial locale inherits chooses by its rule:
    // Russian puts 21 into one.
    EXPECT_EQ(named(u"ru").receivedOf(1, 21), u"Received by 1 of 21 contact"_qs);
    EXPECT_THROW(catalogue(u"hu"), ArgumentError);
    const auto supported = SampleLocalizations::supportedLocales();
    EXPECT_FALSE(supported.contains(LocaleCode{u"hu"_qs, {}, {}}));
    EXPECT_TRUE(supported.contains(LocaleCode{u"de"_qs, {}, {}}));
    EXPECT_FALSE(SampleLocalizations::delegate.isSupported(LocaleCode{u"ru"_qs, {}, {}}));
    // A device that prefers Hungarian gets English until the file is whole.
    EXPECT_EQ(resolveAppLocale({LocaleCode::parse(u"hu_HU")}, supported), LocaleCode::parse(u"en"));
    EXPECT_THROW(named(u"tlh"), ArgumentError);
}

}  // namespace
}  // namespace ulvox

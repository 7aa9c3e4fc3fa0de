// Messages through a generated catalogue: the sample catalogue's plain
// texts, name messages, plural messages with decimal counts, plain digits,
// variants answering their parent's texts and bound messages.
#include <gtest/gtest.h>

#include <functional>

#include "ulvoxen_app/l10n/tests/sample_localizations.h"

namespace ulvox {
namespace {

using SampleLocalizations = sample::AppLocalizations;

SampleLocalizations catalogue(const char16_t* locale) {
    return sample::lookupAppLocalizations(LocaleCode::parse(QStringView(locale)));
}

QString sampleText(const char16_t* value) { return QString::fromUtf16(value); }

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

}  // namespace
}  // namespace ulvox

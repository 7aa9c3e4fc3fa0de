// Choosing the application locale from the preferred locales, the catalogue
// of code without a screen, the date formatting of mg, pa_Arab, ceb and jv,
// and Qt's own texts for the locales it does not know.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QTimeZone>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/l10n/number_format.h"
#include "ulvoxen_app/l10n/rules/catalogue_locales.h"
#include "ulvoxen_app/l10n/toolkit_translations.h"

namespace ulvox {
namespace {

// Turns lists of preferred locales into one application locale, then checks what is built on that
// choice: the localizations, Qt's own texts, dates, numbers and the layout direction. This helper
// keeps the order of the names, which is the order of preference, and an empty vector gives an
// empty list. Some of the state outlives a single call: the current PreferredLocaleSource, the
// registered date tables and the kept ICU formatters. Tests that replace the source or a table put
// it back before they end, since the tests share one process.
QList<LocaleCode> localeList(const std::vector<const char16_t*>& names) {
    QList<LocaleCode> list;
    for (const auto* name : names) list.append(LocaleCode::parse(QString::fromUtf16(name)));
    return list;
}

TEST(LocaleResolutionTest, PreferredLocalesAndAliasesAgainstTheApplicationLocales) {
    struct Case {
        // A vector, not an initializer_list: the list's array ends with the
        // statement that builds the table, before the rows are read.
        std::vector<const char16_t*> preferred;
        const char16_t* expected;
    };
    // An empty list gives English. The first preference whose language can be served wins, so
    // de_AT before fr gives "de", while the unknown "xx" before fr_CA gives "fr". With no language
    // to match, the country may still decide: xx_BR finds pt_BR, but xx_FR finds nothing, as no
    // supported locale carries FR, and ends at English. pa_PK is taken for the Arabic script
    // although it names none.
    const std::vector<Case> cases{
        {{}, u"en"},
        {{u"tl_PH"}, u"fil"},
        {{u"tl"}, u"fil"},
        {{u"no"}, u"nb"},
        {{u"nn_NO"}, u"nb"},
        {{u"nb_NO"}, u"nb"},
        {{u"iw_IL"}, u"he"},
        {{u"in"}, u"id"},
        {{u"jw"}, u"jv"},
        {{u"mo"}, u"ro"},
        {{u"pa_PK"}, u"pa_Arab"},
        {{u"pa_IN"}, u"pa"},
        {{u"pa"}, u"pa"},
        {{u"pa_Arab"}, u"pa_Arab"},
        {{u"pt_BR"}, u"pt_BR"},
        {{u"pt_PT"}, u"pt"},
        {{u"zh_TW"}, u"zh_TW"},
        {{u"zh_HK"}, u"zh_CN"},
        {{u"zh_Hant_TW"}, u"zh_TW"},
        {{u"de_AT", u"de_DE"}, u"de"},
        {{u"de_AT", u"fr"}, u"de"},
        {{u"xx_BR"}, u"pt_BR"},
        {{u"xx_FR"}, u"en"},
        {{u"xx_DD", u"yy"}, u"en"},
        {{u"xx", u"fr_CA"}, u"fr"},
        {{u"en_GB"}, u"en"},
        {{u"mg_MG"}, u"mg"},
        {{u"ceb_PH"}, u"ceb"},
    };
    const QList<LocaleCode> supported = appLocales();
    // The expected results depend on the whole list, so a different size ends the test before the
    // rows are read.
    ASSERT_EQ(supported.size(), 47);
    for (const auto& row : cases) {
        const QList<LocaleCode> preferred = localeList(row.preferred);
        EXPECT_EQ(resolveAppLocale(preferred, supported).toString(), QString::fromUtf16(row.expected))
            << QString::fromUtf16(row.expected).toStdString();
    }
}

// In the table above "no" becomes "nb", but here "no" is itself on offer and is kept. "nn" is not
// on offer, so its alias still leads to "nb".
TEST(LocaleResolutionTest, AnAliasIsInactiveWhenItsSourceIsSupported) {
    const QList<LocaleCode> supported = localeList({u"en", u"nb", u"no"});
    EXPECT_EQ(resolveAppLocale(localeList({u"no"}), supported).toString(), u"no"_qs);
    EXPECT_EQ(resolveAppLocale(localeList({u"nn"}), supported).toString(), u"nb"_qs);
    // Without pa_Arab among the candidates, pa_PK is only Punjabi.
    EXPECT_EQ(resolveAppLocale(localeList({u"pa_PK"}), localeList({u"en", u"pa"})).toString(), u"pa"_qs);
}

TEST(LocaleResolutionTest, LocalesWithTextsResolveToTheirOwnAndOthersToEnglish) {
    // Uses the locales that have texts, not all those of appLocales(). For "eo" the resolution
    // gives English, where lookupAppLocalizations would throw.
    EXPECT_EQ(resolveAppLocale(localeList({u"de_DE"}), AppLocalizations::supportedLocales()).toString(), u"de"_qs);
    EXPECT_EQ(systemLocalizations(LocaleCode::parse(u"de_DE")).localeName(), u"de"_qs);
    EXPECT_EQ(resolveAppLocale(localeList({u"eo"}), AppLocalizations::supportedLocales()).toString(), u"en"_qs);
    EXPECT_EQ(systemLocalizations(LocaleCode::parse(u"eo")).localeName(), u"en"_qs);
}

// The mounted screens' locale is read by its own name, also while its file
// is still being written (the resolution offers such a file to no device);
// a name without texts of its own still resolves.
TEST(LocaleResolutionTest, AGivenCatalogueLocaleIsReadByItsOwnName) {
    EXPECT_EQ(systemLocalizations(LocaleCode::parse(u"hu")).localeName(), u"hu"_qs);
    EXPECT_EQ(systemLocalizations(LocaleCode::parse(u"pa_Arab")).localeName(), u"pa_Arab"_qs);
    EXPECT_EQ(systemLocalizations(LocaleCode::parse(u"de_AT")).localeName(), u"de"_qs);
}

// A preference source with a fixed list, so that the result does not depend on the settings of the
// machine running the tests. The 24-hour answer plays no part in the checks here.
class FixedPreferredLocales final : public PreferredLocaleSource {
public:
    explicit FixedPreferredLocales(QList<LocaleCode> locales) : m_locales(std::move(locales)) {}
    QList<LocaleCode> preferredLocales() const override { return m_locales; }
    bool alwaysUse24HourFormat() const override { return true; }

private:
    QList<LocaleCode> m_locales;
};

TEST(LocaleResolutionTest, SystemLocalizationsReadTheInjectedPreferences) {
    // The source is set for the whole process and stays until it is replaced.
    // systemLocalizations() without an argument reads it, and fr_FR, the first entry, resolves to
    // "fr".
    PreferredLocaleSource::setCurrent(std::make_shared<FixedPreferredLocales>(localeList({u"fr_FR", u"en"})));
    EXPECT_EQ(PreferredLocaleSource::current()->preferredLocales().size(), 2);
    EXPECT_EQ(systemLocalizations().localeName(), u"fr"_qs);
    // Null brings back the system source, which the cast below confirms. Without this step later
    // tests would still see the French preferences. The checks above are EXPECTs, which do not end
    // the test when they fail, so the reset is still reached.
    PreferredLocaleSource::setCurrent(nullptr);
    EXPECT_NE(dynamic_cast<const SystemPreferredLocales*>(PreferredLocaleSource::current().get()), nullptr);
}

// Only locales that need to borrow have a fallback. "jw" gets that of "jv" through its replaced
// code. pa_PK gets none, because the script has to be given here, unlike in resolveAppLocale,
// which reads pa_PK as pa_Arab.
TEST(LocaleResolutionTest, ToolkitFallbackLocales) {
    struct Case {
        const char16_t* locale;
        std::optional<QString> fallback;
    };
    const std::vector<Case> cases{
        {u"mg_MG", u"fr"_qs}, {u"mg", u"fr"_qs},       {u"ceb", u"fil"_qs},     {u"jv", u"id"_qs},
        {u"jw", u"id"_qs},    {u"pa_Arab", u"ur"_qs},  {u"pa_Arab_PK", u"ur"_qs}, {u"pa", std::nullopt},
        {u"pa_PK", std::nullopt}, {u"de", std::nullopt}, {u"fr", std::nullopt},
    };
    for (const auto& row : cases) {
        const auto fallback = systemFallbackLocale(LocaleCode::parse(QString::fromUtf16(row.locale)));
        // The explicit optional gives both branches of the conditional one type, and a missing
        // fallback then equals only a row that expects none.
        EXPECT_EQ(fallback ? std::optional<QString>(fallback->toString()) : std::nullopt, row.fallback)
            << QString::fromUtf16(row.locale).toStdString();
    }
}

// Qt ships French but no Filipino, Indonesian or Urdu translations: mg gets
// French toolkit texts, the others keep Qt's English.
TEST(LocaleResolutionTest, ToolkitTextsFallBackToTheRelatedLocale) {
    // One object is used throughout, so each install has to take the place of the one before it:
    // German must replace French.
    ToolkitTranslations translations;
    EXPECT_EQ(translations.install(LocaleCode::parse(u"mg")), (QStringList{u"qtdeclarative_fr"_qs, u"qtbase_fr"_qs}));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Annuler"_qs);
    EXPECT_EQ(translations.install(LocaleCode::parse(u"de")), (QStringList{u"qtdeclarative_de"_qs, u"qtbase_de"_qs}));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Abbrechen"_qs);
    // An empty list means that no translation was loaded. translate() then returns the source
    // text, so "Cancel" also shows that the German texts from the step before are gone.
    for (const auto* name : {u"ceb", u"jv", u"pa_Arab"}) {
        EXPECT_EQ(translations.install(LocaleCode::parse(QString::fromUtf16(name))), QStringList());
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Cancel"_qs);
    }
}

// The moment is chosen so that mistakes show: day 3 and month 2 differ, so a swapped order is seen
// (3/2 or 2/3); both have one digit, so padding is seen (03/02); and hour 14 tells a 24-hour clock
// from a 12-hour one (2 PM).
class FallbackFormattingTest : public ::testing::Test {
protected:
    // Tuesday, 3 February 2001, 14:05:09 UTC.
    const QDateTime when{QDate(2001, 2, 3), QTime(14, 5, 9), QTimeZone::utc()};

    // A skeleton that cannot be formatted gives no value. It is turned into a visible marker here,
    // so the tables can expect a refusal like any other text.
    static QString format(const char16_t* locale, const char16_t* skeleton, const QDateTime& at) {
        return formatDateSkeleton(LocaleCode::parse(QString::fromUtf16(locale)), QString::fromUtf16(skeleton), at)
            .value_or(u"<none>"_qs);
    }
};

// The hour letter "j" follows the locale: 14:05 for mg and jv, 2:05 PM for ceb and pa_Arab. Rows
// with the marker pin skeletons that are refused rather than approximated. The narrow space before
// PM in the ceb rows is written as an escape because it looks like an ordinary one.
TEST_F(FallbackFormattingTest, TheFourLocalesFormatAfterTheirTables) {
    struct Case {
        const char16_t* locale;
        const char16_t* skeleton;
        const char16_t* expected;
    };
    // 3 February 2001 was a Saturday.
    const std::vector<Case> cases{
        {u"mg", u"yMMMMEEEEd", u"Asabotsy 3 Febroary 2001"},
        {u"mg", u"yMd", u"2001-02-03"},
        {u"mg", u"MEd", u"Asab 3/2"},
        {u"mg", u"jm", u"14:05"},
        {u"mg", u"jz", u"14h UTC"},
        {u"mg", u"yQQQQ", u"Telovolana voalohany 2001"},
        {u"mg", u"LLL", u"Feb"},
        {u"mg", u"ms", u"5:09"},
        {u"jv", u"yMMMEd", u"Sab, 3 Feb 2001"},
        {u"jv", u"yMd", u"03-02-2001"},
        {u"jv", u"Md", u"03/02"},
        {u"jv", u"jms", u"14:05:09"},
        {u"jv", u"yQQQ", u"TW1 2001"},
        {u"jv", u"MMMMEEEEd", u"<none>"},
        {u"ceb", u"yMMMMEEEEd", u"Sabado, Pebrero 3, 2001"},
        {u"ceb", u"yMd", u"2/3/2001"},
        {u"ceb", u"jm", u"2:05\u202fPM"},
        {u"ceb", u"j", u"2\u202fPM"},
        {u"ceb", u"jmv", u"<none>"},
        {u"pa_Arab", u"yMMMMEEEEd", u"ہفتہ، 3 فروری، 2001"},
        {u"pa_Arab", u"yMEd", u"ہفتہ، 3/2/2001"},
        {u"pa_Arab", u"jms", u"2:05:09 PM"},
        {u"pa_Arab", u"jmz", u"2:05 PM UTC"},
        {u"pa_Arab", u"MMMM", u"فروری"},
        {u"pa_Arab", u"ms", u"05:09"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(format(row.locale, row.skeleton, when), QString::fromUtf16(row.expected))
            << QString::fromUtf16(row.locale).toStdString() << " " << QString::fromUtf16(row.skeleton).toStdString();
    }
    // Four Qs ask for the full name of the quarter, where yQQQ in the table gives the short "TW1".
    EXPECT_EQ(format(u"jv", u"yQQQQ", when), u"triwulan kaping pisan 2001"_qs);
    // Before noon the day period is the first one.
    const QDateTime morning(QDate(2001, 11, 3), QTime(9, 0), QTimeZone::utc());
    EXPECT_EQ(format(u"ceb", u"jm", morning), u"9:00\u202fAM"_qs);
    // November lies in the fourth quarter, so this reads the last quarter name, while the cases
    // above use only the first.
    EXPECT_EQ(format(u"ceb", u"yQQQQ", morning), u"ika-4 nga quarter 2001"_qs);
}

// These locales have no table of their own, so the expected texts follow ICU's locale data and may
// change when that data does.
TEST_F(FallbackFormattingTest, OtherLocalesFormatThroughIcu) {
    EXPECT_EQ(format(u"de", u"yMd", when), u"3.2.2001"_qs);
    EXPECT_EQ(format(u"en", u"yMMMd", when), u"Feb 3, 2001"_qs);
}

// The formatters ICU makes are kept between calls: each locale, skeleton and
// time zone keeps its own, however the calls interleave, and more of them
// than are kept at once still format right.
TEST_F(FallbackFormattingTest, KeptIcuFormattersKeepTheirLocaleSkeletonAndZone) {
    // The same instant in three zones: 14:05 UTC is 23:05 in Tokyo (nine hours ahead) and 09:05 in
    // New York (five hours behind in February). The date is 3 February in all three.
    const QDateTime tokyo = when.toTimeZone(QTimeZone("Asia/Tokyo"));
    const QDateTime newYork = when.toTimeZone(QTimeZone("America/New_York"));
    struct Case {
        const char16_t* locale;
        const char16_t* skeleton;
        // Points to the values above, which outlive the table.
        const QDateTime* at;
        const char16_t* expected;
    };
    // Neighbouring rows often differ in one part only. If a kept formatter were found without
    // regard to its zone, the Tokyo row would repeat 14:05 from the UTC row.
    const std::vector<Case> cases{
        {u"en", u"yMMMd", &when, u"Feb 3, 2001"},
        {u"en", u"Hm", &when, u"14:05"},
        {u"en", u"Hm", &tokyo, u"23:05"},
        {u"en", u"Hm", &newYork, u"09:05"},
        {u"de", u"yMMMd", &when, u"3. Feb. 2001"},
        {u"de", u"Hm", &tokyo, u"23:05"},
        {u"en", u"yMMMd", &tokyo, u"Feb 3, 2001"},
    };
    // The first round makes the formatters; the later ones ask for them again after the loop below
    // has brought in many others.
    for (int round = 0; round < 3; ++round) {
        for (const auto& testCase : cases) {
            EXPECT_EQ(format(testCase.locale, testCase.skeleton, *testCase.at), QString::fromUtf16(testCase.expected))
                << QString::fromUtf16(testCase.locale).toStdString() << " "
                << QString::fromUtf16(testCase.skeleton).toStdString() << " round " << round;
        }
        // More zones than are kept (ICU reads each offset-only one as GMT):
        // the cases' own are made again in the next round.
        for (int minute = 1; minute <= 70; ++minute) {
            // The offset is given in seconds, so 1 * 60 to 70 * 60 make 70 different zones, from
            // one minute to 70 minutes ahead of UTC.
            EXPECT_FALSE(format(u"en", u"Hm", when.toTimeZone(QTimeZone(minute * 60))).isEmpty());
        }
    }
}

// Days count from 0 for Monday to 6 for Sunday, as "de" and "en_US" show. Qt::DayOfWeek runs from
// 1 to 7 instead, so the two must not be mixed.
TEST_F(FallbackFormattingTest, FirstDayOfTheWeek) {
    EXPECT_EQ(firstDayOfWeek(LocaleCode::parse(u"mg")), 0);
    for (const auto* name : {u"jv", u"ceb", u"pa_Arab"}) {
        EXPECT_EQ(firstDayOfWeek(LocaleCode::parse(QString::fromUtf16(name))), 6);
    }
    EXPECT_EQ(firstDayOfWeek(LocaleCode::parse(u"de")), 0);
    EXPECT_EQ(firstDayOfWeek(LocaleCode::parse(u"en_US")), 6);
}

TEST_F(FallbackFormattingTest, InstalledOncePerProcess) {
    // Called first so that the tables are registered even when this test runs alone.
    ensureFallbackFormatting();
    const auto original = registeredDateFormatting(u"mg"_qs);
    // Ends the test here if there is no table, because the value is dereferenced further down.
    ASSERT_TRUE(original);
    FallbackDateFormatting replacement;
    // Text between single quotes is copied as it stands, and the "y" outside them becomes the
    // year, giving "year 2001".
    replacement.patterns.append({u"y"_qs, u"'year' y"_qs});
    registerDateFormatting(u"mg"_qs, replacement);
    // Must do nothing this time: if it registered the tables again, the replacement would be lost
    // and the next check would fail.
    ensureFallbackFormatting();
    EXPECT_EQ(format(u"mg", u"y", when), u"year 2001"_qs);
    // Put the table back for the other tests.
    registerDateFormatting(u"mg"_qs, *original);
    // The same rule for number symbols: the text has to be equal before and after a repeated call,
    // with a point for thousands and a comma for the fraction.
    const QString jvDecimal = formatDecimal("jv", 1234.5, 1);
    ensureFallbackFormatting();
    EXPECT_EQ(formatDecimal("jv", 1234.5, 1), jvDecimal);
    EXPECT_EQ(jvDecimal, u"1.234,5"_qs);
}

// Of the 47 locales, the Arabic scripts and Hebrew run right to left.
TEST(CatalogueLayoutDirection, RunsRightToLeftForTheArabicScriptsAndHebrewAlone) {
    for (const auto& locale : l10n::catalogueLocales()) {
        const QString name = QString::fromLatin1(locale.name.data(), static_cast<qsizetype>(locale.name.size()));
        // Names are compared whole, so "pa" stays left to right while "pa_Arab" does not. A
        // further right-to-left locale in the catalogue has to be added to this list as well.
        const bool rightToLeft = name == u"ar" || name == u"fa" || name == u"he" || name == u"ur" || name == u"pa_Arab";
        EXPECT_EQ(catalogueLayoutDirection(name), rightToLeft ? Qt::RightToLeft : Qt::LeftToRight)
            << name.toStdString();
    }
}

}  // namespace
}  // namespace ulvox

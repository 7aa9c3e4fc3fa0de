// Locale lookup and the delegate, run against the sample catalogue (which
// has texts in many locales and variants) and against the application's own
// catalogue, which offers the locales its folder has files for.
#include "ulvoxen_app/l10n/locale_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/generator/catalogue_reader.h"
#include "ulvoxen_app/l10n/rules/catalogue_locales.h"
#include "ulvoxen_app/l10n/tests/sample_localizations.h"

namespace ulvox {
namespace {

// Runs locale names through parsing, lookup and the delegate, and compares the localeName() of
// what comes back. Calls qualified with sample:: go to the sample catalogue, while the unqualified
// ones in the ApplicationCatalogue tests go to the application's own. A language without texts
// makes the lookup throw an ArgumentError, and the helpers below build the full message that both
// groups expect. The application tests also read the catalogue folder while they run, so their
// result depends on the files found there.
QString nameFor(const char16_t* locale) {
    return sample::lookupAppLocalizations(LocaleCode::parse(QStringView(locale))).localeName();
}

// Begins with the quote that closes the locale name, so unsupportedMessage only has to join
// prefix, name and tail.
const std::string kUnsupportedTail =
    "\". This is likely an issue with the localizations generation tool. Please file an issue with a "
    "reproducible sample app and the catalogue generator configuration that was used.";

std::string unsupportedMessage(const std::string& shown) {
    return "AppLocalizations.delegate failed to load unsupported locale \"" + shown + kUnsupportedTail;
}

// The shown text is passed apart from the locale because the two can differ: "ji" is looked up,
// but the message says "yi". The trace names the case, since a failure inside this helper would
// otherwise not tell which call it came from.
void expectUnsupported(const LocaleCode& locale, const std::string& shown) {
    SCOPED_TRACE(shown);
    test::expectError<ArgumentError>([&] { sample::lookupAppLocalizations(locale); }, unsupportedMessage(shown));
}

TEST(LocaleCode, ReadsLanguageScriptAndCountry) {
    EXPECT_EQ(LocaleCode::parse(u"pa_Arab_PK"), (LocaleCode{u"pa"_qs, u"Arab"_qs, u"PK"_qs}));
    EXPECT_EQ(LocaleCode::parse(u"pt-BR"), (LocaleCode{u"pt"_qs, {}, u"BR"_qs}));
    // A region may be three digits, so the part after the language has to be told apart by its
    // form: "Arab" is a script, "BR" and "419" are countries.
    EXPECT_EQ(LocaleCode::parse(u"es_419"), (LocaleCode{u"es"_qs, {}, u"419"_qs}));
    EXPECT_EQ(LocaleCode::parse(u"zh_Hant_TW").toString(), u"zh_Hant_TW"_qs);
}

// Language and country are replaced independently of each other: iw_IL changes only its language,
// my_BU only its country, and the script of pa_Arab stays as it is.
TEST(LocaleCode, ReplacesDeprecatedLanguageAndCountryCodes) {
    EXPECT_EQ(LocaleCode::parse(u"iw_IL").replaced().toString(), u"he_IL"_qs);
    EXPECT_EQ(LocaleCode::parse(u"drw").replaced().toString(), u"prs"_qs);
    EXPECT_EQ(LocaleCode::parse(u"my_BU").replaced().toString(), u"my_MM"_qs);
    EXPECT_EQ(LocaleCode::parse(u"de_DD").replaced().toString(), u"de_DE"_qs);
    EXPECT_EQ(LocaleCode::parse(u"pa_Arab").replaced().toString(), u"pa_Arab"_qs);
}

// A QLocale carries a script even for plain English, so copying it blindly would give en_Latn_GB.
// Only a script that is not the usual one for the language is kept, as in pa_Arab_PK, where it
// selects the variant.
TEST(LocaleCode, TakesFromQLocaleOnlyAnUnusualScript) {
    EXPECT_EQ(LocaleCode::fromQLocale(QLocale(QLocale::English, QLocale::UnitedKingdom)).toString(), u"en_GB"_qs);
    EXPECT_EQ(LocaleCode::fromQLocale(QLocale(QLocale::Punjabi, QLocale::ArabicScript, QLocale::Pakistan)).toString(),
              u"pa_Arab_PK"_qs);
}

// Shows the outcome for replaced codes, variants and fallbacks. "iw" is found as "he"; pa_Arab_PK
// keeps its script variant and drops the country; zh_Hant_TW reaches zh_TW by its country, while
// zh_Hant and zh_HK match no variant and end at the base "zh".
TEST(Lookup, ChoosesTheLocaleOfEachClassRule) {
    struct Case {
        const char16_t* locale;
        const char16_t* localeName;
    };
    const Case cases[] = {
        {u"iw", u"he"},
        {u"in", u"id"},
        {u"jw", u"jv"},
        {u"mo", u"ro"},
        {u"pa_Arab_PK", u"pa_Arab"},
        {u"pa_Arab", u"pa_Arab"},
        {u"pa_PK", u"pa"},
        {u"pa_Guru_IN", u"pa"},
        {u"pt_BR", u"pt_BR"},
        {u"pt", u"pt"},
        {u"pt_PT", u"pt"},
        {u"zh_CN", u"zh_CN"},
        {u"zh_TW", u"zh_TW"},
        {u"zh_Hant_TW", u"zh_TW"},
        {u"zh_HK", u"zh"},
        {u"zh_Hant", u"zh"},
        {u"en_GB", u"en"},
        {u"es_MX", u"es"},
        {u"fil_PH", u"fil"},
        {u"ceb", u"ceb"},
    };
    // Several rows expect the same name, so the requested locale is printed to tell which row
    // failed.
    for (const Case& c : cases) {
        EXPECT_EQ(nameFor(c.locale), QString::fromUtf16(c.localeName)) << QString::fromUtf16(c.locale).toStdString();
    }
}

TEST(Lookup, ComparesCodesExactly) {
    // Case matters: "Arab" selects the variant, "arab" does not.
    EXPECT_EQ(nameFor(u"pa_arab"), u"pa"_qs);
    // "br" is not the country "BR", so the lookup falls back to the base language instead of the
    // Brazilian variant.
    EXPECT_EQ(nameFor(u"pt_br"), u"pt"_qs);
}

// The codes in the message are the ones after replacement, for the country too: no_Latn_BU is
// reported as no_Latn_MM. "tl" and "no" are refused here, because turning them into "fil" and "nb"
// is the work of resolveAppLocale, not of the lookup.
TEST(Lookup, RefusesAnUnsupportedLanguageNamingItsReplacedCodes) {
    expectUnsupported(LocaleCode::parse(u"ji"), "yi");
    expectUnsupported(LocaleCode::parse(u"xx_YY"), "xx_YY");
    expectUnsupported(LocaleCode{u"tl"_qs, {}, {}}, "tl");
    expectUnsupported(LocaleCode{u"no"_qs, u"Latn"_qs, u"BU"_qs}, "no_Latn_MM");
}

// Support is decided by the replaced language: "iw" counts as "he", and zh_HK passes although no
// such variant is listed. "ji" becomes "yi", which has no texts.
TEST(Delegate, SupportsLanguagesThatHaveTexts) {
    const auto& delegate = sample::AppLocalizations::delegate;
    EXPECT_TRUE(delegate.isSupported(LocaleCode::parse(u"iw")));
    EXPECT_TRUE(delegate.isSupported(LocaleCode::parse(u"zh_HK")));
    EXPECT_TRUE(delegate.isSupported(LocaleCode::parse(u"pa_Arab")));
    EXPECT_FALSE(delegate.isSupported(LocaleCode::parse(u"ji")));
    EXPECT_FALSE(delegate.isSupported(LocaleCode::parse(u"tl")));
    EXPECT_FALSE(delegate.isSupported(LocaleCode::parse(u"nn")));
    EXPECT_FALSE(delegate.shouldReload(delegate));
    EXPECT_EQ(delegate.load(LocaleCode::parse(u"iw")).localeName(), u"he"_qs);
}

TEST(Delegate, ListsTheSampleLocalesWithTextsIncludingVariantsWithoutAFile) {
    QStringList names;
    // The names are joined into one string, so their order is checked as well: "zh" has to come
    // after zh_CN and zh_TW.
    for (const LocaleCode& locale : sample::AppLocalizations::supportedLocales()) names << locale.toString();
    EXPECT_EQ(names.join(u' '),
              u"ar bn ceb cs de el en es fa fi fil fr he hi id jv pa pa_Arab pt pt_BR ro zh_CN zh_TW zh"_qs);
}

// The application's catalogue offers exactly the locales that have a whole
// file of their own in its folder (a variant also through its parent's
// file); a file still being written is not offered yet, and every other
// language stays unsupported, so its users resolve to English.
TEST(ApplicationCatalogue, OffersTheLocalesWithACatalogueFile) {
    const std::filesystem::path folder(ULVOX_L10N_CATALOGUE_DIR);
    // The name is a string_view, which has to become a std::string before the extension can be
    // appended.
    const auto hasFile = [&](std::string_view name) {
        return std::filesystem::exists(folder / (std::string(name) + ".json"));
    };
    const l10n::gen::Catalogue catalogue = l10n::gen::readCatalogue(folder);
    // Gives false also for a name that the catalogue has no entry for, so a locale must be both
    // present and complete.
    const auto isWhole = [&](std::string_view name) {
        return std::any_of(
            catalogue.locales.begin(), catalogue.locales.end(),
            [&](const l10n::gen::LocaleTexts& texts) { return texts.localeName == name && !texts.partial; });
    };
    QStringList offered;
    for (const LocaleCode& locale : AppLocalizations::supportedLocales()) offered << locale.toString();
    QStringList expected;
    for (const auto& locale : l10n::catalogueLocales()) {
        // The parent is tested for being empty first, as hasFile would otherwise look for a file
        // called just ".json".
        const bool served = hasFile(locale.name) || (!locale.parent.empty() && hasFile(locale.parent));
        if (served && isWhole(locale.name)) {
            // A string_view need not end in a null character, so its length is passed along.
            expected << QString::fromLatin1(locale.name.data(), static_cast<qsizetype>(locale.name.size()));
        }
    }
    // Compares order as well as content, so supportedLocales() has to follow the order of
    // catalogueLocales().
    EXPECT_EQ(offered, expected);
    // These names are written out because the comparison above would also hold for two empty
    // lists.
    for (const char* name : {"ar", "bn", "ceb", "cs", "de", "el", "es", "fa", "fi", "fil", "fr", "he", "hi"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(hasFile(name));
        const QString code = QString::fromLatin1(name);
        // No variant exists for the country XX, so this passes only if the language alone decides.
        EXPECT_TRUE(AppLocalizations::delegate.isSupported(LocaleCode::parse(code + u"_XX"_qs)));
        EXPECT_EQ(lookupAppLocalizations(LocaleCode::parse(code)).localeName(), code);
    }
    EXPECT_EQ(lookupAppLocalizations(LocaleCode::parse(u"en_GB")).localeName(), u"en"_qs);
    EXPECT_FALSE(AppLocalizations::delegate.isSupported(LocaleCode::parse(u"eo")));
    test::expectError<ArgumentError>([] { lookupAppLocalizations(LocaleCode::parse(u"eo")); },
                                     unsupportedMessage("eo"));
}

// The application's catalogue serves English and each translated language;
// a language without texts (Esperanto) is unsupported.
TEST(ApplicationCatalogue, ServesEnglishAndTheTranslatedLanguages) {
    EXPECT_EQ(lookupAppLocalizations(LocaleCode::parse(u"en_GB")).localeName(), u"en"_qs);
    EXPECT_EQ(lookupAppLocalizations(LocaleCode::parse(u"fr_CA")).localeName(), u"fr"_qs);
    EXPECT_TRUE(AppLocalizations::delegate.isSupported(LocaleCode::parse(u"en_US")));
    EXPECT_TRUE(AppLocalizations::delegate.isSupported(LocaleCode::parse(u"fr_BE")));
    EXPECT_FALSE(AppLocalizations::delegate.isSupported(LocaleCode::parse(u"eo")));
    test::expectError<ArgumentError>([] { lookupAppLocalizations(LocaleCode::parse(u"eo")); },
                                     unsupportedMessage("eo"));
    QStringList names;
    for (const LocaleCode& locale : AppLocalizations::supportedLocales()) names << locale.toString();
    // Only a few names are asked for, so further languages can be added without touching this
    // test.
    EXPECT_TRUE(names.contains(u"en"_qs)) << names.join(u' ').toStdString();
    EXPECT_TRUE(names.contains(u"fr"_qs)) << names.join(u' ').toStdString();
    EXPECT_TRUE(names.contains(u"ja"_qs)) << names.join(u' ').toStdString();
    EXPECT_FALSE(names.contains(u"eo"_qs)) << names.join(u' ').toStdString();
}

}  // namespace
}  // namespace ulvox

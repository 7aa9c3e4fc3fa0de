// The language name table the translation views ship, the mapping from the
// interface locale to the translation target and its row, the languages a
// catalogue can translate into the interface language, and the search over
// their names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <QFile>

#include "test_support/expect_error.h"
#include "ulvoxen_app/screens/bubbles/translation_languages.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {
namespace {

// The shipped table of language names is checked for completeness first, and then through the
// functions that read it: the target tag of a locale, a language's name, the sources offered for a
// target and the search over them. These tags are the full set that a row with names of its own
// has to cover. The order inside a row matters as much as its content, because the lists of
// sources follow it. Small packs without real data feed a catalogue whose routes decide which
// sources are offered.
const std::vector<const char*> kTranslationTags = {
    "ar", "bn", "cs", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "he", "hi", "hu", "id", "it", "ja", "ko",
    "mr", "ms", "nb", "nl", "pl", "pt", "ro", "ru", "sv", "ta",  "te", "th", "tr", "uk", "ur", "vi", "zh", "zh-Hant"};

// A missing row gives an empty list instead of a null dereference, so the test fails on the
// comparison and goes on.
std::vector<std::pair<QString, QString>> rowOf(const char* display) {
    const auto* row = translationLanguageNames().row(QString::fromUtf8(display));
    return row ? row->names : std::vector<std::pair<QString, QString>>{};
}

// The names contain characters outside ASCII, so both parts are converted as UTF-8. The order of
// the list is kept, since the comparisons are about order too.
std::vector<std::pair<QString, QString>> pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<std::pair<QString, QString>> out;
    for (const auto& [tag, name] : list) out.emplace_back(QString::fromUtf8(tag), QString::fromUtf8(name));
    return out;
}

// The catalogue tests depend on the two languages alone; the three components share one
// placeholder digest and need no files behind them.
TranslationPack pack(const char* source, const char* target, std::int64_t size = 1000) {
    const TranslationData data(size, std::string(64, 'a'));
    return {{source, target},
            1,
            data,
            {{TranslationComponent::model, size, data},
             {TranslationComponent::shortlist, 0, data},
             {TranslationComponent::sourceVocabulary, 0, data}}};
}

TEST(TranslationLanguagesTest, TheShippedTableHasEveryRowWithAllLanguagesOnce) {
    const auto& table = translationLanguageNames();
    const std::vector<QString> expectedKeys = {
        u"ar"_qs,    u"bn"_qs, u"ceb"_qs, u"cs"_qs, u"de"_qs,    u"el"_qs,      u"en"_qs, u"es"_qs,
        u"fa"_qs,    u"fi"_qs, u"fil"_qs, u"fr"_qs, u"he"_qs,    u"hi"_qs,      u"hu"_qs, u"id"_qs,
        u"it"_qs,    u"ja"_qs, u"jv"_qs,  u"ka"_qs, u"ko"_qs,    u"mg"_qs,      u"mr"_qs, u"ms"_qs,
        u"my"_qs,    u"nb"_qs, u"ne"_qs,  u"nl"_qs, u"pa"_qs,    u"pa-Arab"_qs, u"pl"_qs, u"pt"_qs,
        u"pt-BR"_qs, u"ro"_qs, u"ru"_qs,  u"sv"_qs, u"sw"_qs,    u"ta"_qs,      u"te"_qs, u"th"_qs,
        u"tr"_qs,    u"uk"_qs, u"ur"_qs,  u"vi"_qs, u"zh-CN"_qs, u"zh-TW"_qs,   u"zh"_qs};
    std::vector<QString> keys;
    int distinct = 0;
    std::set<QString> tags;
    for (const char* tag : kTranslationTags) tags.insert(QString::fromUtf8(tag));
    for (const auto& row : table.rows) {
        keys.push_back(row.display);
        // A row that refers to another one has no names of its own to check and is not counted as
        // distinct.
        if (row.sameAs) continue;
        ++distinct;
        std::set<QString> seen;
        for (const auto& [tag, name] : row.names) {
            EXPECT_TRUE(tags.count(tag)) << row.display.toStdString() << " names " << tag.toStdString();
            EXPECT_TRUE(seen.insert(tag).second) << row.display.toStdString() << " twice " << tag.toStdString();
            EXPECT_FALSE(name.isEmpty()) << row.display.toStdString() << " " << tag.toStdString();
        }
        // The tags seen are all known ones and none came twice, so an equal count proves that none
        // is missing.
        EXPECT_EQ(seen.size(), tags.size()) << row.display.toStdString();
    }
    // Compared as a list, so a row that moved fails just as one that was added or lost.
    EXPECT_EQ(keys, expectedKeys);
    // Of the 47 keys, pt-BR and zh-CN share the names of pt and zh, which leaves 45.
    EXPECT_EQ(distinct, 45);
    // Pointers are compared, so the two keys have to lead to the very same row and not to an equal
    // copy.
    EXPECT_EQ(table.row(u"pt-BR"_qs), table.row(u"pt"_qs));
    EXPECT_EQ(table.row(u"zh-CN"_qs), table.row(u"zh"_qs));
}

TEST(TranslationLanguagesTest, TheEnglishAndPunjabiRowsAreInTheirFixedOrder) {
    // Sorted by the English name and not by the tag: nl stands between Czech and English as Dutch,
    // and zh comes under S as Simplified Chinese.
    EXPECT_EQ(rowOf("en"), pairs({{"ar", "Arabic"},     {"bn", "Bangla"},
                                  {"cs", "Czech"},      {"nl", "Dutch"},
                                  {"en", "English"},    {"fil", "Filipino"},
                                  {"fi", "Finnish"},    {"fr", "French"},
                                  {"de", "German"},     {"el", "Greek"},
                                  {"he", "Hebrew"},     {"hi", "Hindi"},
                                  {"hu", "Hungarian"},  {"id", "Indonesian"},
                                  {"it", "Italian"},    {"ja", "Japanese"},
                                  {"ko", "Korean"},     {"ms", "Malay"},
                                  {"mr", "Marathi"},    {"nb", "Norwegian Bokmål"},
                                  {"fa", "Persian"},    {"pl", "Polish"},
                                  {"pt", "Portuguese"}, {"ro", "Romanian"},
                                  {"ru", "Russian"},    {"zh", "Simplified Chinese"},
                                  {"es", "Spanish"},    {"sv", "Swedish"},
                                  {"ta", "Tamil"},      {"te", "Telugu"},
                                  {"th", "Thai"},       {"zh-Hant", "Traditional Chinese"},
                                  {"tr", "Turkish"},    {"uk", "Ukrainian"},
                                  {"ur", "Urdu"},       {"vi", "Vietnamese"}}));
    // This row gives each language in its own spelling. The Indic and Arabic scripts come before
    // the Latin one, which a plain sort by code point would not produce, so the order has to come
    // from the table.
    EXPECT_EQ(rowOf("pa-Arab"),
              pairs({{"mr", "मराठी"},     {"hi", "हिन्दी"},      {"bn", "বাংলা"},      {"ta", "தமிழ்"},
                     {"te", "తెలుగు"},     {"ur", "اردو"},       {"ar", "العربية"},    {"fa", "فارسی"},
                     {"cs", "čeština"},   {"de", "Deutsch"},    {"en", "English"},    {"es", "español"},
                     {"fil", "Filipino"}, {"fr", "français"},   {"id", "Indonesia"},  {"it", "italiano"},
                     {"hu", "magyar"},    {"ms", "Melayu"},     {"nl", "Nederlands"}, {"nb", "norsk bokmål"},
                     {"pl", "polski"},    {"pt", "português"},  {"ro", "română"},     {"fi", "suomi"},
                     {"sv", "svenska"},   {"vi", "Tiếng Việt"}, {"tr", "Türkçe"},     {"el", "Ελληνικά"},
                     {"ru", "русский"},   {"uk", "українська"}, {"he", "עברית"},      {"th", "ไทย"},
                     {"ko", "한국어"},    {"ja", "日本語"},     {"zh", "简体中文"},   {"zh-Hant", "繁體中文"}}));
}

TEST(TranslationLanguagesTest, AMalformedTableIsRefused) {
    // In turn: no object at the top, rows that are no list, a row without its key, and a name
    // entry with one element instead of two. They share one error text.
    for (const char* text : {"[]", "{\"rows\": 3}", "{\"rows\": [{\"names\": []}]}",
                             "{\"rows\": [{\"display\": \"en\", \"names\": [[\"en\"]]}]}"}) {
        test::expectError<FormatError>([&] { TranslationLanguageNames::parse(QByteArray(text)); },
                                       "Invalid language name table");
    }
}

// The target tag and the row of names are found separately. de_AT keeps its region in the tag but
// takes its names from the German row, and zh_TW becomes zh-Hant in the tag while its names are in
// Traditional Chinese.
TEST(TranslationLanguagesTest, TheLocaleGivesTheTargetAndTheRowOfNames) {
    struct Case {
        const char16_t* locale;
        const char* target;
        const char* englishName;
    };
    const Case cases[] = {
        {u"zh_TW", "zh-Hant", "英文"},                                // the Traditional Chinese row
        {u"zh_CN", "zh", "英语"},                                     // the Simplified Chinese row
        {u"pt_BR", "pt", "Inglês"},                                   // the Portuguese row
        {u"de_AT", "de-AT", "Englisch"},                              // no row of its own: the German one
        {u"yi", "yi", "English"},                                     // no row for the language: English
        {u"pa_Arab", "pa-Arab", "English"}, {u"iw", "iw", "אנגלית"},  // the deprecated code finds the Hebrew row
    };
    for (const auto& c : cases) {
        const auto locale = LocaleCode::parse(c.locale);
        SCOPED_TRACE(QString::fromUtf16(c.locale).toStdString());
        EXPECT_EQ(translationLanguageTag(locale), QString::fromUtf8(c.target));
        // Asking for the name of English shows which row was used. yi gets "English" from the
        // fallback, whereas pa_Arab gets it from its own row, where languages appear in their own
        // spelling.
        EXPECT_EQ(translationLanguageName(u"en"_qs, locale), QString::fromUtf8(c.englishName));
    }
    // A language the table has no row for takes Qt's English name; a tag
    // no language has falls back to the tag itself.
    EXPECT_EQ(translationLanguageName(u"gl"_qs, LocaleCode::parse(u"de")), u"Galician"_qs);
    EXPECT_EQ(translationLanguageName(u"qaa"_qs, LocaleCode::parse(u"de")), u"qaa"_qs);
}

// Four packs lead into English and one leads from English to German, so English can serve as the
// step between two others.
TEST(TranslationLanguagesTest, SourcesAreTheRoutableTagsInRowOrderWithoutTheTarget) {
    const TranslationCatalogue catalogue(
        {pack("ar", "en"), pack("de", "en"), pack("zh", "en"), pack("zh-Hant", "en"), pack("en", "de")});
    EXPECT_EQ(translationSourcesTo(catalogue, LocaleCode::parse(u"en")),
              (QStringList{u"ar"_qs, u"de"_qs, u"zh"_qs, u"zh-Hant"_qs}));
    // Into German directly from English, and from the others through English.
    EXPECT_EQ(translationSourcesTo(catalogue, LocaleCode::parse(u"de")),
              (QStringList{u"ar"_qs, u"zh-Hant"_qs, u"zh"_qs, u"en"_qs}));
    // No pack leads into French, so the list is empty and no error is raised.
    EXPECT_TRUE(translationSourcesTo(catalogue, LocaleCode::parse(u"fr")).isEmpty());
    // A language to itself has no route at all, which differs from a route with no packs in it.
    EXPECT_FALSE(catalogue.route({"de", "de"}).has_value());
    // The two packs are ar to en and en to de, in place of a direct one.
    EXPECT_EQ(catalogue.route({"ar", "de"})->size(), 2u);
    // Four packs share the target en, yet it is listed once, and en stays ahead of de as in the
    // catalogue.
    EXPECT_EQ(catalogue.targetLanguages(), (std::vector<std::string>{"en", "de"}));
}

// Spaces around the query and its case are ignored, and a match may lie anywhere in the name: "ch"
// finds Czech, Dutch, French and both Chinese entries. "zh" is a tag that occurs in no English
// name, so it finds nothing. Hits keep the order of the list passed in, and an empty query returns
// that list whole.
TEST(TranslationLanguagesTest, TheSearchMatchesNamesNotTags) {
    const auto english = LocaleCode::parse(u"en");
    QStringList all;
    for (const auto& [tag, name] : rowOf("en")) all << tag;
    struct Case {
        const char16_t* query;
        QStringList listed;
    };
    const Case cases[] = {
        {u" ENG ", {u"en"_qs}},
        {u"ch", {u"cs"_qs, u"nl"_qs, u"fr"_qs, u"zh"_qs, u"zh-Hant"_qs}},
        {u"zh", {}},
        {u"", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.query).toStdString());
        EXPECT_EQ(filterTranslationSources(all, QString::fromUtf16(c.query), english), c.listed);
    }
}

}  // namespace
}  // namespace ulvox

// The guide document's strict reading: the shipped document as it stands,
// one mutated document per refusal, and the calendar dates.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <functional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/guide/survival_guide_catalogue.h"
#include "ulvoxen_app/guide/survival_guide_document.h"

namespace ulvox {
namespace {

using test::expectError;

// The shipped document with the first occurrence of `from` replaced.
std::string mutated(const std::string& from, const std::string& to) {
    std::string document(survivalGuideDocument());
    const auto at = document.find(from);
    // A pattern that no longer occurs in the shipped document fails the test here, so a case
    // cannot go on silently with an unchanged document.
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE does not stop the function, and replace() at npos would throw std::out_of_range,
    // hence the second check.
    if (at != std::string::npos) document.replace(at, from.size(), to);
    return document;
}

// The shipped document with the first occurrence of `from` after `after`.
std::string mutatedAfter(const std::string& after, const std::string& from, const std::string& to) {
    std::string document(survivalGuideDocument());
    const auto anchor = document.find(after);
    EXPECT_NE(anchor, std::string::npos) << after;
    // If the anchor was not found, this search starts at npos and finds nothing either, so both
    // expectations report the failure.
    const auto at = document.find(from, anchor);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) document.replace(at, from.size(), to);
    return document;
}

// Pins the shipped content: the order of the articles, their identifiers, digests, sources, themes
// and medical marks. Adding, removing or reordering an article means changing the counts and the
// topic list here.
TEST(SurvivalGuideCore, ShipsTwentyCheckedArticlesTenPerLanguage) {
    const auto core = SurvivalGuideCore::bundled();
    const auto& articles = core.catalogue().articles();
    ASSERT_EQ(articles.size(), 20u);
    const char* topics[] = {"bleeding", "burn", "cold", "heat", "co", "water", "fallen-wire", "shelter", "food", "power"};
    for (std::size_t i = 0; i < articles.size(); ++i) {
        const auto& article = *articles[i];
        // The ten French articles come first and the English ones follow with the same topics in
        // the same order. Index 13 is therefore English with topic 3, which makes "en-heat".
        const QString language = i < 10 ? QStringLiteral("fr") : QStringLiteral("en");
        EXPECT_EQ(article.language, language);
        EXPECT_EQ(article.id, language + u'-' + QLatin1String(topics[i % 10]));
        // The digest covers the UTF-8 bytes of the text, and toHex() writes lower case, so the
        // stored digest must be lower case too.
        EXPECT_EQ(article.sha256, QString::fromLatin1(QCryptographicHash::hash(article.text.toUtf8(),
                                                                               QCryptographicHash::Sha256)
                                                          .toHex()))
            << article.id.toStdString();
        EXPECT_EQ(article.source->id, article.id + QStringLiteral("-source"));
        EXPECT_EQ(article.source->language, language);
        // Compares pointers, not contents: the map and the list must share one article object.
        EXPECT_EQ(core.catalogue().byId().at(article.id), articles[i]);
        // Every sheet is the maker's own summary: no text claims to be a
        // word-for-word extract of its source.
        EXPECT_TRUE(article.editorialSummary) << article.id.toStdString();
        const auto paragraphs = article.text.split(QStringLiteral("\n\n"));
        // Paragraphs are separated by one empty line. The fallen-wire sheet in English is the only
        // one with a single paragraph.
        EXPECT_EQ(paragraphs.size(), article.id == u"en-fallen-wire" ? 1 : 2) << article.id.toStdString();
        for (const auto& paragraph : paragraphs) {
            EXPECT_GE(paragraph.size(), 60);
            // Two paragraphs of at most 255 units and the empty line between them make at most
            // 512, well under the 1,500 at which passages stop being grouped.
            EXPECT_LE(paragraph.size(), 255);
            EXPECT_FALSE(paragraph.startsWith(u'#'));
        }
        EXPECT_EQ(article.source->url.scheme(), u"https");
        // The license terms are optional, so their scheme is checked only where they are present.
        if (article.license.terms) EXPECT_EQ(article.license.terms->scheme(), u"https");
    }
    // Themes are keyed by article identifier, and the count equals the number of articles. The
    // medical set below holds only some of them.
    EXPECT_EQ(core.themes().size(), 20u);
    EXPECT_EQ(core.themes().at(QStringLiteral("fr-water")), SurvivalGuideTheme::supplies);
    EXPECT_EQ(core.themes().at(QStringLiteral("en-shelter")), SurvivalGuideTheme::hazards);
    EXPECT_EQ(core.medical().size(), 12u);
    EXPECT_TRUE(core.medical().contains(QStringLiteral("en-food")));
    EXPECT_FALSE(core.medical().contains(QStringLiteral("fr-power")));
    // Each call parses afresh.
    EXPECT_NE(SurvivalGuideCore::bundled().catalogue().articles()[0], articles[0]);
}

TEST(SurvivalGuideCore, InLanguageKeepsDocumentOrder) {
    const auto core = SurvivalGuideCore::parse();
    const auto french = core.catalogue().inLanguage(QStringLiteral("fr"));
    ASSERT_EQ(french.size(), 10u);
    // Comparing with the same index works because the French articles open the document; the
    // pointers must be those of the catalogue.
    for (std::size_t i = 0; i < french.size(); ++i) EXPECT_EQ(french[i], core.catalogue().articles()[i]);
    // Asking for a language without articles gives an empty list, whereas a document entry in that
    // language is refused when parsed.
    EXPECT_TRUE(core.catalogue().inLanguage(QStringLiteral("de")).empty());
}

// One altered document with the error type and message it must raise.
struct RefusedDocument {
    const char* name;
    // A function rather than a string, so the document is altered while its test runs and a
    // pattern that is not found is reported in that test.
    std::function<std::string()> document;
    enum class Kind { format, type, argument } kind;
    const char* message;
};

class SurvivalGuideRefusal : public testing::TestWithParam<RefusedDocument> {};

TEST_P(SurvivalGuideRefusal, RefusesTheWholeDocument) {
    const auto& refused = GetParam();
    const std::string document = refused.document();
    // The document is built before this lambda runs, so only an error raised by the parsing itself
    // can satisfy the expectation.
    const auto parse = [&] { SurvivalGuideCore::parseDocument(document); };
    switch (refused.kind) {
    case RefusedDocument::Kind::format: expectError<FormatError>(parse, refused.message); break;
    case RefusedDocument::Kind::type: expectError<TypeError>(parse, refused.message); break;
    case RefusedDocument::Kind::argument: expectError<ArgumentError>(parse, refused.message); break;
    }
}

using Kind = RefusedDocument::Kind;
// Most alterations hit the first match in the document. "terms_ftp" expects the source URL message
// although the license is altered, while a number there gets the license message.
// "digest_upper_case" changes one b to B, the same hexadecimal value, and is still refused.
// "text_trailing_space" shows that a text is not trimmed before its digest is compared.
// "same_id_twice" is reported for the source, whose identifier is the article's plus "-source".
// "source_list" moves the old object to an unused key so that the JSON stays well formed and only
// the field's type is wrong.
const RefusedDocument kRefusedDocuments[] = {
    {"version_two", [] { return mutated("\"version\": 1", "\"version\": 2"); }, Kind::format,
     "Unsupported bundled guide"},
    {"version_text", [] { return mutated("\"version\": 1", "\"version\": \"1\""); }, Kind::format,
     "Unsupported bundled guide"},
    {"german_entry", [] { return mutated("\"language\": \"fr\"", "\"language\": \"de\""); }, Kind::format,
     "Unsupported bundled guide language"},
    {"published_number", [] { return mutated("\"published\": null", "\"published\": 2026"); }, Kind::format,
     "Invalid guide publication date"},
    {"published_february_30", [] { return mutated("\"published\": \"2026-04-24\"", "\"published\": \"2026-02-30\""); },
     Kind::format, "Invalid guide calendar date"},
    {"reviewed_non_leap_day", [] { return mutated("\"reviewed\": \"2026-12-29\"", "\"reviewed\": \"2026-02-29\""); },
     Kind::format, "Invalid guide calendar date"},
    {"reviewed_year_zero", [] { return mutated("\"reviewed\": \"2026-12-29\"", "\"reviewed\": \"0000-01-01\""); },
     Kind::format, "Invalid guide calendar date"},
    {"terms_number", [] { return mutated("\"terms\": null", "\"terms\": 3"); }, Kind::format,
     "Invalid guide license URL"},
    {"terms_ftp", [] { return mutated("\"terms\": \"https://", "\"terms\": \"ftp://"); }, Kind::format,
     "Invalid guide source URL"},
    {"source_ftp", [] { return mutated("\"url\": \"https://", "\"url\": \"ftp://"); }, Kind::format,
     "Invalid guide source URL"},
    {"source_without_host", [] { return mutated("\"url\": \"https://www.croix-rouge.fr/\"", "\"url\": \"https:///page\""); },
     Kind::format, "Invalid guide source URL"},
    {"source_with_user", [] { return mutated("\"url\": \"https://", "\"url\": \"https://reader@"); }, Kind::format,
     "Invalid guide source URL"},
    {"title_lone_high_surrogate", [] { return mutated("\"title\": \"Hypothermie\"", "\"title\": \"Hypo\\ud800thermie\""); },
     Kind::format, "Invalid guide article Unicode"},
    {"text_lone_low_surrogate", [] { return mutated("\"text\": \"Appelez", "\"text\": \"\\udc00Appelez"); }, Kind::format,
     "Invalid guide article Unicode"},
    {"title_of_spaces", [] { return mutated("\"title\": \"Hypothermie\"", "\"title\": \"   \""); }, Kind::format,
     "Missing guide text"},
    {"empty_publisher", [] { return mutated("\"publisher\": \"Croix-Rouge française\"", "\"publisher\": \"\""); },
     Kind::format, "Missing guide text"},
    {"id_leading_space", [] { return mutated("\"id\": \"fr-cold\"", "\"id\": \" fr-cold\""); }, Kind::format,
     "Invalid guide identifier"},
    {"text_trailing_space", [] { return mutated(".\",\n   \"sha256\"", ". \",\n   \"sha256\""); }, Kind::format,
     "Guide article digest mismatch"},
    {"digest_upper_case", [] { return mutated("\"sha256\": \"69415b56", "\"sha256\": \"69415B56"); }, Kind::format,
     "Guide article digest mismatch"},
    {"same_id_twice", [] { return mutated("\"id\": \"fr-burn\"", "\"id\": \"fr-bleeding\""); }, Kind::format,
     "Duplicate guide source"},
    {"not_json", [] { return std::string("{\"version\": 1,"); }, Kind::format,
     "Invalid guide document: unterminated object"},
    {"title_missing", [] { return mutated("\"title\": \"Hypothermie\"", "\"name\": \"Hypothermie\""); }, Kind::type,
     "Guide field \"title\" must be a text"},
    {"medical_text", [] { return mutated("\"medical\": true", "\"medical\": \"yes\""); }, Kind::type,
     "Guide field \"medical\" must be a boolean"},
    {"source_list", [] { return mutatedAfter("\"id\": \"en-power\"", "\"source\": {", "\"source\": [], \"unused\": {"); },
     Kind::type, "Guide field \"source\" must be an object"},
    {"entries_object", [] { return std::string("{\"version\": 1, \"entries\": {}}"); }, Kind::type,
     "Guide field \"entries\" must be an array"},
    {"entry_text", [] { return std::string("{\"version\": 1, \"entries\": [\"fr-cold\"]}"); }, Kind::type,
     "Guide entry must be an object"},
    {"top_level_list", [] { return std::string("[]"); }, Kind::type, "Guide document must be an object"},
    {"unknown_theme", [] { return mutated("\"theme\": \"care\"", "\"theme\": \"first-aid\""); }, Kind::argument,
     "Unknown guide theme: first-aid"},
};

// The names become part of the test names, so they must be unique and hold only ASCII letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, SurvivalGuideRefusal, testing::ValuesIn(kRefusedDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

// An article and the source list must share the same source object; equal contents are not enough.
TEST(SurvivalGuideCatalogue, RefusesAnArticleWhoseSourceIsACopy) {
    const auto core = SurvivalGuideCore::parse();
    const auto original = core.catalogue().articles().front();
    // The copy has the same identifier and fields as the original, so only its address can tell
    // them apart.
    auto copy = std::make_shared<const SurvivalGuideSource>(*original->source);
    SurvivalGuideArticle changed = *original;
    changed.source = copy;
    expectError<FormatError>(
        [&] { SurvivalGuideCatalogue::build({SurvivalGuideArticle::create(changed)}, {original->source}); },
        "Missing original guide source");
    // Here the source is the right one and the same article is passed twice.
    expectError<FormatError>(
        [&] { SurvivalGuideCatalogue::build({original, original}, {original->source}); }, "Duplicate guide article");
    // The unaltered article with its own source is accepted, which shows that the two refusals
    // above come from the changes made.
    EXPECT_EQ(SurvivalGuideCatalogue::build({original}, {original->source}).articles().size(), 1u);
}

TEST(SurvivalGuideDate, ParsesOnlyRealDatesInOneForm) {
    struct Case {
        const char* text;
        bool valid;
    };
    // 2024 is a leap year and 2026 is not, so February 29 is valid only in the first. "+026-04-24"
    // and the date starting with a full-width digit are both ten characters long with dashes in
    // the right places, so a check of length and dashes alone would let them through.
    const Case cases[] = {
        {"2026-04-24", true}, {"2024-02-29", true},  {"0001-01-01", true},  {"9999-12-31", true},
        {"2026-02-29", false}, {"2026-02-30", false}, {"2026-13-01", false}, {"2026-00-10", false},
        {"0000-01-01", false}, {"2026-4-24", false},  {"2026-04-24 ", false}, {"2026/04/24", false},
        {"+026-04-24", false}, {"２026-04-24", false}, {"", false},
    };
    for (const auto& c : cases) {
        // Decoding as UTF-8 keeps the full-width digit one character; Latin-1 would turn it into
        // three.
        const QString text = QString::fromUtf8(c.text);
        if (c.valid) {
            // Writing the date back must give the same text, which checks parse() and toString()
            // against each other.
            EXPECT_EQ(SurvivalGuideDate::parse(text).toString(), text) << c.text;
        } else {
            expectError<FormatError>([&] { SurvivalGuideDate::parse(text); }, "Invalid guide calendar date");
        }
    }
    const auto date = SurvivalGuideDate::parse(QStringLiteral("2026-04-24"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(date, (SurvivalGuideDate{2026, 4, 24}));
    // Equal dates must hash alike, or lookups in unordered containers would miss them.
    EXPECT_EQ(std::hash<SurvivalGuideDate>{}(date), std::hash<SurvivalGuideDate>{}(SurvivalGuideDate{2026, 4, 24}));
    EXPECT_NE(date, (SurvivalGuideDate{2026, 4, 25}));
    // The year is padded to four digits, and the month and day to two.
    EXPECT_EQ((SurvivalGuideDate{7, 3, 9}).toString(), u"0007-03-09");
}

}  // namespace
}  // namespace ulvox

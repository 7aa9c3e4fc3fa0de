// The catalogue generator's checks: every refusal names the file and the key,
// and the tool stops the build with them. Each case starts from a small
// valid catalogue (English and German) and changes one thing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>

#include <nlohmann/json.hpp>

#include "test_support/temporary_folder.h"
#include "ulvoxen_app/l10n/generator/catalogue_reader.h"

namespace ulvox::l10n::gen {
namespace {

using Json = nlohmann::ordered_json;

// The texts that carry the project's addresses, built from the constants so
// that the files always hold the addresses the generator checks for.
std::string websiteLine(const char* prefix) { return prefix + std::string(kProjectWebsite); }
// The full stop directly after the address is deliberate test data: the generator must still
// recognise the address when punctuation follows it.
std::string contactLine(const char* prefix) { return prefix + std::string(kProjectContactEmail) + "."; }

// The smallest catalogue that reaches the different checks: plain text, a text argument, a plural
// by a whole number, the product name and both addresses. A new object is returned on each call,
// so a test may change its copy freely.
Json englishFile() {
    Json json = Json::parse(R"({
        "@@locale": "en",
        "greeting": "Hello",
        "welcome": "Welcome to Ulvoxen",
        "findPerson": "Find {name}",
        "@findPerson": {"description": "Search page", "arguments": [{"name": "name", "type": "text"}]},
        "messageCount": "{count, plural, one{{count} message} other{{count} messages}}",
        "@messageCount": {"arguments": [{"name": "count", "type": "integer", "style": "decimal"}], "plural": "count"}
    })");
    // Added outside the raw literal because the value is computed. English containing the address
    // is what obliges the translations to contain it as well.
    json["website"] = websiteLine("Install it from ");
    json["contact"] = contactLine("Questions: ");
    return json;
}

Json germanFile() {
    Json json = Json::parse(R"({
        "@@locale": "de",
        "greeting": "Hallo",
        "welcome": "Willkommen bei Ulvoxen",
        "findPerson": "{name} finden",
        "messageCount": "{count, plural, one{{count} Nachricht} other{{count} Nachrichten}}"
    })");
    json["website"] = websiteLine("Installiere es von ");
    json["contact"] = contactLine("Fragen: ");
    return json;
}

// Keeps the files as text in memory and puts them on disk when write() runs. Tests therefore
// change the set first and then call problems(), or write() and the reader themselves.
class CatalogueFolder {
public:
    CatalogueFolder() {
        put("en.json", englishFile());
        put("de.json", germanFile());
    }
    // Replaces a file of the same name, which is how a test swaps the default en.json or de.json
    // for a changed one.
    void put(const std::string& file, const Json& json) { m_files[file] = json.dump(2); }
    // For content that cannot exist as a Json object, such as a file that breaks off in the
    // middle.
    void putRaw(const std::string& file, const std::string& text) { m_files[file] = text; }
    // Affects the set in memory alone. A file that has already been written stays on disk, so
    // removal has to come before the first write.
    void remove(const std::string& file) { m_files.erase(file); }

    std::filesystem::path write() {
        for (const auto& [file, text] : m_files) {
            // The stream is a temporary, closed at the end of this statement, so the content is
            // complete on disk before the reader opens it. Binary mode keeps the bytes as they are
            // on every platform.
            std::ofstream(path() / file, std::ios::binary) << text;
        }
        return path();
    }

    // The problems the reader reports, or none when the catalogue passes.
    std::vector<CatalogueProblem> problems() {
        // Catches the reader's own refusal and nothing else. Any other exception leaves this
        // method and fails the test, so it cannot pass for an accepted catalogue.
        try {
            readCatalogue(write());
            return {};
        } catch (const CatalogueError& error) {
            // Returned by value, since the error object ends with this handler.
            return error.problems();
        }
    }

    // Gives the folder without writing. After problems() the files are already there and can be
    // read again through it.
    std::filesystem::path path() const { return m_directory.path(); }

private:
    test::TemporaryFolder m_directory;
    // Keyed by file name, so a name has one content and the last put wins.
    std::map<std::string, std::string> m_files;
};

::testing::AssertionResult hasProblem(const std::vector<CatalogueProblem>& problems, const std::string& file,
                                      const std::string& key, const std::string& fragment) {
    for (const auto& problem : problems) {
        // File and key must match exactly, the message by a part of it. Rows can therefore quote
        // just the telling words, and a problem reported under the wrong key does not count.
        if (problem.file == file && problem.key == key && problem.message.find(fragment) != std::string::npos) {
            return ::testing::AssertionSuccess();
        }
    }
    auto failure = ::testing::AssertionFailure()
                   << "no problem " << file << " / " << key << " / " << fragment << "; reported:";
    // Lists what was reported instead, so a reworded message can be told from a refusal that did
    // not happen.
    for (const auto& problem : problems) failure << "\n  " << problem.describe();
    return failure;
}

// One change to one file of the valid base catalogue, and the problem it must cause.
struct RefusalCase {
    const char* what;
    const char* file;   // the file that is changed
    const char* key;    // the key changed (null: the file is given whole in `value`)
    const char* value;  // the key's new text as JSON, or null to drop the key
    // Can differ from the changed key: dropping "plural" from "@messageCount" is reported under
    // "messageCount", where the undeclared choice is used.
    const char* reportedKey;
    // Part of the expected message, matched as plain text and not as a pattern.
    const char* fragment;
};

// Values are JSON source, so a text brings its own quotes, while 42 or true stand bare. Offsets
// count from 0: in "Hallo {" the brace follows five letters and a space, giving 6. A plural is
// checked form by form. In "{count}: {count, plural, one{{count} Nachricht} other{Nachrichten}}"
// the way through "one" inserts the count twice and the way through "other" once, so "one" is
// named. Likewise "=1" and "one" clash in German because both would take the count 1.
const RefusalCase kRefusals[] = {
    {"missing key", "de.json", "greeting", nullptr, "greeting", "missing: every locale supplies every key"},
    {"extra key", "de.json", "farewell", "\"Tschüss\"", "farewell", "not a key of the English catalogue"},
    {"renamed argument", "de.json", "findPerson", "\"{nom} finden\"", "findPerson",
     "\"{nom}\" is not an argument of this message"},
    {"argument in a plain text", "de.json", "greeting", "\"Hallo {name}\"", "greeting",
     "\"{name}\" in a text that takes no arguments"},
    {"metadata in a translation", "de.json", "@findPerson", R"({"arguments": [{"name": "nom", "type": "text"}]})",
     "@findPerson", "metadata belongs in en.json"},
    {"plural by a text argument", "de.json", "findPerson", "\"{name, plural, other{x}}\"", "findPerson",
     "selects by \"name\", which is not a whole number"},
    {"missing other", "de.json", "messageCount", "\"{count, plural, one{{count} Nachricht}}\"", "messageCount",
     "the plural choice has no \"other\" form"},
    {"unknown form", "de.json", "messageCount", "\"{count, plural, several{x} other{y}}\"", "messageCount",
     "unknown plural form \"several\""},
    {"form no count selects", "de.json", "messageCount", "\"{count, plural, one{a} few{b} other{c}}\"", "messageCount",
     "the plural form \"few\" can never be chosen in \"de\""},
    {"form given twice", "de.json", "messageCount", "\"{count, plural, one{a} one{b} other{c}}\"", "messageCount",
     "the plural form \"one\" is given twice"},
    {"argument lost", "de.json", "findPerson", "\"Finden\"", "findPerson",
     "{name} is left out: a translation inserts every argument of the message once"},
    {"argument doubled", "de.json", "findPerson", "\"{name} finden, {name}\"", "findPerson",
     "{name} is inserted 2 times: a translation inserts every argument of the message once"},
    {"argument added", "de.json", "findPerson", "\"{name} und {person} finden\"", "findPerson",
     "\"{person}\" is not an argument of this message"},
    {"argument changed in type", "de.json", "findPerson", "\"{name, plural, one{{name}} other{{name}}}\"",
     "findPerson", "the plural choice selects by \"name\", which is not a whole number"},
    {"count lost in one form", "de.json", "messageCount", "\"{count, plural, one{{count} Nachricht} other{Nachrichten}}\"",
     "messageCount", "{count} is left out (in the plural form \"other\")"},
    {"count doubled beside the choice", "de.json", "messageCount",
     "\"{count}: {count, plural, one{{count} Nachricht} other{Nachrichten}}\"", "messageCount",
     "{count} is inserted 2 times (in the plural form \"one\")"},
    {"exact form given twice", "de.json", "messageCount", "\"{count, plural, =1{eine} =1{eins} other{{count}}}\"",
     "messageCount", "the plural form \"=1\" is given twice"},
    {"exact form beside its category", "de.json", "messageCount",
     "\"{count, plural, =1{eine} one{{count}} other{{count}}}\"", "messageCount",
     "the forms \"=1\" and \"one\" both take the count 1: give one of them"},
    {"exact form of another count", "de.json", "messageCount", "\"{count, plural, =3{drei} other{{count}}}\"",
     "messageCount", "unknown exact form \"=3\" (the exact forms are =0, =1 and =2)"},
    {"English argument lost", "en.json", "findPerson", "\"Find someone\"", "findPerson", "{name} is left out"},
    {"English omittable not a boolean", "en.json", "@findPerson",
     R"({"arguments": [{"name": "name", "type": "text", "omittable": 1}]})", "@findPerson",
     "argument \"name\": \"omittable\" is not true or false"},
    {"mark on a whole file", "de.json", "@@partial", "true", "@@partial", "the file holds every key: remove the mark"},
    {"mark set false", "de.json", "@@partial", "false", "@@partial", "the mark is true or absent"},
    {"lost product name", "de.json", "welcome", "\"Willkommen\"", "welcome", "the product name \"Ulvoxen\" is missing"},
    {"changed web site address", "de.json", "website", "\"Installiere es von https://ulvoxen.example.de\"", "website",
     "the web site address \"https://ulvoxen.example\" is missing"},
    {"web site address without its scheme", "de.json", "website", "\"Installiere es von ulvoxen.example\"", "website",
     "the web site address \"https://ulvoxen.example\" is missing"},
    {"changed contact e-mail address", "de.json", "contact", "\"Fragen: kontakt@ulvoxen.example.\"", "contact",
     "the contact e-mail address \"contact@ulvoxen.example\" is missing"},
    {"contact e-mail address left out", "de.json", "contact", "\"Fragen: siehe Webseite.\"", "contact",
     "the contact e-mail address \"contact@ulvoxen.example\" is missing"},
    {"literal opening brace", "de.json", "greeting", "\"Hallo {\"", "greeting", "a literal \"{\" at offset 6"},
    {"literal closing brace", "de.json", "greeting", "\"Hallo }\"", "greeting", "a literal \"}\" at offset 6"},
    {"brace around a non-name", "de.json", "greeting", "\"Hallo { }\"", "greeting", "a literal \"{\""},
    {"select instead of plural", "de.json", "messageCount", "\"{count, select, other{x}}\"", "messageCount",
     "only plural choices are supported"},
    {"non-string text", "de.json", "greeting", "42", "greeting", "the text is not a JSON string"},
    {"English literal brace", "en.json", "greeting", "\"Hello }\"", "greeting", "a literal \"}\""},
    {"English undeclared argument", "en.json", "findPerson", "\"Find {person}\"", "findPerson",
     "\"{person}\" is not an argument of this message"},
    {"English plural not declared", "en.json", "@messageCount",
     R"({"arguments": [{"name": "count", "type": "integer", "style": "decimal"}]})", "messageCount",
     "is not declared in the metadata"},
    {"English argument without style", "en.json", "@messageCount",
     R"({"arguments": [{"name": "count", "type": "integer"}], "plural": "count"})", "@messageCount",
     "needs the style \"plain\" or \"decimal\""},
    {"English argument of unknown type", "en.json", "@findPerson",
     R"({"arguments": [{"name": "name", "type": "date"}]})", "@findPerson", "needs the type \"text\" or \"integer\""},
    {"English unknown metadata", "en.json", "@findPerson",
     R"({"arguments": [{"name": "name", "type": "text"}], "where": "x"})", "@findPerson",
     "unknown metadata field \"where\""},
    {"English fixed forms not a boolean", "en.json", "@messageCount",
     R"({"arguments": [{"name": "count", "type": "integer", "style": "decimal"}], "plural": "count",
         "fixedPluralForms": "yes"})",
     "@messageCount", "\"fixedPluralForms\" is not true or false"},
    {"English fixed forms without a count", "en.json", "@findPerson",
     R"({"arguments": [{"name": "name", "type": "text"}], "fixedPluralForms": true})", "@findPerson",
     "\"fixedPluralForms\" on a message without a whole-number argument"},
    {"English metadata of no key", "en.json", "@farewell", R"({"description": "x"})", "@farewell",
     "metadata of a key that does not exist"},
    {"reserved key name", "en.json", "delete", "\"Delete\"", "delete", "not a usable key name"},
    {"English form no count selects", "en.json", "messageCount", "\"{count, plural, one{a} many{b} other{c}}\"",
     "messageCount", "the plural form \"many\" can never be chosen in \"en\""},
    {"file and locale disagree", "de.json", "@@locale", "\"fr\"", "@@locale", "\"fr\" does not match the file name"},
    {"parent of a plain locale", "de.json", "@@parent", "\"en\"", "@@parent", "this locale is not a variant"},
};

TEST(GeneratorRefuses, NamingFileAndKey) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.what);
        CatalogueFolder folder;
        // The comparison needs a std::string on one side; two char pointers would compare
        // addresses. Any name other than en.json starts from the German file.
        Json json = std::string(c.file) == "en.json" ? englishFile() : germanFile();
        if (c.value) {
            // Replaces the key or adds it, so the same branch serves changed texts, extra keys and
            // metadata.
            json[c.key] = Json::parse(c.value);
        } else {
            json.erase(c.key);
        }
        folder.put(c.file, json);
        // Asks for the expected problem among those reported. A change may cause others as well:
        // "{nom} finden" has an unknown argument and also lacks {name}.
        EXPECT_TRUE(hasProblem(folder.problems(), c.file, c.reportedKey, c.fragment));
    }
}

// A partial file: checked text by text, missing keys allowed; unmarked it
// must hold every key again; a variant is partial with its parent alone.
TEST(GeneratorPartialFiles, AreCheckedTextByText) {
    struct Case {
        const char* what;
        const char* file;
        const char* json;
        // Also decides the check: null means the whole catalogue must pass without a problem.
        const char* key;       // null: accepted
        const char* fragment;
    };
    const Case cases[] = {
        {"a partial file with a missing key", "pl.json",
         R"({"@@locale": "pl", "@@partial": true, "greeting": "Cze\u015B\u0107"})", nullptr, nullptr},
        {"four Polish forms", "pl.json",
         R"({"@@locale": "pl", "@@partial": true,
             "messageCount": "{count, plural, one{{count} a} few{{count} b} many{{count} c} other{{count} d}}"})",
         nullptr, nullptr},
        {"a bad placeholder in a partial file", "pl.json",
         R"({"@@locale": "pl", "@@partial": true, "findPerson": "Znajd\u017A {osoba}"})", "findPerson",
         "\"{osoba}\" is not an argument of this message"},
        {"a lost argument in a partial file", "pl.json",
         R"({"@@locale": "pl", "@@partial": true, "findPerson": "Znajd\u017A"})", "findPerson", "{name} is left out"},
        {"a Japanese form no count reaches", "ja.json",
         R"({"@@locale": "ja", "@@partial": true, "messageCount": "{count, plural, few{{count}} other{{count}}}"})",
         "messageCount", "the plural form \"few\" can never be chosen in \"ja\""},
        {"unmarked with a key missing", "pl.json", R"({"@@locale": "pl", "greeting": "Cze\u015B\u0107"})", "welcome",
         "missing: every locale supplies every key (a file still being written is marked \"@@partial\": true)"},
        {"a variant marked", "pt_BR.json", R"({"@@locale": "pt_BR", "@@parent": "pt", "@@partial": true})",
         "@@partial", "a variant holds its overrides only: it is partial when its parent is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueFolder folder;
        folder.put(c.file, Json::parse(c.json));
        // The variant needs its parent in the folder. Otherwise the missing parent would be a
        // second fault, and the row is about the mark.
        if (std::string(c.file) == "pt_BR.json") {
            folder.put("pt.json", Json::parse(R"({"@@locale": "pt", "@@partial": true, "greeting": "Ol\u00E1"})"));
        }
        const auto problems = folder.problems();
        if (c.key) {
            EXPECT_TRUE(hasProblem(problems, c.file, c.key, c.fragment));
        } else {
            // gtest evaluates the streamed part only when the check fails, so front() is not
            // reached on an empty list.
            EXPECT_TRUE(problems.empty()) << problems.front().describe();
        }
    }
}

TEST(GeneratorPartialFiles, MakeTheirVariantsPartial) {
    CatalogueFolder folder;
    folder.put("pt.json", Json::parse(R"({"@@locale": "pt", "@@partial": true, "greeting": "Ol\u00E1"})"));
    // Carries no mark of its own; that it ends up partial has to come from pt.
    folder.put("pt_BR.json", Json::parse(R"({"@@locale": "pt_BR", "@@parent": "pt", "greeting": "Oi"})"));
    const Catalogue catalogue = readCatalogue(folder.write());
    std::map<std::string, bool> partial;
    for (const LocaleTexts& texts : catalogue.locales) partial[texts.localeName] = texts.partial;
    // Comparing the whole map also shows that no further locale appeared and that the complete de
    // and en stayed unmarked.
    EXPECT_EQ(partial, (std::map<std::string, bool>{{"de", false}, {"en", false}, {"pt", true}, {"pt_BR", true}}));
}

TEST(GeneratorRefuses, ALocaleThatIsNotSupportedOrUnreadable) {
    CatalogueFolder folder;
    // Starts from the complete German texts, and the file name agrees with the code, so the
    // unsupported locale is the one thing wrong with this file.
    Json klingon = germanFile();
    klingon["@@locale"] = "tlh";
    folder.put("tlh.json", klingon);
    // Breaks off after a comma. No key can be read from such a file, so the problem is filed under
    // "@@locale".
    folder.putRaw("fr.json", "{\"@@locale\": \"fr\", ");
    // Both files are refused in a single run, which shows that the reader goes on after a bad file
    // and gathers its problems.
    const auto problems = folder.problems();
    EXPECT_TRUE(hasProblem(problems, "tlh.json", "@@locale", "\"tlh\" is not a supported locale"));
    EXPECT_TRUE(hasProblem(problems, "fr.json", "@@locale", "not valid JSON"));
}

TEST(GeneratorRefuses, AVariantWithoutItsParent) {
    CatalogueFolder folder;
    // Leaves out "@@parent"; the refusal then tells the translator which parent to write.
    folder.put("pt_BR.json", Json::parse(R"({"@@locale": "pt_BR", "greeting": "Oi"})"));
    // Names the right parent, but no zh.json is in the folder. An override without a parent file
    // would have nowhere to take its other texts from.
    folder.put("zh_CN.json", Json::parse(R"({"@@locale": "zh_CN", "@@parent": "zh", "greeting": "你好"})"));
    const auto problems = folder.problems();
    EXPECT_TRUE(hasProblem(problems, "pt_BR.json", "@@parent", "a variant names its parent: \"pt\""));
    EXPECT_TRUE(hasProblem(problems, "zh_CN.json", "@@parent", "the parent \"zh\" has no catalogue file"));
}

TEST(GeneratorRefuses, ACatalogueWithoutEnglish) {
    CatalogueFolder folder;
    // Takes out the English file that the constructor put in; the German one remains, so the
    // folder is not empty when it is read.
    folder.remove("en.json");
    EXPECT_TRUE(hasProblem(folder.problems(), "en.json", "@@locale", "the English catalogue file is missing"));
}

TEST(GeneratorAccepts, AVariantHoldingOnlyOverrides) {
    CatalogueFolder folder;
    // An unmarked parent has to hold every key, addresses included. The form "many" is accepted
    // here, while German would refuse it.
    Json portuguese = Json::parse(R"({"@@locale": "pt", "greeting": "Olá", "welcome": "Bem-vindo ao Ulvoxen",
        "findPerson": "Encontrar {name}", "messageCount": "{count, plural, one{{count} a} many{{count} b} other{{count} c}}"})");
    portuguese["website"] = websiteLine("Instale a partir de ");
    portuguese["contact"] = contactLine("Perguntas: ");
    folder.put("pt.json", portuguese);
    folder.put("pt_BR.json", Json::parse(R"({"@@locale": "pt_BR", "@@parent": "pt", "greeting": "Oi"})"));
    const auto problems = folder.problems();
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front().describe());
    // Uses path(), not write(), because problems() above has already put the files on disk.
    const Catalogue catalogue = readCatalogue(folder.path());
    // Must stop the test on a mismatch, as index 3 is read next: de, en, pt and pt_BR make four.
    ASSERT_EQ(catalogue.locales.size(), 4u);
    EXPECT_EQ(catalogue.locales[3].localeName, "pt_BR");
    // The one entry is "greeting". "@@locale" and "@@parent" are not counted, and the texts taken
    // from pt are not copied into the variant.
    EXPECT_EQ(catalogue.locales[3].entries.size(), 1u);
}

TEST(GeneratorAccepts, TheApplicationAndSampleCatalogues) {
    // Guards the real texts: a mistake in an application catalogue fails here as well as in the
    // build.
    EXPECT_NO_THROW(readCatalogue(ULVOX_L10N_CATALOGUE_DIR));
    const Catalogue sample = readCatalogue(ULVOX_L10N_SAMPLE_DIR);
    // zh_TW has no file: it answers every key from zh.
    EXPECT_TRUE(std::any_of(sample.locales.begin(), sample.locales.end(), [](const LocaleTexts& texts) {
        // An empty file name marks a locale that the reader added itself, without a file behind
        // it.
        return texts.localeName == "zh_TW" && texts.fileName.empty();
    }));
}

// Reads from the sample folder and returns a separate object, so changes go to the temporary copy
// and the samples stay as they are.
Json sampleFile(const std::string& file) {
    std::ifstream in(std::filesystem::path(ULVOX_L10N_SAMPLE_DIR) / file, std::ios::binary);
    // If the file cannot be opened there is no input, and parse throws. The test fails then,
    // rather than going on with an empty catalogue.
    return Json::parse(in);
}

// A zero, one or two form that leaves the count out names its own number.
// Where a locale's rule gives that category other counts too, the form must
// show the count, in the form or beside the choice, unless the metadata
// allows fixed forms. Each case changes one text of the sample catalogue.
TEST(GeneratorPluralCountCheck, OnTheSampleCatalogue) {
    struct Case {
        const char* what;
        const char* file;
        const char* messageCount;
        // True sets "fixedPluralForms" in the English metadata, which is where the permission is
        // read for a translation too.
        bool allowFixedForms;
        const char* refusal;  // null: accepted
    };
    // French uses "one" for 0 and 1, so "un message" would also appear for 0 and is refused.
    // German uses it for 1 alone, so "eine Nachricht" is accepted. Writing "=1" in French settles
    // it as well: the form takes exactly 1, and 0 falls to "other", which shows the number. Arabic
    // "zero", "one" and "two" each stand for a single count and may be bare, but its "few" and
    // "many" cover several and insert it.
    const Case cases[] = {
        {"French one without the count", "fr.json",
         "{count, plural, one{un message} many{{count} de messages} other{{count} messages}}", false,
         "the plural form \"one\" also serves the count 0 in \"fr\": it must insert {count}, or the metadata must "
         "allow fixed forms (\"fixedPluralForms\")"},
        {"French one with the count", "fr.json", "{count, plural, one{{count} message} other{{count} messages}}", false,
         nullptr},
        {"French count beside the choice", "fr.json", "{count} {count, plural, one{message} other{messages}}", false,
         nullptr},
        {"French one without the count, allowed", "fr.json", "{count, plural, one{un message} other{{count} messages}}",
         true, nullptr},
        {"Hindi one without the count", "hi.json", "{count, plural, one{\u090F\u0915} other{{count}}}", false,
         "the plural form \"one\" also serves the count 0 in \"hi\""},
        {"Filipino one without the count", "fil.json", "{count, plural, one{isang mensahe} other{{count}}}", false,
         "the plural form \"one\" also serves the count 0 in \"fil\""},
        {"Portuguese one without the count", "pt.json", "{count, plural, one{uma mensagem} other{{count}}}", false,
         "the plural form \"one\" also serves the count 0 in \"pt\""},
        {"Brazilian override without the count", "pt_BR.json", "{count, plural, one{uma} other{{count}}}", false,
         "the plural form \"one\" also serves the count 0 in \"pt_BR\""},
        {"German one holds only 1", "de.json", "{count, plural, one{eine Nachricht} other{{count} Nachrichten}}", false,
         nullptr},
        {"Cebuano one only by the exact count", "ceb.json", "{count, plural, one{usa} other{{count}}}", false, nullptr},
        {"Arabic zero, one and two hold only their number", "ar.json",
         "{count, plural, zero{a} one{b} two{c} few{{count} d} many{{count} e} other{{count} f}}", false, nullptr},
        {"Hebrew one and two hold only their number", "he.json", "{count, plural, one{a} two{b} other{{count} c}}",
         false, nullptr},
        {"French exact one without the count", "fr.json",
         "{count, plural, =1{un message} many{{count} de messages} other{{count} messages}}", false, nullptr},
        {"French exact zero and one", "fr.json", "{count, plural, =0{aucun} =1{un} other{{count}}}", false, nullptr},
        {"Russian four forms", "ru.json", "{count, plural, one{{count} a} few{{count} b} many{{count} c} other{{count} d}}",
         false, nullptr},
        {"Ukrainian four forms", "uk.json",
         "{count, plural, one{{count} a} few{{count} b} many{{count} c} other{{count} d}}", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueFolder folder;
        for (const auto& entry : std::filesystem::directory_iterator(ULVOX_L10N_SAMPLE_DIR)) {
            // Copies the whole sample catalogue, replacing the small default en.json and de.json.
            // The variants need this, since their parents have to be in the folder.
            folder.put(entry.path().filename().string(), sampleFile(entry.path().filename().string()));
        }
        Json changed = sampleFile(c.file);
        // The quotes turn the message into JSON source. This works as long as a row's text holds
        // no quote or backslash of its own; accented and Hindi letters are already decoded by C++.
        changed["messageCount"] = Json::parse(std::string("\"") + c.messageCount + "\"");
        folder.put(c.file, changed);
        if (c.allowFixedForms) {
            Json english = sampleFile("en.json");
            // Changes the English file, because metadata in a translation is itself a problem.
            english["@messageCount"]["fixedPluralForms"] = true;
            folder.put("en.json", english);
        }
        const auto problems = folder.problems();
        if (c.refusal) {
            EXPECT_TRUE(hasProblem(problems, c.file, "messageCount", c.refusal));
            // Exactly one problem: the sample is otherwise valid, and the changed text must not be
            // reported a second time, for example once more for another form.
            EXPECT_EQ(problems.size(), 1u);
        } else {
            EXPECT_TRUE(problems.empty()) << problems.front().describe();
        }
    }
}

// A translation may choose its plural form by another whole-number argument
// than English's; each argument is still inserted once on every way through.
TEST(GeneratorPluralChoice, MayGoByAnotherArgumentThanEnglish) {
    struct Case {
        const char* what;
        const char* receivedOf;
        const char* refusal;  // null: accepted
    };
    // Each way through the text must insert both numbers once. "By both" has two choices of two
    // forms, which makes four ways, and all of them show received and total. In the last row the
    // number stands before the choice and again inside "one", so that way has it twice. The
    // English choice goes by the total, yet a French one by the number received is accepted.
    const Case cases[] = {
        {"by the number received", "Re\u00E7u par {received, plural, one{{received} contact} other{{received} contacts}} sur {total}",
         nullptr},
        {"by the total, as English", "Re\u00E7u par {received} sur {total, plural, one{{total} contact} other{{total} contacts}}",
         nullptr},
        {"by both", "{received, plural, one{{received} re\u00E7u} other{{received} re\u00E7us}} sur {total, plural, one{{total}} other{{total}}}",
         nullptr},
        {"the total lost", "Re\u00E7u par {received, plural, one{{received} contact} other{{received} contacts}}",
         "{total} is left out (in the plural form \"one\")"},
        {"by a count shown twice", "{received} {received, plural, one{{received}} other{{received}}} sur {total}",
         "{received} is inserted 2 times (in the plural form \"one\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueFolder folder;
        for (const auto& entry : std::filesystem::directory_iterator(ULVOX_L10N_SAMPLE_DIR)) {
            // The message under test exists in the sample catalogue and not in the small default
            // one, so the sample files are needed here.
            folder.put(entry.path().filename().string(), sampleFile(entry.path().filename().string()));
        }
        Json french = sampleFile("fr.json");
        french["receivedOf"] = Json::parse(std::string("\"") + c.receivedOf + "\"");
        folder.put("fr.json", french);
        const auto problems = folder.problems();
        if (c.refusal) {
            // The number of problems is left open, because a lost total is missing from "one" and
            // "other" alike.
            EXPECT_TRUE(hasProblem(problems, "fr.json", "receivedOf", c.refusal));
        } else {
            EXPECT_TRUE(problems.empty()) << problems.front().describe();
        }
    }
}

// The generator tool's exit code and what it wrote to standard error.
struct GeneratorRun {
    // Starts at a value that neither of the tests below accepts as a result.
    int exitCode = -1;
    QString errors;
};

// Runs the real program as a separate process, to check what a build sees: the exit code, the
// error text and the files left behind.
GeneratorRun runGenerator(const std::filesystem::path& catalogue, const std::filesystem::path& output) {
    QProcess tool;
    // The arguments go as a list, without a shell, so a path with spaces stays one argument.
    tool.start(QStringLiteral(ULVOX_L10N_GENERATOR), {u"--catalogue"_qs, QString::fromStdString(catalogue.string()),
                                                      u"--output"_qs, QString::fromStdString(output.string())});
    // Waits up to 30 seconds; the result is also false when the program could not be started. This
    // has to be an EXPECT, since gtest's ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(tool.waitForFinished(30000)) << "the generator did not finish";
    return {tool.exitCode(), QString::fromUtf8(tool.readAllStandardError())};
}

TEST(GeneratorTool, StopsTheBuildNamingFileAndKey) {
    CatalogueFolder folder;
    Json german = germanFile();
    // Two faults in the same file: a dropped key and, on the next line, a lost product name. Both
    // must be printed in one run, so that a translator can correct them together.
    german.erase("greeting");
    german["welcome"] = "Willkommen";
    folder.put("de.json", german);
    const test::TemporaryFolder output;
    // The catalogue is written before the program starts, as write() is evaluated for the
    // argument.
    const auto [exitCode, errors] = runGenerator(folder.write(), output.path());
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(errors.contains(u"de.json: key \"greeting\": missing"_qs)) << errors.toStdString();
    EXPECT_TRUE(errors.contains(u"de.json: key \"welcome\": the product name \"Ulvoxen\" is missing"_qs))
        << errors.toStdString();
    // A refused catalogue must leave no header behind, or a build could go on with generated
    // sources despite the refusal.
    EXPECT_FALSE(std::filesystem::exists(output.path() / "app_localizations.h"));
}

TEST(GeneratorTool, WritesTheSourcesOfAValidCatalogue) {
    CatalogueFolder folder;
    const test::TemporaryFolder output;
    const auto [exitCode, errors] = runGenerator(folder.write(), output.path());
    // Prints the tool's own messages on failure; the code alone would not say what it refused.
    EXPECT_EQ(exitCode, 0) << errors.toStdString();
    // Two pairs of header and source, the second with the suffix "_qml". The test asks whether
    // they exist, not what they contain.
    for (const char* name :
         {"app_localizations.h", "app_localizations.cpp", "app_localizations_qml.h", "app_localizations_qml.cpp"}) {
        EXPECT_TRUE(std::filesystem::exists(output.path() / name)) << name;
    }
}

}  // namespace
}  // namespace ulvox::l10n::gen

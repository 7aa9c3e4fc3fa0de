// The reviewed checks of every translated catalogue file (keys of a
// variant, plural categories left to other, texts equal to English, native
// digits, bidirectional controls, NFC, line breaks, the ellipsis, spelling,
// fonts), run over the application's catalogue, over the sample catalogue,
// and over faults put into a copy of the sample, each of which one check
// must catch.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/temporary_folder.h"
#include "ulvoxen_app/l10n/generator/catalogue_reader.h"
#include "ulvoxen_app/l10n/tests/locale_checks.h"

namespace ulvox::l10n::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string describe(const std::vector<std::string>& findings) {
    std::string text;
    for (const auto& finding : findings) text += "\n  " + finding;
    return text;
}

// Every locale file of the catalogue has its reviewed row, every row its
// file, and the file passes every check of its row.
void expectEveryFilePasses(const fs::path& catalogue, const fs::path& checks, bool everyFileHasARow) {
    for (const auto& entry : fs::directory_iterator(catalogue)) {
        if (entry.path().extension() != ".json" || entry.path().filename() == "en.json") continue;
        const fs::path row = checks / entry.path().filename();
        if (everyFileHasARow) {
            EXPECT_TRUE(fs::exists(row)) << entry.path().filename() << " has no reviewed checks in " << checks;
        }
    }
    const CheckedCatalogue read = readCheckedCatalogue(catalogue);
    for (const auto& entry : fs::directory_iterator(checks)) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_TRUE(fs::exists(catalogue / entry.path().filename())) << "checks of a locale without a file";
        const auto findings = checkLocale(catalogue, read, readLocaleCheckRow(entry.path()));
        EXPECT_TRUE(findings.empty()) << describe(findings);
    }
}

TEST(LocaleChecks, EveryTranslatedFileOfTheApplicationPassesItsReviewedChecks) {
    expectEveryFilePasses(ULVOX_L10N_CATALOGUE_DIR, ULVOX_L10N_CHECKS_DIR, true);
}

TEST(LocaleChecks, TheSampleCataloguePassesItsReviewedChecks) {
    expectEveryFilePasses(ULVOX_L10N_SAMPLE_DIR, ULVOX_L10N_SAMPLE_CHECKS_DIR, false);
}

TEST(LocaleChecks, TheInstalledFontsDrawEveryScriptOfTheLocales) {
    // One letter of each script the catalogue's locales write; a box in the
    // window is a failure here.
    const std::set<char32_t> letters{
        U'a',      U'\u0416', U'\u03A9', U'\u0627', U'\u06BE', U'\u05D0', U'\u0915', U'\u0995', U'\u0A15',
        U'\u0B95', U'\u0C15', U'\u0E01', U'\u10D0', U'\u1000', U'\uAC00', U'\u3042', U'\u4E2D', U'\u7E41',
    };
    EXPECT_TRUE(undrawnCharacters(letters).empty());
    EXPECT_EQ(undrawnCharacters({U'\u0378'}), std::vector<char32_t>{U'\u0378'});  // unassigned
}

Json readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Json::parse(in);
}

TEST(LocaleChecks, EachCatchesItsFault) {
    struct Case {
        const char* what;
        const char* locale;
        const char* key;
        const char* text;  // the key's new text (JSON string contents, escapes allowed)
        const char* finding;
    };
    const Case cases[] = {
        {"a bidirectional mark", "de", "greeting", "Hallo\\u200F",
         "de.json: key \"greeting\": the bidirectional control U+200F is in the text"},
        {"an isolate", "de", "findPerson", "\\u2068{name}\\u2069 finden",
         "de.json: key \"findPerson\": the bidirectional control U+2068 is in the text"},
        {"a decomposed letter", "de", "farewell", "Auf Wiederse\\u0301hen",
         "de.json: key \"farewell\": the text is not in Unicode normalization form C (NFC)"},
        {"a native digit not listed", "de", "peerAge", "Alter {age} \\u0663",
         "de.json: key \"peerAge\": digits of another script than ASCII"},
        {"a text left in English", "de", "greeting", "Hello",
         "de.json: key \"greeting\": the text equals English: translate it"},
        {"a category without a form", "de", "messageCount", "{count, plural, other{{count} Nachrichten}}",
         "de.json: key \"messageCount\": the plural category \"one\" of \"de\" has no form"},
        {"a fallback no longer needed", "de", "remaining", "{count, plural, one{{count}} other{{count}}}",
         "de.json: key \"remaining\": the plural fallback \"one\" is listed, but the text has a form for it"},
        {"a line break English lacks", "de", "greeting", "Hallo\\nWelt",
         "de.json: key \"greeting\": a line break where the English text has none"},
        {"a character the locale never writes", "ru", "remaining",
         "{count, plural, =1{\\\"\u041E\u0434\u0438\u043D\\\"} other{{count}}}",
         "ru.json: key \"remaining\": the character U+0022 is one the locale never writes"},
        {"three full stops for an ellipsis", "de", "greeting", "Hallo...",
         "de.json: key \"greeting\": three full stops: the ellipsis is the one character U+2026"},
        {"punctuation the locale keeps to its listed runs", "de", "greeting", "Hallo; Welt",
         "de.json: key \"greeting\": \";\" outside the runs the locale writes it in"},
        {"the listed run itself is allowed, a stray mark beside it is not", "de", "farewell", "Tsch&amp;;",
         "de.json: key \"farewell\": \";\" outside the runs the locale writes it in"},
        {"a character no font draws", "de", "greeting", "Hallo \\u0378",
         "de.json: key \"greeting\": no installed font draws U+0378"},
        {"a misspelt word", "en", "greeting", "Helo",
         "en.json: key \"greeting\": \"Helo\" is not in the en_US dictionary"},
        {"a letter of another script", "ja", "messageCount",
         "{count, plural, other{{count}\\uAC74\\uC758 \\uBA54\\uC2DC\\uC9C0}}",
         "ja.json: key \"messageCount\": the letter U+AC74 is in the script Hang, which the locale does not write"},
        {"a text left in Latin letters", "ja", "messageCount", "{count, plural, other{{count} messages}}",
         "ja.json: key \"messageCount\": no letter of the locale's scripts"},
        {"a variant text not its own", "pt_BR", "farewell", "Tchau",
         "pt_BR.json: key \"farewell\": a variant text of a key its list does not name as own"},
        {"a word the variant replaces", "pt_BR", "greeting", "Tchauzinho",
         "pt_BR.json: key \"greeting\": the word \"tchauzinho\" is forbidden by \"tchau*\""},
        {"a character the variant replaces", "pt_BR", "greeting", "\u00ABOi\u00BB",
         "pt_BR.json: key \"greeting\": the character U+00AB is forbidden in the locale's own texts"},
        {"a right-to-left text opening with a Latin unit", "pa_Arab", "greeting",
         "32 MiB \\u0633\\u0644\\u0627\\u0645",
         "pa_Arab.json: key \"greeting\": the first strong letter U+004D lays the text out left to right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ulvox::test::TemporaryFolder folder;
        for (const auto& entry : fs::directory_iterator(ULVOX_L10N_SAMPLE_DIR)) {
            fs::copy_file(entry.path(), folder.path() / entry.path().filename());
        }
        const fs::path file = folder.path() / (std::string(c.locale) + ".json");
        Json json = readFile(file);
        json[c.key] = Json::parse(std::string("\"") + c.text + "\"");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump(2);
        const auto row = readLocaleCheckRow(fs::path(ULVOX_L10N_SAMPLE_CHECKS_DIR) / (std::string(c.locale) + ".json"));
        const auto findings = checkLocale(folder.path(), row);
        bool found = false;
        for (const auto& finding : findings) found |= finding.find(c.finding) == 0;
        EXPECT_TRUE(found) << "expected " << c.finding << "; found:" << describe(findings);
    }
}

// An unknown word is traced to the texts that write it as a word, not to
// every text where its letters stand inside a longer one.
TEST(LocaleChecks, AnUnknownWordIsTracedToTheTextsThatWriteIt) {
    const ulvox::test::TemporaryFolder folder;
    for (const auto& entry : fs::directory_iterator(ULVOX_L10N_SAMPLE_DIR)) {
        fs::copy_file(entry.path(), folder.path() / entry.path().filename());
    }
    const fs::path file = folder.path() / "en.json";
    Json json = readFile(file);
    json["greeting"] = "Helo";
    json["farewell"] = "Goodbye, Helots";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump(2);
    const auto findings = checkLocale(folder.path(), readLocaleCheckRow(fs::path(ULVOX_L10N_SAMPLE_CHECKS_DIR) / "en.json"));
    EXPECT_EQ(findings, std::vector<std::string>{
                            "en.json: key \"greeting\": \"Helo\" is not in the en_US dictionary: correct it, or add it "
                            "to the reviewed known words"});
}

// A text of kept Latin names alone ("SOS: {name}") needs no letter of the
// locale's scripts once its key is listed, and a listed key that writes the
// locale's script is a stale entry.
TEST(LocaleChecks, ATextOfLatinNamesAloneIsAllowedWhereListed) {
    struct Case {
        const char* text;
        bool listed;
        const char* finding;  // empty: no finding on the key
    };
    const Case cases[] = {
        {"SOS", false, "ja.json: key \"greeting\": no letter of the locale's scripts"},
        {"SOS", true, ""},
        {"\u3053\u3093\u306B\u3061\u306F", true,
         "ja.json: key \"greeting\": listed among the texts of Latin names alone, but it writes the locale's script"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.listed ? ", listed" : ", not listed"));
        const ulvox::test::TemporaryFolder folder;
        for (const auto& entry : fs::directory_iterator(ULVOX_L10N_SAMPLE_DIR)) {
            fs::copy_file(entry.path(), folder.path() / entry.path().filename());
        }
        const fs::path file = folder.path() / "ja.json";
        Json json = readFile(file);
        json["greeting"] = Json::parse(std::string("\"") + c.text + "\"");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump(2);
        LocaleCheckRow row = readLocaleCheckRow(fs::path(ULVOX_L10N_SAMPLE_CHECKS_DIR) / "ja.json");
        if (c.listed) row.latinNameKeys.insert("greeting");
        std::vector<std::string> onKey;
        for (const auto& finding : checkLocale(folder.path(), row)) {
            if (finding.find("key \"greeting\"") != std::string::npos) onKey.push_back(finding);
        }
        if (*c.finding == '\0') {
            EXPECT_TRUE(onKey.empty()) << describe(onKey);
        } else {
            ASSERT_EQ(onKey.size(), 1u) << describe(onKey);
            EXPECT_EQ(onKey.front().find(c.finding), 0u) << onKey.front();
        }
    }
}

// The rules a row turns on for its locale alone: a key listed among the
// line breaks may break a line English does not, and must; a locale of
// ASCII letters only refuses an accented one; a locale of precomposed
// letters refuses a combining mark even where no precomposed form exists.
TEST(LocaleChecks, EachRuleARowTurnsOnAllowsAndCatches) {
    struct Case {
        const char* what;
        const char* text;  // the greeting's new text (JSON string contents, escapes allowed)
        std::function<void(LocaleCheckRow&)> turnOn;
        const char* finding;  // empty: no finding on the key
    };
    const auto listBreak = [](LocaleCheckRow& row) { row.lineBreakKeys.insert("greeting"); };
    const auto ascii = [](LocaleCheckRow& row) { row.asciiLetters = true; };
    const auto precomposed = [](LocaleCheckRow& row) { row.noCombiningMarks = true; };
    // A Traditional variant against a two-line table in OpenCC's text form:
    // 设 is only Simplified; 台 is its own fourth form, kept once reviewed.
    const ulvox::test::TemporaryFolder tables;
    const fs::path table = tables.path() / "STCharacters.txt";
    std::ofstream(table, std::ios::binary) << "\xe8\xae\xbe\t\xe8\xa8\xad\n\xe5\x8f\xb0\t\xe8\x87\xba \xe6\xaa\xaf \xe9\xa2\xb1 \xe5\x8f\xb0\n";
    const auto traditional = [&table](LocaleCheckRow& row) { row.simplifiedTable = table.string(); };
    const auto keepingTai = [&table](LocaleCheckRow& row) {
        row.simplifiedTable = table.string();
        row.keptTableCharacters.insert("\xe5\x8f\xb0");
    };
    const Case cases[] = {
        {"listed break, kept", "Hallo.\\nWelt.", listBreak, ""},
        {"listed break, lost", "Hallo. Welt.", listBreak,
         "de.json: key \"greeting\": listed among the texts on two lines, but the text breaks no line"},
        {"unlisted break", "Hallo.\\nWelt.", [](LocaleCheckRow&) {},
         "de.json: key \"greeting\": a line break where the English text has none"},
        {"ASCII letters with the dot and quotes", "Hallo \\u201CWelt\\u201D \\u00B7 \\u00B1 1\\u2026", ascii, ""},
        {"an accented letter", "H\\u00E4llo", ascii,
         "de.json: key \"greeting\": the letter U+00E4 is not an ASCII letter"},
        {"precomposed letters", "Ti\\u1EBFp t\\u1EE5c", precomposed, ""},
        {"a mark no precomposed letter absorbs", "Hallo q\\u0301", precomposed,
         "de.json: key \"greeting\": the combining mark U+0301 is in the text"},
        {"Traditional characters only", "\u8A2D\u5B9A", traditional, ""},
        {"a Simplified character", "\u8BBE\u5B9A", traditional,
         "de.json: key \"greeting\": the character U+8BBE \"\u8BBE\" is simplified"},
        {"a character the table changes, unreviewed", "\u4E00\u53F0", traditional,
         "de.json: key \"greeting\": the character U+53F0"},
        {"a character the table changes, reviewed", "\u4E00\u53F0", keepingTai, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ulvox::test::TemporaryFolder folder;
        for (const auto& entry : fs::directory_iterator(ULVOX_L10N_SAMPLE_DIR)) {
            fs::copy_file(entry.path(), folder.path() / entry.path().filename());
        }
        const fs::path file = folder.path() / "de.json";
        Json json = readFile(file);
        json["greeting"] = Json::parse(std::string("\"") + c.text + "\"");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump(2);
        auto row = readLocaleCheckRow(fs::path(ULVOX_L10N_SAMPLE_CHECKS_DIR) / "de.json");
        c.turnOn(row);
        const auto findings = checkLocale(folder.path(), row);
        bool onKey = false;
        bool found = false;
        for (const auto& finding : findings) {
            onKey |= finding.starts_with("de.json: key \"greeting\"");
            found |= *c.finding != '\0' && finding.starts_with(c.finding);
        }
        if (*c.finding == '\0') {
            EXPECT_FALSE(onKey) << describe(findings);
        } else {
            EXPECT_TRUE(found) << "expected " << c.finding << "; found:" << describe(findings);
        }
    }
}

}  // namespace
}  // namespace ulvox::l10n::test

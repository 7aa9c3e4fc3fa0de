// The translations of the first group, file by file against English: every
// argument inserted exactly once, the plural forms each message supplies in
// that language, every text in the language's script, no text left in
// English except names and unit symbols, and fixed numbers in the language's
// own digits only where the language writes them so. Then the counts whose
// form the languages choose differently, through the generated catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <nlohmann/json.hpp>

#include <QString>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/generator/catalogue_reader.h"
#include "ulvoxen_app/l10n/generator/template_parser.h"

namespace ulvox {
namespace {

namespace gen = l10n::gen;
using l10n::PluralCategory;

// The plural forms a message supplies in a language; empty: the text
// selects no form at all (a fixed sentence with the count inside it).
using Forms = std::set<PluralCategory>;

struct Translation {
    const char* locale;
    UScriptCode script;
    // Texts that may read exactly as in English: names (SOS, Bluetooth),
    // unit symbols the language shares and the list separator.
    std::set<std::string> sameAsEnglish;
    // Texts whose fixed numbers are written in the script's own digits.
    std::set<std::string> nativeDigits;
    std::map<std::string, Forms> plurals;
};

void PrintTo(const Translation& translation, std::ostream* out) { *out << translation.locale; }

constexpr PluralCategory kZero = PluralCategory::zero;
constexpr PluralCategory kOne = PluralCategory::one;
constexpr PluralCategory kTwo = PluralCategory::two;
constexpr PluralCategory kFew = PluralCategory::few;
constexpr PluralCategory kMany = PluralCategory::many;
constexpr PluralCategory kOther = PluralCategory::other;

// Latin words that stand inside texts of other scripts: product and
// platform names, formats, and the addresses.
const std::set<std::string> kLatinNames = {
    "Ulvoxen", "Bitchat", "Bluetooth", "Android", "iOS",      "Windows",  "Google", "Play", "Chrome", "Nearby", "GPS",
    "UWB",     "QR",      "SOS",       "SHA",     "UTF",      "CSV",      "BLE",    "ATT",  "SQLite", "JPEG",   "PNG",
    "GIF",     "MP4",     "MOV",       "3GP",     "ChaCha20", "Poly1305", "MiB",    "KiB",  "MB",     "B",      "DNS",
    "wss",     "https",   "ulvoxen",   "example", "contact",  "Wi",       "Fi",     "ms"};

const std::set<std::string> kSizeUnits = {"fileSizeBytes", "fileSizeKilobytes", "fileSizeMegabytes"};

std::set<std::string> sameAs(std::set<std::string> keys) {
    keys.insert(kSizeUnits.begin(), kSizeUnits.end());
    return keys;
}

// The Latin-script languages share the signal, the radio's name, the
// metre's symbol and the separator of a list of names with English.
const std::set<std::string> kLatinShared = {"sosTitle", "bluetoothLabel", "findingDistanceMeters",
                                            "recipientListSeparator"};

std::set<std::string> latinSameAs(std::set<std::string> more) {
    more.insert(kLatinShared.begin(), kLatinShared.end());
    return sameAs(std::move(more));
}

const std::vector<Translation>& translations() {
    static const std::vector<Translation> table = {
        // Arabic writes bytes in its own word and two fixed numbers (the
        // lifetime of public voice clips, the field test's rows) in
        // Arabic-Indic digits.
        {"ar",
         USCRIPT_ARABIC,
         {"fileSizeKilobytes", "fileSizeMegabytes"},
         {"talkiePublicHint", "fieldTestPrivacy"},
         {{"groupMembersCount", {kZero, kOne, kTwo, kFew, kMany, kOther}},
          {"groupUnreadCount", {kZero, kOne, kTwo, kFew, kMany, kOther}},
          {"gatheringArrivals", {kOne, kTwo, kFew, kMany, kOther}},
          {"sosReceivedProgress", {}},
          {"safetyStored", {kOne, kOther}},
          {"areaRelayCount", {}},
          {"groupPollVotes", {}},
          {"noticeDays", {kOne, kTwo, kFew, kOther}},
          {"emergencyEraseRemaining", {kOne, kOther}}}},
        // Bengali writes about half of its fixed numbers in Bengali digits:
        // durations and counts a person reads, not technical limits.
        {"bn",
         USCRIPT_BENGALI,
         {"fileSizeKilobytes", "fileSizeMegabytes", "recipientListSeparator"},
         {"untrustConfirmation",
          "one_minute",
          "five_minutes",
          "fifteen_minutes",
          "one_hour",
          "keep_last_10_messages",
          "keep_last_30_messages",
          "keep_last_100_messages",
          "groupWaiting",
          "gatheringDay",
          "momentLifetimeNotice",
          "momentWithdrawalNotice",
          "arrivalActiveMessage",
          "arrivalRules",
          "arrivalGrace",
          "talkiePublicHint",
          "areaAlertNotice",
          "socialProfileAgePublicAt18",
          "groupChooseMembers",
          "gatheringWeek",
          "socialProfileOneHour",
          "keep_last_50_messages"},
         {{"groupMembersCount", {kOne, kOther}},
          {"groupUnreadCount", {kOne, kOther}},
          {"gatheringArrivals", {kOther}},
          {"sosReceivedProgress", {}},
          {"safetyStored", {kOne, kOther}},
          {"areaRelayCount", {}},
          {"groupPollVotes", {}},
          {"noticeDays", {}},
          {"emergencyEraseRemaining", {kOne, kOther}}}},
        // Cebuano has no plural rule: every count takes other, and only the
        // erase button names the count 1 in words.
        {"ceb",
         USCRIPT_LATIN,
         latinSameAs({"arrivalHours", "arrivalMinutes"}),
         {},
         {{"groupMembersCount", {kOther}},
          {"groupUnreadCount", {kOther}},
          {"gatheringArrivals", {kOther}},
          {"sosReceivedProgress", {kOther}},
          {"safetyStored", {kOther}},
          {"areaRelayCount", {kOther}},
          {"groupPollVotes", {kOther}},
          {"noticeDays", {kOther}},
          {"emergencyEraseRemaining", {kOne, kOther}}}},
        {"cs",
         USCRIPT_LATIN,
         latinSameAs({"arrivalHours", "arrivalMinutes"}),
         {},
         {{"groupMembersCount", {kOne, kFew, kOther}},
          {"groupUnreadCount", {kOne, kFew, kOther}},
          {"gatheringArrivals", {kOne, kFew, kOther}},
          {"sosReceivedProgress", {kOne, kFew, kOther}},
          {"safetyStored", {kOne, kFew, kOther}},
          {"areaRelayCount", {kOne, kFew, kOther}},
          {"groupPollVotes", {}},
          {"noticeDays", {kOne, kFew, kOther}},
          {"emergencyEraseRemaining", {kOne, kOther}}}},
        {"de",
         USCRIPT_LATIN,
         latinSameAs({}),
         {},
         {{"groupMembersCount", {kOne, kOther}},
          {"groupUnreadCount", {kOne, kOther}},
          {"gatheringArrivals", {kOne, kOther}},
          {"sosReceivedProgress", {}},
          {"safetyStored", {kOne, kOther}},
          {"areaRelayCount", {kOne, kOther}},
          {"groupPollVotes", {kOne, kOther}},
          {"noticeDays", {kOne, kOther}},
          {"emergencyEraseRemaining", {kOne, kOther}}}},
        // Greek keeps the signal's and the radio's names in Latin letters.
        {"el",
         USCRIPT_GREEK,
         sameAs({"sosTitle", "bluetoothLabel", "recipientListSeparator"}),
         {},
         {{"groupMembersCount", {kOne, kOther}},
          {"groupUnreadCount", {kOne, kOther}},
          {"gatheringArrivals", {kOne, kOther}},
          {"sosReceivedProgress", {kOne, kOther}},
          {"safetyStored", {kOne, kOther}},
          {"areaRelayCount", {kOne, kOther}},
          {"groupPollVotes", {}},
          {"noticeDays", {kOne, kOther}},
          {"emergencyEraseRemaining", {kOne, kOther}}}},
        // "No" is the same word in Spanish.
        {"es",
         USCRIPT_LATIN,
         latinSameAs({"arrivalHours", "arrivalMinutes", "expressNo"}),
         {},
         {{"groupMembersCount", {kOne, kOther}},
          {"groupUnreadCount", {kOne, kOther}},
          {"gatheringArrivals", {kOne, kOther}},
          {"sosReceivedProgress", {kOne, kOther}},
          {"safetyStored", {kOne, kOther}},
          {"areaRelayCount", {kOne, kOther}},
          {"groupPollVotes", {kOne, kOther}},
          {"noticeDays", {kOne, kOther}},
          {"emergencyEraseRemaining", {kOne, kOther}}}},
    };
    return table;
}

const gen::Catalogue& catalogue() {
    static const gen::Catalogue read = gen::readCatalogue(ULVOX_L10N_CATALOGUE_DIR);
    return read;
}

const gen::LocaleTexts& textsOf(std::string_view locale) {
    for (const auto& texts : catalogue().locales) {
        if (texts.localeName == locale) return texts;
    }
    throw std::runtime_error("no catalogue file for " + std::string(locale));
}

std::map<std::string, std::string> rawTexts(std::string_view locale) {
    std::ifstream file(std::filesystem::path(ULVOX_L10N_CATALOGUE_DIR) / (std::string(locale) + ".json"),
                       std::ios::binary);
    const auto json = nlohmann::ordered_json::parse(file);
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : json.items()) {
        if (key.front() != '@') texts[key] = value.get<std::string>();
    }
    return texts;
}

// How often the pieces insert the argument, outside any plural choice.
int insertions(const gen::Template& pieces, std::size_t argument) {
    return static_cast<int>(std::count_if(pieces.begin(), pieces.end(), [&](const gen::TemplatePiece& piece) {
        return piece.kind == gen::TemplatePiece::Kind::argument && piece.argument == argument;
    }));
}

// Every way through the text: the pieces outside the choice plus one form,
// and whether that form may name its count in words (a zero, one or two
// form, or an exact form, serves one count alone).
struct InsertionPath {
    bool mayNameCountInWords = false;
    int count = 0;
};

std::vector<InsertionPath> insertionsPerForm(const gen::Template& pieces, std::size_t argument) {
    const int outside = insertions(pieces, argument);
    std::vector<InsertionPath> paths;
    for (const auto& piece : pieces) {
        if (piece.kind != gen::TemplatePiece::Kind::plural) continue;
        for (const gen::PluralForm& form : piece.plural->forms) {
            const bool inWords = form.exactCount.has_value() || form.category == kZero || form.category == kOne ||
                                 form.category == kTwo;
            paths.push_back({inWords, outside + insertions(form.pieces, argument)});
        }
    }
    if (paths.empty()) paths.push_back({false, outside});
    return paths;
}

std::string literalText(const gen::Template& pieces) {
    std::string text;
    for (const auto& piece : pieces) {
        if (piece.kind == gen::TemplatePiece::Kind::literal) text += piece.literal;
        if (piece.kind != gen::TemplatePiece::Kind::plural) continue;
        for (const gen::PluralForm& form : piece.plural->forms) text += " " + literalText(form.pieces);
    }
    return text;
}

class TranslationFile : public testing::TestWithParam<Translation> {};

TEST_P(TranslationFile, InsertsEveryArgumentExactlyOnceOnEveryPath) {
    const auto& texts = textsOf(GetParam().locale);
    const auto& english = textsOf("en");
    for (const gen::KeyInfo& key : catalogue().keys) {
        const auto& translated = texts.entries.at(key.name);
        for (std::size_t argument = 0; argument < key.arguments.size(); ++argument) {
            // An argument English leaves out (the nickname limit it states
            // itself) stays out; every other is inserted once, save the
            // count that a zero, one or two form names in words.
            const auto englishPaths = insertionsPerForm(english.entries.at(key.name), argument);
            const bool inEnglish =
                std::any_of(englishPaths.begin(), englishPaths.end(), [](const auto& path) { return path.count > 0; });
            for (const InsertionPath& path : insertionsPerForm(translated, argument)) {
                if (!inEnglish) {
                    EXPECT_EQ(path.count, 0) << key.name;
                } else if (!(path.mayNameCountInWords && path.count == 0)) {
                    EXPECT_EQ(path.count, 1) << key.name << " {" << key.arguments[argument].name << "}";
                }
            }
        }
    }
}

TEST_P(TranslationFile, SuppliesThePluralFormsOfEachMessage) {
    const auto& texts = textsOf(GetParam().locale);
    std::set<std::string> choosing;
    for (const auto& [key, pieces] : texts.entries) {
        if (!gen::pluralChoices(pieces).empty()) choosing.insert(key);
    }
    for (const auto& [key, expected] : GetParam().plurals) {
        const auto choices = gen::pluralChoices(texts.entries.at(key));
        if (expected.empty()) {
            EXPECT_TRUE(choices.empty()) << key << " selects no form in this language";
            continue;
        }
        ASSERT_EQ(choices.size(), 1u) << key;
        Forms supplied;
        for (const gen::PluralForm& form : choices.front()->forms) {
            if (!form.exactCount) supplied.insert(form.category);
        }
        EXPECT_EQ(supplied, expected) << key;
        choosing.erase(key);
    }
    EXPECT_TRUE(choosing.empty()) << "a plural choice in " << *choosing.begin();
}

TEST_P(TranslationFile, WritesEveryTextInTheLanguagesScript) {
    const Translation& translation = GetParam();
    for (const auto& [name, pieces] : textsOf(translation.locale).entries) {
        const std::string key = name;
        const QString text = QString::fromStdString(literalText(pieces));
        std::string latinWord;
        bool ownLetter = false;
        bool anyLetter = false;
        const auto endWord = [&] {
            const bool digitsOnly =
                std::all_of(latinWord.begin(), latinWord.end(), [](char d) { return d >= '0' && d <= '9'; });
            if (!digitsOnly && translation.script != USCRIPT_LATIN) {
                EXPECT_TRUE(kLatinNames.count(latinWord)) << key << ": Latin word \"" << latinWord << "\"";
            }
            latinWord.clear();
        };
        for (const char32_t c : text.toUcs4()) {
            UErrorCode status = U_ZERO_ERROR;
            const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
            ASSERT_TRUE(U_SUCCESS(status));
            const bool letter =
                u_isalpha(static_cast<UChar32>(c)) && script != USCRIPT_COMMON && script != USCRIPT_INHERITED;
            if (letter) anyLetter = true;
            if (letter && script == translation.script) ownLetter = true;
            if (script == USCRIPT_LATIN || (c >= U'0' && c <= U'9')) {
                latinWord += QString::fromUcs4(&c, 1).toStdString();
                continue;
            }
            endWord();
            if (letter) {
                EXPECT_EQ(script, translation.script) << key << ": " << QString::fromUcs4(&c, 1).toStdString();
            }
        }
        endWord();
        // A text of names alone ("SOS", "Bluetooth") has no letter of its own.
        if (anyLetter && !ownLetter && translation.script != USCRIPT_LATIN) {
            EXPECT_TRUE(translation.sameAsEnglish.count(key)) << key << " has no letter of its script";
        }
    }
}

TEST_P(TranslationFile, LeavesNoTextInEnglishButNamesAndUnits) {
    const Translation& translation = GetParam();
    const auto english = rawTexts("en");
    const auto texts = rawTexts(translation.locale);
    ASSERT_EQ(texts.size(), english.size());
    for (const auto& [key, text] : texts) {
        if (translation.sameAsEnglish.count(key)) continue;
        EXPECT_NE(text, english.at(key)) << key;
    }
    for (const auto& key : translation.sameAsEnglish) EXPECT_EQ(texts.at(key), english.at(key)) << key;
}

// Fixed numbers are ASCII digits except in the texts the language writes
// with its own digits; the nickname limit is ASCII in every language.
TEST_P(TranslationFile, WritesFixedNumbersInTheListedDigits) {
    const Translation& translation = GetParam();
    for (const auto& [key, pieces] : textsOf(translation.locale).entries) {
        const QString text = QString::fromStdString(literalText(pieces));
        const bool native =
            std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit() && c.unicode() > 0x7F; });
        EXPECT_EQ(native, translation.nativeDigits.count(key) > 0) << key;
    }
    EXPECT_NE(rawTexts(translation.locale).at("nickname_too_long").find("40"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(FirstGroup, TranslationFile, testing::ValuesIn(translations()),
                         [](const testing::TestParamInfo<Translation>& info) {
                             return std::string(info.param.locale);
                         });

::ulvox::AppLocalizations firstGroupTexts(const char* locale) {
    return ::ulvox::lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(locale)));
}

// Counts whose form the languages choose differently from English.
TEST(FirstGroupTranslations, ChooseTheFormsTheirRulesGive) {
    struct Case {
        const char* locale;
        QString (*build)(const ::ulvox::AppLocalizations&);
        const char16_t* expected;
    };
    const Case cases[] = {
        // Cebuano gives its single form to every count, 1 included.
        {"ceb", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(1); }, u"1 ka miyembro"},
        {"ceb", [](const ::ulvox::AppLocalizations& t) { return t.safetyStored(1); },
         u"Natipigan ang kahimtang para sa 1 ka grupo. Wala pa makumpirma ang pag-abot."},
        {"ceb", [](const ::ulvox::AppLocalizations& t) { return t.noticeDays(1); }, u"1 ka adlaw"},
        {"ceb", [](const ::ulvox::AppLocalizations& t) { return t.emergencyEraseRemaining(2); },
         u"Pindota og 2 ka higayon pa"},
        // Spanish and Czech never take many: a million is other.
        {"es", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(1000000); }, u"1000000 miembros"},
        {"es", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(1); }, u"1 miembro"},
        {"es", [](const ::ulvox::AppLocalizations& t) { return t.sosReceivedProgress(1, 1); },
         u"Recibido por 1 de 1 contacto"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(0); }, u"0 \u010Dlen\u016F"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(1); }, u"1 \u010Dlen"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(2); }, u"2 \u010Dlenov\u00E9"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(4); }, u"4 \u010Dlenov\u00E9"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(5); }, u"5 \u010Dlen\u016F"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(1000000); },
         u"1000000 \u010Dlen\u016F"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.noticeDays(3); }, u"3 dny"},
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.noticeDays(7); }, u"7 dn\u00ED"},
        // Czech 2 is few, which the erase button does not supply: other.
        {"cs", [](const ::ulvox::AppLocalizations& t) { return t.emergencyEraseRemaining(2); },
         u"Stiskn\u011Bte je\u0161t\u011B 2kr\u00E1t"},
        // German states the progress in one sentence, whatever the total.
        {"de", [](const ::ulvox::AppLocalizations& t) { return t.sosReceivedProgress(1, 1); },
         u"Kontakte, die es erhalten haben: 1 von 1"},
        {"de", [](const ::ulvox::AppLocalizations& t) { return t.safetyStored(0); },
         u"Status f\u00FCr 0 Gruppen gespeichert. Die Zustellung ist noch nicht best\u00E4tigt."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.build(firstGroupTexts(c.locale)), QString::fromUtf16(c.expected)) << c.locale;
    }
}

bool hasDigit(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

// Arabic names zero, one and two in words where it supplies those forms; a
// message without a zero form shows 0 in its other form.
TEST(FirstGroupTranslations, ArabicNamesSmallCountsInWordsOnlyWhereItHasTheForm) {
    struct Case {
        QString (*build)(const ::ulvox::AppLocalizations&);
        bool digit;
    };
    const Case cases[] = {
        {[](const ::ulvox::AppLocalizations& t) { return t.groupUnreadCount(0); }, false},
        {[](const ::ulvox::AppLocalizations& t) { return t.groupUnreadCount(2); }, false},
        {[](const ::ulvox::AppLocalizations& t) { return t.groupUnreadCount(3); }, true},
        {[](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(0); }, false},
        {[](const ::ulvox::AppLocalizations& t) { return t.groupMembersCount(11); }, true},
        {[](const ::ulvox::AppLocalizations& t) { return t.gatheringArrivals(0); }, true},
        {[](const ::ulvox::AppLocalizations& t) { return t.gatheringArrivals(1); }, false},
        {[](const ::ulvox::AppLocalizations& t) { return t.noticeDays(1); }, false},
        {[](const ::ulvox::AppLocalizations& t) { return t.noticeDays(3); }, true},
        {[](const ::ulvox::AppLocalizations& t) { return t.emergencyEraseRemaining(2); }, true},
    };
    const auto arabic = firstGroupTexts("ar");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const QString text = cases[i].build(arabic);
        EXPECT_EQ(hasDigit(text), cases[i].digit) << "case " << i << ": " << text.toStdString();
    }
    EXPECT_TRUE(arabic.gatheringArrivals(0).contains(u'0'));
    // Counts are plain ASCII digits even where fixed numbers are not.
    EXPECT_TRUE(arabic.groupUnreadCount(1000).contains(u"1000"_qs));
}

// A Bengali sentence holds its fixed numbers in Bengali digits beside a
// count inserted in plain ASCII digits.
TEST(FirstGroupTranslations, BengaliFixedNumbersStandBesidePlainCounts) {
    const auto bengali = firstGroupTexts("bn");
    const QString message = bengali.arrivalActiveMessage(20);
    EXPECT_TRUE(message.contains(u"20"_qs)) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromUtf16(u"\u09E7\u09EB"))) << message.toStdString();
    // Bengali's one holds 0 and 1, so its one form shows the count.
    EXPECT_TRUE(bengali.safetyStored(0).startsWith(u'0'));
    EXPECT_TRUE(bengali.groupMembersCount(1).startsWith(u'1'));
}

}  // namespace
}  // namespace ulvox

// The translated catalogue files as a user meets them: counts inserted in
// their own style beside fixed numbers in the language's digits, plural
// forms chosen by each language's rule (and by the argument the language
// counts by), and every text written in the script of its language.
#include "ulvoxen_app/l10n/app_localizations.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulvoxen_app/l10n/tests/locale_checks.h"

namespace ulvox::translated_texts_test {

using Texts = ::ulvox::AppLocalizations;

namespace fs = std::filesystem;

struct FormattedCase {
    const char16_t* locale;
    const char* what;
    std::function<QString(const Texts&)> call;
    const char16_t* expected;
};

TEST(TranslatedTexts, CountsFixedNumbersAndPluralFormsAsEachLanguageWritesThem) {
    const std::vector<FormattedCase> cases{
        // English chooses the receipt progress by the total, French by the
        // received count: 1 of 3 is "1 contact" in French.
        {u"en", "SOS receipt progress, 1 of 3", [](const auto& l) { return l.sosReceivedProgress(1, 3); },
         u"Received by 1 of 3 contacts"},
        {u"fr", "SOS receipt progress, 1 of 3", [](const auto& l) { return l.sosReceivedProgress(1, 3); },
         u"Re\u00e7u par 1 contact sur 3"},
        {u"fr", "SOS receipt progress, 3 of 1", [](const auto& l) { return l.sosReceivedProgress(3, 1); },
         u"Re\u00e7u par 3 contacts sur 1"},
        // French has no many form in the catalogue: a million takes other.
        {u"fr", "members, 1000000", [](const auto& l) { return l.groupMembersCount(1000000); },
         u"1000000 membres"},
        {u"fr", "notice days, 1000000", [](const auto& l) { return l.noticeDays(1000000); }, u"1000000 jours"},
        {u"fr", "members, 0 takes one", [](const auto& l) { return l.groupMembersCount(0); }, u"0 membre"},
        {u"fr", "relaying devices, 1", [](const auto& l) { return l.areaRelayCount(1); },
         u"Repris par 1 appareil \u00e0 proximit\u00e9"},
        {u"fr", "fixed byte limit grouped the French way", [](const auto& l) { return l.areaTooLong(); },
         u"Restez bref\u00a0: 2\u00a0048 octets UTF-8 au maximum."},
        // Filipino gives its one other form to every count, 1 and 2 included,
        // so that form always shows the digit.
        {u"fil", "members, 1", [](const auto& l) { return l.groupMembersCount(1); }, u"1 miyembro"},
        {u"fil", "people waiting, 1", [](const auto& l) { return l.gatheringArrivals(1); },
         u"1 tao ang naghihintay"},
        {u"fil", "presses left, 1", [](const auto& l) { return l.emergencyEraseRemaining(1); },
         u"Pindutin pa nang 1 beses"},
        {u"fil", "presses left, 2", [](const auto& l) { return l.emergencyEraseRemaining(2); },
         u"Pindutin pa nang 2 beses"},
        {u"fil", "status saved for 1 group", [](const auto& l) { return l.safetyStored(1); },
         u"Na-save ang katayuan para sa 1 grupo. Hindi pa kumpirmado ang paghahatid."},
        {u"fil", "SOS receipt progress, 1 of 1", [](const auto& l) { return l.sosReceivedProgress(1, 1); },
         u"Natanggap ng 1 sa 1 kontak"},
        // Persian writes the fixed 15 minutes in its own digits and inserts
        // a plain count in ASCII digits in the same sentence; a count in the
        // decimal pattern takes Persian digits.
        {u"fa", "check-in message, 30 minutes", [](const auto& l) { return l.arrivalActiveMessage(30); },
         u"رسیدنم را تا 30 دقیقهٔ دیگر تأیید می‌کنم. از وقتی این پیام را دریافت کردی شروع به شمردن کن، سپس ۱۵ دقیقهٔ دیگر هم صبر کن. اگر تأییدی نرسید، سعی کن با من تماس بگیری."},
        {u"fa", "viewers in the decimal pattern", [](const auto& l) { return l.liveVideoAudience(12); },
         u"بینندگان (۱۲)"},
        {u"fa", "people waiting, 1 takes other", [](const auto& l) { return l.gatheringArrivals(1); },
         u"1 نفر منتظرند"},
        {u"fa", "members, 0 takes one", [](const auto& l) { return l.groupMembersCount(0); }, u"0 عضو"},
        // Hebrew has one, two and other; people waiting names one and two
        // in words, without a digit.
        {u"he", "people waiting, 1", [](const auto& l) { return l.gatheringArrivals(1); }, u"אדם אחד ממתין"},
        {u"he", "people waiting, 2", [](const auto& l) { return l.gatheringArrivals(2); },
         u"שני אנשים ממתינים"},
        {u"he", "people waiting, 3", [](const auto& l) { return l.gatheringArrivals(3); },
         u"3 אנשים ממתינים"},
        {u"he", "notice days, 2", [](const auto& l) { return l.noticeDays(2); }, u"יומיים"},
        {u"he", "members, 0 takes other", [](const auto& l) { return l.groupMembersCount(0); }, u"0 חברים"},
        // Hindi names the total first and states the receipt progress and
        // the relaying devices as fixed sentences, selecting no form.
        {u"hi", "SOS receipt progress, 1 of 3", [](const auto& l) { return l.sosReceivedProgress(1, 3); },
         u"पहुँचा: 3 में से 1 संपर्क"},
        {u"hi", "relaying devices, 1", [](const auto& l) { return l.areaRelayCount(1); },
         u"आगे बढ़ाने वाले आसपास के डिवाइस: 1"},
        {u"hi", "votes, 0 takes one", [](const auto& l) { return l.groupPollVotes(0); }, u"0 वोट मिला"},
        {u"hi", "votes, 2", [](const auto& l) { return l.groupPollVotes(2); }, u"2 वोट मिले"},
        // Finnish's one form serves 1 alone, so it may name the count in words.
        {u"fi", "presses left, 1", [](const auto& l) { return l.emergencyEraseRemaining(1); }, u"Paina vielä kerran"},
        {u"fi", "presses left, 2", [](const auto& l) { return l.emergencyEraseRemaining(2); },
         u"Paina vielä 2 kertaa"},
        {u"fi", "members, 0 takes other", [](const auto& l) { return l.groupMembersCount(0); }, u"0 jäsentä"},
    };
    for (const FormattedCase& c : cases) {
        SCOPED_TRACE(std::string(QString::fromUtf16(c.locale).toStdString()) + ": " + c.what);
        const Texts texts = Texts::forLocaleName(QStringView(c.locale));
        EXPECT_EQ(c.call(texts), QString::fromUtf16(c.expected));
    }
}

// Takes out what is not text a reader sees: the arguments and the syntax of
// plural choices, whose names are Latin in every file.
std::string visibleText(const std::string& message) {
    static const std::regex argument(R"(\{\w+\})");
    static const std::regex choice(R"(\{\w+, plural,|(=\d+|zero|one|two|few|many|other)\{|\})");
    return std::regex_replace(std::regex_replace(message, argument, " "), choice, " ");
}

struct ScriptCase {
    const char* locale;
    UScriptCode script;
};

// Every text with letters is in its language's script; a language of
// another script may name Latin terms (Ulvoxen, Wi-Fi, SHA-256) inside a
// sentence of its own letters, and writes Latin only in the texts its
// reviewed checks keep equal to English.
TEST(TranslatedTexts, EveryTextIsInItsLanguagesScript) {
    const std::vector<ScriptCase> cases{
        {"fa", USCRIPT_ARABIC},
        {"fi", USCRIPT_LATIN},
        {"fil", USCRIPT_LATIN},
        {"fr", USCRIPT_LATIN},
        {"he", USCRIPT_HEBREW},
        {"hi", USCRIPT_DEVANAGARI},
    };
    for (const ScriptCase& language : cases) {
        SCOPED_TRACE(language.locale);
        const std::string name = std::string(language.locale) + ".json";
        const auto row = l10n::test::readLocaleCheckRow(fs::path(ULVOX_L10N_CHECKS_DIR) / name);
        std::ifstream file(fs::path(ULVOX_L10N_CATALOGUE_DIR) / name);
        ASSERT_TRUE(file) << name;
        const auto json = nlohmann::ordered_json::parse(file);
        std::size_t texts = 0;
        for (const auto& [key, value] : json.items()) {
            if (key.starts_with('@')) continue;
            ++texts;
            const QString shown = QString::fromStdString(visibleText(value.get<std::string>()));
            bool own = false;
            bool letters = false;
            for (const char32_t c32 : shown.toUcs4()) {
                const auto c = static_cast<UChar32>(c32);
                if (!u_isalpha(c)) continue;
                letters = true;
                UErrorCode status = U_ZERO_ERROR;
                const UScriptCode script = uscript_getScript(c, &status);
                if (script == language.script) {
                    own = true;
                } else if (script != USCRIPT_LATIN && script != USCRIPT_COMMON && script != USCRIPT_INHERITED) {
                    ADD_FAILURE() << key << ": the letter U+" << std::hex << static_cast<int>(c) << " is in script "
                                  << uscript_getName(script);
                    break;
                }
            }
            if (letters && !own && !row.equalToEnglish.contains(key)) {
                ADD_FAILURE() << key << ": no letter of " << uscript_getName(language.script) << " in \""
                              << value.get<std::string>() << "\"";
            }
        }
        EXPECT_EQ(texts, 1181u);
    }
}

}  // namespace ulvox::translated_texts_test

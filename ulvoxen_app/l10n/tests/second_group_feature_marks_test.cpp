// What the second group's texts keep whatever their wording: the names and
// tokens that stay in Latin letters, the radio names a script writes in its
// own letters, the numbers the texts state in the digits of each language,
// their paragraphs, marks and quotation marks, the texts that do not change
// with the argument they are given, and a Shahmukhi text of its own for every
// key its users read in their script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QRegularExpression>
#include <QString>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/rules/fixed_names.h"

namespace ulvox::second_group_feature_marks_test {
namespace {

using Texts = ::ulvox::AppLocalizations;

// Sixteen locale names that serve three uses: the stem of the file textOf opens, the argument of
// forLocaleName and the key looked up in the exception tables below. A name added here is held to
// the Latin tokens, the Latin radio names and ASCII digits until a table grants it an exception.
// The table of quotation marks is walked on its own, so a new locale needs an entry there as well
// to be checked.
const std::vector<std::string> kLocales{"hu", "id", "it", "ja", "jv", "ka", "ko", "mg",
                                        "mr", "ms", "my", "nb", "ne", "nl", "pa", "pa_Arab"};

// A locale's file as its translators wrote it: a plain text is shown as it
// stands there. A key the file lacks is a finding of its own.
const std::map<std::string, std::string>& fileTexts(const std::string& locale) {
    // Shared by the tests of this file for the life of the process, so a catalogue is parsed once
    // however many keys are asked of it. The nodes of a std::map stay in place when others are
    // inserted, which keeps the references returned earlier valid.
    static std::map<std::string, std::map<std::string, std::string>> read;
    // Lookup and insertion in one step: added is true just on the first request for a locale, when
    // at points to a new empty map that the block below fills.
    auto [at, added] = read.try_emplace(locale);
    if (added) {
        // The directory comes from a macro that the build has to define. Binary mode hands the
        // bytes to the parser as they are, without translating line ends.
        std::ifstream file(std::filesystem::path(ULVOX_L10N_CATALOGUE_DIR) / (locale + ".json"), std::ios::binary);
        // A file that cannot be opened reaches the parser as empty input, which makes it throw, as
        // malformed JSON does. The running test then fails with that exception instead of going on
        // with no texts.
        const auto json = nlohmann::ordered_json::parse(file);
        for (const auto& [key, value] : json.items()) {
            // Entries whose key begins with @ are left out, so they may hold something other than
            // a string. The value of any other key has to be a string, since get<std::string>()
            // throws on a number, an object or a list.
            if (key.front() != '@') at->second[key] = value.get<std::string>();
        }
    }
    return at->second;
}

// Looks in the locale's own file alone. Nothing falls back from pa_Arab to pa or to English, so
// nullopt means that this very file lacks the key, while an empty text comes back as an empty
// QString. Callers have to test the result before dereferencing it.
std::optional<QString> textOf(const std::string& locale, const std::string& key) {
    const auto& texts = fileTexts(locale);
    const auto found = texts.find(key);
    if (found == texts.end()) return std::nullopt;
    return QString::fromStdString(found->second);
}

// The number stands whole: no digit of any script right before or after it.
bool holdsNumber(const QString& text, const QString& number) {
    // Goes through the occurrences until one stands whole; searching again from at + 1 finds
    // overlapping ones too. For 15 in "115, 15" the hit at index 1 is turned down because a 1
    // precedes it, and the hit at index 5 is accepted, with a space before it and the end of the
    // text after it.
    for (qsizetype at = text.indexOf(number); at >= 0; at = text.indexOf(number, at + 1)) {
        // The test for at > 0 keeps the index valid when the number opens the text. isDigit()
        // knows the decimal digits of other scripts, so an ASCII 3 right after a Devanagari digit
        // is not whole either.
        const bool digitBefore = at > 0 && text[at - 1].isDigit();
        const qsizetype end = at + number.size();
        // Separators are no digits: a point, a comma or a space may follow, which lets a number
        // end a sentence. By the same rule 440 counts as whole within 1,440, so a caller who means
        // a grouped number has to pass it in full, separator included.
        const bool digitAfter = end < text.size() && text[end].isDigit();
        if (!digitBefore && !digitAfter) return true;
    }
    return false;
}

// The counterpart of holdsOtherDigit: between them they cover each QChar for which isDigit() is
// true. The range is written out here because isDigit() would accept the digits of other scripts
// as well.
bool holdsAsciiDigit(const QString& text) {
    for (const QChar c : text) {
        if (c >= u'0' && c <= u'9') return true;
    }
    return false;
}

// Works on single UTF-16 units. That is enough for the Devanagari, Myanmar and extended Arabic
// digits the tables below use, since they lie in the Basic Multilingual Plane; a digit encoded as
// a surrogate pair is not recognised.
bool holdsOtherDigit(const QString& text) {
    for (const QChar c : text) {
        if (c.isDigit() && !(c >= u'0' && c <= u'9')) return true;
    }
    return false;
}

}  // namespace

// Names and tokens that stand in Latin letters in every script wherever the
// English text holds them; a language may join its endings to them.
TEST(SecondGroupFeatureMarks, LatinNamesAndTokensStandInEveryScript) {
    // Pairs in a vector, not a map, so that a key can stand in several rows when its text must
    // hold several tokens: arrivalIntro is listed with GPS and again with Ulvoxen. A row applies
    // to all sixteen locales and knows no exceptions. A name that some language writes in its own
    // script belongs in the table of the next test, which has room for them.
    const std::vector<std::pair<std::string, QString>> rows{
        {"appInviteReadHint", u"QR"_qs},
        {"appLockRetry", u"Ulvoxen"_qs},
        {"appLockScreenshots", u"Ulvoxen"_qs},
        {"appShareDownloadAndroid", u"Android"_qs},
        {"appShareWifiQrDescription", u"QR"_qs},
        {"areaAlertNotice", u"Ulvoxen"_qs},
        {"areaTooLong", u"UTF-8"_qs},
        {"arrivalIntro", u"GPS"_qs},
        {"arrivalIntro", u"Ulvoxen"_qs},
        {"arrivalNoRescue", u"Ulvoxen"_qs},
        {"arrivalNotificationBody", u"Ulvoxen"_qs},
        {"arrivalPlatformHint", u"Ulvoxen"_qs},
        {"arrivalRequirements", u"Ulvoxen"_qs},
        {"babyMonitorBrowserEntry", u"Ulvoxen"_qs},
        {"babyMonitorBrowserFile", u"Ulvoxen"_qs},
        {"backgroundDiscoveryHint", u"Android"_qs},
        {"bitchatExternalNotice", u"Bitchat"_qs},
        {"bitchatModeTitle", u"Bitchat"_qs},
        {"bitchatNameHint", u"Bitchat"_qs},
        {"bitchatNameHint", u"Ulvoxen"_qs},
        {"bitchatNameTitle", u"Bitchat"_qs},
        {"bitchatOffFailure", u"Bitchat"_qs},
        {"bitchatPhotoFailure", u"Bitchat"_qs},
        {"bitchatPublicPhotoNotice", u"Bitchat"_qs},
        {"bitchatRoomTitle", u"Bitchat"_qs},
        {"bitchatSosEnded", u"SOS"_qs},
        {"bitchatSosPublicNotice", u"SOS"_qs},
        {"bitchatSosPublicNotice", u"Bitchat"_qs},
        {"bitchatSosRelayed", u"SOS"_qs},
        {"bitchatSosRelayed", u"Ulvoxen"_qs},
        {"bitchatVisibleNotice", u"Bitchat"_qs},
        {"bitchatVoicePublicRefused", u"Bitchat"_qs},
        {"bleAndroidLocationExplanation", u"GPS"_qs},
        {"bleAndroidLocationExplanation", u"Android"_qs},
        {"communityRules", u"Ulvoxen"_qs},
        {"contactCardUpdateRequired", u"Ulvoxen"_qs},
        {"contactIdentityChanged", u"Ulvoxen"_qs},
        {"findingPreciseHint", u"UWB"_qs},
        {"findingPreciseTitle", u"UWB"_qs},
        {"gatheringCode", u"QR"_qs},
        {"gatheringOpen", u"QR"_qs},
        {"gatheringRescan", u"QR"_qs},
        {"gatheringResetCode", u"QR"_qs},
        {"gatheringShowCode", u"QR"_qs},
        {"locationAcquiring", u"GPS"_qs},
        {"noticeUrgentHint", u"SOS"_qs},
        {"outdoorSafetySummary", u"Ulvoxen"_qs},
        {"privacy_policy_content", u"Android"_qs},
        {"privacy_policy_content", u"Ulvoxen"_qs},
        {"privateInternetDefaultRelay", u"Ulvoxen"_qs},
        {"privateInternetOnlyWhileOpen", u"Ulvoxen"_qs},
        {"relayModeBatteryHelp", u"Android"_qs},
        {"relayModeDesktopHint", u"Ulvoxen"_qs},
        {"selfTestLanNone", u"Ulvoxen"_qs},
        {"selfTestLanVisible", u"Ulvoxen"_qs},
        {"selfTestNoReply", u"Ulvoxen"_qs},
        {"selfTestNotificationsHint", u"Ulvoxen"_qs},
        {"selfTestRelayHint", u"Ulvoxen"_qs},
        {"selfTestRelayNoReply", u"Ulvoxen"_qs},
        {"selfTestTitle", u"Ulvoxen"_qs},
        {"sosIncoming", u"SOS"_qs},
        {"sosNoEmergencyCall", u"SOS"_qs},
        {"sosNoRescue", u"SOS"_qs},
        {"sosNoRescue", u"Ulvoxen"_qs},
        {"sosPartialFailure", u"SOS"_qs},
        {"sosPending", u"SOS"_qs},
        {"sosPrivateNotice", u"SOS"_qs},
        {"sosPublicNotice", u"SOS"_qs},
        {"sosRecipients", u"SOS"_qs},
        {"sosSend", u"SOS"_qs},
        {"sosSentAt", u"SOS"_qs},
        {"sosStored", u"SOS"_qs},
        {"sosView", u"SOS"_qs},
    };
    // With the locales in the inner loop, the failures for one key come together in the output,
    // one language after the other.
    for (const auto& [key, token] : rows) {
        for (const std::string& locale : kLocales) {
            const auto text = textOf(locale, key);
            // A missing text is recorded as a failure of its own and the loop goes on. One run
            // thus reports all the gaps, and the optional is not dereferenced while it is empty.
            if (!(text)) {
                ADD_FAILURE() << locale << ": no text for " << key;
                continue;
            }
            // A case-sensitive search for a substring: an ending joined to the name passes, as the
            // name is still contained in the longer word, but a transliterated name or a
            // lower-case qr fails.
            EXPECT_TRUE(text->contains(token))
                << locale << ": " << key << " lacks " << token.toStdString() << ": " << text->toStdString();
        }
    }
}

// Bluetooth and Wi-Fi stay in Latin letters except in the languages that
// write them in their own script, key by key; Dutch, and Norwegian in a
// few texts, write the ordinary word wifi.
TEST(SecondGroupFeatureMarks, RadioNamesInLatinLettersOrInTheScriptsOwn) {
    // Ties a group of keys to one radio name and sorts the locales into three kinds: those in
    // ownScript must not show the Latin name, those in ordinaryWord must show wifi in its place,
    // and the rest must show the name itself. A locale belongs in one of the two sets at most,
    // since ownScript is asked first and would hide the other entry.
    struct Row {
        // Keys share a row when the name and both sets of exceptions are the same for them. A key
        // whose text speaks of both radios stands in two rows, as selfTestMixed does.
        std::vector<std::string> keys;
        QString name;
        // For these locales the check is that name is absent. Which native spelling stands in its
        // place is not compared.
        std::set<std::string> ownScript;
        // Both sets hold file names, matched exactly: pa does not include pa_Arab, so the two are
        // entered separately.
        std::set<std::string> ordinaryWord;
    };
    const QString bluetooth = u"Bluetooth"_qs;
    // Written with the hyphen and two capitals. The search is case-sensitive, so WiFi or Wi-fi in
    // a text does not count as the name.
    const QString wifi = u"Wi-Fi"_qs;
    // The exceptions follow the single texts, not the language as a whole. Nepali is listed under
    // its own script for talkiePublicHint, babyMonitorBrowserHint and beaconUnavailable, but has
    // to use Latin letters in the other rows. Korean writes Bluetooth in its own script in
    // bleDenied and keeps Wi-Fi there. Rewording a text can therefore mean moving a locale between
    // the sets of its row, or splitting the row when its other keys stay as they are.
    const std::vector<Row> rows{
        {{"outdoorSafetyDetails"}, bluetooth, {"ko", "mr", "pa", "pa_Arab"}, {}},
        {{"selfTestMixed", "selfTestNoBluetooth", "selfTestPermissions", "selfTestWifiOnlyWarning"},
         bluetooth,
         {"pa_Arab"},
         {}},
        {{"selfTestLanVisible", "selfTestMixed", "selfTestNoBluetooth", "selfTestWifiOnlyWarning"},
         wifi,
         {"pa_Arab"},
         {"nl"}},
        {{"bleDenied", "bleOff", "blePermissionExplanation", "bleRetry", "bleStarting", "bleUnavailable",
          "enableBluetoothAction"},
         bluetooth,
         {"ko", "mr", "pa", "pa_Arab"},
         {}},
        {{"bluetoothLabel"}, bluetooth, {"ko", "mr", "pa", "pa_Arab"}, {}},
        {{"enableWifiAction"}, wifi, {"pa_Arab"}, {"nl"}},
        {{"localWifiLabel", "bleDenied"}, wifi, {"mr", "pa", "pa_Arab"}, {"nl"}},
        {{"arrivalNoteLimit"}, bluetooth, {"pa_Arab"}, {}},
        {{"talkiePublicHint"}, bluetooth, {"ko", "mr", "ne", "pa", "pa_Arab"}, {}},
        {{"babyMonitorBrowserHint"}, wifi, {"mr", "ne", "pa", "pa_Arab"}, {"nb", "nl"}},
        {{"beaconUnavailable"}, bluetooth, {"ko", "mr", "ne", "pa", "pa_Arab"}, {}},
    };
    for (const Row& row : rows) {
        for (const std::string& key : row.keys) {
            for (const std::string& locale : kLocales) {
                const auto text = textOf(locale, key);
                if (!(text)) {
                    ADD_FAILURE() << locale << ": no text for " << key;
                    continue;
                }
                // Put together once for the three branches. It carries the whole text because a
                // failed EXPECT_TRUE on contains() prints no more than true or false.
                const std::string seen = locale + ": " + key + ": " + text->toStdString();
                if (row.ownScript.contains(locale)) {
                    EXPECT_FALSE(text->contains(row.name)) << seen;
                } else if (row.ordinaryWord.contains(locale)) {
                    // Checked apart from the next line because a text could hold both spellings:
                    // the name with its hyphen is ruled out here, and the ordinary word is asked
                    // for there.
                    EXPECT_FALSE(text->contains(row.name)) << seen;
                    // Case is ignored so that Wifi at the start of a sentence passes; a compound
                    // built on wifi passes too. Wi-Fi would not satisfy this check, since its
                    // hyphen interrupts the word.
                    EXPECT_TRUE(text->contains(u"wifi"_qs, Qt::CaseInsensitive)) << seen;
                } else {
                    // Reached by the languages without an exception in this row. For
                    // enableWifiAction these are all but pa_Arab and nl, so Norwegian has to write
                    // Wi-Fi there, although it must write wifi in babyMonitorBrowserHint.
                    EXPECT_TRUE(text->contains(row.name)) << seen;
                }
            }
        }
    }
}

// The numbers a text states itself: each in the digits its language writes
// there, and no digit of another script beside them (a count the caller
// passes is another matter: it stays in ASCII digits everywhere).
TEST(SecondGroupFeatureMarks, StatedNumbersInTheDigitsOfEachLanguage) {
    // Each inner list: one of these forms must stand in the text.
    using Forms = std::vector<std::vector<QString>>;
    // A locale without an entry in own is held to ascii. An entry replaces ascii as a whole and is
    // not merged with it, so it has to repeat the numbers that do not differ: the Nepali entry of
    // privacy_policy_content lists 2026 again beside its native 3 and 6.
    struct Row {
        const char* key;
        // The outer list joins its members with "and", the inner ones with "or": bounds asks for 1
        // and for one of the ways to write 1440.
        Forms ascii;
        // Keyed by file name. The outer list and its first inner list must not be empty, because
        // the check reads the first form of the first list to learn which digits the locale
        // writes. An inner list without a form could not be met.
        std::map<std::string, Forms> own;
        // Whether the text may hold digits of both kinds (a year beside native durations).
        bool mixed = false;
    };
    // Makes the own entries for a row in which Marathi, Nepali and Burmese all write the number
    // natively. Marathi and Nepali share the Devanagari digits, hence two parameters for three
    // locales. A row in which one of the three keeps ASCII digits spells its map out, as
    // communityRules does by leaving Marathi out.
    const auto devanagariAndMyanmar = [](const QString& deva, const QString& mymr) {
        return std::map<std::string, Forms>{{"mr", {{deva}}}, {"ne", {{deva}}}, {"my", {{mymr}}}};
    };
    // Five spellings of 1440 are accepted: without grouping, or grouped by a point, a space, a
    // no-break space or a comma. They are listed one by one because holdsNumber compares
    // characters and knows nothing of grouping.
    const Forms bounds{{u"1"_qs}, {u"1440"_qs, u"1.440"_qs, u"1 440"_qs, u"1\u00A0440"_qs, u"1,440"_qs}};
    // An entry in own need not mean native digits. In areaTooLong Malay and Burmese have 2,048 and
    // Javanese 2.048, which differ from the plain 2048 in the grouping alone. In areaAlertNotice
    // the Norwegian entry asks for the 6 and leaves out the 2. In arrivalDurationLimit Burmese has
    // a native 1 beside an ASCII 1,440, a combination that the row's mixed flag allows for.
    const std::vector<Row> rows{
        {"gatheringDay", {{u"24"_qs}}, devanagariAndMyanmar(u"२४"_qs, u"၂၄"_qs)},
        {"talkiePublicHint", {{u"3"_qs}}, devanagariAndMyanmar(u"३"_qs, u"၃"_qs)},
        {"outdoorSafetyDetails", {{u"100"_qs}}, {{"ne", {{u"१००"_qs}}}}},
        {"arrivalGrace", {{u"15"_qs}}, devanagariAndMyanmar(u"१५"_qs, u"၁၅"_qs)},
        {"arrivalRules", {{u"15"_qs}}, devanagariAndMyanmar(u"१५"_qs, u"၁၅"_qs)},
        {"arrivalConsentWarning", {{u"24"_qs}}, devanagariAndMyanmar(u"२४"_qs, u"၂၄"_qs)},
        {"arrivalDurationLimit",
         bounds,
         {{"mr", {{u"१"_qs}, {u"१४४०"_qs, u"१,४४०"_qs}}},
          {"ne", {{u"१"_qs}, {u"१,४४०"_qs}}},
          {"my", {{u"၁"_qs}, {u"1,440"_qs}}}},
         true},
        {"communityRules", {{u"3"_qs}, {u"6"_qs}}, {{"ne", {{u"३"_qs}, {u"६"_qs}}}, {"my", {{u"၃"_qs}, {u"၆"_qs}}}}},
        {"areaTooLong",
         {{u"2048"_qs}},
         {{"ms", {{u"2,048"_qs}}},
          {"my", {{u"2,048"_qs}}},
          {"ne", {{u"2,048"_qs}}},
          {"pa_Arab", {{u"2,048"_qs}}},
          {"jv", {{u"2.048"_qs}}},
          {"ka", {{u"2 048"_qs}}},
          {"mg", {{u"2 048"_qs}}},
          {"nb", {{u"2 048"_qs}}}}},
        {"areaAlertNotice",
         {{u"6"_qs}, {u"2"_qs}},
         {{"mr", {{u"६"_qs}, {u"२"_qs}}},
          {"ne", {{u"६"_qs}, {u"२"_qs}}},
          {"my", {{u"၆"_qs}, {u"၂"_qs}}},
          // Norwegian says every other minute.
          {"nb", {{u"6"_qs}}}}},
        {"groupWaiting", {{u"24"_qs}}, devanagariAndMyanmar(u"२४"_qs, u"၂၄"_qs)},
        {"groupChooseMembers", {{u"15"_qs}}, devanagariAndMyanmar(u"१५"_qs, u"၁၅"_qs)},
        {"gatheringWeek",
         {{u"7"_qs}},
         {{"mr", {{u"७"_qs}}}, {"ne", {{u"७"_qs}}}, {"my", {{u"၇"_qs}}}, {"pa_Arab", {{u"\u06F7"_qs}}}}},
        {"keep_last_50_messages", {{u"50"_qs}}, {{"ne", {{u"५०"_qs}}}, {"my", {{u"၅၀"_qs}}}}},
        {"keep_last_100_messages", {{u"100"_qs}}, {{"ne", {{u"१००"_qs}}}, {"my", {{u"၁၀၀"_qs}}}}},
        {"nickname_too_long", {{u"40"_qs}}, {}},
        // The year stays in ASCII digits beside the durations in the language's own.
        {"privacy_policy_content",
         {{u"3"_qs}, {u"6"_qs}, {u"2026"_qs}},
         {{"ne", {{u"३"_qs}, {u"६"_qs}, {u"2026"_qs}}}, {"my", {{u"၃"_qs}, {u"၆"_qs}, {u"2026"_qs}}}},
         true},
    };
    for (const Row& row : rows) {
        for (const std::string& locale : kLocales) {
            const auto text = textOf(locale, row.key);
            if (!(text)) {
                ADD_FAILURE() << locale << ": no text for " << row.key;
                continue;
            }
            const std::string seen = locale + ": " + row.key + ": " + text->toStdString();
            const auto own = row.own.find(locale);
            // The first form of the first list decides for the whole text, so where own digits are
            // meant they have to come first. For gatheringDay the Nepali form is २४ and native is
            // true. For areaTooLong it is 2,048, so native is false although Nepali has an entry,
            // and the text is then held to ASCII digits.
            const bool native = own != row.own.end() && holdsOtherDigit(own->second.front().front());
            // Takes one inner list after the other, and each has to be met. Both branches of the
            // conditional name an existing Forms, so the loop runs over a reference and copies
            // nothing. For gatheringDay the Dutch text is searched for 24 and the Marathi one for
            // २४.
            for (const auto& forms : own != row.own.end() ? own->second : row.ascii) {
                bool found = false;
                // One form that stands whole is enough. Once found is true, the || skips the
                // remaining searches.
                for (const QString& form : forms) found = found || holdsNumber(*text, form);
                EXPECT_TRUE(found) << seen << " lacks " << forms.front().toStdString();
            }
            // Rows that mix digits end here: their forms have been checked above, but neither kind
            // of digit can be ruled out for the rest of the text.
            if (row.mixed) continue;
            if (native) {
                // Covers the whole text and not just the numbers looked for. In the Burmese
                // areaAlertNotice an ASCII digit anywhere fails, even when the native 6 and 2 are
                // both in place.
                EXPECT_FALSE(holdsAsciiDigit(*text)) << seen;
            } else {
                // The same rule for the texts in ASCII digits. Marathi has no entry for
                // communityRules, so its text must hold 3 and 6 and no Devanagari digit anywhere.
                EXPECT_FALSE(holdsOtherDigit(*text)) << seen;
            }
        }
    }
    // Small numbers the English text spells out stay words, except where
    // Japanese and Korean write the digit.
    for (const auto& [key, digit] : std::vector<std::pair<std::string, QString>>{{"gatheringCodeHint", u"2"_qs},
                                                                                 {"noticePublishRetry", u"5"_qs}}) {
        for (const std::string& locale : kLocales) {
            const auto text = textOf(locale, key);
            if (!(text)) {
                ADD_FAILURE() << locale << ": no text for " << key;
                continue;
            }
            const std::string seen = locale + ": " + key + ": " + text->toStdString();
            // The digit of the pair matters to these two languages alone. For the other fourteen
            // the test asks that no digit is there, so the number has to be put in words.
            if (locale == "ja" || locale == "ko") {
                // The ASCII digit is meant: a full-width one is another character and is not
                // found, and neither is a 2 that is part of 12.
                EXPECT_TRUE(holdsNumber(*text, digit)) << seen;
            } else {
                // Both helpers are needed, as either sees one part of the digits. The word that
                // stands in their place is not compared.
                EXPECT_FALSE(holdsAsciiDigit(*text) || holdsOtherDigit(*text)) << seen;
            }
        }
    }
}

// The long texts keep their paragraphs, names and addresses, and the texts
// that are given a value they do not show read the same for any value.
TEST(SecondGroupFeatureMarks, ParagraphsNamesAndTextsThatIgnoreTheirArgument) {
    // The length is passed along with the pointer, so the conversion does not rest on a
    // terminating zero. The cast gives the signed length type that Qt takes.
    const QString email =
        QString::fromUtf8(l10n::kProjectContactEmail.data(), static_cast<qsizetype>(l10n::kProjectContactEmail.size()));
    for (const std::string& locale : kLocales) {
        // Goes through the catalogue class and not through textOf, because two of the texts take
        // an argument and what counts is the text after the call. The names in kLocales serve here
        // as they do for the files.
        const Texts texts = Texts::forLocaleName(QString::fromStdString(locale));
        // Splits at an empty line, so n paragraphs come with n - 1 separators of two line breaks
        // each. The numbers of line breaks expected below rest on that sum.
        const auto paragraphs = [](const QString& text) { return text.split(u"\n\n"_qs); };
        const QString rules = texts.communityRules();
        EXPECT_EQ(paragraphs(rules).size(), 3) << locale << ": community rules";
        // Three paragraphs are joined by two separators, which makes 2 * 2 = 4 line breaks. A
        // fifth would be a single break, which split() does not see and the number of paragraphs
        // does not show.
        EXPECT_EQ(rules.count(u'\n'), 4) << locale << ": community rules break no line inside a paragraph";
        // Together with the two checks on the first and the third paragraph this settles where the
        // name stands: two mentions, at least one in each of those paragraphs, leave none for the
        // middle one.
        EXPECT_EQ(rules.count(u"Ulvoxen"_qs), 2) << locale << ": community rules";
        // value() answers an empty string for an index past the end, so a text with too few
        // paragraphs gives an ordinary failure here and no access out of range.
        EXPECT_TRUE(paragraphs(rules).value(2).contains(email)) << locale << ": the contact in the third paragraph";
        EXPECT_TRUE(paragraphs(rules).value(0).contains(u"Ulvoxen"_qs)) << locale;
        EXPECT_TRUE(paragraphs(rules).value(2).contains(u"Ulvoxen"_qs)) << locale;

        const QString outdoor = texts.outdoorSafetyDetails();
        EXPECT_EQ(paragraphs(outdoor).size(), 2) << locale << ": outdoor safety";
        // Two paragraphs have one separator, and its two line breaks have to be the only ones in
        // the text.
        EXPECT_EQ(outdoor.count(u'\n'), 2) << locale << ": outdoor safety";

        // This text is the reference for the next two calls, which pass another year and a null
        // string. Equal results show that the argument leaves no trace in the text.
        const QString policy = texts.privacy_policy_content(u"2026"_qs);
        EXPECT_EQ(texts.privacy_policy_content(u"1999"_qs), policy) << locale << ": the policy ignores the year";
        EXPECT_EQ(texts.privacy_policy_content(QString()), policy) << locale;
        EXPECT_EQ(paragraphs(policy).size(), 8) << locale << ": eight paragraphs, seven empty lines between";
        // The same sum as for the rules: 7 separators of 2 line breaks each.
        EXPECT_EQ(policy.count(u'\n'), 14) << locale << ": no line break inside a paragraph";
        // The year belongs to the translated text. The first call did pass 2026, but since the
        // call with 1999 gives the same text, the ending cannot come from the argument. On failure
        // the last 40 characters are printed, enough to see how a long text ends.
        EXPECT_TRUE(policy.endsWith(u"2026"_qs)) << locale << ": " << policy.right(40).toStdString();
        EXPECT_TRUE(policy.contains(email)) << locale;

        // The text states the limit itself: given 20, it still has to read 40. Equality with the
        // call for 40 shows that the argument appears nowhere, and the next line settles which
        // number does.
        EXPECT_EQ(texts.nickname_too_long(20), texts.nickname_too_long(40)) << locale;
        EXPECT_TRUE(holdsNumber(texts.nickname_too_long(20), u"40"_qs)) << locale;
    }
}

// Marks that stand in every language: the ellipsis as one character, the
// spaced middle dot between two parts of a line, the minus sign of the
// coordinate bounds and the quotation marks around a name the text cites.
TEST(SecondGroupFeatureMarks, EllipsesMiddleDotsMinusSignsAndQuotationMarks) {
    // These keys are listed by hand. A further text that ends in or contains an ellipsis is not
    // checked until its key is added here.
    for (const char* key :
         {"beaconAlertPending", "gatheringJoinPending", "groupPollSending", "pairingWaiting", "locationAcquiring",
          "findingSearchWaiting", "findingWorking", "selfTestWaiting", "bleStarting", "babyMonitorRecordPreparing",
          "babyMonitorStopping", "babyMonitorVideoWaiting"}) {
        for (const std::string& locale : kLocales) {
            const auto text = textOf(locale, key);
            if (!(text)) {
                ADD_FAILURE() << locale << ": no text for " << key;
                continue;
            }
            // The position is left open: the mark need not be the last character, so a language is
            // free to place words after it.
            EXPECT_TRUE(text->contains(u'\u2026')) << locale << ": " << key << ": " << text->toStdString();
            // Two full stops in a row are enough to fail. That catches an ellipsis typed as three
            // points even when the proper character stands elsewhere in the same text.
            EXPECT_FALSE(text->contains(u".."_qs)) << locale << ": " << key;
        }
    }
    for (const char* key : {"groupChooseMembers", "areaAlert", "areaPublicHint", "relayModeNotification"}) {
        for (const std::string& locale : kLocales) {
            const auto text = textOf(locale, key);
            if (!(text)) {
                ADD_FAILURE() << locale << ": no text for " << key;
                continue;
            }
            // The spaces on both sides are part of what is searched, in Japanese as well.
            // arrivalGrace is checked apart below because there the dot may stand without them.
            EXPECT_TRUE(text->contains(u" \u00B7 "_qs)) << locale << ": " << key << ": " << text->toStdString();
        }
    }
    for (const std::string& locale : kLocales) {
        const auto grace = textOf(locale, "arrivalGrace");
        if (!(grace)) {
            ADD_FAILURE() << locale;
            // Ends the round for this locale, so its locationInvalid text is not looked at until
            // arrivalGrace exists.
            continue;
        }
        // Japanese uses the katakana middle dot U+30FB, a character of its own that a search for
        // U+00B7 would not find.
        EXPECT_TRUE(grace->contains(locale == "ja" ? u'\u30FB' : u'\u00B7')) << locale << ": " << grace->toStdString();

        const auto bounds = textOf(locale, "locationInvalid");
        if (!(bounds)) {
            ADD_FAILURE() << locale;
            continue;
        }
        // U+2212 has to occur exactly twice, once for each lower bound. The digits behind it are
        // not compared here, which leaves a language free to write them in its own script.
        EXPECT_EQ(bounds->count(u'\u2212'), 2) << locale << ": the minus sign of -90 and -180";
        // A hyphen-minus is allowed between letters, as in a compound word, but not in front of a
        // digit, where it would stand for the minus sign. The loop visits each occurrence, since
        // the first may be allowed and a later one not.
        for (qsizetype at = bounds->indexOf(u'-'); at >= 0; at = bounds->indexOf(u'-', at + 1)) {
            // The length is tested first because a hyphen can be the last character of the text.
            // isDigit() covers Devanagari as well, so a hyphen before ९० fails just as one before
            // 90 does.
            EXPECT_FALSE(at + 1 < bounds->size() && (*bounds)[at + 1].isDigit())
                << locale << ": a hyphen-minus before a bound: " << bounds->toStdString();
        }
        // Three languages are asked for something more in this text: Japanese for the full-width
        // tilde U+FF5E, Korean for the ASCII tilde, and Nepali for 90 in Devanagari digits. The
        // two tildes are different characters, and a search for one does not find the other.
        if (locale == "ja") EXPECT_TRUE(bounds->contains(u'\uFF5E')) << bounds->toStdString();
        if (locale == "ko") EXPECT_TRUE(bounds->contains(u'~')) << bounds->toStdString();
        if (locale == "ne") EXPECT_TRUE(bounds->contains(u"९०"_qs)) << bounds->toStdString();
    }
    // The public area named by its own title in the language's quotation marks.
    const std::map<std::string, std::pair<QString, QString>> quotes{
        {"hu", {u"„"_qs, u"”"_qs}},      {"ka", {u"„"_qs, u"“"_qs}},   {"it", {u"«"_qs, u"»"_qs}},
        {"mr", {u"«"_qs, u"»"_qs}},      {"nb", {u"«"_qs, u"»"_qs}},   {"pa", {u"«"_qs, u"»"_qs}},
        {"pa_Arab", {u"«"_qs, u"»"_qs}}, {"ja", {u"「"_qs, u"」"_qs}}, {"ko", {u"‘"_qs, u"’"_qs}},
        {"nl", {u"‘"_qs, u"’"_qs}},      {"id", {u"“"_qs, u"”"_qs}},   {"jv", {u"“"_qs, u"”"_qs}},
        {"mg", {u"“"_qs, u"”"_qs}},      {"ms", {u"“"_qs, u"”"_qs}},   {"my", {u"“"_qs, u"”"_qs}},
        {"ne", {u"“"_qs, u"”"_qs}},
    };
    // Walks the table and not kLocales; at present both name the same sixteen locales. Hungarian
    // and Georgian open with the same low mark but close with different ones, so a pair should not
    // be copied from one language to another by its opening mark.
    for (const auto& [locale, marks] : quotes) {
        // Title and summary are both read from the locale's file, so the summary is measured
        // against the title as this language has it now. Rewording areaTitle calls for the same
        // change in communityPublicSummary.
        const auto title = textOf(locale, "areaTitle");
        const auto summary = textOf(locale, "communityPublicSummary");
        if (!(title && summary)) {
            ADD_FAILURE() << locale;
            continue;
        }
        // Opening mark, title and closing mark have to follow one another without a space, and the
        // title has to appear letter for letter: an inflected form or a different capital fails.
        // The Italian summary must contain «, the Italian title and » as one unbroken string.
        EXPECT_TRUE(summary->contains(marks.first + *title + marks.second)) << locale << ": " << summary->toStdString();
    }
}

// Where a language keeps the English word itself: the Bitchat dialog's
// confirming button in the languages whose toolkit says OK, and the Italian
// name of the baby monitor.
TEST(SecondGroupFeatureMarks, TheWordsALanguageKeepsAsEnglishWritesThem) {
    // English is not among kLocales, but textOf reads its file through the same cache. The result
    // stays an optional, so a key present in just one of the two files comes out as a mismatch and
    // not as access to an empty value.
    const auto english = [](const std::string& key) { return textOf("en", key); };
    // Eight of the sixteen locales. The others are not asked to differ from English; they are
    // simply not compared.
    for (const char* locale : {"hu", "id", "it", "jv", "mg", "ms", "nb", "nl"}) {
        // Whole texts are compared, so a different capital or an added full stop counts as a
        // difference. Changing the English text makes this fail for the eight languages until they
        // follow or leave the list.
        EXPECT_EQ(textOf(locale, "bitchatOkay"), english("bitchatOkay")) << locale;
    }
    // Compared with the English file and not with a literal, so a new English title makes this
    // fail until the Italian one has been decided on again.
    EXPECT_EQ(textOf("it", "babyMonitorTitle"), english("babyMonitorTitle"));
}

// The download page puts its texts into HTML itself, escaping them: a text
// that carried markup or an entity of its own would show it as typed.
TEST(SecondGroupFeatureMarks, TheDownloadPagesTextsHoldNoMarkup) {
    // The keys belong together by where their texts are shown, not by their prefix: version and
    // inPersonCompareHint are among them. A text newly put on the page has to be added here by
    // hand.
    for (const char* key :
         {"appInviteOpenBrowser", "appShareBrowserHint", "inPersonCompareHint", "babyMonitorBrowserDownload",
          "babyMonitorBrowserFile", "appShareChecksum", "appShareCertificate", "appShareDetails",
          "appShareDownloadAndroid", "appShareInsecureDownloadHint", "appShareSize", "appShareTrustHint", "version"}) {
        for (const std::string& locale : kLocales) {
            const auto text = textOf(locale, key);
            if (!text) {
                ADD_FAILURE() << locale << ": no text for " << key;
                continue;
            }
            // Matches three kinds of entity between an ampersand and a semicolon: decimal such as
            // #39, hexadecimal such as #x27 and named such as amp. The semicolon is required, so a
            // plain ampersand between two words passes. The backslash is doubled because the
            // pattern is an ordinary string literal.
            const bool entity = QRegularExpression(u"&(#\\d+|#x[0-9a-fA-F]+|[a-zA-Z]+);"_qs).match(*text).hasMatch();
            // Either angle bracket is refused by itself, without looking for a complete tag, so an
            // arrow or a less-than sign typed with one fails as well.
            EXPECT_FALSE(text->contains(u'<') || text->contains(u'>') || entity)
                << locale << ": " << key << ": " << text->toStdString();
        }
    }
}

// A Shahmukhi reader never meets Gurmukhi text: the variant holds a text of
// its own for every key of these features, not its parent's.
TEST(SecondGroupFeatureMarks, ShahmukhiHoldsItsOwnTextForEveryKey) {
    // The list is kept by hand, and a key that is not in it is not checked, so a new text of these
    // features needs its line here. A misspelt key does not go unnoticed: pa has no text under it,
    // and the loop reports that. The order has no bearing on the result.
    const std::vector<std::string> keys{"about",
                                        "acceptContactAgain",
                                        "aidCare",
                                        "aidCharging",
                                        "aidEmpty",
                                        "aidFood",
                                        "aidFoundItem",
                                        "aidLostItem",
                                        "aidNeed",
                                        "aidNeedTitle",
                                        "aidOffer",
                                        "aidOfferTitle",
                                        "aidOther",
                                        "aidOutOfRange",
                                        "aidReplyHint",
                                        "aidSatisfied",
                                        "aidShelter",
                                        "aidTransport",
                                        "aidUnavailable",
                                        "aidWater",
                                        "appInviteHint",
                                        "appInviteInvalid",
                                        "appInviteOpenBrowser",
                                        "appInviteReadHint",
                                        "appLockEmergency",
                                        "appLockHint",
                                        "appLockOption",
                                        "appLockRetry",
                                        "appLockScreenshots",
                                        "appLockUnlock",
                                        "appShareBrowserHint",
                                        "appShareBusy",
                                        "appShareCertificate",
                                        "appShareCreateWifi",
                                        "appShareDetails",
                                        "appShareDownloadAndroid",
                                        "appShareInsecureDownloadHint",
                                        "appShareNetworkChange",
                                        "appShareNetworkName",
                                        "appShareNetworkPassword",
                                        "appShareSize",
                                        "appShareTrustHint",
                                        "appShareWifiDetails",
                                        "appShareWifiHint",
                                        "appShareWifiQrDescription",
                                        "app_statistics",
                                        "appearanceSaveFailed",
                                        "appearanceTitle",
                                        "areaAlertNotice",
                                        "areaAudience",
                                        "areaEmpty",
                                        "areaNoAudience",
                                        "areaPublishOptions",
                                        "areaReceived",
                                        "arrivalClearWarning",
                                        "arrivalCustomMinutes",
                                        "arrivalDeliveryIssue",
                                        "arrivalMayBeLate",
                                        "arrivalNoRescue",
                                        "arrivalNoteHint",
                                        "arrivalNotificationBody",
                                        "arrivalNotificationChannelDescription",
                                        "arrivalNotificationTitle",
                                        "arrivalOverdue",
                                        "arrivalRequirements",
                                        "arrivalStepAlert",
                                        "attachmentUnavailable",
                                        "authorUpdate",
                                        "babyMonitorActivity",
                                        "babyMonitorAdaptiveSensitivity",
                                        "babyMonitorAudio",
                                        "babyMonitorBrightenVideo",
                                        "babyMonitorBrowserCompare",
                                        "babyMonitorBrowserCreate",
                                        "babyMonitorBrowserDownload",
                                        "babyMonitorBrowserEntry",
                                        "babyMonitorBrowserFile",
                                        "babyMonitorBrowserLocalError",
                                        "babyMonitorBrowserMicrophone",
                                        "babyMonitorBrowserWait",
                                        "babyMonitorBrowserWaiting",
                                        "babyMonitorCalibrate",
                                        "babyMonitorDimScreen",
                                        "babyMonitorHere",
                                        "babyMonitorHideVideo",
                                        "babyMonitorInvalidCode",
                                        "babyMonitorKept",
                                        "babyMonitorMore",
                                        "babyMonitorNoRecordings",
                                        "babyMonitorNoiseOnly",
                                        "babyMonitorNoisePaused",
                                        "babyMonitorOutputError",
                                        "babyMonitorPauseNoise",
                                        "babyMonitorPreviewStops",
                                        "babyMonitorQuiet",
                                        "babyMonitorRecordDelete",
                                        "babyMonitorRecordLimitReached",
                                        "babyMonitorRecordNotice",
                                        "babyMonitorRecordUnreadable",
                                        "babyMonitorRecordVerifying",
                                        "babyMonitorRecordVideoNotice",
                                        "babyMonitorResumeNoise",
                                        "babyMonitorReturnPreparing",
                                        "babyMonitorReturnReceiving",
                                        "babyMonitorReturnSpeaking",
                                        "babyMonitorReturnStop",
                                        "babyMonitorScanCode",
                                        "babyMonitorShowCode",
                                        "babyMonitorShowVideo",
                                        "babyMonitorSoundBrown",
                                        "babyMonitorSoundHeartbeat",
                                        "babyMonitorSoundPreparing",
                                        "babyMonitorSoundStop",
                                        "babyMonitorSoundTitle",
                                        "babyMonitorThreshold",
                                        "babyMonitorTitle",
                                        "babyMonitorVideoPaused",
                                        "babyMonitorVideoStopUnconfirmed",
                                        "backgroundDiscoveryLabel",
                                        "batterySavingHint",
                                        "beaconAlertDelivered",
                                        "beaconAlertPending",
                                        "beaconCodeHelp",
                                        "beaconCodeWrong",
                                        "beaconConfirmCode",
                                        "beaconEnable",
                                        "beaconHelp",
                                        "beaconMoveCloser",
                                        "beaconName",
                                        "beaconOtherAdults",
                                        "beaconOwnerCode",
                                        "beaconOwnerPhone",
                                        "beaconPrepareContact",
                                        "beaconRecoveryAuth",
                                        "beaconRecoveryClosed",
                                        "beaconRecoveryUnknown",
                                        "beaconRetryAfter",
                                        "beaconSetup",
                                        "beaconUnavailable",
                                        "birthDateInputExample",
                                        "birthDatePrivacy",
                                        "birthDateResetAction",
                                        "bitchatDisable",
                                        "bitchatLocalChoicesTitle",
                                        "bitchatModeTitle",
                                        "bitchatNameHint",
                                        "bitchatNameShorter",
                                        "bitchatOffFailure",
                                        "bitchatOkay",
                                        "bitchatOpenVoiceAction",
                                        "bitchatPhotoFailure",
                                        "bitchatPhotoSmaller",
                                        "bitchatPublicPhotoNotice",
                                        "bitchatVisibleNotice",
                                        "bitchatVoiceExportHint",
                                        "bitchatVoicePublicRefused",
                                        "bitchatVoiceShorter",
                                        "bitchatWritePrivatelyTo",
                                        "bleActive",
                                        "blocked_users_title",
                                        "character_not_allowed",
                                        "chat",
                                        "clearConversationConfirm",
                                        "communityAcceptNotice",
                                        "communityAgree",
                                        "communityFlagged",
                                        "communityHiddenTitle",
                                        "communityPrivateSummary",
                                        "communityPublicReportNotice",
                                        "communityReport",
                                        "communityRespectSummary",
                                        "communitySettingsHint",
                                        "connectionFailed",
                                        "connectionOfflineReady",
                                        "connectionShareHint",
                                        "contactCardAfterVerification",
                                        "contactCardExchange",
                                        "contactCardHoldNotice",
                                        "contactCardReceived",
                                        "contactCardSendMine",
                                        "contactCardSendTo",
                                        "contactCardUpdateRequired",
                                        "contactDetailsDisplayName",
                                        "contactDetailsEmails",
                                        "contactDetailsFamilyName",
                                        "contactDetailsGivenName",
                                        "contactDetailsOrganization",
                                        "contactDetailsPhones",
                                        "contactIdentityChanged",
                                        "contactNeedsInPerson",
                                        "contactRenewalCancelled",
                                        "contactRenewalSending",
                                        "contactUnavailable",
                                        "contactsEmptyTitle",
                                        "continueAction",
                                        "conversationConsentHint",
                                        "conversationOutgoingHint",
                                        "conversationOutgoingTitle",
                                        "conversationResumeNearby",
                                        "could_not_load_stats",
                                        "data_storage",
                                        "delete_all_messages",
                                        "diagnosticNeighbours",
                                        "diagnosticQueue",
                                        "diagnosticRelayed",
                                        "diagnosticsHint",
                                        "emergencyEraseAction",
                                        "emergencyErasePrompt",
                                        "emergencyEraseRemaining",
                                        "encryption",
                                        "encryption_enabled",
                                        "eraseLocalDataExplanation",
                                        "error_database",
                                        "error_generic",
                                        "error_permission",
                                        "error_updating_profile",
                                        "expressHint",
                                        "expressNo",
                                        "expressPending",
                                        "expressRecipient",
                                        "expressSendingSoon",
                                        "expressYes",
                                        "fieldTestBattery",
                                        "fieldTestBytes",
                                        "fieldTestDelivery",
                                        "fieldTestEmpty",
                                        "fieldTestExport",
                                        "fieldTestPrivacy",
                                        "fieldTestStart",
                                        "fieldTestStop",
                                        "fieldTestTitle",
                                        "fieldTestUnavailable",
                                        "fileRemainingLabel",
                                        "fileSizeBytes",
                                        "fileVerifyingLabel",
                                        "filter_all",
                                        "filter_blacklisted",
                                        "filter_by_title",
                                        "filter_gender_title",
                                        "filter_offline",
                                        "filter_status_title",
                                        "filter_trusted",
                                        "filter_type_title",
                                        "findingAccessHint",
                                        "findingCanFind",
                                        "findingDistanceMeters",
                                        "findingFeedbackHint",
                                        "findingFeedbackTitle",
                                        "findingHaptic",
                                        "findingKeepOpen",
                                        "findingLostAudience",
                                        "findingLostChoose",
                                        "findingLostNoAllowed",
                                        "findingLostPointHint",
                                        "findingLostResendPoint",
                                        "findingLostStart",
                                        "findingLostStopped",
                                        "findingNavigatePoint",
                                        "findingNoVerified",
                                        "findingNotAllowed",
                                        "findingPointLocating",
                                        "findingPointStopGuidance",
                                        "findingPointUnavailable",
                                        "findingPreciseHint",
                                        "findingRingAction",
                                        "findingSearchContact",
                                        "findingSearchDenied",
                                        "findingSearchStopped",
                                        "findingSignalCold",
                                        "findingSignalHot",
                                        "findingSignalSteady",
                                        "findingSignalStrengthening",
                                        "findingSignalWarm",
                                        "findingSignalWeakening",
                                        "findingSound",
                                        "finishProfile",
                                        "full_date",
                                        "gatheringCode",
                                        "gatheringCodeHint",
                                        "gatheringCreate",
                                        "gatheringInviteRequired",
                                        "gatheringJoin",
                                        "gatheringJoinPending",
                                        "gatheringNameRequired",
                                        "gatheringRescan",
                                        "gatheringResetCode",
                                        "gatheringShowCode",
                                        "gatheringUnpin",
                                        "gatheringWeek",
                                        "groupChooseMembers",
                                        "groupEmpty",
                                        "groupInPersonRequired",
                                        "groupInactive",
                                        "groupInvitees",
                                        "groupLeave",
                                        "groupLeaveNotice",
                                        "groupMembersCount",
                                        "groupMentionAlerts",
                                        "groupMentionNotification",
                                        "groupMentionPeople",
                                        "groupMentionVerified",
                                        "groupNoContacts",
                                        "groupNotificationsMuted",
                                        "groupPartialRecovery",
                                        "groupPollAddOption",
                                        "groupPollClosed",
                                        "groupPollEnd",
                                        "groupPollMultiple",
                                        "groupPollOption",
                                        "groupPollQuestion",
                                        "groupPollRemoveOption",
                                        "groupPollRequired",
                                        "groupPollSending",
                                        "groupPollShorten",
                                        "groupPollTitle",
                                        "groupPollUnavailable",
                                        "groupPollVotes",
                                        "groupRecoveryHint",
                                        "groupRosterUnavailable",
                                        "groupUnavailable",
                                        "groupWaiting",
                                        "guideEdition",
                                        "guideEmergencyAmbulance",
                                        "guideEmergencyFire",
                                        "guideEmergencyPolice",
                                        "guideHealthNotice",
                                        "guideHealthNoticeWithNumber",
                                        "guideLanguage",
                                        "guideNoMatches",
                                        "guidePublishedOn",
                                        "guideReviewedOn",
                                        "guideSearch",
                                        "guideSearchUnavailable",
                                        "guideSourceAndLicense",
                                        "guideThemeCare",
                                        "guideThemeHazards",
                                        "guideThemeSupplies",
                                        "guideUnavailable",
                                        "historyPartiallyCleared",
                                        "hotspotChangeAccept",
                                        "inPersonAdded",
                                        "inPersonContactsOnly",
                                        "inPersonSearchStopped",
                                        "introductionFrom",
                                        "introductionSent",
                                        "just_now",
                                        "keep_all_messages",
                                        "keep_last_100_messages",
                                        "keep_last_50_messages",
                                        "largeFileSpaceError",
                                        "largeFileSpaceNeeded",
                                        "legacyPairingHint",
                                        "legalDocumentLanguage",
                                        "legalDocumentsAvailable",
                                        "legalPublisher",
                                        "legalWebsite",
                                        "liveVideoAudience",
                                        "liveVideoBroadcast",
                                        "liveVideoConnecting",
                                        "liveVideoExclude",
                                        "liveVideoFailed",
                                        "liveVideoOnAir",
                                        "liveVideoPermissionRequired",
                                        "liveVideoPublicHint",
                                        "liveVideoStart",
                                        "liveVideoViewer",
                                        "liveVideoViewerRemoved",
                                        "liveVideoWatch",
                                        "local_database",
                                        "locationAccuracy",
                                        "locationEnter",
                                        "locationLatitude",
                                        "login_title",
                                        "manage_blocked_devices",
                                        "messageReceivingLabel",
                                        "messageRelayedLabel",
                                        "message_encryption",
                                        "message_history_cleared",
                                        "message_retention",
                                        "momentAudienceRequired",
                                        "momentChooseAudience",
                                        "momentComposeTitle",
                                        "momentTextInvalid",
                                        "nickname_too_long",
                                        "note",
                                        "noticeBoard",
                                        "noticeCategory",
                                        "noticeCategoryEvent",
                                        "noticeCategoryHelp",
                                        "noticeCategoryInfo",
                                        "noticeCategoryLost",
                                        "noticeDays",
                                        "noticeEmpty",
                                        "noticeExpires",
                                        "noticeNeedsText",
                                        "noticeNew",
                                        "noticeNoCategory",
                                        "noticePersonBlocked",
                                        "noticePublish",
                                        "noticePublishRetry",
                                        "noticeText",
                                        "noticeTitle",
                                        "noticeTooLong",
                                        "noticeUrgent",
                                        "noticeUrgentHint",
                                        "noticeWithdrawHint",
                                        "noticeWithdrawn",
                                        "notificationActionPending",
                                        "notificationActionRead",
                                        "notification_cooldown",
                                        "offlineTranslation",
                                        "openFile",
                                        "optional_for_alerts",
                                        "pairingWaiting",
                                        "peopleRadarContacts",
                                        "peopleRadarOthers",
                                        "playMediaAction",
                                        "privacy_policy_content",
                                        "privateInternetDefaultRelay",
                                        "privateInternetOnlyWhileOpen",
                                        "privateInternetRelayAddress",
                                        "privateInternetRelayAddressError",
                                        "privateInternetRemoveRelay",
                                        "privateInternetSizeLimit",
                                        "profileShareGender",
                                        "profileTransferCopy",
                                        "profileTransferFromPhone",
                                        "profileTransferHistory",
                                        "profileTransferResume",
                                        "profileTransferTitle",
                                        "profileVisible",
                                        "protectedModeTitle",
                                        "protectionTitle",
                                        "protectionUnavailable",
                                        "protocolUpdateRequired",
                                        "reactionPending",
                                        "reactionRemove",
                                        "reactionSendFailed",
                                        "received",
                                        "recent_issues",
                                        "recognitionSetting",
                                        "recordingReady",
                                        "relayModeHint",
                                        "relayModeStop",
                                        "removeMessageQuote",
                                        "remove_messages",
                                        "replayMediaAction",
                                        "roomJoin",
                                        "safetyConfigure",
                                        "safetyExpired",
                                        "safetyMessage",
                                        "safetyStored",
                                        "saveFile",
                                        "selfTestFound",
                                        "selfTestPassedLine",
                                        "selfTestPendingLine",
                                        "sendMessageAction",
                                        "sent",
                                        "settings",
                                        "setupPublicPhotoChoice",
                                        "setupQuiet",
                                        "setupVisibilityConflict",
                                        "sociablePhotoHint",
                                        "sociableRequestsTitle",
                                        "sociableWaveReceived",
                                        "sociableWaveSent",
                                        "socialProfileAvailable",
                                        "socialProfileAvatar",
                                        "socialProfileBusy",
                                        "socialProfileDoNotDisturb",
                                        "socialProfileEmptyProfile",
                                        "socialProfileEveryone",
                                        "socialProfileInitialOrEmoji",
                                        "socialProfileInterestCarpooling",
                                        "socialProfileInterestConversation",
                                        "socialProfileInterestCooking",
                                        "socialProfileInterestGames",
                                        "socialProfileInterestHiking",
                                        "socialProfileInterestMusic",
                                        "socialProfileInterestPhotography",
                                        "socialProfileInterestSport",
                                        "socialProfileNobody",
                                        "socialProfileOneHour",
                                        "socialProfilePhotoHint",
                                        "socialProfilePreview",
                                        "socialProfileRemovePhoto",
                                        "socialProfileSave",
                                        "socialProfileTextAdjusted",
                                        "socialProfileToday",
                                        "socialProfileUntilChanged",
                                        "socialPublicPhotoFailure",
                                        "softwareLicenses",
                                        "softwareLicensesSummary",
                                        "sortAscending",
                                        "sortDescending",
                                        "sort_and_filter_title",
                                        "sort_by_age",
                                        "sort_by_name",
                                        "sort_by_title",
                                        "sosDefaultMessage",
                                        "sosNearby",
                                        "sosNoEmergencyCall",
                                        "sosPending",
                                        "sosPrivateNotice",
                                        "sosPublicNotice",
                                        "sosRecipients",
                                        "statistics",
                                        "talkieListening",
                                        "talkieListeningHint",
                                        "talkieLiveInterrupted",
                                        "talkieLiveStop",
                                        "talkieLock",
                                        "talkieManualPlayback",
                                        "talkiePreparing",
                                        "talkieRelease",
                                        "talkieSpeaker",
                                        "talkieTapHint",
                                        "temporaryIdentityNotice",
                                        "total",
                                        "total_errors",
                                        "translationChooseSource",
                                        "translationDownload",
                                        "translationFriendHint",
                                        "translationGetFromFriend",
                                        "translationInstall",
                                        "translationInstalled",
                                        "translationLanguageUnavailable",
                                        "translationNeedsWifi",
                                        "translationOnDevice",
                                        "translationPossibleErrors",
                                        "translationPrepareLanguage",
                                        "translationRequestText",
                                        "translationShareInApp",
                                        "translationShareWithFriend",
                                        "translationShowOriginal",
                                        "translationShowResult",
                                        "translationUseMobileData",
                                        "translationWorking",
                                        "updateConfirmMessage",
                                        "updateInfoLabel",
                                        "updateOriginalText",
                                        "verificationSent",
                                        "version",
                                        "videoOriginalNotice",
                                        "view_privacy_policy",
                                        "voiceMessageLabel",
                                        "waitingForContactConfirmation",
                                        "waitingForConversationConsent",
                                        "weekday",
                                        "yesterday"};
    for (const std::string& key : keys) {
        // Since textOf does not fall back to the parent, a key left out of the pa_Arab file is
        // nullopt here. Asking the file is what makes the gap visible; a lookup that fell back
        // would answer with the Gurmukhi text.
        const auto own = textOf("pa_Arab", key);
        const auto parent = textOf("pa", key);
        // Without the Gurmukhi text there is nothing to compare with. The gap is reported for pa,
        // and the Shahmukhi side is not judged for this key.
        if (!(parent)) {
            ADD_FAILURE() << "pa: no text for " << key;
            continue;
        }
        // An EXPECT does not leave the loop, so the remaining keys are still checked. It is also
        // why the next line has to test own again before dereferencing it.
        EXPECT_TRUE(own) << "pa_Arab: no text of its own for " << key;
        // Compares the texts as a whole and does not look at their script, so a text that is
        // identical in both files fails whatever it consists of. Even a short one such as
        // bitchatOkay needs two different wordings or spellings.
        if (own) EXPECT_NE(*own, *parent) << "pa_Arab: " << key << " is the Gurmukhi text";
    }
}

}  // namespace ulvox::second_group_feature_marks_test

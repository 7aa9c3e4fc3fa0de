// Texts composed from several catalogue entries: the arrival update and the
// size check of its note, the notification action labels, the quick-message
// status line, the SOS recipients line, the author update and its size
// check, the mutual-aid card title, the Bluetooth permission dialog, the
// battery notice, the self-test response time, the survival guide's health
// notice, the birth-date example and the beacon's retry minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "ulvox_protocol/power_schedule.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/composed_texts.h"
#include "ulvoxen_app/l10n/number_format.h"
#include "ulvoxen_app/l10n/tests/sample_localizations.h"

namespace ulvox {
namespace {

// Fixture shared by the tests below. GoogleTest builds a fresh instance for each test, so no test
// can affect another through it. Expected strings are mostly spelled out in full, so rewording an
// English catalogue entry makes the matching tests fail until their literals are updated too.
class ComposedTexts : public ::testing::Test {
protected:
    // The English catalogue that the composing functions read from. Tests about other locales
    // obtain their own catalogue or pass a locale name instead.
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));

    // The UTF-8 size of an update text.
    static qsizetype bytes(const QString& text) { return text.toUtf8().size(); }

    // A note of exactly this many UTF-8 bytes, in two-byte characters where
    // it can, so that bytes and characters differ.
    static QString noteOfBytes(qsizetype size) {
        // Integer division leaves out the odd byte, which the next line adds as an ASCII letter. A
        // size of 5 gives two é (4 bytes) and one x: 5 bytes but 3 characters, so a check that
        // counted characters would accept notes that are too long.
        QString note(size / 2, QChar(0x00E9));
        if (size % 2) note += u'x';
        return note;
    }
};

// The active message for 60 minutes, 152 bytes of plain ASCII. Only the first number follows the
// minutes argument; the 15 extra minutes are fixed wording, as the 1440-minute case below shows.
const char16_t kActiveSixty[] =
    u"I will confirm my arrival in 60 min. Start counting when you receive this message, then allow 15 extra "
    u"minutes. Without confirmation, try to contact me.";

// An active update carries the minutes, while confirmed and cancelled ones ignore them. A note is
// trimmed at both ends and joined after one blank line, with its inner line breaks kept. A note of
// blanks alone counts as no note, so no separator is left dangling at the end.
TEST_F(ComposedTexts, ArrivalUpdateTextForEachStateWithAndWithoutANote) {
    struct Case {
        const char* what;
        ArrivalUpdateState state;
        qint64 minutes;
        QString note;
        QString expected;
    };
    const QString active = QString::fromUtf16(kActiveSixty);
    const Case cases[] = {
        {"active without a note", ArrivalUpdateState::active, 60, QString(), active},
        {"active with a note, trimmed", ArrivalUpdateState::active, 60, u"  Bus 12, then on foot\n "_qs,
         active + u"\n\nBus 12, then on foot"_qs},
        {"active with a blank note", ArrivalUpdateState::active, 60, u" \n\t "_qs, active},
        {"active for 1440 minutes", ArrivalUpdateState::active, 1440, QString(),
         u"I will confirm my arrival in 1440 min. Start counting when you receive this message, then allow 15 extra "
         u"minutes. Without confirmation, try to contact me."_qs},
        {"confirmed without a note", ArrivalUpdateState::confirmed, 60, QString(), u"Arrival confirmed"_qs},
        {"confirmed with a note", ArrivalUpdateState::confirmed, 60, u"Home"_qs, u"Arrival confirmed\n\nHome"_qs},
        {"cancelled without a note", ArrivalUpdateState::cancelled, 60, QString(), u"Check-in cancelled"_qs},
        {"cancelled with a note keeps inner lines", ArrivalUpdateState::cancelled, 0, u"Plan changed\nSee you"_qs,
         u"Check-in cancelled\n\nPlan changed\nSee you"_qs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arrivalUpdateText(en, c.state, c.minutes, c.note), c.expected) << c.what;
    }
}

// The check has no minutes argument: it assumes the longest duration, so a note accepted at the
// start still fits after time has been added to the check-in.
TEST_F(ComposedTexts, ArrivalNoteCheckMeasuresWithTheLongestMinutes) {
    const qsizetype longest = bytes(en.arrivalActiveMessage(kArrivalLongestMinutes));
    // The 2 is the "\n\n" between message and note. With a limit of 2048 bytes and a 154-byte
    // message for 1440 minutes, 1892 bytes remain for the note.
    const qsizetype roomAtLongest = kArrivalUpdateMaxBytes - longest - 2;
    const qsizetype roomAtFifteen = kArrivalUpdateMaxBytes - bytes(en.arrivalActiveMessage(15)) - 2;
    // This guards the cases below: the two rooms differ only by the two extra digits (1894 against
    // 1892 bytes). If they were equal, the case that fits 15 minutes but not 1440 would prove
    // nothing.
    ASSERT_EQ(roomAtFifteen - roomAtLongest, 2);  // "15" against "1440"

    struct Case {
        const char* what;
        QString note;
        bool fits;
    };
    // The boundary is tested from both sides: a note filling the room exactly passes and one byte
    // more fails. Blanks around a full note must not tip it over, because the update text drops
    // them as well.
    const Case cases[] = {
        {"empty note", QString(), true},
        {"blank note", u"   \n"_qs, true},
        {"short note", u"Bus 12"_qs, true},
        {"fills the room left by 1440 minutes", noteOfBytes(roomAtLongest), true},
        {"surrounding blanks are not counted", u"  "_qs + noteOfBytes(roomAtLongest) + u"\n"_qs, true},
        {"one byte over the room left by 1440 minutes", noteOfBytes(roomAtLongest + 1), false},
        {"fits with 15 minutes but not with 1440", noteOfBytes(roomAtFifteen), false},
        {"2048 bytes alone", noteOfBytes(kArrivalUpdateMaxBytes), false},
        {"over 2048 bytes alone", noteOfBytes(kArrivalUpdateMaxBytes + 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arrivalNoteFits(en, c.note), c.fits) << c.what;
    }
    // The note that a 15-minute check was built to accept does fit its first
    // update, and would not fit an update after time was added.
    const QString fifteenOnly = noteOfBytes(roomAtFifteen);
    // Exact equality shows that the room was computed correctly, including the separator; a mere
    // upper bound would also pass for a note that was too short to test anything.
    EXPECT_EQ(bytes(arrivalUpdateText(en, ArrivalUpdateState::active, 15, fifteenOnly)), kArrivalUpdateMaxBytes);
    EXPECT_GT(bytes(arrivalUpdateText(en, ArrivalUpdateState::active, 1440, fifteenOnly)), kArrivalUpdateMaxBytes);
}

// Ties the check to the composer: once a note is accepted, no state and no duration listed here
// may push the update over the limit.
TEST_F(ComposedTexts, EveryUpdateOfAnAcceptedNoteFits) {
    // The largest note the check accepts, hence the worst case for the loops below. An active
    // update with 1000 or 1440 minutes then lands exactly on the limit, while fewer digits or the
    // shorter confirmed and cancelled messages leave bytes to spare.
    const QString note = noteOfBytes(kArrivalUpdateMaxBytes - bytes(en.arrivalActiveMessage(1440)) - 2);
    // An assertion rather than an expectation: if the note were refused, the sizes measured
    // afterwards would say nothing about accepted notes.
    ASSERT_TRUE(arrivalNoteFits(en, note));
    for (const ArrivalUpdateState state :
         {ArrivalUpdateState::active, ArrivalUpdateState::confirmed, ArrivalUpdateState::cancelled}) {
        for (const qint64 minutes : {1, 15, 60, 999, 1000, 1440}) {
            EXPECT_LE(bytes(arrivalUpdateText(en, state, minutes, note)), kArrivalUpdateMaxBytes)
                << static_cast<int>(state) << " " << minutes;
        }
    }
}

// The keys are plain identifiers that stay the same whatever the language; only the values come
// from the catalogue. Renaming a key therefore breaks whoever looks it up, while rewording a label
// does not.
TEST_F(ComposedTexts, NotificationActionLabels) {
    const QMap<QString, QString> labels = notificationActionLabels(en);
    const std::vector<std::pair<QString, QString>> expected = {
        {u"reply"_qs, u"Reply"_qs},
        {u"read"_qs, u"Mark as read"_qs},
        {u"coming"_qs, u"I'm on my way"_qs},
        {u"where"_qs, u"Where are you?"_qs},
        {u"confirm"_qs, u"I have arrived"_qs},
        {u"extend"_qs, u"Add time"_qs},
        {u"pending"_qs, u"Saving\u2026"_qs},
        {u"failure"_qs, u"Action unavailable. Open Ulvoxen."_qs},
    };
    // Catches an extra entry, which the loop below would miss because it looks up just the
    // expected keys.
    EXPECT_EQ(labels.size(), static_cast<qsizetype>(expected.size()));
    for (const auto& [key, text] : expected) {
        // QMap::value returns an empty string for a missing key, and no expected label is empty,
        // so an absent key fails here too.
        EXPECT_EQ(labels.value(key), text) << key.toStdString();
    }
}

// The status text comes first and the phrase follows on its own line. The line break stays even
// when the phrase is empty, as the last case fixes.
TEST_F(ComposedTexts, QuickMessageStatusLine) {
    struct Case {
        ExpressSendStatus status;
        QString phrase;
        QString expected;
    };
    const Case cases[] = {
        {ExpressSendStatus::sendingSoon, en.expressWater(), u"Sending in a few seconds\nI need water"_qs},
        {ExpressSendStatus::pending, en.expressWhere(), u"Ready to send\nWhere are you?"_qs},
        {ExpressSendStatus::pending, QString(), u"Ready to send\n"_qs},
    };
    for (const Case& c : cases) {
        // The expected text doubles as the case's name in a failure message, since this table has
        // no description column.
        EXPECT_EQ(expressStatusLine(en, c.status, c.phrase), c.expected) << c.expected.toStdString();
    }
}

TEST_F(ComposedTexts, SosRecipientsLine) {
    // The helper wraps a nickname in U+2068 and U+2069, the Unicode first-strong isolate and its
    // closing mark. A right-to-left name such as the Hebrew one then cannot reorder the commas and
    // names around it.
    const QString kiwi = QString::fromStdString(isolatedNickname("Kiwi"));
    const QString sara = QString::fromStdString(isolatedNickname("\u05E9\u05E8\u05D4"));
    struct Case {
        const char* what;
        bool nearby;
        QStringList names;
        QString expected;
    };
    // The line is the prefix plus a list joined by ", ", with people nearby ahead of the contacts.
    // Isolation is the caller's job: names pass through untouched, so a comma inside a name stays
    // and an empty name still gets its separator, giving "a, b, " after the prefix.
    const Case cases[] = {
        {"nobody: the bare prefix", false, {}, u"Recipients: "_qs},
        {"people nearby alone", true, {}, u"Recipients: People nearby (public)"_qs},
        {"one contact", false, {kiwi}, u"Recipients: \u2068Kiwi\u2069"_qs},
        {"people nearby first, then the names in order",
         true,
         {kiwi, sara},
         u"Recipients: People nearby (public), \u2068Kiwi\u2069, \u2068\u05E9\u05E8\u05D4\u2069"_qs},
        {"names are not changed", false, {u"a, b"_qs, QString()}, u"Recipients: a, b, "_qs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sosRecipientsLine(en, c.nearby, c.names), c.expected) << c.what;
    }
}

// Only the ends are trimmed; a line break inside the clarification survives. The ready-made
// "resolved" text goes through the same path as typed text and gets the same prefix.
TEST_F(ComposedTexts, AuthorUpdateTextTrimsTheClarification) {
    EXPECT_EQ(authorUpdateText(en, u"  Road open again \n"_qs), u"Update: Road open again"_qs);
    EXPECT_EQ(authorUpdateText(en, en.updateResolved()), u"Update: Situation resolved"_qs);
    EXPECT_EQ(authorUpdateText(en, u"line one\nline two"_qs), u"Update: line one\nline two"_qs);
}

// "Update: " takes 8 of the 2048 bytes; the rest is the clarification, whose
// characters take one to four bytes each.
TEST_F(ComposedTexts, AuthorClarificationFitsUpToTheByteLimit) {
    // Composing with an empty clarification measures the prefix alone, so the room follows the
    // catalogue wording. The assertion after it pins the English result at 2040, on which the
    // arithmetic of the cases relies.
    const qsizetype room = kAuthorUpdateMaxBytes - bytes(en.updateFallback(QString()));
    ASSERT_EQ(room, 2040);
    const QString emoji = QString::fromUcs4(U"\U0001F6D1");  // four bytes, two code units
    struct Case {
        const char* what;
        QString clarification;
        bool fits;
    };
    // Unlike an arrival note, an empty or blank clarification is refused, since the update would
    // say nothing. The emoji cases show that a character counts with its whole size: 2036 bytes
    // plus 4 gives 2040 and fits, 2037 plus 4 gives 2041 and does not. The euro sign takes three
    // bytes, so 680 of them fill the 2040 exactly.
    const Case cases[] = {
        {"empty", QString(), false},
        {"blank", u" \n\t "_qs, false},
        {"short", u"Road open"_qs, true},
        {"two-byte characters up to the limit", noteOfBytes(room), true},
        {"two-byte characters one byte over", noteOfBytes(room + 1), false},
        {"blanks around are not counted", u"   "_qs + noteOfBytes(room) + u"\n"_qs, true},
        {"a four-byte character ending at the limit", noteOfBytes(room - 4) + emoji, true},
        {"a four-byte character crossing the limit", noteOfBytes(room - 3) + emoji, false},
        {"three-byte characters up to the limit", QString(room / 3, QChar(0x20AC)), true},
        {"three-byte characters one over", QString(room / 3, QChar(0x20AC)) + u"ab"_qs, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(authorClarificationFits(en, c.clarification), c.fits) << c.what;
        // The bound is checked only for accepted texts; refused ones are either blank or expected
        // to exceed it.
        if (c.fits) {
            EXPECT_LE(bytes(authorUpdateText(en, c.clarification)), kAuthorUpdateMaxBytes) << c.what;
        }
    }
    // The largest accepted clarification reaches the limit exactly, so the check wastes no byte.
    EXPECT_EQ(bytes(authorUpdateText(en, noteOfBytes(room))), kAuthorUpdateMaxBytes);
}

// The title is the type, a middle dot between spaces, then the category. The table includes each
// category name it lists once, mixing needs and offers, so a swapped category label shows up as a
// wrong title.
TEST_F(ComposedTexts, MutualAidCardTitle) {
    struct Case {
        AidType type;
        AidCategory category;
        const char16_t* expected;
    };
    const Case cases[] = {
        {AidType::need, AidCategory::water, u"Need \u00B7 Water"},
        {AidType::need, AidCategory::food, u"Need \u00B7 Food"},
        {AidType::need, AidCategory::charging, u"Need \u00B7 Charging"},
        {AidType::need, AidCategory::care, u"Need \u00B7 Care and medicines"},
        {AidType::offer, AidCategory::shelter, u"Offer \u00B7 Shelter"},
        {AidType::offer, AidCategory::transport, u"Offer \u00B7 Transport or carpool"},
        {AidType::need, AidCategory::lostItem, u"Need \u00B7 Lost item"},
        {AidType::offer, AidCategory::foundItem, u"Offer \u00B7 Found item"},
        {AidType::offer, AidCategory::other, u"Offer \u00B7 Other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aidCardTitle(en, c.type, c.category), QString::fromUtf16(c.expected));
    }
}

TEST_F(ComposedTexts, BluetoothPermissionDialogText) {
    // The shorter form is the catalogue entry unchanged. With the flag set, the same text is
    // followed by a blank line and the paragraph about location, spelled out in full to pin the
    // joint as well.
    const QString alone = en.blePermissionExplanation();
    EXPECT_EQ(bluetoothPermissionText(en, false), alone);
    EXPECT_EQ(bluetoothPermissionText(en, true),
              u"Allow Bluetooth to discover nearby people and relay encrypted messages without Internet. You choose "
              u"whom to pair with.\n\nAndroid may also ask for location permission to discover nearby devices. Your "
              u"GPS position is not shared."_qs);
}

// Two conditions must both hold: a saving mode (power saver or ultra-low power) and a band of low
// or critical. The band picks the title while the hint is the same for both. An unknown band gives
// no notice, and neither does a critical battery in balanced mode.
TEST_F(ComposedTexts, BatteryNoticeShowsOnlyWhileSavingOnALowBattery) {
    const QString hint = u"Discovery runs less often to save battery. Ongoing conversations continue."_qs;
    struct Case {
        const char* what;
        RuntimePowerMode mode;
        BatteryBand band;
        std::optional<QString> title;
    };
    const Case cases[] = {
        {"power saver, low", RuntimePowerMode::powerSaver, BatteryBand::low, u"Energy saving"_qs},
        {"ultra-low power, low", RuntimePowerMode::ultraLowPower, BatteryBand::low, u"Energy saving"_qs},
        {"power saver, critical", RuntimePowerMode::powerSaver, BatteryBand::critical, u"Very low battery"_qs},
        {"ultra-low power, critical", RuntimePowerMode::ultraLowPower, BatteryBand::critical, u"Very low battery"_qs},
        {"power saver, normal", RuntimePowerMode::powerSaver, BatteryBand::normal, std::nullopt},
        {"power saver, unknown", RuntimePowerMode::powerSaver, BatteryBand::unknown, std::nullopt},
        {"balanced, critical", RuntimePowerMode::balanced, BatteryBand::critical, std::nullopt},
        {"performance, low", RuntimePowerMode::performance, BatteryBand::low, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<BatteryNoticeTexts> notice = batteryNotice(en, c.mode, c.band);
        // Stops the test on a mismatch, because the lines below dereference both optionals and may
        // do so only when each holds a value.
        ASSERT_EQ(notice.has_value(), c.title.has_value()) << c.what;
        // Here both are empty, so the absence of a notice was the expected result and there are no
        // texts to compare.
        if (!notice) continue;
        EXPECT_EQ(notice->title, *c.title) << c.what;
        EXPECT_EQ(notice->tooltip, hint) << c.what;
        // Title and hint are joined by ". " so that a screen reader gets them as separate
        // sentences in one label.
        EXPECT_EQ(notice->accessibleLabel, *c.title + u". "_qs + hint) << c.what;
    }
    // Dereferencing without a check is sound because the loop has already asserted that this mode
    // and band yield a notice.
    EXPECT_EQ(batteryNotice(en, RuntimePowerMode::powerSaver, BatteryBand::critical)->accessibleLabel,
              u"Very low battery. Discovery runs less often to save battery. Ongoing conversations continue."_qs);
}

// Whole milliseconds over 1000 with exactly one decimal, no grouping, in the
// locale's decimal separator and digits; a halfway tenth goes to the even one.
TEST_F(ComposedTexts, SelfTestResponseTime) {
    struct Case {
        const char16_t* locale;
        qint64 milliseconds;
        const char16_t* expected;
    };
    // 1250 ms is 1.25 and goes down to the even 1.2, while 1350 ms is 1.35 and goes up to 1.4;
    // 1251 ms is past the halfway point and gives 1.3. Rounding may carry into a new digit, as
    // 9999 ms becomes 10.0. A negative time shows as 0.0 without a minus sign. Bengali keeps the
    // point but uses its own digits, while Persian changes both.
    const Case cases[] = {
        {u"en", 1234, u"1.2"},
        {u"en", 40, u"0.0"},
        {u"en", 12000, u"12.0"},
        {u"en", 0, u"0.0"},
        {u"en", 49, u"0.0"},
        {u"en", 51, u"0.1"},
        {u"en", 1250, u"1.2"},
        {u"en", 1350, u"1.4"},
        {u"en", 1251, u"1.3"},
        {u"en", 9999, u"10.0"},
        {u"en", 1234567, u"1234.6"},
        {u"en", -5, u"0.0"},
        {u"de", 1234, u"1,2"},
        {u"de", 40, u"0,0"},
        {u"de", 12000, u"12,0"},
        {u"de", 1234567, u"1234,6"},
        {u"fa", 1234, u"\u06F1\u066B\u06F2"},
        {u"fa", 40, u"\u06F0\u066B\u06F0"},
        {u"fa", 12000, u"\u06F1\u06F2\u066B\u06F0"},
        {u"bn", 1234, u"\u09E7.\u09E8"},
        {u"bn", 40, u"\u09E6.\u09E6"},
        {u"bn", 12000, u"\u09E7\u09E8.\u09E6"},
        {u"bn", 1234567, u"\u09E7\u09E8\u09E9\u09EA.\u09EC"},
    };
    for (const Case& c : cases) {
        // The sample catalogue supplies the locale name, so the formatter receives the name a
        // catalogue reports and not the raw string from the table.
        const sample::AppLocalizations catalogue = sample::lookupAppLocalizations(LocaleCode::parse(c.locale));
        EXPECT_EQ(selfTestSeconds(catalogue.localeName().toStdString(), c.milliseconds), QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.locale).toStdString() << " " << c.milliseconds;
    }
    EXPECT_EQ(selfTestPassedLine(en, 1234), u"It works \u00B7 Response in 1.2 s"_qs);
    EXPECT_EQ(selfTestPassedLine(en, 40), u"It works \u00B7 Response in 0.0 s"_qs);
    EXPECT_EQ(en.selfTestResponseTime(selfTestSeconds("en", 12000)), u"Response in 12.0 s"_qs);
}

// Only the first locale in the list counts. If it has no country the region is empty, even when a
// later one has it: "de" followed by "fr_FR" gives no region, not FR. Withdrawn country codes are
// mapped to their successors, DD to DE and YD to YE.
TEST_F(ComposedTexts, GuideRegionIsTheCountryOfTheFirstPreferredLocale) {
    struct Case {
        const char* what;
        QList<LocaleCode> locales;
        QString region;
    };
    const Case cases[] = {
        {"no locale", {}, QString()},
        {"language and country", {LocaleCode::parse(u"fr_FR")}, u"FR"_qs},
        {"with a script", {LocaleCode::parse(u"pa_Arab_PK")}, u"PK"_qs},
        {"a locale without a country", {LocaleCode::parse(u"en")}, QString()},
        {"the first locale decides even without a country",
         {LocaleCode::parse(u"de"), LocaleCode::parse(u"fr_FR")},
         QString()},
        {"a deprecated country code", {LocaleCode::parse(u"de_DD")}, u"DE"_qs},
        {"a deprecated language and country", {LocaleCode::parse(u"iw_YD")}, u"YE"_qs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guideRegion(c.locales), c.region) << c.what;
    }
}

// Runs the path from locale to region to numbers to text. The three flags of a number say whether
// it serves police, ambulance and fire service, in that order.
TEST_F(ComposedTexts, GuideHealthNoticeForOneSeveralOrNoNumbers) {
    // A small table of emergency numbers by region, as the guide holds them.
    const std::map<QString, QList<EmergencyNumber>> table = {
        {u"XA"_qs, {{u"112"_qs, true, true, true}}},
        {u"XB"_qs, {{u"110"_qs, true, false, false}, {u"119"_qs, false, true, true}}},
        {u"XC"_qs, {{u"17"_qs, true, false, false}, {u"15"_qs, false, true, false}, {u"18"_qs, false, false, true}}},
    };
    const QString general = en.guideHealthNotice();
    ASSERT_EQ(general,
              u"This guide does not replace medical advice. In an emergency, call the local emergency number "
              u"if a phone network is available."_qs);
    struct Case {
        const char* what;
        const char16_t* locale;
        QString expected;
    };
    // A single number serving all three replaces "the local emergency number" inside the sentence.
    // Several numbers leave the general text as it is and add a line each, with the services
    // sharing a number joined by " / ". Numbers sit between U+2066 and U+2069, which keep them
    // left to right inside right-to-left text.
    const Case cases[] = {
        {"one number", u"en_XA",
         u"This guide does not replace medical advice. In an emergency, call \u2066112\u2069 if a phone network is "
         u"available."_qs},
        {"one number for police, another for ambulance and fire service", u"ja_XB",
         general + u"\nPolice  \u2066110\u2069\nAmbulance / Fire service  \u2066119\u2069"_qs},
        {"one number per service", u"fr_XC",
         general + u"\nPolice  \u206617\u2069\nAmbulance  \u206615\u2069\nFire service  \u206618\u2069"_qs},
        {"a region the table does not hold", u"en_XZ", general},
        {"a locale without a country", u"en", general},
    };
    for (const Case& c : cases) {
        const QString region = guideRegion({LocaleCode::parse(c.locale)});
        const auto numbers = table.find(region);
        // An unlisted region and an empty one both end up as an empty list, for which the notice
        // falls back to the general wording.
        const QList<EmergencyNumber> found = numbers == table.end() ? QList<EmergencyNumber>{} : numbers->second;
        // The texts stay English throughout: the locale of a case decides only the region, not the
        // language.
        EXPECT_EQ(guideHealthNotice(en, found), c.expected) << c.what;
    }
}

// The source is a short date for 3 February 2001. Its day, month and year are three different
// numbers, so reading them in sequence reveals the field order without parsing a pattern. The
// example repeats that order with two-digit day and month and no separators.
TEST_F(ComposedTexts, BirthDateExampleFromACompactDate) {
    const NumberSymbols& latin = NumberSymbols::forLocale("en");
    const NumberSymbols& persian = NumberSymbols::forLocale("fa");
    const NumberSymbols& bengali = NumberSymbols::forLocale("bn");
    struct Case {
        const char* what;
        const char16_t* compactDate;
        // A reference, so the symbol tables fetched above must outlive the cases. It selects the
        // digits of the output; the input may use others, as the Arabic-Indic case written in
        // Latin digits shows.
        const NumberSymbols& symbols;
        std::optional<QString> example;
    };
    // The text must hold exactly the numbers 2, 3 and 2001, each once; separators, spaces and
    // direction marks are skipped. A year of 01, a month written as a word, a fourth number or a
    // repeated 3 leaves the order in doubt, so there is no example.
    const Case cases[] = {
        {"month first", u"2/3/2001", latin, u"02032001"_qs},
        {"day first", u"3.2.2001", latin, u"03022001"_qs},
        {"year first", u"2001-02-03", latin, u"20010203"_qs},
        {"day first with marks and spaces", u"3. 2. 2001", latin, u"03022001"_qs},
        {"Persian digits read and written", u"\u06F2\u06F0\u06F0\u06F1/\u06F2/\u06F3", persian,
         u"\u06F2\u06F0\u06F0\u06F1\u06F0\u06F2\u06F0\u06F3"_qs},
        {"Arabic-Indic digits and marks read, Latin written", u"\u0663\u200F/\u0662\u200F/\u0662\u0660\u0660\u0661",
         latin, u"03022001"_qs},
        {"Bengali digits", u"\u09E9/\u09E8/\u09E8\u09E6\u09E6\u09E7", bengali,
         u"\u09E6\u09E9\u09E6\u09E8\u09E8\u09E6\u09E6\u09E7"_qs},
        {"two-digit year", u"2/3/01", latin, std::nullopt},
        {"two-digit year, day first", u"03.02.01", latin, std::nullopt},
        {"a number too many", u"3/2/2001 12", latin, std::nullopt},
        {"a number missing", u"Feb 3", latin, std::nullopt},
        {"a number twice", u"3/3/2001", latin, std::nullopt},
        {"no numbers", u"", latin, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(birthDateExampleFrom(QStringView(c.compactDate), c.symbols), c.example) << c.what;
    }
}

// Each locale's own compact date form decides the order; the digits are the
// catalogue locale's.
TEST_F(ComposedTexts, BirthDateExampleOfDayMonthAndMonthDayLocales) {
    struct Case {
        const char* locale;
        const char16_t* example;
    };
    const Case cases[] = {
        {"en", u"02032001"},
        {"de", u"03022001"},
        {"fr", u"03022001"},
        {"es", u"03022001"},
        {"ja", u"20010203"},
        {"fa", u"\u06F2\u06F0\u06F0\u06F1\u06F0\u06F2\u06F0\u06F3"},
        {"bn", u"\u09E6\u09E9\u09E6\u09E8\u09E8\u09E6\u09E6\u09E7"},
        {"ar", u"03022001"},
        {"th", u"03022001"},
    };
    for (const Case& c : cases) {
        // The function returns an optional, and an empty one compares unequal to any string, so a
        // locale that yields no example fails here.
        EXPECT_EQ(birthDateExample(c.locale), QString::fromUtf16(c.example)) << c.locale;
    }
    // An unknown locale gives no example rather than one in a guessed order.
    EXPECT_EQ(birthDateExample("xx"), std::nullopt);
    EXPECT_EQ(birthDateInputHint(en), u"e.g. 02032001"_qs);
}

// The delay is rounded up to whole minutes and then held between 1 and 60. So 61 s gives 2, 120001
// ms gives 3, and 3601 s, which would round up to 61, stays at 60. Zero and negative delays give
// 1, so the user is not told to retry in 0 minutes.
TEST_F(ComposedTexts, BeaconRetryMinutesCountAStartedMinuteAndStayWithinAnHour) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Case {
        const char* what;
        // Held in milliseconds so that cases can sit one millisecond either side of a minute; the
        // seconds and hours in the table convert to it without loss.
        milliseconds delay;
        qint64 minutes;
    };
    const Case cases[] = {
        {"no delay", milliseconds(0), 1},
        {"a negative delay", milliseconds(-5000), 1},
        {"a few seconds", seconds(3), 1},
        {"just under a minute", milliseconds(59999), 1},
        {"exactly a minute", seconds(60), 1},
        {"61 seconds", seconds(61), 2},
        {"a millisecond into the third minute", milliseconds(120001), 3},
        {"just under an hour", seconds(3599), 60},
        {"exactly an hour", seconds(3600), 60},
        {"just over an hour", seconds(3601), 60},
        {"a day", std::chrono::hours(24), 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(beaconRetryMinutes(c.delay), c.minutes) << c.what;
    }
    EXPECT_EQ(en.beaconRetryAfter(beaconRetryMinutes(seconds(61))), u"Try again in 2 min."_qs);
}

}  // namespace
}  // namespace ulvox

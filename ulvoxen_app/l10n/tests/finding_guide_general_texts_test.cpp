// The English texts of finding, live video and group polls, private
// internet, public notices, the survival guide, beacons and gatherings, app
// sharing, social profile and contacts, Bitchat and the application lock,
// the general texts with the privacy policy, and offline translation.
// Expected texts spell every typographic character by its code point.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/rules/fixed_names.h"

namespace ulvox {
namespace {

// Checks the English wording of many features against exact literals, down to invisible marks and
// no-break spaces. Most tests fill a table and hand it to expectGeneralTexts; a row holds finished
// text, so the formatting calls run while the table is being built, before the first comparison.
// The fixture supplies the English texts object they call. The remaining tests look at structure
// instead: how the policy splits into blocks, and whether an argument comes through a message
// whole and in its place.
struct GeneralTextCase {
    const char* what;
    // Already formatted when the row is made, so a call that throws ends the test before any row
    // is compared.
    QString actual;
    // UTF-16 with a terminating null, because QString::fromUtf16 gets no length. The row does not
    // own it; string literals live long enough.
    const char16_t* expected;
};

// Uses EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
void expectGeneralTexts(const std::vector<GeneralTextCase>& cases) {
    for (const GeneralTextCase& c : cases) {
        // QString equality compares code units: U+2019 does not match a straight apostrophe, nor
        // U+202F a plain space. The label tells the rows apart, since they all fail on this same
        // line.
        EXPECT_EQ(c.actual, QString::fromUtf16(c.expected)) << c.what;
    }
}

class FindingGuideGeneralTexts : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so this object is looked up again each time and no
    // test can affect another through it.
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

TEST_F(FindingGuideGeneralTexts, Finding) {
    expectGeneralTexts({
        {"empty name keeps the space", en.findingSearchContact(QString()), u"Find "},
        {"name", en.findingSearchContact(u"Kiwi"_qs), u"Find Kiwi"},
        {"distance exactly as passed", en.findingDistanceMeters(u"12.5"_qs), u"12.5 m"},
        {"distance in another pattern", en.findingDistanceMeters(u"1\u202F234,5"_qs), u"1\u202F234,5 m"},
        {"locating ends in U+2026", en.findingPointLocating(), u"Finding your location\u2026"},
        {"bands from hot to cold",
         QStringList{en.findingSignalHot(), en.findingSignalWarm(), en.findingSignalCold()}.join(u'|'),
         u"Hot|Warm|Cold"},
    });
}

TEST_F(FindingGuideGeneralTexts, LiveVideoPollsAndPrivateInternet) {
    // English uses the singular for 1 alone, so 0 reads "0 votes received". Counts and option
    // numbers here are plain digits: 1000 stays "1000", not "1,000". The relay list is a single
    // argument; the comma between the two names comes from the caller, not from the message.
    expectGeneralTexts({
        {"0 votes take other", en.groupPollVotes(0), u"0 votes received"},
        {"1 vote", en.groupPollVotes(1), u"1 vote received"},
        {"2 votes", en.groupPollVotes(2), u"2 votes received"},
        {"1000 votes without a separator", en.groupPollVotes(1000), u"1000 votes received"},
        {"third option", en.groupPollOption(3), u"Option 3"},
        {"remove the third option", en.groupPollRemoveOption(3), u"Remove option 3"},
        {"option 1000 without a separator", en.groupPollOption(1000), u"Option 1000"},
        {"two relays exactly as passed", en.privateInternetDefaultRelay(u"relay.one.example, relay.two.example"_qs),
         u"By default, Ulvoxen uses relay.one.example, relay.two.example. If no relay is available, messages wait for "
         u"a nearby connection."},
        {"connecting ends in U+2026", en.liveVideoConnecting(), u"Connecting\u2026"},
        {"members heading with the middle dot", en.groupChooseMembers(), u"Choose contacts \u00B7 up to 15 guests"},
        {"mention apostrophe", en.groupMentionAlerts(), u"Notify me when I\u2019m mentioned"},
        {"relay address scheme", en.privateInternetRelayAddressError(),
         u"Enter an address starting with wss:// and using a domain name."},
    });
}

TEST_F(FindingGuideGeneralTexts, NoticesGuideBeaconsAndGatherings) {
    // Two empty parts turn "Expires {date} at {time}" into "Expires  at ", with two spaces in the
    // middle and one at the end. The emergency number comes with its isolates U+2066 and U+2069
    // from the caller, and the message must add no second pair. "min." is the same for 1 and 60,
    // while days change between "day" and "days".
    expectGeneralTexts({
        {"1 day", en.noticeDays(1), u"1 day"},
        {"3 days", en.noticeDays(3), u"3 days"},
        {"7 days", en.noticeDays(7), u"7 days"},
        {"expiry date then time", en.noticeExpires(u"3 Apr 2026"_qs, u"14:05"_qs), u"Expires 3 Apr 2026 at 14:05"},
        {"expiry of empty parts", en.noticeExpires(QString(), QString()), u"Expires  at "},
        {"edition after its label", en.guideEdition(u"2nd edition, 2019"_qs), u"Edition: 2nd edition, 2019"},
        {"one number, isolated by the caller", en.guideHealthNoticeWithNumber(u"\u2066112\u2069"_qs),
         u"This guide does not replace medical advice. In an emergency, call \u2066112\u2069 if a phone network is "
         u"available."},
        {"retry after 1 minute", en.beaconRetryAfter(1), u"Try again in 1 min."},
        {"retry after 60 minutes", en.beaconRetryAfter(60), u"Try again in 60 min."},
        {"owner's phone apostrophe", en.beaconOwnerPhone(), u"Owner\u2019s phone"},
        {"owner's phone apostrophe in the preparation", en.beaconPrepareContact(),
         u"Verify the owner\u2019s phone in person. Give it permission to find this phone."},
        {"organizer's code apostrophe", en.gatheringRescan(), u"Scan the organizer\u2019s QR code again to rejoin"},
        {"no category first", en.noticeNoCategory(), u"No category"},
    });
}

TEST_F(FindingGuideGeneralTexts, AppSharingSocialProfileAndContacts) {
    // Joining related texts with a bar checks a whole group in one row, and a failure prints the
    // group together. The order is that of the calls in the row, so an added interest needs its
    // call and its text at the same position.
    expectGeneralTexts({
        {"Chrome hint with an apostrophe and curly quotes", en.appShareInsecureDownloadHint(),
         u"If Chrome warns that the connection isn\u2019t secure, compare the fingerprints with the person sharing "
         u"before choosing \u201CKeep\u201D."},
        {"trust hint apostrophes", en.appShareTrustHint(),
         u"Compare these fingerprints with the sharing person\u2019s screen. This page does not guarantee the "
         u"application\u2019s author on a first installation."},
        {"certificate keeps SHA-256", en.appShareCertificate(), u"Certificate SHA-256"},
        {"birth date example", en.birthDateInputExample(u"02032001"_qs), u"e.g. 02032001"},
        {"identity change names the product", en.contactIdentityChanged(u"Ana"_qs),
         u"Ana may have reinstalled Ulvoxen or changed phones."},
        {"waiting for confirmation", en.waitingForContactConfirmation(u"Ana"_qs), u"Waiting for Ana to confirm"},
        {"durations in their order",
         QStringList{en.socialProfileOneHour(), en.socialProfileToday(), en.socialProfileUntilChanged()}.join(u'|'),
         u"1 hour|Today|Until I change it"},
        {"interests in their order",
         QStringList{en.socialProfileInterestConversation(), en.socialProfileInterestMusic(),
                     en.socialProfileInterestSport(), en.socialProfileInterestHiking(),
                     en.socialProfileInterestCarpooling(), en.socialProfileInterestGames(),
                     en.socialProfileInterestCooking(), en.socialProfileInterestPhotography(),
                     en.socialProfileInterestStudies(), en.socialProfileInterestTravel(),
                     en.socialProfileInterestVolunteering()}
             .join(u'|'),
         u"Chatting|Music|Sport|Hiking|Carpooling|Games|Cooking|Photography|Studies|Travel|Volunteering"},
    });
    // An empty nickname as the screens prepare it: the two isolates alone.
    EXPECT_EQ(en.contactCardSendTo(QString::fromStdString(isolatedNickname(""))),
              QString::fromUtf16(u"Send to \u2068\u2069"));
}

// A stranger's nickname in the public Bitchat room, prepared like every other
// name, cannot reorder the label: its direction overrides and controls are
// gone and the isolation marks stay around it.
TEST_F(FindingGuideGeneralTexts, BitchatAuthorLabelKeepsThePreparedName) {
    // A right-to-left override, its closing mark and a bell character surround "evil". Once the
    // three are gone, "evil" and " name" meet with the single space that was already there.
    const std::string received = "\u202Eevil\u202C\u0007 name";
    const QString prepared = QString::fromStdString(isolatedNickname(received));
    const QString label = en.bitchatWritePrivatelyTo(prepared);
    EXPECT_EQ(label, QString::fromUtf16(u"Write to \u2068evil name\u2069 privately"));
    // The comparison above covers these characters too, but a failure there prints marks that
    // cannot be seen. The cast prints the code as a number, for example 8238 for U+202E.
    for (const char16_t removed : {u'\u202E', u'\u202C', u'\u0007'}) {
        EXPECT_FALSE(label.contains(QChar(removed))) << static_cast<int>(removed);
    }
}

TEST_F(FindingGuideGeneralTexts, BitchatLockAndEmergencyErase) {
    // The text for 1 says "once" and shows no digit. That works in English because its singular
    // form serves no other count; 2 goes to the form that inserts the number.
    expectGeneralTexts({
        {"two presses left", en.emergencyEraseRemaining(2), u"Press 2 more times"},
        {"one press left names it in words", en.emergencyEraseRemaining(1), u"Press once more"},
        {"product name in the retry line", en.appLockRetry(), u"Try again to unlock Ulvoxen."},
        {"product name in the screenshot line", en.appLockScreenshots(),
         u"This device also blocks screenshots of Ulvoxen."},
        {"product name in the name hint", en.bitchatNameHint(),
         u"Visible only on Bitchat. Your Ulvoxen name stays the same."},
    });
}

TEST_F(FindingGuideGeneralTexts, GeneralTextsAndTheKeysOtherScreensUse) {
    // The separator belongs to the message, so an empty time leaves "Yesterday, " with comma and
    // space. Times, weekdays and dates are inserted as given, including the U+202F before PM.
    expectGeneralTexts({
        {"yesterday with an empty time", en.yesterday(QString()), u"Yesterday, "},
        {"yesterday with a time", en.yesterday(u"2:05\u202FPM"_qs), u"Yesterday, 2:05\u202FPM"},
        {"weekday, then the time", en.weekday(u"Monday"_qs, u"14:05"_qs), u"Monday, 14:05"},
        {"full date, then the time", en.full_date(u"3/2/2026"_qs, u"14:05"_qs), u"3/2/2026, 14:05"},
        {"just now", en.just_now(), u"Just now"},
        {"delete", en.deleteAction(), u"Delete"},
        {"total", en.total(), u"Total"},
        {"type filter", en.filter_type_title(), u"Type"},
        {"waiting ends in U+2026", en.pairingWaiting(), u"Waiting for the other person\u2026"},
        {"retention of 50", en.keep_last_50_messages(), u"Keep last 50 messages"},
        {"rules title", en.arrivalRulesTitle(), u"Learn more"},
        {"recipient separator", en.recipientListSeparator(), u", "},
    });
    // Two separate keys share one wording, so a change to either text has to be made to both.
    EXPECT_EQ(en.arrivalRulesTitle(), en.learnMore());
}

// Eight blocks separated by exactly one empty line, the year at the end of
// the last, and the addresses and the product name where the policy states
// them.
TEST_F(FindingGuideGeneralTexts, PrivacyPolicy) {
    const QString policy = en.privacy_policy_content(u"2026"_qs);
    // Splitting on two newlines exposes wrong spacing: three in a row leave a block that begins
    // with a newline, four leave an empty block. The loop below rejects both.
    const QStringList blocks = policy.split(u"\n\n"_qs);
    // Must be an ASSERT, because the checks below index blocks up to 7.
    ASSERT_EQ(blocks.size(), 8);
    for (const QString& block : blocks) {
        EXPECT_FALSE(block.isEmpty());
        EXPECT_FALSE(block.contains(u'\n')) << block.toStdString();
        EXPECT_EQ(block, block.trimmed()) << block.toStdString();
    }
    EXPECT_FALSE(policy.startsWith(u'\n'));
    EXPECT_FALSE(policy.endsWith(u'\n'));
    EXPECT_EQ(blocks[0], u"Ulvoxen privacy policy"_qs);
    EXPECT_EQ(blocks[3], QString::fromUtf16(u"\u201CAround me\u201D is a public space. People who receive your posts "
                                            u"can read them, so keep personal information in private conversations."));
    // Taken from the shared constant, so the expected sentence follows the address. Passing the
    // size means the conversion does not look for a terminating null.
    const QString email =
        QString::fromUtf8(l10n::kProjectContactEmail.data(), static_cast<qsizetype>(l10n::kProjectContactEmail.size()));
    EXPECT_TRUE(blocks[5].endsWith(u"Questions about your data: "_qs + email + u"."_qs)) << blocks[5].toStdString();
    EXPECT_EQ(blocks[6], QString::fromUtf16(u"On Android, Google\u2019s optional Nearby feature may send usage "
                                            u"statistics to Google depending on your Usage & diagnostics setting."));
    EXPECT_EQ(blocks[7], u"Last updated: 2026"_qs);
    EXPECT_TRUE(blocks[4].contains(QString::fromUtf16(u"both people\u2019s agreement")));
    EXPECT_TRUE(blocks[4].contains(u"up to 3 hours, or 6 hours for alerts"_qs));
    // The count is case-sensitive, so a lower-case spelling inside an address does not add to it.
    // A sentence that gains or loses the product name changes this number.
    EXPECT_EQ(policy.count(u"Ulvoxen"_qs), 3);
    // Apostrophes in the policy are U+2019, so a straight one is a typing slip.
    EXPECT_FALSE(policy.contains(u'\''));

    // The year changes nothing but the text after the last label.
    const QString other = en.privacy_policy_content(u"2031"_qs);
    // Both years are four characters long, so cutting four from the end leaves the two policies
    // without their year, and these must be identical.
    EXPECT_EQ(other.chopped(4), policy.chopped(4));
    EXPECT_TRUE(other.endsWith(u"Last updated: 2031"_qs));
    EXPECT_TRUE(en.privacy_policy_content(QString()).endsWith(u"Last updated: "_qs));
}

TEST_F(FindingGuideGeneralTexts, OfflineTranslation) {
    // Without names, the pieces "from ", " to " and "?" close up to "from  to ?", which shows that
    // no space is tied to a name being present.
    expectGeneralTexts({
        {"empty names keep the three pieces", en.translationRequestText(QString(), QString()),
         u"Could you send me the translation from  to ?"},
        {"source before target", en.translationRequestText(u"French"_qs, u"German"_qs),
         u"Could you send me the translation from French to German?"},
        {"translating ends in U+2026", en.translationWorking(), u"Translating\u2026"},
        {"install", en.translationInstall(), u"Install"},
    });
}

// Every text message of these features inserts its argument once and
// unchanged, isolation marks included, and adds nothing around it.
TEST_F(FindingGuideGeneralTexts, TextArgumentsAreInsertedOnceAndUnchanged) {
    // Reduces a message to a function of one text, so that a single loop can test messages with
    // one and with two arguments.
    struct TextMessage {
        const char* key;
        std::function<QString(const QString&)> build;
    };
    // Fills the argument that is not under test. It stays the same in both calls of a row, so it
    // cancels out when the two results are compared.
    const QString other = u"x"_qs;
    // Messages with two arguments have a row for each position. The lambdas capture by reference,
    // which holds because they are called only within this test.
    const std::vector<TextMessage> messages = {
        {"findingSearchContact", [&](const QString& t) { return en.findingSearchContact(t); }},
        {"findingDistanceMeters", [&](const QString& t) { return en.findingDistanceMeters(t); }},
        {"privateInternetDefaultRelay", [&](const QString& t) { return en.privateInternetDefaultRelay(t); }},
        {"noticeExpires date", [&](const QString& t) { return en.noticeExpires(t, other); }},
        {"noticeExpires time", [&](const QString& t) { return en.noticeExpires(other, t); }},
        {"guideHealthNoticeWithNumber", [&](const QString& t) { return en.guideHealthNoticeWithNumber(t); }},
        {"guideEdition", [&](const QString& t) { return en.guideEdition(t); }},
        {"birthDateInputExample", [&](const QString& t) { return en.birthDateInputExample(t); }},
        {"contactIdentityChanged", [&](const QString& t) { return en.contactIdentityChanged(t); }},
        {"waitingForContactConfirmation", [&](const QString& t) { return en.waitingForContactConfirmation(t); }},
        {"contactCardSendTo", [&](const QString& t) { return en.contactCardSendTo(t); }},
        {"bitchatWritePrivatelyTo", [&](const QString& t) { return en.bitchatWritePrivatelyTo(t); }},
        {"yesterday", [&](const QString& t) { return en.yesterday(t); }},
        {"weekday day", [&](const QString& t) { return en.weekday(t, other); }},
        {"weekday time", [&](const QString& t) { return en.weekday(other, t); }},
        {"full_date date", [&](const QString& t) { return en.full_date(t, other); }},
        {"full_date time", [&](const QString& t) { return en.full_date(other, t); }},
        {"privacy_policy_content", [&](const QString& t) { return en.privacy_policy_content(t); }},
        {"translationRequestText source", [&](const QString& t) { return en.translationRequestText(t, other); }},
        {"translationRequestText target", [&](const QString& t) { return en.translationRequestText(other, t); }},
    };
    // Right-to-left letters together with a literal "{name}" make a demanding argument. If a
    // message searched its text for placeholders again after inserting, it would replace part of
    // this name and the count below would drop to 0.
    const QString name = QString::fromStdString(isolatedNickname("\u05E9\u05D9\u05E8\u05D4 {name}"));
    // Without the marks at both ends, the loop would say nothing about whether messages keep them.
    ASSERT_TRUE(name.startsWith(QChar(0x2068)) && name.endsWith(QChar(0x2069)));
    for (const TextMessage& message : messages) {
        SCOPED_TRACE(message.key);
        const QString withName = message.build(name);
        EXPECT_EQ(withName.count(name), 1) << withName.toStdString();
        QString cut = withName;
        cut.remove(cut.indexOf(name), name.size());
        // With the name cut out, the rest must equal the message built from an empty text. For
        // findingSearchContact both sides are "Find ", so extra quotes or marks around the name
        // would show here.
        EXPECT_EQ(cut, message.build(QString()));
    }
    // The two arguments keep the order of the call.
    EXPECT_LT(en.noticeExpires(u"DATE"_qs, u"TIME"_qs).indexOf(u"DATE"_qs),
              en.noticeExpires(u"DATE"_qs, u"TIME"_qs).indexOf(u"TIME"_qs));
    // Upper-case markers do not occur in the English sentence, and the search is case-sensitive,
    // so each position found is that of the argument.
    EXPECT_LT(en.translationRequestText(u"SOURCE"_qs, u"TARGET"_qs).indexOf(u"SOURCE"_qs),
              en.translationRequestText(u"SOURCE"_qs, u"TARGET"_qs).indexOf(u"TARGET"_qs));
}

}  // namespace
}  // namespace ulvox

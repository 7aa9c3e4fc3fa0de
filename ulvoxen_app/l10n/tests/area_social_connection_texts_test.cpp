// The English texts of the public area, mutual aid and community, the social
// profile, sociable mode and introductions, profile transfer and contact
// cards, private internet, Bitchat, finding, offline translation, the radios,
// the temporary network, battery and relay mode, the self-test, the field
// test, and the legal, guide, invitation and sharing texts. Expected texts
// spell every typographic character by its code point.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/rules/fixed_names.h"

namespace ulvox {
namespace {

// One row of a table. The actual text is built together with the row, so a table calls its
// messages before the first comparison; the label is printed with a mismatch and tells apart rows
// that are checked on the same line.
struct AreaSocialTextCase {
    const char* what;
    QString actual;
    const char16_t* expected;
};

void expectAreaSocialTexts(const std::vector<AreaSocialTextCase>& cases) {
    for (const AreaSocialTextCase& c : cases) {
        // EXPECT rather than ASSERT lets the loop go on, so one run lists each differing row.
        // fromUtf16 without a length reads up to the terminating zero of the literal.
        EXPECT_EQ(c.actual, QString::fromUtf16(c.expected)) << c.what;
    }
}

QString fixedNameText(std::string_view name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

class AreaSocialConnectionTexts : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this lookup runs again every time
    // and no test can pass a changed object on to the next.
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

// areaRelayCount takes the count itself, so the message picks the plural form and writes the
// digits. English puts 1 alone into one: 0, 2 and 1500 share a wording, and 1500 stays ungrouped.
// areaAudience words 1 and 2 alike. The comma in 2,048 belongs to a text without arguments, so it
// says nothing about how counts are written.
TEST_F(AreaSocialConnectionTexts, PublicAreaCountsAndAuthorUpdates) {
    expectAreaSocialTexts({
        {"relay count 0 takes other with its digit", en.areaRelayCount(0), u"Taken over by 0 nearby devices"},
        {"relay count 1 names one device in words", en.areaRelayCount(1), u"Taken over by one nearby device"},
        {"relay count 2", en.areaRelayCount(2), u"Taken over by 2 nearby devices"},
        {"relay count 1500 without a separator", en.areaRelayCount(1500), u"Taken over by 1500 nearby devices"},
        {"audience 1 has no singular", en.areaAudience(1), u"\u2248 1 people"},
        {"audience 2", en.areaAudience(2), u"\u2248 2 people"},
        {"audience 12000 without a separator", en.areaAudience(12000), u"\u2248 12000 people"},
        {"update text of an end", en.updateFallback(en.updateFalseAlarm()), u"Update: False alarm"},
        {"update text of an empty clarification", en.updateFallback(QString()), u"Update: "},
        {"received today", en.areaReceived(u"14:05"_qs), u"Received 14:05"},
        {"received on another day", en.areaReceived(u"12/03/2026 \u00B7 14:05"_qs),
         u"Received 12/03/2026 \u00B7 14:05"},
        {"limit written with a comma", en.areaTooLong(), u"Keep it short: maximum 2,048 UTF-8 bytes."},
        {"alert title with the middle dot", en.areaAlert(), u"Alert \u00B7 whole area"},
        {"public hint with the middle dot", en.areaPublicHint(), u"Public \u00B7 estimated reach"},
        {"author's update apostrophe", en.authorUpdate(), u"Author\u2019s update"},
        {"author's original apostrophe", en.updateOriginalText(), u"Author\u2019s original text"},
        {"alert notice with the product name and its numbers", en.areaAlertNotice(),
         u"This public alert may be highlighted throughout the area for up to 6 hours. Reach is estimated and posting "
         u"is limited to one alert every 2 minutes. Ulvoxen does not contact emergency services."},
        {"stored", en.areaStored(), u"Saved here; it will be shared when someone is within reach."},
    });
}

// Labels that belong together are joined with a bar, so one comparison covers several messages,
// and two texts swapped between their keys show up as a mismatch.
TEST_F(AreaSocialConnectionTexts, MutualAidAndCommunity) {
    expectAreaSocialTexts({
        {"need ends in U+2026", en.aidNeed(), u"I need\u2026"},
        {"offer ends in U+2026", en.aidOffer(), u"I can offer\u2026"},
        {"hide author apostrophe", en.communityHideAuthor(), u"Also hide this author\u2019s messages"},
        {"public summary quotes the tab", en.communityPublicSummary(),
         u"\u201CAround me\u201D is a public space. People who receive your posts can read them, so keep personal "
         u"information in private conversations."},
        {"categories in their order",
         QStringList{en.aidWater(), en.aidFood(), en.aidCharging(), en.aidCare(), en.aidShelter(), en.aidTransport(),
                     en.aidLostItem(), en.aidFoundItem(), en.aidOther()}
             .join(u'|'),
         u"Water|Food|Charging|Care and medicines|Shelter|Transport or carpool|Lost item|Found item|Other"},
        {"anonymous block", en.anonymousBlockHint(),
         u"This blocks the current anonymous profile. It may appear again after its identifier changes."},
    });

    // This long text is checked by fragments and counts, so a rewording outside the fragments
    // passes as long as the counts hold.
    const QString rules = en.communityRules();
    EXPECT_EQ(rules.count(u"\n\n"_qs), 2);
    // Two separate paragraph breaks take 2 x 2 = 4 line feeds, so a fifth would be a stray one.
    EXPECT_EQ(rules.count(u'\n'), 4) << "no line break besides the two paragraph breaks";
    EXPECT_EQ(rules.count(u"Ulvoxen"_qs), 2);
    // The address comes from the constant, so changing either kProjectContactEmail or the text
    // alone fails here. The words around it pin its place between the label and the full stop.
    EXPECT_TRUE(rules.contains(u"Questions: "_qs + fixedNameText(l10n::kProjectContactEmail) +
                               u". Ulvoxen is not a substitute for emergency services."_qs));
    EXPECT_TRUE(rules.endsWith(u"emergency services."_qs));
    EXPECT_TRUE(rules.contains(u"up to 3 hours, or 6 hours for alerts"_qs));
    EXPECT_TRUE(rules.contains(QString::fromUtf16(u"another person\u2019s private information")));
    EXPECT_TRUE(rules.contains(QString::fromUtf16(u"both people\u2019s agreement")));
    // Searches the whole text, so a straight apostrophe also fails in the sentences that no
    // fragment above quotes.
    EXPECT_FALSE(rules.contains(u'\''));
}

// peerAge gets a number and applies no limits: 0 and 1000 come back as given, and 1000 has no
// separator. The 18 in the availability text is fixed wording, since that message takes no
// argument.
TEST_F(AreaSocialConnectionTexts, SocialProfile) {
    expectAreaSocialTexts({
        {"age 34", en.peerAge(34), u"34 years old"},
        {"age 0 is not checked", en.peerAge(0), u"0 years old"},
        {"age 1000 without a separator", en.peerAge(1000), u"1000 years old"},
        {"field names are single words",
         QStringList{en.socialProfileAvatar(), en.socialProfilePhoto(), en.socialProfileAbout(),
                     en.socialProfileAvailability(), en.socialProfileInterests()}
             .join(u'|'),
         u"Avatar|Photo|About|Availability|Interests"},
        {"colours in their order",
         QStringList{en.socialProfileColorBlue(), en.socialProfileColorTeal(), en.socialProfileColorGreen(),
                     en.socialProfileColorViolet(), en.socialProfileColorGrey()}
             .join(u'|'),
         u"Blue|Teal|Green|Violet|Grey"},
        {"public photo notice quotes Everyone", en.socialPublicPhotoNotice(),
         u"With \u201CEveryone\u201D, adults nearby can request this photo. Modified apps can bypass viewing "
         u"restrictions."},
        {"mode hint quotes the mode", en.socialPublicPhotoModeHint(),
         u"Turn on \u201CSociable mode\u201D to share your photo with everyone."},
        {"saving ellipsis", en.socialProfileSaving(), u"Saving\u2026"},
        {"18 stated in the text", en.socialProfileAgePublicAt18(), u"Everyone is available from age 18."},
    });
    EXPECT_TRUE(en.recognitionLifetimeHint().contains(u"for 24 hours after your last outgoing message"_qs));
}

// Empty names show what the messages write themselves: the space after Meet and the one before
// sent both remain, so nothing is trimmed. The English texts hold both apostrophe shapes, U+0027
// in the report failure and U+2019 in others, and the comparison treats them as different
// characters. Making them uniform in the catalogue means changing the expected text here too.
TEST_F(AreaSocialConnectionTexts, SociableModeRadarIntroductionsTransferAndCards) {
    expectAreaSocialTexts({
        {"meet with an empty name keeps its space", en.introductionRequest(QString()), u"Meet "},
        {"card received with an empty name keeps its space", en.contactCardReceived(QString()),
         u" sent you their contact details."},
        {"introduction of two names in the call's order", en.introductionConfirm(u"Ana"_qs, u"Kiwi"_qs),
         u"Ana and Kiwi will each get a request. They can chat if they both accept."},
        {"straight apostrophe in the report failure", en.sociableBlockedReportFailure(),
         u"This person is blocked. The report couldn't be saved. Try again."},
        {"typographic apostrophe in the ended introduction", en.introductionEnded(),
         u"The introduction didn\u2019t go ahead"},
        {"typographic apostrophe in the empty radar", en.peopleRadarEmpty(),
         u"There\u2019s no signal to show. Use List to see people."},
        {"introduce ends in U+2026", en.introduceTo(), u"Introduce to\u2026"},
        {"product name in the unavailable mode", en.sociableModeUnavailable(),
         u"Return to Home to finish setting up Ulvoxen."},
        {"product name in the update notice", en.contactCardUpdateRequired(u"Ana"_qs), u"Ana needs to update Ulvoxen."},
        {"transfer hint apostrophe", en.profileTransferMoveHint(),
         u"You can still read your conversations here. You\u2019ll send your next messages from the new phone."},
        {"transfer retry apostrophe", en.profileTransferRetryHint(),
         u"Couldn\u2019t finish the transfer. Bring both phones together and try again."},
    });
}

TEST_F(AreaSocialConnectionTexts, PrivateInternetBitchatFindingAndTranslation) {
    // U+2066 opens a left-to-right isolate and U+2069 closes it, which keeps the host names in
    // order inside right-to-left text. The caller supplies the marks; the expected sentence has
    // one pair, so a message that added its own would fail.
    const QString relays = u"\u2066relay.one.example, relay.two.example\u2069"_qs;
    expectAreaSocialTexts({
        {"relays inside the parentheses with their isolates", en.privateInternetDisclosure(relays),
         u"Your messages pass through Internet relays run by third parties (\u2066relay.one.example, "
         u"relay.two.example\u2069), under their own rules. They can keep your encrypted messages and see your "
         u"network address and when you send. They cannot read your messages."},
        {"expiry ends with a full stop after the date", en.privateInternetExpiry(u"Friday, 3 April 2026"_qs),
         u"Internet delivery is available until Friday, 3 April 2026."},
        {"product name while open", en.privateInternetOnlyWhileOpen(),
         u"Messages are sent and received over the Internet only while Ulvoxen is open."},
        {"plain apostrophe in the lost message", en.findingLostMessage(),
         u"I don't know where I am. Please help me find my way."},
        {"typographic apostrophe in the unavailable language", en.translationLanguageUnavailable(),
         u"This language isn\u2019t available offline yet."},
        {"typographic apostrophe in the mismatch", en.translationPackMismatch(),
         u"This language pack doesn\u2019t match your version of the app."},
        {"progress ends in U+2026", en.findingWorking(), u"In progress\u2026"},
        {"waiting ends in U+2026", en.findingSearchWaiting(), u"Waiting for a signal\u2026"},
        {"UWB kept", en.findingPreciseTitle(), u"Precise finding (UWB, experimental)"},
        {"size in parentheses", en.translationSendSize(u"2.5 MiB"_qs), u"Send (2.5 MiB)"},
        {"stop sound", en.findingStopRingAction(), u"Stop sound"},
    });
    // Compares the two messages with each other, so rewording the baby monitor's stop label alone
    // also fails this test.
    EXPECT_EQ(en.findingStopRingAction(), en.babyMonitorSoundStop());
    // One word of acknowledgement.
    EXPECT_FALSE(en.bitchatOkay().isEmpty());
    // An empty text has no space either, so without the check before it this one would pass on a
    // missing word.
    EXPECT_FALSE(en.bitchatOkay().contains(u' '));
}

// hotspotChangeMessage takes the name and then the size, while the English sentence writes 2.5 MB
// first. Both are QString, so swapped arguments compile and only the resulting text reveals them.
// relayModeStorage takes ready text and has no count to choose a plural by: "1" still gives "1
// messages", and the comma of 1,024 is the caller's.
TEST_F(AreaSocialConnectionTexts, RadiosHotspotBatteryAndRelayMode) {
    expectAreaSocialTexts({
        {"one word for Bluetooth", en.bluetoothLabel(), u"Bluetooth"},
        {"one word for the advanced section", en.advancedConnections(), u"Advanced"},
        {"starting ends in U+2026", en.bleStarting(), u"Starting Bluetooth\u2026"},
        {"size first in English, name first in the call", en.hotspotChangeMessage(u"Ana"_qs, u"2.5 MB"_qs),
         u"To exchange this 2.5 MB file with Ana, Ulvoxen can use a temporary Wi-Fi network. This may interrupt your "
         u"Wi-Fi connection; it will try to restore it afterwards. This choice covers only this file and its resumes. "
         u"The file stays end-to-end encrypted."},
        {"storage of one keeps the plural", en.relayModeStorage(u"1"_qs), u"1 messages waiting to pass"},
        {"storage as the page formats it", en.relayModeStorage(u"1,024"_qs), u"1,024 messages waiting to pass"},
        {"notification with the middle dot", en.relayModeNotification(),
         u"Relay mode enabled \u00B7 active while plugged in."},
        {"power status apostrophe", en.relayModePowerStatusUnavailable(),
         u"Relay paused. We can\u2019t tell if this computer is plugged in."},
        {"public profile in curly quotes", en.hotspotPublicNetworkMessage(),
         u"Windows has not confirmed that this temporary network uses the \u201CPublic\u201D profile. The file stays "
         u"pending. Connect both devices to the same Wi-Fi to continue."},
    });
}

// Values arrive as formatted text and the messages add only words and units: 0.7 becomes "Response
// in 0.7 s", and 100 becomes "Battery: 100%" with no space. As no number is passed, a delivery
// count of 1 can't select another form than 3 does.
TEST_F(AreaSocialConnectionTexts, SelfTestAndFieldTest) {
    expectAreaSocialTexts({
        {"response time inserted unchanged", en.selfTestResponseTime(u"0.7"_qs), u"Response in 0.7 s"},
        {"unit stays s", en.selfTestResponseTime(u"12.0"_qs), u"Response in 12.0 s"},
        {"waiting ends in U+2026", en.selfTestWaiting(), u"Looking for another phone\u2026"},
        {"notifications hint apostrophe", en.selfTestNotificationsHint(),
         u"Keep Ulvoxen open to see alerts, and check this device\u2019s notification settings."},
        {"bytes with the middle dot and the unit", en.fieldTestBytes(u"12,480"_qs, u"3,072"_qs),
         u"BLE (ATT): 12,480 B sent \u00B7 3,072 B received"},
        {"delivered stays the same for one", en.fieldTestDelivery(u"1"_qs, u"1,250"_qs),
         u"Private messages: 1 delivered \u00B7 median 1,250 ms"},
        {"delivery", en.fieldTestDelivery(u"3"_qs, u"1,250"_qs),
         u"Private messages: 3 delivered \u00B7 median 1,250 ms"},
        {"battery without a space before %", en.fieldTestBattery(u"100"_qs), u"Battery: 100%"},
    });
    // The message takes no argument, so 2,000 and its comma are fixed wording that doesn't follow
    // a limit set in code.
    EXPECT_TRUE(en.fieldTestPrivacy().contains(u"Only the latest 2,000 rows are exported."_qs));
    for (const QString& withName :
         {en.selfTestTitle(), en.selfTestNotificationsHint(), en.selfTestNoReply(), en.selfTestRelayHint(),
          en.selfTestRelayNoReply(), en.selfTestLanVisible(), en.selfTestLanNone()}) {
        // Only the presence of the name counts, wherever it stands. The text is printed on failure
        // because the loop reports each message from this same line.
        EXPECT_TRUE(withName.contains(u"Ulvoxen"_qs)) << withName.toStdString();
    }
}

// Dates are inserted as given, neither parsed nor reordered: "2024 Mar 5" comes back year first,
// so the date pattern is the caller's choice.
TEST_F(AreaSocialConnectionTexts, LegalGuideInvitationAndSharing) {
    expectAreaSocialTexts({
        {"action inserted once before the full stop", en.appInviteReadHint(u"Join"_qs),
         u"Paste the invitation or read its QR from an image, then choose Join."},
        {"published date after one space", en.guidePublishedOn(u"2024 Mar 5"_qs), u"Published on 2024 Mar 5"},
        {"reviewed date after one space", en.guideReviewedOn(u"2025 Jan 12"_qs), u"Source checked on 2025 Jan 12"},
        {"checksum keeps SHA-256", en.appShareChecksum(), u"File SHA-256"},
    });
    // The expected text is assembled around kProjectWebsite, so the sentence has to carry exactly
    // the address the constant holds, followed directly by a comma. Changing the constant fails
    // here until the text follows.
    EXPECT_EQ(en.appShareBrowserHint(),
              u"Start chatting in the browser now. Install the full app later from Google Play, "_qs +
                  fixedNameText(l10n::kProjectWebsite) + u", or a friend who installed it from the website."_qs);
}

// Messages whose arguments need more than a text in a sentence: a message
// kept as a bound function, one that states its limit instead of inserting
// its argument, and ones whose call order differs from the English order.
TEST_F(AreaSocialConnectionTexts, ArgumentHandling) {
    // bind turns the member function into a callable that needs only the number. The loop compares
    // it with the direct call and so checks the binding, not the wording, which the SocialProfile
    // test pins for 0, 34 and 1000.
    const std::function<QString(qint64)> age = en.bind(&AppLocalizations::peerAge);
    for (const qint64 years : {0, 18, 34, 120}) {
        EXPECT_EQ(age(years), en.peerAge(years)) << years;
    }
    // The argument doesn't reach the text: 25 still reads 40 characters, and 0 and 99 give equal
    // texts. A caller can't state another limit through this parameter.
    EXPECT_EQ(en.nickname_too_long(25), u"Nickname cannot exceed 40 characters."_qs);
    EXPECT_EQ(en.nickname_too_long(0), en.nickname_too_long(99));

    // The two markers are listed in the order the English sentence writes them, which can differ
    // from the order of the arguments.
    struct OrderCase {
        const char* what;
        QString actual;
        const char16_t* first;
        const char16_t* second;
    };
    // Upper-case markers can't be mistaken for the sentence's own words, as indexOf is
    // case-sensitive by default: in the field test row SENT is found where the argument stands,
    // not at the word "sent" after the unit.
    const OrderCase orders[] = {
        {"hotspot: size written before the name", en.hotspotChangeMessage(u"NAME"_qs, u"SIZE"_qs), u"SIZE", u"NAME"},
        {"file notification: file before the sender", en.notificationFileBody(u"FILE"_qs, u"SENDER"_qs), u"FILE",
         u"SENDER"},
        {"introduction: contact before the chosen person", en.introductionConfirm(u"FIRST"_qs, u"SECOND"_qs), u"FIRST",
         u"SECOND"},
        {"field test: sent before received", en.fieldTestBytes(u"SENT"_qs, u"RECEIVED"_qs), u"SENT", u"RECEIVED"},
    };
    for (const OrderCase& c : orders) {
        // The hotspot text begins "To exchange this SIZE file with NAME", so SIZE is found at 17
        // and NAME at 32, and 32 > 17 passes.
        const qsizetype first = c.actual.indexOf(QString::fromUtf16(c.first));
        const qsizetype second = c.actual.indexOf(QString::fromUtf16(c.second));
        // indexOf gives -1 for an absent marker. This check catches a lost first marker; a lost
        // second one fails the next check, as -1 is never greater than a position.
        EXPECT_GE(first, 0) << c.what;
        EXPECT_GT(second, first) << c.what;
    }
}

// Every message of these features that takes a name or a ready-made text
// inserts it once and unchanged, isolation marks included, and adds nothing
// around it: the text for an empty argument is the text with the name cut out.
TEST_F(AreaSocialConnectionTexts, TextArgumentsAreInsertedOnceAndUnchanged) {
    // The builder takes a single text, so a message with two arguments gets one row per argument,
    // with the other held at a fixed filler.
    struct TextMessage {
        const char* key;
        std::function<QString(const QString&)> build;
    };
    const QString other = u"x"_qs;
    // The lambdas capture by reference: the filler is declared before the vector and the
    // localisation object belongs to the fixture, so both outlive the calls. A new message with a
    // text argument isn't picked up by itself; it needs a row here.
    const std::vector<TextMessage> messages = {
        {"areaReceived", [&](const QString& t) { return en.areaReceived(t); }},
        {"updateFallback", [&](const QString& t) { return en.updateFallback(t); }},
        {"introductionConfirm contact", [&](const QString& t) { return en.introductionConfirm(t, other); }},
        {"introductionConfirm chosen", [&](const QString& t) { return en.introductionConfirm(other, t); }},
        {"introductionFrom", [&](const QString& t) { return en.introductionFrom(t); }},
        {"introductionRequest", [&](const QString& t) { return en.introductionRequest(t); }},
        {"contactCardUpdateRequired", [&](const QString& t) { return en.contactCardUpdateRequired(t); }},
        {"contactCardReceived", [&](const QString& t) { return en.contactCardReceived(t); }},
        {"privateInternetDisclosure", [&](const QString& t) { return en.privateInternetDisclosure(t); }},
        {"privateInternetExpiry", [&](const QString& t) { return en.privateInternetExpiry(t); }},
        {"translationSendSize", [&](const QString& t) { return en.translationSendSize(t); }},
        {"hotspotChangeMessage name", [&](const QString& t) { return en.hotspotChangeMessage(t, other); }},
        {"hotspotChangeMessage size", [&](const QString& t) { return en.hotspotChangeMessage(other, t); }},
        {"relayModeStorage", [&](const QString& t) { return en.relayModeStorage(t); }},
        {"selfTestResponseTime", [&](const QString& t) { return en.selfTestResponseTime(t); }},
        {"fieldTestBytes sent", [&](const QString& t) { return en.fieldTestBytes(t, other); }},
        {"fieldTestBytes received", [&](const QString& t) { return en.fieldTestBytes(other, t); }},
        {"fieldTestDelivery delivered", [&](const QString& t) { return en.fieldTestDelivery(t, other); }},
        {"fieldTestDelivery median", [&](const QString& t) { return en.fieldTestDelivery(other, t); }},
        {"fieldTestBattery", [&](const QString& t) { return en.fieldTestBattery(t); }},
        {"guidePublishedOn", [&](const QString& t) { return en.guidePublishedOn(t); }},
        {"guideReviewedOn", [&](const QString& t) { return en.guideReviewedOn(t); }},
        {"appInviteReadHint", [&](const QString& t) { return en.appInviteReadHint(t); }},
    };
    // A right-to-left nickname as the screens prepare it.
    const QString name = QString::fromStdString(isolatedNickname("\u05E9\u05D9\u05E8\u05D4 {name}"));
    // U+2068 opens a first-strong isolate and U+2069 closes it. ASSERT stops the test if either is
    // absent, since the loop would then prove nothing about marks being kept. The nickname also
    // holds {name}, which looks like a placeholder: a message that substituted again inside
    // inserted text would alter it and fail the count below.
    ASSERT_TRUE(name.startsWith(QChar(0x2068)) && name.endsWith(QChar(0x2069)));
    for (const TextMessage& message : messages) {
        SCOPED_TRACE(message.key);
        const QString withName = message.build(name);
        // A count of 0 means the argument was dropped or altered, 2 that it was written twice.
        EXPECT_EQ(withName.count(name), 1) << withName.toStdString();
        QString cut = withName;
        // Removes the name alone and leaves the spaces around it. "Response in NAME s" keeps two
        // spaces before the unit, and the empty argument has to give the same; a message that
        // trimmed or treated an empty text specially would differ.
        cut.remove(cut.indexOf(name), name.size());
        EXPECT_EQ(cut, message.build(QString()));
    }
}

}  // namespace
}  // namespace ulvox

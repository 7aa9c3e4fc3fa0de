// The English texts of the emergency, group, room, moment, talkie and baby
// monitor features: counts in plain digits or the decimal pattern, plural
// forms, names inserted unchanged, and the characters that must stay exact
// (U+2026, U+2019, U+00B7, U+2212, curly quotes, the product name). Expected
// texts spell every typographic character by its code point.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {
namespace {

// One row of a table of texts. The tests below fill such rows by calling the catalogue and hand
// them to expectFeatureTexts, which compares each one and labels a failure with what. Two checks
// go beyond the tables: one passes the same marked name through many messages and cuts it out
// again, the other reads en.json itself. The expected pointer is not owned; it refers to a
// null-terminated literal, which lives as long as the program.
struct FeatureTextCase {
    const char* what;
    QString actual;
    const char16_t* expected;
};

// Compares with EXPECT_EQ, so a wrong text does not hide the rows after it. The rows are built
// before the call, which means every catalogue method in a table has already run when the first
// comparison starts.
void expectFeatureTexts(const std::vector<FeatureTextCase>& cases) {
    for (const FeatureTextCase& c : cases) {
        // Without the label, a failure would point to this line for whichever table was being
        // checked; what tells the rows apart.
        EXPECT_EQ(c.actual, QString::fromUtf16(c.expected)) << c.what;
    }
}

class FeatureTexts : public ::testing::Test {
protected:
    // Being const, en allows only const calls, so no test can alter the catalogue object it reads
    // from.
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

// Accuracy and age are tried with a small number and with one above 999, because only the larger
// one can reveal a thousands separator: 1500 must stay "1500 m", not "1,500 m".
TEST_F(FeatureTexts, QuickMessagesLocationOutdoorAndNotifications) {
    expectFeatureTexts({
        {"accuracy in plain digits", en.locationAccuracy(12), u"Estimated accuracy: \u00B1 12 m"},
        {"accuracy 1500 without a separator", en.locationAccuracy(1500), u"Estimated accuracy: \u00B1 1500 m"},
        {"fix age in plain digits", en.locationAge(3), u"Fix age when sent: 3 min"},
        {"fix age 1440 without a separator", en.locationAge(1440), u"Fix age when sent: 1440 min"},
        {"bounds with the minus sign U+2212", en.locationInvalid(),
         u"Enter a latitude from \u221290 to 90 and a longitude from \u2212180 to 180."},
        {"recipients keep the caller's separators", en.locationRecipients(u"Kiwi, Ada"_qs), u"Recipients: Kiwi, Ada"},
        {"file first, sender second", en.notificationFileBody(u"map.png"_qs, u"Kiwi"_qs),
         u"Receiving map.png from Kiwi"},
        {"typographic apostrophe", en.expressHint(), u"The phrase appears in the recipient\u2019s language."},
        {"straight apostrophe in safe", en.expressSafe(), u"I'm safe"},
        {"straight apostrophe in coming", en.expressComing(), u"I'm on my way"},
        {"straight apostrophe in exit", en.expressExit(), u"I'm looking for an exit"},
        {"ellipsis while acquiring", en.locationAcquiring(),
         u"Finding a position\u2026 Without a network, GPS can take several minutes. You can cancel or enter "
         u"coordinates."},
        {"ellipsis while saving", en.notificationActionPending(), u"Saving\u2026"},
        {"two paragraphs and about 100 m", en.outdoorSafetyDetails(),
         u"Carry the safety equipment appropriate for your trip. Reception is never guaranteed: the body, obstacles "
         u"and wet snow can weaken Bluetooth signals. A phone running in the background may be harder to detect. Do "
         u"not rely on the app to find someone buried in an avalanche.\n\nAs a rough guide, direct range is a few "
         u"tens of metres, sometimes around 100 m in open terrain. No range is guaranteed."},
        {"product name in the summary", en.outdoorSafetySummary(),
         u"Ulvoxen is not an avalanche transceiver and does not notify emergency services."},
        {"product name in the private preview", en.notificationPrivatePreview(),
         u"Open Ulvoxen to read the notification."},
        {"product name in the refused action", en.notificationActionUnavailable(),
         u"Action unavailable. Open Ulvoxen."},
        {"snake_case key with both words capitalised", en.notification_cooldown(), u"Notification Cooldown"},
        {"last phrase of the picker", en.expressNo(), u"No"},
    });
}

TEST_F(FeatureTexts, GroupsAndGatherings) {
    // Only a count of exactly 1 takes the singular. Zero goes with the plural, giving "0 unread
    // messages" and "0 members". For gatheringArrivals the choice also changes the verb: 1 gives
    // "1 person is waiting", 2 gives "2 people are waiting". The 1000 rows show that the plural
    // form inserts plain digits.
    expectFeatureTexts({
        {"one unread", en.groupUnreadCount(1), u"1 unread message"},
        {"zero unread takes other", en.groupUnreadCount(0), u"0 unread messages"},
        {"1000 unread without a separator", en.groupUnreadCount(1000), u"1000 unread messages"},
        {"one member", en.groupMembersCount(1), u"1 member"},
        {"two members", en.groupMembersCount(2), u"2 members"},
        {"zero members", en.groupMembersCount(0), u"0 members"},
        {"1000 members without a separator", en.groupMembersCount(1000), u"1000 members"},
        {"one person waiting", en.gatheringArrivals(1), u"1 person is waiting"},
        {"two people waiting", en.gatheringArrivals(2), u"2 people are waiting"},
        {"1000 people waiting", en.gatheringArrivals(1000), u"1000 people are waiting"},
        {"sending ellipsis", en.groupPollSending(), u"Sending\u2026"},
        {"joining ellipsis", en.gatheringJoinPending(), u"Waiting to join\u2026"},
        {"24 hours written out", en.gatheringDay(), u"24 hours"},
    });
}

TEST_F(FeatureTexts, RoomsReactionsAndMoments) {
    // The six reaction names are joined with '|' so that one row covers them all, and a failure
    // prints the whole list. The names are not always the word in the method: reactionSurprised
    // gives "Surprise" and reactionSad gives "Sadness". With an empty mode, momentModeRequired
    // keeps the space before and the space after the gap, hence the two spaces in "Turn on  in
    // Settings".
    expectFeatureTexts({
        {"mode title inserted", en.momentModeRequired(u"Sociable mode"_qs),
         u"Turn on Sociable mode in Settings to share a moment."},
        {"empty mode keeps both spaces", en.momentModeRequired(QString()), u"Turn on  in Settings to share a moment."},
        {"middle dot with a space on each side", en.momentLifetimeNotice(), u"Private \u00B7 24 hours"},
        {"sharing ellipsis", en.momentSharing(), u"Sharing\u2026"},
        {"reaction names, not emoji",
         en.reactionThumbsUp() + u'|' + en.reactionHeart() + u'|' + en.reactionLaugh() + u'|' + en.reactionSurprised() +
             u'|' + en.reactionSad() + u'|' + en.reactionThanks(),
         u"Thumbs up|Heart|Laugh|Surprise|Sadness|Thanks"},
        {"room list end", en.roomOlder(), u"Show more"},
    });
}

// sosReceivedProgress takes two numbers, but only the second, the total, chooses between "contact"
// and "contacts". The pairs are picked to prove it: (0, 1) gives "0 of 1 contact" and (1, 2) gives
// "1 of 2 contacts". Choosing by the first number would turn both around, while (1, 1) reads the
// same under either rule.
TEST_F(FeatureTexts, SosSafetyStatusAndBeacon) {
    // safetyStored writes its singular in words, so 1 gives "one group" without a digit, while 0
    // and 2 are inserted as digits. sosCountdown has no plural, since the unit "s" stays the same
    // for 1 and 5. The two safety texts differ only in the full stop: the title has none and the
    // message ends with one.
    expectFeatureTexts({
        {"the alert's title", en.sosTitle(), u"SOS"},
        {"received 2 of 3: other by the total", en.sosReceivedProgress(2, 3), u"Received by 2 of 3 contacts"},
        {"received 0 of 1: one by the total", en.sosReceivedProgress(0, 1), u"Received by 0 of 1 contact"},
        {"received 1 of 1", en.sosReceivedProgress(1, 1), u"Received by 1 of 1 contact"},
        {"received 1 of 2: the received count never chooses", en.sosReceivedProgress(1, 2),
         u"Received by 1 of 2 contacts"},
        {"plain digits in the progress", en.sosReceivedProgress(1000, 1500), u"Received by 1000 of 1500 contacts"},
        {"count 1000 without a separator", en.sosReceivedCount(1000), u"Contacts who received it: 1000"},
        {"count 0", en.sosReceivedCount(0), u"Contacts who received it: 0"},
        {"countdown 5", en.sosCountdown(5), u"Sending in 5 s"},
        {"countdown 1 keeps the unit", en.sosCountdown(1), u"Sending in 1 s"},
        {"status for one group has no digit", en.safetyStored(1),
         u"Status saved for one group. Delivery is not yet confirmed."},
        {"status for two groups", en.safetyStored(2), u"Status saved for 2 groups. Delivery is not yet confirmed."},
        {"status for no group takes other", en.safetyStored(0),
         u"Status saved for 0 groups. Delivery is not yet confirmed."},
        {"sent at a time the caller formats", en.sosSentAt(u"14:05"_qs), u"SOS sent at 14:05"},
        {"product name in the rescue note", en.sosNoRescue(),
         u"This SOS does not call emergency services. Ulvoxen is not an avalanche transceiver."},
        {"product name in the Bitchat heading", en.bitchatSosRelayed(), u"SOS relayed from Ulvoxen"},
        {"safety title apostrophe", en.safetyTitle(), u"I\u2019m safe"},
        {"safety message apostrophe", en.safetyMessage(), u"I\u2019m safe."},
        {"owner's code apostrophe", en.beaconOwnerCode(), u"Owner\u2019s code"},
        {"beacon's screen apostrophe", en.beaconRecoveryUnknown(),
         u"Result unknown. Check the beacon\u2019s screen. If it still shows beacon mode, try again next to it."},
        {"beacon ellipsis", en.beaconAlertPending(), u"Waiting for someone to come within range\u2026"},
        {"default SOS text", en.sosDefaultMessage(), u"I need help."},
        {"recipients line equals the location one", en.sosRecipientsList(u"A"_qs), u"Recipients: A"},
    });
}

// Numbers follow two patterns within this one feature. Durations are inserted in plain digits, so
// 1440 gives "1440 min", whereas the group receipt uses the decimal pattern and turns 1200 and
// 1500 into "1,200 of 1,500". The duration limit takes no argument and has "1,440" written into
// its text.
TEST_F(FeatureTexts, ArrivalCheckIns) {
    expectFeatureTexts({
        {"minutes 15", en.arrivalMinutes(15), u"15 min"},
        {"minutes 1440 without a separator", en.arrivalMinutes(1440), u"1440 min"},
        {"hours 8", en.arrivalHours(8), u"8 h"},
        {"active message for 60", en.arrivalActiveMessage(60),
         u"I will confirm my arrival in 60 min. Start counting when you receive this message, then allow 15 extra "
         u"minutes. Without confirmation, try to contact me."},
        {"active message for 1440 without a separator", en.arrivalActiveMessage(1440),
         u"I will confirm my arrival in 1440 min. Start counting when you receive this message, then allow 15 extra "
         u"minutes. Without confirmation, try to contact me."},
        {"confirm step with typographic quotes", en.arrivalStepConfirm(en.arrivalConfirmAction()),
         u"When you arrive, tap \u201CI have arrived\u201D."},
        {"alert step with the grace period", en.arrivalStepAlert(15),
         u"Without news 15 min after the expected arrival, your contacts get an alert on their phones."},
        {"group receipt", en.arrivalGroupReceived(2, 5), u"Received by 2 of 5"},
        {"group receipt in the decimal pattern", en.arrivalGroupReceived(1200, 1500), u"Received by 1,200 of 1,500"},
        {"duration limit writes 1,440", en.arrivalDurationLimit(), u"Enter between 1 and 1,440 minutes."},
        {"straight apostrophe in the title", en.arrivalTitle(), u"Let my contacts know if I don't arrive"},
        {"straight apostrophe in the watching heading", en.arrivalWatching(), u"My contacts' trips"},
        {"grace period with the middle dot", en.arrivalGrace(),
         u"Waiting for confirmation \u00B7 15-minute grace period"},
        {"remaining time as the caller writes it", en.arrivalTimeRemaining(u"3:07"_qs), u"Time remaining: 3:07"},
        {"expected arrival", en.arrivalExpectedAt(u"18:30"_qs), u"Expected arrival around 18:30"},
    });
    // These longer texts are held only to naming the product, in this exact case, so their wording
    // can be edited without touching the test.
    for (const QString& withName : {en.arrivalIntro(), en.arrivalPlatformHint(), en.arrivalRequirements(),
                                    en.arrivalNoRescue(), en.arrivalNotificationBody()}) {
        // The loop has no labels, so the text itself is printed to show which of them failed.
        EXPECT_TRUE(withName.contains(u"Ulvoxen"_qs)) << withName.toStdString();
    }
    // The numbers the texts state are the feature's rules.
    EXPECT_TRUE(en.arrivalRules().contains(u"15 more minutes"_qs));
    // The 24 hours are part of the wording, not an argument; a change to that duration means
    // editing the catalogue and this line together.
    EXPECT_TRUE(en.arrivalConsentWarning().contains(u"24 hours"_qs));
}

TEST_F(FeatureTexts, TalkieLiveVideoAndPlayback) {
    // The audience count uses the decimal pattern, unlike the member and unread counts: 1000
    // becomes "1,000" and 1234567 becomes "1,234,567", with a separator after every three digits
    // from the right. There is no plural choice, since "Viewers" stays the same for 0, 1 and more.
    expectFeatureTexts({
        {"no viewers", en.liveVideoAudience(0), u"Viewers (0)"},
        {"one viewer keeps the word", en.liveVideoAudience(1), u"Viewers (1)"},
        {"viewers in the decimal pattern", en.liveVideoAudience(1000), u"Viewers (1,000)"},
        {"a million viewers", en.liveVideoAudience(1234567), u"Viewers (1,234,567)"},
        {"preparing ends in U+2026", en.talkiePreparing(u"Kiwi"_qs), u"Kiwi is recording a voice message\u2026"},
        {"stop", en.talkieLiveStop(), u"Stop"},
        {"stop recording is its own key", en.stopRecordingAction(), u"Stop recording"},
        {"open file with a capital F", en.openFile(), u"Open File"},
    });
    // The full stop belongs to the match, so the limit has to close its sentence.
    EXPECT_TRUE(en.talkiePublicHint().contains(u"up to 3 hours."_qs));
}

TEST_F(FeatureTexts, BabyMonitor) {
    // babyMonitorPauseNoise takes text, not a number, so the caller decides how the minutes are
    // written. An empty argument leaves both surrounding spaces, as in "Pause for  min".
    // setupBabyphoneAdvice opens with its argument, so an empty one leaves the colon as the first
    // character. The two recording notices are separate texts with different wording ("agreement"
    // for sound, "consent" for video), and editing one does not update the other.
    expectFeatureTexts({
        {"pause for 5", en.babyMonitorPauseNoise(u"5"_qs), u"Pause for 5 min"},
        {"pause with an empty argument", en.babyMonitorPauseNoise(QString()), u"Pause for  min"},
        {"advice with an empty argument starts at the colon", en.setupBabyphoneAdvice(QString()),
         u": use two devices with a verified contact."},
        {"battery low apostrophe", en.babyMonitorBatteryLow(), u"The monitoring phone\u2019s battery is low."},
        {"battery critical apostrophe", en.babyMonitorBatteryCritical(),
         u"The monitoring phone\u2019s battery is very low."},
        {"speaking apostrophe", en.babyMonitorReturnSpeaking(), u"You\u2019re speaking"},
        {"stopping", en.babyMonitorStopping(), u"Stopping\u2026"},
        {"preparing to record", en.babyMonitorRecordPreparing(), u"Preparing to record\u2026"},
        {"waiting for images", en.babyMonitorVideoWaiting(), u"Waiting for images\u2026"},
        {"starting sound", en.babyMonitorSoundPreparing(), u"Starting sound\u2026"},
        {"connecting voice", en.babyMonitorReturnPreparing(), u"Connecting your voice\u2026"},
        {"waiting for the other device", en.babyMonitorBrowserWaiting(), u"Waiting for the other device\u2026"},
        {"checking the recording", en.babyMonitorRecordVerifying(), u"Checking the recording\u2026"},
        {"sound notice", en.babyMonitorRecordNotice(),
         u"Record only with the agreement of the people concerned and in accordance with the law. Received sound "
         u"stays on this device; both phones show a recording indicator."},
        {"video notice", en.babyMonitorRecordVideoNotice(),
         u"Record only with the consent of the people concerned and in accordance with the law. Received images and "
         u"sound stay on this device; an indicator appears on both devices."},
        {"product name in the code entry", en.babyMonitorBrowserEntry(),
         u"On the computer, open the parent screen file downloaded from Ulvoxen, then enter this code."},
        {"product name under the download link", en.babyMonitorBrowserFile(),
         u"Open the file you downloaded from Ulvoxen."},
    });
}

// Every message that takes a name or a ready-made text inserts it once and
// unchanged, isolation marks included, and adds nothing around it: the text
// for an empty argument is the text for the name with the name cut out.
TEST_F(FeatureTexts, NameMessagesInsertTheirArgumentOnceAndUnchanged) {
    // Pairs a message with a label for failures. std::function gives the differing lambdas one
    // type, so that they fit in a single vector.
    struct NameMessage {
        const char* key;
        std::function<QString(const QString&)> build;
    };
    // The list is kept by hand: a new message that takes a name is checked here only once it is
    // added. Messages with two arguments need one entry for each, with the other held fixed.
    // notificationFileBody therefore appears twice, once with "Ada" as the sender and once with "a
    // file" as the file, and neither fixed value contains the name under test.
    const std::vector<NameMessage> messages = {
        {"notificationChatTitle", [&](const QString& name) { return en.notificationChatTitle(name); }},
        {"notificationNearbyBody", [&](const QString& name) { return en.notificationNearbyBody(name); }},
        {"notificationFileBody file", [&](const QString& name) { return en.notificationFileBody(name, u"Ada"_qs); }},
        {"notificationFileBody sender",
         [&](const QString& name) { return en.notificationFileBody(u"a file"_qs, name); }},
        {"locationRecipients", [&](const QString& name) { return en.locationRecipients(name); }},
        {"sosRecipientsList", [&](const QString& name) { return en.sosRecipientsList(name); }},
        {"sosIncoming", [&](const QString& name) { return en.sosIncoming(name); }},
        {"safetyGroupUnavailable", [&](const QString& name) { return en.safetyGroupUnavailable(name); }},
        {"arrivalOverdue", [&](const QString& name) { return en.arrivalOverdue(name); }},
        {"arrivalStepConfirm", [&](const QString& name) { return en.arrivalStepConfirm(name); }},
        {"arrivalExpectedAt", [&](const QString& name) { return en.arrivalExpectedAt(name); }},
        {"arrivalTimeRemaining", [&](const QString& name) { return en.arrivalTimeRemaining(name); }},
        {"arrivalLastMessage", [&](const QString& name) { return en.arrivalLastMessage(name); }},
        {"sosSentAt", [&](const QString& name) { return en.sosSentAt(name); }},
        {"talkieSpeaker", [&](const QString& name) { return en.talkieSpeaker(name); }},
        {"talkiePreparing", [&](const QString& name) { return en.talkiePreparing(name); }},
        {"momentModeRequired", [&](const QString& name) { return en.momentModeRequired(name); }},
        {"setupBabyphoneAdvice", [&](const QString& name) { return en.setupBabyphoneAdvice(name); }},
        {"babyMonitorPauseNoise", [&](const QString& name) { return en.babyMonitorPauseNoise(name); }},
    };
    // A right-to-left nickname as the screens prepare it.
    const QString name = QString::fromStdString(isolatedNickname("\u05E9\u05D9\u05E8\u05D4 {x}"));
    // Stops the test if either mark is absent, because the loop would then pass without showing
    // that messages keep the isolation marks. The braces in the nickname serve a similar end:
    // "{x}" looks like a placeholder and has to come through as ordinary characters.
    ASSERT_TRUE(name.startsWith(QChar(0x2068)) && name.endsWith(QChar(0x2069)));
    for (const NameMessage& message : messages) {
        // Adds the key to every failure in this round of the loop; the trace ends with the round,
        // so keys do not pile up.
        SCOPED_TRACE(message.key);
        const QString withName = message.build(name);
        const QString empty = message.build(QString());
        // A count of 0 means the name was altered on the way, for instance by losing a mark or
        // having "{x}" replaced; 2 means it was inserted twice.
        EXPECT_EQ(withName.count(name), 1) << withName.toStdString();
        QString cut = withName;
        cut.remove(cut.indexOf(name), name.size());
        // Building with an empty argument must give the same remainder. Quotes, spaces or marks
        // that a message put around a real name alone would survive the cut and make the two
        // differ.
        EXPECT_EQ(cut, empty);
    }
}

// Across the whole English catalogue an ellipsis is the one character
// U+2026, never three full stops.
TEST(EnglishCatalogueFile, WritesEveryEllipsisAsOneCharacter) {
    // The catalogue is read from disk while the test runs, so the directory macro must name a
    // place that exists on the machine running it, not just on the one that built it.
    std::ifstream file(std::string(ULVOX_L10N_CATALOGUE_DIR) + "/en.json", std::ios::binary);
    // Ends the test here, since parsing an unreadable stream would throw and bury the real cause
    // under a JSON error.
    ASSERT_TRUE(file) << "en.json cannot be read";
    // Parsing decodes JSON escapes, so the search below sees the characters a reader would get,
    // not their spelling in the file. The ordered type keeps the file's order, and failures are
    // listed in that order too.
    const auto catalogue = nlohmann::ordered_json::parse(file);
    int texts = 0;
    for (const auto& [key, value] : catalogue.items()) {
        // Entries whose key starts with '@' are not held to the rule and not counted. The string
        // check has to come before get<std::string>(), which throws for a value of another type.
        if (key.front() == '@' || !value.is_string()) continue;
        ++texts;
        EXPECT_EQ(value.get<std::string>().find("..."), std::string::npos) << key;
    }
    // Keeps the test from passing on nothing: an empty object, or one with only '@' entries, would
    // run no comparison at all.
    EXPECT_GT(texts, 0);
}

}  // namespace
}  // namespace ulvox

// The English catalogue: the texts whose exact characters matter (ellipses,
// typographic apostrophes, quotes, the product name) and how the messages
// treat their arguments.
#include <gtest/gtest.h>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {
namespace {

// Checks the English texts by calling the catalogue object directly and comparing the returned
// strings, whole or in part, with the expected characters. GoogleTest builds a new fixture for
// each TEST_F, so every test has its own en and none depends on the order they run in. Expected
// texts with characters outside ASCII are written as escapes and go through text(); plain ones use
// the _qs literal. A change of wording in the catalogue has to be matched here.
class EnglishTexts : public ::testing::Test {
protected:
    const AppLocalizations en = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

// The value must end in a null character, since fromUtf16 gets no length here and reads up to it;
// u"" literals do.
QString text(const char16_t* value) { return QString::fromUtf16(value); }

TEST_F(EnglishTexts, StartupTextsKeepTheEllipsisTheApostropheAndTheProductName) {
    EXPECT_EQ(en.startupOpening(), text(u"Opening Ulvoxen\u2026"));
    EXPECT_FALSE(en.startupOpening().contains(u"..."_qs));
    EXPECT_EQ(en.storageTabsInUseBody(), u"Close the other Ulvoxen tabs, then try again."_qs);
    EXPECT_EQ(en.historyKeyMissingBody(), text(u"The conversation history on this device can\u2019t be opened."));
    EXPECT_EQ(en.reset_button(), u"Reset"_qs);
}

TEST_F(EnglishTexts, SetupTextsStateTheirLimitsThemselves) {
    // The argument is not inserted: the text states 40 whatever it is given.
    EXPECT_EQ(en.nickname_too_long(25), u"Nickname cannot exceed 40 characters."_qs);
    // An argument of 40 would give the right text even if it were inserted, so 25 is the telling
    // value.
    EXPECT_EQ(en.nickname_too_long(40), en.nickname_too_long(25));
    EXPECT_EQ(en.nickname_instructions(),
              u"Enter your Nickname to continue. Your Nickname must be at least 3 characters long."_qs);
    // Only the presence of the product name is fixed for these four texts; the rest of their
    // wording may change freely.
    for (const QString& withName :
         {en.birthDateResetExplanation(), en.setupUseTitle(), en.ageUnavailableTitle(), en.ageUnavailableBody()}) {
        EXPECT_TRUE(withName.contains(u"Ulvoxen"_qs)) << withName.toStdString();
    }
    EXPECT_TRUE(en.setupBackgroundBattery().contains(u"Android"_qs));
}

TEST_F(EnglishTexts, ConversationMessagesInsertNamesOnceAndUnchanged) {
    // Empty names lay bare the fixed part of a message: the space before the full stop stays,
    // nothing is trimmed and no fallback name appears.
    EXPECT_EQ(en.conversationResumedWith(QString()), u"Chat resumed with ."_qs);
    EXPECT_EQ(en.conversationRequestTitle(QString()), u" would like to chat with you"_qs);
    EXPECT_EQ(en.conversationRequestTitle(u"Kiwi"_qs), u"Kiwi would like to chat with you"_qs);
    // The file's size comes first and the limit second; swapped, the text would claim a 2 MiB file
    // and a 40 MiB limit.
    EXPECT_EQ(en.fileNeedsFastLink(u"40 MiB"_qs, u"2 MiB"_qs),
              u"This file is 40 MiB; the Bluetooth limit is 2 MiB. Connect both devices to the same Wi-Fi, even "
              u"without Internet, then try again."_qs);
    EXPECT_EQ(en.fileRemainingLabel(u"3 min"_qs), u"Estimated time left: 3 min"_qs);
    // Sizes arrive as ready-made text, so the comma and the point in 1,024.5 are the caller's; the
    // message adds only a space and the unit.
    EXPECT_EQ(en.fileSizeKilobytes(u"1,024.5"_qs), u"1,024.5 KiB"_qs);
    EXPECT_EQ(en.fileSizeBytes(u"12"_qs), u"12 B"_qs);
    EXPECT_EQ(en.fileSizeMegabytes(QString()), u" MiB"_qs);
}

TEST_F(EnglishTexts, ConversationTextsKeepTypographyAndWrittenNumbers) {
    EXPECT_EQ(en.fileConnectingLabel(), text(u"Preparing a direct connection\u2026"));
    EXPECT_EQ(en.fileVerifyingLabel(), text(u"Verifying file\u2026"));
    EXPECT_EQ(en.conversationOutgoingHint(),
              text(u"Waiting for the other person\u2019s consent. Device verification remains optional."));
    EXPECT_EQ(en.fileWaitingFastLabel(),
              text(u"Waiting for a direct connection \u00B7 Resuming may take a few minutes."));
    EXPECT_EQ(en.messageTooLong(), u"Message too long (12,000 UTF-8 bytes maximum)."_qs);
    // The limit stands twice in this one text, so a new limit has to reach both places.
    EXPECT_EQ(en.largeFileUnsupported().count(u"32 MiB"_qs), 2);
    EXPECT_EQ(en.fileTooLarge(), u"This mode supports files up to 32 MB."_qs);
    EXPECT_EQ(en.startConversation(), en.chat());
}

TEST_F(EnglishTexts, ContactMessagesAddNoMarksOfTheirOwn) {
    // The callers isolate names (U+2068 ... U+2069); the catalogue keeps them.
    EXPECT_EQ(en.verifyPersonTitle(text(u"\u2068Kiwi\u2069")), text(u"Verify \u2068Kiwi\u2069"));
    EXPECT_EQ(en.verificationRequestTitle(u"Kiwi"_qs), u"Verify Kiwi in person"_qs);
    EXPECT_EQ(en.device_not_reachable(u"Kiwi"_qs), u"Kiwi is not reachable."_qs);
    EXPECT_EQ(en.verifyPersonHint(u"Kiwi"_qs),
              text(u"Compare this code with the one on Kiwi\u2019s phone. Confirm only if they match."));
    EXPECT_EQ(en.device_not_reachable(QString()), u" is not reachable."_qs);
}

TEST_F(EnglishTexts, ContactTextsNameTheProductAndKeepTheirCase) {
    // The spaces on both sides require the name as a separate word inside the sentence; at the
    // very start or next to punctuation it would not match.
    EXPECT_TRUE(en.inPersonUnavailable().contains(u" Ulvoxen "_qs));
    EXPECT_TRUE(en.nearbyStartHint().contains(u" Ulvoxen "_qs));
    EXPECT_EQ(en.blocked_users_title(), u"Blocked Users"_qs);
    EXPECT_EQ(en.device_offline(), u"Device Offline"_qs);
}

TEST_F(EnglishTexts, GeneralTextsWriteStepsInPlainDigitsAndKeepTheirQuotes) {
    EXPECT_EQ(en.onboardingStep(1, 4), u"Step 1 of 4"_qs);
    // 1234 shows what 1 and 4 cannot: the step number gets no thousands separator.
    EXPECT_EQ(en.onboardingStep(1234, 4), u"Step 1234 of 4"_qs);
    EXPECT_EQ(en.character_not_allowed(), u"The character \"|\" is not allowed."_qs);
    EXPECT_EQ(en.character_not_allowed().count(u'"'), 2);
    EXPECT_EQ(en.character_not_allowed().count(u'\''), 0);
    EXPECT_EQ(en.contactRenewalSending(), text(u"Sending the request\u2026"));
    EXPECT_EQ(en.welcome_title(), u"Welcome to Ulvoxen!"_qs);
    EXPECT_EQ(en.clear_message_history(), en.clear_message_history_title());
    EXPECT_EQ(en.one_hour(), u"1 hour"_qs);
    EXPECT_EQ(en.keep_last_100_messages(), u"Keep last 100 messages"_qs);
}

}  // namespace
}  // namespace ulvox

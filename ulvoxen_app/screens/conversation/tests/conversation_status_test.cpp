// The status tables: the dot's colour per device status in both themes, a
// message's icon and label per delivery state and when the bubble shows
// it, and the reactions in their order with the picker's tooltips.
#include "ulvoxen_app/screens/conversation/conversation_status.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/app_theme.h"

namespace ulvox {
namespace {

// Checks the status and reaction lookups against literal tables, without a window. The functions
// under test turn an enum value, with a theme or the texts, into a colour, an icon, a label or a
// yes or no. This helper builds the English texts on its first call and hands the same object to
// the later ones, so the reference it returns stays valid for the whole run.
const AppLocalizations& english() {
    static const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    return texts;
}

TEST(ConversationStatusTest, StatusDotColours) {
    // The two themes differ in brightness alone, so a difference in the dot's colour comes from
    // that.
    const auto light = appTheme(false, ThemeBrightness::light);
    const auto dark = appTheme(false, ThemeBrightness::dark);
    // Nearby has a fixed colour for each brightness, while the other statuses tested take theirs
    // from the theme's scheme and change along with it.
    EXPECT_EQ(statusIndicatorColor(DeviceStatus::nearby, light), 0xFF065F46u);
    EXPECT_EQ(statusIndicatorColor(DeviceStatus::nearby, dark), 0xFF6EE7B7u);
    EXPECT_EQ(statusIndicatorColor(DeviceStatus::online, light), light.scheme.primary);
    EXPECT_EQ(statusIndicatorColor(DeviceStatus::offline, dark), dark.scheme.onSurfaceVariant);
    EXPECT_EQ(statusIndicatorColor(DeviceStatus::all, light), light.scheme.onSurfaceVariant);
}

TEST(ConversationStatusTest, MessageStatusTable) {
    struct Row {
        MessageStatus status;
        const char* icon;
        const char* label;
    };
    // Encrypting, encrypted and sending look the same to the user, as one step called Sending.
    // Pending and waitingForFile share an icon, so only the label tells them apart.
    const Row rows[] = {
        {MessageStatus::pending, "schedule", "Pending"},
        {MessageStatus::encrypting, "more_horiz", "Sending"},
        {MessageStatus::encrypted, "more_horiz", "Sending"},
        {MessageStatus::sending, "more_horiz", "Sending"},
        {MessageStatus::relayed, "hub", "Sent to the network"},
        {MessageStatus::delivered, "done_all", "Delivered"},
        {MessageStatus::read, "check_circle", "Read"},
        {MessageStatus::waitingForFile, "schedule", "Waiting for file"},
        {MessageStatus::downloading, "downloading", "Receiving"},
        {MessageStatus::failed, "error_outline", "Failed"},
        {MessageStatus::cancelled, "stop_circle", "Transfer stopped"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto view = messageStatusView(row.status, english());
        // The icon is a C string, so STREQ is needed to compare its characters; EXPECT_EQ would
        // compare addresses.
        EXPECT_STREQ(view.icon, row.icon);
        EXPECT_EQ(view.label, QString::fromUtf8(row.label));
    }
    EXPECT_STREQ(messageStatusView(MessageStatus::sent, english()).icon, "check");
    EXPECT_EQ(messageStatusView(MessageStatus::decrypted, english()).label, english().messageSentLabel());
}

// The first argument is true for the user's own message. A received one shows its status only
// while something is open or has gone wrong, such as a file being fetched or a failure, and so not
// for decrypted or read.
TEST(ConversationStatusTest, WhenTheBubbleShowsTheIndicator) {
    EXPECT_FALSE(showsMessageStatus(false, MessageStatus::decrypted)) << "a received text";
    EXPECT_TRUE(showsMessageStatus(false, MessageStatus::downloading));
    EXPECT_TRUE(showsMessageStatus(false, MessageStatus::waitingForFile));
    EXPECT_TRUE(showsMessageStatus(false, MessageStatus::failed));
    EXPECT_FALSE(showsMessageStatus(false, MessageStatus::read));
    EXPECT_TRUE(showsMessageStatus(true, MessageStatus::read));
    EXPECT_TRUE(showsMessageStatus(true, MessageStatus::decrypted));
}

TEST(ConversationStatusTest, ReactionsInOrderWithTheirTooltips) {
    // The heart is two code points, U+2764 and the variation selector U+FE0F, and a symbol without
    // the second would not match. The other five are one code point each.
    const char32_t* symbols[] = {U"\U0001F44D", U"\u2764\uFE0F", U"\U0001F602",
                                 U"\U0001F62E", U"\U0001F622",   U"\U0001F64F"};
    // Both arrays run in the order of kReactionChoices and are read with the same index, so a
    // choice that is added or moved there needs the same change in each of them.
    const char* keys[] = {"reaction-choice-thumbsUp",  "reaction-choice-heart", "reaction-choice-laugh",
                          "reaction-choice-surprised", "reaction-choice-sad",   "reaction-choice-thanks"};
    int index = 0;
    for (const auto choice : kReactionChoices) {
        const auto view = reactionView(choice, english());
        EXPECT_EQ(view.symbol, QString::fromUcs4(symbols[index]));
        EXPECT_EQ(view.key, QString::fromLatin1(keys[index]));
        EXPECT_FALSE(view.label.isEmpty());
        EXPECT_EQ(reactionTooltip(choice, std::nullopt, english()), view.label) << "nothing marked without a reaction";
        ++index;
    }
    // The label is a text of its own and not the name in the key: sad reads Sadness.
    EXPECT_EQ(reactionView(PrivateReactionChoice::sad, english()).label, QStringLiteral("Sadness"));
    // Picking the reaction already set takes it back, so its tooltip says so. With heart set,
    // laugh keeps its plain label.
    EXPECT_EQ(reactionTooltip(PrivateReactionChoice::heart, PrivateReactionChoice::heart, english()),
              QStringLiteral("Remove reaction"));
    EXPECT_EQ(reactionTooltip(PrivateReactionChoice::laugh, PrivateReactionChoice::heart, english()),
              QStringLiteral("Laugh"));
}

}  // namespace
}  // namespace ulvox

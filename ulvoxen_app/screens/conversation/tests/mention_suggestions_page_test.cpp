// The mention suggestions in a window: one named row per member in the
// host's order, "Verified" for verified members, the shared-nickname
// avatars, and a tap reporting the member.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/mention_suggestions_model.h"

namespace ulvox {
namespace {

class MentionSuggestionsPageTest : public test::ScreenFixture {};

// Two members share the nickname Kite, so their rows are told apart by the avatar: the first
// carries the label "K", the second the symbol "A". Bo shares the name with nobody and his avatar
// label stays empty. The verified check accepts m2 alone, which ties the "Verified" text to the
// member id and not to the nickname.
TEST_F(MentionSuggestionsPageTest, RowsInOrderAndATapReportsTheMember) {
    MentionSuggestionsModel suggestions;
    suggestions.setCandidates({{"m1", "Kite", std::nullopt}, {"m2", "Kite", std::nullopt}, {"m3", "Bo", std::nullopt}},
                              [](const std::string& member) { return member == "m2"; },
                              lookupAppLocalizations(LocaleCode::parse(u"en")));
    const auto rows = suggestions.rows();
    // The size is asserted before the indexing below, which would read past the end of a shorter
    // list.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toMap()[QStringLiteral("avatarLabel")].toString(), QStringLiteral("K"));
    EXPECT_EQ(rows[1].toMap()[QStringLiteral("symbol")].toString(), QStringLiteral("A"));
    EXPECT_EQ(rows[1].toMap()[QStringLiteral("verifiedText")].toString(), QStringLiteral("Verified"));
    EXPECT_EQ(rows[2].toMap()[QStringLiteral("avatarLabel")].toString(), QString());
    EXPECT_EQ(suggestions.listLabel(), QStringLiteral("People to mention"));
    load(moduleUrl("Conversation", "GroupMentionSuggestions.qml"), {360, 400},
         {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&suggestions)}});
    settleScreen();
    // The spy starts after the page has settled, so the count covers the tap and nothing emitted
    // while loading.
    QSignalSpy chosen(&suggestions, &MentionSuggestionsModel::chosen);
    tap(QStringLiteral("group-mention-m2"));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("m2"));
    EXPECT_GE(item(QStringLiteral("group-mention-m1"))->height(), 48);
}

}  // namespace
}  // namespace ulvox

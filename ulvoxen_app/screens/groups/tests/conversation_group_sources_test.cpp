// The private groups as the conversation list reads them: joined and left
// groups become rows with only the messages the policy lets through,
// pending invitations are counted for their cards (and keep the empty state
// away), and the recovery row follows the transport's unreadable groups.
#include "ulvoxen_app/screens/people/conversation_group_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/groups/tests/groups_test_records.h"
#include "ulvoxen_app/screens/people/conversation_list_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::GroupState;
using test::testGroup;

// Runs private group records through conversationGroupSources and then feeds the resulting kinds
// of facts, an invitation count and an unreadable flag, to a ConversationListController. The first
// test checks the conversion alone: which records become rows, which are only counted, and which
// messages survive the author policy. The second skips the conversion, sets the display values by
// hand and checks the empty state and the recovery row after a rebuild.
TEST(ConversationGroupSourcesTest, JoinedGroupsAreRowsAndInvitationsAreCounted) {
    const std::vector<std::shared_ptr<const PrivateGroup>> groups = {
        testGroup("pending", "Picnic", GroupState::pending),
        testGroup("joined", "Family", GroupState::accepted,
                  {{"m1", "owner-1", 10, "hello", std::nullopt, true},
                   {"m2", "hidden", 20, "spam"},
                   {"m3", "member-0", std::nullopt, "", 3}},
                  false, 3),
        testGroup("left", "Club", GroupState::declined),
        testGroup("gathering", "Saturday", GroupState::pending, {}, true),
    };
    const auto shows = [](const std::string&, const std::string& author) { return author != "hidden"; };
    const ConversationGroupSources sources = conversationGroupSources(groups, shows);
    // A pending gathering counts like a pending fixed group: "pending" and "gathering" give 2, and
    // neither becomes a row.
    EXPECT_EQ(sources.invitations, 2);
    ASSERT_EQ(sources.groups.size(), 2U);
    const ConversationGroup& family = sources.groups[0];
    EXPECT_EQ(family.id, "joined");
    EXPECT_EQ(family.name, "Family");
    EXPECT_TRUE(family.accepted);
    EXPECT_EQ(family.joinedMembers, 3);
    // Of the three messages, m2 is dropped because its author is "hidden". m3 stays although it
    // has no time and an empty text, so index 1 below is m3.
    ASSERT_EQ(family.visibleMessages.size(), 2U);
    EXPECT_EQ(family.visibleMessages[0].text, QStringLiteral("hello"));
    EXPECT_EQ(family.visibleMessages[0].time, std::optional<std::int64_t>(10));
    EXPECT_TRUE(family.visibleMessages[0].read);
    EXPECT_EQ(family.visibleMessages[1].time, std::nullopt);
    EXPECT_EQ(family.visibleMessages[1].express, std::optional<std::int64_t>(3));
    EXPECT_EQ(family.visibleMessages[1].author, "member-0");
    EXPECT_TRUE(sources.groups[1].declined);
    // Without a policy every message shows.
    EXPECT_EQ(conversationGroupSources(groups, {}).groups[0].visibleMessages.size(), 3U);
}

class ConversationGroupListTest : public test::ScreenFixture {};

TEST_F(ConversationGroupListTest, InvitationsKeepTheEmptyStateAwayAndUnreadableGroupsShowTheRecoveryRow) {
    struct Case {
        const char* name;
        bool peopleMode;
        int invitations;
        bool quarantined;
        bool empty;
        bool recovery;
    };
    // The last case turns on people mode with both an invitation and unreadable groups set:
    // neither may show there, so the list counts as empty.
    const std::vector<Case> cases = {
        {"nothing", false, 0, false, true, false},
        {"an invitation", false, 1, false, false, false},
        {"unreadable groups", false, 0, true, true, true},
        {"the people list", true, 1, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConversationDisplay display;
        display.groupInvitations = c.invitations;
        display.groupsQuarantined = c.quarantined;
        ConversationListController list;
        list.setPeopleMode(c.peopleMode);
        // The provider holds a reference to display, which is declared before the list and so
        // outlives it.
        list.attach([&display] { return display; }, test::englishTexts());
        list.rebuildNow();
        EXPECT_EQ(list.emptyStateShown(), c.empty);
        EXPECT_EQ(list.groupRecoveryShown(), c.recovery);
        // The text is expected in every case, even where the row itself is not shown.
        EXPECT_EQ(list.groupRecoveryText(), test::englishTexts().groupPartialRecovery());
    }
}

}  // namespace
}  // namespace ulvox

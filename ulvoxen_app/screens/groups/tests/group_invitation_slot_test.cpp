// The conversation list's group invitations: one card per pending
// invitation in the groups list's order, the fixed group's Join and Ignore
// decided, a gathering's Join opening its join screen for that group, and
// every control named.
#include "ulvoxen_app/screens/groups/group_invitation_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/groups/tests/groups_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::GroupState;
using test::testGroup;

class GroupInvitationSlotTest : public test::ScreenFixture {
protected:
    std::vector<std::shared_ptr<const PrivateGroup>> groups;
    std::vector<std::string> decisions;
    std::vector<std::optional<std::string>> joins;

    GroupsScreenPorts ports() {
        GroupsScreenPorts p;
        p.read = [this] {
            GroupListInputs inputs;
            inputs.groups = groups;
            inputs.permitted = [](const PrivateGroup&) { return true; };
            return inputs;
        };
        p.available = [] { return true; };
        p.decide = [this](std::string id, bool join) -> QCoro::Task<void> {
            decisions.push_back((join ? "join " : "ignore ") + id);
            co_return;
        };
        p.openGatheringJoin = [this](std::optional<std::string> id) { joins.push_back(id); };
        return p;
    }
};

TEST_F(GroupInvitationSlotTest, EachPendingInvitationHasACardThatDecidesOrOpensTheJoinScreen) {
    groups = {testGroup("family", "Family", GroupState::pending), testGroup("done", "Team", GroupState::accepted),
              testGroup("meet", "Saturday picnic", GroupState::pending, {}, true)};
    QQuickItem* cards = load(moduleUrl("Groups", "GroupInvitationCards.qml"), {420, 900});
    ASSERT_NE(cards, nullptr);
    // The slot QML makes finds no transport in this graph: the test attaches.
    auto* slot = qvariant_cast<GroupInvitationSlot*>(cards->property("slot"));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->controller(), nullptr);
    slot->attach(ports(), test::englishTexts());
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("group-invitation-family")));
    EXPECT_TRUE(shows(QStringLiteral("group-invitation-meet")));
    EXPECT_FALSE(shows(QStringLiteral("group-invitation-done")));
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    tap(QStringLiteral("group-join-meet"));
    tap(QStringLiteral("group-ignore-family"));
    settleScreen();
    EXPECT_EQ(joins, (std::vector<std::optional<std::string>>{std::string("meet")}));
    EXPECT_EQ(decisions, std::vector<std::string>{"ignore family"});
    expectNoBindingFaults();
}

}  // namespace
}  // namespace ulvox

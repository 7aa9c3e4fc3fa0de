// The private groups screen on its ports: only the unavailable block
// without groups, one recovery at a time, invitation decisions (a
// gathering's join opens the join screen, a failure shows the generic
// notice and leaves the card, a group not permitted can still be ignored),
// and the page itself with every control named.
#include "ulvoxen_app/screens/groups/groups_page_controller.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/groups/tests/groups_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::GroupState;
using test::testGroup;

// 2026-06-15 12:00 UTC.
constexpr std::int64_t kPageNow = 1781524800000;

// Adapts a shared result to the task type that the ports return. The parameter is taken by value,
// so the suspended coroutine holds its own handle, and a test can finish the member later.
QCoro::Task<void> waitFor(SharedResult<void> result) { co_await result; }

// The fake application behind the ports. A test sets the input fields, drives the page, and reads
// back the counters and lists that the ports filled. The port closures hold a pointer to this
// object, so it has to stay in place and outlive the controller.
struct GroupsWorld {
    std::vector<std::shared_ptr<const PrivateGroup>> groups;
    bool available = true;
    bool quarantined = false;
    std::set<std::string> forbidden;
    int recoveries = 0;
    // Starts pending: a recovery stays open until the test completes or fails it.
    SharedResult<void> recovery;
    std::vector<std::pair<std::string, bool>> decisions;
    // Starts completed, so a decision finishes without help. A test that wants to look at a
    // decision still in progress puts a fresh result here first.
    SharedResult<void> decision = SharedResult<void>::completed();
    std::vector<std::string> opened;
    std::vector<std::string> joinScreens;
    std::vector<bool> creates;
    int safety = 0;
    int errors = 0;

    GroupsScreenPorts ports() {
        GroupsScreenPorts p;
        p.read = [this] {
            // The inputs are rebuilt from the current fields at each read, so a change to the
            // world shows up with the next read and not before.
            GroupListInputs inputs;
            inputs.groups = groups;
            inputs.localId = "me";
            // Evaluated when the controller asks, against the set as it is then. A group is
            // permitted unless its identifier is in the set.
            inputs.permitted = [this](const PrivateGroup& g) { return forbidden.count(g.id()) == 0; };
            inputs.zone = QTimeZone::utc();
            inputs.nowMs = kPageNow;
            return inputs;
        };
        p.available = [this] { return available; };
        p.quarantined = [this] { return quarantined; };
        p.recover = [this] {
            ++recoveries;
            return waitFor(recovery);
        };
        p.decide = [this](std::string id, bool join) {
            decisions.emplace_back(id, join);
            return waitFor(decision);
        };
        p.openGroup = [this](std::string id) { opened.push_back(id); };
        p.openCreate = [this](bool gathering) { creates.push_back(gathering); };
        // A missing identifier is recorded as "(none)", which keeps a join without a group apart
        // from one that names its gathering.
        p.openGatheringJoin = [this](std::optional<std::string> id) { joinScreens.push_back(id.value_or("(none)")); };
        p.chooseSafetyGroups = [this] { ++safety; };
        p.showError = [this] { ++errors; };
        return p;
    }
};

// The world is declared before the controller and so destroyed after it, which keeps the pointer
// inside the ports valid for the controller's whole life.
class GroupsPageTest : public test::ScreenFixture {
protected:
    GroupsWorld world;
    std::unique_ptr<GroupsPageController> controller;

    void open() { controller = std::make_unique<GroupsPageController>(world.ports(), test::englishTexts()); }
    QQuickItem* loadPage(QSize size = {480, 800}) {
        // A controller opened beforehand is kept; otherwise one is made here. Fields set before
        // this call are therefore already in place for the first read.
        if (!controller) open();
        return load(moduleUrl("Groups", "GroupsPage.qml"), size,
                    {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    }
};

TEST_F(GroupsPageTest, WithoutGroupsOnlyTheUnavailableBlockShowsAndRetriesOnceAtATime) {
    world.groups = {testGroup("g", "Family", GroupState::accepted)};
    // The world does hold a group, so the empty model checked below comes from the unavailable
    // state and not from a lack of records.
    world.available = false;
    loadPage();
    EXPECT_TRUE(shows(QStringLiteral("groupsUnavailable")));
    EXPECT_FALSE(shows(QStringLiteral("groupsCreate")));
    EXPECT_FALSE(shows(QStringLiteral("group-card-g")));
    EXPECT_EQ(controller->listModel().rowCount(), 0);

    tap(QStringLiteral("groupsRetry"));
    EXPECT_TRUE(controller->recovering());
    // The direct call gets past whatever the button does while disabled, so the controller's own
    // guard is tested as well as the control. Three attempts in all must leave one recovery.
    controller->recover();
    tap(QStringLiteral("groupsRetry"));
    EXPECT_EQ(world.recoveries, 1);
    // Set before the recovery completes, because the read that follows the completion has to find
    // the groups available.
    world.available = true;
    world.recovery.complete();
    settle();
    EXPECT_FALSE(controller->recovering());
    EXPECT_TRUE(shows(QStringLiteral("group-card-g")));
    EXPECT_FALSE(shows(QStringLiteral("groupsUnavailable")));
    EXPECT_EQ(world.errors, 0);
}

TEST_F(GroupsPageTest, AFailedRecoveryShowsTheGenericNoticeAndThePartialCardStays) {
    // Groups stay available here and the list is empty, so the partial recovery card and the empty
    // text must show together.
    world.quarantined = true;
    loadPage();
    EXPECT_TRUE(shows(QStringLiteral("groupsPartialRecovery")));
    EXPECT_TRUE(shows(QStringLiteral("groupsEmpty")));
    tap(QStringLiteral("groupsPartialRetry"));
    world.recovery.fail(std::make_exception_ptr(StateError("Groups unavailable")));
    settle();
    EXPECT_EQ(world.errors, 1);
    EXPECT_FALSE(controller->recovering());
    // The failure leaves the quarantine flag set, so the card with its retry has to remain.
    EXPECT_TRUE(shows(QStringLiteral("groupsPartialRecovery")));
}

TEST_F(GroupsPageTest, InvitationDecisions) {
    // One group for each case: an ordinary invitation, a gathering's invitation, an invitation
    // that is not permitted, and a group already accepted.
    world.groups = {testGroup("fixed", "Family", GroupState::pending),
                    testGroup("meet", "Picnic", GroupState::pending, {}, true),
                    testGroup("closed", "Old", GroupState::pending), testGroup("done", "Team", GroupState::accepted)};
    world.forbidden = {"closed"};
    // Tall enough that every card is on screen to be tapped.
    loadPage({480, 2400});
    EXPECT_TRUE(shows(QStringLiteral("group-invitation-fixed")));
    EXPECT_TRUE(shows(QStringLiteral("group-card-done")));
    EXPECT_FALSE(shows(QStringLiteral("group-card-fixed")));

    // A gathering's invitation is joined only with its current QR.
    tap(QStringLiteral("group-join-meet"));
    EXPECT_EQ(world.joinScreens, std::vector<std::string>{"meet"});
    // Joining a gathering only opens the other screen; the decide port must not be called.
    EXPECT_TRUE(world.decisions.empty());

    // Not permitted: the reason, a disabled join, a working Ignore.
    EXPECT_EQ(textOf(QStringLiteral("group-permission-closed")), test::englishTexts().groupRosterUnavailable());
    EXPECT_FALSE(item(QStringLiteral("group-join-closed"))->isEnabled());
    // A disabled button does not protect the method behind it, so the controller is called
    // directly and has to refuse by itself.
    controller->join(QStringLiteral("closed"));
    EXPECT_TRUE(world.decisions.empty());
    tap(QStringLiteral("group-ignore-closed"));
    settle();
    ASSERT_EQ(world.decisions.size(), 1U);
    // False stands for ignoring: the second value of a recorded decision says whether to join.
    EXPECT_EQ(world.decisions[0], std::make_pair(std::string("closed"), false));

    // A decision runs once; its failure shows only the generic notice.
    world.decision = SharedResult<void>();
    // The fresh result is still pending, so the card can be inspected while its decision runs:
    // both buttons are disabled.
    tap(QStringLiteral("group-join-fixed"));
    EXPECT_FALSE(item(QStringLiteral("group-join-fixed"))->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("group-ignore-fixed"))->isEnabled());
    controller->join(QStringLiteral("fixed"));
    controller->ignore(QStringLiteral("fixed"));
    // One entry is the earlier ignore of "closed" and one is this join. The two direct calls made
    // while it was pending add nothing.
    EXPECT_EQ(world.decisions.size(), 2U);
    world.decision.fail(std::make_exception_ptr(StateError("No pending invitation")));
    settle();
    EXPECT_EQ(world.errors, 1);
    EXPECT_TRUE(shows(QStringLiteral("group-invitation-fixed")));
    // The card is usable again after the failure and no identifier is left marked as deciding, so
    // the user can try once more.
    EXPECT_TRUE(item(QStringLiteral("group-join-fixed"))->isEnabled());
    EXPECT_TRUE(controller->deciding().isEmpty());
}

TEST_F(GroupsPageTest, TheListsActionsAndEveryControlNamed) {
    // The one message is unread, which gives this group both a preview and an unread mark. The
    // declined group has no messages and must show no mark.
    world.groups = {testGroup("done", "Team", GroupState::accepted, {{"m", "x", 5, "hello", std::nullopt, false}}),
                    testGroup("off", "Old team", GroupState::declined)};
    loadPage();
    EXPECT_EQ(textOf(QStringLiteral("group-preview-done")), QStringLiteral("hello"));
    EXPECT_TRUE(shows(QStringLiteral("group-unread-done")));
    EXPECT_FALSE(shows(QStringLiteral("group-unread-off")));
    EXPECT_FALSE(shows(QStringLiteral("groupsEmpty")));
    tap(QStringLiteral("group-card-off"));
    tap(QStringLiteral("groupsCreate"));
    tap(QStringLiteral("gatheringCreate"));
    tap(QStringLiteral("gatheringJoin"));
    tap(QStringLiteral("groupsChooseGroups"));
    EXPECT_EQ(world.opened, std::vector<std::string>{"off"});
    // The order follows the taps: false from creating a group, then true from creating a
    // gathering.
    EXPECT_EQ(world.creates, (std::vector<bool>{false, true}));
    EXPECT_EQ(world.joinScreens, std::vector<std::string>{"(none)"});
    EXPECT_EQ(world.safety, 1);
    // On failure the names found are printed, so the control at fault can be identified.
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    expectNoBindingFaults();
}

TEST_F(GroupsPageTest, ScreenshotGroupsPage) {
    // Puts the page's different cards into one picture. The message time is 3600000 ms before the
    // page's clock, that is 11:00 UTC on the same day, and the last argument gives the family
    // group four joined members.
    world.groups = {testGroup("meet", "Saturday picnic", GroupState::pending, {}, true),
                    testGroup("done", "Family", GroupState::accepted,
                              {{"m", "x", kPageNow - 3600000, "Dinner is at seven, bring the salad", std::nullopt, false}}, false, 4),
                    testGroup("off", "Old team", GroupState::declined)};
    world.quarantined = true;
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // The old controller outlives its page: the load drops the page first.
        const auto previous = std::move(controller);
        // The move left the member null, so a new controller is made for each look. The previous
        // one is destroyed at the end of the pass, after the load has replaced its page.
        open();
        loadPage(look.size);
        saveScreenshot(QStringLiteral("groups_list_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox

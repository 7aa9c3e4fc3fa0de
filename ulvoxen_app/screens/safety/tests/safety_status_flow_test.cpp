// The "I'm safe" flow over the real safety status on fakes, in a window:
// which dialog each state opens, what each button does, the group choice's
// working set and submit button, the result messages, the notice dialog and
// the notice card.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QTemporaryDir>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/safety/status/testing/safety_status_fakes.h"
#include "ulvoxen_app/screens/safety/safety_groups_controller.h"
#include "ulvoxen_app/screens/safety/safety_notice_card.h"
#include "ulvoxen_app/screens/safety/safety_status_screens.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

using namespace ulvox::safety;

// The fixture joins a real SafetyStatusService to in-memory preferences and records and a fake
// host, and runs runSafetyStatus over it as a coroutine kept in flow. A test prepares the service
// or the host, calls start, taps the dialog that is waiting, and calls finish, which awaits the
// end of the flow. Posts, selection and messages are settled after finish, so the outcome is
// checked there. A flow whose dialog is still open would keep finish waiting, so each test answers
// its dialog first.
const std::string kStored1 = "|Status saved for one group. Delivery is not yet confirmed.";
const std::string kStored2 = "|Status saved for 2 groups. Delivery is not yet confirmed.";
// The leading bar is part of the form in which the fixture's messages list records a message. The
// notice dialog and the notice card show the same sentence without it.
const std::string kIssue = "|Your status could not be sent to some groups.";
const std::string kPendingText = "|Some sends are still pending. Retry or abandon the remaining sends.";
const std::string kGeneric = "|Something went wrong. Please try again.";

class SafetyStatusFlowTest : public test::ScreenFixture {
protected:
    // Awaiting ready() means that no test meets a service that is still loading. Groups keep the
    // order in which they are added, so groupList[0] is g1 in the tests below.
    SafetyStatusFlowTest() {
        host.addGroup("g1", "Family", 3).memberNames = {"Ada", "Ben"};
        host.addGroup("g2", "Hikers").memberNames = {"Ada", "Chloé"};
        service = std::make_shared<safety::SafetyStatusService>(preferences, records, host, timers);
        service->onInit();
        test::runTask(test::awaitResult(service->ready()));
    }
    // The screen is torn down while the service is still open, and the service is closed
    // afterwards.
    void TearDown() override {
        ScreenFixture::TearDown();
        test::runTask(service->onClose());
    }

    AppLocalizations texts() { return graphTexts(graph()); }
    // Starts the flow over the root; it runs until a dialog waits.
    void start(bool configureOnly) {
        // The root is loaded once, so a test can start the flow several times over the same
        // window.
        if (!appRoot()) loadRoot();
        SafetyStatusOptions options;
        options.configureOnly = configureOnly;
        options.openGroups = [this] { ++groupsOpened; };
        // A QCoro task begins to run when it is called, so the flow has reached its first wait by
        // the time emplace returns. The task is kept so that finish can await it.
        flow.emplace(runSafetyStatus(ui(), texts(), *service, std::move(options)));
        settleScreen();
    }
    // The assertion leaves this helper but not the calling test. It catches a finish without a
    // start.
    void finish() {
        ASSERT_TRUE(flow.has_value());
        test::runTask(std::move(*flow));
        // Moving from the task leaves the optional engaged, so without the reset a second finish
        // would await a task that has been moved from.
        flow.reset();
        settleScreen();
    }
    // Leaves g1 and g2 selected with both sends pending. The two failures are used up by this
    // send, so a later retry reaches both groups.
    void makePending() {
        test::runTask(service->select({"g1", "g2"}));
        host.failPosts = 2;
        test::runTask(test::awaitResult(service->send("I’m safe.")));
        ASSERT_TRUE(service->hasPending());
        settle();
    }
    // Puts the notice in the store and opens a new service over the same stores, so the notice is
    // loaded as after a restart. Call it before start, because the flow works on the service that
    // is current when it begins.
    void makeNotice(SafetyNotice notice) {
        records.rows[kNoticeRecord] = safetyNoticeJson(notice);
        test::runTask(service->onClose());
        service = std::make_shared<safety::SafetyStatusService>(preferences, records, host, timers);
        service->onInit();
        test::runTask(test::awaitResult(service->ready()));
    }

    test::MemoryPreferencesStore preferences;
    test::MemorySafetyRecords records;
    test::FakeSafetyHost host;
    std::shared_ptr<safety::SafetyStatusService> service;
    // Engaged between start and finish.
    std::optional<QCoro::Task<void>> flow;
    int groupsOpened = 0;
};

// A selection made beforehand lets the flow go straight to sending, so finish needs no tap. One
// group gives the singular message.
TEST_F(SafetyStatusFlowTest, ARememberedGroupSendsAtOnceWithoutADialog) {
    test::runTask(service->select({"g2"}));
    start(false);
    finish();
    EXPECT_FALSE(shows(QStringLiteral("alertDialog")));
    ASSERT_EQ(host.posts.size(), 1u);
    EXPECT_EQ(host.posts[0].groupId, "g2");
    // The apostrophe is the typographic one, and a straight one would not match.
    EXPECT_EQ(host.posts[0].text, "I’m safe.");
    EXPECT_EQ(messages, (std::vector<std::string>{kStored1}));
}

// With nothing selected the flow cannot send at once and opens the choice, its submit button
// disabled until a group is ticked. Submitting stores the ticks as the service's selection and
// posts to both groups, hence the message for 2 groups.
TEST_F(SafetyStatusFlowTest, TheChoiceDialogSendsToTheTickedGroupsAndRemembersThem) {
    start(false);
    ASSERT_TRUE(shows(QStringLiteral("safetyGroupsDialog")));
    EXPECT_EQ(textOf(QStringLiteral("safetyChooseHint")),
              QStringLiteral("Choose the private groups to notify. No position is shared and nothing is posted "
                             "publicly."));
    EXPECT_FALSE(item(QStringLiteral("safetyGroupsSubmit"))->isEnabled());
    EXPECT_EQ(textOf(QStringLiteral("safetyGroupsSubmit")), QStringLiteral("Send status"));
    tap(QStringLiteral("safetyGroup-g1"));
    tap(QStringLiteral("safetyGroup-g2"));
    EXPECT_TRUE(item(QStringLiteral("safetyGroupsSubmit"))->isEnabled());
    tap(QStringLiteral("safetyGroupsSubmit"));
    finish();
    EXPECT_EQ(service->selection(), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(host.posts.size(), 2u);
    EXPECT_EQ(messages, (std::vector<std::string>{kStored2}));
}

// Here g1 is already remembered, which would send at once in the ordinary flow. With configureOnly
// the choice opens all the same and its button saves.
TEST_F(SafetyStatusFlowTest, ChoosingOnlySavesWithoutSending) {
    test::runTask(service->select({"g1"}));
    start(true);
    ASSERT_TRUE(shows(QStringLiteral("safetyGroupsDialog")));
    EXPECT_EQ(textOf(QStringLiteral("safetyGroupsSubmit")), QStringLiteral("Save Changes"));
    // The remembered g1 starts ticked, so this tap unticks it. The working set is then empty,
    // which disables the button until g2 is ticked.
    tap(QStringLiteral("safetyGroup-g1"));
    EXPECT_FALSE(item(QStringLiteral("safetyGroupsSubmit"))->isEnabled());
    tap(QStringLiteral("safetyGroup-g2"));
    tap(QStringLiteral("safetyGroupsSubmit"));
    finish();
    EXPECT_EQ(service->selection(), std::vector<std::string>{"g2"});
    EXPECT_TRUE(host.posts.empty());
    EXPECT_TRUE(messages.empty());
}

// A tick lives in the dialog's working set until submit, so cancelling leaves the service's
// selection empty.
TEST_F(SafetyStatusFlowTest, CancellingTheChoiceChangesNothing) {
    start(false);
    tap(QStringLiteral("safetyGroup-g1"));
    tap(QStringLiteral("safetyGroupsCancel"));
    finish();
    EXPECT_TRUE(service->selection().empty());
    EXPECT_TRUE(host.posts.empty());
    EXPECT_TRUE(messages.empty());
}

// Pending sends are dealt with before anything else, whichever way the flow was entered. The entry
// matters for abandon: from the emergency tab the flow ends there, from the groups list it goes on
// to the choice.
TEST_F(SafetyStatusFlowTest, ThePendingDialogRetriesOrAbandonsByEntry) {
    const struct {
        const char* name;
        bool configureOnly;
        const char* button;
        bool pendingAfter;
        bool choiceOpens;
        std::vector<std::string> messages;
    } cases[] = {
        {"close", false, "alertAction-close", true, false, {}},
        {"retry", false, "alertAction-retry", false, false, {kStored2}},
        {"abandon from the emergency tab", false, "alertAction-abandon", false, false, {}},
        {"abandon from the groups list", true, "alertAction-abandon", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        makePending();
        start(c.configureOnly);
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        EXPECT_EQ(textOf(QStringLiteral("alertText")),
                  QStringLiteral("Some sends are still pending. Retry or abandon the remaining sends.\n\n"
                                 "Statuses already saved in conversations are kept."));
        tap(QString::fromLatin1(c.button));
        settleScreen();
        EXPECT_EQ(shows(QStringLiteral("safetyGroupsDialog")), c.choiceOpens);
        // The choice is a second dialog of the same flow, and finish would wait on it if it stayed
        // open.
        if (c.choiceOpens) tap(QStringLiteral("safetyGroupsCancel"));
        finish();
        EXPECT_EQ(service->hasPending(), c.pendingAfter);
        EXPECT_EQ(messages, c.messages);
        // The "close" row leaves its sends pending and the "retry" row leaves posts behind, so
        // both are cleared before the next row.
        test::runTask(service->clearPending());
        host.posts.clear();
    }
}

TEST_F(SafetyStatusFlowTest, WithoutGroupsTheDialogLeadsToThePrivateGroups) {
    host.groupList.clear();
    // The order counts: groupsOpened is not reset between passes, so the cancelling pass must see
    // 0 before the other raises it to 1.
    for (const bool toGroups : {false, true}) {
        SCOPED_TRACE(toGroups);
        start(false);
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        EXPECT_EQ(textOf(QStringLiteral("alertText")), QStringLiteral("Join or create a private group first."));
        tap(toGroups ? QStringLiteral("alertAction-groups") : QStringLiteral("alertAction-cancel"));
        finish();
        EXPECT_EQ(groupsOpened, toGroups ? 1 : 0);
    }
}

TEST_F(SafetyStatusFlowTest, AChoiceOfGroupsGoneMeanwhileEndsWithTheGenericMessage) {
    start(false);
    tap(QStringLiteral("safetyGroup-g1"));
    // The dialog was filled while g1 existed. Removing it from the host before submit leaves a
    // choice with no group to send to, which ends in the generic message without a post.
    host.groupList.erase(host.groupList.begin());
    tap(QStringLiteral("safetyGroupsSubmit"));
    finish();
    EXPECT_TRUE(host.posts.empty());
    EXPECT_EQ(messages, (std::vector<std::string>{kGeneric}));
}

TEST_F(SafetyStatusFlowTest, AFailedPostEndsWithPendingAndAnUnreachableGroupWithTheIssue) {
    test::runTask(service->select({"g1", "g2"}));
    // One of two posts fails, so the flow ends with a send still pending. It is the one to g1,
    // since declining g1 below turns the retry into the issue message.
    host.failPosts = 1;
    start(false);
    finish();
    EXPECT_EQ(messages, (std::vector<std::string>{kPendingText}));
    messages.clear();
    host.groupList[0].declined = true;
    start(false);
    tap(QStringLiteral("alertAction-retry"));
    finish();
    EXPECT_EQ(messages, (std::vector<std::string>{kIssue}));
    // A group that cannot be reached is given up and not kept for another retry.
    EXPECT_FALSE(service->hasPending());
}

TEST_F(SafetyStatusFlowTest, ANoticeShowsItsDialogOnlyAndIsDismissedByClose) {
    makeNotice({{std::string(100, 'x'), "", "Hikers"}, true});
    // The pass that pops the dialog must come first, because it keeps the notice that the second
    // pass needs. Closing by the button then dismisses it.
    for (const bool configureOnly : {true, false}) {
        SCOPED_TRACE(configureOnly);
        start(configureOnly);
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        EXPECT_FALSE(shows(QStringLiteral("safetyGroupsDialog")));
        // The expired flag gives the first line, the issue the second, and each named group one
        // more. The name of 100 letters is cut to 80, the empty name gets no line, and the names
        // stand between the isolate marks U+2068 and U+2069.
        const QString expected =
            QStringLiteral("Your pending send expired. Send a new status only if it is still accurate.\n"
                           "Your status could not be sent to some groups.\n") +
            QStringLiteral("\u2068") + QString(80, QLatin1Char('x')) +
            QStringLiteral("\u2069: the group has changed or is no longer available.\n\u2068Hikers\u2069: the group "
                           "has changed or is no longer available.");
        EXPECT_EQ(textOf(QStringLiteral("alertText")), expected);
        if (!configureOnly) {
            tap(QStringLiteral("alertAction-close"));
        } else {
            // Gone another way: the notice stays.
            navigator().pop();
        }
        finish();
        EXPECT_EQ(service->notice().has_value(), configureOnly);
    }
    EXPECT_TRUE(host.posts.empty());
}

TEST_F(SafetyStatusFlowTest, TheNoticeCardFollowsTheNoticeAndOpensItsDialog) {
    int reviews = 0;
    SafetyNoticeCardController card(service, texts(), [&]() -> QCoro::Task<bool> {
        ++reviews;
        co_return true;
    }, {});
    EXPECT_FALSE(card.shown());
    test::runTask(service->select({"g1"}));
    host.failPosts = 1;
    test::runTask(test::awaitResult(service->send("safe")));
    // The failed send is merely pending so far. Declining the group makes resume give it up, and
    // that is what creates the notice the card shows.
    host.groupList[0].declined = true;
    QSignalSpy changes(&card, &SafetyNoticeCardController::changed);
    test::runTask(test::awaitResult(service->resume()));
    // At least one signal is asked for, as the number sent on the way does not matter.
    EXPECT_GE(changes.count(), 1);
    EXPECT_TRUE(card.shown());
    EXPECT_EQ(card.text(), QStringLiteral("Your status could not be sent to some groups."));
    EXPECT_EQ(card.texts().value(QStringLiteral("review")).toString(), QStringLiteral("Review send"));
    card.review();
    // The review handler is a coroutine, so the loop is run before counting.
    settle();
    EXPECT_EQ(reviews, 1);
}

// The isolates keep the right-to-left name from reordering the comma and the name beside it. No
// members give an empty string, without stray marks.
TEST(SafetyStatusTextsTest, MembersAreIsolatedAndJoined) {
    EXPECT_EQ(safetyMembersLine({"Ada", "علي"}),
              QStringLiteral("\u2068Ada\u2069, \u2068علي\u2069"));
    EXPECT_EQ(safetyMembersLine({}), QString());
}

}  // namespace
}  // namespace ulvox

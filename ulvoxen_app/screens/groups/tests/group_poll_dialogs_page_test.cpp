// The poll routes in a window: the close dialog shows the failure text and
// stays with its button enabled again, disables it once the guard fails and
// closes after a successful close; the voters dialog lists the voters and
// turns to the unavailable line when the poll goes; the poll sheet holds the
// form. Every control named.
#include <gtest/gtest.h>

#include <stdexcept>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/groups/group_bubble_menu.h"
#include "ulvoxen_app/screens/groups/group_poll_dialogs.h"
#include "ulvoxen_app/screens/groups/tests/group_bubble_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

// Shows the poll dialogs, the poll sheet and the bubble's action sheet through a real Navigator
// above a small page written to a temporary folder. Each show call gives a task, which the test
// keeps as a SharedResult, so it can go on tapping while the route is open and see at the end that
// closing the route finished the task. The models get their state through functions over the
// test's local variables. A changed variable does not reach the page by itself, so the test calls
// refresh on the model and lets the screen settle before it looks.
class GroupPollDialogsPageTest : public test::ScreenFixture {
protected:
    // The page goes to disk because load takes a URL. The QFile is local, so its destructor
    // flushes and closes the file before the caller loads it.
    QUrl plainPage() {
        const QString path = m_folder.filePath(QStringLiteral("Plain.qml"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"(import QtQuick
import QtQuick.Controls
Page { objectName: "plainPage"; title: "Hikers"; Accessible.name: title })");
        return QUrl::fromLocalFile(path);
    }
    // Removes the folder and the page in it when the test object is destroyed.
    QTemporaryDir m_folder;
};

TEST_F(GroupPollDialogsPageTest, TheCloseDialogShowsTheFailureAndStaysUntilAClose) {
    load(plainPage());
    // These three are captured by reference in the model's functions, so they steer the dialog
    // while it is open and must outlive it.
    bool holds = true;
    bool fails = true;
    int closes = 0;
    auto model = std::make_unique<GroupPollCloseDialogModel>(
        [&holds] { return holds; },
        [&](GroupPollCheck current) -> QCoro::Task<void> {
            // The model hands its guard on to the close call, and the guard must still hold when
            // the call starts.
            EXPECT_TRUE(current());
            ++closes;
            if (fails) throw std::runtime_error("closed meanwhile");
            co_return;
        },
        test::englishTexts());
    // Taken before the model is moved into the route. The pointer is used just while the dialog is
    // open, not after the confirming tap that closes it.
    GroupPollCloseDialogModel* raw = model.get();
    const auto shown = SharedResult<void>::fromTask(showGroupPollClose(navigator(), std::move(model)));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("group-poll-close-text")),
              QStringLiteral("The votes received so far will determine the final results."));
    EXPECT_EQ(unnamedControls(), std::vector<std::string>{});
    tap(QStringLiteral("group-poll-close-confirm"));
    settleScreen();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(textOf(QStringLiteral("group-poll-close-text")), QStringLiteral("Unable to save data. Please try again."));
    // The failure must leave the button usable, since a second tap on it is the way to try again.
    EXPECT_TRUE(item(QStringLiteral("group-poll-close-confirm"))->isEnabled());

    holds = false;
    // Without this the page would keep the button as it was, because nothing signals that holds
    // has changed.
    raw->refresh();
    settleScreen();
    EXPECT_FALSE(item(QStringLiteral("group-poll-close-confirm"))->isEnabled());

    holds = true;
    fails = false;
    raw->refresh();
    settleScreen();
    tap(QStringLiteral("group-poll-close-confirm"));
    settleScreen();
    EXPECT_EQ(closes, 2);
    // After the successful close the text is gone with its dialog, and the task that showed it has
    // finished.
    EXPECT_FALSE(shows(QStringLiteral("group-poll-close-text")));
    EXPECT_TRUE(shown.isFinished());
}

TEST_F(GroupPollDialogsPageTest, TheVotersDialogFollowsThePoll) {
    load(plainPage());
    auto group = test::bubbleGroup();
    // The numbers are option masks: 1 is bit 0, Hut, and 2 is bit 1, Lake. Ben and Chiara chose
    // Hut and Olga chose Lake, so with Chiara blocked the dialog for option 0 lists Ben alone.
    std::optional<GroupPollView> view =
        GroupPollView{*GroupPoll::create({"Hut", "Lake"}, false), false, {{"ben", 1}, {"chiara", 1}, {"olga", 2}}};
    std::set<std::string> blocked{"chiara"};
    // Captured by reference, so each refresh builds the content anew from the current view and
    // blocked set.
    auto model = std::make_unique<GroupPollVotersModel>([&] {
        return groupPollVotersContent(group.get(), view, 0, blocked, {}, test::englishTexts());
    });
    GroupPollVotersModel* raw = model.get();
    const auto shown = SharedResult<void>::fromTask(showGroupPollVoters(navigator(), std::move(model)));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("group-poll-voters-option")), QStringLiteral("Hut"));
    EXPECT_EQ(textOf(QStringLiteral("group-poll-voter-0")), QStringLiteral("Ben"));
    // Rows are numbered after the filtering: Ben is row 0, and no item at all is made for row 1.
    EXPECT_EQ(item(QStringLiteral("group-poll-voter-1")), nullptr) << "the blocked voter is left out";
    EXPECT_FALSE(shows(QStringLiteral("group-poll-voters-none")));
    EXPECT_EQ(unnamedControls(), std::vector<std::string>{});

    blocked.insert("ben");
    raw->refresh();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("group-poll-voters-none")), QStringLiteral("No voters to show."));

    // With no view the option's name disappears too, and the close button still has to work.
    view.reset();
    raw->refresh();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("group-poll-voters-unavailable")),
              QStringLiteral("This poll is no longer available."));
    EXPECT_FALSE(shows(QStringLiteral("group-poll-voters-option")));
    tap(QStringLiteral("group-poll-voters-close"));
    settleScreen();
    EXPECT_TRUE(shown.isFinished());
}

TEST_F(GroupPollDialogsPageTest, ThePollSheetHoldsTheForm) {
    load(plainPage());
    GroupPollFormModel::Host host;
    // The host answers yes to each check and its submit does nothing: the test is about the sheet
    // holding the form, not about posting.
    host.available = [] { return true; };
    host.current = [] { return true; };
    host.resumed = [] { return true; };
    host.fitness = std::make_shared<GroupEnginePollFitness>();
    host.submit = [](std::string, GroupPoll, std::function<bool()>) -> QCoro::Task<void> { co_return; };
    const auto shown = SharedResult<void>::fromTask(showGroupPollForm(navigator(), host, test::englishTexts()));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("group-poll-form")));
    EXPECT_EQ(unnamedControls(), std::vector<std::string>{});
    // Popped from outside, without the form's own buttons; the task has to finish on this way out
    // too.
    navigator().pop();
    settleScreen();
    EXPECT_TRUE(shown.isFinished());
}

// The bubble's actions through the shared sheet and information dialog.
TEST_F(GroupPollDialogsPageTest, TheBubblesSheetAndInformationDialog) {
    load(plainPage());
    const auto group = test::bubbleGroup();
    const auto message = test::bubbleEntry("m1", "olga", 0, "Hi",
                                           {{"status", test::statusMap({{"ben", "read"}, {"chiara", "pending"}})}});
    GroupBubbleInputs inputs;
    inputs.message = message;
    inputs.groupMessages = {message};
    // Ownership is given here and not worked out from the author's id. It is what keeps the report
    // action out of the sheet below.
    inputs.mine = true;
    inputs.text = QStringLiteral("Hi");
    inputs.author = QStringLiteral("Olga");
    inputs.canReact = true;
    inputs.canQuote = true;
    const auto bubble = groupBubblePresentation(inputs, test::englishTexts());
    std::vector<std::string> calls;
    GroupBubbleMenuPorts ports;
    ports.shown = [] { return true; };
    ports.quote = [&calls] { calls.push_back("quote"); };
    ports.react = [&calls](PrivateReactionChoice choice) {
        // The choice is recorded as its enum number, so a tap on the heart appears as "react 1".
        calls.push_back("react " + std::to_string(static_cast<int>(choice)));
    };
    Navigator* shownOn = &navigator();
    // The actions open their routes through this port, and the last argument tells whether the
    // route is a sheet. The navigator is captured as a pointer, so it must outlive the ports.
    ports.show = [shownOn](QUrl source, QVariantMap properties, bool sheet) {
        return showGroupBubbleRoute(*shownOn, std::move(source), std::move(properties), sheet);
    };

    auto sheet = SharedResult<void>::fromTask(
        showGroupBubbleActions(bubble, group, message, ports, test::englishTexts()));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("message-actions-sheet")));
    EXPECT_TRUE(shows(QStringLiteral("message-action-reply")));
    EXPECT_FALSE(shows(QStringLiteral("message-action-report"))) << "not on the user's own message";
    EXPECT_EQ(unnamedControls(), std::vector<std::string>{});
    tap(QStringLiteral("reaction-choice-heart"));
    settleScreen();
    // Choosing a reaction also closes the sheet, so the task is finished without a separate close.
    EXPECT_TRUE(sheet.isFinished());
    EXPECT_EQ(calls, std::vector<std::string>{"react 1"});

    // The first sheet is closed, so the information action needs a new one. The task is checked
    // after the information dialog, the second route of this run, has been closed as well.
    auto info = SharedResult<void>::fromTask(
        showGroupBubbleActions(bubble, group, message, ports, test::englishTexts()));
    settleScreen();
    tap(QStringLiteral("message-action-info"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("message-info-lines")));
    EXPECT_EQ(unnamedControls(), std::vector<std::string>{});
    tap(QStringLiteral("message-info-close"));
    settleScreen();
    EXPECT_TRUE(info.isFinished());
    expectNoBindingFaults();
}

}  // namespace
}  // namespace ulvox

// The poll actions of the group conversation on fake ports: the surface
// guard and everything that voids it (a pause, a roster change, a replaced
// or hidden poll), no post from a form opened before a pause, no vote on a
// hidden message, the voters without the blocked and the muted, and the
// close dialog's failure text.
#include "ulvoxen_app/screens/groups/group_poll_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/screens/groups/tests/group_bubble_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::bubbleEntry;
using test::bubbleGroup;
using test::englishTexts;

// Runs the poll actions against PollWorld, a set of plain fields behind fake screen and engine
// ports. The ports read the fields at the time of each call, so a test captures a guard, form or
// dialog first, then assigns to the fields and looks at what the captured object says. Votes,
// closes and posts reach the fake engine together with a check, and the engine calls that check
// before it records anything. Poll messages carry the option list built here, so two lists with
// different options make two different polls under one message id.
Value pollWireValue(std::vector<std::string> options) {
    Value::List list;
    for (auto& option : options) list.push_back(Value(option));
    return Value(ValueMap{{Value("options"), Value(std::move(list))}, {Value("multiple"), Value(false)}});
}

// The defaults describe a screen on which the surface guard holds, so each test changes just what
// it is about. The port lambdas capture this: a world must outlive the ports made from it and must
// not be copied or moved meanwhile.
struct PollWorld {
    bool resumed = true;
    // Counts pauses. After a pause and a resume the flag above is true again, but this number
    // differs from the captured one.
    std::uint64_t pause = 0;
    std::string shown = "group-1";
    std::uint64_t engine = 0;
    std::uint64_t route = 1;
    bool routeCurrent = true;
    bool visible = true;
    std::uint64_t visibility = 0;
    bool available = true;
    bool permitted = true;
    std::vector<std::shared_ptr<const PrivateGroup>> groups;
    std::set<std::string> hidden;

    // Read twice: when the creation is captured, where false gives no check at all, and again each
    // time the returned check is called.
    bool creationAllowed = true;
    // One entry per call of postPoll, holding what its check answered. A false entry is a post
    // that was handed over but not admitted.
    std::vector<bool> postsAdmitted;
    std::vector<std::pair<std::string, std::size_t>> votes;
    bool voteFails = false;
    int closes = 0;
    bool closeFails = false;
    // Empty means that the engine does not know the poll.
    std::optional<GroupPollView> view;
    std::set<std::string> blocked;
    std::set<std::string> muted;
    int taps = 0;
    int errors = 0;

    // The group as it was when the user opened something; tests pass it to the actions. The list
    // in groups is the current state and can move on to other objects while this one stays as it
    // was.
    std::shared_ptr<PrivateGroup> group = bubbleGroup();
    GroupEntryMap poll = bubbleEntry("p1", "olga", 0, "Where?", {{"poll", pollWireValue({"Hut", "Lake"})}});

    PollWorld() {
        group->messages = {poll};
        groups = {group};
    }

    // The group's poll entry edited as the engine edits it: a copy.
    void replaceEntry(GroupEntryMap entry) {
        // The shared group is copied and not edited in place, so a guard that captured the old
        // object meets a new one with a new message list, while group keeps the original poll.
        auto copy = std::make_shared<PrivateGroup>(*group);
        copy->messages = {std::move(entry)};
        groups = {copy};
    }

    GroupPollScreen screen() {
        GroupPollScreen s;
        s.resumed = [this] { return resumed; };
        s.pauseGeneration = [this] { return pause; };
        s.shownGroupId = [this] { return shown; };
        s.engineGeneration = [this] { return engine; };
        s.route = [this] { return route; };
        s.routeCurrent = [this] { return routeCurrent; };
        s.captureVisibleContent = [this] {
            // The generation is copied at capture, while both fields are read at the call.
            // Captured at 0, the check fails once visibility is 1, even though visible is true
            // again.
            return GroupPollCheck([this, at = visibility] { return visible && visibility == at; });
        };
        s.groupsAvailable = [this] { return available; };
        s.groupPermitted = [this](const PrivateGroup&) { return permitted; };
        s.groups = [this] { return groups; };
        s.showsGroupMessage = [this](const PrivateGroup&, const ValueMap& message) {
            return hidden.count(message.get("id").asText()) == 0;
        };
        return s;
    }

    GroupPollEngine engineCalls() {
        GroupPollEngine e;
        e.capturePollCreation = [this](const std::string&) -> std::optional<GroupPollCheck> {
            if (!creationAllowed) return std::nullopt;
            return GroupPollCheck([this] { return creationAllowed; });
        };
        e.postPoll = [this](std::string, std::string, std::int64_t, GroupPoll, GroupPollCheck canAdmit)
            -> QCoro::Task<void> {
            // The check is called when the post runs, not when the form was opened, so changes in
            // between count.
            postsAdmitted.push_back(canAdmit());
            co_return;
        };
        e.vote = [this](std::string, std::string id, GroupPollCheck current, std::int64_t,
                        std::size_t option) -> QCoro::Task<void> {
            // A stale check ends the call before anything is recorded, so votes lists just the
            // calls whose check held.
            if (!current()) throw std::runtime_error("cancelled");
            votes.emplace_back(id, option);
            // Thrown after the vote was recorded: a failing vote still adds an entry to votes.
            // closePoll below counts in the same order.
            if (voteFails) throw std::runtime_error("Poll vote revision exhausted");
            co_return;
        };
        e.closePoll = [this](std::string, std::string, GroupPollCheck current, std::int64_t) -> QCoro::Task<void> {
            if (!current()) throw std::runtime_error("cancelled");
            ++closes;
            if (closeFails) throw std::runtime_error("closed meanwhile");
            co_return;
        };
        e.pollFor = [this](const std::string&, const std::string&) { return view; };
        e.blocked = [this] { return blocked; };
        e.muted = [this] { return muted; };
        e.tapFeedback = [this] { ++taps; };
        e.showError = [this] { ++errors; };
        return e;
    }
};

class GroupPollActionsTest : public test::AsyncTest {};

TEST_F(GroupPollActionsTest, TheSurfaceGuardAndWhatVoidsIt) {
    // Each case gets a world of its own, captures the guard, applies one change and asks the same
    // guard again.
    struct Case {
        const char* name;
        std::function<void(PollWorld&)> change;
        bool holds;
    } cases[] = {
        {"nothing changed", [](PollWorld&) {}, true},
        {"another member's vote arrived", [](PollWorld& w) {
             // The message becomes a new object with an extra key, but its poll is equal to the
             // old one. The guard must therefore not depend on the identity of the entry, or each
             // incoming vote would void an open dialog.
             ValueMap edited = *w.poll;
             edited.set(Value("pollVotes"), Value(ValueMap{}));
             w.replaceEntry(std::make_shared<const ValueMap>(std::move(edited)));
         }, true},
        {"paused", [](PollWorld& w) { w.resumed = false; }, false},
        {"paused and resumed", [](PollWorld& w) { ++w.pause; }, false},
        {"another group shown", [](PollWorld& w) { w.shown = "group-2"; }, false},
        {"engine replaced", [](PollWorld& w) { ++w.engine; }, false},
        {"another route", [](PollWorld& w) { ++w.route; }, false},
        {"content covered", [](PollWorld& w) { w.visible = false; }, false},
        {"content covered and shown again", [](PollWorld& w) { ++w.visibility; }, false},
        {"groups unavailable", [](PollWorld& w) { w.available = false; }, false},
        {"group not permitted", [](PollWorld& w) { w.permitted = false; }, false},
        {"roster changed", [](PollWorld& w) {
             // The messages are carried over, so the poll is still there and the case turns on the
             // group alone.
             auto next = bubbleGroup("Hikers", 2);
             next->messages = w.group->messages;
             w.groups = {next};
         }, false},
        {"group left", [](PollWorld& w) { w.groups.clear(); }, false},
        {"group not accepted", [](PollWorld& w) {
             auto copy = std::make_shared<PrivateGroup>(*w.group);
             copy->accepted = false;
             w.groups = {copy};
         }, false},
        {"poll replaced", [](PollWorld& w) {
             // Same id, author and text, but Bridge in place of Lake: an equal message id is not
             // enough for the guard to hold.
             w.replaceEntry(bubbleEntry("p1", "olga", 0, "Where?", {{"poll", pollWireValue({"Hut", "Bridge"})}}));
         }, false},
        {"message gone", [](PollWorld& w) { w.replaceEntry(bubbleEntry("p2", "olga", 0, "Hi")); }, false},
        {"message hidden", [](PollWorld& w) { w.hidden.insert("p1"); }, false},
    };
    for (const auto& c : cases) {
        PollWorld world;
        const GroupPollCheck guard = captureGroupPollSurface(world.screen(), world.group, world.poll);
        // Checked before the change as well; otherwise a guard that was false from the start would
        // pass the cases that expect false.
        ASSERT_TRUE(guard()) << c.name;
        c.change(world);
        EXPECT_EQ(guard(), c.holds) << c.name;
    }
    // Without a message the poll itself is not asked.
    PollWorld world;
    const GroupPollCheck guard = captureGroupPollSurface(world.screen(), world.group);
    world.hidden.insert("p1");
    EXPECT_TRUE(guard());
}

TEST_F(GroupPollActionsTest, AFormOpenedBeforeAPauseNeverPosts) {
    PollWorld world;
    GroupPollActions actions(world.screen(), world.engineCalls(), englishTexts());
    auto host = actions.createPollHost(world.group);
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(host->fitness) << "the engine's size check";
    EXPECT_TRUE(host->available());
    const auto poll = GroupPoll::create({"Hut", "Lake"}, false);
    ASSERT_TRUE(poll.has_value());
    test::runTask(host->submit("Where?", *poll, [] { return true; }));
    ASSERT_EQ(world.postsAdmitted, std::vector<bool>{true});

    // To the background and back: the sheet opened before stays unusable.
    world.resumed = false;
    // With resumed back at true, the pause count going from 0 to 1 is the one difference left for
    // the host to notice.
    ++world.pause;
    world.resumed = true;
    EXPECT_FALSE(host->available());
    EXPECT_FALSE(host->current());
    test::runTask(host->submit("Where?", *poll, [] { return true; }));
    // The submit still reaches postPoll after the pause. The refusal travels in the check, so the
    // list grows by a false and does not stay at one entry.
    EXPECT_EQ(world.postsAdmitted, (std::vector<bool>{true, false})) << "the engine is told not to admit it";

    // The form's own check counts too.
    auto fresh = actions.createPollHost(world.group);
    ASSERT_TRUE(fresh.has_value());
    test::runTask(fresh->submit("Where?", *poll, [] { return false; }));
    EXPECT_EQ(world.postsAdmitted.back(), false);

    world.creationAllowed = false;
    EXPECT_FALSE(actions.createPollHost(world.group).has_value());
    // Allowed again first, so that the next refusal is due to the covered content and not to the
    // engine.
    world.creationAllowed = true;
    world.visible = false;
    EXPECT_FALSE(actions.createPollHost(world.group).has_value());
}

TEST_F(GroupPollActionsTest, VotesOnlyOnAShownPollFromTheCurrentRoute) {
    PollWorld world;
    GroupPollActions actions(world.screen(), world.engineCalls(), englishTexts());
    test::runTask(actions.vote(world.group, world.poll, 1));
    // Each entry is the message id and the option's index, so this is a vote for Lake.
    EXPECT_EQ(world.votes, (std::vector<std::pair<std::string, std::size_t>>{{"p1", 1}}));
    EXPECT_EQ(world.taps, 1);

    world.hidden.insert("p1");
    test::runTask(actions.vote(world.group, world.poll, 0));
    EXPECT_EQ(world.votes.size(), 1U) << "a hidden message takes no vote";
    EXPECT_EQ(world.taps, 1) << "and gives no feedback";
    // A vote refused by the guard is dropped quietly; the notice is for a vote that the engine
    // took up and failed.
    EXPECT_EQ(world.errors, 0);
    world.hidden.clear();

    world.routeCurrent = false;
    test::runTask(actions.vote(world.group, world.poll, 0));
    EXPECT_EQ(world.votes.size(), 1U) << "a covered screen takes no vote";
    world.routeCurrent = true;

    world.voteFails = true;
    test::runTask(actions.vote(world.group, world.poll, 0));
    EXPECT_EQ(world.errors, 1) << "the generic notice";
}

TEST_F(GroupPollActionsTest, AFailedVoteIsSilentOnceTheScreenMovedOn) {
    PollWorld world;
    GroupPollEngine engine = world.engineCalls();
    engine.vote = [&world](std::string, std::string, GroupPollCheck, std::int64_t, std::size_t) -> QCoro::Task<void> {
        // The route is lost before the throw, so the screen is already covered when the failure is
        // handled.
        world.routeCurrent = false;
        throw std::runtime_error("cancelled");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of being carried by the returned task.
        co_return;
    };
    GroupPollActions actions(world.screen(), std::move(engine), englishTexts());
    test::runTask(actions.vote(world.group, world.poll, 0));
    EXPECT_EQ(world.errors, 0);
}

TEST_F(GroupPollActionsTest, VotersLeaveOutTheBlockedAndTheMuted) {
    PollWorld world;
    // Each voter's number is a bit mask over the options, bit 0 for Hut and bit 1 for Lake. Olga's
    // 0b10 is Lake, Ben's 0b01 is Hut and Chiara's 0b11 is both, so option 0 gives Ben and Chiara,
    // option 1 Olga and Chiara.
    world.view = GroupPollView{*GroupPoll::create({"Hut", "Lake"}, true), false,
                               {{"olga", 0b10}, {"ben", 0b01}, {"chiara", 0b11}}};
    GroupPollActions actions(world.screen(), world.engineCalls(), englishTexts());
    auto voters = actions.voters(world.group, world.poll, 0);
    ASSERT_TRUE(voters.has_value());
    // The result is a function, not a list. Calling it again rebuilds the content from the current
    // state, which is how an open dialog follows changes.
    auto content = (*voters)();
    EXPECT_EQ(content.title, QStringLiteral("Voters"));
    EXPECT_TRUE(content.available);
    EXPECT_EQ(content.option, QStringLiteral("Hut"));
    EXPECT_EQ(content.voters, (QStringList{QStringLiteral("Ben"), QStringLiteral("Chiara")})) << "roster order";
    EXPECT_TRUE(content.noVoters.isEmpty());

    // One voter is blocked and the other muted, so the two sets together empty the list. The poll
    // stays available and the line for no voters appears.
    world.blocked = {"ben"};
    world.muted = {"chiara"};
    content = (*voters)();
    EXPECT_TRUE(content.voters.isEmpty());
    EXPECT_EQ(content.noVoters, QStringLiteral("No voters to show."));

    world.blocked.clear();
    world.muted.clear();
    EXPECT_EQ((*actions.voters(world.group, world.poll, 1))().voters,
              (QStringList{QStringLiteral("Olga"), QStringLiteral("Chiara")}));

    // The poll gone from the engine, or the roster changed under the open
    // dialog: only the unavailable line.
    world.view.reset();
    content = (*voters)();
    EXPECT_FALSE(content.available);
    EXPECT_EQ(content.unavailable, QStringLiteral("This poll is no longer available."));
    // The view is put back before the group changes, so the missing view cannot be the reason for
    // the unavailable line this time.
    world.view = GroupPollView{*GroupPoll::create({"Hut", "Lake"}, true), false, {{"ben", 1}}};
    world.groups = {bubbleGroup("Hikers", 2)};
    EXPECT_FALSE((*voters)().available);

    world.hidden.insert("p1");
    EXPECT_FALSE(actions.voters(world.group, world.poll, 0).has_value());
}

TEST_F(GroupPollActionsTest, TheCloseDialogShowsTheFailureAndStays) {
    PollWorld world;
    world.closeFails = true;
    GroupPollActions actions(world.screen(), world.engineCalls(), englishTexts());
    auto dialog = actions.closeDialog(world.group, world.poll);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("Close poll"));
    EXPECT_EQ(dialog->text(), QStringLiteral("The votes received so far will determine the final results."));
    EXPECT_TRUE(dialog->closeEnabled());
    QSignalSpy closed(dialog.get(), &GroupPollCloseDialogModel::closeRequested);
    // The fake engine does not suspend, so the close has finished when this returns and the
    // results can be read without running an event loop.
    dialog->close();
    EXPECT_EQ(world.closes, 1);
    EXPECT_TRUE(dialog->failed());
    EXPECT_EQ(dialog->text(), QStringLiteral("Unable to save data. Please try again."));
    EXPECT_TRUE(dialog->closeEnabled()) << "the button is enabled again";
    EXPECT_EQ(closed.count(), 0) << "the dialog stays";

    world.closeFails = false;
    dialog->close();
    // The counter includes the failed attempt. Success clears the failure and asks once for the
    // dialog to close.
    EXPECT_EQ(world.closes, 2);
    EXPECT_FALSE(dialog->failed());
    EXPECT_EQ(closed.count(), 1);

    // A roster change while the dialog is open: the button does nothing.
    auto late = actions.closeDialog(world.group, world.poll);
    ASSERT_NE(late, nullptr);
    world.groups = {bubbleGroup("Hikers", 2)};
    EXPECT_FALSE(late->closeEnabled());
    late->close();
    EXPECT_EQ(world.closes, 2);

    // Nor once its route was left, even when current again.
    world.groups = {world.group};
    auto left = actions.closeDialog(world.group, world.poll);
    left->setRouteCurrent(false);
    left->setRouteCurrent(true);
    left->close();
    EXPECT_EQ(world.closes, 2);
    world.hidden.insert("p1");
    EXPECT_EQ(actions.closeDialog(world.group, world.poll), nullptr);
}

}  // namespace
}  // namespace ulvox

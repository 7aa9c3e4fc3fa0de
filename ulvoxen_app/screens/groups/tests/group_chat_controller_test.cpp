// The group conversation's controller on fake ports: reading (one mark per
// batch, none for announcements, none while paused, covered or hidden),
// following the newest end, the group view the ui is told, and sending
// (admission checks only with a quote or a mention, an edited draft voids a
// quoted post, an expired quote, the 32 MiB limit, one reaction in flight
// and its withdrawal, an epoch change under the meeting dialog).
#include "ulvoxen_app/screens/groups/group_chat_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::chatMessage;
using test::kChatNow;

// Runs the group chat controller on a world of fakes and checks the rows, the composer state and
// the calls that reach the ports. Tests change fields of the world while a controller is open, and
// the ports read them when asked, so a change shows after refresh() or at the next action.
// Operations such as posting, reading and reacting return a SharedResult held by the world: left
// incomplete it keeps the operation in flight, and completing or failing it followed by settle()
// runs the rest. Opening again replaces the controller but keeps the world, so counters go on
// unless a test resets them.
class GroupChatControllerTest : public test::ScreenFixture {
protected:
    test::GroupChatWorld world;
    std::unique_ptr<GroupChatController> controller;

    void open(bool resumed = true) {
        controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), resumed);
    }
    // Settles as well, because a refresh can start asynchronous work such as a read mark, whose
    // result the tests look at right afterwards.
    void refresh() {
        controller->refresh();
        settle();
    }
};

TEST_F(GroupChatControllerTest, ReadingMarksOncePerBatchAndOnlyWhileReallySeen) {
    world.setMessages({chatMessage("a", "ben", "Hi")});
    // Not completed yet, so the read stays in flight and reading() can be observed while it runs.
    world.read = SharedResult<void>();
    open();
    settle();
    EXPECT_EQ(world.reads, 1);
    EXPECT_TRUE(controller->reading());
    // A second build while it runs starts no other.
    refresh();
    EXPECT_EQ(world.reads, 1);
    world.read.complete();
    settle();
    EXPECT_FALSE(controller->reading());

    struct Case {
        const char* name;
        ValueMap message;
        bool resumed;
        bool current;
        bool visible;
        int reads;
    };
    // The first row is the one that marks; the others each differ from it in one respect and
    // expect 0. The local member's own message is stored with read set to false explicitly, so the
    // author must be what excludes it.
    const Case cases[] = {
        {"someone else's unread message", chatMessage("b", "ben", "Ho"), true, true, true, 1},
        {"an unread announcement", chatMessage("b", "ben", "Meet", {{Value("gatheringAnnouncement"), Value(true)}}),
         true, true, true, 0},
        {"a message already read", chatMessage("b", "ben", "Ho", {{Value("read"), Value(true)}}), true, true, true, 0},
        {"the local member's own", chatMessage("b", "me", "Ho", {{Value("read"), Value(false)}}), true, true, true, 0},
        {"paused", chatMessage("b", "ben", "Ho"), false, true, true, 0},
        {"covered by another route", chatMessage("b", "ben", "Ho"), true, false, true, 0},
        {"content hidden", chatMessage("b", "ben", "Ho"), true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A completed result lets the case's read finish within settle(), so nothing stays in
        // flight when the next case replaces the controller.
        world.read = SharedResult<void>::completed();
        world.reads = 0;
        world.routeCurrent = c.current;
        world.visible = c.visible;
        world.setMessages({c.message});
        open(c.resumed);
        settle();
        EXPECT_EQ(world.reads, c.reads);
        // The reported view depends on being resumed and on the route, not on visible content: in
        // the last case the content is hidden and nothing is read, yet the view is still reported
        // as shown.
        EXPECT_EQ(world.groupViews.back(), c.resumed && c.current);
    }
    // Undoes what the last cases left in the world. With visible still false the part below would
    // start no read.
    world.routeCurrent = true;
    world.visible = true;

    // The screen closes while its read runs: the read goes on, the screen's
    // wait for it ends with the screen.
    world.read = SharedResult<void>();
    world.setMessages({chatMessage("c", "ben", "Bye")});
    open();
    settle();
    ASSERT_TRUE(controller->reading());
    // The count is static and may already include coroutines from elsewhere, so it is compared
    // with a baseline instead of 0.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    controller.reset();
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "the screen's wait for its read ends with it";
    // Completes the read after the controller is gone. Whatever continues from here must not touch
    // the destroyed screen.
    world.read.complete();
    settle();
}

TEST_F(GroupChatControllerTest, ResumingReadsAndAPauseRaisesTheGeneration) {
    world.setMessages({chatMessage("a", "ben", "Hi")});
    // Opens paused, so the unread message is left alone until setResumed(true).
    open(false);
    settle();
    EXPECT_EQ(world.reads, 0);
    controller->setResumed(true);
    settle();
    EXPECT_EQ(world.reads, 1);
    EXPECT_TRUE(world.groupViews.back());
    controller->setResumed(false);
    // The value is 1 after this single pause, so opening in the paused state did not count as one.
    EXPECT_EQ(controller->pauseGeneration(), 1);
    EXPECT_FALSE(world.groupViews.back());
    controller.reset();
    // Destroying the controller withdraws the group view exactly once, on top of the false already
    // reported by the pause.
    EXPECT_EQ(world.cleared, 1);
}

TEST_F(GroupChatControllerTest, TheUiKnowsTheGroupOnScreenOnlyWhileItIsShown) {
    // The notification controller asks this before it notifies or opens.
    loadRoot();
    setLifecycle(AppLifecycleState::resumed);
    // The token identifies who set the view. Both lambdas capture the same one by value, so the
    // clear refers to the entry that the set made and the token lives as long as the ports do.
    const UiOwner owner = std::make_shared<int>(0);
    GroupChatPorts ports = world.ports();
    ports.setGroupView = [this, owner](bool shown) { ui().setGroupView(owner, QStringLiteral("g1"), shown); };
    ports.clearGroupView = [this, owner] { ui().clearGroupView(owner); };
    controller = std::make_unique<GroupChatController>("g1", ports, test::englishTexts(), true);
    EXPECT_TRUE(ui().isGroupVisible(QStringLiteral("g1")));
    EXPECT_FALSE(ui().isGroupVisible(QStringLiteral("g2")));
    // A changed route is noticed at the next refresh(), whereas setResumed() further down reports
    // the view at once, without a refresh.
    world.routeCurrent = false;
    refresh();
    EXPECT_FALSE(ui().isGroupVisible(QStringLiteral("g1")));
    world.routeCurrent = true;
    refresh();
    EXPECT_TRUE(ui().isGroupVisible(QStringLiteral("g1")));
    controller->setResumed(false);
    EXPECT_FALSE(ui().isGroupVisible(QStringLiteral("g1")));
    controller->setResumed(true);
    EXPECT_TRUE(ui().isGroupVisible(QStringLiteral("g1")));
    controller.reset();
    EXPECT_FALSE(ui().isGroupVisible(QStringLiteral("g1")));
}

TEST_F(GroupChatControllerTest, FollowsTheNewestEndOnlyWithin96Pixels) {
    struct Case {
        double offset;
        int jumps;
    };
    // The limit itself is excluded: 95 still follows, 96 does not. A negative offset, as when the
    // list is pulled past its end, counts as being at the newest end.
    for (const Case c : {Case{-1, 1}, Case{0, 1}, Case{95, 1}, Case{96, 0}, Case{400, 0}}) {
        SCOPED_TRACE(c.offset);
        world.setMessages({chatMessage("a", "me", "Hi")});
        open();
        settle();
        // Attached after the first settle, so jumps emitted while opening are not counted.
        QSignalSpy jumps(controller.get(), &GroupChatController::jumpToNewest);
        // Has to be set before the new message arrives, since the refresh decides by the last
        // known offset whether to follow.
        controller->setListOffset(c.offset);
        world.setMessages({chatMessage("a", "me", "Hi"), chatMessage("b", "me", "Ho")});
        refresh();
        EXPECT_EQ(jumps.count(), c.jumps);
        // The same count again moves nothing.
        refresh();
        EXPECT_EQ(jumps.count(), c.jumps);
    }
}

TEST_F(GroupChatControllerTest, RowsCarryTheBubblesDecisions) {
    world.blacklisted = {"eve"};
    world.reactions["a"] = {{"ben", PrivateReactionChoice::heart}, {"me", PrivateReactionChoice::laugh}};
    // Stored oldest first while the rows run newest first, so the five entries a, e, q, x, r
    // become rows 4, 3, 2, 1 and 0.
    world.setMessages({chatMessage("a", "ben", "Hi"), chatMessage("e", "eve", "Spam"),
                       chatMessage("q", "me", "Re", {{Value("replyTo"), Value("a")}}),
                       chatMessage("x", "ben", "", {{Value("express"), Value(std::int64_t{1})}}),
                       chatMessage("r", "me", "Re", {{Value("replyTo"), Value("e")}})});
    open();
    const GroupMessagesModel& rows = controller->messages();
    ASSERT_EQ(rows.rowCount(), 5);
    // Newest first.
    EXPECT_EQ(rows.rowAt(0).id, QStringLiteral("r"));
    const GroupMessageRow& a = rows.rowAt(4);
    EXPECT_TRUE(a.quotable);
    EXPECT_TRUE(a.reactable);
    EXPECT_EQ(a.author, QStringLiteral("Ben"));
    // Holds the local member's own choice, laugh, and not Ben's heart. The list of reactions next
    // to it covers both members.
    EXPECT_EQ(a.reaction, static_cast<int>(PrivateReactionChoice::laugh));
    EXPECT_EQ(a.reactions.size(), 2);
    EXPECT_FALSE(rows.rowAt(3).quotable);  // a blacklisted author
    EXPECT_EQ(rows.rowAt(2).quoteText, QStringLiteral("Hi"));
    // The entry's own text is empty. The express key makes the row show a fixed text instead.
    EXPECT_EQ(rows.rowAt(1).text, test::englishTexts().expressSafe());
    // The quoted message may not be quoted: the preview says it is unavailable.
    EXPECT_TRUE(rows.rowAt(0).hasQuote);
    // The quote refers to a message from the blacklisted author. The row keeps its quote block and
    // leaves the text empty, so no words of that author reach the screen through someone else's
    // reply.
    EXPECT_TRUE(rows.rowAt(0).quoteText.isEmpty());
    EXPECT_TRUE(rows.rowAt(0).mine);
}

// The engine keeps a post for 24 hours and stores its expiry in protocol
// milliseconds: one posted 25 hours ago offers no Reply and cannot be
// chosen as quote, one posted a minute ago can.
TEST_F(GroupChatControllerTest, APostPastItsExpiryOffersNoReply) {
    constexpr std::int64_t kHourMs = 3600000;
    // Posted 25 hours ago with 24 hours to live, the old message ended one hour before kChatNow,
    // which is the value given as its expiry.
    world.setMessages({chatMessage("old", "ben", "Yesterday",
                                   {{Value("time"), Value(kChatNow - 25 * kHourMs)},
                                    {Value("expires"), Value(kChatNow - kHourMs)}}),
                       chatMessage("new", "ben", "Today")});
    open();
    const GroupMessagesModel& rows = controller->messages();
    ASSERT_EQ(rows.rowCount(), 2);
    EXPECT_EQ(rows.rowAt(1).id, QStringLiteral("old"));
    EXPECT_FALSE(rows.rowAt(1).quotable);
    EXPECT_TRUE(rows.rowAt(0).quotable);
    // Calls the controller directly, past the row's quotable flag, so the refusal must also exist
    // in chooseQuote().
    controller->chooseQuote(QStringLiteral("old"));
    EXPECT_FALSE(controller->hasQuote());
    controller->chooseQuote(QStringLiteral("new"));
    EXPECT_TRUE(controller->hasQuote());
}

TEST_F(GroupChatControllerTest, APostWithoutQuoteOrMentionIsHandedNoCheckAndKeepsAnEditedDraft) {
    open();
    // The spaces around the text are there to show that the post is trimmed, while the composer
    // keeps the draft as typed.
    controller->composer()->setText(QStringLiteral("  Hello  "));
    world.post = SharedResult<void>();
    controller->send();
    ASSERT_EQ(world.posts.size(), 1U);
    EXPECT_EQ(world.posts[0].text, "Hello");
    // An empty function rather than one that answers true: with neither quote nor mention there is
    // nothing to check again at the time of posting.
    EXPECT_FALSE(world.posts[0].canAdmit);
    EXPECT_TRUE(controller->sending());
    // A second send while it runs does nothing.
    controller->send();
    EXPECT_EQ(world.posts.size(), 1U);
    // Edits the draft while the post runs. On completion the draft differs from what was sent, so
    // it is kept; clearing it would lose the new words.
    controller->composer()->setText(QStringLiteral("Hello again"));
    world.post.complete();
    settle();
    EXPECT_FALSE(controller->sending());
    EXPECT_EQ(controller->composer()->text(), QStringLiteral("Hello again"));

    // Completed with the same draft: the composer is cleared.
    world.post = SharedResult<void>::completed();
    // Sends the kept draft and changes nothing in the meantime, so this time the draft matches the
    // post and is cleared.
    controller->send();
    settle();
    EXPECT_TRUE(controller->composer()->text().isEmpty());
    EXPECT_EQ(world.errors, 0);
}

TEST_F(GroupChatControllerTest, EditingCancelsAQuotedPostAndAnExpiredQuoteIsUnavailable) {
    // Stored as already read, so that opening the conversation starts no read mark beside the post
    // under test.
    world.setMessages({chatMessage("a", "ben", "Lunch?", {{Value("read"), Value(true)}})});
    open();
    controller->chooseQuote(QStringLiteral("a"));
    EXPECT_TRUE(controller->hasQuote());
    EXPECT_EQ(controller->quoteText(), QStringLiteral("Lunch?"));
    EXPECT_EQ(world.taps, 1);

    controller->composer()->setText(QStringLiteral("Yes"));
    world.post = SharedResult<void>();
    controller->send();
    ASSERT_EQ(world.posts.size(), 1U);
    // The quote is what brings the check along. It is called here before and after an edit to show
    // that it compares with the composer at that moment.
    ASSERT_TRUE(world.posts[0].canAdmit);
    EXPECT_EQ(world.posts[0].replyTo, std::optional<std::string>("a"));
    // The epoch of the group at the time of sending travels with the post.
    EXPECT_EQ(world.posts[0].expectedEpoch, std::optional<std::int64_t>(1));
    EXPECT_TRUE(world.posts[0].canAdmit());
    controller->composer()->setText(QStringLiteral("Yes, at one"));
    EXPECT_FALSE(world.posts[0].canAdmit());
    // Ends the post as a failed admission does. The user sees one error, and both the edited draft
    // and the quote stay in place, so the post can be sent again.
    world.post.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
    settle();
    EXPECT_EQ(world.errors, 1);
    EXPECT_EQ(controller->composer()->text(), QStringLiteral("Yes, at one"));
    EXPECT_TRUE(controller->hasQuote());

    // The quoted message expires while chosen: nothing is sent.
    world.nowMs = kChatNow + 3600000;
    refresh();
    EXPECT_EQ(controller->quoteText(), QStringLiteral("Message unavailable"));
    controller->send();
    settle();
    // Still the one post from before, so the refused send added none.
    EXPECT_EQ(world.posts.size(), 1U);
    ASSERT_EQ(world.messages.size(), 1U);
    EXPECT_EQ(world.messages[0], std::make_pair(QStringLiteral("Error"), QStringLiteral("Message unavailable")));
    EXPECT_TRUE(controller->hasQuote());
}

TEST_F(GroupChatControllerTest, HiddenContentDropsTheQuote) {
    world.setMessages({chatMessage("a", "ben", "Lunch?", {{Value("read"), Value(true)}})});
    open();
    controller->chooseQuote(QStringLiteral("a"));
    ASSERT_TRUE(controller->hasQuote());
    world.hide();
    // The controller is told about the hidden content directly, and the quote is gone when the
    // call returns, without a refresh or settle.
    controller->contentVisibilityChanged();
    EXPECT_FALSE(controller->hasQuote());
    // Hidden: a quote cannot be chosen.
    controller->chooseQuote(QStringLiteral("a"));
    EXPECT_FALSE(controller->hasQuote());
}

TEST_F(GroupChatControllerTest, TheAttachmentLimitIs32MiB) {
    world.mediaStarted = true;
    open();
    EXPECT_TRUE(controller->composer()->hasAttach());
    struct Case {
        std::int64_t size;
        // Running totals, since the world is kept between the two cases. The second case expects 1
        // posted file because the first one posted it, and its own file adds a problem instead.
        std::size_t posted;
        std::size_t problems;
    };
    // 32 * 1024 * 1024 is 33554432. A file of exactly that size is still posted, one byte more is
    // refused.
    for (const Case c : {Case{33554432, 1, 0}, Case{33554433, 1, 1}}) {
        SCOPED_TRACE(c.size);
        world.picked = GroupPickedFile{QStringLiteral("/tmp/photo.jpg"), QStringLiteral("photo.jpg"), c.size};
        controller->attach();
        settle();
        EXPECT_FALSE(controller->attaching());
        EXPECT_EQ(world.postedFiles.size(), c.posted);
        EXPECT_EQ(world.problems.size(), c.problems);
    }
    EXPECT_EQ(world.problems.back(), QStringLiteral("This mode supports files up to 32 MB."));
}

TEST_F(GroupChatControllerTest, OneReactionInFlightAndPickingTheSameChoiceWithdrawsIt) {
    world.setMessages({chatMessage("a", "ben", "Hi", {{Value("read"), Value(true)}})});
    // Held open so that the row can be looked at while the reaction is on its way.
    world.react = SharedResult<void>();
    open();
    controller->react(QStringLiteral("a"), static_cast<int>(PrivateReactionChoice::heart));
    ASSERT_EQ(world.reacts.size(), 1U);
    EXPECT_TRUE(controller->messages().rowAt(0).reactionPending);
    EXPECT_FALSE(controller->messages().rowAt(0).reactable);
    // The row already shows the picked heart although the world has no reaction stored yet, so the
    // pending choice is added to the stored ones.
    EXPECT_EQ(controller->messages().rowAt(0).reactions,
              QVariantList{static_cast<int>(PrivateReactionChoice::heart)});
    // Ignored because a reaction to this message is in flight. It must not be taken as a
    // withdrawal of the heart, even though the choice is the same.
    controller->react(QStringLiteral("a"), static_cast<int>(PrivateReactionChoice::heart));
    EXPECT_EQ(world.reacts.size(), 1U);
    // Stores the heart before completing, as the next pick is compared with the stored reaction.
    // Without this line the second heart would be a new reaction and not a withdrawal.
    world.reactions["a"] = {{"me", PrivateReactionChoice::heart}};
    world.react.complete();
    settle();
    EXPECT_FALSE(controller->messages().rowAt(0).reactionPending);

    world.react = SharedResult<void>::completed();
    controller->react(QStringLiteral("a"), static_cast<int>(PrivateReactionChoice::heart));
    settle();
    ASSERT_EQ(world.reacts.size(), 2U);
    // An absent choice is how a withdrawal is passed to the port.
    EXPECT_EQ(world.reacts[1].second, std::nullopt);

    // A failure while still current shows the notice; after hiding, nothing.
    world.react = SharedResult<void>();
    controller->react(QStringLiteral("a"), static_cast<int>(PrivateReactionChoice::sad));
    world.react.fail(std::make_exception_ptr(StateError("Not reachable")));
    settle();
    EXPECT_EQ(world.reactionFailures, 1);
    world.react = SharedResult<void>();
    controller->react(QStringLiteral("a"), static_cast<int>(PrivateReactionChoice::sad));
    // Hiding comes between the pick and its failure, so the notice is suppressed by the state at
    // the time of failure. The count stays at 1 from the failure before.
    world.hide();
    world.react.fail(std::make_exception_ptr(StateError("Not reachable")));
    settle();
    EXPECT_EQ(world.reactionFailures, 1);
}

TEST_F(GroupChatControllerTest, AnEpochChangeWhileTheMeetingDialogIsOpenSendsNothing) {
    // The incomplete result keeps the dialog open while the epoch changes underneath it.
    world.meeting = SharedResult<void>();
    world.meetingAnswer = GroupMeetingPointDraft{"Meet at the gate", std::nullopt};
    open();
    controller->choose(QStringLiteral("meeting"));
    // The second argument is the epoch, so the group moves from 1 to 2 while the dialog still
    // belongs to 1. The answer is then dropped with an error instead of being posted to the
    // changed group.
    world.setMessages({}, 2);
    world.meeting.complete();
    settle();
    EXPECT_TRUE(world.posts.empty());
    EXPECT_EQ(world.errors, 1);

    // The same epoch: the point is posted as a meeting point.
    world.meeting = SharedResult<void>::completed();
    controller->choose(QStringLiteral("meeting"));
    settle();
    ASSERT_EQ(world.posts.size(), 1U);
    EXPECT_TRUE(world.posts[0].meetingPoint);
    // The first attempt left nothing behind: a dialog opened after the change takes the new epoch
    // and its point is posted.
    EXPECT_EQ(world.posts[0].expectedEpoch, std::optional<std::int64_t>(2));
}

TEST_F(GroupChatControllerTest, LeavingConfirmsClosesAndReportsAFailure) {
    open();
    world.confirmAnswer = false;
    controller->choose(QStringLiteral("leave"));
    settle();
    // A declined confirmation ends the action before the leave port is called.
    EXPECT_EQ(world.leaves, 0);
    world.confirmAnswer = true;
    world.leave = SharedResult<void>();
    controller->choose(QStringLiteral("leave"));
    world.leave.fail(std::make_exception_ptr(StateError("Groups unavailable")));
    settle();
    EXPECT_EQ(world.errors, 1);
    // A failed leave keeps the screen open and reports one error. Closing is tied to success, as
    // the next attempt shows.
    EXPECT_EQ(world.closes, 0);
    world.leave = SharedResult<void>::completed();
    controller->choose(QStringLiteral("leave"));
    settle();
    EXPECT_EQ(world.closes, 1);
    // An entry the menu does not offer does nothing.
    controller->choose(QStringLiteral("gatheringCode"));
    EXPECT_TRUE(world.opened.empty());
}

TEST_F(GroupChatControllerTest, MentionsAreSuggestedChosenAndGuardTheirPost) {
    open();
    controller->composer()->setText(QStringLiteral("Hi @be"));
    EXPECT_TRUE(controller->showsSuggestions());
    // Keeps its own copy of the rows, so the member id can still be read below after the
    // suggestions have been hidden and shown again.
    const QVariantList rows = controller->suggestions()->rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toMap().value(QStringLiteral("nickname")).toString(), QStringLiteral("Ben"));
    EXPECT_FALSE(rows[0].toMap().value(QStringLiteral("verifiedText")).toString().isEmpty());

    // Less than 48 pixels above the composer: none.
    controller->setSuggestionRoom(47);
    EXPECT_FALSE(controller->showsSuggestions());
    // 48 is enough, 47 is not, so the limit itself counts as room.
    controller->setSuggestionRoom(48);
    EXPECT_TRUE(controller->showsSuggestions());
    controller->composer()->setText(QStringLiteral("Hi @x"));
    EXPECT_FALSE(controller->showsSuggestions());
    controller->composer()->setText(QStringLiteral("Hi @be"));

    // Replaces the started word with the full nickname and adds a space, which ends the mention
    // and closes the suggestions.
    controller->suggestions()->choose(rows[0].toMap().value(QStringLiteral("member")).toString());
    EXPECT_EQ(controller->composer()->text(), QStringLiteral("Hi @Ben "));
    EXPECT_FALSE(controller->showsSuggestions());
    // Text typed behind the mention doesn't disturb it: the post below still carries its range.
    controller->composer()->setText(QStringLiteral("Hi @Ben see you"));

    world.post = SharedResult<void>();
    controller->send();
    ASSERT_EQ(world.posts.size(), 1U);
    ASSERT_EQ(world.posts[0].mentions.size(), 1U);
    // In "Hi @Ben" the @ stands at index 3 and the n at 6. The end is exclusive, so the range is 3
    // to 7 and leaves out the space.
    EXPECT_EQ(world.posts[0].mentions[0].start, 3);
    EXPECT_EQ(world.posts[0].mentions[0].end, 7);
    ASSERT_TRUE(world.posts[0].canAdmit);
    EXPECT_TRUE(world.posts[0].canAdmit());
    // The member's selection no longer holds: the post is voided.
    world.selectionHolds = false;
    EXPECT_FALSE(world.posts[0].canAdmit());
    world.post.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
    settle();
    EXPECT_EQ(world.errors, 1);
}

TEST_F(GroupChatControllerTest, AVanishedGroupShowsTheTitleAndTheWaitingNoticeOnly) {
    // Without a group the controller still has to answer its getters, so the title falls back to a
    // general one, and the menu, the composer and sending offer nothing.
    world.group = nullptr;
    world.groupsReady = false;
    open();
    EXPECT_EQ(controller->title(), QStringLiteral("Private groups"));
    EXPECT_FALSE(controller->hasGroup());
    EXPECT_FALSE(controller->sendingAllowed());
    EXPECT_TRUE(controller->menu(true).isEmpty());
    EXPECT_EQ(controller->waitingNotice(), test::englishTexts().groupWaiting());
    EXPECT_EQ(controller->recoveryHint(), test::englishTexts().groupRecoveryHint());
    EXPECT_FALSE(controller->composer()->canSend());
}

TEST_F(GroupChatControllerTest, TheAttachEntryShowsOnlyWhileSendingIsAllowedAndMediaStarted) {
    struct Case {
        const char* name;
        bool started;
        std::vector<std::string> joined;
        bool shown;
    };
    // Both conditions are needed: media has started, and somebody other than the local member has
    // joined. The last row has the local member alone, which leaves nobody to send to.
    const Case cases[] = {
        {"started, a member to send to", true, {"me", "ben"}, true},
        {"not started", false, {"me", "ben"}, false},
        {"started, nobody else joined", true, {"me"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.mediaStarted = c.started;
        world.group = test::chatGroup(1, c.joined);
        open();
        EXPECT_EQ(controller->composer()->hasAttach(), c.shown);
    }
    // The service starting later shows the entry at the next refresh.
    world.mediaStarted = false;
    // Restores a group with its default members, because the last case left one in which sending
    // isn't allowed and the entry would stay away for that reason.
    world.group = test::chatGroup();
    open();
    world.mediaStarted = true;
    refresh();
    EXPECT_TRUE(controller->composer()->hasAttach());
}

TEST_F(GroupChatControllerTest, AttachFailuresShowTheirNotices) {
    world.mediaStarted = true;
    open();
    struct Case {
        const char* name;
        std::exception_ptr error;
        // The three counts are running totals over the cases, as the world isn't reset. Each
        // failing case raises exactly one of them, which also shows that the other notices stayed
        // silent.
        std::size_t limits;
        int preparations;
        std::size_t problems;
    };
    const Case cases[] = {
        {"posted", nullptr, 0, 0, 0},
        {"needs a fast route", std::make_exception_ptr(FastRouteRequiredException(300000, 262144)), 1, 0, 0},
        {"the picture could not be prepared", std::make_exception_ptr(ImagePreparationException()), 1, 1, 0},
        {"the screen changed under the post", std::make_exception_ptr(GroupAdmissionCancelled()), 1, 1, 1},
        {"anything else", std::make_exception_ptr(StateError("Incoming file capacity reached")), 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.picked = GroupPickedFile{QStringLiteral("/tmp/spring.jpg"), QStringLiteral("spring.jpg"), 4096};
        // The null pointer of the first case stands for success, so that one raises no count at
        // all.
        world.postFileError = c.error;
        controller->attach();
        settle();
        EXPECT_FALSE(controller->attaching());
        EXPECT_EQ(world.limits.size(), c.limits);
        EXPECT_EQ(world.imagePreparations, c.preparations);
        EXPECT_EQ(world.problems.size(), c.problems);
    }
    // The notice gets the limit, which is the second argument of the exception, and not the file's
    // size of 300000.
    EXPECT_EQ(world.limits.front(), 262144);
    EXPECT_EQ(world.problems.back(), QStringLiteral("Unable to open this file."));
    // Nothing picked: nothing posted, nothing said.
    world.picked.reset();
    // Taken as a baseline, since the cases above have already posted files.
    const std::size_t posted = world.postedFiles.size();
    controller->attach();
    settle();
    EXPECT_EQ(world.postedFiles.size(), posted);
    EXPECT_EQ(world.problems.size(), 2U);
    EXPECT_FALSE(controller->attaching());
}

TEST_F(GroupChatControllerTest, EachShownAttachmentPostHasOneRowModel) {
    const auto photo = [](const std::string& id, const std::string& author) {
        ValueMap json = GroupAttachment(std::string(64, 'a'), std::string("image/jpeg"), "spring.jpg", false, 4096)
                            .toJson();
        return chatMessage(id, author, "spring.jpg", {{Value("attachment"), Value(std::move(json))}});
    };
    // Carries a version and none of the other keys of a descriptor, so parsing fails. The post
    // must then go without a row model and must not break the others.
    ValueMap broken;
    broken.append(Value("version"), Value(std::int64_t{2}));
    world.setMessages({photo("p1", "ben"), photo("p2", "me"), chatMessage("t", "ben", "Hi"),
                       chatMessage("b", "ben", "odd", {{Value("attachment"), Value(broken)}})});
    int made = 0;
    // Counts how many models are built, which is how the test tells a kept model from one that was
    // made again for the same post.
    auto makeRow = [&made] {
        ++made;
        auto tile = std::make_unique<GroupAttachmentTileModel>();
        return std::make_unique<GroupAttachmentRowModel>(std::move(tile), GroupAttachmentRowModel::PreviewReader());
    };
    GroupChatPorts ports = world.ports();
    ports.makeAttachmentRow = makeRow;
    controller = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
    QObject* first = controller->attachmentRow(QStringLiteral("p1"));
    auto* mine = qobject_cast<GroupAttachmentRowModel*>(controller->attachmentRow(QStringLiteral("p2")));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->tile().fileName(), QStringLiteral("spring.jpg"));
    EXPECT_EQ(controller->attachmentRow(QStringLiteral("t")), nullptr) << "a text has no attachment row";
    EXPECT_EQ(controller->attachmentRow(QStringLiteral("b")), nullptr) << "a descriptor that does not parse";
    // Two of the four posts have a usable attachment. Asking for the others built nothing.
    EXPECT_EQ(made, 2);
    // A refresh keeps the models; a post that is no longer shown loses its.
    refresh();
    // The same pointer as before: the ui may hold on to it, so a refresh must not swap the model
    // of a post that is still shown.
    EXPECT_EQ(controller->attachmentRow(QStringLiteral("p1")), first);
    EXPECT_EQ(made, 2);
    // A QPointer becomes null when its object is destroyed, so the end of the model can be checked
    // without touching freed memory.
    QPointer<QObject> gone(first);
    world.setMessages({photo("p2", "me")});
    refresh();
    EXPECT_EQ(controller->attachmentRow(QStringLiteral("p1")), nullptr);
    EXPECT_NE(controller->attachmentRow(QStringLiteral("p2")), nullptr);
    settle();
    // Delivers pending deleteLater() requests, which settling alone need not do. The lookup
    // already returned null before this, so a model is first taken out of the controller and may
    // be destroyed afterwards.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

}  // namespace
}  // namespace ulvox

// The group conversation page on the screen fixture: the messages, Reply
// and the quoted preview, sending from the composer, the compact layout
// (no app bar, the menu with Members leading the composer), every control
// named; the members and notification dialogs' rules; screenshots.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/screens/groups/group_bubble_menu.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/group_dialogs_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::chatGroup;
using test::chatMessage;

// Each bubble repeats the same part names, so the helpers first find the message's own item by its
// id and then search below it. The controller is declared after the world and is therefore
// destroyed before it.
class GroupChatPageTest : public test::ScreenFixture {
protected:
    test::GroupChatWorld world;
    std::unique_ptr<GroupChatController> controller;

    // Depth first through the visual children, without comparing the root itself. A null root
    // gives null, so a message that is not on the page and a part that is not in its bubble look
    // the same to the caller.
    static QQuickItem* partOf(QQuickItem* root, const QString& name) {
        if (root == nullptr) return nullptr;
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = partOf(child, name)) return found;
        }
        return nullptr;
    }
    // A part of the bubble of that message: its text, or why there is none.
    QString bubbleText(const QString& message, const QString& part) {
        QQuickItem* found = partOf(item(QStringLiteral("group-message-") + message), part);
        if (found == nullptr) return QStringLiteral("(no part)");
        // Visibility here is the effective one: a part whose own flag is set still counts as
        // hidden when an item above it is hidden.
        if (!found->isVisible()) return QStringLiteral("(hidden)");
        // An item without a text property gives an empty string here, which differs from both
        // answers in parentheses.
        return found->property("text").toString();
    }
    // The fixture's tap finds its target by name, and that name would fit several bubbles. The
    // part is therefore renamed first, for example to "tapped-a-group-bubble-actions". The new
    // name stays on the item, so the same part cannot be found by its old name afterwards.
    void tapPart(const QString& message, const QString& part) {
        QQuickItem* found = partOf(item(QStringLiteral("group-message-") + message), part);
        ASSERT_NE(found, nullptr) << part.toStdString();
        const QString name = QStringLiteral("tapped-") + message + QLatin1Char('-') + part;
        found->setObjectName(name);
        tap(name);
    }

    // Storing the new controller destroys the one held before, at once and before the new page is
    // loaded. A test that loads more than once has to keep the earlier controller itself, as the
    // screenshot test does.
    QQuickItem* loadPage(QSize size = {480, 800}) {
        controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), true);
        return load(moduleUrl("Groups", "GroupChatPage.qml"), size,
                    {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    }
};

TEST_F(GroupChatPageTest, MessagesQuoteAndSendFromTheComposer) {
    world.setMessages({chatMessage("a", "ben", "Lunch at one?", {{Value("read"), Value(true)}}),
                       chatMessage("b", "me", "Sure",
                                   {{Value("status"), Value(ValueMap{{Value("ben"), Value("read")}})}})});
    // The bubble's sheet answers with what the user chose there.
    std::vector<GroupBubbleMenuPorts> sheets;
    // In place of a sheet, the test keeps the ports the bubble handed out and later calls them as
    // the sheet's entries would.
    world.bubbleActions = [&](GroupBubblePresentation, GroupEntryMap, GroupBubbleMenuPorts own) {
        sheets.push_back(std::move(own));
    };
    loadPage();
    EXPECT_EQ(textOf(QStringLiteral("groupTitle")), QStringLiteral("Family"));
    // Rich text, for the weight of mentions.
    EXPECT_TRUE(bubbleText(QStringLiteral("a"), QStringLiteral("group-bubble-text")).contains(QStringLiteral("Lunch at one?")));
    const QQuickItem* author = partOf(item(QStringLiteral("group-message-a")), QStringLiteral("group-bubble-author"));
    ASSERT_NE(author, nullptr);
    EXPECT_TRUE(author->isVisible());
    EXPECT_EQ(author->property("nickname").toString(), QStringLiteral("Ben"));
    // The author's name is shown on another member's message and hidden on an own one.
    EXPECT_EQ(bubbleText(QStringLiteral("b"), QStringLiteral("group-bubble-author")), QStringLiteral("(hidden)"));
    // The own message's status holds one recipient, ben, who has read it: one of one, hence "1/1".
    EXPECT_EQ(bubbleText(QStringLiteral("b"), QStringLiteral("group-bubble-status")), QStringLiteral("1/1 \u00b7 Read"));
    EXPECT_FALSE(shows(QStringLiteral("groupWaiting")));
    EXPECT_FALSE(shows(QStringLiteral("groupQuote")));

    tapPart(QStringLiteral("a"), QStringLiteral("group-bubble-actions"));
    // The tap reaches the world once, with the id of the bubble it was made on.
    ASSERT_EQ(world.bubbleRequests, std::vector<std::string>{"a"});
    ASSERT_EQ(sheets.size(), 1U);
    ASSERT_TRUE(sheets[0].quote && sheets[0].react && sheets[0].shown);
    EXPECT_FALSE(sheets[0].closePoll) << "not a poll";
    EXPECT_TRUE(sheets[0].shown());
    // Called directly, as Reply would do it. The quote then shows above the draft, goes out with
    // the next post as its replyTo, and is gone once that post is sent.
    sheets[0].quote();
    settle();
    EXPECT_TRUE(shows(QStringLiteral("groupQuote")));
    typeInto(QStringLiteral("message-draft"), QStringLiteral("Yes"));
    tap(QStringLiteral("composer-action"));
    settle();
    ASSERT_EQ(world.posts.size(), 1U);
    EXPECT_EQ(world.posts[0].text, "Yes");
    EXPECT_EQ(world.posts[0].replyTo, std::optional<std::string>("a"));
    EXPECT_FALSE(shows(QStringLiteral("groupQuote")));

    // The ports kept from the first tap still act after the quote and the send, and they still
    // address message "a".
    sheets[0].react(PrivateReactionChoice::heart);
    settle();
    ASSERT_EQ(world.reacts.size(), 1U);
    EXPECT_EQ(world.reacts[0].first, "a");
    EXPECT_EQ(world.reacts[0].second, std::optional(PrivateReactionChoice::heart));

    tap(QStringLiteral("groupMembersButton"));
    EXPECT_EQ(world.opened, std::vector<QString>{QStringLiteral("members")});
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    expectNoBindingFaults();
}

// The bubble's actions open the shared sheet on the navigator, as the
// conversation binds them; Reply there quotes the message.
TEST_F(GroupChatPageTest, TheBubbleOpensItsActionsSheetAndReplyQuotes) {
    world.setMessages({chatMessage("a", "ben", "Lunch at one?", {{Value("read"), Value(true)}}),
                       chatMessage("q", "ben", "Who has the key?",
                                   {{Value("read"), Value(true)}, {Value("replyTo"), Value("gone")}})});
    // Holds the running sheet tasks. A sheet stays open long after the callback that started it
    // has returned, so something else has to keep its task.
    TaskOwner sheets;
    world.bubbleActions = [&](GroupBubblePresentation bubble, GroupEntryMap message, GroupBubbleMenuPorts own) {
        GroupBubbleMenuPorts ports = std::move(own);
        // The navigator is captured as a pointer by value, because the show port is called after
        // this callback has returned and its locals are gone.
        Navigator* shown = &navigator();
        ports.show = [shown](QUrl source, QVariantMap properties, bool sheet) {
            return showGroupBubbleRoute(*shown, std::move(source), std::move(properties), sheet);
        };
        auto group = world.group;
        const AppLocalizations texts = test::englishTexts();
        // Everything the sheet needs is captured by value for the same reason: the task goes on
        // when the bubble, message and ports of this call no longer exist.
        sheets.start([bubble, group, message, ports, texts] {
            return showGroupBubbleActions(bubble, group, message, ports, texts);
        });
    };
    // Sheets and pages are routes of the navigator, so this test starts from the application's
    // root and pushes the page, where the others load the page alone.
    loadRoot();
    controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), true);
    ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Groups", "GroupChatPage.qml"),
                                 {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}}));
    settleScreen();
    // A quote that is no longer shown says so.
    EXPECT_EQ(bubbleText(QStringLiteral("q"), QStringLiteral("group-bubble-quote")), QString());
    // Message "q" answers the id "gone", which no message in the list has, so the quoted text
    // falls back to the notice.
    const QQuickItem* quote = partOf(item(QStringLiteral("group-message-q")), QStringLiteral("quoted-message-text"));
    ASSERT_NE(quote, nullptr);
    EXPECT_EQ(quote->property("text").toString(), QStringLiteral("Message unavailable"));

    tapPart(QStringLiteral("a"), QStringLiteral("group-bubble-actions"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("message-actions-sheet")));
    ASSERT_TRUE(shows(QStringLiteral("message-action-reply")));
    tap(QStringLiteral("message-action-reply"));
    settleScreen();
    // Choosing Reply does two things: it closes the sheet and sets the quote, whose text is that
    // of the message the sheet was opened on.
    EXPECT_FALSE(shows(QStringLiteral("message-actions-sheet")));
    EXPECT_TRUE(shows(QStringLiteral("groupQuote")));
    EXPECT_EQ(controller->quoteText(), QStringLiteral("Lunch at one?"));
    expectNoBindingFaults();
}

// The page's Back leaves its route through the navigator: the route's result
// settles and the navigator holds what it held before, so the page under it
// is current again (a pop of the page's stack view alone left the route on
// top, and every later gesture check of the page under it failed).
TEST_F(GroupChatPageTest, BackLeavesTheRouteSoThePageUnderItIsCurrentAgain) {
    world.setMessages({chatMessage("a", "ben", "Lunch at one?", {{Value("read"), Value(true)}})});
    loadRoot();
    // The depth is taken before the push and compared as a difference, so the test does not depend
    // on how many routes the root itself brings.
    const int under = navigator().depth();
    controller = std::make_unique<GroupChatController>("g1", world.ports(), test::englishTexts(), true);
    const auto pushed = navigator().push(RouteKind::page, moduleUrl("Groups", "GroupChatPage.qml"),
                                         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    ASSERT_TRUE(pushed);
    settleScreen();
    ASSERT_EQ(navigator().depth(), under + 1);
    tap(QStringLiteral("groupBack"));
    settleScreen();
    EXPECT_EQ(navigator().depth(), under);
    // Depth alone would not prove the way out. The finished result shows that whoever waits for
    // this route is let go, and the next check that its id has left the navigator.
    EXPECT_TRUE(pushed->result.isFinished());
    EXPECT_FALSE(navigator().contains(pushed->id));
    expectNoBindingFaults();
}

// A poll post shows its card with the engine's count; a vote and the voters
// go to the poll actions with the post as it is shown; only the author of
// an open poll may close it.
TEST_F(GroupChatPageTest, APollPostShowsItsCardAndVotes) {
    Value::List options{Value("Hut"), Value("Lake")};
    const Value poll(ValueMap{{Value("options"), Value(options)}, {Value("multiple"), Value(false)}});
    // Two cases side by side: "p" is an own poll that is still open, "o" is another member's poll
    // that is closed.
    world.setMessages({chatMessage("p", "me", "Where do we meet?", {{Value("poll"), poll}}),
                       chatMessage("o", "ben", "Which day?", {{Value("poll"), poll}, {Value("read"), Value(true)}})});
    // The second value tells whether the poll is closed, which is why only the card of "o" shows
    // its closed mark. The key must be the id of the post.
    world.polls.emplace("p", GroupPollView{*GroupPoll::create({"Hut", "Lake"}, false), false, {{"ben", 2}}});
    world.polls.emplace("o", GroupPollView{*GroupPoll::create({"Hut", "Lake"}, false), true, {}});
    std::vector<GroupBubbleMenuPorts> sheets;
    world.bubbleActions = [&](GroupBubblePresentation, GroupEntryMap, GroupBubbleMenuPorts own) {
        sheets.push_back(std::move(own));
    };
    loadPage();
    ASSERT_NE(partOf(item(QStringLiteral("group-message-p")), QStringLiteral("group-poll-card")), nullptr);
    EXPECT_EQ(bubbleText(QStringLiteral("p"), QStringLiteral("group-poll-card-question")),
              QStringLiteral("Where do we meet?"));
    EXPECT_TRUE(partOf(item(QStringLiteral("group-message-o")), QStringLiteral("group-poll-card-closed"))
                    ->isVisible());
    // Options are numbered from 0, so the first choice, Hut, arrives as the pair "p" and 0, and
    // the voters of Lake are asked for with 1.
    tapPart(QStringLiteral("p"), QStringLiteral("group-poll-choice-0"));
    settle();
    EXPECT_EQ(world.votes, (std::vector<std::pair<std::string, std::size_t>>{{"p", 0}}));
    controller->showPollVoters(QStringLiteral("p"), 1);
    EXPECT_EQ(world.voterRequests, (std::vector<std::pair<std::string, std::size_t>>{{"p", 1}}));

    tapPart(QStringLiteral("p"), QStringLiteral("group-bubble-actions"));
    tapPart(QStringLiteral("o"), QStringLiteral("group-bubble-actions"));
    ASSERT_EQ(sheets.size(), 2U);
    // The port itself is the permission: it is set when the user may close the poll and empty
    // otherwise, so a sheet can leave out the entry.
    ASSERT_TRUE(sheets[0].closePoll);
    EXPECT_FALSE(sheets[1].closePoll) << "another's closed poll";
    sheets[0].closePoll();
    EXPECT_EQ(world.pollCloses, std::vector<std::string>{"p"});
    // The controller keeps the same rule when it is asked directly: the request for "o" is dropped
    // and the list of closes still holds only "p".
    controller->closePoll(QStringLiteral("o"));
    EXPECT_EQ(world.pollCloses, std::vector<std::string>{"p"});

    // The post gone: its card and sheet no longer act.
    world.setMessages({chatMessage("o", "ben", "Which day?", {{Value("poll"), poll}, {Value("read"), Value(true)}})});
    controller->refresh();
    settle();
    // The ports were handed out while the post existed. Their check looks at the present messages,
    // so a sheet that is still open learns that its post has gone.
    EXPECT_FALSE(sheets[0].shown());
    // A vote for a post that is no longer there is dropped, so the count stays at the one vote
    // made before.
    controller->voteInPoll(QStringLiteral("p"), 1);
    EXPECT_EQ(world.votes.size(), 1U);
    expectNoBindingFaults();
}

// Another member's photo, whole on this device.
class WholePhoto final : public GroupMediaPresentations {
public:
    int presentationRevision() const override { return 0; }
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string, std::string) override {
        // The same answer for every post. Its 4096 bytes equal the size in the attachment the test
        // builds.
        std::optional<GroupMediaPresentation> held = GroupMediaPresentation{"/files/spring.jpg", 4096, false};
        co_return held;
    }
    QCoro::Task<void> markRead(std::string, std::string, std::function<bool()>) override { co_return; }
};

// Gives a picture of a fixed size whatever path it is asked for. The test needs only its shape, so
// that the preview gets a height, and does not look at its pixels.
QCoro::Task<QImage> colourBars(std::string) { co_return QImage(40, 30, QImage::Format_RGB32); }

TEST_F(GroupChatPageTest, APhotoPostShowsItsTileAndPictureAndOutlivesTheScriptEngine) {
    // The service has to be in the graph before the page is loaded, because the tile of the photo
    // is attached to that graph.
    graph().registerService<GroupMediaPresentations>(std::make_shared<WholePhoto>());
    ValueMap json =
        GroupAttachment(std::string(64, 'a'), std::string("image/jpeg"), "spring.jpg", false, 4096).toJson();
    world.setMessages({chatMessage("p1", "ben", "spring.jpg",
                                   {{Value("read"), Value(true)}, {Value("attachment"), Value(std::move(json))}})});
    GroupChatPorts ports = world.ports();
    // The world's ports get a row maker of their own here, which is why this test builds its
    // controller itself and does not use loadPage. The tile has an empty saver, and the picture
    // comes from colourBars.
    ports.makeAttachmentRow = [this] {
        auto tile = std::make_unique<GroupAttachmentTileModel>();
        tile->attach(graph(), GroupAttachmentTileModel::Saver());
        return std::make_unique<GroupAttachmentRowModel>(std::move(tile), colourBars);
    };
    controller = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
    QQuickItem* page = load(moduleUrl("Groups", "GroupChatPage.qml"), {480, 800},
                            {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    ASSERT_NE(page, nullptr);
    settleScreen();
    EXPECT_EQ(bubbleText(QStringLiteral("p1"), QStringLiteral("group-attachment-title")), QStringLiteral("spring.jpg"));
    // The message's text is the file's name, which the tile already shows as its title, so the
    // bubble hides the text and the name does not stand there twice.
    EXPECT_EQ(bubbleText(QStringLiteral("p1"), QStringLiteral("group-bubble-text")), QStringLiteral("(hidden)"));
    QQuickItem* preview = partOf(item(QStringLiteral("group-message-p1")), QStringLiteral("group-attachment-preview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->isVisible());
    EXPECT_GT(preview->height(), 0);

    // The page asked the controller for the row: it stays the controller's,
    // whatever the script engine collects.
    QPointer<QObject> row = controller->attachmentRow(QStringLiteral("p1"));
    ASSERT_FALSE(row.isNull());
    // The engine may take over an object without a parent that a method returned to it, and then
    // deletes it when it collects. Running the collection by hand makes that happen now, if it can
    // happen at all.
    qmlEngine(page)->collectGarbage();
    // The engine deletes such objects later, through a posted event. Without delivering those
    // events the row could still look alive here although its deletion was already due.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settleScreen();
    EXPECT_FALSE(row.isNull());
    EXPECT_TRUE(preview->isVisible());
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
}

TEST_F(GroupChatPageTest, TheCompactLayoutHidesTheAppBarAndLeadsTheComposerWithTheMenu) {
    loadPage({480, 640});
    EXPECT_TRUE(shows(QStringLiteral("groupAppBar")));
    EXPECT_TRUE(shows(QStringLiteral("groupActionsMenu")));
    // With the app bar shown, Members has its own button there. The menu therefore holds four
    // entries without it, as the missing item below confirms.
    EXPECT_EQ(controller->menu(false).size(), 4);
    tap(QStringLiteral("groupActionsMenu"));
    ASSERT_NE(item(QStringLiteral("groupMenu-notifications")), nullptr);
    EXPECT_EQ(item(QStringLiteral("groupMenu-members")), nullptr);
    tap(QStringLiteral("groupMenu-notifications"));
    EXPECT_EQ(world.opened, std::vector<QString>{QStringLiteral("notifications")});
    // Cleared so that the last check sees only what the composer's menu opened.
    world.opened.clear();
    // The new size is told to the controller directly and the window keeps its own. The layout
    // follows the controller's compact state, which is checked next.
    controller->setLayout(640, 450, 0, 0);
    settle();
    EXPECT_TRUE(controller->compact());
    EXPECT_FALSE(shows(QStringLiteral("groupAppBar")));
    // The one menu button left leads the composer and offers Members.
    EXPECT_FALSE(shows(QStringLiteral("groupActionsMenu")));
    EXPECT_TRUE(shows(QStringLiteral("groupComposerMenu")));
    const QVariantList entries = controller->menuEntries();
    // The list must hold something before its front is read. Members is expected first, ahead of
    // the entries the menu had before.
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.front().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("members"));
    // The composer's button was made when the layout turned compact: the
    // window delivers a tap to it once a frame has laid it out.
    settleFrames();
    tap(QStringLiteral("groupComposerMenu"));
    settleScreen();
    ASSERT_NE(item(QStringLiteral("groupMenu-members")), nullptr);
    EXPECT_GE(item(QStringLiteral("groupMenu-members"))->height(), 48);
    tap(QStringLiteral("groupMenu-members"));
    EXPECT_EQ(world.opened, std::vector<QString>{QStringLiteral("members")});
}

TEST_F(GroupChatPageTest, AGroupOfOneWaitsWithADisabledComposer) {
    // The local user is the only one who has joined. The page then shows that it waits and
    // disables the draft, and it offers no code, since this group is not a gathering.
    world.group = chatGroup(1, {"me"});
    loadPage();
    EXPECT_TRUE(shows(QStringLiteral("groupWaiting")));
    EXPECT_FALSE(item(QStringLiteral("message-draft"))->isEnabled());
    EXPECT_FALSE(shows(QStringLiteral("groupShowCode")));
    // The same lone member, but now in a gathering that may be hosted from here: the code to show
    // takes the place of the waiting notice.
    world.group = chatGroup(1, {"me"}, {}, true);
    world.mayHost = true;
    // The world was changed behind the controller's back, so it is told to read the group again.
    controller->refresh();
    settle();
    EXPECT_TRUE(shows(QStringLiteral("groupShowCode")));
    EXPECT_FALSE(shows(QStringLiteral("groupWaiting")));
    tap(QStringLiteral("groupShowCode"));
    EXPECT_EQ(world.opened, std::vector<QString>{QStringLiteral("gatheringCode")});
}

TEST_F(GroupChatPageTest, ScreenshotGroupChatPage) {
    // The messages cover what differs in looks: a read message that carries a reaction, an own
    // reply with one recipient delivered and one still pending, and a message that brings its own
    // author name.
    world.setMessages(
        {chatMessage("a", "ben", "Dinner is at seven, bring the salad", {{Value("read"), Value(true)}}),
         chatMessage("b", "me", "On my way",
                     {{Value("status"), Value(ValueMap{{Value("ben"), Value("delivered")}, {Value("cleo"), Value("pending")}})},
                      {Value("replyTo"), Value("a")}}),
         chatMessage("c", "ben", "\u0645\u0631\u062d\u0628\u0627", {{Value("read"), Value(true)},
                                                                   {Value("authorName"), Value("\u0633\u0627\u0631\u0629")}})});
    world.reactions["a"] = {{"me", PrivateReactionChoice::heart}};
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // Keeps the last round's controller alive until the new page is loaded, because loadPage
        // replaces it while the earlier page may still be bound to it. It is released at the end
        // of the round, and in the first round it is null.
        const auto previous = std::move(controller);
        loadPage(look.size);
        saveScreenshot(QStringLiteral("group_chat_") + QString::fromLatin1(look.name));
    }
}

// Members and notification settings ---------------------------------------------

TEST(GroupDialogsTest, TheMemberMenu) {
    // The last field lists the actions expected for ben, in the order the menu shows them.
    struct Case {
        const char* name;
        bool gathering;
        std::string owner;
        bool mayHost;
        std::vector<std::string> joined;
        std::vector<std::string> benActions;
    };
    // Naming an organizer needs all three conditions: the group is a gathering, the local user may
    // host, and ben has joined. Each of the other cases lacks at least one of them. Blocking is
    // offered in all four.
    const Case cases[] = {
        {"a fixed group", false, "me", true, {"me", "ben"}, {"block"}},
        {"the owner of a gathering who may host", true, "me", true, {"me", "ben"}, {"organizer", "block"}},
        {"a gathering whose host may not host", true, "me", false, {"me", "ben"}, {"block"}},
        {"a member who has not joined", true, "me", true, {"me"}, {"block"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto group = chatGroup(1, c.joined, {}, c.gathering);
        GroupMembersPorts ports;
        // The port returns the same group the controller is built with, so the roster counts as
        // unchanged while the rows are made.
        ports.group = [group] { return group; };
        ports.localId = [] { return std::string("me"); };
        ports.mayHost = [c] { return c.mayHost; };
        GroupMembersController members(group, ports, test::englishTexts());
        const QVariantList rows = members.members();
        // There are two rows even in the case where only "me" has joined: a member who has not
        // joined yet is still listed.
        ASSERT_EQ(rows.size(), 2);
        // The first row is the local user, who gets no actions against themselves and is marked as
        // the admin.
        EXPECT_TRUE(rows[0].toMap().value(QStringLiteral("actions")).toList().isEmpty());
        EXPECT_TRUE(rows[0].toMap().value(QStringLiteral("admin")).toBool());
        std::vector<std::string> actions;
        // The values are collected in the menu's order, so the comparison below fails on a changed
        // order as well as on a wrong entry.
        for (const QVariant& each : rows[1].toMap().value(QStringLiteral("actions")).toList()) {
            actions.push_back(each.toMap().value(QStringLiteral("value")).toString().toStdString());
        }
        EXPECT_EQ(actions, c.benActions);
    }
}

TEST_F(GroupChatPageTest, NotificationSwitchesFollowTheRosterAndShowASaveFailure) {
    auto given = chatGroup();
    // The port reads this variable by reference, so giving it another group later changes what the
    // dialog finds, while the group it was opened with stays the same.
    std::shared_ptr<const PrivateGroup> present = given;
    // Left open on purpose: the save waits on it, which lets the test look at the dialog in the
    // middle of saving and then decide how the save ends.
    SharedResult<void> saving;
    std::vector<GroupNotificationSettings> saved;
    GroupNotificationsPorts ports;
    ports.group = [&present] { return present; };
    // The captured check says yes each time, so no save in this test is held back by it.
    ports.capture = [] { return GroupNotificationsPorts::Check([] { return true; }); };
    ports.save = [&](GroupNotificationSettings settings, GroupNotificationsPorts::Check) {
        saved.push_back(settings);
        return test::waitOn(saving);
    };
    GroupNotificationsController dialog(given, ports, test::englishTexts());
    // The switches are disabled until begin has been called.
    EXPECT_FALSE(dialog.editable());
    dialog.begin();
    EXPECT_TRUE(dialog.editable());
    dialog.setMuted(true);
    EXPECT_TRUE(dialog.saving());
    EXPECT_FALSE(dialog.editable());
    // Made while the first save is still running, so it is ignored: only one save is recorded, and
    // mentionAlerts in it is still true.
    dialog.setMentionAlerts(false);
    ASSERT_EQ(saved.size(), 1U);
    // A save carries both settings, the changed one with its new value and the other as it was.
    EXPECT_TRUE(saved[0].muted);
    EXPECT_TRUE(saved[0].mentionAlerts);
    // The save ends with an error only now. The dialog catches it and shows a general message
    // instead of the error's own text.
    saving.fail(std::make_exception_ptr(StateError("disk full")));
    settle();
    EXPECT_EQ(dialog.failure(), QStringLiteral("Unable to save data. Please try again."));
    // The switches show the stored value.
    EXPECT_FALSE(dialog.muted());

    // Another roster: both switches are disabled.
    present = chatGroup(2);
    dialog.refresh();
    EXPECT_FALSE(dialog.editable());
}

}  // namespace
}  // namespace ulvox

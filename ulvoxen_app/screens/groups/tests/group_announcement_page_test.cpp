// The gathering announcement on the real conversation page: an
// announcement is marked read only when a word of its text is painted,
// uncovered, inside the list while the screen is on top and the
// application in front (a table of what prevents it); the banner's tap
// scrolls a long conversation to the announcement; the pin in a short
// window; the publish dialog from typing to publishing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/group_announcement_dialogs.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_announcement_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::announcementMessage;
using test::chatMessage;
using test::gatheringGroup;
using test::kChatNow;

// Loads the real page with a real controller over two fake worlds, one for the conversation and
// one for the announcement. What counts as uncovered is answered by the application's own
// interface object, so overlays registered there take effect.
class GroupAnnouncementPageTest : public test::ScreenFixture {
protected:
    test::GroupChatWorld chat;
    test::AnnouncementWorld world;
    std::unique_ptr<GroupChatController> controller;
    // Identifies the overlay: the same pointer is used to register the covered area and to remove
    // it again.
    UiOwner overlay = std::make_shared<int>(0);

    // Searches the visual children depth first. A null root gives null, so lookups can be nested
    // without a check in between.
    static QQuickItem* partOf(QQuickItem* root, const QString& name) {
        if (root == nullptr) return nullptr;
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = partOf(child, name)) return found;
        }
        return nullptr;
    }
    // The bubbles share one object name for their text, so the search starts at the item of the
    // wanted message. The result is null while the list has not built that message.
    QQuickItem* textOfMessage(const QString& id) {
        return partOf(item(QStringLiteral("group-message-") + id), QStringLiteral("group-bubble-text"));
    }
    // Scene coordinates make the text and the list comparable although they have different
    // parents. A missing item gives no rectangle instead of an empty one.
    std::optional<QRectF> sceneRect(QQuickItem* item) {
        if (item == nullptr) return std::nullopt;
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }

    // Messages: the announcement from ben, then `newer` short posts of mine.
    void openChat(int newer, QSize size = {480, 800}) {
        // The announcement comes first and is therefore the oldest message. With newer at 7, the
        // posts m0 to m6 follow it and push it away from the newest end.
        std::vector<ValueMap> messages{announcementMessage("ann", "ben", "Meet at the north gate")};
        for (int i = 0; i < newer; ++i) messages.push_back(chatMessage("m" + std::to_string(i), "me", "On my way"));
        chat.group = gatheringGroup(std::move(messages));
        // Pinned for one more hour, 3600000 ms after the fake present, so the announcement has not
        // expired when the page opens.
        world.pin("ann", QStringLiteral("Meet at the north gate"), kChatNow + 3600000);
        // Set on each opening and before world.ports() is called, because the table below replaces
        // the whole world between rows.
        world.timers = &timers;
        world.uncovered = [this](const ScreenRect& rect) { return ui().isBitchatTextUncovered(rect); };
        GroupChatPorts ports = chat.ports();
        ports.announcements = world.ports();
        // The controller starts with the application's present state, so a row that pauses the
        // application before opening the page is paused from the first frame.
        auto next = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(),
                                                          AppLifecycleBinding::instance().isResumed());
        GroupChatController* raw = next.get();
        // The controller is the connection's context object, so Qt drops the connection when the
        // controller is destroyed and the raw pointer in the lambda is not used afterwards.
        QObject::connect(&AppLifecycleBinding::instance(), &AppLifecycleBinding::stateChanged, raw,
                         [raw](AppLifecycleState state) { raw->setResumed(state == AppLifecycleState::resumed); });
        // The page of the one before goes with the window, before it.
        load(moduleUrl("Groups", "GroupChatPage.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
        // The assignment destroys the controller of an earlier opening. It comes after load(),
        // when the page that used that controller is gone.
        controller = std::move(next);
    }
};

TEST_F(GroupAnnouncementPageTest, MarkedReadOnlyWhenAWordIsPaintedUncoveredInTheList) {
    struct Row {
        const char* name;
        int newer;
        // Done before the page shows; `restore` undoes it (none: it stays).
        std::function<void()> prevent;
        // Doubles as a marker: a row without it ends after the first check, while the others go on
        // to show that the announcement is marked once the obstacle is lifted.
        std::function<void()> restore;
        bool marked;
    };
    // The overlay covers the text's box up to `share` of its width.
    auto cover = [this](double share) {
        // Two steps: the outer function registers the overlay before the page exists, and the
        // inner one measures the text whenever the area is asked for. Until the bubble is built it
        // reports no area.
        return [this, share] {
            ui().addBitchatOcclusion(overlay, [this, share]() -> std::optional<ScreenRect> {
                const auto box = sceneRect(textOfMessage(QStringLiteral("ann")));
                if (!box) return std::nullopt;
                // For a text 200 wide, a share of 0.3 covers the first 60 and leaves words free to
                // the right, while 2.0 reaches 400 and hides the whole text. The margin of 4
                // closes the other edges.
                return ScreenRect{box->left() - 4, box->top() - 4, box->left() + box->width() * share,
                                  box->bottom() + 4};
            });
        };
    };
    // Removing the overlay is followed by a refresh, so the controller looks at the text again.
    // The lifecycle rows need none, as their change reaches the controller through the connection
    // made in openChat().
    auto uncover = [this] {
        ui().removeBitchatOcclusion(overlay);
        controller->refresh();
    };
    auto lifecycle = [this](AppLifecycleState state) { return [this, state] { setLifecycle(state); }; };
    const std::vector<Row> rows{
        {"painted and uncovered", 1, {}, {}, true},
        {"one word uncovered beside an overlay", 1, cover(0.3), {}, true},
        {"wholly under an overlay", 1, cover(2.0), uncover, false},
        {"paused", 1, lifecycle(AppLifecycleState::paused), lifecycle(AppLifecycleState::resumed), false},
        {"window inactive", 1, lifecycle(AppLifecycleState::inactive), lifecycle(AppLifecycleState::resumed), false},
        {"content hidden (application lock)", 1, [this] { chat.hide(); },
         [this] {
             // Showing the content again has its own notification, so this row goes through that
             // and not through refresh().
             chat.visible = true;
             controller->contentVisibilityChanged();
         },
         false},
        {"another route on top", 1, [this] { chat.routeCurrent = false; },
         [this] {
             chat.routeCurrent = true;
             controller->refresh();
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // New worlds come before prevent, which changes them, and prevent comes before the page
        // opens. In another order the obstacle would be lost, or the text could be marked before
        // it applies.
        chat = test::GroupChatWorld();
        world = test::AnnouncementWorld();
        if (row.prevent) row.prevent();
        openChat(row.newer);
        settleScreen();
        QQuickItem* text = textOfMessage(QStringLiteral("ann"));
        // Without this check, a missing mark could merely mean that the bubble was not there.
        ASSERT_NE(text, nullptr) << "the announcement's bubble is built";
        EXPECT_EQ(world.marks.size(), row.marked ? 1U : 0U);
        if (row.restore) {
            row.restore();
            settleScreen();
            // Exactly one entry: lifting the obstacle marks the announcement, and repeated looks
            // at the text do not mark it again.
            EXPECT_EQ(world.marks, std::vector<std::string>{"ann"}) << "marked once nothing prevents it";
        }
        // Needed for the row that keeps its overlay to the end; otherwise it would cover the text
        // in the next row as well.
        ui().removeBitchatOcclusion(overlay);
        // The page goes first, then its controller.
        loadRoot();
        controller.reset();
    }

    // Built, but scrolled just above the list's viewport: the text was
    // seen at the oldest end while another route covered the screen, then
    // the list moved on a little.
    chat = test::GroupChatWorld();
    // The announcement has to come into view once so that its position can be measured. The
    // covered route set below keeps that from marking it.
    world = test::AnnouncementWorld();
    chat.routeCurrent = false;
    openChat(7);
    QQuickItem* list = item(QStringLiteral("groupMessages"));
    ASSERT_NE(list, nullptr);
    // The end of this list is the oldest message, so this brings the announcement into view.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    settleScreen();
    const auto seen = sceneRect(textOfMessage(QStringLiteral("ann")));
    ASSERT_TRUE(seen);
    // Just past the text: towards the newest end, the text goes up.
    list->setProperty("contentY", list->property("contentY").toDouble() + seen->bottom() -
                                      sceneRect(list)->top() + 10);
    // With the text's bottom at 300 and the list's top at 60, contentY has grown by 300 - 60 + 10
    // = 250. The bottom now lies at 50, ten pixels above the list.
    settleScreen();
    chat.routeCurrent = true;
    // The route is on top again, so the position outside the list is the one obstacle left.
    controller->refresh();
    settleScreen();
    const auto box = sceneRect(textOfMessage(QStringLiteral("ann")));
    // The rectangle must exist: an item that was not built would also go unmarked, and that would
    // not test the position.
    ASSERT_TRUE(box) << "still built, in the list's cache";
    EXPECT_FALSE(box->intersects(*sceneRect(list))) << "the text lies outside the list";
    EXPECT_TRUE(world.marks.empty());
    // Scrolling alone has to trigger the mark here; no refresh() is called after it.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    settleScreen();
    EXPECT_EQ(world.marks, std::vector<std::string>{"ann"}) << "scrolled into view";
}

TEST_F(GroupAnnouncementPageTest, TheBannersTapScrollsALongConversationToTheAnnouncement) {
    // Forty newer posts keep the announcement so far away that its item does not exist yet. The
    // tap therefore cannot simply scroll to an item; the page has to find the message first.
    openChat(40);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("gathering-announcement-banner")));
    EXPECT_EQ(textOf(QStringLiteral("gathering-announcement-text")), QStringLiteral("Meet at the north gate"));
    EXPECT_EQ(textOfMessage(QStringLiteral("ann")), nullptr) << "far above the newest end: not built";
    // The banner already shows the full text, and that does not count as having read the
    // announcement in the conversation.
    EXPECT_TRUE(world.marks.empty());
    tap(QStringLiteral("gathering-announcement-banner"));
    settleScreen();
    // The search has to be finished, not merely started, once the screen has settled.
    EXPECT_FALSE(controller->announcements()->locating());
    const auto box = sceneRect(textOfMessage(QStringLiteral("ann")));
    const auto list = sceneRect(item(QStringLiteral("groupMessages")));
    ASSERT_TRUE(box && list);
    EXPECT_TRUE(list->contains(box->center())) << "centred in the list";
    // Arriving by the banner's tap marks the announcement just as scrolling by hand does.
    EXPECT_EQ(world.marks, std::vector<std::string>{"ann"});
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    expectNoBindingFaults();
}

TEST_F(GroupAnnouncementPageTest, APinInTheAppBarWhenTheWindowIsShort) {
    // At a height of 360 the page has no room for the banner, and the pin takes over under the
    // same object name. The tests below tell them apart by where the item sits and by the missing
    // text.
    openChat(1, {640, 360});
    settleScreen();
    QQuickItem* pin = item(QStringLiteral("gathering-announcement-banner"));
    ASSERT_NE(pin, nullptr);
    EXPECT_TRUE(pin->isVisible());
    EXPECT_EQ(pin->property("label").toString(), QStringLiteral("Announcement"));
    // The lookup starts at the app bar, so it fails if the pin is placed elsewhere on the page.
    EXPECT_NE(partOf(item(QStringLiteral("groupAppBar")), QStringLiteral("gathering-announcement-banner")), nullptr)
        << "the pin sits in the app bar";
    EXPECT_FALSE(shows(QStringLiteral("gathering-announcement-text")));
    tap(QStringLiteral("gathering-announcement-banner"));
    // Checked directly after the tap, without settleScreen(): with one newer post no search may be
    // left running.
    EXPECT_FALSE(controller->announcements()->locating());
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
}

TEST_F(GroupAnnouncementPageTest, ThePublishDialogPublishesTheTrimmedTextOrShowsItsFailure) {
    // The dialog needs the window and its navigator but no conversation behind it.
    loadRoot();
    std::vector<std::tuple<std::string, std::int64_t, std::optional<std::string>>> published;
    // Pending at first, so the busy state can be seen. The port refers to this variable itself, so
    // the result assigned later applies to the second publication.
    SharedResult<void> outcome;
    GroupAnnouncementPublishPorts ports;
    ports.capture = [] { return GroupAnnouncementPublishPorts::Check([] { return true; }); };
    ports.publish = [&](std::string text, GroupAnnouncementPublishPorts::Check, std::chrono::milliseconds lifetime,
                        std::optional<std::string> replaces) {
        published.emplace_back(text, lifetime.count(), replaces);
        return test::waitOn(outcome);
    };
    auto dialog = std::make_unique<GroupAnnouncementDialogController>(std::string("ben:old"), ports,
                                                                      test::englishTexts());
    // Plain access for the checks, while the unique pointer keeps the ownership until the end of
    // the test.
    GroupAnnouncementDialogController* raw = dialog.get();
    const auto pushed = navigator().push(RouteKind::dialog, QUrl(QString::fromLatin1(kGroupAnnouncementDialogUrl)),
                                         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    ASSERT_TRUE(pushed);
    // Begun after the route was pushed, so the page is already bound to the controller.
    raw->begin();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("groupAnnouncementPublish")), QStringLiteral("Replace the current announcement"));
    EXPECT_FALSE(item(QStringLiteral("groupAnnouncementPublish"))->isEnabled()) << "empty";
    typeInto(QStringLiteral("groupAnnouncementText"), QStringLiteral("  Noon at the gate  "));
    EXPECT_TRUE(item(QStringLiteral("groupAnnouncementPublish"))->isEnabled());
    // Tab and Shift+Tab leave the text as they leave every field; they once
    // typed a tab character into it and kept the keyboard there.
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
        // The focus is set again for each direction, because the previous key press moved it away.
        item(QStringLiteral("groupAnnouncementText"))->forceActiveFocus(Qt::MouseFocusReason);
        // Qt reports Shift+Tab as a key of its own, Key_Backtab, so the backward case sends that
        // together with the modifier.
        QTest::keyClick(&window(), forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        settleScreen();
        EXPECT_FALSE(item(QStringLiteral("groupAnnouncementText"))->hasActiveFocus());
        EXPECT_EQ(raw->text(), QStringLiteral("  Noon at the gate  "));
    }
    // Changes the default of 86400 seconds to 604800, which the port receives as 604800000 ms.
    tap(QStringLiteral("groupAnnouncementWeek"));
    EXPECT_EQ(raw->lifetime(), 604800);
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());

    tap(QStringLiteral("groupAnnouncementPublish"));
    // No settling in between: the tap itself has to reach the port.
    ASSERT_EQ(published.size(), 1U);
    EXPECT_EQ(std::get<0>(published[0]), "Noon at the gate");
    EXPECT_EQ(std::get<1>(published[0]), 604800000);
    EXPECT_EQ(std::get<2>(published[0]), std::optional<std::string>("ben:old"));
    EXPECT_FALSE(item(QStringLiteral("groupAnnouncementText"))->isEnabled()) << "busy";
    // A cancelled admission is not passed over in silence: the guard still holds, so it is shown
    // like any other failure.
    outcome.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("groupAnnouncementFailure")),
              QStringLiteral("Something went wrong. Please try again."));
    EXPECT_TRUE(navigator().contains(pushed->id)) << "stays open";
    // The controller keeps the text as typed, spaces included; trimming applies to what is sent.
    EXPECT_EQ(raw->text(), QStringLiteral("  Noon at the gate  ")) << "the text kept";

    // The second tap follows without an edit, so a failure must leave the button usable. Closing
    // is then the controller's request, carried out by the page through the navigator.
    outcome = SharedResult<void>::completed();
    tap(QStringLiteral("groupAnnouncementPublish"));
    settleScreen();
    EXPECT_EQ(published.size(), 2U);
    EXPECT_FALSE(navigator().contains(pushed->id)) << "closed after publishing";
    // The route is already closed; its controller is handed over together with it, and raw is not
    // used from here on. Settling lets the page finish leaving before the binding faults are
    // counted.
    Navigator::leaveToView(*pushed, dialog);
    settleScreen();
    expectNoBindingFaults();
}

}  // namespace
}  // namespace ulvox

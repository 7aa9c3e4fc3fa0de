// The gathering announcement of the group conversation on fake ports and a
// fake list: the banner or the pin by layout, when none shows, the
// organizer's pending line, the banner's end on virtual time, locating in
// at most N + 1 steps (and what it marks read afterwards), and read marks
// that are never in flight twice for one message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QQuickItem>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_announcement_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::announcementMessage;
using test::chatMessage;
using test::gatheringGroup;
using test::kChatNow;

// Drives the announcements object of a real group chat controller through fake ports, a fake list
// and virtual timers, then reads what it shows, where it scrolls and what it marks read. The two
// worlds hold the state behind the ports, while the list records jumps and centred items and says
// which texts are painted. open() wires all of this together and settles; tests that need altered
// ports build the controller themselves. Work that runs asynchronously, such as locating and
// marking, is visible after settle() or advance().
class GroupChatAnnouncementsTest : public test::AsyncTest {
protected:
    test::GroupChatWorld chat;
    test::AnnouncementWorld world;
    std::unique_ptr<GroupChatController> controller;
    std::shared_ptr<test::FakeAnnouncementList> list = std::make_shared<test::FakeAnnouncementList>();

    GroupChatAnnouncementsTest() { world.timers = &timers; }

    // Returns a reference into the controller, so it is valid until the next open() or assignment
    // to controller. The list is attached after construction and before settling, so the first
    // settled pass already has it.
    GroupChatAnnouncements& open(std::vector<ValueMap> messages) {
        chat.group = gatheringGroup(std::move(messages));
        GroupChatPorts ports = chat.ports();
        ports.announcements = world.ports();
        controller = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
        controller->announcements()->setList(list);
        settle();
        return *controller->announcements();
    }
};

TEST_F(GroupChatAnnouncementsTest, ABannerWhereThereIsRoomElseAPin) {
    struct Row {
        const char* name;
        double height;
        double keyboard;
        bool banner;
        bool pin;
        const char* text;
    };
    // With 800 high and no keyboard the banner carries its text. At 360 it gives way to the pin.
    // At 640 with a keyboard of 500 just 140 remain, and the banner comes back without text. The
    // empty string in the last two rows is thus an expected value, not an omission.
    const std::vector<Row> rows{
        {"roomy", 800, 0, true, false, "Meet at the north gate"},
        {"short window: neither roomy nor compact", 360, 0, false, true, ""},
        {"keyboard up, little room left: compact", 640, 500, true, false, ""},
    };
    for (const Row& row : rows) {
        world.pin("ann", QStringLiteral("Meet at the north gate"), kChatNow + 60000);
        GroupChatAnnouncements& shown = open({announcementMessage("ann", "ben", "Meet at the north gate")});
        controller->setLayout(row.height, row.keyboard, 0, 0);
        EXPECT_EQ(shown.showsBanner(), row.banner) << row.name;
        EXPECT_EQ(shown.showsPin(), row.pin) << row.name;
        EXPECT_EQ(shown.bannerText(), QString::fromUtf8(row.text)) << row.name;
        EXPECT_EQ(shown.title(), QStringLiteral("Announcement"));
    }
}

TEST_F(GroupChatAnnouncementsTest, NothingShowsUnlessTheAnnouncementsOwnMessageIsShown) {
    struct Row {
        const char* name;
        std::function<void(test::GroupChatWorld&, test::AnnouncementWorld&, GroupChatPorts&)> change;
        bool shows;
    };
    const std::vector<Row> rows{
        {"shown", [](auto&, auto&, auto&) {}, true},
        {"its message hidden by the community policy",
         [](auto&, auto&, GroupChatPorts& ports) {
             // Hides the announcement by its id and leaves message b visible, so the banner has to
             // depend on its own message and not on the conversation having something to show.
             ports.filters.shows = [](const ValueMap& message) { return groupText(message, "id") != "ann"; };
         },
         false},
        {"the record names another message",
         [](auto&, test::AnnouncementWorld& a, auto&) { a.record->reference = "b"; }, false},
        {"groups unavailable", [](test::GroupChatWorld& c, auto&, auto&) { c.groupsReady = false; }, false},
        {"communication not allowed", [](test::GroupChatWorld& c, auto&, auto&) { c.canCommunicate = false; },
         false},
        {"display time over", [](auto&, test::AnnouncementWorld& a, auto&) { a.record->untilMs = kChatNow; }, false},
    };
    for (const Row& row : rows) {
        // Starts from a fresh chat world, because changes such as groupsReady = false would
        // otherwise carry over into the following rows.
        chat = test::GroupChatWorld();
        chat.group = gatheringGroup({announcementMessage("ann", "ben", "Gate"), chatMessage("b", "ben", "Hi")});
        world.pin("ann", QStringLiteral("Gate"), kChatNow + 60000);
        GroupChatPorts ports = chat.ports();
        // Runs after chat.ports() and before the ports are moved away, since one row replaces a
        // filter in the ports object itself. The controller is built later still, so its very
        // first state already reflects the change and no refresh is needed.
        row.change(chat, world, ports);
        ports.announcements = world.ports();
        controller = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
        EXPECT_EQ(controller->announcements()->showsBanner(), row.shows) << row.name;
        EXPECT_FALSE(controller->announcements()->showsPin()) << row.name;
    }
    // A group that is not a gathering asks no display at all.
    chat = test::GroupChatWorld();
    chat.setMessages({announcementMessage("ann", "ben", "Gate")});
    GroupChatPorts ports = chat.ports();
    int asked = 0;
    ports.announcements = world.ports();
    // Counts the questions while still answering with the record that was pinned. The count of 0
    // below shows that the kind of group is decided before the display is asked for, so the
    // missing banner doesn't come from a missing record.
    ports.announcements.display = [&]() -> std::optional<GroupAnnouncementDisplayRecord> {
        ++asked;
        return world.record;
    };
    controller = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
    EXPECT_FALSE(controller->announcements()->showsBanner());
    EXPECT_EQ(asked, 0);
}

TEST_F(GroupChatAnnouncementsTest, TheOrganizersPendingLine) {
    world.pending = true;
    // Both conditions are needed for the line: something pending and a device that may host. The
    // test takes away one at a time and restores the first before it removes the second.
    chat.mayHost = true;
    EXPECT_TRUE(open({chatMessage("b", "ben", "Hi")}).showsPending());
    EXPECT_EQ(controller->announcements()->pendingText(), QStringLiteral("Sending\u2026"));
    chat.mayHost = false;
    // The world's fields are plain values that announce nothing, so refresh() is what makes the
    // controller look at them again.
    controller->refresh();
    EXPECT_FALSE(controller->announcements()->showsPending()) << "only a device that may host the gathering";
    chat.mayHost = true;
    world.pending = false;
    controller->refresh();
    EXPECT_FALSE(controller->announcements()->showsPending());
}

// The engine answers a record only while its display lasts, as it does.
TEST_F(GroupChatAnnouncementsTest, TheBannerEndsOnVirtualTimeWithoutAnyOtherChange) {
    const std::int64_t until = kChatNow + 60000;
    world.pin("ann", QStringLiteral("Gate"), until);
    chat.group = gatheringGroup({announcementMessage("ann", "ben", "Gate", true)});
    GroupChatPorts ports = chat.ports();
    ports.announcements = world.ports();
    // Withdraws the record at the end itself: at kChatNow + 59999 it is still there, at kChatNow +
    // 60000 it is gone.
    ports.announcements.display = [this]() -> std::optional<GroupAnnouncementDisplayRecord> {
        if (chat.nowMs >= kChatNow + 60000) return std::nullopt;
        return world.record;
    };
    controller = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
    GroupChatAnnouncements& shown = *controller->announcements();
    ASSERT_TRUE(shown.showsBanner());
    EXPECT_EQ(shown.displayUntil(), std::optional<std::int64_t>(until));
    // The clock the ports report and the timers are separate, so both have to be moved, the clock
    // first so that a timer that fires reads the new time. 59999 ms leave the banner up and the
    // last one ends it. No refresh() is called, so a timer of the announcements' own must cause
    // the change.
    chat.nowMs = until - 1;
    advance(std::chrono::milliseconds(59999));
    EXPECT_TRUE(shown.showsBanner());
    chat.nowMs = until;
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(shown.showsBanner());
    EXPECT_EQ(shown.displayUntil(), std::nullopt);
}

TEST_F(GroupChatAnnouncementsTest, LocatingMakesAtMostNPlusOneStepsAfterTheFirstJump) {
    std::vector<ValueMap> messages{announcementMessage("ann", "ben", "Gate", true)};
    for (int i = 0; i < 4; ++i) messages.push_back(chatMessage("m" + std::to_string(i), "me", "Hi"));
    world.pin("ann", QStringLiteral("Gate"), kChatNow + 60000);
    // Far beyond what the steps can reach, so that the limit on steps ends the search and not the
    // end of the list.
    list->extent = 1e6;
    GroupChatAnnouncements& shown = open(messages);
    shown.locate();
    EXPECT_TRUE(shown.locating());
    settle();
    EXPECT_FALSE(shown.locating());
    // The jump to the newest end, then one viewport at a time for each of
    // the five messages and one more: the text never came near.
    ASSERT_EQ(list->jumps.size(), 1U + 6U);
    EXPECT_EQ(list->jumps[0], 0);
    // The viewport is 100 high here, so six steps after the jump to 0 end at 600.
    EXPECT_EQ(list->jumps.back(), 600);
    EXPECT_TRUE(list->centred.empty());

    // The oldest end stops it sooner.
    list->jumps.clear();
    // Goes back to the newest end with room for 250. The steps give 0, 100 and 200, and the next
    // one is cut from 300 to 250, where the search stops although the step limit would allow more.
    list->at = 0;
    list->extent = 250;
    shown.locate();
    settle();
    EXPECT_EQ(list->jumps, (std::vector<double>{0, 100, 200, 250}));

    // Not laid out yet: ignored.
    list->jumps.clear();
    list->positioned = false;
    shown.locate();
    settle();
    EXPECT_TRUE(list->jumps.empty());
}

// An announcement passed over while locating is not marked read; the one
// centred is, once locating ends, when its text is painted.
TEST_F(GroupChatAnnouncementsTest, LocatingMarksOnlyTheCentredAnnouncementAfterItEnds) {
    world.pin("ann", QStringLiteral("Gate"), kChatNow + 60000);
    list->extent = 1e6;
    QQuickItem target;
    QQuickItem passed;
    GroupChatAnnouncements& shown =
        open({announcementMessage("ann", "ben", "Gate"), chatMessage("a", "me", "Hi"),
              announcementMessage("newer", "ben", "Bring water"), chatMessage("b", "me", "Hi")});
    // Nothing is built yet, so nothing was marked.
    EXPECT_TRUE(world.marks.empty());
    // Plays the part of a list that builds its rows while scrolling: an anchor and a painted text
    // appear once the position reaches them. At 100 and 200 the newer announcement is painted, at
    // 300 the target.
    list->moved = [&](double at) {
        // The newer announcement shows on the way, the target only at 300.
        list->paintedTexts.clear();
        if (at >= 100 && at < 300) {
            shown.setAnchor(QStringLiteral("newer"), &passed);
            list->paintedTexts.insert(&passed);
        }
        if (at >= 300) {
            shown.setAnchor(QStringLiteral("ann"), &target);
            list->paintedTexts.insert(&target);
        }
        // A scroll asks for a pass, as the list does.
        controller->setListOffset(at);
    };
    shown.locate();
    settle();
    EXPECT_FALSE(shown.locating());
    EXPECT_EQ(list->jumps, (std::vector<double>{0, 100, 200, 300}));
    EXPECT_EQ(list->centred, std::vector<QQuickItem*>{&target});
    // The newer one was painted during two steps, yet marks are held back while locating runs, and
    // by its end that text is no longer painted.
    EXPECT_EQ(world.marks, std::vector<std::string>{"ann"});
}

TEST_F(GroupChatAnnouncementsTest, ALocatingWhoseCheckFailsStopsAndMarksNothingMeanwhile) {
    world.pin("ann", QStringLiteral("Gate"), kChatNow + 60000);
    list->extent = 1e6;
    QQuickItem passed;
    GroupChatAnnouncements& shown =
        open({announcementMessage("ann", "ben", "Gate"), announcementMessage("newer", "ben", "Water")});
    shown.setAnchor(QStringLiteral("newer"), &passed);
    list->moved = [&](double at) {
        // Makes the check fail during the search. The jump to 200 has already happened by then, so
        // it is the last one recorded and 300 is not reached.
        if (at >= 200) world.active = "replaced";
        list->paintedTexts = {&passed};
    };
    shown.locate();
    settle();
    EXPECT_EQ(list->jumps, (std::vector<double>{0, 100, 200}));
    EXPECT_FALSE(shown.locating());
    // Once it ended, the one painted is marked.
    EXPECT_EQ(world.marks, std::vector<std::string>{"newer"});
}

TEST_F(GroupChatAnnouncementsTest, AnAnnouncementIsNeverMarkedTwiceAtOnce) {
    // A result that isn't completed yet keeps the first mark in flight until the test fails it
    // further down.
    world.mark = SharedResult<void>();
    QQuickItem text;
    list->paintedTexts = {&text};
    GroupChatAnnouncements& shown =
        open({announcementMessage("ann", "ben", "Gate"), announcementMessage("own", "me", "Mine"),
              announcementMessage("seen", "ben", "Old", true)});
    // All three ids share one painted item, so being painted can't tell them apart. What remains
    // is the author and the read state.
    shown.setAnchor(QStringLiteral("ann"), &text);
    shown.setAnchor(QStringLiteral("own"), &text);
    shown.setAnchor(QStringLiteral("seen"), &text);
    settle();
    ASSERT_EQ(world.marks, std::vector<std::string>{"ann"}) << "not the own, not the read one";
    EXPECT_EQ(shown.readsInFlight(), std::set<std::string>{"ann"});
    // Scrolling and refreshing both ask for a new pass, and the message is still unread and
    // painted, so just the record of reads in flight prevents a second mark.
    for (int scroll = 0; scroll < 3; ++scroll) {
        controller->setListOffset(scroll * 10.0);
        controller->refresh();
        settle();
    }
    EXPECT_EQ(world.marks.size(), 1U);
    // The engine asks the same check before and after its change.
    EXPECT_TRUE(world.markChecks[0]());
    // The check handed to the mark looks at the list when it is called and isn't a stored answer:
    // it turns false with the text gone and can hold again once the text is back.
    list->paintedTexts.clear();
    EXPECT_FALSE(world.markChecks[0]()) << "no longer painted";
    list->paintedTexts = {&text};

    // A failed mark stays unread and is tried again by a later pass.
    world.mark.fail(std::make_exception_ptr(StateError("Original group retired")));
    settle();
    EXPECT_TRUE(shown.readsInFlight().empty());
    // Replaces the failed result before the next pass, so that the second attempt gets one that
    // succeeds.
    world.mark = SharedResult<void>::completed();
    controller->setListOffset(40);
    settle();
    EXPECT_EQ(world.marks, (std::vector<std::string>{"ann", "ann"}));
}

}  // namespace
}  // namespace ulvox

// The private room list: pages of 24 rooms, "Show more", changes from the
// room service, and the two mends: a page starts after the last page read
// (a room a change brought in from beyond the pages does not hide the rooms
// between), and a change whose read finds no room drops its row.
#include "ulvoxen_app/screens/people/private_room_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"

namespace ulvox {
namespace {

// Drives the room list model against a fake service that keeps its rooms in a map ordered by key.
// The model starts its first page on construction and further ones through showMore, while
// roomChanged makes it read a single room again. Tests edit the map directly and then report the
// change, and settle lets the pending coroutines finish. A gate set before a read holds that read
// open, so a test can look at the model or change the service in the middle of loading.
std::string keyOf(int n) {
    char text[16];
    // The leading zeros make string order the same as number order, which the map and the paging
    // rely on: r002 comes before r010, where r2 would come after r10. This holds up to 999.
    std::snprintf(text, sizeof text, "r%03d", n);
    return text;
}

class FakeRooms final : public PrivateRoomPort {
public:
    explicit FakeRooms(int count) {
        for (int n = 0; n < count; ++n) rooms_[keyOf(n)] = QStringLiteral("Room %1").arg(n);
    }
    bool available() const override { return open; }
    QCoro::Task<std::vector<PrivateRoomRow>> rooms(std::optional<std::string> after, std::function<bool()>) override {
        // Counted and logged before any wait, so a read held by the gate already shows up. A read
        // from the start is logged as an empty string.
        ++pageReads;
        afters.push_back(after.value_or(""));
        if (gate) {
            // The coroutine waits on its own copy, which stays in its frame if a test sets another
            // gate meanwhile.
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
        std::vector<PrivateRoomRow> page;
        // upper_bound leaves out the given key itself, so a page after r023 begins with r024. The
        // map is read only after the gate opens, so the page shows the rooms as they are then.
        for (auto it = after ? rooms_.upper_bound(*after) : rooms_.begin();
             it != rooms_.end() && page.size() < kPageSize; ++it) {
            page.push_back({it->first, it->second});
        }
        co_return page;
    }
    // Neither gated nor counted, so a single-room read does not disturb what pageReads says about
    // pages.
    QCoro::Task<std::optional<PrivateRoomRow>> roomForList(std::string key, std::function<bool()>) override {
        const auto found = rooms_.find(key);
        if (found == rooms_.end()) co_return std::nullopt;
        co_return PrivateRoomRow{found->first, found->second};
    }

    std::map<std::string, QString> rooms_;
    std::vector<std::string> afters;
    int pageReads = 0;
    bool open = true;
    // While set, page reads wait for it.
    std::optional<SharedResult<void>> gate;
};

class PrivateRoomListTest : public test::AsyncTest {};

TEST_F(PrivateRoomListTest, PagesOfTwentyFour) {
    struct Case {
        int rooms;
        bool moreAfterFirst;
        std::size_t shownAfterMore;
    };
    // With 23 the short page proves the end. With 24 the page is full and cannot tell, so more is
    // offered and the next read comes back empty. With 25 the second page holds the one room left.
    const Case cases[] = {{23, false, 23}, {24, true, 24}, {25, true, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rooms);
        auto port = std::make_shared<FakeRooms>(c.rooms);
        PrivateRoomListModel list(port);
        settle();
        EXPECT_EQ(list.rowCount(), std::min(c.rooms, 24));
        EXPECT_EQ(list.moreMayExist(), c.moreAfterFirst) << "\"Show more\" offered";
        list.showMore();
        settle();
        EXPECT_EQ(list.shown().size(), c.shownAfterMore);
        EXPECT_FALSE(list.moreMayExist()) << "the last page held fewer than 24";
        EXPECT_FALSE(list.showsEmptyState());
    }
}

TEST_F(PrivateRoomListTest, ShowMoreReadsAfterTheLastPageReadNotAfterAChangedRoom) {
    auto port = std::make_shared<FakeRooms>(40);
    PrivateRoomListModel list(port);
    settle();
    ASSERT_EQ(list.loadedCount(), 24u);
    // A change for a room far beyond the pages brings it in.
    port->rooms_[keyOf(39)] = QStringLiteral("Renamed");
    list.roomChanged(keyOf(39));
    settle();
    ASSERT_EQ(list.loadedCount(), 25u);

    list.showMore();
    settle();
    EXPECT_EQ(port->afters.back(), keyOf(23)) << "the page starts after the last page read";
    EXPECT_EQ(list.loadedCount(), 40u) << "no room between is hidden";
    EXPECT_EQ(list.shown().back().name, QStringLiteral("Renamed")) << "the page keeps the newer record";
}

TEST_F(PrivateRoomListTest, ARemovedRoomDropsItsRow) {
    auto port = std::make_shared<FakeRooms>(3);
    PrivateRoomListModel list(port);
    settle();
    ASSERT_EQ(list.rowCount(), 3);
    // The spies start after the first page has loaded, so they see only this change. One removed
    // row and no reset lets an attached view keep its state for the other rows.
    QSignalSpy removals(&list, &QAbstractItemModel::rowsRemoved);
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    port->rooms_.erase(keyOf(1));
    list.roomChanged(keyOf(1));
    settle();
    EXPECT_EQ(list.rowCount(), 2);
    EXPECT_EQ(removals.count(), 1);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(list.shown()[1].key, keyOf(2));
}

TEST_F(PrivateRoomListTest, SearchAndTheEmptyState) {
    auto port = std::make_shared<FakeRooms>(30);
    PrivateRoomListModel list(port);
    settle();
    // The query is trimmed and matched without regard to case, against loaded rooms only: Room 24
    // to 29 would match the next query too but are still unread.
    list.setQuery(QStringLiteral("  nothing "));
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_TRUE(list.moreMayExist()) << "only \"Show more\" shows";
    EXPECT_FALSE(list.showsEmptyState());
    list.setQuery(QStringLiteral(" ROOM 2"));
    EXPECT_EQ(list.rowCount(), 5) << "Room 2 and Room 20 to 23";
    list.setQuery(QStringLiteral("nothing"));
    // Set before showMore, because the read starts inside that call and would otherwise not stop
    // at the gate.
    port->gate = SharedResult<void>();
    list.showMore();
    EXPECT_TRUE(list.loading());
    EXPECT_FALSE(list.showsEmptyState()) << "not while a page loads";
    port->gate->complete();
    settle();
    EXPECT_FALSE(list.loading());
    EXPECT_TRUE(list.showsEmptyState());
}

TEST_F(PrivateRoomListTest, PressingShowMoreTwiceLoadsOnePage) {
    // With 60 rooms a third page exists, so a second press that got through would add a second
    // read.
    auto port = std::make_shared<FakeRooms>(60);
    PrivateRoomListModel list(port);
    settle();
    const int before = port->pageReads;
    port->gate = SharedResult<void>();
    list.showMore();
    list.showMore();
    port->gate->complete();
    settle();
    EXPECT_EQ(port->pageReads, before + 1);
}

TEST_F(PrivateRoomListTest, TheServiceTurningUnavailableWhileAPageLoadsDropsThePage) {
    auto port = std::make_shared<FakeRooms>(5);
    port->gate = SharedResult<void>();
    PrivateRoomListModel list(port);
    EXPECT_TRUE(list.loading());
    // The fake still returns its five rooms when the gate opens, whatever open says, so it is the
    // model that has to discard them.
    port->open = false;
    port->gate->complete();
    settle();
    EXPECT_EQ(list.loadedCount(), 0u);
    EXPECT_FALSE(list.loading());
    EXPECT_TRUE(list.showsEmptyState());
}

TEST_F(PrivateRoomListTest, AnUnavailableServiceShowsTheEmptyState) {
    auto port = std::make_shared<FakeRooms>(5);
    // Must come before the model is built, since construction already starts the first read. No
    // page read at all shows that availability is asked first.
    port->open = false;
    PrivateRoomListModel list(port);
    settle();
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_EQ(port->pageReads, 0);
}

}  // namespace
}  // namespace ulvox

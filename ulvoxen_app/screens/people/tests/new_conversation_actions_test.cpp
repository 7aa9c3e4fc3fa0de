// The new-conversation sheet: three tiles without private rooms and five
// with them, the group list while the groups did not load and from its own
// tile whether they did or not, a dismissal
// that opens nothing and completes at once, and room choices that open
// nothing once the room service changed.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

TEST(NewConversationRules, TilesAndThePagesTheyOpen) {
    EXPECT_EQ(newConversationTiles(false, test::englishTexts()).size(), 3u);
    const auto all = newConversationTiles(true, test::englishTexts());
    std::vector<std::string> labels;
    for (const auto& tile : all) labels.push_back(tile.label.toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"Add a contact in person", "Create a group", "Private groups", "New room",
                                               "Join a room"}));
    using C = NewConversationChoice;
    EXPECT_EQ(newConversationPage(C::group, false, true), QStringLiteral("GroupsPage"));
    EXPECT_EQ(newConversationPage(C::group, true, true), QStringLiteral("CreateGroupPage"));
    EXPECT_EQ(newConversationPage(C::groups, true, true), QStringLiteral("GroupsPage"));
    EXPECT_EQ(newConversationPage(C::groups, false, true), QStringLiteral("GroupsPage"));
    EXPECT_EQ(newConversationPage(C::room, true, false), QString()) << "the room service changed";
    EXPECT_EQ(newConversationPage(C::joinRoom, true, true), QStringLiteral("PrivateRoomEntryPage"));
}

class NewConversationSheetTest : public test::ScreenFixture {
protected:
    void open() {
        NewConversationPorts ports;
        ports.privateRooms = [this] { return rooms; };
        ports.groupsReady = [this] { return groupsReady; };
        if (inPersonPage) {
            ports.inPersonAdd = [this]() -> QCoro::Task<void> {
                ++inPersonOpened;
                const SharedResult<void> closing = inPersonClosed;
                co_await closing;
            };
        }
        if (createForm) {
            ports.createGroup = [this]() -> QCoro::Task<void> {
                ++createOpened;
                const SharedResult<void> closing = createClosed;
                co_await closing;
            };
        }
        if (groupsList) {
            ports.groups = [this]() -> QCoro::Task<void> {
                ++groupsOpened;
                const SharedResult<void> closing = groupsClosed;
                co_await closing;
            };
        }
        if (roomEntry) {
            ports.roomEntry = [this](bool join) -> QCoro::Task<void> {
                entries.push_back(join);
                const SharedResult<void> closing = entryClosed;
                co_await closing;
            };
        }
        [](AppUi* on, NewConversationPorts sheetPorts, bool* finished) -> QCoro::Task<void> {
            co_await showNewConversationActions(*on, test::englishTexts(), sheetPorts, [] { return true; });
            *finished = true;
        }(&ui(), ports, &done);
        settleScreen();
    }
    std::shared_ptr<const void> rooms;
    bool groupsReady = false;
    bool done = false;
    bool inPersonPage = false;
    int inPersonOpened = 0;
    SharedResult<void> inPersonClosed;
    bool createForm = false;
    int createOpened = 0;
    SharedResult<void> createClosed;
    bool groupsList = false;
    int groupsOpened = 0;
    SharedResult<void> groupsClosed;
    bool roomEntry = false;
    std::vector<bool> entries;
    SharedResult<void> entryClosed;
};

// The groups list, where gatherings are created and joined, has a tile of
// its own: while groups are ready the group tile leads to the fixed-group
// form only, and the list was out of reach.
TEST_F(NewConversationSheetTest, TheGroupsTileOpensTheGroupsListWhetherGroupsAreReadyOrNot) {
    for (const bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "groups ready" : "groups not ready");
        groupsList = true;
        createForm = true;
        groupsReady = ready;
        groupsOpened = 0;
        createOpened = 0;
        done = false;
        groupsClosed = SharedResult<void>();
        loadRoot({420, 800});
        open();
        ASSERT_TRUE(shows(QStringLiteral("new-groups")));
        tap(QStringLiteral("new-groups"));
        settleScreen();
        EXPECT_EQ(groupsOpened, 1);
        EXPECT_EQ(createOpened, 0);
        EXPECT_FALSE(done) << "completes when the list closes";
        groupsClosed.complete();
        settleScreen();
        EXPECT_TRUE(done);
    }
}

// While groups are ready the group tile opens the creation form, and the
// sheet's wait ends when the form closes; before, the group list.
TEST_F(NewConversationSheetTest, WhileGroupsAreReadyTheGroupTileOpensTheCreationForm) {
    createForm = true;
    groupsReady = true;
    loadRoot({420, 800});
    open();
    tap(QStringLiteral("new-group"));
    settleScreen();
    EXPECT_EQ(createOpened, 1);
    EXPECT_FALSE(shows(QStringLiteral("placeholder-CreateGroupPage")));
    EXPECT_FALSE(done);
    createClosed.complete();
    settleScreen();
    EXPECT_TRUE(done);
}

// With the in-person page given, the person tile opens it, no placeholder,
// and the sheet's wait ends when the page closes.
TEST_F(NewConversationSheetTest, ThePersonTileOpensTheInPersonPageWhenOneIsGiven) {
    inPersonPage = true;
    loadRoot({420, 800});
    open();
    tap(QStringLiteral("new-person"));
    settleScreen();
    EXPECT_EQ(inPersonOpened, 1);
    EXPECT_FALSE(shows(QStringLiteral("placeholder-InPersonAddPage")));
    EXPECT_FALSE(done);
    inPersonClosed.complete();
    settleScreen();
    EXPECT_TRUE(done);
}

TEST_F(NewConversationSheetTest, WithoutRoomsTwoTilesAndTheGroupListWhileGroupsDidNotLoad) {
    loadRoot({420, 800});
    open();
    EXPECT_TRUE(shows(QStringLiteral("new-person")));
    EXPECT_FALSE(shows(QStringLiteral("new-room")));
    tap(QStringLiteral("new-group"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("placeholder-GroupsPage")));
    EXPECT_FALSE(done) << "completes when the opened page closes";
    navigator().pop();
    settleScreen();
    EXPECT_TRUE(done);
}

// The application quitting with the sheet, or the page it opened, on
// screen: the navigator unmounts and no event-loop turn follows. Each wait
// once stayed for a turn that never came.
TEST_F(NewConversationSheetTest, TheSheetAndItsPageEndAtOnceWhenTheNavigatorGoes) {
    for (const bool page : {false, true}) {
        SCOPED_TRACE(page ? "the opened page" : "the sheet");
        loadRoot({420, 800});
        open();
        if (page) {
            tap(QStringLiteral("new-group"));
            settleScreen();
            ASSERT_TRUE(shows(QStringLiteral("placeholder-GroupsPage")));
        }
        EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the wait is one the navigator ends";
        navigator().setMounted(false);
        EXPECT_EQ(navigator().waitingRoutes(), 0u);
    }
}

TEST_F(NewConversationSheetTest, ADismissalOpensNothingAndCompletesAtOnce) {
    loadRoot({420, 800});
    open();
    navigator().pop();
    settleScreen();
    EXPECT_TRUE(done);
    EXPECT_EQ(routes.back().rfind("pop ", 0), 0u);
}

TEST_F(NewConversationSheetTest, RoomChoicesOpenNothingOnceTheRoomServiceChanged) {
    rooms = std::make_shared<int>(1);
    loadRoot({420, 800});
    open();
    EXPECT_TRUE(shows(QStringLiteral("new-joinRoom")));
    rooms = std::make_shared<int>(2);
    tap(QStringLiteral("new-joinRoom"));
    settleScreen();
    EXPECT_TRUE(done);
    EXPECT_FALSE(shows(QStringLiteral("placeholder-PrivateRoomEntryPage")));
}

// With the entry screen given, each room tile opens it in its own mode, no
// placeholder, and the sheet's wait ends when the entry closes.
TEST_F(NewConversationSheetTest, RoomTilesOpenTheEntryScreenInTheirMode) {
    rooms = std::make_shared<int>(1);
    roomEntry = true;
    loadRoot({420, 800});
    for (const auto& [tile, join] : {std::pair{"new-room", false}, std::pair{"new-joinRoom", true}}) {
        SCOPED_TRACE(tile);
        done = false;
        entryClosed = SharedResult<void>();
        open();
        tap(QString::fromLatin1(tile));
        settleScreen();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), join);
        EXPECT_FALSE(shows(QStringLiteral("placeholder-PrivateRoomEntryPage")));
        EXPECT_FALSE(done);
        entryClosed.complete();
        settleScreen();
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(entries.size(), 2u);
}

}  // namespace
}  // namespace ulvox

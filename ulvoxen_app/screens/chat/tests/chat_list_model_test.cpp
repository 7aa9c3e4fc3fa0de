// The conversation's list over a messages list filled by hand: what the
// community policy hides stays out, an SOS's author updates fold into it
// while it is listed (and only then), each local day's header stands above
// its oldest loaded message and moves up when older ones arrive, and the
// screen's own marks change one row each.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <chrono>
#include <string>
#include <vector>

#include "ulvox_protocol/area/author_update.h"
#include "ulvoxen_app/screens/chat/chat_list_model.h"
#include "ulvoxen_app/screens/messages/message_list_model.h"

namespace ulvox {
namespace {

// The two ends of the conversation: listMessage() writes from kTheirs to kMine, so a message here
// is a received one unless a test swaps the two ids.
constexpr const char* kMine = "device-me";
constexpr const char* kTheirs = "device-peer";

// 2024-03-10 at the hour, UTC.
Message listMessage(std::string uniqueId, int hour, std::string text = "hello") {
    Message message;
    message.uniqueId = std::move(uniqueId);
    message.fromDeviceId = kTheirs;
    message.toDeviceId = kMine;
    message.message = std::move(text);
    message.status = MessageStatus::delivered;
    // The hour may run past 23 to reach a later day: hour 26 is 11 March 02:00 and hour 49 is 12
    // March 01:00.
    message.dateTime = MessageTime(std::chrono::seconds(1'710'028'800 + hour * 3600));
    return message;
}

// Builds on listMessage(), so the update comes from kTheirs like the SOS itself. With stored
// false, storedAt keeps its default, and the list then leaves the update standing as a row of its
// own.
Message sosUpdate(std::string uniqueId, const std::string& sos, int hour, bool stored = true) {
    Message message = listMessage(std::move(uniqueId), hour);
    message.sosUpdate = AuthorUpdate{sos, AuthorUpdateStatus::resolved};
    if (stored) message.storedAt = message.dateTime;
    return message;
}

class ChatListModelTest : public ::testing::Test {
protected:
    ChatListModelTest() {
        // A fixed zone keeps the day boundaries the same on every machine; the headers are
        // computed for the list's time zone.
        list.setTimeZone(QTimeZone::utc());
        list.setShows([](const Message& message) { return message.message != std::string("hidden"); });
        list.setMessages(&source);
    }

    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (int row = 0; row < list.rowCount(); ++row) out.push_back(list.messageAt(row).uniqueId);
        return out;
    }
    // One entry per row in list order, with an empty string for a row that carries no header, so
    // that a test compares positions as well as dates.
    std::vector<std::string> headers() const {
        std::vector<std::string> out;
        for (int row = 0; row < list.rowCount(); ++row) {
            out.push_back(list.data(list.index(row, 0), ChatListModel::DayHeaderRole).toString().toStdString());
        }
        return out;
    }

    // The order of these members matters: they are destroyed in reverse, so the tester goes before
    // the list it watches, and the list before the source it points to.
    MessageListModel source;
    ChatListModel list;
    // Checks the model's signals and indexes on each change the tests make and aborts on a breach,
    // so the row moves need no assertions of their own.
    QAbstractItemModelTester tester{&list, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(ChatListModelTest, HiddenMessagesStayOutAndComeBackWhenThePolicyChanges) {
    source.reset({listMessage("c", 3), listMessage("b", 2, "hidden"), listMessage("a", 1)});
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a"}));
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    // An empty function means no policy at all, so "b" returns to its place between its
    // neighbours.
    list.setShows({});
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(resets.count(), 0) << "a policy change inserts rows, it does not reset";
}

TEST_F(ChatListModelTest, AnSosFoldsItsStoredUpdatesOnlyWhileItIsListed) {
    Message sos = listMessage("sos", 1);
    sos.sos = true;
    source.reset({sosUpdate("u2", "sos", 4), sosUpdate("unstored", "sos", 3, false), sosUpdate("elsewhere", "other", 2)});
    EXPECT_EQ(ids(), (std::vector<std::string>{"u2", "unstored", "elsewhere"})) << "no SOS listed yet";

    // The SOS arrives with an older page: its update folds into it.
    source.insert(source.size(), {sos});
    EXPECT_EQ(ids(), (std::vector<std::string>{"unstored", "elsewhere", "sos"}));
    const auto updates = list.sosUpdatesOf(list.messageAt(2));
    // Only u2 meets all the conditions: it names "sos", comes from the same sender and has a
    // storedAt. "unstored" lacks the last, and "elsewhere" names another id.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates.front().uniqueId, "u2");

    // An update of another sender's SOS of that id does not fold.
    Message foreign = sosUpdate("foreign", "sos", 5);
    foreign.fromDeviceId = kMine;
    foreign.toDeviceId = kTheirs;
    source.insert(0, {foreign});
    EXPECT_EQ(ids(), (std::vector<std::string>{"foreign", "unstored", "elsewhere", "sos"}));

    source.removeWhere([](const Message& message) { return message.uniqueId == "sos"; });
    // Without its SOS u2 is a row again, back in order of time: hour 4 falls between foreign at 5
    // and unstored at 3.
    EXPECT_EQ(ids(), (std::vector<std::string>{"foreign", "u2", "unstored", "elsewhere"}));
}

TEST_F(ChatListModelTest, EachDayHeaderStandsAboveItsOldestLoadedMessageAndMovesUpWithOlderPages) {
    // Newest first: two on 12 March, one on 11 March.
    source.reset({listMessage("d3", 50), listMessage("d2", 49), listMessage("d1", 26)});
    EXPECT_EQ(headers(), (std::vector<std::string>{"", "2024-03-12", "2024-03-11"}));
    // Row 0 has no header text, yet it still carries the key of its day.
    EXPECT_EQ(list.data(list.index(0, 0), ChatListModel::DayKeyRole).toString(), QStringLiteral("day-2024-03-12"));

    QSignalSpy changes(&list, &QAbstractItemModel::dataChanged);
    // An older page brings more of 11 March and the 10th.
    source.insert(source.size(), {listMessage("d0", 25), listMessage("c9", 5)});
    // Hour 25 is still 11 March, so d0 takes over the header d1 had at row 2; hour 5 opens 10
    // March.
    EXPECT_EQ(headers(), (std::vector<std::string>{"", "2024-03-12", "", "2024-03-11", "2024-03-10"}));
    ASSERT_EQ(changes.count(), 1) << "the row whose header moved up changes once";
    EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 2);
}

TEST_F(ChatListModelTest, TheScreensMarksChangeOneRowEach) {
    source.reset({listMessage("b", 2), listMessage("a", 1)});
    QSignalSpy changes(&list, &QAbstractItemModel::dataChanged);
    const int revision = list.data(list.index(1, 0), ChatListModel::RevisionRole).toInt();

    list.setPending("a", PrivateReactionChoice::heart);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_TRUE(list.data(list.index(1, 0), ChatListModel::ReactionPendingRole).toBool());
    EXPECT_NE(list.data(list.index(1, 0), ChatListModel::RevisionRole).toInt(), revision);
    list.clearPending("a");
    // The second call finds nothing pending and must stay silent: one change for setting and one
    // for clearing make two.
    list.clearPending("a");
    EXPECT_EQ(changes.count(), 2);

    list.setRetained(std::string("b"));
    list.setRetained(std::string("a"));
    list.setRetained(std::string("a"));
    // Two changes came before. Retaining b adds one, moving to a adds two, and repeating a adds
    // none: 2 + 1 + 2 = 5.
    EXPECT_EQ(changes.count(), 5) << "b gains it, b loses it and a gains it";
    EXPECT_TRUE(list.data(list.index(1, 0), ChatListModel::RetainedRole).toBool());
    EXPECT_FALSE(list.data(list.index(0, 0), ChatListModel::RetainedRole).toBool());

    EXPECT_EQ(list.data(list.index(0, 0), ChatListModel::KindRole).toString(), QStringLiteral("bubble"));
    Message card = listMessage("card", 3);
    card.messageType = MessageType::contactCard;
    source.insert(0, {card});
    EXPECT_EQ(list.data(list.index(0, 0), ChatListModel::KindRole).toString(), QStringLiteral("card"));
}

}  // namespace
}  // namespace ulvox

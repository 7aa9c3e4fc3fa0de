// The group conversation's rule tables as plain functions (sending allowed,
// shown messages with folded SOS updates, the quotable rule, the menu, the
// compact and roomy layouts, following the newest end) and the message
// list's diff by id: inserts, removals, moves and dataChanged, never a
// reset.
#include "ulvoxen_app/screens/groups/group_chat_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QSignalSpy>

#include "ulvoxen_app/screens/groups/group_messages_model.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"

namespace ulvox {
namespace {

using test::chatGroup;
using test::chatMessage;
using test::kChatNow;

// The first row is the baseline where all conditions hold; each later row breaks a single one, so
// a failing trace names the condition that no longer counts.
TEST(GroupChatRulesTest, SendingAllowed) {
    struct Case {
        const char* name;
        bool ready;
        bool communicate;
        bool permitted;
        bool accepted;
        // Members handed to chatGroup as joined. The local id "me" must be among them and so must
        // somebody else: {"me"} alone refuses sending, and so does {"ben", "cleo"}, although two
        // members have joined there.
        std::vector<std::string> joined;
        bool group;
        bool allowed;
    };
    const Case cases[] = {
        {"everything holds", true, true, true, true, {"me", "ben"}, true, true},
        {"groups not ready", false, true, true, true, {"me", "ben"}, true, false},
        {"no communication", true, false, true, true, {"me", "ben"}, true, false},
        {"not permitted", true, true, false, true, {"me", "ben"}, true, false},
        {"not accepted", true, true, true, false, {"me", "ben"}, true, false},
        {"only the local member joined", true, true, true, true, {"me"}, true, false},
        {"the local member not joined", true, true, true, true, {"ben", "cleo"}, true, false},
        {"no group", true, true, true, true, {"me", "ben"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs below take a plain pointer into this object, so it has to stay alive until
        // groupSendingAllowed has returned. It is built even for the "no group" row, which passes
        // null instead.
        auto group = chatGroup(1, c.joined);
        group->accepted = c.accepted;
        GroupSendingInputs in;
        in.group = c.group ? group.get() : nullptr;
        in.groupsReady = c.ready;
        in.canCommunicate = c.communicate;
        in.permitted = c.permitted;
        in.localId = "me";
        EXPECT_EQ(groupSendingAllowed(in), c.allowed);
    }
}

// Reduces messages to their ids in list order, so the comparison below checks both which messages
// are shown and their sequence.
std::vector<std::string> idsOf(const std::vector<GroupEntryMap>& messages) {
    std::vector<std::string> ids;
    for (const GroupEntryMap& message : messages) ids.push_back(groupText(*message, "id"));
    return ids;
}

// Builds a well-formed update value: a map whose "ref" carries the id of the SOS message it
// belongs to. The row for an update that does not parse uses a bare string in place of this map.
Value sosUpdate(const std::string& reference) {
    return Value(ValueMap{{Value("ref"), Value(reference)}, {Value("status"), Value("info")}});
}

// An update folds away only if its SOS is itself shown, has the same author and is named by a
// readable "ref". If one of these fails, the update stays in the list as its own message, so its
// text is not lost. The hidden SOS row pins the interplay with the policy: with "s" hidden, "u"
// must not be folded into something nobody sees.
TEST(GroupChatRulesTest, ShownMessagesFoldTheUpdatesOfAnSosInTheConversation) {
    struct Case {
        const char* name;
        std::vector<ValueMap> messages;
        // Ids the policy callback refuses. An empty set lets all messages through, so those rows
        // test folding alone.
        std::set<std::string> hidden;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"an update beside its SOS folds into it",
         {chatMessage("s", "ben", "Help", {{Value("sos"), Value(true)}}),
          chatMessage("u", "ben", "Still here", {{Value("sosUpdate"), sosUpdate("s")}})},
         {},
         {"s"}},
        {"without its SOS the update shows",
         {chatMessage("u", "ben", "Still here", {{Value("sosUpdate"), sosUpdate("s")}})},
         {},
         {"u"}},
        {"another author's update shows",
         {chatMessage("s", "ben", "Help", {{Value("sos"), Value(true)}}),
          chatMessage("u", "cleo", "Seen", {{Value("sosUpdate"), sosUpdate("s")}})},
         {},
         {"s", "u"}},
        {"an SOS the policy hides leaves its update shown",
         {chatMessage("s", "ben", "Help", {{Value("sos"), Value(true)}}),
          chatMessage("u", "ben", "Still here", {{Value("sosUpdate"), sosUpdate("s")}})},
         {"s"},
         {"u"}},
        {"an update that does not parse shows",
         {chatMessage("s", "ben", "Help", {{Value("sos"), Value(true)}}),
          chatMessage("u", "ben", "Still here", {{Value("sosUpdate"), Value("s")}})},
         {},
         {"s", "u"}},
        {"a message the policy hides goes", {chatMessage("a", "ben", "Hi"), chatMessage("b", "ben", "Ho")}, {"a"}, {"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GroupEntryMap> messages;
        for (const ValueMap& message : c.messages) messages.push_back(std::make_shared<const ValueMap>(message));
        const auto hidden = c.hidden;
        const auto shown = shownGroupMessages(
            messages, [hidden](const ValueMap& message) { return hidden.count(groupText(message, "id")) == 0; });
        EXPECT_EQ(idsOf(shown), c.shown);
    }
}

// All rows start from the same message "m" by "ben" and differ in the text or in the extra
// entries. The plain text row passes, so a refusal in another row comes from what that row
// changes.
TEST(GroupChatRulesTest, TheQuotableRule) {
    struct Case {
        const char* name;
        // Entries laid over the basic message. The rows for the author "eve" and the id "hidden"
        // rely on an extra entry winning over the author and id given to chatMessage.
        std::vector<ValueMap::Entry> extra;
        std::string text;
        bool quotable;
    };
    const std::vector<Case> cases = {
        {"plain text", {}, "Hello", true},
        {"a text content type", {{Value("contentType"), Value("text")}}, "Hello", true},
        {"an attachment", {{Value("attachment"), Value(ValueMap{})}}, "Hello", false},
        {"a meeting point", {{Value("contentType"), Value("meeting")}}, "Hello", false},
        {"an SOS", {{Value("sos"), Value(true)}}, "Help", false},
        {"a safety statement", {{Value("safety"), Value(true)}}, "Safe", false},
        {"a location", {{Value("location"), Value(ValueMap{})}}, "Here", false},
        {"an arrival", {{Value("arrival"), Value(ValueMap{})}}, "Here", false},
        {"an SOS update", {{Value("sosUpdate"), sosUpdate("s")}}, "Update", false},
        {"a blank text", {}, " \u00a0\n", false},
        {"expired now", {{Value("expires"), Value(kChatNow)}}, "Hello", false},
        {"expiring a millisecond later", {{Value("expires"), Value(kChatNow + 1)}}, "Hello", true},
        {"posted more than a day ago", {{Value("expires"), Value(kChatNow - 3600000)}}, "Hello", false},
        {"without an expiry", {{Value("expires"), Value("never")}}, "Hello", false},
        {"a blacklisted author", {{Value("author"), Value("eve")}}, "Hello", false},
        {"a message the policy hides", {{Value("id"), Value("hidden")}}, "Hello", false},
    };
    // The two callbacks look at different things: shows receives the whole message, blacklisted
    // only an id. The basic message, "m" by "ben", passes both.
    GroupMessageFilters filters;
    filters.shows = [](const ValueMap& message) { return groupText(message, "id") != "hidden"; };
    filters.blacklisted = [](const std::string& id) { return id == "eve"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expiry limit is exact: a message whose "expires" equals kChatNow is already refused,
        // while kChatNow + 1 can still be quoted. A value that is not a number, such as "never",
        // is refused too.
        EXPECT_EQ(groupMessageQuotable(chatMessage("m", "ben", c.text, c.extra), kChatNow, filters), c.quotable);
    }
}

// The entries are compared as an ordered list, so moving a menu entry fails this test just as
// dropping one does.
TEST(GroupChatRulesTest, TheMenuEntries) {
    struct Case {
        const char* name;
        GroupMenuInputs in;
        std::vector<std::string> entries;
    };
    // Base for the variants below. They are copies, so a field set on one of them does not reach
    // the others; a field set here before the copies reaches all of them.
    GroupMenuInputs sending;
    sending.sendingAllowed = true;
    sending.accepted = true;
    GroupMenuInputs compact = sending;
    compact.includeMembers = true;
    GroupMenuInputs host = sending;
    host.mayHost = true;
    host.mayWithdraw = true;
    host.canCreatePoll = true;
    host.mediaAvailable = true;
    host.canOpenLiveVideo = true;
    host.translationPreferences = true;
    // Polls are switched on here to show that restricted contacts take away "meeting" alone:
    // "poll" stays in the expected menu.
    GroupMenuInputs restricted = sending;
    restricted.contactsRestricted = true;
    restricted.canCreatePoll = true;
    // sendingAllowed keeps its default here. canCreatePoll is set all the same, to show that this
    // permission adds no entry by itself while sending is not allowed.
    GroupMenuInputs waiting;
    waiting.accepted = true;
    waiting.canCreatePoll = true;
    waiting.contactsRestricted = false;
    const Case cases[] = {
        {"sending allowed", sending, {"notifications", "meeting", "leave"}},
        {"the compact layout adds the members", compact, {"members", "notifications", "meeting", "leave"}},
        {"an organizer with everything",
         host,
         {"notifications", "translation", "gatheringCode", "gatheringAnnouncement", "withdrawAnnouncement", "poll",
          "talkie", "liveVideo", "meeting", "leave"}},
        {"restricted contacts: no meeting point", restricted, {"notifications", "poll", "leave"}},
        {"sending not allowed: only leaving", waiting, {"leave"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupMenuEntries(c.in), c.entries);
    }
}

// Compact depends on the height left after keyboard and top inset: 640 - 441 = 199 is compact and
// 640 - 440 = 200 is not, so the limit is strict. 640 - 400 - 41 = 199 shows that the inset counts
// as well. The two answers are not opposites: at 640 with a keyboard of 440, and at 360 without
// one, both are false.
TEST(GroupChatRulesTest, CompactAndRoomyLayoutsAndFollowingTheNewestEnd) {
    struct Case {
        double height;
        double keyboard;
        double top;
        bool compact;
        bool roomy;
    };
    const Case cases[] = {
        // 640 - 56 - 180 = 404: roomy; no keyboard, never compact.
        {640, 0, 0, false, true},
        // The keyboard leaves 199 above it: compact.
        {640, 441, 0, true, false},
        {640, 440, 0, false, false},
        {640, 400, 41, true, false},
        // 420 - 56 - 126 = 238.
        {420, 0, 0, false, true},
        // 360 - 56 - 108 = 196.
        {360, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        // These rows have no name, so the three inputs identify the failing one.
        SCOPED_TRACE(testing::Message() << c.height << " " << c.keyboard << " " << c.top);
        EXPECT_EQ(groupChatCompact(c.height, c.keyboard, c.top), c.compact);
        EXPECT_EQ(groupChatRoomy(c.height, c.keyboard, c.top), c.roomy);
    }
    // An absent distance counts as being at the newest end, so the list follows new messages then.
    // With a distance the limit is strict: 95 is near, 96 is not.
    EXPECT_TRUE(groupNearNewestEnd(std::nullopt));
    EXPECT_TRUE(groupNearNewestEnd(95));
    EXPECT_FALSE(groupNearNewestEnd(96));
}

// The fixed default text makes two rows built from the same id equal in content. The diff test
// depends on this: a repeated id must not look like an edit.
GroupMessageRow rowOf(const std::string& id, const QString& text = QStringLiteral("x")) {
    GroupMessageRow row;
    row.id = QString::fromStdString(id);
    row.text = text;
    return row;
}

std::vector<GroupMessageRow> rowsOf(std::initializer_list<const char*> ids) {
    std::vector<GroupMessageRow> rows;
    for (const char* id : ids) rows.push_back(rowOf(id));
    return rows;
}

std::vector<std::string> modelIds(const GroupMessagesModel& model) {
    std::vector<std::string> ids;
    for (int i = 0; i < model.rowCount(); ++i) ids.push_back(model.rowAt(i).id.toStdString());
    return ids;
}

// The steps build on each other: the model keeps its rows from one update to the next and the
// spies keep counting, so a step inserted in between shifts the counts expected after it. Index 0
// is the newest end.
TEST(GroupMessagesModelTest, UpdatesAreDiffedByIdWithoutAReset) {
    GroupMessagesModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    // The first page is one insert.
    model.update(rowsOf({"c", "b", "a"}));
    EXPECT_EQ(inserts.count(), 1);
    EXPECT_EQ(modelIds(model), (std::vector<std::string>{"c", "b", "a"}));

    // A new message is one insert at the newest end; nothing else changes.
    model.update(rowsOf({"d", "c", "b", "a"}));
    // An assertion that stops the test, because the next lines read the last recorded signal.
    // Arguments 1 and 2 of rowsInserted are the first and last new row; both being 0 means a
    // single row at the top.
    ASSERT_EQ(inserts.count(), 2);
    EXPECT_EQ(inserts.last().at(1).toInt(), 0);
    EXPECT_EQ(inserts.last().at(2).toInt(), 0);
    EXPECT_EQ(changes.count(), 0);

    // A changed row is one dataChanged of that row, its revision raised.
    auto next = rowsOf({"d", "c", "b", "a"});
    // Index 2 is "b" in d, c, b, a.
    next[2].text = QStringLiteral("edited");
    // Read before the update, since the check below compares against it and so assumes no
    // particular starting revision.
    const QVariant before = model.data(model.index(2), GroupMessageRevisionRole);
    model.update(next);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.last().at(0).toModelIndex().row(), 2);
    EXPECT_EQ(model.data(model.index(2), GroupMessageTextRole).toString(), QStringLiteral("edited"));
    EXPECT_EQ(model.data(model.index(2), GroupMessageRevisionRole).toInt(), before.toInt() + 1);

    // Vanished rows go, a moved one moves, duplicates keep their first row.
    next = rowsOf({"a", "d", "d", "b"});
    // Repeats the text that "b" already has in the model. With the default "x" the row would count
    // as edited again, and this step is about removal and move only.
    next[3].text = QStringLiteral("edited");
    model.update(next);
    // From d, c, b, a the row "c" is removed and "a" moves from the last place to the first; the
    // second "d" is dropped, which leaves a, d, b.
    EXPECT_EQ(modelIds(model), (std::vector<std::string>{"a", "d", "b"}));
    EXPECT_EQ(removals.count(), 1);
    EXPECT_EQ(moves.count(), 1);
    EXPECT_EQ(resets.count(), 0);

    // One new at the newest end while the oldest leaves: one insert, one
    // removal, the rest untouched.
    const qsizetype insertsBefore = inserts.count();
    const qsizetype removalsBefore = removals.count();
    const qsizetype changesBefore = changes.count();
    // The model holds a, d, b: "e" enters at the top and "b" leaves. "a" and "d" shift down by one
    // row with their content equal, and a new position alone must not raise dataChanged.
    model.update(rowsOf({"e", "a", "d"}));
    EXPECT_EQ(modelIds(model), (std::vector<std::string>{"e", "a", "d"}));
    EXPECT_EQ(inserts.count(), insertsBefore + 1);
    EXPECT_EQ(removals.count(), removalsBefore + 1);
    EXPECT_EQ(changes.count(), changesBefore);
    // Rows older than any shown join below the oldest.
    model.update(rowsOf({"e", "a", "d", "z"}));
    EXPECT_EQ(modelIds(model), (std::vector<std::string>{"e", "a", "d", "z"}));
    EXPECT_EQ(resets.count(), 0);

    // Only closing resets.
    model.clear();
    // The count was still 0 after all the updates, so this one reset comes from clear.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(GroupMessagesModelTest, EveryRoleHasItsName) {
    GroupMessagesModel model;
    GroupMessageRow row = rowOf("m", QStringLiteral("Hello"));
    // Rows from rowOf carry no record, so it is set here. The record role hands it out as a map
    // with string keys, which is how "author" is looked up below.
    row.record = std::make_shared<const ValueMap>(chatMessage("m", "ben", "Hello"));
    row.reaction = 1;
    model.update({row});
    const QHash<int, QByteArray> names = model.roleNames();
    // Walks the numeric role values, so a role is checked only if it lies between these two. QML
    // delegates reach a role by its name, and one without an entry in roleNames could not be bound
    // there.
    for (int role = GroupMessageIdRole; role <= GroupMessageRevisionRole; ++role) {
        EXPECT_TRUE(names.contains(role)) << role;
    }
    EXPECT_EQ(model.data(model.index(0), GroupMessageRecordRole).toMap().value(QStringLiteral("author")).toString(),
              QStringLiteral("ben"));
    EXPECT_EQ(model.data(model.index(0), GroupMessageReactionRole).toInt(), 1);
}

}  // namespace
}  // namespace ulvox

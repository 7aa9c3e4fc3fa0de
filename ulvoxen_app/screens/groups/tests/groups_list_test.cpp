// The groups list's rows and their model: the order (invitations first,
// then the last shown message, then the name), unread counts, previews and
// time labels as tables; the model keeps rows that stay while the order
// changes.
#include "ulvoxen_app/screens/groups/groups_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <QSignalSpy>

#include "ulvoxen_app/screens/groups/tests/groups_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::GroupState;
using test::TestMessage;
using test::testGroup;

// 2026-06-15 12:00 UTC.
constexpr std::int64_t kNow = 1781524800000;
// In milliseconds, like kNow: 60 * 60 * 1000.
constexpr std::int64_t kHour = 3600000;

// The zone is fixed to UTC so that time labels do not depend on the machine. "me" is the sender
// the cases use for own messages. The hidden ids are copied into the predicate, which outlives
// this call, and are matched against message ids.
GroupListInputs inputsOf(std::vector<std::shared_ptr<const PrivateGroup>> groups, std::set<std::string> hidden = {}) {
    GroupListInputs inputs;
    inputs.groups = std::move(groups);
    inputs.localId = "me";
    inputs.shows = [hidden](const std::string& id, const std::string&) { return hidden.count(id) == 0; };
    inputs.permitted = [](const PrivateGroup&) { return true; };
    inputs.nowMs = kNow;
    inputs.zone = QTimeZone::utc();
    return inputs;
}

std::vector<std::string> order(const std::vector<GroupRow>& rows) {
    std::vector<std::string> ids;
    for (const GroupRow& row : rows) ids.push_back(row.id);
    return ids;
}

// No case lists its groups in the expected order, so a result that merely kept the input order
// would fail each of them.
TEST(GroupsListRows, SortsInvitationsFirstThenByLastShownMessageThenByName) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<const PrivateGroup>> groups;
        std::set<std::string> hidden;
        std::vector<std::string> expected;
    };
    // In the hidden case, One's message at kNow is left out, so its message two hours old counts
    // and loses to Two's, one hour old. In the untimed case 0 is below 5, so the timed group leads
    // although its name sorts later. In the last case 'Z' (0x5A) comes before 'a' (0x61), which an
    // alphabetical order ignoring case would reverse.
    const std::vector<Case> cases = {
        {"an invitation before a group with a newer message",
         {testGroup("g-new", "New", GroupState::accepted, {{"m1", "x", kNow, "hi"}}),
          testGroup("g-inv", "Invite", GroupState::pending, {{"m2", "x", kNow - kHour, "hi"}})},
         {},
         {"g-inv", "g-new"}},
        {"two invitations by last message, then by name",
         {testGroup("b", "Beta", GroupState::pending), testGroup("a", "Alpha", GroupState::pending),
          testGroup("c", "Gamma", GroupState::pending, {{"m", "x", kNow, "hi"}})},
         {},
         {"c", "a", "b"}},
        {"a hidden last message does not count for the order",
         {testGroup("one", "One", GroupState::accepted, {{"m1", "x", kNow - 2 * kHour, "a"}, {"m2", "x", kNow, "b"}}),
          testGroup("two", "Two", GroupState::accepted, {{"m3", "x", kNow - kHour, "c"}})},
         {"m2"},
         {"two", "one"}},
        {"no time counts as 0",
         {testGroup("untimed", "A", GroupState::accepted, {{"m1", "x", std::nullopt, "a"}}),
          testGroup("timed", "B", GroupState::declined, {{"m2", "x", 5, "b"}})},
         {},
         {"timed", "untimed"}},
        {"names in code-unit order",
         {testGroup("lower", "alpha", GroupState::accepted), testGroup("upper", "Zulu", GroupState::accepted)},
         {},
         {"upper", "lower"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(order(groupListRows(inputsOf(c.groups, c.hidden), test::englishTexts())), c.expected);
    }
}

TEST(GroupsListRows, UnreadPreviewAndDetailCountOnlyShownMessagesOfOthers) {
    struct Case {
        const char* name;
        std::vector<TestMessage> messages;
        std::set<std::string> hidden;
        GroupState state;
        int unread;
        QString preview;
        QString detail;
    };
    // A message's fields are id, sender, time, text, express code and whether it was read. The
    // preview follows the last shown message: with m2 hidden it falls back to "seen". Code 1
    // replaces the text "ignored" with the express wording, while 999 has no wording and leaves
    // "plain".
    const std::vector<Case> cases = {
        {"no message", {}, {}, GroupState::accepted, 0, QString(), QStringLiteral("3 members")},
        {"own messages never unread",
         {{"m1", "me", kNow, "mine", std::nullopt, false}, {"m2", "x", kNow, "theirs", std::nullopt, false}},
         {}, GroupState::accepted, 1, QStringLiteral("theirs"), QStringLiteral("3 members")},
        {"read messages do not count",
         {{"m1", "x", kNow, "old", std::nullopt, true}, {"m2", "x", kNow, "new", std::nullopt, false}},
         {}, GroupState::accepted, 1, QStringLiteral("new"), QStringLiteral("3 members")},
        {"hidden messages count for nothing",
         {{"m1", "x", kNow, "seen", std::nullopt, false}, {"m2", "x", kNow, "hidden", std::nullopt, false}},
         {"m2"}, GroupState::accepted, 1, QStringLiteral("seen"), QStringLiteral("3 members")},
        {"an express code shows its text",
         {{"m1", "x", kNow, "ignored", 1, true}}, {}, GroupState::accepted, 0,
         test::englishTexts().expressSafe(), QStringLiteral("3 members")},
        {"an unknown express code falls back to the text",
         {{"m1", "x", kNow, "plain", 999, true}}, {}, GroupState::accepted, 0, QStringLiteral("plain"),
         QStringLiteral("3 members")},
        {"a declined group is inactive", {}, {}, GroupState::declined, 0, QString(), QStringLiteral("Inactive group")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The final 3 is the member count behind the "3 members" detail; a declined group shows
        // its inactive note instead.
        const auto rows = groupListRows(inputsOf({testGroup("g", "G", c.state, c.messages, false, 3)}, c.hidden),
                                        test::englishTexts());
        // Stops here on a wrong count, since rows[0] is undefined on an empty vector.
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].unread, c.unread);
        // Zero unread messages give an empty label, not a "0" one.
        EXPECT_EQ(rows[0].unreadLabel, c.unread == 0 ? QString() : test::englishTexts().groupUnreadCount(c.unread));
        EXPECT_EQ(rows[0].preview, c.preview);
        EXPECT_EQ(rows[0].detail, c.detail);
    }
}

// This differs from the sort order on purpose of the rule tested here: a hidden message does not
// move its group, yet it does date the row.
TEST(GroupsListRows, TheTimeLabelIsThatOfTheLastStoredMessageHiddenOrNot) {
    struct Case {
        const char* name;
        std::vector<TestMessage> messages;
        QString expected;
    };
    // Written as the conversation list and the bubbles write them: the time
    // of day without seconds, the date in the short numeric form.
    const QString today = QStringLiteral("10:00\u202fAM");
    // kNow is noon, so 13 hours earlier is 23:00 on 14 June. That is less than a day ago, yet it
    // gets a date: the calendar day in the given zone decides, not the hours passed.
    const QString yesterday = QStringLiteral("6/14/2026");
    const std::vector<Case> cases = {
        {"none", {}, QString()},
        {"today: the time of day", {{"m", "x", kNow - 2 * kHour, "a"}}, today},
        {"yesterday: the short date", {{"m", "x", kNow - 13 * kHour, "a"}}, yesterday},
        {"the hidden last message still dates the row", {{"m", "x", kNow - 13 * kHour, "a"}, {"hidden", "x", kNow - 2 * kHour, "b"}},
         today},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The id "hidden" is hidden in every case, but only the last case has a message with that
        // id.
        const auto rows = groupListRows(inputsOf({testGroup("g", "G", GroupState::accepted, c.messages)}, {"hidden"}),
                                        test::englishTexts());
        EXPECT_EQ(rows.at(0).timeText, c.expected);
    }
}

TEST(GroupsListRows, AnInvitationNamesItsPeopleAndWhyItIsNotPermitted) {
    // Kept as a variable because the second half swaps only the permission check and builds the
    // rows again from the same group.
    auto inputs = inputsOf({testGroup("g", "Family", GroupState::pending)});
    auto rows = groupListRows(inputs, test::englishTexts());
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_TRUE(rows[0].invitation);
    EXPECT_TRUE(rows[0].permitted);
    EXPECT_EQ(rows[0].permissionNote, QString());
    // Each name isolated, so that a right-to-left name cannot reorder the line.
    EXPECT_EQ(rows[0].invitees, QString::fromUtf8("\u2068Olga\u2069 · \u2068Ben\u2069 · \u2068Chiara\u2069"));
    // A refused invitation keeps its row; it is only marked as not permitted and given a note that
    // says why.
    inputs.permitted = [](const PrivateGroup&) { return false; };
    rows = groupListRows(inputs, test::englishTexts());
    EXPECT_FALSE(rows[0].permitted);
    // Without roster commitments the group uses the older format.
    EXPECT_EQ(rows[0].permissionNote, test::englishTexts().groupRosterUnavailable());
}

TEST(GroupsListModel, ChangesRowByRowAndKeepsRowsThatStay) {
    GroupsListModel model;
    const auto row = [](const char* id, const char* preview) {
        GroupRow r;
        r.id = id;
        r.preview = QString::fromLatin1(preview);
        return r;
    };
    // Filled before the spies exist, so these first insertions are not counted.
    model.setRows({row("a", ""), row("b", ""), row("c", "")});
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // From a, b, c to c, a, d: b is removed, c moves ahead of a, d is inserted, and c's new
    // preview is a data change. That makes one signal of each kind, while a stays without a change
    // of its own.
    model.setRows({row("c", "new"), row("a", ""), row("d", "")});
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(moved.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    // A reset would make an attached view rebuild all its delegates, so rows that stay would lose
    // their state on screen.
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.data(model.index(0), GroupsListModel::IdRole).toString(), QStringLiteral("c"));
    EXPECT_EQ(model.data(model.index(0), GroupsListModel::PreviewRole).toString(), QStringLiteral("new"));
    EXPECT_EQ(model.data(model.index(2), GroupsListModel::IdRole).toString(), QStringLiteral("d"));
}

}  // namespace
}  // namespace ulvox

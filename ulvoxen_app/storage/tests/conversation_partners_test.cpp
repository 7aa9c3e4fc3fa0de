// Conversation summaries for the conversation list, stored device profiles
// and the endpoint records of known devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/message_rows.h"

#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

Device partnerProfile(std::string id, std::string username, std::int64_t age, Gender gender) {
    Device device;
    device.id = std::move(id);
    device.username = std::move(username);
    device.age = age;
    device.gender = gender;
    return device;
}

using std::chrono::microseconds;

using test::kMe;

class ConversationPartnersTest : public test::StorageTest {
protected:
    void SetUp() override { m_service = openService(); }

    // Stores one private row through the real insert path. The time is given in whole seconds
    // since 1970, so 40 becomes 1970-01-01T00:00:40.000000Z. Rows get their ids in call order,
    // which the tests on equal times rely on. A row between two other devices counts as not sent.
    void message(const std::string& uniqueId, const std::string& from, const std::string& to, std::int64_t second,
                 std::function<void(Message&)> change = {}) {
        Message row;
        row.sent = from == kMe;
        row.fromDeviceId = from;
        row.toDeviceId = to;
        row.fromDisplayName = from == kMe ? "Me" : "Name of " + from;
        row.toDisplayName = to == kMe ? "Me" : "Name of " + to;
        row.message = "text " + uniqueId;
        row.uniqueId = uniqueId;
        row.dateTime = MessageTime(microseconds(second * 1'000'000));
        // Runs after the defaults are set, so a test can override any of them.
        if (change) change(row);
        test::runTask(MessageRows(*m_service).insertMessage(row, {}));
    }

    // Lists the partners of this device; both filters are empty unless a test passes them.
    std::vector<ConversationSummary> partners(std::vector<std::string> hiddenIds = {},
                                              std::vector<std::string> hiddenSenders = {}) {
        return test::runTask(ConversationPartners(*m_service).getConversationPartners(kMe, hiddenIds, hiddenSenders));
    }

    // Meant for queries that yield exactly one row, since the result of step is not looked at.
    std::int64_t count(const char* sql) {
        auto statement = m_service->database().prepare(sql);
        statement.step();
        return statement.integer(0);
    }

    // Also used directly for raw SQL, to put rows into states that message() does not produce and
    // to inspect tables.
    std::unique_ptr<DatabaseService> m_service;
};

TEST_F(ConversationPartnersTest, SummarisesEachPartnerByTheLatestVisibleMessage) {
    // Of these three rows only a1 counts as unread: a2 was sent by this device and a3 is marked
    // read.
    message("a1", "alice", kMe, 10);
    message("a2", kMe, "alice", 20);
    message("a3", "alice", kMe, 30, [](Message& m) { m.isRead = true; });
    // Stored before b2 but later in time, so bob's preview must follow the time and not the order
    // of storing.
    message("b1", "bob", kMe, 40, [](Message& m) { m.express = 2; });
    message("b2", "bob", kMe, 15);
    message("c1", kMe, "carol", 40, [](Message& m) {
        m.messageType = MessageType::file;
        m.fileName = "map.png";
    });
    message("g1", "dave", kMe, 50);
    // A conversationId turns the row into a group row. It was dave's only one, so dave drops out
    // of the list although second 50 is later than the last activity of bob, carol and alice.
    m_service->database().prepare("UPDATE messages SET conversationId = 'group:x' WHERE uniqueId = 'g1'").run();
    // Neither end is this device, so the row gives no partner despite having the latest time.
    message("x1", "erin", "frank", 60);

    const auto list = partners();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].deviceId, "bob");
    EXPECT_EQ(list[0].lastActivity, "1970-01-01T00:00:40.000000Z");
    EXPECT_EQ(list[0].unread, 2);
    EXPECT_EQ(list[0].preview, "text b1");
    EXPECT_EQ(list[0].express, 2);
    // No profile is stored for bob, so the name comes from the message row, while age and gender
    // fall back to 0 and unspecified.
    EXPECT_EQ(list[0].username, "Name of bob");
    EXPECT_EQ(list[0].age, 0);
    EXPECT_EQ(list[0].gender, "unspecified");
    // Equal activity: ordered by device id.
    EXPECT_EQ(list[1].deviceId, "carol");
    EXPECT_EQ(list[1].fileName, "map.png");
    EXPECT_EQ(list[1].messageType, "file");
    // Carol only received, so her name has to come from the recipient side of the row.
    EXPECT_EQ(list[1].username, "Name of carol");
    EXPECT_EQ(list[2].deviceId, "alice");
    EXPECT_EQ(list[2].unread, 1);
    EXPECT_EQ(list[2].preview, "text a3");
}

TEST_F(ConversationPartnersTest, EqualTimesPreferTheLaterRow) {
    // Both rows have second 10, so only the order of storing can decide between them.
    message("first", "alice", kMe, 10);
    message("second", "alice", kMe, 10);
    EXPECT_EQ(partners().at(0).preview, "text second");
}

// The shown row is the later end of the two directions: by time, and at equal
// times the row stored last, whichever direction each is; a conversation of
// one direction shows its own end.
TEST_F(ConversationPartnersTest, TheLaterDirectionEndIsShown) {
    // Alice and bob cover a tie in both orders: her row is stored last for alice, this device's
    // row for bob. A rule that preferred one direction would fail one of the two.
    message("alice-mine", kMe, "alice", 10);
    message("alice-hers", "alice", kMe, 10);
    message("bob-his", "bob", kMe, 11);
    message("bob-mine", kMe, "bob", 11);
    message("carol-hers", "carol", kMe, 12);
    message("carol-mine", kMe, "carol", 20);
    message("dave-mine", kMe, "dave", 5);
    message("dave-his", "dave", kMe, 30);
    // Erin and frank have rows in one direction only, so the other direction has no end to compare
    // with.
    message("erin-mine", kMe, "erin", 7);
    message("frank-his", "frank", kMe, 8);
    std::map<std::string, std::string> shown;
    // A missing preview becomes an empty string, so it shows up as a difference in the map
    // comparison below.
    for (const auto& row : partners()) shown[row.deviceId] = row.preview.value_or("");
    const std::map<std::string, std::string> expected{
        {"alice", "text alice-hers"}, {"bob", "text bob-mine"},   {"carol", "text carol-mine"},
        {"dave", "text dave-his"},    {"erin", "text erin-mine"}, {"frank", "text frank-his"}};
    EXPECT_EQ(shown, expected);
}

// The latest row is the latest visible one: a hidden row or a group row at
// the same time as a partner's last activity never stands in for it.
TEST_F(ConversationPartnersTest, RowsOutOfViewAtTheLastActivityAreNotShown) {
    message("a1", "alice", kMe, 10);
    message("a2", "alice", kMe, 10);
    message("b1", "bob", kMe, 20);
    message("b2", "bob", kMe, 20);
    m_service->database().prepare("UPDATE messages SET conversationId = 'group:x' WHERE uniqueId = 'b2'").run();
    message("c1", "carol", kMe, 30);
    message("c2", "carol", kMe, 30);
    // Stored last, at the time of carol's last activity and addressed to her, but sent by dave.
    // Matching on time and one device alone would pick it for carol.
    message("c3", "dave", "carol", 30);

    // Hiding a2 leaves a1, which has the same time, so alice keeps her place and loses one unread
    // row.
    const auto list = partners({"a2"});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].deviceId, "carol");
    EXPECT_EQ(list[0].preview, "text c2");
    EXPECT_EQ(list[0].unread, 2);
    EXPECT_EQ(list[1].deviceId, "bob");
    EXPECT_EQ(list[1].preview, "text b1");
    EXPECT_EQ(list[1].unread, 1);
    EXPECT_EQ(list[2].deviceId, "alice");
    EXPECT_EQ(list[2].preview, "text a1");
    EXPECT_EQ(list[2].unread, 1);
}

TEST_F(ConversationPartnersTest, HiddenContentNeverHidesWhatThisDeviceWrote) {
    message("a1", "alice", kMe, 10);
    message("a2", "alice", kMe, 20);
    message("b1", "bob", kMe, 10);
    message("b2", kMe, "bob", 5);
    message("b3", "bob", kMe, 30);
    message("c1", "carol", kMe, 10);

    // Both lists contain duplicates, which must not change the result. Carol's only row is hidden,
    // so she disappears. Bob's received rows go with their sender, but b2 was written here, so he
    // stays with second 5 as last activity and nothing unread.
    const auto list = partners({"c1", "a2", "c1"}, {"bob", "bob"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].deviceId, "alice");
    EXPECT_EQ(list[0].preview, "text a1");
    EXPECT_EQ(list[1].deviceId, "bob");
    EXPECT_EQ(list[1].preview, "text b2");
    EXPECT_EQ(list[1].unread, 0);
}

// The list's definition, read the plain way: every visible private row of
// this device grouped by partner, the latest one (the highest id among equal
// times) shown, the unread received ones counted.
std::string groupedOverEveryRow(std::size_t hiddenIds, std::size_t hiddenSenders) {
    // Builds numbered parameters: a first of 2 and a count of 3 give "?2, ?3, ?4".
    const auto placeholders = [](std::size_t first, std::size_t count) {
        std::string text;
        for (std::size_t index = 0; index < count; ++index) {
            text += (index == 0 ? "?" : ", ?") + std::to_string(first + index);
        }
        return text;
    };
    // Stays empty when nothing is hidden, so the query then carries no filter at all.
    std::string filter;
    if (hiddenIds != 0 || hiddenSenders != 0) {
        // Rows sent by this device pass before any hidden list is consulted. The literal 1 lets
        // each following condition start with AND, whichever of the two lists is present.
        filter = " AND (sent = 1 OR (1";
        if (hiddenIds != 0) filter += " AND uniqueId NOT IN (" + placeholders(2, hiddenIds) + ")";
        // Sender parameters follow the ids: with two hidden ids they start at ?4.
        if (hiddenSenders != 0) filter += " AND fromDeviceId NOT IN (" + placeholders(2 + hiddenIds, hiddenSenders) + ")";
        filter += "))";
    }
    // NOT INDEXED makes SQLite scan the table, so the reference does not share an index with the
    // read it checks. For a row from this device to itself the CASE gives this device as partner.
    // The SUM adds 1 for each row that meets all three conditions.
    return "WITH visible AS (SELECT id, dateTime, sent, isRead, fromDeviceId, message, CASE WHEN fromDeviceId = ?1 "
           "THEN toDeviceId ELSE fromDeviceId END AS partner FROM messages NOT INDEXED WHERE conversationId IS NULL "
           "AND (fromDeviceId = ?1 OR toDeviceId = ?1)" + filter +
           ") SELECT partner, MAX(dateTime), SUM(sent = 0 AND isRead = 0 AND fromDeviceId = partner), "
           "(SELECT message FROM visible AS last WHERE last.partner = visible.partner ORDER BY dateTime DESC, id DESC "
           "LIMIT 1) FROM visible GROUP BY partner ORDER BY MAX(dateTime) DESC, partner ASC";
}

// The indexed read agrees with the plain grouping over a history with both
// directions, equal times, group rows, rows of others, a conversation with
// itself and read and unread rows, under each kind of hidden content; and a
// partner read alone gets the very row the whole list holds for it, or none
// once nothing of it is visible.
TEST_F(ConversationPartnersTest, TheListAndEachPartnerReadAloneMatchTheGroupingOverEveryRow) {
    // This device is among its own partners, which produces the conversation with itself.
    const std::vector<std::string> people{"alice", "bob", "carol", "dave", kMe};
    int number = 0;
    for (int second = 0; second < 60; ++second) {
        // The remainder runs through 0, 2, 4, 1, 3, so each partner comes up once in five seconds
        // and neighbouring seconds have different partners. The shared times made below are
        // therefore ties between conversations: second 5 is stored as 4, giving alice and dave the
        // same time.
        const std::string& partner = people[static_cast<std::size_t>(second * 7 % 5)];
        const bool mine = second % 3 == 0;
        // Every fourth second shares its time with the row before it.
        const std::int64_t at = second - (second % 4 == 1 ? 1 : 0);
        // Multiples of five are also the seconds that pick alice, so the rows with her are all
        // read and those of the others unread.
        message("m" + std::to_string(number++), mine ? kMe : partner, mine ? partner : kMe, at,
                [second](Message& m) { m.isRead = second % 5 == 0; });
    }
    // Erin has only this group row and a row to frank, so neither of them may appear as a partner.
    message("g1", "erin", kMe, 90);
    m_service->database().prepare("UPDATE messages SET conversationId = 'group:x' WHERE uniqueId = 'g1'").run();
    message("x1", "erin", "frank", 95);
    // Another device's row to one of this device's partners, its sender
    // sorted before this device, and this device's newer row to it.
    message("x2", "aaron", "dave", 96);
    // Newer than x2, so dave's last activity is 97, and the foreign row at 96 must not change his
    // summary.
    message("mine-late", kMe, "dave", 97);
    message("late", "bob", kMe, 80);

    struct Case {
        const char* name;
        std::vector<std::string> hiddenIds;
        std::vector<std::string> hiddenSenders;
    };
    // In the second case late and m58 are bob's two latest rows. With both hidden his last
    // activity falls back to m53, stored with second 52. In the last case m2 is a row from this
    // device to itself, so it stays visible although its id is hidden.
    const std::vector<Case> cases{
        {"nothing hidden", {}, {}},
        {"hidden rows, among them a partner's latest", {"late", "m59", "m58", "m13"}, {}},
        {"a hidden sender", {}, {"carol"}},
        {"both", {"late", "m2"}, {"dave", "alice"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Prepared anew for each case, because the number of placeholders depends on the sizes of
        // the hidden lists.
        auto reference = m_service->database().prepare(
            groupedOverEveryRow(each.hiddenIds.size(), each.hiddenSenders.size()));
        // The order of binding must match the numbering in the query: this device, then the ids,
        // then the senders.
        int index = 0;
        reference.bind(++index, std::string(kMe));
        for (const auto& id : each.hiddenIds) reference.bind(++index, id);
        for (const auto& sender : each.hiddenSenders) reference.bind(++index, sender);
        std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> expected;
        // The tuples take the query's columns in order: partner, last activity, unread count and
        // preview.
        while (reference.step()) {
            expected.emplace_back(reference.text(0), reference.text(1), reference.integer(2), reference.text(3));
        }
        const auto list = partners(each.hiddenIds, each.hiddenSenders);
        std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> found;
        for (const auto& row : list) {
            found.emplace_back(row.deviceId, row.lastActivity.value_or(""), row.unread, row.preview.value_or(""));
        }
        // Comparing whole vectors checks the order of the partners as well as their values.
        EXPECT_EQ(found, expected);

        // Erin and frank are asked for too, though neither has a visible private row, to cover the
        // empty answer.
        for (const std::string& partner : std::vector<std::string>{"alice", "bob", "carol", "dave", "erin", "frank", kMe}) {
            const auto alone = test::runTask(ConversationPartners(*m_service).getConversationPartners(
                kMe, each.hiddenIds, each.hiddenSenders, std::vector<std::string>{partner}));
            const auto listed = std::find_if(list.begin(), list.end(),
                                             [&](const ConversationSummary& row) { return row.deviceId == partner; });
            // A partner missing from the list must also be missing when read alone; the comparison
            // below needs a listed row.
            if (listed == list.end()) {
                EXPECT_TRUE(alone.empty()) << partner;
                continue;
            }
            // Has to stop the test on failure, because the next lines read the first element.
            ASSERT_EQ(alone.size(), 1u) << partner;
            EXPECT_EQ(std::tie(alone[0].lastActivity, alone[0].unread, alone[0].preview, alone[0].username),
                      std::tie(listed->lastActivity, listed->unread, listed->preview, listed->username))
                << partner;
        }
    }
    // Several partners at once come in the list's order; asking for none reads nothing.
    const auto some = test::runTask(ConversationPartners(*m_service).getConversationPartners(
        kMe, {}, {}, std::vector<std::string>{"carol", "bob", "nobody", "bob"}));
    // Four names give two rows: nobody has no messages, and the repeated bob adds nothing. Bob
    // comes first with second 80, ahead of carol's 56.
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].deviceId, "bob");
    EXPECT_EQ(some[1].deviceId, "carol");
    // An empty list differs from an omitted one, which returns every partner as in partners()
    // above.
    EXPECT_TRUE(test::runTask(ConversationPartners(*m_service).getConversationPartners(
                                  kMe, {}, {}, std::vector<std::string>{}))
                    .empty());
}

TEST_F(ConversationPartnersTest, StoredProfilesNameThePartner) {
    message("a1", "alice", kMe, 10);
    // The second call has the same id and must replace the first profile, leaving one row. The
    // stored name then takes precedence over "Name of alice" from the message.
    test::runTask(ConversationPartners(*m_service).upsertDeviceInfo(partnerProfile("alice", "Alice", 31, Gender::female)));
    test::runTask(ConversationPartners(*m_service).upsertDeviceInfo(partnerProfile("alice", "Alice B.", 32, Gender::other)));
    const auto summary = partners().at(0);
    EXPECT_EQ(summary.username, "Alice B.");
    EXPECT_EQ(summary.age, 32);
    EXPECT_EQ(summary.gender, "other");
    EXPECT_EQ(count("SELECT count(*) FROM device_info"), 1);
}

TEST_F(ConversationPartnersTest, FailuresNameTheOperation) {
    // Closing the service first makes each call below fail for the same reason, so the messages
    // differ only in the operation they name.
    m_service->close();
    test::expectError<DatabaseException>(
        [&] { partners(); }, "DatabaseException: Failed to get conversation partners: Database service is closed");
    test::expectError<DatabaseException>(
        [&] {
            test::runTask(ConversationPartners(*m_service).upsertDeviceInfo(partnerProfile("a", "A", 1, Gender::male)));
        },
        "DatabaseException: Failed to upsert device info: Database service is closed");
    test::expectError<DatabaseException>(
        [&] { test::runTask(ConversationPartners(*m_service).saveConnection("d", "e", "n")); },
        "DatabaseException: Failed to save connection: Database service is closed");
    test::expectError<DatabaseException>(
        [&] { test::runTask(ConversationPartners(*m_service).updateConnection("e", "d", "f")); },
        "DatabaseException: Failed to update connection: Database service is closed");
    test::expectError<DatabaseException>([&] { test::runTask(ConversationPartners(*m_service).removeConnection("e")); },
                                         "DatabaseException: Failed to remove connection: Database service is closed");
}

TEST_F(ConversationPartnersTest, EndpointRecordsKeepOneRowPerEndpoint) {
    // The expected created_at text carries no zone, so the zone is fixed to keep it the same on
    // every machine.
    test::ScopedTimeZone zone("UTC0");
    test::runTask(ConversationPartners(*m_service).saveConnection("device-1", "endpoint-1", "Phone"));
    // One second later, so created_at shows which of the two saves the remaining row comes from.
    m_clock.time += microseconds(1'000'000);
    test::runTask(ConversationPartners(*m_service).saveConnection("device-1", "endpoint-1", "Phone 2"));
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 1);
    auto row = m_service->database().prepare(
        "SELECT id, endpoint_name, last_known_endpoint_name, created_at, auth_token IS NULL AND shared_key IS NULL, "
        "is_incoming FROM connections");
    ASSERT_TRUE(row.step());
    // The id is 2 and not 1: the second save puts a new row in place of the old one, which also
    // renews created_at.
    EXPECT_EQ(row.integer(0), 2);
    EXPECT_EQ(row.text(1), "Phone 2");
    EXPECT_EQ(row.text(2), "Phone 2");
    EXPECT_EQ(row.text(3), "2024-05-01T12:30:46.123456");
    EXPECT_EQ(row.integer(4), 1);
    EXPECT_EQ(row.integer(5), 0);

    // The second argument is the device the record must currently hold. With someone-else nothing
    // matches and the row keeps device-1; the next call names the right device and moves the row
    // to device-2.
    test::runTask(ConversationPartners(*m_service).updateConnection("endpoint-1", "someone-else", "device-2"));
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE device_id = 'device-1'"), 1);
    test::runTask(ConversationPartners(*m_service).updateConnection("endpoint-1", "device-1", "device-2"));
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE device_id = 'device-2'"), 1);
    test::runTask(ConversationPartners(*m_service).removeConnection("endpoint-1"));
    // Removing an endpoint that is already gone is not an error.
    test::runTask(ConversationPartners(*m_service).removeConnection("endpoint-1"));
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 0);
}

}  // namespace
}  // namespace ulvox

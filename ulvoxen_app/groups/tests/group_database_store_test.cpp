// The group engine's store on the history database: posts projected onto
// their rows, rows of a foreign form quarantined, local attachment state
// kept across the engine's rewrites, the refused commit that leaves nothing,
// arrival check-ins queued once, the older layout converted once, and a
// source admission adopted once, by the commit of its own post.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "test_support/async_test.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

using test::GroupEngineBed;
using test::runTask;

// The author decides how a post is projected: with this id it is an own, sent post, with another
// id a received one.
constexpr const char* kLocal = "me";
// Has the length of a SHA-256 in hex. No content stands behind it; descriptor and completeFile
// both use it, so descriptor and row agree.
const std::string kHash(64, 'a');

// A post without status, read flag or attachment, which the edit can add. The 123 milliseconds in
// the time are there to be seen again in the row's dateTime.
ValueMap post(const std::string& id, const std::string& author, std::function<void(ValueMap&)> edit = {}) {
    ValueMap out{{"id", id}, {"author", author}, {"text", "hello"}, {"time", std::int64_t{1'700'000'000'123}}};
    if (edit) edit(out);
    return out;
}

// Only the size varies. The default of 10 equals that of completeFile, so a completed row matches
// its descriptor unless a test passes another size to one of them.
Value descriptor(std::int64_t size = 10) {
    return Value(GroupAttachment(kHash, std::string("image/png"), "a.png", false, size).toJson());
}

// The tests build the expected JSON with the same serialiser that made the committed text, so
// records can be compared as strings.
std::string text(const ValueMap& map) { return toJsonText(Value(map)); }

// Filled by position in row(), so the fields must stay in the order of the columns selected there.
// The adjacent members of equal type would hide a swap from the compiler.
struct RowView {
    std::int64_t sent = 0;
    std::int64_t isDelivered = 0;
    std::int64_t isRead = 0;
    std::string status;
    std::string toDisplayName;
    std::string fromDisplayName;
    std::string messageType;
    std::string groupData;
    std::string dateTime;
};

class GroupDatabaseStoreTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = openService();
        ArrivalIngress::attach(*m_service);
        store = std::make_unique<GroupDatabaseStore>(*m_service, [] { return std::string(kLocal); });
    }

    // Waits for the task, so an error of the commit is thrown here and the rows can be read right
    // after. An empty admit means that the commit has no condition to meet.
    void commit(GroupRecordList records, std::vector<std::string> deletes = {}, std::function<bool()> admit = {}) {
        runTask(store->commit(std::move(records), std::move(deletes), std::move(admit)));
    }

    // Takes the stored id, group:<group>:<post>, and not the record key message|<group>|<post>
    // that commits use. A missing row gives nullopt, which the tests on deletion rely on.
    std::optional<RowView> row(const std::string& uniqueId) {
        auto statement = m_service->database().prepare(
            "SELECT sent, isDelivered, isRead, status, toDisplayName, fromDisplayName, messageType, groupData, dateTime "
            "FROM messages WHERE uniqueId = ?1");
        statement.bindAll(uniqueId);
        if (!statement.step()) return std::nullopt;
        return RowView{statement.integer(0), statement.integer(1), statement.integer(2), statement.text(3),
                       statement.text(4),    statement.text(5),    statement.text(6),    statement.text(7),
                       statement.text(8)};
    }

    std::int64_t count(const std::string& sql) {
        auto statement = m_service->database().prepare(sql);
        statement.step();
        return statement.integer(0);
    }

    // Sets the file columns directly and leaves groupData as it is, so a later commit has to work
    // out from the columns that the file is complete. The row must exist already, as an UPDATE on
    // a missing one changes nothing.
    void completeFile(const std::string& uniqueId, std::int64_t size = 10) {
        auto statement = m_service->database().prepare(
            "UPDATE messages SET messageType = 'file', filePath = '/files/a.png', fileHash = ?1, fileSize = ?2 "
            "WHERE uniqueId = ?3");
        statement.bindAll(kHash, size, uniqueId).run();
    }

    std::unique_ptr<DatabaseService> m_service;
    std::unique_ptr<GroupDatabaseStore> store;
};

// Commits each post and compares the columns derived from it. An own post draws its state from the
// status of its recipients, a received one from its read flag.
TEST_F(GroupDatabaseStoreTest, ProjectsEveryPostOntoItsRow) {
    struct Projected {
        std::int64_t sent, isDelivered, isRead;
        std::string status, toDisplayName, fromDisplayName;
    };
    struct Case {
        const char* name;
        ValueMap post;
        Projected expected;
    };
    // One recipient has read and the other has only received the post. The lesser state counts, so
    // the row is delivered and not read.
    const Value readAndDelivered(ValueMap{{"a", "read"}, {"b", "delivered"}});
    // For own posts isDelivered needs every recipient to have at least received the post and
    // isRead needs all to have read it; one failure makes the row failed, even beside a delivery.
    // Received posts are delivered from the start. Without groupName or authorName, the ids g, me
    // and bob serve as display names.
    const Case cases[] = {
        {"own, read and delivered", post("p1", kLocal, [&](ValueMap& p) { p.set("status", readAndDelivered); }),
         {1, 1, 0, "delivered", "g", "me"}},
        {"own, no status", post("p2", kLocal, [](ValueMap& p) { p.set("status", Value(ValueMap{})); }),
         {1, 0, 0, "pending", "g", "me"}},
        {"own, all read", post("p3", kLocal, [](ValueMap& p) {
             p.set("status", Value(ValueMap{{"a", "read"}, {"b", "read"}}));
             p.set("groupName", "Hikers");
             p.set("authorName", "Me");
         }),
         {1, 1, 1, "read", "Hikers", "Me"}},
        {"own, one failed", post("p4", kLocal, [](ValueMap& p) {
             p.set("status", Value(ValueMap{{"a", "failed"}, {"b", "delivered"}}));
         }),
         {1, 0, 0, "failed", "g", "me"}},
        {"other, read", post("p5", "bob", [](ValueMap& p) { p.set("read", true); }), {0, 1, 1, "read", "g", "bob"}},
        {"other, unread", post("p6", "bob"), {0, 1, 0, "delivered", "g", "bob"}},
    };
    for (const auto& c : cases) {
        const std::string id = *c.post.get("id").text();
        commit({{"message|g|" + id, text(c.post)}});
        const auto stored = row("group:g:" + id);
        ASSERT_TRUE(stored.has_value()) << c.name;
        EXPECT_EQ(stored->sent, c.expected.sent) << c.name;
        EXPECT_EQ(stored->isDelivered, c.expected.isDelivered) << c.name;
        EXPECT_EQ(stored->isRead, c.expected.isRead) << c.name;
        EXPECT_EQ(stored->status, c.expected.status) << c.name;
        EXPECT_EQ(stored->toDisplayName, c.expected.toDisplayName) << c.name;
        EXPECT_EQ(stored->fromDisplayName, c.expected.fromDisplayName) << c.name;
        EXPECT_EQ(stored->messageType, "text") << c.name;
        // 1700000000 seconds is 22:13:20 UTC on that day, and the remaining 123 milliseconds are
        // written with six digits. With a fixed width, the text sorts in the order of time.
        EXPECT_EQ(stored->dateTime, "2023-11-14T22:13:20.123000Z") << c.name;
        EXPECT_EQ(stored->groupData, text(c.post)) << c.name;
    }
}

TEST_F(GroupDatabaseStoreTest, LoadsRecordsThenPostsAndQuarantinesRowsOfAForeignForm) {
    commit({{"group|g", R"({"id":"g"})"}, {"queue|q1", "{}"}, {"message|g|p1", text(post("p1", "bob"))}});
    // Puts in a row by hand that belongs to conversation group:g while its uniqueId does not start
    // with group:g:, something a commit through the store would not write. The date of 2030 places
    // it after p1.
    auto insert = m_service->database().prepare(
        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, uniqueId, "
        "conversationId, groupData, dateTime, createdAt, updatedAt) "
        "VALUES (0, 'group:g', 'g', 'bob', 'bob', 'other:p2', 'group:g', '{}', '2030-01-01T00:00:00.000000Z', '', '')");
    insert.run();
    // The quarantine key is made from the row id, so it has to be read before another insert on
    // this connection changes it.
    const std::int64_t foreign = m_service->database().lastInsertRowId();

    const GroupRecordList loaded = runTask(store->load());
    // Records come before posts. The foreign row is not dropped: it appears with its data under a
    // quarantine key and so cannot be taken for a post of the group.
    const GroupRecordList expected{{"group|g", R"({"id":"g"})"},
                                   {"queue|q1", "{}"},
                                   {"message|g|p1", text(post("p1", "bob"))},
                                   {"quarantine|database:" + std::to_string(foreign), "{}"}};
    EXPECT_EQ(loaded, expected);

    // The prefix group:g: is cut off and the rest is the reference, here a:b. Splitting at the
    // last colon would lose the a.
    EXPECT_EQ(GroupDatabaseStore::messageKey(7, "group:g", "group:g:a:b"), "message|g|a:b")
        << "a colon in the post reference stays in it";
    // Three ways to fail the form: an empty reference, a group gx that merely begins like g, and a
    // conversation that is no group. The key then falls back to the row id, 7.
    EXPECT_EQ(GroupDatabaseStore::messageKey(7, "group:g", "group:g:"), "quarantine|database:7");
    EXPECT_EQ(GroupDatabaseStore::messageKey(7, "group:g", "group:gx:p"), "quarantine|database:7");
    EXPECT_EQ(GroupDatabaseStore::messageKey(7, "private", "private:p"), "quarantine|database:7");
}

// A load reads the group posts oldest first among private rows, through the
// index of group rows alone: a long private history beside the group costs
// the start nothing, and no sort is built for the order.
TEST_F(GroupDatabaseStoreTest, LoadsPostsOldestFirstThroughTheIndexOfGroupRows) {
    // The inner lambda copies ms because it runs after the outer call has returned.
    const auto timed = [](std::int64_t ms) { return [ms](ValueMap& p) { p.set("time", ms); }; };
    // Committed neither in order of time nor of key: by key, h would come last, yet its post is
    // the oldest. The expected order can therefore come from the time alone.
    commit({{"message|g|late", text(post("late", "bob", timed(1'700'000'300'000)))},
            {"message|h|early", text(post("early", "bob", timed(1'700'000'100'000)))},
            {"message|g|middle", text(post("middle", "bob", timed(1'700'000'200'000)))}});
    // The private rows have no conversationId and are dated 22:15:00, the very second of the post
    // early (1700000100). They lie in the middle of the range that the load reads.
    for (int i = 0; i < 3; ++i) {
        auto insert = m_service->database().prepare(
            "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, uniqueId, "
            "groupData, dateTime, createdAt, updatedAt) "
            "VALUES (0, 'me', 'M', 'bob', 'bob', ?1, ?2, '2023-11-14T22:15:00.000000Z', '', '')");
        // A private row never counts as a post, whatever its groupData.
        insert.bindAll("private-" + std::to_string(i), i == 0 ? std::string("{}") : std::string());
        // Replaces the empty text bound just before with NULL. Row 0 keeps {} as groupData, so
        // private rows with and without group data are both present.
        if (i != 0) insert.bindNull(2);
        insert.run();
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : runTask(store->load())) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"message|h|early", "message|g|middle", "message|g|late"}));

    // Explains the very query text the store uses, so a change to that query is checked here too.
    // Column 3 of the plan holds the readable description of a step.
    auto plan = m_service->database().prepare(std::string("EXPLAIN QUERY PLAN ") + GroupDatabaseStore::kPostListQuery);
    std::string steps;
    while (plan.step()) steps += plan.text(3) + "; ";
    EXPECT_NE(steps.find("idx_messages_group_posts"), std::string::npos) << steps;
    // The semicolon matters: a plain table scan ends right after the table name, while a scan
    // through an index goes on with USING. TEMP B-TREE below would stand for a separate sort.
    EXPECT_EQ(steps.find("SCAN messages;"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

// Trace callback that SQLite calls as a statement starts, with the SQL text in the last argument.
// It runs on whichever thread executes the statement, hence the atomic counter behind the context
// pointer.
int countUnsyncedCommits(unsigned, void* context, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)) == "PRAGMA main.synchronous = NORMAL") {
        ++*static_cast<std::atomic<int>*>(context);
    }
    return 0;
}

// A commit that leaves its sync writes what a commit writes, lowers the sync
// level for itself alone and puts it back; an ordinary commit never lowers it.
TEST_F(GroupDatabaseStoreTest, ACommitLeavingItsSyncWritesAllAndLowersTheSyncForItselfAlone) {
    std::atomic<int> unsynced{0};
    // The trace belongs to one connection, so it is set through the service on the connection
    // whose commits are to be observed.
    runTask(m_service->run([&unsynced](SqlDatabase& database) {
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &countUnsyncedCommits, &unsynced);
    }));
    commit({{"queue|q1", R"({"sent":{}})"}, {"message|g|p1", text(post("p1", "bob"))}});
    EXPECT_EQ(unsynced.load(), 0);
    // Replaces a record, adds one and deletes the post in a single commit. The load below shows
    // all three effects, so leaving the sync takes nothing away from what is written.
    runTask(
        store->commitLeavingSync({{"queue|q1", R"({"sent":{"bob":true}})"}, {"seen|s1", "1"}}, {"message|g|p1"}, {}));
    EXPECT_EQ(unsynced.load(), 1);
    EXPECT_EQ(count("PRAGMA main.synchronous"), 2) << "the connection's own level (FULL) is back";
    const GroupRecordList expected{{"queue|q1", R"({"sent":{"bob":true}})"}, {"seen|s1", "1"}};
    EXPECT_EQ(runTask(store->load()), expected);
    // Refused like any other commit, leaving nothing.
    test::expectTaskError<GroupAdmissionCancelled>(
        store->commitLeavingSync({{"seen|s2", "2"}}, {}, [] { return false; }), GroupAdmissionCancelled().what());
    EXPECT_EQ(runTask(store->load()), expected);
    // The trace holds a pointer to the local counter, while the fixture's connection outlives this
    // function. Without taking it off, a later statement would write to a counter that no longer
    // exists.
    runTask(m_service->run([](SqlDatabase& database) { sqlite3_trace_v2(database.handle(), 0, nullptr, nullptr); }));
}

TEST_F(GroupDatabaseStoreTest, DeletesExactlyTheRowOfTheMessageKey) {
    // The reference p1 occurs in two groups and group g has two posts, so a deletion that looked
    // at the group or at the reference alone would take a row too many.
    commit({{"message|g|p1", text(post("p1", "bob"))},
            {"message|g|p2", text(post("p2", "bob"))},
            {"message|h|p1", text(post("p1", "bob"))},
            {"group|g", "{}"}});
    // A commit may consist of deletions only. One list holds both kinds of key: the message key
    // removes a row in messages, the group key a feature record.
    commit({}, {"message|g|p1", "group|g"});
    EXPECT_FALSE(row("group:g:p1").has_value());
    EXPECT_TRUE(row("group:g:p2").has_value());
    EXPECT_TRUE(row("group:h:p1").has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_groups'"), 0);
}

TEST_F(GroupDatabaseStoreTest, ARefusedAdmissionBeforeOrAfterTheWritesLeavesNothing) {
    // With 1 the first answer is true and the second false; with 2 the first two are true and the
    // third is false. The second round therefore throws only if the commit asks at least three
    // times.
    for (const int refuseAt : {1, 2}) {
        int asked = 0;
        const auto admit = [&] { return ++asked < refuseAt + 1 ? true : false; };
        EXPECT_THROW(commit({{"group|g", "{}"}, {"message|g|p1", text(post("p1", "bob"))}}, {}, admit),
                     GroupAdmissionCancelled)
            << refuseAt;
        // The commit held a post and a group record, which live in different tables. Both must be
        // empty, since a refusal undoes the whole commit and not just one kind of record.
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0) << refuseAt;
        EXPECT_EQ(count("SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_groups'"), 0) << refuseAt;
    }
}

// The engine rewrites a post without knowing what became of its file here. The commit carries the
// complete or stopped state over if author and descriptor are unchanged, and otherwise refuses the
// whole commit.
TEST_F(GroupDatabaseStoreTest, KeepsTheLocalAttachmentStateAcrossRewrites) {
    const auto withAttachment = [](const std::string& author, std::int64_t size = 10) {
        return post("p1", author, [size](ValueMap& p) { p.set("attachment", descriptor(size)); });
    };
    // The stored post always starts with a descriptor of size 10. storedExtra says which local
    // state is added to it, next is the rewrite, and error is empty where the rewrite must
    // succeed.
    struct Case {
        const char* name;
        std::string author;
        std::string storedExtra;  // "complete" or "stopped"
        ValueMap next;
        std::optional<std::string> error;
    };
    // A size of 11 instead of 10 counts as another descriptor, and so does another author with the
    // same one. A rewrite with no attachment has an error of its own.
    const Case cases[] = {
        {"incoming complete", "bob", "complete", withAttachment("bob"), std::nullopt},
        {"incoming stopped", "bob", "stopped", withAttachment("bob"), std::nullopt},
        {"descriptor changed", "bob", "complete", withAttachment("bob", 11),
         std::string(GroupDatabaseStore::kDescriptorChanged)},
        {"author changed", "bob", "complete", withAttachment("carol"),
         std::string(GroupDatabaseStore::kDescriptorChanged)},
        {"descriptor gone", "bob", "stopped", post("p1", "bob"),
         std::string(GroupDatabaseStore::kDescriptorUnavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses p1, so the row of the previous case must go first, or its local state
        // would meet this case's first commit. In the first round there is nothing to delete, and
        // that is accepted.
        commit({}, {"message|g|p1"});
        ValueMap first = withAttachment(c.author);
        // The two states are kept in different places: stopped is a field of the post's JSON and
        // goes in with the commit, complete shows in the row's columns and is set once the row
        // exists.
        if (c.storedExtra == "stopped") first.set("attachmentStopped", true);
        commit({{"message|g|p1", text(first)}});
        if (c.storedExtra == "complete") completeFile("group:g:p1");
        const auto before = row("group:g:p1");

        if (c.error) {
            // The group record is sent along as a witness. It is valid in itself, so its absence
            // afterwards shows that the refused post took the whole commit down.
            test::expectError<StateError>([&] { commit({{"message|g|p1", text(c.next)}, {"group|g", "{}"}}); },
                                          *c.error);
            const auto after = row("group:g:p1");
            EXPECT_EQ(after->groupData, before->groupData) << "nothing written";
            EXPECT_EQ(count("SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_groups'"), 0);
            continue;
        }
        commit({{"message|g|p1", text(c.next)}});
        const auto after = row("group:g:p1");
        // The rewrite in next carried neither flag, so whatever is found here was merged in from
        // the old row.
        const Value data = parseJson(after->groupData);
        if (c.storedExtra == "complete") {
            EXPECT_EQ(after->messageType, "file");
            EXPECT_EQ(after->isDelivered, 1);
            EXPECT_TRUE(data["attachmentComplete"].isTrue());
        } else {
            EXPECT_TRUE(data["attachmentStopped"].isTrue());
            EXPECT_EQ(after->messageType, "text");
        }
    }
}

// The recipient has read the post but only received its file. Once the file is complete, the row
// follows attachmentStatus and shows delivered, although status says read.
TEST_F(GroupDatabaseStoreTest, AnOwnCompletedFileTakesItsStatusFromTheAttachmentStates) {
    ValueMap own = post("p1", kLocal, [](ValueMap& p) {
        p.set("attachment", descriptor());
        p.set("status", Value(ValueMap{{"a", "read"}}));
    });
    commit({{"message|g|p1", text(own)}});
    completeFile("group:g:p1");
    own.set("attachmentStatus", Value(ValueMap{{"a", "delivered"}}));
    commit({{"message|g|p1", text(own)}});
    const auto stored = row("group:g:p1");
    EXPECT_EQ(stored->messageType, "file");
    EXPECT_EQ(stored->isRead, 0);
    EXPECT_EQ(stored->isDelivered, 1);
    EXPECT_EQ(stored->status, "delivered");

    // The row now claims 99 bytes while the descriptor says 10. A completion that does not fit its
    // descriptor is not carried over; the commit is refused.
    completeFile("group:g:p1", 99);
    test::expectError<StateError>([&] { commit({{"message|g|p1", text(own)}}); },
                                  GroupDatabaseStore::kCompletionUnavailable);
}

TEST_F(GroupDatabaseStoreTest, RecordsAnArrivalCheckInOnceWhenThePostArrives) {
    int wakes = 0;
    // Counts the wake calls, so that a second queueing shows even if it overwrote the same record
    // and left the list at one entry.
    m_service->setArrivalWakeCallback([&wakes] { ++wakes; });
    const Value checkIn = parseJson(R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":1,"state":"active","remainingSeconds":600})");
    const ValueMap arriving = post("p1", "bob", [&](ValueMap& p) {
        p.set("arrival", checkIn);
        p.set("authorName", "Bob");
    });
    // The second commit is the engine writing the same post again. It must neither add a record
    // nor wake the receiver a second time.
    commit({{"message|g|p1", text(arriving)}});
    commit({{"message|g|p1", text(arriving)}});
    FeatureStore features(*m_service);
    const auto records = runTask(features.list(std::string(ArrivalIngress::kNamespace)));
    ASSERT_EQ(records.size(), 1u);
    // The id is a JSON array of group, author and post. The same post gives the same id, and names
    // containing separators cannot run into each other.
    EXPECT_EQ(records[0].id, R"(["g","bob","p1"])");
    EXPECT_EQ(wakes, 1);

    commit({{"message|g|p2", text(post("p2", kLocal, [&](ValueMap& p) { p.set("arrival", checkIn); }))}});
    EXPECT_EQ(runTask(features.list(std::string(ArrivalIngress::kNamespace))).size(), 1u) << "own posts are not queued";
}

// In the older layout one record named state holds all groups with their posts inside. The first
// load turns it into a record per group and a row per post, and the second finds the new form.
TEST_F(GroupDatabaseStoreTest, ConvertsTheOlderLayoutOnce) {
    PrivateGroup group = GroupEngineBed::group("g1");
    ValueMap entry = GroupEngineBed::message("t1", 1'700'000'000'000);
    // A delivery still pending in the old state comes out as failed, as checked below.
    entry.set("status", Value(ValueMap{{GroupEngineBed::bob().id(), "pending"}}));
    group.messages.push_back(std::make_shared<const ValueMap>(entry));
    // toJson(true) writes the group with its posts, as the old layout had them. The converted
    // group record equals toJson(false), because the posts have moved to their own rows.
    const std::string state = toJsonText(Value(ValueMap{{"groups", Value(Value::List{Value(group.toJson(true))})}}));
    FeatureStore features(*m_service);
    runTask(features.put(GroupDatabaseStore::kNamespace, "state", state));

    const GroupRecordList first = runTask(store->load());
    // The state record is gone by now, so this load reads purely from the new layout. Equal
    // results show that the first load returned what it stored.
    const GroupRecordList second = runTask(store->load());
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].first, "group|g1");
    EXPECT_EQ(first[0].second, toJsonText(Value(group.toJson(false))));
    const std::string postId = GroupEngineBed::messageId("t1");
    EXPECT_EQ(first[1].first, "message|g1|" + postId);
    const Value converted = parseJson(first[1].second);
    EXPECT_EQ(*converted["status"][GroupEngineBed::bob().id()].text(), "failed");
    EXPECT_EQ(*converted["groupName"].text(), group.name());
    EXPECT_FALSE(runTask(features.read(GroupDatabaseStore::kNamespace, "state")).has_value());
    const auto stored = row("group:g1:" + postId);
    ASSERT_TRUE(stored.has_value());

    // A group that cannot be read stops the conversion. The state record must survive, as it is
    // the only copy of its content.
    runTask(features.put(GroupDatabaseStore::kNamespace, "state", R"({"groups":[{"manifest":"{}"}]})"));
    test::expectError<FormatError>([&] { runTask(store->load()); }, GroupDatabaseStore::kInvalidLegacyGroup);
    EXPECT_TRUE(runTask(features.read(GroupDatabaseStore::kNamespace, "state")).has_value()) << "nothing converted";
}

// Stands in for a source file held for the post p1 in group g. The store matches a commit to it by
// these two names, and the flags let a test make it stale.
class FakeAdmission final : public GroupSourceAdmission {
public:
    std::string groupId() const override { return "g"; }
    std::string postReference() const override { return "p1"; }
    bool holdsCurrent() const override { return current; }
    bool canCommit() const override { return committable; }
    // The returned function runs as part of the commit and edits the post and its row together. It
    // captures nothing, so it does not depend on the admission living on.
    std::function<void(SqlDatabase&, ValueMap&, GroupPostRow&)> adoption() const override {
        return [](SqlDatabase&, ValueMap& post, GroupPostRow& row) {
            post.set("attachment", descriptor());
            // Path, hash and size agree with the descriptor set above, which has the same hash and
            // the default size of 10.
            row.filePath = "/files/a.png";
            row.fileHash = kHash;
            row.fileSize = 10;
        };
    }
    // A counter and not a flag, so that adopting twice would be noticed.
    void markAdopted() override { ++adopted; }

    bool current = true;
    bool committable = true;
    int adopted = 0;
};

TEST_F(GroupDatabaseStoreTest, AdoptsAHeldSourceOnceIntoItsOwnPost) {
    auto admission = std::make_shared<FakeAdmission>();
    // The admission is held while this coroutine runs. The commit of p2 passes it by, the first
    // commit of p1 adopts it, and the second commit of p1 finds it already used, which leaves the
    // count at one.
    runTask(store->withSourceAdmission(admission, [this, admission]() -> QCoro::Task<void> {
        auto other = store->commit({{"message|g|p2", text(post("p2", kLocal))}}, {}, {});
        co_await other;
        EXPECT_EQ(admission->adopted, 0) << "another post's commit does not adopt";
        auto own = store->commit({{"message|g|p1", text(post("p1", kLocal))}}, {}, {});
        co_await own;
        auto again = store->commit({{"message|g|p1", text(post("p1", kLocal))}}, {}, {});
        co_await again;
    }));
    EXPECT_EQ(admission->adopted, 1);
    // Leaving the scope releases the admission, so none is left to affect later commits.
    EXPECT_EQ(store->heldAdmissions(), 0u);
    auto statement = m_service->database().prepare("SELECT filePath, fileSize FROM messages WHERE uniqueId = 'group:g:p1'");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), "/files/a.png");
    EXPECT_EQ(statement.integer(1), 10);
    EXPECT_FALSE(row("group:g:p2")->groupData.empty());

    auto stale = std::make_shared<FakeAdmission>();
    // The source is no longer current when its post is committed. The store then cancels the
    // commit and does not store the post without its file.
    stale->current = false;
    EXPECT_THROW(runTask(store->withSourceAdmission(stale, [this]() -> QCoro::Task<void> {
                     auto own = store->commit({{"message|g|p1", text(post("p1", "me", [](ValueMap& p) {
                                                   // Differs from the stored text hello, so the check
                                                   // below would notice if any part of the cancelled
                                                   // commit remained.
                                                   p.set("text", "changed");
                                               }))}},
                                              {}, {});
                     co_await own;
                 })),
                 GroupAdmissionCancelled);
    EXPECT_EQ(stale->adopted, 0);
    EXPECT_EQ(*parseJson(row("group:g:p1")->groupData)["text"].text(), "hello") << "rolled back";
}

// Kill safety of a group change: a child commits generation after
// generation of one group's record, one post and one queue record, telling
// the test each generation that returned; the test kills it with SIGKILL at
// random moments. After reopening, the three records are all of one
// generation, the last that returned or the one after it, never a mix.
constexpr int kGroupKillRuns = 3;

// Puts the generation number into the text. The child writes with this function and the test
// compares with it, so a post from another generation cannot match.
std::string generationPost(std::int64_t generation) {
    return text(post("p1", "bob", [generation](ValueMap& p) { p.set("text", "generation " + std::to_string(generation)); }));
}

class GroupCommitKillTest : public test::StorageTest {
protected:
    // Runs in the child and has no way out but the kill. It opens its own service and store and
    // starts at generation 1 in each run, over the records that earlier runs left behind.
    void commitUntilKilled(int channel) {
        auto service = createService();
        GroupDatabaseStore killed(*service, [] { return std::string(kLocal); });
        for (std::int64_t generation = 1;; ++generation) {
            const std::string marker = std::to_string(generation);
            // All three records carry the same number, and they are spread over feature records
            // and a message row. A commit that was only partly kept would show two different
            // numbers.
            GroupRecordList records{{"group|g", R"({"generation":)" + marker + "}"},
                                    {"message|g|p1", generationPost(generation)},
                                    {"queue|q", R"({"generation":)" + marker + "}"}};
            // Every other commit leaves its sync to the next: killed, it
            // keeps the old or the new records whole all the same.
            if (generation % 2 == 0) {
                test::runTask(killed.commitLeavingSync(std::move(records), {}, {}));
            } else {
                test::runTask(killed.commit(std::move(records), {}, {}));
            }
            // Reported after the commit has returned and not before. A kill between the two leaves
            // a stored generation that was never reported, which is why the test also accepts the
            // number after the last report.
            test::tellKillReport(channel, generation);
        }
    }
};

TEST_F(GroupCommitKillTest, AKilledCommitLeavesTheOldOrTheNewRecordsWhole) {
    // Chosen anew each time and shown with a failure, so the same sequence of random values can be
    // used again.
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService(); }
    for (int run = 0; run < kGroupKillRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::int64_t last = 0;
        // A fatal failure in the helper would only leave the helper; the macro ends the test, so
        // no records are judged after a run that went wrong.
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this](int channel) { commitUntilKilled(channel); },
            [&last](std::int64_t word) { last = std::max(last, word); }));
        auto service = openService();
        GroupDatabaseStore reopened(*service, [] { return std::string(kLocal); });
        const GroupRecordList loaded = test::runTask(reopened.load());
        ASSERT_EQ(loaded.size(), 3u);
        std::int64_t generation = -1;
        // If the last report was 7, the group record must say 7 or 8: 8 when the kill came after
        // that commit took effect but before its report. Anything else leaves -1 and fails.
        for (std::int64_t candidate : {last, last + 1}) {
            if (loaded[0].second == R"({"generation":)" + std::to_string(candidate) + "}") generation = candidate;
        }
        ASSERT_NE(generation, -1) << "last returned " << last << ", found " << loaded[0].second;
        EXPECT_EQ(loaded[1].first, "queue|q");
        // The group record has fixed the generation; the queue record and the post must now show
        // the same one. Their positions follow from the load, which gives records first and posts
        // after them.
        EXPECT_EQ(loaded[1].second, R"({"generation":)" + std::to_string(generation) + "}");
        EXPECT_EQ(loaded[2].first, "message|g|p1");
        EXPECT_EQ(loaded[2].second, generationPost(generation));
        // Matching records alone do not show that the database file is whole, so it is examined as
        // well before the next run builds on it.
        test::expectSoundAfterKill(service->database());
    }
}

}  // namespace
}  // namespace ulvox

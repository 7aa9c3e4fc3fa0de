// Reads and small updates of message history: conversation pages by offset
// and by cursor, pending texts, conversation checks and statistics, ended
// SOS messages, attachment paths, read marks, talkie playback claims and the
// profile-transfer export.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/history_rows_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

using test::HistoryRow;
using test::kMe;
using test::kOther;
using test::kPeer;

// Each test opens its own service and stores the rows it needs. Rows are known by a number that
// gives their id and direction, so a page can be checked as a list of ids.
class MessageHistoryTest : public test::StorageTest {
protected:
    void SetUp() override { m_service = openService(); }

    // Made anew for each call. In the export tests the returned stream outlives this object.
    MessageHistory history() { return MessageHistory(*m_service); }

    SqlDatabase& db() { return m_service->database(); }

    // A private text at that second; even numbers from this device.
    HistoryRow chat(int number, std::int64_t second) {
        // The number gives id and direction, the second gives the place in time: chat(4, 40) is
        // "chat-4", sent by this device at second 40. Tests that need another kind of row start
        // from one of these and overwrite fields.
        HistoryRow row;
        row.uniqueId = "chat-" + std::to_string(number);
        row.sent = number % 2 == 0;
        row.fromDeviceId = row.sent ? kMe : kPeer;
        row.toDeviceId = row.sent ? kPeer : kMe;
        row.second = second;
        return row;
    }

    // `count` texts between this device and its peer, one second apart.
    void storeConversation(int count) {
        std::vector<HistoryRow> rows;
        // chat-n is stored at second n * 10, so row ids and times rise together, and the gaps
        // leave room for a row in between, such as one at 455.
        for (int number = 1; number <= count; ++number) rows.push_back(chat(number, number * 10));
        test::storeHistoryRows(db(), rows);
    }

    static std::vector<std::string> ids(const std::vector<Message>& messages) {
        std::vector<std::string> result;
        for (const auto& message : messages) result.push_back(message.uniqueId);
        return result;
    }

    static std::vector<std::string> chats(std::initializer_list<int> numbers) {
        std::vector<std::string> result;
        for (const int number : numbers) result.push_back("chat-" + std::to_string(number));
        return result;
    }

    // Reads the stored value past the message mapping. A NULL comes back as "<null>", so it can be
    // told from an empty text. The column name is pasted in because SQL can't bind a name, so it
    // has to be a literal of the test.
    std::string column(const std::string& uniqueId, const char* name) {
        auto statement = db().prepare(std::string("SELECT coalesce(") + name +
                                      ", '<null>') FROM messages WHERE uniqueId = ?1");
        statement.bind(1, uniqueId);
        // A missing row throws, so a wrong id can't pass for an empty value.
        if (!statement.step()) throw std::runtime_error("missing row " + uniqueId);
        return statement.text(0);
    }

    std::unique_ptr<DatabaseService> m_service;
};

// Rows that don't belong to the private conversation must neither show up in a page nor count
// towards its offset.
TEST_F(MessageHistoryTest, ChatPagesHoldOnlyTheConversationsPrivateRowsNewestFirst) {
    storeConversation(50);
    // At 455 and 456, between chat-45 and chat-46, these two rows lie among the first 20 the
    // offset skips. If they were counted, the page would begin at chat-32 and not at chat-30.
    HistoryRow group = chat(100, 455);
    group.uniqueId = "group-row";
    group.fromDeviceId = kMe;
    group.toDeviceId = kPeer;
    // Sender and addressee are those of the private conversation; the conversation id is all that
    // sets this row apart.
    group.conversationId = "group:team";
    HistoryRow third = chat(101, 456);
    third.uniqueId = "third-row";
    third.fromDeviceId = kOther;
    test::storeHistoryRows(db(), {group, third});

    const auto page = test::runTask(history().getMessagesForChat(kMe, kPeer, 20, 20));
    std::vector<std::string> expected;
    // 50 rows less the 20 skipped leaves chat-30 as the newest, and 20 rows from there end at
    // chat-11.
    for (int number = 30; number >= 11; --number) expected.push_back("chat-" + std::to_string(number));
    EXPECT_EQ(ids(page), expected);
    // Read with the first device as the current user.
    EXPECT_TRUE(page.front().sent);
    EXPECT_FALSE(page[1].sent);
    // Swapping the devices finds the same rows, but the first one named is the reader: chat-50 was
    // sent by this device, so read as the peer it is not a sent message.
    EXPECT_EQ(ids(test::runTask(history().getMessagesForChat(kPeer, kMe, 3))), chats({50, 49, 48}));
    EXPECT_FALSE(test::runTask(history().getMessagesForChat(kPeer, kMe, 1)).front().sent);
    // Only 2 of the 50 rows are left behind an offset of 48, so the page is shorter than its limit
    // of 5.
    EXPECT_TRUE(test::runTask(history().getMessagesForChat(kMe, kPeer, 5, 48)).size() == 2);
}

// Bad bounds come back wrapped as a database error naming the operation, while a closed service
// gives its own StateError unwrapped, so a caller can tell the two apart.
TEST_F(MessageHistoryTest, ChatPageFailuresAreWrappedAndAClosedServiceRefuses) {
    test::expectTaskError<DatabaseException>(history().getMessagesForChat(kMe, kPeer, -1),
                                             "DatabaseException: Failed to get messages for chat: Invalid page bounds");
    test::expectTaskError<DatabaseException>(history().getMessagesForChat(kMe, kPeer, 20, -20),
                                             "DatabaseException: Failed to get messages for chat: Invalid page bounds");
    m_service->close();
    test::expectTaskError<StateError>(history().getMessagesForChat(kMe, kPeer, 20), "Database service is closed");
    test::expectTaskError<StateError>(history().getMessagesBefore(kMe, kPeer, 20), "Database service is closed");
    test::expectTaskError<StateError>(history().hasConversation(kMe, kPeer), "Database service is closed");
    test::expectTaskError<StateError>(history().getMessageStatistics(kMe), "Database service is closed");
    test::expectTaskError<StateError>(history().attachmentPaths(), "Database service is closed");
}

// A message stored between two page reads. The offset form reads its second
// page at the number of rows the reader shows: with the late message when it
// was shown as it arrived, without it when it was stored unseen. The keyset
// form reads the rows older than the last row it was given.
TEST_F(MessageHistoryTest, KeysetPagesNeitherSkipNorRepeatWhereOffsetPagesDo) {
    struct Case {
        const char* name;
        // The second of the late message (the conversation holds 30 rows
        // at 10, 20, ... 300; the first page ends at 210).
        std::int64_t lateSecond;
        // The rows the reader shows when it asks for the second page.
        std::int64_t offsetAfterArrival;
        // What the offset form's second page gets wrong.
        std::vector<std::string> offsetPage;
        // In both cases this page starts at chat-20, right after chat-21 that ended the first
        // page, wherever the late row went.
        std::vector<std::string> keysetPage;
    };
    // With late at 155 and shown, the offset is 11: the newest 11 rows are chat-30 to chat-20, so
    // the page starts at chat-19 and chat-20 is never read. With late at 255 and unseen, the
    // offset stays 10: the newest ten are now late and chat-30 to chat-22, so chat-21 is read
    // twice.
    const std::vector<Case> cases = {
        {"an older message shown as it arrived, behind the boundary: the offset skips one", 155, 11,
         {"chat-19", "chat-18", "chat-17", "chat-16", "late", "chat-15", "chat-14", "chat-13", "chat-12", "chat-11"},
         {"chat-20", "chat-19", "chat-18", "chat-17", "chat-16", "late", "chat-15", "chat-14", "chat-13",
          "chat-12"}},
        {"an older message stored unseen, ahead of the boundary: the offset repeats one", 255, 10,
         {"chat-21", "chat-20", "chat-19", "chat-18", "chat-17", "chat-16", "chat-15", "chat-14", "chat-13",
          "chat-12"},
         {"chat-20", "chat-19", "chat-18", "chat-17", "chat-16", "chat-15", "chat-14", "chat-13", "chat-12",
          "chat-11"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Both cases store the same ids, so the rows of the one before have to go.
        db().execute("DELETE FROM messages");
        storeConversation(30);
        const auto offsetFirst = test::runTask(history().getMessagesForChat(kMe, kPeer, 10));
        const auto keysetFirst = test::runTask(history().getMessagesBefore(kMe, kPeer, 10));
        // Both forms have to agree on the first page, ending at chat-21, or the difference in the
        // second page would prove nothing.
        ASSERT_EQ(ids(offsetFirst), ids(keysetFirst.messages));
        ASSERT_EQ(keysetFirst.messages.back().uniqueId, "chat-21");
        ASSERT_TRUE(keysetFirst.last);

        // An odd number makes it a message from the peer; its id is replaced, since chat-1 is
        // already stored.
        HistoryRow late = chat(1, entry.lateSecond);
        late.uniqueId = "late";
        test::storeHistoryRow(db(), late);

        const auto offsetSecond =
            test::runTask(history().getMessagesForChat(kMe, kPeer, 10, entry.offsetAfterArrival));
        const auto keysetSecond = test::runTask(history().getMessagesBefore(kMe, kPeer, 10, keysetFirst.last));
        EXPECT_EQ(ids(offsetSecond), entry.offsetPage);
        EXPECT_EQ(ids(keysetSecond.messages), entry.keysetPage);

        // Every stored row down to the second page's last one, once.
        std::vector<std::string> read = ids(keysetFirst.messages);
        for (const auto& message : keysetSecond.messages) read.push_back(message.uniqueId);
        // The limit of 1000 is far above the 31 rows, so this one page is the whole conversation,
        // late row included.
        const auto stored = test::runTask(history().getMessagesForChat(kMe, kPeer, 1000));
        std::vector<std::string> expected;
        for (const auto& message : stored) {
            // Added before the check for the end, so the last row of the second page is part of
            // the expected list.
            expected.push_back(message.uniqueId);
            if (message.uniqueId == keysetSecond.messages.back().uniqueId) break;
        }
        // Late is taken out of both lists because its place differs: at 155 it is in the second
        // page, while at 255 it lies in the range already passed and is in the stored list only.
        std::vector<std::string> withoutLate = read;
        std::erase(withoutLate, "late");
        std::vector<std::string> expectedWithoutLate = expected;
        std::erase(expectedWithoutLate, "late");
        // Rows already read stay read; the late row is new to the reader
        // only when it lies behind the boundary.
        EXPECT_EQ(withoutLate, expectedWithoutLate);
        // A set drops duplicates, so equal sizes mean that no row was read twice.
        EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), read.size());
    }
}

// The keyset page (read at once on the loop thread, or behind a pending job
// on the worker, its rows' texts moved into the messages) against the same
// rows read by a literal query and mapped by the copying reader, over a table
// of page positions and sizes, on a conversation whose rows fill the columns
// the reader looks at.
TEST_F(MessageHistoryTest, KeysetPagesReadTheRowsALiteralQueryReads) {
    std::vector<HistoryRow> rows;
    for (int number = 1; number <= 130; ++number) {
        // Each seventh row gets the time of the one before it: chat-7 is at 60 like chat-6. These
        // ties make the row id matter for the order.
        HistoryRow row = chat(number, number % 7 == 0 ? (number - 1) * 10 : number * 10);
        row.delivered = number % 3 == 0;
        row.read = number % 6 == 0;
        // Status agrees with the flags above: number 6 is read and delivered, 3 is delivered only,
        // 1 is just sent.
        row.status = number % 6 == 0 ? "read" : (number % 3 == 0 ? "delivered" : "sent");
        if (number % 11 == 0) {
            row.messageType = "file";
            row.filePath = "/files/" + std::to_string(number);
        }
        row.ptt = number % 13 == 0;
        if (number % 17 == 0) {
            row.sos = true;
            row.sosFinalStatus = "resolved";
        }
        rows.push_back(row);
    }
    // At 555, in the midst of the private rows and with the same two devices, so a query that
    // missed the conversation id would return it.
    HistoryRow group = chat(500, 555);
    group.uniqueId = "group-row";
    group.conversationId = "group:team";
    rows.push_back(group);
    test::storeHistoryRows(db(), rows);
    // Fills the columns of rows with an even id and leaves the others, so a page mixes NULLs with
    // texts from one row to the next. A value left over from the row before, or moved into the
    // wrong message, then shows up in the comparison.
    db().execute(
        "UPDATE messages SET replyTo = 'chat-' || (id - 1), deliveredAt = dateTime, messageHash = 'hash-' || id, "
        "fileName = CASE WHEN filePath IS NULL THEN NULL ELSE 'name.bin' END, "
        "fileSize = CASE WHEN filePath IS NULL THEN NULL ELSE id * 100 END, retryCount = id % 4, "
        "express = CASE WHEN id % 9 = 0 THEN 2 ELSE NULL END, "
        "location = CASE WHEN id % 10 = 0 THEN '{\"lat\":1.5,\"lng\":2.5}' ELSE NULL END, "
        "toDisplayName = 'To ' || id, fromDisplayName = 'From someone of a long name ' || id "
        "WHERE conversationId IS NULL AND id % 2 = 0");

    // The rows older than the cursor, newest first, as a literal query reads them.
    const auto literal = [this](std::int64_t limit, const std::optional<MessagePageCursor>& before) {
        std::string sql =
            "SELECT * FROM messages WHERE conversationId IS NULL AND ((fromDeviceId = ?1 AND toDeviceId = ?2) OR "
            "(fromDeviceId = ?2 AND toDeviceId = ?1))";
        if (before) sql += " AND (dateTime < ?3 OR (dateTime = ?3 AND id < ?4))";
        sql += " ORDER BY dateTime DESC, id DESC LIMIT " + std::to_string(limit);
        auto statement = db().prepare(sql);
        statement.bindAll(kMe, kPeer);
        // The parameters ?3 and ?4 are in the statement only when a cursor was given, so they are
        // bound under the same condition as the text was added.
        if (before) {
            statement.bind(3, before->dateTime);
            statement.bind(4, before->id);
        }
        std::vector<Message> read;
        while (statement.step()) read.push_back(MessageRows::mapRow(statement.row(), std::string(kMe)));
        return read;
    };
    // Gives the cursor a reader would hold after that many rows. After 47 of the 130 it stands at
    // chat-84, which shares second 830 with chat-83, the next row to read; a cursor made of the
    // time alone would skip chat-83.
    const auto cursorAt = [&](std::int64_t rowsBefore) -> std::optional<MessagePageCursor> {
        if (rowsBefore == 0) return std::nullopt;
        const auto newest = literal(rowsBefore, std::nullopt);
        const auto& last = newest.back();
        // Takes the time as the text stored in the column, not from the parsed message, so it
        // compares equal to the rows' own values.
        return MessagePageCursor{column(last.uniqueId, "dateTime"), *last.id};
    };

    struct Case {
        const char* name;
        std::int64_t rowsBefore;
        std::int64_t limit;
        bool behindAJob;
    };
    // The positions are counted against 130 private rows: 120 before the cursor leaves 10 for a
    // limit of 20, and 130 leaves none. The quick page limit is tried at its value and one above,
    // where the way of reading changes.
    const std::vector<Case> cases = {
        {"the newest page of the screen's size", 0, 20, false},
        {"the newest page behind a pending job", 0, 20, true},
        {"a page in the middle, across rows of one time", 47, 20, false},
        {"the same on the worker", 47, 20, true},
        {"the largest page read on the loop", 5, MessageHistory::kQuickPageLimit, false},
        {"one row more, read on the worker", 5, MessageHistory::kQuickPageLimit + 1, false},
        {"a page of one row", 64, 1, false},
        {"the last rows, fewer than the limit", 120, 20, false},
        {"past the oldest row", 130, 20, false},
        {"a page of no rows", 10, 0, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto cursor = cursorAt(entry.rowsBefore);
        std::optional<QCoro::Task<void>> pending;
        // The empty job is started before the page is asked for and awaited only after the page is
        // there.
        if (entry.behindAJob) pending.emplace(m_service->run([](SqlDatabase&) {}));
        const auto page = test::runTask(history().getMessagesBefore(kMe, kPeer, entry.limit, cursor));
        if (pending) test::runTask(std::move(*pending));
        // Read after the page, with the same limit and cursor; nothing is stored in between, so
        // the two have to match message by message.
        const auto expected = literal(entry.limit, cursor);
        EXPECT_EQ(page.messages, expected);
        // A page without rows carries no cursor, which holds both past the oldest row and for a
        // limit of 0.
        if (expected.empty()) {
            EXPECT_FALSE(page.last);
        } else {
            ASSERT_TRUE(page.last);
            EXPECT_EQ(page.last->dateTime, column(expected.back().uniqueId, "dateTime"));
            EXPECT_EQ(page.last->id, expected.back().id);
        }
    }
    test::expectTaskError<DatabaseException>(history().getMessagesBefore(kMe, kPeer, -1),
                                             "DatabaseException: Failed to get messages for chat: Invalid page bounds");
}

// With all times equal, the row id alone has to carry the reader from page to page; a cursor by
// time would either repeat these rows or lose them.
TEST_F(MessageHistoryTest, KeysetPagesBreakTiesOfTheSameTimeByRowId) {
    std::vector<HistoryRow> rows;
    for (int number = 1; number <= 7; ++number) rows.push_back(chat(number, 100));
    test::storeHistoryRows(db(), rows);
    std::vector<std::string> read;
    std::optional<MessagePageCursor> cursor;
    for (;;) {
        const auto page = test::runTask(history().getMessagesBefore(kMe, kPeer, 3, cursor));
        for (const auto& message : page.messages) read.push_back(message.uniqueId);
        // A page below the limit is the last one: 7 rows come as 3, 3 and 1. With a count
        // divisible by 3 the loop would read one more page and find it empty.
        if (page.messages.size() < 3) break;
        cursor = page.last;
    }
    EXPECT_EQ(read, chats({7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(MessageHistoryTest, PendingPrivateTextsAreTheOldestUnsentOnes) {
    std::vector<HistoryRow> rows;
    for (int number = 0; number < 300; ++number) {
        // Doubling keeps the number even, so these are texts sent by this device. The seconds fall
        // from 1000 to 701, so the rows stored last are the oldest.
        HistoryRow row = chat(number * 2, 1000 - number);
        // The three statuses all count as pending as long as the text was not delivered; the first
        // one expected below, chat-598, is a relayed one.
        row.status = number % 3 == 0 ? "pending" : (number % 3 == 1 ? "sent" : "relayed");
        rows.push_back(row);
    }
    // From here on, each of five rows breaks one condition: a file, a history-only row, a
    // delivered one, a failed one and a group one. They sit at second 1, older than the texts
    // above.
    HistoryRow file = chat(1000, 1);
    file.uniqueId = "file";
    file.messageType = "file";
    HistoryRow historyOnly = chat(1002, 1);
    historyOnly.uniqueId = "history-only";
    historyOnly.historyOnly = true;
    HistoryRow delivered = chat(1004, 1);
    delivered.uniqueId = "delivered";
    delivered.delivered = true;
    HistoryRow failed = chat(1006, 1);
    failed.uniqueId = "failed";
    failed.status = "failed";
    HistoryRow group = chat(1008, 1);
    group.uniqueId = "group";
    group.conversationId = "group:team";
    rows.insert(rows.end(), {file, historyOnly, delivered, failed, group});
    test::storeHistoryRows(db(), rows);

    const auto pending = test::runTask(history().pendingPrivateMessages(kMe));
    // 300 texts qualify and 256 are returned. Going from the oldest, numbers 299 down to 44 make
    // 256, which gives the ids chat-598 to chat-88.
    ASSERT_EQ(pending.size(), 256u);
    // Oldest createdAt first: the rows stored last.
    EXPECT_EQ(pending.front().uniqueId, "chat-598");
    EXPECT_EQ(pending.back().uniqueId, "chat-88");
}

TEST_F(MessageHistoryTest, ConversationChecksStatisticsAndLatestReceipt) {
    // A failed row between two other devices: it belongs in the overall figures, but not in those
    // of this device, even though its sent flag is set.
    HistoryRow failedElsewhere = chat(1, 10);
    failedElsewhere.uniqueId = "failed-elsewhere";
    failedElsewhere.fromDeviceId = kOther;
    failedElsewhere.toDeviceId = "device-fourth";
    failedElsewhere.status = "failed";
    failedElsewhere.sent = true;
    HistoryRow received = chat(3, 20);
    received.sent = false;
    received.createdAt = "2024-02-01T10:00:00.000000Z";
    HistoryRow receivedLater = chat(5, 30);
    receivedLater.sent = false;
    receivedLater.createdAt = "2024-03-01T10:00:00.000000Z";
    // Sent by the peer to the group, so it is no private message to this device, and its time is
    // the latest of the three receipts.
    HistoryRow groupFromPeer = chat(7, 40);
    groupFromPeer.uniqueId = "group";
    groupFromPeer.sent = false;
    groupFromPeer.toDeviceId = "group:team";
    groupFromPeer.conversationId = "group:team";
    groupFromPeer.createdAt = "2024-04-01T10:00:00.000000Z";
    test::storeHistoryRows(db(), {failedElsewhere, chat(2, 15), received, receivedLater, groupFromPeer});

    EXPECT_TRUE(test::runTask(history().hasConversation(kMe, kPeer)));
    EXPECT_TRUE(test::runTask(history().hasConversation(kPeer, kMe)));
    // The other device does have a row, but with a fourth device, which makes no conversation with
    // this one.
    EXPECT_FALSE(test::runTask(history().hasConversation(kMe, kOther)));
    // Five rows in all; chat-2 from this device; chat-3 and chat-5 to it; one failed. For an
    // unknown device the two middle figures drop to 0, while the first and last stay, as they
    // cover the whole history.
    EXPECT_EQ(test::runTask(history().getMessageStatistics(kMe)), (MessageStatistics{5, 1, 2, 1}));
    EXPECT_EQ(test::runTask(history().getMessageStatistics("device-none")), (MessageStatistics{5, 0, 0, 1}));

    // Group rows count for the latest receipt.
    EXPECT_EQ(test::runTask(history().latestReceivedAt(kPeer)), tryParseIsoDateTime("2024-04-01T10:00:00.000000Z"));
    // The row from the other device is marked sent, so it is not a receipt.
    EXPECT_FALSE(test::runTask(history().latestReceivedAt(kOther)));
    db().execute("UPDATE messages SET createdAt = 'not a time' WHERE uniqueId = 'group'");
    // The newest row decides alone: when its time can't be read the answer is empty, and the March
    // receipt is not used in its place.
    EXPECT_FALSE(test::runTask(history().latestReceivedAt(kPeer)));
}

// Checks that a resolved SOS and a false alarm count as ended, that "info" or no final status does
// not, and that the list is cut to the newest ones.
TEST_F(MessageHistoryTest, EndedIncomingSosAreTheResolvedAndFalseAlarmsNewestFirst) {
    std::vector<HistoryRow> rows;
    const char* endings[] = {"resolved", "falseAlarm", "info", nullptr};
    for (int number = 0; number < 300; ++number) {
        // An odd number makes the row one from the peer, and the second equal to number makes
        // higher numbers newer.
        HistoryRow row = chat(number * 2 + 1, number);
        // Each fourth row gets a null ending and keeps its final status unset, as for an SOS still
        // going on.
        row.sos = true;
        if (const char* ending = endings[number % 4]) row.sosFinalStatus = ending;
        rows.push_back(row);
    }
    HistoryRow own = chat(1000, 1);
    own.uniqueId = "own";
    own.sos = true;
    own.sosFinalStatus = "resolved";
    rows.push_back(own);
    test::storeHistoryRows(db(), rows);

    const auto ended = test::runTask(history().endedIncomingSos(kMe));
    // 150 of the 300 ended: the newest 128 rows of them.
    ASSERT_EQ(ended.size(), 128u);
    // The ended ones are the numbers that leave 0 or 1 when divided by 4. The newest is 297, so
    // chat-595; 128 rows are 64 such pairs, reaching down to number 44, so chat-89.
    EXPECT_EQ(ended.front().uniqueId, "chat-595");
    EXPECT_EQ(ended.back().uniqueId, "chat-89");
    EXPECT_TRUE(std::none_of(ended.begin(), ended.end(), [](const Message& m) { return m.uniqueId == "own"; }));
}

TEST_F(MessageHistoryTest, FilePathsOfTheWholeHistoryAndOfOneConversation) {
    std::vector<HistoryRow> rows;
    // More than any page: every path of the conversation is listed.
    for (int number = 0; number < 1500; ++number) {
        HistoryRow row = chat(number, number);
        row.messageType = "file";
        // 1500 rows share 1400 paths: numbers 1400 to 1499 repeat the paths 0 to 99, and each path
        // is to be listed once.
        row.filePath = "/files/" + std::to_string(number % 1400);
        rows.push_back(row);
    }
    // An empty path names no file and must not be listed, since a set would otherwise hold "" as
    // one more entry.
    HistoryRow empty = chat(5000, 1);
    empty.messageType = "file";
    empty.filePath = "";
    HistoryRow group = chat(5002, 1);
    group.conversationId = "group:team";
    group.filePath = "/files/group";
    HistoryRow third = chat(5004, 1);
    third.toDeviceId = kOther;
    third.filePath = "/files/third";
    rows.insert(rows.end(), {empty, group, third});
    test::storeHistoryRows(db(), rows);

    // The peer is named first, and paths of both directions are found: even numbers were sent by
    // this device, odd ones by the peer.
    const auto conversation = test::runTask(history().conversationFilePaths(kPeer, kMe));
    EXPECT_EQ(conversation.size(), 1400u);
    EXPECT_FALSE(conversation.count(""));
    EXPECT_FALSE(conversation.count("/files/group"));
    EXPECT_FALSE(conversation.count("/files/third"));
    const auto all = test::runTask(history().attachmentPaths());
    // The 1400 paths of the conversation plus the group's and the third device's; the empty one is
    // not among them.
    EXPECT_EQ(all.size(), 1402u);
    EXPECT_TRUE(all.count("/files/group") && all.count("/files/third"));
}

TEST_F(MessageHistoryTest, MarkingReadChangesOnlyUnreadPrivateRowsAndHonoursTheCheck) {
    HistoryRow unread = chat(1, 10);
    HistoryRow alreadyRead = chat(3, 20);
    alreadyRead.read = true;
    alreadyRead.status = "read";
    HistoryRow sameConversation = chat(5, 30);
    HistoryRow fromOther = chat(7, 40);
    fromOther.fromDeviceId = kOther;
    test::storeHistoryRows(db(), {unread, alreadyRead, sameConversation, fromOther});
    // A value no clock would give, so a second marking of this row would be seen below.
    db().execute("UPDATE messages SET readAt = 'earlier' WHERE uniqueId = 'chat-3'");

    // The check is asked when the marking is carried out. While it answers false the call ends
    // with a cancellation, and chat-1 stays unread.
    bool admit = false;
    test::expectTaskError<MessageAdmissionCancelled>(
        history().markPrivateMessagesRead({"chat-1", "chat-3"}, [&admit] { return admit; }),
        MessageAdmissionCancelled().what());
    EXPECT_EQ(column("chat-1", "isRead"), "0");

    const auto mutations = m_service->mutationSequence();
    admit = true;
    // The conversations of the rows marked, each once: the already read row
    // and the missing one name none.
    using Conversations = std::vector<std::pair<std::string, std::string>>;
    // Of the five ids, chat-1, chat-7 and chat-5 get marked. chat-5 adds nothing to the list, as
    // its pair is already there from chat-1, and the pairs read sender first, then addressee.
    EXPECT_EQ(test::runTask(history().markPrivateMessagesRead({"chat-1", "chat-3", "missing", "chat-7", "chat-5"},
                                                              [&admit] { return admit; })),
              (Conversations{{kPeer, kMe}, {kOther, kMe}}));
    EXPECT_EQ(m_service->mutationSequence(), mutations + 2);
    // Marking the same rows again changes none, so no conversation is named. Without a check
    // given, the marking is admitted.
    EXPECT_EQ(test::runTask(history().markPrivateMessagesRead({"chat-1", "chat-3"})), Conversations{});
    // Times come from the test's clock, so the stored texts can be compared exactly.
    const std::string now = formatLocalIsoDateTime(m_clock.time);
    EXPECT_EQ(column("chat-1", "isRead"), "1");
    EXPECT_EQ(column("chat-1", "status"), "read");
    EXPECT_EQ(column("chat-1", "readAt"), now);
    EXPECT_EQ(column("chat-1", "updatedAt"), now);
    // The row that was read before keeps both its read time and its update time, the latter still
    // that of its own second, 20.
    EXPECT_EQ(column("chat-3", "readAt"), "earlier");
    EXPECT_EQ(column("chat-3", "updatedAt"), test::historyTime(20));
}

// Claiming succeeds once for each clip, so that it is not played twice. A claim that is refused
// must not use the clip up.
TEST_F(MessageHistoryTest, ATalkieClipIsClaimedOnceWhenDelivered) {
    // The four clips share sender, time and path and differ in id, status and group, so a
    // different answer comes from one of these.
    const auto clipRow = [this](const char* id, const char* status, std::optional<std::string> group) {
        HistoryRow row = chat(1, 10);
        row.uniqueId = id;
        row.sent = false;
        row.fromDeviceId = kPeer;
        row.toDeviceId = group ? "group:" + *group : std::string(kMe);
        row.conversationId = group ? std::optional<std::string>("group:" + *group) : std::nullopt;
        row.messageType = "file";
        row.ptt = true;
        row.filePath = "/files/clip";
        row.status = status;
        // A clip still downloading is the one that is not yet delivered, so it can't be claimed.
        row.delivered = std::string(status) != "downloading";
        return row;
    };
    test::storeHistoryRows(db(), {clipRow("downloading", "downloading", std::nullopt),
                                  clipRow("private", "delivered", std::nullopt), clipRow("read", "read", std::nullopt),
                                  clipRow("group", "delivered", std::string("team"))});
    EXPECT_FALSE(test::runTask(history().claimTalkiePlayback("downloading", kPeer, kMe)));
    // Wrong sender, then wrong addressee: both are refused, and the right claim two lines on still
    // succeeds.
    EXPECT_FALSE(test::runTask(history().claimTalkiePlayback("private", kOther, kMe)));
    EXPECT_FALSE(test::runTask(history().claimTalkiePlayback("private", kPeer, kOther)));
    EXPECT_TRUE(test::runTask(history().claimTalkiePlayback("private", kPeer, kMe)));
    EXPECT_FALSE(test::runTask(history().claimTalkiePlayback("private", kPeer, kMe)));
    // Having been read doesn't count as having been played, so this clip can still be claimed.
    EXPECT_TRUE(test::runTask(history().claimTalkiePlayback("read", kPeer, kMe)));
    // A group clip is the group's: the addressee given is not looked at.
    EXPECT_FALSE(test::runTask(history().claimTalkiePlayback("group", kPeer, kMe)));
    EXPECT_TRUE(test::runTask(history().claimTalkiePlayback("group", kPeer, kOther, std::string("team"))));
    // The claim above used the clip up for the whole group, so naming this device as the addressee
    // now makes no difference.
    EXPECT_FALSE(test::runTask(history().claimTalkiePlayback("group", kPeer, kMe, std::string("team"))));
}

// --- Profile-transfer export ------------------------------------------------------

class ProfileTransferExportTest : public MessageHistoryTest {
protected:
    // Drains the export; the error it ended with, if any, goes to *failure.
    std::vector<std::string> drain(ProfileTransferExport& stream, std::function<void(int)> afterEach = {}) {
        std::vector<std::string> exported;
        for (;;) {
            // An empty result ends the export. An error leaves through runTask as an exception, so
            // the caller gets no list then.
            auto next = test::runTask(stream.next());
            if (!next) return exported;
            exported.push_back(next->uniqueId);
            // Gets the number of rows handed out so far, before the next one is asked for, so a
            // test can change something at an exact row.
            if (afterEach) afterEach(static_cast<int>(exported.size()));
        }
    }
};

TEST_F(ProfileTransferExportTest, ExportsTheDevicesPrivateRowsInIdOrder) {
    std::vector<HistoryRow> rows;
    // Seconds fall while numbers rise, so time order and row id order are opposite; getting chat-0
    // first shows that the export goes by id.
    for (int number = 0; number < 250; ++number) rows.push_back(chat(number, 1000 - number));
    HistoryRow group = chat(1000, 1);
    group.uniqueId = "group";
    group.conversationId = "group:team";
    // A message of the device to itself is not exported, although the device is both its sender
    // and its addressee.
    HistoryRow toSelf = chat(1002, 1);
    toSelf.uniqueId = "to-self";
    toSelf.toDeviceId = kMe;
    HistoryRow others = chat(1004, 1);
    others.uniqueId = "others";
    others.fromDeviceId = kOther;
    others.toDeviceId = kPeer;
    // Put in after the first 100 rows, so the export has to step over them midway and not just
    // stop before them.
    rows.insert(rows.begin() + 100, {group, toSelf, others});
    test::storeHistoryRows(db(), rows);

    // The MessageHistory behind this call is a temporary, gone when the statement ends, while the
    // stream is read from later.
    auto stream = history().privateMessagesForProfileTransfer(kMe, [] { return true; });
    const auto exported = drain(*stream);
    ASSERT_EQ(exported.size(), 250u);
    for (std::size_t number = 0; number < 250; ++number) EXPECT_EQ(exported[number], "chat-" + std::to_string(number));
    // Asking again after the end gives the same empty result, not an error or a new start.
    EXPECT_FALSE(test::runTask(stream->next()));

    auto nothing = history().privateMessagesForProfileTransfer("device-none", [] { return true; });
    EXPECT_FALSE(test::runTask(nothing->next()));
}

// The two refusals differ only in their cause: no device id, or an owner check that answers false
// from the beginning.
TEST_F(ProfileTransferExportTest, RefusesAnEmptyDeviceOrAnOwnerThatIsNotCurrent) {
    storeConversation(3);
    std::vector<std::unique_ptr<ProfileTransferExport>> refused;
    // Making the stream doesn't fail; the refusal comes when the first row is asked for.
    refused.push_back(history().privateMessagesForProfileTransfer("", [] { return true; }));
    refused.push_back(history().privateMessagesForProfileTransfer(kMe, [] { return false; }));
    for (const auto& stream : refused) {
        test::expectTaskError<MessageAdmissionCancelled>(stream->next(), MessageAdmissionCancelled().what());
        // A refused stream stays refused: a second call gives the same cancellation and not an
        // end, which could be taken for a complete, empty export.
        test::expectTaskError<MessageAdmissionCancelled>(stream->next(), MessageAdmissionCancelled().what());
    }
}

// The owner check has to be made for each row handed out and not just when a page is read, or rows
// already in memory would still go out.
TEST_F(ProfileTransferExportTest, StopsWhenItsOwnerTurnsFalseMidPage) {
    storeConversation(150);
    bool current = true;
    auto stream = history().privateMessagesForProfileTransfer(kMe, [&current] { return current; });
    // The count after the 30th row makes 30 < 30 false, so the next call is the first to find the
    // owner no longer current.
    test::expectError<MessageAdmissionCancelled>(
        [&] { drain(*stream, [&current](int exported) { current = exported < 30; }); },
        MessageAdmissionCancelled().what());
    // The 31st row was never handed out, and nothing follows.
    current = true;
    // The owner is current again by now, but a cancelled export can't be resumed.
    test::expectTaskError<MessageAdmissionCancelled>(stream->next(), MessageAdmissionCancelled().what());
}

TEST_F(ProfileTransferExportTest, ExportsNoRowStoredAfterItStarted) {
    storeConversation(120);
    auto stream = history().privateMessagesForProfileTransfer(kMe, [] { return true; });
    // The first row is taken before the late one is stored, so the export has surely started by
    // then.
    std::vector<std::string> exported{test::runTask(stream->next())->uniqueId};
    // An even number makes it a private text from this device to the peer, so nothing but its
    // being stored later keeps it out.
    HistoryRow late = chat(500, 1);
    late.uniqueId = "late";
    test::storeHistoryRow(db(), late);
    for (const auto& id : drain(*stream)) exported.push_back(id);
    // One row read up front and 119 from the drain: the export ends at what was there when it
    // started.
    EXPECT_EQ(exported.size(), 120u);
    EXPECT_EQ(std::count(exported.begin(), exported.end(), "late"), 0);
}

TEST_F(ProfileTransferExportTest, ClosingTheServiceEndsTheExport) {
    storeConversation(10);
    auto stream = history().privateMessagesForProfileTransfer(kMe, [] { return true; });
    // One of the ten rows is read first, so closing hits an export that is under way with nine
    // rows still to come.
    ASSERT_TRUE(test::runTask(stream->next()));
    m_service->close();
    // Closing shows up as a cancellation and not as a normal end, so the export can't be mistaken
    // for complete.
    test::expectTaskError<MessageAdmissionCancelled>(stream->next(), MessageAdmissionCancelled().what());
}

}  // namespace
}  // namespace ulvox

// Message rows: exactly-once inserts under admission checks, quotes, SOS
// final states, arrival check-ins, guarded status updates, the send queues,
// and reading rows back, including damaged and hostile ones. Durable writes
// run on the storage worker: the loop keeps turning while one commits, and
// closing or destroying the service during one loses nothing acknowledged.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <thread>

#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvox_async/async_errors.h"
#include "ulvox_async/virtual_timer_factory.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;

using test::kMe;
using test::kOther;
using test::kPeer;
// The same token serves as the contact card's token and as the check-in id. The arrival queue test
// spells it out inside the JSON it expects, so a change here must be made there too.
constexpr const char* kToken = "AAAAAAAAAAAAAAAAAAAAAAAA";

// Opens a service for each test and reaches message rows through it. The helpers block until the
// storage job has finished, so a test can read straight after a write. Tests that need a write
// still in flight call rows().insertMessage themselves and keep the task.
class MessageRowsTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = openService();
        // An incoming check-in is refused while no arrival recorder is installed, so the ingress
        // has to be attached before a test inserts one. A test that opens a new service must
        // attach it again.
        ArrivalIngress::attach(*m_service);
    }

    // Builds a fresh MessageRows for each call, so it works on whatever service m_service holds at
    // that moment, also after a test has closed and reopened the database.
    MessageRows rows() { return MessageRows(*m_service); }

    // A text between this device and the peer; outgoing unless sent is false.
    static Message text(const std::string& uniqueId, const std::string& body = "hello", bool sent = true) {
        Message message;
        message.sent = sent;
        message.fromDeviceId = sent ? kMe : kPeer;
        message.toDeviceId = sent ? kPeer : kMe;
        message.fromDisplayName = sent ? "Me" : "Peer";
        message.toDisplayName = sent ? "Peer" : "Me";
        message.message = body;
        message.uniqueId = uniqueId;
        // Every text gets the same time, so a test about time order has to shift dateTime or the
        // clock itself. Rows left with equal times are expected in the order they were inserted,
        // or in its reverse where a list runs newest first.
        message.dateTime = MessageTime(microseconds(1'700'000'000'000'000));
        return message;
    }

    // Returns the row id, which is the first row's id when the insert is a repeat. With the
    // default empty check, no admission question is asked. A check that is given runs on the loop,
    // so the wait in runTask has to keep the loop turning.
    std::int64_t insert(const Message& message, AdmissionCheck canAdmit = {}) {
        return test::runTask(rows().insertMessage(message, std::move(canAdmit)));
    }

    // Many messages in one job and one transaction, as an import would store them.
    void insertInOneTransaction(std::vector<Message> messages) {
        // The creation time is taken once, before the job starts, so all rows of the batch share
        // it and can be told apart only by their own dateTime or insertion order.
        MessageInsertContext context;
        context.createdAt = m_service->messageCreationTimestamp();
        test::runTask(m_service->run([messages = std::move(messages), context](SqlDatabase& database) {
            SqlTransaction transaction(database);
            for (const auto& message : messages) MessageRows::insertInJob(database, message, context);
            // The commit follows the last row, so the batch is stored as a whole; a throw from any
            // insertInJob leaves the job before this line is reached.
            transaction.commit();
        }));
    }

    Message read(const std::string& uniqueId) {
        auto message = test::runTask(rows().readMessageByUniqueId(uniqueId));
        // Throwing names the missing row in the test output; dereferencing the empty optional
        // would be undefined behaviour.
        if (!message) throw std::runtime_error("missing message " + uniqueId);
        return *message;
    }

    // Uses the service's connection directly on the test's thread instead of going through a job,
    // so ask for it only once the writes of the test have been awaited. It counts group rows and
    // history rows as well.
    std::int64_t rowCount() {
        auto statement = m_service->database().prepare("SELECT count(*) FROM messages");
        statement.step();
        return statement.integer(0);
    }

    // Writes past MessageRows to reach states an insert does not produce, such as group
    // conversations, an unknown status or broken JSON. Value and id are bound, but the column name
    // is pasted into the SQL text.
    void setColumn(const std::string& uniqueId, const std::string& assignment, const SqlValue& value) {
        // The column name comes from the test's own literals.
        m_service->database()
            .prepare("UPDATE messages SET " + assignment + " = ?1 WHERE uniqueId = ?2")
            .bindAll(value, uniqueId)
            .run();
    }

    // Tests may reset or replace the service, but rows(), rowCount() and setColumn() dereference
    // it without a check, so it has to be open again before the next helper is called.
    std::unique_ptr<DatabaseService> m_service;
};

TEST_F(MessageRowsTest, InsertThenReadRoundTripsEveryWrittenField) {
    Message message = text("u1", "hello there");
    message.replyTo.reset();
    message.requestedTranslation = TranslationRequest{"en", "de", 2};
    message.isDelivered = true;
    message.deliveredAt = MessageTime(microseconds(1'700'000'001'000'000));
    message.retryCount = 3;
    message.status = MessageStatus::delivered;
    message.messageType = MessageType::chat;
    message.filePayloadId = 99;
    MessageInsertOptions options;
    // The hash travels in the options and not in the message, yet it comes back as a field of the
    // message that is read.
    options.messageHash = "hash-1";
    const auto id = test::runTask(rows().insertMessage(message, {}, options));
    const Message stored = read("u1");
    EXPECT_EQ(stored.id, id);
    EXPECT_TRUE(stored.sent);
    EXPECT_EQ(stored.fromDisplayName, "Me");
    EXPECT_EQ(stored.toDisplayName, "Peer");
    EXPECT_EQ(stored.message, "hello there");
    EXPECT_EQ(stored.translationRequest(), message.requestedTranslation);
    EXPECT_EQ(stored.dateTime, message.dateTime);
    EXPECT_EQ(stored.deliveredAt, message.deliveredAt);
    // The stored time comes from the service's clock and not from the message, whose own dateTime
    // is checked separately above.
    EXPECT_EQ(stored.storedAt, m_clock.time);
    EXPECT_EQ(stored.retryCount, 3);
    EXPECT_EQ(stored.status, MessageStatus::delivered);
    EXPECT_EQ(stored.messageType, MessageType::chat);
    EXPECT_EQ(stored.messageHash, "hash-1");
    EXPECT_EQ(stored.filePayloadId, 99);
    EXPECT_FALSE(stored.historyOnly);

    // Reading the raw columns pins the stored format, which a round trip alone would not notice if
    // writer and reader changed together. The request becomes a JSON array and times become UTC
    // text with six decimals and a Z, so 1'700'000'000 seconds is stored as
    // 2023-11-14T22:13:20.000000Z.
    auto raw = m_service->database().prepare(
        "SELECT translationRequest, dateTime, createdAt, updatedAt, encryptedMessage FROM messages");
    ASSERT_TRUE(raw.step());
    EXPECT_EQ(raw.text(0), R"(["en","de",2])");
    EXPECT_EQ(raw.text(1), "2023-11-14T22:13:20.000000Z");
    EXPECT_EQ(raw.text(2), "2024-05-01T12:30:45.123456Z");
    EXPECT_EQ(raw.text(3), "2024-05-01T12:30:45.123456Z");
    EXPECT_TRUE(raw.isNull(4));
}

TEST_F(MessageRowsTest, HostileTextIsStoredAndReadBackVerbatim) {
    // The literal holds a NUL byte in the middle. Building the string from a plain character
    // pointer would stop there, and the part after the NUL would go untested, so the helper is
    // used to keep the full length.
    const std::string hostile =
        test::literalText("Robert'); DROP TABLE messages; --\0\"quoted\" \\ %_ \xf0\x9f\x98\x80");
    Message message = text(hostile, hostile);
    message.fromDisplayName = hostile;
    message.fileName = hostile;
    insert(message);
    // The hostile text is also the key, so this read and the lookup by ids below show that the id
    // is matched as data up to its last byte, in a single comparison and in a list.
    const Message stored = read(hostile);
    EXPECT_EQ(stored.uniqueId, hostile);
    EXPECT_EQ(stored.message, hostile);
    EXPECT_EQ(stored.fromDisplayName, hostile);
    EXPECT_EQ(stored.fileName, hostile);
    EXPECT_EQ(rowCount(), 1);
    EXPECT_EQ(test::runTask(rows().getPrivateMessagesByIds(std::vector<std::string>{hostile})).size(), 1u);
}

TEST_F(MessageRowsTest, RepeatedInsertAnswersTheFirstRowAndWritesNothing) {
    const auto first = insert(text("u1", "first"));
    // A repeat is recognised by its id although the text differs. The caller gets the first row's
    // id and the stored text stays "first".
    EXPECT_EQ(insert(text("u1", "changed text")), first);
    EXPECT_EQ(read("u1").message, "first");
    EXPECT_EQ(rowCount(), 1);

    // The same id with another recipient is not a repeat. Answering with the stored row would tell
    // the caller that a message to kOther had been saved, so the insert fails instead.
    Message collision = text("u1");
    collision.toDeviceId = kOther;
    test::expectError<DatabaseException>([&] { insert(collision); },
                                         "DatabaseException: Failed to insert message (DatabaseException)");
}

// For an outgoing repeat, the quote and the translation request must match the stored row. Leaving
// out the quote or adding a request cancels the insert, while the identical reply is accepted
// again.
TEST_F(MessageRowsTest, RepeatedOutgoingInsertMustCarryTheSameQuoteAndRequest) {
    insert(text("quoted", "original"));
    Message reply = text("reply", "answer");
    reply.replyTo = "quoted";
    insert(reply);
    Message withoutQuote = reply;
    withoutQuote.replyTo.reset();
    test::expectError<MessageAdmissionCancelled>([&] { insert(withoutQuote); }, "MessageAdmissionCancelled");
    Message withRequest = reply;
    withRequest.requestedTranslation = TranslationRequest{"en", "de", 1};
    test::expectError<MessageAdmissionCancelled>([&] { insert(withRequest); }, "MessageAdmissionCancelled");
    EXPECT_NO_THROW(insert(reply));
}

// The caller's check is asked once, from the job on the worker and answered
// on the loop, after the row and what goes with it were written and before
// they commit: a refusal then rolls all of it back, and it comes out before
// any other failure of the steps it follows.
TEST_F(MessageRowsTest, RefusedAdmissionRollsBackTheInsert) {
    int calls = 0;
    int callsOffTheLoop = 0;
    bool written = false;
    const AdmissionCheck check = [&] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++callsOffTheLoop;
        ++calls;
        return false;
    };
    MessageInsertOptions options;
    // This step writes nothing to the database but leaves a mark outside it, which shows that the
    // work beside the row had already run when the check refused.
    options.alongside = [&written](SqlDatabase&) { written = true; };
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(rows().insertMessage(text("u1"), check, std::move(options))); },
        "MessageAdmissionCancelled");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(written);
    EXPECT_EQ(callsOffTheLoop, 0);
    EXPECT_EQ(rowCount(), 0);
    EXPECT_EQ(m_service->pendingMutations(), 0);
    // The sequence has to match exactly, so an added or removed mutation in the setup or in the
    // refused insert shows up here.
    EXPECT_EQ(m_service->mutationSequence(), 2 + 2);

    struct Case {
        bool admitted;
        const char* error;
    };
    // In both cases the step alongside throws; only the answer of the check differs. The refusal
    // hides that failure, whereas an admitted insert reports it, wrapped in the insert's own error
    // text.
    const Case cases[] = {
        {false, "MessageAdmissionCancelled"},
        {true, "DatabaseException: Failed to insert message (DatabaseException)"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.admitted);
        MessageInsertOptions failing;
        failing.alongside = [](SqlDatabase&) { throw DatabaseException("the record alongside failed"); };
        const AdmissionCheck answer = [admitted = entry.admitted] { return admitted; };
        // The two cases throw different exception types, so they are caught through their common
        // base and told apart by their text.
        try {
            test::runTask(rows().insertMessage(text("u2"), answer, std::move(failing)));
            ADD_FAILURE() << "the insert succeeded";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), entry.error);
        }
        EXPECT_EQ(rowCount(), 0);
    }
}

// A status decided in the row's transaction is the row's first and only
// write: a new row is inserted holding it (also on the road that looks for
// a stored row first), and a stored row answered as a repeat takes it as an
// update, also when the new row's asking came first and its id was taken.
TEST_F(MessageRowsTest, AStatusDecidedInTheRowsTransactionIsWrittenOnce) {
    insert(text("stored"));
    insert(text("quoted", "quotable"));
    Message reply = text("reply", "answer");
    reply.replyTo = "quoted";
    struct Case {
        const char* name;
        Message message;
        AdmissionCheck canAdmit;
        // The newRow flags the status callback is expected to receive, in order. {true, false}
        // means it was first asked about a new row and then, once the id proved to be taken, asked
        // again about the stored one.
        std::vector<bool> askings;
        int inserts;
        int updates;
    };
    const AdmissionCheck admitted = [] { return true; };
    // The order of the cases matters: the third stores the reply that the fourth finds again, and
    // the last relies on the row inserted at the top of the test. Each expects exactly one write,
    // either an insert or an update.
    const std::vector<Case> cases = {
        {"a new row", text("new"), {}, {true}, 1, 0},
        {"a new row under the caller's check", text("checked"), admitted, {true}, 1, 0},
        {"a new reply, looked up first", reply, admitted, {true}, 1, 0},
        {"the reply again, found first", reply, admitted, {false}, 0, 1},
        {"a stored row found at its taken id", text("stored"), admitted, {true, false}, 0, 1},
    };
    // The counters are filled by a hook on the database connection while jobs run on the worker,
    // so they are shared with the job that installs it and read back with load().
    const auto writes = std::make_shared<test::MessageRowWrites>();
    test::runTask(m_service->run([writes](SqlDatabase& db) { test::countMessageRowWrites(db, *writes); }));
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The hook stays installed for the whole loop, so the counts start again at zero for each
        // case and do not add up across them.
        writes->inserts = 0;
        writes->updates = 0;
        auto askings = std::make_shared<std::vector<bool>>();
        MessageInsertOptions options;
        // Answers failed for new and stored rows alike. None of the messages carries that status
        // itself, so finding it afterwards proves that the callback's answer was written.
        options.statusInJob = [askings](SqlDatabase&, bool newRow) -> std::optional<MessageStatus> {
            askings->push_back(newRow);
            return MessageStatus::failed;
        };
        test::runTask(rows().insertMessage(entry.message, entry.canAdmit, std::move(options)));
        EXPECT_EQ(*askings, entry.askings);
        EXPECT_EQ(read(entry.message.uniqueId).status, MessageStatus::failed);
        EXPECT_EQ(writes->inserts.load(), entry.inserts);
        EXPECT_EQ(writes->updates.load(), entry.updates);
    }
    // No answer leaves the message's own status.
    MessageInsertOptions none;
    none.statusInJob = [](SqlDatabase&, bool) -> std::optional<MessageStatus> { return std::nullopt; };
    test::runTask(rows().insertMessage(text("own"), {}, std::move(none)));
    EXPECT_EQ(read("own").status, MessageStatus::pending);
    // The hook goes before the counters do: they end with this test body, while the service and
    // its connection live on until the fixture is torn down.
    test::runTask(m_service->run([](SqlDatabase& db) { sqlite3_update_hook(db.handle(), nullptr, nullptr); }));
}

// A card is recognised in two ways, by the message type alone and by a card carried in a message
// whose type is still text. Either one is enough for the insert to be cancelled.
TEST_F(MessageRowsTest, ContactCardsAreNotInsertedAsMessages) {
    Message card = text("card");
    card.messageType = MessageType::contactCard;
    test::expectError<MessageAdmissionCancelled>([&] { insert(card); }, "MessageAdmissionCancelled");
    Message carrying = text("carrying");
    carrying.contactCard =
        ContactCard::select(ContactDetails({.displayName = "Ann"}), {ContactDetailField::displayName}, kToken);
    test::expectError<MessageAdmissionCancelled>([&] { insert(carrying); }, "MessageAdmissionCancelled");
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(MessageRowsTest, OutgoingReplyNeedsAPrivateTextTargetInTheConversation) {
    insert(text("target", "quotable"));
    Message file = text("file-target", "caption");
    file.messageType = MessageType::file;
    insert(file);
    insert(text("blank-target", "   "));
    Message elsewhere = text("elsewhere-target", "hi");
    elsewhere.toDeviceId = kOther;
    insert(elsewhere);
    insert(text("group-target", "group text"));
    // The target is inserted as a private message first and then moved into a group, so apart from
    // its conversation it would be quotable. The reply to it can therefore fail only because of
    // the group.
    setColumn("group-target", "conversationId", SqlValue(std::string("group:g")));

    struct Case {
        const char* replyTo;
        bool admitted;
    };
    const Case cases[] = {{"target", true},       {"missing", false},      {"group-target", false},
                          {"file-target", false}, {"blank-target", false}, {"elsewhere-target", false}};
    int index = 0;
    for (const auto& entry : cases) {
        // Each reply gets an id of its own, reply-0, reply-1 and so on, so that none of them is
        // treated as a repeat of the reply before it.
        Message reply = text("reply-" + std::to_string(index++), "answer");
        reply.replyTo = entry.replyTo;
        if (entry.admitted) {
            EXPECT_NO_THROW(insert(reply)) << entry.replyTo;
            EXPECT_EQ(read(reply.uniqueId).replyTo, entry.replyTo);
        } else {
            {
                SCOPED_TRACE(::testing::Message() << entry.replyTo);
                test::expectError<MessageAdmissionCancelled>([&] { insert(reply); }, "MessageAdmissionCancelled");
            }
        }
    }
    // A reply that names its own id is refused as well, although that id is the one about to be
    // stored.
    Message selfQuote = text("self", "answer");
    selfQuote.replyTo = "self";
    test::expectError<MessageAdmissionCancelled>([&] { insert(selfQuote); }, "MessageAdmissionCancelled");
}

// Unlike an outgoing reply, an incoming message is not refused for its quote. It is stored without
// one when it quotes itself or when the quoted id is too long, here 129 characters.
TEST_F(MessageRowsTest, IncomingQuoteThatCannotBeAcceptedIsStoredAsNull) {
    Message own = text("incoming-1", "hi", false);
    own.replyTo = "incoming-1";
    insert(own);
    Message tooLong = text("incoming-2", "hi", false);
    tooLong.replyTo = std::string(129, 'q');
    insert(tooLong);
    Message unknown = text("incoming-3", "hi", false);
    // An id that is merely unknown here is kept, since an incoming quote, unlike an outgoing one,
    // does not need its target to be stored.
    unknown.replyTo = "not stored here";
    insert(unknown);
    // Reads the column itself, so the test sees NULL in the table and not what the mapping to a
    // Message makes of it.
    auto rows = m_service->database().prepare("SELECT uniqueId, replyTo FROM messages ORDER BY id");
    std::vector<std::string> replies;
    while (rows.step()) replies.push_back(rows.isNull(1) ? "null" : rows.text(1));
    EXPECT_EQ(replies, (std::vector<std::string>{"null", "null", "not stored here"}));
}

class SosRowsTest : public MessageRowsTest {
protected:
    static Message sos(const std::string& uniqueId) {
        Message message = text(uniqueId, "SOS");
        message.sos = true;
        return message;
    }
    // Every update names sos-1, so a test has to insert its SOS under exactly that id. The
    // uniqueId given here is that of the update message itself.
    static Message update(const std::string& uniqueId, AuthorUpdateStatus status) {
        Message message = text(uniqueId, "update");
        message.sosUpdate = AuthorUpdate{"sos-1", status};
        return message;
    }
};

TEST_F(SosRowsTest, FirstEndingUpdateEndsTheSosWhicheverArrivesFirst) {
    for (const bool updateFirst : {false, true}) {
        // Called by hand so that the second round gets a new service. In the first round it
        // replaces the service the framework has just set up.
        SetUp();
        // The first ending is stored at one second and the other at two. The SOS must keep
        // falseAlarm and one second in both rounds, even when its own row is inserted at two
        // seconds, after both updates.
        m_clock.time = MessageTime(microseconds(1'000'000));
        if (!updateFirst) insert(sos("sos-1"));
        insert(update("end-1", AuthorUpdateStatus::falseAlarm));
        m_clock.time += microseconds(1'000'000);
        insert(update("end-2", AuthorUpdateStatus::resolved));
        if (updateFirst) insert(sos("sos-1"));
        const Message stored = read("sos-1");
        EXPECT_EQ(stored.sosFinalStatus, AuthorUpdateStatus::falseAlarm) << updateFirst;
        EXPECT_EQ(stored.sosFinalAt, MessageTime(microseconds(1'000'000))) << updateFirst;
        // The service is destroyed before its file is removed, so the connection is closed by then
        // and the next round begins with an empty database.
        m_service.reset();
        std::filesystem::remove(databasePath());
    }
}

// An info update with a location is accepted only between the start and the end of the SOS. It is
// refused before sos-1 is stored, accepted while it runs, and refused again once the resolved
// update has ended it.
TEST_F(SosRowsTest, InfoUpdateWithLocationNeedsTheRunningOwnSos) {
    Message info = update("info-1", AuthorUpdateStatus::info);
    info.location = SharedLocation{10, 20, {}, {}};
    test::expectError<DatabaseException>([&] { insert(info); },
                                         "DatabaseException: Failed to insert message (StateError)");
    insert(sos("sos-1"));
    EXPECT_NO_THROW(insert(info));
    insert(update("end", AuthorUpdateStatus::resolved));
    // The copy needs a new id; with the old one it would be a repeat of the stored info-1 and
    // would not test the ended SOS.
    Message later = info;
    later.uniqueId = "info-2";
    test::expectError<DatabaseException>([&] { insert(later); },
                                         "DatabaseException: Failed to insert message (StateError)");
    const Message stored = read("info-1");
    ASSERT_TRUE(stored.sosUpdate);
    EXPECT_EQ(stored.sosUpdate->status, AuthorUpdateStatus::info);
    EXPECT_EQ(stored.location, info.location);
}

TEST_F(SosRowsTest, IncomingSosListsUnreadRunningPrivateOnesNewestFirst) {
    const auto incoming = [](const std::string& uniqueId) {
        Message message = sos(uniqueId);
        message.sent = false;
        message.fromDeviceId = kPeer;
        message.toDeviceId = kMe;
        return message;
    };
    // Two more than the list returns: of in-0 to in-129 the newest 128 remain, so the list runs
    // from in-129 down to in-2, and in-1 and in-0 fall off the end.
    for (int index = 0; index < 130; ++index) insert(incoming("in-" + std::to_string(index)));
    // The read, ended, group and own SOS are inserted after the numbered ones and would stand at
    // the front of the list if a filter let them through. The local name read also hides the
    // fixture's read() for the rest of this test.
    Message read = incoming("read");
    read.isRead = true;
    insert(read);
    insert(incoming("ended"));
    Message ending = text("ending", "resolved", false);
    ending.sosUpdate = AuthorUpdate{"ended", AuthorUpdateStatus::resolved};
    insert(ending);
    insert(incoming("group"));
    setColumn("group", "conversationId", SqlValue(std::string("group:g")));
    insert(sos("mine"));
    const auto list = test::runTask(rows().incomingSos(kMe));
    ASSERT_EQ(list.size(), 128u);
    EXPECT_EQ(list.front().uniqueId, "in-129");
    EXPECT_EQ(list.back().uniqueId, "in-2");
}

TEST_F(MessageRowsTest, IncomingArrivalCheckInIsQueuedAndWakesTheIngress) {
    int wakes = 0;
    // The callback throws on purpose. The insert must still succeed, because a failing wake-up
    // must not make a stored message look lost to its sender; the queued record remains for the
    // ingress to pick up.
    m_service->setArrivalWakeCallback([&wakes] {
        ++wakes;
        throw std::runtime_error("ingress asleep");
    });
    Message checkIn = text("arrival-1", "on my way", false);
    checkIn.arrival = ArrivalCheckIn{kToken, 1, ArrivalState::active, 600, "bus"};
    insert(checkIn);
    EXPECT_EQ(wakes, 1);
    FeatureStore store(*m_service);
    const auto records = test::runTask(store.list("arrival_ingress"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, R"([null,"device-peer","arrival-1"])");
    // The comparison is on the exact text, so the order of the keys counts too. The update's id is
    // kToken written out.
    EXPECT_EQ(records[0].data,
              R"({"messageId":"arrival-1","origin":{"author":"device-peer","authorName":"Peer"},)"
              R"("update":{"id":"AAAAAAAAAAAAAAAAAAAAAAAA","revision":1,"state":"active","remainingSeconds":600,)"
              R"("note":"bus"}})");
    EXPECT_EQ(read("arrival-1").arrival, checkIn.arrival);

    // An outgoing message may carry the same check-in, but it is neither queued nor followed by a
    // wake-up: both counts stay at one.
    Message outgoing = text("arrival-2", "leaving");
    outgoing.arrival = checkIn.arrival;
    insert(outgoing);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(test::runTask(store.list("arrival_ingress")).size(), 1u);
}

TEST_F(MessageRowsTest, FullArrivalQueueRefusesTheMessage) {
    FeatureStore store(*m_service);
    // A hundred records fill the queue, and each names the same author as the check-in that
    // follows. That check-in would be the hundred and first.
    for (int index = 0; index < 100; ++index) {
        test::runTask(store.put("arrival_ingress", std::string("r").append(std::to_string(index)),
                                R"({"origin":{"author":"device-peer"}})"));
    }
    Message checkIn = text("arrival-1", "on my way", false);
    checkIn.arrival = ArrivalCheckIn{kToken, 1, ArrivalState::active, 600, {}};
    test::expectError<DatabaseException>([&] { insert(checkIn); },
                                         "DatabaseException: Failed to insert message (StateError)");
    // The message is not kept without its check-in: the refusal by the queue undoes the row as
    // well.
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(MessageRowsTest, CheckInWithoutItsIngressIsRefusedNotDropped) {
    // An empty recorder stands for a service without an ingress. Storing the message anyway would
    // silently lose its check-in, so the insert has to fail as a whole.
    m_service->setArrivalRecorder({});
    Message checkIn = text("arrival-1", "on my way", false);
    checkIn.arrival = ArrivalCheckIn{kToken, 1, ArrivalState::active, 600, {}};
    test::expectError<DatabaseException>([&] { insert(checkIn); },
                                         "DatabaseException: Failed to insert message (StateError)");
    EXPECT_EQ(rowCount(), 0);
    // Messages without a check-in need no ingress.
    insert(text("plain", "hello", false));
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(MessageRowsTest, DeferredAdmissionRunsItsStepInsideTheTransaction) {
    Message incoming = text("deferred", "later", false);
    int steps = 0;
    // The step inserts a row in mesh_queue under a new id for each run, step-1, step-2 and so on,
    // so the number of rows at the end tells how many runs were committed. It captures the counter
    // by reference, which holds because each insert is awaited here.
    DeferredApplicationAdmission deferred{"deferred", false, [&](SqlTransaction& transaction) {
                                              ++steps;
                                              transaction.database()
                                                  .prepare("INSERT INTO mesh_queue (id, frame) VALUES (?1, 'f')")
                                                  .bind(1, "step-" + std::to_string(steps))
                                                  .run();
                                          },
                                          {}};
    const AdmissionCheck admit = [] { return true; };
    const auto with = [](const DeferredApplicationAdmission& admission) {
        MessageInsertOptions options;
        options.deferred = admission;
        return options;
    };
    const auto id = test::runTask(rows().insertMessage(incoming, admit, with(deferred)));
    // The repeat gets the id of the stored row, yet the step runs again, so a step must cope with
    // being run more than once for the same message.
    EXPECT_EQ(test::runTask(rows().insertMessage(incoming, admit, with(deferred))), id);
    EXPECT_EQ(steps, 2);

    // A deferred repeat is compared more strictly than a plain one: another text under the same id
    // cancels the insert, where a plain repeat would just be answered with the first row.
    Message differentText = incoming;
    differentText.message = "other";
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(rows().insertMessage(differentText, admit, with(deferred))); },
        "MessageAdmissionCancelled");
    // Deferred admission without an admission check is refused, although the very same message was
    // accepted with one.
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(rows().insertMessage(incoming, {}, with(deferred))); }, "MessageAdmissionCancelled");
    DeferredApplicationAdmission wrongKind = deferred;
    // The admission now announces a file while the message is a text, and this mismatch alone
    // cancels the insert.
    wrongKind.file = true;
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(rows().insertMessage(incoming, admit, with(wrongKind))); }, "MessageAdmissionCancelled");

    int checks = 0;
    // Admits the first asking and refuses the second, so the test passes only if a deferred insert
    // asks again after its first yes.
    const AdmissionCheck refuseLast = [&checks] { return ++checks < 2; };
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(rows().insertMessage(incoming, refuseLast, with(deferred))); },
        "MessageAdmissionCancelled");
    auto queued = m_service->database().prepare("SELECT count(*) FROM mesh_queue");
    queued.step();
    // Two rows belong to the two accepted inserts. None of the refused ones may leave a row from
    // its step behind.
    EXPECT_EQ(queued.integer(0), 2);
}

struct StatusCase {
    // Becomes part of the generated test name, so it must be unique and made of letters, digits or
    // underscores without spaces.
    const char* name;
    // Changes the message before it is inserted, for states an insert can store itself. What can
    // only be reached afterwards goes through setup.
    std::function<void(Message&)> prepare;
    const char* setup;  // extra column assignment applied after insert, or nullptr
    MessageStatus update;
    MessageStatus expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusCase& entry, std::ostream* out) { *out << entry.name; }

class StatusUpdateTest : public MessageRowsTest, public ::testing::WithParamInterface<StatusCase> {};

// An update that does not fit the row is ignored without an error: the call returns normally and
// the stored status simply stays as it was.
TEST_P(StatusUpdateTest, AppliesOnlyToRowsInAFittingState) {
    const auto& entry = GetParam();
    Message message = text("u1");
    entry.prepare(message);
    insert(message);
    // Sets the named column to 1 after the insert, as with historyOnly.
    if (entry.setup != nullptr) setColumn("u1", entry.setup, SqlValue(std::int64_t{1}));
    test::runTask(rows().updateMessageByUniqueId("u1", entry.update));
    EXPECT_EQ(read("u1").status, entry.expected);
}

// Only SentOnPending and ReadOnDelivered change their row. The other cases expect the old status,
// so that a late or misplaced report cannot move a message backwards, for example from read to
// delivered.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusUpdateTest,
    ::testing::Values(StatusCase{"SentOnPending", [](Message&) {}, nullptr, MessageStatus::sent, MessageStatus::sent},
                      StatusCase{"DeliveredOnRead",
                                 [](Message& m) {
                                     m.isRead = true;
                                     m.status = MessageStatus::read;
                                 },
                                 nullptr, MessageStatus::delivered, MessageStatus::read},
                      StatusCase{"SentOnRelayed", [](Message& m) { m.status = MessageStatus::relayed; }, nullptr,
                                 MessageStatus::sent, MessageStatus::relayed},
                      StatusCase{"RelayedOnFile", [](Message& m) { m.messageType = MessageType::file; }, nullptr,
                                 MessageStatus::relayed, MessageStatus::pending},
                      // Only this device's own texts are relayed on their way out.
                      StatusCase{"RelayedOnIncoming", [](Message& m) { m.sent = false; }, nullptr,
                                 MessageStatus::relayed, MessageStatus::pending},
                      StatusCase{"RelayedOnFailed", [](Message& m) { m.status = MessageStatus::failed; }, nullptr,
                                 MessageStatus::relayed, MessageStatus::failed},
                      StatusCase{"FailedOnCancelled", [](Message& m) { m.status = MessageStatus::cancelled; }, nullptr,
                                 MessageStatus::failed, MessageStatus::cancelled},
                      StatusCase{"ReadOnHistoryOnly", [](Message&) {}, "historyOnly", MessageStatus::read,
                                 MessageStatus::pending},
                      StatusCase{"ReadOnDelivered",
                                 [](Message& m) {
                                     m.isDelivered = true;
                                     m.status = MessageStatus::delivered;
                                 },
                                 nullptr, MessageStatus::read, MessageStatus::read}),
    [](const ::testing::TestParamInfo<StatusCase>& param) { return std::string(param.param.name); });

TEST_F(MessageRowsTest, ReadUpdateStampsDeliveryAndReadTimes) {
    // The update writes its times without a zone mark, as the raw columns below show, while an
    // insert writes them in UTC with a Z. Fixing the zone to UTC keeps the expected text the same
    // on every machine.
    test::ScopedTimeZone zone("UTC0");
    insert(text("u1"));
    const MessageTime given(microseconds(1'700'000'005'000'000));
    MessageStatusUpdate update;
    update.readAt = given;
    test::runTask(rows().updateMessageByUniqueId("u1", MessageStatus::read, update));
    const Message stored = read("u1");
    EXPECT_TRUE(stored.isDelivered);
    EXPECT_TRUE(stored.isRead);
    // Being read implies being delivered. No delivery time was given, so it is filled in from the
    // clock, while the read time is taken as given, even though it is the earlier of the two here.
    EXPECT_EQ(stored.deliveredAt, m_clock.time);
    EXPECT_EQ(stored.readAt, given);
    auto raw = m_service->database().prepare("SELECT updatedAt, deliveredAt FROM messages");
    ASSERT_TRUE(raw.step());
    EXPECT_EQ(raw.text(0), "2024-05-01T12:30:45.123456");
    EXPECT_EQ(raw.text(1), "2024-05-01T12:30:45.123456");
}

TEST_F(MessageRowsTest, GuardedStatusUpdateRollsBackOnRefusal) {
    insert(text("u1"));
    int checks = 0;
    MessageStatusUpdate guarded;
    // Says yes once and then no, so the refusal comes from a later asking than the first. The
    // status must still be pending afterwards.
    guarded.canAdmit = [&checks] { return ++checks < 2; };
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(rows().updateMessageByUniqueId("u1", MessageStatus::sent, guarded)); },
        "MessageAdmissionCancelled");
    EXPECT_EQ(read("u1").status, MessageStatus::pending);
    // On a closed service the update fails with an error that names the closing, and does not
    // return as if it had been applied.
    m_service->close();
    test::expectError<DatabaseException>(
        [&] { test::runTask(rows().updateMessageByUniqueId("u1", MessageStatus::sent)); },
        "DatabaseException: Failed to update message by unique ID: Database service is closed");
}

TEST_F(MessageRowsTest, QueuesListWhatIsStillToBeSent) {
    insert(text("pending-late"));
    Message early = text("pending-early");
    // Inserted second but one millisecond older, so it leads the pending list only if that list is
    // ordered by dateTime and not by insertion.
    early.dateTime -= microseconds(1000);
    insert(early);
    Message relayed = text("relayed");
    relayed.status = MessageStatus::relayed;
    insert(relayed);
    Message delivered = text("delivered");
    // The status is left at pending, so it is the delivered flag alone that keeps this row out of
    // the pending list.
    delivered.isDelivered = true;
    insert(delivered);
    Message failed = text("failed");
    failed.status = MessageStatus::failed;
    insert(failed);
    insert(text("incoming", "hi", false));
    Message file = text("file");
    file.messageType = MessageType::file;
    file.filePath = "/files/a";
    insert(file);
    Message unstoredFile = text("file-without-path");
    // A file message without a path: there is nothing on disk to send, so it does not show up
    // among the pending files below.
    unstoredFile.messageType = MessageType::file;
    insert(unstoredFile);
    insert(text("retained"));
    test::runTask(rows().updateRetryCount("pending-late", 4));

    std::vector<std::string> pending;
    for (const auto& message : test::runTask(rows().getPendingMessages(kMe, kPeer)))
        pending.push_back(message.uniqueId);
    EXPECT_EQ(pending, (std::vector<std::string>{"pending-early", "pending-late", "relayed", "retained"}));
    // Six of the nine rows count as queued, two more than the pending list shows, so the two
    // queries deliberately do not select the same rows.
    EXPECT_EQ(test::runTask(rows().queuedMessageCount(kMe, kPeer)), 6);
    EXPECT_EQ(read("pending-late").retryCount, 4);
    ASSERT_EQ(test::runTask(rows().pendingPrivateFiles(kMe, std::nullopt)).size(), 1u);
    // The file is addressed to kPeer, so asking for another device finds nothing, while no device
    // at all finds it.
    EXPECT_TRUE(test::runTask(rows().pendingPrivateFiles(kMe, std::string(kOther))).empty());

    // History only: no longer sent, counted or updated.
    int checks = 0;
    // The condition holds at every call, so this check never refuses; it only counts that the
    // change asks for admission twice.
    test::runTask(rows().retainUnsentContactHistory(kMe, kPeer, [&checks] { return ++checks > 0; }));
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(test::runTask(rows().getPendingMessages(kMe, kPeer)).empty());
    EXPECT_EQ(test::runTask(rows().queuedMessageCount(kMe, kPeer)), 0);
    // The row is history by now, so the new count of 9 is ignored without an error and the earlier
    // 4 remains.
    test::runTask(rows().updateRetryCount("pending-late", 9));
    EXPECT_EQ(read("pending-late").retryCount, 4);
    EXPECT_TRUE(read("pending-late").historyOnly);
    EXPECT_FALSE(read("incoming").historyOnly);
}

TEST_F(MessageRowsTest, PendingFilesComeOldestFirstAndAtMost256) {
    for (int index = 0; index < 260; ++index) {
        Message file = text("file-" + std::to_string(index));
        file.messageType = MessageType::file;
        file.filePath = "/files/" + std::to_string(index);
        // The clock runs backwards by one millisecond per file, so the last one inserted is the
        // oldest. All share one dateTime, which means the order can only come from the stored
        // time: file-259 is first, file-4 is the 256th, and file-3 to file-0 are left out.
        m_clock.time = MessageTime(microseconds(2'000'000'000'000'000 - index * 1000));
        insert(file);
    }
    const auto files = test::runTask(rows().pendingPrivateFiles(kMe, std::string(kPeer)));
    ASSERT_EQ(files.size(), 256u);
    EXPECT_EQ(files.front().uniqueId, "file-259");
    EXPECT_EQ(files.back().uniqueId, "file-4");
}

TEST_F(MessageRowsTest, LookupByIdsReadsTheFirst512NewestFirst) {
    std::vector<std::string> ids;
    for (int index = 0; index < 600; ++index) ids.push_back(std::string("u").append(std::to_string(index)));
    std::vector<Message> messages;
    for (int index = 0; index < 600; ++index) {
        Message message = text(ids[static_cast<std::size_t>(index)]);
        // One microsecond apart, so a higher index is newer and the order of the result is
        // unambiguous.
        message.dateTime += microseconds(index);
        messages.push_back(std::move(message));
    }
    insertInOneTransaction(messages);
    const auto found = test::runTask(rows().getPrivateMessagesByIds(ids));
    ASSERT_EQ(found.size(), 512u);
    // The list of ids is cut before the rows are sorted. u0 to u511 are looked up and returned
    // newest first; sorting all 600 first would have put u599 at the front.
    EXPECT_EQ(found.front().uniqueId, "u511");
    EXPECT_EQ(found.back().uniqueId, "u0");
    EXPECT_TRUE(test::runTask(rows().getPrivateMessagesByIds({})).empty());
}

// The message starts with valid values, so what is missing afterwards is due to the damage. One
// bad optional column must not make the whole message unreadable: broken JSON and unreadable SOS
// or creation times read as absent, unknown names as pending and text, and a NULL text as empty.
TEST_F(MessageRowsTest, DamagedColumnsReadAsAbsentOrDefault) {
    Message message = text("u1");
    message.requestedTranslation = TranslationRequest{"en", "de", 1};
    message.location = SharedLocation{1, 2, {}, {}};
    message.arrival = ArrivalCheckIn{kToken, 1, ArrivalState::confirmed, 0, {}};
    insert(message);
    setColumn("u1", "translationRequest", SqlValue(std::string("[\"en\",\"de\"")));
    setColumn("u1", "location", SqlValue(std::string("{latitudeE7: 1}")));
    setColumn("u1", "arrival", SqlValue(std::int64_t{5}));
    setColumn("u1", "privateReactions", SqlValue(std::string("{\"reserved\":")));
    setColumn("u1", "status", SqlValue(std::string("exploded")));
    setColumn("u1", "messageType", SqlValue(std::string("hologram")));
    setColumn("u1", "message", SqlValue());
    setColumn("u1", "sosFinalAt", SqlValue(std::string("when it ended")));
    setColumn("u1", "createdAt", SqlValue(std::string("")));
    const Message stored = read("u1");
    EXPECT_FALSE(stored.requestedTranslation);
    EXPECT_FALSE(stored.location);
    EXPECT_FALSE(stored.arrival);
    EXPECT_TRUE(stored.privateReactions.empty());
    EXPECT_EQ(stored.status, MessageStatus::pending);
    EXPECT_EQ(stored.messageType, MessageType::text);
    EXPECT_EQ(stored.message, "");
    EXPECT_FALSE(stored.sosFinalAt);
    EXPECT_FALSE(stored.storedAt);
}

// The read time and dateTime are stricter than the columns in the test above: when one of them
// cannot be parsed, the read fails and no default is put in its place.
TEST_F(MessageRowsTest, DamagedRequiredTimesFailTheRead) {
    insert(text("u1"));
    setColumn("u1", "readAt", SqlValue(std::string("tomorrow")));
    test::expectError<DatabaseException>([&] { test::runTask(rows().readMessageByUniqueId("u1")); },
                                         "DatabaseException: Failed to get message by unique ID: Invalid date format");
    // Repairs the first column, so that the next failure can only come from dateTime. The pending
    // list passes the format error on as it is, while the read by id wraps it in a
    // DatabaseException.
    setColumn("u1", "readAt", SqlValue());
    setColumn("u1", "dateTime", SqlValue(std::string("13/01/2024")));
    test::expectError<FormatError>([&] { test::runTask(rows().getPendingMessages(kMe, kPeer)); },
                                   "Invalid date format");
}

// Without a user the sent column decides. With one, the sender's id is what counts: the same row
// is sent for kMe and received for kPeer, whatever the column says.
TEST_F(MessageRowsTest, CurrentUserDecidesWhatCountsAsSent) {
    insert(text("u1"));
    auto statement = m_service->database().prepare("SELECT * FROM messages");
    ASSERT_TRUE(statement.step());
    const auto row = statement.row();
    EXPECT_TRUE(rows().mapToMessage(row).sent);
    EXPECT_FALSE(rows().mapToMessage(row, std::string(kPeer)).sent);
    // Makes the column contradict the sender, so the two ways of deciding give opposite answers
    // for one row.
    setColumn("u1", "sent", SqlValue(std::int64_t{0}));
    auto again = m_service->database().prepare("SELECT * FROM messages");
    ASSERT_TRUE(again.step());
    EXPECT_TRUE(rows().mapToMessage(again.row(), std::string(kMe)).sent);
    EXPECT_FALSE(rows().mapToMessage(again.row()).sent);
}

// The lookup by id finds group rows by default and skips them only when the second argument asks
// for private messages. An unknown id gives an empty result and no error.
TEST_F(MessageRowsTest, ReadingPrivateOnlySkipsGroupRows) {
    insert(text("u1"));
    setColumn("u1", "conversationId", SqlValue(std::string("group:g")));
    EXPECT_TRUE(test::runTask(rows().readMessageByUniqueId("u1")));
    EXPECT_FALSE(test::runTask(rows().readMessageByUniqueId("u1", true)));
    EXPECT_FALSE(test::runTask(rows().readMessageByUniqueId("missing")));
}

// --- Durable writes on the storage worker ----------------------------------------

// An arrival recorder that holds an incoming check-in's insert inside its
// transaction on the worker until the test lets it go, and tells where it
// ran. A hold that is never released ends after ten seconds, so a write run
// on the loop thread fails the test instead of hanging it.
class HeldInsert {
public:
    // The recorder keeps a pointer to this object, so the object must outlive any insert that can
    // still call it.
    DatabaseService::ArrivalRecorder recorder() {
        return [this](SqlTransaction& transaction, const Message& message, std::int64_t now) {
            // Stored before the start is signalled, so a test that has seen the start can also
            // rely on the thread being set.
            m_thread = QThread::currentThread();
            m_started.release();
            m_release.try_acquire_for(std::chrono::seconds(10));
            // After the hold the real recording is done in the same transaction, so the tests can
            // check that message and queue record are kept or lost together.
            ArrivalIngress::record(transaction, message.fromDeviceId, message.fromDisplayName, message.uniqueId,
                                   *message.arrival, now);
        };
    }
    // Keeps the loop turning meanwhile: the job may ask it an admission
    // check before it gets to the recorder.
    bool awaitStart() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits a millisecond at a time and handles events in between. One long wait would block
        // the loop that has to answer the admission check, and the insert would never reach the
        // recorder. False means ten seconds passed without a start.
        while (!m_started.try_acquire_for(std::chrono::milliseconds(1))) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents();
        }
        return true;
    }
    // Lets one held insert go. The semaphore counts to one at most, so it must not be released a
    // second time before the recorder has taken the first.
    void release() { m_release.release(); }
    QThread* thread() const { return m_thread.load(); }

private:
    // Both semaphores start at zero, so each side waits until the other has signalled.
    std::binary_semaphore m_started{0};
    std::binary_semaphore m_release{0};
    // Written on the worker and read on the test's thread, hence atomic.
    std::atomic<QThread*> m_thread{nullptr};
};

class DurableWriteTest : public MessageRowsTest {
protected:
    // Incoming and with an arrival, because only such a message reaches the recorder and can be
    // held there. A plain text passes through without stopping.
    static Message checkIn(const std::string& uniqueId) {
        Message message = text(uniqueId, "on my way", false);
        message.arrival = ArrivalCheckIn{kToken, 1, ArrivalState::active, 600, {}};
        return message;
    }

    HeldInsert m_held;
};

TEST_F(DurableWriteTest, VirtualTimeMovesOnWhileAnInsertCommitsOnTheWorker) {
    m_service->setArrivalRecorder(m_held.recorder());
    // The insert starts with this call and not when the task is awaited, which is why awaitStart
    // can see it running before runTask is used.
    auto inserting = rows().insertMessage(checkIn("arrival-1"), {});
    ASSERT_TRUE(m_held.awaitStart());

    // Only a turning loop fires the timer, and only its fifth firing lets the
    // insert go on.
    VirtualTimerFactory timers;
    int ticks = 0;
    auto timer = timers.createPeriodic(std::chrono::milliseconds(100));
    QObject::connect(timer.get(), &Timer::fired, [&] {
        // Releases at exactly the fifth firing, not from the fifth on, so the semaphore is
        // signalled once although ten firings come in total.
        if (++ticks == 5) m_held.release();
    });
    timer->start();
    timers.advance(std::chrono::seconds(1));
    // One second at a period of 100 milliseconds gives ten firings, all while the insert has not
    // yet been awaited.
    EXPECT_EQ(ticks, 10);
    EXPECT_NE(m_held.thread(), QCoreApplication::instance()->thread());
    EXPECT_GT(test::runTask(std::move(inserting)), 0);
    EXPECT_EQ(read("arrival-1").arrival, checkIn("arrival-1").arrival);
}

TEST_F(DurableWriteTest, ClosingDuringAnInsertAwaitsItAndCancelsWhatWaitsBehindIt) {
    m_service->setArrivalRecorder(m_held.recorder());
    auto running = rows().insertMessage(checkIn("running"), {});
    ASSERT_TRUE(m_held.awaitStart());
    // Waits behind the held insert. Being a plain text it would not be held itself, so only the
    // closing can keep it from being stored.
    auto queued = rows().insertMessage(text("queued"), {});
    auto closing = m_service->closeAndWait();
    // Checked before the release: the waiting insert has to fail at once, without waiting for the
    // running one to finish.
    test::expectTaskError<DatabaseException>(std::move(queued),
                                             "DatabaseException: Failed to insert message (StateError)");
    m_held.release();
    // The insert that was already running still completes and returns its id, although closing
    // began before it was released.
    const auto id = test::runTask(std::move(running));
    test::runTask(std::move(closing));

    // What was acknowledged is there; what was cancelled never ran.
    m_service = openService();
    ArrivalIngress::attach(*m_service);
    EXPECT_EQ(read("running").id, id);
    EXPECT_FALSE(test::runTask(rows().readMessageByUniqueId("queued")));
    EXPECT_EQ(test::runTask(FeatureStore(*m_service).list("arrival_ingress")).size(), 1u);
}

TEST_F(DurableWriteTest, DestroyingTheServiceDuringAnInsertRollsItBackAndCancelsItsAwaiter) {
    m_service->setArrivalRecorder(m_held.recorder());
    // The check always admits, so the cancellation expected below cannot come from a refusal by
    // the caller.
    auto running = rows().insertMessage(checkIn("abandoned"), [] { return true; });
    ASSERT_TRUE(m_held.awaitStart());
    // The destructor waits for the running job, whenever the release comes;
    // the job's last admission check then finds the worker stopping.
    std::thread releaser([this] { m_held.release(); });
    m_service.reset();
    releaser.join();
    // The awaiter outlives the service and still gets an answer, a cancellation and not the
    // wrapped insert error that closing gives to a waiting insert.
    test::expectTaskError<OperationCancelled>(std::move(running), OperationCancelled::kMessage);

    m_service = openService();
    // The job had written its row and its queue record before the last check, so both tables being
    // empty shows that the transaction was undone as a whole.
    EXPECT_EQ(rowCount(), 0);
    EXPECT_TRUE(test::runTask(FeatureStore(*m_service).list("arrival_ingress")).empty());
}

}  // namespace
}  // namespace ulvox

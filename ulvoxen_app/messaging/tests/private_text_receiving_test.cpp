// Applying received private envelopes over a real history: metadata
// refusals, planted local members, misaddressed texts, duplicates (also two
// copies at once), acknowledgements, deferred admissions, heartbeats and
// refusals after closing, and texts taken in a session's turns.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_async/ordered_turn.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;

// With admitted false canAdmit stays empty rather than becoming a function that returns false, so
// the deferred path sees no check at all. The admission is taken by value, so a test can pass the
// same one to several calls.
PrivateReceiveOptions deferredWith(DeferredApplicationAdmission admission, bool admitted,
                                   std::function<void()> onTextStored = {}) {
    PrivateReceiveOptions options;
    if (admitted) options.canAdmit = [] { return true; };
    options.deferred = std::move(admission);
    options.onTextStored = std::move(onTextStored);
    return options;
}

// Starts the service once per test after the base setup, so the tests only build envelopes and
// await them. They judge the outcome by three things: incoming lists the ids announced, receipts
// holds strings such as "delivered d1", and stored reads the row back from the history.
class PrivateTextReceivingTest : public test::PrivateTextTest {
protected:
    void SetUp() override {
        test::PrivateTextTest::SetUp();
        start();
    }
    // Goes through Message::toJson so the members have the names and shapes the service parses.
    // The addresses run from kTextPeer to kMe, so the payload is accepted as it stands and a test
    // needs to change only the one member it is about.
    ValueMap textPayload(const std::string& uniqueId) {
        Message message;
        message.uniqueId = uniqueId;
        message.sent = true;
        message.fromDeviceId = kTextPeer;
        message.toDeviceId = kMe;
        message.message = "hello " + uniqueId;
        message.dateTime = wallClock;
        return message.toJson().asMap();
    }
    static Value envelope(const std::string& type, ValueMap payload) {
        return Value(ValueMap{{Value("type"), Value(type)}, {Value("payload"), Value(std::move(payload))}});
    }
    // A QCoro task starts running when it is called, not when it is awaited. The tests that need
    // several texts under way at once rely on this: they call receive for each and run the tasks
    // to their end later.
    QCoro::Task<void> receive(Value map, PrivateReceiveOptions options = {}) {
        return service->onReceiveApplication(kTextPeer, std::move(map), std::move(options));
    }
};

TEST_F(PrivateTextReceivingTest, BadMetadataMapsAndTypesAreRefusedAndNothingIsStored) {
    struct Case {
        std::string name;
        Value map;
        std::string error;
    };
    // Replaces only the id in an otherwise good payload, so a refusal can come from nothing but
    // the id.
    auto withId = [&](Value id) {
        auto payload = textPayload("x");
        payload.set(Value("uniqueId"), std::move(id));
        return envelope("chat", payload);
    };
    auto wrongType = textPayload("w1");
    wrongType.set(Value("messageType"), Value("file"));
    // A sender that is a number fails while the member is being read, with TypeError instead of
    // FormatError, so it is kept out of the table below and checked on its own.
    auto wrongKind = textPayload("w2");
    wrongKind.set(Value("fromDeviceId"), Value(std::int64_t{7}));
    // The expected text tells which check refused the envelope. The contact card carries a payload
    // that would pass as a text, so its type alone is refused. The id of 129 characters is one
    // past the limit; the accepted 128 at the end of the test pins the other side.
    const std::vector<Case> cases = {
        {"empty id", withId(Value(std::string())), "Invalid private message metadata"},
        {"id of 129 characters", withId(Value(std::string(129, 'u'))), "Invalid private message metadata"},
        {"id not text", withId(Value(std::int64_t{5})), "Invalid private message metadata"},
        {"text claiming to be a file", envelope("text", wrongType), "Invalid private message metadata"},
        {"not a map", Value(std::string("chat")), "Invalid message envelope"},
        {"unknown type", envelope("poke", textPayload("p")), "Invalid message type"},
        {"payload not a map", Value(ValueMap{{Value("type"), Value("chat")}, {Value("payload"), Value("x")}}),
         "Invalid message envelope"},
        {"contact card", envelope("contactCard", textPayload("c")), "Invalid message type"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto message = test::errorOf<FormatError>([&] { test::runTask(receive(each.map)); });
        EXPECT_EQ(message, std::optional(each.error));
    }
    EXPECT_THROW(test::runTask(receive(envelope("chat", wrongKind))), TypeError);
    // Checked once after all nine refusals, which share one service, so a trace left by any of
    // them would show here.
    EXPECT_TRUE(incoming.empty());
    EXPECT_TRUE(receipts.empty());

    // 128 characters pass.
    test::runTask(receive(withId(Value(std::string(128, 'u')))));
    EXPECT_EQ(incoming, std::vector<std::string>{std::string(128, 'u')});
}

// A sender can put members into the payload that belong to the receiver's own row. The text is
// still accepted, but those members take the receiver's values: the row is delivered and unread,
// so only a delivered receipt goes out although the payload said "read".
TEST_F(PrivateTextReceivingTest, PlantedLocalMembersAreOverridden) {
    auto payload = textPayload("planted");
    payload.set(Value("id"), Value(std::int64_t{999}));
    payload.set(Value("filePath"), Value("/etc/passwd"));
    payload.set(Value("isDelivered"), Value(true));
    payload.set(Value("retryCount"), Value(std::int64_t{7}));
    payload.set(Value("status"), Value("read"));
    test::runTask(receive(envelope("text", payload)));
    const auto row = stored("planted").value();
    EXPECT_NE(row.id, std::optional<std::int64_t>(999));
    EXPECT_FALSE(row.filePath.has_value());
    EXPECT_EQ(row.retryCount, 0);
    EXPECT_EQ(row.status, MessageStatus::delivered);
    EXPECT_FALSE(row.isRead);
    EXPECT_EQ(receipts, std::vector<std::string>{"delivered planted"});
}

// Each payload has one wrong address: m1 names another recipient, m2 a sender other than the
// kTextPeer that receive passes as the actual one. Both ends are therefore checked separately.
TEST_F(PrivateTextReceivingTest, AMisaddressedTextIsRefusedAndNotStored) {
    auto toOther = textPayload("m1");
    toOther.set(Value("toDeviceId"), Value("device-other"));
    auto fromOther = textPayload("m2");
    fromOther.set(Value("fromDeviceId"), Value("device-other"));
    for (const auto& payload : {toOther, fromOther}) {
        test::expectError<FormatError>([&] { test::runTask(receive(envelope("chat", payload))); },
                                       "Invalid incoming message");
    }
    EXPECT_FALSE(stored("m1").has_value());
    EXPECT_FALSE(stored("m2").has_value());
    EXPECT_TRUE(receipts.empty());
}

TEST_F(PrivateTextReceivingTest, ADuplicateIsStoredOnceAndItsReceiptsRepeated) {
    test::runTask(receive(envelope("chat", textPayload("d1"))));
    test::runTask(receive(envelope("chat", textPayload("d1"))));
    EXPECT_EQ(incoming, std::vector<std::string>{"d1"});
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered d1", "delivered d1"}));

    // Reading the text between two copies changes the answer to the next one: the third copy
    // brings a third delivered receipt and also "read d1". It comes as "text" instead of "chat",
    // so the id decides what a duplicate is, not the envelope type.
    test::runTask(repository->markPrivateMessagesRead({"d1"}));
    test::runTask(receive(envelope("text", textPayload("d1"))));
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered d1", "delivered d1", "delivered d1", "read d1"}));
    EXPECT_EQ(incoming.size(), 1u);
}

// The mesh forgets a delivered frame after 8192 newer deliveries, so a
// replay after that reaches this layer again: the store's own check by the
// unique id must have no such horizon. The newer texts are stored in one
// transaction, as 8200 arrivals would have left them.
TEST_F(PrivateTextReceivingTest, ACopyReplayedAfter8200NewerTextsIsStillStoredOnce) {
    test::runTask(receive(envelope("chat", textPayload("first"))));
    std::vector<Message> newer;
    for (int each = 0; each < 8200; ++each) {
        newer.push_back(Message::fromJson(Value(textPayload("newer-" + std::to_string(each)))));
    }
    // One creation time serves all the rows; it is taken here, before the job is handed to the
    // worker.
    MessageInsertContext context;
    context.createdAt = database->messageCreationTimestamp();
    // Inserting the rows directly bypasses the service, so none of the 8200 appears in incoming or
    // receipts and the lists below speak only of "first".
    test::runTask(database->run([newer = std::move(newer), context](SqlDatabase& db) {
        SqlTransaction transaction(db);
        for (const auto& message : newer) MessageRows::insertInJob(db, message, context);
        transaction.commit();
    }));
    // Without the newer rows in place the replay would prove nothing, so the test stops here if
    // the transaction did not land.
    ASSERT_TRUE(stored("newer-8199").has_value());

    test::runTask(receive(envelope("chat", textPayload("first"))));
    EXPECT_EQ(incoming, std::vector<std::string>{"first"});
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered first", "delivered first"}));
}

TEST_F(PrivateTextReceivingTest, TwoCopiesArrivingTogetherGiveOneRowAndOneAnnouncement) {
    // Both copies are started before either is awaited, so the second cannot count on finding the
    // first one's row when it begins. Each still gets its own receipt, hence two receipts for one
    // announcement.
    auto first = receive(envelope("chat", textPayload("t1")));
    auto second = receive(envelope("chat", textPayload("t1")));
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    EXPECT_EQ(incoming, std::vector<std::string>{"t1"});
    EXPECT_EQ(receipts.size(), 2u);
}

// Texts of one session taken in turns, as its packet drain takes them: each
// lets the next start once its read is queued, writes in the packets'
// order and only after every earlier packet queued its writes, and texts
// that come while the history is busy share one commit.
TEST_F(PrivateTextReceivingTest, TextsTakenInTurnsAreStoredInTheirOrderTogether) {
    // Atomic because the hook counts on the worker's thread while the test reads from its own.
    // SQLite keeps only the raw pointer, so the counter must outlive the hook, which is removed
    // before the test ends.
    auto commits = std::make_shared<std::atomic<int>>(0);
    test::runTask(database->run([commits](SqlDatabase& db) {
        sqlite3_commit_hook(
            db.handle(),
            [](void* count) {
                ++*static_cast<std::atomic<int>*>(count);
                // Zero lets the commit go ahead; any other value would make SQLite turn it into a
                // rollback.
                return 0;
            },
            commits.get());
    }));

    // An earlier packet that let the texts start but has not queued its own
    // writes yet.
    TurnOffer earlier;
    // Declared outside the callback so that the claimed turn stays open after run returns. It has
    // passed but not settled, which is the state that must hold back the writes of the texts
    // behind it.
    OrderedTurn held;
    earlier.run([&] {
        held = OrderedTurn::claim();
        held.pass();
    });
    std::promise<void> readsDone;
    // Blocks the worker so that the three reads pile up behind this job and none is answered while
    // the turns are being set up.
    auto busy = database->run([done = readsDone.get_future().share()](SqlDatabase&) { done.wait(); });
    std::vector<TurnOffer> turns;
    std::vector<QCoro::Task<void>> receiving;
    // Links the turns into a chain: in-1 waits for the earlier packet, in-2 for in-1 and in-3 for
    // in-2. After the loop it stands for the turn of in-3.
    SharedResult<void> settled = earlier.settled();
    for (const char* id : {"in-1", "in-2", "in-3"}) {
        turns.emplace_back(settled);
        settled = turns.back().settled();
        receiving.push_back(turns.back().run([&] { return receive(envelope("chat", textPayload(id))); }));
        EXPECT_TRUE(turns.back().hasPassed()) << id << ": its read is queued, the next may start";
    }
    // Keeps the worker busy once the reads ran, so the writes come together.
    std::promise<void> writesQueued;
    // Set by a job queued behind the three reads, so once it is true the worker has run them.
    auto readsRan = std::make_shared<std::atomic<bool>>(false);
    auto busyAgain = database->run([queued = writesQueued.get_future().share(), readsRan](SqlDatabase&) {
        *readsRan = true;
        queued.wait();
    });
    // Taken after the second blocking job was queued, so any rise from here on is a write by one
    // of the texts.
    const auto jobsQueued = database->connection().submittedJobs();
    readsDone.set_value();
    test::runTask(std::move(busy));
    // The reads' answers are on their way once the worker is past them.
    while (!*readsRan) std::this_thread::yield();
    // Gives the texts the chance to go on with their answers. Otherwise the count could be
    // unchanged merely because none of them had resumed yet.
    settle();
    EXPECT_EQ(database->connection().submittedJobs(), jobsQueued) << "no write before the earlier packet's";
    held.settle();
    // Waits until in-3 has queued its writes, while the worker is still blocked. Releasing the
    // worker sooner could let in-1 commit alone, and the count would exceed one.
    test::runTask(test::awaitResult(settled));
    writesQueued.set_value();
    test::runTask(std::move(busyAgain));
    for (auto& each : receiving) test::runTask(std::move(each));
    // Runs as a job on the worker's connection, where the hook was set, after all three texts have
    // finished.
    test::runTask(database->run([](SqlDatabase& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); }));

    EXPECT_EQ(commits->load(), 1);
    EXPECT_LT(stored("in-1")->id, stored("in-2")->id);
    EXPECT_LT(stored("in-2")->id, stored("in-3")->id);
    EXPECT_EQ(incoming, (std::vector<std::string>{"in-1", "in-2", "in-3"}));
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered in-1", "delivered in-2", "delivered in-3"}));
}

// A copy of a text taken in turns waits for the first one to be applied, so
// it finds it stored; a deferred text keeps the turn to its end.
TEST_F(PrivateTextReceivingTest, ACopyOrADeferredTextKeepsItsTurnUntilApplied) {
    // With the worker held, neither c1 nor c2 can be applied, so the hasPassed checks below see
    // the turns while their texts are still pending.
    std::promise<void> release;
    auto busy = database->run([held = release.get_future().share()](SqlDatabase&) { held.wait(); });
    TurnOffer first;
    auto original = first.run([&] { return receive(envelope("chat", textPayload("c1"))); });
    TurnOffer second(first.settled());
    auto copy = second.run([&] { return receive(envelope("chat", textPayload("c1"))); });
    EXPECT_TRUE(first.hasPassed());
    EXPECT_FALSE(second.hasPassed());
    DeferredApplicationAdmission admission{.uniqueId = "c2", .file = false, .commit = [](SqlTransaction&) {}};
    // Built without an earlier turn, so the deferred text is not held back by the two copies; that
    // it has not passed is due to its being deferred.
    TurnOffer third;
    auto deferred =
        third.run([&] { return receive(envelope("chat", textPayload("c2")), deferredWith(admission, true)); });
    EXPECT_FALSE(third.hasPassed());
    release.set_value();
    test::runTask(std::move(busy));
    test::runTask(std::move(original));
    test::runTask(std::move(copy));
    test::runTask(std::move(deferred));
    EXPECT_TRUE(second.hasPassed());
    // Never claimed: only the drain passes it, at the end.
    EXPECT_FALSE(third.hasPassed());
    // The deferred text is no packet of that session: it may land first.
    std::sort(incoming.begin(), incoming.end());
    EXPECT_EQ(incoming, (std::vector<std::string>{"c1", "c2"}));
    std::sort(receipts.begin(), receipts.end());
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered c1", "delivered c1", "delivered c2"}));
}

TEST_F(PrivateTextReceivingTest, DeferredTextsNeedTheCallersWordAndFinishBeforeTheirReceipt) {
    int finished = 0;
    // Reused for three attempts below. The counter shows that afterCommit ran just for the one
    // that was stored: the cancelled text and the refused ack leave it at zero.
    DeferredApplicationAdmission admission{.uniqueId = "df1",
                                           .file = false,
                                           .commit = [](SqlTransaction&) {},
                                           .afterCommit = [&finished]() -> QCoro::Task<void> {
                                               ++finished;
                                               co_return;
                                           }};
    // Without a check, nothing is admitted.
    EXPECT_THROW(test::runTask(receive(envelope("chat", textPayload("df1")), deferredWith(admission, false))),
                 MessageAdmissionCancelled);
    EXPECT_FALSE(stored("df1").has_value());
    test::expectError<FormatError>(
        [&] { test::runTask(receive(envelope("ack", ValueMap{}), deferredWith(admission, true))); },
        "Invalid deferred text application");

    int reported = 0;
    // The same id succeeds now, so the cancelled attempt left nothing behind that would make this
    // one a duplicate.
    test::runTask(receive(envelope("chat", textPayload("df1")), deferredWith(admission, true, [&] { ++reported; })));
    EXPECT_TRUE(stored("df1").has_value());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(receipts, std::vector<std::string>{"delivered df1"});

    // A lot that expired before storing fails the text before its receipt.
    DeferredApplicationAdmission expired = admission;
    expired.uniqueId = "df2";
    // The co_return is never reached but makes the lambda a coroutine, so the error is kept in the
    // task and surfaces when that is awaited, not at the call.
    expired.afterCommit = []() -> QCoro::Task<void> {
        throw StateError("Deferred lot expired");
        co_return;
    };
    test::expectError<StateError>(
        [&] { test::runTask(receive(envelope("chat", textPayload("df2")), deferredWith(expired, true))); },
        "Deferred lot expired");
    // The one receipt is still that of df1; df2 got none.
    EXPECT_EQ(receipts.size(), 1u);
}

TEST_F(PrivateTextReceivingTest, TranslationRequestsAreKeptOnlyForPeersThatMayExchangePacks) {
    auto payload = textPayload("tr1");
    payload.set(Value("translationRequest"), TranslationRequest{"en", "de", 1}.toWire());
    test::runTask(receive(envelope("chat", payload)));
    // Only the request is dropped; the text itself is stored, or there would be no row to look at.
    EXPECT_FALSE(stored("tr1")->requestedTranslation.has_value());
    translationPeers = true;
    // A new id is needed, as a second tr1 would count as a duplicate and leave the stored row as
    // it was.
    payload.set(Value("uniqueId"), Value("tr2"));
    test::runTask(receive(envelope("chat", payload)));
    EXPECT_TRUE(stored("tr2")->requestedTranslation.has_value());
}

TEST_F(PrivateTextReceivingTest, AfterClosingNothingIsReceived) {
    // Closing is run to its end first, so this covers a text that comes after it, not one caught
    // in the middle.
    test::runTask(service->onClose());
    test::expectError<StateError>([&] { test::runTask(receive(envelope("chat", textPayload("late")))); },
                                  "Messaging is closed");
    EXPECT_FALSE(stored("late").has_value());
}

}  // namespace
}  // namespace ulvox

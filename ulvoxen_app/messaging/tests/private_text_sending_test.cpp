// Sending private texts over a real history: the refusals that store
// nothing, the queue limit, the outbox lifetime and its retries on the
// protocol clock, deposits, identity-change continuity, user retries, one
// transmission per message, texts stored together, control messages and the
// order of resumption.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/errors/app_error.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;

// The flags are meant to be set one at a time. An arrival has no flag of its own, so all three
// false is how that kind is asked for.
PrivateControlOptions controlKind(bool notification, bool sos, bool sosUpdate) {
    PrivateControlOptions options;
    options.notification = notification;
    options.sos = sos;
    options.sosUpdate = sosUpdate;
    return options;
}
const PrivateControlOptions kNotification = controlKind(true, false, false);
const PrivateControlOptions kSos = controlKind(false, true, false);
const PrivateControlOptions kSosUpdate = controlKind(false, false, true);
// No flag set: with these options queueControl takes a message that carries an arrival check-in
// and refuses one without it, as the control message test shows.
const PrivateControlOptions kArrival = controlKind(false, false, false);

// The draft carries what the plain text argument cannot, such as a reply target and a chosen id.
// The text to send is still passed to sendMessage separately.
PrivateSendOptions withDraft(Message draft) {
    PrivateSendOptions options;
    options.draft = std::move(draft);
    return options;
}

// Without a translation argument the request stays empty, so one helper serves both the plain
// express text and the refused pairing of express with a translation.
PrivateSendOptions withExpress(std::int64_t express, std::optional<TranslationRequest> translation = std::nullopt) {
    PrivateSendOptions options;
    options.express = express;
    options.translationRequest = translation;
    return options;
}

// Without this mark retryMessage runs with its default options. The tests set it where the retry
// stands for the user's own action, which starts the outbox lifetime and the retry count afresh.
PrivateRetryOptions byUser() {
    PrivateRetryOptions options;
    options.userInitiated = true;
    return options;
}

class PrivateTextSendingTest : public test::PrivateTextTest {
protected:
    // Reads the rows straight from the database, not through the service, so a count of 0 means
    // nothing pending was stored, whatever the service reported.
    std::size_t pendingRows() {
        return test::runTask(MessageRows(*database).getPendingMessages(kMe, kTextPeer)).size();
    }
    // A stored outgoing text left pending by a failed send.
    Message pendingText(const std::string& text) {
        // The failure is switched on only around this one send. Left on, it would also fail the
        // transmission that the calling test goes on to make.
        transport->failSends = true;
        auto message = send(text);
        transport->failSends = false;
        // An EXPECT, since gtest's ASSERT macros need a function returning void. If the send was
        // refused, the caller gets an empty message and the failure is already recorded.
        EXPECT_TRUE(message.has_value());
        return message.value_or(Message());
    }
    // Skips sendMessage and its checks and hands over the message as the caller holds it. A test
    // can therefore change a field in its copy, such as the retry count, without writing it to the
    // row first.
    Message transmit(Message message) { return test::runTask(service->texts().transmission().transmit(message)); }
    void checkOutbox() { test::runTask(test::awaitResult(service->checkOutbox())); }
    // Throws when no row has this id, so a message that was never stored fails the test instead of
    // reading as some status.
    MessageStatus statusOf(const std::string& uniqueId) { return stored(uniqueId).value().status; }
    // A control message from this device to the peer.
    Message control(const std::string& uniqueId, const std::string& text = "on my way") {
        // Starts as an ordinary outgoing message. The caller adds the SOS mark, the check-in or
        // the wrong field. Its time comes from the wall clock, so moving that clock between two
        // calls gives the messages different ages.
        Message message;
        message.uniqueId = uniqueId;
        message.sent = true;
        message.fromDeviceId = kMe;
        message.toDeviceId = kTextPeer;
        message.message = text;
        message.dateTime = wallClock;
        return message;
    }
    // Puts a task on the store chain that waits for the returned gate. Work queued behind it stays
    // waiting until the caller completes the gate, which lets a test fit other calls between the
    // start of a send and its store.
    SharedResult<void> holdStoreChain() {
        SharedResult<void> gate;
        service->storeChain().run([gate]() -> QCoro::Task<void> { co_await gate; });
        return gate;
    }
};

TEST_F(PrivateTextSendingTest, RefusedTextsStoreNothing) {
    start();
    // "\"" is escaped to two bytes, "é" takes two: with the quotes, 6 bytes
    // besides the letters.
    const auto formOf = [](std::size_t letters) { return "\"" + std::string("é") + std::string(letters, 'a'); };
    ASSERT_EQ(toJsonText(Value(formOf(11994))).size(), 12000u);
    struct Case {
        std::string name;
        std::string peer;
        std::string text;
        PrivateSendOptions options;
    };
    Message ownQuote = control("q1", "hi");
    // The reply target equals the draft's own id, which makes the message a reply to itself.
    ownQuote.replyTo = "q1";
    Message longQuote = control("q2", "hi");
    longQuote.replyTo = std::string(129, 'r');
    std::vector<Case> cases;
    cases.push_back({"empty peer", "", "hi", {}});
    cases.push_back({"blank text", kTextPeer, " \t\n ", {}});
    // One letter more than the form measured above: 11995 + 6 = 12001 bytes, one over what is
    // accepted.
    cases.push_back({"JSON form of 12001 bytes", kTextPeer, formOf(11995), {}});
    cases.push_back({"reply to itself", kTextPeer, "hi", withDraft(ownQuote)});
    cases.push_back({"reply target of 129 characters", kTextPeer, "hi", withDraft(longQuote)});
    cases.push_back(
        {"translation request not in effect", kTextPeer, "hi", withExpress(1, TranslationRequest{"en", "de", 1})});
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        // These refusals come back as an empty result, not as an exception. A send cancelled by an
        // identity change or by closing throws instead.
        EXPECT_FALSE(test::runTask(service->sendMessage(each.text, each.peer, "Peer", each.options)).has_value());
    }
    EXPECT_EQ(pendingRows(), 0u);
    EXPECT_TRUE(transport->sends.empty());

    // Exactly 12000 bytes still goes, so the limit is inclusive. This send comes last because it
    // would break the check above that nothing reached the transport.
    const auto edge = send(formOf(11994));
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->status, MessageStatus::sent);
}

TEST_F(PrivateTextSendingTest, AStoredTextIsSentAsAChatEnvelopeAndTracked) {
    start();
    const auto message = send("hello");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->status, MessageStatus::sent);
    EXPECT_EQ(statusOf(message->uniqueId), MessageStatus::sent);
    ASSERT_EQ(transport->sends.size(), 1u);
    // The transport was given the envelope as JSON text. Parsing it back checks what the peer
    // would receive, not what the service holds in memory.
    const auto envelope = MessageEnvelope::fromJson(transport->sends[0].text);
    EXPECT_EQ(envelope.type, MessageType::chat);
    EXPECT_EQ(envelope.payload.get("uniqueId").asText(), message->uniqueId);
    // Without the mesh a send carries no lifetime. The deposit tests switch the mesh on and then
    // expect one.
    EXPECT_FALSE(transport->sends[0].lifetime.has_value());
    EXPECT_EQ(pendingAcks, std::vector<std::string>{message->uniqueId});
    EXPECT_EQ(transport->activity, std::vector<std::string>{kTextPeer});
    // The updates are compared as a whole list, so a repeated, missing or reordered status fails
    // as well as a wrong one.
    EXPECT_EQ(updated, (std::vector<std::string>{message->uniqueId + " pending", message->uniqueId + " sent"}));
    // The protocol clock has not moved since the send, so the recorded start must equal it
    // exactly.
    EXPECT_EQ(outboxRecord(message->uniqueId)->started(), std::optional(protocolClock->now()));
}

// Each commit of the history costs several syncs: a text is stored with
// its outbox record in one, and marked sent with its retry count in one
// more, while it goes to the transport; a text above the contact's cap is
// stored failed in one.
TEST_F(PrivateTextSendingTest, ATextTakesOneCommitToStoreAndOneToMarkSent) {
    start();
    // Atomic because the hook counts on the storage worker while the test reads the count on its
    // own thread.
    auto commits = std::make_shared<std::atomic<int>>(0);
    const auto hook = [commits](SqlDatabase& db) {
        // SQLite keeps one commit hook per connection, so it is installed from inside a database
        // task that is handed that connection. The callback is a plain function pointer and cannot
        // capture, hence the counter passed as its argument.
        sqlite3_commit_hook(
            db.handle(),
            [](void* count) {
                ++*static_cast<std::atomic<int>*>(count);
                // Zero lets the commit go ahead. Any other value would make SQLite turn it into a
                // rollback.
                return 0;
            },
            commits.get());
    };
    test::runTask(database->run(hook));
    const auto message = send("hello");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(statusOf(message->uniqueId), MessageStatus::sent);
    EXPECT_EQ(outboxRecord(message->uniqueId)->started(), std::optional(protocolClock->now()));
    // Two commits: the row with its outbox record, then the sent mark. The two reads just above
    // run with the hook in place and add nothing to the count.
    EXPECT_EQ(commits->load(), 2);

    // Fills the contact's queue with a hundred sent, undelivered texts. They are saved through the
    // repository, so none of them goes to the transport.
    for (int index = 0; index < 100; ++index) {
        auto queued = control("queued-" + std::to_string(index), "text");
        queued.status = MessageStatus::sent;
        ASSERT_TRUE(test::runTask(repository->saveMessage(queued)).has_value());
    }
    // The hundred saves above were counted too. The count starts again here so that only the
    // refused text's commits remain in it.
    commits->store(0);
    const auto over = send("one too many");
    // The hook holds a bare pointer into the counter, so it is taken off before the test ends and
    // the counter is freed.
    test::runTask(database->run([](SqlDatabase& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); }));
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(statusOf(over->uniqueId), MessageStatus::failed);
    EXPECT_FALSE(outboxRecord(over->uniqueId).has_value());
    EXPECT_EQ(commits->load(), 1);
}

// The text goes to the transport while its "sent" mark commits on the
// storage worker, not after a round trip there; what is shown turns "sent"
// only once the mark has committed.
TEST_F(PrivateTextSendingTest, ATextLeavesWhileItsSentMarkCommits) {
    start();
    // Stored before the commits are held. Storing it afterwards would block on the very hook this
    // test installs.
    const auto message = pendingText("while the mark commits");
    const std::size_t sendsBefore = transport->sends.size();
    updated.clear();
    // Holds every commit on the worker until released, whatever the test's
    // outcome.
    struct HeldCommits {
        // Each commit waits on the same shared future, so one release frees the commit under way
        // and lets later ones pass without waiting.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bool open = false;
        void let() {
            // A second set_value on a promise throws. The flag lets the test release early and the
            // destructor call this again without harm.
            if (!open) release.set_value();
            open = true;
        }
        // Releases the worker even when the test leaves early. Otherwise it would stay blocked
        // inside a commit, and work queued on the database would never run.
        ~HeldCommits() { let(); }
    };
    auto held = std::make_shared<HeldCommits>();
    test::runTask(database->run([held](SqlDatabase& db) {
        sqlite3_commit_hook(
            db.handle(),
            [](void* commits) {
                // Blocks the storage worker inside the commit, so the mark has been written but
                // cannot finish committing until let() is called.
                static_cast<HeldCommits*>(commits)->released.wait();
                return 0;
            },
            held.get());
    }));
    // Started without waiting for its end. Running it to completion here would hang, since it
    // needs a commit that only the later let() releases.
    auto transmitting = SharedResult<Message>::fromTask(service->texts().transmission().transmit(message));
    // The wait is bounded, so a service that sends only after the commit fails the next check
    // instead of hanging the test. A steady clock keeps the limit unaffected by changes to the
    // system time.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (transport->sends.size() == sendsBefore && std::chrono::steady_clock::now() < limit) {
        // The transmission needs this thread's event loop to move on, so the loop processes events
        // for up to 10 ms at a time instead of sleeping.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(transport->sends.size(), sendsBefore + 1);
    EXPECT_FALSE(transmitting.isFinished());
    EXPECT_TRUE(updated.empty());
    // Must come before the wait for the result and before the hook is removed: both need the
    // worker, which is still blocked in the commit.
    held->let();
    const auto result = test::runTask(test::awaitResult(transmitting));
    test::runTask(database->run([](SqlDatabase& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); }));
    EXPECT_EQ(result.status, MessageStatus::sent);
    EXPECT_EQ(statusOf(message.uniqueId), MessageStatus::sent);
    EXPECT_EQ(updated, std::vector<std::string>{message.uniqueId + " sent"});
}

// Texts sent while the history is busy are stored in one commit, in the
// order they were sent: the contact's cap counts them in that order.
TEST_F(PrivateTextSendingTest, TextsSentTogetherAreStoredInOneCommitInTheirOrder) {
    start();
    // Ninety-nine waiting texts leave one place under the cap of a hundred, so which of the three
    // texts gets it shows the order in which they were counted.
    for (int index = 0; index < 99; ++index) {
        auto queued = control("queued-" + std::to_string(index), "text");
        queued.status = MessageStatus::sent;
        ASSERT_TRUE(test::runTask(repository->saveMessage(queued)).has_value());
    }
    transport->sends.clear();
    auto commits = std::make_shared<std::atomic<int>>(0);
    test::runTask(database->run([commits](SqlDatabase& db) {
        sqlite3_commit_hook(
            db.handle(),
            [](void* count) {
                ++*static_cast<std::atomic<int>*>(count);
                return 0;
            },
            commits.get());
    }));
    std::promise<void> release;
    // Occupies the storage worker until the promise is set. The three sends below then reach a
    // busy history and can be stored together.
    auto busy = database->run([held = release.get_future().share()](SqlDatabase&) { held.wait(); });
    std::vector<QCoro::Task<std::optional<Message>>> sending;
    // All three are started before any is awaited. Awaiting each in turn would store them one by
    // one and the shared commit would never occur.
    for (const char* text : {"first", "second", "third"}) sending.push_back(service->sendMessage(text, kTextPeer, "Peer"));
    release.set_value();
    test::runTask(std::move(busy));
    std::vector<Message> sent;
    for (auto& each : sending) sent.push_back(test::runTask(std::move(each)).value());
    // The first text's sent mark is one of the commits counted below, so the attempts must end
    // before the hook is removed.
    test::runTask(service->work().waitForAttempts());
    test::runTask(database->run([](SqlDatabase& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); }));

    ASSERT_EQ(sent.size(), 3u);
    // Row ids grow in the order of the calls, although all three rows come from one commit.
    EXPECT_LT(sent[0].id, sent[1].id);
    EXPECT_LT(sent[1].id, sent[2].id);
    // 99 waiting + the first = 100, which fits. The second would be the 101st, so it and the third
    // are stored failed.
    EXPECT_EQ(statusOf(sent[0].uniqueId), MessageStatus::sent);
    EXPECT_EQ(statusOf(sent[1].uniqueId), MessageStatus::failed);
    EXPECT_EQ(statusOf(sent[2].uniqueId), MessageStatus::failed);
    ASSERT_EQ(transport->sends.size(), 1u);
    EXPECT_EQ(MessageEnvelope::fromJson(transport->sends.front().text).payload.get("uniqueId").asText(),
              sent[0].uniqueId);
    // The three rows with the first one's outbox record, then its mark.
    EXPECT_EQ(commits->load(), 2);
}

TEST_F(PrivateTextSendingTest, TheHundredAndFirstQueuedTextIsStoredFailedAndNotSent) {
    start();
    // A hundred texts already sent and not yet delivered.
    for (int index = 0; index < 100; ++index) {
        auto queued = control("queued-" + std::to_string(index), "text");
        queued.status = MessageStatus::sent;
        ASSERT_TRUE(test::runTask(repository->saveMessage(queued)).has_value());
    }
    transport->sends.clear();
    updated.clear();
    // The refused text's row is written once, failed: never pending first.
    const auto writes = std::make_shared<test::MessageRowWrites>();
    const auto countWrites = [writes](SqlDatabase& db) { test::countMessageRowWrites(db, *writes); };
    test::runTask(database->run(countWrites));
    const auto over = send("one too many");
    test::runTask(database->run([](SqlDatabase& db) { sqlite3_update_hook(db.handle(), nullptr, nullptr); }));
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->status, MessageStatus::failed);
    EXPECT_EQ(statusOf(over->uniqueId), MessageStatus::failed);
    EXPECT_EQ(writes->inserts.load(), 1);
    EXPECT_EQ(writes->updates.load(), 0);
    EXPECT_EQ(updated, std::vector<std::string>{over->uniqueId + " failed"});
    EXPECT_TRUE(transport->sends.empty());
    EXPECT_FALSE(outboxRecord(over->uniqueId).has_value());

    // The user's retry of it while the hundred still wait: its stored row,
    // counted with them, is refused again, shown failed and not sent.
    updated.clear();
    test::runTask(service->retryMessage(stored(over->uniqueId).value(), byUser()));
    EXPECT_EQ(statusOf(over->uniqueId), MessageStatus::failed);
    ASSERT_FALSE(updated.empty());
    EXPECT_EQ(updated.back(), over->uniqueId + " failed");
    EXPECT_TRUE(transport->sends.empty());

    // One of the hundred delivered: the retry now goes.
    test::runTask(repository->updateMessageStatus("queued-0", MessageStatus::delivered));
    // The row is read again so that the retry starts from what is stored. 99 texts now wait, and
    // this one makes 100, which is within the cap.
    test::runTask(service->retryMessage(stored(over->uniqueId).value(), byUser()));
    EXPECT_EQ(statusOf(over->uniqueId), MessageStatus::sent);
    EXPECT_EQ(transport->sends.size(), 1u);
}

TEST_F(PrivateTextSendingTest, TheOutboxCheckFailsWhatOutlivedItsLifetimeOrRetries) {
    start();
    // The age goes into the outbox record and the retries into the message row, so each limit is
    // tried by itself. A damaged record has a start that is not a time.
    struct Case {
        std::string name;
        std::chrono::seconds age;
        std::int64_t retries;
        bool damaged;
        bool kept;
    };
    // Each limit is tried on both sides: at 86399 s a text is kept and at 86400 s it fails; at 8
    // retries it is kept and at 9 it fails. A record whose start cannot be read counts as expired.
    const std::vector<Case> cases = {
        {"86399 s old", std::chrono::seconds(86399), 0, false, true},
        {"86400 s old", std::chrono::seconds(86400), 0, false, false},
        {"8 retries", std::chrono::seconds(0), 8, false, true},
        {"9 retries", std::chrono::seconds(0), 9, false, false},
        {"no start", std::chrono::seconds(0), 0, true, false},
    };
    // Holds pointers to the cases, which stay valid because that vector is const and never grows
    // after this.
    std::vector<std::pair<const Case*, Message>> texts;
    for (const auto& each : cases) {
        auto message = pendingText(each.name);
        if (each.retries != 0) test::runTask(MessageRows(*database).updateRetryCount(message.uniqueId, each.retries));
        auto record = outboxRecord(message.uniqueId).value();
        // The start is moved back instead of the clock forward. All cases then share one present
        // time, and a single outbox check judges them together.
        record.setStarted(protocolClock->now() - each.age);
        writeOutbox(message.uniqueId, each.damaged ? std::string("{\"started\":\"yesterday\"}") : record.write());
        texts.emplace_back(&each, message);
    }
    // The wall clock jumping alone moves no lifetime.
    wallClock += std::chrono::hours(48);
    checkOutbox();
    for (const auto& [each, message] : texts) {
        SCOPED_TRACE(each->name);
        // The texts that are kept remain pending; the check does not mark them sent.
        EXPECT_EQ(statusOf(message.uniqueId), each->kept ? MessageStatus::pending : MessageStatus::failed);
    }
}

TEST_F(PrivateTextSendingTest, TheWallClockAloneMovesNeitherTheOutboxLifetimeNorADeposit) {
    transport->mesh = true;
    start();
    // A jump forward could end a lifetime too early and a jump backward could stretch it, so both
    // directions are tried.
    for (const auto jump : {std::chrono::hours(48), -std::chrono::hours(48)}) {
        SCOPED_TRACE(jump.count());
        const auto message = send("deposited").value();
        const auto until = outboxRecord(message.uniqueId)->depositUntil();
        ASSERT_TRUE(until.has_value());
        wallClock += jump;
        checkOutbox();
        EXPECT_EQ(statusOf(message.uniqueId), MessageStatus::sent);
        // The deposit is still live: the next send lives 60 s and keeps it.
        EXPECT_EQ(transmit(stored(message.uniqueId).value()).status, MessageStatus::sent);
        EXPECT_EQ(transport->sends.back().lifetime, std::optional(std::chrono::microseconds(std::chrono::seconds(60))));
        EXPECT_EQ(outboxRecord(message.uniqueId)->depositUntil(), until);
        // Puts the wall clock back, so the second jump starts from the same time as the first.
        wallClock -= jump;
    }
}

TEST_F(PrivateTextSendingTest, TransmissionChecksTheLifetimeAndRetryCount) {
    start();
    // These limits hold at the transmission itself, with no outbox check run before it. A text
    // past its day is therefore stopped even if no check has come round yet.
    struct Case {
        std::string name;
        std::chrono::seconds startedAgo;
        std::int64_t retryCount;
        bool goes;
    };
    // The age is subtracted from the present, so -1 s puts the start one second ahead. Such a
    // start is refused and does not count as a longer life.
    const std::vector<Case> cases = {
        {"retry count 8", std::chrono::seconds(10), 8, true},
        {"retry count 9", std::chrono::seconds(10), 9, false},
        {"started 24 h back", std::chrono::seconds(86400), 0, false},
        {"started in the future", std::chrono::seconds(-1), 0, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto message = pendingText(each.name);
        auto record = outboxRecord(message.uniqueId).value();
        record.setStarted(protocolClock->now() - each.startedAgo);
        writeOutbox(message.uniqueId, record.write());
        // Set only in the copy handed to transmit; the row keeps its own count. A result of failed
        // at 9 therefore comes from the message passed in.
        message.retryCount = each.retryCount;
        transport->sends.clear();
        const auto result = transmit(message);
        EXPECT_EQ(result.status, each.goes ? MessageStatus::sent : MessageStatus::failed);
        EXPECT_EQ(transport->sends.size(), each.goes ? 1u : 0u);
        // The returned status must also be the stored one. A result that differed from the row
        // would show the user something a restart undoes.
        EXPECT_EQ(statusOf(message.uniqueId), result.status);
    }
}

TEST_F(PrivateTextSendingTest, DepositsLastADayAndOnlyAFreshOneIsReleasedAfterAFailedSend) {
    transport->mesh = true;
    start();
    const auto message = send("deposited").value();
    ASSERT_EQ(transport->sends.size(), 1u);
    EXPECT_EQ(transport->sends[0].lifetime, std::optional(std::chrono::microseconds(std::chrono::seconds(86400))));
    const auto until = outboxRecord(message.uniqueId)->depositUntil();
    EXPECT_EQ(until, std::optional(protocolClock->now() + std::chrono::seconds(86400)));

    // A live deposit: the next send lives 60 s, and its failure keeps it.
    transport->failSends = true;
    // The text had already been sent. A repeated send that fails puts it back to pending, so it
    // can be tried again, and does not mark it failed.
    EXPECT_EQ(transmit(message).status, MessageStatus::pending);
    EXPECT_EQ(transport->sends.back().lifetime, std::optional(std::chrono::microseconds(std::chrono::seconds(60))));
    EXPECT_EQ(outboxRecord(message.uniqueId)->depositUntil(), until);
    EXPECT_TRUE(logs.contains({LogLevel::warning, "Message retained for retry: link down"}));

    // Once it lapsed (and the user gave the text a new day), a new deposit
    // is placed; its failed send releases it.
    advance(std::chrono::seconds(86400));
    // Needed before the next transmission: the start is now exactly 86400 s old, and without a new
    // one the text would be failed as expired before any deposit is placed.
    test::runTask(service->texts().outbox().restart(message.uniqueId));
    EXPECT_EQ(transmit(message).status, MessageStatus::pending);
    EXPECT_EQ(transport->sends.back().lifetime, std::optional(std::chrono::microseconds(std::chrono::seconds(86400))));
    // This deposit was placed by the send that failed, so it is taken back. The earlier failure
    // found a deposit already in place and left it. The start survives in both cases.
    EXPECT_FALSE(outboxRecord(message.uniqueId)->depositUntil().has_value());
    EXPECT_TRUE(outboxRecord(message.uniqueId)->started().has_value());
}

TEST_F(PrivateTextSendingTest, ASendBegunBeforeAnIdentityChangeIsRefusedEvenAfterItEnds) {
    start();
    const auto gate = holdStoreChain();
    auto before = service->sendMessage("before", kTextPeer, "Peer");
    // The call begins the change and returns the function that ends it.
    const auto endChange = service->beginContactIdentityChange(kTextPeer);
    // The change is over before the store gets its turn. Asking only whether a change is under way
    // would let the text through, so the refusal must rest on what held when the send began.
    endChange();
    gate.complete();
    // The cancellation arrives as an exception, unlike a refused text, which gives an empty
    // result.
    test::expectError<MessageAdmissionCancelled>([&] { test::runTask(std::move(before)); },
                                                 "MessageAdmissionCancelled");
    EXPECT_EQ(pendingRows(), 0u);

    const auto after = send("after");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, MessageStatus::sent);
}

TEST_F(PrivateTextSendingTest, AnIdentityChangeDuringATransmissionLeavesTheStoredMessage) {
    start();
    const auto message = pendingText("changing");
    transport->sends.clear();
    const auto gate = holdStoreChain();
    auto transmitting = service->texts().transmission().transmit(message);
    const auto endChange = service->beginContactIdentityChange(kTextPeer);
    // The transmission gets its turn while the change is still open, since endChange is called
    // only after the result is in.
    gate.complete();
    const auto result = test::runTask(std::move(transmitting));
    endChange();
    // The text keeps its pending status instead of failing, so it is still there to be sent later.
    EXPECT_EQ(result.status, MessageStatus::pending);
    EXPECT_EQ(statusOf(message.uniqueId), MessageStatus::pending);
    EXPECT_TRUE(transport->sends.empty());
}

TEST_F(PrivateTextSendingTest, TwoTransmissionsOfOneMessageSendOnce) {
    start();
    const auto message = pendingText("once");
    transport->sends.clear();
    SharedResult<void> wire;
    transport->hold = wire;
    auto first = service->texts().transmission().transmit(message);
    // The first waits on the wire; the second returns at once.
    const auto second = test::runTask(service->texts().transmission().transmit(message));
    EXPECT_EQ(second.status, MessageStatus::pending);
    wire.complete();
    EXPECT_EQ(test::runTask(std::move(first)).status, MessageStatus::sent);
    EXPECT_EQ(transport->sends.size(), 1u);
}

TEST_F(PrivateTextSendingTest, AReceiptThatArrivesWhileASendFailsIsNeverUndone) {
    start();
    struct Case {
        const char* name;
        MessageStatus receipt;
        bool sendFails;
    };
    const Case cases[] = {
        {"read, then the send fails", MessageStatus::read, true},
        {"delivered, then the send fails", MessageStatus::delivered, true},
        {"read, then the send succeeds", MessageStatus::read, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = pendingText(c.name);
        SharedResult<void> wire;
        // The send waits here until the wire completes, which leaves time to store a receipt while
        // the transmission is under way.
        transport->hold = wire;
        auto transmitting = SharedResult<Message>::fromTask(service->texts().transmission().transmit(message));
        // Written straight to the row, so the transmission still holds the older pending copy and
        // has to respect the newer status when it finishes.
        test::runTask(MessageRows(*database).updateMessageByUniqueId(message.uniqueId, c.receipt, {}));
        updated.clear();
        // Set while the send is held, so the same held send ends in failure or success as the case
        // asks.
        transport->failSends = c.sendFails;
        transport->hold.reset();
        wire.complete();
        const auto result = test::runTask(test::awaitResult(transmitting));
        transport->failSends = false;
        // Neither the pending that follows a failed send nor the sent that follows a good one may
        // replace the receipt, in the result, in the row or in the last update shown.
        EXPECT_EQ(result.status, c.receipt);
        EXPECT_EQ(statusOf(message.uniqueId), c.receipt);
        ASSERT_FALSE(updated.empty());
        EXPECT_EQ(updated.back(), message.uniqueId + " " + std::string(messageStatusName(c.receipt)));
    }
}

TEST_F(PrivateTextSendingTest, AUserRetryRestartsTheOutboxAndTheRetryCount) {
    start();
    const auto message = pendingText("again");
    test::runTask(MessageRows(*database).updateRetryCount(message.uniqueId, 5));
    test::runTask(repository->updateMessageStatus(message.uniqueId, MessageStatus::failed));
    // A record with an old start, three file retry members and one unrelated member, to tell what
    // a restart clears from what it must leave alone.
    writeOutbox(message.uniqueId,
                "{\"started\":\"2020-01-01T00:00:00.000000Z\",\"fileNextAttempt\":\"x\","
                "\"fileFastRetryBase\":2,\"fileAvailabilityRetries\":1,\"keep\":true}");
    // Moves the clock away from the moment the text was created, so the start checked below can
    // only be the time of the retry.
    advance(std::chrono::seconds(30));
    transport->sends.clear();
    auto failed = stored(message.uniqueId).value();
    test::runTask(service->retryMessage(failed, byUser()));
    const auto after = stored(message.uniqueId).value();
    EXPECT_EQ(after.status, MessageStatus::sent);
    EXPECT_EQ(after.retryCount, 0);
    EXPECT_EQ(transport->sends.size(), 1u);
    const auto record = outboxRecord(message.uniqueId).value();
    EXPECT_EQ(record.started(), std::optional(protocolClock->now()));
    EXPECT_FALSE(record.members().contains("fileNextAttempt"));
    EXPECT_FALSE(record.members().contains("fileFastRetryBase"));
    EXPECT_FALSE(record.members().contains("fileAvailabilityRetries"));
    // Members the restart does not deal with survive it: the record is changed in place, not
    // replaced by a new one.
    EXPECT_TRUE(record.members().contains("keep"));
    // A retry of a message the user no longer holds sends nothing.
    const auto endChange = service->beginContactIdentityChange(kTextPeer);
    // The open identity change is what stops this retry; the same call earlier in the test did
    // send.
    test::runTask(service->retryMessage(after, byUser()));
    endChange();
    EXPECT_EQ(transport->sends.size(), 1u);
}

TEST_F(PrivateTextSendingTest, NotificationAnswersOnlyGoWhileTheGestureIsFresh) {
    start();
    const auto now = protocolClock->now();
    // The message's time and the time of the gesture are given separately because they must agree.
    // In the first case they are 5 s and 4 s back, and that difference alone is refused.
    struct Case {
        std::string name;
        MessageTime dateTime;
        ProtocolTime activityAt;
    };
    const std::vector<Case> cases = {
        {"another time", now - std::chrono::seconds(5), now - std::chrono::seconds(4)},
        {"in the future", now + std::chrono::seconds(1), now + std::chrono::seconds(1)},
        {"a day old", now - std::chrono::seconds(86400), now - std::chrono::seconds(86400)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto answer = control("n-" + each.name);
        answer.dateTime = each.dateTime;
        test::expectError<ArgumentError>(
            [&] { test::runTask(service->queueNotification(answer, {}, each.activityAt)); },
            "Expired notification gesture");
    }
    auto fresh = control("n-fresh");
    // Ten seconds old, with both times equal, so none of the three refusals applies.
    fresh.dateTime = now - std::chrono::seconds(10);
    test::runTask(service->queueNotification(fresh, {}, fresh.dateTime));
    // Lets the sending attempts end and the store chain empty before the row is looked up.
    test::runTask(service->work().waitForAttempts());
    test::runTask(test::awaitResult(service->storeChain().drained()));
    EXPECT_TRUE(stored("n-fresh").has_value());
}

TEST_F(PrivateTextSendingTest, ControlMessagesAreCheckedByKindAndStoredOnce) {
    start();
    auto sos = control("sos-1", "help");
    sos.sos = true;
    sos.location = SharedLocation(488584000, 22945000);
    const auto first = test::runTask(service->queueControl(sos, kSos));
    EXPECT_EQ(first.uniqueId, "sos-1");
    // Texts sent through sendMessage get an outbox record with their row; this SOS is stored
    // without one.
    EXPECT_FALSE(outboxRecord("sos-1").has_value());
    // A repeat is harmless; a changed text under the same id is refused.
    EXPECT_EQ(test::runTask(service->queueControl(sos, kSos)).uniqueId, "sos-1");
    auto changed = sos;
    changed.message = "help now";
    test::expectError<StateError>([&] { test::runTask(service->queueControl(changed, kSos)); },
                                  "Conflicting private control message");

    auto update = control("upd-1", "still here");
    // An update names the SOS it belongs to, and that SOS must already be stored. The orphan below
    // is well formed but names an unknown one, hence a StateError and not an ArgumentError.
    update.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::info};
    EXPECT_EQ(test::runTask(service->queueControl(update, kSosUpdate)).uniqueId, "upd-1");
    auto orphan = control("upd-2", "still here");
    orphan.sosUpdate = AuthorUpdate{"no-such-sos", AuthorUpdateStatus::info};
    test::expectError<StateError>([&] { test::runTask(service->queueControl(orphan, kSosUpdate)); },
                                  "Original private SOS unavailable");

    auto arrival = control("arr-1", "arrived");
    arrival.arrival = ArrivalCheckIn(std::string(24, 'A'), 1, ArrivalState::active, 600);
    struct Case {
        std::string name;
        Message message;
        PrivateControlOptions options;
    };
    auto located = control("n-loc");
    located.location = SharedLocation(488584000, 22945000);
    auto received = control("n-in");
    received.sent = false;
    auto foreign = control("n-from");
    foreign.fromDeviceId = "someone";
    // Plain letters need only the two quotes in JSON, so 11999 of them make 12001 bytes. Some
    // cases reuse ids already stored above and still expect an ArgumentError, so the form is
    // checked before the message is compared with its stored row.
    const std::vector<Case> invalid = {
        {"notification with a location", located, kNotification},
        {"notification carrying an SOS", sos, kNotification},
        {"SOS kind without the mark", control("s-2"), kSos},
        {"arrival kind without a check-in", control("a-2"), kArrival},
        {"SOS update with an express value",
         [&] {
             // Starts from the update accepted above, so the express value is the only thing that
             // makes it invalid.
             auto m = update;
             m.express = 1;
             return m;
         }(),
         kSosUpdate},
        {"not an outgoing message", received, kNotification},
        {"from another device", foreign, kNotification},
        {"text of 12001 JSON bytes", control("n-long", std::string(11999, 'a')), kNotification},
        {"blank text", control("n-blank", "  "), kNotification},
    };
    for (const auto& each : invalid) {
        SCOPED_TRACE(each.name);
        test::expectError<ArgumentError>([&] { test::runTask(service->queueControl(each.message, each.options)); },
                                         "Invalid private control message");
    }
    // 11998 letters + 2 quotes = 12000 bytes, the same inclusive limit as for texts.
    EXPECT_EQ(test::runTask(service->queueControl(control("n-edge", std::string(11998, 'a')), kNotification)).uniqueId,
              "n-edge");
    EXPECT_EQ(test::runTask(service->queueControl(arrival, kArrival)).uniqueId, "arr-1");
    test::runTask(service->work().waitForAttempts());
}

TEST_F(PrivateTextSendingTest, ResumptionSendsEmergenciesFirstThenExpressThenByAge) {
    start();
    // Each message has to stay pending until the resumption, so the first attempts must fail.
    transport->failSends = true;
    // Both clocks move together.
    const auto tick = [this] {
        advance(std::chrono::seconds(1));
        wallClock += std::chrono::seconds(1);
    };
    const auto old = send("oldest").value();
    tick();
    const auto express = send("quick", withExpress(1)).value();
    tick();
    // The SOS is the newest of the three and the plain text the oldest. Going by age alone would
    // give exactly the reverse of the order expected below.
    auto sos = control("sos-r", "help");
    sos.sos = true;
    test::runTask(service->queueControl(sos, kSos));
    // The SOS's first attempt must be over before sends are allowed again; otherwise it could go
    // out here and be missing from the resumption.
    test::runTask(service->work().waitForAttempts());
    test::runTask(test::awaitResult(service->storeChain().drained()));
    transport->failSends = false;
    transport->sends.clear();

    // Only consented texts go on a consent-only resumption.
    test::runTask(service->resumePendingMessages(kTextPeer, true, true));
    EXPECT_TRUE(transport->sends.empty());

    test::runTask(service->resumePendingMessages(kTextPeer));
    std::vector<std::string> order;
    for (const auto& each : transport->sends) {
        order.push_back(MessageEnvelope::fromJson(each.text).payload.get("uniqueId").asText());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"sos-r", express.uniqueId, old.uniqueId}));

    // Nothing is pending any more: a pending-only resumption skips sent texts.
    transport->sends.clear();
    test::runTask(service->resumePendingMessages(kTextPeer, false, true));
    EXPECT_TRUE(transport->sends.empty());
}

TEST_F(PrivateTextSendingTest, HeartbeatsGoOnlyOverAKnownSecureEndpointWithTwoParts) {
    // The connection service is given a store without rows, so the endpoint mapping added below is
    // the only one it can know.
    connections = std::make_shared<ConnectionService>(services, std::make_shared<test::NoConnectionRows>());
    start();
    const auto beat = [&](const std::string& text) { test::runTask(service->sendHeartbeatMessage(kTextPeer, text)); };
    // No endpoint is known yet, so this goes nowhere. The same beat is tried again after the
    // mapping is added, when only the secure state is missing.
    beat("ping:1");
    connections->cacheMapping("endpoint-7", kTextPeer);
    beat("ping:1");
    EXPECT_TRUE(transport->bytesSent.empty());

    transport->secureReady = true;
    // With the endpoint known and secure, only the form is left to refuse these: "ping" has one
    // part and "ping:a:b" has three.
    for (const auto* text : {"ping", "ping:a:b"}) beat(text);
    EXPECT_TRUE(transport->bytesSent.empty());
    // The kind is recognised whatever its letter case: "PING" leaves as a ping envelope with
    // "nonce-1" as its timestamp text.
    beat("PING:nonce-1");
    beat("pong:nonce-2");
    ASSERT_EQ(transport->bytesSent.size(), 2u);
    // The bytes are addressed to the mapped endpoint, not to the peer's device id.
    EXPECT_EQ(transport->bytesSent[0].first, "endpoint-7");
    const auto ping = MessageEnvelope::fromJson(transport->bytesSent[0].second);
    EXPECT_EQ(ping.type, MessageType::ping);
    EXPECT_EQ(ping.payload.get("timestamp").asText(), "nonce-1");
    EXPECT_EQ(MessageEnvelope::fromJson(transport->bytesSent[1].second).type, MessageType::pong);

    transport->failSends = true;
    // The call returns normally although the link is down. A failed heartbeat is reported to the
    // error service and not thrown to the caller.
    beat("ping:nonce-3");
    // Stops the test if nothing was reported, since back() on an empty list is undefined.
    ASSERT_EQ(errors->errors().size(), 1u);
    const auto& error = errors->errors().back();
    EXPECT_EQ(error.message(), std::string("Failed to send heartbeat message to ") + kTextPeer + ": link down");
    EXPECT_EQ(error.category(), ErrorCategory::network);
    EXPECT_EQ(error.context()->get("originalMessage").asText(), "ping:nonce-3");
    EXPECT_EQ(error.context()->get("deviceId").asText(), kTextPeer);
}

TEST_F(PrivateTextSendingTest, RetainingUnsentHistoryWaitsForStoresAndNeedsAuthorization) {
    start();
    const auto message = pendingText("unsent");
    // When the authorization callback answers false, the call is cancelled by an exception and the
    // row stays as it was, which the next check confirms.
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(service->retainUnsentContactHistory(kTextPeer, [] { return false; })); },
        "MessageAdmissionCancelled");
    EXPECT_FALSE(stored(message.uniqueId)->historyOnly);
    test::runTask(service->retainUnsentContactHistory(kTextPeer, [] { return true; }));
    EXPECT_TRUE(stored(message.uniqueId)->historyOnly);
    // A history-only text is neither retried nor transmitted.
    transport->sends.clear();
    // The transport accepts sends again at this point, so an empty list means the retry held the
    // text back, not that the link failed.
    test::runTask(service->retryMessage(stored(message.uniqueId).value()));
    EXPECT_TRUE(transport->sends.empty());
}

TEST_F(PrivateTextSendingTest, ClosingWithASendInFlightRefusesItsStoreAndEndsTheStreamsAfterIt) {
    start();
    auto sending = service->sendMessage("in flight", kTextPeer, "Peer");
    // Closing starts while the send is still under way. The send is then cancelled, so closing
    // does not wait for the text to be stored and sent.
    auto closing = service->onClose();
    test::expectError<MessageAdmissionCancelled>([&] { test::runTask(std::move(sending)); },
                                                 "MessageAdmissionCancelled");
    test::runTask(std::move(closing));
    EXPECT_EQ(pendingRows(), 0u);
    EXPECT_TRUE(transport->sends.empty());
    const auto events = updated.size();
    // Once closed, a new send gives an empty result, while an incoming message throws. Neither may
    // add an update, which the count taken before them checks.
    EXPECT_FALSE(send("after closing").has_value());
    test::expectError<StateError>([&] { test::runTask(service->onReceiveApplication(kTextPeer, Value(ValueMap{}))); },
                                  "Messaging is closed");
    EXPECT_EQ(updated.size(), events);
}

}  // namespace
}  // namespace ulvox

// The acknowledgement service over an in-memory history and the real
// policy services: retries of unanswered texts and their failure, the
// lifetimes of texts and files, received acknowledgements (forged or
// misaddressed ones change nothing, a read message is never lowered),
// relay acceptances, this device's receipts through the queue, the two
// clocks, and closing.
#include "ulvoxen_app/messaging/private_ack_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/gated_preferences_store.h"
#include "ulvox_async/ordered_turn.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/receipt_outbox.h"
#include "ulvoxen_app/messaging/saved_receipt.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Both clocks of the fixture begin here, and the expected times are offsets from it: a received
// text is delivered at 1 s, and the acknowledgements built by ackFrom carry 5 s. A time taken from
// a clock instead of from the receipt therefore shows up as a different number.
constexpr MessageTime kAckStart{std::chrono::microseconds(1'766'000'000'000'000)};
constexpr const char* kAckMe = "me";
constexpr const char* kAckBob = "bob";

// An age store with one fixed birth date that discards writes. Against the gate's fixed date of 16
// December 2026 the date gives an age of 36, so the result does not depend on the day the tests
// run.
class AckAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> adult = "1990-01-01";
        co_return adult;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// What the transport answers about routes, and the receipts it was handed.
struct AckTransport {
    // Peers whose identity is known. On its own this does not make a peer reachable: a text to
    // such a peer waits for its lifetime and uses up no retries.
    std::set<std::string> known;
    // Peers a text or a receipt can reach now. Tests add and remove names in mid-run to open and
    // close the road.
    std::set<std::string> secureReady;
    // Peers whose receipts are taken but not confirmed. A name here makes the queue question
    // answer true and sendApplicationReceipt answer false, so the receipt is recorded below and
    // yet its row stays in the queue.
    std::set<std::string> parked;
    std::set<std::string> unfinishedFiles;
    std::vector<std::pair<std::string, std::string>> receipts;

    // The callbacks hold a pointer to this object and look into its sets at each call. A test can
    // thus change the routes after the service is built, but the object must stay where it is for
    // as long as the service may call it.
    AckTransportEntries entries(std::function<ProtocolTime()> now) {
        AckTransportEntries result;
        result.hasKnownIdentity = [this](const std::string& peer) { return known.contains(peer); };
        result.isSecureReady = [this](const std::string& peer) { return secureReady.contains(peer); };
        result.canQueuePrivateInternetText = [this](const std::string& peer) { return parked.contains(peer); };
        result.canAcknowledgeFileReceipt = [this](std::string id) -> QCoro::Task<bool> {
            co_return !unfinishedFiles.contains(id);
        };
        result.sendApplicationReceipt = [this](std::string peer, std::string text) -> QCoro::Task<bool> {
            receipts.emplace_back(peer, text);
            // The attempt is recorded before the answer, so `receipts` counts attempts and not
            // confirmed sends. With Bob parked, one attempt leaves one entry here and one row
            // still queued.
            co_return !parked.contains(peer);
        };
        result.now = std::move(now);
        return result;
    }
};

// Builds the message in memory only. A test stores it when an acknowledgement must find a row, and
// adds it as pending when it is to be retried or to expire; the two steps are independent.
Message ackSentText(const std::string& uniqueId, const std::string& to = kAckBob) {
    Message message;
    message.uniqueId = uniqueId;
    message.fromDeviceId = kAckMe;
    message.toDeviceId = to;
    message.message = "hello " + uniqueId;
    message.sent = true;
    message.status = MessageStatus::sent;
    message.dateTime = kAckStart;
    return message;
}

// Starts from a sent text addressed to this device, then replaces the sender and clears the sent
// flag. The deliveredAt of 1 s matters: it is the time the delivered receipt for this message is
// expected to carry.
Message ackReceivedText(const std::string& uniqueId, const std::string& from = kAckBob) {
    Message message = ackSentText(uniqueId, kAckMe);
    message.fromDeviceId = from;
    message.sent = false;
    message.status = MessageStatus::delivered;
    message.isDelivered = true;
    message.deliveredAt = kAckStart + 1s;
    return message;
}

// The map form that processAck takes, signature included. Since the acknowledgement is signed
// before it becomes a map, a test can change a field afterwards and obtain a signature that no
// longer matches.
ValueMap ackPayloadOf(const AckMessage& ack) { return ack.toJson().asMap(); }

// Builds the service on real policy services, an in-memory history and the scripted transport, and
// collects what it publishes as short strings. Time has two independent handles: `wall` is
// assigned by the tests, while advance() moves the timers and the protocol clock.
class AckServiceTest : public test::AsyncTest {
protected:
    void SetUp() override {
        test::runTask(database->open());
        services.registerService<LoggingService>(logs.service());
        errors = services.registerService(std::make_shared<ErrorHandlerService>(services));
        services.registerService(database);
        connections = services.registerService(
            std::make_shared<ConnectionService>(services, std::make_shared<test::NoConnectionRows>()));
        services.registerService<PreferencesStore>(preferences);
        auto gate = services.registerService(std::make_shared<AgeGateService>(
            std::make_shared<AckAgeRecords>(), timers, [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); }));
        // Both values go straight into the store's map, so they must be in place before reload(),
        // and reload() must finish before the policy services that take this store are built.
        preferences->stored[kCommunityTermsKey] = std::int64_t{3};
        preferences->stored[kContactRestrictionKey] = false;
        run(preferences->reload());
        community = services.registerService(std::make_shared<CommunityPolicyService>(*preferences, nullptr));
        auto access = services.registerService(std::make_shared<ContactAccessService>(*preferences, gate));
        // Both policies load asynchronously. Waiting here keeps a later refusal from depending on
        // whether a policy happened to be ready yet.
        run(test::awaitResult(community->ready()));
        run(test::awaitResult(access->ready()));
        auto trusted = std::make_shared<TrustedPeersService>(services);
        run(trusted->init());
        services.registerService(trusted);
        blacklist = std::make_shared<BlacklistService>(services);
        run(blacklist->init());
        services.registerService(blacklist);
        login = services.registerService(
            std::make_shared<LoginController>(services, *preferences, ProfileMigrationMode::ordinary));
        run(test::awaitResult(login->ready()));
        login->userId = QString::fromUtf8(kAckMe);
        // A precondition of all the tests: with communication refused, a receipt that is not sent
        // would prove nothing about the rule under test. A fatal failure here keeps the test body
        // from running.
        ASSERT_TRUE(login->canCommunicate());

        // The service receives two clocks: the protocol clock through the transport entries, by
        // which queued receipts age, and the wall clock, by which texts are retried and fail. The
        // second callback reads `wall` at each call, so assigning the member is enough to move it.
        acks = std::make_shared<PrivateAckService>(
            services, timers, transport.entries([this] { return protocolClock.now(); }), [this] { return wall; });
        QObject::connect(acks->streams().get(), &AckServiceStreams::messageStatusUpdates,
                         [this](const Message& message) {
                             updates.push_back(message.uniqueId + " " + std::string(messageStatusName(message.status)));
                         });
        // The published message already carries the increased count, so the first retry of m1 is
        // recorded as "m1 1" and the eighth as "m1 8".
        QObject::connect(acks->streams().get(), &AckServiceStreams::messagesToRetry, [this](const Message& message) {
            retries.push_back(message.uniqueId + " " + std::to_string(message.retryCount));
        });
        services.registerService(acks);
        settle();
    }
    void TearDown() override {
        // The services go first, while the history is still open, then the history is closed and
        // waited for. The base fixture comes last because run() belongs to it.
        run(test::awaitResult(services.reset()));
        test::runTask(database->closeAndWait());
        test::AsyncTest::TearDown();
    }

    // Writes the row without telling the acknowledgement service, so a stored text is not pending
    // until addPendingMessage is called for it.
    void store(const Message& message) { run(MessageRows(*database).insertMessage(message, {})); }
    std::optional<Message> stored(const std::string& uniqueId) {
        return run(MessageRows(*database).readMessageByUniqueId(uniqueId, true));
    }
    // Takes the authenticated road, which raises errors instead of reporting them, so a broken
    // acknowledgement fails the test at once. The empty callback means that no admission check is
    // asked for.
    void acknowledge(const AckMessage& ack, const std::string& sender) {
        run(acks->processAck(ackPayloadOf(ack), sender, {}, true));
    }
    AckMessage ackFrom(const std::string& uniqueId, AckType type, const std::string& from = kAckBob,
                       const std::string& to = kAckMe) {
        // The time is fixed at 5 s, whatever the clocks say, so a row that shows it must have
        // taken it from the receipt.
        return AckMessage::create(type, uniqueId, from, to, kAckStart + 5s);
    }
    // Both clocks, one retry period at a time.
    void tick(int periods = 1) {
        for (int period = 0; period < periods; ++period) {
            // The wall clock moves first: advance() fires the service's own periodic check, which
            // must already see the new wall time. In the other order each check would judge the
            // texts by a time 30 s old.
            wall += 30s;
            advance(30s);
        }
    }
    // Waits for the receipts queued so far to be pumped.
    void flush() { run(acks->flushReceipts()); }
    // Counts all rows of the feature store, which equals the number of receipts only while a test
    // puts nothing else there.
    std::size_t queuedReceipts() { return run(FeatureStore(*database).listInInsertionOrder()).size(); }
    // Unpacks the recorded envelope back into an acknowledgement. An index with no receipt behind
    // it throws from at(), so tests check the count first.
    AckMessage sentReceipt(std::size_t index) {
        const auto envelope = MessageEnvelope::fromJson(transport.receipts.at(index).second);
        EXPECT_EQ(envelope.type, MessageType::ack);
        return AckMessage::fromJson(Value(envelope.payload));
    }

    test::LogCapture logs;
    MessageTime wall = kAckStart;
    // Runs on the fixture's virtual timers from the same start as `wall`, but does not follow it:
    // adding 48 h to `wall` leaves this clock unchanged.
    ProtocolClock protocolClock = makeProtocolClock(timers, [] { return kAckStart; });
    // A private in-memory history for each test. Its clock callback reads `wall` too, so it
    // follows the wall clock and not the protocol clock.
    std::shared_ptr<DatabaseService> database = std::make_shared<DatabaseService>(
        HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}, [this] { return wall; });
    AppServices services;
    std::shared_ptr<test::GatedPreferencesStore> preferences = std::make_shared<test::GatedPreferencesStore>(false);
    std::shared_ptr<ErrorHandlerService> errors;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<LoginController> login;
    // Declared before `acks`, whose callbacks point into it, because members are destroyed in
    // reverse order.
    AckTransport transport;
    std::shared_ptr<PrivateAckService> acks;
    std::vector<std::string> updates;
    std::vector<std::string> retries;
};

// --- retries and lifetimes ----------------------------------------------------------

TEST_F(AckServiceTest, AnUnansweredTextIsRetriedEveryThirtySecondsAndFailsAfterTheEighth) {
    // Only a reachable peer is retried. Without this line the text would wait for its lifetime and
    // no retry would appear.
    transport.secureReady.insert(kAckBob);
    acks->addPendingMessage(ackSentText("m1"));
    for (int retry = 1; retry <= 8; ++retry) {
        SCOPED_TRACE(retry);
        // For retry 3 the clock stands at 90 s and two retries are recorded; 1 ms later the third
        // is. The check is called by hand, since the timers do not move in this loop.
        wall = kAckStart + 30s * retry;
        acks->checkPendingMessages();
        EXPECT_EQ(retries.size(), static_cast<std::size_t>(retry - 1)) << "not before the time has passed";
        wall += 1ms;
        acks->checkPendingMessages();
        ASSERT_EQ(retries.size(), static_cast<std::size_t>(retry));
        EXPECT_EQ(retries.back(), "m1 " + std::to_string(retry));
    }
    // Retries are published on their own signal, so eight of them leave the status stream
    // untouched.
    EXPECT_TRUE(updates.empty());
    // A retry hands the text to the transport again: its first send stays.
    Message retried = ackSentText("m1");
    // Added again with all eight retries used, at 240.001 s. The tick below brings the wall clock
    // to 270.001 s, where a ninth retry would be due, and the text fails instead.
    retried.retryCount = 8;
    acks->addPendingMessage(retried);
    tick();
    EXPECT_EQ(updates, (std::vector<std::string>{"m1 failed"}));
    EXPECT_EQ(retries.size(), 8u);
    // Two more minutes publish nothing further: a failed text has left the pending ones and fails
    // once.
    tick(4);
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(AckServiceTest, AContactOutOfReachWaitsForItsLifetimeFilesFiveMinutesTextsADay) {
    // Bob is known but has no ready session, so both messages wait. Only their lifetimes can end
    // that wait, which is why the retries stay empty to the end.
    transport.known.insert(kAckBob);
    Message file = ackSentText("f1");
    file.messageType = MessageType::file;
    acks->addPendingMessage(file);
    acks->addPendingMessage(ackSentText("t1"));
    // A file or talkie transmission that is not retried automatically is only remembered.
    acks->addPendingMessage(ackSentText("quiet"), false);
    // Nine periods are 270 s, still inside the file's five minutes; the tenth reaches 300 s, and
    // the file fails exactly there.
    tick(9);
    EXPECT_TRUE(updates.empty());
    tick();
    EXPECT_EQ(updates, (std::vector<std::string>{"f1 failed"}));
    EXPECT_TRUE(retries.empty());
    // The wall clock is set directly, so no timer fires and the check is called by hand. The text
    // is still alive 1 ms before the day is over and fails at the full day, the limit itself
    // included.
    wall = kAckStart + 86400s - 1ms;
    acks->checkPendingMessages();
    EXPECT_EQ(updates.size(), 1u);
    wall = kAckStart + 86400s;
    acks->checkPendingMessages();
    EXPECT_EQ(updates, (std::vector<std::string>{"f1 failed", "t1 failed"}));
    EXPECT_TRUE(retries.empty());
}

// The delivered receipt as a step of the received row's own transaction:
// only where the queue would accept it, and only in the history the queue
// lives in. Queued with the row, it is queued once: the receipt queued
// after the row finds it.
TEST_F(AckServiceTest, AReceivedTextsReceiptIsQueuedWithItsRowOnlyWhereItWouldBeAccepted) {
    run(test::awaitResult(blacklist->add("carol")));
    Message file = ackReceivedText("f1");
    file.messageType = MessageType::file;
    Message historyOnly = ackReceivedText("h1");
    historyOnly.historyOnly = true;
    // From Bob and otherwise in order, but addressed to dave, so the addressee alone decides this
    // case.
    Message elsewhere = ackReceivedText("e1");
    elsewhere.toDeviceId = "dave";
    // This history is never opened. The case needs only a different database object, and the empty
    // step it gets back has nothing to run on it.
    const DatabaseService other{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    struct Case {
        const char* name;
        Message message;
        const DatabaseService* history;
        bool queued;
    };
    const std::vector<Case> cases = {
        {"a text from its sender", ackReceivedText("r1"), database.get(), true},
        {"a text of this device", ackSentText("m1"), database.get(), false},
        {"a file", file, database.get(), false},
        {"history only", historyOnly, database.get(), false},
        {"from a blocked sender", ackReceivedText("c1", "carol"), database.get(), false},
        {"to another device", elsewhere, database.get(), false},
        {"stored in another history", ackReceivedText("r2"), &other, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The result is a callable step, empty when no receipt is due. Asking for it queues
        // nothing; the receipt is written when the step runs inside a transaction.
        EXPECT_EQ(static_cast<bool>(acks->deliveredReceiptInJob(each.message, *each.history)), each.queued);
    }

    // Bob has to be out of reach here, or the flush below would send the receipt and leave no row
    // to count.
    transport.secureReady.clear();
    MessageInsertOptions options;
    // The step travels with the insert and runs in its transaction, so the row and its receipt are
    // stored together or not at all.
    options.alongside = acks->deliveredReceiptInJob(ackReceivedText("r1"), *database);
    run(MessageRows(*database).insertMessage(ackReceivedText("r1"), {}, options));
    EXPECT_EQ(queuedReceipts(), 1u);
    // The ordinary way of queueing, used after the row already brought its receipt. The count
    // stays at 1 because the second request finds the first.
    run(acks->sendDeliveredAck(ackReceivedText("r1")));
    flush();
    EXPECT_TRUE(transport.receipts.empty());
    EXPECT_EQ(queuedReceipts(), 1u);
    // Refused by its transaction, the row takes its receipt with it.
    options.alongside = [step = acks->deliveredReceiptInJob(ackReceivedText("r3"), *database)](SqlDatabase& db) {
        // The receipt is written before the throw, so there is something to roll back; throwing
        // first would show nothing about the receipt.
        step(db);
        throw StateError("disk full");
    };
    // The StateError thrown inside the step reaches the caller as a DatabaseException, so callers
    // of the insert should expect that type.
    EXPECT_THROW(run(MessageRows(*database).insertMessage(ackReceivedText("r3"), {}, options)), DatabaseException);
    EXPECT_FALSE(stored("r3").has_value());
    EXPECT_EQ(queuedReceipts(), 1u);
}

TEST_F(AckServiceTest, RetriesFollowTheWallClockAndReceiptAgesTheProtocolClock) {
    transport.secureReady.insert(kAckBob);
    acks->addPendingMessage(ackSentText("m1"));
    store(ackReceivedText("r1"));
    transport.secureReady.clear();
    run(acks->sendDeliveredAck(ackReceivedText("r1")));
    // Queueing started a flush of its own: it ends here, with Bob out of
    // reach, and cannot send once the test below makes him reachable.
    flush();
    EXPECT_TRUE(transport.receipts.empty());
    ASSERT_EQ(queuedReceipts(), 1u);

    // The wall clock jumps two days ahead alone: the text fails, the receipt is young.
    wall += 48h;
    // At two days the text is past its one-day lifetime. The receipt was queued at the same
    // protocol time as now, so its age is still zero.
    acks->checkPendingMessages();
    EXPECT_EQ(updates, (std::vector<std::string>{"m1 failed"}));
    transport.secureReady.insert(kAckBob);
    // Parked as well as ready, Bob is handed the receipt but the send answers false. That gives
    // one attempt and one row still queued for the next step.
    transport.parked.insert(kAckBob);
    flush();
    EXPECT_EQ(transport.receipts.size(), 1u);
    EXPECT_EQ(queuedReceipts(), 1u);

    // The protocol clock moves a day alone: the receipt ages out unsent, and a
    // new text's retries wait for the wall clock.
    transport.secureReady.clear();
    transport.parked.clear();
    acks->addPendingMessage(ackSentText("m2"));
    // A full day on the protocol clock while `wall` stands still. The receipt reaches its age
    // limit and is dropped without another attempt, so the transport's count stays at 1.
    advance(86400s);
    flush();
    EXPECT_EQ(queuedReceipts(), 0u);
    EXPECT_EQ(transport.receipts.size(), 1u);
    EXPECT_TRUE(retries.empty());
}

// --- received acknowledgements ----------------------------------------------------

TEST_F(AckServiceTest, ForgedOrMisaddressedAcknowledgementsChangeNothing) {
    store(ackSentText("m1"));
    store(ackSentText("toCarol", "carol"));
    store(ackReceivedText("r1"));
    acks->addPendingMessage(ackSentText("m1"));
    auto forged = ackPayloadOf(ackFrom("m1", AckType::read));
    // Changed after signing: the time is well formed, but the signature was made over another one.
    forged.set(Value("timestamp"), Value("2030-01-01T00:00:00.000Z"));
    struct Case {
        const char* name;
        ValueMap payload;
        std::string sender;
    };
    const std::vector<Case> cases = {
        {"signature that does not match", forged, kAckBob},
        {"sender other than the signer", ackPayloadOf(ackFrom("m1", AckType::read)), "carol"},
        {"addressed to another device", ackPayloadOf(ackFrom("m1", AckType::read, kAckBob, "dave")), kAckBob},
        {"a message this device received", ackPayloadOf(ackFrom("r1", AckType::read)), kAckBob},
        {"a message to someone else", ackPayloadOf(ackFrom("toCarol", AckType::read)), kAckBob},
        {"an unknown message", ackPayloadOf(ackFrom("nothing", AckType::read)), kAckBob},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Even on the road that raises errors, these six return quietly. They are well-formed
        // acknowledgements that do not apply, unlike a payload that cannot be read.
        run(acks->processAck(each.payload, each.sender, {}, true));
    }
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(stored("m1")->status, MessageStatus::sent);
    EXPECT_EQ(stored("toCarol")->status, MessageStatus::sent);
    EXPECT_EQ(stored("r1")->status, MessageStatus::delivered);
    // Still pending: its retries go on.
    wall += 31s;
    // Bob becomes reachable only now. With 31 s gone, one retry is due, and it appears only if
    // none of the refused acknowledgements took m1 off the pending ones.
    transport.secureReady.insert(kAckBob);
    acks->checkPendingMessages();
    EXPECT_EQ(retries, (std::vector<std::string>{"m1 1"}));
}

// The message service writes every published status once more, without
// its time: the receipt's time stays, for delivered and for read.
TEST_F(AckServiceTest, AStatusWrittenAgainWithoutItsTimeKeepsTheReceiptsTime) {
    store(ackSentText("m1"));
    store(ackSentText("m2"));
    acknowledge(ackFrom("m1", AckType::delivered), kAckBob);
    // Separates the time of the next write from that of the receipt: if the second write stamped
    // its own time, deliveredAt would read 60 s and not 5 s.
    wall += 60s;
    run(MessageRows(*database).updateMessageByUniqueId("m1", MessageStatus::delivered));
    auto message = stored("m1");
    EXPECT_EQ(message->status, MessageStatus::delivered);
    EXPECT_EQ(message->deliveredAt, std::optional<MessageTime>(kAckStart + 5s));
    acknowledge(ackFrom("m1", AckType::read), kAckBob);
    run(MessageRows(*database).updateMessageByUniqueId("m1", MessageStatus::read));
    message = stored("m1");
    EXPECT_EQ(message->status, MessageStatus::read);
    EXPECT_EQ(message->deliveredAt, std::optional<MessageTime>(kAckStart + 5s));
    EXPECT_EQ(message->readAt, std::optional<MessageTime>(kAckStart + 5s));
    // A row without the status still takes it, with the time of the write.
    run(MessageRows(*database).updateMessageByUniqueId("m2", MessageStatus::delivered));
    // No receipt came for m2, so there is no earlier time to keep. The check is only that a time
    // was set.
    message = stored("m2");
    EXPECT_EQ(message->status, MessageStatus::delivered);
    EXPECT_TRUE(message->isDelivered);
    EXPECT_TRUE(message->deliveredAt.has_value());
}

TEST_F(AckServiceTest, DeliveredThenReadAndADeliveredAcknowledgementNeverLowersARead) {
    store(ackSentText("m1"));
    store(ackSentText("m2"));
    acks->addPendingMessage(ackSentText("m1"));
    acknowledge(ackFrom("m1", AckType::delivered), kAckBob);
    auto message = stored("m1");
    EXPECT_EQ(message->status, MessageStatus::delivered);
    EXPECT_TRUE(message->isDelivered);
    EXPECT_EQ(message->deliveredAt, std::optional<MessageTime>(kAckStart + 5s));
    acknowledge(ackFrom("m1", AckType::read), kAckBob);
    message = stored("m1");
    EXPECT_EQ(message->status, MessageStatus::read);
    EXPECT_TRUE(message->isDelivered);
    EXPECT_TRUE(message->isRead);
    EXPECT_EQ(message->readAt, std::optional<MessageTime>(kAckStart + 5s));
    // The late delivered receipt is valid in itself but ranks below the stored status. It neither
    // changes the row nor publishes, so the updates stay at two.
    acknowledge(ackFrom("m1", AckType::delivered), kAckBob);
    EXPECT_EQ(stored("m1")->status, MessageStatus::read);
    EXPECT_EQ(updates, (std::vector<std::string>{"m1 delivered", "m1 read"}));

    // Read before delivered: the late delivered one changes nothing.
    acknowledge(ackFrom("m2", AckType::read), kAckBob);
    acknowledge(ackFrom("m2", AckType::delivered), kAckBob);
    EXPECT_EQ(stored("m2")->status, MessageStatus::read);
    EXPECT_EQ(updates.back(), "m2 read");
    EXPECT_EQ(updates.size(), 3u);

    // Acknowledged: no longer retried.
    transport.secureReady.insert(kAckBob);
    // Two minutes with a reachable peer would bring several retries if m1 were still pending.
    tick(4);
    EXPECT_TRUE(retries.empty());
}

// Receipts taken in a session's turns: one lets the next packet start once
// its row's read is queued, while a second receipt of the same message waits
// until the first one is applied, so each reads what the one before wrote.
TEST_F(AckServiceTest, ReceiptsTakenInTurnsRunOnTogetherAndOneMessagesApplyInOrder) {
    store(ackSentText("m1"));
    store(ackSentText("m2"));
    // The history is kept busy by a job that waits for this promise, so the reads and writes of
    // the receipts queue up behind it and the turns can be inspected before any receipt is
    // applied.
    std::promise<void> release;
    auto busy = database->run([held = release.get_future().share()](SqlDatabase&) { held.wait(); });
    // Starts processAck inside a turn, as a session would. The returned task is kept and awaited
    // later, because none can finish while the history is held.
    const auto take = [&](TurnOffer& turn, const AckMessage& ack) {
        return turn.run([&] { return acks->processAck(ackPayloadOf(ack), kAckBob, {}, true); });
    };
    TurnOffer first;
    auto delivered = take(first, ackFrom("m1", AckType::delivered));
    // Chained to the turn before, so this one begins only when that one has let the next packet
    // start.
    TurnOffer second(first.settled());
    auto other = take(second, ackFrom("m2", AckType::delivered));
    TurnOffer third(second.settled());
    auto read = take(third, ackFrom("m1", AckType::read));
    EXPECT_TRUE(first.hasPassed());
    EXPECT_TRUE(second.hasPassed());
    EXPECT_FALSE(third.hasPassed()) << "the same message's receipt waits for the one before";
    // Must come before the waits below: none of these tasks can finish until the blocking job
    // does.
    release.set_value();
    run(std::move(busy));
    run(std::move(delivered));
    run(std::move(other));
    run(std::move(read));
    EXPECT_TRUE(third.hasPassed());
    EXPECT_EQ(stored("m1")->status, MessageStatus::read);
    EXPECT_EQ(stored("m2")->status, MessageStatus::delivered);
    // The receipt for m2 is applied before the second one for m1, and m1 still goes through
    // delivered before read.
    EXPECT_EQ(updates, (std::vector<std::string>{"m1 delivered", "m2 delivered", "m1 read"}));
}

TEST_F(AckServiceTest, BadAcknowledgementsAreReportedOnTheLegacyRoadAndRaisedOnTheAuthenticatedOne) {
    store(ackSentText("m1"));
    ValueMap broken = ackPayloadOf(ackFrom("m1", AckType::delivered));
    // A number where the device identifier should be text, so the payload already fails while it
    // is parsed, before any rule about senders or signatures applies.
    broken.set(Value("fromDeviceId"), Value(std::int64_t{7}));
    EXPECT_THROW(run(acks->processAck(broken, kAckBob, {}, true)), TypeError);
    // The same payload without the authenticated flag: the call returns normally and the failure
    // goes to the error handler, with the sender as context.
    run(acks->processAck(broken, kAckBob, {}, false));
    ASSERT_FALSE(errors->errors().empty());
    const auto& report = errors->errors().back();
    EXPECT_EQ(report.category(), ErrorCategory::network);
    EXPECT_EQ(report.severity(), ErrorSeverity::medium);
    EXPECT_EQ(report.message().rfind("Error processing ACK: ", 0), 0u) << report.message();
    EXPECT_EQ(report.context(), std::optional<ValueMap>(ValueMap{{"fromDeviceId", Value(kAckBob)}}));

    // Work that is no longer current is refused, and nothing is written.
    const auto reports = errors->errors().size();
    // The acknowledgement itself is valid; the callback answering false is what stops it. Here the
    // caller learns of it through an exception.
    EXPECT_THROW(run(acks->processAck(
                     ackPayloadOf(ackFrom("m1", AckType::read)), kAckBob, [] { return false; }, true)),
                 MessageAdmissionCancelled);
    // On the legacy road the cancellation is swallowed and, unlike a parse failure, not reported
    // either, so the number of reports stays the same.
    run(acks->processAck(
        ackPayloadOf(ackFrom("m1", AckType::read)), kAckBob, [] { return false; }, false));
    EXPECT_EQ(errors->errors().size(), reports);
    EXPECT_EQ(stored("m1")->status, MessageStatus::sent);
    EXPECT_TRUE(updates.empty());
}

TEST_F(AckServiceTest, ARelayAcceptanceMarksOnlyATextStillOnItsWay) {
    store(ackSentText("m1"));
    acks->addPendingMessage(ackSentText("m1"));
    Message delivered = ackSentText("m2");
    delivered.status = MessageStatus::delivered;
    delivered.isDelivered = true;
    store(delivered);
    Message file = ackSentText("m3");
    file.messageType = MessageType::file;
    file.fileName = "a.txt";
    store(file);
    Message failed = ackSentText("m4");
    failed.status = MessageStatus::failed;
    store(failed);
    // Only m1 qualifies. m2 is already delivered and would be lowered, m3 is a file and not a
    // text, and m4 has already failed and is not revived.
    for (const char* id : {"m1", "m2", "m3", "m4"}) run(acks->recordRelayAcceptance(id));
    EXPECT_EQ(updates, (std::vector<std::string>{"m1 relayed"}));
    EXPECT_EQ(stored("m1")->status, MessageStatus::relayed);
    EXPECT_EQ(stored("m2")->status, MessageStatus::delivered);
    EXPECT_EQ(stored("m3")->status, MessageStatus::sent);
    EXPECT_EQ(stored("m4")->status, MessageStatus::failed);
    // Still pending under its first send: retried, then failed in time.
    transport.secureReady.insert(kAckBob);
    // Relayed is not delivered: only the peer's receipt ends the wait, so after 31 s the first
    // retry falls due as it would for a text merely sent.
    wall += 31s;
    acks->checkPendingMessages();
    EXPECT_EQ(retries, (std::vector<std::string>{"m1 1"}));
}

// Each status reaches its row once: what the service stored itself (a
// receipt, a relay acceptance) the message service only shows; a text
// failed at its lifetime, changed in memory alone, the message service
// writes.
TEST_F(AckServiceTest, EachPublishedStatusIsWrittenToItsRowOnce) {
    std::vector<std::string> written;
    PrivateMessageCollaborators dependencies;
    dependencies.ackService = acks->streams();
    // Records each write the message service asks for and then performs it, so `written` tells its
    // writes apart from those the acknowledgement service makes itself.
    dependencies.updateMessageStatus = [this, &written](std::string uniqueId, MessageStatus status) {
        written.push_back(uniqueId + " " + std::string(messageStatusName(status)));
        return MessageRows(*database).updateMessageByUniqueId(std::move(uniqueId), status);
    };
    auto messages = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies, MessageServiceStages{});
    std::vector<std::string> shown;
    QObject::connect(&messages->updatedMessages(), &PrivateMessageStream::published, [&shown](const Message& message) {
        shown.push_back(message.uniqueId + " " + std::string(messageStatusName(message.status)));
    });
    // The service must be listening before the first acknowledgement, since a signal emitted with
    // no slot connected is lost.
    messages->onInit();
    settle();
    for (const char* id : {"m1", "m2", "m3"}) store(ackSentText(id));
    acks->addPendingMessage(ackSentText("m3"));

    // The row is read at once on the idle history: its one job is the write.
    const auto jobsBefore = database->connection().submittedJobs();
    acknowledge(ackFrom("m1", AckType::delivered), kAckBob);
    settle();
    // Counted after settle(), so that a second write by the message service would be included and
    // make the difference 2.
    EXPECT_EQ(database->connection().submittedJobs() - jobsBefore, 1u);
    acknowledge(ackFrom("m1", AckType::read), kAckBob);
    run(acks->recordRelayAcceptance("m2"));
    // The limit itself is enough to fail m3. It is the only text added as pending, so the check
    // touches no other.
    wall = kAckStart + PrivateAckService::kTextLifetime;
    acks->checkPendingMessages();
    settle();

    EXPECT_EQ(shown, (std::vector<std::string>{"m1 delivered", "m1 read", "m2 relayed", "m3 failed"}));
    EXPECT_EQ(written, (std::vector<std::string>{"m3 failed"}));
    EXPECT_EQ(stored("m1")->status, MessageStatus::read);
    EXPECT_EQ(stored("m2")->status, MessageStatus::relayed);
    EXPECT_EQ(stored("m3")->status, MessageStatus::failed);
    // Closed before the end of the test because its callbacks refer to `written` and `shown`,
    // which are locals of this function.
    run(messages->onClose());
}

// --- this device's receipts ------------------------------------------------------

TEST_F(AckServiceTest, ReceiptsOfReceivedMessagesGoThroughTheQueueToTheirSender) {
    transport.secureReady.insert(kAckBob);
    store(ackReceivedText("r1"));
    run(acks->sendDeliveredAck(ackReceivedText("r1")));
    flush();
    ASSERT_EQ(transport.receipts.size(), 1u);
    EXPECT_EQ(transport.receipts[0].first, kAckBob);
    const auto delivered = sentReceipt(0);
    EXPECT_EQ(delivered.ackType(), AckType::delivered);
    EXPECT_EQ(delivered.originalMessageId(), "r1");
    EXPECT_EQ(delivered.fromDeviceId(), kAckMe);
    EXPECT_EQ(delivered.toDeviceId(), kAckBob);
    // The receipt carries the message's deliveredAt, 1 s after the start, and not the time at
    // which it was queued or sent.
    EXPECT_EQ(delivered.timestamp(), kAckStart + 1s);
    EXPECT_TRUE(delivered.verifySignature());
    EXPECT_EQ(queuedReceipts(), 0u);

    // A read receipt needs the message read.
    run(acks->sendReadAck(ackReceivedText("r1")));
    flush();
    EXPECT_EQ(transport.receipts.size(), 1u);
    run(MessageRows(*database).updateMessageByUniqueId(
        "r1", MessageStatus::read, {.canAdmit = {}, .deliveredAt = std::nullopt, .readAt = kAckStart + 9s}));
    // The argument is the same unread message as before; only the stored row has changed. The
    // receipt now goes out with the row's readAt of 9 s, so the row decides and not the caller's
    // copy.
    run(acks->sendReadAck(ackReceivedText("r1")));
    flush();
    ASSERT_EQ(transport.receipts.size(), 2u);
    EXPECT_EQ(sentReceipt(1).ackType(), AckType::read);
    EXPECT_EQ(sentReceipt(1).timestamp(), kAckStart + 9s);

    // Refused: a blocked sender, a message of this device, a history-only one.
    store(ackReceivedText("r2"));
    run(test::awaitResult(blacklist->add(kAckBob)));
    run(acks->sendDeliveredAck(ackReceivedText("r2")));
    // Bob is unblocked again, so that the next refusals rest on their own rules and not on the
    // blocked sender.
    run(test::awaitResult(blacklist->remove(kAckBob)));
    store(ackSentText("own"));
    Message ownAsReceived = ackSentText("own");
    // Only the sender field makes this look like a received message; it still carries the sent
    // flag and names Bob as addressee, and its row is one this device wrote.
    ownAsReceived.fromDeviceId = kAckBob;
    run(acks->sendDeliveredAck(ownAsReceived));
    Message kept = ackReceivedText("r3");
    kept.historyOnly = true;
    run(acks->sendDeliveredAck(kept));
    flush();
    EXPECT_EQ(transport.receipts.size(), 2u);
    EXPECT_EQ(queuedReceipts(), 0u);
}

TEST_F(AckServiceTest, AQueuedReceiptLeavesWhenItsPeerBecomesReady) {
    store(ackReceivedText("r1"));
    run(acks->sendDeliveredAck(ackReceivedText("r1")));
    flush();
    EXPECT_TRUE(transport.receipts.empty());
    EXPECT_EQ(queuedReceipts(), 1u);
    // Set before the event, because the sending that the event sets off asks the transport whether
    // Bob is ready.
    transport.secureReady.insert(kAckBob);
    Q_EMIT connections->connectionEvent(DeviceReady{kAckBob});
    flush();
    EXPECT_EQ(transport.receipts.size(), 1u);
    EXPECT_EQ(queuedReceipts(), 0u);
}

TEST_F(AckServiceTest, AClosedServiceRefusesAcknowledgementsAndEmitsNothing) {
    transport.secureReady.insert(kAckBob);
    store(ackReceivedText("r1"));
    acks->addPendingMessage(ackSentText("m1"));
    run(acks->onClose());
    // Five minutes with a reachable peer would bring retries from a running service, so the
    // silence shows that closing ended them.
    tick(10);
    EXPECT_TRUE(retries.empty());
    EXPECT_TRUE(updates.empty());
    test::expectError<StateError>([&] { run(acks->processAck(ackPayloadOf(ackFrom("m1", AckType::read)), kAckBob)); },
                                  "Acknowledgement service closed");
    // Closing treats the two directions differently: a received acknowledgement is refused with an
    // error, while a request to send a receipt returns quietly and queues nothing.
    run(acks->sendDeliveredAck(ackReceivedText("r1")));
    EXPECT_EQ(queuedReceipts(), 0u);
}

}  // namespace
}  // namespace ulvox

// The durable receipt queue over an in-memory history: one record per peer
// and message with read receipts never replaced, the limits of 100 per peer
// and 1000 in all (oldest by queueing time, ties by insertion), ages at the
// day's edge, unreadable records, parked peers, receipts re-queued or
// upgraded during their send, closing during a send and one pump per peer.
#include "ulvoxen_app/messaging/receipt_outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/async_test.h"
#include "test_support/text_and_values.h"
#include "ulvoxen_app/messaging/saved_receipt.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

constexpr MessageTime kReceiptStart{std::chrono::microseconds(1'766'000'000'000'000)};
constexpr const char* kReceiptOwn = "me";

AckMessage receiptAckFor(const std::string& peer, const std::string& uniqueId, AckType type = AckType::delivered) {
    return AckMessage::create(type, uniqueId, kReceiptOwn, peer, kReceiptStart);
}

class ReceiptOutboxTest : public test::AsyncTest {
protected:
    void SetUp() override {
        test::runTask(database.open());
        ReceiptOutboxCallbacks callbacks;
        callbacks.now = [this] { return now; };
        callbacks.accept = [this](AckMessage ack) -> QCoro::Task<bool> {
            co_return !refused.contains(ack.originalMessageId());
        };
        callbacks.reachable = [this](const std::string& peer) { return !unreachable.contains(peer); };
        callbacks.send = [this](AckMessage ack) -> QCoro::Task<bool> {
            if (onSend) onSend();
            sent.push_back(ack.toDeviceId() + ":" + ack.originalMessageId() + ":" +
                           std::string(ackTypeName(ack.ackType())));
            if (hold) {
                sendStarted.complete();
                const auto held = *hold;
                co_return co_await held;
            }
            if (sendFails) throw StateError("link gone");
            co_return !parked.contains(ack.toDeviceId());
        };
        callbacks.canQueueInternet = [this](const std::string& peer) { return parked.contains(peer); };
        outbox = std::make_unique<ReceiptOutbox>(FeatureStore(database), std::move(callbacks));
    }
    void TearDown() override {
        if (hold) hold->complete(false);
        run(outbox->close());
        outbox.reset();
        test::runTask(database.closeAndWait());
        test::AsyncTest::TearDown();
    }

    void enqueue(const AckMessage& ack) { run(outbox->enqueue(ack)); }
    void flush() { run(outbox->flush()); }
    // The queue's records in insertion order, as "<key>=<type>".
    std::vector<std::string> queued() {
        std::vector<std::string> keys;
        for (const auto& record : run(store.listInInsertionOrder())) {
            try {
                keys.push_back(record.id + "=" +
                               std::string(ackTypeName(SavedReceipt::read(record.data).ack.ackType())));
            } catch (const FormatError&) {
                keys.push_back(record.id + "=unreadable");
            }
        }
        return keys;
    }
    // A record written as if queued at `created`.
    void plant(const AckMessage& ack, MessageTime created) {
        run(store.put(std::string(FeatureStore::kPrivateReceiptsNamespace), ReceiptOutbox::key(ack),
                      SavedReceipt{created, ack}.write()));
    }
    void plantText(const std::string& id, const std::string& text) {
        run(store.put(std::string(FeatureStore::kPrivateReceiptsNamespace), id, text));
    }

    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    FeatureStore store{database};
    std::unique_ptr<ReceiptOutbox> outbox;
    MessageTime now = kReceiptStart;
    std::set<std::string> refused;
    std::set<std::string> unreachable;
    std::set<std::string> parked;
    std::optional<SharedResult<bool>> hold;
    SharedResult<void> sendStarted;
    bool sendFails = false;
    std::function<void()> onSend;
    std::vector<std::string> sent;
};

// Each case runs on both ways in: enqueue, and the step a received row's
// own transaction runs (queueInJob), which must keep the same rules.
class ReceiptQueueingTest : public ReceiptOutboxTest, public testing::WithParamInterface<bool> {
protected:
    void enqueue(const AckMessage& ack) {
        if (!GetParam()) {
            ReceiptOutboxTest::enqueue(ack);
            return;
        }
        auto step = outbox->queueInJob(ack);
        ASSERT_TRUE(step);
        run(database.run([step](SqlDatabase& db) {
            SqlTransaction transaction(db);
            step(db);
            transaction.commit();
        }));
    }
};

INSTANTIATE_TEST_SUITE_P(BothWaysIn, ReceiptQueueingTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "InTheRowsTransaction" : "Enqueued";
                         });

TEST_P(ReceiptQueueingTest, OneRecordPerMessageAndAReadReceiptIsNeverReplaced) {
    unreachable.insert("bob");
    enqueue(receiptAckFor("bob", "m1"));
    enqueue(receiptAckFor("bob", "m1"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"bob:m1=delivered"}));
    enqueue(receiptAckFor("bob", "m1", AckType::read));
    EXPECT_EQ(queued(), (std::vector<std::string>{"bob:m1=read"}));
    enqueue(receiptAckFor("bob", "m1"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"bob:m1=read"}));
    // Refused receipts are not queued (the row's caller asks before it
    // builds the step); an unreadable record is overwritten.
    if (!GetParam()) {
        refused.insert("m2");
        enqueue(receiptAckFor("bob", "m2"));
    }
    plantText("bob:m3", "{\"created\":1}");
    enqueue(receiptAckFor("bob", "m3"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"bob:m1=read", "bob:m3=delivered"}));
}

TEST_F(ReceiptOutboxTest, AClosedQueueGivesNoStepForTheRowsTransaction) {
    EXPECT_TRUE(outbox->queueInJob(receiptAckFor("bob", "m1")));
    run(outbox->close());
    EXPECT_FALSE(outbox->queueInJob(receiptAckFor("bob", "m1")));
}

TEST_P(ReceiptQueueingTest, APeerHoldsAHundredReceiptsAndTheQueueAThousand) {
    unreachable = {"bob", "carol"};
    // Bob's oldest by queueing time goes first, of equal times the earliest inserted.
    for (int index = 0; index < 100; ++index) {
        plant(receiptAckFor("bob", test::numbered("b", index)),
              kReceiptStart + std::chrono::seconds(index == 0 ? 5 : 1));
    }
    enqueue(receiptAckFor("bob", "new"));
    auto keys = queued();
    ASSERT_EQ(keys.size(), 100u);
    EXPECT_EQ(keys.front(), "bob:b0=delivered");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "bob:b1=delivered"), 0);
    EXPECT_EQ(keys.back(), "bob:new=delivered");

    // With a thousand in all, none more than 99 for Carol, the oldest of all goes.
    run(store.clear(std::string(FeatureStore::kPrivateReceiptsNamespace)));
    plantText("broken", "not json");
    for (int index = 0; index < 999; ++index) {
        const std::string peer = test::numbered("peer", index % 20);
        plant(receiptAckFor(peer, test::numbered("m", index)),
              kReceiptStart + std::chrono::seconds(index < 3 ? 7 : 9));
    }
    enqueue(receiptAckFor("carol", "c1"));
    keys = queued();
    ASSERT_EQ(keys.size(), 1000u);
    EXPECT_EQ(keys.front(), "broken=unreadable");
    EXPECT_EQ(keys[1], "peer1:m1=delivered");
    EXPECT_EQ(keys.back(), "carol:c1=delivered");

    // Only unreadable records left: the first row goes. The flush removes the rest.
    run(store.clear(std::string(FeatureStore::kPrivateReceiptsNamespace)));
    for (int index = 0; index < 1000; ++index) plantText(test::numbered("x", index), "[]");
    enqueue(receiptAckFor("carol", "c2"));
    keys = queued();
    ASSERT_EQ(keys.size(), 1000u);
    EXPECT_EQ(keys.front(), "x1=unreadable");
    flush();
    EXPECT_EQ(queued(), (std::vector<std::string>{"carol:c2=delivered"}));
}

// A pass's confirmed receipts leave the queue in one commit; a receipt
// upgraded meanwhile stays (the removal compares each record's text).
TEST_F(ReceiptOutboxTest, ThePassesConfirmedReceiptsLeaveTheQueueInOneCommit) {
    unreachable.insert("bob");
    for (int index = 0; index < 5; ++index) enqueue(receiptAckFor("bob", test::numbered("m", index)));
    unreachable.clear();
    auto commits = std::make_shared<std::atomic<int>>(0);
    run(database.run([commits](SqlDatabase& db) {
        sqlite3_commit_hook(
            db.handle(),
            [](void* count) {
                ++*static_cast<std::atomic<int>*>(count);
                return 0;
            },
            commits.get());
    }));
    flush();
    run(database.run([](SqlDatabase& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); }));
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(commits->load(), 1);
}

// On an idle history a short queue is read at once on the loop thread, so
// its first receipt leaves before any storage job; a longer queue, or one
// behind pending work, is read by a job on the worker. Every receipt leaves
// in queue order either way.
TEST_F(ReceiptOutboxTest, AShortQueueOnAnIdleHistoryLeavesBeforeAnyStorageJob) {
    struct Case {
        const char* name;
        std::size_t receipts;
        bool behindAJob;
        bool jobBeforeFirstSend;
    };
    const std::vector<Case> cases = {
        {"one", 1, false, false},
        {"sixteen", 16, false, false},
        {"seventeen", 17, false, true},
        {"one behind a pending job", 1, true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<std::string> expected;
        for (std::size_t index = 0; index < each.receipts; ++index) {
            const std::string id = std::string(each.name) + " " + std::to_string(index);
            enqueue(receiptAckFor("bob", id));
            expected.push_back("bob:" + id + ":delivered");
        }
        sent.clear();
        std::optional<SharedResult<void>> pending;
        if (each.behindAJob) pending = SharedResult<void>::fromTask(database.run([](SqlDatabase&) {}));
        const auto before = database.connection().submittedJobs();
        std::optional<std::uint64_t> atFirstSend;
        onSend = [&] {
            if (!atFirstSend) atFirstSend = database.connection().submittedJobs();
        };
        flush();
        onSend = nullptr;
        ASSERT_TRUE(atFirstSend.has_value());
        EXPECT_EQ(*atFirstSend > before, each.jobBeforeFirstSend);
        EXPECT_EQ(sent, expected);
        EXPECT_TRUE(queued().empty());
    }
}

TEST_F(ReceiptOutboxTest, ReceiptsAgeOutAfterADayAndFromTheFuture) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool sentAndRemoved;
    };
    const Case cases[] = {
        {"just queued", 0s, true},
        {"a second short of a day", 86399s, true},
        {"a day", 86400s, false},
        {"in the future", -1s, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        sent.clear();
        plant(receiptAckFor("bob", "m1"), now - each.age);
        flush();
        EXPECT_EQ(sent.size(), each.sentAndRemoved ? 1u : 0u);
        EXPECT_TRUE(queued().empty());
    }
}

TEST_F(ReceiptOutboxTest, UnreadableRecordsAreRemovedByTheNextFlush) {
    unreachable = {"bob", std::string(128, 'p')};
    const auto longPeer =
        AckMessage::create(AckType::delivered, "m1", kReceiptOwn, std::string(129, 'p'), kReceiptStart);
    plant(longPeer, now);
    // Of a message id or a sender of 129 characters, too.
    plant(receiptAckFor("bob", std::string(129, 'u')), now);
    plant(AckMessage::create(AckType::delivered, "m6", std::string(129, 'o'), "bob", kReceiptStart), now);
    plant(AckMessage::create(AckType::delivered, "m2", kReceiptOwn, std::string(128, 'p'), kReceiptStart), now);
    plant(receiptAckFor("bob", "m3"), now);
    // A signature that does not match the fields.
    std::string forged = SavedReceipt{now, receiptAckFor("bob", "m4")}.write();
    forged[forged.find("m4") + 1] = '5';
    plantText("bob:m5", forged);
    flush();
    EXPECT_EQ(queued(), (std::vector<std::string>{std::string(128, 'p') + ":m2=delivered", "bob:m3=delivered"}));
}

TEST_F(ReceiptOutboxTest, ParkedPeersKeepUnconfirmedReceiptsAndUnreachableOnesKeepAll) {
    parked.insert("bob");
    enqueue(receiptAckFor("bob", "m1"));
    enqueue(receiptAckFor("bob", "m2"));
    flush();
    // Each was sent once in the pass and stays queued for a later flush.
    EXPECT_EQ(sent, (std::vector<std::string>{"bob:m1:delivered", "bob:m2:delivered"}));
    EXPECT_EQ(queued().size(), 2u);
    parked.clear();
    sent.clear();
    flush();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(queued().empty());

    // Out of reach, or a send that fails with no relay to park at: the pump stops.
    unreachable.insert("carol");
    enqueue(receiptAckFor("carol", "c1"));
    sent.clear();
    flush();
    EXPECT_TRUE(sent.empty());
    unreachable.clear();
    sendFails = true;
    enqueue(receiptAckFor("carol", "c2"));
    flush();
    EXPECT_EQ(sent, (std::vector<std::string>{"carol:c1:delivered"}));
    EXPECT_EQ(queued().size(), 2u);
}

// The first receipt of a pass goes alone; once it is confirmed, a window of
// them travels at once, and every confirmed one leaves the queue.
TEST_F(ReceiptOutboxTest, AfterTheFirstConfirmationAWindowOfReceiptsTravelsAtOnce) {
    const std::size_t count = ReceiptOutbox::kSendWindow + 4;
    for (std::size_t index = 0; index < count; ++index) enqueue(receiptAckFor("bob", "w" + std::to_string(index)));
    hold = SharedResult<bool>();
    auto flushing = SharedResult<void>::fromTask(outbox->flush());
    run(test::awaitResult(sendStarted));
    settle();
    EXPECT_EQ(sent.size(), 1u);
    const auto first = *hold;
    hold = SharedResult<bool>();
    first.complete(true);
    settle();
    EXPECT_EQ(sent.size(), 1 + ReceiptOutbox::kSendWindow);
    const auto window = *hold;
    hold.reset();
    window.complete(true);
    run(test::awaitResult(flushing));
    EXPECT_EQ(sent.size(), count);
    EXPECT_EQ(sent.front(), "bob:w0:delivered");
    EXPECT_EQ(sent.back(), "bob:w" + std::to_string(count - 1) + ":delivered");
    EXPECT_TRUE(queued().empty());
}

TEST_F(ReceiptOutboxTest, AReceiptUpgradedDuringItsSendSurvivesAndOnePumpRunsPerPeer) {
    enqueue(receiptAckFor("bob", "m1"));
    hold = SharedResult<bool>();
    // Both flushes list the queue before the pump does: the second joins it.
    auto flushing = SharedResult<void>::fromTask(outbox->flush());
    auto joining = SharedResult<void>::fromTask(outbox->flush());
    run(test::awaitResult(sendStarted));
    enqueue(receiptAckFor("bob", "m1", AckType::read));
    EXPECT_EQ(sent, (std::vector<std::string>{"bob:m1:delivered"}));
    const auto first = *hold;
    hold.reset();
    first.complete(true);
    run(test::awaitResult(flushing));
    run(test::awaitResult(joining));
    // The confirmation removed nothing; the read receipt went on the next pass.
    EXPECT_EQ(sent, (std::vector<std::string>{"bob:m1:delivered", "bob:m1:read"}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(ReceiptOutboxTest, AReceiptQueuedAgainDuringItsSendOutlivesTheConfirmation) {
    enqueue(receiptAckFor("bob", "m1"));
    hold = SharedResult<bool>();
    auto flushing = SharedResult<void>::fromTask(outbox->flush());
    run(test::awaitResult(sendStarted));
    // Meanwhile its record went and the receipt was queued again, later.
    run(store.remove(std::string(FeatureStore::kPrivateReceiptsNamespace),
                     ReceiptOutbox::key(receiptAckFor("bob", "m1"))));
    now += 1s;
    enqueue(receiptAckFor("bob", "m1"));
    const auto first = *hold;
    hold.reset();
    first.complete(true);
    run(test::awaitResult(flushing));
    flush();
    // The first confirmation did not take the new record: it went again.
    EXPECT_EQ(sent, (std::vector<std::string>{"bob:m1:delivered", "bob:m1:delivered"}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(ReceiptOutboxTest, ClosingDuringASendEndsThePumpAndKeepsTheRecord) {
    enqueue(receiptAckFor("bob", "m1"));
    hold = SharedResult<bool>();
    auto flushing = SharedResult<void>::fromTask(outbox->flush());
    run(test::awaitResult(sendStarted));
    run(outbox->close());
    run(test::awaitResult(flushing));
    EXPECT_EQ(queued(), (std::vector<std::string>{"bob:m1=delivered"}));
    // Closed: nothing is queued or sent any more, and closing again waits for the same closing.
    enqueue(receiptAckFor("bob", "m2"));
    flush();
    run(outbox->close());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(queued().size(), 1u);
}

// Kill safety: a child process queues receipts and flushes every third one
// to a peer that confirms at once, telling the test through a pipe each
// enqueue that returned and each send that was confirmed; the test kills it
// with SIGKILL at random moments. After reopening, the database is sound and
// every receipt whose enqueue returned is still queued or was sent.
enum class ReceiptStep : std::int64_t { queued = 0, sent = 1 };

constexpr int kReceiptKillRuns = 3;

std::string killMessageId(int round, std::int64_t index) {
    std::string id = test::numbered("r", round);
    id += '-';
    id += std::to_string(index);
    return id;
}

class ReceiptOutboxKillTest : public test::StorageTest {
protected:
    void queueUntilKilled(int round, int channel) {
        const auto tell = [channel](ReceiptStep step, std::int64_t index) {
            test::tellKillReport(channel, index * 2 + static_cast<std::int64_t>(step));
        };
        auto service = createService();
        test::runTask(service->open());
        ReceiptOutboxCallbacks callbacks;
        callbacks.now = [] { return kReceiptStart; };
        callbacks.accept = [](AckMessage) -> QCoro::Task<bool> { co_return true; };
        callbacks.reachable = [](const std::string&) { return true; };
        callbacks.send = [tell, round](AckMessage ack) -> QCoro::Task<bool> {
            const std::string prefix = test::numbered("r", round).append("-");
            tell(ReceiptStep::sent, std::stoll(ack.originalMessageId().substr(prefix.size())));
            co_return true;
        };
        callbacks.canQueueInternet = [](const std::string&) { return false; };
        ReceiptOutbox outbox(FeatureStore(*service), std::move(callbacks));
        for (std::int64_t index = 0;; ++index) {
            test::runTask(
                outbox.enqueue(receiptAckFor(test::numbered("peer", index % 3), killMessageId(round, index))));
            tell(ReceiptStep::queued, index);
            if (index % 3 == 2) test::runTask(outbox.flush());
        }
    }
};

TEST_F(ReceiptOutboxKillTest, EveryReturnedEnqueueIsQueuedOrSentAfterSigkill) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService(); }
    for (int round = 0; round < kReceiptKillRuns; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::set<std::int64_t> queued;
        std::set<std::int64_t> sent;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this, round](int channel) { queueUntilKilled(round, channel); },
            [&](std::int64_t word) { (word % 2 == 0 ? queued : sent).insert(word / 2); }));
        auto service = openService();
        std::set<std::string> stored;
        for (const auto& record : test::runTask(FeatureStore(*service).listInInsertionOrder())) {
            stored.insert(record.id);
        }
        for (const auto index : queued) {
            const std::string id = test::numbered("peer", index % 3).append(":").append(killMessageId(round, index));
            EXPECT_TRUE(stored.contains(id) || sent.contains(index)) << "lost " << id;
        }
        test::expectSoundAfterKill(service->database());
        test::runTask(service->closeAndWait());
    }
}

}  // namespace
}  // namespace ulvox

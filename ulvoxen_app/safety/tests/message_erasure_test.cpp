// Erasing message history: one message, one conversation and all history,
// each in one transaction with the arrival state of its own erasure and the
// arrival ingress records of what it deletes; commit failures; Bitchat
// history erasures against closing; and retention.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/history_rows_test_support.h"
#include "ulvoxen_app/safety/testing/arrival_rows_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/arrival_history_transaction.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/history/message_erasure.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {
namespace {

using test::HistoryRow;
using test::kMe;
using test::kOther;
using test::kPeer;

// SQLite turns a COMMIT into a rollback when its commit hook returns nonzero, so the flag alone
// decides whether a commit goes through. It is atomic because the test thread sets it while
// commits run on the storage worker.
int refuseArmedCommit(void* armed) { return static_cast<std::atomic<bool>*>(armed)->load() ? 1 : 0; }

// What an arrival erasure's one plan did: applied on the storage worker
// inside the deletion's transaction (it also leaves a record there, which a
// rollback takes away), and completed on the loop after the commit.
struct PlanProbe {
    explicit PlanProbe(std::string probeName) : name(std::move(probeName)) {}
    std::string name;
    // Atomic because the storage worker raises it and the test thread reads it; completed is
    // raised on the loop, so a plain int is enough.
    std::atomic<int> applied{0};
    int completed = 0;
};

// Both closures share the probe, so it lives as long as the transaction holds the plan. The count
// and the stored record answer different questions: after a rollback applied still says 1, while
// the record named after the probe is gone.
std::shared_ptr<ArrivalHistoryTransaction> probedTransaction(const std::shared_ptr<PlanProbe>& probe) {
    ArrivalErasurePlan plan;
    plan.apply = [probe](SqlTransaction& transaction) {
        ++probe->applied;
        transaction.database()
            .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES ('plan_probe', ?1, '{}', 0)")
            .bindAll(probe->name)
            .run();
    };
    plan.complete = [probe] { ++probe->completed; };
    return std::make_shared<ArrivalHistoryTransaction>(std::vector<ArrivalErasurePlan>{plan});
}

class MessageErasureTest : public test::StorageTest {
protected:
    // Opens the service by hand, with the configure step replaced, since the hook has to be on a
    // connection before the test uses it.
    void SetUp() override {
        // Every connection of the history gets a commit hook the test arms
        // to make a commit fail.
        auto options = encryptedHistoryOptions(databasePath(), test::historyKey());
        // The original configure step is captured before it is overwritten and runs first: an
        // encrypted database can't be used until its key is set. The flag is captured as a shared
        // pointer, because the hook itself gets only a raw one.
        options.configure = [keying = options.configure, armed = m_refuseCommits](SqlDatabase& database) {
            if (keying) keying(database);
            sqlite3_commit_hook(database.handle(), &refuseArmedCommit, armed.get());
        };
        m_service = std::make_unique<DatabaseService>(std::move(options), m_clock.function());
        test::runTask(m_service->open());
        // Done before a test body runs, so storeCheckIns asks the service for its recorder after
        // the ingress is attached.
        ArrivalIngress::attach(*m_service);
    }

    MessageErasure erasure() { return MessageErasure(*m_service); }
    SqlDatabase& db() { return m_service->database(); }

    HistoryRow row(const std::string& uniqueId, const std::string& from, const std::string& to,
                   std::optional<std::string> conversation = std::nullopt) {
        HistoryRow stored;
        stored.uniqueId = uniqueId;
        stored.fromDeviceId = from;
        stored.toDeviceId = to;
        // The direction follows from the sender: row("m", kMe, kPeer) is a sent row, row("m",
        // kPeer, kMe) a received one.
        stored.sent = from == kMe;
        stored.conversationId = std::move(conversation);
        return stored;
    }

    // Incoming texts from `from` carrying arrival check-ins, stored as
    // received messages are (their ingress records in the same transaction).
    void storeCheckIns(const std::string& from, const std::vector<std::pair<std::string, std::int64_t>>& messages) {
        // The creation time and the recorder are taken once, before the job is queued, so the
        // messages of one call share one createdAt.
        MessageInsertContext context;
        context.createdAt = m_service->messageCreationTimestamp();
        context.arrivalRecorder = m_service->arrivalRecorder();
        std::vector<Message> stored;
        for (const auto& [uniqueId, second] : messages) {
            Message message;
            message.fromDeviceId = from;
            message.toDeviceId = kMe;
            message.fromDisplayName = "Sender";
            message.toDisplayName = "Me";
            message.message = "on my way";
            message.uniqueId = uniqueId;
            // The second is an offset from a fixed base, so a message given 10 is older than one
            // given 20. The retention test interleaves these rows with HistoryRow rows by their
            // second, so both have to count from the same base.
            message.dateTime = MessageTime(std::chrono::seconds(1'704'067'200 + second));
            message.arrival = ArrivalCheckIn{"AAAAAAAAAAAAAAAAAAAAAAAA", 1, ArrivalState::active, 600, {}};
            stored.push_back(std::move(message));
        }
        // The job owns the messages, moved in, and a copy of the context. Rows and records are
        // committed together, and runTask waits for the job, so a test can read them as soon as
        // this returns.
        test::runTask(m_service->run([stored = std::move(stored), context](SqlDatabase& database) {
            SqlTransaction transaction(database);
            for (const auto& message : stored) MessageRows::insertInJob(database, message, context);
            transaction.commit();
        }));
    }

    // The names of the probes whose inserts were committed, sorted, so that expected lists don't
    // depend on which erasure ended first.
    std::vector<std::string> probeRecords() {
        auto statement = db().prepare("SELECT id FROM feature_records WHERE namespace = 'plan_probe' ORDER BY id");
        std::vector<std::string> ids;
        while (statement.step()) ids.push_back(statement.text(0));
        return ids;
    }

    // Gives the first column of the first row as an integer, which need not be a count: the erase
    // step records are read through it too. The query has to yield a row, as the result of step is
    // not looked at.
    std::int64_t count(const std::string& sql) {
        auto statement = db().prepare(sql);
        statement.step();
        return statement.integer(0);
    }

    // Declared before m_service and so destroyed after it: the service's connections hold a raw
    // pointer to this flag in their commit hooks.
    std::shared_ptr<std::atomic<bool>> m_refuseCommits = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<DatabaseService> m_service;
};

// Erasing a private conversation takes the rows of both directions with their records, and leaves
// what the same two devices have in a group as well as what belongs to another device.
TEST_F(MessageErasureTest, AConversationGoesWithItsCheckInsAndNothingElse) {
    test::storeHistoryRows(db(), {row("to-peer", kMe, kPeer), row("group-from-me", kMe, "group:team", "group:team"),
                                  row("to-other", kMe, kOther)});
    storeCheckIns(kPeer, {{"from-peer", 10}});
    storeCheckIns(kOther, {{"from-other", 20}});
    test::storeArrivalRecord(db(), kPeer, "group-from-peer", std::string("team"));

    // The peer is named first here, yet "to-peer", which this device sent, goes as well as
    // "from-peer": the order of the pair doesn't choose a direction.
    test::runTask(erasure().deleteConversation(kPeer, kMe));
    EXPECT_EQ(test::storedUniqueIds(db()), (std::vector<std::string>{"from-other", "group-from-me", "to-other"}));
    // "group-from-peer" has the erased peer as its author but belongs to a group, so the author
    // alone must not be what selects a record.
    EXPECT_EQ(test::arrivalRecordMessages(db()), (std::vector<std::string>{"from-other", "group-from-peer"}));
    EXPECT_EQ(m_service->pendingMutations(), 0);
}

// Erasing by message id has to reach the ingress record of that id and no other, for a private
// message and for a group one.
TEST_F(MessageErasureTest, AMessageGoesWithItsCheckInOnly) {
    storeCheckIns(kPeer, {{"first", 10}, {"second", 20}});
    test::storeArrivalRecord(db(), kOther, "group-clip", std::string("team"));
    test::runTask(erasure().deleteMessage("first"));
    EXPECT_EQ(test::storedUniqueIds(db()), std::vector<std::string>{"second"});
    EXPECT_EQ(test::arrivalRecordMessages(db()), (std::vector<std::string>{"group-clip", "second"}));
    // A group message's record goes with it too.
    test::runTask(erasure().deleteMessage("group-clip"));
    // "group-clip" was stored as a record without a message row, so its record goes even though
    // the erasure finds no row to delete.
    EXPECT_EQ(test::arrivalRecordMessages(db()), std::vector<std::string>{"second"});
}

// Arrival plans reach a deletion through the context handed to it. Three deletions overlap here:
// one held open with the first plan, one complete with the second, and one with no context, which
// must apply neither.
TEST_F(MessageErasureTest, TwoErasuresAtOnceEachApplyOnlyTheirOwnArrivalPlans) {
    test::storeHistoryRows(db(), {row("m1", kMe, kPeer), row("m2", kMe, kOther), row("m3", kMe, kPeer)});
    const auto first = std::make_shared<PlanProbe>("first");
    const auto second = std::make_shared<PlanProbe>("second");
    const auto firstTransaction = probedTransaction(first);

    // The first erasure waits inside its context while the second one and a
    // deletion outside any erasure run to their ends.
    SharedResult<void> gate;
    DatabaseService* service = m_service.get();
    // fromTask keeps the first erasure going without waiting for it, so the test can run others
    // while this one is stopped at the gate.
    auto firstErasure = SharedResult<void>::fromTask(withArrivalErasure(
        firstTransaction, [service, gate](HistoryErasureContext context) -> QCoro::Task<void> {
            co_await gate;
            // The MessageErasure is a temporary that is gone before the await on the next line, so
            // the deletion has to carry on without it.
            auto deleting = MessageErasure(*service).deleteMessage("m1", context);
            co_await deleting;
        }));
    // Runs to its end while the first erasure is still open. If the plans were kept in one place
    // shared by the service, this deletion would pick up the first plan too.
    test::runTask(withArrivalErasure(probedTransaction(second), [service](HistoryErasureContext context) {
        return MessageErasure(*service).deleteConversation(kMe, kOther, std::move(context));
    }));
    test::runTask(erasure().deleteMessage("m3"));
    // Checked before the gate opens: one applied and completed plan for the second erasure,
    // nothing for the first, and m3's deletion without a context has changed neither count.
    EXPECT_EQ(second->applied.load(), 1);
    EXPECT_EQ(second->completed, 1);
    EXPECT_EQ(first->applied.load(), 0);
    EXPECT_EQ(probeRecords(), std::vector<std::string>{"second"});

    // From here the first erasure can delete m1, and only now may its own plan be applied.
    gate.complete();
    test::runTask(test::awaitResult(firstErasure));
    EXPECT_EQ(first->applied.load(), 1);
    EXPECT_EQ(first->completed, 1);
    EXPECT_TRUE(firstTransaction->committed());
    // Still 1: the commit of the first erasure doesn't run the second plan again.
    EXPECT_EQ(second->applied.load(), 1);
    EXPECT_EQ(probeRecords(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(test::storedUniqueIds(db()).empty());
}

// A plan is applied before the commit and completed after it, so a refused commit has to undo the
// first and skip the second.
TEST_F(MessageErasureTest, ACommitFailureRollsTheArrivalPlansBackAndNeverReportsACommit) {
    storeCheckIns(kPeer, {{"m1", 10}});
    const auto probe = std::make_shared<PlanProbe>("failing");
    const auto transaction = probedTransaction(probe);
    DatabaseService* service = m_service.get();
    // Armed after the check-in is stored, since the hook refuses each commit on the connection
    // while the flag is set, the one of storeCheckIns included.
    m_refuseCommits->store(true);
    // The text shows the layers the failure passes through: the refused COMMIT statement, the
    // transaction, then the deletion, each putting its own words in front. SQLite reports a commit
    // stopped by its hook as a constraint error.
    test::expectTaskError<DatabaseException>(
        withArrivalErasure(transaction,
                           [service](HistoryErasureContext context) {
                               return MessageErasure(*service).deleteMessage("m1", std::move(context));
                           }),
        "DatabaseException: Failed to delete message: DatabaseException: Failed to commit transaction: Failed to run "
        "statement: constraint failed");
    m_refuseCommits->store(false);

    // Applied once although nothing was kept: the plan did run inside the transaction, so the
    // empty record list below comes from the rollback and not from a plan that was skipped.
    EXPECT_EQ(probe->applied.load(), 1);
    EXPECT_EQ(probe->completed, 0);
    EXPECT_FALSE(transaction->committed());
    // Code that must not go on without a commit gets an exception here instead of a false it could
    // overlook.
    test::expectError<StateError>([&] { transaction->requireCommitted(); }, "History erasure did not commit");
    EXPECT_TRUE(probeRecords().empty());
    // The message row and its ingress record are both back, so a failed erasure can't leave one
    // without the other.
    EXPECT_EQ(test::storedUniqueIds(db()), std::vector<std::string>{"m1"});
    EXPECT_EQ(test::arrivalRecordMessages(db()), std::vector<std::string>{"m1"});
    EXPECT_EQ(m_service->pendingMutations(), 0);
}

// The erasure reaches the message rows, private and group, incoming files and their chunks, the
// voice cache, the ingress records and the private outbox. The safety_status row is planted to
// show that feature records are not emptied as a whole.
TEST_F(MessageErasureTest, ErasingAllHistoryEmptiesEveryMessageStoreInOneTransaction) {
    test::storeHistoryRows(db(), {row("m1", kMe, kPeer), row("g1", kMe, "group:team", "group:team")});
    storeCheckIns(kPeer, {{"m2", 10}});
    for (const char* sql :
         {"INSERT INTO incoming_files (id, sender, size, updated) VALUES ('f1', 'device-peer', 10, 'now')",
          "INSERT INTO incoming_chunks (id, offset, bytes) VALUES ('f1', 0, x'00')",
          "INSERT INTO area_voice_cache (account, id, descriptor, deadline, received_at) VALUES ('a', 'v', '{}', 0, 0)",
          "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('private_outbox', 'o1', '{}', 0)",
          "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('safety_status', 'pending', '{}', 0)"}) {
        db().execute(sql);
    }
    // Stores how many messages are left when this step runs, so the order can be read afterwards:
    // 3 means it ran before the messages were deleted.
    m_service->setBitchatHistoryEraser([](SqlTransaction& transaction) {
        transaction.database().execute(
            "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES ('erase_steps', 'bitchat', "
            "(SELECT count(*) FROM messages), 0)");
    });
    // The same trick with the incoming files, where 0 means they were already deleted. OR REPLACE
    // lets a second erasure write the same step record again.
    m_service->setPrivateRoomTextEraser([](SqlTransaction& transaction) {
        transaction.database().execute(
            "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES ('erase_steps', 'rooms', "
            "(SELECT count(*) FROM incoming_files), 0)");
    });
    // Read before the erasure, so the checks below are on the steps taken from here and not on
    // absolute numbers.
    const auto bitchatGeneration = m_service->bitchatHistoryGeneration();
    const auto publicGeneration = m_service->publicHistoryGeneration();

    // The 3 are the rows m1, g1 and m2; the file, its chunk, the cache entry and the outbox record
    // are deleted without being counted.
    EXPECT_EQ(test::runTask(erasure().deleteAllMessages()), 3);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM incoming_files") + count("SELECT count(*) FROM incoming_chunks") +
                  count("SELECT count(*) FROM area_voice_cache"),
              0);
    EXPECT_TRUE(test::arrivalRecordMessages(db()).empty());
    EXPECT_EQ(count("SELECT count(*) FROM feature_records WHERE namespace = 'private_outbox'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM feature_records WHERE namespace = 'safety_status'"), 1);
    // Both steps ran inside the erasure: the messages still there, the
    // incoming files already gone.
    EXPECT_EQ(count("SELECT data FROM feature_records WHERE namespace = 'erase_steps' AND id = 'bitchat'"), 3);
    EXPECT_EQ(count("SELECT data FROM feature_records WHERE namespace = 'erase_steps' AND id = 'rooms'"), 0);
    EXPECT_EQ(m_service->bitchatHistoryGeneration(), bitchatGeneration + 1);
    EXPECT_EQ(m_service->publicHistoryGeneration(), publicGeneration + 1);
    EXPECT_EQ(m_service->runningBitchatErasures(), 0u);

    // An empty history still retires both histories.
    EXPECT_EQ(test::runTask(erasure().deleteAllMessages()), 0);
    // The result was 0 deleted rows, yet both generations move on again, from +1 to +2: they count
    // erasures, not rows.
    EXPECT_EQ(m_service->bitchatHistoryGeneration(), bitchatGeneration + 2);
    EXPECT_EQ(m_service->publicHistoryGeneration(), publicGeneration + 2);
}

// One step that throws must bring back everything the erasure had deleted by then, and keep the
// arrival plan from completing.
TEST_F(MessageErasureTest, AFailingEraseStepKeepsTheWholeHistory) {
    test::storeHistoryRows(db(), {row("m1", kMe, kPeer)});
    storeCheckIns(kPeer, {{"m2", 10}});
    db().execute("INSERT INTO feature_records (namespace, id, data, updated) VALUES ('private_outbox', 'o1', '{}', 0)");
    // Throws from inside the erasure's transaction, so the error leaves it before a commit.
    m_service->setPrivateRoomTextEraser([](SqlTransaction&) { throw StateError("rooms unavailable"); });
    const auto revision = m_service->bitchatHistoryRevision();
    const auto probe = std::make_shared<PlanProbe>("all");
    DatabaseService* service = m_service.get();
    test::expectTaskError<DatabaseException>(
        withArrivalErasure(probedTransaction(probe),
                           [service](HistoryErasureContext context) {
                               return MessageErasure(*service).deleteAllMessages(std::move(context));
                           }),
        "DatabaseException: Failed to delete all messages: rooms unavailable");
    EXPECT_EQ(test::storedUniqueIds(db()), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(test::arrivalRecordMessages(db()), std::vector<std::string>{"m2"});
    EXPECT_EQ(count("SELECT count(*) FROM feature_records WHERE namespace = 'private_outbox'"), 1);
    // The probe's count is not checked, only what lasts: no record of the plan, and below no
    // completion.
    EXPECT_TRUE(probeRecords().empty());
    EXPECT_EQ(probe->completed, 0);
    // The Bitchat erasure settled and raised the revision as it started and ended.
    EXPECT_EQ(m_service->runningBitchatErasures(), 0u);
    EXPECT_EQ(m_service->bitchatHistoryRevision(), revision + 2);
}

// Closing must let an erasure that has begun finish all its jobs, and must turn away one that
// comes later before its body starts.
TEST_F(MessageErasureTest, CloseWaitsForARunningBitchatErasureAndThenRefusesNewOnes) {
    std::vector<std::int64_t> revisions;
    m_service->setBitchatHistoryRevisionListener([&revisions](std::int64_t revision) { revisions.push_back(revision); });
    // The erasure's first job holds the worker; its second is queued behind
    // it when closing begins, and still runs.
    std::binary_semaphore started{0};
    // The semaphore tells the test that the first job is on the worker; this latch keeps the job
    // there until the test has looked at the half-closed service.
    std::latch release{1};
    DatabaseService* service = m_service.get();
    // Both jobs are queued before the first await. If the second were queued after it, closing
    // would already have begun by then, and the test would be about a new job instead of a waiting
    // one.
    auto body = [service, &started, &release]() -> QCoro::Task<std::int64_t> {
        auto first = service->run([&started, &release](SqlDatabase&) {
            started.release();
            release.wait();
        });
        auto second = service->run([](SqlDatabase& database) { return database.userVersion(); });
        co_await first;
        const std::int64_t version = co_await second;
        co_return version;
    };
    // A lambda's captures live in its closure and not in the coroutine's frame, so body is a local
    // that lasts until the erasure has been awaited.
    auto erasing = SharedResult<std::int64_t>::fromTask(m_service->withBitchatHistoryErasure(body));
    // Blocks until the worker is inside the first job; otherwise closing could start before the
    // erasure holds the worker.
    started.acquire();
    auto closing = SharedResult<void>::fromTask(m_service->closeAndWait());
    // A second close while the first is still waiting has to end as well, and not hang or fail.
    auto closingAgain = SharedResult<void>::fromTask(m_service->closeAndWait());
    // Gives the loop a turn, so a close that didn't wait for the erasure would have the chance to
    // finish before the check below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(closing.isFinished());
    EXPECT_EQ(m_service->runningBitchatErasures(), 1u);
    EXPECT_EQ(m_service->pendingMutations(), 1);

    release.count_down();
    // The value comes from the second job, which read the schema version from the database: it was
    // still open when that job ran, after closing had been asked for.
    EXPECT_EQ(test::runTask(test::awaitResult(erasing)), DatabaseService::kSchemaVersion);
    test::runTask(test::awaitResult(closing));
    test::runTask(test::awaitResult(closingAgain));
    EXPECT_FALSE(m_service->isOpen());
    EXPECT_EQ(m_service->pendingMutations(), 0);
    // Raised as the erasure started and as the service closed; its end,
    // after closing, raised nothing.
    EXPECT_EQ(revisions, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(m_service->bitchatHistoryGeneration(), 2);

    bool ran = false;
    auto late = [&ran]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    };
    test::expectTaskError<StateError>(m_service->withBitchatHistoryErasure(late), "Database is closed");
    test::expectTaskError<StateError>(erasure().deleteAllMessages(), "Database is closed");
    // The flag is set by the body's first statement, so false means the refusal came before the
    // body started.
    EXPECT_FALSE(ran);
}

// Retention counts the rows of one conversation, both directions together, and deletes the oldest
// beyond the limit, along with the check-ins of those rows and no others.
TEST_F(MessageErasureTest, RetentionKeepsTheNewestRowsAndRemovesTheCheckInsOfExactlyThoseItDeleted) {
    struct Case {
        int stored;
        std::int64_t keep;
    };
    // The cases give 10, 0, 0, 5 and 8 deleted rows: over the limit, exactly at it, below it, a
    // small limit, and a limit of 0 that empties the conversation.
    for (const Case& entry : {Case{60, 50}, Case{50, 50}, Case{40, 50}, Case{8, 3}, Case{8, 0}}) {
        SCOPED_TRACE(std::to_string(entry.stored) + " stored, keep " + std::to_string(entry.keep));
        // The ids repeat from case to case, so rows and records of the last case have to go first.
        db().execute("DELETE FROM messages");
        db().execute("DELETE FROM feature_records");
        // Odd numbers come from the peer with a check-in, even ones go to it;
        // the row numbered n is n seconds old in reverse: higher is newer.
        std::vector<std::pair<std::string, std::int64_t>> checkIns;
        std::vector<HistoryRow> sent;
        for (int number = 1; number <= entry.stored; ++number) {
            const std::string id = test::numbered("n", 1000 + number);
            if (number % 2 == 1) {
                checkIns.emplace_back(id, number * 10);
            } else {
                HistoryRow outgoing = row(id, kMe, kPeer);
                outgoing.second = number * 10;
                sent.push_back(outgoing);
            }
        }
        test::storeHistoryRows(db(), sent);
        storeCheckIns(kPeer, checkIns);
        // Older than everything, but of another conversation.
        storeCheckIns(kOther, {{"other", 0}});

        const auto mutations = m_service->mutationSequence();
        // Clamped at 0, because with 40 stored and 50 to keep the difference is -10.
        const std::int64_t expectedDeleted = std::max<std::int64_t>(0, entry.stored - entry.keep);
        EXPECT_EQ(test::runTask(erasure().enforceMessageRetentionPolicy(kMe, kPeer, entry.keep)), expectedDeleted);
        // The sequence moves by two in each case, also in those where no row is deleted.
        EXPECT_EQ(m_service->mutationSequence(), mutations + 2);

        std::vector<std::string> keptRows{"other"};
        std::vector<std::string> keptRecords{"other"};
        // What survives starts right after the deleted ones. With 8 stored and 3 to keep, 1 to 5
        // go and 6, 7 and 8 stay; of these only 7 is odd, so only its check-in record is left
        // beside "other".
        for (int number = static_cast<int>(expectedDeleted) + 1; number <= entry.stored; ++number) {
            const std::string id = test::numbered("n", 1000 + number);
            keptRows.push_back(id);
            if (number % 2 == 1) keptRecords.push_back(id);
        }
        // "other" was put in first, while the helpers list ids in order, so the expected lists are
        // sorted to match.
        std::sort(keptRows.begin(), keptRows.end());
        std::sort(keptRecords.begin(), keptRecords.end());
        EXPECT_EQ(test::storedUniqueIds(db()), keptRows);
        EXPECT_EQ(test::arrivalRecordMessages(db()), keptRecords);
    }
    // A negative limit is refused with an error, and not taken as 0, which would delete the whole
    // conversation.
    test::expectTaskError<DatabaseException>(erasure().enforceMessageRetentionPolicy(kMe, kPeer, -1),
                                             "DatabaseException: Failed to enforce message retention policy: keep");
}

}  // namespace
}  // namespace ulvox

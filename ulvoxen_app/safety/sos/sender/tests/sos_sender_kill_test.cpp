// Kill safety: a child process dispatches, ends and resumes SOS batches on
// a real history database and is killed with SIGKILL at a random moment.
// After the restart every record reads, every batch the child reported is
// stored with what it reported, every job marked handed over is in the
// outbox, and one more pass delivers the rest with exactly one message or
// post per job and end notice.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sender/feature_sos_records.h"
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::test {
namespace {

constexpr const char* kOutbox = "sos_kill_outbox";
constexpr int kKillRounds = 3;
// Once this many batches are dispatched the child only repeats resumption passes, so it stays
// alive until the kill.
constexpr std::int64_t kDispatches = 60;

// The outbox and the group engine keep one message or post per unique id or
// token, in the same database as the SOS records.
class OutboxHost final : public FakeSosHost {
public:
    // Child and parent both build this host, so the targets stored by the killed process still
    // resolve after the restart.
    explicit OutboxHost(FeatureStore store) : m_store(store) {
        addContact("a");
        addContact("b");
        addGroup("g");
    }

    QCoro::Task<void> queueControl(sos::SosControlMessage control) override {
        // Only the unique id is persisted; the admission check and the failure counters of the
        // base host play no part here.
        auto keeping = keep(control.message.uniqueId);
        co_await keeping;
    }
    QCoro::Task<void> postGroup(sos::SosGroupPost post) override {
        // The prefix keeps group tokens apart from message ids in the shared namespace. An end
        // notice carries its own update token and so gets its own entry.
        auto keeping = keep("post:" + (post.sosToken ? *post.sosToken : post.sosUpdateToken.value_or("")));
        co_await keeping;
    }
    QCoro::Task<std::optional<Message>> readPrivateMessage(std::string uniqueId) override {
        // Reads the database rather than memory, so messages queued by the killed process are
        // found too.
        auto reading = m_store.read(kOutbox, uniqueId);
        if (!co_await reading) co_return std::nullopt;
        Message message;
        message.uniqueId = uniqueId;
        co_return message;
    }
    bool groupHoldsPost(const std::string&, const std::string& postId) const override {
        // Takes the token after the last colon, so an id ending in ":k7x1" is looked up as
        // "post:k7x1". The group id can be ignored because there is just one group.
        const auto colon = postId.rfind(':');
        return colon != std::string::npos && m_kept.contains("post:" + postId.substr(colon + 1));
    }
    // What an earlier run left in the outbox.
    QCoro::Task<void> preload() {
        // groupHoldsPost cannot await a database read, so m_kept must be filled before the service
        // starts. The child skips this because each round begins with an empty outbox.
        auto listing = m_store.list(kOutbox);
        for (const FeatureRecord& record : co_await listing) m_kept.insert(record.id);
    }
    std::string newToken() override {
        // The counter starts again at 1 in each host, so the random part is what separates tokens
        // of the child from those made after the restart.
        std::string token = "k" + std::to_string(std::random_device{}()) + "x" + std::to_string(++tokens);
        token.resize(24, 'A');
        return token;
    }

private:
    QCoro::Task<void> keep(std::string id) {
        auto reading = m_store.read(kOutbox, id);
        // An id already stored is left alone, so a hand-over repeated after a kill adds nothing.
        // m_kept is updated after the write, so it never claims a post the database does not hold.
        if (co_await reading) co_return;
        auto writing = m_store.put(kOutbox, id, "{}");
        co_await writing;
        m_kept.insert(std::move(id));
    }

    FeatureStore m_store;
    std::set<std::string> m_kept;
};

std::string textOf(int round, std::int64_t index) {
    // The text identifies a dispatch across the restart: the parent knows only the reported index
    // and finds its batch by this string.
    return "SOS " + std::to_string(round) + "-" + std::to_string(index);
}

class SosSenderKillTest : public StorageTest {
protected:
    void workUntilKilled(int round, int channel) {
        auto database = createService();
        runTask(database->open());
        FeatureStore store(*database);
        sos::FeatureSosRecords records(store);
        OutboxHost host(store);
        VirtualTimerFactory timers;
        sos::SosSenderService service(host, records, timers);
        service.onInit();
        runTask(awaitResult(service.ready()));
        // The loop has no exit; only the kill ends it.
        for (std::int64_t index = 0;; ++index) {
            if (index < kDispatches) {
                sos::SosDispatchRequest request;
                request.targets = {PrivateTarget("a", "A"), PrivateTarget("b", "B"), PrivateTarget("g", "G", 1)};
                request.nearby = index % 3 == 0;
                request.text = textOf(round, index);
                const SosBatch batch = runTask(service.dispatch(request));
                // Reported only after dispatch has returned, so a reported batch must be stored.
                // Even words mean dispatched and odd ones ended: index 7 sends 14 here and 15
                // after its end.
                tellKillReport(channel, index * 2);
                if (index % 2 == 1) {
                    runTask(service.closeBatch(batch.id, AuthorUpdateStatus::resolved, "safe"));
                    tellKillReport(channel, index * 2 + 1);
                }
            }
            runTask(awaitResult(service.resume()));
        }
    }

    std::vector<SosBatch> storedBatches(FeatureStore& store) {
        std::vector<SosBatch> batches;
        for (const FeatureRecord& record : runTask(store.list(sos::kBatchNamespace))) {
            const Value value = parseJson(record.data);
            // Matches the default public id of the fake host, which both processes use.
            EXPECT_EQ(value.asMap().get("owner"), Value("public-me"));
            batches.push_back(SosBatch::parse(value.asMap().get("batch")));
            EXPECT_EQ(batches.back().id, record.id);
        }
        return batches;
    }

    static std::set<std::string> outboxOf(FeatureStore& store) {
        std::set<std::string> ids;
        for (const FeatureRecord& record : runTask(store.list(kOutbox))) ids.insert(record.id);
        return ids;
    }

    static std::string handOver(const SosBatch& batch, const PendingSos& job, bool end) {
        // Must yield the same key that OutboxHost stores. With end set, the batch needs a closure
        // holding a token for this job.
        const std::string id = end ? *sos::find(batch.closure->tokens, job.id) : job.id;
        return job.target.isGroup() ? "post:" + id : id;
    }
};

TEST_F(SosSenderKillTest, NothingAdmittedIsLostAndNothingGoesTwice) {
    const auto seed = std::random_device{}();
    // Adds the seed to any failure message, since the random kill moment is drawn from it.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService(); }
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::set<std::int64_t> dispatched;
        std::set<std::int64_t> ended;
        // The parent undoes the child's encoding, so word 15 adds index 7 to ended.
        ASSERT_NO_FATAL_FAILURE(runUntilKilled(
            random, [this, round](int channel) { workUntilKilled(round, channel); },
            [&](std::int64_t word) { (word % 2 == 0 ? dispatched : ended).insert(word / 2); }));
        auto database = openService();
        FeatureStore store(*database);
        const std::vector<SosBatch> batches = storedBatches(store);
        std::set<std::string> outbox = outboxOf(store);
        for (const std::int64_t index : dispatched) {
            const auto found = std::find_if(batches.begin(), batches.end(),
                                            [&](const SosBatch& batch) { return batch.text == textOf(round, index); });
            // Has to be fatal, because found is dereferenced below.
            ASSERT_NE(found, batches.end()) << "lost dispatch " << index;
            // The check goes one way only: a kill between the end and its report leaves a closure
            // that was never reported, which is fine.
            if (ended.contains(index)) EXPECT_TRUE(found->closure) << "lost end " << index;
        }
        for (const SosBatch& batch : batches) {
            for (const PendingSos& job : batch.jobs) {
                // A job in the outbox but not marked admitted is allowed, as the kill may fall
                // between the two writes. The reverse would mean a lost message.
                if (sos::contains(batch.admitted, job.id)) EXPECT_TRUE(outbox.contains(handOver(batch, job, false)));
                if (batch.closure && sos::contains(batch.closure->admitted, job.id)) {
                    EXPECT_TRUE(outbox.contains(handOver(batch, job, true)));
                }
            }
        }

        // One pass after the restart finishes the work, once per job.
        {
            sos::FeatureSosRecords records(store);
            OutboxHost host(store);
            // Must come before the service is built and initialized, or posts from the killed run
            // would look missing.
            runTask(host.preload());
            VirtualTimerFactory timers;
            sos::SosSenderService service(host, records, timers);
            service.onInit();
            runTask(awaitResult(service.ready()));
            runTask(awaitResult(service.resume()));
            EXPECT_EQ(service.unreadableCount(), 0u);
            EXPECT_FALSE(service.retryNeeded());
            runTask(service.onClose());
        }
        std::size_t expected = 0;
        for (const SosBatch& batch : storedBatches(store)) {
            // Each job leaves one entry, and a second one if its batch was ended. A batch of three
            // jobs counts 3, or 6 once closed. Nearby copies stay in the fake host's memory and
            // are not counted.
            expected += batch.jobs.size() * (batch.closure ? 2 : 1);
            EXPECT_EQ(batch.admitted.size(), batch.jobs.size());
            if (batch.closure) EXPECT_EQ(batch.closure->admitted.size(), batch.jobs.size());
        }
        outbox = outboxOf(store);
        // Comparing the total catches a job handed over under a second id as well as a missing
        // one.
        EXPECT_EQ(outbox.size(), expected);
        // The count above covers the whole outbox, so both namespaces must be empty before the
        // next round.
        runTask(store.clear(sos::kBatchNamespace));
        runTask(store.clear(kOutbox));
        expectSoundAfterKill(database->database());
        runTask(database->closeAndWait());
    }
}

}  // namespace
}  // namespace ulvox::test

// Resumption on virtual time: the 24-hour window of stored work and the
// 6-hour window of the public copy, which targets are revoked, the outbox's
// verdict read back, end notices whose SOS is gone, the 30-second timer,
// erasures that hold everything back, and a clock set back across a
// restart.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Plants work in the records or dispatches it, then checks what the service's resumption pass
// makes of it. Work reaches `host.queued`, `host.posts` or `host.published`, is marked failed, or
// waits with `retryNeeded()` true until `advance(30s)` brings the next try. Closing and opening
// again stands for a restart, so whatever has to survive must be in `records` by then. The table
// tests replace the records for each row, since work left by one case would be resumed in the
// next.
class SosResumptionTest : public SosSenderTest {
protected:
    void SetUp() override {
        host.addContact("a");
        host.addGroup("g");
    }
    // Finds single stored jobs and the jobs of batches alike. Null means that the job was
    // delivered or pruned; work given up is still found until then.
    const PendingSos* listed(const std::string& id) const {
        for (const PendingSos& item : service->pending()) {
            if (item.id == id) return &item;
        }
        return nullptr;
    }
};

TEST_F(SosResumptionTest, StoredWorkGoesOnlyWithinADayOfItsCreation) {
    struct Case {
        const char* name;
        std::chrono::microseconds age;
        bool sent;
    };
    const std::vector<Case> table{
        {"23 hours 59 minutes old", 23h + 59min, true},
        {"24 hours old", 24h, false},
        {"created in the future", -1min, false},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        records = MemorySosRecords();
        host.queued.clear();
        host.history.clear();
        // A negative age gives a creation time ahead of the clock: -1min is one minute in the
        // future, which is refused like work that is too old.
        const PendingSos item = work(host.newToken(), contact("a"), host.clock - row.age);
        plantWork(item);
        open();
        EXPECT_EQ(host.queued.size(), row.sent ? 1u : 0u);
        if (row.sent) {
            EXPECT_FALSE(records.get(sos::kPendingNamespace, item.id));
            EXPECT_EQ(host.queued[0].message.uniqueId, item.id);
            // The message keeps the id and time of the stored work, so a late delivery still shows
            // when the SOS was raised.
            EXPECT_EQ(host.queued[0].message.dateTime, item.created);
            EXPECT_FALSE(listed(item.id));
        } else {
            ASSERT_TRUE(listed(item.id));
            // Work given up stays listed and stored, but does not ask for a retry.
            EXPECT_TRUE(listed(item.id)->failed);
            EXPECT_TRUE(records.get(sos::kPendingNamespace, item.id));
        }
        EXPECT_FALSE(service->retryNeeded());
        close();
    }
}

TEST_F(SosResumptionTest, RevokedTargets) {
    // `failed` gives the job up, while `waits` keeps it and asks for a retry, for groups about
    // which nothing can be decided yet.
    enum class Outcome { sent, failed, waits };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        PrivateTarget target;
        Outcome outcome;
    };
    // The engine refuses posts to groups it cannot judge yet.
    auto engineNotReady = [this] { host.failPosts = 1000; };
    const std::vector<Case> table{
        {"a blocked contact", [this] { host.blocked.insert("a"); }, contact("a"), Outcome::failed},
        {"a contact whose consent expired", [this] { host.consented.erase("a"); }, contact("a"), Outcome::failed},
        {"a contact", [] {}, contact("a"), Outcome::sent},
        {"groups not started",
         [&] {
             host.started = false;
             engineNotReady();
         },
         group("g"), Outcome::waits},
        {"a quarantined group",
         [&] {
             host.quarantined.insert("g");
             engineNotReady();
         },
         group("g"), Outcome::waits},
        {"another epoch", [] {}, group("g", 2), Outcome::failed},
        {"only blocked members", [this] { host.groupsById["g"].view.otherUnblockedJoined = 0; }, group("g"),
         Outcome::failed},
        {"a group not accepted", [this] { host.groupsById["g"].view.accepted = false; }, group("g"), Outcome::failed},
        {"a declined group", [this] { host.groupsById["g"].view.declined = true; }, group("g"), Outcome::failed},
        {"a group not permitted", [this] { host.groupsById["g"].view.permitted = false; }, group("g"), Outcome::failed},
        {"an unknown group", [] {}, group("unknown"), Outcome::failed},
        {"a group", [] {}, group("g"), Outcome::sent},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        records = MemorySosRecords();
        // The arrangements change the host itself, so each row gets a new one, and `SetUp()` adds
        // the contact and the group again.
        host = FakeSosHost();
        SetUp();
        row.arrange();
        const PendingSos item = work(host.newToken(), row.target, host.clock);
        plantWork(item);
        open();
        const PendingSos* shown = listed(item.id);
        switch (row.outcome) {
            case Outcome::sent:
                EXPECT_FALSE(shown);
                EXPECT_EQ(host.posts.size() + host.queued.size(), 1u);
                break;
            case Outcome::failed:
                ASSERT_TRUE(shown);
                EXPECT_TRUE(shown->failed);
                EXPECT_FALSE(service->retryNeeded());
                break;
            case Outcome::waits:
                ASSERT_TRUE(shown);
                EXPECT_FALSE(shown->failed);
                EXPECT_TRUE(service->retryNeeded());
                break;
        }
        close();
    }
}

TEST_F(SosResumptionTest, AContactWhoseMessageAlreadyFailedIsGivenUp) {
    const PendingSos item = work(host.newToken(), contact("a"), host.clock);
    plantWork(item);
    Message failed;
    failed.uniqueId = item.id;
    failed.status = MessageStatus::failed;
    host.history[item.id] = failed;
    // With the hand-over refused, the stored message decides. It is marked failed there, so the
    // job is given up instead of tried again.
    host.failQueues = 1;
    open();
    ASSERT_TRUE(listed(item.id));
    EXPECT_TRUE(listed(item.id)->failed);
    EXPECT_FALSE(service->retryNeeded());
    // Without that verdict a failed hand-over waits and asks for a retry.
    const PendingSos other = work(host.newToken(), contact("a"), host.clock);
    plantWork(other);
    host.failQueues = 1;
    reopen();
    EXPECT_TRUE(service->retryNeeded());
    ASSERT_TRUE(listed(other.id));
    EXPECT_FALSE(listed(other.id)->failed);
    advance(30s);
    EXPECT_FALSE(listed(other.id));
    EXPECT_FALSE(service->retryNeeded());
}

TEST_F(SosResumptionTest, APublicCopyGoesOnlyWithinSixHours) {
    const SosBatch batch = makeBatch({}, host.clock, true);
    plantBatch(batch);
    // Exactly 6 hours is already too late. Contact work of that age would still go, as its window
    // is 24 hours.
    host.clock += 6h;
    open();
    EXPECT_TRUE(host.published.empty());
    EXPECT_TRUE(storedBatch(batch.id)->publicFailed);
    advance(30s);
    EXPECT_TRUE(host.published.empty());
}

TEST_F(SosResumptionTest, AGroupJobIsPostedOnceUnderItsJobId) {
    open();
    const SosBatch batch = dispatch({group("g")});
    // A pass cut off after the post but before its record was saved.
    plantBatch(batch);
    reopen();
    // The reopened service meets the job again, but its id is already on a post, so the count
    // stays at 1.
    ASSERT_EQ(host.posts.size(), 1u);
    EXPECT_EQ(host.posts[0].sosToken, batch.jobs[0].id);
    EXPECT_EQ(host.posts[0].actionTime, batch.created);
}

TEST_F(SosResumptionTest, EndNoticesWhoseSosIsGoneAreUnavailable) {
    open();
    const SosBatch batch = dispatch({contact("a"), group("g")});
    // Removes what the end notices would answer: the message in the contact's history and the
    // posts of the group.
    host.history.erase(batch.jobs[0].id);
    host.groupsById["g"].posts.clear();
    run(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, "safe"));
    settle();
    const SosBatch closed = *storedBatch(batch.id);
    EXPECT_EQ(closed.closure->unavailable, (sos::TextSet{batch.jobs[0].id, batch.jobs[1].id}));
    // The counts of 1 are the SOS itself; no end notice went to either target.
    EXPECT_EQ(host.queued.size(), 1u);
    EXPECT_EQ(host.posts.size(), 1u);
    ASSERT_TRUE(service->feedback());
    EXPECT_TRUE(service->feedback()->unsettled);
}

TEST_F(SosResumptionTest, AGroupEndWaitsWhileGroupsAreUnavailable) {
    open();
    const SosBatch batch = dispatch({group("g")});
    // Groups that cannot be reached for now must not be mistaken for a missing SOS: the end waits
    // and is admitted later.
    host.available = false;
    run(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, "safe"));
    settle();
    EXPECT_TRUE(service->retryNeeded());
    EXPECT_TRUE(storedBatch(batch.id)->closure->admitted.empty());
    host.available = true;
    advance(30s);
    EXPECT_EQ(storedBatch(batch.id)->closure->admitted, sos::TextSet{batch.jobs[0].id});
    ASSERT_EQ(host.posts.size(), 2u);
    // A group's end refers to the post, while a contact's refers to the job id.
    EXPECT_EQ(host.posts[1].sosUpdate->reference, *sos::find(batch.references, batch.jobs[0].id));
}

TEST_F(SosResumptionTest, NothingIsDoneWhileAnErasureRuns) {
    open();
    // A single failure leaves the job waiting. Later hand-overs would succeed, so an empty queue
    // during the erasure is the erasure's doing.
    host.failQueues = 1;
    const SosBatch batch = dispatch({contact("a")});
    ASSERT_TRUE(service->retryNeeded());
    SharedResult<void> gate;
    // The erasure concerns b and the waiting job is for a; resumption is held back all the same.
    auto erasure = service->duringHistoryErasure([gate]() -> QCoro::Task<void> { co_await gate; }, std::string("b"));
    advance(30s);
    advance(30s);
    EXPECT_TRUE(host.queued.empty());
    EXPECT_TRUE(service->retryNeeded());
    gate.complete();
    run(std::move(erasure));
    advance(30s);
    EXPECT_EQ(host.queued.size(), 1u);
    EXPECT_FALSE(service->retryNeeded());
    EXPECT_EQ(storedBatch(batch.id)->admitted, sos::TextSet{batch.jobs[0].id});
}

TEST_F(SosResumptionTest, AClockSetBackAcrossARestartKeepsTheWorkListed) {
    const PendingSos item = work(host.newToken(), contact("a"), host.clock);
    plantWork(item);
    host.failQueues = 1000;
    open();
    const SosBatch batch = dispatch({contact("a")});
    close();
    // Work created at T is now read at T-2h and so lies two hours ahead.
    host.clock -= 2h;
    open();
    // Both are dated in the future now: given up, never gone.
    ASSERT_TRUE(listed(item.id));
    EXPECT_TRUE(listed(item.id)->failed);
    ASSERT_TRUE(listed(batch.jobs[0].id));
    EXPECT_TRUE(listed(batch.jobs[0].id)->failed);
    EXPECT_TRUE(records.get(sos::kPendingNamespace, item.id));
    // T+28h: the batch is more than a day old and its job has failed, so it is pruned, while the
    // single job's row is kept.
    host.clock += 30h;
    reopen();
    EXPECT_TRUE(listed(item.id));
    EXPECT_FALSE(listed(batch.jobs[0].id));
}

}  // namespace
}  // namespace ulvox::test

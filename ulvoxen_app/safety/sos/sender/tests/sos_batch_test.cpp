// SOS batches: the refusals of a dispatch and of an end notice, what a
// dispatch stores (jobs failed at once for revoked targets, the public copy,
// nothing when the caller's guard says no), pruning (with settled batches
// and batches whose failed jobs can never go), and the erasure of jobs with
// the history they belong to.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Takes SOS batches through dispatch, end, pruning and erasure, and checks mainly the rows left in
// `records` and what `host` was given to queue, post or publish. Tests that need earlier state
// plant it and then call `open()`, because the service has to read the planted rows. After that
// they dispatch, close or erase, call `settle()` where work goes on in the background, and read
// the batch back with `storedBatch`. Time passes by moving `host.clock` and calling `resume()`.
class SosBatchTest : public SosSenderTest {
protected:
    void SetUp() override {
        host.addContact("a");
        host.addContact("b");
        host.addGroup("g");
    }
    // An erasure held open until `gate` completes.
    QCoro::Task<void> heldErasure(SharedResult<void> gate, std::optional<std::string> contactId = std::nullopt) {
        // QCoro tasks start at the call, so the erasure is already under way when this returns.
        // Without a contact id it is not limited to one conversation.
        return service->duringHistoryErasure([gate]() -> QCoro::Task<void> { co_await gate; }, contactId);
    }
};

TEST_F(SosBatchTest, DispatchRefusals) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<PrivateTarget> targets;
        bool nearby;
        std::string text;
        std::string message;
        bool format = false;
    };
    // 4 bytes of "SOS\n" plus 2045 make 2049, one byte over the limit of 2048.
    const std::string longText = "SOS\n" + std::string(2045, 'x');
    const std::vector<Case> table{
        {"no target and nobody nearby", [] {}, {}, false, "SOS", "SOS audience unavailable"},
        {"the same contact twice", [] {}, {contact("a"), contact("a")}, false, "SOS", "SOS audience unavailable"},
        {"the user may not communicate",
         [this] { host.communicate = false; },
         {contact("a")},
         false,
         "SOS",
         "SOS audience unavailable"},
        {"127 batches and one unreadable record",
         [this] {
             // 127 batches leave one of 128 places, and the unreadable row must take it, or the
             // dispatch would get through. The batches are for b, so the queue of a cannot be the
             // reason.
             for (int index = 0; index < 127; ++index) plantBatch(makeBatch({contact("b")}, host.clock));
             records.put(sos::kBatchNamespace, host.newToken(), "{}");
         },
         {contact("a")},
         false,
         "SOS",
         "SOS audience unavailable"},
        {"more than 1000 pending",
         [this] {
             // The new job would be the 1001st. The planted ones go to b, so the limit of 100 for
             // one target, which has its own message, does not apply to a.
             for (int index = 0; index < 1000; ++index) plantWork(work(host.newToken(), contact("b"), host.clock));
         },
         {contact("a")},
         false,
         "SOS",
         "SOS audience unavailable"},
        {"100 pending for one target",
         [this] {
             for (int index = 0; index < 100; ++index) plantWork(work(host.newToken(), contact("a"), host.clock));
         },
         {contact("a")},
         false,
         "SOS",
         "SOS recipient queue full"},
        {"a text of spaces", [] {}, {contact("a")}, false, "   ", "Invalid SOS work", true},
        {"a public text over 2048 bytes", [] {}, {contact("a")}, true, longText, "Invalid SOS batch", true},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        records = MemorySosRecords();
        host.communicate = true;
        row.arrange();
        const bool communicate = host.communicate;
        // Opening runs a pass over stored work. With communication off, that pass cannot deliver
        // the planted jobs and so empty the queues this row needs full. The row's own value is put
        // back before the dispatch.
        host.communicate = false;
        open();
        host.communicate = communicate;
        const std::size_t before = records.count(sos::kBatchNamespace);
        if (row.format) {
            expectTaskError<FormatError>(service->dispatch(request(row.targets, row.nearby, row.text)), row.message);
        } else {
            expectTaskError<StateError>(service->dispatch(request(row.targets, row.nearby, row.text)), row.message);
        }
        EXPECT_EQ(records.count(sos::kBatchNamespace), before);
        // A refusal must also release the dispatch state; if it stayed set, the next dispatch
        // would be told that the sender is busy.
        EXPECT_FALSE(service->dispatching());
        close();
    }
}

// The accepted side of two limits: 99 waiting jobs plus the new one make exactly 100 for a.
// Communication is off during `open()` so that the 99 are still waiting.
TEST_F(SosBatchTest, BoundariesOfThePerTargetLimitAndThePublicText) {
    for (int index = 0; index < 99; ++index) plantWork(work(host.newToken(), contact("a"), host.clock));
    host.communicate = false;
    open();
    host.communicate = true;
    dispatch({contact("a")});
    const std::string longText = "SOS\n" + std::string(2045, 'x');
    // The same 2049 bytes are refused when the batch is also public. Here `nearby` is false, so
    // there is no public copy whose size could matter.
    EXPECT_NO_THROW(run(service->dispatch(request({contact("b")}, false, longText))));
}

TEST_F(SosBatchTest, DispatchIsRefusedWhileAnErasureOrAnotherDispatchRuns) {
    open();
    SharedResult<void> gate;
    auto erasure = heldErasure(gate);
    expectTaskError<StateError>(service->dispatch(request({contact("a")})), "SOS sender busy");
    gate.complete();
    run(std::move(erasure));
    SharedResult<void> saving;
    // The dispatch's write waits on `saving`, which keeps the first dispatch unfinished while the
    // second is tried.
    records.hold = saving;
    auto first = service->dispatch(request({contact("a")}));
    EXPECT_TRUE(service->dispatching());
    expectTaskError<StateError>(service->dispatch(request({contact("b")})), "SOS sender busy");
    records.hold.reset();
    saving.complete();
    run(std::move(first));
    EXPECT_FALSE(service->dispatching());
}

TEST_F(SosBatchTest, AGuardAnsweringFalseStoresNothing) {
    open();
    auto refused = request({contact("a")});
    refused.canAdmit = [] { return false; };
    expectTaskError<FeatureAdmissionCancelled>(service->dispatch(refused), "FeatureAdmissionCancelled");
    EXPECT_EQ(records.count(sos::kBatchNamespace), 0u);
    EXPECT_FALSE(service->retryNeeded());
    EXPECT_TRUE(service->batches().empty());
}

// A revoked target does not make the dispatch fail. Its job is stored with the others, already in
// `failed`. Jobs keep the order of the targets, so b is `jobs[1]` and the group `jobs[2]`.
TEST_F(SosBatchTest, ARevokedContactFailsAtOnceAndTheOthersAreDelivered) {
    host.blocked.insert("b");
    open();
    const SosBatch batch = dispatch({contact("a"), contact("b"), group("g")});
    ASSERT_EQ(batch.jobs.size(), 3u);
    EXPECT_EQ(batch.failed, sos::TextSet{batch.jobs[1].id});
    // A group job is known by the reference of its post, which ends in the job id; erasures and
    // end notices go by this reference.
    EXPECT_EQ(*sos::find(batch.references, batch.jobs[2].id), std::string(64, 'd') + ":" + batch.jobs[2].id);
    const SosBatch stored = *storedBatch(batch.id);
    EXPECT_EQ(stored.admitted, (sos::TextSet{batch.jobs[0].id, batch.jobs[2].id}));
    ASSERT_EQ(host.queued.size(), 1u);
    EXPECT_EQ(host.queued[0].message.uniqueId, batch.jobs[0].id);
    EXPECT_TRUE(host.queued[0].sos);
    ASSERT_EQ(host.posts.size(), 1u);
    EXPECT_EQ(host.posts[0].sosToken, batch.jobs[2].id);
    ASSERT_TRUE(service->feedback());
    EXPECT_TRUE(service->feedback()->unsettled);
}

TEST_F(SosBatchTest, NobodyButThoseNearby) {
    open();
    const SosBatch batch = dispatch({}, true);
    EXPECT_TRUE(batch.jobs.empty());
    ASSERT_TRUE(batch.publicId);
    EXPECT_EQ(batch.alias, "alias");
    ASSERT_EQ(host.published.size(), 1u);
    EXPECT_EQ(host.published[0].publicId, *batch.publicId);
    EXPECT_TRUE(storedBatch(batch.id)->publicAdmitted);
    EXPECT_EQ(service->batchForReference(*batch.publicId)->id, batch.id);
}

TEST_F(SosBatchTest, EndNoticeRefusals) {
    open();
    const SosBatch batch = dispatch({contact("a")});
    expectTaskError<StateError>(service->closeBatch(batch.id, AuthorUpdateStatus::info, "safe"),
                                "SOS closure unavailable");
    expectTaskError<StateError>(service->closeBatch(host.newToken(), AuthorUpdateStatus::resolved, "safe"),
                                "SOS closure unavailable");
    expectTaskError<FormatError>(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, "  "),
                                 "Invalid SOS closure");
    // The text is trimmed before it is judged or compared: two spaces count as empty above, and "
    // safe " equals the "safe" of the repeat below.
    run(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, " safe "));
    settle();
    const SosBatch closed = *storedBatch(batch.id);
    run(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, "safe"));
    settle();
    EXPECT_EQ(storedBatch(batch.id)->closure->tokens, closed.closure->tokens);
    expectTaskError<StateError>(service->closeBatch(batch.id, AuthorUpdateStatus::falseAlarm, "safe"),
                                "SOS already ended");
    // Even the repeat accepted a moment ago is refused now, so the permission is checked before a
    // repeat is recognised.
    host.communicate = false;
    expectTaskError<StateError>(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, "safe"),
                                "SOS closure unavailable");
    // The end went to the contact under its own token, answering the SOS.
    ASSERT_EQ(host.queued.size(), 2u);
    EXPECT_EQ(host.queued[1].message.uniqueId, *sos::find(closed.closure->tokens, batch.jobs[0].id));
    EXPECT_EQ(host.queued[1].message.sosUpdate->reference, batch.jobs[0].id);
    EXPECT_TRUE(host.queued[1].sosUpdate);
}

// A settled batch stays for 24 hours, counted from its end when it has one. With T as the creation
// time of both, `ended` ends at T and `delivered` at T+23h, so at T+24h just the first may go.
TEST_F(SosBatchTest, SettledBatchesArePrunedADayAfterCreationOrEnd) {
    open();
    const SosBatch delivered = dispatch({contact("a")});
    const SosBatch ended = dispatch({contact("a")});
    run(service->closeBatch(ended.id, AuthorUpdateStatus::resolved, "safe"));
    settle();
    host.clock += 23h;
    run(service->closeBatch(delivered.id, AuthorUpdateStatus::resolved, "safe"));
    settle();
    host.clock += 1h;
    resume();
    EXPECT_FALSE(records.get(sos::kBatchNamespace, ended.id));
    EXPECT_TRUE(records.get(sos::kBatchNamespace, delivered.id));
    // T+47h, exactly 24 hours after the end of `delivered`; the limit itself already counts as
    // over.
    host.clock += 23h;
    resume();
    EXPECT_FALSE(records.get(sos::kBatchNamespace, delivered.id));
}

TEST_F(SosBatchTest, BatchesWithFailedJobsNeverBlockANewSosADayLater) {
    host.blocked.insert("b");
    // 128 batches fill the places there are. Their jobs are marked failed beforehand, which has to
    // count as settled for pruning.
    for (int index = 0; index < 128; ++index) {
        SosBatch batch = makeBatch({contact("b")}, host.clock);
        batch.failed = {batch.jobs[0].id};
        plantBatch(batch);
    }
    open();
    EXPECT_EQ(service->batches().size(), 128u);
    expectTaskError<StateError>(service->dispatch(request({contact("a")})), "SOS audience unavailable");
    host.clock += 24h;
    // No `resume()` comes between: the dispatch itself has to clear out the old batches before it
    // counts the places.
    const SosBatch admitted = dispatch({contact("a")});
    EXPECT_EQ(service->batches().size(), 1u);
    EXPECT_EQ(service->batches()[0].id, admitted.id);
}

// Age alone does not remove a batch. 1000 refused hand-overs outlast the test, so the job still
// waits when the day ends, and the batch stays until that job is marked failed.
TEST_F(SosBatchTest, AWaitingBatchKeepsItsPlaceUntilItsJobsAreSettled) {
    host.communicate = false;
    open();
    host.communicate = true;
    host.failQueues = 1000;
    const SosBatch batch = dispatch({contact("a")});
    host.clock += 24h;
    // The day is over: this pass gives the job up, the next one prunes it.
    resume();
    EXPECT_EQ(storedBatch(batch.id)->failed, sos::TextSet{batch.jobs[0].id});
    resume();
    EXPECT_FALSE(records.get(sos::kBatchNamespace, batch.id));
}

TEST_F(SosBatchTest, ErasingAConversationKeepsGroupWork) {
    PendingSos forA = work(host.newToken(), contact("a"), host.clock);
    PendingSos forGroup = work(host.newToken(), group("g"), host.clock);
    forA.failed = forGroup.failed = true;
    plantWork(forA);
    plantWork(forGroup);
    open();
    const SosBatch batch = dispatch({contact("a"), group("g")});
    // The callback stands for the erasure of the history and does nothing here; the service
    // removes the work of a itself. The group's work lies outside that conversation.
    run(service->duringHistoryErasure([]() -> QCoro::Task<void> { co_return; }, std::string("a")));
    const SosBatch kept = *storedBatch(batch.id);
    ASSERT_EQ(kept.jobs.size(), 1u);
    EXPECT_TRUE(kept.jobs[0].target.isGroup());
    EXPECT_FALSE(records.get(sos::kPendingNamespace, forA.id));
    EXPECT_TRUE(records.get(sos::kPendingNamespace, forGroup.id));
}

// The rows build on one another within one batch, so their order matters: of three jobs, 2 are
// left after the end token of b, 1 after the job id of a and 0 after the group's post id.
TEST_F(SosBatchTest, ErasingOneMessageByEachReferenceForm) {
    open();
    const SosBatch batch = dispatch({contact("a"), contact("b"), group("g")});
    run(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, "safe"));
    settle();
    const SosBatch closed = *storedBatch(batch.id);
    struct Case {
        const char* name;
        std::string messageId;
        std::size_t jobsLeft;
    };
    const std::vector<Case> table{
        {"the end notice's token", *sos::find(closed.closure->tokens, batch.jobs[1].id), 2},
        {"the job id", batch.jobs[0].id, 1},
        {"a post id ending in the reference", "prefix:" + *sos::find(batch.references, batch.jobs[2].id), 0},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        run(service->duringHistoryErasure([]() -> QCoro::Task<void> { co_return; }, std::nullopt, row.messageId));
        const auto stored = storedBatch(batch.id);
        EXPECT_EQ(stored ? stored->jobs.size() : 0u, row.jobsLeft);
    }
    EXPECT_TRUE(service->batches().empty());
}

TEST_F(SosBatchTest, ErasingAllTakesUnreadableRecordsTooAndAPartialErasureRefusesThem) {
    records.put(sos::kBatchNamespace, host.newToken(), "not json");
    records.put(sos::kPendingNamespace, host.newToken(), "not json");
    open();
    const SosBatch batch = dispatch({contact("a")});
    EXPECT_EQ(service->unreadableCount(), 2u);
    // Nothing tells whether an unreadable row concerns a, so an erasure limited to one contact is
    // refused, and so is giving up a single job.
    expectTaskError<StateError>(
        service->duringHistoryErasure([]() -> QCoro::Task<void> { co_return; }, std::string("a")),
        "Unreadable SOS intent scope");
    expectTaskError<StateError>(service->abandon(batch.jobs[0].id), "Unreadable SOS intent scope");
    EXPECT_TRUE(storedBatch(batch.id));
    bool ran = false;
    // Without a contact or message the erasure covers everything, so unreadable rows can go too.
    // `ran` shows that the caller's own erasure was carried out as well.
    run(service->duringHistoryErasure([&ran]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(records.count(sos::kBatchNamespace), 0u);
    EXPECT_EQ(records.count(sos::kPendingNamespace), 0u);
    EXPECT_EQ(service->unreadableCount(), 0u);
}

}  // namespace
}  // namespace ulvox::test

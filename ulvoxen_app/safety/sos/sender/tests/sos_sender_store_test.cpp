// The SOS sender's stores and serial queue: what a load reads, counts as
// unreadable and leaves in place, what the pending list shows, the order
// and failure containment of queued steps, reloading after a failed load
// or save, and the binding of a beacon's SOS delivery.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using List = Value::List;

// Adds nothing to the shared fixture; the own name only groups these tests into one suite.
class SosSenderStoreTest : public SosSenderTest {};

// Builds the stored text of a remembered choice. The keys go in as a bare Value so that a test can
// plant a wrong shape, and nearby is left out altogether when not given.
std::string selection(const std::string& owner, Value keys, std::optional<Value> nearby = std::nullopt) {
    ValueMap map{{Value("owner"), Value(owner)}, {Value("keys"), std::move(keys)}};
    if (nearby) map.append(Value("nearby"), *nearby);
    return toJsonText(Value(std::move(map)));
}

// The work is planted under another device and the batch under another public identity. Each is
// counted once, 1 + 1 = 2, neither is shown as pending, and both records are still in the store
// afterwards.
TEST_F(SosSenderStoreTest, RecordsOfAnotherOwnerAreCountedAndKept) {
    host.addContact("b");
    plantWork(work(host.newToken(), contact("b"), host.clock), "device-other");
    plantBatch(makeBatch({contact("b")}, host.clock), "public-other");
    host.communicate = false;
    open();
    EXPECT_EQ(service->unreadableCount(), 2u);
    EXPECT_TRUE(service->pending().empty());
    EXPECT_EQ(records.count(sos::kPendingNamespace), 1u);
    EXPECT_EQ(records.count(sos::kBatchNamespace), 1u);
}

// One record over each limit: of 1001 works 1000 are taken, of 129 batches 128, which leaves 1 + 1
// = 2 unreadable. The work planted last is the one left out.
TEST_F(SosSenderStoreTest, TheThousandFirstPendingAndTheHundredTwentyNinthBatchAreUnreadable) {
    host.communicate = false;
    std::string lastWork;
    for (int index = 0; index < 1001; ++index) {
        lastWork = host.newToken();
        plantWork(work(lastWork, contact("b"), host.clock));
    }
    for (int index = 0; index < 129; ++index) plantBatch(makeBatch({contact("b")}, host.clock));
    open();
    EXPECT_EQ(service->unreadableCount(), 2u);
    EXPECT_EQ(service->batches().size(), 128u);
    // Jobs of open batches appear in the pending list too, so its size would not tell which work
    // was dropped; the test looks for the id instead.
    EXPECT_EQ(std::count_if(service->pending().begin(), service->pending().end(),
                            [&](const PendingSos& item) { return item.id == lastWork; }),
              0);
}

// The batch itself is planted under the default owner, and only the uid inside the location update
// was derived from another identity. SosBatch::parse is given no identity to compare with, so the
// mismatch has to be found by the load, and it costs the whole batch, not just the update.
TEST_F(SosSenderStoreTest, APointBoundUnderAnotherIdentityIsUnreadable) {
    host.communicate = false;
    host.addContact("b");
    SosBatch batch = makeBatch({contact("b")}, host.clock);
    SosBatchPoint point;
    point.id = host.newToken();
    point.created = host.clock;
    point.location = SharedLocation(1, 2);
    point.text = point.location.withFallback("here");
    point.tokens.emplace_back(batch.jobs[0].id, sosPointUid("public-other", batch.id, point.id, batch.jobs[0].id));
    batch.pointUpdate = point;
    plantBatch(batch);
    open();
    EXPECT_EQ(service->unreadableCount(), 1u);
    EXPECT_TRUE(service->batches().empty());
}

// Each row starts from a readable choice, swaps the stored record for a bad one and forces a
// reload. The open service then keeps the earlier keys but marks the choice unreadable, preselects
// nothing and does not overwrite the record.
TEST_F(SosSenderStoreTest, ASelectionOutOfBoundsIsUnreadableAndKeepsThePreviousSelection) {
    host.addContact("a");
    List tooMany;
    for (int index = 0; index < 1001; ++index) tooMany.emplace_back("contact:" + std::to_string(index));
    struct Case {
        const char* name;
        std::string data;
    };
    const std::vector<Case> table{
        {"key of 141 characters", selection("device-me", Value(List{Value(std::string(141, 'k'))}))},
        {"nearby that is no boolean", selection("device-me", Value(List{}), Value("yes"))},
        {"1001 keys", selection("device-me", Value(tooMany))},
        {"keys that are no list", selection("device-me", Value("contact:b"))},
        {"another owner", selection("device-other", Value(List{}))},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        // Planted anew for each row, because the row before leaves its bad record under the same
        // id.
        records.put(sos::kPendingNamespace, sos::kSelectionId, selection("device-me", Value(List{Value("contact:a")})));
        open();
        ASSERT_EQ(service->selectionKeys(), std::vector<std::string>{"contact:a"});
        // Written straight to the store, so the open service does not notice until it reloads.
        records.put(sos::kPendingNamespace, sos::kSelectionId, row.data);
        // A failed save of new work makes the next step reload the stores.
        records.failCommits = 1;
        expectTaskError<StateError>(service->dispatch(request({contact("a")})), "commit failed");
        // There is no work with this id; the call serves only as the next queued step, which
        // reloads first and so meets the bad record.
        run(service->abandon("none"));
        EXPECT_EQ(service->unreadableCount(), 1u);
        EXPECT_EQ(service->selectionKeys(), std::vector<std::string>{"contact:a"});
        EXPECT_TRUE(service->selectionUnreadable());
        EXPECT_TRUE(service->initialTargets().empty());
        EXPECT_EQ(records.get(sos::kPendingNamespace, sos::kSelectionId), row.data);
        close();
        // A fresh start has no earlier choice to fall back on, so the same record now means that
        // nothing is remembered.
        open();
        EXPECT_FALSE(service->selectionRemembered());
        close();
    }
}

// The single work counts 1, the open batch 2 (its failed and its waiting job, not the admitted
// one) and the ended batch 0, which makes 3. Single work comes first, then the jobs in the order
// the batch holds them.
TEST_F(SosSenderStoreTest, PendingListsWaitingAndFailedJobsOfOpenBatchesOnly) {
    host.communicate = false;
    host.addContact("a");
    host.addContact("b");
    host.addContact("c");
    SosBatch open1 = makeBatch({contact("a"), contact("b"), contact("c")}, host.clock);
    open1.admitted = {open1.jobs[0].id};
    // The admitted and failed ids must be jobs of the batch and must not overlap, or
    // SosBatch::parse would refuse the record.
    open1.failed = {open1.jobs[1].id};
    SosBatch ended = makeBatch({contact("a")}, host.clock);
    SosBatchClosure closure;
    closure.text = "safe";
    closure.created = host.clock;
    // An end notice needs a token for every job; without this one the batch would be unreadable
    // instead of ended.
    closure.tokens.emplace_back(ended.jobs[0].id, host.newToken());
    ended.closure = closure;
    const PendingSos stored = work(host.newToken(), contact("a"), host.clock);
    plantWork(stored);
    plantBatch(open1);
    plantBatch(ended);
    open();
    ASSERT_EQ(service->pending().size(), 3u);
    EXPECT_EQ(service->pending()[0].id, stored.id);
    EXPECT_EQ(service->pending()[1].id, open1.jobs[1].id);
    EXPECT_TRUE(service->pending()[1].failed);
    EXPECT_EQ(service->pending()[2].id, open1.jobs[2].id);
    EXPECT_FALSE(service->pending()[2].failed);
    ASSERT_TRUE(service->feedback());
    // The ended batch was planted later, yet the feedback names the one still open.
    EXPECT_EQ(service->feedback()->batchId, open1.id);
    // The card's close takes the feedback away and tells the screens; the
    // batch and its work stay.
    int told = 0;
    QObject::connect(service.get(), &AppLifecycle::changed, [&told] { ++told; });
    service->clearFeedback();
    EXPECT_FALSE(service->feedback());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(service->pending().size(), 3u);
    service->clearFeedback();
    EXPECT_EQ(told, 1) << "nothing more to clear";
}

// Both steps are called before either result is awaited. The one planned failure hits the first
// call, which shows that it ran first; run the other way round, the second would have failed and
// contact:a would be remembered.
TEST_F(SosSenderStoreTest, QueuedStepsRunInCallOrderAndAFailedStepBlocksNothing) {
    host.communicate = false;
    host.addContact("a");
    host.addContact("b");
    open();
    records.failCommits = 1;
    auto first = service->rememberSelection(false, {contact("a")});
    auto second = service->rememberSelection(true, {contact("b")});
    expectTaskError<StateError>(std::move(first), "commit failed");
    run(std::move(second));
    EXPECT_EQ(service->selectionKeys(), std::vector<std::string>{"contact:b"});
    EXPECT_EQ(service->rememberedNearby(), std::optional<bool>(true));
}

// A step that finds the stores unloaded loads them before doing its own work and fails with the
// load's error if that fails too. The third attempt meets no planned failure, so it both loads and
// saves.
TEST_F(SosSenderStoreTest, AFailedFirstLoadIsRetriedByTheNextStep) {
    host.communicate = false;
    host.addContact("a");
    // The first load and the reload of the first resumption both fail.
    records.failLists = 2;
    open();
    EXPECT_TRUE(service->retryNeeded());
    // No choice is stored at all, but after a failed load that is not known, so the choice counts
    // as unreadable rather than absent.
    EXPECT_TRUE(service->selectionUnreadable());
    records.failLists = 1;
    expectTaskError<StateError>(service->rememberSelection(false, {contact("a")}), "list failed");
    run(service->rememberSelection(false, {contact("a")}));
    EXPECT_FALSE(service->retryNeeded());
    EXPECT_TRUE(service->selectionRemembered());
}

// The size of 1 at the end shows two things: the reload found the planted batch, and the dispatch
// whose save failed left no batch behind.
TEST_F(SosSenderStoreTest, AFailedSaveOfNewWorkReloadsBeforeTheNextStep) {
    host.addContact("a");
    open();
    records.failCommits = 1;
    expectTaskError<StateError>(service->dispatch(request({contact("a")})), "commit failed");
    EXPECT_TRUE(service->retryNeeded());
    // Another run's batch, seen only through the reload.
    plantBatch(makeBatch({contact("a")}, host.clock));
    host.communicate = false;
    run(service->rememberSelection(false, {}));
    EXPECT_EQ(service->batches().size(), 1u);
    EXPECT_FALSE(service->retryNeeded());
}

TEST_F(SosSenderStoreTest, StepsAfterClosingFail) {
    open();
    close();
    // Built by hand, so that the test still holds the service after onClose and can call it.
    service = std::make_unique<sos::SosSenderService>(host, records, timers);
    run(service->onClose());
    expectTaskError<StateError>(service->rememberSelection(false, {}), "SOS sender closed");
    expectTaskError<StateError>(service->abandon("x"), "SOS sender closed");
}

// A delivery that admits and permits until it is retired. Its retirement completes inside retire
// itself, so ending it never has to wait for running work.
class FakeDelivery final : public sos::BeaconSosDelivery {
public:
    explicit FakeDelivery(std::string id) : m_id(std::move(id)) {}
    const std::string& beaconId() const override { return m_id; }
    const std::string& name() const override { return m_name; }
    bool current() const override { return !retired; }
    bool admits(const BeaconSosScope& scope) const override { return !retired && scope.beaconId == m_id; }
    bool permits(const std::string&, const BeaconSosGrant&) const override { return !retired; }
    void retire() override {
        // Set before the retirement completes, so that whoever waits on it already finds the
        // delivery retired.
        retired = true;
        m_retirement.complete();
    }
    SharedResult<void> retirement() const override { return m_retirement; }
    bool retired = false;

private:
    std::string m_id;
    std::string m_name = "Beacon";
    SharedResult<void> m_retirement;
};

// Ending the delivery retires it, clears the feedback of its batch and erases that batch from both
// the list and the store, while the other beacon's batch stays.
TEST_F(SosSenderStoreTest, ABeaconDeliveryBindsOnceAndItsEndErasesOnlyItsBatches) {
    host.communicate = false;
    host.addContact("a");
    const std::string beaconId = host.newToken();
    auto beaconBatch = [&](const std::string& id) {
        SosBatch batch = makeBatch({contact("a")}, host.clock);
        BeaconSosScope scope;
        scope.beaconId = id;
        scope.recipients.emplace_back("a", BeaconSosGrant{std::string(64, 'f'), 1, host.newToken()});
        batch.beacon = scope;
        // Writing and reading back puts the batch through the beacon checks of SosBatch::parse:
        // one contact job for a and one recipient a, so 1 matches 1.
        return SosBatch::parse(batch.toJson());
    };
    const SosBatch mine = beaconBatch(beaconId);
    const SosBatch other = beaconBatch(host.newToken());
    plantBatch(other);
    plantBatch(mine);
    open();
    ASSERT_TRUE(service->feedback());
    EXPECT_EQ(service->feedback()->batchId, mine.id);
    auto delivery = std::make_shared<FakeDelivery>(beaconId);
    service->bindBeaconDelivery(delivery);
    // The second delivery is for the same beacon and is still refused, since the first has not
    // been ended.
    expectError<StateError>([&] { service->bindBeaconDelivery(std::make_shared<FakeDelivery>(beaconId)); },
                            "A beacon SOS delivery owner remains");
    run(service->endBeaconDelivery(beaconId));
    EXPECT_TRUE(delivery->retired);
    EXPECT_FALSE(service->feedback());
    ASSERT_EQ(service->batches().size(), 1u);
    EXPECT_EQ(service->batches()[0].id, other.id);
    EXPECT_FALSE(records.get(sos::kBatchNamespace, mine.id));
    // Binding again must not throw now: the end has released the place that was taken above.
    service->bindBeaconDelivery(std::make_shared<FakeDelivery>(beaconId));
}

}  // namespace
}  // namespace ulvox::test

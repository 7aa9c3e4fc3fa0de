// The ingress queue and its drain into the inbox: a message queued once,
// the per-author and total bounds of the queue, rows that do not read,
// rows kept while their group cannot be judged, the database's wake, and
// the drain held by a pause.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_watch_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::arrival::test {
namespace {

using namespace std::chrono_literals;
using ulvox::test::expectError;

// Inherits the database, store and virtual time of the fixture but builds no inbox or ingress: a
// test makes those it needs, and without an ingress queued rows stay where they are.
class ArrivalIngressTest : public ArrivalWatchTest {
protected:
    // Waits for the whole pass, so the checks after it see its result. Needs makeIngress first,
    // since ingress is null until then.
    void drain() { run(ulvox::test::awaitResult(ingress->drain())); }
};

TEST_F(ArrivalIngressTest, AMessageIsQueuedOnceAndDrainedIntoTheInbox) {
    // The inbox comes first because makeIngress copies the inbox pointer as it is at that moment;
    // in the other order the ingress would be built with a null one.
    makeInbox();
    makeIngress();
    queue(privateOrigin("ann", "m-1"), checkIn(1));
    // Same author and message id again. The second transaction commits without an error and adds
    // no row, so a message stored twice does no harm.
    queue(privateOrigin("ann", "m-1"), checkIn(1));
    EXPECT_EQ(ingressRows().size(), 1u);
    drain();
    EXPECT_TRUE(ingressRows().empty());
    ASSERT_EQ(inbox->arrivals().value().size(), 1u);
    EXPECT_EQ(inbox->arrivals().value()[0].origin.contentId, "m-1");
    EXPECT_EQ(ingress->failedRecords().value(), 0);
}

TEST_F(ArrivalIngressTest, TheQueueTakesAHundredOfAnAuthorAndAThousandInAll) {
    // Fills ann's share with m-0 to m-99. No ingress is built in this test, so nothing drains the
    // rows while they are counted.
    for (int number = 0; number < 100; ++number) queue(privateOrigin("ann", "m-" + std::to_string(number)), checkIn(1));
    expectError<StateError>([&] { queue(privateOrigin("ann", "m-100"), checkIn(1)); }, "Arrival admission queue full");
    // Nine more authors with a hundred rows each: 100 + 9 * 100 = 1000, which reaches the total
    // without one of them passing the bound per author.
    for (int author = 1; author < 10; ++author) {
        for (int number = 0; number < 100; ++number) {
            queue(privateOrigin("author-" + std::to_string(author), "m-" + std::to_string(number)), checkIn(1));
        }
    }
    EXPECT_EQ(ingressRows().size(), 1000u);
    // zoe has no row yet, so her own bound cannot be the reason for this refusal; the total is.
    expectError<StateError>([&] { queue(privateOrigin("zoe", "m-1"), checkIn(1)); }, "Arrival admission queue full");
    EXPECT_EQ(ingressRows().size(), 1000u) << "the refused transaction left nothing";
}

TEST_F(ArrivalIngressTest, ARowThatDoesNotReadStaysAndCountsOnEveryPass) {
    makeInbox();
    makeIngress();
    queue(privateOrigin("ann", ""), checkIn(1));
    // Put straight into the store, past ArrivalIngress::record, to get a row whose data holds
    // nothing but a message id. The row queued before it is unreadable for its empty content id.
    run(store->put(std::string(ArrivalIngress::kNamespace), "[null,\"bob\",\"m-2\"]", "{\"messageId\":\"m-2\"}"));
    queue(privateOrigin("cid", "m-3"), checkIn(3));
    // The second pass must report 2 again and not 4: the count describes the latest pass and does
    // not add up over passes.
    for (int pass = 0; pass < 2; ++pass) {
        drain();
        EXPECT_EQ(ingress->malformedRecords().value(), 2) << "pass " << pass;
        EXPECT_EQ(ingressRows().size(), 2u);
    }
    EXPECT_EQ(inbox->arrivals().value().size(), 1u);
}

TEST_F(ArrivalIngressTest, AGroupCheckInWaitsWhileTheGroupsLoad) {
    facts->addGroup("g1", "ann");
    // The policy behind the inbox asks these same facts, so the flag takes effect without
    // rebuilding anything.
    facts->ready = false;
    makeInbox();
    makeIngress();
    queue(groupOrigin("ann", "g1", "p-1"), checkIn(1));
    drain();
    EXPECT_EQ(ingress->failedRecords().value(), 1);
    EXPECT_EQ(ingressRows().size(), 1u);
    facts->ready = true;
    drain();
    // The failure count falls back from 1 to 0 once a pass succeeds, so it too stands for the
    // latest pass.
    EXPECT_EQ(ingress->failedRecords().value(), 0);
    EXPECT_TRUE(ingressRows().empty());
    EXPECT_EQ(inbox->arrivals().value().size(), 1u);
}

TEST_F(ArrivalIngressTest, TheDatabaseAndTheTimerWakeTheDrainAndAPauseHoldsIt) {
    makeInbox();
    // With true, onInit runs as well, which the tests above leave out because they call drain
    // themselves.
    makeIngress(true);
    queue(privateOrigin("ann", "m-1"), checkIn(1));
    database->signalArrivalIngress();
    EXPECT_TRUE(finish(ingress->running())) << "woken by the database";
    EXPECT_TRUE(ingressRows().empty());

    bool ran = false;
    run(ingress->pauseWhile([&]() -> QCoro::Task<void> {
        queue(privateOrigin("ann", "m-2"), checkIn(2));
        database->signalArrivalIngress();
        // A minute covers the 30-second timer twice, so both the signal and the timer had their
        // chance to drain the row.
        advance(1min);
        EXPECT_EQ(ingressRows().size(), 1u) << "held while paused";
        ran = true;
        co_return;
    }));
    // Without this flag a body that was not run would pass unnoticed, together with the
    // expectation inside it.
    EXPECT_TRUE(ran);
    EXPECT_TRUE(finish(ingress->running())) << "the pause's end drains";
    EXPECT_TRUE(ingressRows().empty());
    EXPECT_EQ(inbox->arrivals().value().size(), 2u);

    queue(privateOrigin("ann", "m-3"), checkIn(3));
    // No signal is sent for m-3, so the timer alone can wake the drain: still idle after 29
    // seconds, running after 30.
    advance(29s);
    EXPECT_FALSE(ingress->running());
    advance(1s);
    EXPECT_TRUE(finish(ingress->running())) << "the 30-second timer";
    EXPECT_TRUE(ingressRows().empty());
}

}  // namespace
}  // namespace ulvox::arrival::test

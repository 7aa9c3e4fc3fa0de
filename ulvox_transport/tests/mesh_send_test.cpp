// The sending side of store and forward on one router: the rules of send,
// the transit queue's limits, receipt time-outs, retries and limited mode.
#include "ulvox_transport/mesh/mesh_flooding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Each test here begins with a started router that has no link, so a sent frame stays in the
// transit queue and in queueStore, where the test can inspect it. Time moves only through advance,
// and settle lets pending tasks run on. A send that waits for a receipt has to be started as a
// task of its own: with no link no receipt can arrive, and running it to its end at once would
// leave no chance to look at the queue or move the clock.
class MeshSendTest : public MeshRouterTest {
protected:
    void SetUp() override {
        MeshRouterTest::SetUp();
        run(router->start());
        profile.id = peer->id();
        profile.name = "peer";
        profile.identity = peer->publicKeys();
    }

    // Adds the peer's profile unless the test chose one, because a send to this peer without a
    // profile ends in "Unknown recipient". A profile already set is kept, which is how the case
    // with foreign keys reaches the router unchanged.
    MeshSendOptions known(MeshSendOptions options = {}) {
        if (!options.recipientProfile) options.recipientProfile = profile;
        return options;
    }
    // Always goes through known, so the check for a wholly unknown recipient has to call
    // router->send itself.
    QCoro::Task<void> send(MeshSendOptions options, Bytes data = Bytes{1, 2, 3}) {
        return router->send(peer->id(), std::move(data), nullptr, known(std::move(options)));
    }
    // Reads the first frame of the queue, so use it only while exactly one frame is queued; drop
    // earlier frames first.
    const ValueMap queuedBody() {
        EXPECT_EQ(router->queue().size(), 1u);
        return MeshWire::body(router->queue().frames().begin()->second.map);
    }

    // A different seed gives a different identity: the refusal test takes 0x31 for keys that do
    // not belong to this peer's id.
    std::shared_ptr<const MeshIdentity> peer = meshTestIdentity(0x30);
    PeerProfile profile;
};

// Every case must fail with its exact error type and text and leave queue, store, receipt waiters
// and live deliveries empty. The cases share one router, so a frame left by one of them would also
// disturb the cases after it.
TEST_F(MeshSendTest, RefusesEveryArgumentErrorWithItsTextAndLeavesNothing) {
    const MeshCurrency open = [] { return true; };
    const MeshCurrency closed = [] { return false; };
    // Applies a lambda to default options and returns them, so a case can be written as one
    // expression inside the table.
    const auto with = [](auto set) {
        MeshSendOptions options;
        set(options);
        return options;
    };
    // The id is the peer's but the keys are another identity's, so the two no longer belong
    // together.
    PeerProfile unbound = profile;
    unbound.identity = meshTestIdentity(0x31)->publicKeys();
    struct Case {
        const char* name;
        MeshSendOptions options;
        // Receives the send as an operation and runs it inside its own check, which lets each case
        // pick its exception type as well as its text.
        std::function<void(std::function<void()>)> expect;
        // Three bytes are an acceptable payload. The last case raises this to 16385, one byte
        // above the 16384 that the next test shows to be accepted.
        std::size_t size = 3;
    };
    // The returned lambda keeps a copy of the pointer, not of the text, so messages must be string
    // literals or live as long as the table.
    const auto argument = [](const char* message) {
        return [message](std::function<void()> operation) { expectError<ArgumentError>(operation, message); };
    };
    const auto state = [](const char* message) {
        return [message](std::function<void()> operation) { expectError<StateError>(operation, message); };
    };
    const auto unavailable = [](std::function<void()> operation) {
        expectError<MeshDirectRouteUnavailable>(operation, "No direct route");
    };
    const std::vector<Case> cases{
        {"cancellation without a wait", with([](auto& o) { o.cancelled = SharedResult<void>(); }),
         argument("Cancellation requires a receipt wait")},
        {"scoped without a wait", with([&](auto& o) { o.current = open; }),
         argument("Guarded delivery requires a session receipt")},
        {"scoped with a reference", with([&](auto& o) {
             // Scope and receipt wait are both in order here, so the refusal comes from the local
             // reference.
             o.current = open;
             o.waitForReceipt = true;
             o.localReference = "ref";
         }),
         argument("Guarded delivery requires a session receipt")},
        {"limited unscoped", with([](auto& o) { o.limitedMode = true; }),
         argument("Limited mode requires a scoped delivery")},
        {"live-only unscoped", with([](auto& o) { o.noStore = true; }),
         argument("Live-only delivery requires an ordinary scoped receipt")},
        {"live-only limited", with([&](auto& o) {
             // Again scope and receipt wait are given; it is limitedMode that stops this from
             // being an ordinary delivery.
             o.noStore = true;
             o.limitedMode = true;
             o.current = open;
             o.waitForReceipt = true;
         }),
         argument("Live-only delivery requires an ordinary scoped receipt")},
        {"limited outside limited mode", with([&](auto& o) {
             // With a scope and a wait the options pass the argument checks for limited mode. The
             // send fails afterwards because this test never sets limitedOwner, so the router is
             // not in limited mode.
             o.limitedMode = true;
             o.current = open;
             o.waitForReceipt = true;
         }),
         unavailable},
        {"scope ended", with([&](auto& o) {
             // The scope is already over when the send begins. That counts as a missing route, not
             // as a wrong argument.
             o.current = closed;
             o.waitForReceipt = true;
         }),
         unavailable},
        {"empty reference", with([](auto& o) { o.localReference = ""; }), argument("Invalid local custody reference")},
        {"long reference", with([](auto& o) { o.localReference = std::string(129, 'r'); }),
         argument("Invalid local custody reference")},
        {"bulk reference", with([](auto& o) {
             // "ref" alone is an acceptable reference; together with bulk it is refused.
             o.localReference = "ref";
             o.bulk = true;
         }),
         argument("Invalid local custody reference")},
        {"lifetime above a day", with([](auto& o) { o.lifetime = std::chrono::microseconds(24h) + 1us; }),
         argument("Invalid packet lifetime")},
        {"lifetime zero", with([](auto& o) { o.lifetime = 0us; }), argument("Invalid packet lifetime")},
        {"end passed", with([&](auto& o) { o.expiresAt = now() - 1s; }), argument("Invalid packet lifetime")},
        {"receipt time-out zero", with([](auto& o) {
             // The wait is switched on so that the refusal concerns the zero time-out and not a
             // missing wait.
             o.waitForReceipt = true;
             o.receiptTimeout = 0ms;
         }),
         argument("Invalid receipt timeout")},
        {"profile of other keys", with([&](auto& o) { o.recipientProfile = unbound; }), state("Unknown recipient")},
        {"large without a fast route", with([](auto& o) { o.large = true; }), state("No high bandwidth route")},
        {"payload too large", MeshSendOptions{}, argument("Mesh packet too large"), 16385},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        entry.expect([&] { runTask(send(entry.options, Bytes(entry.size, 7))); });
        EXPECT_EQ(router->queue().size(), 0u);
        EXPECT_EQ(queueStore->size(), 0u);
        EXPECT_EQ(router->queue().receiptWaiterCount(), 0u);
        EXPECT_TRUE(router->flooding().liveDeliveries().empty());
    }
    // Unknown: no profile given and no peer known.
    expectTaskError<StateError>(router->send(peer->id(), Bytes{1}, nullptr, {}), "Unknown recipient");
}

// The upper limits are inclusive: 24 hours, 16384 bytes and 128 characters pass, while the refusal
// test shows one microsecond, one byte and one character more being turned down.
TEST_F(MeshSendTest, TheEdgesOfEachRuleAreAccepted) {
    MeshSendOptions day;
    day.lifetime = 24h;
    run(send(day, Bytes(16384, 1)));
    // 24 h × 3600 s × 1000 = 86400000 ms; the body carries the lifetime in milliseconds although
    // the option is finer.
    EXPECT_EQ(queuedBody().get("lifetimeMs"), Value(86400000));
    // Removes the first frame, since queuedBody expects to find just one.
    router->flooding().forgetQueued(router->queue().frames().begin()->first);
    MeshSendOptions reference;
    reference.localReference = std::string(128, 'r');
    run(send(reference));
    EXPECT_EQ(queuedBody().get("wantCustody"), Value(true));
    // The reference is kept on the frame's own map, while the body read above only says that
    // custody is wanted.
    EXPECT_EQ(router->queue().frames().begin()->second.map.get("_localReference"), Value(std::string(128, 'r')));
}

// The receipt time-out caps the frame's lifetime, and a bulk frame has a lower cap of its own. An
// ordinary 20 s wait gives 20000 ms; a bulk wait of 90 s still gives 60000 ms. The error text
// tells which of the two limits ended the wait.
TEST_F(MeshSendTest, AReceiptWaitBoundsTheLifetime) {
    struct Case {
        const char* name;
        bool bulk;
        std::chrono::milliseconds timeout;
        std::int64_t lifetimeMs;
        // The bulk frame's shorter life ends before its receipt wait.
        const char* message;
    };
    for (const auto& entry : {Case{"ordinary", false, 20s, 20000, "Mesh receipt timed out"},
                              Case{"bulk", true, 90s, 60000, "Mesh packet expired"}}) {
        SCOPED_TRACE(entry.name);
        MeshSendOptions options;
        options.waitForReceipt = true;
        options.receiptTimeout = entry.timeout;
        options.bulk = entry.bulk;
        // Starts the send and keeps its outcome, so the queued frame can be examined while the
        // receipt is still awaited.
        const auto sent = SharedResult<void>::fromTask(send(options));
        settle();
        EXPECT_EQ(queuedBody().get("lifetimeMs"), Value(entry.lifetimeMs));
        EXPECT_EQ(queuedBody().get("bulk"), Value(entry.bulk));
        // For the bulk case this moves 90 s, past the frame's end at 60 s, and the earlier limit
        // must still decide the message.
        advance(entry.timeout);
        settle();
        expectTaskError<TimeoutError>(awaitResult(sent), entry.message);
        // A receipt time-out leaves no queue or store entry.
        EXPECT_EQ(router->queue().size(), 0u);
        EXPECT_EQ(queueStore->size(), 0u);
        EXPECT_EQ(router->queue().receiptWaiterCount(), 0u);
    }
}

TEST_F(MeshSendTest, ACancelledSessionEndsTheReceiptWait) {
    MeshSendOptions options;
    options.waitForReceipt = true;
    SharedResult<void> closed;
    // The copy in the options shares its result with closed, so completing closed below reaches
    // the waiting send.
    options.cancelled = closed;
    const auto sent = SharedResult<void>::fromTask(send(options));
    settle();
    closed.complete();
    settle();
    expectTaskError<StateError>(awaitResult(sent), "Delivery session closed before receipt");
    EXPECT_EQ(router->queue().size(), 0u);
    EXPECT_EQ(queueStore->size(), 0u);
}

TEST_F(MeshSendTest, ASessionClosingAfterTheRouterIsGoneTouchesNothingOfIt) {
    // A caller's session can outlive the router (a service torn down while
    // a send still waits for its receipt): its close must not reach back
    // into the router's destroyed parts.
    MeshSendOptions options;
    options.waitForReceipt = true;
    SharedResult<void> closed;
    options.cancelled = closed;
    const auto sent = SharedResult<void>::fromTask(send(options));
    settle();
    // The router is disposed and destroyed before the session closes. That order is the point of
    // the test; the other way round the close would find a living router.
    run(router->dispose());
    router.reset();
    closed.complete();
    settle();
    // Asks only that the send has ended, not with which outcome.
    EXPECT_TRUE(sent.isFinished());
}

TEST_F(MeshSendTest, BulkFramesLeaveTheLastSixtyFourPlacesFree) {
    MeshSendOptions bulk;
    bulk.bulk = true;
    // The bulk limit is 448, which is the full 512 places less 64.
    for (std::size_t n = 0; n < MeshFlooding::kBulkQueueLimit; ++n) run(send(bulk));
    EXPECT_EQ(router->queue().size(), 448u);
    expectTaskError<StateError>(send(bulk), "Transit queue full");
    // Ordinary frames may still take places 449 to 512, although one more bulk frame has just been
    // refused.
    for (std::size_t n = 448; n < MeshTransitQueue::kQueueLimit; ++n) run(send({}));
    EXPECT_EQ(router->queue().size(), 512u);
    EXPECT_EQ(queueStore->size(), 512u);
    expectTaskError<StateError>(send({}), "Transit queue full");
    EXPECT_EQ(router->queue().size(), 512u);
    // The refused frame must not reach the store either, or queue and store would disagree.
    EXPECT_EQ(queueStore->size(), 512u);
}

TEST_F(MeshSendTest, AFailingStoreQueuesNothing) {
    // Makes the store refuse its next write with this text, which the sender then receives as a
    // StateError.
    queueStore->putFailure = "disk full";
    expectTaskError<StateError>(send({}), "disk full");
    EXPECT_EQ(router->queue().size(), 0u);
    EXPECT_TRUE(router->admissions().relayDeposits().empty());
}

// The wait doubles from 1 s to 32 s and then stays at 60 s, each time with less than 250 ms added.
// In the fifth round, n = 4, the wait lies from 16 s up to but not including 16.25 s and the count
// is 5. The count stops at 7, so rounds seven to nine all show 7.
TEST_F(MeshSendTest, RetriesBackOffWithinTheirJitter) {
    run(send({}));
    const auto key = router->queue().frames().begin()->first;
    const std::vector<std::chrono::seconds> backoffs{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    for (std::size_t n = 0; n < backoffs.size(); ++n) {
        SCOPED_TRACE(n);
        const auto due = router->flooding().nextRetry().at(key);
        // The cast drops fractions of a millisecond, so the exact steps below rely on due times
        // that lie whole milliseconds ahead.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now());
        EXPECT_GE(wait, backoffs[n]);
        EXPECT_LT(wait, backoffs[n] + 250ms);
        EXPECT_EQ(router->flooding().retryCounts().at(key), static_cast<int>(std::min<std::size_t>(n + 1, 7)));
        // Not due a millisecond early; due at its time.
        advance(wait - 1ms);
        run(router->retryPending());
        EXPECT_EQ(router->flooding().nextRetry().at(key), due);
        advance(1ms);
        run(router->retryPending());
        // A later due time is the sign that a retry took place; an unchanged one, as above, means
        // the frame was left alone.
        EXPECT_GT(router->flooding().nextRetry().at(key), due);
    }
}

TEST_F(MeshSendTest, AFrameWithoutLinksIsKeptAndFloodedWhenALinkComes) {
    // Without a receipt wait the send finishes once the frame is queued, even though nothing can
    // carry it yet.
    run(send({}));
    EXPECT_EQ(queueStore->size(), 1u);
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    settle();
    ASSERT_EQ(link.writes->size(), 1u);
    EXPECT_EQ(MeshWire::body(MeshWire::decode(link.writes->front().bytes)).get("kind"), Value("data"));
    // Finishes the write that the manual link still holds open, so that no flood is left waiting
    // when the test ends.
    link.completeAll();
    settle();
}

TEST_F(MeshSendTest, InLimitedModeOnlyPresenceLeavesAndFramesOfOtherModesStay) {
    run(send({}));
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    settle();
    link.completeAll();
    settle();
    // Both counts are taken after the first flood has finished, so any later change comes from
    // limited mode.
    const auto dataWrites = link.writes->size();
    const auto announced = *link.announcements;
    // Limited mode is on for as long as limitedOwner holds an object; the number in it does not
    // matter.
    limitedOwner = std::make_shared<int>(1);
    run(router->retryPending(true));
    run(router->announce());
    settle();
    EXPECT_EQ(link.writes->size(), dataWrites);
    // Presence still goes out, exactly once for the one announce call, while the queued ordinary
    // frame stays where it is.
    EXPECT_EQ(*link.announcements, announced + 1);
    limitedOwner.reset();
}

TEST_F(MeshSendTest, AnExpiredFrameLeavesQueueAndStore) {
    MeshSendOptions options;
    options.lifetime = 5s;
    run(send(options));
    EXPECT_EQ(queueStore->size(), 1u);
    // Exactly the lifetime, not more: a frame whose end has been reached already counts as
    // expired.
    advance(5s);
    run(router->retryPending());
    EXPECT_EQ(router->queue().size(), 0u);
    EXPECT_EQ(queueStore->size(), 0u);
    // The retry time has to go with the frame, or it would name a key the queue no longer holds.
    EXPECT_TRUE(router->flooding().nextRetry().empty());
}

TEST_F(MeshSendTest, TheSenderIsToldTheKeyOfTheFrameWhileTheQueueHoldsIt) {
    std::vector<MeshFrameKey> told;
    MeshSendOptions options;
    options.lifetime = 5s;
    // The callback holds a reference to told, so told must outlive each send that uses these
    // options.
    options.queued = [&told](const MeshFrameKey& key) { told.push_back(key); };
    run(send(options));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(router->queue().contains(told[0]));
    advance(5s);
    run(router->retryPending());
    EXPECT_FALSE(router->queue().contains(told[0]));

    // A frame the queue refused was never held: nothing is told.
    queueStore->putFailure = "disk full";
    expectTaskError<StateError>(send(options), "disk full");
    // The same options, callback included, were used again, so an unchanged count proves that the
    // refused frame was not reported.
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace ulvox::test

/*
 * Drives a single mesh router through start, ticks and dispose on virtual time and checks what
 * becomes of its queue, tables, links and waiters. Stored frames are seeded before start, which
 * reads them; the other tests start the router first and then fill its tables directly. Moving
 * virtual time fires the router's own ticks, while a direct call of tick prunes without time
 * passing. Deadlines come from the same clock the router reads, so bounds can be checked exactly.
 * The last test builds its own router twice and compares everything written.
 */
#include "ulvox_transport/mesh/mesh_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/text_and_values.h"
#include "ulvox_async/signal_wait.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a router that is built but not yet started, which leaves room to seed queueStore
// or to make its loading fail.
class MeshRouterLifecycleTest : public MeshRouterTest {};

TEST_F(MeshRouterLifecycleTest, RestoresOnlyQueuedFramesThatMayStay) {
    const auto sender = meshTestIdentity(0x20);
    const auto later = now() + 1h;
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    };
    auto tampered = meshTestFrame(*sender, "data", "tampered", 3600000, ValueMap{{"to", "x"}});
    // A genuine signature by the same sender, but over another body: it is well formed and fails
    // only when checked against this frame.
    tampered.map.set("signature", meshTestFrame(*sender, "data", "other").map.get("signature"));
    // A deadline still ahead, so that the signature is the one reason to drop the frame.
    tampered.localDeadline = later;
    // Each entry after the first is meant to fail for one reason, with the rest left valid. The
    // bad lifetime, for example, is 86400001 ms, one more than the 86400000 ms of 24 hours, while
    // its deadline is still an hour away.
    const std::vector<Case> cases{
        {"kept", meshTestStoredData(*sender, "kept", later), true},
        {"expired", meshTestStoredData(*sender, "expired", now() - 1ms), false},
        {"wrong kind", [&] {
             auto frame = meshTestFrame(*sender, "presence", "presence", 90000);
             frame.localDeadline = later;
             return frame.storedText();
         }(),
         false},
        {"no store", meshTestStoredData(*sender, "nostore", later, std::nullopt, 3600000, ValueMap{{"noStore", true}}),
         false},
        {"too long", meshTestStoredData(*sender, "long", later, std::nullopt, 3600000,
                                        ValueMap{{"pad", std::string(30000, 'p')}}),
         false},
        {"bad signature", tampered.storedText(), false},
        {"bad lifetime", meshTestStoredData(*sender, "lifetime", later, std::nullopt, 86400001), false},
        {"not json", "{", false},
        // Read, but naming no sender: there is no identifier to remove it by.
        {"no profile", [&] {
             // Built by hand because meshTestFrame puts a profile into each body. It is still
             // signed, so the lack of a sender is what counts.
             MeshFrame frame;
             frame.map = MeshWire::sign(ValueMap{{"version", 4},
                                                 {"kind", "data"},
                                                 {"id", "anonymous"},
                                                 {"lifetimeMs", 3600000},
                                                 {"to", std::string(64, 'e')}},
                                        *sender);
             frame.localDeadline = later;
             return frame.storedText();
         }(),
         false},
    };
    // Stored under the identifiers the router stores them under, so that
    // removals can be seen; text that is no frame under a name of its own.
    for (const auto& entry : cases) {
        // Text that cannot be restored, such as the lone brace, or that yields no key throws here
        // and is stored under the case's name instead.
        try {
            const auto key = MeshFrameKey::ofBody(MeshWire::body(MeshWire::restore(entry.text)));
            queueStore->seed(key.storeId(), entry.text);
        } catch (const Error&) {
            queueStore->seed(entry.name, entry.text);
        }
    }
    run(router->start());
    ASSERT_EQ(router->queue().size(), 1u);
    EXPECT_TRUE(router->queue().contains(MeshFrameKey{sender->id(), "kept"}));
    // Every entry but the kept one leaves the store, also those that name
    // no identifier.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Derives the key the same way as the seeding above, so each entry is looked up where it
        // was put.
        try {
            const auto key = MeshFrameKey::ofBody(MeshWire::body(MeshWire::restore(entry.text)));
            EXPECT_EQ(queueStore->contains(key.storeId()), entry.kept);
        } catch (const Error&) {
            EXPECT_FALSE(queueStore->contains(entry.name));
        }
    }
    EXPECT_EQ(queueStore->size(), 1u);
    // The deadline in the stored text also comes back into the frame tables, not only the queue.
    EXPECT_EQ(router->frames().expiryOf(MeshFrameKey{sender->id(), "kept"}), later);
}

TEST_F(MeshRouterLifecycleTest, RestoresAtMost512Frames) {
    const auto sender = meshTestIdentity(0x20);
    // A recognized contact's long-lived frames count against its deposit
    // quota: these are this device's own.
    for (int i = 0; i < 515; ++i) {
        const auto id = test::numbered("f", i);
        // 515 frames are three more than the bound. f0 to f511 are taken in the order they were
        // seeded, and the store shrinks to 512 as well, so the surplus does not wait there for the
        // next start.
        queueStore->seed(MeshFrameKey{self->id(), id}.storeId(), meshTestStoredData(*self, id, now() + 1h));
    }
    run(router->start());
    EXPECT_EQ(router->queue().size(), 512u);
    EXPECT_TRUE(router->queue().contains(MeshFrameKey{self->id(), "f511"}));
    EXPECT_FALSE(router->queue().contains(MeshFrameKey{self->id(), "f512"}));
    EXPECT_EQ(queueStore->size(), 512u);
}

TEST_F(MeshRouterLifecycleTest, QueueOrderContinuesAfterTheLargestStored) {
    queueStore->seed("a", meshTestStoredData(*self, "a", now() + 1h, 5));
    // The one frame without an order. It gets 10, one above the 9 of c, although c is seeded after
    // it: the largest stored order has to be known before any new one is given out. The counter
    // then stands at 10.
    queueStore->seed("b", meshTestStoredData(*self, "b", now() + 1h));
    queueStore->seed("c", meshTestStoredData(*self, "c", now() + 1h, 9));
    run(router->start());
    const auto& frames = router->queue().frames();
    EXPECT_EQ(frames.find(MeshFrameKey{self->id(), "a"})->queueOrder, 5);
    EXPECT_EQ(frames.find(MeshFrameKey{self->id(), "b"})->queueOrder, 10);
    EXPECT_EQ(frames.find(MeshFrameKey{self->id(), "c"})->queueOrder, 9);
    EXPECT_EQ(router->queue().queueOrder(), 10);
}

TEST_F(MeshRouterLifecycleTest, AStoreThatCannotBeReadFailsStart) {
    // The store's error reaches the caller of start; the router does not carry on with an empty
    // queue.
    queueStore->loadFailure = "disk gone";
    expectTaskError<StateError>(router->start(), "disk gone");
}

TEST_F(MeshRouterLifecycleTest, StartsOnce) {
    run(router->start());
    expectTaskError<StateError>(router->start(), "Mesh router already started");
}

TEST_F(MeshRouterLifecycleTest, TicksEverySecondAndPrunesAtTheBounds) {
    run(router->start());
    int ticks = 0;
    // Connected after start, so only the ticks of the next three seconds are counted.
    QObject::connect(router.get(), &MeshRouter::changes, [&] { ++ticks; });
    advance(3s);
    EXPECT_EQ(ticks, 3);

    auto& seen = router->frames().seen();
    // Virtual time stands still in this loop, so all 8200 entries carry the same time and their
    // order of insertion decides which is oldest.
    for (int i = 0; i < 8200; ++i) seen.assign(MeshFrameKey{"s", std::to_string(i)}, now());
    seen.assign(MeshFrameKey{"s", "old"}, now() - 24h - 1ms);
    // The router's own frames stay: the bound takes from the origin holding
    // the most, its oldest first.
    const std::size_t others = seen.size() - seen.originCount("s");
    // The table holds 8201 entries of s plus the others, so 9 + others must go to reach 8192:
    // "old" and the numbers 0 to 7 + others. The first number left is therefore 8 + others.
    run(router->tick());
    EXPECT_EQ(seen.size(), 8192u);
    EXPECT_EQ(seen.size() - seen.originCount("s"), others);
    EXPECT_FALSE(seen.contains(MeshFrameKey{"s", "old"}));
    EXPECT_FALSE(seen.contains(MeshFrameKey{"s", std::to_string(7 + others)}));
    EXPECT_TRUE(seen.contains(MeshFrameKey{"s", std::to_string(8 + others)}));
}

TEST_F(MeshRouterLifecycleTest, PeersLeaveNinetySecondsAfterTheirPresenceWithTheirRoutes) {
    run(router->start());
    const auto peer = meshTestIdentity(0x30);
    ManualMeshLink link;
    run(router->addLink("lan:p", link.writers()));
    MeshPeer known;
    known.profile.id = peer->id();
    known.profile.identity = peer->publicKeys();
    known.observedAt = now();
    // Peers and routes are separate tables. Both are filled here, because the test expects both to
    // be emptied.
    router->routes().rememberPeer(peer->id(), known);
    const ValueMap body{{"kind", "presence"}};
    const ValueMap outer{{"hops", 0}};
    router->routes().learnPresence(
        {peer->id(), "lan:p", 0, now() + 90s, 90000ms, body, outer, MeshFrameKey{peer->id(), "p1"}, {}, false});
    // At exactly 90s the peer is still known; the tick one second later removes it. The link stays
    // open throughout, so it is the missing presence that ends the peer and its route.
    advance(90s);
    EXPECT_TRUE(router->routes().peers().contains(peer->id()));
    advance(1s);
    EXPECT_FALSE(router->routes().peers().contains(peer->id()));
    EXPECT_EQ(router->routes().routeTime(peer->id(), "lan:p"), nullptr);
    EXPECT_TRUE(router->directLinkIds(peer->id()).empty());
}

TEST_F(MeshRouterLifecycleTest, ExpiriesStayOnlyWhileSomebodyNeedsThem) {
    run(router->start());
    auto& expiry = router->frames().expiry();
    // Two of the keys have a holder and time left: one is marked seen, one admitted. idle has time
    // left but no holder, and passed is marked seen but its expiry is already reached.
    const MeshFrameKey seen{"s", "seen"}, passed{"s", "passed"}, idle{"s", "idle"}, admitted{"s", "admitted"};
    for (const auto& key : {seen, idle, admitted}) expiry[key] = now() + 1min;
    // An expiry equal to the current time counts as over, so the seen mark does not save this
    // entry.
    expiry[passed] = now();
    router->frames().markSeen(seen, now());
    router->frames().markSeen(passed, now());
    ASSERT_TRUE(router->admissions().admitTransient(admitted, now() + 1min));
    run(router->tick());
    EXPECT_TRUE(expiry.contains(seen));
    EXPECT_TRUE(expiry.contains(admitted));
    EXPECT_FALSE(expiry.contains(passed));
    EXPECT_FALSE(expiry.contains(idle));
}

TEST_F(MeshRouterLifecycleTest, DisposeFailsEveryWaiterWithItsOwnError) {
    run(router->start());
    ManualMeshLink link;
    run(router->addLink("ble:p", link.writers()));
    const auto receipt = router->queue().awaitReceipt(MeshFrameKey{self->id(), "r"});
    const auto direct = router->queue().awaitDirectReceipt(MeshFrameKey{self->id(), "d"}, "ble:p", nullptr);
    // The manual link leaves this write open until the test completes it, which it does not do, so
    // the write is still pending when dispose runs.
    const auto write = router->links().write("ble:p", *router->links().generation("ble:p"),
                                             MeshFrameKey{self->id(), "w"}, Bytes{1}, {}, TransmissionPriority::control);
    // Fatal, because the result is dereferenced below.
    ASSERT_TRUE(write);
    run(router->dispose());
    expectTaskError<StateError>(awaitResult(receipt), "Router disposed");
    expectTaskError<MeshDirectRouteUnavailable>(awaitResult(direct), "No direct route");
    expectTaskError<OperationCancelled>(awaitResult(*write), "Operation cancelled");
    // Failing the waiters is not enough: no task of the router may stay suspended after dispose
    // has returned.
    EXPECT_EQ(router->pendingTasks(), 0u);
    EXPECT_FALSE(router->hasLinks());

    // Nothing runs after dispose: no tick, no change, no new waiter.
    int changes = 0;
    // Connected after dispose, so that changes sent while disposing are not counted. The direct
    // tick below must return quietly, without an error or a change.
    QObject::connect(router.get(), &MeshRouter::changes, [&] { ++changes; });
    advance(5s);
    run(router->tick());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(router->pendingTasks(), 0u);
    // A waiter that comes after dispose fails with the same error as one that was open; otherwise
    // it would wait for a receipt that can no longer come.
    expectTaskError<StateError>(awaitResult(router->queue().awaitReceipt(MeshFrameKey{self->id(), "x"})),
                                "Router disposed");
    expectTaskError<StateError>(router->addLink("lan:q", link.writers()), "Router disposed");
}

TEST_F(MeshRouterLifecycleTest, DisposeKeepsTheQueueAndWritesNothing) {
    queueStore->seed(MeshFrameKey{self->id(), "a"}.storeId(), meshTestStoredData(*self, "a", now() + 1h));
    run(router->start());
    run(router->dispose());
    EXPECT_EQ(router->queue().size(), 1u);
    EXPECT_EQ(queueStore->size(), 1u);
    // Dispose ends the router, not its frames: they stay in the store for the next start. The
    // count of removals also catches a frame that was removed and written back.
    EXPECT_EQ(queueStore->removals(), 0u);
}

TEST_F(MeshRouterLifecycleTest, DiagnosticsCountNeighboursRelayedPeersAndLinks) {
    run(router->start());
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    run(router->addLink("ble:b", link.writers(), MeshLinkOptions{MeshLinkMedium::bluetooth, LinkBandwidth::low}));
    const ValueMap body{{"kind", "presence"}};
    const ValueMap outer{{"hops", 0}};
    // The seeds go up in steps of two because meshTestIdentity also uses seed + 1; neighbouring
    // seeds would share key material. The hops make one direct neighbour and two peers further
    // away.
    for (const auto& [seed, hops] : std::vector<std::pair<std::uint8_t, std::int64_t>>{{0x40, 0}, {0x42, 2}, {0x44, 5}}) {
        const auto peer = meshTestIdentity(seed);
        MeshPeer known;
        known.profile.identity = peer->publicKeys();
        known.observedAt = now();
        router->routes().rememberPeer(peer->id(), known);
        router->routes().learnPresence({peer->id(), "lan:a", hops, now() + 90s, 90000ms, body, outer,
                                        MeshFrameKey{peer->id(), "p"}, {}, false});
    }
    const MeshDiagnostics expected{1, 6, 1, 0, 2, 1};
    EXPECT_EQ(router->diagnostics(), expected);
    EXPECT_EQ(router->relayStatistics(), (MeshRelayStatistics{512, 1, 0, 0}));
    // The routes end at 90s, and diagnostics leave them out at that very moment, although a peer
    // is still in the peer table then, as the test of the ninety seconds shows. Both links are
    // still there.
    advance(90s);
    EXPECT_EQ(router->diagnostics(), (MeshDiagnostics{1, std::nullopt, 0, 0, 0, 1}));
}

// What one router writes on its two links, and when, over ten minutes of
// virtual time from its start (its presences, each under a fresh frame id),
// with its random source seeded.
std::vector<std::pair<std::string, Bytes>> meshWritesWithRandomSeed(std::uint64_t seed) {
    // Declared first and so destroyed last: the clock and the router below both work with these
    // timers.
    VirtualTimerFactory timers;
    const auto clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::seconds(1767225600)); });
    // Shared with the writers, which the router keeps, so the list does not depend on how long
    // they live.
    auto written = std::make_shared<std::vector<std::pair<std::string, Bytes>>>();
    MeshRouterStores stores;
    stores.queue = std::make_shared<InMemoryMeshStore>();
    MeshRouterCallbacks callbacks;
    callbacks.now = [&clock] { return clock.now(); };
    // Held by pointer so that copies of the callback draw from one sequence; a copied generator
    // would repeat its numbers. The standard fixes the output of mt19937_64 for a given seed.
    auto random = std::make_shared<std::mt19937_64>(seed);
    callbacks.randomBytes = [random](std::size_t count) {
        Bytes bytes(count);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>((*random)());
        return bytes;
    };
    MeshRouter router(meshTestIdentity(0x10), stores, std::move(callbacks), timers);
    runTask(router.start());
    for (const std::string link : {"lan:first", "lan:second"}) {
        MeshLinkWriters writers;
        writers.plain = [written, link, &timers](Bytes bytes) -> QCoro::Task<void> {
            // Link and virtual time go into the label, so comparing two lists compares order,
            // place, moment and bytes at once. Nothing is awaited here, so a write is finished as
            // soon as it is made.
            written->emplace_back(link + " " + std::to_string(timers.now().count()), std::move(bytes));
            co_return;
        };
        runTask(router.addLink(link, writers));
    }
    timers.advance(10min);
    // Disposed before the list is copied, while the clock and timers its callbacks use are still
    // alive.
    runTask(router.dispose());
    return *written;
}

TEST(MeshRouterRandomTest, ARouterGivenTheSameRandomSourceWritesTheSameFramesAtTheSameTimes) {
    const auto first = meshWritesWithRandomSeed(20261229);
    // Guards the comparison below, which two empty lists would pass as well.
    ASSERT_GT(first.size(), 2u);
    // Identity, starting time and timers are the same in both runs, so equal lists mean that
    // nothing else, such as the real clock or another random source, has an influence on the
    // writes.
    EXPECT_EQ(meshWritesWithRandomSeed(20261229), first);
    // The source is the one drawn from: another seed, other frame ids.
    EXPECT_NE(meshWritesWithRandomSeed(7), first);
}

}  // namespace
}  // namespace ulvox::test

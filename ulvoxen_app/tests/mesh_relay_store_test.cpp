// A mesh relay over the real SQLCipher queue store: a relay rebuilt over the
// same store delivers what it held, and a relay process killed with SIGKILL
// while storing frames reopens with a sound database and every frame whose
// ingress had returned.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "storage_test_support.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvoxen_app/service/storage/history/database_mesh_store.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Turns the event loop (the storage worker answers through it) until the
// condition holds or five seconds of real time passed.
bool meshRelayWaitFor(const std::function<bool()>& holds) {
    // Real time is measured here because the mesh itself runs on virtual timers, which stand still
    // while the test waits. The condition is tested before the limit, so one that comes true in
    // the last turn still counts.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!holds()) {
        if (elapsed.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        VirtualTimerFactory::settle();
    }
    return true;
}

PeerProfile meshRelayProfile(const MeshIdentity& identity, const std::string& name) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

class MeshRelayStoreTest : public test::StorageTest {
protected:
    // Counts the rows through a fresh store object, so the answer comes from the database and not
    // from the queue a running relay holds in memory.
    std::size_t storedFrames(DatabaseService& service) {
        return test::runTask(DatabaseMeshStore(service).load()).size();
    }

    VirtualTimerFactory timers;
};

TEST_F(MeshRelayStoreTest, ARelayRebuiltOverTheSameStoreDeliversItsQueue) {
    auto service = openService();
    // Held outside the mesh's scope, so the same store is there before and after the relay's
    // restart.
    auto store = std::make_shared<DatabaseMeshStore>(*service);
    {
        test::InMemoryMesh mesh(timers);
        mesh.addNode("n0");
        MeshRouterStores relayStores;
        // Only n1 is given the database store; a stored row can therefore only be the relay's.
        relayStores.queue = store;
        auto& relay = mesh.addNode("n1", relayStores);
        auto& addressee = mesh.addNode("n2");
        test::runTask(mesh.startAll());
        test::runTask(mesh.connect("n0", "n1"));
        test::runTask(mesh.connect("n1", "n2"));
        ASSERT_TRUE(mesh.bootstrap());
        // The link is cut after the bootstrap and before the send, so the frame gets as far as n1
        // and has to wait there.
        mesh.cut("n1", "n2");

        MeshSendOptions options;
        options.recipientProfile = meshRelayProfile(*addressee.identity, "n2");
        test::runTask(mesh.node("n0").router->send(addressee.identity->id(), Bytes{'h', 'i'}, nullptr, options));
        // Both the queue in memory and the stored row are awaited. Restarting on the first alone
        // could come before the write reached the database, and the rebuilt relay would then find
        // nothing to load.
        ASSERT_TRUE(meshRelayWaitFor([&] { return relay.router->queue().size() == 1 && storedFrames(*service) == 1; }));

        test::runTask(mesh.restart("n1"));
        // The router is read through the node again, so this looks at the queue after the restart.
        EXPECT_EQ(relay.router->queue().size(), 1u);
        mesh.heal("n1", "n2");
        mesh.advance(2s);
        ASSERT_TRUE(meshRelayWaitFor([&] { return !addressee.delivered.empty(); }));
        EXPECT_EQ(addressee.delivered.front().data, (Bytes{'h', 'i'}));
        // The receipt clears the relay's queue and its stored row.
        ASSERT_TRUE(meshRelayWaitFor([&] { return relay.router->queue().size() == 0 && storedFrames(*service) == 0; }));
        test::runTask(mesh.disposeAll());
        mesh.expectInvariants();
    }
}

// The child relays frames of a known sender, one after another; after each
// ingress returned it reports the frame's index through the pipe.
constexpr int kMeshRelayKillRuns = 3;
// An upper bound on one run. A child that gets through all of them waits to be killed instead of
// exiting.
constexpr std::int64_t kMeshRelayFrames = 400;

// The same seed gives the same identity in parent and child, so no key or id has to cross the pipe
// for it. Seed 0x11 fills one private seed with 0x11 and the other with 0x12; seeds used together
// must differ by more than one, or two identities share key material.
std::shared_ptr<const MeshIdentity> meshRelayIdentity(std::uint8_t seed) {
    return std::make_shared<MeshIdentity>(
        MeshIdentity::fromPrivateSeeds(Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed + 1))));
}

// A fixed start for the clocks of both the killed relay and the reopened one, so the outcome does
// not depend on the wall clock.
ProtocolTime meshRelayEpoch() { return ProtocolTime(std::chrono::seconds(1767225600)); }

class MeshRelayKillTest : public MeshRelayStoreTest {
protected:
    // The router's callback keeps a reference to the clock, so the clock must outlive the router;
    // callers declare it first.
    std::unique_ptr<MeshRouter> relayOver(std::shared_ptr<MeshStore> store, const ProtocolClock& clock) {
        MeshRouterStores stores;
        stores.queue = std::move(store);
        MeshRouterCallbacks callbacks;
        callbacks.now = [&clock] { return clock.now(); };
        return std::make_unique<MeshRouter>(meshRelayIdentity(0x11), stores, std::move(callbacks), timers);
    }

    // Runs in the forked child and leaves only through _exit or the kill, so the test runner's
    // copied state is never unwound or flushed twice. The exit status tells the parent what went
    // wrong: 2 an exception, 3 a failed pipe write, 4 a frame missing from the queue.
    [[noreturn]] void relayUntilKilled(int channel) {
        try {
            // The database is opened after the fork, because an SQLite connection must not be
            // carried into a child process.
            auto service = openService();
            const auto clock = makeProtocolClock(timers, [] { return meshRelayEpoch(); });
            auto relay = relayOver(std::make_shared<DatabaseMeshStore>(*service), clock);
            test::runTask(relay->start());
            MeshLinkWriters writers;
            writers.plain = [](Bytes) -> QCoro::Task<void> { co_return; };
            test::runTask(relay->addLink("lan:sender", writers));
            const auto sender = meshRelayIdentity(0x21);
            const auto addressee = meshRelayIdentity(0x31);
            for (std::int64_t index = 0; index < kMeshRelayFrames; ++index) {
                // Payload sizes grow with the index, from 64 bytes for frame 0 to 463 for frame
                // 399.
                auto frame = mesh_seal::encryptedDataFrame(
                    addressee->id(), meshRelayProfile(*addressee, "addressee"), Bytes(static_cast<std::size_t>(64 + index % 700), 0x5a),
                    *sender, meshRelayProfile(*sender, "sender"), 60000, {});
                frame.map.set("remainingMs", 60000);
                test::runTask(relay->receive("lan:sender", MeshWire::encode(frame.map)));
                const auto key = frame.key;
                // A frame the relay did not keep must not be acknowledged, or the parent would
                // later report it as lost by the kill.
                if (!relay->queue().contains(key)) _exit(4);
                if (write(channel, &index, sizeof index) != static_cast<ssize_t>(sizeof index)) _exit(3);
                // The frame's id goes too, so the test can find it again.
                char id[24];
                std::copy(key.id.begin(), key.id.end(), id);
                if (write(channel, id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(3);
            }
            for (;;) pause();
        } catch (...) {
            _exit(2);
        }
    }

    // Gathers acknowledged ids until the deadline, the end of the pipe or, with firstOnly, the
    // first record. A deadline already past still drains what is waiting, as the call after the
    // kill needs.
    static void collect(int channel, std::chrono::steady_clock::time_point deadline, std::set<std::string>& ids,
                        bool firstOnly = false) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now())
                                  .count();
            pollfd descriptor{channel, POLLIN, 0};
            // The time left is clamped to zero because a negative timeout would make poll wait
            // without end.
            if (poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) return;
            std::int64_t index = 0;
            char id[24];
            if (read(channel, &index, sizeof index) != static_cast<ssize_t>(sizeof index)) return;
            // A kill between the child's two writes leaves an index without its id; the read then
            // meets the end of the pipe and that frame is not counted as acknowledged.
            if (read(channel, id, sizeof id) != static_cast<ssize_t>(sizeof id)) return;
            ids.insert(std::string(id, sizeof id));
            if (firstOnly) return;
        }
    }
};

TEST_F(MeshRelayKillTest, ARelayKilledWhileStoringItsQueueReopensIntact) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(20, 400);
    { openService(); }
    const auto sender = meshRelayIdentity(0x21)->id();

    for (int run = 0; run < kMeshRelayKillRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(channel[0]);
            relayUntilKilled(channel[1]);
        }
        // With the parent's copy of the write end closed, a child that dies early ends the pipe at
        // once instead of leaving the first collect to wait out its ten seconds.
        close(channel[1]);
        std::set<std::string> acknowledged;
        // Waiting for one frame first keeps the kill from landing while the child is still opening
        // its database.
        collect(channel[0], std::chrono::steady_clock::now() + 10s, acknowledged, true);
        ASSERT_FALSE(acknowledged.empty()) << "the relay never stored a frame";
        collect(channel[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs(random)),
                acknowledged);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child is reaped nothing more can enter the pipe, so the last collect sees every
        // acknowledgement.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the relay ended on its own: " << status;
        collect(channel[0], std::chrono::steady_clock::now(), acknowledged);
        close(channel[0]);
        RecordProperty("run" + std::to_string(run) + "Frames", static_cast<int>(acknowledged.size()));

        auto service = openService();
        auto& database = service->database();
        auto integrity = database.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(integrity.step());
        EXPECT_EQ(integrity.text(0), "ok");
        auto cipherIntegrity = database.prepare("PRAGMA cipher_integrity_check");
        // Unlike integrity_check, which answers one row "ok", this check answers a row only for
        // each problem, so no row is the good result.
        EXPECT_FALSE(cipherIntegrity.step()) << cipherIntegrity.text(0);

        // A relay started over the store holds every acknowledged frame again.
        const auto clock = makeProtocolClock(timers, [] { return meshRelayEpoch(); });
        auto relay = relayOver(std::make_shared<DatabaseMeshStore>(*service), clock);
        test::runTask(relay->start());
        for (const auto& id : acknowledged) {
            // The check goes one way: a frame stored just before the kill but not yet acknowledged
            // may be there too.
            EXPECT_TRUE(relay->queue().contains(MeshFrameKey{sender, id})) << "lost " << id;
        }
        test::runTask(relay->dispose());
        // The next run starts from an empty queue.
        database.execute("DELETE FROM mesh_queue");
    }
}

}  // namespace
}  // namespace ulvox

// A mesh relay over the real SQLCipher queue store: a relay rebuilt over the
// same store delivers what it held, and a relay process killed with SIGKILL
// while storing frames reopens with a sound database and every frame whose
// ingress had returned.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Turns the event loop (the storage worker answers through it) until the
// condition holds or five seconds of real time passed.
bool meshRelayWaitFor(const std::function<bool()>& holds) {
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
    std::size_t storedFrames(DatabaseService& service) {
        return test::runTask(DatabaseMeshStore(service).load()).size();
    }

    VirtualTimerFactory timers;
};

TEST_F(MeshRelayStoreTest, ARelayRebuiltOverTheSameStoreDeliversItsQueue) {
    auto service = openService();
    auto store = std::make_shared<DatabaseMeshStore>(*service);
    {
        test::InMemoryMesh mesh(timers);
        mesh.addNode("n0");
        MeshRouterStores relayStores;
        relayStores.queue = store;
        auto& relay = mesh.addNode("n1", relayStores);
        auto& addressee = mesh.addNode("n2");
        test::runTask(mesh.startAll());
        test::runTask(mesh.connect("n0", "n1"));
        test::runTask(mesh.connect("n1", "n2"));
        ASSERT_TRUE(mesh.bootstrap());
        mesh.cut("n1", "n2");

        MeshSendOptions options;
        options.recipientProfile = meshRelayProfile(*addressee.identity, "n2");
        test::runTask(mesh.node("n0").router->send(addressee.identity->id(), Bytes{'h', 'i'}, nullptr, options));
        ASSERT_TRUE(meshRelayWaitFor([&] { return relay.router->queue().size() == 1 && storedFrames(*service) == 1; }));

        test::runTask(mesh.restart("n1"));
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

// The relay's queue store, counting every write by frame identifier.
class CountingMeshStore final : public MeshStore {
public:
    explicit CountingMeshStore(std::shared_ptr<MeshStore> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<std::vector<std::string>> load() override { return m_inner->load(); }
    QCoro::Task<void> put(std::string id, std::string frame) override {
        ++puts[id];
        return m_inner->put(std::move(id), std::move(frame));
    }
    QCoro::Task<void> remove(std::string id) override {
        ++removals[id];
        return m_inner->remove(std::move(id));
    }
    QCoro::Task<void> removeText(std::string frame) override {
        ++textRemovals;
        return m_inner->removeText(std::move(frame));
    }

    std::map<std::string, int> puts;
    std::map<std::string, int> removals;
    int textRemovals = 0;

private:
    std::shared_ptr<MeshStore> m_inner;
};

// Each relayed frame costs its relay one stored row: copies arriving again,
// retries while the addressee is away and the receipt never write it a
// second time, and the receipt takes the row away.
TEST_F(MeshRelayStoreTest, ARelayWritesEachFrameOnceAndItsReceiptRemovesIt) {
    struct Case {
        const char* name;
        bool addresseeAway;
    };
    const Case cases[] = {{"addressee reachable", false}, {"addressee away for a while", true}};
    // As many as a relay holds of a sender it does not know.
    constexpr std::size_t kFrames = MeshAdmissions::kStrangerDeposits;
    auto service = openService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<CountingMeshStore>(std::make_shared<DatabaseMeshStore>(*service));
        test::InMemoryMesh mesh(timers);
        mesh.addNode("n0");
        MeshRouterStores relayStores;
        relayStores.queue = store;
        auto& relay = mesh.addNode("n1", relayStores);
        auto& addressee = mesh.addNode("n2");
        test::runTask(mesh.startAll());
        test::runTask(mesh.connect("n0", "n1"));
        test::runTask(mesh.connect("n1", "n2"));
        ASSERT_TRUE(mesh.bootstrap());
        if (c.addresseeAway) mesh.cut("n1", "n2");

        MeshSendOptions options;
        options.recipientProfile = meshRelayProfile(*addressee.identity, "n2");
        for (std::size_t i = 0; i < kFrames; ++i) {
            test::runTask(mesh.node("n0").router->send(addressee.identity->id(), Bytes{'h', static_cast<std::uint8_t>(i)},
                                                       nullptr, options));
        }
        // The relay forwards once its store answered from the worker: virtual
        // time moves on in small steps while the test waits for that.
        const auto advancedUntil = [&](const std::function<bool()>& holds) {
            return meshRelayWaitFor([&] {
                mesh.advance(100ms);
                return holds();
            });
        };
        if (c.addresseeAway) {
            ASSERT_TRUE(advancedUntil([&] { return relay.router->queue().size() == kFrames; }));
            // Both the sender and the relay retry meanwhile.
            for (int i = 0; i < 6; ++i) mesh.advance(10s);
            mesh.heal("n1", "n2");
        }
        ASSERT_TRUE(advancedUntil([&] { return addressee.delivered.size() == kFrames; }));
        ASSERT_TRUE(advancedUntil([&] { return relay.router->queue().size() == 0 && storedFrames(*service) == 0; }));
        // Late copies of the sender's retries reach the relay after the receipt.
        for (int i = 0; i < 3; ++i) mesh.advance(10s);
        ASSERT_TRUE(meshRelayWaitFor([&] { return storedFrames(*service) == 0; }));

        EXPECT_EQ(store->puts.size(), kFrames);
        for (const auto& [id, count] : store->puts) {
            SCOPED_TRACE(id);
            EXPECT_EQ(count, 1);
            EXPECT_EQ(store->removals[id], 1);
        }
        EXPECT_EQ(store->removals.size(), kFrames);
        EXPECT_EQ(store->textRemovals, 0);
        test::runTask(mesh.disposeAll());
    }
}

// The child relays frames of a known sender, one after another; after each
// ingress returned it reports the frame's index through the pipe.
constexpr int kMeshRelayKillRuns = 3;
constexpr std::int64_t kMeshRelayFrames = 400;
// A frame id (24 bytes) in report words.
constexpr std::size_t kMeshRelayIdWords = 3;

std::shared_ptr<const MeshIdentity> meshRelayIdentity(std::uint8_t seed) {
    return std::make_shared<MeshIdentity>(
        MeshIdentity::fromPrivateSeeds(Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed + 1))));
}

ProtocolTime meshRelayEpoch() { return ProtocolTime(std::chrono::seconds(1767225600)); }

class MeshRelayKillTest : public MeshRelayStoreTest {
protected:
    std::unique_ptr<MeshRouter> relayOver(std::shared_ptr<MeshStore> store, const ProtocolClock& clock) {
        MeshRouterStores stores;
        stores.queue = std::move(store);
        MeshRouterCallbacks callbacks;
        callbacks.now = [&clock] { return clock.now(); };
        return std::make_unique<MeshRouter>(meshRelayIdentity(0x11), stores, std::move(callbacks), timers);
    }

    [[noreturn]] void relayUntilKilled(int channel) {
        try {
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
                auto frame = mesh_seal::encryptedDataFrame(
                    addressee->id(), meshRelayProfile(*addressee, "addressee"), Bytes(static_cast<std::size_t>(64 + index % 700), 0x5a),
                    *sender, meshRelayProfile(*sender, "sender"), 60000, {});
                frame.map.set("remainingMs", 60000);
                test::runTask(relay->receive("lan:sender", MeshWire::encode(frame.map)));
                const auto key = frame.key;
                if (!relay->queue().contains(key)) _exit(4);
                test::tellKillReport(channel, index);
                // The frame's id goes too, so the test can find it again.
                std::int64_t id[kMeshRelayIdWords];
                std::memcpy(id, key.id.data(), sizeof id);
                for (const std::int64_t word : id) test::tellKillReport(channel, word);
            }
            for (;;) pause();
        } catch (...) {
            _exit(2);
        }
    }

    // Gathers the reports of the relay: each is the frame's index, then its
    // id; a report cut short by the kill is dropped.
    static std::function<void(std::int64_t)> collectInto(std::set<std::string>& ids) {
        auto words = std::make_shared<std::vector<std::int64_t>>();
        return [words, &ids](std::int64_t word) {
            words->push_back(word);
            if (words->size() < 1 + kMeshRelayIdWords) return;
            std::string id(kMeshRelayIdWords * sizeof(std::int64_t), '\0');
            std::memcpy(id.data(), words->data() + 1, id.size());
            ids.insert(id);
            words->clear();
        };
    }
};

TEST_F(MeshRelayKillTest, ARelayKilledWhileStoringItsQueueReopensIntact) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService(); }
    const auto sender = meshRelayIdentity(0x21)->id();

    for (int run = 0; run < kMeshRelayKillRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::set<std::string> acknowledged;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this](int channel) { relayUntilKilled(channel); }, collectInto(acknowledged)));
        ASSERT_FALSE(acknowledged.empty()) << "the relay never stored a frame";
        RecordProperty("run" + std::to_string(run) + "Frames", static_cast<int>(acknowledged.size()));

        auto service = openService();
        auto& database = service->database();
        ASSERT_NO_FATAL_FAILURE(test::expectSoundAfterKill(database));

        // A relay started over the store holds every acknowledged frame again.
        const auto clock = makeProtocolClock(timers, [] { return meshRelayEpoch(); });
        auto relay = relayOver(std::make_shared<DatabaseMeshStore>(*service), clock);
        test::runTask(relay->start());
        for (const auto& id : acknowledged) {
            EXPECT_TRUE(relay->queue().contains(MeshFrameKey{sender, id})) << "lost " << id;
        }
        test::runTask(relay->dispose());
        // The next run starts from an empty queue.
        database.execute("DELETE FROM mesh_queue");
    }
}

}  // namespace
}  // namespace ulvox

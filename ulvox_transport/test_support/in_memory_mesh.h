// InMemoryMesh: mesh routers on one event loop and virtual time, joined by
// in-memory links, for the tests of the mesh and of everything built on it.
//
// - A link is a pair of directions. Each direction is a bounded FIFO queue
//   that delivers on the event loop, never inside the write; a write
//   completes when its bytes enter the queue and waits while it is full.
// - Each attachment gives the router the three writers: plain, prioritized
//   (through a real TransmissionScheduler) and guarded, with the link's
//   medium, bandwidth and send time-out, the transports' id prefixes and, as
//   its session's peer, the identity of the node at the other end.
// - Faults per direction: latency, loss, duplication, reordering, stall,
//   write errors, one-way cuts and a lying sender that rewrites frames; links can be cut and healed, detached and
//   attached again with a new generation.
// - Topologies: line, ring, star, grid and a seeded random graph.
// - A tap on every direction decodes each written frame (counts and bytes
//   per kind, hops) and records every broken invariant: a "_" key on the
//   wire, a frame at or past its hop limit, a frame above 23552 bytes, a
//   write on a retired generation, tables beyond their bounds, work left
//   after dispose. Failures name the seed, so a run can be repeated.
//
// Nodes keep their stores across restarts: restart() disposes the router and
// builds a new one over the same stores.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroFwd>

#include "test_support/async_test.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"

namespace ulvox::test {

struct MeshLinkFaults {
    std::chrono::milliseconds latency{0};
    // Probabilities per frame.
    double loss = 0;
    double duplication = 0;
    double reordering = 0;
    // Writes never end and nothing is delivered.
    bool stalled = false;
    // Writes fail with StateError(message).
    std::optional<std::string> writeError;
    // Writes succeed and nothing arrives.
    bool cut = false;
    // A lying sender: each frame arrives as this rewrites it; none drops it.
    std::function<std::optional<Bytes>(const Bytes&)> rewrite;
};

struct MeshLinkSpec {
    std::string prefix = "lan:";
    MeshLinkMedium medium = MeshLinkMedium::localNetwork;
    LinkBandwidth bandwidth = LinkBandwidth::high;
    std::chrono::milliseconds sendTimeout{5000};
    // Frames each direction holds before writes wait.
    std::size_t capacity = 64;

    static MeshLinkSpec localNetwork() { return {}; }
    static MeshLinkSpec bluetooth() {
        return {"ble:", MeshLinkMedium::bluetooth, LinkBandwidth::low, std::chrono::seconds(120), 64};
    }
    static MeshLinkSpec radio() {
        return {"radio:", MeshLinkMedium::accelerator, LinkBandwidth::high, std::chrono::seconds(5), 64};
    }
};

// What one direction's tap saw.
struct MeshTap {
    std::size_t frames = 0;
    std::map<std::string, std::size_t> framesByKind;
    std::map<std::string, std::size_t> bytesByKind;
    std::map<std::int64_t, std::size_t> hops;
    std::size_t undecodable = 0;
};

class InMemoryMesh {
public:
    struct Received {
        std::string linkId;
        Bytes bytes;
    };
    struct Node;
    // Gets every frame that arrives at a node, from the event loop.
    using Receiver = std::function<QCoro::Task<void>(Node&, std::string linkId, Bytes bytes)>;
    // A payload the router delivered to its owner.
    struct Delivery {
        MeshPeer peer;
        Bytes data;
    };
    using Deliverer = std::function<QCoro::Task<void>(Node&, MeshPeer, Bytes)>;

    struct Node {
        std::string name;
        std::shared_ptr<const MeshIdentity> identity;
        MeshRouterStores stores;
        std::shared_ptr<InMemoryMeshStore> queueStore;
        std::unique_ptr<MeshRouter> router;
        // Contacts this node recognizes, by profile identifier.
        std::map<std::string, std::string> contacts;
        std::vector<std::string> failedLinks;
        std::vector<Received> received;
        // What the router's ingress raised for frames of this node.
        std::vector<std::string> ingressErrors;
        // Records into `received` and hands the frame to the router, unless replaced.
        Receiver receive;
        std::vector<Delivery> delivered;
        // Records into `delivered` unless replaced (a slow owner, say).
        Deliverer deliver;
        // The limited mode in force at this node.
        MeshLimitedOwner limitedOwner;
        // Aliases of this node that still answer.
        std::vector<std::shared_ptr<const MeshIdentity>> aliases;
        std::vector<std::pair<PeerProfile, TalkieFloorSignal>> floorSignals;
        std::vector<std::pair<PrivateRoomMeshKind, Bytes>> roomPackets;
        // (frame id, local reference, relays) as the router reported custody.
        std::vector<std::tuple<std::string, std::optional<std::string>, std::size_t>> custody;
        std::vector<std::string> addresses;
        bool areaVoice = false;
        // The notice-policy revision the router reads; none forbids notices.
        std::optional<std::int64_t> noticeRevision = 1;
        // The Bitchat public tunnel's sink at this node; empty: no tunnel.
        MeshPublicTunnelSink tunnelSink;
        // Public posts as the router handed them over, with their updates.
        std::vector<AreaPost> areaPosts;
    };

    explicit InMemoryMesh(VirtualTimerFactory& timers, std::uint64_t seed = 1);
    ~InMemoryMesh();
    InMemoryMesh(const InMemoryMesh&) = delete;
    InMemoryMesh& operator=(const InMemoryMesh&) = delete;

    std::uint64_t seed() const { return m_seed; }
    ProtocolTime now() const { return m_clock.now(); }
    VirtualTimerFactory& timers() { return m_timers; }

    // A node with a router built but not started, over in-memory stores
    // except those given (the SQLCipher stores of a restart test, say).
    Node& addNode(const std::string& name, const MeshRouterStores& stores = {});
    Node& node(const std::string& name);
    std::vector<std::string> nodeNames() const;
    QCoro::Task<void> start(std::string name);
    QCoro::Task<void> startAll();
    // Disposes the node's router and starts a new one over the same stores.
    QCoro::Task<void> restart(std::string name);
    // Disposes every router and records work left behind.
    QCoro::Task<void> disposeAll();

    // Attaches "prefix + b" on a and "prefix + a" on b.
    QCoro::Task<void> connect(std::string a, std::string b, MeshLinkSpec spec = {});
    // Removes the link on both routers.
    void disconnect(const std::string& a, const std::string& b);
    // Detaches and attaches again: a new generation on both sides.
    QCoro::Task<void> reattach(std::string a, std::string b);
    // The link id under which `from` knows its link to `to`.
    std::string linkId(const std::string& from, const std::string& to) const;
    // One direction's faults, from `from` to `to`.
    MeshLinkFaults& faults(const std::string& from, const std::string& to);
    // Both directions stop (cut) or resume (heal) carrying frames.
    void cut(const std::string& a, const std::string& b);
    void heal(const std::string& a, const std::string& b);
    const MeshTap& tap(const std::string& from, const std::string& to) const;
    // Frames waiting in one direction.
    std::size_t queued(const std::string& from, const std::string& to) const;

    // Topologies over new nodes "n0", "n1", ..., all started.
    QCoro::Task<void> line(std::size_t count, MeshLinkSpec spec = {});
    QCoro::Task<void> ring(std::size_t count, MeshLinkSpec spec = {});
    // "n0" is the hub.
    QCoro::Task<void> star(std::size_t count, MeshLinkSpec spec = {});
    // Row-major: "n" + (row * width + column).
    QCoro::Task<void> grid(std::size_t width, std::size_t height, MeshLinkSpec spec = {});
    // Connected: a random spanning tree plus each other pair with the probability.
    QCoro::Task<void> random(std::size_t count, double edgeProbability, MeshLinkSpec spec = {});
    std::vector<std::pair<std::string, std::string>> edges() const;

    // Announces from every node until every node has a route to every
    // other; on time-out records a failure naming the seed and answers false.
    bool bootstrap(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool everyNodeHasRoutes() const;

    // Moves virtual time, firing due timers in order.
    void advance(std::chrono::milliseconds duration);
    // Advances in steps until `holds` answers true; on time-out records a
    // failure naming the seed and answers false.
    bool runUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100));

    // Every invariant broken so far, and the bounds of every router's tables now.
    std::vector<std::string> invariantViolations() const;
    // Records a test failure for each violation, naming the seed.
    void expectInvariants() const;
    // The violations recorded so far, forgotten: for tests that break an
    // invariant on purpose.
    std::vector<std::string> takeViolations();

    // One direction of a link; opaque outside the mesh.
    struct Direction;

private:
    struct Pair;

    Pair& pair(const std::string& a, const std::string& b);
    const Pair& pair(const std::string& a, const std::string& b) const;
    Direction& direction(const std::string& from, const std::string& to);
    const Direction& direction(const std::string& from, const std::string& to) const;
    void buildRouter(Node& node);
    QCoro::Task<void> attach(std::string from, std::string to);
    void schedulePump(const std::shared_ptr<Direction>& direction);
    void deliverNext(const std::shared_ptr<Direction>& direction);
    bool chance(double probability);

    VirtualTimerFactory& m_timers;
    std::uint64_t m_seed;
    std::mt19937_64 m_random;
    ProtocolClock m_clock;
    std::map<std::string, std::unique_ptr<Node>> m_nodes;
    std::vector<std::string> m_order;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Pair>> m_pairs;
    std::shared_ptr<std::vector<std::string>> m_violations;
    TaskOwner m_tasks;
};

// Fixture: a mesh on the fixture's virtual time; every test ends with the
// invariant checks and all routers disposed.
class InMemoryMeshTest : public AsyncTest {
protected:
    void TearDown() override {
        run(mesh.disposeAll());
        mesh.expectInvariants();
        AsyncTest::TearDown();
    }

    MeshRouter& router(const std::string& name) { return *mesh.node(name).router; }
    const MeshIdentity& identity(const std::string& name) { return *mesh.node(name).identity; }

    InMemoryMesh mesh{timers};
};

}  // namespace ulvox::test

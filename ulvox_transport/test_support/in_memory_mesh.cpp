/*
 * Simulates a mesh of routers joined by in-memory links, driven by virtual time and one seeded
 * random source. A router writes through the writers that attach gave it; the write is checked and
 * recorded, waits for room, and is queued in one direction of a link. The queue wakes the pump,
 * which takes one frame at a time, applies the link's faults and hands the frame to the receiving
 * node. Each new attachment raises the direction's generation, which is how writers of an earlier
 * one are told apart. Broken rules gather in one shared list that tests read through the invariant
 * calls.
 */
#include "ulvox_transport/test_support/in_memory_mesh.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <QCoroTask>

#include <gtest/gtest.h>

#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

namespace ulvox::test {

namespace {

constexpr const char* kInMemoryLinkClosed = "In-memory link closed";
constexpr std::int64_t kInMemoryBluetoothBudget = 131072;
constexpr std::int64_t kInMemoryBluetoothReservation = 23552;

ProtocolTime inMemoryMeshEpoch() { return ProtocolTime(std::chrono::seconds(1767225600)); }

// Appended rather than "n" + text: GCC 12 at -O3 warns of a copy beyond
// the largest object size in the inlined insert of that form (a false
// positive of -Wstringop-overflow).
std::string inMemoryMeshName(std::size_t index) {
    std::string name = "n";
    name += std::to_string(index);
    return name;
}

// Records the frame and hands it to the node's router, as a transport does.
QCoro::Task<void> inMemoryMeshRecord(InMemoryMesh::Node& node, std::string linkId, Bytes bytes) {
    // Recorded before the router is checked, so a test also sees frames that reach a node whose
    // router is already disposed.
    node.received.push_back({linkId, bytes});
    if (!node.router || node.router->isDisposed()) co_return;
    try {
        auto receiving = node.router->receive(std::move(linkId), std::move(bytes));
        // Cancellation counts as a normal end of receiving. Other exceptions are kept as text on
        // the node, so they do not escape into the delivery task.
        co_await receiving;
    } catch (const OperationCancelled&) {
    } catch (const std::exception& error) {
        node.ingressErrors.emplace_back(error.what());
    }
}

QCoro::Task<void> inMemoryMeshNothing() { co_return; }

QCoro::Task<void> inMemoryMeshDeliver(InMemoryMesh::Node& node, MeshPeer peer, Bytes data) {
    node.delivered.push_back({std::move(peer), std::move(data)});
    co_return;
}

}  // namespace

// One way of a link. The pair owns it and writers hold only weak pointers, so a writer that
// outlives the link fails instead of keeping it alive. Faults and tap belong to the direction and
// survive a detach and a new attach.
struct InMemoryMesh::Direction {
    std::string from;
    std::string to;
    // The id under which `to` knows the link.
    std::string arrivingLinkId;
    std::size_t capacity = 64;
    MeshLinkFaults faults;
    std::deque<Bytes> queue;
    // Writes that found the queue full. They are all woken together and each checks again for
    // itself.
    std::vector<SharedResult<void>> roomWaiters;
    // Writes begun while the stalled fault was set. Only close ends them, with an error; clearing
    // the fault does not resume them.
    std::vector<SharedResult<void>> stalledWrites;
    // Raised by attach and by disconnect. The first attach makes it 2, a disconnect 3 and the next
    // attach 4, so a writer made under 2 no longer matches.
    std::uint64_t generation = 1;
    // True from the moment a delivery is scheduled until it runs, which keeps it to one scheduled
    // delivery per direction.
    bool pumping = false;
    bool closed = false;
    MeshTap tap;
    std::shared_ptr<std::vector<std::string>> violations;
    std::shared_ptr<TransmissionScheduler> scheduler;
    std::unique_ptr<Timer> latencyTimer;
    // Set by the mesh: starts delivery of what is queued.
    std::function<void()> wake;

    void violation(const std::string& what) const { violations->push_back(what + " (" + from + "->" + to + ")"); }

    // The list is emptied before anything is completed, so a writer that resumes and has to wait
    // again registers in the fresh list and not in the one being walked.
    void release() {
        for (auto& waiter : std::exchange(roomWaiters, {})) waiter.complete();
    }

    // The closed flag is set before the waiters are released, because a woken writer looks at it
    // to decide between queueing its frame and throwing.
    void close() {
        closed = true;
        wake = nullptr;
        release();
        for (auto& write : std::exchange(stalledWrites, {})) {
            write.fail(std::make_exception_ptr(StateError(kInMemoryLinkClosed)));
        }
        latencyTimer.reset();
        if (scheduler) scheduler->close();
    }

    // What the tap sees of each frame written.
    void record(const Bytes& bytes) {
        ++tap.frames;
        if (bytes.size() > MeshWire::kMaximumWireSize) violation("frame above " + std::to_string(bytes.size()));
        try {
            const auto parsed = BinaryCodec::parse(bytes);
            // Scans the top level of the payload for keys that are meant to stay inside a node,
            // before the frame is decoded as a mesh frame.
            for (const auto& [key, value] : BinaryCodec::decodeMap(parsed.payload)) {
                if (MeshWire::isLocalKey(key.asText())) violation("local key " + key.asText() + " on the wire");
            }
            const auto frame = MeshWire::decode(bytes);
            const auto body = MeshWire::body(frame);
            const auto* kindText = body.get("kind").text();
            const std::string kind = kindText == nullptr ? std::string("?") : *kindText;
            ++tap.framesByKind[kind];
            tap.bytesByKind[kind] += bytes.size();
            const auto* hops = frame.get("hops").integer();
            if (hops != nullptr) {
                ++tap.hops[*hops];
                // Reaching the limit is already a violation: with a limit of 5, a frame with 4
                // hops passes and one with 5 is reported.
                if (*hops >= MeshWire::hopLimit(frame)) violation("frame of kind " + kind + " at its hop limit");
            }
        } catch (const Error&) {
            // Unreadable frames are counted and not reported as violations, since a test may send
            // garbage on purpose. Tallies made before the error stay.
            ++tap.undecodable;
        }
    }
};

// A link between two nodes. The names a and b keep the order given to connect, which can differ
// from the sorted order of the map key, and ab is the direction that leaves a.
struct InMemoryMesh::Pair {
    std::string a;
    std::string b;
    MeshLinkSpec spec;
    std::shared_ptr<Direction> ab;
    std::shared_ptr<Direction> ba;
};

namespace {

// The writers reach a direction only through these, and only while it lives.

QCoro::Task<void> inMemoryMeshWrite(std::weak_ptr<InMemoryMesh::Direction> weak, std::uint64_t generation,
                                    Bytes bytes) {
    auto direction = weak.lock();
    if (!direction || direction->closed) throw StateError(kInMemoryLinkClosed);
    // A router should stop using its writers once the link is removed or attached again, so such a
    // write is reported as well as refused.
    if (direction->generation != generation) {
        direction->violation("write on a retired link generation");
        throw StateError(kInMemoryLinkClosed);
    }
    // Recorded ahead of the faults, so the tap also counts frames whose write then fails or
    // stalls, and frames lost later on the way.
    direction->record(bytes);
    if (direction->faults.writeError) throw StateError(*direction->faults.writeError);
    if (direction->faults.stalled) {
        SharedResult<void> never;
        direction->stalledWrites.push_back(never);
        // Drops the strong pointer before the endless wait; otherwise the suspended write would
        // keep the direction alive.
        direction.reset();
        co_await never;
        co_return;
    }
    // A loop, because one freed place wakes all waiters. With a capacity of 64 and three waiters,
    // the first fills the place and the other two find 64 frames again and go back to waiting.
    while (direction->queue.size() >= direction->capacity) {
        SharedResult<void> room;
        direction->roomWaiters.push_back(room);
        co_await room;
        // The link may have been closed or attached again during the wait. That is no fault of the
        // writer, which started in time, so it fails without a violation.
        if (direction->closed || direction->generation != generation) throw StateError(kInMemoryLinkClosed);
    }
    // The write is finished once the frame is queued. Success therefore says nothing about
    // delivery, and a lost frame looks the same to the sender.
    direction->queue.push_back(std::move(bytes));
    if (direction->wake) direction->wake();
}

QCoro::Task<void> inMemoryMeshScheduled(std::shared_ptr<TransmissionScheduler> scheduler,
                                        std::weak_ptr<InMemoryMesh::Direction> weak, std::uint64_t generation,
                                        Bytes bytes, TransmissionPriority priority) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    // The write happens inside the callback, when the scheduler runs it. The bytes are moved out
    // there, so the callback can run only once.
    auto sent = scheduler->send(size, priority, [weak, generation, bytes = std::move(bytes)]() mutable {
        return inMemoryMeshWrite(weak, generation, std::move(bytes));
    });
    co_await sent;
}

QCoro::Task<void> inMemoryMeshGuarded(std::shared_ptr<TransmissionScheduler> scheduler,
                                      std::weak_ptr<InMemoryMesh::Direction> weak, std::uint64_t generation,
                                      Bytes bytes, TransmissionPriority priority, MeshCurrency current) {
    // The predicate is asked once, before the frame enters the scheduler, and a missing predicate
    // counts as withdrawn.
    if (!current || !current()) throw StateError("Guarded write withdrawn");
    auto scheduled = inMemoryMeshScheduled(std::move(scheduler), std::move(weak), generation, std::move(bytes), priority);
    co_await scheduled;
}

}  // namespace

// Node keys, link faults and random topologies all draw from the one generator, so a seed repeats
// a run only if the calls come in the same order.
InMemoryMesh::InMemoryMesh(VirtualTimerFactory& timers, std::uint64_t seed)
    : m_timers(timers),
      m_seed(seed),
      m_random(seed),
      m_clock(makeProtocolClock(timers, [] { return inMemoryMeshEpoch(); })),
      m_violations(std::make_shared<std::vector<std::string>>()) {}

// Blocked writes are failed first, then tasks are cancelled, and settling comes last so that what
// was resumed can finish while the nodes still exist.
InMemoryMesh::~InMemoryMesh() {
    for (auto& [key, pair] : m_pairs) {
        pair->ab->close();
        pair->ba->close();
    }
    m_tasks.cancel();
    VirtualTimerFactory::settle();
}

// Throws if the name is taken. The returned reference stays valid as more nodes are added, because
// each node is allocated on its own.
InMemoryMesh::Node& InMemoryMesh::addNode(const std::string& name, const MeshRouterStores& stores) {
    if (m_nodes.contains(name)) throw ArgumentError("Node exists: " + name);
    auto node = std::make_unique<Node>();
    node->name = name;
    Bytes signing(32);
    Bytes recipient(32);
    // Both seeds come from the mesh's generator, 64 draws per node, so a node's identity depends
    // on the seed and on what was drawn before it.
    for (auto& byte : signing) byte = static_cast<std::uint8_t>(m_random());
    for (auto& byte : recipient) byte = static_cast<std::uint8_t>(m_random());
    node->identity = std::make_shared<MeshIdentity>(MeshIdentity::fromPrivateSeeds(signing, recipient));
    node->queueStore = std::make_shared<InMemoryMeshStore>();
    node->stores.queue = node->queueStore;
    node->stores.publicPosts = std::make_shared<InMemoryMeshStore>();
    node->stores.flags = std::make_shared<InMemoryMeshStore>();
    node->stores.updates = std::make_shared<InMemoryMeshStore>();
    node->stores.notices = std::make_shared<InMemoryMeshStore>();
    // A store passed in replaces the default one by one. The queueStore field still names the
    // in-memory store even when another queue store is in use.
    if (stores.queue) node->stores.queue = stores.queue;
    if (stores.publicPosts) node->stores.publicPosts = stores.publicPosts;
    if (stores.flags) node->stores.flags = stores.flags;
    if (stores.updates) node->stores.updates = stores.updates;
    if (stores.notices) node->stores.notices = stores.notices;
    node->receive = &inMemoryMeshRecord;
    node->deliver = &inMemoryMeshDeliver;
    auto& built = *node;
    m_nodes.emplace(name, std::move(node));
    m_order.push_back(name);
    // Built after the node is stored in the map, as the callbacks keep a reference to the node
    // itself and not to the local pointer.
    buildRouter(built);
    return built;
}

// Gives the node a new router over its existing identity and stores, so a rebuilt router starts
// from what the previous one saved. The callbacks read the node's fields when they are called, so
// a test can change contacts, addresses or flags without rebuilding.
void InMemoryMesh::buildRouter(Node& node) {
    MeshRouterCallbacks callbacks;
    callbacks.now = [this] { return m_clock.now(); };
    callbacks.onLinkFailed = [&node](const std::string& linkId) { node.failedLinks.push_back(linkId); };
    callbacks.recognizedPeer = [&node](const PeerProfile& profile) -> std::optional<std::string> {
        const auto found = node.contacts.find(profile.id);
        if (found == node.contacts.end()) return std::nullopt;
        return found->second;
    };
    callbacks.publicProfile = [&node] {
        PeerProfile profile;
        profile.id = node.identity->id();
        profile.name = node.name;
        profile.identity = node.identity->publicKeys();
        return profile;
    };
    callbacks.addresses = [&node] { return node.addresses; };
    // Goes through the node's deliver field at call time, so a test can swap in its own receiver
    // at any point.
    callbacks.onData = [&node](MeshPeer peer, Bytes data) { return node.deliver(node, std::move(peer), std::move(data)); };
    callbacks.currentLimitedOwner = [&node] { return node.limitedOwner; };
    callbacks.aliasRecipient = [&node](const std::string& id) -> std::shared_ptr<const MeshIdentity> {
        for (const auto& alias : node.aliases) {
            if (alias->id() == id) return alias;
        }
        return nullptr;
    };
    callbacks.areaVoiceEnabled = [&node] { return node.areaVoice; };
    callbacks.noticeRevision = [&node] { return node.noticeRevision; };
    callbacks.publicTunnelEgress = [&node] { return node.tunnelSink; };
    // Keeps only the kind and the packet; the time and the currency check are ignored.
    callbacks.onPrivateRoom = [&node](PrivateRoomMeshKind kind, Bytes packet, ProtocolTime, MeshCurrency) {
        node.roomPackets.emplace_back(kind, std::move(packet));
        return inMemoryMeshNothing();
    };
    callbacks.onCustodyAccepted = [&node](const std::string& id, const std::optional<std::string>& reference,
                                          std::size_t relays) { node.custody.emplace_back(id, reference, relays); };
    callbacks.onTalkieFloor = [&node](const PeerProfile& profile, const TalkieFloorSignal& signal) {
        node.floorSignals.emplace_back(profile, signal);
    };
    callbacks.onAreaPost = [&node](AreaPost post) -> QCoro::Task<void> {
        node.areaPosts.push_back(std::move(post));
        co_return;
    };
    node.router = std::make_unique<MeshRouter>(node.identity, node.stores, std::move(callbacks), m_timers);
}

InMemoryMesh::Node& InMemoryMesh::node(const std::string& name) {
    const auto found = m_nodes.find(name);
    if (found == m_nodes.end()) throw ArgumentError("No node " + name);
    return *found->second;
}

std::vector<std::string> InMemoryMesh::nodeNames() const { return m_order; }

QCoro::Task<void> InMemoryMesh::start(std::string name) { co_await node(name).router->start(); }

// Skips routers that already run, so it can be called again after adding nodes. Nodes must not be
// added while it is suspended, since that can move the list it walks.
QCoro::Task<void> InMemoryMesh::startAll() {
    for (const auto& name : m_order) {
        if (!node(name).router->isStarted()) co_await start(name);
    }
}

// Replaces the router as a process restart would: the stores stay and memory is lost. Only the
// directions leaving this node are attached again. Its neighbours keep their links to it, and
// frames already queued towards it are still delivered, now to the new router.
QCoro::Task<void> InMemoryMesh::restart(std::string name) {
    auto& restarted = node(name);
    co_await restarted.router->dispose();
    // Disposal has to finish all of the router's work; anything left is recorded here because the
    // old router is replaced next.
    if (restarted.router->pendingTasks() != 0) m_violations->push_back("work left after dispose of " + name);
    buildRouter(restarted);
    co_await restarted.router->start();
    for (auto& [key, pair] : m_pairs) {
        const auto a = pair->a;
        const auto b = pair->b;
        if (a == name) co_await attach(a, b);
        if (b == name) co_await attach(b, a);
    }
}

QCoro::Task<void> InMemoryMesh::disposeAll() {
    for (const auto& name : m_order) {
        auto& router = *node(name).router;
        if (router.isDisposed()) continue;
        co_await router.dispose();
        if (router.pendingTasks() != 0) m_violations->push_back("work left after dispose of " + name);
    }
}

// The key holds the names in text order, so both argument orders find the same link. For n2 and
// n10 the key is n10, n2, because text compares digit by digit. Throws if there is no link.
InMemoryMesh::Pair& InMemoryMesh::pair(const std::string& a, const std::string& b) {
    const auto found = m_pairs.find(std::minmax(a, b));
    if (found == m_pairs.end()) throw ArgumentError("No link between " + a + " and " + b);
    return *found->second;
}

const InMemoryMesh::Pair& InMemoryMesh::pair(const std::string& a, const std::string& b) const {
    const auto found = m_pairs.find(std::minmax(a, b));
    if (found == m_pairs.end()) throw ArgumentError("No link between " + a + " and " + b);
    return *found->second;
}

InMemoryMesh::Direction& InMemoryMesh::direction(const std::string& from, const std::string& to) {
    auto& found = pair(from, to);
    // The pair's own a decides which way is which, not the sorted key.
    return found.a == from ? *found.ab : *found.ba;
}

const InMemoryMesh::Direction& InMemoryMesh::direction(const std::string& from, const std::string& to) const {
    const auto& found = pair(from, to);
    return found.a == from ? *found.ab : *found.ba;
}

// Connecting two nodes again replaces their link, including its faults and tap. Both nodes must
// exist, and the pair must be in the map before attach, which looks it up.
QCoro::Task<void> InMemoryMesh::connect(std::string a, std::string b, MeshLinkSpec spec) {
    auto created = std::make_unique<Pair>();
    created->a = a;
    created->b = b;
    created->spec = spec;
    const auto makeDirection = [&](const std::string& from, const std::string& to) {
        auto built = std::make_shared<Direction>();
        built->from = from;
        built->to = to;
        // Must equal what linkId gives for the opposite direction: for a link from n0 to n1, node
        // n1 knows it as the prefix followed by n0.
        built->arrivingLinkId = spec.prefix + from;
        built->capacity = spec.capacity;
        built->violations = m_violations;
        return built;
    };
    created->ab = makeDirection(a, b);
    created->ba = makeDirection(b, a);
    m_pairs.insert_or_assign(std::minmax(a, b), std::move(created));
    co_await attach(a, b);
    co_await attach(b, a);
}

// Attaches one direction only: the node at its start gets the link and fresh writers. A two-way
// link needs a second call with the names swapped.
QCoro::Task<void> InMemoryMesh::attach(std::string from, std::string to) {
    auto& found = pair(from, to);
    const auto spec = found.spec;
    const auto shared = found.a == from ? found.ab : found.ba;
    // A new attachment: writers of the previous one are retired.
    ++shared->generation;
    // Frames of the previous attachment are dropped. Writers waiting for room are then woken, see
    // the new generation and fail.
    shared->queue.clear();
    shared->release();
    // Writes in flight keep the previous scheduler until they end.
    shared->scheduler = spec.medium == MeshLinkMedium::bluetooth
                            ? std::make_shared<TransmissionScheduler>(kInMemoryBluetoothBudget,
                                                                      kInMemoryBluetoothReservation)
                            : std::make_shared<TransmissionScheduler>(TransmissionScheduler::kSessionBudget,
                                                                      TransmissionScheduler::kSessionReservation);
    // The wake function is stored in the direction itself, so a strong pointer here would make the
    // direction own itself and never be freed.
    std::weak_ptr<Direction> weak = shared;
    shared->wake = [this, weak] {
        if (auto locked = weak.lock()) schedulePump(locked);
    };
    // Copied into the writers by value, which ties them to this attachment even after the
    // direction moves on to a later one.
    const auto generation = shared->generation;
    const auto scheduler = shared->scheduler;
    MeshLinkWriters writers;
    // The plain writer goes straight to the queue; the other two pass through the scheduler first.
    writers.plain = [weak, generation](Bytes bytes) { return inMemoryMeshWrite(weak, generation, std::move(bytes)); };
    writers.prioritized = [scheduler, weak, generation](Bytes bytes, TransmissionPriority priority) {
        return inMemoryMeshScheduled(scheduler, weak, generation, std::move(bytes), priority);
    };
    writers.guarded = [scheduler, weak, generation](Bytes bytes, TransmissionPriority priority,
                                                    MeshCurrency current) {
        return inMemoryMeshGuarded(scheduler, weak, generation, std::move(bytes), priority, std::move(current));
    };
    MeshLinkOptions options{spec.medium, spec.bandwidth, spec.sendTimeout};
    options.peer = node(to).identity->id();
    auto adding = node(from).router->addLink(linkId(from, to), std::move(writers), options);
    co_await adding;
}

// Both directions are retired before the routers are told, so a write during the removal already
// counts as late. The pair stays in the map, which lets reattach find it with its faults and tap
// intact.
void InMemoryMesh::disconnect(const std::string& a, const std::string& b) {
    auto& found = pair(a, b);
    for (const auto& shared : {found.ab, found.ba}) {
        ++shared->generation;
        shared->queue.clear();
        shared->release();
    }
    node(a).router->removeLink(linkId(a, b));
    node(b).router->removeLink(linkId(b, a));
}

QCoro::Task<void> InMemoryMesh::reattach(std::string a, std::string b) {
    disconnect(a, b);
    co_await attach(a, b);
    co_await attach(b, a);
}

std::string InMemoryMesh::linkId(const std::string& from, const std::string& to) const {
    return pair(from, to).spec.prefix + to;
}

MeshLinkFaults& InMemoryMesh::faults(const std::string& from, const std::string& to) {
    return direction(from, to).faults;
}

// A cut drops frames at delivery while writes still succeed, so the routers are not told that the
// link is gone. Use disconnect for a link that visibly goes away.
void InMemoryMesh::cut(const std::string& a, const std::string& b) {
    faults(a, b).cut = true;
    faults(b, a).cut = true;
}

void InMemoryMesh::heal(const std::string& a, const std::string& b) {
    faults(a, b).cut = false;
    faults(b, a).cut = false;
}

const MeshTap& InMemoryMesh::tap(const std::string& from, const std::string& to) const {
    return direction(from, to).tap;
}

// Counts queued frames only, not writes that wait for room or are stalled.
std::size_t InMemoryMesh::queued(const std::string& from, const std::string& to) const {
    return direction(from, to).queue.size();
}

// Latency applies to one frame after another and not to all at once. With 100 ms, three frames
// queued together arrive after 100, 200 and 300 ms.
void InMemoryMesh::schedulePump(const std::shared_ptr<Direction>& shared) {
    if (shared->pumping || shared->closed) return;
    shared->pumping = true;
    std::weak_ptr<Direction> weak = shared;
    if (shared->faults.latency.count() > 0) {
        shared->latencyTimer = m_timers.createSingleShot(shared->faults.latency);
        QObject::connect(shared->latencyTimer.get(), &Timer::fired, [this, weak] {
            if (auto locked = weak.lock(); locked && !locked->closed) deliverNext(locked);
        });
        shared->latencyTimer->start();
        return;
    }
    // Delivery never runs inside the write that queued the frame.
    ulvox::detail::postToEventLoop([this, weak] {
        if (auto locked = weak.lock(); locked && !locked->closed) deliverNext(locked);
    });
}

void InMemoryMesh::deliverNext(const std::shared_ptr<Direction>& shared) {
    // Cleared before anything else, so that a writer released below, or the end of this call, can
    // schedule the next delivery.
    shared->pumping = false;
    // A stalled direction keeps its queue and schedules nothing. After the fault is cleared, the
    // next write that gets queued starts the pump again.
    if (shared->faults.stalled || shared->queue.empty()) return;
    // Swaps only the two oldest frames, so a frame is overtaken by one other per delivery. With a
    // single frame queued no random number is drawn.
    if (shared->queue.size() > 1 && chance(shared->faults.reordering)) std::swap(shared->queue[0], shared->queue[1]);
    Bytes bytes = std::move(shared->queue.front());
    shared->queue.pop_front();
    shared->release();
    if (shared->faults.rewrite) {
        // Runs ahead of cut and loss, so it also sees frames that are then dropped. An empty
        // result discards the frame, and the rest of the queue still moves on.
        auto rewritten = shared->faults.rewrite(bytes);
        if (!rewritten) {
            if (!shared->queue.empty()) schedulePump(shared);
            return;
        }
        bytes = std::move(*rewritten);
    }
    if (!shared->faults.cut && !chance(shared->faults.loss)) {
        auto& target = node(shared->to);
        const int copies = chance(shared->faults.duplication) ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            // Each copy is received in its own task, so a slow receiver does not hold up the
            // frames behind it.
            m_tasks.start([receive = target.receive, &target, linkId = shared->arrivingLinkId, bytes]() {
                return receive(target, linkId, bytes);
            },
                          "in-memory delivery");
        }
    }
    if (!shared->queue.empty()) schedulePump(shared);
}

// Zero or less returns without drawing, so links without random faults leave the sequence for
// everything else unchanged.
bool InMemoryMesh::chance(double probability) {
    if (probability <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(m_random) < probability;
}

// Names start at n0, so a second topology on the same mesh fails on the duplicate name. All nodes
// run before the first link is made; a count of 0 or 1 gives no links.
QCoro::Task<void> InMemoryMesh::line(std::size_t count, MeshLinkSpec spec) {
    for (std::size_t i = 0; i < count; ++i) addNode(inMemoryMeshName(i));
    co_await startAll();
    for (std::size_t i = 1; i < count; ++i) {
        const auto previous = inMemoryMeshName(i - 1);
        const auto next = inMemoryMeshName(i);
        co_await connect(previous, next, spec);
    }
}

QCoro::Task<void> InMemoryMesh::ring(std::size_t count, MeshLinkSpec spec) {
    co_await line(count, spec);
    // With two nodes the closing link would join the same two again and replace the one that line
    // just made.
    if (count > 2) {
        const auto last = inMemoryMeshName(count - 1);
        const auto first = inMemoryMeshName(0);
        co_await connect(last, first, spec);
    }
}

QCoro::Task<void> InMemoryMesh::star(std::size_t count, MeshLinkSpec spec) {
    for (std::size_t i = 0; i < count; ++i) addNode(inMemoryMeshName(i));
    co_await startAll();
    const auto hub = inMemoryMeshName(0);
    for (std::size_t i = 1; i < count; ++i) {
        const auto leaf = inMemoryMeshName(i);
        co_await connect(hub, leaf, spec);
    }
}

QCoro::Task<void> InMemoryMesh::grid(std::size_t width, std::size_t height, MeshLinkSpec spec) {
    for (std::size_t i = 0; i < width * height; ++i) addNode(inMemoryMeshName(i));
    co_await startAll();
    for (std::size_t row = 0; row < height; ++row) {
        for (std::size_t column = 0; column < width; ++column) {
            // Nodes are numbered row by row. With width 3 and height 2, n1 links right to n2 and
            // below to n4, and the grid has 7 links.
            const auto here = inMemoryMeshName(row * width + column);
            const auto right = inMemoryMeshName(row * width + column + 1);
            const auto below = inMemoryMeshName((row + 1) * width + column);
            // The last column has to be left out: its computed right neighbour is the first node
            // of the next row.
            if (column + 1 < width) co_await connect(here, right, spec);
            if (row + 1 < height) co_await connect(here, below, spec);
        }
    }
}

QCoro::Task<void> InMemoryMesh::random(std::size_t count, double edgeProbability, MeshLinkSpec spec) {
    for (std::size_t i = 0; i < count; ++i) addNode(inMemoryMeshName(i));
    co_await startAll();
    // Joins each node to a random earlier one, which makes a tree and so leaves no node cut off,
    // whatever the edge probability is.
    for (std::size_t i = 1; i < count; ++i) {
        const auto parent = inMemoryMeshName(std::uniform_int_distribution<std::size_t>(0, i - 1)(m_random));
        const auto child = inMemoryMeshName(i);
        co_await connect(parent, child, spec);
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            const auto a = inMemoryMeshName(i);
            const auto b = inMemoryMeshName(j);
            // Pairs the tree already joined are skipped before the draw; connecting them again
            // would replace their link.
            if (!m_pairs.contains(std::minmax(a, b)) && chance(edgeProbability)) co_await connect(a, b, spec);
        }
    }
}

std::vector<std::pair<std::string, std::string>> InMemoryMesh::edges() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& [key, pair] : m_pairs) all.emplace_back(pair->a, pair->b);
    return all;
}

void InMemoryMesh::advance(std::chrono::milliseconds duration) { m_timers.advance(duration); }

// Checks both directions of every pair of nodes. With no nodes or just one it is true at once.
bool InMemoryMesh::everyNodeHasRoutes() const {
    for (const auto& [name, node] : m_nodes) {
        for (const auto& [other, peer] : m_nodes) {
            if (name != other && !node->router->hasRoute(peer->identity->id())) return false;
        }
    }
    return true;
}

// Lets the nodes announce themselves in rounds of up to 2 seconds of virtual time. The timeout is
// checked only between rounds, so with 5000 ms the failure comes at 6000.
bool InMemoryMesh::bootstrap(std::chrono::milliseconds timeout) {
    const auto started = m_timers.now();
    VirtualTimerFactory::settle();
    while (!everyNodeHasRoutes()) {
        if (m_timers.now() - started >= timeout) {
            ADD_FAILURE() << "not every node has routes after " << timeout.count() << " ms; mesh seed " << m_seed;
            return false;
        }
        for (const auto& name : m_order) {
            auto& router = *node(name).router;
            if (router.isStarted()) m_tasks.start([&router] { return router.announce(); }, "bootstrap announcement");
        }
        // Announcements travel; the next round fills what was lost.
        for (int step = 0; step < 20 && !everyNodeHasRoutes(); ++step) m_timers.advance(std::chrono::milliseconds(100));
    }
    return true;
}

// The condition is tested before the time, so it still counts if it becomes true on the last step.
// With a timeout of 250 ms and steps of 100, the last test is at 300. The step must be above zero,
// or virtual time would stand still and the loop would not end.
bool InMemoryMesh::runUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds step) {
    const auto started = m_timers.now();
    VirtualTimerFactory::settle();
    while (!holds()) {
        if (m_timers.now() - started >= timeout) {
            ADD_FAILURE() << "condition did not hold within " << timeout.count() << " ms of virtual time; mesh seed "
                          << m_seed;
            return false;
        }
        m_timers.advance(step);
    }
    return true;
}

// Joins the recorded violations with size checks made now; a table exactly at its limit passes.
// The recorded ones are copied, so they show up again on the next call.
std::vector<std::string> InMemoryMesh::invariantViolations() const {
    std::vector<std::string> found = *m_violations;
    for (const auto& [name, node] : m_nodes) {
        auto& router = *node->router;
        if (router.routes().peers().size() > MeshRoutes::kPeerLimit) found.push_back("peers beyond bound at " + name);
        if (router.frames().seen().size() > MeshFrameTables::kSeenLimit) {
            found.push_back("seen frames beyond bound at " + name);
        }
        if (router.queue().size() > MeshTransitQueue::kQueueLimit) found.push_back("queue beyond bound at " + name);
    }
    return found;
}

// Empties the recorded list, for tests that break a rule on purpose. The size checks are not part
// of it.
std::vector<std::string> InMemoryMesh::takeViolations() { return std::exchange(*m_violations, {}); }

// Reports each violation as a non-fatal failure, with the seed needed to repeat the run.
void InMemoryMesh::expectInvariants() const {
    for (const auto& violation : invariantViolations()) {
        ADD_FAILURE() << "mesh invariant broken: " << violation << "; mesh seed " << m_seed;
    }
}

}  // namespace ulvox::test

/*
 * Runs several group engines against each other in one process: the send callbacks given to each
 * engine end in deliver or deliverTransient, which check reachability and then call receive on the
 * target's engine. An engine lives from bringUp to takeDown, while identity, profile and store
 * stay in the Device, so a device must be up before its engine is used. Loss, duplication and
 * delay draw from one generator, so the order in which sends reach it is part of what a seed
 * reproduces. settle drives the flushes until the stores stop committing and steps the clock as it
 * goes.
 */
#include "ulvox_transport/groups/testing/group_network.h"

#include <chrono>
#include <exception>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox::test {

GroupNetwork::GroupNetwork(std::uint64_t seed, GroupNetworkFaults networkFaults)
    : faults(networkFaults), m_seed(seed), m_random(seed) {}

GroupNetwork::~GroupNetwork() = default;

// Gives 0 to 99, so a test of roll() < rate never holds at rate 0 and holds at every draw at rate
// 100. A draw is used up even when the rate is 0.
int GroupNetwork::roll() { return static_cast<int>(m_random() % 100); }

std::size_t GroupNetwork::addDevice() {
    const std::size_t index = m_devices.size();
    auto device = std::make_unique<Device>();
    device->name = "d" + std::to_string(index);
    // Index 0 takes seed bytes 1 and 2, index 1 takes 3 and 4, so no two devices share a key seed
    // until the byte wraps: index 128 gives 257, which is 1 again.
    const auto seedByte = static_cast<std::uint8_t>(2 * index + 1);
    device->identity = std::make_shared<const MeshIdentity>(
        MeshIdentity::fromPrivateSeeds(Bytes(32, seedByte), Bytes(32, static_cast<std::uint8_t>(seedByte + 1))));
    device->profile.id = device->name;
    device->profile.name = "Device " + std::to_string(index);
    device->profile.identity = device->identity->publicKeys();
    m_devices.push_back(std::move(device));
    return index;
}

// Returns null for an unknown id. The pointer stays good when devices are added, since the vector
// holds them by unique_ptr and growing it moves only the owners.
GroupNetwork::Device* GroupNetwork::byId(const std::string& id) {
    for (auto& device : m_devices) {
        if (device->profile.id == id) return device.get();
    }
    return nullptr;
}

// Answers for one direction only. After partition(0, 1) the set holds {"d0", "d1"}, so d0 cannot
// reach d1 while d1 still reaches d0; separate(0, 1) adds {"apart:d0", "d1"} and {"apart:d1",
// "d0"}, which blocks both ways. A device that is down, at either end, and an unknown id count as
// unlinked.
bool GroupNetwork::linked(const Device& from, const std::string& peerId) const {
    if (!from.up) return false;
    for (const auto& device : m_devices) {
        if (device->profile.id != peerId) continue;
        return device->up && !m_partitions.contains({from.name, device->name}) &&
               !m_partitions.contains({"apart:" + from.name, device->name});
    }
    return false;
}

QCoro::Task<void> GroupNetwork::deliver(std::string fromName, std::string toId, Bytes bytes,
                                        TransmissionPriority priority) {
    // Counted before any check, so held, unreachable and lost sends are included, unlike in
    // deliveries.
    ++sends;
    if (heldPriority && *heldPriority == priority) {
        // Waits on a local copy, so the wait does not hang on the member, which a test can replace
        // meanwhile.
        const SharedResult<void> waiting = gate;
        co_await waiting;
    }
    Device* from = nullptr;
    for (auto& device : m_devices) {
        if (device->name == fromName) from = device.get();
    }
    // Checked after the gate, so a partition made or a device taken down while the send was held
    // makes it fail. The throw travels back through the callback's task, and the sending engine
    // sees a failed send.
    if (from == nullptr || !linked(*from, toId)) throw StateError("Peer unreachable");
    if (roll() < faults.loss) throw StateError("Envelope lost");
    const int copies = roll() < faults.duplication ? 2 : 1;
    // With maxDelayTurns 3 the remainder is taken by 4, giving 0 to 3 turns. At 0 nothing is
    // drawn, so turning delays on shifts all later draws of the same seed.
    const int delay = faults.maxDelayTurns > 0 ? static_cast<int>(m_random() % static_cast<std::uint64_t>(faults.maxDelayTurns + 1)) : 0;
    for (int turn = 0; turn < delay; ++turn) co_await yieldToEventLoop();
    const PeerProfile sender = from->profile;
    std::string kind;
    // The body is itself JSON text inside the outer JSON, hence two parses. Bytes that do not
    // parse this way leave the kind empty and are still delivered, so that the engine is the one
    // to judge them.
    try {
        const Value outer = parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        kind = parseJson(outer.asMap().get("body").asText()).asMap().get("kind").asText();
    } catch (const std::exception&) {
    }
    // Recorded after the delay, so the order is that of arrival, not of sending. A duplicated
    // envelope gives one entry, and the entry comes before the target is looked up, so it does not
    // prove that receive ran.
    deliveries.push_back({fromName, toId, kind, priority});
    for (int copy = 0; copy < copies; ++copy) {
        // Looked up anew for each copy, because the device may have gone down during the delay or
        // while the first copy was being received. Partitions are not checked again here: one made
        // during the delay does not stop the envelope.
        Device* to = byId(toId);
        if (to == nullptr || !to->up || !to->engine) throw StateError("Peer unreachable");
        try {
            auto receiving = to->engine->receive(sender, bytes);
            co_await receiving;
        } catch (const std::exception& error) {
            // The envelope arrived; the engine refused what it carried.
            to->refusals.emplace_back(error.what());
        }
    }
}

// The callbacks keep raw pointers to the device and the network. They hold because devices are
// heap-allocated and not removed before the network goes, and the network cannot be copied. Device
// flags such as blocked and restricted are read at each call, so a test can change them under a
// running engine.
std::unique_ptr<PrivateGroupEngine> GroupNetwork::build(Device& device) {
    using Check = PrivateGroupEngineInputs::Check;
    PrivateGroupEngineInputs inputs;
    Device* self = &device;
    inputs.identity = device.identity;
    inputs.localProfile = [self] { return self->profile; };
    inputs.store = device.store;
    // Includes devices that are down or partitioned; only reachableGroupContacts asks linked.
    inputs.groupContacts = [this, self] {
        std::vector<PeerProfile> contacts;
        for (const auto& other : m_devices) {
            if (other.get() != self) contacts.push_back(other->profile);
        }
        return contacts;
    };
    inputs.reachableGroupContacts = [this, self] {
        std::vector<PeerProfile> reachable;
        for (const auto& other : m_devices) {
            if (other.get() != self && linked(*self, other->profile.id)) reachable.push_back(other->profile);
        }
        return reachable;
    };
    inputs.meshOnlyGroupContact = [self](const PeerProfile& peer) { return self->meshOnly.contains(peer.id); };
    inputs.gatheringGroupPeers = [] { return std::vector<PeerProfile>(); };
    inputs.blocked = [self](const std::string& peer) { return self->blocked.contains(peer); };
    inputs.permitted = [](const PrivateGroup&) { return true; };
    inputs.contactAccessRestricted = [self] { return self->restricted; };
    inputs.isAuthorizedContact = [self](const std::string& peer) { return !self->unauthorized.contains(peer); };
    inputs.contactRevision = [](const std::string&) -> std::int64_t { return 0; };
    inputs.policyGeneration = []() -> std::int64_t { return 0; };
    inputs.warn = [](std::exception_ptr) {};
    inputs.onGroupMessage = [self](PrivateGroupEngineInputs::Group, std::shared_ptr<const ValueMap>) {
        ++self->messagesTold;
    };
    const std::string name = device.name;
    inputs.sendGroupEnvelope = [this, name](std::string peerId, Bytes bytes,
                                            TransmissionPriority priority) -> QCoro::Task<void> {
        auto delivering = deliver(name, std::move(peerId), std::move(bytes), priority);
        co_await delivering;
    };
    inputs.sendFixedGroupFallback = [this, name](std::string, PeerProfile peer, Bytes bytes,
                                                 TransmissionPriority priority, Check,
                                                 std::int64_t) -> QCoro::Task<void> {
        auto delivering = deliver(name, peer.id, std::move(bytes), priority);
        co_await delivering;
    };
    inputs.sendLiveGroupParcel = [this, name](std::string, PeerProfile peer, Bytes bytes, std::int64_t,
                                              TransmissionPriority priority, Check, bool,
                                              bool) -> QCoro::Task<void> {
        auto delivering = deliver(name, peer.id, std::move(bytes), priority);
        co_await delivering;
    };
    // Returns false, with nothing sent, when the tunnel is off or the check fails. Once offered to
    // deliver, a failure throws instead of returning false, and tunnelSends has already counted
    // it.
    inputs.sendGroupTunnel = [this, name](std::string peerId, Bytes bytes, TransmissionPriority priority,
                                          Check sent) -> QCoro::Task<bool> {
        if (!tunnel || !sent()) co_return false;
        ++tunnelSends;
        auto delivering = deliver(name, std::move(peerId), std::move(bytes), priority);
        co_await delivering;
        co_return true;
    };
    // Reactions and polls share this sender with a fixed priority, so holding control priority
    // holds them too.
    const auto control = [this, name](std::string peerId, Bytes bytes, std::int64_t, Check) -> QCoro::Task<void> {
        auto delivering = deliver(name, std::move(peerId), std::move(bytes), TransmissionPriority::control);
        co_await delivering;
    };
    inputs.sendReactionControl = control;
    inputs.sendPollControl = control;
    // A send whose check no longer passes ends normally, leaving neither an error nor an entry in
    // transientSends.
    inputs.sendTransient = [this, name](std::string peerId, Bytes bytes, Check current) -> QCoro::Task<void> {
        if (!current()) co_return;
        auto delivering = deliverTransient(name, std::move(peerId), std::move(bytes), std::nullopt);
        co_await delivering;
    };
    inputs.sendGatheringVideoInvitation = [this, name](std::string groupId, PeerProfile peer, Bytes bytes,
                                                       Check current) -> QCoro::Task<void> {
        if (!current()) co_return;
        auto delivering = deliverTransient(name, peer.id, std::move(bytes), std::move(groupId));
        co_await delivering;
    };
    inputs.gatheringGroupEdges = [self] { return self->edges; };
    inputs.observeTalkieFloor = [self](std::string groupId, PeerProfile sender, ValueMap signal) {
        self->observed.push_back({std::move(groupId), sender.id, std::move(signal), std::nullopt});
    };
    inputs.receiveGroupLiveVideoInvitation = [self](std::string groupId, PeerProfile sender,
                                                    GroupLiveVideoInvitation invitation, Check) {
        self->observed.push_back({std::move(groupId), sender.id, {}, std::move(invitation)});
    };
    inputs.onChanged = [] {};
    // Read from nowMs at each call. The timers run on their own clock, so the steps settle makes
    // do not fire them.
    inputs.now = [this] { return ProtocolTime(std::chrono::milliseconds(nowMs)); };
    inputs.timers = &timers;
    return std::make_unique<PrivateGroupEngine>(std::move(inputs));
}

QCoro::Task<void> GroupNetwork::takeDown(std::size_t index) {
    Device& target = device(index);
    if (!target.up) co_return;
    // Cleared before close, so that sends starting while the engine closes already fail as
    // unreachable, in both directions. The engine is dropped only after close has finished.
    target.up = false;
    auto closing = target.engine->close();
    co_await closing;
    target.engine.reset();
}

QCoro::Task<void> GroupNetwork::bringUp(std::size_t index) {
    Device& target = device(index);
    if (target.up) co_return;
    target.engine = build(target);
    // Set after the engine exists, since settle uses the engine of any device marked up, and
    // before start, so that what start sends can pass linked.
    target.up = true;
    auto starting = target.engine->start();
    co_await starting;
}

void GroupNetwork::partition(std::size_t a, std::size_t b) { m_partitions.emplace(device(a).name, device(b).name); }

void GroupNetwork::heal() { m_partitions.clear(); }

void GroupNetwork::separate(std::size_t a, std::size_t b) {
    m_partitions.emplace("apart:" + device(a).name, device(b).name);
    m_partitions.emplace("apart:" + device(b).name, device(a).name);
}

// Bypasses the loss, duplication, delay and gate of deliver, and leaves sends and deliveries
// alone. A gathering group skips the linked check, but the target must still be up.
QCoro::Task<void> GroupNetwork::deliverTransient(std::string fromName, std::string toId, Bytes bytes,
                                                 std::optional<std::string> gatheringGroup) {
    Device* from = nullptr;
    for (auto& device : m_devices) {
        if (device->name == fromName) from = device.get();
    }
    // An edge is met in person, whatever the mesh between the two.
    if (from == nullptr || (!gatheringGroup && !linked(*from, toId))) throw StateError("Peer unreachable");
    // Stays -1 when the packet does not parse or carries no integer hops.
    std::int64_t hops = -1;
    try {
        const Value outer = parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (const auto* count = outer.asMap().get("hops").integer()) hops = *count;
    } catch (const std::exception&) {
    }
    transientSends.push_back({fromName, toId, hops, gatheringGroup.has_value()});
    Device* to = byId(toId);
    if (to == nullptr || !to->up || !to->engine) throw StateError("Peer unreachable");
    GroupReceiveRoute route;
    if (gatheringGroup) route.gatheringIngress = GatheringIngress{[] { return true; }, false, *gatheringGroup};
    try {
        auto receiving = to->engine->receive(from->profile, std::move(bytes), std::move(route));
        co_await receiving;
    } catch (const std::exception& error) {
        to->refusals.emplace_back(error.what());
    }
}

// Returns the number of the first quiet round: if round 1 commits and round 2 does not, the result
// is 2. If every round commits, it is maxRounds + 1, 41 by default, which tells a test that the
// network did not settle. The clock also moves after the quiet round. No device may be added while
// this runs, as the loops walk m_devices across suspensions.
QCoro::Task<int> GroupNetwork::settle(int maxRounds, std::int64_t stepMs) {
    for (int round = 1; round <= maxRounds; ++round) {
        std::size_t before = 0;
        for (const auto& device : m_devices) before += device->store->commits();
        for (const auto& device : m_devices) {
            if (!device->up) continue;
            // Lost and unreachable sends are expected here, so a failed flush must not end the
            // run; the next round flushes the device again.
            try {
                auto flushing = device->engine->flush();
                co_await flushing;
            } catch (const std::exception&) {
            }
        }
        // Let the flushes that deliveries kicked run out.
        for (int turn = 0; turn < 50; ++turn) co_await yieldToEventLoop();
        std::size_t after = 0;
        for (const auto& device : m_devices) after += device->store->commits();
        nowMs += stepMs;
        if (after == before) co_return round;
    }
    co_return maxRounds + 1;
}

QCoro::Task<void> GroupNetwork::closeAll() {
    // Closes one device at a time, so those not yet reached stay up meanwhile, and their sends to
    // closed ones fail as unreachable.
    for (std::size_t index = 0; index < m_devices.size(); ++index) {
        auto closing = takeDown(index);
        co_await closing;
    }
}

}  // namespace ulvox::test

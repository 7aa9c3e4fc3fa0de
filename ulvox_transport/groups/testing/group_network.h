// GroupNetwork: private group engines of several devices on one virtual
// clock, each over an in-memory store that outlives it (taking a device
// down and up again is a restart), whose sends are handed to each other's
// receive. The network loses, duplicates and delays deliveries at rates
// drawn from one seed, and keeps partitions between devices; every device
// knows every other as a group contact.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_store.h"

namespace ulvox::test {

struct GroupNetworkFaults {
    // Chances out of 100.
    int loss = 0;
    int duplication = 0;
    // Deliveries wait up to this many turns of the event loop.
    int maxDelayTurns = 0;
};

class GroupNetwork {
public:
    struct Device {
        std::string name;
        std::shared_ptr<const MeshIdentity> identity;
        PeerProfile profile;
        std::shared_ptr<InMemoryGroupStore> store = std::make_shared<InMemoryGroupStore>();
        std::unique_ptr<PrivateGroupEngine> engine;
        std::set<std::string> blocked;
        bool up = false;
        // Contact access restricted: every other device stays authorized
        // but the ones named here.
        bool restricted = false;
        std::set<std::string> unauthorized;
        // Packets this device refused, by error text.
        std::vector<std::string> refusals;
        int messagesTold = 0;
        // Talkie floor signals and live-video invitations handed up, with
        // the group and the author.
        struct Observed {
            std::string group;
            std::string author;
            ValueMap signal;
            std::optional<GroupLiveVideoInvitation> invitation;
        };
        std::vector<Observed> observed;
        // Gathering route edges this device remembers.
        std::vector<GatheringGroupPeer> edges;
        // Ids of the devices this one reaches only by a sealed mesh send.
        std::set<std::string> meshOnly;
    };

    explicit GroupNetwork(std::uint64_t seed, GroupNetworkFaults faults = {});
    ~GroupNetwork();
    GroupNetwork(const GroupNetwork&) = delete;
    GroupNetwork& operator=(const GroupNetwork&) = delete;

    // A device named "d<index>", down until brought up.
    std::size_t addDevice();
    Device& device(std::size_t index) { return *m_devices.at(index); }
    std::size_t size() const { return m_devices.size(); }
    PrivateGroupEngine& engine(std::size_t index) { return *device(index).engine; }

    // Closes the device's engine and drops it; its store stays.
    QCoro::Task<void> takeDown(std::size_t index);
    // A new engine over the kept store, started.
    QCoro::Task<void> bringUp(std::size_t index);
    // Sends from a to b fail until healed; b's to a still pass.
    void partition(std::size_t a, std::size_t b);
    void heal();
    // The two devices are no neighbours: nothing passes between them,
    // either way, until healed.
    void separate(std::size_t a, std::size_t b);

    // Flushes every device that is up until a round commits nothing
    // anywhere (at most the rounds given), moving the clock a step after
    // each round; the rounds it took.
    QCoro::Task<int> settle(int maxRounds = 40, std::int64_t stepMs = 61'000);
    // Closes every engine; the network then sends nothing.
    QCoro::Task<void> closeAll();

    std::int64_t nowMs = 1'700'000'000'000;
    // The engines' timers (their sends' time limits); they move only when a
    // test advances them.
    VirtualTimerFactory timers;
    GroupNetworkFaults faults;
    // Sends at this priority wait for the gate before they go.
    std::optional<TransmissionPriority> heldPriority;
    SharedResult<void> gate;
    // The text tunnel takes what it is offered.
    bool tunnel = false;
    std::uint64_t tunnelSends = 0;
    // Every delivery in order: sender, receiver, packet kind.
    struct Delivery {
        std::string from;
        std::string to;
        std::string kind;
        TransmissionPriority priority;
    };
    std::vector<Delivery> deliveries;
    // Transient sends: sender, receiver, hops of the packet.
    struct TransientSend {
        std::string from;
        std::string to;
        std::int64_t hops;
        bool gathering;
    };
    std::vector<TransientSend> transientSends;
    std::uint64_t seed() const { return m_seed; }
    // Sends made over the whole run.
    std::uint64_t sends = 0;

private:
    std::unique_ptr<PrivateGroupEngine> build(Device& device);
    bool linked(const Device& from, const std::string& peerId) const;
    Device* byId(const std::string& id);
    QCoro::Task<void> deliver(std::string fromName, std::string toId, Bytes bytes, TransmissionPriority priority);
    QCoro::Task<void> deliverTransient(std::string fromName, std::string toId, Bytes bytes,
                                       std::optional<std::string> gatheringGroup);
    int roll();

    std::uint64_t m_seed;
    std::mt19937_64 m_random;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::set<std::pair<std::string, std::string>> m_partitions;
};

}  // namespace ulvox::test

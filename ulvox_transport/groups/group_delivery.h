// GroupDelivery: hands the queued group packets to the members that can be
// reached now. A flush purges, then starts for every available peer one
// delivery loop ("pump") per pass: the membership kinds, and each priority
// with its live-only flag. A pump takes the oldest eligible entry of its
// pass, picks the link (the text tunnel, a protected control envelope, the
// fixed route or an ordinary envelope), waits for the transport, records
// that the member took it and goes on. A second flush joins the pump that
// runs for a pass. Pumps choose only while no change is pending and record
// through changes. Each send is bounded in time: one that outlasts
// kGroupSendLimit costs only the attempt, and its parcel stays queued,
// unmarked for the member, for the next flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/group_talkie_binding.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class GroupEngineCore;

// How long one send of a pump may take before the pump gives it up and goes
// on. The transport waits up to 90 s for a member's receipt; while it waits,
// every later flush joins that pump, so nothing else of the pass reaches the
// member, though the maintenance flush comes every 10 s.
inline constexpr std::chrono::seconds kGroupSendLimit{30};
inline constexpr const char* kGroupSendTimedOut = "Group send timed out";

class GroupDelivery {
public:
    explicit GroupDelivery(GroupEngineCore& core);
    ~GroupDelivery();
    GroupDelivery(const GroupDelivery&) = delete;
    GroupDelivery& operator=(const GroupDelivery&) = delete;

    // Completes when every pass it started has finished; fails afterwards
    // with the first failure. Nothing once the engine is closed.
    QCoro::Task<void> flush();
    // Starts a flush without waiting; its failure goes to warn.
    void kick();
    // Waits for the member's running pumps, then flushes once.
    QCoro::Task<void> resumeAfterSessionLoss(std::string peerId);
    // Whether the entry may be given to the peer now.
    bool eligible(const GroupEntry& entry, const PeerProfile& peer) const;
    // The same with the peer's reach as a contact already asked, for a scan
    // over the whole queue: the answer holds for every entry of one scan.
    // With `edges`, the route edges read once for that scan as well.
    bool eligible(const GroupEntry& entry, const PeerProfile& peer, bool reachablePeer,
                  const std::vector<GatheringGroupPeer>* edges = nullptr) const;
    // Waits for every pump and flush it started; refuses new ones.
    QCoro::Task<void> close();

    // Passes running now, for tests.
    std::size_t runningPumps() const { return m_pumps.size(); }

private:
    using PassKey = std::tuple<std::string, bool, TransmissionPriority, bool>;

    SharedResult<void> flushPeer(const PeerProfile& peer, bool membership, TransmissionPriority priority,
                                 bool liveOnly);
    QCoro::Task<void> pumpPeer(PeerProfile peer, bool liveOnly, bool membership, TransmissionPriority priority);
    // send() within kGroupSendLimit, where the engine has timers.
    QCoro::Task<bool> boundedSend(PeerProfile peer, std::string packetId, GroupEntry entry, bool membership);
    // Sends one entry; true when the delivery is to be recorded.
    QCoro::Task<bool> send(const PeerProfile& peer, std::string packetId, GroupEntry entry, bool membership);
    QCoro::Task<void> sendQueuedControl(const PeerProfile& peer, const std::string& packetId, const GroupEntry& entry,
                                        const Bytes& bytes);
    // Marks the entry sent to the peer. Marks made while an earlier batch of
    // them waits for the engine's chain join it: the pumps of every member
    // finish their sends at about the same time, and one change (one
    // durable write) then records them all instead of one change each.
    QCoro::Task<void> record(const PeerProfile& peer, const std::string& packetId, const ValueMap& packet);
    QCoro::Task<void> recordBatch(std::uint64_t batch);
    bool available(const PeerProfile& peer) const;
    // With the peer's reach as a contact already asked.
    bool available(const PeerProfile& peer, bool reachablePeer) const;
    bool reachableContact(const PeerProfile& peer) const;
    bool hasEdge(const GroupEntry& entry, const PeerProfile& peer,
                 const std::vector<GatheringGroupPeer>* edges = nullptr) const;
    bool fixedRouteApplies(const ValueMap& body, const PeerProfile& peer) const;
    // "post" or "receipt" for an own parcel to the peer that the text tunnel
    // may carry; empty otherwise.
    std::string textTunnelKind(const ValueMap& body, const PeerProfile& peer) const;
    bool liveOnly(const ValueMap& body) const;

    GroupEngineCore& m_core;
    std::map<PassKey, std::pair<std::uint64_t, SharedResult<void>>> m_pumps;
    std::uint64_t m_nextPump = 0;
    struct PendingRecord {
        std::string peer;
        std::string packetId;
        Value body;
        Value signature;
    };
    // The marks the next batch writes, and that batch while it has not
    // started: a mark made once it started goes to a batch after it.
    std::vector<PendingRecord> m_pendingRecords;
    std::optional<SharedResult<void>> m_recordBatch;
    // The purge of a flush, until it starts; later flushes wait for it.
    std::optional<SharedResult<void>> m_queuedPurge;
    std::uint64_t m_purgeToken = 0;
    std::uint64_t m_recordBatchId = 0;
    // The batch that has not taken its marks yet; 0 for none.
    std::uint64_t m_openRecordBatch = 0;
    // Declared last, so its work ends before the members it uses.
    TaskOwner m_owner{"Group engine closed"};
};

// The entry's priority: its "_localPriority" name, else control for a
// receipt and message otherwise.
TransmissionPriority groupQueuePriority(const ValueMap& entry, const ValueMap* body);
// Live content whose body carries "noStore": true as signed.
bool isLiveQueued(const ValueMap* body);

}  // namespace ulvox

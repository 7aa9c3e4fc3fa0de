// GroupEngineState: the private group engine's state (groups, quarantine,
// queue, receipts, seen counters and the rest of its tables) and the single
// change chain through which every mutation runs and is persisted.
//
// A change runs after every change before it, works on the live tables and
// is committed to the store as one transaction; when anything fails, the
// tables are put back as they were and the store keeps its previous state.
// Records and entries are immutable shared objects: a change replaces what it
// edits with a private copy (editGroup, editMessage), so a record that is the
// very object of the last commit is known unchanged and costs no encoding.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/group_table.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

using GroupRecord = std::shared_ptr<const PrivateGroup>;
using GroupEntry = std::shared_ptr<const ValueMap>;

// A seen record's value is its expiry; a remembered receipt carries its own.
struct GroupSeenExpiry {
    static std::optional<std::int64_t> of(std::int64_t expiry) { return expiry; }
};
struct GroupReceiptExpiry {
    static std::optional<std::int64_t> of(const GroupEntry& receipt) {
        const auto* expires = receipt->get("expires").integer();
        return expires != nullptr ? std::optional<std::int64_t>(*expires) : std::nullopt;
    }
};

// Everything restore installs, and what a change rolls back: the few groups
// from a snapshot, the large tables from their journals.
struct GroupTables {
    MeshOrderedMap<std::string, GroupRecord> groups;
    GroupTable<GroupEntry> queue;
    GroupTable<GroupEntry, GroupReceiptExpiry> receipts;
    // Parcels already taken in, with their expiry in milliseconds.
    GroupTable<std::int64_t, GroupSeenExpiry> seen;
};

// A delegated gathering admission the owner prepared, waiting for its
// signed challenge; what was true when it was prepared.
struct PendingGatheringAdmission {
    GatheringAdmissionChallenge challenge;
    std::int64_t expires = 0;
    std::int64_t guestAuthorization = 0;
    GatheringArrivalIntent intent;
    std::string manifestSignature;
    PeerProfile organizer;
    std::int64_t organizerAuthorization = 0;
    std::int64_t policy = 0;
};

class GroupEngineState {
public:
    static constexpr std::size_t kMaxGroups = 32;
    static constexpr std::size_t kMaxMessages = 500;
    static constexpr std::size_t kMaxQueue = 512;
    // What the device carries for other members is shared out: one author
    // holds at most 64 entries and one group 256; past a share, or when the
    // queue is full, that author's (or the busiest author's) oldest carried
    // entry makes way. The device's own work is never refused for it.
    static constexpr std::size_t kMaxCarriedPerAuthor = 64;
    static constexpr std::size_t kMaxCarriedPerGroup = 256;
    // Invitations received and not yet decided are held apart from the
    // groups, so that no contact can fill the group table: one inviter
    // holds at most 4 of them, all together at most 16, and each lapses a
    // week after it came.
    static constexpr std::size_t kMaxPendingInvitations = 16;
    static constexpr std::size_t kMaxInvitationsPerInviter = 4;
    static constexpr std::int64_t kInvitationLifetimeMs = std::int64_t{7} * 24 * 60 * 60 * 1000;

    GroupEngineState(std::shared_ptr<GroupStore> store, std::function<void()> onChanged);
    ~GroupEngineState();
    GroupEngineState(const GroupEngineState&) = delete;
    GroupEngineState& operator=(const GroupEngineState&) = delete;

    GroupTables tables;
    std::set<std::string> quarantinedGroups;
    // Stored records kept exactly as loaded because they failed to restore.
    std::map<std::string, std::string> quarantinedRecords;
    std::int64_t localQueueOrder = 0;
    // Rate windows: "author:" + member id, or a sender's identifier.
    std::map<std::string, std::vector<std::int64_t>> authorRateTimes;
    std::map<std::string, std::int64_t> authorRateClaims;
    // The claims in the order they were made, so the oldest goes first.
    std::deque<std::string> authorRateClaimOrder;
    // Pending delegated gathering admissions under their challenge token;
    // memory only.
    std::map<std::string, PendingGatheringAdmission> admissionChallenges;
    std::set<std::string> leaving;

    bool closed() const { return m_closed; }
    // Completes when every change queued so far has ended; the count of
    // changes ever queued tells a waiter whether another came meanwhile.
    SharedResult<void> chainTail() const { return m_chain.drained(); }
    std::uint64_t changesQueued() const { return m_changesQueued; }
    bool inChange() const { return m_snapshot.has_value(); }
    const MeshOrderedMap<std::string, GroupRecord>& committedGroups() const { return m_committedGroups; }
    // The queue entry under the id as last committed; null when none was.
    const GroupEntry* committedQueueEntry(std::string_view id) const { return tables.queue.committed(id); }
    const std::map<std::string, std::string>& committedRecords() const { return m_committedRecords; }

    // Runs the mutation as one change: after every change before it, with
    // StateError "Group engine closed" once closed; commits what it replaced
    // (canAdmit goes to the store), calls onChanged when it wrote something,
    // and rolls the tables back on any failure.
    QCoro::Task<void> change(std::function<QCoro::Task<void>()> mutation, std::function<bool()> canAdmit = {});
    // Called inside a change whose writes only save work done again after
    // a power cut (see GroupStore::commitLeavingSync): its commit may leave
    // the sync to the next one.
    void leaveSyncToNextCommit() { m_leavesSync = true; }
    // Runs a step in the chain without snapshot or commit (the load of a
    // start); "Group engine closed" once closed.
    QCoro::Task<void> exclusive(std::function<QCoro::Task<void>()> step);
    // Completes when everything queued before it has ended; the engine is
    // closed from then on.
    QCoro::Task<void> close();

    // The group's record made private to the running change (the same copy
    // on every call of one change); outside a change the live record. Null
    // when there is no such group.
    PrivateGroup* editGroup(const std::string& id);
    // Replaces the entry, which must be one of the group's messages, with a
    // copy at its place and returns the copy.
    ValueMap& editMessage(PrivateGroup& group, const GroupEntry& entry);
    // Puts a record made in this change in place under its id.
    void installGroup(std::shared_ptr<PrivateGroup> group);
    // Removes the group's record with its queued work, receipts and seen
    // records, which the store drops at the commit.
    void dropGroup(const std::string& id);
    // The groups held, pending invitations not counted.
    std::size_t heldGroups() const;

    // Takes the loaded records as committed with the tables as restored, so
    // the next commit writes only real differences.
    void markLoaded(const GroupRecordList& records);

    // The decoded body of a queue entry's or receipt's packet, decoded once
    // per entry object; null when it does not read.
    std::shared_ptr<const ValueMap> packetBody(const GroupEntry& entry);

    // Counts for tests and benchmarks: records encoded by the last commit.
    std::size_t lastEncodings() const { return m_lastEncodings; }

private:
    struct Diff {
        GroupRecordList upserts;
        std::vector<std::string> deletes;
    };

    QCoro::Task<void> runChange(std::function<QCoro::Task<void>()> mutation, std::function<bool()> canAdmit);
    Diff differences();
    void messageDifferences(Diff& diff, const std::string& groupId, const std::vector<GroupEntryMap>& entries,
                            const std::vector<GroupEntryMap>* before);
    void offer(Diff& diff, const std::string& key, std::string text);
    void applyCommitted(const Diff& diff);

    std::shared_ptr<GroupStore> m_store;
    std::function<void()> m_onChanged;
    OperationChain m_chain;
    bool m_closed = false;
    // Set by the running change through leaveSyncToNextCommit.
    bool m_leavesSync = false;
    std::uint64_t m_changesQueued = 0;
    std::optional<MeshOrderedMap<std::string, GroupRecord>> m_snapshot;
    MeshOrderedMap<std::string, GroupRecord> m_committedGroups;
    std::map<std::string, std::string> m_committedRecords;
    std::size_t m_lastEncodings = 0;
    std::map<const ValueMap*, std::pair<std::weak_ptr<const ValueMap>, std::shared_ptr<const ValueMap>>> m_bodies;
};

// Keys of the stored records.
std::string groupRecordKey(const std::string& groupId);
std::string messageRecordKey(const std::string& groupId, const std::string& messageId);

}  // namespace ulvox

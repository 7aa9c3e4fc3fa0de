// GroupMediaTransferState: what the group media transfer still has to send,
// forward or remember, in memory and in its journal, and the one serial
// path by which it changes. Every save runs after the one before it, is
// measured against the overall and per-member budgets (so that no member
// can fill another member's storage), commits to the journal in one
// transaction and only then replaces the works in memory; a failed commit
// reloads the journal so that memory and journal never disagree. The start
// rebuilds the works from the journal, keeps the rows this version cannot
// read untouched and replays this device's own stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_transport/groups/media/group_media_work.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

class GroupMediaFiles;
class GroupMediaJournal;
class PrivateGroupEngine;

// The author's view of one recipient's route and what it holds.
struct GroupMediaSourceRoute {
    std::string route;
    std::optional<FileChunkInventory> inventory;
    // Protocol microseconds of the last inventory or acknowledgement.
    std::int64_t updated = 0;
    std::optional<std::set<std::int64_t>> missingPackets;
    // Tells this route from a later one that replaced it under the same key.
    std::uint64_t serial = 0;
};

class GroupMediaTransferState {
public:
    using Check = std::function<bool()>;
    using WorkPtr = std::shared_ptr<const GroupMediaWork>;
    using Works = MeshOrderedMap<std::string, WorkPtr>;
    using Changes = MeshOrderedMap<std::string, GroupMediaWork>;

    static constexpr std::size_t kMaxQueued = 512;
    static constexpr std::size_t kMaxQueuedBlocks = 384;
    static constexpr std::size_t kMaxOther = 8192;
    static constexpr std::size_t kMaxTotalBytes = 8'388'608;
    static constexpr std::size_t kMaxOwnerRecords = 512;
    static constexpr std::size_t kMaxOwnerBytes = 524'288;
    static constexpr std::size_t kMaxSourceBlocks = 8;
    static constexpr std::size_t kMaxSourceOther = 32;

    GroupMediaTransferState(PrivateGroupEngine& engine, GroupMediaJournal& journal, GroupMediaFiles& files);
    ~GroupMediaTransferState();
    GroupMediaTransferState(const GroupMediaTransferState&) = delete;
    GroupMediaTransferState& operator=(const GroupMediaTransferState&) = delete;

    // Puts the changes in and takes the removals out, after every save
    // called before it: GroupAdmissionCancelled when the transfer restores,
    // closes or closed since the call or the guard answers false; StateError
    // "Stored group media needs an update", "Group media storage busy",
    // "Group media sender storage busy" or "Group media sender busy"; or
    // the journal's error, after which memory is reloaded from the journal.
    QCoro::Task<void> save(Changes changes, std::set<std::string> removals = {}, Check guard = {});
    // Rebuilds the works from the journal and replays the local stops.
    // StateError "Group media closed" once closing.
    QCoro::Task<void> start();
    // Applies this device's own stops not applied since the start.
    // FormatError "Invalid local stop intent".
    QCoro::Task<void> restoreLocalStops();
    // Drops derived memory whose works are gone.
    void pruneMemory();
    // Sets closing and raises the generation: every save called before fails.
    void beginClose();
    void markClosed() { m_closed = true; }
    // Completes when every save queued so far has ended.
    SharedResult<void> journalTail() const { return m_chain.drained(); }

    // The queued works.
    std::size_t pending() const;
    // The queued blocks that the per-sender budget of `save` counts for the
    // source (the neighbour a work came through, else its header's sender).
    std::size_t queuedBlocksFrom(const std::string& source) const;
    const Works& works() const { return m_works; }
    const std::map<std::string, std::string>& unreadableWorks() const { return m_unreadable; }
    bool restoring() const { return m_restoring; }
    bool closing() const { return m_closing; }
    bool closed() const { return m_closed; }
    std::uint64_t generation() const { return m_generation; }

    // Derived memory, changed directly by sending and receiving.
    std::map<std::string, GroupMediaSourceRoute> sourceRoutes;
    std::uint64_t sourceRouteSerial = 0;
    std::set<std::string> appliedLocalStops;
    std::set<std::string> stoppedJobs;
    // Headers of the receives and sends in flight, by an id their owner picks.
    std::map<std::uint64_t, GroupMediaHeader> receiving;
    std::map<std::uint64_t, GroupMediaHeader> sending;

    // The keys of a header (none for a data job without its post).
    static std::string jobKey(const GroupMediaHeader& header);
    std::optional<std::string> dataJobKey(const GroupMediaHeader& header) const;
    static std::string routeKey(const GroupMediaHeader& header);
    static std::string probeKey(const GroupMediaHeader& header);
    // The first stored query of the route, in works order.
    const GroupMediaWork* route(const std::string& routeId) const;
    // The budget a work is charged to.
    std::string budgetOwner(const GroupMediaWork& work) const;
    // The same, with the local member id already read: a save charges every
    // work, and reading the local profile once per work was most of its time.
    std::string budgetOwner(const GroupMediaWork& work, const std::string& local) const;

private:
    struct Usage {
        std::size_t records = 0;
        std::size_t bytes = 0;
    };
    // What the works as they stand use, per budget owner and overall, kept
    // from the save that made them so that a save measures only what it
    // changes. The owners were read under these rosters (each group's
    // manifest, none for a group that was missing) and this local member;
    // a change of either reads them again.
    struct Tally {
        std::string local;
        std::map<std::string, std::optional<std::string>> rosters;
        std::map<std::string, Usage> owners;
        std::size_t bytes = 0;
        std::size_t others = 0;
    };

    QCoro::Task<void> saveBody(Changes changes, std::set<std::string> removals, Check current);
    QCoro::Task<void> load();
    std::vector<std::string> retireSupersededProbes(Works& next) const;
    std::string localId() const;
    std::int64_t nowMs() const;
    std::optional<std::string> roster(const std::string& groupId) const;
    // The tally of the works, read again when the rosters or the local
    // member changed since it was kept.
    const Tally& tally(const std::string& local);

    PrivateGroupEngine& m_engine;
    GroupMediaJournal& m_journal;
    GroupMediaFiles& m_files;
    Works m_works;
    std::map<std::string, std::string> m_unreadable;
    std::optional<Tally> m_tally;
    bool m_restoring = false;
    bool m_closing = false;
    bool m_closed = false;
    std::uint64_t m_generation = 0;
    OperationChain m_chain;
};

}  // namespace ulvox

// AreaUpdateJournal: the author updates this device keeps and relays. An
// update is a signed public post that reports on one of its author's earlier
// posts (more information, resolved, false alarm). The journal decides which
// update frames are kept, links each to its original post so that the post
// shows with its updates, keeps updates whose original has not arrived yet
// for a while (orphans, in a small room per author), and stores every kept
// frame in its own namespace of feature records so that updates survive a
// restart.
//
// Every change runs in one queue, one operation at a time; a failure reaches
// only its own caller. The store is written before memory changes, and an
// arrival's `ingress` check is asked before the parse, after the signature
// check, before the write and once more as the guard of the store commit,
// because the link a frame came from may have gone while the journal waited.
//
// Kept frames carry local keys that never leave the device: the relay
// deadline, the received time, whether the update is linked to a live
// original, the order in which it was first kept and the accepted custody.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

class GuardedMeshStore;

struct AreaUpdateAdmission {
    bool admitted = false;
    // The original as it must now be shown, when the update was linked.
    std::optional<AreaPost> post;

    static AreaUpdateAdmission refused() { return {}; }
};

class AreaUpdateJournal {
public:
    static constexpr const char* kNameSpace = "area_updates";
    static constexpr const char* kClosed = "Public update journal closed";
    static constexpr const char* kUnreadableRemain = "Unreadable public update records remain";
    static constexpr std::int64_t kMaximumLifetimeMs = 21'600'000;
    static constexpr std::size_t kMaximumIdLength = 128;
    static constexpr std::size_t kAssociatedLimit = 384;
    static constexpr std::size_t kUpdatesPerOriginal = 3;
    static constexpr std::size_t kInfoUpdatesPerAlert = 2;
    static constexpr std::size_t kOrphansPerReference = 3;
    static constexpr std::size_t kOrphansPerAuthor = 5;
    static constexpr std::size_t kOrphanLimit = 100;
    static constexpr std::int64_t kMaximumOrder = 9'007'199'254'740'990;

    // The live original post of an identifier, as the owner keeps it.
    using OriginalPost = std::function<std::optional<AreaPost>(const std::string&)>;
    // Whether an arrival may still be kept.
    using Ingress = std::function<bool()>;

    AreaUpdateJournal(ProtocolClockFunction now, OriginalPost originalPost, std::shared_ptr<GuardedMeshStore> store);
    ~AreaUpdateJournal();
    AreaUpdateJournal(const AreaUpdateJournal&) = delete;
    AreaUpdateJournal& operator=(const AreaUpdateJournal&) = delete;

    // Reloads the stored updates in the order they were first kept; a record
    // that fails or is no longer admitted leaves the store.
    QCoro::Task<void> start();
    // Takes back an update frame the owner found elsewhere at start.
    QCoro::Task<void> recover(ValueMap frame, ProtocolTime deadline);
    // Keeps an update frame (a decoded or restored frame map) until its relay
    // deadline. Refusals are answers; failures of the parse, the store and
    // the verification pass to the caller.
    QCoro::Task<AreaUpdateAdmission> retain(ValueMap frame, ProtocolTime deadline, Ingress ingress = {});
    // Links the waiting updates of a newly kept original; the original with
    // its updates.
    QCoro::Task<AreaPost> link(AreaPost original);
    // Drops expired updates and updates whose original is gone.
    QCoro::Task<void> prune();
    // The kept frame with "_accepted" set, or none when no such update is kept.
    QCoro::Task<std::optional<ValueMap>> recordCustody(std::string id, ValueMap accepted);
    // Erases every update; StateError "Unreadable public update records
    // remain" when the store still lists any.
    QCoro::Task<void> clear();
    // Waits for the queued work, then refuses everything with StateError
    // "Public update journal closed".
    QCoro::Task<void> close();

    std::optional<ProtocolTime> relayDeadline(const std::string& id) const;
    // In the order they were first kept.
    std::vector<std::string> ids() const;
    // The linked updates of a live post, in the order they were kept.
    std::vector<AreaPost> updatesFor(const AreaPost& post) const;
    AreaPost decorate(const AreaPost& post) const;
    // The kept frames (with their local keys) by update identifier.
    const MeshOrderedMap<std::string, ValueMap>& frames() const { return m_frames; }
    bool holds(const std::string& id) const { return m_frames.contains(id); }
    std::int64_t nextOrder() const { return m_nextOrder; }

    // Whether an update belongs to an original: same author and keys, reach,
    // alert and SOS; no location or express code of its own.
    static bool belongsTo(const AreaPost& original, const AreaPost& update);

private:
    struct Entry {
        AreaPost post;
        ProtocolTime deadline;
        bool associated = false;
    };

    QCoro::Task<AreaUpdateAdmission> admit(ValueMap frame, ProtocolTime deadline, Ingress ingress, bool restoring);
    QCoro::Task<bool> write(ValueMap frame, AreaPost post, ProtocolTime deadline, bool associated,
                            std::vector<std::string> evictions, Ingress ingress);
    QCoro::Task<void> remove(std::string id);
    bool hasRoom(const AreaPost& original, const AreaPost& update) const;
    std::vector<std::string> orphanRoom(const std::string& author) const;
    std::size_t associatedCount() const;

    ProtocolClockFunction m_now;
    OriginalPost m_originalPost;
    std::shared_ptr<GuardedMeshStore> m_store;
    MeshOrderedMap<std::string, ValueMap> m_frames;
    MeshOrderedMap<std::string, Entry> m_entries;
    OperationChain m_chain;
    bool m_closed = false;
    std::int64_t m_nextOrder = 0;
};

}  // namespace ulvox

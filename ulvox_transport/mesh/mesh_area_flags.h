// MeshAreaFlags: the mesh router's side of area flags. Anybody may flag a
// public post or a notice; a flag is a small signed frame with a proof of
// work that travels as far as its target and lives no longer than it. The
// router raises own flags (one per target, four a minute), keeps at most 512
// flags (oldest evicted first, in the same store commit when the write is
// guarded), reads them back at start, and asks a neighbour for the flags it
// offered once their post has arrived here.
//
// Every flag is named by its target and flagger: a second flag of the same
// flagger on the same target is never kept, and a copy arriving while the
// first is still being written is turned away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"
#include "ulvox_transport/mesh/mesh_public_area.h"

namespace ulvox {

class GuardedMeshStore;
class MeshAdmissions;
class MeshFlooding;
class MeshFrameTables;
class MeshPublicTunnel;
class MeshRouterContext;
struct MeshNoticeFlagSource;
class TaskOwner;

// What a flag is raised against: a retained post or a live notice.
struct MeshFlagTarget {
    ProtocolTime deadline;
    ValueMap frame;
    bool notice = false;
};

// What the area flags need of the notice board: its live notices, the
// notices it knows and the links ready for notices. While a member is empty
// no flag is on a notice.
struct MeshNoticeFlagTargets {
    std::function<std::optional<MeshFlagTarget>(const std::string&)> live;
    std::function<bool(const std::string&)> knows;
    std::function<bool(const std::string&)> linkReady;
};

class MeshAreaFlags final : public MeshPublicFlags {
public:
    static constexpr std::size_t kRetainedLimit = 512;
    static constexpr std::int64_t kNoticeFlagLifetimeMs = 86'400'000;
    static constexpr std::size_t kLocalRate = 4;
    static constexpr std::size_t kLinkRate = 8;
    static constexpr const char* kRateLimit = "Flag rate limit";
    static constexpr const char* kInvalidSavedFlag = "Invalid saved flag";

    struct Parts {
        MeshRouterContext& context;
        TaskOwner& tasks;
        MeshAdmissions& admissions;
        MeshFrameTables& frames;
        MeshFlooding& flooding;
        MeshPublicArea& publicArea;
        std::shared_ptr<GuardedMeshStore> store;
        // Told whenever a flag is kept.
        std::function<void()> changed;
        MeshNoticeFlagTargets notices;
    };

    explicit MeshAreaFlags(Parts parts);
    ~MeshAreaFlags() override;
    MeshAreaFlags(const MeshAreaFlags&) = delete;
    MeshAreaFlags& operator=(const MeshAreaFlags&) = delete;

    // Raises an own flag on a retained post or a live notice; a notice needs
    // `admission`. StateError "Flag rate limit" or "Flag proof unavailable";
    // every other reason not to flag ends it silently.
    QCoro::Task<void> flagPublic(std::string target, std::function<bool()> admission = {});
    // Checks and keeps one flag frame; false for every failed check and a
    // refused guarded write. With `current`, the write is guarded by it and
    // the evictions go in the same commit.
    QCoro::Task<bool> retainFlag(ValueMap frame, ValueMap body, std::string linkId, ProtocolTime deadline,
                                 std::function<bool()> current = {}, bool persist = true);
    std::optional<MeshFlagTarget> flagSource(const std::string& id) const;
    bool isNoticeFlag(const ValueMap& body) const;
    // The retained live flags on notices, for the notice board's inventories.
    MeshNoticeFlagSource noticeFlagSource() const;
    // The Bitchat public tunnel that flags on posts are offered to.
    void setTunnel(MeshPublicTunnel* tunnel) { m_tunnel = tunnel; }
    // The retained flags, oldest first.
    std::vector<AreaFlag> areaFlags() const;
    std::size_t size() const { return m_flags.size(); }

    // A flag from a link, past the ingress's admission.
    QCoro::Task<void> receiveFlag(MeshPublicArrival arrival);
    // Start: the stored flags, each checked again; invalid ones are removed.
    QCoro::Task<void> restore();
    // The tick: flags past their deadline or without their target go.
    QCoro::Task<void> prune();

    // MeshPublicFlags.
    const ValueMap* flagFrame(const std::string& id) const override;
    std::vector<std::pair<std::string, std::string>> inventoryFor(const std::set<std::string>& postIds) const override;
    QCoro::Task<void> requestKnownFlags(std::string linkId) override;
    QCoro::Task<void> clearPostFlags() override;

private:
    struct Entry {
        AreaFlag flag;
        std::string flaggerId;
        ValueMap frame;
    };

    QCoro::Task<void> removeFlag(std::string id);
    bool flaggedBy(const std::string& target, const std::string& flaggerId) const;

    Parts m;
    MeshPublicTunnel* m_tunnel = nullptr;
    MeshOrderedMap<std::string, std::shared_ptr<const Entry>> m_flags;
    std::set<std::string> m_inProgress;
};

}  // namespace ulvox

// MeshRoutes: the peers the mesh router knows from presence and the routes it
// learned to them.
//
// Every presence copy that passes ingress teaches, per link, the origin time
// of the peer's freshest presence (its expiry minus its lifetime, so it does
// not depend on how long the frame travelled), its hop count, whether it came
// directly and whether it came over a high path. "Directly" is what the link
// proves, not what the frame says: the unsigned hop count of 0 counts only on
// a link whose own session is with the sender, so a relay that passes a
// peer's presence on with hops 0 never becomes a direct route to that peer,
// nor speaks for it about the link. A route is fresh while its
// link is attached and its presence is less than 90 seconds old. Peers are
// dropped 90 seconds after their last presence, and their routes with them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"
#include "ulvox_transport/mesh/mesh_peer.h"

namespace ulvox {

class MeshLinks;
class MeshRouterContext;

// One presence copy as ingress hands it to learning.
struct MeshPresenceCopy {
    std::string sender;
    std::string linkId;
    std::int64_t hops = 0;
    ProtocolTime expiry;
    std::chrono::milliseconds lifetime{0};
    const ValueMap& body;
    // The received frame (its "highPath" counts).
    const ValueMap& outer;
    MeshFrameKey key;
    // The notice epoch captured at arrival.
    std::optional<std::int64_t> noticeEpoch;
    // Whether the frame's key is already among the seen frames.
    bool seen = false;
};

struct MeshAreaVoiceCapability {
    ProtocolTime at;
    bool enabled = false;
    bool fast = false;
};

class MeshRoutes {
public:
    static constexpr std::size_t kPeerLimit = 256;
    static constexpr std::chrono::seconds kFreshness{90};

    using Changed = std::function<void()>;

    // `anchor` is the router's context: checks handed out reach the tables only
    // while it lives.
    MeshRoutes(MeshRouterContext& context, std::weak_ptr<const MeshRouterContext> anchor, MeshLinks& links,
               Changed changed);

    // Learns from one presence copy; true when it is the first copy of its
    // frame to arrive over a high path.
    bool learnPresence(const MeshPresenceCopy& copy);

    bool hasRoute(const std::string& peer) const;
    std::set<std::string> directLinkIds(const std::string& peer) const;
    bool hasHighBandwidthRoute(const std::string& peer) const;
    // The fewest hops over a fresh route, when the peer has a route.
    std::optional<std::int64_t> routeHops(const std::string& peer) const;
    std::optional<std::int64_t> currentHops(const std::string& peer) const;
    // A check that holds while the first fresh route to the peer stays the
    // same attachment and fresh; sticky once false. None without such a route.
    std::optional<MeshCurrency> captureLearnedRoute(const std::string& peer) const;

    // Known peers, oldest first; at most kPeerLimit.
    const MeshOrderedMap<std::string, MeshPeer>& peers() const { return m_peers; }
    // Adds or replaces a peer; false when the table is full and the peer new.
    bool rememberPeer(const std::string& id, MeshPeer peer);
    bool forgetPeer(const std::string& id);
    // A departed peer: it leaves the peers and every route table.
    void forgetPeerEverywhere(const std::string& id);

    MeshOrderedMap<std::string, std::string>& presenceFrames() { return m_presenceFrames; }
    std::map<std::string, MeshAreaVoiceCapability>& areaVoiceCapabilities() { return m_areaVoiceCapabilities; }
    std::set<MeshFrameKey>& highPathIds() { return m_highPathIds; }
    std::size_t routedPeerCount() const { return m_routes.size(); }
    // Raw route times, for the diagnostics of later steps and the tests.
    const ProtocolTime* routeTime(const std::string& peer, const std::string& linkId) const;
    // The origin time of the peer's newest presence heard directly on the link.
    std::optional<ProtocolTime> directRouteTime(const std::string& peer, const std::string& linkId) const;
    std::optional<std::int64_t> recordedHops(const std::string& peer, const std::string& linkId) const;
    // (link id, origin time) of every high-bandwidth route learned to the
    // peer, in the order learned; stale ones included.
    std::vector<std::pair<std::string, ProtocolTime>> highBandwidthRouteTimes(const std::string& peer) const;

    // Drops peers whose presence is more than 90 seconds old, then every
    // table entry of a peer no longer known.
    void prunePeers(ProtocolTime now);
    // Drops the link from every route table.
    void forgetLink(const std::string& linkId);
    // Keeps only the high-path ids still seen. `seenRemovals` is the seen
    // table's removal count: while it stays the same only the ids added
    // since the last prune are looked up.
    void pruneHighPathIds(const std::function<bool(const MeshFrameKey&)>& seen, std::uint64_t seenRemovals);

private:
    using LinkTimes = MeshOrderedMap<std::string, ProtocolTime>;

    bool fresh(const std::string& linkId, ProtocolTime time, ProtocolTime now) const;

    MeshRouterContext& m_context;
    std::weak_ptr<const MeshRouterContext> m_anchor;
    MeshLinks& m_links;
    Changed m_changed;
    MeshOrderedMap<std::string, MeshPeer> m_peers;
    MeshOrderedMap<std::string, LinkTimes> m_routes;
    std::map<std::string, LinkTimes> m_directRoutes;
    std::map<std::string, std::map<std::string, std::int64_t>> m_routeHops;
    std::map<std::string, LinkTimes> m_highBandwidthRoutes;
    std::set<MeshFrameKey> m_highPathIds;
    // High-path ids added since the last prune, and the seen table's removal
    // count at that prune: ids kept then are still seen while it holds.
    std::vector<MeshFrameKey> m_newHighPathIds;
    std::optional<std::uint64_t> m_highPathPrunedAt;
    MeshOrderedMap<std::string, std::string> m_presenceFrames;
    std::map<std::string, MeshAreaVoiceCapability> m_areaVoiceCapabilities;
};

}  // namespace ulvox

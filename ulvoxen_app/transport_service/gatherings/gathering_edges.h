// GatheringEdges: the members this device reaches directly over the mesh
// for one group after a gathering exchange with them, without a private
// conversation between the two. An edge lives 87,390 seconds. Edges are
// replaced, never changed: each record holds a fresh token, and a record is
// current only while the map still holds that very token under its key, so
// a check that captured an older record turns false the moment a newer edge
// is stored.
//
// Ordinary edges stay current in the background; edges of a fixed group
// need the foreground, the same group engine and the same discovery
// identity, and a live route (their LAN route, else the mesh path of their
// exchange).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/groups/group_talkie_binding.h"
#include "ulvox_transport/mesh/mesh_direct.h"

namespace ulvox {
namespace transport {

class FixedGroupLanRoute;

struct GatheringEdgeKey {
    std::string group;
    std::string member;
    auto operator<=>(const GatheringEdgeKey&) const = default;
};

// What identifies one stored edge; compared by the object, never by value.
struct GatheringEdgeToken {};

// A fixed group's route: the discovery id this device had when the edge was
// made, the group engine, the LAN route when the edge runs over one, and
// the mesh path of its exchange otherwise.
struct GatheringFixedOwner {
    std::string alias;
    std::weak_ptr<const void> engine;
    std::shared_ptr<FixedGroupLanRoute> lan;
    std::optional<MeshDirectEgress> path;
};

struct GatheringEdge {
    static constexpr std::chrono::seconds kLifetime{87390};

    // The member's authenticated profile.
    PeerProfile actor;
    // The profile the member was met under on the mesh: parcels go to its id.
    PeerProfile alias;
    std::int64_t authorization = 0;
    std::int64_t epoch = 0;
    ProtocolTime expires;
    std::optional<GatheringFixedOwner> fixedOwner;
    std::string group;
    std::int64_t policyGeneration = 0;
    std::shared_ptr<const GatheringEdgeToken> token;

    GatheringEdgeKey key() const { return GatheringEdgeKey{group, actor.id}; }
    bool fixed() const { return fixedOwner.has_value(); }
    bool hasLanRoute() const { return fixedOwner && fixedOwner->lan; }
};

class GatheringEdges {
public:
    // What an edge's currency reads of the transport and the group engine.
    struct Ports {
        // The transport is not disposed and shuts nothing down, the groups
        // are ready and the user may communicate.
        std::function<bool()> running;
        // The foreground rule of gatherings.
        std::function<bool()> foreground;
        std::function<bool(const std::string& id)> blocked;
        std::function<bool(const std::string& id)> suppressed;
        std::function<std::int64_t()> policyGeneration;
        // The member's authorization revision, 0 without one.
        std::function<std::int64_t(const std::string& id)> authorization;
        std::function<ProtocolTime()> now;
        std::function<std::shared_ptr<const void>()> engine;
        std::function<std::string()> discoveryId;
        // The group's roster epoch when the group exists, has gathering
        // settings and is declined by the user or permitted; else none.
        std::function<std::optional<std::int64_t>(const std::string& group)> transitionEpoch;
        // The number of the group engine's route epoch of the scope, if any.
        std::function<std::optional<std::int64_t>(const std::string& group, GroupRouteScope scope)> routeEpoch;
        std::function<bool(const std::string& group, const PeerProfile& actor, GroupRouteScope scope)> routeMember;
        std::function<bool(const MeshDirectEgress& path)> routerOwns;
        std::function<bool(const FixedGroupLanRoute& lan)> lanLive;
    };

    explicit GatheringEdges(Ports ports);

    // Stores the edge under its key with a fresh token, replacing what was
    // there; answers the replaced edge, if any (its LAN route is the
    // caller's to close).
    std::optional<GatheringEdge> remember(GatheringEdge edge);
    const GatheringEdge* find(const std::string& group, const std::string& member) const;
    // Removes the record under the key only while it holds that very token;
    // answers whether it did.
    bool forget(const GatheringEdgeKey& key, const std::shared_ptr<const GatheringEdgeToken>& token);
    bool current(const GatheringEdge& edge, bool transition = false) const;
    // The first edge of the group without a LAN route whose alias carries
    // the sender's keys.
    std::optional<GatheringEdge> incoming(const std::string& group, const PeerProfile& sender) const;
    // Every edge current under the transition rule, in key order.
    std::vector<GatheringGroupPeer> groupPeers() const;
    std::vector<GatheringEdge> snapshot() const;
    // Every stored edge in key order, without a copy.
    const std::map<GatheringEdgeKey, GatheringEdge>& records() const { return m_edges; }

    // Drops expired edges and fixed edges that are no longer current;
    // answers the dropped ones.
    std::vector<GatheringEdge> prune();
    // Drops every fixed edge (the application left the foreground or all
    // gatherings close); ordinary edges stay until they expire.
    std::vector<GatheringEdge> removeFixed();
    std::vector<GatheringEdge> clear();
    std::size_t size() const { return m_edges.size(); }

private:
    bool ordinaryCurrent(const GatheringEdge& edge, bool transition) const;
    bool fixedCurrent(const GatheringEdge& edge) const;

    Ports m_ports;
    std::map<GatheringEdgeKey, GatheringEdge> m_edges;
};

}  // namespace transport
}  // namespace ulvox

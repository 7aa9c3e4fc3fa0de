// What the mesh router reports about itself: its links by bandwidth, how far
// its peers are and how much it carries for others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ulvox {

class MeshLinks;
class MeshRoutes;
class MeshTransitQueue;

struct MeshDiagnostics {
    std::size_t fastLinks = 0;
    // The largest hop count among peers with a live route.
    std::optional<std::int64_t> maximumRouteHops;
    // Peers one hop away.
    std::size_t neighbours = 0;
    std::size_t pending = 0;
    // Peers more than one hop away.
    std::size_t relayedPeers = 0;
    std::size_t slowLinks = 0;

    bool operator==(const MeshDiagnostics&) const = default;
};

struct MeshRelayStatistics {
    std::size_t capacity = 0;
    std::size_t neighbours = 0;
    std::size_t queued = 0;
    std::int64_t relayed = 0;

    bool operator==(const MeshRelayStatistics&) const = default;
};

MeshDiagnostics meshDiagnostics(const MeshLinks& links, const MeshRoutes& routes, const MeshTransitQueue& queue);
MeshRelayStatistics meshRelayStatistics(const MeshLinks& links, const MeshRoutes& routes,
                                        const MeshTransitQueue& queue);

}  // namespace ulvox

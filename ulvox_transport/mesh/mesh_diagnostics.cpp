/*
 * Counts peers by hop distance in one pass over the routes and adds link and queue figures; the
 * relay statistics reuse that pass for their neighbour count.
 */
#include "ulvox_transport/mesh/mesh_diagnostics.h"

#include <algorithm>

#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

namespace ulvox {

MeshDiagnostics meshDiagnostics(const MeshLinks& links, const MeshRoutes& routes, const MeshTransitQueue& queue) {
    MeshDiagnostics diagnostics;
    diagnostics.fastLinks = links.countBandwidth(LinkBandwidth::high);
    diagnostics.slowLinks = links.countBandwidth(LinkBandwidth::low);
    diagnostics.pending = queue.size();
    for (const auto& [peer, known] : routes.peers()) {
        if (!routes.hasRoute(peer)) continue;
        const auto hops = routes.currentHops(peer);
        if (!hops) continue;
        if (*hops == 1) ++diagnostics.neighbours;
        if (*hops > 1) ++diagnostics.relayedPeers;
        // The first counted peer sets the maximum, which stays empty without live routes. Hops of
        // 1, 1 and 3 give two neighbours, one relayed peer and a maximum of 3.
        diagnostics.maximumRouteHops = std::max(diagnostics.maximumRouteHops.value_or(*hops), *hops);
    }
    return diagnostics;
}

MeshRelayStatistics meshRelayStatistics(const MeshLinks& links, const MeshRoutes& routes,
                                        const MeshTransitQueue& queue) {
    return {MeshTransitQueue::kQueueLimit, meshDiagnostics(links, routes, queue).neighbours, queue.size(),
            queue.relayedCount()};
}

}  // namespace ulvox

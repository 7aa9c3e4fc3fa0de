#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"

#include <utility>

#include "ulvox_protocol/groups/private_group.h"

namespace ulvox::transport {

namespace {

bool sameObject(const std::weak_ptr<const void>& held, const std::shared_ptr<const void>& now) {
    return now && !held.expired() && !held.owner_before(now) && !now.owner_before(held);
}

}  // namespace

GatheringEdges::GatheringEdges(Ports ports) : m_ports(std::move(ports)) {}

std::optional<GatheringEdge> GatheringEdges::remember(GatheringEdge edge) {
    edge.token = std::make_shared<const GatheringEdgeToken>();
    const GatheringEdgeKey key = edge.key();
    std::optional<GatheringEdge> replaced;
    if (const auto found = m_edges.find(key); found != m_edges.end()) {
        replaced = std::move(found->second);
        found->second = std::move(edge);
    } else {
        m_edges.emplace(key, std::move(edge));
    }
    return replaced;
}

const GatheringEdge* GatheringEdges::find(const std::string& group, const std::string& member) const {
    const auto found = m_edges.find(GatheringEdgeKey{group, member});
    return found == m_edges.end() ? nullptr : &found->second;
}

bool GatheringEdges::forget(const GatheringEdgeKey& key, const std::shared_ptr<const GatheringEdgeToken>& token) {
    const auto found = m_edges.find(key);
    if (found == m_edges.end() || !token || found->second.token != token) return false;
    m_edges.erase(found);
    return true;
}

bool GatheringEdges::current(const GatheringEdge& edge, bool transition) const {
    // 1
    if (!m_ports.running()) return false;
    // 2
    if (m_ports.blocked(edge.actor.id) || m_ports.blocked(edge.alias.id) || m_ports.suppressed(edge.actor.id)) {
        return false;
    }
    // 3
    if (m_ports.policyGeneration() != edge.policyGeneration) return false;
    if (m_ports.authorization(edge.actor.id) != edge.authorization) return false;
    if (!(edge.expires > m_ports.now())) return false;
    // 4
    const GatheringEdge* stored = find(edge.group, edge.actor.id);
    if (stored == nullptr || !edge.token || stored->token != edge.token) return false;
    // 5, 6
    return edge.fixed() ? fixedCurrent(edge) : ordinaryCurrent(edge, transition);
}

bool GatheringEdges::ordinaryCurrent(const GatheringEdge& edge, bool transition) const {
    if (transition) {
        // While a member moves to a new roster, the old edge still carries
        // parcels of the epoch it was made on and every later one.
        if (const auto rosterEpoch = m_ports.transitionEpoch(edge.group)) return *rosterEpoch >= edge.epoch;
    }
    const auto routeEpoch = m_ports.routeEpoch(edge.group, GroupRouteScope::gathering);
    return routeEpoch && *routeEpoch == edge.epoch &&
           m_ports.routeMember(edge.group, edge.actor, GroupRouteScope::gathering);
}

bool GatheringEdges::fixedCurrent(const GatheringEdge& edge) const {
    const GatheringFixedOwner& owner = *edge.fixedOwner;
    if (!m_ports.foreground()) return false;
    if (!sameObject(owner.engine, m_ports.engine())) return false;
    if (m_ports.discoveryId() != owner.alias) return false;
    bool live = false;
    if (owner.lan) {
        live = m_ports.lanLive(*owner.lan);
    } else if (owner.path) {
        live = m_ports.routerOwns(*owner.path);
    }
    if (!live) return false;
    const auto routeEpoch = m_ports.routeEpoch(edge.group, GroupRouteScope::fixed);
    return routeEpoch && *routeEpoch == edge.epoch && m_ports.routeMember(edge.group, edge.actor, GroupRouteScope::fixed);
}

std::optional<GatheringEdge> GatheringEdges::incoming(const std::string& group, const PeerProfile& sender) const {
    for (const auto& [key, edge] : m_edges) {
        if (key.group != group || edge.hasLanRoute()) continue;
        if (PrivateGroup::sameKeys(edge.alias, sender)) return edge;
    }
    return std::nullopt;
}

std::vector<GatheringGroupPeer> GatheringEdges::groupPeers() const {
    std::vector<GatheringGroupPeer> peers;
    for (const auto& [key, edge] : m_edges) {
        if (current(edge, true)) peers.push_back(GatheringGroupPeer{edge.fixed(), edge.group, edge.actor});
    }
    return peers;
}

std::vector<GatheringEdge> GatheringEdges::snapshot() const {
    std::vector<GatheringEdge> edges;
    edges.reserve(m_edges.size());
    for (const auto& [key, edge] : m_edges) edges.push_back(edge);
    return edges;
}

std::vector<GatheringEdge> GatheringEdges::prune() {
    std::vector<GatheringEdge> dropped;
    const ProtocolTime now = m_ports.now();
    for (auto it = m_edges.begin(); it != m_edges.end();) {
        const bool expired = !(it->second.expires > now);
        if (expired || (it->second.fixed() && !current(it->second))) {
            dropped.push_back(std::move(it->second));
            it = m_edges.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

std::vector<GatheringEdge> GatheringEdges::removeFixed() {
    std::vector<GatheringEdge> dropped;
    for (auto it = m_edges.begin(); it != m_edges.end();) {
        if (it->second.fixed()) {
            dropped.push_back(std::move(it->second));
            it = m_edges.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

std::vector<GatheringEdge> GatheringEdges::clear() {
    std::vector<GatheringEdge> dropped = snapshot();
    m_edges.clear();
    return dropped;
}

}  // namespace ulvox::transport

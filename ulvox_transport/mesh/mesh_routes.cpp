/*
 * Learns routes from presence copies and answers which links reach a peer, in how many hops and
 * over what bandwidth. Learning stores an origin time per peer and link; the route queries judge
 * that time against the clock and the link's attachment when asked, so stale entries can sit in
 * the tables until a prune. The peer table is filled separately through rememberPeer, and
 * prunePeers takes it as the authority: routes to a peer missing there are dropped. Learning a
 * direct copy also writes the notice and voice tables held by MeshLinks, so both classes must stay
 * in step when a link or peer goes.
 */
#include "ulvox_transport/mesh/mesh_routes.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router_context.h"

namespace ulvox {

MeshRoutes::MeshRoutes(MeshRouterContext& context, std::weak_ptr<const MeshRouterContext> anchor, MeshLinks& links,
                       Changed changed)
    : m_context(context), m_anchor(std::move(anchor)), m_links(links), m_changed(std::move(changed)) {}

// The bound is strict: an age of 89 s is fresh, one of exactly 90 s is not. A time ahead of `now`
// gives a negative age and passes here, whereas captureLearnedRoute refuses it.
bool MeshRoutes::fresh(const std::string& linkId, ProtocolTime time, ProtocolTime now) const {
    return m_links.hasLink(linkId) && now - time < kFreshness;
}

bool MeshRoutes::learnPresence(const MeshPresenceCopy& copy) {
    const auto& sender = copy.sender;
    const auto& linkId = copy.linkId;
    // A full table still updates senders it already holds; only a new one is turned away, before
    // any table is touched. With 256 routed senders the 257th teaches nothing, which bounds the
    // tables keyed by sender below as well.
    if (m_routes.size() >= kPeerLimit && !m_routes.contains(sender)) return false;
    // Copies of one frame share expiry and lifetime, so they yield the same `observed` whichever
    // path they took. The equality test on the hop counts further down relies on this.
    const ProtocolTime observed =
        copy.expiry - std::chrono::duration_cast<ProtocolTime::duration>(copy.lifetime);
    auto& routes = m_routes.at(sender);

    if (copy.hops == 0 && m_links.sessionPeerIs(linkId, sender)) {
        auto& direct = m_directRoutes[sender];
        const auto* previous = direct.find(linkId);
        const bool isNew = previous == nullptr;
        // Only a strictly newer direct presence may rewrite what the link supports. A repeated or
        // late copy would otherwise bring back capabilities the sender has since withdrawn.
        if (isNew || observed > *previous) {
            direct.assign(linkId, observed);
            const auto epoch = copy.noticeEpoch;
            auto& noticeLinks = m_links.noticeLinks();
            // The epoch was captured at arrival, so it is compared with the revision in force now:
            // if the policy changed in between, or notices are no longer allowed, the link loses
            // its notice entry instead of gaining one.
            if (epoch && m_context.noticeRevision() == epoch && copy.body.get("supportsNoticeBoard").isTrue()) {
                const MeshNoticeLink announced{sender, *epoch};
                const auto found = noticeLinks.find(linkId);
                if (found == noticeLinks.end() || !(found->second == announced)) {
                    noticeLinks.insert_or_assign(linkId, announced);
                }
            } else {
                noticeLinks.erase(linkId);
            }
            if (copy.body.get("supportsAreaVoiceFast").isTrue()) {
                m_links.fastVoiceLinks().insert_or_assign(linkId, observed);
            } else {
                m_links.fastVoiceLinks().erase(linkId);
            }
            auto& voicePeers = m_links.areaVoicePeers();
            if (copy.body.get("supportsAreaVoice").isTrue()) {
                voicePeers[linkId].insert(sender);
            } else if (const auto found = voicePeers.find(linkId); found != voicePeers.end()) {
                // A link can hold several voice peers, so only this sender is taken out and the
                // others on the link stay.
                found->second.erase(sender);
            }
            // Reports a new direct route, not the renewal of a known one.
            if (isNew && m_changed) m_changed();
        }
    }

    // The received count leaves out the leg just travelled, so a direct copy with hops 0 is
    // recorded as 1.
    const std::int64_t nextHops = copy.hops + 1;
    auto& hops = m_routeHops[sender];
    if (const auto* previous = routes.find(linkId); previous != nullptr && !(observed > *previous)) {
        // The same announcement by another path keeps the fewest hops; an
        // older one changes nothing.
        if (observed == *previous) {
            // With 3 recorded, a second copy of the same announcement carrying hops 1 gives min(3,
            // 2) = 2. A missing record counts as the maximum, so the new count can only lower it.
            const auto found = hops.find(linkId);
            const std::int64_t recorded = found == hops.end() ? MeshWire::kMaximumHops : found->second;
            hops[linkId] = std::min(recorded, nextHops);
        }
    } else {
        // A newer announcement replaces the hop count even when it is higher, because the shorter
        // path may no longer exist: 2 recorded and a fresh copy with hops 4 gives 5.
        routes.assign(linkId, observed);
        hops[linkId] = nextHops;
    }

    bool first = false;
    // The frame's own flag is not enough; the link it arrived on must be high-bandwidth too.
    if (copy.outer.get("highPath").isTrue() && m_links.isHighBandwidth(linkId)) {
        // insert() reports true for the first copy only, which becomes the return value. The id is
        // also queued so that pruneHighPathIds can look up just the additions.
        first = m_highPathIds.insert(copy.key).second;
        if (first) m_newHighPathIds.push_back(copy.key);
        auto& high = m_highBandwidthRoutes[sender];
        const auto* previous = high.find(linkId);
        if (previous == nullptr || observed > *previous) {
            high.assign(linkId, observed);
            // Unlike a direct route, a high-bandwidth one reports its renewals as well, since any
            // newer time gets here.
            if (m_changed) m_changed();
        }
        if (copy.seen) {
            // The text is stored ready to pass on, with the hop count already raised: a frame
            // received with hops 1 is kept with hops 2.
            ValueMap forwarded = copy.outer;
            forwarded.set("hops", nextHops);
            m_presenceFrames.assign(sender, MeshWire::storedText(forwarded));
        }
    }
    return first;
}

bool MeshRoutes::hasRoute(const std::string& peer) const {
    const auto* routes = m_routes.find(peer);
    if (routes == nullptr) return false;
    const auto now = m_context.now();
    return std::any_of(routes->begin(), routes->end(),
                       [&](const auto& entry) { return fresh(entry.first, entry.second, now); });
}

std::set<std::string> MeshRoutes::directLinkIds(const std::string& peer) const {
    std::set<std::string> ids;
    const auto found = m_directRoutes.find(peer);
    if (found == m_directRoutes.end()) return ids;
    const auto now = m_context.now();
    for (const auto& [linkId, time] : found->second) {
        if (fresh(linkId, time, now)) ids.insert(linkId);
    }
    return ids;
}

bool MeshRoutes::hasHighBandwidthRoute(const std::string& peer) const {
    const auto found = m_highBandwidthRoutes.find(peer);
    if (found == m_highBandwidthRoutes.end()) return false;
    const auto now = m_context.now();
    // The link's bandwidth is asked again, because a route learned as high-bandwidth must not
    // count once its link no longer is.
    return std::any_of(found->second.begin(), found->second.end(), [&](const auto& entry) {
        return fresh(entry.first, entry.second, now) && m_links.isHighBandwidth(entry.first);
    });
}

// Stale links are left out before the minimum is taken: 2 hops over a stale link and 4 over a
// fresh one give 4. The result is none when no fresh link has a recorded count.
std::optional<std::int64_t> MeshRoutes::currentHops(const std::string& peer) const {
    const auto* routes = m_routes.find(peer);
    const auto hops = m_routeHops.find(peer);
    if (routes == nullptr || hops == m_routeHops.end()) return std::nullopt;
    const auto now = m_context.now();
    std::optional<std::int64_t> fewest;
    for (const auto& [linkId, time] : *routes) {
        if (!fresh(linkId, time, now)) continue;
        const auto recorded = hops->second.find(linkId);
        if (recorded == hops->second.end()) continue;
        if (!fewest || recorded->second < *fewest) fewest = recorded->second;
    }
    return fewest;
}

std::optional<std::int64_t> MeshRoutes::routeHops(const std::string& peer) const {
    if (!hasRoute(peer)) return std::nullopt;
    return currentHops(peer);
}

std::optional<MeshCurrency> MeshRoutes::captureLearnedRoute(const std::string& peer) const {
    if (m_context.isDisposed()) return std::nullopt;
    const auto* routes = m_routes.find(peer);
    if (routes == nullptr) return std::nullopt;
    const auto now = m_context.now();
    // Takes the first usable link in table order, not the one with the fewest hops. It must have a
    // generation, and its time may be neither in the future nor 90 s old.
    const auto taken = std::find_if(routes->begin(), routes->end(), [&](const auto& entry) {
        return m_links.generation(entry.first).has_value() && entry.second <= now && now < entry.second + kFreshness;
    });
    if (taken == routes->end()) return std::nullopt;
    struct RouteCheck {
        std::string peer;
        std::string linkId;
        std::uint64_t generation;
        ProtocolTime until;
        ProtocolTime last;
        bool stale = false;
    };
    // The state is shared, so copies of the check go stale together. Its deadline is fixed here:
    // for a presence from second 0 captured at second 60, the check ends at second 90 even if a
    // newer presence arrives meanwhile.
    auto state = std::make_shared<RouteCheck>(
        RouteCheck{peer, taken->first, *m_links.generation(taken->first), taken->second + kFreshness, now});
    // The check may outlive the router: it reaches the tables only while the
    // router's context is alive, and the context lives exactly as long as the router.
    MeshCurrency check = [state, this, anchor = m_anchor] {
        // `this` and its members may be touched only while this lock holds; without a router the
        // last known time stands in for the clock.
        const auto router = anchor.lock();
        const auto at = router ? m_context.now() : state->last;
        if (!state->stale) {
            const auto* current = router ? m_routes.find(state->peer) : nullptr;
            // A clock that ran backwards ends the check too, as the deadline could no longer be
            // judged. The generation comparison catches a link that was detached and attached
            // again under the same id.
            if (!router || m_context.isDisposed() || at < state->last || !(at < state->until) ||
                m_links.generation(state->linkId) != state->generation || current == nullptr ||
                !current->contains(state->linkId)) {
                state->stale = true;
            }
        }
        state->last = at;
        return !state->stale;
    };
    // Run once before it is handed out, so that a route that lapsed since the search yields none.
    if (!check()) return std::nullopt;
    return check;
}

bool MeshRoutes::rememberPeer(const std::string& id, MeshPeer peer) {
    if (m_peers.size() >= kPeerLimit && !m_peers.contains(id)) return false;
    m_peers.assign(id, std::move(peer));
    return true;
}

// Removes the peer record alone; its routes stay until the next prunePeers finds the peer unknown.
bool MeshRoutes::forgetPeer(const std::string& id) { return m_peers.erase(id); }

// High-path ids are keyed by frame, not by peer, and are left to pruneHighPathIds.
void MeshRoutes::forgetPeerEverywhere(const std::string& id) {
    m_peers.erase(id);
    m_routes.erase(id);
    m_directRoutes.erase(id);
    for (auto& [linkId, peers] : m_links.areaVoicePeers()) peers.erase(id);
    m_highBandwidthRoutes.erase(id);
    m_areaVoiceCapabilities.erase(id);
    m_routeHops.erase(id);
    m_presenceFrames.erase(id);
}

// The result points into the table, so it must be read before the table changes; null means no
// such peer or link.
const ProtocolTime* MeshRoutes::routeTime(const std::string& peer, const std::string& linkId) const {
    const auto* routes = m_routes.find(peer);
    return routes == nullptr ? nullptr : routes->find(linkId);
}

std::optional<ProtocolTime> MeshRoutes::directRouteTime(const std::string& peer, const std::string& linkId) const {
    const auto found = m_directRoutes.find(peer);
    if (found == m_directRoutes.end()) return std::nullopt;
    const auto* time = found->second.find(linkId);
    if (time == nullptr) return std::nullopt;
    return *time;
}

std::optional<std::int64_t> MeshRoutes::recordedHops(const std::string& peer, const std::string& linkId) const {
    const auto found = m_routeHops.find(peer);
    if (found == m_routeHops.end()) return std::nullopt;
    const auto hops = found->second.find(linkId);
    if (hops == found->second.end()) return std::nullopt;
    return hops->second;
}

std::vector<std::pair<std::string, ProtocolTime>> MeshRoutes::highBandwidthRouteTimes(const std::string& peer) const {
    std::vector<std::pair<std::string, ProtocolTime>> times;
    const auto found = m_highBandwidthRoutes.find(peer);
    if (found == m_highBandwidthRoutes.end()) return times;
    for (const auto& [linkId, time] : found->second) times.emplace_back(linkId, time);
    return times;
}

void MeshRoutes::prunePeers(ProtocolTime now) {
    // The peers must go first, since `unknown` below asks this same table. An age of exactly 90 s
    // is kept here although fresh() already rejects it.
    m_peers.eraseIf([&](const auto& entry) { return now - entry.second.observedAt > kFreshness; });
    const auto unknown = [this](const std::string& peer) { return !m_peers.contains(peer); };
    std::erase_if(m_routeHops, [&](const auto& entry) { return unknown(entry.first); });
    m_routes.eraseIf([&](const auto& entry) { return unknown(entry.first); });
    std::erase_if(m_directRoutes, [&](const auto& entry) { return unknown(entry.first); });
    for (auto& [linkId, peers] : m_links.areaVoicePeers()) std::erase_if(peers, unknown);
    std::erase_if(m_highBandwidthRoutes, [&](const auto& entry) { return unknown(entry.first); });
    std::erase_if(m_areaVoiceCapabilities, [&](const auto& entry) { return unknown(entry.first); });
    m_presenceFrames.eraseIf([&](const auto& entry) { return unknown(entry.first); });
}

// A peer whose last link goes keeps an empty entry, which still counts in routedPeerCount until
// prunePeers drops the peer.
void MeshRoutes::forgetLink(const std::string& linkId) {
    for (auto& [peer, links] : m_routes) links.erase(linkId);
    for (auto& [peer, links] : m_routeHops) links.erase(linkId);
    for (auto& [peer, links] : m_directRoutes) links.erase(linkId);
    for (auto& [peer, links] : m_highBandwidthRoutes) links.erase(linkId);
}

void MeshRoutes::pruneHighPathIds(const std::function<bool(const MeshFrameKey&)>& seen,
                                  std::uint64_t seenRemovals) {
    // An unchanged removal count means the ids kept last time are still seen. If the last prune
    // was at 7 removals and three ids came since, a call with 7 costs three lookups, while a call
    // with 8 walks the whole set. The first call always walks it, as no count is stored yet.
    if (m_highPathPrunedAt == seenRemovals) {
        for (const auto& key : m_newHighPathIds) {
            if (!seen(key)) m_highPathIds.erase(key);
        }
    } else {
        std::erase_if(m_highPathIds, [&](const MeshFrameKey& key) { return !seen(key); });
    }
    m_newHighPathIds.clear();
    m_highPathPrunedAt = seenRemovals;
}

}  // namespace ulvox

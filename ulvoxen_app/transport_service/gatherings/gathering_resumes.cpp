/*
 * Reopens exchanges with mesh peers that share a gathering route with this device, either at once
 * or when a pairing slot frees. refresh() picks at most one route for each peer and hands it to
 * resume() or, if the peer or the slots are busy, to waitForSlot(). Queued waits are started by
 * wake(), which posts wakeNow() to the event loop, and prune() drops those whose conditions no
 * longer hold. Holds set by holdRecovery() keep a recovery from being repeated too soon.
 */
#include "ulvoxen_app/transport_service/gatherings/gathering_resumes.h"

#include <exception>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QObject>

#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/group_gathering_recovery.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchanges.h"

namespace ulvox::transport {

namespace {

// An empty recovery means a plain resume of the membership; otherwise it is the edge whose actor
// the recovery expects to meet.
struct Candidate {
    std::optional<GatheringEdge> recovery;
    GatheringEpoch epoch;
};

}  // namespace

GatheringResumes::GatheringResumes(Ports ports, GatheringEdges& edges, GatheringExchanges& exchanges)
    : m_ports(std::move(ports)), m_edges(edges), m_exchanges(exchanges), m_context(std::make_unique<QObject>()) {}

GatheringResumes::~GatheringResumes() { *m_alive = false; }

void GatheringResumes::holdRecovery(const std::string& group, const std::string& peerId) {
    // A repeated call overwrites the entry, so the full hold starts again from now.
    m_holds[{group, peerId}] = m_ports.now() + kRecoveryHold;
}

bool GatheringResumes::recoveryHeld(const std::string& group, const std::string& peerId) const {
    const auto found = m_holds.find({group, peerId});
    // The comparison is strict, so a hold is already over at its exact end time.
    return found != m_holds.end() && found->second > m_ports.now();
}

bool GatheringResumes::needsResume(const std::string& peerId, const GatheringEpoch& epoch, bool recovering) const {
    // A recovery is limited by its hold alone, because it starts from an existing edge, and the
    // search below would be about that same kind of edge.
    if (recovering) return !recoveryHeld(epoch.group(), peerId);
    for (const GatheringEdge& edge : m_edges.snapshot()) {
        // The epoch must match too: a current edge of epoch 3 does not stop a resume of epoch 4.
        if (edge.group == epoch.group() && edge.alias.id == peerId && edge.epoch == epoch.epoch() &&
            m_edges.current(edge)) {
            return false;
        }
    }
    return true;
}

void GatheringResumes::refresh() {
    MeshRouter* mesh = m_ports.mesh();
    const auto engine = m_ports.engine();
    if (mesh == nullptr || !engine) return;
    // The peers are copied because closing and opening exchanges inside the loop could change the
    // router's own collection.
    std::vector<MeshPeer> peers;
    for (const auto& [key, peer] : mesh->routes().peers()) peers.push_back(peer);
    for (const MeshPeer& peer : peers) {
        const std::string peerId = gatheringPeerId(peer);
        // 1
        if (peerId.empty() || m_ports.blocked(peerId)) continue;
        // 2
        bool existed = false;
        std::shared_ptr<GatheringExchange> running = m_exchanges.withPeer(peerId);
        if (running) {
            // An exchange that is no route exchange, or whose path the mesh still owns, is left to
            // run. Otherwise its link is gone, so it is closed and existed sends the replacement
            // to the queue instead of opening it beside the closing one.
            if (!running->routeExchange() || mesh->ownsDirectEgress(running->path())) continue;
            running->closeInBackground();
            existed = true;
        }
        // 3
        std::vector<Candidate> candidates;
        // Plain membership routes are collected first and therefore win over recoveries in the
        // loop below. If reading fails, the candidates already found for this peer are dropped as
        // well, and the next peer is tried.
        try {
            for (GatheringEpoch& epoch : engine->routes().recognizedGroupRoutes(peer.profile)) {
                candidates.push_back(Candidate{std::nullopt, std::move(epoch)});
            }
            for (GatheringEpoch& route : engine->gatheringRecovery().gatheringRecoveryRoutes(peer.profile)) {
                const auto participants = engine->gatheringRecovery().recoveryParticipants(route);
                for (const GatheringEdge& edge : m_edges.snapshot()) {
                    if (edge.group != route.group() || !PrivateGroup::sameKeys(edge.alias, peer.profile) ||
                        !m_edges.current(edge, true)) {
                        continue;
                    }
                    // The edge's actor must be among the route's recovery participants. The route
                    // is copied into the candidate, since several edges can match the same route.
                    bool eligible = false;
                    for (const PeerProfile& participant : participants) {
                        if (PrivateGroup::sameKeys(participant, edge.actor)) eligible = true;
                    }
                    if (eligible) candidates.push_back(Candidate{edge, route});
                }
            }
        } catch (const std::exception& error) {
            m_ports.warn(std::string("Gathering routes unreadable: ") + error.what());
            continue;
        }
        // 4, 5
        for (const Candidate& candidate : candidates) {
            const bool fixed = candidate.epoch.scope() == GroupRouteScope::fixed;
            const auto path = m_ports.path(peerId, fixed);
            // A candidate without a path or without need is passed over for the next one; the
            // first that has both ends the search. If the first group is already connected and the
            // second is not, the second is resumed.
            if (!path || !needsResume(peerId, candidate.epoch, candidate.recovery.has_value())) continue;
            if (existed || m_exchanges.yielding(peerId) || m_ports.pendingPairings() >= kMaxPendingPairings) {
                waitForSlot(peer, *path, candidate.epoch, candidate.recovery, running);
            } else {
                // An older wait for this peer is dropped, so a later wake cannot start a second
                // resume for it.
                m_waits.erase(peerId);
                resume(peer, *path, candidate.epoch, candidate.recovery);
            }
            break;
        }
    }
}

void GatheringResumes::resume(const MeshPeer& peer, const MeshDirectEgress& path, const GatheringEpoch& epoch,
                              const std::optional<GatheringEdge>& recovery) {
    const auto discovery = m_ports.discovery();
    if (!discovery) return;
    // 1, 2: the answering side finds the epoch by the same selector.
    GatheringExchanges::Opening opening;
    opening.peer = peer;
    opening.path = path;
    opening.sessionId = MeshPairing::newSessionId();
    // The selector is made from the session id, so the id has to be set first and the same one has
    // to go with the opening.
    opening.selector = epoch.selector(discovery->id(), path.peer, opening.sessionId);
    // 3
    opening.membership = epoch;
    opening.recovering = recovery.has_value();
    // Only a recovery names in advance whose profile it expects; a plain resume leaves it empty.
    if (recovery) opening.expected = recovery->actor;
    opening.resumeInitiator = true;
    // 4
    try {
        (void)m_exchanges.open(std::move(opening));
    } catch (const GroupAdmissionCancelled&) {
    }
}

void GatheringResumes::waitForSlot(const MeshPeer& peer, const MeshDirectEgress& path, const GatheringEpoch& epoch,
                                   const std::optional<GatheringEdge>& recovery,
                                   std::shared_ptr<GatheringExchange> running) {
    const std::string peerId = path.peer;
    // 1
    if (m_waits.contains(peerId)) return;
    // 2
    const std::weak_ptr<PrivateGroupEngine> engine = m_ports.engine();
    const std::weak_ptr<const MeshIdentity> identity = m_ports.identity();
    const std::weak_ptr<const MeshIdentity> discovery = m_ports.discovery();
    const std::int64_t policy = m_ports.policyGeneration();
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<GatheringExchange> weakRunning = running;
    // 3
    const std::function<bool()> slotCheck = [this, alive, engine, identity, discovery, policy, weakRunning, peer,
                                             peerId, path, epoch, recovery] {
        if (alive.expired() || !m_ports.foreground()) return false;
        const auto heldEngine = engine.lock();
        // Two null pointers compare equal, so the engine and the discovery identity are also
        // tested for presence; without that, losing both the old and the present one would count
        // as unchanged.
        if (!heldEngine || heldEngine != m_ports.engine() || identity.lock() != m_ports.identity() ||
            !discovery.lock() || discovery.lock() != m_ports.discovery() || m_ports.policyGeneration() != policy) {
            return false;
        }
        // An old exchange that is gone or still closing does not end the wait; only a failed close
        // does.
        if (const auto held = weakRunning.lock(); held && held->closeFailed()) return false;
        MeshRouter* mesh = m_ports.mesh();
        if (mesh == nullptr) return false;
        // The peer is looked up afresh, because another profile may stand under the same id by
        // now. Its keys must match the queued ones, and the epoch must still recognize its present
        // profile.
        const MeshPeer* now = mesh->routes().peers().find(peerId);
        if (now == nullptr || !PrivateGroup::sameKeys(now->profile, peer.profile)) return false;
        if (!epoch.recognizes(peerId, now->profile.recognition)) return false;
        if (m_ports.blocked(peerId) || m_ports.suppressed(peerId) || !mesh->ownsDirectEgress(path)) return false;
        return !recovery || m_edges.current(*recovery, true);
    };
    // 4: a pairing of the route, held only as a token of its liveness.
    const auto heldEngine = engine.lock();
    if (!heldEngine) return;
    std::shared_ptr<GatheringSessionPurpose> token;
    try {
        token = recovery ? std::shared_ptr<GatheringSessionPurpose>(heldEngine->gatheringRecovery().openGatheringRecovery(
                               epoch, slotCheck, recovery->actor, true, m_ports.publicProfile(), peer.profile))
                         : std::shared_ptr<GatheringSessionPurpose>(heldEngine->routes().openGroupRouteMembership(
                               epoch, slotCheck, true, m_ports.publicProfile(), peer.profile));
    } catch (const GroupAdmissionCancelled&) {
        return;
    } catch (const std::exception& error) {
        m_ports.warn(std::string("Gathering resume not queued: ") + error.what());
        return;
    }
    // 5
    if (!token || !token->current()) return;
    // The check owns the token, while the work holds only what resume() needs. The work asks
    // needsResume() again, since an edge may have formed or a recovery hold begun during the wait.
    m_waits[peerId] = Wait{[token] { return token->current(); },
                           [this, alive, peer, path, epoch, recovery] {
                               if (alive.expired()) return;
                               if (needsResume(path.peer, epoch, recovery.has_value())) {
                                   resume(peer, path, epoch, recovery);
                               }
                           }};
}

void GatheringResumes::prune() {
    std::erase_if(m_waits, [](const auto& entry) { return !entry.second.current(); });
}

void GatheringResumes::wake() {
    // Several calls before the event loop runs lead to a single pass.
    if (m_waits.empty() || m_wakeQueued || m_ports.pendingPairings() >= kMaxPendingPairings) return;
    m_wakeQueued = true;
    const std::weak_ptr<bool> alive = m_alive;
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, alive] {
            if (alive.expired()) return;
            // Cleared before the pass, so a slot that frees while it runs can queue another one.
            m_wakeQueued = false;
            wakeNow();
        },
        Qt::QueuedConnection);
}

void GatheringResumes::wakeNow() {
    // Only the ids are copied and each is looked up again, because a check or a started resume may
    // change m_waits during the loop.
    std::vector<std::string> peers;
    for (const auto& [peerId, wait] : m_waits) peers.push_back(peerId);
    for (const std::string& peerId : peers) {
        const auto found = m_waits.find(peerId);
        if (found == m_waits.end()) continue;
        if (!found->second.current()) {
            m_waits.erase(found);
            continue;
        }
        // Waits not reached stay queued. With two waits and one free slot, the first is started,
        // and if it takes the slot the second remains for a later wake.
        if (m_ports.pendingPairings() >= kMaxPendingPairings) return;
        // The peer's old exchange or its yield has not ended yet, so its wait is kept and the next
        // peer gets the chance.
        if (m_exchanges.yielding(peerId) || m_exchanges.withPeer(peerId)) continue;
        // The work is moved out because erasing the entry destroys it. Erasing first also releases
        // the token and lets the work queue this peer anew.
        const std::function<void()> work = std::move(found->second.work);
        m_waits.erase(found);
        work();
    }
}

}  // namespace ulvox::transport

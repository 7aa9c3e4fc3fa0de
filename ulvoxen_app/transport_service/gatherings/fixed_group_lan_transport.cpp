/*
 * Turns discovered LAN services and incoming rendezvous into fixed-group routes, records an edge
 * for a route once its session is proven, and closes routes again. An outgoing connection runs
 * from refresh() through purpose() into m_peers. An incoming one gets its purpose from admit().
 * attach() makes a peer a route in m_routes, and the route calls back into rememberRoute() when
 * its peer has connected. Closing goes through closePeer(), which shares one running close per
 * peer through m_closing, and closeNow() then clears the maps. Coroutines run under m_tasks and
 * may be cancelled with it, so state read before a wait is checked again after it.
 */
#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_transport.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/lan_address_policy.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/group_routes.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/lan/lan_fixed_group_peer.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox::transport {

namespace {

// Takes the first private address in the order the service lists them; no later one is tried if
// connecting to it fails. Nothing comes back when the list is empty or holds no private address.
std::optional<std::string> firstPrivateAddress(const LanServiceRecord& service) {
    for (const std::string& address : service.hostAddresses) {
        if (isPrivateLanAddress(address)) return address;
    }
    return std::nullopt;
}

// Built through the setters instead of by joining strings, so that QUrl puts the brackets round an
// IPv6 host.
QUrl endpoint(const std::string& address, std::uint16_t port) {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QString::fromStdString(address));
    url.setPort(port);
    url.setPath(QString::fromLatin1(kLanSocketPath));
    return url;
}

// As sets, two address lists compare equal whatever their order or repeats: {a, b, a} and {b, a}
// are the same.
std::set<std::string> addressSet(const LanServiceRecord& service) {
    return std::set<std::string>(service.hostAddresses.begin(), service.hostAddresses.end());
}

// The closes are already running, so waiting for them one after another costs no more than the
// slowest. A failure does not stop the loop. The one reported is the first in list order, not in
// time: if the second and third fail, `all` gets the second's. The parameters are taken by value
// because the coroutine outlives the caller's locals.
QCoro::Task<void> allClosed(std::vector<SharedResult<void>> closing, SharedResult<void> all) {
    std::exception_ptr failure;
    for (const SharedResult<void>& one : closing) {
        try {
            co_await one;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) {
        all.fail(failure);
    } else {
        all.complete();
    }
}

// The edge is already recorded when this runs, so a failed resume is logged and leaves the route
// standing. Cancellation is passed on, so the task owner sees its task end as cancelled.
QCoro::Task<void> resumeQuietly(std::shared_ptr<PrivateGroupEngine> engine, std::string group, PeerProfile actor,
                                std::function<bool()> check) {
    try {
        auto resuming = engine->routes().resumeOnFixedRoute(std::move(group), std::move(actor), std::move(check));
        co_await resuming;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcAsync, "Fixed-group LAN resume failed: %s", error.what());
    }
}

}  // namespace

// The edges are held by reference and must outlive this object.
FixedGroupLanTransport::FixedGroupLanTransport(Ports ports, GatheringEdges& edges)
    : m_ports(std::move(ports)), m_edges(edges) {}

FixedGroupLanTransport::~FixedGroupLanTransport() {
    // Edges may still hold routes: they stop reaching this owner.
    for (auto& [key, route] : m_routes) route->detach();
}

// Only the id is real; the other fields are fixed fillers until the session delivers the peer's
// own profile, which rememberRoute() uses for the edge.
PeerProfile FixedGroupLanTransport::aliasProfile(const std::string& alias) {
    PeerProfile profile;
    profile.id = alias;
    profile.name = "Ulvoxen";
    profile.age = 0;
    profile.gender = "unspecified";
    profile.visible = true;
    return profile;
}

bool FixedGroupLanTransport::available() const {
    if (!m_ports.foreground() || !m_ports.hosting()) return false;
    LanTransport* lan = m_ports.lan();
    return lan != nullptr && !lan->isPaused();
}

// Engines are compared by identity, so a route made for a replaced engine is refused. The null
// test comes first because a null `engine` would otherwise match a transport that has none.
bool FixedGroupLanTransport::routeAllowed(const std::shared_ptr<PrivateGroupEngine>& engine) const {
    return engine && available() && m_ports.engine() == engine;
}

// A copy, so a caller may close routes while walking it although closeNow() erases them from
// m_routes.
std::vector<std::shared_ptr<FixedGroupLanRoute>> FixedGroupLanTransport::routes() const {
    std::vector<std::shared_ptr<FixedGroupLanRoute>> all;
    for (const auto& [key, route] : m_routes) all.push_back(route);
    return all;
}

// Finds connections started by refresh() that have not finished closing; a peer that connected to
// this device is not in m_peers.
std::shared_ptr<LanFixedGroupPeer> FixedGroupLanTransport::connecting(const std::string& group,
                                                                      const std::string& alias) const {
    const auto found = m_peers.find(PeerKey{group, alias});
    return found == m_peers.end() ? nullptr : found->second;
}

// Matches on the alias id, since the peer's actor id is unknown before a session, whereas
// rememberRoute() looks edges up by actor id.
bool FixedGroupLanTransport::meshEdgeCurrent(const std::string& group, const std::string& alias) const {
    for (const GatheringEdge& edge : m_edges.snapshot()) {
        if (edge.group != group || edge.alias.id != alias || !edge.fixedOwner || !edge.fixedOwner->path) continue;
        if (m_edges.current(edge)) return true;
    }
    return false;
}

// refresh() passes false, so even a route still being admitted stops a second connection. admit()
// passes true, so an unrecorded route does not refuse the other side's connection: when both
// connect at once, both sessions get as far as rememberRoute(), which picks one.
bool FixedGroupLanTransport::routeWithPeer(const std::string& group, const std::string& alias,
                                           bool recordedOnly) const {
    for (const auto& [key, route] : m_routes) {
        if (route->group() != group || route->peerAlias() != alias) continue;
        if (!recordedOnly || route->edge()) return true;
    }
    return false;
}

// Example while unavailable: recognition {a, f, x}, all {a, f}, gatheringOnly {a, g}. f goes,
// being in `all` but not in gatheringOnly; x stays, being no local tag; g is added. The result is
// {a, x, g}. While available the list is left as it is.
void FixedGroupLanTransport::adjustRecognition(std::vector<std::string>& recognition, bool available,
                                               const std::vector<std::string>& all,
                                               const std::vector<std::string>& gatheringOnly) {
    if (available) return;
    const auto listed = [](const std::vector<std::string>& tags, const std::string& tag) {
        return std::find(tags.begin(), tags.end(), tag) != tags.end();
    };
    std::erase_if(recognition, [&](const std::string& tag) { return listed(all, tag) && !listed(gatheringOnly, tag); });
    for (const std::string& tag : gatheringOnly) {
        if (!listed(recognition, tag)) recognition.push_back(tag);
    }
}

// --- connecting ----------------------------------------------------------------------

void FixedGroupLanTransport::refresh(const LanServiceRecord& service, const PeerProfile& profile) {
    const std::string& alias = profile.id;
    // 1
    if (alias.empty() || m_ports.blocked(alias) || m_ports.disconnected(alias)) return;
    // 2
    const std::optional<std::string> address = firstPrivateAddress(service);
    // Returning here notes no attempt, so a later announcement with a usable address is tried
    // without delay.
    if (!address) return;
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    if (!engine) return;
    const ProtocolTime now = m_ports.now();
    // Entries that are due leave first, so below mere presence of the key means its back-off still
    // runs. A key noted at second 100 is due at 110: a refresh at 109 skips it, one at 110 may
    // connect.
    std::erase_if(m_nextAttempt, [now](const auto& entry) { return !(entry.second > now); });
    // 3
    for (const GatheringEpoch& epoch : engine->routes().recognizedGroupRoutes(profile)) {
        if (epoch.scope() != GroupRouteScope::fixed) continue;
        const std::string& group = epoch.group();
        // Keyed by group and alias, so a peer sharing two fixed groups gets a connection and a
        // back-off for each of them.
        const PeerKey key{group, alias};
        // 3.1 to 3.3
        if (m_peers.contains(key) || routeWithPeer(group, alias, false) || meshEdgeCurrent(group, alias) ||
            m_nextAttempt.contains(key)) {
            continue;
        }
        // 3.4
        LanTransport* lan = m_ports.lan();
        // Reached only when some route needs a connection; a refresh with nothing to open returns
        // quietly even without a LAN transport.
        if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        try {
            std::shared_ptr<FixedGroupLanPurpose> pairing = purpose(epoch, service, alias, {}, true);
            std::shared_ptr<LanFixedGroupPeer> peer = lan->connectFixedGroup(endpoint(*address, service.port), pairing);
            // Noted once the connection has been started. If purpose() or connectFixedGroup()
            // throws, no back-off begins and the next refresh may try again.
            noteAttempt(key, now);
            // The entry stays until closeNow() removes it, and blocks further connections for the
            // key for that long, even after the back-off has run out.
            m_peers[key] = peer;
            m_tasks.start([this, peer] { return watchOpening(peer); }, "fixed-group LAN opening");
        } catch (const StateError& error) {
            qCDebug(lcAsync, "Fixed-group LAN connection skipped: %s", error.what());
        } catch (const GroupAdmissionCancelled&) {
        }
    }
}

// Noting a key again restarts its wait. Over the limit the entry due soonest is dropped, so the
// 257th key pushes one out and that member may be asked again before its 10 seconds are over.
void FixedGroupLanTransport::noteAttempt(const PeerKey& key, ProtocolTime now) {
    m_nextAttempt.insert_or_assign(key, now + kAttemptBackOff);
    while (m_nextAttempt.size() > kAttemptLimit) {
        const auto oldest = std::min_element(m_nextAttempt.begin(), m_nextAttempt.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        m_nextAttempt.erase(oldest);
    }
}

QCoro::Task<void> FixedGroupLanTransport::watchOpening(std::shared_ptr<LanFixedGroupPeer> peer) {
    try {
        // A successful opening needs nothing more here: the peer stays in m_peers. Waiting with
        // the owner's token lets the wait end when the tasks are cancelled.
        co_await peer->opening().wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // Connection failures reach nobody but the log.
        qCDebug(lcAsync, "Fixed-group LAN connection failed: %s", error.what());
        // Closing takes the peer out of m_peers; without that its key would stay occupied and
        // refresh() would not connect to this member again.
        closePeerInBackground(std::move(peer));
    }
}

// Serves both directions: refresh() passes no outer check and resumeInitiator true, admit() the
// caller's check and false. Throws GroupAdmissionCancelled without a discovery identity or an
// engine, which both callers catch.
std::shared_ptr<FixedGroupLanPurpose> FixedGroupLanTransport::purpose(const GatheringEpoch& epoch,
                                                                      const LanServiceRecord& service,
                                                                      const std::string& alias,
                                                                      std::function<bool()> current,
                                                                      bool resumeInitiator) {
    // 1
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    if (!discovery || !engine) throw GroupAdmissionCancelled();
    const PeerProfile presented = m_ports.publicProfile();
    // 3
    const std::weak_ptr<const MeshIdentity> heldDiscovery = discovery;
    const std::weak_ptr<PrivateGroupEngine> heldEngine = engine;
    // Evaluated anew at each call, so a purpose stops being valid as soon as one condition
    // changes. It reads the ports through `this` and must not be called once the transport is
    // gone.
    std::function<bool()> check = [this, current = std::move(current), heldDiscovery, heldEngine, service, alias] {
        if (current && !current()) return false;
        if (!available()) return false;
        const auto engineNow = heldEngine.lock();
        const auto discoveryNow = heldDiscovery.lock();
        // Both must still be the very objects the purpose was made with; a new engine or a rotated
        // discovery identity ends it even if the peer is unchanged.
        if (!engineNow || m_ports.engine() != engineNow || !discoveryNow || m_ports.discovery() != discoveryNow) {
            return false;
        }
        if (m_ports.blocked(alias) || m_ports.disconnected(alias)) return false;
        return originalAdvertisement(service, alias);
    };
    // 2
    return engine->routes().openGroupRouteMembership(epoch, std::move(check), resumeInitiator, presented,
                                                     aliasProfile(alias), true);
}

// The first service with the same key decides, and it must still carry the alias, the port and the
// same set of addresses. A service that moves from port 4000 to 4001, or is no longer listed,
// makes the purpose's check false.
bool FixedGroupLanTransport::originalAdvertisement(const LanServiceRecord& service, const std::string& alias) const {
    const std::string key = lanServiceKey(service);
    for (const LanServiceRecord& now : m_ports.services()) {
        if (lanServiceKey(now) != key) continue;
        const std::string* id = now.attribute("id");
        return id != nullptr && *id == alias && now.port == service.port && addressSet(now) == addressSet(service);
    }
    return false;
}

// --- admitting -----------------------------------------------------------------------

std::shared_ptr<FixedGroupLanPurpose> FixedGroupLanTransport::admit(const std::string& from, const std::string& to,
                                                                    const std::string& selector,
                                                                    const std::string& nonce,
                                                                    std::function<bool()> current) {
    // 1
    if (!available() || (current && !current())) return nullptr;
    // 2
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    // A rendezvous addressed to an identity other than the present one, such as one from before a
    // rotation, is refused.
    if (!discovery || discovery->id() != to) return nullptr;
    // 3
    std::optional<LanServiceRecord> service;
    for (const LanServiceRecord& found : m_ports.services()) {
        const std::string* id = found.attribute("id");
        if (id != nullptr && *id == from) {
            service = found;
            break;
        }
    }
    // The caller must itself be discovered here: its service record is what the purpose later
    // compares announcements with.
    if (!service) return nullptr;
    // 4
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    if (!engine) return nullptr;
    std::optional<GatheringEpoch> epoch;
    try {
        // An exception and an empty result both end in a refusal; only the exception is logged.
        epoch = engine->routes().gatheringRendezvous(from, to, nonce, selector, GroupRouteScope::fixed);
    } catch (const std::exception& error) {
        qCDebug(lcAsync, "Fixed-group LAN rendezvous unreadable: %s", error.what());
        return nullptr;
    }
    if (!epoch) return nullptr;
    // 5, 6
    if (meshEdgeCurrent(epoch->group(), from) || routeWithPeer(epoch->group(), from, true)) return nullptr;
    try {
        return purpose(*epoch, *service, from, std::move(current), false);
    } catch (const GroupAdmissionCancelled&) {
        return nullptr;
    } catch (const StateError& error) {
        qCDebug(lcAsync, "Fixed-group LAN admission refused: %s", error.what());
        return nullptr;
    }
}

void FixedGroupLanTransport::attach(std::shared_ptr<LanFixedGroupPeer> peer) {
    auto pairing = std::dynamic_pointer_cast<GatheringMembershipPairing>(peer->pairing());
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    TimerFactory* timers = m_ports.timers();
    if (!pairing || !engine || timers == nullptr) {
        // No route exists yet, so closePeer() closes the bare peer.
        closePeerInBackground(std::move(peer));
        return;
    }
    // Host is a private base, so the conversion has to happen here; make_shared could not convert
    // *this itself.
    FixedGroupLanRoute::Host& host = *this;
    auto route = std::make_shared<FixedGroupLanRoute>(host, *timers, peer, std::move(pairing), engine);
    // Stored before start(), so that a close during admission finds the route and goes through
    // route->close() instead of closing the peer alone.
    m_routes[peer.get()] = route;
    route->start();
}

// --- recording -----------------------------------------------------------------------

QCoro::Task<void> FixedGroupLanTransport::rememberRoute(std::shared_ptr<FixedGroupLanRoute> route) {
    const std::shared_ptr<LanFixedGroupPeer> peer = route->peer();
    const SecureSession& session = peer->session();
    // 1
    if (route->closing() || !peer->current() || !session.peerProfile() || !session.peerHelloProfile()) {
        throw GroupAdmissionCancelled();
    }
    // Copied, as they are needed after the wait below. The actor is the profile the session
    // proved, the alias the one its hello carried.
    const PeerProfile actor = *session.peerProfile();
    const PeerProfile alias = *session.peerHelloProfile();
    const std::shared_ptr<PrivateGroupEngine> engine = route->engine();
    const std::string group = route->group();
    // 2
    const auto memberNow = [&engine, &group, &actor] {
        return engine && engine->routes().groupRouteMemberCurrent(group, actor, GroupRouteScope::fixed);
    };
    if (alias.id != route->peerAlias() || !memberNow()) throw GroupAdmissionCancelled();
    // 3
    const GatheringEdge* found = m_edges.find(group, actor.id);
    std::optional<GatheringEdge> existing;
    // Copied because the pointer into the edges may not survive the changes made while this
    // coroutine is suspended.
    if (found != nullptr) existing = *found;
    if (existing && m_edges.current(*existing)) {
        // A current edge that is not over the LAN wins outright. Between two LAN routes the
        // smaller transcript stays: with "b" stored and "a" new, the new route goes on; with "a"
        // stored, or equal transcripts, it is cancelled.
        if (!existing->hasLanRoute()) throw GroupAdmissionCancelled();
        // The route whose session transcript sorts first survives, on both
        // sides alike.
        if (!(existing->fixedOwner->lan->transcript() > route->transcript())) throw GroupAdmissionCancelled();
    }
    // 4
    if (existing && existing->hasLanRoute()) {
        // Also reached for an edge that is no longer current but still has its LAN route: the old
        // route is closed before the key is used again.
        const std::shared_ptr<FixedGroupLanRoute> replaced = existing->fixedOwner->lan;
        try {
            co_await closePeer(replaced->peer()).wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            // A failed close does not stop the new route; the checks that follow decide whether
            // the place is free.
            m_ports.warn(std::string("Fixed-group LAN route close failed: ") + error.what());
        }
        // Everything tested before the wait may have changed during it, so the edge is looked up
        // afresh and the route, peer, engine and membership are tested again. An edge that became
        // current meanwhile wins.
        const GatheringEdge* now = m_edges.find(group, actor.id);
        if (route->closing() || !peer->current() || m_ports.engine() != engine ||
            (now != nullptr && m_edges.current(*now)) || !memberNow()) {
            throw GroupAdmissionCancelled();
        }
    }
    // 5
    std::optional<GatheringEpoch> epoch;
    try {
        epoch = engine->routes().groupRouteEpoch(group, GroupRouteScope::fixed);
    } catch (const std::exception& error) {
        m_ports.warn(std::string("Gathering route unreadable: ") + error.what());
    }
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    if (!epoch || !discovery) throw GroupAdmissionCancelled();
    GatheringEdge edge;
    edge.actor = actor;
    edge.alias = alias;
    edge.authorization = m_ports.authorization(actor.id);
    edge.epoch = epoch->epoch();
    edge.expires = m_ports.now() + GatheringEdge::kLifetime;
    edge.fixedOwner = GatheringFixedOwner{discovery->id(), engine, route, std::nullopt};
    edge.group = group;
    edge.policyGeneration = m_ports.policyGeneration();
    (void)m_edges.remember(edge);
    // Read back from the store, because forgetRouteEdge() later matches the key and token of the
    // stored record. No record means the edge was not accepted, and the admission ends.
    const GatheringEdge* stored = m_edges.find(group, actor.id);
    if (stored == nullptr) throw GroupAdmissionCancelled();
    const GatheringEdge held = *stored;
    // The route keeps its record without the owner's hold on the route
    // itself: that hold would keep every route and its session alive for
    // good once the edges let the record go.
    GatheringEdge own = held;
    own.fixedOwner->lan.reset();
    route->setEdge(std::move(own));
    // 6
    m_ports.retireObsoleteParcels();
    m_ports.bumpRevision();
    GatheringEdges* edges = &m_edges;
    std::function<bool()> check = [edges, held, alive = std::weak_ptr<FixedGroupLanRoute>(route)] {
        return !alive.expired() && edges->current(held);
    };
    // Runs as its own task, so the route's admission completes without waiting for the resume. The
    // check turns false once the recorded edge is no longer current.
    m_tasks.start([engine, group, actor, check] { return resumeQuietly(engine, group, actor, check); },
                  "fixed-group LAN resume");
}

// --- closing -------------------------------------------------------------------------

void FixedGroupLanTransport::retireRoute(std::shared_ptr<FixedGroupLanRoute> route) {
    // Goes by way of the peer, so closes asked for by the route and by this class share one entry
    // in m_closing.
    closePeerInBackground(route->peer());
}

// A route that was never recorded passes no edge: the revision then stays, but obsolete parcels
// are still retired.
void FixedGroupLanTransport::forgetRouteEdge(const std::optional<GatheringEdge>& edge) {
    // Only that very record goes: a newer edge for the key stays.
    if (edge && m_edges.forget(edge->key(), edge->token)) m_ports.bumpRevision();
    m_ports.retireObsoleteParcels();
}

void FixedGroupLanTransport::closePeerInBackground(std::shared_ptr<LanFixedGroupPeer> peer) {
    const SharedResult<void> closing = closePeer(std::move(peer));
    // Catches a close that has already failed on return, as when its task could not be started.
    // Later failures are warned about in closeNow().
    if (closing.isFinished() && closing.isFailed()) m_ports.warn("Fixed-group LAN route close failed");
}

// May be called repeatedly: while a close runs, further callers get its result. The raw pointer is
// a sound key because the task holds the peer for as long as the entry exists.
SharedResult<void> FixedGroupLanTransport::closePeer(std::shared_ptr<LanFixedGroupPeer> peer) {
    if (const auto running = m_closing.find(peer.get()); running != m_closing.end()) return running->second;
    std::shared_ptr<FixedGroupLanRoute> route;
    if (const auto found = m_routes.find(peer.get()); found != m_routes.end()) route = found->second;
    const SharedResult<void> closed;
    // Entered before the task starts: should the task run straight to its end, closeNow() must
    // find the entry to erase, or a finished close would stay listed.
    m_closing.emplace(peer.get(), closed);
    if (!m_tasks.start([this, peer, route, closed] { return closeNow(peer, route, closed); },
                       "fixed-group LAN peer close")) {
        // Without this, later calls for the peer would be handed a result that nothing finishes.
        m_closing.erase(peer.get());
        closed.fail(std::make_exception_ptr(OperationCancelled()));
    }
    return closed;
}

QCoro::Task<void> FixedGroupLanTransport::closeNow(std::shared_ptr<LanFixedGroupPeer> peer,
                                                   std::shared_ptr<FixedGroupLanRoute> route,
                                                   SharedResult<void> closed) {
    std::exception_ptr failure;
    try {
        const SharedResult<void> closing = route ? route->close() : peer->close();
        co_await closing.wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        // On cancellation the peer and route stay in their maps; only the running close is
        // dropped, and its waiters are told.
        m_closing.erase(peer.get());
        closed.fail(std::current_exception());
        throw;
    } catch (...) {
        // Kept until the maps are cleared, so a peer whose close failed does not go on occupying
        // its key.
        failure = std::current_exception();
        m_ports.warn("Fixed-group LAN route close failed: " + describeException(failure));
    }
    // Searched by value, since the peer may be missing here or its key taken by a newer peer,
    // which must stay.
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        it = it->second == peer ? m_peers.erase(it) : std::next(it);
    }
    // A route attached after this close began differs from `route` and is left in place.
    if (const auto found = m_routes.find(peer.get()); found != m_routes.end() && found->second == route) {
        m_routes.erase(found);
    }
    // Leaves the map before the result finishes, so whoever is waiting finds all three maps
    // already up to date.
    m_closing.erase(peer.get());
    if (failure) {
        closed.fail(failure);
    } else {
        closed.complete();
    }
}

void FixedGroupLanTransport::retireObsolete() {
    std::vector<std::shared_ptr<LanFixedGroupPeer>> all;
    for (const auto& [key, peer] : m_peers) all.push_back(peer);
    for (const auto& [key, route] : m_routes) {
        // A connection started here is in both maps once it is a route; it is listed once.
        if (std::find(all.begin(), all.end(), route->peer()) == all.end()) all.push_back(route->peer());
    }
    const bool runs = available();
    for (const auto& peer : all) {
        // A peer stays only while LAN routes may run and its pairing is still current. When the
        // LAN transport is paused, `runs` is false and every peer is closed.
        if (runs && peer->pairing() && peer->pairing()->current()) continue;
        closePeerInBackground(peer);
    }
}

SharedResult<void> FixedGroupLanTransport::closeAll() {
    std::vector<std::shared_ptr<LanFixedGroupPeer>> all;
    for (const auto& [key, peer] : m_peers) all.push_back(peer);
    for (const auto& [key, route] : m_routes) {
        if (std::find(all.begin(), all.end(), route->peer()) == all.end()) all.push_back(route->peer());
    }
    std::vector<SharedResult<void>> closing;
    // All closes are started before the first is waited for, and a peer already closing
    // contributes its running result.
    for (const auto& peer : all) closing.push_back(closePeer(peer));
    SharedResult<void> done;
    // With no peers there is nothing to wait for, so the result completes at once.
    if (closing.empty() || !m_tasks.start([closing, done] { return allClosed(closing, done); })) done.complete();
    return done;
}

}  // namespace ulvox::transport

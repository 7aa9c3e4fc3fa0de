/*
 * Ties the parts of the gatherings together: edges, offers, exchanges, resumes, delegations,
 * announcements and LAN routes reach the host and one another through port functions built here. A
 * finished exchange comes back through rememberPeer, which stores an edge; parcels and
 * announcements are then sent and received over that edge. Work that outlives a call carries a
 * check that is asked again later, so a changed edge, identity or engine stops it. m_generation
 * and m_revision are shared counters that offers and closing move on. On shutdown, settle ends the
 * parts in a fixed order and empties the edge table last.
 */
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QMetaObject>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_announcements.h"
#include "ulvox_transport/groups/group_delivery.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"

namespace ulvox::transport {

namespace {

// Group code gives its deadlines as whole milliseconds, while the router and the checks here
// compare ProtocolTime.
ProtocolTime fromMilliseconds(std::int64_t ms) { return ProtocolTime(std::chrono::milliseconds(ms)); }

// No sample counts as no time left, and so does a remainder of exactly zero.
bool timeLeft(const MeshReceivedLifetime& lifetime) {
    const auto sample = lifetime.sample();
    return sample && sample->second > std::chrono::microseconds::zero();
}

// Waits for each closing even after one has failed, so `all` does not finish while another is
// still under way. If the second of three fails, the third is still awaited, and then `all` fails
// with the second's error.
QCoro::Task<void> everyClosed(std::vector<SharedResult<void>> each, SharedResult<void> all) {
    std::exception_ptr failure;
    for (const SharedResult<void>& closing : each) {
        try {
            co_await closing;
        } catch (...) {
            // Later failures are dropped; the first one is what waiters get to see.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) {
        all.fail(failure);
    } else {
        all.complete();
    }
}

// Failures of the engine's own delivery after a new edge are its own to
// report; the edge stands either way. The resume's sends are the engine's
// own work, bounded by its send limit and ended by its close; only the
// wait for them is the gatherings', so that a settle does not sit out
// sends to a member out of reach until the engine closes after it.
QCoro::Task<void> resumeQuietly(std::shared_ptr<PrivateGroupEngine> engine, std::string group, PeerProfile actor,
                                std::function<bool()> check, CancellationToken token) {
    try {
        const auto resuming = SharedResult<void>::fromTask(
            engine->routes().resumeOnFixedRoute(std::move(group), std::move(actor), std::move(check)));
        co_await resuming.wait(token);
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcAsync, "Gathering fixed route resume failed: %s", error.what());
    }
}

}  // namespace

// The port functions capture `this` and look members up when they are called. That is what lets
// m_admission ask m_exchanges although m_exchanges is itself built from m_admission. A part must
// therefore not call its ports from its own constructor, where a member they reach may not exist
// yet.
TransportGatherings::TransportGatherings(Ports ports)
    : m_ports(std::move(ports)),
      m_edges(edgePorts()),
      m_admission(
          GatheringExchangeAdmission::Ports{
              [this] { return m_ports.pendingPairings(); },
              [this](const std::string& id) { return m_ports.retiredSession(id); },
              [this](const std::string& id) { return m_exchanges.find(id) != nullptr; },
              [this](const std::string& peer) { return m_exchanges.withPeer(peer) != nullptr; },
          },
          [this] { return m_ports.now(); }),
      m_offers(offerPorts()),
      m_announcements(announcementPorts()),
      m_exchanges(exchangePorts(), m_admission),
      m_resumes(resumePorts(), m_edges, m_exchanges),
      m_delegations(delegationPorts(), m_edges, m_exchanges),
      m_lanRoutes(lanPorts(), m_edges) {
    // A host may leave this registry out; link frames are then not received here, while the other
    // parts are set up as usual.
    if (m_ports.exchanges != nullptr) {
        m_exchangeReceiving = m_ports.exchanges->add(
            kGatheringExchange, [this](MeshPeer peer, ValueMap frame) { receiveFrame(std::move(peer), std::move(frame)); });
    }
    // Without public maps the constructor ends here, so a registration that does not depend on
    // them has to stand above this line.
    if (m_ports.publicMaps == nullptr) return;
    m_mapReceiving.push_back(m_ports.publicMaps->add("gatheringDelegation", [this](MeshPeer peer, Value payload) {
        return receiveDelegation(std::move(peer), std::move(payload));
    }));
    // Parcels and announcements share one receiver, and the flag captured by value tells them
    // apart. The two names have to equal the frame types used for sending, kGatheringGroupParcel
    // and kGatheringAnnouncement.
    for (const bool announcement : {false, true}) {
        m_mapReceiving.push_back(m_ports.publicMaps->add(
            announcement ? "gatheringAnnouncement" : "gatheringGroupParcel",
            [this, announcement](MeshPeer peer, Value payload) {
                return receiveParcel(std::move(peer), std::move(payload), announcement);
            }));
    }
}

TransportGatherings::~TransportGatherings() {
    *m_alive = false;
    // Parcel sends pass their registration's cancel result on to the router or the LAN route, so
    // this reaches sends that are still waiting when the object goes.
    m_inFlight.cancelAll();
}

// The ports forward to m_ports at the time of the call, so an exchange gets the engine, mesh or
// identity of that moment and not the one from construction. Hooks tested here may be left unset:
// the two counters then read 0, knownContact answers none, and retireSession and slotFreed do
// nothing. The others are called without a test and have to be set.
GatheringExchanges::Ports TransportGatherings::exchangePorts() {
    GatheringExchanges::Ports ports;
    ports.foreground = [this] { return m_ports.foreground(); };
    ports.mesh = [this] { return m_ports.mesh(); };
    ports.engine = [this] { return m_ports.engine(); };
    ports.timers = [this] { return m_ports.timers(); };
    ports.now = [this] { return m_ports.now(); };
    ports.identity = [this] { return m_ports.identity(); };
    ports.localProfile = [this] { return m_ports.localProfile(); };
    ports.discovery = [this] { return m_ports.discovery(); };
    ports.discoveryGeneration = [this] { return m_ports.discoveryGeneration ? m_ports.discoveryGeneration() : 0; };
    ports.publicProfile = [this] { return m_ports.publicProfile(); };
    ports.policyGeneration = [this] { return m_ports.policyGeneration(); };
    ports.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    ports.blocked = [this](const std::string& id) { return m_ports.blocked(id); };
    ports.suppressed = [this](const std::string& id) { return m_ports.suppressed(id); };
    ports.authorization = [this](const std::string& id) { return m_ports.authorization(id); };
    ports.verification = [this](const std::string& id) { return m_ports.verification ? m_ports.verification(id) : 0; };
    ports.recognizedContact = [this](const PeerProfile& peer) { return m_ports.recognizedContact(peer); };
    ports.authorizedContact = [this](const std::string& id) { return m_ports.authorizedContact(id); };
    ports.knownContact = [this](const std::string& id) -> std::optional<PeerProfile> {
        return m_ports.knownContact ? m_ports.knownContact(id) : std::nullopt;
    };
    ports.openOffer = [this] { return m_offers.openOffer(); };
    // Here the link is given, so the path is found on that very link or not at all; resumePorts
    // passes none and takes the first link that fits.
    ports.path = [this](const std::string& peer, const std::string& link, bool bluetoothOnly) {
        return gatheringPath(peer, link, bluetoothOnly);
    };
    ports.bumpRevision = [this] { bumpRevision(); };
    ports.signalRetirement = [this] { signalRetirement(); };
    ports.rememberPeer = [this](GatheringExchange& exchange) { rememberPeer(exchange); };
    ports.holdRecovery = [this](const std::string& group, const std::string& peer) {
        m_resumes.holdRecovery(group, peer);
    };
    ports.advanceDelegations = [this] { m_delegations.advance(); };
    ports.confirmDelegation = [this](std::shared_ptr<GatheringExchange> exchange,
                                     std::shared_ptr<const GatheringAdmissionChallenge> challenge,
                                     std::string signature) {
        return m_delegations.confirm(std::move(exchange), std::move(challenge), std::move(signature));
    };
    ports.retireSession = [this](const std::string& id) {
        if (m_ports.retireSession) m_ports.retireSession(id);
    };
    ports.slotFreed = [this] {
        if (m_ports.slotFreed) m_ports.slotFreed();
    };
    ports.wakeResumes = [this] { m_resumes.wake(); };
    ports.warn = [this](const std::string& text) { m_ports.warn(text); };
    return ports;
}

GatheringDelegations::Ports TransportGatherings::delegationPorts() {
    GatheringDelegations::Ports ports;
    ports.foreground = [this] { return m_ports.foreground(); };
    ports.engine = [this] { return m_ports.engine(); };
    ports.mesh = [this] { return m_ports.mesh(); };
    ports.identity = [this] { return m_ports.identity(); };
    ports.discovery = [this] { return m_ports.discovery(); };
    ports.now = [this] { return m_ports.now(); };
    ports.rememberPeer = [this](GatheringExchange& exchange) { rememberPeer(exchange); };
    ports.warn = [this](const std::string& text) { m_ports.warn(text); };
    return ports;
}

// The LAN hooks of the host are optional. Without them the transport sees no hosting, a null LAN
// transport, no disconnected peers and an empty list of services, so none of these ports needs a
// test by its caller.
FixedGroupLanTransport::Ports TransportGatherings::lanPorts() {
    FixedGroupLanTransport::Ports ports;
    ports.foreground = [this] { return m_ports.foreground(); };
    ports.hosting = [this] { return m_ports.lanHosting && m_ports.lanHosting(); };
    ports.lan = [this]() -> LanTransport* { return m_ports.lan ? m_ports.lan() : nullptr; };
    ports.blocked = [this](const std::string& id) { return m_ports.blocked(id); };
    ports.disconnected = [this](const std::string& id) { return m_ports.disconnected && m_ports.disconnected(id); };
    ports.engine = [this] { return m_ports.engine(); };
    ports.discovery = [this] { return m_ports.discovery(); };
    ports.publicProfile = [this] { return m_ports.publicProfile(); };
    ports.services = [this] { return m_ports.lanServices ? m_ports.lanServices() : std::vector<LanServiceRecord>(); };
    ports.timers = [this] { return m_ports.timers(); };
    ports.now = [this] { return m_ports.now(); };
    ports.policyGeneration = [this] { return m_ports.policyGeneration(); };
    ports.authorization = [this](const std::string& id) { return m_ports.authorization(id); };
    ports.bumpRevision = [this] { bumpRevision(); };
    ports.retireObsoleteParcels = [this] { retireObsoleteParcels(); };
    ports.warn = [this](const std::string& text) { m_ports.warn(text); };
    return ports;
}

GatheringResumes::Ports TransportGatherings::resumePorts() {
    GatheringResumes::Ports ports;
    ports.foreground = [this] { return m_ports.foreground(); };
    ports.mesh = [this] { return m_ports.mesh(); };
    ports.engine = [this] { return m_ports.engine(); };
    ports.identity = [this] { return m_ports.identity(); };
    ports.discovery = [this] { return m_ports.discovery(); };
    ports.publicProfile = [this] { return m_ports.publicProfile(); };
    ports.policyGeneration = [this] { return m_ports.policyGeneration(); };
    ports.blocked = [this](const std::string& id) { return m_ports.blocked(id); };
    ports.suppressed = [this](const std::string& id) { return m_ports.suppressed(id); };
    ports.pendingPairings = [this] { return m_ports.pendingPairings(); };
    // No link is named, so a resume can use whichever direct link of the peer gatheringPath
    // accepts first.
    ports.path = [this](const std::string& peer, bool bluetoothOnly) {
        return gatheringPath(peer, std::nullopt, bluetoothOnly);
    };
    ports.now = [this] { return m_ports.now(); };
    ports.warn = [this](const std::string& text) { m_ports.warn(text); };
    return ports;
}

GatheringEdges::Ports TransportGatherings::edgePorts() {
    GatheringEdges::Ports ports;
    ports.running = [this] { return m_ports.running(); };
    ports.foreground = [this] { return m_ports.foreground(); };
    ports.blocked = [this](const std::string& id) { return m_ports.blocked(id); };
    ports.suppressed = [this](const std::string& id) { return m_ports.suppressed(id); };
    ports.policyGeneration = [this] { return m_ports.policyGeneration(); };
    ports.authorization = [this](const std::string& id) { return m_ports.authorization(id); };
    ports.now = [this] { return m_ports.now(); };
    // Handed over as a pointer to const void: the edges can compare it with the engine they noted,
    // but cannot call the engine through it.
    ports.engine = [this]() -> std::shared_ptr<const void> { return m_ports.engine(); };
    ports.discoveryId = [this] {
        const auto discovery = m_ports.discovery();
        return discovery ? discovery->id() : std::string();
    };
    // Gives the group's committed epoch, or none without an engine, for an unknown group and for
    // one that is not a gathering. A declined group skips the permission test: at epoch 5 it still
    // answers 5 when permitted() says no, while a group that is not declined answers none.
    ports.transitionEpoch = [this](const std::string& group) -> std::optional<std::int64_t> {
        const auto engine = m_ports.engine();
        if (!engine) return std::nullopt;
        const GroupRecord* record = engine->committedGroups().find(group);
        if (record == nullptr || !*record || !(*record)->gathering()) return std::nullopt;
        if (!(*record)->declined && !m_ports.permitted(**record)) return std::nullopt;
        return (*record)->epoch();
    };
    // Unlike transitionEpoch, this asks for the epoch of the group's route in one scope, so the
    // two can differ or one of them can be missing.
    ports.routeEpoch = [this](const std::string& group, GroupRouteScope scope) -> std::optional<std::int64_t> {
        const auto engine = m_ports.engine();
        if (!engine) return std::nullopt;
        try {
            const auto epoch = engine->routes().groupRouteEpoch(group, scope);
            if (!epoch) return std::nullopt;
            return epoch->epoch();
        } catch (const std::exception& error) {
            // A stored route key that no longer binds leaves the group
            // without that route.
            m_ports.warn(std::string("Gathering route unreadable: ") + error.what());
            return std::nullopt;
        }
    };
    ports.routeMember = [this](const std::string& group, const PeerProfile& actor, GroupRouteScope scope) {
        const auto engine = m_ports.engine();
        return engine && engine->routes().groupRouteMemberCurrent(group, actor, scope);
    };
    // The question goes to the router of the moment; while there is none, no path counts as owned.
    ports.routerOwns = [this](const MeshDirectEgress& path) {
        MeshRouter* mesh = m_ports.mesh();
        return mesh != nullptr && mesh->ownsDirectEgress(path);
    };
    ports.lanLive = [](const FixedGroupLanRoute& route) { return route.live(); };
    return ports;
}

GatheringOffers::Ports TransportGatherings::offerPorts() {
    GatheringOffers::Ports ports;
    ports.groupsAvailable = [this] { return m_ports.groupsAvailable(); };
    ports.foreground = [this] { return m_ports.foreground(); };
    ports.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    ports.identity = [this] { return m_ports.identity(); };
    ports.engine = [this] { return m_ports.engine(); };
    ports.discovery = [this] { return m_ports.discovery(); };
    ports.policyGeneration = [this] { return m_ports.policyGeneration(); };
    ports.timers = [this] { return m_ports.timers(); };
    // Returns the raised number. closeAllNow raises the same counter, so a generation noted as 4
    // no longer matches once a close has made it 5.
    ports.bumpGeneration = [this] { return ++m_generation; };
    ports.generation = [this] { return m_generation; };
    ports.bumpRevision = [this] { bumpRevision(); };
    ports.signalRetirement = [this] { signalRetirement(); };
    ports.permitted = [this](const PrivateGroup& group) { return m_ports.permitted(group); };
    // Presence is asked for the alias, the profile the mesh reaches the member by, and not for the
    // actor that the edge is stored under. An edge that is no longer current does not count even
    // if its peer is present.
    ports.edgeMemberPresent = [this](const std::string& group) {
        for (const GatheringEdge& edge : m_edges.snapshot()) {
            if (edge.group == group && m_edges.current(edge) && m_ports.meshPeerPresent(edge.alias.id)) return true;
        }
        return false;
    };
    ports.contactReachable = [this](const std::string& peer) { return m_ports.contactReachable(peer); };
    ports.warn = [this](const std::string& text) { m_ports.warn(text); };
    // Closes the exchanges of this one offer; closeAllNow calls the same method without an offer
    // for the rest.
    ports.closeExchanges = [this](const std::shared_ptr<GatheringOffer>& offer) { return m_exchanges.closeAll(offer); };
    return ports;
}

GatheringAnnouncementSync::Ports TransportGatherings::announcementPorts() {
    GatheringAnnouncementSync::Ports ports;
    ports.running = [this] { return m_ports.running(); };
    // The return type is spelled out so that a reference to the edge table is returned; a deduced
    // type would copy the map on each call.
    ports.edges = [this]() -> const std::map<GatheringEdgeKey, GatheringEdge>& { return m_edges.records(); };
    ports.current = [this](const GatheringEdge& edge) { return m_edges.current(edge); };
    // Null means the edge is gone. The lookup is made afresh on each call, so the answer follows
    // the table and not an edge the caller copied earlier.
    ports.storedToken = [this](const GatheringEdgeKey& key) -> std::shared_ptr<const GatheringEdgeToken> {
        const GatheringEdge* edge = m_edges.find(key.group, key.member);
        return edge == nullptr ? nullptr : edge->token;
    };
    ports.ownedRevision = [this](const std::string& group) -> std::optional<std::int64_t> {
        const auto engine = m_ports.engine();
        if (!engine) return std::nullopt;
        return engine->announcements().ownedGatheringAnnouncementRevision(group);
    };
    // Notes the engine and the discovery identity of this moment. The returned check turns false
    // once either is destroyed or replaced, even if some other owner still keeps the old one
    // alive. Weak pointers keep the check itself from prolonging either life.
    ports.captureContext = [this] {
        const std::weak_ptr<PrivateGroupEngine> engine = m_ports.engine();
        const std::weak_ptr<const MeshIdentity> discovery = m_ports.discovery();
        const std::weak_ptr<bool> alive = m_alive;
        return std::function<bool()>([this, engine, discovery, alive] {
            // Has to come first, because the lines below reach m_ports through `this`.
            if (alive.expired()) return false;
            const auto heldEngine = engine.lock();
            const auto heldDiscovery = discovery.lock();
            return heldEngine && heldDiscovery && m_ports.engine() == heldEngine && m_ports.discovery() == heldDiscovery;
        });
    };
    ports.carrier = [this](std::string group, std::int64_t revision, std::function<bool()> check) {
        return announcementCarrier(std::move(group), revision, std::move(check));
    };
    ports.send = [this](GatheringEdge edge, Bytes bytes, ProtocolTime expires, SharedResult<void> cancelled,
                        std::function<bool()> check) {
        return sendAnnouncement(std::move(edge), std::move(bytes), expires, std::move(cancelled), std::move(check));
    };
    ports.now = [this] { return m_ports.now(); };
    ports.warn = [this](const std::string& text) { m_ports.warn(text); };
    return ports;
}

QCoro::Task<std::optional<GatheringAnnouncementSync::Carrier>> TransportGatherings::announcementCarrier(
    std::string group, std::int64_t revision, std::function<bool()> check) {
    // The shared pointer stays in the coroutine's frame, so the engine lives until the carrier has
    // been answered.
    const auto engine = m_ports.engine();
    if (!engine) co_return std::nullopt;
    auto asking = engine->announcements().gatheringAnnouncementCarrier(std::move(group), revision, std::move(check));
    const std::optional<GatheringAdmission> carrier = co_await asking;
    // None tells the sync that there is nothing to carry at this revision; it is an answer and not
    // a failure.
    if (!carrier) co_return std::nullopt;
    co_return GatheringAnnouncementSync::Carrier{carrier->bytes, fromMilliseconds(carrier->carrierUntilMs)};
}

QCoro::Task<void> TransportGatherings::sendAnnouncement(GatheringEdge edge, Bytes bytes, ProtocolTime expires,
                                                        SharedResult<void> cancelled, std::function<bool()> check) {
    MeshRouter* mesh = m_ports.mesh();
    const auto discovery = m_ports.discovery();
    // Throws where a plain return would look to the caller like an announcement that was sent and
    // acknowledged.
    if (mesh == nullptr || !discovery) throw GroupAdmissionCancelled();
    // The cast truncates, so less than one millisecond counts as zero and is refused. The same
    // remainder limits the wait for the receipt: with 1500 ms left, the receipt is awaited for
    // 1500 ms and no longer than the announcement is valid.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expires - m_ports.now());
    if (left <= std::chrono::milliseconds::zero()) throw GroupAdmissionCancelled();
    MeshSendOptions options;
    options.waitForReceipt = true;
    options.receiptTimeout = left;
    options.priority = TransmissionPriority::control;
    options.expiresAt = expires;
    options.cancelled = std::move(cancelled);
    options.current = std::move(check);
    // The frame is addressed to the alias, since that is the identity the mesh routes to; the
    // actor is the member's identity within the group.
    options.recipientProfile = edge.alias;
    Bytes frame = gatheringData(kGatheringAnnouncement, edge.group, bytes);
    auto sending = mesh->send(edge.alias.id, std::move(frame), discovery, std::move(options));
    co_await sending;
}

// Sends and waiting resumes that the change has made obsolete are dropped before presence and
// announcements are brought up to date.
void TransportGatherings::groupsChanged() {
    retireObsoleteParcels();
    m_resumes.prune();
    publishPresence();
    m_announcements.sync();
}

void TransportGatherings::publishPresence() {
    // While not running, nothing is noted in m_presenceTags, so tags that changed meanwhile are
    // still seen as new by the first call after the start.
    if (!m_ports.running() || !m_ports.presenceTags) return;
    std::vector<std::string> tags = m_ports.presenceTags();
    if (tags == m_presenceTags) return;
    // Stored before the profile is announced, so a call that comes back in here from
    // announceProfile finds equal tags and stops.
    m_presenceTags = std::move(tags);
    if (m_ports.announceProfile) m_ports.announceProfile();
}

void TransportGatherings::bumpRevision() {
    // Raised before the signal, because directly connected slots run inside the emit and should
    // read the new number. Callers have to expect such slots to run before this returns.
    ++m_revision;
    Q_EMIT gatheringRevisionChanged();
}

// Raises the revision from the event loop and not within the caller, which may be in the middle of
// closing exchanges or edges. By the time the queued call runs the service may be disposed, so
// that is asked then and not now.
void TransportGatherings::signalRetirement() {
    std::weak_ptr<bool> alive = m_alive;
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (alive.expired() || m_ports.disposed()) return;
            bumpRevision();
        },
        Qt::QueuedConnection);
}

// --- joining ----------------------------------------------------------------------

std::optional<MeshDirectEgress> TransportGatherings::gatheringPath(const std::string& peerId,
                                                                  const std::optional<std::string>& link,
                                                                  bool bluetoothOnly) const {
    MeshRouter* mesh = m_ports.mesh();
    if (mesh == nullptr) return std::nullopt;
    // Takes the first link, in the router's order, that has the wanted id if one is given and is
    // of an accepted kind. With "lan:a" before "ble:b" and bluetoothOnly set, the first is skipped
    // and the second tried.
    for (const std::string& linkId : mesh->directLinkIds(peerId)) {
        if (link && linkId != *link) continue;
        if (!gatheringLinkId(linkId, bluetoothOnly)) continue;
        // A listed link may still yield no egress; the loop then goes on to the next link and does
        // not give up.
        if (auto egress = mesh->directEgress(peerId, linkId, true)) return egress;
    }
    return std::nullopt;
}

std::optional<TransportGatherings::Route> TransportGatherings::gatheringRoute(const GatheringQr& code) const {
    // 1, 2
    if (!m_ports.foreground()) return std::nullopt;
    // Read once and used twice: it rules out open codes here, and further down it demands an
    // authorized contact for a closed code.
    const bool restricted = m_ports.contactsRestricted();
    if (code.open() && restricted) return std::nullopt;
    // 3
    MeshRouter* mesh = m_ports.mesh();
    if (mesh == nullptr) return std::nullopt;
    const std::string hostId = code.discoveryId();
    const MeshPeer* peer = mesh->routes().peers().find(hostId);
    // The host must be a peer the mesh knows at this moment; a valid code alone gives no route.
    // The peer is copied into the Route, so the result does not depend on the router's table.
    if (peer == nullptr) return std::nullopt;
    const auto path = gatheringPath(hostId);
    if (!path) return std::nullopt;
    // 4
    if (!code.matches(peer->profile)) return std::nullopt;
    // 5
    if (code.open()) return Route{std::nullopt, *path, *peer};
    // 6
    const auto contact = m_ports.recognizedContact(peer->profile);
    // A closed code needs a recognized contact behind the peer, and with contacts restricted an
    // authorized one as well. An open code has returned above without a contact, which leaves the
    // route's expected profile empty.
    if (!contact || (restricted && !m_ports.authorizedContact(contact->id))) return std::nullopt;
    const auto engine = m_ports.engine();
    // The engine has to find an invitation that fits both the group and this contact, so a known
    // contact showing a code for some other group gets no route.
    if (!engine || !engine->routes().matchesClosedGatheringInvitation(code.group(), *contact)) return std::nullopt;
    return Route{contact, *path, *peer};
}

GatheringParticipation TransportGatherings::joinGathering(const GatheringQr& code, std::function<bool()> current) {
    // 1
    if (!m_ports.groupsAvailable()) throw StateError(kGroupsUnavailable);
    // 2, 3
    const std::optional<Route> route = gatheringRoute(code);
    // The caller's condition is asked after the route was worked out, so a withdrawal up to this
    // point still stops the join. An empty function sets no condition.
    if ((current && !current()) || !route) throw GroupAdmissionCancelled();
    // 4
    GatheringExchanges::Opening opening;
    opening.peer = route->peer;
    opening.path = route->path;
    opening.sessionId = MeshPairing::newSessionId();
    // Moved away here, so `current` must not be called below this line; from now on the exchange
    // asks it.
    opening.caller = std::move(current);
    opening.join = code;
    // Empty for an open code; for a closed one it is the contact that the route was matched to.
    opening.expected = route->expected;
    return GatheringParticipation(m_exchanges.open(std::move(opening)));
}

std::vector<GatheringArrival> TransportGatherings::arrivals(const std::shared_ptr<GatheringOffer>& offer) const {
    std::vector<GatheringArrival> waiting;
    for (auto& exchange : m_exchanges.arrivals(offer)) waiting.emplace_back(std::move(exchange));
    return waiting;
}

// Turns a finished exchange into a stored edge and starts the work that waits for one. It leaves
// without an error when the exchange, engine, profiles or membership no longer fit together.
// Callers get no result and have to look in the edge table.
void TransportGatherings::rememberPeer(GatheringExchange& exchange) {
    // 1
    const std::shared_ptr<SecureSession>& session = exchange.session();
    if (!session) return;
    const std::optional<PeerProfile>& actor = session->peerProfile();
    std::optional<PeerProfile> alias = session->peerHelloProfile();
    // The alias must be the profile at the far end of the path. If the path leads to P and the
    // hello profile has another id, the discovery profile is tried; if that is not P either, the
    // test below ends the call.
    if (!alias || alias->id != exchange.path().peer) alias = session->peerDiscoveryProfile();
    const GroupRouteScope scope =
        exchange.membership() ? exchange.membership()->scope() : GroupRouteScope::gathering;
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    std::optional<std::int64_t> epoch;
    // A missing engine or an unreadable route leaves the epoch empty, which is refused below like
    // any other missing part.
    if (engine) {
        try {
            const auto current = engine->routes().groupRouteEpoch(exchange.group(), scope);
            if (current) epoch = current->epoch();
        } catch (const std::exception& error) {
            m_ports.warn(std::string("Gathering route unreadable: ") + error.what());
        }
    }
    // 2
    if (!exchange.current() || !engine || engine != exchange.engine() || !actor || !alias || !epoch ||
        alias->id != exchange.path().peer || !engine->routes().groupRouteMemberCurrent(exchange.group(), *actor, scope)) {
        // The order of the tests matters, since engine, actor, alias and epoch are each tested
        // before they are used. Comparing the engine with the exchange's own keeps an exchange
        // begun under an earlier engine from leaving an edge in the present one.
        return;
    }
    // 3
    GatheringEdge edge;
    edge.actor = *actor;
    edge.alias = *alias;
    // Authorization and policy generation are noted as they stand now, next to the epoch and the
    // expiry, so that the edge tells under which conditions it was made.
    edge.authorization = m_ports.authorization(actor->id);
    edge.epoch = *epoch;
    edge.expires = m_ports.now() + GatheringEdge::kLifetime;
    edge.group = exchange.group();
    edge.policyGeneration = m_ports.policyGeneration();
    // A fixed edge also notes the discovery id, the engine and the path it was made with. It
    // starts without a LAN route because the exchange has just proved a direct mesh path.
    if (scope == GroupRouteScope::fixed) {
        const auto discovery = m_ports.discovery();
        edge.fixedOwner = GatheringFixedOwner{discovery ? discovery->id() : std::string(), engine, nullptr,
                                              exchange.path()};
    }
    // 4
    const std::optional<GatheringEdge> replaced = m_edges.remember(edge);
    // A direct mesh path comes first: the LAN route it replaces goes.
    if (replaced && replaced->hasLanRoute()) {
        // The close is not awaited; a failure is reported here when it is already known on return.
        const SharedResult<void> closing = m_lanRoutes.closePeer(replaced->fixedOwner->lan->peer());
        if (closing.isFailed()) m_ports.warn("Fixed-group LAN route close failed");
    }
    // 5
    bumpRevision();
    // Sends that captured the replaced edge have their checks asked again now and do not wait on
    // an edge that is out of date.
    retireObsoleteParcels();
    // 6
    const GatheringEdge* stored = m_edges.find(edge.group, edge.actor.id);
    // The edge is looked up again because slots run by bumpRevision may have changed the table in
    // the meantime; null means it is gone already.
    if (stored != nullptr) {
        if (!stored->fixed()) {
            // The engine owns the flush: its sends end with the engine.
            engine->delivery().kick();
        } else {
            // A copy, since the task outlives this call and the pointer into the table may not.
            const GatheringEdge held = *stored;
            const std::weak_ptr<bool> alive = m_alive;
            std::function<bool()> check = [this, alive, held] { return !alive.expired() && m_edges.current(held); };
            // The token ends just the wait when m_tasks is cancelled; the check is what tells the
            // engine that the edge no longer holds.
            const CancellationToken token = m_tasks.token();
            m_tasks.start(
                [engine, group = held.group, actor = held.actor, check, token] {
                    return resumeQuietly(engine, group, actor, check, token);
                },
                "gathering fixed route resume");
        }
    }
    // 7
    m_announcements.sync();
    // Runs after the edge is stored, like the sync above, because both work from the edge table
    // and would otherwise miss the new member.
    m_delegations.advance();
}

// --- received ---------------------------------------------------------------------

bool TransportGatherings::ingressAccepted(const MeshPeer& peer) const {
    // Gathering traffic is taken from a direct neighbour alone; a peer without a direct ingress
    // was reached some other way and is refused.
    const auto& ingress = peer.directIngress;
    if (!ingress) return false;
    MeshRouter* mesh = m_ports.mesh();
    std::string peerId;
    // Reading the id can throw for a profile that has no usable one; such a peer is refused and no
    // error reaches the receive path.
    try {
        peerId = peer.id();
    } catch (const std::exception&) {
        return false;
    }
    // The ingress has to name the same peer, use a Bluetooth or LAN link and belong to the router
    // of this moment. The null test stands before the call on mesh.
    return ingress->peer == peerId && gatheringLinkId(ingress->linkId) && mesh != nullptr &&
           mesh->ownsDirectIngress(*ingress);
}

void TransportGatherings::receiveFrame(MeshPeer peer, ValueMap map) {
    // 1 to 4: anything else is dropped without an answer or a log line.
    if (!m_ports.foreground()) return;
    // The session itself is not looked up here; a well-formed frame may still be turned away by
    // the exchanges.
    const auto frame = GatheringLinkFrame::read(map);
    if (!frame || !ingressAccepted(peer)) return;
    // 5 to 10
    m_exchanges.receive(std::move(peer), std::move(*frame));
}

QCoro::Task<void> TransportGatherings::receiveParcel(MeshPeer peer, Value payload, bool announcement) {
    // 1
    const GatheringParcelPayload parcel = GatheringParcelPayload::read(payload);
    // 2
    const std::optional<GatheringEdge> edge = m_edges.incoming(parcel.group, peer.profile);
    // The shared pointer keeps the engine alive across the awaits below, while the check holds a
    // weak one, so a copy of the check kept elsewhere does not.
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    MeshRouter* mesh = m_ports.mesh();
    const auto received = mesh == nullptr ? std::nullopt : mesh->receivedLifetime(peer);
    // 4
    if (!edge || !engine || !received) throw GroupAdmissionCancelled();
    // Shared so that the copies of the check all sample one lifetime and see the same time run
    // out.
    const auto lifetime = std::make_shared<const MeshReceivedLifetime>(*received);
    // 3
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<PrivateGroupEngine> heldEngine = engine;
    // Asked here once and again by the engine while it works, since the engine, the edge or the
    // membership can change between two suspensions. Asking for the edge with `true` is the form
    // that sendGatheringParcel uses for a transition, so parcels that move a group to another
    // epoch can still come in.
    const std::function<bool()> check = [this, alive, heldEngine, edge = *edge, lifetime] {
        if (alive.expired()) return false;
        const auto now = m_ports.engine();
        const auto held = heldEngine.lock();
        if (!held || now != held || !m_edges.current(edge, true)) return false;
        // A fixed edge skips this test of gathering membership; its standing rests on
        // m_edges.current alone.
        if (!edge.fixed() && !held->routes().gatheringMemberCurrent(edge.group, edge.actor)) return false;
        return timeLeft(*lifetime);
    };
    if (!check()) throw GroupAdmissionCancelled();
    // 5
    if (!announcement) {
        // The check travels with the parcel, so the engine can stop a receive whose edge has
        // lapsed since it began.
        GroupReceiveRoute route;
        route.gatheringIngress = GatheringIngress{check, edge->fixed(), parcel.group};
        auto receiving = engine->receive(edge->actor, parcel.bytes, std::move(route));
        co_await receiving;
        co_return;
    }
    // 6
    const auto sample = lifetime->sample();
    // Announcements belong to gathering edges, so a fixed edge is refused. The lifetime is sampled
    // again because the engine is given a concrete sample, and time may have run out since the
    // check.
    if (edge->fixed() || !sample || sample->second <= std::chrono::microseconds::zero()) {
        throw GroupAdmissionCancelled();
    }
    auto receiving =
        engine->announcements().receiveGatheringAnnouncement(parcel.group, edge->actor, parcel.bytes, check, sample);
    co_await receiving;
}

QCoro::Task<void> TransportGatherings::receiveDelegation(MeshPeer peer, Value payload) {
    auto receiving = m_delegations.receive(std::move(peer), std::move(payload));
    co_await receiving;
}

// --- sent -------------------------------------------------------------------------

QCoro::Task<void> TransportGatherings::sendGatheringParcel(std::string groupId, PeerProfile member, Bytes parcel,
                                                           std::int64_t expiresMs, TransmissionPriority priority,
                                                           bool transition, std::function<bool()> current,
                                                           bool noStore) {
    // 1
    const GatheringEdge* found = m_edges.find(groupId, member.id);
    // The table is searched by id; comparing the keys as well keeps a parcel from going to a
    // member whose id is the same but whose keys have changed.
    if (found == nullptr || !PrivateGroup::sameKeys(found->actor, member)) throw GroupAdmissionCancelled();
    // A copy, because the table may change while the send is suspended and leave the pointer
    // dangling.
    const GatheringEdge edge = *found;
    // 2
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    const ProtocolTime expires = fromMilliseconds(expiresMs);
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<const MeshIdentity> heldDiscovery = discovery;
    // Holds while this object, the discovery identity and the edge are the same and the parcel has
    // not expired. The deadline is exclusive: with expiresMs at 5000, a clock of 4999 passes and
    // 5000 does not. `alive` is tested first because the rest uses `this`.
    const std::function<bool()> check = [this, alive, heldDiscovery, edge, transition, expires,
                                         current = std::move(current)] {
        if (alive.expired()) return false;
        const auto held = heldDiscovery.lock();
        if (!held || m_ports.discovery() != held) return false;
        if (!m_edges.current(edge, transition) || !(expires > m_ports.now())) return false;
        // The caller's own condition is optional and comes last, after the cheaper reasons to
        // stop.
        return !current || current();
    };
    MeshRouter* mesh = m_ports.mesh();
    if (!discovery || mesh == nullptr || !check()) throw GroupAdmissionCancelled();
    // 3
    const auto registration = m_inFlight.add(check);
    // 5
    if (edge.hasLanRoute()) {
        // The LAN route takes the bare parcel, while the mesh path below wraps it in an
        // application frame that names the group.
        auto sending = edge.fixedOwner->lan->send(std::move(parcel), priority, check, registration->cancelled());
        co_await sending;
        co_return;
    }
    // 4
    MeshSendOptions options;
    options.waitForReceipt = true;
    options.priority = priority;
    options.expiresAt = expires;
    options.cancelled = registration->cancelled();
    // The router gets the same check as the registry, so it can ask again before it passes on a
    // frame that has waited.
    options.current = check;
    options.noStore = noStore;
    options.recipientProfile = edge.alias;
    Bytes frame = gatheringData(kGatheringGroupParcel, groupId, parcel);
    auto sending = mesh->send(edge.alias.id, std::move(frame), discovery, std::move(options));
    co_await sending;
    // 6: the registration goes with this frame, whatever the outcome.
}

QCoro::Task<void> TransportGatherings::sendGatheringVideoInvitation(std::string groupId, PeerProfile member,
                                                                   Bytes invitation, std::function<bool()> current) {
    const GatheringEdge* found = m_edges.find(groupId, member.id);
    // Unlike a parcel, an invitation that cannot go now is dropped quietly: it is of use at this
    // moment alone, and the caller gets no error.
    if (found == nullptr || !PrivateGroup::sameKeys(found->actor, member)) co_return;
    const GatheringEdge edge = *found;
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<const MeshIdentity> heldDiscovery = discovery;
    // Here the caller's condition is required, and an empty function refuses the send. No expiry
    // is tested, and the edge must be current without the allowance for a transition.
    const std::function<bool()> check = [this, alive, heldDiscovery, edge, current = std::move(current)] {
        if (alive.expired() || !current || !current()) return false;
        const auto held = heldDiscovery.lock();
        return held && m_ports.discovery() == held && m_edges.current(edge);
    };
    MeshRouter* mesh = m_ports.mesh();
    if (!discovery || mesh == nullptr || !check()) co_return;
    Bytes frame = gatheringData(kGatheringGroupParcel, groupId, invitation);
    auto sending = mesh->sendTransient(edge.alias.id, std::move(frame), check, edge.alias, discovery);
    co_await sending;
}

std::vector<GatheringGroupPeer> TransportGatherings::groupEdges() const { return m_edges.groupPeers(); }

std::vector<PeerProfile> TransportGatherings::groupPeers() const {
    std::vector<PeerProfile> peers;
    for (GatheringGroupPeer& entry : m_edges.groupPeers()) peers.push_back(std::move(entry.peer));
    return peers;
}

// Null, an edge of the other scope, changed keys and an edge that has lapsed all answer no, so a
// yes means a fixed edge to this very member can be used now.
bool TransportGatherings::fixedEdgeCurrent(const std::string& groupId, const PeerProfile& member) const {
    const GatheringEdge* edge = m_edges.find(groupId, member.id);
    return edge != nullptr && edge->fixed() && PrivateGroup::sameKeys(edge->actor, member) && m_edges.current(*edge);
}

// Has to run after each change that can make a send's check fail, such as a replaced edge or a
// changed group, because a waiting send does not notice it by itself.
void TransportGatherings::retireObsoleteParcels() { m_inFlight.retireObsolete(); }

// --- life -------------------------------------------------------------------------

QCoro::Task<void> TransportGatherings::closeGatherings() {
    // The closing is started in full by this call; what follows is just the wait for its end and
    // for its failure, if there is one.
    const SharedResult<void> closing = closeAllNow();
    co_await closing;
}

void TransportGatherings::closeGatheringsInBackground() {
    const SharedResult<void> closing = closeAllNow();
    // Reports a failure that is known at once. One that comes later stays in the shared result,
    // which nobody awaits here.
    if (closing.isFailed()) m_ports.warn("Gathering close failed");
}

SharedResult<void> TransportGatherings::closeAllNow() {
    // 1 to 4
    ++m_generation;
    // Waiting resumes go first, because closing exchanges frees pairing slots and would otherwise
    // wake them to open new ones.
    m_resumes.clear();
    const auto dropped = m_edges.removeFixed();
    // Follows the removal of the fixed edges, so that sends over those edges are found obsolete
    // and stopped.
    retireObsoleteParcels();
    if (!dropped.empty()) signalRetirement();
    // 5: the offer closes its own exchanges; every other one closes here.
    const SharedResult<void> offer = m_offers.closeOpen();
    const SharedResult<void> exchanges = m_exchanges.closeAll();
    const SharedResult<void> lanRoutes = m_lanRoutes.closeAll();
    std::vector<SharedResult<void>> closing{offer, exchanges, lanRoutes};
    // When the parts have closed at once, the outcome is returned as a finished result.
    // closeGatheringsInBackground depends on that, since it looks at isFailed() straight away.
    if (std::all_of(closing.begin(), closing.end(), [](const auto& one) { return one.isFinished(); })) {
        for (const auto& one : closing) {
            // With several failures the first in the order offer, exchanges, LAN routes is
            // returned, as everyClosed does for the slower case.
            if (one.isFailed()) return one;
        }
        return SharedResult<void>::completed();
    }
    SharedResult<void> all;
    // If the task set takes no more work, everyClosed never runs and nothing else would finish
    // `all`, so it is completed here to release its waiters.
    if (!m_tasks.start([closing, all] { return everyClosed(closing, all); })) all.complete();
    return all;
}

void TransportGatherings::refreshRoutes() {
    if (!m_ports.foreground()) return;
    // 1
    const auto dropped = m_edges.prune();
    if (!dropped.empty()) bumpRevision();
    // 2
    retireObsoleteParcels();
    m_resumes.prune();
    // 3
    m_resumes.refresh();
    // 4
    m_announcements.sync();
    // Comes last, like the sync above, so that both work from the pruned table.
    m_delegations.advance();
}

QCoro::Task<void> TransportGatherings::settle() {
    // The exchanges end first because a finishing one can still call rememberPeer, which stores an
    // edge, starts a task and moves announcements and delegations on. The parts it feeds are ended
    // after it.
    auto exchanges = m_exchanges.settle();
    co_await exchanges;
    try {
        // A failed LAN close is logged and does not keep the remaining parts from being ended.
        co_await m_lanRoutes.closeAll();
    } catch (const std::exception& error) {
        m_ports.warn(std::string("Fixed-group LAN route close failed: ") + error.what());
    }
    auto closing = m_announcements.close();
    co_await closing;
    auto replies = m_delegations.settle();
    co_await replies;
    // What is left of the gatherings' own work only waits for the engine,
    // which closes after them.
    m_tasks.cancel();
    // Waits until the cancelled tasks have really returned, so none of them is left running when
    // the edges are cleared.
    auto ending = m_tasks.close();
    co_await ending;
    m_inFlight.cancelAll();
    // The edges go last, since the checks of the work ended above look them up until then.
    m_edges.clear();
}

}  // namespace ulvox::transport

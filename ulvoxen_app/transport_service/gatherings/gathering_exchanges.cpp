/*
 * Keeps the running gathering exchanges by session id, opens new ones and hands received link
 * frames to them. An opening goes through open: the admission gates, a check that is asked again
 * later, the session purpose, the setup, then registration and start. A frame enters at receive
 * and goes to deliver for a known session, or to openFromFrame for a new one. yieldTo settles two
 * resumes that cross, and tests m_alive after its wait before it touches the shared table. An
 * exchange leaves the table through exchangeEnded; settle closes them all and then the task owner.
 */
#include "ulvoxen_app/transport_service/gatherings/gathering_exchanges.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/gathering_pairing.h"
#include "ulvox_transport/groups/group_gathering_recovery.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"

namespace ulvox::transport {

namespace {

// The returned pointer reaches into the profile, so it may be used only while that profile lives.
// It is null when the profile has no identity or the identity lacks the key.
const std::string* keyOf(const PeerProfile& profile, const char* name) {
    if (!profile.identity) return nullptr;
    const Value* key = profile.identity->find(name);
    return key == nullptr ? nullptr : key->text();
}

// Both profiles carry the same signing and recipient keys.
bool sameKeyTexts(const PeerProfile& a, const PeerProfile& b) {
    const std::string* signingA = keyOf(a, "signing");
    const std::string* recipientA = keyOf(a, "recipient");
    const std::string* signingB = keyOf(b, "signing");
    const std::string* recipientB = keyOf(b, "recipient");
    // A missing key on either side counts as a difference, so two profiles that both lack keys do
    // not match each other.
    return signingA != nullptr && recipientA != nullptr && signingB != nullptr && recipientB != nullptr &&
           *signingA == *signingB && *recipientA == *recipientB;
}


}  // namespace

// An id that cannot be read becomes an empty string instead of an exception, so callers must treat
// empty as no peer; openFromFrame drops the frame then.
std::string gatheringPeerId(const MeshPeer& peer) {
    try {
        return peer.id();
    } catch (const std::exception&) {
        return {};
    }
}

GatheringExchanges::GatheringExchanges(Ports ports, GatheringExchangeAdmission& admission)
    : m_ports(std::move(ports)), m_admission(admission) {}

// Clearing the flag comes first: a yieldTo still waiting on a close holds its own reference to the
// flag and returns when it finds it false, without using this object.
GatheringExchanges::~GatheringExchanges() {
    *m_alive = false;
    // Whatever still runs unwinds before the exchanges go.
    for (auto& [id, exchange] : m_exchanges) {
        // Nothing can be awaited here, so the purposes are only retired. The orderly way out,
        // which waits for the closes, is settle.
        if (exchange->purpose()) exchange->purpose()->retire();
    }
}

std::shared_ptr<GatheringExchange> GatheringExchanges::find(const std::string& sessionId) const {
    const auto found = m_exchanges.find(sessionId);
    return found == m_exchanges.end() ? nullptr : found->second;
}

std::shared_ptr<GatheringExchange> GatheringExchanges::withPeer(const std::string& peerId) const {
    for (const auto& [id, exchange] : m_exchanges) {
        // The match is on the peer of the path, not on the member the exchange expects.
        if (exchange->path().peer == peerId) return exchange;
    }
    return nullptr;
}

// The copies hold strong references, so a caller can close exchanges while entries leave the table
// under it.
std::vector<std::shared_ptr<GatheringExchange>> GatheringExchanges::snapshot() const {
    std::vector<std::shared_ptr<GatheringExchange>> exchanges;
    for (const auto& [id, exchange] : m_exchanges) exchanges.push_back(exchange);
    return exchanges;
}

std::vector<std::shared_ptr<GatheringExchange>> GatheringExchanges::arrivals(
    const std::shared_ptr<GatheringOffer>& offer) const {
    std::vector<std::shared_ptr<GatheringExchange>> waiting;
    for (const auto& [id, exchange] : m_exchanges) {
        // Exchanges without an offer, such as resumes and recoveries, carry a null one. Without
        // the second test a null argument would match them all.
        if (exchange->offer() != offer || !offer) continue;
        if (!exchange->awaitingApproval() && !exchange->awaitingDelegation()) continue;
        // A waiting exchange can already be closing or have lost its purpose; it stays in the
        // table until its close ends, but is no longer shown as an arrival.
        if (exchange->closing() || !exchange->purpose() || !exchange->purpose()->current()) continue;
        waiting.push_back(exchange);
    }
    return waiting;
}

// --- opening -----------------------------------------------------------------------

std::function<bool()> GatheringExchanges::admissionCheck(const Opening& opening, const std::string& group,
                                                         std::shared_ptr<std::weak_ptr<GatheringExchange>> self) {
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<PrivateGroupEngine> engine = m_ports.engine();
    const std::weak_ptr<const MeshIdentity> identity = m_ports.identity();
    const std::weak_ptr<const MeshIdentity> discovery = m_ports.discovery();
    // The generations are read once here and compared on each later call, so the check holds only
    // for the state in which the exchange was opened. If the policy generation was 7 at opening
    // and is 8 now, the check fails for good, even if the settings look the same again.
    const std::int64_t policy = m_ports.policyGeneration();
    const std::string peerId = opening.path.peer;
    const std::optional<PeerProfile> expected = opening.expected;
    // Zero is only a filler without an expected member: the check returns before it compares these
    // two.
    const std::int64_t authorization = expected ? m_ports.authorization(expected->id) : 0;
    const std::int64_t verification = expected ? m_ports.verification(expected->id) : 0;
    const bool route = opening.membership.has_value();
    const bool joining = opening.join.has_value();
    return [this, alive, self, caller = opening.caller, engine, identity, discovery, path = opening.path,
            sessionId = opening.sessionId, policy, peerId, expected, authorization, verification, route, joining,
            group] {
        // The alive test has to stand first, since everything after it reads m_ports through this.
        if (alive.expired() || !m_ports.foreground() || (caller && !caller())) return false;
        const auto heldEngine = engine.lock();
        const auto heldIdentity = identity.lock();
        const auto heldDiscovery = discovery.lock();
        // Locking alone would not notice a replacement, because a running exchange holds the old
        // engine and discovery identity in its setup and keeps them alive. Comparing with what the
        // ports return now is what ends the exchange after a swap.
        if (!heldEngine || !heldIdentity || !heldDiscovery || m_ports.engine() != heldEngine ||
            m_ports.identity() != heldIdentity || m_ports.discovery() != heldDiscovery) {
            return false;
        }
        // Once registered, only while it is still this session's exchange.
        const std::weak_ptr<GatheringExchange> none;
        // A weak pointer that was never assigned and one whose exchange is gone both lock to null.
        // The ownership order tells them apart: only the never assigned one is equivalent to an
        // empty pointer.
        const bool assigned = self->owner_before(none) || none.owner_before(*self);
        // Before registration the session id must be free; afterwards it must lead to this very
        // exchange. The expired test is needed because a vanished exchange and a missing entry are
        // both null and would compare equal.
        if (assigned ? find(sessionId) != self->lock() || self->expired() : find(sessionId) != nullptr) return false;
        MeshRouter* router = m_ports.mesh();
        if (router == nullptr || !router->ownsDirectEgress(path) || m_ports.policyGeneration() != policy) return false;
        if (m_ports.blocked(peerId) || m_ports.suppressed(peerId)) return false;
        // A route exchange rests on its epoch, so the contact rules below do not apply to it; the
        // block and suppression of the mesh peer above still do.
        if (route) return true;
        const bool restricted = m_ports.contactsRestricted();
        // With no expected member there is no contact to look up, so the answer depends on the
        // restriction alone: an open code works only while contacts are not restricted.
        if (!expected) return !restricted;
        if (m_ports.blocked(expected->id) || m_ports.suppressed(expected->id)) return false;
        // Any change to the contact since the opening ends the exchange, for example an
        // authorization that was 3 at opening and is now 4.
        if (m_ports.authorization(expected->id) != authorization ||
            m_ports.verification(expected->id) != verification) {
            return false;
        }
        if (restricted && !m_ports.authorizedContact(expected->id)) return false;
        return joining ? heldEngine->routes().matchesClosedGatheringInvitation(group, *expected)
                       : heldEngine->routes().mayAdmitClosedGatheringMember(group, *expected);
    };
}

std::shared_ptr<GatheringSessionPurpose> GatheringExchanges::purposeFor(const Opening& opening,
                                                                        const std::function<bool()>& allowed,
                                                                        const PeerProfile& publicProfile) {
    const auto engine = m_ports.engine();
    if (!engine) throw GroupAdmissionCancelled();
    // A recovery carries a membership too, so it must be tested before the plain membership case
    // or it would be opened as a resume.
    if (opening.recovering && opening.membership) {
        return engine->gatheringRecovery().openGatheringRecovery(*opening.membership, allowed, opening.expected,
                                                                 opening.resumeInitiator, publicProfile,
                                                                 opening.peer.profile);
    }
    if (opening.membership) {
        return engine->routes().openGroupRouteMembership(*opening.membership, allowed, opening.resumeInitiator,
                                                         publicProfile, opening.peer.profile);
    }
    // An opening that has both an offer and an invitation to join counts as joining; open leaves
    // the offer out of the setup by the same rule.
    if (opening.offer && !opening.join) return GatheringPairing::organize(opening.offer->invitation(), allowed);
    if (opening.join) return std::make_shared<GatheringPairing>(*opening.join, allowed);
    throw GroupAdmissionCancelled();
}

// Throws GroupAdmissionCancelled on a refusal and otherwise returns a registered, started
// exchange. The budget claim comes first, so an opening that fails in a later step has already
// used it.
std::shared_ptr<GatheringExchange> GatheringExchanges::open(Opening opening) {
    // 1 to 4
    m_admission.admit(opening.sessionId, opening.path.peer,
                      opening.expected ? std::optional<std::string>(opening.expected->id) : std::nullopt);
    // 5
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    const std::shared_ptr<const MeshIdentity> identity = m_ports.identity();
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    TimerFactory* timers = m_ports.timers();
    if (!engine || !identity || !discovery || timers == nullptr) throw GroupAdmissionCancelled();
    const PeerProfile localProfile = m_ports.localProfile();
    // The discovery identity, its generation and the public profile are taken together once, and
    // the session is given this same set whenever it asks. A later discovery identity is not
    // slipped in; it makes the admission check fail instead.
    CurrentDiscovery proof;
    proof.generation = m_ports.discoveryGeneration();
    proof.identity = discovery;
    proof.profile = m_ports.publicProfile();
    std::string group;
    // The order matches purposeFor, where a membership also goes before an invitation and an
    // invitation before an offer, so the group and the purpose come from the same source.
    if (opening.membership) {
        group = opening.membership->group();
    } else if (opening.join) {
        group = opening.join->group();
    } else if (opening.offer) {
        group = opening.offer->group();
    }
    // 6
    auto self = std::make_shared<std::weak_ptr<GatheringExchange>>();
    // The check needs to recognise an exchange that does not exist yet, so it shares this empty
    // slot, which is filled after construction. The slot is weak because the exchange owns the
    // check through its setup, and a strong reference would keep the exchange alive forever.
    const std::function<bool()> allowed = admissionCheck(opening, group, self);
    if (!allowed()) throw GroupAdmissionCancelled();
    // 7
    const std::shared_ptr<GatheringSessionPurpose> purpose = purposeFor(opening, allowed, proof.profile);
    if (!purpose) throw GroupAdmissionCancelled();
    // 8
    GatheringExchange::Setup setup;
    // Recovery is asked first because its opening also has a membership.
    setup.kind = opening.recovering  ? GatheringExchangeKind::recovery
                 : opening.membership ? GatheringExchangeKind::resume
                                      : GatheringExchangeKind::join;
    setup.peer = opening.peer;
    setup.path = opening.path;
    setup.sessionId = opening.sessionId;
    setup.group = group;
    setup.purpose = purpose;
    setup.offer = opening.join ? nullptr : opening.offer;
    setup.membership = opening.membership;
    setup.selector = opening.selector;
    setup.resumeInitiator = opening.resumeInitiator;
    setup.engine = engine;
    setup.discovery = discovery;
    setup.allowed = allowed;
    const std::weak_ptr<bool> alive = m_alive;
    const PeerProfile meshProfile = opening.peer.profile;
    const std::optional<PeerProfile> expected = opening.expected;
    const bool requestedByUser = opening.join.has_value();
    setup.makeSession = [this, alive, timers, identity, localProfile, discovery, proof, purpose, meshProfile,
                         expected, requestedByUser](FrameLink& link) {
        SecureSessionOptions options;
        options.gathering = purpose;
        options.keepAlive = false;
        options.requestedByUser = requestedByUser;
        options.currentDiscovery = [proof]() -> std::optional<CurrentDiscovery> { return proof; };
        // The private-peer check: the peer's public profile is the mesh
        // peer's, its authenticated one neither blocked nor suppressed, the
        // expected member's when one is, and a known contact's own keys.
        options.verifyPrivatePeer = [this, alive, purpose, meshProfile, expected](
                                        PeerProfile hello, PeerProfile authenticated, bool) -> QCoro::Task<bool> {
            // The alive test guards the use of m_ports. The hello must show the keys the mesh peer
            // was seen with, which ties the session to the device on this link, while the block
            // list is asked about the authenticated id.
            bool accepted = !alive.expired() && purpose->current() && sameKeyTexts(hello, meshProfile) &&
                            !m_ports.blocked(authenticated.id) && !m_ports.suppressed(authenticated.id);
            if (accepted && expected) accepted = PrivateGroup::sameKeys(*expected, authenticated);
            if (accepted) {
                // An id that is not a known contact passes here; a known one must show both keys
                // stored for it, so nobody can appear under a contact's id with other keys.
                if (const auto known = m_ports.knownContact(authenticated.id)) {
                    accepted = sameKeyTexts(*known, authenticated);
                }
            }
            // The answer is already computed, and it goes into the coroutine as a parameter. The
            // frame then owns its copy and does not depend on captures of a lambda that may be
            // gone.
            return QCoro::Task<bool>([](bool answer) -> QCoro::Task<bool> { co_return answer; }(accepted));
        };
        return std::make_shared<SecureSession>(
            *timers, [this] { return m_ports.now(); }, link, identity, purpose->initiator(), localProfile, discovery,
            proof.profile, std::move(options));
    };
    // 9
    auto exchange = std::make_shared<GatheringExchange>(*this, std::move(setup));
    *self = exchange;
    // The slot and the table entry must both be set before start: once the slot is assigned, the
    // check fails unless the table leads to the same exchange, and the session would be refused as
    // it begins.
    m_exchanges[opening.sessionId] = exchange;
    exchange->start();
    return exchange;
}

// --- received frames ---------------------------------------------------------------

void GatheringExchanges::receive(MeshPeer peer, GatheringLinkFrame frame) {
    // 5
    if (const auto exchange = find(frame.session)) {
        // Knowing a session id is not enough for a frame to get in; deliver still compares the
        // link, the peer and the selector.
        deliver(*exchange, peer, frame);
        return;
    }
    // 6
    if (!GatheringLinkFrame::isSessionStart(frame.data)) return;
    openFromFrame(peer, frame);
}

void GatheringExchanges::openFromFrame(const MeshPeer& peer, const GatheringLinkFrame& frame) {
    const std::string peerId = gatheringPeerId(peer);
    const auto engine = m_ports.engine();
    const auto discovery = m_ports.discovery();
    // An opening needs the link the frame came in on, so a frame without direct ingress cannot
    // start a session.
    if (peerId.empty() || !engine || !discovery || !peer.directIngress) return;
    // 7
    std::optional<GatheringEpoch> epoch;
    if (frame.routeFrame()) {
        const bool recovery = frame.kind == GatheringLinkFrame::Kind::recovery;
        try {
            // A recovery is looked up among gathering routes only; a resume names no scope. No
            // epoch means the selector fits no route here, and the frame is dropped without a log
            // line.
            epoch = engine->routes().gatheringRendezvous(
                peerId, discovery->id(), frame.session, frame.selector.value_or(std::string()),
                recovery ? std::optional<GroupRouteScope>(GroupRouteScope::gathering) : std::nullopt);
        } catch (const std::exception& error) {
            m_ports.warn(std::string("Gathering rendezvous unreadable: ") + error.what());
            return;
        }
        if (!epoch) return;
    }
    // 8
    const bool bluetoothOnly = epoch && epoch->scope() == GroupRouteScope::fixed;
    // The path is asked for on the link that brought the frame, and for a fixed route on Bluetooth
    // only. Frames for an offer have no epoch and so no such limit.
    const auto path = m_ports.path(peerId, peer.directIngress->linkId, bluetoothOnly);
    if (!path) return;
    // 9
    if (const auto running = withPeer(peerId)) {
        // Both members may start a resume at once, and each then finds its own running when the
        // other's first frame arrives. The side with the greater id gives way: with ids "a" and
        // "b", "b" closes its own and takes the frame, while "a" drops the frame and keeps its
        // own. Both compare the same two ids, so they do not both yield or both insist.
        if (frame.routeFrame() && running->routeExchange() && running->resumeInitiator() &&
            discovery->id().compare(peerId) > 0 && !m_yields.contains(peerId)) {
            // The mark stays until the close has ended, so repeated first frames from the peer do
            // not start a second yield.
            m_yields.insert(peerId);
            m_tasks.start([this, alive = m_alive, running, peer, frame] {
                return yieldTo(this, alive, running, peer, frame);
            });
        }
        return;
    }
    Opening opening;
    opening.peer = peer;
    opening.path = *path;
    opening.sessionId = frame.session;
    opening.selector = frame.selector;
    if (epoch) {
        opening.membership = epoch;
        opening.recovering = frame.kind == GatheringLinkFrame::Kind::recovery;
    } else {
        const std::shared_ptr<GatheringOffer> offer = m_ports.openOffer ? m_ports.openOffer() : nullptr;
        const auto code = offer ? offer->qr() : std::nullopt;
        if (!code) return;
        // A closed code admits only a recognised contact that the group may take in. It becomes
        // the expected member, so the budget is claimed for it and its keys are checked in the
        // session. An open code leaves the expected member empty.
        if (!code->open()) {
            const auto contact = m_ports.recognizedContact(peer.profile);
            if (!contact || (m_ports.contactsRestricted() && !m_ports.authorizedContact(contact->id)) ||
                !engine->routes().mayAdmitClosedGatheringMember(code->group(), *contact)) {
                return;
            }
            opening.expected = contact;
        }
        opening.offer = offer;
        const std::weak_ptr<GatheringOffer> weakOffer = offer;
        // This becomes part of the admission check, so the exchange stops being current once the
        // offer is replaced, withdrawn or left without a code. The port needs no null test here,
        // since the offer came from it.
        opening.caller = [this, alive = std::weak_ptr<bool>(m_alive), weakOffer] {
            const auto held = weakOffer.lock();
            return !alive.expired() && held && m_ports.openOffer() == held && held->qr().has_value();
        };
    }
    std::shared_ptr<GatheringExchange> opened;
    try {
        opened = open(std::move(opening));
    } catch (const GroupAdmissionCancelled&) {
        // A refusal is an ordinary outcome and ends quietly; other failures are logged. Neither
        // reaches the caller of receive.
        return;
    } catch (const std::exception& error) {
        m_ports.warn(std::string("Gathering exchange not opened: ") + error.what());
        return;
    }
    // 10: the first frame is the new session's first.
    deliver(*opened, peer, frame);
}

void GatheringExchanges::deliver(GatheringExchange& exchange, const MeshPeer& peer, const GatheringLinkFrame& frame) {
    const auto& ingress = peer.directIngress;
    // A frame with the right session id that arrives over another link or from another peer is
    // dropped, so a session stays on the path it was opened on.
    if (!ingress || exchange.path().linkId != ingress->linkId || exchange.path().peer != ingress->peer) return;
    // Both selectors are empty for an offer's exchange, and they compare equal then; a route frame
    // cannot enter such a session, nor the other way round.
    if (exchange.selector() != frame.selector || !exchange.current()) return;
    MeshRouter* router = m_ports.mesh();
    std::shared_ptr<const MeshReceivedLifetime> lifetime;
    // The lifetime stays null when there is no router or it has none for this peer, and the frame
    // is delivered all the same.
    if (router != nullptr) {
        if (auto received = router->receivedLifetime(peer)) {
            lifetime = std::make_shared<const MeshReceivedLifetime>(std::move(*received));
        }
    }
    try {
        exchange.deliver(SecureSessionFrame(frame.data, ingress, lifetime));
    } catch (const FormatError&) {
        // No session frame: dropped like any other unwanted frame.
    }
}

// Static with every argument by value, because the coroutine can outlive both the call that
// started it and the object itself. It waits for the full close, as the peer counts as busy until
// exchangeEnded has removed the old entry.
QCoro::Task<void> GatheringExchanges::yieldTo(GatheringExchanges* self, std::shared_ptr<bool> alive,
                                              std::shared_ptr<GatheringExchange> own, MeshPeer peer,
                                              GatheringLinkFrame frame) {
    const std::string peerId = own->path().peer;
    const SharedResult<void> closing = own->close();
    try {
        co_await closing;
    } catch (...) {
        // A failed close must clear the mark too, or this peer could never be yielded to again.
        if (*alive) self->m_yields.erase(peerId);
        throw;
    }
    if (!*alive) co_return;
    self->m_yields.erase(peerId);
    MeshRouter* router = self->m_ports.mesh();
    // The link may have gone while the close ran, so its ownership is asked again. The frame then
    // passes through receive from the start, with every check repeated against the present state.
    if (router != nullptr && peer.directIngress && router->ownsDirectIngress(*peer.directIngress)) {
        self->receive(std::move(peer), std::move(frame));
    }
    if (self->m_ports.wakeResumes) self->m_ports.wakeResumes();
}

// --- closing -----------------------------------------------------------------------

void GatheringExchanges::exchangeEnded(GatheringExchange& exchange) {
    const auto found = m_exchanges.find(exchange.sessionId());
    const std::string sessionId = exchange.sessionId();
    // The map may hold the last reference: it goes after the bookkeeping.
    std::shared_ptr<GatheringExchange> keep;
    // Only an entry that is still this exchange is removed, so another one under the same id would
    // stay registered.
    if (found != m_exchanges.end() && found->second.get() == &exchange) {
        keep = std::move(found->second);
        m_exchanges.erase(found);
    }
    // The id is retired before the slot is announced as free, so an opening set off by slotFreed
    // already finds it among the retired ones.
    if (m_ports.retireSession) m_ports.retireSession(sessionId);
    if (m_ports.slotFreed) m_ports.slotFreed();
}

// A null offer closes all exchanges. Every close is started before any is awaited, so they run
// side by side; the loop uses a snapshot because a close may change the table.
SharedResult<void> GatheringExchanges::closeAll(const std::shared_ptr<GatheringOffer>& offer) {
    std::vector<SharedResult<void>> closings;
    for (const auto& exchange : snapshot()) {
        if (offer && exchange->offer() != offer) continue;
        closings.push_back(exchange->close());
    }
    SharedResult<void> all;
    if (closings.empty()) {
        all.complete();
        return all;
    }
    // If the task owner takes no more work, the result completes at once; the closes are already
    // under way but are not waited for.
    if (!m_tasks.start([closings, all] { return closeEach(closings, all); })) all.complete();
    return all;
}

QCoro::Task<void> GatheringExchanges::closeEach(std::vector<SharedResult<void>> closings, SharedResult<void> all) {
    std::exception_ptr first;
    for (const SharedResult<void>& closing : closings) {
        try {
            co_await closing;
        } catch (...) {
            // The first failure is kept and the loop goes on, so the result never arrives before
            // the last close has ended. If the second and third of three fail, all three are
            // awaited and the second's error is reported.
            if (!first) first = std::current_exception();
        }
    }
    if (first) {
        all.fail(first);
    } else {
        all.complete();
    }
}

QCoro::Task<void> GatheringExchanges::settle() {
    // The exchanges close before the task owner does, since closeAll needs it to run closeEach. A
    // failed close is only logged, so the task owner is still closed afterwards.
    const SharedResult<void> closing = closeAll();
    try {
        co_await closing;
    } catch (const std::exception& error) {
        m_ports.warn(std::string("Gathering exchange close failed: ") + error.what());
    }
    auto ending = m_tasks.close();
    co_await ending;
}

}  // namespace ulvox::transport

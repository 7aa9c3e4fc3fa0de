/*
 * Connects the contact trust companions to the transport service in both directions. The bind
 * functions fill the hook tables with closures that hold a raw service pointer and look up the
 * part they need when called, so the service must outlive them. makeContactTrust fills those
 * tables, builds the trust object from them and then has attachContactTrust point the pairing,
 * contact host and life hooks back at its companions. The pairing must therefore exist first, and
 * the trust object must live for as long as those hooks can be called.
 */
#include "ulvoxen_app/transport_service/transport_contact_trust_binding.h"

#include <QObject>
#include <QPointer>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/contacts/secure_session_view.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/transport_contact_trust_ports.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_contact_host.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

// What the user interface probes answer, with the shell's fallbacks: no
// visibility guard counts as visible, and without a native focus reader the
// foreground flag answers.
std::function<bool()> visibleContent(TransportService& service) {
    const auto& ui = service.dependencies().appUi;
    if (!ui) return [] { return true; };
    return ui->captureVisibleContent();
}

bool uiForeground(TransportService& service) { return service.hasUi() && service.directLinks().uiForeground; }

// A missing access service counts as restricted, so the answer errs towards refusing.
bool restricted(TransportService& service) {
    const auto& access = service.dependencies().contactAccess;
    return !access || access->restricted.value();
}

// Without a login controller the answer is no, in line with restricted() above.
bool mayCommunicate(TransportService& service) {
    const auto& login = service.dependencies().login;
    return login && login->canCommunicate();
}

std::string localDeviceId(TransportService& service) {
    const auto& login = service.dependencies().login;
    return login ? login->userId.value().toStdString() : std::string();
}

// Searches the known contacts in order and takes the first with this ID. An unknown ID gives
// nullopt, which a caller can tell from a contact whose name is empty.
std::optional<std::string> knownContactName(TransportService& service, const std::string& contactId) {
    for (const auto& contact : service.discoveryIdentity().knownContacts()) {
        if (contact.id == contactId) return contact.name;
    }
    return std::nullopt;
}

// The direct ingress the router holds for the alias, else that of the
// alias's mesh pairing.
std::shared_ptr<MeshDirectIngress> directIngressOf(TransportService& service, const std::string& alias) {
    const MeshPeer* peer = service.mesh().routes().peers().find(alias);
    if (peer != nullptr && peer->directIngress) return peer->directIngress;
    const auto attempt = service.meshPairing().attempt(alias);
    return attempt ? attempt->directIngress : nullptr;
}


// The hooks that return tasks take their strings by value: a coroutine copies such a parameter
// into its frame, whereas a reference could dangle once the task is suspended. Captures stay in
// the closure instead, so the hook table has to outlive a running task that still reads them.
void bindVerification(VerificationHooks& hooks, TransportService& service) {
    TransportService* s = &service;
    hooks.clearDiscoveryVerification = [s](std::string contactId) -> QCoro::Task<void> {
        co_await s->discoveryIdentity().clearVerification(contactId);
    };
    hooks.setDiscoveryRecognition = [s](std::string contactId, bool enabled) -> QCoro::Task<void> {
        co_await s->discoveryIdentity().setRecognition(contactId, enabled);
    };
    hooks.removeTrustedPeer = [s](std::string contactId) -> QCoro::Task<void> {
        // Without a trusted peers service the task completes with nothing removed.
        if (const auto& trusted = s->dependencies().trustedPeers) co_await trusted->remove(contactId);
    };
    // Parcels over gathering edges whose check the cleared verification
    // turned false end now.
    hooks.retireObsoleteGatheringParcels = [s] { s->gatherings().retireObsoleteParcels(); };
    // The group engine's protected deliveries go when private groups run.
    hooks.retireProtectedDeliveries = [s]() -> QCoro::Task<void> {
        const PairingNeighbourPorts& neighbours = s->meshPairing().neighbours;
        // Nothing is retired while the group engine is not ready; the task then ends at once and
        // the caller sees no difference.
        if (!neighbours.groupEngineReady()) co_return;
        auto retiring = neighbours.retireProtectedDeliveries();
        co_await retiring;
    };
    // Finds the aliases of verification-only pairing sessions that belong to the contact. A
    // session matches through the peer it authenticated itself or through the contact that the
    // discovery identity holds for its alias. For instance, a session under alias a1 whose own
    // peer ID is p1 still matches c1 if a1 is authenticated as c1. The loop only collects names
    // and leaves the session map as it is.
    hooks.verificationPairings = [s](const std::string& contactId) {
        std::vector<std::string> aliases;
        for (const auto& [alias, session] : s->meshPairing().pairingSessions) {
            if (!session || !session->verificationOnly()) continue;
            const auto view = SecureSessionView::of(session.get());
            const auto authenticated = s->discoveryIdentity().authenticated(alias);
            if (view->authenticatedPeerId() == contactId || (authenticated && authenticated->id == contactId)) {
                aliases.push_back(alias);
            }
        }
        return aliases;
    };
    hooks.expireConversationConsents = [s] { s->pairing().consent().expireConversationConsents(); };
    hooks.withdrawIntroductions = [s](const std::string& contactId) { s->withdrawIntroductions(contactId); };
    hooks.announceProfile = [s] { return s->pairing().hooks().announceProfile(); };
    hooks.refreshPeers = [s] { return s->lifeHooks().refreshPeers(); };
    hooks.withdrawDeferredPrekeys = [s](std::string fingerprint) -> QCoro::Task<void> {
        co_await s->deferredDelivery().withdraw(fingerprint);
    };
    hooks.unregisterConnection = [s](const std::string& contactId) {
        const auto& connections = s->dependencies().connections;
        // The registry can be missing in two ways: no accessor was supplied, or the accessor
        // returns null. In both cases there is nothing to unregister.
        const auto registry = connections ? connections() : nullptr;
        if (registry) (void)registry->unregisterConnection(contactId);
    };
    hooks.closeDirectSessions = [s](const std::string& contactId, const std::string& reason) {
        for (const auto& endpointId : s->directSessions().endpointIds()) {
            // An endpoint that yields no view is passed over. More than one session may belong to
            // the same contact, so the loop goes on after a match, and it does not wait on what
            // close returns.
            const auto view = SecureSessionView::of(s->directSessions().session(endpointId));
            if (view && view->authenticatedPeerId() == contactId) (void)view->close(reason);
        }
    };
}
// Gives the identity changes their view of the application, the mesh and the local network.
// Several hooks hand out a further closure that captures the state of this moment; the companion
// can call it later to learn whether that state still holds.
void bindIdentityChanges(IdentityChangeHooks& hooks, TransportService& service) {
    TransportService* s = &service;
    hooks.closed = [s] { return s->closed(); };
    hooks.hasUi = [s] { return s->hasUi(); };
    hooks.uiForeground = [s] { return uiForeground(*s); };
    hooks.captureVisibleContent = [s] { return visibleContent(*s); };
    hooks.appHasForegroundFocus = [s] { return std::optional<bool>(appHasForegroundFocus(s->dependencies().nativeFocus, uiForeground(*s))); };
    hooks.canCommunicate = [s] { return mayCommunicate(*s); };
    hooks.localDeviceId = [s] { return localDeviceId(*s); };
    hooks.contactsRestricted = [s] { return restricted(*s); };
    hooks.blocked = [s](const std::string& id) { return s->contactBook().blocked(id); };
    hooks.now = [s] { return s->now(); };
    hooks.contactName = [s](const std::string& contactId) { return knownContactName(*s, contactId); };
    hooks.isAuthorizedContact = [s](const std::string& id) { return s->contactBook().isAuthorizedContact(id); };

    // The profile is returned by value, so the caller keeps no pointer into the router's peer
    // table.
    hooks.meshPeerProfile = [s](const std::string& alias) -> std::optional<PeerProfile> {
        const MeshPeer* peer = s->mesh().routes().peers().find(alias);
        if (peer == nullptr) return std::nullopt;
        return peer->profile;
    };
    hooks.hasRoute = [s](const std::string& alias) { return s->mesh().hasRoute(alias); };
    // Returns a check tied to one particular egress. The result is an empty function when the
    // alias has no direct ingress, the link is not an in-person one, the router no longer owns the
    // ingress, or no egress exists for it, so it must be tested before it is called.
    hooks.inPersonEgress = [s](const std::string& alias) -> std::function<bool()> {
        const auto found = directIngressOf(*s, alias);
        if (!found) return {};
        const MeshDirectIngress& ingress = *found;
        if (!MeshPairingExchange::inPersonLink(ingress.linkId) || !s->mesh().ownsDirectIngress(ingress)) return {};
        const auto egress = s->mesh().directEgress(alias, ingress.linkId);
        if (!egress) return {};
        // The check compares against the captured egress and does not look the alias up again. If
        // the alias later moves from egress e1 to e2 and the router gives up e1, the answer
        // becomes false even though the peer is still reachable.
        return [s, egress = *egress] { return !s->closed() && s->mesh().ownsDirectEgress(egress); };
    };
    // Hands out the egress for the link of the alias's ingress. A result says nothing about
    // whether that link is an in-person one; inPersonEgress makes that test.
    hooks.inPersonExactLink = [s](const std::string& alias) -> std::optional<MeshDirectEgress> {
        const auto found = directIngressOf(*s, alias);
        if (!found) return std::nullopt;
        return s->mesh().directEgress(alias, found->linkId);
    };
    // A missing route becomes an empty function, so the caller tests the function itself before
    // calling it.
    hooks.captureLearnedRoute = [s](const std::string& alias) -> std::function<bool()> {
        auto learned = s->mesh().captureLearnedRoute(alias);
        if (!learned) return {};
        return std::move(*learned);
    };
    hooks.meshRevision = [s] { return static_cast<std::uint64_t>(s->lifecycle().meshRevision()); };
    // Finds a peer to ask again for a contact, and returns it only if its identity still leads to
    // that contact. The peer must be requestable and carry an identity whose public ID is not
    // blocked.
    hooks.retryPeer = [s](const std::string& contactId) -> std::optional<PairingPeer> {
        auto peer = s->pairing().requests().requestablePeer(contactId);
        if (!peer || !peer->profile.identity) return std::nullopt;
        const std::string publicId = MeshIdentity::publicId(*peer->profile.identity);
        if (s->contactBook().blocked(publicId)) return std::nullopt;
        // The discovery identity is asked first, and the contact book only when it knows nothing.
        // Whichever answers must name the contact asked for: if public ID p1 resolves to c2 while
        // c1 was requested, no peer is returned.
        std::optional<PeerProfile> resolved = s->discoveryIdentity().authenticated(publicId);
        if (!resolved) resolved = s->contactBook().recognized(peer->profile);
        if (!resolved || resolved->id != contactId) return std::nullopt;
        // The peer leaves under its public ID, whatever alias it was found by.
        peer->alias = publicId;
        return peer;
    };

    hooks.lanAvailable = [s] { return s->lanPeers().lanTransport() != nullptr; };
    // No LAN transport at all counts as not paused; lanAvailable reports that case.
    hooks.lanPausedForTemporaryNetwork = [s] {
        LanTransport* lan = s->lanPeers().lanTransport();
        return lan != nullptr && lan->isPaused();
    };
    hooks.lanServices = [s] { return s->lanDiscovery().services(); };
    // Tells whether a service captured earlier is still announced unchanged. The first record with
    // the same key decides: if it was captured with port 5000 and is now listed with port 5001,
    // the answer is false, and no further record is tried. A key that has vanished gives false as
    // well.
    hooks.lanServiceStill = [s](const std::string& key, const LanServiceRecord& captured) {
        for (const auto& found : s->lanDiscovery().services()) {
            if (lanServiceKey(found) != key) continue;
            return found.port == captured.port && found.hostAddresses == captured.hostAddresses &&
                   found.attributes == captured.attributes;
        }
        return false;
    };
    hooks.lanConnect = [s](IdentityChangeHooks::LanRenewal renewal) -> QCoro::Task<void> {
        LanTransport* lan = s->lanPeers().lanTransport();
        // Thrown inside a coroutine, this error reaches the caller when it awaits the task, not at
        // the call itself.
        if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        LanConnectOptions options;
        options.contactId = renewal.contactId;
        options.recipientAlias = renewal.alias;
        options.requestedByUser = true;
        options.requestedConversationAt = renewal.conversationGestureAt;
        options.openingCurrent = renewal.openingCurrent;
        options.onOwned = [onOwned = renewal.onOwned](SecureSession& session) {
            // The closer handed to onOwned may be kept longer than the session lives. The QPointer
            // turns null when the session is destroyed, and closing then does nothing.
            QPointer<SecureSession> guarded(&session);
            onOwned(&session, [guarded](std::string reason) -> QCoro::Task<void> {
                if (guarded) co_await guarded->close(reason);
            });
        };
        co_await lan->connect(renewal.address, std::move(options));
    };

    hooks.requestMeshPeer = [s](std::string alias, bool inPerson, std::optional<ProtocolTime> gestureAt,
                                std::shared_ptr<void> change) -> QCoro::Task<bool> {
        MeshPeerRequest options;
        options.inPerson = inPerson;
        options.conversationGestureAt = gestureAt;
        options.identityChange = std::move(change);
        co_return co_await s->pairing().requests().requestMeshPeer(std::move(alias), std::move(options));
    };
    hooks.removeRequest = [s](const std::string& alias) { s->pairing().requests().removeRequest(alias); };
    // The address is only a token for comparing one request with another and is null when the
    // alias has none. It carries no ownership, so it does not keep the request alive.
    hooks.pendingRequest = [s](const std::string& alias) -> const void* {
        const auto& requests = s->pairing().requests().pairingRequests;
        const auto found = requests.find(alias);
        return found == requests.end() ? nullptr : found->second.get();
    };
    // Works like pendingRequest above: an identity to compare, null without a session.
    hooks.pairingSession = [s](const std::string& alias) -> const void* {
        const auto& sessions = s->meshPairing().pairingSessions;
        const auto found = sessions.find(alias);
        return found == sessions.end() ? nullptr : found->second.get();
    };
    // Captures the session found now, so a later session under the same alias is not closed by
    // mistake. An unknown alias gives an empty function.
    hooks.pairingSessionCloser = [s](const std::string& alias) -> std::function<QCoro::Task<void>(std::string)> {
        const auto& sessions = s->meshPairing().pairingSessions;
        const auto found = sessions.find(alias);
        if (found == sessions.end()) return {};
        return [weak = std::weak_ptr<SecureSession>(found->second)](std::string reason) -> QCoro::Task<void> {
            // The weak pointer lets the session end in the meantime, and the closer then does
            // nothing. Once locked, the local shared pointer sits in the coroutine frame and keeps
            // the session alive until close has finished.
            if (const auto session = weak.lock()) co_await session->close(reason);
        };
    };
    // The message service's mark of a change under way is bound with the
    // message hooks (TransportService::bindMessageHooks); the in-person
    // window's answers by the companion itself.
}
// Gives the in-person window its view of the service. Peers are handed over as copies in vectors,
// so the window can go through them while the router's and the pairing's own tables change.
void bindInPerson(InPersonHooks& hooks, TransportService& service) {
    TransportService* s = &service;
    hooks.closed = [s] { return s->closed(); };
    hooks.hasUi = [s] { return s->hasUi(); };
    // This is the plain flag; hasUi is a hook of its own here, whereas the uiForeground helper
    // combines the two.
    hooks.uiForeground = [s] { return s->directLinks().uiForeground; };
    hooks.canCommunicate = [s] { return mayCommunicate(*s); };
    hooks.now = [s] { return s->now(); };
    hooks.blocked = [s](const std::string& id) { return s->contactBook().blocked(id); };
    hooks.contactsRestricted = [s] { return restricted(*s); };
    hooks.localDeviceId = [s] { return localDeviceId(*s); };
    hooks.captureVisibleContent = [s] { return visibleContent(*s); };
    hooks.appHasForegroundFocus = [s] { return std::optional<bool>(appHasForegroundFocus(s->dependencies().nativeFocus, uiForeground(*s))); };
    hooks.contactName = [s](const std::string& contactId) { return knownContactName(*s, contactId); };
    hooks.meshPeers = [s] {
        std::vector<std::pair<std::string, PeerProfile>> peers;
        for (const auto& [alias, peer] : s->mesh().routes().peers()) peers.emplace_back(alias, peer.profile);
        return peers;
    };
    hooks.hasDirectAdditionRoute = [s](const std::string& alias) {
        return s->meshPairing().hasDirectAdditionRoute(alias);
    };
    hooks.inPersonPeers = [s] {
        const auto& peers = s->meshPairing().inPersonPeers;
        return std::vector<std::string>(peers.begin(), peers.end());
    };
    // An alias without a session gives a null handle.
    hooks.pairingSession = [s](const std::string& alias) -> SessionHandle {
        const auto& sessions = s->meshPairing().pairingSessions;
        const auto found = sessions.find(alias);
        return found == sessions.end() ? nullptr : SecureSessionView::of(found->second);
    };
    hooks.removeRequest = [s](const std::string& alias, bool notifyPeer) {
        s->pairing().requests().removeRequest(alias, notifyPeer);
    };
    // Pushes each new generation to the direct sessions, which hold a copy. The mesh pairing
    // instead asks the window for the current value, through the hook set in attachContactTrust.
    hooks.generationChanged = [s](std::uint64_t generation) {
        s->directSessions().inPersonAdditionGeneration = generation;
    };
}

void bindRecordings(ContactRecordingHooks& hooks, TransportService& service) {
    TransportService* s = &service;
    hooks.blocked = [s](const std::string& id) { return s->contactBook().blocked(id); };
    // Sessions are looked up by address, so the untyped pointer must have come from a
    // SecureSession; the cast does not check this.
    hooks.declined = [s](const void* session) {
        return s->meshPairing().declinedSessions.contains(static_cast<const SecureSession*>(session));
    };
    hooks.contactsRestricted = [s] { return restricted(*s); };
    hooks.contactPermitted = [s](const std::string& id) { return s->contactBook().contactPermitted(id); };
    hooks.pairingRequest = [s](const std::string& key) -> std::optional<RecordingPairingRequest> {
        const auto& requests = s->pairing().requests().pairingRequests;
        const auto found = requests.find(key);
        // A key whose entry is empty is treated like a key that is not there.
        if (found == requests.end() || !found->second) return std::nullopt;
        const auto& fields = found->second->fields();
        return RecordingPairingRequest{fields.deviceId, fields.name, fields.outgoing, fields.wave};
    };
    // The contact confirmation is shown by the companion's in-person window.
    hooks.hasConversationConsent = [s](const std::string& id) { return s->contactBook().hasConversationConsent(id); };
    hooks.introductionRevision = [s] { return static_cast<std::int64_t>(s->lifecycle().introductionRevision()); };
    hooks.introductionsCurrent = [s] { return s->contactIntroductions().introductionsAvailable(); };
    hooks.introductionPresentation = [s](const std::string& id) -> std::optional<IntroductionStatus> {
        const ContactIntroductionService* introductions = s->contactIntroductions().introductionService();
        // Without an introduction service there is no status to present, so the answer is nullopt.
        return introductions ? introductions->presentationFor(id) : std::nullopt;
    };
}

}  // namespace

// The port values below are matched to the fields of Ports by position, so their order has to
// follow that struct. The four empty braces at the end are the hook tables, filled straight
// afterwards.
std::unique_ptr<TransportContactTrust> makeContactTrust(TransportService& service) {
    TransportService* s = &service;
    TransportPairing& pairing = service.pairing();
    TransportContactTrust::Ports ports{
        service.contactState(),
        pairing.requests(),
        pairing.hooks(),
        service.dependencies().timers,
        service.lifecycle().tasks().token(),
        [s]() -> DiscoveryIdentity& { return s->discoveryIdentity(); },
        [s]() -> ContactBook& { return s->contactBook(); },
        [s](std::function<void()> changed) {
            // The lifecycle state is both sender and context object, so the connection also ends
            // when that object is destroyed.
            return QObject::connect(&s->lifecycle(), &TransportLifecycleState::meshRevisionChanged, &s->lifecycle(),
                                    std::move(changed));
        },
        {},
        {},
        {},
        {}};
    // The tables have to be complete before the constructor call below, which moves them out of
    // ports.
    bindVerification(ports.verification, service);
    bindIdentityChanges(ports.identityChanges, service);
    bindInPerson(ports.inPerson, service);
    bindRecordings(ports.recordings, service);
    auto trust = std::make_unique<TransportContactTrust>(std::move(ports));
    // Attaching needs the finished companions, since the hooks it sets hold pointers to them.
    attachContactTrust(*trust, service);
    return trust;
}

// Points the service's hooks at the companions inside trust. Call it once for a service:
// enterBackground and closePairing wrap the hook they find, so a second call would wrap them again
// and run the same steps twice.
void attachContactTrust(TransportContactTrust& trust, TransportService& service) {
    ContactIdentityChanges* changes = &trust.identityChanges();
    InPersonAddition* inPerson = &trust.inPerson();
    const auto recordFrom = [](const std::shared_ptr<void>& change) {
        // The cast has no runtime check, so an untyped change passed to these hooks must really be
        // a ContactIdentityChangeRecord. The returned pointer shares ownership with the one passed
        // in.
        return std::static_pointer_cast<ContactIdentityChangeRecord>(change);
    };
    PairingHooks& pairing = service.pairing().hooks();
    pairing.identityChangeCurrent = [changes, recordFrom](const std::shared_ptr<void>& change) {
        // A null change is never current, and the companion is not asked about it.
        return change && changes->identityChangeCurrent(recordFrom(change));
    };
    pairing.markInvitePending = [recordFrom](const std::shared_ptr<void>& change) {
        if (change) recordFrom(change)->invitePending = true;
    };
    pairing.retireInvitedIdentityChange = [changes](const std::string& alias) {
        changes->retireInvitedIdentityChange(alias);
    };
    pairing.retireContactIdentityChange = [changes](const std::string& contactId) {
        changes->retireContactIdentityChange(contactId);
    };
    // The value is read from the window at each call, so the pairing does not have to be told when
    // it changes.
    service.meshPairing().requests.inPersonAdditionGeneration = [inPerson] {
        return inPerson->inPersonAdditionGeneration();
    };

    // The contact book asks about the change it replaces the contact for.
    TransportContactHost& host = service.contactHost();
    // Owning a change takes more than its being current: it must also be the one accepted for this
    // contact. If c1 has accepted r1, another record r2 may pass changeCurrent below and still
    // fail here.
    host.ownsChange = [changes](const std::string& contactId, const ContactIdentityChange& change) {
        const auto record = changes->recordOf(change);
        return record && record == changes->accepted(contactId) && changes->identityChangeCurrent(record);
    };
    host.changeCurrent = [changes](const ContactIdentityChange& change) {
        const auto record = changes->recordOf(change);
        return record && changes->identityChangeCurrent(record);
    };
    host.retireChange = [changes](ContactIdentityChange& change, bool close) {
        // A change without a record is left alone.
        if (const auto record = changes->recordOf(change)) changes->retireIdentityChange(record, close);
    };

    TransportLifeHooks& life = service.lifeHooks();
    life.retireContactIdentityChanges = [changes] { changes->retireContactIdentityChanges(); };
    life.inPersonAdditionActive = [inPerson] { return inPerson->inPersonAdditionActive(); };
    life.refreshInPersonPeers = [inPerson] { inPerson->refreshInPersonPeers(); };
    // Going to the background ends every identity change and the window.
    life.enterBackground = [previous = life.enterBackground, changes, inPerson] {
        previous();
        changes->retireContactIdentityChanges();
        inPerson->endInPersonAddition();
    };
    // The window ends before the earlier closing step starts, so that step no longer meets an
    // active in-person addition. As above, the earlier hook must exist. It lives in this closure,
    // so closePairing must not be replaced while its task is running.
    life.closePairing = [previous = life.closePairing, inPerson]() -> QCoro::Task<void> {
        inPerson->endInPersonAddition();
        co_await previous();
    };
}

}  // namespace ulvox::transport

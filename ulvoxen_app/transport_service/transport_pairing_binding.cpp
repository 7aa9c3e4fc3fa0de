#include "ulvoxen_app/transport_service/transport_pairing_binding.h"

#include <map>
#include <memory>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/contacts/secure_session_view.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/links/fast_lane/hotspot_approval.h"


namespace ulvox::transport {

namespace {

using MetadataHandle = std::shared_ptr<const ConnectionMetadata>;

PairingPeer meshPairingPeer(const std::string& alias, const MeshPeer& peer) {
    // FIXME: the mesh router gives no shared handle or generation per peer
    // record yet, so a renewal cannot tell a replaced peer record from the
    // one it captured; it relies on its other checks until the router does.
    return PairingPeer{alias, peer.profile, nullptr};
}

// What revocation reaches through the service: the discovery identity, the
// trusted peers, the blacklist, the preferences and the connection registry.
class ServiceRevocationCollaborators final : public RevocationCollaborators {
public:
    explicit ServiceRevocationCollaborators(TransportService& service) : m_service(service) {}

    void withdrawIntroductions(const std::string& contactId) override { m_service.withdrawIntroductions(contactId); }

    bool hasHotspotApprovals() const override { return m_service.fastLaneState().approvalsBuilt(); }
    void revokeHotspotApprovals(const std::string& contactId) override {
        m_service.fastLaneState().hotspotApprovals().revokePeer(contactId);
    }

    void clearResumeCapabilities(const std::string& contactId) override {
        m_service.meshPrivacy().forgetFileSupport(contactId);
    }
    QCoro::Task<void> withdrawDeferredPrekeys(std::string fingerprint) override {
        co_await m_service.deferredDelivery().withdraw(fingerprint);
    }
    bool hasFastLaneCoordinator() const override { return m_service.fastLaneState().coordinatorBuilt(); }
    QCoro::Task<void> revokeFastLanes(std::string contactId) override {
        auto revoking = m_service.fastLaneState().fastLanes().revoke(std::move(contactId));
        co_await revoking;
    }
    QCoro::Task<void> revokeFileAccess(std::string contactId) override {
        auto revoking = m_service.lifeHooks().revokeFileAccess(std::move(contactId));
        co_await revoking;
    }
    QCoro::Task<void> refreshPeers() override {
        auto refreshing = m_service.lifeHooks().refreshPeers();
        co_await refreshing;
    }

    QCoro::Task<void> unregisterConnection(std::string contactId) override {
        const auto& connections = m_service.dependencies().connections;
        const auto service = connections ? connections() : nullptr;
        if (service) co_await service->unregisterConnection(std::move(contactId));
    }
    QCoro::Task<void> forgetContact(std::string contactId) override {
        co_await m_service.discoveryIdentity().forget(contactId);
    }
    QCoro::Task<void> removeTrustedPeer(std::string contactId) override {
        if (const auto& trusted = m_service.dependencies().trustedPeers) co_await trusted->remove(contactId);
    }
    QCoro::Task<void> deleteMeshPeerPins() override {
        // Named first: GCC 12 never frees a task awaited as a temporary in a
        // condition.
        auto removing = m_service.preferences().remove(kMeshPeerPinsKey);
        if (!co_await std::move(removing)) throw StateError("Mesh peer pins could not be deleted");
    }
    QCoro::Task<void> addToBlacklist(std::string id) override {
        const auto& blacklist = m_service.dependencies().blacklist;
        if (!blacklist) throw StateError("Block could not be saved");
        co_await blacklist->add(std::move(id));
    }

private:
    TransportService& m_service;
};

// The requests' answers from the service's core, mesh router, discovery
// identity, contact book, Noise session policy and direct sessions.
void bindPairingCore(PairingHooks& hooks, TransportService& service) {
    TransportService* s = &service;
    hooks.closed = [s] { return s->closed(); };
    hooks.mayCommunicate = [s] {
        const auto& login = s->dependencies().login;
        return login && login->canCommunicate();
    };
    hooks.contactsRestricted = [s] {
        const auto& access = s->dependencies().contactAccess;
        return !access || access->restricted.value();
    };
    // Only a discovery service that says no screen is attached takes the
    // screen away: without one nothing says the screen is gone, and the
    // user can still renew a conversation on it.
    hooks.uiForeground = [s] { return s->hasUi() && s->directLinks().uiForeground; };
    hooks.now = [s] { return s->now(); };
    hooks.warn = [s](const std::string& text) {
        if (const auto& logging = s->dependencies().logging) logging->logger().warning(text);
    };
    hooks.hasConsentedTextSession = [s](const std::string& peer, const std::string& fingerprint) {
        return s->hasConsentedTextSession(peer, fingerprint);
    };
    hooks.isSecureReady = [s](const std::string& peer) { return s->isSecureReady(peer); };
    hooks.endpointOf = [s](const std::string& deviceId) -> std::optional<std::string> {
        const auto& connections = s->dependencies().connections;
        const auto registry = connections ? connections() : nullptr;
        if (!registry) return std::nullopt;
        return registry->getEndpointId(deviceId);
    };
    // The connection service keeps each device's metadata by value, so the
    // metadata an offer captured is told by its value: the same object
    // answers while the device's metadata stays as it was, a new one once it
    // changed or went.
    hooks.connectionMetadata = [s, held = std::make_shared<std::map<std::string, MetadataHandle>>()](
                                   const std::string& deviceId) -> std::shared_ptr<const void> {
        const auto& connections = s->dependencies().connections;
        const auto registry = connections ? connections() : nullptr;
        const auto metadata = registry ? registry->getConnectionMetadata(deviceId) : std::nullopt;
        if (!metadata) {
            held->erase(deviceId);
            return nullptr;
        }
        MetadataHandle& handle = (*held)[deviceId];
        if (!handle || *handle != *metadata) handle = std::make_shared<const ConnectionMetadata>(*metadata);
        return handle;
    };
    hooks.closePrivateMeshSession = [s](std::string contactId, std::string reason) {
        return s->meshPrivate().closeMeshPrivate(std::move(contactId), std::move(reason));
    };
    hooks.knownPeers = [s] {
        std::vector<PairingPeer> peers;
        for (const auto& [alias, peer] : s->mesh().routes().peers()) peers.push_back(meshPairingPeer(alias, peer));
        return peers;
    };
    hooks.meshPeer = [s](const std::string& alias) -> std::optional<PairingPeer> {
        const MeshPeer* peer = s->mesh().routes().peers().find(alias);
        if (peer == nullptr) return std::nullopt;
        return meshPairingPeer(alias, *peer);
    };
    hooks.hasRoute = [s](const std::string& alias) { return s->mesh().hasRoute(alias); };
    hooks.localAlias = [s] { return s->publicDiscoveryId(); };
    hooks.authenticatedContact = [s](const std::string& alias) -> std::optional<std::string> {
        const auto contact = s->discoveryIdentity().authenticated(alias);
        if (!contact) return std::nullopt;
        return contact->id;
    };
    hooks.recognizedContact = [s](const PeerProfile& announced) -> std::optional<std::string> {
        const auto contact = s->contactBook().recognized(announced);
        if (!contact) return std::nullopt;
        return contact->id;
    };
    hooks.identityPublicId = [s](const std::string& contactId) {
        return s->contactBook().contactIdentityFingerprint(contactId);
    };
    hooks.blocked = [s](const std::string& id) { return s->contactBook().blocked(id); };
    hooks.contactPermitted = [s](const std::string& id) { return s->contactBook().contactPermitted(id); };
    hooks.hasConversationConsent = [s](const std::string& id) { return s->contactBook().hasConversationConsent(id); };
    hooks.recognitionEnabled = [s](const std::string& id) { return s->contactBook().recognitionEnabled(id); };
    hooks.claimHandshake = [s](const std::string& key) { return s->noisePolicy().claim(key); };
    hooks.recordOutbound = [s](const std::string& contactId, ProtocolTime at) {
        (void)s->discoveryIdentity().recordOutbound(contactId, at);
    };
    hooks.temporaryRecognitionExpired = [s](const std::string& contactId) {
        return s->discoveryIdentity().temporaryRecognitionExpired(contactId);
    };
    hooks.announceProfile = [s]() -> QCoro::Task<void> {
        auto announcing = s->mesh().announce();
        co_await announcing;
    };

    // Private mesh sessions and their openings.
    hooks.pendingMeshOpening = [s](std::string contactId) -> std::optional<QCoro::Task<void>> {
        auto opening = s->meshPrivate().pendingOpening(contactId);
        if (!opening) return std::nullopt;
        return [](SharedResult<void> running) -> QCoro::Task<void> { co_await running; }(std::move(*opening));
    };
    hooks.privateMeshContacts = [s] { return s->meshPrivacy().meshNoisePeers(); };
    hooks.privateMeshSession = [s](const std::string& contactId) -> SessionHandle {
        const auto* record = s->meshPrivacy().meshNoise(contactId);
        return record != nullptr ? SecureSessionView::of(record->session) : nullptr;
    };

    // Direct sessions, by their endpoint ids, which are also their mesh
    // link ids.
    hooks.directSessions = [s] {
        std::vector<DirectSessionEntry> entries;
        for (const auto& endpointId : s->directSessions().endpointIds()) {
            SecureSession* session = s->directSessions().session(endpointId);
            if (session == nullptr) continue;
            entries.push_back({endpointId, SecureSessionView::of(session), s->mesh().hasLink(endpointId),
                               s->directSessions().relayAdmissionHeld(*session),
                               s->directSessions().bindingJobRuns(*session)});
        }
        return entries;
    };
    hooks.directSessionAt = [s](const std::string& endpointId) {
        return SecureSessionView::of(s->directSessions().session(endpointId));
    };
    hooks.directPairingInProgress = [s] {
        // FIXME: automatic LAN connections count here once the LAN discovery
        // exposes the ones running.
        for (const auto& endpointId : s->directSessions().endpointIds()) {
            const SecureSession* session = s->directSessions().session(endpointId);
            if (session != nullptr && session->state() == SessionState::pairing) return true;
        }
        return false;
    };
    hooks.removeLink = [s](const std::string& linkId) { s->mesh().removeLink(linkId); };
    hooks.captureDirectRoute = [s](const std::string& alias) -> std::function<bool()> {
        auto links = s->mesh().directLinkIds(alias);
        if (links.empty()) return {};
        return [s, alias, links = std::move(links)] { return s->mesh().directLinkIds(alias) == links; };
    };
}

// The exchange's sessions, starts, sends and receive chains for the
// requests.
void bindPairingExchange(PairingHooks& hooks, TransportService& service) {
    TransportService* s = &service;
    MeshPairingExchange* exchange = &service.meshPairing();
    const auto routerPeer = [s](const std::string& alias) -> std::optional<MeshPeer> {
        const MeshPeer* peer = s->mesh().routes().peers().find(alias);
        if (peer == nullptr) return std::nullopt;
        return *peer;
    };

    // What the requests ask of the exchange.
    hooks.pairingSessionAliases = [exchange] {
        std::vector<std::string> aliases;
        for (const auto& [alias, session] : exchange->pairingSessions) aliases.push_back(alias);
        return aliases;
    };
    hooks.pairingSession = [exchange](const std::string& alias) -> SessionHandle {
        const auto found = exchange->pairingSessions.find(alias);
        return found == exchange->pairingSessions.end() ? nullptr : SecureSessionView::of(found->second);
    };
    hooks.beginMeshPairing = [exchange, routerPeer](ulvox::MeshPairingStart start) -> QCoro::Task<bool> {
        const auto peer = routerPeer(start.alias);
        if (!peer) co_return false;
        transport::MeshPairingStart options;
        options.conversationRequested = start.conversationRequested;
        options.requestedConversationAt = start.conversationGestureAt;
        options.identityChange = std::static_pointer_cast<ContactIdentityChangeRecord>(start.identityChange);
        auto starting = exchange->beginMeshPairing(*peer, std::move(start.sessionId), true, start.inPerson,
                                                   start.verificationOnly, std::move(options));
        co_return (co_await starting) != nullptr;
    };
    hooks.sendPairing = [s, exchange, routerPeer](std::string alias, ValueMap map,
                                                  PairingSendOptions options) -> QCoro::Task<void> {
        auto message = MeshPairingMessage::read(map);
        if (!message) throw ArgumentError("Bad pairing message");
        // An in-person renewal's invite goes over the change's exact link.
        std::optional<MeshDirectEgress> exactLink;
        if (options.overIdentityChangeRoute) exactLink = s->contactTrust().identityChanges().exactLinkFor(alias);
        std::optional<PeerProfile> recipient;
        if (const auto peer = routerPeer(alias)) recipient = peer->profile;
        auto sending = exchange->sendPairing(std::move(alias), std::move(*message), std::move(options.current),
                                             std::move(exactLink), options.inPerson, TransmissionPriority::message,
                                             std::move(recipient), s->discoveryIdentity().keyring().current());
        co_await sending;
    };
    hooks.enqueuePairing = [exchange, routerPeer](PairingMessage message) {
        // A parked message goes back with the peer the router knows now.
        auto peer = routerPeer(message.peer.alias);
        if (!peer) return;
        exchange->enqueuePairing(std::move(*peer), std::move(message.message),
                                 std::static_pointer_cast<const MeshReceivedLifetime>(message.receivedLifetime));
    };
    hooks.armPairingTimer = [exchange](const std::string& alias, std::chrono::milliseconds after,
                                       std::function<void()> action) {
        exchange->armPairingTimer(alias, after, std::move(action));
    };
    hooks.cancelPairingTimer = [exchange](const std::string& alias) { exchange->cancelPairingTimer(alias); };
    hooks.retirePairingSession = [s, exchange](const std::string& alias, bool notifyPeer) {
        const bool registered = exchange->pairingSessions.contains(alias);
        if (!notifyPeer) {
            exchange->forgetPairing(alias);
            return registered;
        }
        // Telling the peer: the in-person ending declines the session (else
        // closes it) before its input closes.
        exchange->forgetPairing(alias, [s](std::shared_ptr<SecureSession> session,
                                           std::function<QCoro::Task<void>()> closeInput) {
            s->contactTrust().inPerson().finishInPersonSession(SecureSessionView::of(std::move(session)),
                                                               std::move(closeInput));
        });
        return registered;
    };
    hooks.completePairing = [exchange](const std::string& alias) {
        const auto found = exchange->pairingCompletions.find(alias);
        if (found == exchange->pairingCompletions.end()) return;
        auto completion = std::move(found->second);
        exchange->pairingCompletions.erase(found);
        if (!completion.isFinished()) completion.complete();
    };
    hooks.markInPersonPeer = [exchange](const std::string& alias, bool held) {
        if (held) {
            exchange->inPersonPeers.insert(alias);
        } else {
            exchange->inPersonPeers.erase(alias);
        }
    };
    hooks.removeInviteCooldown = [exchange](const std::string& key) { exchange->inviteCooldowns.erase(key); };
    hooks.removePairedAliases = [exchange](const std::string& contactId) {
        exchange->pairedAliases.erase(contactId);
        exchange->inviteCooldowns.erase("verify:" + contactId);
    };

    // In-person additions and gatherings answer through the exchange's ports,
    // inert until their owners are built.
    hooks.inPersonAdditionActive = [exchange] {
        return exchange->directPairing && exchange->directPairing().inPersonAdditionActive();
    };
    hooks.hasDirectAdditionRoute = [exchange](const std::string& alias) {
        return exchange->hasDirectAdditionRoute(alias);
    };
    hooks.gatheringExchanges = [exchange] { return exchange->neighbours.gatheringPairings(); };
    hooks.wakeGatheringResumes = [exchange] { exchange->neighbours.wakeGatheringResumes(); };
}

}  // namespace

std::unique_ptr<TransportPairing> makePairing(TransportService& service) {
    // A service built without injected timers runs on real time.
    TransportPairing::Ports ports{service.contactState(), service.dependencies().timers, {},
                                  std::make_unique<ServiceRevocationCollaborators>(service)};
    bindPairingCore(ports.hooks, service);
    bindPairingExchange(ports.hooks, service);
    auto pairing = std::make_unique<TransportPairing>(std::move(ports));
    attachPairing(*pairing, service);
    return pairing;
}

// The requests' state for the exchange, and what the exchange's promotion
// and neighbours ask of the service.
void attachPairing(TransportPairing& pairing, TransportService& service) {
    TransportService* s = &service;
    MeshPairingExchange* exchange = &service.meshPairing();
    PairingRequests* requests = &pairing.requests();
    // What the exchange asks of the requests.
    PairingRequestHooks& asked = exchange->requests;
    asked.pendingPairingCount = [requests] { return requests->pendingPairingCount(); };
    asked.awaitingInvite = [requests](const std::string& alias) { return requests->awaitedInvites.contains(alias); };
    asked.dropAwaitedInvite = [requests](const std::string& alias) { requests->dropAwaitedInvite(alias); };
    asked.takeOutgoingRequest = [requests](const std::string& alias) {
        return requests->outgoingRequests.erase(alias) > 0;
    };
    asked.conversationRequested = [requests](const std::string& alias) {
        return requests->requestedConversationTimes.contains(alias);
    };
    asked.takeRequestedConversationTime = [requests](const std::string& alias) -> std::optional<ProtocolTime> {
        const auto found = requests->requestedConversationTimes.find(alias);
        if (found == requests->requestedConversationTimes.end()) return std::nullopt;
        const auto at = found->second;
        requests->requestedConversationTimes.erase(found);
        return at;
    };
    asked.conversationOffer = [requests](const std::string& alias) -> std::shared_ptr<const PairingConversationOffer> {
        const auto found = requests->conversationOffers.find(alias);
        return found == requests->conversationOffers.end() ? nullptr : found->second;
    };
    asked.parkPairingMessage = [requests](const std::string& alias, MeshPeer peer, MeshPairingMessage message,
                                          std::shared_ptr<const MeshReceivedLifetime> lifetime) {
        // The first one stays.
        requests->parkedPairingMessages.try_emplace(
            alias, PairingMessage{meshPairingPeer(alias, peer), message.toMap(), std::move(lifetime)});
    };
    asked.storeRequest = [requests](const std::string& alias, std::shared_ptr<PeerConnectionRequest> request) {
        requests->addRequest(alias, std::move(request));
    };
    asked.removeRequest = [requests](std::string alias, bool notifyPeer) -> QCoro::Task<void> {
        requests->removeRequest(alias, notifyPeer);
        co_return;
    };
    exchange->promotion.forgetFileSupport = [s](const std::string& contactId) {
        s->meshPrivacy().forgetFileSupport(contactId);
    };
    // What follows a promotion: a fresh lot of deferred prekeys over the new
    // session, the contact's private-internet withdrawals, and the end of a
    // private-internet publication whose relay has retired.
    exchange->promotion.offerDeferredLot = [s](PeerProfile contact, SecureSession& session,
                                               std::uint64_t generation) -> QCoro::Task<void> {
        s->deferredDelivery().offerLot(contact, &session, static_cast<std::int64_t>(generation), std::nullopt);
        co_return;
    };
    exchange->promotion.sendPrivateInternetWithdrawals = [s](std::string contactId) -> QCoro::Task<void> {
        s->sendPrivateInternetWithdrawals(contactId);
        co_return;
    };
    // A contact's cleared verification purges the group engine's protected
    // deliveries, once the groups are ready.
    exchange->neighbours.groupEngineReady = [s] {
        return s->groupState().hasEngine() && s->groupState().groupsReady();
    };
    // The presence tags of the local gathering and fixed-group routes go
    // into the announced profile. A stored route key that no longer binds
    // (the restore quarantines such groups, so only a fault gets here)
    // announces no tags rather than stopping the profile.
    exchange->neighbours.gatheringRecognitionTags = [s](const std::string& publicId, bool includeFixedGroups) {
        if (!s->groupState().hasEngine() || !s->groupState().groupsReady()) return std::vector<std::string>{};
        try {
            return s->groupState().engine().routes().gatheringRecognitionTags(publicId, includeFixedGroups);
        } catch (const FormatError&) {
            return std::vector<std::string>{};
        }
    };
    exchange->neighbours.retireProtectedDeliveries = [s]() -> QCoro::Task<void> {
        if (!s->groupState().hasEngine()) co_return;
        const std::shared_ptr<PrivateGroupEngine> engine = s->groupState().sharedEngine();
        auto retiring = engine->retireProtectedDeliveries();
        co_await retiring;
    };
    exchange->neighbours.cancelPublicationIfRetired = [s] {
        if (const auto& gateway = s->privateInternet().gateway()) gateway->cancelPublicationIfRetired();
    };
    // A session offers private internet once its objects run and the
    // profile may use it; the switch and each agreement are asked later.
    exchange->neighbours.privateInternetCapable = [s] { return s->privateInternet().internetCapability(); };

    // The receive path asks the requests for a pairing with a mesh peer.
    s->meshPrivate().pairing.requestMeshPeer = [requests](std::string alias, bool byUser) -> QCoro::Task<void> {
        MeshPeerRequest options;
        options.requestedByUser = byUser;
        auto requesting = requests->requestMeshPeer(std::move(alias), std::move(options));
        co_await requesting;
    };
}

std::shared_ptr<ContactPairingDirectPort> makeContactPairingDirectPort(MeshPairingExchange& exchange,
                                                                      TransportService& service) {
    TransportService* s = &service;
    ContactPairingDirectPort::Ports ports;
    ports.pairing = [s]() -> TransportPairing& { return s->pairing(); };
    ports.contactTrust = [s]() -> TransportContactTrust& { return s->contactTrust(); };
    ports.contactCards = [s]() -> ContactCardTransport& { return s->contactCards(); };
    ports.contactIntroductions = [s]() -> TransportContactIntroductions& { return s->contactIntroductions(); };
    ports.sociable = [s]() -> TransportSociable& { return s->sociable(); };
    return std::make_shared<ContactPairingDirectPort>(exchange, std::move(ports));
}

}  // namespace ulvox::transport

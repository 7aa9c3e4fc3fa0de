/*
 * Connects the pairing companions to the transport service. The constructor fills one hook table
 * with lambdas over the service, then builds requests, consent and revocation on that table and on
 * the service's contact state. Calls from the companions run through the hooks into the service,
 * which looks up its dependencies at each call, so an absent one yields a fixed answer instead of
 * a crash. Revocation has a second way in, the collaborators object, whose steps are coroutines
 * that may throw.
 */
#include "ulvoxen_app/service/transport/contacts/transport_pairing.h"

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/service/connections/connection_service.h"
#include "ulvoxen_app/service/contacts/blacklist_service.h"
#include "ulvoxen_app/service/contacts/contact_access_service.h"
#include "ulvoxen_app/service/contacts/trusted_peers_service.h"
#include "ulvoxen_app/service/logging/logging_service.h"
#include "ulvoxen_app/service/login/login_controller.h"
#include "ulvoxen_app/service/storage/settings/preferences_store.h"
#include "ulvoxen_app/service/transport/contacts/contact_book.h"
#include "ulvoxen_app/service/transport/contacts/contact_revocation.h"
#include "ulvoxen_app/service/transport/contacts/contact_state.h"
#include "ulvoxen_app/service/transport/contacts/conversation_consent.h"
#include "ulvoxen_app/service/transport/contacts/pairing_requests.h"
#include "ulvoxen_app/service/transport/core/transport_direct_links.h"
#include "ulvoxen_app/service/transport/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/service/transport/transport_service.h"

namespace ulvox::transport {

namespace {

PairingPeer meshPairingPeer(const std::string& alias, const MeshPeer& peer) {
    // FIXME: the mesh router gives no shared handle or generation per peer
    // record yet, so a renewal cannot tell a replaced peer record from the
    // one it captured; it relies on its other checks until it does.
    return PairingPeer{alias, peer.profile, nullptr};
}

// What revocation reaches through the service: the discovery identity, the
// trusted peers, the blacklist, the preferences and the connection registry.
class ServiceRevocationCollaborators final : public RevocationCollaborators {
public:
    // Keeps a plain reference, so the service has to outlive this object and every task it has
    // started.
    explicit ServiceRevocationCollaborators(TransportService& service) : m_service(service) {}

    // FIXME: the hotspot approvals, transfer control's resume support,
    // introductions, deferred prekey withdrawal, the fast-lane coordinator
    // and file-access revocation bind here once they expose a per-contact
    // revocation; until then they answer as absent.

    QCoro::Task<void> unregisterConnection(std::string contactId) override {
        const auto& connections = m_service.dependencies().connections;
        // Both the provider and the service it returns can be absent; there is then nothing to
        // unregister and the task ends normally.
        const auto service = connections ? connections() : nullptr;
        if (service) co_await service->unregisterConnection(std::move(contactId));
    }
    QCoro::Task<void> forgetContact(std::string contactId) override {
        co_await m_service.discoveryIdentity().forget(contactId);
    }
    QCoro::Task<void> removeTrustedPeer(std::string contactId) override {
        // Without a trusted-peers service this is a quiet no-op, since there is no entry to take
        // away.
        if (const auto& trusted = m_service.dependencies().trustedPeers) co_await trusted->remove(contactId);
    }
    QCoro::Task<void> deleteMeshPeerPins() override {
        // A removal that reports false becomes an exception, so the caller cannot take pins that
        // are still stored for deleted ones.
        if (!co_await m_service.preferences().remove(kMeshPeerPinsKey)) {
            throw StateError("Mesh peer pins could not be deleted");
        }
    }
    QCoro::Task<void> addToBlacklist(std::string id) override {
        const auto& blacklist = m_service.dependencies().blacklist;
        // Unlike the removals above, a missing service is an error here: returning normally would
        // let a block look saved when nothing holds it.
        if (!blacklist) throw StateError("Block could not be saved");
        co_await blacklist->add(std::move(id));
    }

private:
    TransportService& m_service;
};

}  // namespace

// Reads the service's contact state and dependencies at once, so both must be ready before the
// pairing is built. The hook table and the collaborators live on the heap, which keeps the
// addresses handed to the companions fixed.
TransportPairing::TransportPairing(TransportService& service)
    : m_hooks(std::make_unique<PairingHooks>()),
      m_collaborators(std::make_unique<ServiceRevocationCollaborators>(service)) {
    // Comes before the companions are built, so that even their constructors find these hooks
    // filled.
    bindCore(service);
    // A service built without injected timers runs on real time.
    TimerFactory* timers = service.dependencies().timers;
    // Injected timers stay owned by whoever supplied them; only the fallback factory is owned
    // here, and it must live as long as the companions that were given a reference to it.
    if (timers == nullptr) {
        m_ownTimers = std::make_unique<SystemTimerFactory>();
        timers = m_ownTimers.get();
    }
    // The requests come first because the consent and the revocation both take a reference to
    // them.
    m_requests = std::make_unique<PairingRequests>(service.contactState(), *timers, *m_hooks);
    m_consent = std::make_unique<ConversationConsent>(service.contactState(), *m_requests, *timers, *m_hooks);
    m_revocation = std::make_unique<ContactRevocation>(service.contactState(), *m_requests, *m_hooks, *m_collaborators);
}

// Defaulted here, where the types behind the owning pointers are complete, as deleting them
// requires.
TransportPairing::~TransportPairing() = default;

// Each lambda captures the plain service pointer by value, not the local reference, so the hooks
// remain valid after this method returns but not after the service is destroyed.
void TransportPairing::bindCore(TransportService& service) {
    PairingHooks& hooks = *m_hooks;
    TransportService* s = &service;
    hooks.closed = [s] { return s->closed(); };
    hooks.mayCommunicate = [s] {
        const auto& login = s->dependencies().login;
        // No login service counts as not being allowed to communicate.
        return login && login->canCommunicate();
    };
    hooks.contactsRestricted = [s] {
        const auto& access = s->dependencies().contactAccess;
        // The default is the strict one: without an access service contacts count as restricted.
        return !access || access->restricted.value();
    };
    hooks.uiForeground = [s] {
        const auto& ui = s->dependencies().discovery;
        // Needs both an attached user interface and the foreground flag of the direct links;
        // either one alone gives false.
        return ui && ui->userInterfaceAttached() && s->directLinks().uiForeground;
    };
    hooks.now = [s] { return s->now(); };
    // The text is dropped when there is no logging service.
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
        // An absent registry and an unknown device both reach the caller as an empty result.
        if (!registry) return std::nullopt;
        return registry->getEndpointId(deviceId);
    };
    hooks.closePrivateMeshSession = [s](std::string contactId, std::string reason) {
        // The task is handed back unawaited, so the caller of the hook decides when to wait for
        // the close and receives its errors.
        return s->meshPrivate().closeMeshPrivate(std::move(contactId), std::move(reason));
    };
    hooks.knownPeers = [s] {
        // Builds a fresh list on every call, so the caller can keep it while the router's peer
        // table changes.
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
        // Goes by the alias alone and finds only contacts discovery has authenticated, whereas
        // recognizedContact below works from a whole announced profile.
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
    // The claim is made on the service's own policy object; the pairing keeps no record of
    // handshakes itself.
    hooks.claimHandshake = [s](const std::string& key) { return s->noisePolicy().claim(key); };
}

}  // namespace ulvox::transport

/*
 * Wires the transport companions together and forwards the service's calls to the companion that
 * owns the concern. The constructor builds the companions in dependency order and joins them with
 * callbacks, many of which look up a member when they are called, because it is built later.
 * initialize() then adds the clock, identity, contact book, LAN transport, router, groups and
 * Bluetooth, and onInit() installs the observers. Before that, checked accessors throw StateError,
 * while guarded callbacks give an empty or negative answer. The destructor stops observers, timers
 * and tasks before it releases what they use.
 */
#include "ulvoxen_app/service/transport/transport_service.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/lan/lan_advertiser.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/manager/connection_health_manager.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/service/transport/contacts/contact_book.h"
#include "ulvoxen_app/service/transport/contacts/contact_revocation.h"
#include "ulvoxen_app/service/transport/contacts/contact_state.h"
#include "ulvoxen_app/service/transport/contacts/mesh_pairing_direct_port.h"
#include "ulvoxen_app/service/transport/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/service/transport/contacts/mesh_pairing_promotion.h"
#include "ulvoxen_app/service/transport/contacts/conversation_consent.h"
#include "ulvoxen_app/service/transport/contacts/pairing_requests.h"
#include "ulvoxen_app/service/transport/contacts/transport_pairing.h"
#include "ulvoxen_app/service/transport/contacts/transport_contact_trust.h"
#include "ulvoxen_app/service/transport/contacts/contact_verification.h"
#include "ulvoxen_app/service/transport/contacts/in_person_addition.h"
#include "ulvoxen_app/service/transport/contacts/contact_identity_changes.h"
#include "ulvoxen_app/service/transport/contacts/private_peer_check.h"
#include "ulvoxen_app/service/transport/contacts/introduction_transport_binding.h"
#include "ulvoxen_app/service/transport/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/service/transport/core/transport_application_dispatch.h"
#include "ulvoxen_app/service/transport/core/transport_bitchat.h"
#include "ulvoxen_app/service/transport/core/transport_bitchat_tunnel.h"
#include "ulvoxen_app/service/transport/core/transport_contact_host.h"
#include "ulvoxen_app/service/transport/core/transport_deferred_delivery.h"
#include "ulvoxen_app/service/transport/core/transport_device_sends.h"
#include "ulvoxen_app/service/transport/core/transport_direct_links.h"
#include "ulvoxen_app/service/transport/core/transport_direct_ports.h"
#include "ulvoxen_app/service/transport/core/transport_direct_sessions.h"
#include "ulvoxen_app/service/transport/core/transport_envelope_routes.h"
#include "ulvoxen_app/service/transport/core/transport_envelope_sender.h"
#include "ulvoxen_app/service/transport/core/transport_fast_lanes.h"
#include "ulvoxen_app/service/transport/core/transport_file_entries.h"
#include "ulvoxen_app/service/transport/core/transport_groups.h"
#include "ulvoxen_app/service/transport/core/transport_hookup.h"
#include "ulvoxen_app/service/transport/core/transport_hosting.h"
#include "ulvoxen_app/service/transport/core/transport_identity.h"
#include "ulvoxen_app/service/transport/core/transport_lan_browsing.h"
#include "ulvoxen_app/service/transport/core/transport_lan_discovery.h"
#include "ulvoxen_app/service/transport/core/transport_lan_peers.h"
#include "ulvoxen_app/service/transport/core/transport_life_context.h"
#include "ulvoxen_app/service/transport/core/transport_lifecycle_state.h"
#include "ulvoxen_app/service/transport/core/transport_maintenance.h"
#include "ulvoxen_app/service/transport/core/transport_mesh_recognition.h"
#include "ulvoxen_app/service/transport/core/transport_mesh_privacy.h"
#include "ulvoxen_app/service/transport/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/service/transport/core/transport_mesh_receiver.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/service/transport/contacts/contact_card_transport.h"
#include "ulvoxen_app/service/transport/core/transport_private_reactions.h"
#include "ulvoxen_app/service/transport/core/transport_message_hooks.h"
#include "ulvoxen_app/service/transport/core/transport_nearby_sessions.h"
#include "ulvoxen_app/service/transport/core/transport_private_internet.h"
#include "ulvoxen_app/service/transport/core/transport_private_internet_delivery.h"
#include "ulvoxen_app/service/transport/core/transport_radio_ports.h"
#include "ulvoxen_app/service/transport/core/transport_shutdown.h"
#include "ulvoxen_app/service/transport/core/transport_start.h"
#include "ulvoxen_app/service/transport/core/transport_transfer_control.h"
#include "ulvoxen_app/service/transport/contacts/contact_policy_updates.h"
#include "ulvoxen_app/service/transport/contacts/transport_sociable.h"
#include "ulvoxen_app/service/transport/ports/transport_devices.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/fast_lane/hotspot_approval.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/transport/private_transfer_control.h"

namespace ulvox::transport {

namespace {

// Only this many recently retired aliases are retired again at start-up.
constexpr std::size_t kServiceAliasesRetiredAtStart = 8;

// The engine of a graph without private groups: it lists none.
class InertGroupEngine final : public PrivateGroupEngine {
public:
    // Completes at once, as this engine holds no history. It lets the rest of the service call an
    // engine without asking whether private groups exist in this graph.
    QCoro::Task<void> clearHistory() override { co_return; }
};

}  // namespace

// Creates first the companions that need little more than the collaborators, then those that take
// references to them, and last runs the build and bind steps. The private internet companion gets
// the preferences and the direct links through callbacks: the preferences are set only in
// initialize(), and the links come last in this list. Neither callback may be called while the
// companion is being constructed.
TransportService::TransportService(AppResumed appResumed, std::optional<BleTalkieProfile> bleTalkieProfile,
                                   std::shared_ptr<DeferredPrekeyStorage> deferredPrekeyVault,
                                   TransportDependencies dependencies, OpenInternetSocket openInternetSocket,
                                   std::shared_ptr<NativeCurve> internetCurve,
                                   InternetReminderHooks internetReminderHooks)
    : m_appResumed(std::move(appResumed)),
      m_bleTalkieProfile(std::move(bleTalkieProfile)),
      m_dependencies(std::move(dependencies)),
      m_lifecycle(std::make_unique<TransportLifecycleState>()),
      m_meshPrivacy(std::make_unique<TransportMeshPrivacy>()),
      m_lanPeers(std::make_unique<TransportLanPeers>()),
      m_deferredDelivery(std::make_unique<TransportDeferredDelivery>(std::move(deferredPrekeyVault))),
      m_privateInternet(std::make_unique<TransportPrivateInternet>(
          TransportPrivateInternet::Ports{m_dependencies, *this, *this, *this, *m_deferredDelivery,
                                          [this]() -> PreferencesStore& { return preferences(); },
                                          [this]() -> TransportDirectLinks& { return *m_directLinks; }},
          std::move(openInternetSocket), std::move(internetCurve), std::move(internetReminderHooks))),
      m_bitchat(std::make_unique<TransportBitchat>()),
      m_groups(std::make_unique<TransportGroups>()),
      m_contactState(std::make_unique<ContactState>()),
      m_directLinks(std::make_unique<TransportDirectLinks>()) {
    // The identity companion asks for the closed and ordinary states through callbacks, not
    // through values copied now. It therefore sees a shutdown that begins, or a login mode that
    // changes, after this constructor has returned.
    TransportIdentity::Environment environment;
    environment.timers = m_dependencies.timers;
    environment.store = m_dependencies.secureStore;
    environment.closed = [this] { return closed(); };
    environment.ordinary = [this] { return ordinary(); };
    environment.warn = [this](const std::string& text) { warn(text); };
    m_identity = std::make_unique<TransportIdentity>(std::move(environment));
    // The router goes out as a plain pointer that is null until initialize() creates it, and null
    // again once the destructor has released it. The contact host has to allow for that on each
    // use and must not store the pointer.
    m_contactHost =
        std::make_unique<TransportContactHost>([this] { return closed(); }, [this] { return m_mesh.get(); });
    // The field attempts are keyed by session address, so the links must tell the mesh privacy
    // when they forget a session. The callback holds a raw pointer to the privacy companion; the
    // links are reset in the destructor's body, while that companion still exists.
    m_directLinks->setSessionForgetter(
        [privacy = m_meshPrivacy.get()](const SecureSession& session) { privacy->forgetSession(session); });
    // The mesh channel and the envelope sender need each other. The channel is built first and
    // reaches the sender through a callback, and the sender then takes the channel by reference.
    // The callback dereferences m_envelopeSender, so the channel must not use it before the next
    // statement has run.
    m_meshPrivate = std::make_unique<TransportMeshPrivateChannel>(
        TransportMeshPrivateChannel::Ports{m_dependencies, *this, *this, *this, *m_directLinks, *m_bitchat,
                                           [this]() -> TransportEnvelopeSender& { return *m_envelopeSender; }});
    m_envelopeSender = std::make_unique<TransportEnvelopeSender>(
        TransportEnvelopeSender::Ports{*this, *this, *this, *m_directLinks, *m_bitchat, *m_meshPrivate});
    // Floor observations found in application data leave through the same signal that
    // routerCallbacks() emits for public floor signals, so a listener needs one connection for
    // both.
    m_applicationDispatch = std::make_unique<TransportApplicationDispatch>(TransportApplicationDispatch::Ports{
        m_dependencies, *this, *this, *m_groups,
        [this](TalkieFloorObservation observation) { Q_EMIT talkieFloorObserved(observation); }});
    // The receiver has to exist before initialize() builds the router, because routerCallbacks()
    // captures this object's raw pointer for incoming mesh data.
    m_meshReceiver = std::make_unique<TransportMeshReceiver>(TransportMeshReceiver::Ports{
        m_dependencies, *this, *this, *this, *m_directLinks, *m_meshPrivate, *m_applicationDispatch});
    m_contactHost->closeMeshPrivate = [channel = m_meshPrivate.get()](std::string contactId, std::string reason) {
        return channel->closeMeshPrivate(std::move(contactId), std::move(reason));
    };
    // An opening that waits for a new mesh Noise session re-checks consent
    // when pairing state changes.
    QObject::connect(m_contactState.get(), &ContactState::pairingRevisionChanged, this,
                     [privacy = m_meshPrivacy.get()] { privacy->announceMeshNoiseChange(); });
    // These steps depend on one another. buildMeshPairing() sets the direct pairing port before
    // buildDirectCompanions() would fall back to a plain one. buildLife() makes the hooks that the
    // later bind steps fill. buildLanes() comes before the private internet and Bitchat steps,
    // which take the fast lanes by reference. buildPairing() and buildContactTrust() come before
    // buildSociable(), and the trust also before buildFeaturePorts(). Moving a step up can
    // dereference a null member.
    buildMeshPairing();
    buildDirectCompanions();
    buildLife();
    bindLifeHooks();
    buildLanes();
    bindLanesToLife();
    bindDispatch();
    bindPrivateInternet();
    buildBitchatTunnel();
    buildPairing();
    bindDirectPaths();
    buildContactTrust();
    buildContactIntroductions();
    buildFileEntries();
    buildSociable();
    buildFeaturePorts();
}

// Takes the companions down by hand, because their callbacks hold raw pointers and references to
// one another. Whatever can still start work goes first (introductions, observers, timers, owned
// tasks), then the pairing and Noise sessions, then the companions that route sessions, and the
// router last. The members not named here are destroyed afterwards in the ordinary way, so those
// released in this body may still reach them.
TransportService::~TransportService() {
    // Introduction sends wait on the links below: they go before them.
    m_contactIntroductions.reset();
    // The observers and the timers of the life go first: none may fire into
    // what is torn down below.
    m_hookup.reset();
    m_maintenance.reset();
    // Holds the unsubscribe function of the introductions' change notice, if one was subscribed.
    // The cancelIntroductionChanges hook empties it when it runs, so after an orderly shutdown
    // this test fails and the unsubscription does not run twice.
    if (m_introductionChanges) m_introductionChanges();
    // Owned work must not resume into companions that are going away.
    m_lifecycle->tasks().cancel();
    // Pairing sessions go before the mesh Noise sessions they may have become.
    m_meshPairingPromotion.reset();
    m_meshPairing.reset();
    // Mesh Noise sessions go while the router that may wait on them exists.
    for (const std::string& peer : m_meshPrivacy->meshNoisePeers()) m_meshPrivacy->takeMeshNoise(peer);
    // Device sends call into Nearby sessions, LAN discovery and the direct sessions; the next two
    // call into the direct sessions; and those register their sessions with the links. Each is
    // therefore released before the companion it calls. The router goes after the links, whose
    // Bluetooth port was built on a reference to it.
    m_deviceSends.reset();
    m_nearbySessions.reset();
    m_lanDiscovery.reset();
    m_directSessions.reset();
    m_directLinks.reset();
    m_mesh.reset();
}

// Already true once shutdown has begun, even if the closed mark is not set yet. Most callbacks
// below ask this before they act, so new work is refused while the companions are still closing.
bool TransportService::closed() const { return isClosed() || m_lifecycle->shuttingDown; }

// Without a callback the app counts as resumed, so a graph that does not follow the app's state is
// not held back.
bool TransportService::appResumed() const { return !m_appResumed || m_appResumed(); }

// A missing login counts as not ordinary. The identity companion asks this through its
// environment, so without a login it is told that the profile is not in its ordinary mode.
bool TransportService::ordinary() const {
    return m_dependencies.login && m_dependencies.login->migrationMode() == ProfileMigrationMode::ordinary;
}

// Without a logging service the text is dropped. Callers use this in error paths and callbacks, so
// a missing logger must not become a second failure there.
void TransportService::warn(const std::string& text) const {
    if (m_dependencies.logging) m_dependencies.logging->logger().warning(text);
}

// Takes the stricter answer when there is no contact access service: contacts then count as
// restricted. In that state the LAN admits a peer only if it is recognised or the in-person window
// is open, as admitPeer in buildLanTransport() shows.
bool TransportService::contactsRestricted() const {
    return !m_dependencies.contactAccess || m_dependencies.contactAccess->restricted.value();
}

// Without a login nothing may communicate. The companions receive this as a callback and ask again
// at each use, so a login that loses its permission takes effect without rebuilding anything.
bool TransportService::mayCommunicate() const { return m_dependencies.login && m_dependencies.login->canCommunicate(); }

// The contact book is tested for null before it is read, since it exists only after initialize()
// has built it. All three contact conditions must hold: a contact with consent who is then blocked
// is refused, and so is an unblocked one whose consent is gone.
bool TransportService::floorContactAllowed(const std::string& contactId) const {
    if (closed() || !mayCommunicate() || !m_contactBook) return false;
    return m_contactBook->hasConversationConsent(contactId) && m_contactBook->contactPermitted(contactId) &&
           !m_contactBook->blocked(contactId);
}

// --- views and late members ---------------------------------------------------

std::size_t TransportService::meshNoiseSessions() const { return m_meshPrivacy->meshNoiseSessions(); }

std::int64_t TransportService::meshHandshakeStarts() const { return m_meshPrivacy->meshHandshakeStarts(); }

// Goes through mesh(), so it throws StateError before initialize() has created the router;
// relayStatistics() does the same. meshNoiseSessions(), by contrast, asks the privacy companion,
// which exists from construction on.
MeshDiagnostics TransportService::diagnostics() const { return mesh().diagnostics(); }

MeshRelayStatistics TransportService::relayStatistics() const { return mesh().relayStatistics(); }

std::string TransportService::defaultPrivateInternetRelay() { return TransportPrivateInternet::defaultRelayHosts(); }

bool TransportService::identityPersisted() const { return m_identity->identityPersisted(); }

// The checked way to the router, for calls that mean nothing without one. Code that may run before
// initialize(), such as the routeHops callback in buildLanes(), tests m_mesh itself and gives an
// empty answer where this would throw.
MeshRouter& TransportService::mesh() const {
    if (!m_mesh) throw StateError(kTransportNotInitialized);
    return *m_mesh;
}

std::shared_ptr<MeshIdentity> TransportService::identity() const { return m_identity->identity(); }

DiscoveryIdentity& TransportService::discoveryIdentity() const { return m_identity->discovery(); }

PrivateGroupEngine& TransportService::groupEngine() const { return m_groups->engine(); }

// The preferences are set near the start of initialize(), so this stops throwing before the later
// steps are done. It does not tell whether initialisation has finished.
PreferencesStore& TransportService::preferences() const {
    if (!m_preferences) throw StateError(kTransportNotInitialized);
    return *m_preferences;
}

NoiseSessionPolicy& TransportService::noisePolicy() const { return m_meshPrivacy->noisePolicy(); }

NoiseRecoveryPolicy& TransportService::noiseRecoveryPolicy() const { return m_meshPrivacy->noiseRecoveryPolicy(); }

// Throws until buildDiscoveryIdentity() has made the book. Callbacks that can be asked earlier
// test m_contactBook and answer no; use this accessor only where the order of initialize() already
// guarantees a book.
ContactBook& TransportService::contactBook() const {
    if (!m_contactBook) throw StateError(kTransportNotInitialized);
    return *m_contactBook;
}

// Throws before initialize() has made the clock. The callbacks in initialize() capture the shared
// clock directly, so they share its ownership and do not depend on this member.
ProtocolTime TransportService::now() const {
    if (!m_clock) throw StateError(kTransportNotInitialized);
    return m_clock->now();
}

PeerProfile TransportService::localProfile() const { return m_meshPrivate->profile(); }

// Hands the discovery identity a filter over the contacts: one passes only with conversation
// consent and with recognition enabled. A contact with consent whose recognition is off does not
// pass, and while no contact book exists nobody does.
PeerProfile TransportService::publicProfile() const {
    ContactBook* book = m_contactBook.get();
    return discoveryIdentity().publicProfile(localProfile(), [book](const std::string& contactId) {
        return book != nullptr && book->hasConversationConsent(contactId) && book->recognitionEnabled(contactId);
    });
}

// --- private envelopes -----------------------------------------------------------

TimerFactory& TransportService::timers() const {
    // A missing timer factory is reported with the same error as a service that was not
    // initialised. initialize() itself refuses to go on without one, so after it has succeeded
    // this does not throw.
    if (m_dependencies.timers == nullptr) throw StateError(kTransportNotInitialized);
    return *m_dependencies.timers;
}

// EnvelopeSendOptions is the base of the sender's larger EnvelopeOptions. Assigning through a
// reference to the base fills those fields alone, and the fields that exist only in the derived
// type keep their defaults. Callers inside this class that need the derived fields build
// EnvelopeOptions themselves.
QCoro::Task<void> TransportService::sendEnvelope(std::string peer, std::string text, EnvelopeSendOptions options) {
    EnvelopeOptions all;
    static_cast<EnvelopeSendOptions&>(all) = std::move(options);
    return m_envelopeSender->sendEnvelope(std::move(peer), std::move(text), std::move(all));
}

// Ties the send to one fingerprint and waits for the receipt. hasConsentedTextSession() answers
// for the same pair of peer and fingerprint, so a caller can ask before it sends. An absent
// lifetime is passed on as absent, not as zero.
QCoro::Task<void> TransportService::sendConsentedText(std::string peer, std::string text, std::string fingerprint,
                                                      std::optional<std::chrono::microseconds> lifetime) {
    EnvelopeOptions options;
    options.meshLifetime = lifetime;
    options.consentedFingerprint = std::move(fingerprint);
    options.waitForReceipt = true;
    return m_envelopeSender->sendEnvelope(std::move(peer), std::move(text), std::move(options));
}

// Returns true when the send completes without an internet deposit and false when a deposit was
// reported on the way. For example, if onInternetDeposit runs during the send, the flag becomes
// true and the caller gets false. A failing send throws out of the co_await, so neither value then
// comes back.
QCoro::Task<bool> TransportService::sendApplicationReceipt(std::string peer, std::string envelopeText) {
    // Shared with the callback, which may outlive this frame's own view of
    // the options once the sender moved them.
    const auto deposited = std::make_shared<bool>(false);
    EnvelopeOptions options;
    options.waitForReceipt = true;
    options.onInternetDeposit = [deposited] { *deposited = true; };
    auto sending = m_envelopeSender->sendEnvelope(std::move(peer), std::move(envelopeText), std::move(options));
    co_await std::move(sending);
    co_return !*deposited;
}

// Writes into companions that the constructor builds, so it can be called at any time after
// construction. A hook is copied only if it is set: an empty one leaves what was bound before, and
// a second call with a few hooks replaces just those.
void TransportService::bindMessageHooks(const TransportMessageHooks& hooks) {
    if (hooks.resumePendingMessages) {
        // Both places are needed. The direct sessions' environment starts with a callback that
        // forwards to the life hook, and the next line puts the function there directly. If
        // setDirectPairing() later rebuilds the direct sessions, their new environment forwards
        // again and still reaches the function stored here.
        m_lifeHooks->resumePendingMessages = hooks.resumePendingMessages;
        m_directSessions->environment().resumePendingMessages = hooks.resumePendingMessages;
    }
    if (hooks.resumeAfterSessionLoss) m_meshPairing->promotion.resumeAfterSessionLoss = hooks.resumeAfterSessionLoss;
    if (hooks.startSessionLossResumption) {
        // The two session-loss hooks are not interchangeable. The mesh pairing's promotion takes
        // resumeAfterSessionLoss, while the tunnel's member of that same name takes
        // startSessionLossResumption.
        m_bitchatTunnel->environment().resumeAfterSessionLoss = hooks.startSessionLossResumption;
    }
    if (hooks.receiveMessage) m_applicationDispatch->features.receiveMessage = hooks.receiveMessage;
    if (hooks.receivePrivateReaction) m_privateReactions->receiveReaction = hooks.receivePrivateReaction;
    if (hooks.withPrivateContactCardHistory) m_contactCards->history.withHistory = hooks.withPrivateContactCardHistory;
    if (hooks.storePrivateContactCard) m_contactCards->history.store = hooks.storePrivateContactCard;
    // --- identity changes: the message service's mark of a change under way
    if (hooks.beginContactIdentityChange) {
        m_contactTrust->identityChangeHooks().beginContactIdentityChange = hooks.beginContactIdentityChange;
    }
}

bool TransportService::isSecureEndpoint(const std::optional<std::string>& endpoint) const {
    return TransportEnvelopeSender::isSecureEndpoint(endpoint);
}

bool TransportService::usesSecureTransport(const std::string& peer) const {
    return m_envelopeSender->usesSecureTransport(peer);
}

bool TransportService::hasConsentedTextSession(const std::string& peer, const std::string& fingerprint) const {
    return m_envelopeSender->hasConsentedTextSession(peer, fingerprint);
}

bool TransportService::isSecureReady(const std::string& peer) const { return m_meshPrivate->isSecureReady(peer); }

bool TransportService::canQueueSealed(const std::string& peer) const { return m_meshPrivate->canQueueSealed(peer); }

bool TransportService::usesMeshDelivery(const std::string& peer) const { return m_meshPrivate->usesMeshDelivery(peer); }

std::string TransportService::publicDiscoveryId() const { return m_meshPrivate->publicDiscoveryId(); }

std::int64_t TransportService::meshSealCount() const { return m_meshPrivacy->counters.meshSealCount; }

std::int64_t TransportService::meshSealedPacketCount() const { return m_meshPrivacy->counters.meshSealedPacketCount; }

// --- initialize ---------------------------------------------------------------

QCoro::Task<void> TransportService::initialize() {
    // 1
    m_identity->setIdentityReady(false);
    // The preferences are the first member set below, so they mark an initialisation that has
    // begun, not one that has finished. If a later step fails, the next call still ends here. The
    // collaborators are checked before the member is set, so a call refused for a missing one
    // leaves no mark.
    if (m_preferences) throw StateError(kTransportAlreadyInitialized);
    if (!m_dependencies.preferences || !m_dependencies.timers || !m_dependencies.login || !m_dependencies.secureStore) {
        throw ArgumentError("Transport collaborators incomplete");
    }
    m_preferences = m_dependencies.preferences;
    // 2: one monotonic source for protocol time and the timers.
    m_clock = std::make_shared<ProtocolClock>(m_dependencies.wallClock
                                                  ? makeProtocolClock(*m_dependencies.timers, m_dependencies.wallClock)
                                                  : makeProtocolClock(*m_dependencies.timers));
    // 3
    m_meshPrivacy->createPolicies([clock = m_clock] { return clock->now(); });
    // 4
    m_identity->openPersistence();
    // 5
    auto loading = m_identity->load();
    // The stored identity has to be loaded first, because buildDiscoveryIdentity() passes the
    // identity and its writers to DiscoveryIdentity::create().
    co_await loading;
    // 6, 7, 8
    auto building = buildDiscoveryIdentity();
    // This step also loads the contact book. readIdentityMetadata() further down compares against
    // the known identities that this load fills in, so it cannot move above this line.
    co_await building;
    // 9
    auto restoring =
        m_deferredDelivery->restore([clock = m_clock] { return clock->now(); }, m_identity->identityStored());
    co_await restoring;
    // 10, 11 and 17 through the contact book, loaded in step 8
    readIdentityMetadata();
    // 12
    m_identity->setIdentityReady(true);
    // The published id is that of the keyring's current key, so it needs the discovery identity
    // made above.
    m_identity->setDiscoveryId(QString::fromStdString(discoveryIdentity().keyring().current()->id()));
    // 13
    buildLanTransport();
    // 14, 15
    if (!m_dependencies.meshStores) throw ArgumentError("Transport collaborators incomplete");
    // From here on mesh() no longer throws, but the router does not run until start() in step 20.
    // Its callbacks read the clock, the contact book, the LAN peers and the mesh receiver, which
    // is why all of those are built before it.
    m_mesh = std::make_unique<MeshRouter>(discoveryIdentity().keyring().current(),
                                          m_dependencies.meshStores(m_dependencies.database), routerCallbacks(),
                                          *m_dependencies.timers);
    // 16
    buildIntroductions();
    // 18
    std::shared_ptr<PrivateGroupEngine> engine;
    // The factory may be absent, and it may also return null. Both cases end with the inert engine
    // two statements further down, so groupEngine() has an engine from then on and startGroups()
    // needs no special case for a graph without groups.
    if (m_dependencies.groupEngine) {
        engine = m_dependencies.groupEngine(
            identity(), [clock = m_clock] { return clock->now(); }, groupEngineCallbacks());
    }
    if (!engine) engine = std::make_shared<InertGroupEngine>();
    m_groups->setEngine(std::move(engine));
    // 19
    auto groups = startGroups();
    // A failure of the groups does not stop initialisation: startGroups() catches it and marks the
    // groups as not ready.
    co_await groups;
    // 20
    auto starting = m_mesh->start();
    // Unlike the group start, a failure here leaves initialize() as an exception, and the steps
    // below (aliases, Bluetooth, diagnostics) are then not reached.
    co_await starting;
    // 21
    auto retiring = retireOldAliases();
    // Retiring an alias is a call on the router, so it waits until start() has completed. Its
    // failures are caught one by one and do not end initialisation.
    co_await retiring;
    // 22. FIXME: the transport keeps no area flags cell yet; the router's
    // areaFlags() is copied into it here once the cell exists.
    m_groups->areaReady = true;
    // 23
    buildBluetooth();
    // 24
    installDiagnostics();
}

// Creates the discovery identity, shares it with the identity companion and then builds the
// contact book on top. The book takes the discovery identity, the identity and the contact state
// by reference, so setDiscovery() comes first: it gives the shared object an owner that outlasts
// this coroutine. Loading comes last, when the book and its policies are in place.
QCoro::Task<void> TransportService::buildDiscoveryIdentity() {
    auto creating = DiscoveryIdentity::create(
        identity(), [clock = m_clock] { return clock->now(); }, m_identity->identityWriter(),
        m_identity->snapshotWriter(), m_identity->recordingWriter());
    std::unique_ptr<DiscoveryIdentity> created = co_await creating;
    std::shared_ptr<DiscoveryIdentity> discovery(std::move(created));
    m_identity->setDiscovery(discovery);
    ContactPolicies policies{m_dependencies.contactAccess, m_dependencies.blacklist, m_dependencies.trustedPeers};
    m_contactBook = std::make_unique<ContactBook>(*m_contactState, *discovery, *identity(), *m_dependencies.login,
                                                  std::move(policies), *m_contactHost);
    // The pins, the contact keys, the consent deadlines and the group
    // capabilities of the stored state.
    m_contactBook->load();
}

// Takes over the stored browserOriginContact only if it is text and still names a known identity.
// A missing entry, a value of another type and the id of a contact that is no longer known all end
// here without an error and set nothing.
void TransportService::readIdentityMetadata() {
    const Value* origin = identity()->metadata().find("browserOriginContact");
    const std::string* contactId = origin == nullptr ? nullptr : origin->text();
    if (contactId != nullptr && m_contactState->knownIdentities.value().contains(*contactId)) {
        m_identity->setBrowserOriginContact(*contactId);
    }
}

// Builds the LAN transport from callbacks that ask the contact book at the moment of use. The raw
// pointers to the book and the contact trust are captured, so both must exist now and must not be
// replaced while the transport lives. The trust comes from the constructor, the book from
// buildDiscoveryIdentity().
void TransportService::buildLanTransport() {
    ContactBook* book = m_contactBook.get();
    auto consentedAndRecognized = [book](const std::string& contactId) {
        return book->hasConversationConsent(contactId) && book->recognitionEnabled(contactId);
    };
    TransportContactTrust* trust = m_contactTrust.get();
    auto inPersonAdditionActive = [trust] { return trust->inPerson().inPersonAdditionActive(); };

    LanTransportOptions options;
    options.clock = [clock = m_clock] { return clock->now(); };
    options.supportsPrivateReactions = true;
    options.supportsContactCards = true;
    options.isTrusted = [book](const PeerProfile& profile) { return book->recognized(profile).has_value(); };
    // A contact without both consent and recognition gets no admission, and the empty result says
    // so. verifyAdmission below hands the same two conditions to the check of a received
    // admission, so neither side's admission passes for a contact who has lost one of them.
    options.createAdmission = [this, consentedAndRecognized](const std::string& contactId,
                                                             const std::string& recipientAlias,
                                                             const Bytes& commitment) -> std::optional<ValueMap> {
        if (!consentedAndRecognized(contactId)) return std::nullopt;
        return discoveryIdentity().lanAdmission(contactId, recipientAlias, commitment);
    };
    options.verifyAdmission = [this, consentedAndRecognized](const Bytes& commitment, const ValueMap& admission) {
        return discoveryIdentity().verifyLanAdmission(commitment, Value(admission), consentedAndRecognized);
    };
    options.publicProfileForContact =
        [this, consentedAndRecognized](const std::string& contactId) -> std::optional<PeerProfile> {
        // A contact with consent and recognition gets a profile made for that contact. For any
        // other id the public profile is the answer, so the transport has a profile to announce in
        // both cases.
        if (consentedAndRecognized(contactId)) return discoveryIdentity().lanProfile(localProfile(), contactId);
        return publicProfile();
    };
    // The tests run from the widest to the narrowest. Unrestricted contacts admit anyone, an open
    // in-person window admits anyone, and otherwise the book has to recognise the profile. With
    // restricted contacts, a closed window and an unknown profile the result is false. Passing
    // here is not the last word: verifyPrivateSessionPeer below still checks the session's peer.
    options.admitPeer = [this, book, inPersonAdditionActive](PeerProfile profile) -> QCoro::Task<bool> {
        if (!contactsRestricted()) co_return true;
        if (inPersonAdditionActive()) co_return true;
        const bool recognized = book->recognized(profile).has_value();
        co_return recognized;
    };
    options.recordPrivateContact = [this](SecureSession& session, ContactConfirmation confirm) {
        return m_directSessions->recordDirectContact(session, std::move(confirm));
    };
    // Every LAN session's peer is checked against the contact book: a
    // changed identity is refused (and offered to the user), and peers
    // that are not permitted pass only as an in-person addition the user
    // asked for.
    options.verifyPrivateSessionPeer = [this, inPersonAdditionActive](SecureSession& session, PeerProfile announced,
                                                                      PeerProfile authenticated,
                                                                      bool automatic) -> QCoro::Task<bool> {
        // The check object lives in this coroutine's frame. Awaiting the verdict before returning
        // keeps it alive until the inner task is done; returning that task directly would destroy
        // the check while the task still used it.
        PrivatePeerCheck check{contactBook(), discoveryIdentity(), contactState(),
                               &m_contactTrust->identityChanges()};
        CheckedSession checked;
        checked.key = &session;
        checked.mutualManualConsent = session.hasMutualManualConversationConsent();
        checked.codeApprovalRequired = session.codeApprovalRequired();
        checked.lanDirect = true;
        // The in-person window counts only for connections that were not made automatically. If
        // the window is open and automatic is true, this is false, and the peer is checked like
        // any other contact's.
        const bool allowInPerson = inPersonAdditionActive() && !automatic;
        auto checking = check.verifyPrivatePeer(std::move(announced), std::move(authenticated), automatic, checked,
                                                allowInPerson);
        co_return co_await checking;
    };
    options.createSociableSession = [this] { return m_sociable->createSociableSession(); };
    // Configured bind addresses take the place of the transport's own search for interface
    // addresses. With an empty list the option stays unset, so the transport is not told to use no
    // address at all.
    if (!m_dependencies.lanHost.bindAddresses.empty()) {
        options.interfaceAddresses =
            [addresses = m_dependencies.lanHost.bindAddresses]() -> QCoro::Task<std::vector<std::string>> {
            co_return addresses;
        };
    }
    auto lan = std::make_unique<LanTransport>(
        *m_dependencies.timers,
        [this, inPersonAdditionActive] {
            // Two conditions: the login allows communication, and either contacts are unrestricted
            // or the in-person window is open. With restricted contacts and a closed window this
            // is false even though the login allows communication. The transport asks again when
            // it needs the answer, so opening the window takes effect without a rebuild.
            return mayCommunicate() && (!contactsRestricted() || inPersonAdditionActive());
        },
        identity(), inPersonAdditionActive, [this] { return localProfile(); },
        [this] { return discoveryIdentity().keyring().current(); }, [this] { return publicProfile(); },
        std::move(options));
    m_lanPeers->setLanTransport(std::move(lan));
}

// Answers what the router asks of the service. Where the order of initialize() has already built a
// member, the throwing accessor is used; where a plain answer is wanted, the member is tested
// instead. The callbacks capture this or raw pointers, so the router must go before what they
// reach, as the destructor sees to.
MeshRouterCallbacks TransportService::routerCallbacks() {
    MeshRouterCallbacks callbacks;
    callbacks.aliasRecipient = [this](const std::string& alias) -> std::shared_ptr<const MeshIdentity> {
        return discoveryIdentity().keyring().recipient(alias);
    };
    callbacks.recognizedPeer = [this](const PeerProfile& profile) -> std::optional<std::string> {
        // The id returned is the recognised contact's own, which can differ from the id in the
        // profile, since peers announce themselves under an alias. A profile that no contact
        // matches gives an empty result, not an error.
        const auto recognized = contactBook().recognized(profile);
        if (!recognized) return std::nullopt;
        return recognized->id;
    };
    callbacks.publicProfile = [this] { return publicProfile(); };
    callbacks.addresses = [this] {
        std::vector<std::string> addresses;
        for (const QString& address : m_lanPeers->hostAddresses()) addresses.push_back(address.toStdString());
        return addresses;
    };
    callbacks.noticeRevision = [this] { return noticePolicyRevision(); };
    callbacks.areaVoiceEnabled = [this] {
        // Missing feature ports, a missing permission and a switched-off area voice each give
        // false.
        const auto& ports = m_dependencies.featurePorts;
        return ports && ports->areaVoicePermitted() && ports->areaVoiceEnabled();
    };
    callbacks.currentLimitedOwner = [this]() -> MeshLimitedOwner {
        // FIXME: only the login's beacon mode fences; the running finding
        // beacon of beacon Bluetooth fences first once beacon Bluetooth
        // exists.
        const std::shared_ptr<BeaconMode> beacon = m_dependencies.login->beaconMode();
        // Null tells the router that no owner limits it. That holds without a beacon mode and also
        // with one that allows ordinary traffic; only a mode that forbids it is returned as the
        // owner.
        if (!beacon || beacon->allowsOrdinary()) return nullptr;
        return beacon;
    };
    callbacks.onLinkFailed = [this](const std::string& linkId) { handleLinkFailed(linkId); };
    // Captures the receiver's raw pointer. The destructor resets the router in its body, before
    // the receiver is destroyed with the remaining members, so the pointer stays valid for as long
    // as the router can use it.
    callbacks.onData = [receiver = m_meshReceiver.get()](MeshPeer peer, Bytes bytes) {
        return receiver->onMeshData(std::move(peer), std::move(bytes));
    };
    callbacks.onTalkieFloor = [this](const PeerProfile& peer, const TalkieFloorSignal& signal) {
        const auto& ports = m_dependencies.featurePorts;
        // Signals are dropped without a warning when the service is closed or area voice is not
        // permitted. A blocked peer's signals end at the next test, so they do not reach the
        // listeners of talkieFloorObserved.
        if (closed() || !ports || !ports->areaVoicePermitted()) return;
        // FIXME: the peer's id stands for its area author id until the
        // public area (and its author ids) exists.
        if (m_contactBook && m_contactBook->blocked(peer.id)) return;
        Q_EMIT talkieFloorObserved(TalkieFloorObservation{"public", peer.id, peer.name, signal});
    };
    callbacks.onPrivateRoom = [this](PrivateRoomMeshKind, Bytes, ProtocolTime,
                                     MeshCurrency current) -> QCoro::Task<void> {
        if (current && !current()) co_return;
        // FIXME: dropped until a private room service exists to receive it
        // under this revision.
        const std::int64_t revision = m_lifecycle->contactPolicyRevision;
        (void)revision;
        co_return;
    };
    callbacks.onCustodyAccepted = [this](const std::string& frameId, const std::optional<std::string>& messageId,
                                         std::size_t count) { handleCustodyAccepted(frameId, messageId, count); };
    callbacks.onAreaPost = [](AreaPost) -> QCoro::Task<void> {
        // FIXME: dropped until the public area's feature port exists.
        co_return;
    };
    callbacks.now = [clock = m_clock] { return clock->now(); };
    return callbacks;
}

// Sorts a failed link by the prefix of its id. "ble:" disconnects a Bluetooth link, "radio:"
// removes a Nearby endpoint, and anything else is looked up as a session with the direct links. An
// id that matches nothing is ignored, since the link may be gone already.
void TransportService::handleLinkFailed(const std::string& linkId) {
    if (linkId.starts_with("ble:")) {
        if (BleMeshTransport* ble = m_directLinks->ble()) {
            try {
                // An exception is turned into a warning here, so it does not travel back into the
                // router that reported the failed link.
                ble->disconnectLink(linkId);
            } catch (const std::exception& error) {
                warn(std::string("Bluetooth link could not be disconnected: ") + error.what());
            }
        }
        return;
    }
    if (linkId.starts_with("radio:")) {
        // The prefix "radio:" is six characters long, so the link id "radio:k7" names the endpoint
        // "k7". If no remover is set, the link is passed over.
        if (m_directLinks->removeNearbyEndpoint) m_directLinks->removeNearbyEndpoint(linkId.substr(6));
        return;
    }
    SecureSession* session = m_directLinks->session(linkId);
    if (session == nullptr) return;
    // The close runs as a task, and the session may be deleted before that task gets its turn. A
    // QPointer turns null when its object is destroyed, so the task can test it where a plain
    // pointer would dangle. The task belongs to the lifecycle, whose tasks the destructor cancels
    // before it releases the sessions.
    QPointer<SecureSession> guarded(session);
    m_lifecycle->tasks().start([this, guarded]() -> QCoro::Task<void> {
        if (guarded.isNull()) co_return;
        try {
            auto closing = guarded->close(kLinkStoppedResponding);
            co_await closing;
        } catch (const std::exception& error) {
            warn(std::string("Session could not be closed: ") + error.what());
        }
    });
}

// Sends an acceptance count to one of two places. With a message id it goes to the
// recordRelayAcceptance collaborator, if there is one. Without an id the frame is looked for in
// the router's public history, and the count is kept with the group state. A closed service
// ignores both.
void TransportService::handleCustodyAccepted(const std::string& frameId, const std::optional<std::string>& messageId,
                                             std::size_t count) {
    if (closed()) return;
    if (messageId) {
        if (!m_dependencies.recordRelayAcceptance) return;
        auto record = m_dependencies.recordRelayAcceptance;
        // The recorder, the id and the count are copied into the task, because the references
        // passed to this method end when it returns and the task may run later.
        m_lifecycle->tasks().start([record, id = *messageId, count]() -> QCoro::Task<void> {
            auto recording = record(id, count);
            co_await recording;
        });
        return;
    }
    const std::vector<AreaPost> posts = mesh().publicHistory();
    // A frame belongs to the history if it is a post or one of a post's updates. With a post A
    // that has an update B, both A and B match. A frame that matches nothing is left uncounted by
    // the test below.
    const auto names = [&frameId](const AreaPost& post) {
        if (post.id == frameId) return true;
        const auto& updates = post.updates();
        return std::any_of(updates.begin(), updates.end(),
                           [&frameId](const AreaPost& update) { return update.id == frameId; });
    };
    if (std::none_of(posts.begin(), posts.end(), names)) return;
    auto& acceptances = m_groups->ownAreaPostAcceptances;
    // Entries whose id is no longer that of a post in the history are dropped before the new one
    // goes in. The map therefore holds at most one entry more than the history has posts, however
    // many frames have been counted over time.
    std::erase_if(acceptances, [&posts](const auto& entry) {
        return std::none_of(posts.begin(), posts.end(),
                            [&entry](const AreaPost& post) { return post.id == entry.first; });
    });
    // A later count for the same frame replaces the earlier one; the two are not added. After a
    // report of 2 and then one of 3, the entry holds 3.
    acceptances.insert_or_assign(frameId, static_cast<std::int64_t>(count));
}

void TransportService::buildIntroductions() {
    if (m_dependencies.database != nullptr) {
        // The store is opened on the database and the introductions get their own copy of the
        // identity. Without a database this is skipped; the companion then exists, as the
        // constructor made it, but create() has not been called on it.
        m_contactIntroductions->create(FeatureStore(*m_dependencies.database), identity()->copy());
    }
    // A stand-in's change notice is followed as well.
    if (!m_dependencies.introductions) return;
    // The returned function ends the subscription and is kept for the shutdown hook and the
    // destructor. A change only raises the introduction revision, which the introduction getters
    // below read before they answer. Once the service is closed, changes raise nothing.
    m_introductionChanges = m_dependencies.introductions->subscribe([this] {
        if (!closed()) m_lifecycle->raiseIntroductionRevision();
    });
}

PrivateGroupEngineCallbacks TransportService::groupEngineCallbacks() {
    PrivateGroupEngineCallbacks callbacks;
    // A group may communicate only if the login allows it, the feature ports exist and they permit
    // this group. Without feature ports the answer is no for any group.
    callbacks.groupMayCommunicate = [this](const std::string& groupId) {
        const auto& ports = m_dependencies.featurePorts;
        return mayCommunicate() && ports && ports->groupPermitted(groupId);
    };
    callbacks.contactRevision = [this](const std::string& peerId) -> std::int64_t {
        // Adds up the revisions so that one number changes when any part of it rises. The
        // verification part counts only while contacts are restricted. With a contact revision of
        // 4 and a verification revision of 2, the result is 6 when restricted and 4 when not, so
        // switching the restriction can change the number too.
        const ContactRevision revision = m_contactState->revision(peerId);
        std::uint64_t sum = revision.contact;
        if (contactsRestricted()) sum += revision.verification;
        return static_cast<std::int64_t>(sum);
    };
    callbacks.groupsChanged = [this] {
        // FIXME: the gathering transport's parcel retirement, resume pruning,
        // presence and announcements follow here once a gathering transport
        // exists.
        if (m_groups->hasEngine()) m_groups->refreshFromEngine();
    };
    callbacks.groupContacts = [] { return std::vector<std::string>(); };
    callbacks.reachableGroupContacts = [] { return std::vector<std::string>(); };
    // FIXME: no group engine exists to call these; the group envelope,
    // transient and tunnel sends are bound here with it. Until then a group
    // payload goes nowhere and says so.
    callbacks.sendGroupMessage = [](std::string, std::string, int) -> QCoro::Task<void> {
        throw StateError("Group delivery unavailable");
        co_return;
    };
    callbacks.sendGroupControl = [](std::string, std::string, ProtocolTime,
                                    PrivateGroupEngineCallbacks::Check) -> QCoro::Task<void> {
        throw StateError("Group delivery unavailable");
        co_return;
    };
    callbacks.sendTransient = [](std::string, std::string, PrivateGroupEngineCallbacks::Check) -> QCoro::Task<void> {
        throw StateError("Group delivery unavailable");
        co_return;
    };
    callbacks.sendBitchatTunnel = [this](std::string peerId, std::string, int,
                                         PrivateGroupEngineCallbacks::Check) -> QCoro::Task<bool> {
        const bool lent = m_bitchat->privateEgress && m_bitchat->privateEgress(peerId) != nullptr;
        if (!lent) co_return false;
        throw StateError("Group delivery unavailable");
    };
    callbacks.authorizedContact = [this](const std::string& peerId) {
        return m_contactBook && m_contactBook->isAuthorizedContact(peerId);
    };
    callbacks.contactsRestricted = [this] { return contactsRestricted(); };
    callbacks.policyRevision = [this] { return m_lifecycle->contactPolicyRevision; };
    callbacks.groupReceived = [this](std::string groupId, std::string details) {
        if (m_dependencies.notifiers.groupMessage)
            m_dependencies.notifiers.groupMessage(std::move(groupId), std::move(details));
    };
    callbacks.errorSink = [this](const std::string& warning) { warn(warning); };
    callbacks.localProfile = [this] { return localProfile(); };
    callbacks.blocked = [this](const std::string& peerId) { return m_contactBook && m_contactBook->blocked(peerId); };
    return callbacks;
}

// Starts the engine, takes over its groups, opens the room store and only then marks the groups
// ready. A failure of any type on the way leaves them not ready, with an empty list and a warning,
// so initialize() carries on without groups. Unreadable room presence is not such a failure,
// because openPrivateRoomStore() deals with it itself.
QCoro::Task<void> TransportService::startGroups() {
    try {
        auto starting = groupEngine().start();
        co_await starting;
        m_groups->refreshFromEngine();
        auto rooms = openPrivateRoomStore();
        co_await rooms;
        m_groups->setGroupsReady(true);
    } catch (...) {
        m_groups->setGroupsReady(false);
        // The engine's groups may already be listed when a later step fails, for example the
        // opening of the room store. Clearing them keeps the list in step with the mark set above.
        m_groups->setGroups({});
        warn("Private groups unavailable: " + describeException(std::current_exception()));
    }
}

// Ends quietly if there is no user id, no store factory, or a factory that returns no store. Each
// of these means there are no private rooms to open, and the caller goes on to mark the groups
// ready.
QCoro::Task<void> TransportService::openPrivateRoomStore() {
    const std::string deviceId = m_dependencies.login->userId.value().toStdString();
    if (deviceId.empty() || !m_dependencies.privateRoomStore) co_return;
    auto store =
        m_dependencies.privateRoomStore(m_dependencies.database, deviceId, [clock = m_clock] { return clock->now(); });
    if (!store) co_return;
    // Asked again after the presence has been read, because the read can suspend. In the meantime
    // the rooms may be retired, the service closed or another user logged in. The id taken at the
    // start is compared with the login's present one, so a store opened for one user is not kept
    // for the next.
    auto stillCurrent = [this, deviceId] {
        return !m_groups->privateRoomsRetired && !closed() &&
               m_dependencies.login->userId.value().toStdString() == deviceId;
    };
    try {
        auto reading = store->readInitialPresence(stillCurrent);
        co_await reading;
    } catch (...) {
        warn("Private room presence unreadable: " + describeException(std::current_exception()));
    }
    // Presence that could not be read has only been warned about, so the store is still kept in
    // that case. It is not stored if the situation has changed during the read or a private room
    // service already exists.
    if (stillCurrent() && !m_groups->privateRoomServiceExists) m_groups->privateRoomStore = std::move(store);
}

// Hands the most recent retired aliases to the router again, at most eight of them: with eleven in
// the list, the last three are cut off. Each alias has its own try block, so one that fails is
// warned about and the next still gets its turn.
QCoro::Task<void> TransportService::retireOldAliases() {
    std::vector<DiscoveryKeyring::Key> retired = discoveryIdentity().keyring().recentlyRetired();
    if (retired.size() > kServiceAliasesRetiredAtStart) retired.resize(kServiceAliasesRetiredAtStart);
    for (const auto& alias : retired) {
        try {
            auto retiring = mesh().retireAlias(alias);
            co_await retiring;
        } catch (...) {
            warn("Alias could not be retired: " + describeException(std::current_exception()));
        }
    }
}

// Builds Bluetooth from a backend, a port onto the router and the transport that takes both by
// reference. All three go to the direct links in one call, so that the transport is not kept
// without the parts it refers to. Without a backend only a warning remains, and
// m_directLinks->ble() stays as it was.
void TransportService::buildBluetooth() {
    if (!m_dependencies.bleBackend) {
        // The shell passes the platform's backend; a graph without one has
        // no Bluetooth.
        warn(std::string(kBluetoothUnavailable) + "no Bluetooth backend");
        return;
    }
    auto backend = m_dependencies.bleBackend(*m_dependencies.timers, [clock = m_clock] { return clock->now(); });
    // The port is built on a reference to the router, so the router must exist by now and must
    // outlive it. The destructor respects this: it resets the links, which own the port, before
    // the router.
    auto port = std::make_unique<MeshRouterBlePort>(*m_mesh);
    BleMeshTransportOptions options;
    options.onError = [this](std::exception_ptr error) {
        warn(std::string(kBluetoothUnavailable) + describeException(error));
    };
    // Needs both an attached user interface and the foreground mark. Without a discovery service
    // the answer is no. The transport asks each time, so a screen that goes away later is noticed.
    options.foreground = [this] {
        const auto& discovery = m_dependencies.discovery;
        return discovery && discovery->userInterfaceAttached() && m_directLinks->uiForeground;
    };
    if (const auto diagnostics = m_dependencies.fieldDiagnostics) {
        options.onPacket = [diagnostics](bool outgoing, std::size_t bytes) { diagnostics->blePacket(outgoing, bytes); };
    }
    auto ble = std::make_unique<BleMeshTransport>(*backend, *m_dependencies.timers, *port, std::move(options));
    // The links keep the wanted performance and power schedule. Applying both here gives effect to
    // a setting that was stored before the Bluetooth transport existed. If no schedule is stored,
    // the transport keeps the one it starts with.
    ble->setHighPerformance(m_directLinks->relayPerformance);
    if (m_directLinks->powerSchedule) ble->setPowerSchedule(*m_directLinks->powerSchedule);
    // Taken before ble is moved into the links on the last line, after which ble is empty. The
    // connection below has the transport as its sender and the links as its context, so Qt cuts it
    // when either is destroyed and the lambda's raw pointers are not used after that.
    BleMeshTransport* transport = ble.get();
    QObject::connect(transport, &BleMeshTransport::changes, m_directLinks.get(),
                     [links = m_directLinks.get(), transport] {
                         links->setBleStatus(transport->status());
                         links->setBleLinkCount(static_cast<int>(transport->linkCount()));
                     });
    m_directLinks->setBluetooth(std::move(backend), std::move(port), std::move(ble));
}

// Installs a sampler that the diagnostics call later, as often as they like. A missing battery
// source or a failed reading leaves the battery fields at their defaults and does not stop the
// sample. The router's figures are read after the battery, so they belong to the moment the sample
// is completed.
void TransportService::installDiagnostics() {
    const auto diagnostics = m_dependencies.fieldDiagnostics;
    if (!diagnostics) return;
    diagnostics->setSampler([this]() -> QCoro::Task<std::optional<TransportDiagnosticsSample>> {
        TransportBatteryReading battery;
        if (const auto source = m_dependencies.batterySource) {
            auto reading = source->read();
            std::optional<TransportBatteryReading> read = co_await reading;
            if (read) battery = *read;
        }
        // The battery reading can suspend, and the service may close before it returns. The test
        // therefore comes after the await and before the router is touched. An empty result stands
        // for no sample, which differs from a sample full of zeros.
        if (closed() || !m_dependencies.fieldDiagnostics) co_return std::nullopt;
        const MeshDiagnostics figures = mesh().diagnostics();
        TransportDiagnosticsSample sample;
        sample.batteryLevel = battery.level;
        sample.charging = battery.charging;
        // The sample joins figures that the router keeps apart: fast and slow links here, direct
        // neighbours and relayed peers on the next line. Two fast links and three slow ones are
        // reported as five.
        sample.meshLinks = static_cast<std::int64_t>(figures.fastLinks + figures.slowLinks);
        sample.meshPeers = static_cast<std::int64_t>(figures.neighbours + figures.relayedPeers);
        sample.meshQueued = static_cast<std::int64_t>(figures.pending);
        sample.meshHandshakeStarts = meshHandshakeStarts();
        sample.meshNoiseSessions = static_cast<std::int64_t>(meshNoiseSessions());
        co_return sample;
    });
}

// --- recovery and close -------------------------------------------------------

SharedResult<void> TransportService::recoverIdentityPersistence() {
    return m_identityRecovery.run([this] { return m_identity->reload(); });
}

QCoro::Task<void> TransportService::onClose() {
    auto disposal = shutdown();
    co_await disposal;
}

// --- life -----------------------------------------------------------------------

void TransportService::buildLife() {
    // The hooks come first, because the context refers to them, and the life companions last,
    // because they are built on the context. The hooks start with inert answers. The companions
    // see them by reference, so whatever the later bind steps assign reaches companions that are
    // already built.
    m_lifeHooks = std::make_unique<TransportLifeHooks>();
    m_lifeHooks->cancelIntroductionChanges = [this] {
        // std::exchange empties the member before the function is called. A second call of this
        // hook, a call from within the unsubscription and the destructor's own test all find it
        // empty.
        if (m_introductionChanges) std::exchange(m_introductionChanges, {})();
    };
    // The values are matched to the struct's members by position alone. Several neighbours have
    // the same type, such as the closed, shuttingDown and mayCommunicate callbacks, so two swapped
    // entries would still compile and only show as wrong behaviour.
    m_lifeContext = std::unique_ptr<TransportLifeContext>(new TransportLifeContext{
        m_dependencies,
        *m_lifecycle,
        *m_identity,
        *m_directLinks,
        *m_lanPeers,
        *m_bitchat,
        *m_groups,
        *m_lifeHooks,
        [this] { return closed(); },
        [this] { return m_lifecycle->shuttingDown; },
        [this] { return mayCommunicate(); },
        [this](const std::string& text) { warn(text); },
        [this](const std::string& text) {
            if (m_dependencies.logging) m_dependencies.logging->logger().debug(text);
        },
        [this] { return m_mesh.get(); },
        [this] { return m_contactBook.get(); },
        [this]() -> DiscoveryIdentity* { return m_identity->hasDiscovery() ? &m_identity->discovery() : nullptr; },
        [this]() -> TransportStart& { return *m_start; },
        [this]() -> TransportLanBrowsing& { return *m_lanBrowsing; },
        [this]() -> TransportHosting& { return *m_hosting; },
        [this]() -> TransportMaintenance& { return *m_maintenance; },
        [this]() -> TransportShutdown& { return *m_shutdown; },
        [this]() -> TransportHookup& { return *m_hookup; },
        [this] { markClosed(); },
        [this] { return appResumed(); },
        [this] { return recoverIdentityPersistence(); },
        [this] { return now(); },
        [this]() -> NoiseSessionPolicy& { return noisePolicy(); },
        [this]() -> PreferencesStore& { return preferences(); },
    });
    // The context's getters dereference the pointers that this line and the next five set. A life
    // companion may therefore keep the context in its constructor but must not call those getters
    // there, since a companion further down is still null.
    m_start = std::make_unique<TransportStart>(*m_lifeContext);
    m_lanBrowsing = std::make_unique<TransportLanBrowsing>(*m_lifeContext);
    m_hosting = std::make_unique<TransportHosting>(*m_lifeContext);
    m_maintenance = std::make_unique<TransportMaintenance>(*m_lifeContext);
    m_shutdown = std::make_unique<TransportShutdown>(*m_lifeContext);
    m_hookup = std::make_unique<TransportHookup>(*m_lifeContext);
}

// The mark is set before the waiters are woken. An opening that waits for a mesh Noise session
// then finds the service closed when it checks again; woken the other way round, it could see an
// open service and go back to waiting.
void TransportService::markClosed() {
    closeLifecycle();
    m_meshPrivacy->announceMeshNoiseChange();
}

// Replaces the inert answers for mesh Noise sessions, direct sessions, Nearby and the close of
// discovery. The lambdas capture this and read the member when called, so after setDirectPairing()
// has rebuilt the companions they reach the new ones.
void TransportService::bindLifeHooks() {
    TransportLifeHooks& hooks = *m_lifeHooks;
    // Mesh Noise sessions of the private mesh send.
    hooks.meshNoisePeers = [this] { return m_meshPrivacy->meshNoisePeers(); };
    hooks.meshNoiseStarted = [this] {
        std::vector<std::pair<std::string, ProtocolTime>> started;
        for (const std::string& peer : m_meshPrivacy->meshNoisePeers()) {
            // A peer whose session has no known start is left out, so each pair carries a real
            // time. The order of the list is that of meshNoisePeers(), and nothing sorts it
            // afterwards.
            if (auto at = m_meshPrivacy->meshNoiseStarted(peer)) started.emplace_back(peer, *at);
        }
        return started;
    };
    hooks.isSecureReady = [this](const std::string& peer) { return m_meshPrivate->isSecureReady(peer); };
    hooks.renewMeshNoise = [this](const std::string& peer) { m_meshPrivate->ensureMeshNoise(peer, true); };
    hooks.closeMeshPrivate = [this](std::string peer, std::string reason) {
        return m_meshPrivate->closeMeshPrivate(std::move(peer), std::move(reason));
    };
    // Direct sessions, LAN peers and Nearby sessions.
    hooks.directSessions = [this] {
        std::vector<QPointer<SecureSession>> sessions;
        for (const std::string& endpoint : m_directSessions->endpointIds()) {
            // An endpoint id can be listed while its session is already gone; such an entry is
            // skipped. The sessions go out as QPointers, so a caller that awaits between them can
            // see that one was destroyed in the meantime.
            if (SecureSession* session = m_directSessions->session(endpoint)) sessions.emplace_back(session);
        }
        return sessions;
    };
    hooks.removeNearbyEndpoints = [this] { return m_nearbySessions->dispose(); };
    hooks.closeChannels = [this] { m_directSessions->closeChannels(); };
    hooks.settleDirectBindings = [this]() -> QCoro::Task<void> {
        // Discovery is settled before the direct sessions, because it registers peers and looks up
        // endpoints through them. The other order would leave it calling into sessions that are
        // already disposed.
        auto discovery = m_lanDiscovery->dispose();
        co_await discovery;
        auto direct = m_directSessions->dispose();
        co_await direct;
    };
}

// Leads the direct sessions' data into the same dispatcher that serves the mesh receiver, the
// Bitchat tunnel and the fast lanes, so a map is handled alike whichever way it arrived. It needs
// the dispatcher and the direct feature hooks, which earlier constructor steps have made.
void TransportService::bindDispatch() {
    // Maps that no feature claims go to the transfer control first.
    m_applicationDispatch->features.receiveTransferControl = [this](std::string peer, ValueMap map) {
        return transferControl().receive(std::move(peer), std::move(map));
    };
    // What the direct sessions route goes through the one dispatcher.
    m_directFeatures->receiveApplicationData = [this](std::string peerId, ValueMap map, SecureSession* social,
                                                      SecureSession*) {
        // The session goes along in the delivery, so that a handler further on knows which one the
        // map came through. The private internet control and the deferred delivery both read it
        // from there.
        PrivateDelivery delivery;
        delivery.socialSession = social;
        return m_applicationDispatch->receiveApplicationData(std::move(peerId), std::move(map), std::move(delivery));
    };
    m_directFeatures->receiveFeature = [this](PeerProfile peer, Bytes packet, DirectFeatureHooks::Check reactionIngress) {
        return m_applicationDispatch->receiveFeature(std::move(peer), std::move(packet), std::move(reactionIngress));
    };
}

// Gives the life the upkeep and the close of what buildLanes() made. The transfer control closes
// in two steps: beginClose() comes first, then the fast lanes close, then close() finishes it.
// That is the order in which the hooks are listed for disposal.
void TransportService::bindLanesToLife() {
    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.maintainDeferredPrekeys = [this] { m_deferredDelivery->maintain(); };
    hooks.closeDeferredDelivery = [this] { return m_deferredDelivery->close(); };
    hooks.beginCloseTransferControl = [this] { m_transferControl->beginClose(); };
    hooks.closeFastLanes = [this] { return m_fastLanes->close(); };
    hooks.closeTransferControl = [this] { return m_transferControl->close(); };
}

// Registering the service before initialize() is not treated as an error: it leaves a warning and
// no observers. initialize() does not install them later by itself, so it has to be finished
// before the service is registered.
void TransportService::onInit() {
    if (!m_mesh) {
        warn("Transport registered before it was initialized: nothing observed");
        return;
    }
    m_hookup->install();
}

// --- direct sessions, LAN peers, Nearby sessions and device sends -------------

void TransportService::buildDirectCompanions() {
    // Keeps a port that is already set. The constructor's mesh pairing step has set one by now,
    // and setDirectPairing() sets its own before it calls this method again. The feature hooks are
    // likewise created only once, so what the bind steps put into them survives such a rebuild.
    if (!m_directPairing) m_directPairing = std::make_shared<DirectPairingPort>();
    if (!m_directFeatures) m_directFeatures = std::make_unique<DirectFeatureHooks>();
    // The lookups from here to clock are shared by the environments below. Each one asks when it
    // is called, because the router, the contact book, the discovery identity and the clock appear
    // only in initialize(), long after this method has first run.
    auto connections = [this]() -> std::shared_ptr<ConnectionService> {
        return m_dependencies.connections ? m_dependencies.connections() : nullptr;
    };
    auto people = [this]() -> std::shared_ptr<TransportPeopleList> {
        return devicesPeopleList(m_dependencies.devices ? m_dependencies.devices() : nullptr);
    };
    auto discovery = [this]() -> DiscoveryIdentity* {
        return m_identity->hasDiscovery() ? &m_identity->discovery() : nullptr;
    };
    auto contacts = [this] { return m_contactBook.get(); };
    auto router = [this] { return m_mesh.get(); };
    auto clock = [this] { return now(); };

    DirectSessionEnvironment direct;
    direct.timers = m_dependencies.timers;
    direct.now = clock;
    direct.closed = [this] { return closed(); };
    direct.mayCommunicate = [this] { return mayCommunicate(); };
    direct.contactsRestricted = [this] { return contactsRestricted(); };
    // As for in-person mesh pairings: only a discovery service that says no
    // screen is attached takes the screen away.
    direct.uiForeground = [this] { return hasUi() && m_directLinks->uiForeground; };
    direct.router = router;
    direct.contacts = contacts;
    direct.state = m_contactState.get();
    direct.discovery = discovery;
    direct.connections = connections;
    direct.health = [this]() -> std::shared_ptr<ConnectionHealthManager> {
        return m_dependencies.connectionHealth ? m_dependencies.connectionHealth() : nullptr;
    };
    direct.warn = [this](const std::string& text) { warn(text); };
    direct.showUpdateRequired = [this] {
        // Without a user interface the notice is dropped. The texts are looked up in the
        // interface's locale at this moment, so a change of language needs no rebuild.
        const auto ui = m_dependencies.appUi;
        if (!ui) return;
        const AppLocalizations texts = systemLocalizations(ui->locale());
        ui->message(texts.connectionOptions().toStdString(), texts.protocolUpdateRequired().toStdString());
    };
    // The Nearby sessions and the LAN discovery named in the next callbacks are built further down
    // in this method. That works because the pointers are followed only when a callback runs, so
    // no session may be attached before the method has returned.
    direct.showDevice = [this](const PeerProfile& profile, const std::string& key, bool connected) {
        m_nearbySessions->showDevice(profile, key, connected);
    };
    direct.promoteDiscovery = [this](std::string discoveredId, std::string knownId) {
        return m_lanDiscovery->promoteDiscovery(std::move(discoveredId), std::move(knownId));
    };
    direct.removeNearbyEndpoint = [this](const std::string& endpointName) {
        m_nearbySessions->removeNearbyEndpoint(endpointName);
    };
    direct.nearbyDeviceId = [this](const std::string& endpointName, const std::string& deviceId) {
        m_nearbySessions->setNearbyDeviceId(endpointName, deviceId);
    };
    // Wraps the shared result in the task type that this hook must return. The result is held in
    // the coroutine's frame, so it stays alive while it is awaited. The same pattern returns in
    // the other refresh hooks.
    direct.refreshPeers = [this]() -> QCoro::Task<void> {
        const SharedResult<void> refreshing = m_lanDiscovery->refreshPeers();
        co_await refreshing;
    };
    direct.resumePendingMessages = [this](std::string peerId) {
        return m_lifeHooks->resumePendingMessages(std::move(peerId));
    };
    direct.routeAvailable = [this](const std::string& peerId) {
        // The fast lanes are built after the direct companions, so the pointer may still be null;
        // a route reported that early is passed over.
        if (m_fastLanes) m_fastLanes->markRouteAvailable(peerId);
    };
    direct.sessionAttached = [this](const std::string& endpointId, SecureSession& session) {
        // Puts an attached session into the links under the same endpoint id. handleLinkFailed()
        // and the fast lanes' sessionAt callback find it there, while the callbacks below ask the
        // direct sessions themselves.
        m_directLinks->registerSession(endpointId, session);
    };
    // FIXME: the direct sessions keep no file-support memory (the inventory
    // and large-file answers of a peer's session) until the message
    // service's file side keeps one.
    m_directSessions =
        std::make_unique<TransportDirectSessions>(std::move(direct), *m_directPairing, *m_directFeatures);
    // The sender is the direct sessions object, so the raw pointer to it is valid whenever the
    // lambda runs. A rebuild destroys that sender, which ends this connection, and the new object
    // is connected here afresh.
    QObject::connect(m_directSessions.get(), &TransportDirectSessions::lanLinkCountChanged, m_lanPeers.get(),
                     [lan = m_lanPeers.get(), sessions = m_directSessions.get()] {
                         lan->setLanLinkCount(sessions->lanLinkCount());
                     });
    // handleLinkFailed() calls this for link ids that start with "radio:", after it has cut that
    // prefix off. The function expects the bare endpoint name.
    m_directLinks->removeNearbyEndpoint = [this](const std::string& endpointName) {
        m_nearbySessions->removeNearbyEndpoint(endpointName);
    };

    LanDiscoveryEnvironment lan;
    lan.now = clock;
    lan.closed = [this] { return closed(); };
    lan.mayCommunicate = [this] { return mayCommunicate(); };
    lan.router = router;
    lan.contacts = contacts;
    lan.discovery = discovery;
    lan.publicProfile = [this] { return publicProfile(); };
    lan.warn = [this](const std::string& text) { warn(text); };
    // Before the contact book exists, nobody counts as blocked here. The declined test on the next
    // line reads the direct sessions' set instead, which is there from the start.
    lan.blacklisted = [this](const std::string& id) { return m_contactBook && m_contactBook->blocked(id); };
    lan.declined = [this](const std::string& id) { return m_directSessions->declinedPeers.contains(id); };
    lan.people = people;
    lan.showDevice = [this](const PeerProfile& profile, const std::string& key, bool connected) {
        m_nearbySessions->showDevice(profile, key, connected);
    };
    lan.connect = [this](std::string address, std::optional<std::string> contactId,
                         std::optional<std::string> alias) -> QCoro::Task<void> {
        LanTransport* transport = m_lanPeers->lanTransport();
        // A connection attempt without a LAN transport is an error for the caller. The two state
        // callbacks below treat the same situation as an ordinary answer: not paused, and no port.
        if (transport == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        LanConnectOptions options;
        options.contactId = std::move(contactId);
        options.recipientAlias = std::move(alias);
        auto connecting = transport->connect(std::move(address), std::move(options));
        co_await connecting;
    };
    lan.lanPaused = [this] { return m_lanPeers->lanTransport() != nullptr && m_lanPeers->lanTransport()->isPaused(); };
    lan.hostPort = [this]() -> std::optional<std::uint16_t> {
        return m_lanPeers->lanTransport() != nullptr ? m_lanPeers->lanTransport()->port() : std::nullopt;
    };
    // Looks for an open session to the contact in two ways. The peer profile's id is compared
    // first. If that does not match, the hello profile is put to the contact book, so a session
    // whose hello carries an alias matches contact C once the book recognises that alias as C.
    // Closed sessions are skipped, and before the book exists only the first way applies.
    lan.sessionOpenFor = [this](const std::string& contactId) {
        for (const auto& endpointId : m_directSessions->endpointIds()) {
            SecureSession* session = m_directSessions->session(endpointId);
            if (session == nullptr || session->state() == SessionState::closed) continue;
            if (session->peerProfile() && session->peerProfile()->id == contactId) return true;
            if (session->peerHelloProfile() && m_contactBook) {
                const auto recognized = m_contactBook->recognized(*session->peerHelloProfile());
                if (recognized && recognized->id == contactId) return true;
            }
        }
        return false;
    };
    // The advertiser is made once and kept when the companions are rebuilt, so a running
    // announcement is not lost with the old discovery object. Without a broadcaster it stays null,
    // and the environment then gets a null pointer.
    if (!m_lanAdvertiser && m_dependencies.dnsSdBroadcaster) {
        m_lanAdvertiser = std::make_unique<LanAdvertiser>(*m_dependencies.dnsSdBroadcaster);
    }
    lan.advertiser = m_lanAdvertiser.get();
    lan.lanHosting = [this] { return m_lanPeers->lanHosting(); };
    // The pairing companion is built later in the constructor and is not tested here, so discovery
    // may call this only after buildPairing() has run.
    lan.expireConversationConsents = [this] { m_pairing->consent().expireConversationConsents(); };
    // The notifications move what they show of a discovered peer to the
    // contact it turned out to be.
    lan.recognizePeer = [this](std::string discoveredId, std::string knownId) -> QCoro::Task<void> {
        if (m_dependencies.notifiers.peerRecognized) {
            m_dependencies.notifiers.peerRecognized(std::move(discoveredId), std::move(knownId));
        }
        co_return;
    };
    lan.contactsRestricted = [this] { return contactsRestricted(); };
    lan.connections = connections;
    lan.refreshInPersonPeers = [this] { return m_directPairing->refreshInPersonPeers(); };
    // True only for a beacon mode that exists and forbids ordinary traffic. Without a login or a
    // beacon mode nothing is fenced. The Nearby sessions get the same test further down, so both
    // follow one rule.
    lan.beaconFencesOrdinary = [this] {
        const std::shared_ptr<BeaconMode> beacon = m_dependencies.login ? m_dependencies.login->beaconMode() : nullptr;
        return beacon && !beacon->allowsOrdinary();
    };
    // Lists the peers behind connected fast lanes. A lane whose session has no peer profile yet is
    // left out, since there is nothing to show for it. If only the discovery profile is missing,
    // the peer is listed with an empty discovered id. Before the fast lanes are built the list is
    // empty.
    lan.fastLanePeers = [this] {
        std::vector<LanDiscoveryEnvironment::FastLanePeer> peers;
        if (!m_fastLanes) return peers;
        for (const auto& [peerId, lane] : m_fastLanes->connectedLanes()) {
            const SecureSession& session = lane->session();
            if (!session.peerProfile()) continue;
            const auto& discovered = session.peerDiscoveryProfile();
            peers.push_back({peerId, *session.peerProfile(), discovered ? discovered->id : std::string()});
        }
        return peers;
    };
    lan.endpointConnected = [this](const std::string& endpointId) {
        const SecureSession* session = m_directSessions->session(endpointId);
        // An endpoint counts as connected only with a session in the connected state, a peer
        // profile and a peer who has not declined. An open session to a peer who declined is thus
        // reported as not connected, and connectedEndpointOf below gives no endpoint for such a
        // peer either.
        return session != nullptr && session->state() == SessionState::connected && session->peerProfile() &&
               !m_directSessions->declinedPeers.contains(session->peerProfile()->id);
    };
    lan.connectedEndpointOf = [this](const std::string& peerId) -> std::optional<std::string> {
        if (m_directSessions->declinedPeers.contains(peerId)) return std::nullopt;
        return m_directSessions->connectedEndpointOf(peerId);
    };
    lan.registerPeer = [this](PeerProfile profile, std::string endpointId) {
        return m_directSessions->registerPeer(std::move(profile), std::move(endpointId));
    };
    lan.contactKey = [this](const std::string& contactId) -> std::optional<std::string> {
        // Looks the key up at each call and hands out a copy of the text, so the caller holds
        // nothing that points into the contact state.
        const std::string* key = m_contactState->knownIdentities.value().find(contactId);
        return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
    };
    m_lanDiscovery = std::make_unique<TransportLanDiscovery>(std::move(lan));

    NearbySessionEnvironment nearby;
    nearby.timers = m_dependencies.timers;
    nearby.closed = [this] { return closed(); };
    nearby.mayCommunicate = [this] { return mayCommunicate(); };
    nearby.contactsRestricted = [this] { return contactsRestricted(); };
    nearby.router = router;
    nearby.contacts = contacts;
    nearby.discovery = discovery;
    nearby.connections = connections;
    nearby.declined = [this](const std::string& id) { return m_directSessions->declinedPeers.contains(id); };
    nearby.attach = [this](SecureSession& session, const std::string& key, const std::string& expected) {
        m_directSessions->attach(session, key, expected);
    };
    nearby.sessionAt = [this](const std::string& key) { return m_directSessions->session(key); };
    // The sociable companion is made near the end of the constructor. Until then the answer is
    // that none is attached.
    nearby.sociableAttached = [this] { return m_sociable && m_sociable->attached(); };
    nearby.people = people;
    nearby.beaconFencesOrdinary = [this] {
        const std::shared_ptr<BeaconMode> beacon = m_dependencies.login ? m_dependencies.login->beaconMode() : nullptr;
        return beacon && !beacon->allowsOrdinary();
    };
    nearby.storeDevice = [this](Device device) -> QCoro::Task<void> {
        // FIXME: dropped until the history has a device store to keep the
        // devices found nearby.
        (void)device;
        co_return;
    };
    nearby.userNearby = [this](const Device& device) {
        if (m_dependencies.notifiers.userNearby) m_dependencies.notifiers.userNearby(device.id);
    };
    nearby.warn = [this](const std::string& text) { warn(text); };
    m_nearbySessions = std::make_unique<TransportNearbySessions>(std::move(nearby));

    DeviceSendEnvironment sends;
    sends.now = clock;
    sends.closed = [this] { return closed(); };
    sends.mayCommunicate = [this] { return mayCommunicate(); };
    sends.contactsRestricted = [this] { return contactsRestricted(); };
    sends.inPersonAdditionActive = [this] { return m_directPairing->inPersonAdditionActive(); };
    sends.contacts = contacts;
    sends.state = m_contactState.get();
    sends.discovery = discovery;
    sends.connections = connections;
    sends.sessionAt = [this](const std::string& endpointId) { return m_directSessions->session(endpointId); };
    sends.warn = [this](const std::string& text) { warn(text); };
    // A connection that the user asked for. It sets requestedByUser and carries the time of the
    // request, while the connect callback of LAN discovery above names the contact and the alias
    // instead and leaves the user's mark unset.
    sends.lanConnect = [this](std::string address, std::optional<ProtocolTime> requestedAt) -> QCoro::Task<void> {
        LanTransport* transport = m_lanPeers->lanTransport();
        if (transport == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        LanConnectOptions options;
        options.requestedByUser = true;
        options.requestedConversationAt = requestedAt;
        auto connecting = transport->connect(std::move(address), std::move(options));
        co_await connecting;
    };
    sends.announceProfile = [this] { return m_lanDiscovery->announceProfile(); };
    // The set of declined peers belongs to the direct sessions. LAN discovery, the Nearby sessions
    // and the life's declinedPeer hook all read that one set, so an id added here takes effect in
    // each of them at once.
    sends.decline = [this](const std::string& peerId) { m_directSessions->declinedPeers.insert(peerId); };
    sends.nearbyEndpoint = [this](const std::string& peerId) { return m_nearbySessions->nearbyEndpoint(peerId); };
    sends.removeNearbyEndpoint = [this](const std::string& endpointName) {
        m_nearbySessions->removeNearbyEndpoint(endpointName);
    };
    sends.isSecureEndpoint = [](const std::string& endpointId) {
        // Only these three prefixes count as secure for device sends. "lan:4" passes, while
        // "ble:4" and an id without a prefix do not.
        return endpointId.starts_with("lan:") || endpointId.starts_with("radio:") || endpointId.starts_with("mesh:");
    };
    // Device sends over the envelope send's paths: the fast lane, the
    // session's application frame at the envelope's priority, and the sealed
    // mesh send that waits for no new Noise session for a control text.
    sends.fastLaneConnected = [this](const std::string& peerId) {
        return m_fastLanes->connectedLane(peerId) != nullptr;
    };
    sends.sendEnvelope = [this](std::string peerId, std::string text) {
        return sendEnvelope(std::move(peerId), std::move(text), EnvelopeSendOptions{});
    };
    sends.usesSecureTransport = [this](const std::string& peerId) { return usesSecureTransport(peerId); };
    sends.sendOnSession = [](SecureSession& session, std::string text) -> QCoro::Task<void> {
        const TransmissionPriority priority = TransportEnvelopeSender::envelopePriority(text, false);
        auto sending = session.send(TransportEnvelopeSender::encodeApplication(text), priority);
        co_await sending;
    };
    // Prepares, captures, seals, checks and sends, in that order. The alias and the contact's
    // revision are taken before sealing, which can suspend. The check afterwards compares against
    // that revision, so a contact that changed in the meantime is noticed before the packet
    // leaves. Sealing and sending use the same alias object, even if the keyring's current key
    // changes in between.
    sends.sendOnMesh = [this](std::string peerId, std::string recipient, std::string text,
                              std::optional<std::chrono::seconds> lifetime) -> QCoro::Task<void> {
        auto preparing = m_meshPrivate->prepareMeshSend(peerId, lifetime.has_value());
        co_await preparing;
        Bytes encoded = TransportEnvelopeSender::encodeApplication(text);
        const std::shared_ptr<const MeshIdentity> alias = discoveryIdentity().keyring().current();
        const ContactRevision revision = m_contactState->revision(peerId);
        auto sealing = m_meshPrivate->sealMeshApplication(peerId, std::move(encoded), alias);
        Bytes sealed = co_await sealing;
        m_meshPrivate->checkSendPermission(peerId, revision);
        MeshSendOptions options;
        // Seconds convert to microseconds without loss: 30 seconds become 30,000,000. Without a
        // lifetime the option is left alone and its default applies.
        if (lifetime) options.lifetime = std::chrono::duration_cast<std::chrono::microseconds>(*lifetime);
        options.priority = TransportEnvelopeSender::envelopePriority(text, false);
        auto sending = m_mesh->send(std::move(recipient), std::move(sealed), alias, std::move(options));
        co_await sending;
    };
    sends.closeMeshPrivate = [this](std::string peerId, std::string reason) {
        return m_meshPrivate->closeMeshPrivate(std::move(peerId), std::move(reason));
    };
    m_deviceSends = std::make_unique<TransportDeviceSends>(std::move(sends));
}

void TransportService::setDirectPairing(std::shared_ptr<DirectPairingPort> pairing) {
    // The companions hold the port by reference: the new one must replace
    // the old before any session is attached.
    if (!pairing || !m_directSessions->endpointIds().empty()) return;
    m_directPairing = std::move(pairing);
    m_directSessions.reset();
    m_deviceSends.reset();
    m_nearbySessions.reset();
    m_lanDiscovery.reset();
    buildDirectCompanions();
}

void TransportService::attach(SecureSession& session, std::optional<std::string> endpointId,
                              std::optional<std::string> expectedDeviceId) {
    m_directSessions->attach(session, std::move(endpointId), std::move(expectedDeviceId));
}

QCoro::Task<void> TransportService::sendBytes(std::string endpointId, Bytes bytes) {
    return m_deviceSends->sendBytes(std::move(endpointId), std::move(bytes));
}

QCoro::Task<void> TransportService::recordLocalMessage(std::string peerId, std::optional<ProtocolTime> activityAt) {
    return m_deviceSends->recordLocalMessage(std::move(peerId), activityAt);
}

QCoro::Task<bool> TransportService::connect(std::string address) { return m_deviceSends->connect(std::move(address)); }

QCoro::Task<void> TransportService::disconnect(std::string endpointId) {
    return m_deviceSends->disconnect(std::move(endpointId));
}

QCoro::Task<void> TransportService::start() { return m_start->start(); }

SharedResult<void> TransportService::startBluetooth() { return m_start->startBluetooth(); }

QCoro::Task<void> TransportService::startBeaconBluetooth(std::shared_ptr<NativeFindingBeacon> beacon) {
    return m_start->startBluetoothFor(std::move(beacon));
}

QCoro::Task<void> TransportService::startHosting() { return m_hosting->startHosting(); }

QCoro::Task<void> TransportService::stopHosting() { return m_hosting->stopHosting(); }

SharedResult<void> TransportService::maintainConnections() { return m_maintenance->maintainConnections(); }

QCoro::Task<void> TransportService::pauseForEligibility(bool strict) { return m_shutdown->pauseForEligibility(strict); }

SharedResult<void> TransportService::closeForBeaconTransition(std::shared_ptr<NativeFindingBeacon> original) {
    return m_shutdown->closeForBeaconTransition(std::move(original));
}

SharedResult<void> TransportService::shutdown() { return m_shutdown->shutdown(); }

QCoro::Task<void> TransportService::shutdownForProfileMigration() { return m_shutdown->shutdownForProfileMigration(); }

QCoro::Task<void> TransportService::settleIdentityStorage() { return m_shutdown->settleIdentityStorage(); }

// The shell's switches (foreground, power schedule, relay performance) go to the shutdown
// companion. The values for foreground and relay performance are read from the direct links
// elsewhere in this file, so changing the links alone would bypass whatever the companion does
// with a switch.
void TransportService::setUiForeground(bool foreground) { m_shutdown->setUiForeground(foreground); }

void TransportService::setPowerSchedule(PowerSchedule schedule) { m_shutdown->setPowerSchedule(std::move(schedule)); }

void TransportService::setRelayPerformance(bool on) { m_shutdown->setRelayPerformance(on); }

bool TransportService::hasUi() const { return m_start->hasUi(); }

bool TransportService::started() const { return m_lifecycle->started; }

// --- transfer control and fast lanes -------------------------------------------

void TransportService::buildLanes() {
    // Builds the transfer control and the fast lanes, which use each other, and then binds the
    // deferred delivery. Each side reaches the other through a callback that dereferences the
    // member when called, so neither may use its counterpart before both are built.
    TransportTransferControl::Hooks control;
    control.timers = m_dependencies.timers;
    control.clock = [this] { return now(); };
    control.closed = [this] { return closed(); };
    control.permitted = [this](const std::string& peerId) {
        // All three conditions are required, and no contact book means no. The fast lanes'
        // consented test further down leaves contactPermitted() out; the lanes have separate
        // callbacks for verification, authorisation and restriction.
        return m_contactBook && m_contactBook->hasConversationConsent(peerId) && !m_contactBook->blocked(peerId) &&
               m_contactBook->contactPermitted(peerId);
    };
    control.warn = [this](const std::string& text) { warn(text); };
    control.accountId = [this] { return m_dependencies.login->userId.value().toStdString(); };
    control.files = [this] { return m_dependencies.fileSide; };
    control.sendEnvelope = [this](std::string peerId, std::string text, bool allowFastLane) {
        EnvelopeOptions options;
        options.allowFastLane = allowFastLane;
        return m_envelopeSender->sendEnvelope(std::move(peerId), std::move(text), std::move(options));
    };
    control.encodeApplication = [](const std::string& text) { return TransportEnvelopeSender::encodeApplication(text); };
    control.connectedLane = [this](const std::string& peerId) { return m_fastLanes->connectedLane(peerId); };
    control.fastLanes = [this]() -> FastLaneCoordinator& { return m_fastLanes->fastLanes(); };
    m_transferControl = std::make_unique<TransportTransferControl>(std::move(control));

    TransportFastLanes::Hooks lanes;
    lanes.timers = m_dependencies.timers;
    lanes.clock = [this] { return now(); };
    lanes.closed = [this] { return closed(); };
    lanes.mayCommunicate = [this] { return mayCommunicate(); };
    lanes.contactKey = [this](const std::string& peerId) -> std::optional<std::string> {
        const std::string* key = m_contactState->knownIdentities.value().find(peerId);
        return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
    };
    lanes.peerPin = [this](const std::string& peerId) -> std::optional<std::string> {
        // The pin is taken from the verified identities, the key above from the known ones. A
        // contact who is known but not verified therefore has a key and no pin.
        const std::string* pin = m_contactState->verifiedIdentities.value().find(peerId);
        return pin == nullptr ? std::nullopt : std::optional<std::string>(*pin);
    };
    lanes.consented = [this](const std::string& peerId) {
        return m_contactBook && m_contactBook->hasConversationConsent(peerId) && !m_contactBook->blocked(peerId);
    };
    lanes.verified = [this](const std::string& peerId) {
        return m_contactBook && m_contactBook->hasVerifiedIdentity(peerId);
    };
    lanes.authorized = [this](const std::string& peerId) {
        return m_contactBook && m_contactBook->isAuthorizedContact(peerId);
    };
    lanes.contactsRestricted = [this] { return contactsRestricted(); };
    lanes.routeHops = [this](const std::string& peerId) -> std::optional<std::int64_t> {
        // The router is asked by the contact's current public id, not by the contact id, so the id
        // is translated first. The result is empty without a router and also when the contact has
        // no current public profile. highBandwidthRoute below is given a router id already and
        // translates nothing.
        if (!m_mesh) return std::nullopt;
        const std::optional<PeerProfile> profile = discoveryIdentity().currentPublicProfile(peerId);
        if (!profile) return std::nullopt;
        return m_mesh->routeHops(profile->id);
    };
    lanes.highBandwidthRoute = [this](const std::string& routerPeerId) {
        return m_mesh && m_mesh->hasHighBandwidthRoute(routerPeerId);
    };
    lanes.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return identity(); };
    lanes.localProfile = [this] { return localProfile(); };
    lanes.discoveryProof = [this]() -> std::optional<CurrentDiscovery> {
        if (!m_identity->hasDiscovery()) return std::nullopt;
        return m_lanDiscovery->currentDiscoveryProof();
    };
    lanes.refreshPeers = [this]() -> QCoro::Task<void> {
        const SharedResult<void> refreshing = m_lanDiscovery->refreshPeers();
        co_await refreshing;
    };
    lanes.dispatchApplication = [this](std::string peerId, ValueMap map,
                                       std::shared_ptr<AuthenticatedFastLane> groupMediaLane) {
        PrivateDelivery delivery;
        // Must be set before the next line moves peerId away. For the peer "p1" the link is named
        // "fast:p1". Without a group media lane the field stays at its default, so the data is not
        // taken for group media.
        if (groupMediaLane) delivery.groupMediaLink = "fast:" + peerId;
        return m_applicationDispatch->receiveApplicationData(std::move(peerId), std::move(map), std::move(delivery));
    };
    lanes.sessionOfPeer = [this](const std::string& peerId) -> SecureSession* {
        // Returns the first session whose peer profile has this id, or null. The session's state
        // is not looked at here, unlike in sessionOpenFor above, so the caller has to test it
        // where it matters.
        for (const std::string& endpoint : m_directSessions->endpointIds()) {
            SecureSession* session = m_directSessions->session(endpoint);
            if (session != nullptr && session->peerProfile() && session->peerProfile()->id == peerId) return session;
        }
        return nullptr;
    };
    lanes.startHosting = [this] { return m_hosting->startHosting(); };
    lanes.transferControl = [this]() -> PrivateTransferControl& { return m_transferControl->control(); };
    lanes.files = [this] { return m_dependencies.fileSide; };
    lanes.accountId = [this] { return m_dependencies.login->userId.value().toStdString(); };
    lanes.endpointOf = [this](const std::string& peerId) -> std::optional<std::string> {
        const auto connections = m_dependencies.connections ? m_dependencies.connections() : nullptr;
        return connections ? connections->getEndpointId(peerId) : std::nullopt;
    };
    lanes.sessionAt = [this](const std::string& endpointId) { return m_directLinks->session(endpointId); };
    lanes.knownContactName = [this](const std::string& peerId) -> std::optional<std::string> {
        if (!m_contactBook) return std::nullopt;
        for (const PeerProfile& contact : m_contactBook->knownContacts()) {
            if (contact.id == peerId) return contact.name;
        }
        return std::nullopt;
    };
    lanes.lan = [this] { return m_lanPeers->lanTransport(); };
    // The temporary network took the LAN: nothing hosted here is reachable,
    // so no address, no shared hosting and no announcement stays out.
    lanes.hostingPaused = [this] {
        // The addresses and the shared hosting mark are cleared at once, before this callback
        // returns. Withdrawing the announcement has to be awaited, so it follows as a task of the
        // lifecycle, and a failure there becomes a warning.
        m_lanPeers->setHostAddresses({});
        m_hosting->bindableHostingShared().setValue(false);
        m_lifecycle->tasks().start([this]() -> QCoro::Task<void> {
            try {
                auto withdrawing = m_lifeHooks->withdrawHostAnnouncement();
                co_await withdrawing;
            } catch (const std::exception& error) {
                warn(std::string("Local announcement could not be withdrawn: ") + error.what());
            }
        });
    };
    lanes.lanHosting = [this] { return m_lanPeers->lanHosting(); };
    lanes.announce = [this] {
        // Tested before the task is started, not inside it. The destructor cancels the lifecycle's
        // tasks before it releases the router, so a started announcement does not outlive it.
        if (!m_mesh) return;
        m_lifecycle->tasks().start([this]() -> QCoro::Task<void> {
            auto announcing = m_mesh->announce();
            co_await announcing;
        });
    };
    // A missing discovery service counts as no user interface here, so the lanes do not expect a
    // screen in a graph without one.
    lanes.hasUi = [this] {
        const auto& discovery = m_dependencies.discovery;
        return discovery && discovery->userInterfaceAttached();
    };
    lanes.uiForeground = [this] { return m_directLinks->uiForeground; };
    lanes.prepareHotspotTransfer = [this](bool, FastLaneRole role,
                                          std::function<bool()> stillWanted) -> QCoro::Task<bool> {
        const auto devices = m_dependencies.devices ? m_dependencies.devices() : nullptr;
        // Without a devices controller the transfer cannot be prepared, and false says so without
        // raising an error.
        if (!devices) co_return false;
        auto preparing = devices->prepareHotspotTransfer(std::string(), role, std::move(stillWanted));
        const bool prepared = co_await preparing;
        co_return prepared;
    };
    lanes.hasNavigator = [this] { return m_dependencies.appUi && m_dependencies.appUi->hasContext(); };
    lanes.receiveDeferred = [this](PeerProfile sender, Bytes frame, std::function<bool()> current, bool direct) {
        return m_deferredDelivery->receive(std::move(sender), std::move(frame), std::move(current), direct);
    };
    lanes.warn = [this](const std::string& text) { warn(text); };
    lanes.hotspotBackend = m_dependencies.hotspotFastLaneBackend;
    m_fastLanes = std::make_unique<TransportFastLanes>(std::move(lanes));

    TransportDeferredDelivery::Hooks deferred;
    deferred.closing = [this] { return closed(); };
    deferred.identityPersisted = [this] { return m_identity->identityPersisted(); };
    deferred.started = [this] { return m_lifecycle->started; };
    deferred.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return identity(); };
    deferred.contactKey = [this](const std::string& contactId) -> std::optional<std::string> {
        const std::string* key = m_contactState->knownIdentities.value().find(contactId);
        return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
    };
    deferred.contactKeyValues = [this] {
        std::vector<std::string> values;
        // The fingerprints are held in a local for the whole loop, so the ids and the keys looked
        // up for them come from one and the same state.
        const ContactFingerprints keys = m_contactState->knownIdentities.value();
        for (const std::string& id : keys.ids()) {
            if (const std::string* key = keys.find(id)) values.push_back(*key);
        }
        return values;
    };
    deferred.identityKeysOf = [this](const std::string& contactId) -> std::optional<ValueMap> {
        if (!m_contactBook) return std::nullopt;
        for (const PeerProfile& contact : m_contactBook->knownContacts()) {
            if (contact.id == contactId) return contact.identity;
        }
        return std::nullopt;
    };
    deferred.contactRevision = [this](const std::string& contactId) {
        return static_cast<std::int64_t>(m_contactState->contactGeneration(contactId));
    };
    deferred.contactAllowed = [this](const std::string& contactId) {
        return m_contactBook && m_contactBook->contactPermitted(contactId) &&
               m_contactBook->hasConversationConsent(contactId) && !m_contactBook->blocked(contactId);
    };
    deferred.ownProfileId = [this] { return localProfile().id; };
    deferred.canCommunicate = [this] { return mayCommunicate(); };
    deferred.messages = [this] { return m_dependencies.deferredMessages; };
    deferred.warn = [this](const std::string& text) { warn(text); };
    deferred.currentAlias = [this]() -> std::shared_ptr<const MeshIdentity> {
        return discoveryIdentity().keyring().current();
    };
    deferred.currentPublicProfileId = [this](const std::string& contactId) -> std::optional<std::string> {
        const std::optional<PeerProfile> profile = discoveryIdentity().currentPublicProfile(contactId);
        return profile ? std::optional<std::string>(profile->id) : std::nullopt;
    };
    deferred.encodeApplication = [](const std::string& text) {
        return TransportEnvelopeSender::encodeApplication(text);
    };
    deferred.startPrivateInternet = [this] { m_privateInternet->startPrivateInternet(); };
    deferred.withdrawInternetAgreements = [this](std::string contactPublicId) -> QCoro::Task<void> {
        // Private internet may have no agreements object yet or any more; then there is nothing to
        // withdraw and the task completes.
        if (const auto agreements = m_privateInternet->agreements()) {
            auto withdrawing = agreements->withdraw(std::move(contactPublicId));
            co_await withdrawing;
        }
    };
    // The mesh Noise session of a contact, and the router send of a sealed
    // lot (its lifetime, waiting for the receipt, at control priority).
    deferred.meshSession =
        [this](const std::string& contactId) -> std::optional<TransportDeferredDelivery::MeshSession> {
        const TransportMeshPrivacy::MeshNoiseSession* noise = m_meshPrivacy->meshNoise(contactId);
        // An entry without a session counts as no session. The pointer handed out does not own the
        // session, so it is only good while the mesh privacy keeps the entry.
        if (noise == nullptr || !noise->session) return std::nullopt;
        return TransportDeferredDelivery::MeshSession{noise->session.get(), noise->token};
    };
    deferred.sendLot = [this](std::string profileId, std::shared_ptr<const MeshIdentity> alias, Bytes datagram,
                              SharedResult<void> cancel, DeferredCheck current) -> QCoro::Task<void> {
        // Without a router this throws, where routeHops above gives an empty answer: a lot that
        // was not sent must not look like one that was.
        if (!m_mesh) throw StateError(kTransportNotInitialized);
        MeshSendOptions options;
        options.lifetime = TransportDeferredDelivery::kLotLifetime;
        options.waitForReceipt = true;
        options.cancelled = std::move(cancel);
        options.current = std::move(current);
        options.priority = TransmissionPriority::control;
        auto sending = m_mesh->send(std::move(profileId), std::move(datagram), std::move(alias), std::move(options));
        co_await sending;
    };
    deferred.stores = m_dependencies.deferredStores;
    // Binding happens in the constructor, so the hooks are in place before initialize() restores
    // the deferred state. The hooks read the clock, identity and contacts through this and
    // therefore follow members that appear later.
    m_deferredDelivery->bind(std::move(deferred));

    // Deferred texts: the send path asks the outbox for the sealed copy of a
    // text that no path delivers at once.
    TransportEnvelopePaths& deferredPaths = m_envelopeSender->paths;
    // Both are asked at each send, because the deferred state is restored only in initialize(). A
    // send before that finds no outbox and no inbox and has to do without a sealed copy.
    deferredPaths.deferredTextOutbox = [this] { return m_deferredDelivery->outbox() != nullptr; };
    deferredPaths.deferredPrekeyInbox = [this] { return m_deferredDelivery->inbox() != nullptr; };
    deferredPaths.reserveDeferredText =
        [this](std::string peer, std::string text,
               std::function<bool()> pathCheck) -> QCoro::Task<std::optional<EnvelopeDeferredCopy>> {
        auto reserving = m_deferredDelivery->reserveText(std::move(peer), std::move(text), std::move(pathCheck));
        const std::shared_ptr<DeferredTextReservation> reservation = co_await reserving;
        // An empty result tells the sender that no sealed copy was reserved. Otherwise only the
        // reserved data and its expiry go on; the reservation object itself is let go when this
        // coroutine ends.
        if (!reservation) co_return std::nullopt;
        co_return EnvelopeDeferredCopy{reservation->reserved(), reservation->expiresAt()};
    };
}

PrivateTransferControl& TransportService::transferControl() const { return m_transferControl->control(); }

QCoro::Task<std::shared_ptr<FastLaneLease>> TransportService::openFileFastLane(std::string peerId, std::string uniqueId,
                                                                               std::int64_t fileSize,
                                                                               std::string fileHash,
                                                                               FileFastLaneOptions options) {
    return m_fastLanes->openFileFastLane(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash),
                                         std::move(options));
}

QCoro::Task<bool> TransportService::canPrepareFileFastLane() { return m_fastLanes->canPrepareFileFastLane(); }

QCoro::Task<void> TransportService::abortFileFastLane(std::string peerId, std::string uniqueId) {
    return m_fastLanes->abortFileFastLane(std::move(peerId), std::move(uniqueId));
}

bool TransportService::fastLaneBusy() const { return m_fastLanes->fastLaneBusy(); }

bool TransportService::hasDirectFastRoute(const std::string& peerId) const {
    return m_fastLanes->hasDirectFastRoute(peerId);
}

bool TransportService::hasFastRoute(const std::string& peerId) const { return m_fastLanes->hasFastRoute(peerId); }

void TransportService::markRouteUnavailable(const std::string& peerId) { m_fastLanes->markRouteUnavailable(peerId); }

std::shared_ptr<HotspotLanReservation> TransportService::createHotspotLanReservation() {
    return m_fastLanes->createHotspotLanReservation();
}

QCoro::Task<std::function<bool()>> TransportService::captureDeferredTextLifetime(std::string textId) {
    return m_deferredDelivery->captureTextLifetime(std::move(textId));
}

QCoro::Task<bool> TransportService::isDeferredTextExpired(std::string textId) {
    return m_deferredDelivery->textExpired(std::move(textId));
}

QCoro::Task<bool> TransportService::isDeferredFileExpired(std::string fileId) {
    return m_deferredDelivery->fileExpired(std::move(fileId));
}

std::optional<std::function<bool()>> TransportService::borrowDeferredFileRetry(const std::string& contactId) const {
    return m_deferredDelivery->borrowFileRetry(contactId);
}

// --- private internet --------------------------------------------------------------

void TransportService::bindPrivateInternet() {
    m_privateInternetDelivery = std::make_unique<TransportPrivateInternetDelivery>(
        TransportPrivateInternetDelivery::Ports{m_dependencies, *this, *this, *this, *m_deferredDelivery, *m_fastLanes,
                                                *m_meshPrivate},
        *m_privateInternet);
    // The lambdas below capture this reference. It names the object that m_privateInternetDelivery
    // owns, not a local, so it stays valid after this method has returned and for as long as that
    // member is not replaced.
    TransportPrivateInternetDelivery& relays = *m_privateInternetDelivery;
    m_privateInternet->receiveParcel = [&relays](PrivateInternetRouteRef route, PrivateInternetParcel parcel,
                                                 PrivateInternetCheck current) {
        return relays.receivePrivateInternetParcel(std::move(route), std::move(parcel), std::move(current));
    };
    TransportEnvelopePaths& paths = m_envelopeSender->paths;
    // The envelope sender gets private internet as one more path, in two parts: whether it is on,
    // and the attempt itself. Both are asked for each send, so switching private internet on or
    // off needs no new binding.
    paths.privateInternetEnabled = [this] { return m_privateInternet->privateInternetEnabled(); };
    paths.privateInternetAttempt = [&relays](std::string peer, std::string text, std::function<void()> onSizeLimit) {
        return relays.sendPrivateInternetEnvelope(std::move(peer), std::move(text), std::move(onSizeLimit));
    };
    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.startPrivateInternet = [this] { m_privateInternet->startPrivateInternet(); };
    hooks.refreshPrivateInternet = [this] { m_privateInternet->refreshPrivateInternet(); };
    hooks.withdrawRestrictedAgreements = [this] { m_privateInternet->withdrawRestrictedAgreements(); };
    hooks.closePrivateInternet = [this] { return m_privateInternet->close(); };
    m_meshPrivate->internetSessionClosed = [this](const std::string& contactKey, SecureSession& session) {
        // Without agreements there is nothing to tell. Otherwise they learn both the contact key
        // and the session, so they can distinguish the one that closed from another session of the
        // same contact.
        if (const auto agreements = m_privateInternet->agreements()) agreements->sessionClosed(contactKey, session);
    };
    // Agreement messages arrive as the bytes of a "privateInternet" map's
    // payload, inside the peer's mesh Noise session.
    m_applicationDispatch->features.receivePrivateInternetControl =
        [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) -> QCoro::Task<void> {
        // A map without a payload, or with one that is not bytes, is refused with
        // FeatureAdmissionCancelled and does not reach the agreements. The bytes pointer refers
        // into map, a parameter that the coroutine's frame keeps until the await below is done.
        const Value* payload = map.find("payload");
        const Bytes* bytes = payload == nullptr ? nullptr : payload->bytes();
        if (bytes == nullptr) throw FeatureAdmissionCancelled();
        auto receiving =
            m_privateInternet->receivePrivateInternetControl(sender.id, delivery.socialSession.data(), *bytes);
        co_await receiving;
    };
    // Deferred carriers (a contact's lot inside its mesh Noise session, or a
    // text sealed to this device's prekeys) reach the deferred stores as the
    // carrier frame they came in, which the map packs again unchanged.
    m_applicationDispatch->features.receiveDeferred =
        [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) -> QCoro::Task<void> {
        Bytes carrier = BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
        auto receiving = m_deferredDelivery->receive(std::move(sender), std::move(carrier), std::move(delivery.current),
                                                     false, {}, {}, delivery.socialSession.data());
        co_await receiving;
    };
}

bool TransportService::privateInternetAvailable() const { return m_privateInternet->privateInternetAvailable(); }

bool TransportService::privateInternetEnabled() const { return m_privateInternet->privateInternetEnabled(); }

std::optional<std::string> TransportService::configuredPrivateInternetRelay() const {
    return m_privateInternet->configuredPrivateInternetRelay();
}

std::optional<ProtocolTime> TransportService::privateInternetExpiresAt(const std::string& peer) const {
    return m_privateInternet->privateInternetExpiresAt(peer);
}

bool TransportService::canQueuePrivateInternetText(const std::string& peer) const {
    return m_privateInternet->canQueuePrivateInternetText(peer);
}

bool TransportService::privateInternetRequestedByPeer(const std::string& peer) const {
    return m_privateInternet->privateInternetRequestedByPeer(peer);
}

bool TransportService::privateInternetWaitingForPeer(const std::string& peer) const {
    return m_privateInternet->privateInternetWaitingForPeer(peer);
}

std::optional<PrivateInternetProposal> TransportService::privateInternetRelayProposal(const std::string& peer) const {
    return m_privateInternet->privateInternetRelayProposal(peer);
}

bool TransportService::canAgreePrivateInternet(const std::string& peer) const {
    return m_privateInternet->canAgreePrivateInternet(peer);
}

std::string TransportService::privateInternetOperatorNames(const std::optional<std::string>& peer) const {
    return m_privateInternet->privateInternetOperatorNames(peer);
}

std::int64_t TransportService::privateInternetRevision() const { return m_privateInternet->privateInternetRevision(); }

SharedResult<void> TransportService::setPrivateInternetEnabled(bool on) {
    return m_privateInternet->setPrivateInternetEnabled(on);
}

SharedResult<void> TransportService::setPrivateInternetRelay(std::optional<std::string> address) {
    return m_privateInternet->setPrivateInternetRelay(std::move(address));
}

QCoro::Task<void> TransportService::agreePrivateInternet(std::string peer, std::function<bool()> current,
                                                         std::optional<std::string> proposalId) {
    return m_privateInternet->agreePrivateInternet(std::move(peer), std::move(current), std::move(proposalId));
}

QCoro::Task<void> TransportService::withdrawPrivateInternet(std::string peer) {
    return m_privateInternet->withdrawPrivateInternet(std::move(peer));
}

void TransportService::refreshPrivateInternet() { m_privateInternet->refreshPrivateInternet(); }

bool TransportService::internetCapability() const { return m_privateInternet->internetCapability(); }

void TransportService::sendPrivateInternetWithdrawals(const std::string& peer) {
    m_privateInternet->sendPrivateInternetWithdrawals(peer);
}

// --- mesh pairing --------------------------------------------------------------------

void TransportService::buildMeshPairing() {
    // The exchange is built first, because the promotion takes it by reference; the destructor
    // releases the two in the opposite order. Contact trust, LAN discovery and the life hooks are
    // given as callbacks, since later constructor steps create them. They may be followed only
    // once the constructor has finished.
    m_meshPairing = std::make_unique<MeshPairingExchange>(MeshPairingExchange::Ports{
        m_dependencies, *this, *this, *this, *m_directLinks, *m_meshPrivate, *m_deferredDelivery,
        m_bleTalkieProfile.has_value(),
        [this]() -> ContactIdentityChanges& { return m_contactTrust->identityChanges(); }});
    m_meshPairingPromotion = std::make_unique<MeshPairingPromotion>(
        MeshPairingPromotion::Ports{*this, *this, *this, *m_directLinks, *m_meshPrivate,
                                    [this]() -> TransportLanDiscovery& { return *m_lanDiscovery; },
                                    [this]() -> TransportLifeHooks& { return *m_lifeHooks; }},
        *m_meshPairing);
    // Asked through a callback and not by reference, because setDirectPairing() can put another
    // port in place of the present one.
    m_meshPairing->directPairing = [this]() -> DirectPairingPort& { return *m_directPairing; };
    m_meshPairing->bindReceivePath(m_meshPrivate->pairing);
    // The direct sessions share the exchange's neutral requests and
    // cancelled verifications, and the requests' refusals.
    if (!m_directPairing) m_directPairing = std::make_shared<ContactPairingDirectPort>(*m_meshPairing, *this);
}

// --- the Bitchat border -----------------------------------------------------------

void TransportService::buildBitchatTunnel() {
    BitchatTunnelEnvironment environment;
    environment.contactsRestricted = [this] { return contactsRestricted(); };
    environment.mayCommunicate = [this] { return mayCommunicate(); };
    environment.discoverable = [this] { return m_dependencies.login && m_dependencies.login->discoverable.value(); };
    environment.warn = [this](const std::string& text) { warn(text); };
    // Recognition over Bitchat: contacts that allow recognition and may use
    // the tunnel, by the discovery identity's records.
    const auto eligible = [this](const std::string& contactId) {
        // Uses m_bitchatTunnel, which is assigned only further down; that works because the
        // callbacks run later. Making a tag and recognising one share this test, so a contact who
        // may not use the tunnel or does not allow recognition is left out in both directions.
        return discoveryIdentity().allowsRecognition(contactId) &&
               m_bitchatTunnel->allowsBitchatTunnelContact(contactId);
    };
    environment.recognitionTag =
        [this, eligible](ByteView key,
                         const std::optional<std::string>& last) -> std::optional<std::pair<std::string, Bytes>> {
        auto tag = DiscoveryRecognition<PeerProfile>::bitchatRecognitionTag(
            key, last, discoveryIdentity().contactRecords(), eligible);
        // No eligible contact means no tag, which the tunnel is told by an empty result. Otherwise
        // the contact's id goes back together with the tag, so the caller knows whose turn it was.
        if (!tag) return std::nullopt;
        return std::pair(std::move(tag->contactId), std::move(tag->tag));
    };
    environment.recognizeTag = [this, eligible](ByteView key, ByteView tag) {
        return DiscoveryRecognition<PeerProfile>::recognizeBitchat(
            key, tag, discoveryIdentity().contactRecords(), eligible,
            [](const ValueMap& profile) { return PeerProfile::fromJson(profile); });
    };
    m_bitchatTunnel = std::make_unique<TransportBitchatTunnel>(
        TransportBitchatTunnel::Ports{m_dependencies, *this, *this, *this, *m_bitchat, *m_applicationDispatch,
                                      *m_deferredDelivery, *m_directLinks, *m_fastLanes, *m_meshPrivate,
                                      *m_transferControl},
        std::move(environment));
    // The sender's paths, a life hook and a dispatcher feature all capture this raw pointer. The
    // tunnel object must therefore not be replaced once they are bound.
    TransportBitchatTunnel* tunnel = m_bitchatTunnel.get();
    TransportEnvelopePaths& paths = m_envelopeSender->paths;
    paths.hasNativeTunnelAlternative = [tunnel](const std::string& peer) {
        return tunnel->hasNativeTunnelAlternative(peer);
    };
    paths.isPrivateTunnelMessage = [](const ValueMap& envelope) {
        return TransportBitchatTunnel::isPrivateTunnelMessage(envelope);
    };
    paths.sendBitchatTunnel = [tunnel](std::string peer, Bytes bytes, TransmissionPriority priority,
                                       std::shared_ptr<BitchatTunnelEgress> egress, std::function<bool()> check,
                                       std::optional<std::chrono::microseconds> lifetime) {
        return tunnel->sendBitchatTunnel(std::move(peer), std::move(bytes), priority, std::move(egress),
                                         std::move(check), lifetime);
    };
    m_lifeHooks->bitchatRelayAllowed = [tunnel] { return tunnel->bitchatRelayAllowed(); };
    m_applicationDispatch->features.applyNoiseLoss = [tunnel](std::string peer, std::string session) {
        return tunnel->applyNoiseLoss(std::move(peer), std::move(session));
    };
}

void TransportService::bindBitchatOwner(
    std::shared_ptr<BitchatTunnelOwner> runtime, std::function<QCoro::Task<void>()> close,
    std::function<std::shared_ptr<BitchatTunnelEgress>(const std::string&)> privateEgress,
    std::function<std::function<void(MeshPublicTunnelOffer)>()> publicEgress,
    std::function<QCoro::Task<void>()> maintenance, std::function<std::set<std::string>()> publicIngresses) {
    m_bitchatTunnel->bindBitchatOwner(std::move(runtime), std::move(close), std::move(privateEgress),
                                      std::move(publicEgress), std::move(maintenance), std::move(publicIngresses));
}

void TransportService::releaseBitchatOwner(const std::shared_ptr<BitchatTunnelOwner>& runtime) {
    m_bitchatTunnel->releaseBitchatOwner(runtime);
}

bool TransportService::bitchatRelayAllowed() const { return m_bitchatTunnel->bitchatRelayAllowed(); }

std::chrono::milliseconds TransportService::bitchatAnnouncementInterval() const {
    return m_bitchatTunnel->bitchatAnnouncementInterval();
}

std::int64_t TransportService::bitchatDiscoveryGeneration() const {
    return m_bitchatTunnel->bitchatDiscoveryGeneration();
}

// --- pairing requests, conversation consent and contact revocation --------

void TransportService::buildPairing() {
    // Pairing takes the whole service and is built after the life, the lanes and the tunnel. Its
    // hooks replace inert answers: until this step the life sees no pairing in progress and
    // expires no consents.
    m_pairing = std::make_unique<TransportPairing>(*this);
    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.expireConversationConsents = [this] { m_pairing->consent().expireConversationConsents(); };
    hooks.pairingInProgress = [this] { return m_pairing->requests().pairingInProgress(); };
    hooks.closePairing = [this]() -> QCoro::Task<void> {
        // close() is an ordinary call, but the hook has to be a task because disposal awaits it.
        // The requests are therefore closed when the task runs.
        m_pairing->requests().close();
        co_return;
    };
    // A paused transport shows no request the user could still answer; the
    // requests by key stay for the sessions that close with the pause.
    hooks.clearConnectionRequests = [this] {
        m_pairing->requests().connectionRequests = std::vector<std::shared_ptr<PeerConnectionRequest>>();
    };
}

QCoro::Task<void> TransportService::requestPeer(std::string id) {
    return m_pairing->requests().requestPeer(std::move(id));
}

bool TransportService::canRequestPeer(const std::string& id) const { return m_pairing->requests().canRequestPeer(id); }

// Grants a request under the device's id. The counterpart canRequestPeer() asks the same requests
// object, so both see one state of what is pending.
void TransportService::allowRequestedPeer(const std::string& deviceId) {
    m_pairing->requests().allowRequestedPeer(deviceId);
}

bool TransportService::pairingInProgress() const { return m_pairing->requests().pairingInProgress(); }

QCoro::Task<void> TransportService::resetPairing(std::string contactId) {
    return m_pairing->revocation().resetPairing(std::move(contactId));
}

bool TransportService::needsConversationResumption(const std::string& contactId) const {
    return m_pairing->consent().needsConversationResumption(contactId);
}

bool TransportService::hasExpiredConversationConsent(const std::string& contactId) const {
    return m_pairing->consent().hasExpiredConversationConsent(contactId);
}

bool TransportService::waitingForConversationConsent(const std::string& deviceId) const {
    return m_pairing->consent().waitingForConversationConsent(deviceId);
}

bool TransportService::conversationResumed(const std::string& contactId) const {
    return m_pairing->consent().conversationResumed(contactId);
}

// --- the send order's fast lanes and direct channels; the LAN peers' hooks --------

void TransportService::bindDirectPaths() {
    // Joins the two quickest ways of the envelope sender. They are keyed differently: a fast lane
    // is looked up by peer id, a committed channel by endpoint id. Both lookups read the members
    // when asked, so they find a lane or channel opened after this binding.
    m_envelopeRoutes = std::make_unique<TransportEnvelopeRoutes>(
        [this](const std::string& peer) { return m_fastLanes->lane(peer); },
        [this](const std::string& endpoint) { return m_directSessions->committedChannel(endpoint); });
    TransportEnvelopePaths& paths = m_envelopeSender->paths;
    paths.fastLane = [this](const std::string& peer) { return m_envelopeRoutes->fastLane(peer); };
    paths.hasDirectFastRoute = [this](const std::string& peer) { return m_fastLanes->hasDirectFastRoute(peer); };
    paths.directChannel = [this](const std::string& endpoint) { return m_envelopeRoutes->directChannel(endpoint); };

    m_directFeatures->receiveDeferred = [this](PeerProfile peer, Bytes packet, DirectFeatureHooks::Check current,
                                               SecureSession* session, bool direct) {
        return m_deferredDelivery->receive(std::move(peer), std::move(packet), std::move(current), direct, {}, {},
                                           session);
    };
    m_directFeatures->fastLaneConnected = [this](const std::string& peerId) {
        return m_fastLanes->connectedLane(peerId) != nullptr;
    };

    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.attach = [this](QPointer<SecureSession> session) {
        // The session may have been destroyed between the event and this call. The QPointer is
        // then null and there is nothing to attach.
        if (!session.isNull()) m_directSessions->attach(*session);
    };
    hooks.refreshHostAnnouncement = [this] { return m_lanDiscovery->refreshHostAnnouncement(); };
    hooks.withdrawHostAnnouncement = [this]() -> QCoro::Task<void> {
        // Without an advertiser nothing was announced, so there is nothing to withdraw. Publishing
        // an empty value takes the announcement back but keeps the advertiser for a later one.
        if (!m_lanAdvertiser) co_return;
        const SharedResult<void> withdrawing = m_lanAdvertiser->publish(std::nullopt);
        co_await withdrawing;
    };
    m_meshRecognition =
        std::make_unique<TransportMeshRecognition>(TransportMeshRecognition::Ports{m_dependencies, *this, *this, *this});
    hooks.refreshPeers = [this]() -> QCoro::Task<void> {
        const SharedResult<void> refreshing = m_lanDiscovery->refreshPeers();
        co_await refreshing;
        // FIXME: the refresh stops before its mesh pass where no connection
        // registry or devices controller is registered (a bare service, the
        // test bed); routed contacts' aliases are remembered here as well
        // until both are always registered beside the transport.
        auto remembering = m_meshRecognition->rememberRoutedContacts();
        co_await remembering;
    };
    hooks.runningPeerRefresh = [this]() -> QCoro::Task<void> {
        // Waits for a refresh that is already running and does not start a new one, so a caller
        // that is closing down causes no fresh work. The result is copied into this frame, so it
        // stays valid if discovery drops its own. profileAnnouncement below works the same way.
        const std::optional<SharedResult<void>> running = m_lanDiscovery->runningPeerRefresh();
        if (running) co_await *running;
    };
    hooks.refreshLanPeers = [this](bool retryConnections) {
        // The browser keeps what it found; the LAN peers read it afresh.
        std::vector<LanServiceRecord> found;
        // Hands over the browser's complete list, not the changes. A service that the browser has
        // lost is missing from the new list and so disappears from discovery too. The list has to
        // be set before the refresh below, which works on it.
        for (const auto& [key, service] : m_lanBrowsing->services()) {
            LanServiceRecord record;
            record.type = service.type;
            record.name = service.name;
            // The cast keeps any valid port, as those end at 65535, the largest value of 16 bits.
            record.port = static_cast<std::uint16_t>(service.port);
            record.hostAddresses = service.addresses;
            record.attributes = service.attributes;
            found.push_back(std::move(record));
        }
        m_lanDiscovery->setServices(std::move(found));
        m_lanDiscovery->refreshLanPeers(retryConnections);
    };
    hooks.connectAutomatically = [this](std::string contactId, std::string primaryUrl,
                                        std::vector<std::string> furtherUrls, std::string alias) {
        return m_lanDiscovery->connectAutomatically(std::move(contactId), std::move(primaryUrl), std::move(furtherUrls),
                                                    std::move(alias));
    };
    hooks.closeLanAdvertisement = [this]() -> QCoro::Task<void> {
        // Ends the advertiser itself, where withdrawHostAnnouncement above only publishes nothing.
        // A graph without an advertiser has nothing to close.
        if (!m_lanAdvertiser) co_return;
        const SharedResult<void> closing = m_lanAdvertiser->close();
        co_await closing;
    };
    hooks.profileAnnouncement = [this]() -> QCoro::Task<void> {
        const std::optional<SharedResult<void>> running = m_lanDiscovery->runningAnnouncement();
        if (running) co_await *running;
    };
    hooks.declinedPeer = [this](const std::string& peer) { return m_directSessions->declinedPeers.contains(peer); };
    hooks.inPersonAdditionActive = [this] { return m_directPairing->inPersonAdditionActive(); };
}

// --- verification and recognition, identity changes and the in-person window --------

void TransportService::buildContactTrust() { m_contactTrust = std::make_unique<TransportContactTrust>(*this); }

QCoro::Task<void> TransportService::requestVerification(std::string contactId) {
    return m_contactTrust->verification().requestVerification(std::move(contactId));
}

QCoro::Task<void> TransportService::clearVerification(std::string contactId) {
    return m_contactTrust->verification().clearVerification(std::move(contactId));
}

QCoro::Task<void> TransportService::setRecognition(std::string contactId, bool enabled) {
    return m_contactTrust->verification().setRecognition(std::move(contactId), enabled);
}

// Goes through the throwing accessor, so a call before initialize() raises StateError. That
// differs from floorContactAllowed(), which answers false without a contact book.
bool TransportService::recognitionEnabled(const std::string& contactId) const {
    return contactBook().recognitionEnabled(contactId);
}

std::uint64_t TransportService::beginInPersonAddition() { return m_contactTrust->inPerson().beginInPersonAddition(); }

void TransportService::endInPersonAddition(std::optional<std::uint64_t> generation) {
    m_contactTrust->inPerson().endInPersonAddition(generation);
}

bool TransportService::inPersonAdditionActive() const { return m_contactTrust->inPerson().inPersonAdditionActive(); }

// An ordinary mesh pairing request with the in-person mark set. The peer is named by its alias,
// since a person met for the first time is not a contact yet.
QCoro::Task<bool> TransportService::requestInPersonPeer(std::string alias) {
    MeshPeerRequest options;
    options.inPerson = true;
    return m_pairing->requests().requestMeshPeer(std::move(alias), std::move(options));
}

// --- contact introductions ------------------------------------------------------

void TransportService::buildContactIntroductions() {
    // Only the companion is made here. It gets its store and identity later, when
    // buildIntroductions() calls create() during initialize(), and does not get them at all
    // without a database.
    m_contactIntroductions =
        std::make_unique<TransportContactIntroductions>(*m_contactState, introductionTransportHooks(*this));
    bindIntroductionsToTransport(*this);
    // A contact whose entry a new pairing replaces takes part in no
    // introduction made under its old keys.
    m_contactHost->withdrawContactIntroductions = [this](const std::string& contactId) {
        withdrawIntroductions(contactId);
    };
}

void TransportService::withdrawIntroductions(std::optional<std::string> peer) {
    m_contactIntroductions->withdrawIntroductions(std::move(peer));
}

QCoro::Task<std::string> TransportService::introduce(std::string firstPeer, std::string secondPeer,
                                                     std::function<bool()> current, std::optional<std::string> note) {
    return m_contactIntroductions->introduce(std::move(firstPeer), std::move(secondPeer), std::move(current),
                                             std::move(note));
}

QCoro::Task<void> TransportService::answerIntroduction(std::string uid, bool accept, std::function<bool()> current) {
    return m_contactIntroductions->answerIntroduction(std::move(uid), accept, std::move(current));
}

// The revision is read and its value dropped on purpose, here and in the next four getters.
// buildIntroductions() raises it with each change, and the read ties a caller that tracks what it
// reads to those changes. Without the read such a caller would keep an old answer.
bool TransportService::introductionsAvailable() const {
    (void)m_lifecycle->introductionRevision();
    return m_contactIntroductions->introductionsAvailable();
}

std::vector<PeerProfile> TransportService::introducedContactProfiles() const {
    (void)m_lifecycle->introductionRevision();
    return m_contactIntroductions->introducedContactProfiles();
}

std::vector<IntroductionRequest> TransportService::introductionRequests() const {
    (void)m_lifecycle->introductionRevision();
    return m_contactIntroductions->introductionRequests();
}

std::optional<std::string> TransportService::introducedBy(const std::string& peer) const {
    (void)m_lifecycle->introductionRevision();
    return m_contactIntroductions->introducedBy(peer);
}

std::vector<PeerProfile> TransportService::introductionChoices(const std::string& peer) const {
    (void)m_lifecycle->introductionRevision();
    return m_contactIntroductions->introductionChoices(peer);
}

// --- file-transfer entries --------------------------------------------------

void TransportService::buildFileEntries() {
    // Gives the file entries their view of the contacts, the transfer control, the fast lanes, the
    // direct channels and the deferred stores. Consent and permission are separate hooks here: a
    // contact can be permitted and unblocked and still have given no consent, and the entries can
    // tell the two apart.
    TransportFileEntries::Hooks hooks;
    hooks.closed = [this] { return closed(); };
    hooks.canCommunicate = [this] { return mayCommunicate(); };
    hooks.consented = [this](const std::string& peerId) {
        return m_contactBook && m_contactBook->hasConversationConsent(peerId);
    };
    hooks.permitted = [this](const std::string& peerId) {
        return m_contactBook && m_contactBook->contactPermitted(peerId) && !m_contactBook->blocked(peerId);
    };
    hooks.request = [this](std::string peerId, std::string method, ValueMap body) {
        return m_transferControl->control().request(std::move(peerId), std::move(method), std::move(body));
    };
    hooks.forgetFileApprovals = [this](const std::string& peerId, const std::string& uniqueId) {
        // Asks whether the approvals were built before using them, so that forgetting a file does
        // not create them in a service that never needed any.
        if (m_fastLanes->approvalsBuilt()) m_fastLanes->hotspotApprovals().forgetFile(peerId, uniqueId);
    };
    hooks.connectedLane = [this](const std::string& peerId) { return m_fastLanes->connectedLane(peerId); };
    // The lane's abort forgets the approvals again (nothing left) and ends
    // the file's attempt when a coordinator exists.
    hooks.cancelLaneFile = [this](std::string peerId, std::string uniqueId) {
        return m_fastLanes->abortFileFastLane(std::move(peerId), std::move(uniqueId));
    };
    // Finds the committed channel to a peer by way of its endpoint id and returns it with a test
    // that can be repeated during a long transfer. Any missing link in the chain (no connection
    // service, no endpoint, no channel) gives an empty result, which leaves the file to another
    // path.
    hooks.directChannel = [this](const std::string& peerId) -> std::optional<TransportFileEntries::DirectChannel> {
        const auto connections = m_dependencies.connections ? m_dependencies.connections() : nullptr;
        const std::optional<std::string> endpoint = connections ? connections->getEndpointId(peerId) : std::nullopt;
        if (!endpoint) return std::nullopt;
        auto channel = m_directSessions->committedChannel(*endpoint);
        if (!channel) return std::nullopt;
        // The registered channel is compared by ownership, never by address.
        const std::weak_ptr<CommittedChannel> registered = channel;
        // The test holds the channel weakly, so it does not keep a closed one alive: once the
        // channel is freed, lock() gives null and the test fails. It also fails if a new channel
        // was registered for the endpoint, if the session is no longer connected and live, or if
        // the endpoint now belongs to another peer.
        auto live = [this, endpoint = *endpoint, peerId, registered] {
            const auto current = registered.lock();
            SecureSession* session = m_directSessions->session(endpoint);
            return current && m_directSessions->committedChannel(endpoint) == current && session != nullptr &&
                   session->state() == SessionState::connected && session->isLive() && session->peerProfile() &&
                   session->peerProfile()->id == peerId;
        };
        // A channel can still be registered when its session is no longer usable, so the test is
        // run once before the channel is handed out.
        if (!live()) return std::nullopt;
        return TransportFileEntries::DirectChannel{std::move(channel), std::move(live)};
    };
    hooks.sendEnvelope = [this](std::string peerId, std::string text, bool large) {
        EnvelopeSendOptions options;
        options.waitForReceipt = true;
        options.large = large;
        return sendEnvelope(std::move(peerId), std::move(text), std::move(options));
    };
    hooks.canQueueSealed = [this](const std::string& peerId) { return canQueueSealed(peerId); };
    hooks.hasKnownIdentity = [this](const std::string& peerId) {
        return m_contactBook && m_contactBook->hasKnownIdentity(peerId);
    };
    hooks.revokeIncomingFiles = [this](std::string peerId) -> QCoro::Task<void> {
        const auto files = m_dependencies.fileSide;
        if (!files) co_return;
        auto revoking = files->revokeIncomingFiles(std::move(peerId));
        co_await std::move(revoking);
    };
    // Files for absent contacts go through the deferred stores.
    hooks.reserveFileOffer =
        [this](std::string peerId,
               std::string text) -> QCoro::Task<std::optional<TransportFileEntries::ProtectedSend>> {
        // A peer without a secure transport gets no reservation, and the empty result says so. The
        // same result comes back below when the deferred stores reserve nothing, so the caller
        // handles both cases alike.
        if (!usesSecureTransport(peerId)) co_return std::nullopt;
        // A live route takes the offer the ordinary way. A mesh session
        // counts only while the contact is reachable: it stays open when
        // the contact walks out of range, as nothing tells this side.
        DeferredCheck ordinary = [this, peerId] {
            return hasDirectFastRoute(peerId) || meshPrivate().meshNoiseReachable(peerId) ||
                   m_fileEntries->directChannelLive(peerId);
        };
        auto reserving = m_deferredDelivery->reserveFile(peerId, std::move(text), std::move(ordinary), {});
        std::optional<DeferredFileReservation> reservation = co_await reserving;
        if (!reservation) co_return std::nullopt;
        TransportFileEntries::ProtectedSend send;
        send.bytes = std::move(reservation->offer);
        send.until = reservation->expiresAt;
        // Marks the sealed bytes as an offer; sendProtected below passes the mark on.
        // sendProtectedFilePart() leaves it unset, as it sends the parts of a file and not its
        // offer.
        send.offer = true;
        co_return send;
    };
    hooks.sendProtected = [this](std::string peerId, std::string text, TransportFileEntries::ProtectedSend send,
                                 bool large) {
        // Copies the sealed bytes, their expiry and their validity check into the sender's
        // options. The plain envelope text travels beside them, so the sender gets both forms of
        // the same message.
        EnvelopeOptions options;
        options.waitForReceipt = true;
        options.large = large;
        options.protectedBytes = std::move(send.bytes);
        options.protectedUntil = send.until;
        options.protectedCurrent = std::move(send.current);
        options.protectedOffer = send.offer;
        return m_envelopeSender->sendEnvelope(std::move(peerId), std::move(text), std::move(options));
    };
    hooks.boundDeferredFileState =
        [this](std::string uniqueId) -> QCoro::Task<std::optional<DeferredFileState>> {
        const auto files = m_deferredDelivery->fileInbox();
        // No inbox and no file with this id both give an empty result. The list is searched from
        // the start and the first match decides. It is held in this frame, so the loop does not
        // depend on the inbox after the await.
        if (!files) co_return std::nullopt;
        auto listing = files->recoverable();
        const std::vector<DeferredRecoverableFile> all = co_await listing;
        for (const DeferredRecoverableFile& file : all) {
            if (file.uniqueId == uniqueId) co_return file.state;
        }
        co_return std::nullopt;
    };
    hooks.outboxHoldsFile = [this](std::string peerId, std::string uniqueId) {
        return m_deferredDelivery->holdsFile(std::move(peerId), std::move(uniqueId));
    };
    hooks.retireOutgoingFile = [this](std::string uniqueId) {
        return m_deferredDelivery->retireFile(std::move(uniqueId));
    };
    hooks.retireProtectedFiles = [this] { return m_deferredDelivery->retireFileHistory(); };
    hooks.identity = [this] { return identity(); };
    hooks.identityPersisted = [this] { return identityPersisted(); };
    // Hands out the map itself and not a copy. What the file entries learn about a peer's
    // abilities is thus kept in the mesh privacy companion, and the same holds for
    // largeFileSupport below.
    hooks.fileInventorySupport = [this]() -> std::map<std::string, bool>& {
        return m_meshPrivacy->fileInventorySupport();
    };
    hooks.largeFileSupport = [this]() -> std::map<std::string, bool>& { return m_meshPrivacy->largeFileSupport(); };
    m_fileEntries = std::make_unique<TransportFileEntries>(std::move(hooks));
    // The life and the contact host both revoke through the one method, so a revoked contact loses
    // file access in the same way whichever of them starts it.
    m_lifeHooks->revokeFileAccess = [this](std::string peerId) { return revokeFileAccess(std::move(peerId)); };
    m_contactHost->revokeFiles = [this](std::string contactId) { return revokeFileAccess(std::move(contactId)); };
}

bool TransportService::filePeerPermitted(const std::string& peerId) const {
    return m_fileEntries->filePeerPermitted(peerId);
}

QCoro::Task<void> TransportService::sendFileOffer(std::string peerId, std::string envelopeText, bool large) {
    return m_fileEntries->sendFileOffer(std::move(peerId), std::move(envelopeText), large);
}

QCoro::Task<void> TransportService::retireOutgoingProtectedFile(std::string uniqueId) {
    return m_fileEntries->retireOutgoingProtectedFile(std::move(uniqueId));
}

QCoro::Task<void> TransportService::sendFileSegment(std::string peerId, std::string uniqueId, std::int64_t offset,
                                                    Bytes bytes, bool committed,
                                                    std::shared_ptr<DeferredFileWriter> protectedWriter) {
    return m_fileEntries->sendFileSegment(std::move(peerId), std::move(uniqueId), offset, std::move(bytes), committed,
                                          std::move(protectedWriter));
}

QCoro::Task<bool> TransportService::supportsLargeFileTransfers(std::string peerId) {
    return m_fileEntries->supportsLargeFileTransfers(std::move(peerId));
}

QCoro::Task<std::optional<FileChunkInventory>> TransportService::requestFileInventory(std::string peerId,
                                                                                      std::string uniqueId,
                                                                                      std::int64_t fileSize,
                                                                                      std::string fileHash) {
    return m_fileEntries->requestFileInventory(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash));
}

QCoro::Task<bool> TransportService::canOfferProtectedFile(std::string peerId, std::string uniqueId) {
    return m_fileEntries->canOfferProtectedFile(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<void> TransportService::cancelFileTransfer(std::string peerId, std::string uniqueId) {
    return m_fileEntries->cancelFileTransfer(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<void> TransportService::notifyLargeFileReady(std::string peerId, std::string uniqueId) {
    return m_fileEntries->notifyLargeFileReady(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<bool> TransportService::canAcknowledgeFileReceipt(std::string uniqueId) {
    return m_fileEntries->canAcknowledgeFileReceipt(std::move(uniqueId));
}

QCoro::Task<void> TransportService::retireProtectedFileHistory() { return m_fileEntries->retireProtectedFileHistory(); }

QCoro::Task<std::shared_ptr<DeferredFileWriter>> TransportService::borrowProtectedFile(std::string peerId,
                                                                                       DeferredFileMetadata metadata,
                                                                                       std::function<bool()> current) {
    return m_deferredDelivery->borrowFile(std::move(peerId), std::move(metadata), std::move(current));
}

// Seals the part with the borrowed writer and then sends the sealed bytes together with the
// envelope text. Without a writer it fails at once with StateError. A part that cannot be sealed
// throws before anything is sent.
QCoro::Task<void> TransportService::sendProtectedFilePart(std::string peerId, std::string envelopeText,
                                                          std::shared_ptr<DeferredFileWriter> writer, bool finish,
                                                          bool large, std::int64_t offset) {
    if (!writer) throw StateError(kDeferredStorageUnavailable);
    // The text is only encoded here and not moved, because the send below still needs it.
    auto sealing = m_deferredDelivery->sealFilePart(writer, TransportEnvelopeSender::encodeApplication(envelopeText),
                                                    finish, offset, false);
    Bytes sealed = co_await sealing;
    EnvelopeOptions options;
    options.waitForReceipt = true;
    options.large = large;
    options.protectedBytes = std::move(sealed);
    options.protectedUntil = writer->reservation().expiresAt;
    // The callback shares ownership of the writer, so the writer lives as long as the sender may
    // ask whether it is still current. That matters when the send waits for its receipt and the
    // caller has already let go of its own copy.
    options.protectedCurrent = [writer] { return writer->current(); };
    auto sending = m_envelopeSender->sendEnvelope(std::move(peerId), std::move(envelopeText), std::move(options));
    co_await sending;
}

QCoro::Task<void> TransportService::revokeFileAccess(std::string peerId) {
    return m_fileEntries->revokeFileAccess(std::move(peerId));
}

std::shared_ptr<MeshIdentity> TransportService::profileMigrationAccount() const {
    return m_fileEntries->profileMigrationAccount();
}

// --- sociable waves and contact policy updates -------------------------------------

void TransportService::buildSociable() {
    // The sociable companion is built before the policy updates, which take it by reference. Both
    // also take the pairing, the mesh pairing and the direct sessions, and the updates need the
    // contact trust as well, so this step comes after all of those.
    m_sociable = std::make_unique<TransportSociable>(TransportSociable::Ports{
        m_dependencies, *this, *this, *this, *m_lifeHooks, *m_directSessions, *m_pairing, *m_meshPairing, *m_meshPrivate});
    m_policyUpdates = std::make_unique<ContactPolicyUpdates>(ContactPolicyUpdates::Ports{
        m_dependencies, *this, *this, *m_lifeHooks, m_contactTrust->inPerson(), *m_sociable, m_pairing->requests(),
        *m_meshPairing, *m_deferredDelivery, *m_meshPrivate, *m_directSessions, *m_lanDiscovery});
}

std::function<QCoro::Task<void>()> TransportService::attachSociable(std::shared_ptr<SociableEndpoint> endpoint) {
    return m_sociable->attachSociable(std::move(endpoint));
}

bool TransportService::canRequestWave(const std::string& deviceId) { return m_sociable->canRequestWave(deviceId); }

QCoro::Task<bool> TransportService::requestWave(std::string deviceId, std::function<bool()> gestureCheck) {
    return m_sociable->requestWave(std::move(deviceId), std::move(gestureCheck));
}

bool TransportService::wavePending(const std::string& deviceId) { return m_sociable->wavePending(deviceId); }

void TransportService::refreshSociableRequests() { m_sociable->refreshSociableRequests(); }

// The router asks this through its noticeRevision callback. The policy updates exist from the
// constructor on, and the router is made only in initialize(), so the pointer is set by the time
// it can ask.
std::optional<std::int64_t> TransportService::noticePolicyRevision() const {
    return m_policyUpdates->noticePolicyRevision();
}

}  // namespace ulvox::transport

namespace ulvox::transport {

// --- feature ports -------------------------------------------------------------

void TransportService::buildFeaturePorts() {
    // The last build step: reactions and contact cards sit on the direct sessions and the
    // in-person part of the contact trust, which are ready by now. The lambdas below keep raw
    // pointers to the two new objects, so neither may be replaced while the dispatcher and the
    // direct features can still call them.
    m_privateReactions = std::make_unique<TransportPrivateReactions>(
        TransportPrivateReactions::Ports{m_dependencies, *this, *this, *this, *m_directSessions});
    TransportPrivateReactions* reactions = m_privateReactions.get();
    m_directFeatures->directPrivateReactionCurrent = [this, reactions](std::string peerId, std::string endpointId,
                                                                       SecureSession& session) {
        // The committed channel is looked up at the moment of the question. If the endpoint's
        // channel was replaced since the reaction set out, the new one is compared, and the answer
        // does not rest on a stored channel.
        return reactions->directCurrent(peerId, endpointId, session, m_directSessions->committedChannel(endpointId));
    };
    m_directFeatures->receivePrivateReaction = [reactions](std::string peerId, PrivateReaction reaction,
                                                           DirectFeatureHooks::Check admission) -> QCoro::Task<void> {
        // Until bindMessageHooks() has set a receiver, a reaction is refused with
        // MessageAdmissionCancelled. The direct session thus learns that it was not taken, where a
        // plain return would look like success.
        if (!reactions->receiveReaction) throw MessageAdmissionCancelled();
        auto receiving = reactions->receiveReaction(std::move(peerId), std::move(reaction), std::move(admission));
        co_await receiving;
    };
    m_applicationDispatch->features.receiveReaction = [reactions](PeerProfile sender, ValueMap map,
                                                                  PrivateDelivery delivery) -> QCoro::Task<bool> {
        // The mesh way has its own entry in the reactions companion and reports with a bool
        // whether the map was one of its own, so its result is passed back and not dropped.
        auto receiving = reactions->receiveMesh(std::move(sender), std::move(map), std::move(delivery));
        co_return co_await receiving;
    };
    m_contactCards = std::make_unique<ContactCardTransport>(ContactCardTransport::Ports{
        m_dependencies, *this, *this, *this, *m_directSessions, m_contactTrust->inPerson()});
    ContactCardTransport* cards = m_contactCards.get();
    // Ties the card senders to the in-person part of the trust: when that part clears them, the
    // card transport forgets the senders it remembers from meeting in person.
    m_contactTrust->inPersonHooks().clearCardSenders = [cards] { cards->clearInPersonSenders(); };
    // Cards over a direct Bluetooth link come inside the contact's private
    // mesh session; its card ports go when it closes.
    m_applicationDispatch->features.receiveBleContactCard = [cards](PeerProfile sender, Bytes bytes,
                                                                    PrivateDelivery delivery) -> QCoro::Task<void> {
        auto receiving = cards->receiveBleContactCard(std::move(sender), std::move(bytes), delivery.socialSession,
                                                      delivery.directIngress);
        co_await receiving;
    };
    m_meshPrivate->closeContactCards = [cards](SecureSession& session) { cards->closeContactCards(session); };
}

}  // namespace ulvox::transport

/*
 * Builds and owns the parts of the transport, wires them to each other and answers public calls by
 * passing them to the part in charge. The constructor creates the parts in dependency order; links
 * to later parts are callbacks that look the member up when called, so parts can refer to each
 * other in a circle. initialize() then adds what needs stored state, among it the clock, the
 * discovery identity, the contact book, the LAN transport, the mesh router and Bluetooth. Until
 * then mesh(), contactBook(), preferences() and now() throw StateError. Outgoing envelopes go
 * through the envelope sender, incoming application maps through the application dispatch.
 */
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_area_life.h"

#include <algorithm>
#include <exception>
#include <set>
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
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/lan/fixed_group_lan_purpose.h"
#include "ulvox_transport/lan/lan_advertiser.h"
#include "ulvox_transport/lan/lan_fixed_group_peer.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_protocol/private_sealed_packet.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/contact_policy_updates.h"
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/contact_verification.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/introduction_transport_binding.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_direct_port.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_promotion.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/contacts/private_peer_check.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_contact_trust_binding.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_pairing_binding.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat_tunnel.h"
#include "ulvoxen_app/transport_service/core/transport_contact_host.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_device_sends.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_direct_side.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_routes.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_send_paths.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/feature/transport_file_entries.h"
#include "ulvoxen_app/transport_service/core/transport_group_start.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_hookup.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_maintenance.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_receiver.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_recognition.h"
#include "ulvoxen_app/transport_service/core/transport_message_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_router_events.h"
#include "ulvoxen_app/transport_service/core/transport_shutdown.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/feature/transport_transfer_side.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/group_entries_transport_binding.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"

namespace ulvox::transport {

namespace {

// Only this many recently retired aliases are retired again at start-up.
constexpr std::size_t kServiceAliasesRetiredAtStart = 8;

}  // namespace

// Members are initialized in the order the class declares them, whatever the order of this list.
// The ports of m_privateInternet dereference m_deferredDelivery and refer to m_dependencies, so
// both must be declared before it. m_directLinks is handed over as a callback instead, because it
// is created at the end of the list. The dependencies are moved in first, and from there on only
// the member may be read.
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
                                          [this]() -> TransportDirectLinks& { return *m_directLinks; },
                                          [this]() -> TransportDirectSessions& { return directSessions(); }},
          std::move(openInternetSocket), std::move(internetCurve), std::move(internetReminderHooks))),
      m_bitchat(std::make_unique<TransportBitchat>()),
      m_groups(std::make_unique<TransportGroups>()),
      m_contactState(std::make_unique<ContactState>()),
      m_directLinks(std::make_unique<TransportDirectLinks>()) {
    // The identity part sees the service through these callbacks and not through values captured
    // now. closed() and ordinary() can change during the service's life, and the part gets the
    // state of the moment it asks.
    TransportIdentity::Environment environment;
    environment.timers = m_dependencies.timers;
    environment.store = m_dependencies.secureStore;
    environment.closed = [this] { return closed(); };
    environment.ordinary = [this] { return ordinary(); };
    environment.warn = [this](const std::string& text) { warn(text); };
    m_identity = std::make_unique<TransportIdentity>(std::move(environment));
    // The second callback returns null until initialize() has built the router, so the contact
    // host has to expect a missing router.
    m_contactHost =
        std::make_unique<TransportContactHost>([this] { return closed(); }, [this] { return m_mesh.get(); });
    // Captures the privacy object itself and not the service. The destructor resets m_directLinks
    // in its body while m_meshPrivacy is still alive, so a session forgotten during that reset
    // still finds its privacy state.
    m_directLinks->setSessionForgetter(
        [privacy = m_meshPrivacy.get()](const SecureSession& session) { privacy->forgetSession(session); });
    // The private channel and the envelope sender need each other. The channel comes first and
    // gets a callback that dereferences m_envelopeSender, which must therefore not be called
    // before the next statement has run. The sender can then take the finished channel by
    // reference.
    m_meshPrivate = std::make_unique<TransportMeshPrivateChannel>(
        TransportMeshPrivateChannel::Ports{m_dependencies, *this, *this, *this, *m_directLinks, *m_bitchat,
                                           [this]() -> TransportEnvelopeSender& { return *m_envelopeSender; }});
    m_envelopeSender = std::make_unique<TransportEnvelopeSender>(
        TransportEnvelopeSender::Ports{*this, *this, *this, *m_directLinks, *m_bitchat, *m_meshPrivate});
    m_sendRoutes = std::make_unique<TransportSendPaths>(*m_envelopeSender, *this);
    // Created before the application dispatch and the router events, since both take a plain
    // reference to the features.
    m_features = std::make_unique<TransportFeatures>(m_dependencies, *this);
    m_applicationDispatch = std::make_unique<TransportApplicationDispatch>(TransportApplicationDispatch::Ports{
        m_dependencies, *this, *this,
        [this](TalkieFloorObservation observation) { Q_EMIT talkieFloorObserved(observation); }, *m_features});
    m_groups->receiveOn(m_applicationDispatch->payloads);
    // The receiver is the meeting point of the mesh's receive side: it refers to the private
    // channel and to the dispatch, so both must exist here and must not be replaced later.
    m_meshReceiver = std::make_unique<TransportMeshReceiver>(TransportMeshReceiver::Ports{
        m_dependencies, *this, *this, *this, *m_directLinks, *m_meshPrivate, *m_applicationDispatch});
    // The contact host was built before the channel existed, so its closing hook is filled in
    // afterwards. It holds a raw pointer, which ties the hook's use to the channel's lifetime.
    m_contactHost->closeMeshPrivate = [channel = m_meshPrivate.get()](std::string contactId, std::string reason) {
        return channel->closeMeshPrivate(std::move(contactId), std::move(reason));
    };
    // An opening that waits for a new mesh Noise session re-checks consent
    // when pairing state changes.
    QObject::connect(m_contactState.get(), &ContactState::pairingRevisionChanged, this,
                     [privacy = m_meshPrivacy.get()] { privacy->announceMeshNoiseChange(); });
    // The getters may find nothing: the contact book and the clock are null until initialize()
    // creates them. The beacon getter tests m_start because that part is built further down, in
    // buildLife(), and answers with no beacon until then.
    m_routerEvents = std::make_unique<TransportRouterEvents>(TransportRouterEvents::Ports{
        m_dependencies, *this, *this, *this, *m_directLinks, *m_lanPeers, *m_groups, *m_meshReceiver,
        [this] { return m_contactBook.get(); }, [this] { return m_clock; }, [this] { return publicProfile(); },
        [this] { return noticePolicyRevision(); }, [this](const std::string& text) { warn(text); },
        [this](TalkieFloorObservation observation) { Q_EMIT talkieFloorObserved(observation); },
        [this]() -> std::shared_ptr<const void> { return m_start ? m_start->findingBeacon : nullptr; }, *m_features});
    // The callbacks differ in what they do early on. The recognition tags fall back to an empty
    // list while there is no pairing exchange, whereas the announcing one goes through mesh() and
    // throws StateError before the router exists.
    m_groupStart = std::make_unique<TransportGroupStart>(TransportGroupStart::Ports{
        m_dependencies, *this, *this, *m_groups, *m_bitchat, [this] { return m_contactBook.get(); },
        [this] { return m_clock; }, [this] { return identity(); }, [this] { return mayCommunicate(); },
        [this] { return contactsRestricted(); }, [this](const std::string& text) { warn(text); },
        [this] { return localProfile(); }, [this] { return m_meshPrivate->profileId(); },
        [this](const std::string& peer) { return isSecureReady(peer); },
        [this](const std::string& peer) { return canQueueSealed(peer); },
        [this](const std::string& peer) { return usesMeshDelivery(peer); },
        [this](TalkieFloorObservation observation) { Q_EMIT talkieFloorObserved(observation); },
        [this]() -> TransportEnvelopeSender& { return *m_envelopeSender; },
        *m_sendRoutes,
        [this] { return m_meshPairing ? m_meshPairing->groupRecognitionTags() : std::vector<std::string>{}; },
        [this] { return mesh().announce(); }});
    // The order of these steps matters. buildMeshPairing() sets the pairing port that
    // buildDirectCompanions() passes on by reference; the latter creates m_directFeatures, which
    // bindDispatch() fills. buildLife() creates m_lifeHooks, into which the later bind steps
    // write. buildLanes() creates m_transferSide, whose fast lanes bindPrivateInternet()
    // dereferences at once and whose file entries buildFileEntries() sets up. A step moved ahead
    // of the one it draws on would dereference a null pointer.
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
    buildGatherings();
    m_groupEntries = attachGroupEntries(*this);
}

// Takes down by hand the parts whose order matters; the other members follow in reverse order of
// declaration once the body has ended. m_lifecycle, m_shutdown and m_meshPrivacy are still used in
// the body and so are not reset here.
TransportService::~TransportService() {
    // A shutdown still under way goes no further than its current step:
    // what it would do next belongs to what is torn down below.
    m_shutdown->abandonDisposal();
    // Ports that outlive the service see it gone before anything they read
    // is torn down.
    if (m_featureModel) m_featureModel->close();
    // Introduction sends wait on the links below: they go before them.
    m_contactIntroductions.reset();
    // The observers and the timers of the life go first: none may fire into
    // what is torn down below.
    m_hookup.reset();
    m_maintenance.reset();
    // Cancels the subscription made in buildIntroductions(), whose callback captures this service.
    // The member is empty when nothing was subscribed, or when the cancelIntroductionChanges hook
    // has already taken the function out and run it, so the cancelling does not happen twice.
    if (m_introductionChanges) m_introductionChanges();
    // Owned work must not resume into companions that are going away.
    m_lifecycle->tasks().cancel();
    // Pairing sessions go before the mesh Noise sessions they may have become.
    m_meshPairingPromotion.reset();
    // Goes after the promotion, which was built on a reference to this exchange.
    m_meshPairing.reset();
    // Mesh Noise sessions go while the router that may wait on them exists.
    for (const std::string& peer : m_meshPrivacy->meshNoisePeers()) m_meshPrivacy->takeMeshNoise(peer);
    // The direct side was built on references to the direct links, so it goes before them. The
    // links own the Bluetooth port, which was built on a reference to the router, so the router
    // goes last.
    m_directSide.reset();
    m_directLinks.reset();
    m_mesh.reset();
}

// Already true while a shutdown is under way, not just after it. Callbacks and coroutines test it
// again after waiting, so that they stop before touching parts that are being closed.
bool TransportService::closed() const { return isClosed() || m_lifecycle->shuttingDown; }

// Without a callback the app counts as resumed.
bool TransportService::appResumed() const { return !m_appResumed || m_appResumed(); }

// Without a login controller the answer is false, as it is in mayCommunicate().
bool TransportService::ordinary() const {
    return m_dependencies.login && m_dependencies.login->migrationMode() == ProfileMigrationMode::ordinary;
}

void TransportService::warn(const std::string& text) const {
    if (m_dependencies.logging) m_dependencies.logging->logger().warning(text);
}

// A missing access service counts as restricted, not as open. The LAN transport's admitPeer, for
// instance, then lets a peer in only during an in-person addition or when the contact book
// recognizes it.
bool TransportService::contactsRestricted() const {
    return !m_dependencies.contactAccess || m_dependencies.contactAccess->restricted.value();
}

bool TransportService::mayCommunicate() const { return m_dependencies.login && m_dependencies.login->canCommunicate(); }

// All conditions must hold: the transport is open, the login may communicate, the book exists, and
// the contact has consent, is permitted and is not blocked. The member is tested directly, because
// contactBook() would throw before initialize() where this method should just say no.
bool TransportService::floorContactAllowed(const std::string& contactId) const {
    if (closed() || !mayCommunicate() || !m_contactBook) return false;
    return m_contactBook->hasConversationConsent(contactId) && m_contactBook->contactPermitted(contactId) &&
           !m_contactBook->blocked(contactId);
}

// --- views and late members ---------------------------------------------------

std::size_t TransportService::meshNoiseSessions() const { return m_meshPrivacy->meshNoiseSessions(); }

std::int64_t TransportService::meshHandshakeStarts() const { return m_meshPrivacy->meshHandshakeStarts(); }

MeshDiagnostics TransportService::diagnostics() const { return mesh().diagnostics(); }

MeshRelayStatistics TransportService::relayStatistics() const { return mesh().relayStatistics(); }

std::string TransportService::defaultPrivateInternetRelay() { return TransportPrivateInternet::defaultRelayHosts(); }

bool TransportService::identityPersisted() const { return m_identity->identityPersisted(); }

// Throws until initialize() has built the router. Parts that can run earlier were given a callback
// returning m_mesh.get() instead and have to test it for null.
MeshRouter& TransportService::mesh() const {
    if (!m_mesh) throw StateError(kTransportNotInitialized);
    return *m_mesh;
}

std::shared_ptr<MeshIdentity> TransportService::identity() const { return m_identity->identity(); }

DiscoveryIdentity& TransportService::discoveryIdentity() const { return m_identity->discovery(); }

PrivateGroupEngine& TransportService::groupEngine() const { return m_groups->engine(); }

PreferencesStore& TransportService::preferences() const {
    if (!m_preferences) throw StateError(kTransportNotInitialized);
    return *m_preferences;
}

// The policies behind this getter and the next are created in the third step of initialize(), from
// the protocol clock made just before.
NoiseSessionPolicy& TransportService::noisePolicy() const { return m_meshPrivacy->noisePolicy(); }

NoiseRecoveryPolicy& TransportService::noiseRecoveryPolicy() const { return m_meshPrivacy->noiseRecoveryPolicy(); }

ContactBook& TransportService::contactBook() const {
    if (!m_contactBook) throw StateError(kTransportNotInitialized);
    return *m_contactBook;
}

// Reads the clock that initialize() sets up and hands to the parts as well, so times from here can
// be compared with theirs.
ProtocolTime TransportService::now() const {
    if (!m_clock) throw StateError(kTransportNotInitialized);
    return m_clock->now();
}

PeerProfile TransportService::localProfile() const { return m_meshPrivate->profile(); }

// Joins three sources: the local profile, the discovery identity's tags for contacts that pass the
// test below, and the recognition tags of groups. It needs the discovery identity, while a missing
// contact book or pairing exchange only leaves their share out.
PeerProfile TransportService::publicProfile() const {
    ContactBook* book = m_contactBook.get();
    // The gathering presence tags travel in the announced profile: members
    // recognize each other's routes by them and resume.
    return discoveryIdentity().publicProfile(
        localProfile(),
        [book](const std::string& contactId) {
            // A contact counts only with both consent and recognition switched on. Without a book
            // no contact passes, so the profile can be built before any contacts are loaded.
            return book != nullptr && book->hasConversationConsent(contactId) && book->recognitionEnabled(contactId);
        },
        m_meshPairing ? m_meshPairing->groupRecognitionTags() : std::vector<std::string>());
}

// --- private envelopes -----------------------------------------------------------

TimerFactory& TransportService::timers() const {
    if (m_dependencies.timers == nullptr) throw StateError(kTransportNotInitialized);
    return *m_dependencies.timers;
}

TransportSendRoutes& TransportService::sendRoutes() const { return *m_sendRoutes; }

QCoro::Task<void> TransportService::sendEnvelope(std::string peer, std::string text, EnvelopeSendOptions options) {
    EnvelopeOptions all;
    // EnvelopeOptions extends the public options. Assigning through the base reference fills just
    // that base part, so fields that only the larger type has keep their defaults and cannot be
    // set by callers of this overload.
    static_cast<EnvelopeSendOptions&>(all) = std::move(options);
    return m_envelopeSender->sendEnvelope(std::move(peer), std::move(text), std::move(all));
}

QCoro::Task<void> TransportService::sendEnvelope(std::string peer, ValueMap envelope, EnvelopeSendOptions options) {
    EnvelopeOptions all;
    static_cast<EnvelopeSendOptions&>(all) = std::move(options);
    return m_envelopeSender->sendEnvelope(std::move(peer), std::move(envelope), std::move(all));
}

namespace {

// A consented text waits for the peer's receipt over the consented session.
EnvelopeOptions consentedTextOptions(std::string fingerprint, std::optional<std::chrono::microseconds> lifetime) {
    // Shared by both sendConsentedText() overloads, so that a plain text and a value map are sent
    // under the same conditions. An absent lifetime is handed on as absent rather than replaced by
    // a number here.
    EnvelopeOptions options;
    options.meshLifetime = lifetime;
    options.consentedFingerprint = std::move(fingerprint);
    options.waitForReceipt = true;
    return options;
}

}  // namespace

// Not a coroutine itself: it hands back the sender's task, so a failure of the send reaches
// whoever awaits the result.
QCoro::Task<void> TransportService::sendConsentedText(std::string peer, std::string text, std::string fingerprint,
                                                      std::optional<std::chrono::microseconds> lifetime) {
    return m_envelopeSender->sendEnvelope(std::move(peer), std::move(text),
                                          consentedTextOptions(std::move(fingerprint), lifetime));
}

QCoro::Task<void> TransportService::sendConsentedText(std::string peer, ValueMap envelope, std::string fingerprint,
                                                      std::optional<std::chrono::microseconds> lifetime) {
    return m_envelopeSender->sendEnvelope(std::move(peer), std::move(envelope),
                                          consentedTextOptions(std::move(fingerprint), lifetime));
}

// The result tells how the receipt travelled. It is true when the awaited send ended without a
// deposit on the internet path, and false when the deposit callback ran. A send that fails throws
// out of the co_await and gives neither answer.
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

// A hook is taken over only when it is set, so a later call with a partial set leaves the other
// bindings in place. The Bitchat tunnel's session-loss callback differs: it is installed anew on
// each call, with or without the message part. The constructor must have finished, since the
// targets are parts that it builds.
void TransportService::bindMessageHooks(const TransportMessageHooks& hooks) {
    if (hooks.resumePendingMessages) {
        // Two places resume pending messages, the life parts and the direct sessions. Both get the
        // same function, so a change to one binding has to be made to the other too.
        m_lifeHooks->resumePendingMessages = hooks.resumePendingMessages;
        m_directSide->sessions().environment().resumePendingMessages = hooks.resumePendingMessages;
    }
    if (hooks.resumeAfterSessionLoss) m_meshPairing->promotion.resumeAfterSessionLoss = hooks.resumeAfterSessionLoss;
    // A lost Noise session resumes the peer's messages, its group pumps and
    // what the registered features keep for the peer.
    m_bitchatTunnel->environment().resumeAfterSessionLoss = [this, messages = hooks.startSessionLossResumption](
                                                                const std::string& peer) {
        // The message part is optional and comes first; the groups and the features are told in
        // any case.
        if (messages) messages(peer);
        m_groupStart->resumeAfterSessionLoss(peer);
        m_features->meshSessionLost(peer);
    };
    if (hooks.receiveMessage) m_applicationDispatch->features.receiveMessage = hooks.receiveMessage;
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
    // m_preferences doubles as the mark that initialize() has begun. It is set below before the
    // first wait, so a second call throws even while the first is still loading. Nothing in this
    // method clears it again when a later step fails.
    if (m_preferences) throw StateError(kTransportAlreadyInitialized);
    // Tested before anything is stored, so that a graph lacking one of these four fails at once.
    // Other collaborators are optional, as the Bluetooth backend is, or are tested at the step
    // that needs them, as meshStores is.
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
    // The steps below need the loaded identity: buildDiscoveryIdentity() creates the discovery
    // identity from it and dereferences it for the contact book.
    co_await loading;
    // 6, 7, 8
    auto building = buildDiscoveryIdentity();
    // From here on contactBook() no longer throws. The metadata read below looks into the known
    // identities and therefore must follow the loading of the book.
    co_await building;
    // 9
    auto restoring =
        m_deferredDelivery->restore([clock = m_clock] { return clock->now(); }, m_identity->identityStored());
    co_await restoring;
    // 10, 11 and 17 through the contact book, loaded in step 8
    readIdentityMetadata();
    // 12
    m_identity->setIdentityReady(true);
    // Takes the id of the keyring's current alias, so the discovery identity must already be set.
    m_identity->setDiscoveryId(QString::fromStdString(discoveryIdentity().keyring().current()->id()));
    // The features registered so far start before any path (the LAN, the
    // mesh) can carry one of their maps.
    auto features = m_features->start();
    co_await features;
    // 13
    buildLanTransport();
    // 14, 15
    if (!m_dependencies.meshStores) throw ArgumentError("Transport collaborators incomplete");
    // Starts from the callbacks of m_routerEvents and adds to them before they are moved into the
    // router. A callback set on this local after that move would have no effect.
    MeshRouterCallbacks callbacks = m_routerEvents->callbacks();
    // Public frames cross into Bitchat while a bound owner lends its egress.
    callbacks.publicTunnelEgress = [bitchat = m_bitchat.get()]() -> MeshPublicTunnelSink {
        // Asked anew on each call, because an owner may bind or leave while the router lives. An
        // empty sink stands for no owner.
        return bitchat->publicEgress ? bitchat->publicEgress() : MeshPublicTunnelSink{};
    };
    // The router starts out with the keyring's current alias. Once it is built, mesh() answers,
    // and so do the getters handed out in the constructor, but it does not run yet: the
    // introductions are set up and the groups have finished starting before start() is called on
    // it below.
    m_mesh = std::make_unique<MeshRouter>(discoveryIdentity().keyring().current(),
                                          m_dependencies.meshStores(m_dependencies.database), std::move(callbacks),
                                          *m_dependencies.timers);
    // 16
    buildIntroductions();
    // 18
    m_groupStart->buildEngine();
    // 19
    auto groups = m_groupStart->start();
    co_await groups;
    // 20
    auto starting = m_mesh->start();
    // Old aliases are retired through mesh(), after its start has completed.
    co_await starting;
    // 21
    auto retiring = retireOldAliases();
    co_await retiring;
    // 22
    m_groups->areaReady = true;
    handAreaFlags(*m_features, m_mesh.get());
    // 23
    buildBluetooth();
    // 24
    installDiagnostics();
}

// Creates the discovery identity from the loaded identity, the clock and the three storage
// writers, and then the contact book on top of it. The awaited creation must finish first, because
// the book takes a reference to the result.
QCoro::Task<void> TransportService::buildDiscoveryIdentity() {
    auto creating = DiscoveryIdentity::create(
        identity(), [clock = m_clock] { return clock->now(); }, m_identity->identityWriter(),
        m_identity->snapshotWriter(), m_identity->recordingWriter());
    std::unique_ptr<DiscoveryIdentity> created = co_await creating;
    std::shared_ptr<DiscoveryIdentity> discovery(std::move(created));
    // m_identity shares ownership of the discovery identity, while the contact book below is built
    // on a plain reference to it. The object kept here therefore must not be swapped for another
    // while that book is in use.
    m_identity->setDiscovery(discovery);
    ContactPolicies policies{m_dependencies.contactAccess, m_dependencies.blacklist, m_dependencies.trustedPeers};
    m_contactBook = std::make_unique<ContactBook>(*m_contactState, *discovery, *identity(), *m_dependencies.login,
                                                  std::move(policies), *m_contactHost);
    // The pins, the contact keys, the consent deadlines and the group
    // capabilities of the stored state.
    m_contactBook->load();
}

// Carries over the stored origin contact only if the entry exists, holds text and names an
// identity that is still known. In the other cases the origin simply stays unset, so metadata left
// from a contact that is gone has no effect.
void TransportService::readIdentityMetadata() {
    const Value* origin = identity()->metadata().find("browserOriginContact");
    const std::string* contactId = origin == nullptr ? nullptr : origin->text();
    if (contactId != nullptr && m_contactState->knownIdentities.value().contains(*contactId)) {
        m_identity->setBrowserOriginContact(*contactId);
    }
}

// Hands the LAN transport its rules as callbacks that are asked during use, so changes to consent,
// restriction or the in-person window count without a rebuild. They capture plain pointers to the
// contact book and the contact trust, which therefore have to exist now and stay valid as long as
// the transport can call back.
void TransportService::buildLanTransport() {
    ContactBook* book = m_contactBook.get();
    // One test for creating an admission, for verifying one and for choosing a profile, so that
    // the outgoing and the incoming side follow the same rule. Consent with recognition switched
    // off does not pass.
    auto consentedAndRecognized = [book](const std::string& contactId) {
        return book->hasConversationConsent(contactId) && book->recognitionEnabled(contactId);
    };
    TransportContactTrust* trust = m_contactTrust.get();
    auto inPersonAdditionActive = [trust] { return trust->inPerson().inPersonAdditionActive(); };

    LanTransportOptions options;
    options.clock = [clock = m_clock] { return clock->now(); };
    options.maxSessions = m_dependencies.lanHost.maxSessions;
    options.supportsPrivateReactions = true;
    options.supportsContactCards = true;
    // A direct LAN session is an authenticated session with the contact, as
    // a mesh Noise session is: it carries private internet's agreements too.
    options.supportsDeferredPrekeys = [this] { return m_deferredDelivery->inbox() != nullptr; };
    options.supportsPrivateInternet = [this] { return m_privateInternet->internetCapability(); };
    options.isTrusted = [book](const PeerProfile& profile) { return book->recognized(profile).has_value(); };
    options.createAdmission = [this, consentedAndRecognized](const std::string& contactId,
                                                             const std::string& recipientAlias,
                                                             const Bytes& commitment) -> std::optional<ValueMap> {
        // No admission at all is made for such a contact, rather than one that would be refused
        // later.
        if (!consentedAndRecognized(contactId)) return std::nullopt;
        return discoveryIdentity().lanAdmission(contactId, recipientAlias, commitment);
    };
    options.verifyAdmission = [this, consentedAndRecognized](const Bytes& commitment, const ValueMap& admission) {
        return discoveryIdentity().verifyLanAdmission(commitment, Value(admission), consentedAndRecognized);
    };
    options.publicProfileForContact =
        [this, consentedAndRecognized](const std::string& contactId) -> std::optional<PeerProfile> {
        // Only a contact that passes the shared test gets the profile made for it. Any other id is
        // answered with the public profile, so the reply itself does not fail for an unknown
        // contact.
        if (consentedAndRecognized(contactId)) return discoveryIdentity().lanProfile(localProfile(), contactId);
        return publicProfile();
    };
    // Three ways in, tried in turn: contacts are unrestricted, an in-person addition is active, or
    // the book recognizes the profile. With restricted contacts and no active addition an unknown
    // profile gets false; the same profile gets true once an addition begins.
    options.admitPeer = [this, book, inPersonAdditionActive](PeerProfile profile) -> QCoro::Task<bool> {
        if (!contactsRestricted()) co_return true;
        if (inPersonAdditionActive()) co_return true;
        const bool recognized = book->recognized(profile).has_value();
        co_return recognized;
    };
    options.recordPrivateContact = [this](SecureSession& session, ContactConfirmation confirm) {
        return m_directSide->sessions().recordDirectContact(session, std::move(confirm));
    };
    // Every LAN session's peer is checked against the contact book: a
    // changed identity is refused (and offered to the user), and peers
    // that are not permitted pass only as an in-person addition the user
    // asked for.
    options.verifyPrivateSessionPeer = [this, inPersonAdditionActive](SecureSession& session, PeerProfile announced,
                                                                      PeerProfile authenticated,
                                                                      bool automatic) -> QCoro::Task<bool> {
        // Built for each check from the current parts, with the identity changes passed along so
        // that the check can work with them.
        PrivatePeerCheck check{contactBook(), discoveryIdentity(), contactState(),
                               &m_contactTrust->identityChanges()};
        CheckedSession checked;
        checked.key = &session;
        checked.mutualManualConsent = session.hasMutualManualConversationConsent();
        checked.codeApprovalRequired = session.codeApprovalRequired();
        checked.lanDirect = true;
        // An automatic connection does not count as an in-person addition, even while one is
        // active: with the window open and automatic true this is false. Otherwise a connection
        // nobody asked for could use the window the user opened for someone else.
        const bool allowInPerson = inPersonAdditionActive() && !automatic;
        auto checking = check.verifyPrivatePeer(std::move(announced), std::move(authenticated), automatic, checked,
                                                allowInPerson);
        co_return co_await checking;
    };
    options.createSociableSession = [this] { return m_sociable->createSociableSession(); };
    // Fixed-group LAN routes: the gatherings admit and take their peers.
    options.admitFixedGroup = [this](const std::string& from, const std::string& to, const std::string& selector,
                                     const std::string& hash,
                                     std::function<bool()> current) -> std::shared_ptr<FixedGroupLanPurpose> {
        // Without gatherings there is no purpose to give, and a peer that arrives all the same is
        // closed in onFixedGroupPeer below instead of being kept.
        if (!m_gatherings) return nullptr;
        return m_gatherings->lanRoutes().admit(from, to, selector, hash, std::move(current));
    };
    options.onFixedGroupPeer = [this](std::shared_ptr<LanFixedGroupPeer> peer) {
        if (m_gatherings) {
            m_gatherings->lanRoutes().attach(std::move(peer));
        } else {
            (void)peer->close();
        }
    };
    options.listLoopbackAliases = m_dependencies.lanHost.listLoopbackAliases;
    // An empty list leaves interfaceAddresses unset instead of installing a function that returns
    // no address. A given list is copied into the function, so it does not depend on the
    // dependencies later.
    if (!m_dependencies.lanHost.bindAddresses.empty()) {
        options.interfaceAddresses =
            [addresses = m_dependencies.lanHost.bindAddresses]() -> QCoro::Task<std::vector<std::string>> {
            co_return addresses;
        };
    }
    auto lan = std::make_unique<LanTransport>(
        *m_dependencies.timers,
        [this, inPersonAdditionActive] {
            // The login must allow communication in either case; the in-person window lifts only
            // the restriction on contacts. With communication allowed, restricted contacts and no
            // window, the answer is false.
            return mayCommunicate() && (!contactsRestricted() || inPersonAdditionActive());
        },
        // LAN sessions announce the live media the direct LAN path carries
        // (live talkie and live video); other paths never do.
        identity(), inPersonAdditionActive, [this] { return m_meshPrivate->profile(true); },
        [this] { return discoveryIdentity().keyring().current(); }, [this] { return publicProfile(); },
        std::move(options));
    m_lanPeers->setLanTransport(std::move(lan));
}

void TransportService::buildIntroductions() {
    if (m_dependencies.database != nullptr) {
        // Introductions get their store only when there is a database. The identity is passed as a
        // copy, not as the shared object.
        m_contactIntroductions->create(FeatureStore(*m_dependencies.database), identity()->copy());
    }
    // A stand-in's change notice is followed as well.
    if (!m_dependencies.introductions) return;
    // subscribe() returns the function that ends the subscription. It has to be kept, because the
    // callback captures this service and must be cancelled before the service goes; both the
    // closing hook and the destructor do so.
    m_introductionChanges = m_dependencies.introductions->subscribe([this] {
        if (!closed()) m_lifecycle->raiseIntroductionRevision();
    });
}

// Works on the keyring's list cut down to its front: of 11 retired aliases the first 8 are handled
// and the last 3 left out, while a list of 5 is taken whole. The limit bounds the work done one
// after another during start-up.
QCoro::Task<void> TransportService::retireOldAliases() {
    std::vector<DiscoveryKeyring::Key> retired = discoveryIdentity().keyring().recentlyRetired();
    if (retired.size() > kServiceAliasesRetiredAtStart) retired.resize(kServiceAliasesRetiredAtStart);
    for (const auto& alias : retired) {
        // A failure is logged and the loop goes on, so one alias that cannot be retired neither
        // keeps the others from their turn nor makes initialize() fail.
        try {
            auto retiring = mesh().retireAlias(alias);
            co_await retiring;
        } catch (...) {
            warn("Alias could not be retired: " + describeException(std::current_exception()));
        }
    }
}

// Builds the backend, then the port onto the router, then the transport that uses both, and hands
// all three to the direct links. It needs the clock and the router from earlier steps. Errors the
// transport reports later end up as warnings and do not stop the service.
void TransportService::buildBluetooth() {
    if (!m_dependencies.bleBackend) {
        // The shell passes the platform's backend; a graph without one has
        // no Bluetooth.
        warn(std::string(kBluetoothUnavailable) + "no Bluetooth backend");
        return;
    }
    auto backend = m_dependencies.bleBackend(*m_dependencies.timers, [clock = m_clock] { return clock->now(); });
    auto port = std::make_unique<MeshRouterBlePort>(*m_mesh);
    BleMeshTransportOptions options;
    options.onError = [this](std::exception_ptr error) {
        warn(std::string(kBluetoothUnavailable) + describeException(error));
    };
    // Needs both an attached user interface and the foreground flag. It is asked during use, since
    // the app can go to the background while links stay up; without a discovery collaborator the
    // answer is false.
    options.foreground = [this] {
        const auto& discovery = m_dependencies.discovery;
        return discovery && discovery->userInterfaceAttached() && m_directLinks->uiForeground;
    };
    if (m_dependencies.bleSendBytesPerSecond) options.sendBytesPerSecond = *m_dependencies.bleSendBytesPerSecond;
    // A Bluetooth hello names an alias, which rotates while the link stays
    // up. The contact behind that alias is the one an authentication or the
    // alias's own presence (its recognition tags) named; the new presence
    // must be recognised as that same contact, which only it and this device
    // can make tags for.
    options.sameContact = [this](const std::string& bound, const PeerProfile& announced) {
        if (closed()) return false;
        DiscoveryIdentity& discovery = discoveryIdentity();
        // Take a contact that was bound as alias A1 and now announces A2. A2 is looked up first
        // among the authenticated aliases and then by its tags, and A1 likewise. The result is
        // true only if both lead to the same contact id; if either stays unresolved, the new alias
        // is not taken for the old contact.
        std::optional<PeerProfile> contact = discovery.authenticated(announced.id);
        if (!contact) contact = discovery.recognize(announced);
        if (!contact) return false;
        std::optional<PeerProfile> behind = discovery.authenticated(bound);
        if (!behind) {
            // Of the bound alias only the id is at hand, so the profile carrying its tags has to
            // come from the router's peers. If the router no longer lists that alias, it stays
            // unresolved and the answer is false.
            if (const MeshPeer* peer = mesh().routes().peers().find(bound)) behind = discovery.recognize(peer->profile);
        }
        return behind && behind->id == contact->id;
    };
    // The dependencies hold the recorder for the transport's whole life.
    options.fieldDiagnostics = m_dependencies.fieldDiagnostics.get();
    auto ble = std::make_unique<BleMeshTransport>(*backend, *m_dependencies.timers, *port, std::move(options));
    // The links keep these two settings whether or not Bluetooth exists. They are applied to the
    // new transport before it is handed over, so it does not begin with defaults that differ from
    // them.
    ble->setHighPerformance(m_directLinks->relayPerformance);
    if (m_directLinks->powerSchedule) ble->setPowerSchedule(*m_directLinks->powerSchedule);
    BleMeshTransport* transport = ble.get();
    // The links are the context object, so Qt drops the connection when they are destroyed. The
    // plain transport pointer is fine inside the callback because the signal comes from that same
    // transport.
    QObject::connect(transport, &BleMeshTransport::changes, m_directLinks.get(),
                     [links = m_directLinks.get(), transport] {
                         links->setBleStatus(transport->status());
                         links->setBleLinkCount(static_cast<int>(transport->linkCount()));
                     });
    // Moving the pointers leaves the objects where they are, so the references the transport took
    // to the backend and the port remain valid. The three belong together and are handed over in
    // one call.
    m_directLinks->setBluetooth(std::move(backend), std::move(port), std::move(ble));
}

void TransportService::installDiagnostics() {
    const auto diagnostics = m_dependencies.fieldDiagnostics;
    // Without a recorder neither the pairing hooks nor the sampler are installed, so the parts
    // that would call them keep what they had.
    if (!diagnostics) return;
    // A mesh session over Bluetooth continues the field attempt of its link;
    // the link answers only while the recorder still owns that attempt.
    m_meshPairing->neighbours.fieldAttemptForIngress = [this](const std::string& linkId, const std::string& alias) {
        const BleMeshTransport* ble = m_directLinks ? m_directLinks->ble() : nullptr;
        // No attempt is reported once the service is closing or while there is no Bluetooth
        // transport. The links pointer is tested above as well, because the destructor resets it.
        if (closed() || !ble) return std::optional<std::int64_t>();
        return ble->fieldAttempt(linkId, alias);
    };
    m_meshPairing->promotion.bluetoothNoise = [diagnostics](std::int64_t attempt, bool foreground) {
        return diagnostics->bluetoothNoise(attempt, foreground);
    };
    // Called by the recorder to take a reading. Battery values are optional: without a source, or
    // with an empty reading, the sample carries the default battery reading and the mesh figures
    // are still filled in.
    diagnostics->setSampler([this]() -> QCoro::Task<std::optional<TransportDiagnosticsSample>> {
        TransportBatteryReading battery;
        if (const auto source = m_dependencies.batterySource) {
            auto reading = source->read();
            std::optional<TransportBatteryReading> read = co_await reading;
            if (read) battery = *read;
        }
        // Tested after the battery has been read and not before, because the service may have
        // closed during that wait. Only then is mesh() touched, so a late sample ends without a
        // value.
        if (closed() || !m_dependencies.fieldDiagnostics) co_return std::nullopt;
        const MeshDiagnostics figures = mesh().diagnostics();
        TransportDiagnosticsSample sample;
        sample.batteryLevel = battery.level;
        sample.charging = battery.charging;
        // Links and peers are sums, and their parts are recorded beside them. With 3 fast and 2
        // slow links meshLinks is 5; with 4 neighbours and 6 relayed peers meshPeers is 10. The
        // router's figures are read once above, so sums and parts belong to the same moment.
        sample.meshLinks = static_cast<std::int64_t>(figures.fastLinks + figures.slowLinks);
        sample.meshPeers = static_cast<std::int64_t>(figures.neighbours + figures.relayedPeers);
        sample.meshQueued = static_cast<std::int64_t>(figures.pending);
        sample.slowLinks = static_cast<std::int64_t>(figures.slowLinks);
        sample.fastLinks = static_cast<std::int64_t>(figures.fastLinks);
        sample.neighbours = static_cast<std::int64_t>(figures.neighbours);
        sample.relayedPeers = static_cast<std::int64_t>(figures.relayedPeers);
        sample.maxRouteHops = figures.maximumRouteHops;
        sample.meshHandshakeStarts = meshHandshakeStarts();
        sample.meshNoiseSessions = static_cast<std::int64_t>(meshNoiseSessions());
        co_return sample;
    });
}

// --- recovery and close -------------------------------------------------------

SharedResult<void> TransportService::recoverIdentityPersistence() {
    return m_identityRecovery.run([this] { return m_identity->reload(); });
}

// Closing is the same shutdown that other callers can ask for, and it is awaited to its end, so
// the close does not count as done while parts are still being closed.
QCoro::Task<void> TransportService::onClose() {
    auto disposal = shutdown();
    co_await disposal;
}

// --- life -----------------------------------------------------------------------

void TransportService::buildLife() {
    m_lifeHooks = std::make_unique<TransportLifeHooks>();
    m_lifeHooks->cancelIntroductionChanges = [this] {
        // Empties the member before running what it held. A second call, or the destructor later
        // on, then finds nothing left to cancel.
        if (m_introductionChanges) std::exchange(m_introductionChanges, {})();
    };
    // The entries are matched by position, so this list must follow the order TransportLifeContext
    // expects. Several have the same shape, such as the callbacks for closed() and for
    // shuttingDown, and swapping them would still compile. The six life parts are given as
    // callbacks because they are created only after the context.
    m_lifeContext = std::unique_ptr<TransportLifeContext>(new TransportLifeContext{
        m_dependencies,
        *m_lifecycle,
        *m_identity,
        *m_directLinks,
        *m_lanPeers,
        *m_bitchat,
        *m_groups,
        *m_lifeHooks,
        *m_features,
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
    // All six parts share the one context, which must outlive them, and reach each other through
    // it. None may ask for a part created after it from within its own constructor: hosting, for
    // example, does not exist yet while TransportStart is being built.
    m_start = std::make_unique<TransportStart>(*m_lifeContext);
    m_lanBrowsing = std::make_unique<TransportLanBrowsing>(*m_lifeContext);
    m_hosting = std::make_unique<TransportHosting>(*m_lifeContext);
    m_maintenance = std::make_unique<TransportMaintenance>(*m_lifeContext);
    m_shutdown = std::make_unique<TransportShutdown>(*m_lifeContext);
    m_hookup = std::make_unique<TransportHookup>(*m_lifeContext);
}

// The lifecycle is closed first and the waiting openings are woken second. Those that re-check
// their state on waking then find the service closed; in the reverse order they could go back to
// waiting with nothing left to wake them.
void TransportService::markClosed() {
    closeLifecycle();
    m_meshPrivacy->announceMeshNoiseChange();
}

// Fills the part of the hooks that depends on companions built so far; bindLanesToLife(),
// bindPrivateInternet(), buildPairing(), bindDirectPaths() and buildFileEntries() add the rest to
// the same object. The life parts reach the other companions through these hooks.
void TransportService::bindLifeHooks() {
    TransportLifeHooks& hooks = *m_lifeHooks;
    // Mesh Noise sessions of the private mesh send.
    hooks.meshNoisePeers = [this] { return m_meshPrivacy->meshNoisePeers(); };
    // Peers whose start time is not known are left out, so this list can be shorter than the one
    // from meshNoisePeers.
    hooks.meshNoiseStarted = [this] {
        std::vector<std::pair<std::string, ProtocolTime>> started;
        for (const std::string& peer : m_meshPrivacy->meshNoisePeers()) {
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
    hooks.directSessions = [this] { return m_directSide->sessionPointers(); };
    hooks.removeNearbyEndpoints = [this] { return m_directSide->nearbySessions().dispose(); };
    hooks.closeChannels = [this] { m_directSide->sessions().closeChannels(); };
    hooks.settleDirectBindings = [this] { return m_directSide->settleBindings(); };
    hooks.closeGroupEngine = [this] { return m_groupStart->close(); };
    hooks.flushGroups = [this] { return m_groupStart->flush(); };
    // The registered features follow the service's pause, start and shutdown.
    hooks.suspendFeatures = [this] { m_features->suspend(); };
    hooks.resumeFeatures = [this] { m_features->resume(); };
    hooks.closeFeatures = [this] { return m_features->close(); };
}

void TransportService::bindDispatch() {
    // Deferred carriers reach the deferred stores from the mesh, the
    // Bitchat tunnel and the direct sessions.
    m_deferredDelivery->receiveOn(m_applicationDispatch->receivers, m_directFeatures->deferred);
    // Maps that no feature claims go to the transfer control first.
    m_applicationDispatch->features.receiveTransferControl = [this](std::string peer, ValueMap map) {
        return transferControl().receive(std::move(peer), std::move(map));
    };
    // Routed frames of a registered type go to their feature; the rest goes
    // through the one dispatcher.
    m_directFeatures->registered = m_features.get();
    // Wraps a map from a direct session in a delivery that records the way it came in and the
    // sessions that belong to it, then gives it to the same dispatcher as other application data.
    // The ingress mark is what tells these maps from those of other paths.
    m_directFeatures->receiveApplicationData = [this](std::string peerId, ValueMap map, SecureSession* social,
                                                      SecureSession* monitor) {
        PrivateDelivery delivery;
        delivery.socialSession = social;
        delivery.monitorOutputSession = monitor;
        delivery.ingress = FeatureIngress::directSession;
        return m_applicationDispatch->receiveApplicationData(std::move(peerId), std::move(map), std::move(delivery));
    };
    m_directFeatures->receiveFeature = [this](PeerProfile peer, Bytes packet, DirectFeatureHooks::Check reactionIngress) {
        return m_applicationDispatch->receiveFeature(std::move(peer), std::move(packet), std::move(reactionIngress));
    };
}

void TransportService::bindLanesToLife() {
    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.maintainDeferredPrekeys = [this] { m_deferredDelivery->maintain(); };
    hooks.closeDeferredDelivery = [this] { return m_deferredDelivery->close(); };
    // The transfer control closes through two hooks. This one only begins the closing and gives
    // nothing to wait for; closeTransferControl further down returns the result of the actual
    // close. The life part that closes can so do other work between the two.
    hooks.beginCloseTransferControl = [this] { m_transferSide->transferControl().beginClose(); };
    hooks.closeFastLanes = [this] { return m_transferSide->fastLanes().close(); };
    hooks.closeTransferControl = [this] { return m_transferSide->transferControl().close(); };
}

// Observers are installed only when the router exists, so initialize() must have got at least that
// far before the service is registered. Otherwise there is a warning and nothing is hooked up, and
// initialize() does not make up for it later.
void TransportService::onInit() {
    if (!m_mesh) {
        warn("Transport registered before it was initialized: nothing observed");
        return;
    }
    m_hookup->install();
}

// --- direct sessions, LAN peers, Nearby sessions and device sends -------------

void TransportService::buildDirectCompanions() {
    // A port that buildMeshPairing() has already set is kept; the plain one only fills a gap. Both
    // objects are passed on by reference just below, so neither may be null there nor be replaced
    // afterwards.
    if (!m_directPairing) m_directPairing = std::make_shared<DirectPairingPort>();
    if (!m_directFeatures) m_directFeatures = std::make_unique<DirectFeatureHooks>();
    // Without a broadcaster there is no advertiser and the member stays null. The hooks that
    // withdraw or close the announcement test for that.
    if (!m_lanAdvertiser && m_dependencies.dnsSdBroadcaster) {
        m_lanAdvertiser = std::make_unique<LanAdvertiser>(*m_dependencies.dnsSdBroadcaster);
    }
    // Some callbacks test their member first because that part is built later: the fast lanes come
    // with buildLanes() and the sociable part with buildSociable(). Until then they answer with
    // null or false. The contact book and the router are likewise null until initialize().
    m_directSide = std::make_unique<TransportDirectSide>(TransportDirectSide::Ports{
        m_dependencies,
        *this,
        *this,
        *m_directLinks,
        *m_lanPeers,
        *m_meshPrivate,
        *m_directPairing,
        *m_directFeatures,
        m_lanAdvertiser.get(),
        [this] { return m_contactBook.get(); },
        [this] { return m_mesh.get(); },
        [this] { return m_transferSide ? &m_transferSide->fastLanes() : nullptr; },
        [this]() -> TransportLifeHooks& { return *m_lifeHooks; },
        [this] { m_pairing->consent().expireConversationConsents(); },
        [this] { return m_sociable && m_sociable->attached(); },
        [this] { return mayCommunicate(); },
        [this] { return contactsRestricted(); },
        [this](const std::string& text) { warn(text); },
        [this] { return publicProfile(); },
        [this](std::string peerId, std::string text) {
            return sendEnvelope(std::move(peerId), std::move(text), EnvelopeSendOptions{});
        },
        [this](const std::string& peerId) { return usesSecureTransport(peerId); },
        [this]() -> std::shared_ptr<const void> { return m_start->findingBeacon; },
        [this] { return m_beacon && m_beacon->beaconRadioCurrent(); },
    });
    m_directLinks->removeNearbyEndpoint = [this](const std::string& endpointName) {
        m_directSide->nearbySessions().removeNearbyEndpoint(endpointName);
    };
    // A stranger who joined over the local network asks through its direct
    // session: its request belongs in the one pending list the screens show.
    QObject::connect(&m_directSide->sessions(), &TransportDirectSessions::connectionRequestsChanged, this, [this] {
        // The whole current list is handed over on each change, not the difference. Changes
        // reported before buildPairing() has run are dropped, as there is no pending list yet.
        if (m_pairing) m_pairing->requests().showDirectRequests(m_directSide->sessions().connectionRequests());
    });
}

TransportDirectSessions& TransportService::directSessions() const { return m_directSide->sessions(); }

TransportLanDiscovery& TransportService::lanDiscovery() const { return m_directSide->lanDiscovery(); }

TransportNearbySessions& TransportService::nearbySessions() const { return m_directSide->nearbySessions(); }

TransportDeviceSends& TransportService::deviceSends() const { return m_directSide->deviceSends(); }

void TransportService::attach(SecureSession& session, std::optional<std::string> endpointId,
                              std::optional<std::string> expectedDeviceId) {
    m_directSide->sessions().attach(session, std::move(endpointId), std::move(expectedDeviceId));
}

QCoro::Task<void> TransportService::sendBytes(std::string endpointId, Bytes bytes) {
    return m_directSide->deviceSends().sendBytes(std::move(endpointId), std::move(bytes));
}

QCoro::Task<void> TransportService::recordLocalMessage(std::string peerId, std::optional<ProtocolTime> activityAt) {
    return m_directSide->deviceSends().recordLocalMessage(std::move(peerId), activityAt);
}

QCoro::Task<bool> TransportService::connect(std::string address) {
    return m_directSide->deviceSends().connect(std::move(address));
}

QCoro::Task<void> TransportService::disconnect(std::string endpointId) {
    return m_directSide->deviceSends().disconnect(std::move(endpointId));
}

QCoro::Task<void> TransportService::start() { return m_start->start(); }

SharedResult<void> TransportService::startBluetooth() { return m_start->startBluetooth(); }

// Goes straight to the start. The owner checks, the claim on the beacon and the check of the radio
// afterwards belong to the overload that takes a contact check.
QCoro::Task<void> TransportService::startBeaconBluetooth(std::shared_ptr<NativeFindingBeacon> beacon) {
    return m_start->startBluetoothFor(std::move(beacon));
}

// Works in order: let a running ordinary start end, check that this beacon may use the radio,
// claim it, run or join the start, and confirm that Bluetooth is active. Afterwards the
// maintenance timer is armed unless it already is. The checks come after the first wait because
// the login or the beacon may change during it.
QCoro::Task<void> TransportService::startBeaconBluetooth(std::shared_ptr<NativeFindingBeacon> beacon,
                                                         BeaconContactCheck beaconContactCheck) {
    // 1: an ordinary start ends first; its outcome is its own.
    if (const std::optional<SharedResult<void>> ordinaryStart = m_start->runningBluetoothStart()) {
        // The two starts must not overlap, so this one waits. A failure of the ordinary start is
        // logged and does not decide whether the beacon may start.
        try {
            co_await *ordinaryStart;
        } catch (const std::exception& error) {
            warn(std::string("Bluetooth start before beacon mode failed: ") + error.what());
        }
    }
    // 2
    const std::shared_ptr<BeaconMode> mode = m_dependencies.login ? m_dependencies.login->beaconMode() : nullptr;
    const bool eligible = m_dependencies.login && m_dependencies.login->beaconOwnerEligible();
    // One failed condition is enough to refuse. A repeated call with the beacon that already holds
    // the claim passes: while B1 is set, a call with B1 goes on and a call with B2 throws.
    if (m_start->beaconTransitionPending || !beacon || !beacon->radioCurrent() || !mode || !mode->configuration() ||
        !eligible || (m_start->findingBeacon && m_start->findingBeacon != beacon)) {
        throw StateError(kBeaconOwnerUnavailable);
    }
    // 3
    if (!m_start->findingBeacon) {
        // There is no wait between the checks and this claim, so no other coroutine on the same
        // thread can get in between. The contact check is stored together with the first claim; a
        // repeated call with the same beacon does not replace it.
        m_start->findingBeacon = beacon;
        m_start->beaconContactPermitted = std::move(beaconContactCheck);
    }
    // 4: one start at a time; the slot empties once it ended.
    if (!m_start->beaconBluetoothStart) {
        // Callers that arrive while a start is running find the slot filled and await that same
        // result instead of starting the radio a second time.
        m_start->beaconBluetoothStart = SharedResult<void>::fromTask(m_start->startBluetoothFor(beacon));
    }
    // A copy of the shared result, so that the wait and the comparison below do not depend on the
    // slot, which another caller may empty or refill meanwhile.
    const SharedResult<void> starting = *m_start->beaconBluetoothStart;
    std::exception_ptr failure;
    try {
        co_await starting;
    } catch (...) {
        // Kept instead of thrown on at once, because the slot has to be emptied first. Otherwise a
        // failed start would remain there and be given to the next caller as if it were still
        // running.
        failure = std::current_exception();
    }
    // Empties the slot only if it still holds the start awaited here. Of two callers waiting on
    // the same start, the first to resume may clear it and a new start may follow; the second must
    // not throw that new one away.
    if (m_start->beaconBluetoothStart && m_start->beaconBluetoothStart->sameAs(starting)) {
        m_start->beaconBluetoothStart.reset();
    }
    // Passes the failure on once the slot is free. This method does not give up the claim on the
    // beacon here, so a new attempt is checked against the same beacon.
    if (failure) std::rethrow_exception(failure);
    // 5
    const BleMeshTransport* ble = m_directLinks->ble();
    // A start that ended without an error is not enough: the beacon must still hold the radio and
    // the Bluetooth transport must exist and be active. Either may have changed during the wait.
    if (!m_beacon->beaconRadioCurrent() || ble == nullptr || ble->status() != BleStatus::active) {
        throw StateError(kBeaconBluetoothUnavailable);
    }
    // 6
    if (!m_maintenance->timerArmed()) m_maintenance->armTimer();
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

// The life part handles the change first, and only then is the hook told.
void TransportService::setUiForeground(bool foreground) {
    m_shutdown->setUiForeground(foreground);
    m_lifeHooks->uiForegroundChanged(foreground);
}

void TransportService::setPowerSchedule(PowerSchedule schedule) { m_shutdown->setPowerSchedule(std::move(schedule)); }

void TransportService::setRelayPerformance(bool on) { m_shutdown->setRelayPerformance(on); }

bool TransportService::hasUi() const { return m_start->hasUi(); }

bool TransportService::started() const { return m_lifecycle->started; }

// --- transfer control and fast lanes -------------------------------------------

void TransportService::buildLanes() {
    // The contact book and the router are passed as getters that may return null, since both
    // appear only in initialize(). The parts given by reference must already exist, so this step
    // has to follow buildDirectCompanions() and buildLife() less strictly than the constructor's
    // own creations: those two are reached through callbacks.
    m_transferSide = std::make_unique<TransportTransferSide>(TransportTransferSide::Ports{
        m_dependencies,
        *this,
        *this,
        *m_directLinks,
        *m_lanPeers,
        *m_envelopeSender,
        *m_sendRoutes,
        *m_applicationDispatch,
        *m_deferredDelivery,
        *m_meshPrivacy,
        *m_meshPrivate,
        [this] { return m_contactBook.get(); },
        [this] { return m_mesh.get(); },
        [this] { return identity(); },
        [this] { return localProfile(); },
        [this]() -> TransportDirectSide& { return *m_directSide; },
        [this]() -> TransportHosting& { return *m_hosting; },
        [this]() -> TransportLifeHooks& { return *m_lifeHooks; },
        [this]() -> TransportPrivateInternet& { return *m_privateInternet; },
        [this] { return mayCommunicate(); },
        [this] { return contactsRestricted(); },
        [this](const std::string& text) { warn(text); },
        [this] { return m_lifeHooks->fileLanesWithheld(); },
    });
}

TransportTransferControl& TransportService::transferControlState() const { return m_transferSide->transferControl(); }

TransportFastLanes& TransportService::fastLaneState() const { return m_transferSide->fastLanes(); }

// Reaches through the state object to the control itself, which is what bindDispatch() feeds with
// the maps that belong to it.
PrivateTransferControl& TransportService::transferControl() const {
    return m_transferSide->transferControl().control();
}

QCoro::Task<std::shared_ptr<FastLaneLease>> TransportService::openFileFastLane(std::string peerId, std::string uniqueId,
                                                                               std::int64_t fileSize,
                                                                               std::string fileHash,
                                                                               FileFastLaneOptions options) {
    return m_transferSide->fastLanes().openFileFastLane(std::move(peerId), std::move(uniqueId), fileSize,
                                                        std::move(fileHash), std::move(options));
}

QCoro::Task<bool> TransportService::canPrepareFileFastLane() {
    return m_transferSide->fastLanes().canPrepareFileFastLane();
}

QCoro::Task<void> TransportService::abortFileFastLane(std::string peerId, std::string uniqueId) {
    return m_transferSide->fastLanes().abortFileFastLane(std::move(peerId), std::move(uniqueId));
}

bool TransportService::fastLaneBusy() const { return m_transferSide->fastLanes().fastLaneBusy(); }

bool TransportService::hasDirectFastRoute(const std::string& peerId) const {
    return m_transferSide->fastLanes().hasDirectFastRoute(peerId);
}

bool TransportService::hasFastRoute(const std::string& peerId) const {
    return m_transferSide->fastLanes().hasFastRoute(peerId);
}

void TransportService::markRouteUnavailable(const std::string& peerId) {
    m_transferSide->fastLanes().markRouteUnavailable(peerId);
}

std::shared_ptr<HotspotLanReservation> TransportService::createHotspotLanReservation() {
    return m_transferSide->fastLanes().createHotspotLanReservation();
}

// The task yields a function and not a plain bool, so the caller can ask again at a later point
// instead of relying on an answer from before its own waits.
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
    // Takes the fast lanes by reference, so buildLanes() must have run. The private internet part
    // was created in the initializer list, long before the lanes, which is why its receiving side
    // is attached here and not there.
    m_privateInternetDelivery = std::make_unique<TransportPrivateInternetDelivery>(
        TransportPrivateInternetDelivery::Ports{m_dependencies, *this, *this, *this, *m_deferredDelivery,
                                                m_transferSide->fastLanes(), *m_meshPrivate, *m_sendRoutes},
        *m_privateInternet);
    TransportPrivateInternetDelivery& relays = *m_privateInternetDelivery;
    // Capturing the reference binds the callback to the delivery object and not to the local name,
    // so it stays valid after this method returns, for as long as m_privateInternetDelivery keeps
    // that object.
    m_privateInternet->receiveParcel = [&relays](PrivateInternetRouteRef route, PrivateInternetParcel parcel,
                                                 PrivateInternetCheck current) {
        return relays.receivePrivateInternetParcel(std::move(route), std::move(parcel), std::move(current));
    };
    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.startPrivateInternet = [this] { m_privateInternet->startPrivateInternet(); };
    hooks.refreshPrivateInternet = [this] { m_privateInternet->refreshPrivateInternet(); };
    hooks.withdrawRestrictedAgreements = [this] { m_privateInternet->withdrawRestrictedAgreements(); };
    hooks.closePrivateInternet = [this] { return m_privateInternet->close(); };
    m_meshPrivate->internetSessionClosed = [this](const std::string& contactKey, SecureSession& session) {
        // The agreements may not exist, for instance when a session closes while private internet
        // is not set up. There is then nothing to tell.
        if (const auto agreements = m_privateInternet->agreements()) agreements->sessionClosed(contactKey, session);
    };
    m_privateInternet->receiveOn(m_applicationDispatch->receivers);
}

bool TransportService::privateInternetAvailable() const { return m_privateInternet->privateInternetAvailable(); }

bool TransportService::privateInternetEnabled() const { return m_privateInternet->privateInternetEnabled(); }

// An empty result means that no relay is configured; it is kept apart from the built-in default,
// which defaultPrivateInternetRelay() returns.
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

// The current function lets the other side ask again, during the work, whether the caller's
// request still stands. The proposal id is optional.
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
    // Runs first among the build steps. The contact trust, the direct side and the life hooks do
    // not exist yet, so the exchange and the promotion get callbacks for them, which must not be
    // called before the constructor has built those parts.
    m_meshPairing = std::make_unique<MeshPairingExchange>(MeshPairingExchange::Ports{
        m_dependencies, *this, *this, *this, *m_directLinks, *m_meshPrivate, *m_deferredDelivery,
        m_bleTalkieProfile.has_value(),
        [this]() -> ContactIdentityChanges& { return m_contactTrust->identityChanges(); }});
    // Works on the exchange through a reference, which is why the destructor resets the promotion
    // before the exchange.
    m_meshPairingPromotion = std::make_unique<MeshPairingPromotion>(
        MeshPairingPromotion::Ports{*this, *this, *this, *m_directLinks, *m_meshPrivate,
                                    [this]() -> TransportLanDiscovery& { return m_directSide->lanDiscovery(); },
                                    [this]() -> TransportLifeHooks& { return *m_lifeHooks; }},
        *m_meshPairing);
    // Looks the port up when asked, since it is assigned only at the end of this method.
    m_meshPairing->directPairing = [this]() -> DirectPairingPort& { return *m_directPairing; };
    m_meshPairing->bindReceivePath(m_meshPrivate->pairing);
    // The direct sessions share the exchange's neutral requests and
    // cancelled verifications, and the requests' refusals.
    if (!m_directPairing) m_directPairing = makeContactPairingDirectPort(*m_meshPairing, *this);
}

// --- pairing requests, conversation consent and contact revocation --------

void TransportService::buildPairing() {
    // makePairing() draws on parts of this service, so the exchange, the direct side and the life
    // hooks are built before it. The hooks below are what the life parts use to expire consents
    // and to close the pairing.
    m_pairing = makePairing(*this);
    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.expireConversationConsents = [this] { m_pairing->consent().expireConversationConsents(); };
    hooks.pairingInProgress = [this] { return m_pairing->requests().pairingInProgress(); };
    // The close itself runs at once; the coroutine around it only gives the hook something the
    // shutdown can await like its other steps.
    hooks.closePairing = [this]() -> QCoro::Task<void> {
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
    // Lanes and channels come and go with connections, so both are looked up for each peer or
    // endpoint when a send asks for them, and nothing is remembered here.
    m_envelopeRoutes = std::make_unique<TransportEnvelopeRoutes>(
        [this](const std::string& peer) { return m_transferSide->fastLanes().lane(peer); },
        [this](const std::string& endpoint) { return m_directSide->sessions().committedChannel(endpoint); });
    TransportEnvelopePaths& paths = m_envelopeSender->paths;
    // These three functions are how the envelope sender, built early in the constructor, learns of
    // the lanes and direct channels that came later. Both the lane and the channel go through
    // m_envelopeRoutes, which must stay alive as long as the sender is used.
    paths.fastLane = [this](const std::string& peer) { return m_envelopeRoutes->fastLane(peer); };
    paths.hasDirectFastRoute = [this](const std::string& peer) {
        return m_transferSide->fastLanes().hasDirectFastRoute(peer);
    };
    paths.directChannel = [this](const std::string& endpoint) { return m_envelopeRoutes->directChannel(endpoint); };

    m_directFeatures->fastLaneConnected = [this](const std::string& peerId) {
        return m_transferSide->fastLanes().connectedLane(peerId) != nullptr;
    };

    TransportLifeHooks& hooks = *m_lifeHooks;
    hooks.attach = [this](QPointer<SecureSession> session) {
        // The session can be deleted before the hook gets its turn. The guarded pointer is then
        // null and nothing is attached.
        if (!session.isNull()) m_directSide->sessions().attach(*session);
    };
    hooks.refreshHostAnnouncement = [this] { return m_directSide->lanDiscovery().refreshHostAnnouncement(); };
    hooks.withdrawHostAnnouncement = [this]() -> QCoro::Task<void> {
        // Without an advertiser nothing was announced and the hook is done at once. Otherwise
        // publishing no value takes the announcement back while the advertiser stays usable;
        // closing it for good is the task of closeLanAdvertisement below.
        if (!m_lanAdvertiser) co_return;
        const SharedResult<void> withdrawing = m_lanAdvertiser->publish(std::nullopt);
        co_await withdrawing;
    };
    m_meshRecognition =
        std::make_unique<TransportMeshRecognition>(TransportMeshRecognition::Ports{m_dependencies, *this, *this, *this});
    hooks.refreshPeers = [this]() -> QCoro::Task<void> {
        const SharedResult<void> refreshing = m_directSide->lanDiscovery().refreshPeers();
        co_await refreshing;
        // FIXME: the refresh stops before its mesh pass where no connection
        // registry or devices controller is registered (a bare service, the
        // test bed); routed contacts' aliases are remembered here as well
        // until both are always registered beside the transport.
        auto remembering = m_meshRecognition->rememberRoutedContacts();
        co_await remembering;
    };
    hooks.runningPeerRefresh = [this]() -> QCoro::Task<void> {
        // The running refresh is held in a local, so it stays valid through the wait even if its
        // owner clears its own copy. With no refresh under way the hook ends at once; it never
        // starts one. profileAnnouncement below works the same way.
        const std::optional<SharedResult<void>> running = m_directSide->lanDiscovery().runningPeerRefresh();
        if (running) co_await *running;
    };
    hooks.refreshLanPeers = [this](bool retryConnections) {
        m_directSide->refreshLanPeers(*m_lanBrowsing, retryConnections);
    };
    hooks.connectAutomatically = [this](std::string contactId, std::string primaryUrl,
                                        std::vector<std::string> furtherUrls, std::string alias) {
        return m_directSide->lanDiscovery().connectAutomatically(std::move(contactId), std::move(primaryUrl),
                                                                 std::move(furtherUrls), std::move(alias));
    };
    hooks.joinedContacts = [this] { return m_directSide->joinedContacts(); };
    hooks.closeLanAdvertisement = [this]() -> QCoro::Task<void> {
        if (!m_lanAdvertiser) co_return;
        const SharedResult<void> closing = m_lanAdvertiser->close();
        co_await closing;
    };
    hooks.profileAnnouncement = [this]() -> QCoro::Task<void> {
        const std::optional<SharedResult<void>> running = m_directSide->lanDiscovery().runningAnnouncement();
        if (running) co_await *running;
    };
    // Looked up on each question, so a peer counts as declined just as long as the direct sessions
    // list it.
    hooks.declinedPeer = [this](const std::string& peer) {
        return m_directSide->sessions().declinedPeers.contains(peer);
    };
    hooks.inPersonAdditionActive = [this] { return m_directPairing->inPersonAdditionActive(); };
}

// --- verification and recognition, identity changes and the in-person window --------

void TransportService::buildContactTrust() { m_contactTrust = makeContactTrust(*this); }

QCoro::Task<void> TransportService::requestVerification(std::string contactId) {
    return m_contactTrust->verification().requestVerification(std::move(contactId));
}

QCoro::Task<void> TransportService::clearVerification(std::string contactId) {
    return m_contactTrust->verification().clearVerification(std::move(contactId));
}

QCoro::Task<void> TransportService::setRecognition(std::string contactId, bool enabled) {
    return m_contactTrust->verification().setRecognition(std::move(contactId), enabled);
}

// Asks the contact book directly, so unlike its neighbours it throws StateError before
// initialize().
bool TransportService::recognitionEnabled(const std::string& contactId) const {
    return contactBook().recognitionEnabled(contactId);
}

std::uint64_t TransportService::beginInPersonAddition() { return m_contactTrust->inPerson().beginInPersonAddition(); }

// The number is the one beginInPersonAddition() returned, which lets a caller say which addition
// it means to end; without a value no particular one is named.
void TransportService::endInPersonAddition(std::optional<std::uint64_t> generation) {
    m_contactTrust->inPerson().endInPersonAddition(generation);
}

bool TransportService::inPersonAdditionActive() const { return m_contactTrust->inPerson().inPersonAdditionActive(); }

QCoro::Task<bool> TransportService::requestInPersonPeer(std::string alias) {
    // An in-person request is an ordinary mesh request with one flag set. The other options keep
    // their defaults.
    MeshPeerRequest options;
    options.inPerson = true;
    return m_pairing->requests().requestMeshPeer(std::move(alias), std::move(options));
}

// --- contact introductions ------------------------------------------------------

void TransportService::buildContactIntroductions() {
    // Created here without a store; buildIntroductions() supplies store and identity during
    // initialize(), and only when there is a database. The hooks must be bound after the object
    // exists, so the next statement cannot move up.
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

// The revision that is read and discarded here, and in the four getters below, is the one that the
// change notice from buildIntroductions() raises. The read lets code that follows such reads
// notice when an answer is out of date, so it should stay although its value is not used.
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
    m_transferSide->buildFileEntries();
    // Two parts can withdraw a peer's file access, the life and the contact host. Both are led to
    // revokeFileAccess(), so the withdrawal is the same whichever of them asks.
    m_lifeHooks->revokeFileAccess = [this](std::string peerId) { return revokeFileAccess(std::move(peerId)); };
    m_contactHost->revokeFiles = [this](std::string contactId) { return revokeFileAccess(std::move(contactId)); };
}

TransportFileEntries& TransportService::fileEntries() const { return m_transferSide->fileEntries(); }

bool TransportService::filePeerPermitted(const std::string& peerId) const {
    return m_transferSide->fileEntries().filePeerPermitted(peerId);
}

QCoro::Task<void> TransportService::sendFileOffer(std::string peerId, std::string envelopeText, bool large) {
    return m_transferSide->fileEntries().sendFileOffer(std::move(peerId), std::move(envelopeText), large);
}

QCoro::Task<void> TransportService::retireOutgoingProtectedFile(std::string uniqueId) {
    return m_transferSide->fileEntries().retireOutgoingProtectedFile(std::move(uniqueId));
}

QCoro::Task<void> TransportService::sendFileSegment(std::string peerId, std::string uniqueId, std::int64_t offset,
                                                    Bytes bytes, bool committed,
                                                    std::shared_ptr<DeferredFileWriter> protectedWriter) {
    return m_transferSide->fileEntries().sendFileSegment(std::move(peerId), std::move(uniqueId), offset,
                                                         std::move(bytes), committed, std::move(protectedWriter));
}

QCoro::Task<bool> TransportService::supportsLargeFileTransfers(std::string peerId) {
    return m_transferSide->fileEntries().supportsLargeFileTransfers(std::move(peerId));
}

QCoro::Task<std::optional<FileChunkInventory>> TransportService::requestFileInventory(std::string peerId,
                                                                                      std::string uniqueId,
                                                                                      std::int64_t fileSize,
                                                                                      std::string fileHash) {
    return m_transferSide->fileEntries().requestFileInventory(std::move(peerId), std::move(uniqueId), fileSize,
                                                              std::move(fileHash));
}

QCoro::Task<bool> TransportService::canOfferProtectedFile(std::string peerId, std::string uniqueId) {
    return m_transferSide->fileEntries().canOfferProtectedFile(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<void> TransportService::cancelFileTransfer(std::string peerId, std::string uniqueId) {
    return m_transferSide->fileEntries().cancelFileTransfer(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<void> TransportService::notifyLargeFileReady(std::string peerId, std::string uniqueId) {
    return m_transferSide->fileEntries().notifyLargeFileReady(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<bool> TransportService::canAcknowledgeFileReceipt(std::string uniqueId) {
    return m_transferSide->fileEntries().canAcknowledgeFileReceipt(std::move(uniqueId));
}

QCoro::Task<void> TransportService::retireProtectedFileHistory() {
    return m_transferSide->fileEntries().retireProtectedFileHistory();
}

// Comes from the deferred delivery and not from the file entries. The writer it yields is of the
// kind that sendFileSegment() and sendProtectedFilePart() take, and it is shared, so several
// holders can keep it alive.
QCoro::Task<std::shared_ptr<DeferredFileWriter>> TransportService::borrowProtectedFile(std::string peerId,
                                                                                       DeferredFileMetadata metadata,
                                                                                       std::function<bool()> current) {
    return m_deferredDelivery->borrowFile(std::move(peerId), std::move(metadata), std::move(current));
}

// Seals the part with the writer first and then sends the envelope together with the sealed bytes.
// If the sealing fails, nothing is sent. A null writer is refused before any work, since each
// later step reads from it.
QCoro::Task<void> TransportService::sendProtectedFilePart(std::string peerId, std::string envelopeText,
                                                          std::shared_ptr<DeferredFileWriter> writer, bool finish,
                                                          bool large, std::int64_t offset) {
    if (!writer) throw StateError(kDeferredStorageUnavailable);
    // The envelope text is encoded here, before the same string is moved into the send below. With
    // the two in the other order the sealed part would be made from an emptied string.
    auto sealing = m_deferredDelivery->sealFilePart(writer, TransportEnvelopeSender::encodeApplication(envelopeText),
                                                    finish, offset, false);
    Bytes sealed = co_await sealing;
    EnvelopeOptions options;
    options.waitForReceipt = true;
    options.large = large;
    options.protectedBytes = std::move(sealed);
    // The expiry is taken from the writer's own reservation and not computed anew, so the
    // protected copy is tied to the same end as the reservation it was sealed under.
    options.protectedUntil = writer->reservation().expiresAt;
    // The function shares ownership of the writer, so the writer lives as long as the options do,
    // and it can be asked during the send whether the writer is still current.
    options.protectedCurrent = [writer] { return writer->current(); };
    auto sending = m_envelopeSender->sendEnvelope(std::move(peerId), std::move(envelopeText), std::move(options));
    co_await sending;
}

QCoro::Task<void> TransportService::revokeFileAccess(std::string peerId) {
    return m_transferSide->fileEntries().revokeFileAccess(std::move(peerId));
}

std::shared_ptr<MeshIdentity> TransportService::profileMigrationAccount() const {
    return m_transferSide->fileEntries().profileMigrationAccount();
}

}  // namespace ulvox::transport

/*
 * Lets contacts agree to exchange private messages over internet relays, and starts, gates and
 * closes the objects that do so. startPrivateInternet builds a route catalog, agreements, gift
 * wrap, event store, gateway and reminders from the injected factories; m_agreements being set is
 * what marks the feature as started. Agreement messages travel over a binding, which ties a
 * contact's key to one live mesh or LAN session and carries a check that is asked again around
 * each step. Changes of switch and relay withdraw agreements before they write the preference, and
 * exclude each other. State changes go through privateInternetChanged, which wakes watchers and
 * reconciles the gateway.
 */
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_protocol/private_internet/relay_address.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"

namespace ulvox::transport {

namespace {

// How long the mesh may go on delivering one agreement message; meshBinding passes it on with a
// request for a receipt.
constexpr std::chrono::seconds kAgreementLifetime{20};
constexpr std::string_view kLanEndpointPrefix = "lan:";

// Packs a refusal as an already failed result, so callers get the same type as for a running write
// and no task is started.
template <typename T>
SharedResult<void> refused(T error) {
    return SharedResult<void>::failed(std::make_exception_ptr(std::move(error)));
}

// Keeps the order of first appearance and adds each host once, so two relay addresses with the
// same host show up as a single name.
void appendHosts(std::vector<std::string>& hosts, const std::vector<std::string>& relays) {
    for (const std::string& relay : relays) {
        std::string host = private_internet::relayHost(relay);
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
    }
}

std::string joined(const std::vector<std::string>& hosts) {
    std::string text;
    for (const std::string& host : hosts) {
        // The separator goes in only once there is text, so two hosts a and b give "a, b" and an
        // empty list gives an empty text.
        if (!text.empty()) text += ", ";
        text += host;
    }
    return text;
}

}  // namespace

// Relay addresses are compared as plain strings, with m_relay and with the default list, so each
// one must pass through here before it is stored or compared.
std::string PrivateInternetProposal::endpoint(std::string_view address) {
    return private_internet::normalizeRelayAddress(address);
}

void NostrWrapSecrets::wipe() {
    // This list and the one in wiped must name the same secrets; one missing here would stay in
    // memory, and one missing there would go unnoticed.
    for (SecretBytes* secret : {&oneTimeKey, &sealNonce, &sealSignature, &wrapNonce, &wrapSignature, &authorKey}) {
        secret->wipe();
    }
}

bool NostrWrapSecrets::wiped() const {
    for (const SecretBytes* secret :
         {&oneTimeKey, &sealNonce, &sealSignature, &wrapNonce, &wrapSignature, &authorKey}) {
        // Wiped means that no byte differs from zero, so a secret that holds no bytes counts as
        // wiped too.
        const ByteView bytes = secret->view();
        if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) return false;
    }
    return true;
}

// The default relays are read from m_ports because the parameter has been moved from by then. The
// built-in list applies only when the dependency gives none; a list given as empty stays empty,
// and startPrivateInternet then does not start.
TransportPrivateInternet::TransportPrivateInternet(Ports ports, OpenInternetSocket openSocket,
                                                   std::shared_ptr<NativeCurve> curve,
                                                   InternetReminderHooks reminderHooks)
    : m_ports(std::move(ports)),
      m_openSocket(std::move(openSocket)),
      m_curve(std::move(curve)),
      m_reminderHooks(std::move(reminderHooks)),
      m_defaultRelays(m_ports.dependencies.privateInternetRelays.value_or(
          std::vector<std::string>(kDefaultRelays.begin(), kDefaultRelays.end()))),
      m_work("Private internet closed") {}

TransportPrivateInternet::~TransportPrivateInternet() = default;

// Names the built-in relays, not the injected list or the configured relay.
std::string TransportPrivateInternet::defaultRelayHosts() {
    std::vector<std::string> hosts;
    appendHosts(hosts, std::vector<std::string>(kDefaultRelays.begin(), kDefaultRelays.end()));
    return joined(hosts);
}

void TransportPrivateInternet::warn(const std::string& text) const {
    if (const auto& logging = m_ports.dependencies.logging) logging->logger().warning(text);
}

std::shared_ptr<PrivateInternetPackets> TransportPrivateInternet::packets() const {
    return m_ports.dependencies.privateInternet.packets;
}

// Agreements, routes and withdrawals are filed under this identity key and not under the peer id.
// A peer without a known identity has no key, and the callers treat that as no agreement.
std::optional<std::string> TransportPrivateInternet::contactKey(const std::string& peer) const {
    const std::string* key = m_ports.contacts.contactState().knownIdentities.value().find(peer);
    return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
}

// The way back from key to peer, by a search through a copy of the known identities. A key that no
// longer belongs to a known contact gives nullopt.
std::optional<std::string> TransportPrivateInternet::peerOfKey(const std::string& contactKey) const {
    const ContactFingerprints keys = m_ports.contacts.contactState().knownIdentities.value();
    for (const std::string& id : keys.ids()) {
        const std::string* key = keys.find(id);
        if (key != nullptr && *key == contactKey) return id;
    }
    return std::nullopt;
}

// --- currency ----------------------------------------------------------------------

bool TransportPrivateInternet::internetProfileCurrent() const {
    const TransportDependencies& dependencies = m_ports.dependencies;
    // All of these must hold: an open transport, a persisted identity, a login that may
    // communicate, and contact access that is present and unrestricted. A missing login or contact
    // access service counts as no.
    if (m_ports.life.closed() || !m_ports.contacts.identityState().identityPersisted()) return false;
    if (!dependencies.login || !dependencies.login->canCommunicate()) return false;
    return dependencies.contactAccess && !dependencies.contactAccess->restricted.value();
}

// The answer without reading the revision. Checks that run inside sends and writes use this one,
// while watchers use privateInternetAvailable.
bool TransportPrivateInternet::internetCapability() const { return m_agreements && internetProfileCurrent(); }

bool TransportPrivateInternet::privateInternetAvailable() const {
    // Watchers read the revision so that they re-evaluate on every change.
    (void)m_revision.value();
    return internetCapability();
}

// Being available only means that the feature has started and the profile allows it; the user's
// switch comes on top.
bool TransportPrivateInternet::privateInternetEnabled() const { return privateInternetAvailable() && m_enabled; }

bool TransportPrivateInternet::privateInternetForeground() const {
    const bool foreground = m_ports.directLinks().uiForeground;
    if (!foreground || !m_ports.life.hasUi()) return false;
    // The hook can only narrow the answer: with the interface in the foreground, false from the
    // hook gives false and nullopt gives true. In the background the hook is not asked at all.
    const std::optional<bool> focus = hooks.foregroundFocus ? hooks.foregroundFocus() : std::nullopt;
    return focus.value_or(foreground);
}

bool TransportPrivateInternet::peerAllowed(const std::string& peer) const {
    const ContactBook& book = m_ports.contacts.contactBook();
    return book.hasConversationConsent(peer) && !book.blocked(peer);
}

// The same rules as for a binding, but asked by key and without a live session, so that the
// catalog can ask them for a contact who is not connected.
bool TransportPrivateInternet::internetContactCurrent(const std::string& contactKey) const {
    if (!internetProfileCurrent() || !m_enabled) return false;
    const std::optional<std::string> peer = peerOfKey(contactKey);
    if (!peer) return false;
    if (m_ports.deferredDelivery.withdrawnContacts().contains(contactKey)) return false;
    return peerAllowed(*peer);
}

// --- agreement state ---------------------------------------------------------------

std::optional<ProtocolTime> TransportPrivateInternet::privateInternetExpiresAt(const std::string& peer) const {
    // Gives nullopt for every reason there can be no expiry: feature off, no catalog, no key or no
    // active route.
    if (!privateInternetEnabled() || !m_catalog) return std::nullopt;
    const std::optional<std::string> key = contactKey(peer);
    if (!key) return std::nullopt;
    const PrivateInternetRouteRef route = m_catalog->active(*key);
    if (!route) return std::nullopt;
    // The lifetime counts from when the route was established, so using the route does not extend
    // it.
    return route->establishedAt + kPrivateInternetRouteLifetime;
}

bool TransportPrivateInternet::canQueuePrivateInternetText(const std::string& peer) const {
    // Text may be queued exactly while an active route exists, so both answers rest on one test.
    return privateInternetExpiresAt(peer).has_value();
}

bool TransportPrivateInternet::privateInternetRequestedByPeer(const std::string& peer) const {
    const std::optional<std::string> key = contactKey(peer);
    // The order of the conditions matters: privateInternetEnabled is true only when m_agreements
    // is set, so the pointer is used after that test. The two methods below rely on the same rule.
    return privateInternetEnabled() && key && m_agreements->requestedByPeer(*key);
}

bool TransportPrivateInternet::privateInternetWaitingForPeer(const std::string& peer) const {
    const std::optional<std::string> key = contactKey(peer);
    return privateInternetEnabled() && key && m_agreements->waitingForPeer(*key);
}

std::optional<PrivateInternetProposal> TransportPrivateInternet::privateInternetRelayProposal(
    const std::string& peer) const {
    const std::optional<std::string> key = contactKey(peer);
    if (!privateInternetEnabled() || !key) return std::nullopt;
    return m_agreements->relayProposalToReview(*key);
}

bool TransportPrivateInternet::canAgreePrivateInternet(const std::string& peer) const {
    if (!privateInternetEnabled()) return false;
    // A known key is not enough. An agreement message needs a live session to travel over, so the
    // contact must be reachable by mesh or LAN now.
    return contactBinding(peer).has_value();
}

std::optional<std::string> TransportPrivateInternet::configuredPrivateInternetRelay() const {
    (void)m_revision.value();
    // Holds the relay in effect, not the stored one: setPrivateInternetRelay clears it when a
    // change begins and runRelay sets it after the write is confirmed.
    return m_relay;
}

// Names the hosts that may be involved for this peer. With an active route these are its own
// relays and then the peer's: a, b and b, c give "a, b, c". Without a route they are the relays
// the catalog offers, or the defaults before there is a catalog. A relay proposal waiting for
// review adds its hosts.
std::string TransportPrivateInternet::privateInternetOperatorNames(const std::optional<std::string>& peer) const {
    std::vector<std::string> hosts;
    const std::optional<std::string> key = peer ? contactKey(*peer) : std::nullopt;
    const PrivateInternetRouteRef route = key && m_catalog ? m_catalog->active(*key) : nullptr;
    if (route) {
        appendHosts(hosts, route->own.relays);
    } else if (m_catalog) {
        appendHosts(hosts, m_catalog->offeredRelays());
    } else {
        appendHosts(hosts, m_defaultRelays);
    }
    if (route) appendHosts(hosts, route->peer.relays);
    if (key && m_agreements) {
        if (const auto proposal = m_agreements->relayProposalToReview(*key)) appendHosts(hosts, proposal->relays);
    }
    return joined(hosts);
}

// --- binding -------------------------------------------------------------------------

std::optional<PrivateInternetNoiseBinding> TransportPrivateInternet::internetBinding(const std::string& peer,
                                                                                     SecureSession* session) const {
    // Used for incoming messages, where the binding must belong to the very session the message
    // came in on. contactBinding instead picks a session for sending.
    if (session == nullptr) return std::nullopt;
    const auto* entry = m_ports.mesh.meshPrivacy().meshNoise(peer);
    if (entry != nullptr && entry->session.get() == session) return meshBinding(peer, session);
    if (directSession(peer) == session) return directBinding(peer, session);
    return std::nullopt;
}

// The mesh session is preferred. The LAN session is tried when there is no mesh session or when
// its binding does not currently hold.
std::optional<PrivateInternetNoiseBinding> TransportPrivateInternet::contactBinding(const std::string& peer) const {
    if (const auto* entry = m_ports.mesh.meshPrivacy().meshNoise(peer)) {
        if (auto binding = meshBinding(peer, entry->session.get())) return binding;
    }
    if (SecureSession* session = directSession(peer)) return directBinding(peer, session);
    return std::nullopt;
}

SecureSession* TransportPrivateInternet::directSession(const std::string& peer) const {
    if (!m_ports.directSessions) return nullptr;
    const auto connections = m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
    const std::optional<std::string> endpoint = connections ? connections->getEndpointId(peer) : std::nullopt;
    // Only LAN endpoints qualify; a peer registered under a "radio:" key gives null here.
    if (!endpoint || !endpoint->starts_with(kLanEndpointPrefix)) return nullptr;
    const TransportDirectSessions& direct = m_ports.directSessions();
    // A session is answered only once its committed channel exists, because agreement messages are
    // sent through that channel.
    return direct.committedChannel(*endpoint) ? direct.session(*endpoint) : nullptr;
}

std::optional<PrivateInternetNoiseBinding> TransportPrivateInternet::directBinding(const std::string& peer,
                                                                                   SecureSession* session) const {
    const auto connections = m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
    const std::optional<std::string> endpoint = connections ? connections->getEndpointId(peer) : std::nullopt;
    if (session == nullptr || !endpoint || !endpoint->starts_with(kLanEndpointPrefix)) return std::nullopt;
    const TransportDirectSessions& direct = m_ports.directSessions();
    const std::shared_ptr<CommittedChannel> channel = direct.committedChannel(*endpoint);
    // The registered endpoint must lead to exactly the session that was passed in; a replaced
    // session gets no binding.
    if (direct.session(*endpoint) != session || !channel) return std::nullopt;
    const std::optional<std::string> key = contactKey(peer);
    // The session's own peer must be this contact, by the identity key the
    // book holds for it: the same proof of who is on the other end as the
    // mesh session's.
    const std::optional<PeerProfile>& announced = session->peerProfile();
    if (!key || !announced || announced->id != peer || !announced->identity ||
        announcedFingerprint(*announced) != key) {
        return std::nullopt;
    }
    // The contact's generation is captured together with the key. If it moves on, the binding
    // lapses even when the key reads the same.
    const std::uint64_t revision = m_ports.contacts.contactState().contactGeneration(peer);
    const QPointer<SecureSession> guarded(session);
    const std::weak_ptr<CommittedChannel> weakChannel = channel;
    const std::weak_ptr<ConnectionService> weakConnections = connections;
    // Repeats every condition of the binding against the present state, because a binding is used
    // across awaits. The captured weak handles show whether session, channel and connection
    // service are still the same objects, and an expired one ends the binding.
    PrivateInternetCheck current = [this, peer, guarded, weakChannel, weakConnections, endpoint = *endpoint,
                                    key = *key, revision] {
        if (!internetCapability() || guarded.isNull()) return false;
        SecureSession* live = guarded.data();
        if (live->verificationOnly() || !live->privateInternetNegotiated()) return false;
        const auto& profile = live->peerProfile();
        if (!profile || profile->id != peer || announcedFingerprint(*profile) != key) return false;
        const auto registry = weakConnections.lock();
        const auto channelNow = weakChannel.lock();
        if (!registry || registry->getEndpointId(peer) != endpoint || !channelNow) return false;
        const TransportDirectSessions& directNow = m_ports.directSessions();
        if (directNow.session(endpoint) != live || directNow.committedChannel(endpoint) != channelNow) return false;
        // The mesh router must still hold this endpoint as a link, beyond the registry and the
        // direct sessions agreeing on it.
        if (!m_ports.mesh.mesh().hasLink(endpoint)) return false;
        if (contactKey(peer) != key || m_ports.contacts.contactState().contactGeneration(peer) != revision) return false;
        return !m_ports.deferredDelivery.withdrawnContacts().contains(key) && peerAllowed(peer);
    };
    // The check is run once before the binding is handed out, so a caller never gets one that has
    // already lapsed.
    if (!current()) return std::nullopt;
    PrivateInternetNoiseBinding binding;
    binding.contactKey = *key;
    binding.session = session;
    binding.current = current;
    binding.send = [weakChannel](Bytes bytes, PrivateInternetCheck check,
                                 SharedResult<void> cancel) -> QCoro::Task<void> {
        // A withdrawn attempt stops the write; the channel asks before it writes.
        PrivateInternetCheck combined = [check, cancel] { return check && check() && !cancel.isFinished(); };
        if (!combined()) throw FeatureAdmissionCancelled();
        auto sending = [&] {
            const std::shared_ptr<CommittedChannel> live = weakChannel.lock();
            if (!live) throw FeatureAdmissionCancelled();
            CommittedSendOptions options;
            options.current = combined;
            options.priority = TransmissionPriority::control;
            // Asks the channel to stay open when only the receipt is missing, so an unanswered
            // agreement message does not cost the contact its session.
            options.retainChannelOnReceiptTimeout = true;
            return live->send(std::move(bytes), true, std::move(options));
        }();
        co_await sending;
        // Asked again after the await: if the contact or session changed meanwhile, the send is
        // reported as cancelled even if the bytes went out.
        if (!combined()) throw FeatureAdmissionCancelled();
    };
    return binding;
}

std::optional<PrivateInternetNoiseBinding> TransportPrivateInternet::meshBinding(const std::string& peer,
                                                                                 SecureSession* session) const {
    const TransportMeshPrivacy::MeshNoiseSession* entry = m_ports.mesh.meshPrivacy().meshNoise(peer);
    if (entry == nullptr || session == nullptr || entry->session.get() != session) return std::nullopt;
    const std::optional<std::string> key = contactKey(peer);
    // Asked before discoveryIdentity is used; the check below repeats this order, since discovery
    // may have gone by then.
    if (!m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
    DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    const std::optional<PeerProfile> profile = discovery.currentPublicProfile(peer);
    // This device's own alias of the moment. It becomes the sender of the message, and a change of
    // alias ends the binding.
    const std::shared_ptr<const MeshIdentity> alias = discovery.keyring().current();
    if (!key || !profile || !alias) return std::nullopt;
    const std::uint64_t revision = m_ports.contacts.contactState().contactGeneration(peer);
    // Weak handles keep the comparison by identity: a live object is never
    // mistaken for another at the same address.
    std::weak_ptr<SecureSession> weakSession = entry->session;
    std::weak_ptr<FrameLink> weakInput = entry->input;
    const std::string token = entry->token;
    const std::string aliasId = alias->id();
    const std::string profileId = profile->id;
    // Besides the contact's state, the entry must still hold the same session, input link and
    // token, and both our alias and the peer's public profile must keep the ids captured here. If
    // the peer's profile id changes from A to B, a message prepared for A is cancelled and not
    // sent to an outdated address.
    PrivateInternetCheck current = [this, peer, weakSession, weakInput, token, key = *key, revision, aliasId,
                                    profileId] {
        if (!internetCapability()) return false;
        const std::shared_ptr<SecureSession> live = weakSession.lock();
        if (!live || !live->privateInternetNegotiated()) return false;
        const auto* now = m_ports.mesh.meshPrivacy().meshNoise(peer);
        const std::shared_ptr<FrameLink> input = weakInput.lock();
        if (now == nullptr || now->session != live || now->input != input || now->token != token) return false;
        if (contactKey(peer) != key || m_ports.contacts.contactState().contactGeneration(peer) != revision) return false;
        if (m_ports.deferredDelivery.withdrawnContacts().contains(key) || !peerAllowed(peer)) return false;
        if (!m_ports.contacts.identityState().hasDiscovery()) return false;
        DiscoveryIdentity& identityNow = m_ports.contacts.discoveryIdentity();
        const auto currentAlias = identityNow.keyring().current();
        if (!currentAlias || currentAlias->id() != aliasId) return false;
        const auto currentProfile = identityNow.currentPublicProfile(peer);
        return currentProfile && currentProfile->id == profileId;
    };
    if (!current()) return std::nullopt;
    PrivateInternetNoiseBinding binding;
    binding.contactKey = *key;
    binding.session = session;
    binding.current = current;
    binding.send = [this, weakSession, token, profile = *profile, alias](
                       Bytes bytes, PrivateInternetCheck check, SharedResult<void> cancel) -> QCoro::Task<void> {
        // The strong pointer keeps the session alive while the datagram is being sealed.
        const std::shared_ptr<SecureSession> live = weakSession.lock();
        if (!check || !check() || !live) throw FeatureAdmissionCancelled();
        auto sealing = live->sealDatagram(std::move(bytes), token);
        Bytes sealed = co_await sealing;
        // Sealing is awaited, so the binding is checked again before the sealed bytes are handed
        // to the mesh.
        if (!check()) throw FeatureAdmissionCancelled();
        MeshSendOptions options;
        // The mesh takes microseconds: 20 seconds become 20000000.
        options.lifetime = std::chrono::duration_cast<std::chrono::microseconds>(kAgreementLifetime);
        options.waitForReceipt = true;
        options.recipientProfile = profile;
        options.cancelled = cancel;
        // The caller's check and cancellation go along, so that the router can consult them after
        // this method has handed the message over.
        options.current = check;
        options.priority = TransmissionPriority::control;
        auto sending = m_ports.mesh.mesh().send(profile.id, std::move(sealed), alias, std::move(options));
        co_await sending;
    };
    return binding;
}

// Does nothing without agreements or without a live binding. The send runs in the background and a
// failure is only logged, so callers cannot learn from it whether the peer was told.
void TransportPrivateInternet::sendPrivateInternetWithdrawals(const std::string& peer) {
    const std::shared_ptr<PrivateInternetAgreements> agreements = m_agreements;
    if (!agreements) return;
    std::optional<PrivateInternetNoiseBinding> binding = contactBinding(peer);
    if (!binding) return;
    m_work.start([this, agreements, binding = std::move(*binding)]() mutable -> QCoro::Task<void> {
        try {
            auto sending = agreements->sendWithdrawals(std::move(binding));
            co_await sending;
        } catch (...) {
            warn("Private internet withdrawals not sent: " + describeException(std::current_exception()));
        }
    });
}

void TransportPrivateInternet::receiveOn(PrivateFeatureReceivers& receivers) {
    // An agreement message is a whole application frame of its own (its
    // "privateInternet" entry holds the signal): the agreements read and
    // compare the frame itself, so it is framed again as it was sent.
    m_receiving = receivers.add("privateInternet", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
        Bytes frame = BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
        // The session pointer may be null if the session ended before delivery; internetBinding
        // answers that with no binding and the message is refused.
        return receivePrivateInternetControl(sender.id, delivery.socialSession.data(), std::move(frame));
    });
}

QCoro::Task<void> TransportPrivateInternet::receivePrivateInternetControl(std::string peer, SecureSession* session,
                                                                          Bytes bytes) {
    // The local shared pointer keeps the agreements alive across the await, even if m_agreements
    // is reset meanwhile.
    const std::shared_ptr<PrivateInternetAgreements> agreements = m_agreements;
    std::optional<PrivateInternetNoiseBinding> binding = internetBinding(peer, session);
    // The size limit is applied before the agreements see the bytes. A message on a session
    // without a current binding is refused in the same way.
    if (!agreements || !binding || bytes.size() > kPrivateInternetAgreementLimit) throw FeatureAdmissionCancelled();
    auto receiving = agreements->receive(std::move(*binding), std::move(bytes));
    co_await receiving;
}

// --- start -----------------------------------------------------------------------------

void TransportPrivateInternet::startPrivateInternet() {
    TransportDeferredDelivery& deferred = m_ports.deferredDelivery;
    const std::shared_ptr<DeferredPrekeyInbox> inbox = deferred.inbox();
    // Each of these is needed to build the objects: curve, vault, prekey inbox and at least one
    // default relay. If one is missing the call returns quietly and may be repeated later.
    if (!m_curve || deferred.vault() == nullptr || !inbox || m_defaultRelays.empty()) return;
    // One start at a time, and none after a successful one, so calling this again on every change
    // of state is harmless.
    if (!internetProfileCurrent() || m_starting || m_agreements) return;
    if (!m_ports.dependencies.privateInternet.complete()) return;
    const PreferencesStore& preferences = m_ports.preferences();
    // Only a stored true switches the feature on; a missing value counts as off.
    m_enabled = preferences.getBool(kPrivateInternetSwitchKey) == std::optional<bool>(true);
    if (preferences.containsKey(kPrivateInternetRelayKey)) {
        std::optional<std::string> relay;
        try {
            const std::optional<std::string> stored = preferences.getString(kPrivateInternetRelayKey);
            if (stored) relay = PrivateInternetProposal::endpoint(*stored);
        } catch (const FormatError& error) {
            // An unreadable stored address is logged and leaves no relay configured; the start
            // goes on with the defaults.
            warn(std::string("Stored private internet relay ignored: ") + error.what());
        }
        // A stored relay that is among the defaults is not kept as an extra one, since the
        // defaults cover it already.
        if (relay && std::find(m_defaultRelays.begin(), m_defaultRelays.end(), *relay) != m_defaultRelays.end()) {
            relay.reset();
        }
        m_relay = std::move(relay);
    }
    // Set before the task is started, so that a second call in between returns above.
    m_starting = true;
    m_work.start([this, inbox]() { return runStart(inbox); }, "private internet start");
}

QCoro::Task<void> TransportPrivateInternet::runStart(std::shared_ptr<DeferredPrekeyInbox> inbox) {
    const PrivateInternetFactories& factories = m_ports.dependencies.privateInternet;
    TransportDeferredDelivery& deferred = m_ports.deferredDelivery;
    // Kept local until it is restored, so that no other method sees a half-loaded catalog through
    // m_catalog.
    std::shared_ptr<PrivateInternetRouteCatalog> catalog;
    bool stored = false;
    try {
        const std::string deviceId = m_ports.contacts.identityState().identity()->id();
        PrivateInternetCatalogSetup setup;
        setup.deviceId = deviceId;
        setup.defaultRelays = m_defaultRelays;
        setup.clock = [this] { return m_ports.life.now(); };
        // These callbacks read the members when they are called, so later changes of relay, switch
        // or contacts take effect without building the catalog again.
        setup.configuredRelay = [this] { return m_relay; };
        setup.contactCurrent = [this](const std::string& key) { return internetContactCurrent(key); };
        setup.curve = m_curve;
        setup.vault = deferred.vault();
        setup.ownerId = deferred.inboxOwner();
        catalog = factories.routeCatalog(std::move(setup));
        if (!catalog) throw StateError("Private internet route catalog unavailable");
        auto restoring = catalog->restore();
        co_await restoring;
        // Restoring is awaited, and the login, the restriction or the inbox may have changed by
        // then. That is not a failure: the catalog is closed, nothing is stored and a later start
        // is allowed.
        if (!internetProfileCurrent() || deferred.inbox() != inbox) {
            auto closing = catalog->close();
            co_await closing;
            m_starting = false;
            co_return;
        }
        // Marks that members are being set, so a failure from here on must also notify the
        // watchers.
        stored = true;
        // Nothing is awaited from here to the end of the try block, so the members are set in one
        // run of this coroutine.
        m_catalog = catalog;
        auto warnLog = [this](const std::string& text) { warn(text); };
        PrivateInternetAgreementsSetup agreements;
        agreements.defaultRelays = m_defaultRelays;
        agreements.catalog = catalog;
        agreements.changed = [this] { privateInternetChanged(); };
        agreements.switchedOn = [this] { return privateInternetEnabled(); };
        agreements.warn = warnLog;
        m_agreements = factories.agreements(std::move(agreements));
        if (!m_agreements) throw StateError("Private internet agreements unavailable");
        const std::shared_ptr<Nip44V2> nip44 = factories.nip44(m_curve);
        if (!nip44) throw StateError("Private internet cipher unavailable");
        m_giftWrap = factories.giftWrap(m_curve, nip44, kPrivateInternetParcelLimit);
        PrivateInternetEventStoreSetup events;
        events.clock = [this] { return m_ports.life.now(); };
        events.ownerId = deviceId;
        // The event store takes its size limit from the cipher, so the two agree on how long an
        // encoded payload may be.
        events.maximumEncodedLength = nip44->maximumEncodedLength();
        m_events = factories.eventStore(std::move(events));
        if (!m_giftWrap || !m_events) throw StateError("Private internet events unavailable");
        PrivateInternetGatewaySetup gateway;
        // The receiver is taken over at this moment, so it has to be set before the start. The
        // hooks below are read at each call instead.
        gateway.receiver = receiveParcel;
        // A weak pointer, so the gateway's callback does not keep the event store alive; once the
        // store is gone no parcel counts as admitted.
        gateway.admitted = [events = std::weak_ptr<PrivateInternetEventStore>(m_events)](
                               PrivateInternetParcel parcel) -> QCoro::Task<bool> {
            const auto store = events.lock();
            if (!store) co_return false;
            auto asking = store->admitted(std::move(parcel));
            co_return co_await asking;
        };
        gateway.catalog = catalog;
        gateway.giftWrap = m_giftWrap;
        gateway.openSocket = m_openSocket;
        // Connections are wanted only while the feature is on, the app is in the foreground and no
        // file history is being erased.
        gateway.connect = [this] {
            const bool erasing = hooks.fileHistoryErasing && hooks.fileHistoryErasing();
            return privateInternetEnabled() && privateInternetForeground() && !erasing;
        };
        gateway.warn = warnLog;
        m_gateway = factories.gateway(std::move(gateway));
        if (!m_gateway) throw StateError("Private internet gateway unavailable");
        PrivateInternetRemindersSetup reminders;
        reminders.deviceId = deviceId;
        reminders.catalog = catalog;
        reminders.warn = warnLog;
        reminders.schedule = m_reminderHooks.schedule;
        reminders.cancel = m_reminderHooks.cancel;
        m_reminders = factories.reminders(std::move(reminders));
        if (!m_reminders) throw StateError("Private internet reminders unavailable");
        m_starting = false;
        // m_starting is cleared first, so watchers woken here see the finished state. The same
        // call makes the new gateway reconcile for the first time.
        privateInternetChanged();
        co_return;
    } catch (...) {
        warn("Private internet could not start: " + describeException(std::current_exception()));
    }
    // Nothing the failed start stored may stay behind: with the agreements
    // left over a closed catalog, private internet would read as available
    // while every use fails, and no later start would run.
    std::vector<std::function<QCoro::Task<void>()>> closes;
    // The closes run after the catch block because co_await is not allowed inside it. Their order
    // is the reverse of construction, so each object closes before those it was built on, and each
    // lambda holds its own reference because the members are reset next.
    if (m_reminders) closes.emplace_back([reminders = m_reminders] { return reminders->close(); });
    if (m_gateway) closes.emplace_back([gateway = m_gateway] { return gateway->close(); });
    if (m_events) closes.emplace_back([events = m_events] { return events->close(); });
    if (m_agreements) closes.emplace_back([agreements = m_agreements] { return agreements->close(); });
    // Uses the local pointer, since the failure may have come before m_catalog was set.
    if (catalog) closes.emplace_back([catalog] { return catalog->close(); });
    // The members are reset before the first await, so the feature reads as unavailable while the
    // closes are still running.
    clearStarted();
    for (auto& close : closes) {
        // Each close has its own try block, so one that fails does not keep the rest from being
        // closed.
        try {
            auto closing = close();
            co_await closing;
        } catch (...) {
            warn("Private internet object not closed: " + describeException(std::current_exception()));
        }
    }
    // Cleared only after the closes, so a new start cannot overlap the remains of this one.
    m_starting = false;
    if (stored) privateInternetChanged();
}

void TransportPrivateInternet::clearStarted() {
    m_reminders.reset();
    m_gateway.reset();
    m_events.reset();
    m_giftWrap.reset();
    m_agreements.reset();
    m_catalog.reset();
}

// --- change notification -------------------------------------------------------------------

void TransportPrivateInternet::privateInternetChanged() {
    if (m_ports.life.closed()) return;
    // The new number itself means nothing; watchers that read the revision re-evaluate because it
    // changed.
    m_revision = m_revision.value() + 1;
    refreshPrivateInternet();
}

// Brings reminders and gateway in line with the current state without touching the revision, so
// watchers are not woken by it.
void TransportPrivateInternet::refreshPrivateInternet() {
    if (m_ports.life.closed()) return;
    if (m_reminders) m_reminders->update();
    if (const std::shared_ptr<PrivateInternetGateway> gateway = m_gateway) {
        // A publication whose route has been retired is cancelled before the gateway works out its
        // connections anew.
        gateway->cancelPublicationIfRetired();
        gateway->reconcile();
    }
}

// --- the switch and the relay ------------------------------------------------------------------

SharedResult<void> TransportPrivateInternet::setPrivateInternetEnabled(bool on) {
    // A call during a running write gets that write's result, whichever value it asked for.
    if (m_enabledWrite) return *m_enabledWrite;
    if (!privateInternetAvailable() || m_relayWrite) return refused(FeatureAdmissionCancelled());
    if (m_enabled == on) return SharedResult<void>::completed();
    // Switching off takes effect in memory at once, before anything is stored. Switching on waits
    // until runSwitch has confirmed the write, so the feature does not run on an unconfirmed
    // setting.
    if (!on) {
        m_enabled = false;
        privateInternetChanged();
    }
    SharedResult<void> write = m_work.run([this, on] { return runSwitch(on); });
    // The write may finish before run returns, and runSwitch has then already reset
    // m_enabledWrite. Storing a finished write here would make every later call return it.
    if (!write.isFinished()) m_enabledWrite = write;
    return write;
}

QCoro::Task<void> TransportPrivateInternet::withdrawKeys(std::vector<std::string> keys) {
    for (const std::string& key : keys) {
        // Read again for each key, because the agreements may go away while the previous
        // withdrawal is awaited.
        const std::shared_ptr<PrivateInternetAgreements> agreements = m_agreements;
        if (!agreements) co_return;
        auto withdrawing = agreements->withdraw(key);
        co_await withdrawing;
    }
}

QCoro::Task<void> TransportPrivateInternet::runSwitch(bool on) {
    const std::shared_ptr<PrivateInternetAgreements> agreements = m_agreements;
    std::vector<std::string> peers;
    std::vector<std::string> keys;
    // Only switching off collects contacts. When switching on both lists stay empty, so nothing is
    // withdrawn or sent.
    if (!on) {
        const ContactFingerprints known = m_ports.contacts.contactState().knownIdentities.value();
        for (const std::string& peer : known.ids()) {
            if (const std::string* key = known.find(peer)) {
                peers.push_back(peer);
                keys.push_back(*key);
            }
        }
    }
    std::exception_ptr failure;
    try {
        // Withdrawing comes before the write: if it throws, the stored preference keeps its old
        // value.
        auto withdrawing = withdrawKeys(keys);
        co_await withdrawing;
        PreferencesStore& preferences = m_ports.preferences();
        auto writing = preferences.setBool(kPrivateInternetSwitchKey, on);
        const bool confirmed = co_await writing;
        // The write must report success and also read back as the wanted value; either one alone
        // does not confirm it.
        if (!confirmed || preferences.getBool(kPrivateInternetSwitchKey) != std::optional<bool>(on)) {
            throw StateError(kPrivateInternetNotConfirmed);
        }
        // The awaits may have ended the capability or replaced the agreements; then the value is
        // stored but the feature is not switched on here.
        if (on && internetCapability() && m_agreements == agreements) m_enabled = true;
        // Peers are told only after the setting is confirmed, each by its own background send if a
        // session to it is live.
        for (const std::string& peer : peers) sendPrivateInternetWithdrawals(peer);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reset before the notification, so a watcher that reacts to it can already begin a new write.
    m_enabledWrite.reset();
    privateInternetChanged();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<void> TransportPrivateInternet::setPrivateInternetRelay(std::optional<std::string> address) {
    // Unlike the switch, a second relay change during a running one is refused and not joined,
    // since it may carry another address.
    if (!privateInternetAvailable() || !m_agreements || m_enabledWrite || m_relayWrite) {
        return refused(FeatureAdmissionCancelled());
    }
    std::optional<std::string> normalized;
    try {
        // An address that cannot be normalised becomes a failed result and not an exception to the
        // caller.
        if (address) normalized = PrivateInternetProposal::endpoint(*address);
    } catch (...) {
        return SharedResult<void>::failed(std::current_exception());
    }
    // Compared after normalising, so another spelling of the same relay is no change. No address
    // while none is configured also completes at once.
    if (normalized == m_relay) return SharedResult<void>::completed();
    if (normalized && std::find(m_defaultRelays.begin(), m_defaultRelays.end(), *normalized) != m_defaultRelays.end()) {
        return refused(FormatError(kRelayEnabledByDefault));
    }
    std::vector<std::string> keys;
    // The contacts whose agreements offered the old relay are collected before m_relay is cleared,
    // because the old address is needed to find them.
    if (m_relay && m_catalog) keys = m_catalog->contactsOffering(*m_relay);
    // Cleared at once, so the catalog's configuredRelay callback no longer gives the old relay
    // while the change runs.
    m_relay.reset();
    // An absent address travels as an empty string, which runRelay takes as a request to remove
    // the setting.
    SharedResult<void> write =
        m_work.run([this, normalized, keys] { return runRelay(normalized.value_or(std::string()), keys); });
    if (!write.isFinished()) m_relayWrite = write;
    return write;
}

QCoro::Task<void> TransportPrivateInternet::runRelay(std::string normalized, std::vector<std::string> keys) {
    std::exception_ptr failure;
    try {
        auto withdrawing = withdrawKeys(keys);
        co_await withdrawing;
        // Notified between the withdrawals and the write, so the gateway can let go of the old
        // relay without waiting for the storage.
        privateInternetChanged();
        PreferencesStore& preferences = m_ports.preferences();
        bool confirmed = false;
        if (normalized.empty()) {
            auto removing = preferences.remove(kPrivateInternetRelayKey);
            confirmed = co_await removing;
            // Removal is confirmed by the key being gone, just as a write is confirmed by reading
            // the value back.
            confirmed = confirmed && !preferences.containsKey(kPrivateInternetRelayKey);
        } else {
            auto writing = preferences.setString(kPrivateInternetRelayKey, normalized);
            confirmed = co_await writing;
            confirmed = confirmed && preferences.getString(kPrivateInternetRelayKey) == normalized;
        }
        if (!confirmed) throw StateError(kPrivateInternetRelayNotConfirmed);
        // The new relay comes into effect only after the confirmed write, and only while the
        // feature may still run.
        if (internetCapability() && !normalized.empty()) m_relay = normalized;
        for (const std::string& key : keys) {
            // Agreements are withdrawn by key but messages are sent by peer; a key that no longer
            // belongs to a known contact is skipped.
            if (const std::optional<std::string> peer = peerOfKey(key)) sendPrivateInternetWithdrawals(*peer);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_relayWrite.reset();
    privateInternetChanged();
    if (failure) std::rethrow_exception(failure);
}

// --- agreeing and withdrawing ---------------------------------------------------------------------

QCoro::Task<void> TransportPrivateInternet::agreePrivateInternet(std::string peer, PrivateInternetCheck current,
                                                                 std::optional<std::string> proposalId) {
    const std::shared_ptr<PrivateInternetAgreements> agreements = m_agreements;
    std::optional<PrivateInternetNoiseBinding> binding = contactBinding(peer);
    // The binding is taken before the checks but used only when all of them pass. A refusal is
    // thrown as a cancelled admission, the same as when a binding lapses later.
    if (!privateInternetEnabled() || !agreements || !binding) throw FeatureAdmissionCancelled();
    auto requesting = agreements->request(std::move(*binding), std::move(current), std::move(proposalId));
    co_await requesting;
}

// Works with the switch off too, so an agreement can still be ended then. The local withdrawal is
// awaited first; telling the peer is a background send that needs a live session.
QCoro::Task<void> TransportPrivateInternet::withdrawPrivateInternet(std::string peer) {
    const std::optional<std::string> key = contactKey(peer);
    if (!key) co_return;
    if (const std::shared_ptr<PrivateInternetAgreements> agreements = m_agreements) {
        auto withdrawing = agreements->withdraw(*key);
        co_await withdrawing;
    }
    sendPrivateInternetWithdrawals(peer);
}

void TransportPrivateInternet::withdrawRestrictedAgreements() {
    const std::shared_ptr<PrivateInternetAgreements> agreements = m_agreements;
    if (!agreements) return;
    const ContactFingerprints known = m_ports.contacts.contactState().knownIdentities.value();
    std::vector<std::string> keys;
    for (const std::string& peer : known.ids()) {
        const std::string* key = known.find(peer);
        // internetContactCurrent also covers the profile and the switch, so once contacts become
        // restricted every known key is collected, not only those of single blocked contacts.
        if (key != nullptr && !internetContactCurrent(*key)) keys.push_back(*key);
    }
    if (keys.empty()) return;
    // Runs in the background and only withdraws locally; no message goes to the peers from here.
    m_work.start([this, keys]() -> QCoro::Task<void> {
        try {
            auto withdrawing = withdrawKeys(keys);
            co_await withdrawing;
        } catch (...) {
            warn("Private internet agreements not withdrawn: " + describeException(std::current_exception()));
        }
    });
}

// --- disposal ----------------------------------------------------------------------------------------

QCoro::Task<void> TransportPrivateInternet::close() {
    // The running work is settled first, because its tasks use the objects closed below.
    auto settling = m_work.close();
    co_await settling;
    std::vector<std::pair<const char*, std::function<QCoro::Task<void>()>>> closes;
    // The objects close in the reverse of the order in which runStart built them, and a failing
    // close is logged by name without stopping the next.
    if (m_reminders) closes.emplace_back("reminders", [reminders = m_reminders] { return reminders->close(); });
    if (m_gateway) closes.emplace_back("gateway", [gateway = m_gateway] { return gateway->close(); });
    if (m_events) closes.emplace_back("event store", [events = m_events] { return events->close(); });
    if (m_agreements) closes.emplace_back("agreements", [agreements = m_agreements] { return agreements->close(); });
    for (auto& [name, close] : closes) {
        try {
            auto closing = close();
            co_await closing;
        } catch (...) {
            warn(std::string("Private internet ") + name +
                 " not closed: " + describeException(std::current_exception()));
        }
    }
}

}  // namespace ulvox::transport

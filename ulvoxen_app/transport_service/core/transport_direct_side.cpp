/*
 * Builds the direct sessions, LAN discovery, nearby sessions and device sends, and joins them to
 * one another and to the surrounding service by handing each an environment of callbacks over this
 * object. A session opened over Nearby enters the direct sessions through such a callback, and
 * discovery and device sends later look sessions up there by endpoint id, so the direct sessions
 * hold the state the others share, including the set of declined peers. An address the user dials
 * is noted with the session it opened; once that peer is a known contact, the join is settled,
 * stored in the preferences and offered for dialling again. On shutdown settleBindings is awaited
 * first, because the destructor only tears down and cannot wait.
 */
#include "ulvoxen_app/transport_service/core/transport_direct_side.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_device_sends.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_joined_addresses.h"
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

// The services are built one after another, yet their callbacks refer to each other in both
// directions. Each callback therefore reads its member when it is called: m_lanDiscovery and
// m_nearbySessions are still null while the direct sessions are constructed, so no callback that
// reaches them may run before this constructor has set them. The joined addresses and their write
// owner come first, in the initializer list, because the notifier's settleJoins uses both. A Qt
// notifier runs on later changes only, not for the identities present at registration.
TransportDirectSide::TransportDirectSide(Ports ports)
    : m_ports(std::move(ports)),
      m_joinedAddresses(std::make_unique<TransportJoinedAddresses>()),
      m_joinWrites(std::make_unique<TaskOwner>()) {
    // A join becomes a contact when its pairing is recorded, which may be
    // long after the connection opened.
    m_joinFollower = std::make_unique<QPropertyNotifier>(
        m_ports.contacts.contactState().knownIdentities.addNotifier([this] { settleJoins(); }));
    // The getter itself may be unset, or it may be set and return null. Both come out as null
    // here, so users of the environment need one check only.
    auto connections = [this]() -> std::shared_ptr<ConnectionService> {
        return m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
    };
    // Without a devices getter a null device set is passed on, so devicesPeopleList decides what
    // an absent set means.
    auto people = [this]() -> std::shared_ptr<TransportPeopleList> {
        return devicesPeopleList(m_ports.dependencies.devices ? m_ports.dependencies.devices() : nullptr);
    };
    // The pointer is not owned and is null until the identity state has a discovery identity. Ask
    // for it again after a suspension instead of keeping it, since the answer belongs to the
    // moment of the call.
    auto discovery = [this]() -> DiscoveryIdentity* {
        return m_ports.contacts.identityState().hasDiscovery() ? &m_ports.contacts.identityState().discovery()
                                                               : nullptr;
    };
    // These lambdas capture only this object, so the environments below can each hold a copy and
    // still ask the same ports at every call.
    auto contacts = [this] { return m_ports.contactBook(); };
    auto router = [this] { return m_ports.mesh(); };
    auto clock = [this] { return m_ports.life.now(); };

    DirectSessionEnvironment direct;
    direct.timers = m_ports.dependencies.timers;
    direct.now = clock;
    direct.closed = [this] { return m_ports.life.closed(); };
    direct.mayCommunicate = [this] { return m_ports.mayCommunicate(); };
    direct.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    // As for in-person mesh pairings: only a discovery service that says no
    // screen is attached takes the screen away.
    direct.uiForeground = [this] { return m_ports.life.hasUi() && m_ports.links.uiForeground; };
    direct.router = router;
    direct.contacts = contacts;
    // A raw pointer, unlike the getters around it: the contact state has to outlive the direct
    // sessions.
    direct.state = &m_ports.contacts.contactState();
    direct.discovery = discovery;
    direct.connections = connections;
    direct.health = [this]() -> std::shared_ptr<ConnectionHealthManager> {
        return m_ports.dependencies.connectionHealth ? m_ports.dependencies.connectionHealth() : nullptr;
    };
    direct.warn = [this](const std::string& text) { m_ports.warn(text); };
    direct.showUpdateRequired = [this] {
        // Without a user interface the update notice is dropped without a warning. The texts are
        // resolved from the interface's locale on each call, so a changed language applies to the
        // next message.
        const auto ui = m_ports.dependencies.appUi;
        if (!ui) return;
        const AppLocalizations texts = systemLocalizations(ui->locale());
        ui->message(texts.connectionOptions().toStdString(), texts.protocolUpdateRequired().toStdString());
    };
    // Goes through the member at call time because the nearby sessions are built further down;
    // capturing the raw pointer here would store null for good.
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
    // refreshPeers returns a shared result, while the environment expects a task, so this
    // coroutine adapts one to the other. The local copy keeps the result alive until the wait is
    // over.
    direct.refreshPeers = [this]() -> QCoro::Task<void> {
        const SharedResult<void> refreshing = m_lanDiscovery->refreshPeers();
        co_await refreshing;
    };
    direct.resumePendingMessages = [this](std::string peerId) {
        return m_ports.lifeHooks().resumePendingMessages(std::move(peerId));
    };
    direct.routeAvailable = [this](const std::string& peerId) {
        if (TransportFastLanes* lanes = m_ports.fastLanes()) lanes->markRouteAvailable(peerId);
    };
    direct.sessionAttached = [this](const std::string& endpointId, SecureSession& session) {
        m_ports.links.registerSession(endpointId, session);
    };
    // FIXME: the direct sessions keep no file-support memory (the inventory
    // and large-file answers of a peer's session) until the message
    // service's file side keeps one.
    m_directSessions = std::make_unique<TransportDirectSessions>(std::move(direct), m_ports.pairing, m_ports.features);
    // The LAN peers object is the context of the connection, so Qt drops the connection when
    // either side is destroyed, and the two raw pointers are not used after that. The signal
    // carries no value; the count is read on delivery.
    QObject::connect(m_directSessions.get(), &TransportDirectSessions::lanLinkCountChanged, &m_ports.lanPeers,
                     [lan = &m_ports.lanPeers, sessions = m_directSessions.get()] {
                         lan->setLanLinkCount(sessions->lanLinkCount());
                     });

    LanDiscoveryEnvironment lan;
    lan.now = clock;
    lan.closed = [this] { return m_ports.life.closed(); };
    lan.mayCommunicate = [this] { return m_ports.mayCommunicate(); };
    lan.router = router;
    lan.contacts = contacts;
    lan.discovery = discovery;
    lan.publicProfile = [this] { return m_ports.publicProfile(); };
    lan.warn = [this](const std::string& text) { m_ports.warn(text); };
    // Without a contact book no one counts as blocked.
    lan.blacklisted = [this](const std::string& id) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->blocked(id);
    };
    // The declined peers are kept once, in the direct sessions. Discovery and the nearby sessions
    // read that set and the device sends add to it, so a decline takes effect in all of them at
    // once.
    lan.declined = [this](const std::string& id) { return m_directSessions->declinedPeers.contains(id); };
    lan.people = people;
    lan.showDevice = [this](const PeerProfile& profile, const std::string& key, bool connected) {
        m_nearbySessions->showDevice(profile, key, connected);
    };
    // Discovery's own dial. Unlike sends.lanConnect below, it does not mark the connection as
    // requested by the user, and it drops the session it gets, so such a dial never becomes a
    // joined address. Without a LAN transport the task fails with UnsupportedError when awaited,
    // not when it is created.
    lan.connect = [this](std::string address, std::optional<std::string> contactId,
                         std::optional<std::string> alias) -> QCoro::Task<void> {
        LanTransport* transport = m_ports.lanPeers.lanTransport();
        if (transport == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        LanConnectOptions options;
        options.contactId = std::move(contactId);
        // A contact dialled at the address it was joined at shows no alias
        // here, so it presents no admission proof made for a stale one.
        if (alias && !alias->empty()) options.recipientAlias = std::move(alias);
        auto connecting = transport->connect(std::move(address), std::move(options));
        co_await connecting;
    };
    // An absent transport counts as not paused; a caller that needs to know whether one exists has
    // to ask elsewhere.
    lan.lanPaused = [this] {
        return m_ports.lanPeers.lanTransport() != nullptr && m_ports.lanPeers.lanTransport()->isPaused();
    };
    // An absent transport and a transport that reports no port look the same to the caller: both
    // give nullopt.
    lan.hostPort = [this]() -> std::optional<std::uint16_t> {
        return m_ports.lanPeers.lanTransport() != nullptr ? m_ports.lanPeers.lanTransport()->port() : std::nullopt;
    };
    // Counts each session that is not closed, not just the connected ones, so a session still
    // pairing with the contact already answers true. lan.endpointConnected is the stricter
    // question.
    lan.sessionOpenFor = [this](const std::string& contactId) {
        for (const auto& endpointId : m_directSessions->endpointIds()) {
            SecureSession* session = m_directSessions->session(endpointId);
            if (session == nullptr || session->state() == SessionState::closed) continue;
            if (session->peerProfile() && session->peerProfile()->id == contactId) return true;
            ContactBook* book = m_ports.contactBook();
            // The id in a peer's hello need not be the contact's id, so the contact book resolves
            // it. For example, a hello with id "x1" that the book recognizes as contact "c7"
            // answers true for "c7", although no profile of the session carries that id. Without a
            // book only the session's peer profile can match.
            if (session->peerHelloProfile() && book != nullptr) {
                const auto recognized = book->recognized(*session->peerHelloProfile());
                if (recognized && recognized->id == contactId) return true;
            }
        }
        return false;
    };
    lan.advertiser = m_ports.advertiser;
    lan.lanHosting = [this] { return m_ports.lanPeers.lanHosting(); };
    lan.expireConversationConsents = [this] { m_ports.expireConversationConsents(); };
    // The notifications move what they show of a discovered peer to the
    // contact it turned out to be.
    lan.recognizePeer = [this](std::string discoveredId, std::string knownId) -> QCoro::Task<void> {
        if (m_ports.dependencies.notifiers.peerRecognized) {
            m_ports.dependencies.notifiers.peerRecognized(std::move(discoveredId), std::move(knownId));
        }
        co_return;
    };
    lan.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    lan.connections = connections;
    lan.refreshInPersonPeers = [this] { return m_ports.pairing.refreshInPersonPeers(); };
    // Ordinary traffic is fenced only when a login controller exists, has a beacon mode, and that
    // mode does not allow it. If either is missing the answer is false. The nearby sessions ask
    // the same question below, and the two must stay alike or LAN and Nearby would follow
    // different rules.
    lan.beaconFencesOrdinary = [this] {
        const std::shared_ptr<BeaconMode> beacon =
            m_ports.dependencies.login ? m_ports.dependencies.login->beaconMode() : nullptr;
        return beacon && !beacon->allowsOrdinary();
    };
    // Copied from the ports now, like the advertiser above, and not looked up on each call. A
    // later assignment to these port members would not reach discovery.
    lan.findingBeacon = m_ports.findingBeacon;
    lan.beaconRadioCurrent = m_ports.beaconRadioCurrent;
    // Lists the peers reachable over a fast lane. A lane whose session has no peer profile yet is
    // left out, because an entry needs the profile.
    lan.fastLanePeers = [this] {
        std::vector<LanDiscoveryEnvironment::FastLanePeer> peers;
        TransportFastLanes* lanes = m_ports.fastLanes();
        if (lanes == nullptr) return peers;
        for (const auto& [peerId, lane] : lanes->connectedLanes()) {
            const SecureSession& session = lane->session();
            if (!session.peerProfile()) continue;
            const auto& discovered = session.peerDiscoveryProfile();
            // The last field stays empty when the peer showed no discovery profile, so a reader
            // must treat empty as unknown and not as an id.
            peers.push_back({peerId, *session.peerProfile(), discovered ? discovered->id : std::string()});
        }
        return peers;
    };
    // An endpoint counts only while its session is connected, has a peer profile, and that peer
    // has not been declined. A declined peer whose session is still closing is thus already
    // reported as not connected.
    lan.endpointConnected = [this](const std::string& endpointId) {
        const SecureSession* session = m_directSessions->session(endpointId);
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
    // find gives a pointer into the property's current value, which a change of the known
    // identities can invalidate. The key is copied into the result so that callers may keep it.
    lan.contactKey = [this](const std::string& contactId) -> std::optional<std::string> {
        const std::string* key = m_ports.contacts.contactState().knownIdentities.value().find(contactId);
        return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
    };
    // Takes the environment over by move, so nothing may be added to it after this line. From here
    // on the discovery callbacks given to the direct sessions have a target.
    m_lanDiscovery = std::make_unique<TransportLanDiscovery>(std::move(lan));

    NearbySessionEnvironment nearby;
    nearby.timers = m_ports.dependencies.timers;
    nearby.closed = [this] { return m_ports.life.closed(); };
    nearby.mayCommunicate = [this] { return m_ports.mayCommunicate(); };
    nearby.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    nearby.router = router;
    nearby.contacts = contacts;
    nearby.discovery = discovery;
    nearby.connections = connections;
    nearby.declined = [this](const std::string& id) { return m_directSessions->declinedPeers.contains(id); };
    // Nearby sessions are handed over under their own key, and nearby.sessionAt below finds them
    // again by the same key. Only a reference passes here, so the session has to stay alive until
    // the direct sessions have finished with it.
    nearby.attach = [this](SecureSession& session, const std::string& key, const std::string& expected) {
        m_directSessions->attach(session, key, expected);
    };
    nearby.sessionAt = [this](const std::string& key) { return m_directSessions->session(key); };
    nearby.sociableAttached = [this] { return m_ports.sociableAttached(); };
    nearby.people = people;
    nearby.beaconFencesOrdinary = [this] {
        const std::shared_ptr<BeaconMode> beacon =
            m_ports.dependencies.login ? m_ports.dependencies.login->beaconMode() : nullptr;
        return beacon && !beacon->allowsOrdinary();
    };
    nearby.storeDevice = [](Device device) -> QCoro::Task<void> {
        // FIXME: dropped until the history has a device store to keep the
        // devices found nearby.
        (void)device;
        co_return;
    };
    nearby.userNearby = [this](const Device& device) {
        if (m_ports.dependencies.notifiers.userNearby) m_ports.dependencies.notifiers.userNearby(device.id);
    };
    nearby.warn = [this](const std::string& text) { m_ports.warn(text); };
    m_nearbySessions = std::make_unique<TransportNearbySessions>(std::move(nearby));

    DeviceSendEnvironment sends;
    sends.now = clock;
    sends.closed = [this] { return m_ports.life.closed(); };
    sends.mayCommunicate = [this] { return m_ports.mayCommunicate(); };
    sends.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    sends.inPersonAdditionActive = [this] { return m_ports.pairing.inPersonAdditionActive(); };
    sends.contacts = contacts;
    sends.state = &m_ports.contacts.contactState();
    sends.discovery = discovery;
    sends.connections = connections;
    sends.sessionAt = [this](const std::string& endpointId) { return m_directSessions->session(endpointId); };
    sends.warn = [this](const std::string& text) { m_ports.warn(text); };
    sends.info = [this](const std::string& text) {
        if (m_ports.dependencies.logging) m_ports.dependencies.logging->logger().info(text);
    };
    // The user's own dial: it is marked as requested and carries the time of the request, if there
    // is one. When connecting fails the exception leaves the coroutine before noteJoin, so an
    // address that never answered is not remembered.
    sends.lanConnect = [this](std::string address, std::optional<ProtocolTime> requestedAt) -> QCoro::Task<void> {
        LanTransport* transport = m_ports.lanPeers.lanTransport();
        if (transport == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        LanConnectOptions options;
        options.requestedByUser = true;
        options.requestedConversationAt = requestedAt;
        // Copied first because the address is moved into connect, while the join needs the text as
        // it was typed.
        std::string typed = address;
        auto connecting = transport->connect(std::move(address), std::move(options));
        // The weak pointer turns null if the session is destroyed before the join is settled, so a
        // noted join cannot lead to a dead session.
        QPointer<SecureSession> session = co_await connecting;
        // Remembered once the session turns out to be a contact, so the
        // contact is dialled at this address again after a restart.
        m_joinedAddresses->noteJoin(std::move(session), std::move(typed));
        // The peer may be a known contact already. In that case the known identities do not change
        // and the notifier stays silent, so the join has to be settled here.
        settleJoins();
    };
    sends.announceProfile = [this] { return m_lanDiscovery->announceProfile(); };
    sends.decline = [this](const std::string& peerId) { m_directSessions->declinedPeers.insert(peerId); };
    sends.nearbyEndpoint = [this](const std::string& peerId) { return m_nearbySessions->nearbyEndpoint(peerId); };
    sends.removeNearbyEndpoint = [this](const std::string& endpointName) {
        m_nearbySessions->removeNearbyEndpoint(endpointName);
    };
    // Decides by the prefix alone and respects case: "lan:3" passes, while "LAN:3" or a Nearby
    // endpoint name without its prefix does not. A new kind of secure link needs its prefix added
    // here.
    sends.isSecureEndpoint = [](const std::string& endpointId) {
        return endpointId.starts_with("lan:") || endpointId.starts_with("radio:") || endpointId.starts_with("mesh:");
    };
    // Device sends over the envelope send's paths: the fast lane, the
    // session's application frame at the envelope's priority, and the sealed
    // mesh send that waits for no new Noise session for a control text.
    sends.fastLaneConnected = [this](const std::string& peerId) {
        return m_ports.fastLanes()->connectedLane(peerId) != nullptr;
    };
    sends.sendEnvelope = [this](std::string peerId, std::string text) {
        return m_ports.sendEnvelope(std::move(peerId), std::move(text));
    };
    sends.usesSecureTransport = [this](const std::string& peerId) { return m_ports.usesSecureTransport(peerId); };
    // The priority is worked out from the plain envelope text, before encoding. The task keeps its
    // own copy of the text but only a reference to the session, so the caller must keep the
    // session alive until the task ends.
    sends.sendOnSession = [](SecureSession& session, std::string text) -> QCoro::Task<void> {
        const TransmissionPriority priority = TransportEnvelopeSender::envelopePriority(text, false);
        auto sending = session.send(TransportEnvelopeSender::encodeApplication(text), priority);
        co_await sending;
    };
    // Sends in three suspended steps: prepare the private channel, seal the text, pass it to the
    // router. Contact state can change during each wait, which is why the order of the statements
    // between them matters. The presence of a lifetime also tells the preparation which kind of
    // send this is.
    sends.sendOnMesh = [this](std::string peerId, std::string recipient, std::string text,
                              std::optional<std::chrono::seconds> lifetime) -> QCoro::Task<void> {
        auto preparing = m_ports.meshPrivate.prepareMeshSend(peerId, lifetime.has_value());
        co_await preparing;
        Bytes encoded = TransportEnvelopeSender::encodeApplication(text);
        // Alias and revision are read after the preparation, so they are fresh, and before
        // sealing, so they describe what is sealed. The same alias is then used for sealing and
        // for sending, even if the keyring moves to another one in between.
        const std::shared_ptr<const MeshIdentity> alias = m_ports.contacts.discoveryIdentity().keyring().current();
        const ContactRevision revision = m_ports.contacts.contactState().revision(peerId);
        auto sealing = m_ports.meshPrivate.sealMeshApplication(peerId, std::move(encoded), alias);
        Bytes sealed = co_await sealing;
        // Sealing may have suspended, and the contact may have been blocked or changed meanwhile,
        // so permission is checked against the revision read before it. Nothing is read back from
        // the call, so only an exception can stop the send here. Keep it after the seal and before
        // the router call.
        m_ports.meshPrivate.checkSendPermission(peerId, revision);
        MeshSendOptions options;
        // The router counts lifetimes in microseconds: 30 seconds become 30,000,000. Without a
        // lifetime the option keeps its default.
        if (lifetime) options.lifetime = std::chrono::duration_cast<std::chrono::microseconds>(*lifetime);
        options.priority = TransportEnvelopeSender::envelopePriority(text, false);
        auto sending = m_ports.mesh()->send(std::move(recipient), std::move(sealed), alias, std::move(options));
        co_await sending;
    };
    sends.closeMeshPrivate = [this](std::string peerId, std::string reason) {
        return m_ports.meshPrivate.closeMeshPrivate(std::move(peerId), std::move(reason));
    };
    m_deviceSends = std::make_unique<TransportDeviceSends>(std::move(sends));
}

// Gives a snapshot of weak pointers. Endpoints without a session are skipped, so the list can be
// shorter than the endpoint list, and an entry turns null when its session is destroyed; check
// each one before use, above all after a wait.
std::vector<QPointer<SecureSession>> TransportDirectSide::sessionPointers() const {
    std::vector<QPointer<SecureSession>> sessions;
    for (const std::string& endpoint : m_directSessions->endpointIds()) {
        if (SecureSession* session = m_directSessions->session(endpoint)) sessions.emplace_back(session);
    }
    return sessions;
}

// Turns noted joins into stored contact addresses. It runs when the known identities change, after
// a user's dial and before the joined contacts are read, so it must tolerate having nothing to do.
// Without a contact book it returns early and leaves the noted joins for a later call.
void TransportDirectSide::settleJoins() {
    ContactBook* book = m_ports.contactBook ? m_ports.contactBook() : nullptr;
    if (book == nullptr) return;
    const std::shared_ptr<PreferencesStore>& preferences = m_ports.dependencies.preferences;
    // Read before the first write, which would otherwise replace the list.
    if (!m_joinedAddresses->loaded() && preferences) m_joinedAddresses->load(*preferences, m_ports.warn);
    const auto known = [book](const std::string& id) { return book->hasKnownIdentity(id); };
    // settle stands first in the condition so that it runs even without preferences: the joins
    // then still hold in memory for this run and are just not stored. When it reports no change,
    // no write is started.
    if (!m_joinedAddresses->settle(known) || !preferences) return;
    // The list is encoded now, before the write starts, so the write stores the entries as they
    // are at this moment. A later change encodes the whole list again and starts its own write.
    std::vector<std::string> items = TransportJoinedAddresses::encode(m_joinedAddresses->entries());
    // The task captures the preferences, the items and the warning callback but not this object,
    // so it touches no member, and the shared pointer keeps the store alive while it writes. The
    // items are moved out when it runs, so the lambda is good for one run only.
    m_joinWrites->start(
        [preferences, items = std::move(items), warn = m_ports.warn]() mutable -> QCoro::Task<void> {
            std::string key = TransportJoinedAddresses::kPreferenceKey;
            PreferenceValue value = std::move(items);
            auto writing = preferences->write(std::move(key), std::move(value));
            // A failed write is only reported. The entries stay in memory, and the next settled
            // change writes the full list again.
            const bool written = co_await writing;
            if (!written && warn) warn("Joined addresses not stored");
        },
        "joined addresses write");
}

// Settles first, so a peer that has just become a contact is included. The filter is applied at
// each call and leaves the stored entries alone: with A known and permitted, B known but blocked
// and C no longer known, only A is returned, and B is returned again once it is unblocked and
// permitted.
std::vector<std::pair<std::string, std::string>> TransportDirectSide::joinedContacts() {
    settleJoins();
    ContactBook* book = m_ports.contactBook ? m_ports.contactBook() : nullptr;
    if (book == nullptr) return {};
    std::vector<std::pair<std::string, std::string>> dial;
    for (const auto& entry : m_joinedAddresses->entries()) {
        if (!book->hasKnownIdentity(entry.contactId) || !book->contactPermitted(entry.contactId) ||
            book->blocked(entry.contactId)) {
            continue;
        }
        dial.emplace_back(entry.contactId, entry.address);
    }
    return dial;
}

// Hands discovery a full copy of the services being browsed, then lets it work on them. The list
// is set before the refresh, since the other order would refresh from the previous one. When
// nothing is found, an empty list is still set, which clears the services seen before.
void TransportDirectSide::refreshLanPeers(const TransportLanBrowsing& browsing, bool retryConnections) {
    std::vector<LanServiceRecord> found;
    for (const auto& [key, service] : browsing.services()) {
        LanServiceRecord record;
        record.type = service.type;
        record.name = service.name;
        record.port = static_cast<std::uint16_t>(service.port);
        record.hostAddresses = service.addresses;
        record.attributes = service.attributes;
        found.push_back(std::move(record));
    }
    m_lanDiscovery->setServices(std::move(found));
    m_lanDiscovery->refreshLanPeers(retryConnections);
}

// Must be awaited before destruction. The steps run strictly in turn: the address writes are
// closed first, then discovery is disposed of, and the direct sessions come last, because
// discovery's callbacks still look up sessions and register peers there while it winds down.
QCoro::Task<void> TransportDirectSide::settleBindings() {
    auto writes = m_joinWrites->close();
    co_await writes;
    auto discovery = m_lanDiscovery->dispose();
    co_await discovery;
    auto direct = m_directSessions->dispose();
    co_await direct;
}

// The notifier goes first, so that no change of identities can start settleJoins once the write
// owner is gone. The four services then go in the reverse of the order they were built in. Each
// may use those built before it while it is destroyed, but not those built after: the direct
// sessions, destroyed last, must not call the nearby or discovery callbacks by then, since those
// members are null.
TransportDirectSide::~TransportDirectSide() {
    m_joinFollower.reset();
    m_joinWrites.reset();
    m_deviceSends.reset();
    m_nearbySessions.reset();
    m_lanDiscovery.reset();
    m_directSessions.reset();
}

}  // namespace ulvox::transport

/*
 * Wires the parts of the transport that move files and sealed messages: transfer control, fast
 * lanes, deferred delivery and the file entries. The constructor builds the first two, binds hooks
 * into the existing deferred delivery and gives the envelope sender its way to a deferred copy;
 * buildFileEntries adds the file entries in a separate step. The parts do not hold each other but
 * meet through lambdas that capture this object and look up their target when called. Optional
 * collaborators such as the contact book, the mesh router or the file side may therefore appear
 * later, and until then a hook mostly answers with a refusal or an empty value.
 */
#include "ulvoxen_app/transport_service/feature/transport_transfer_side.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/links/fast_lane/hotspot_approval.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_direct_side.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/feature/transport_file_entries.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

namespace ulvox::transport {

// Every hook captures this, so the object must stay at one address while the parts built here
// live. The control and the lanes refer to each other: the control is built first, while
// m_fastLanes is still null, so its constructor must not call the hooks that reach the lanes.
TransportTransferSide::TransportTransferSide(Ports ports) : m_ports(std::move(ports)) {
    TransportTransferControl::Hooks control;
    control.timers = m_ports.dependencies.timers;
    control.clock = [this] { return m_ports.life.now(); };
    control.closed = [this] { return m_ports.life.closed(); };
    // Requires all of consent, no block and the contact rules. Without a contact book nobody is
    // permitted, so a transfer cannot start before the contacts exist.
    control.permitted = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->hasConversationConsent(peerId) && !book->blocked(peerId) &&
               book->contactPermitted(peerId);
    };
    control.warn = [this](const std::string& text) { m_ports.warn(text); };
    control.accountId = [this] { return m_ports.dependencies.login->userId.value().toStdString(); };
    control.files = [this] { return m_ports.dependencies.fileSide; };
    // The caller decides whether the envelope may use a fast lane; the other envelope options keep
    // their defaults.
    control.sendEnvelope = [this](std::string peerId, std::string text, bool allowFastLane) {
        EnvelopeOptions options;
        options.allowFastLane = allowFastLane;
        return m_ports.envelopeSender.sendEnvelope(std::move(peerId), std::move(text), std::move(options));
    };
    control.encodeApplication = [](const std::string& text) {
        return TransportEnvelopeSender::encodeApplication(text);
    };
    control.connectedLane = [this](const std::string& peerId) { return m_fastLanes->connectedLane(peerId); };
    // The written return type matters: without it the lambda would deduce a plain value and try to
    // copy the coordinator instead of referring to the one the lanes own.
    control.fastLanes = [this]() -> FastLaneCoordinator& { return m_fastLanes->fastLanes(); };
    m_transferControl = std::make_unique<TransportTransferControl>(std::move(control));

    TransportFastLanes::Hooks lanes;
    lanes.timers = m_ports.dependencies.timers;
    lanes.clock = [this] { return m_ports.life.now(); };
    lanes.closed = [this] { return m_ports.life.closed(); };
    lanes.mayCommunicate = [this] { return m_ports.mayCommunicate(); };
    // The key comes from the known identities, whereas peerPin below reads the verified ones. A
    // contact can have a key here and no pin there, so one must not stand in for the other.
    lanes.contactKey = [this](const std::string& peerId) -> std::optional<std::string> {
        const std::string* key = m_ports.contacts.contactState().knownIdentities.value().find(peerId);
        return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
    };
    lanes.peerPin = [this](const std::string& peerId) -> std::optional<std::string> {
        const std::string* pin = m_ports.contacts.contactState().verifiedIdentities.value().find(peerId);
        return pin == nullptr ? std::nullopt : std::optional<std::string>(*pin);
    };
    // Weaker than the control's permitted hook: it leaves out the contact rules. The lanes receive
    // those separately, through the authorized and contactsRestricted hooks.
    lanes.consented = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->hasConversationConsent(peerId) && !book->blocked(peerId);
    };
    lanes.verified = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->hasVerifiedIdentity(peerId);
    };
    lanes.authorized = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->isAuthorizedContact(peerId);
    };
    lanes.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    // The router is asked by the id in the contact's current public profile, not by the contact
    // id, so the id is translated first. An empty answer can mean no router, no current public
    // profile or no hop count from the router; the caller cannot tell these apart. The next hook
    // takes an id that is already the router's and needs no translation.
    lanes.routeHops = [this](const std::string& peerId) -> std::optional<std::int64_t> {
        MeshRouter* mesh = m_ports.mesh();
        if (mesh == nullptr) return std::nullopt;
        const std::optional<PeerProfile> profile = m_ports.contacts.discoveryIdentity().currentPublicProfile(peerId);
        if (!profile) return std::nullopt;
        return mesh->routeHops(profile->id);
    };
    lanes.highBandwidthRoute = [this](const std::string& routerPeerId) {
        MeshRouter* mesh = m_ports.mesh();
        return mesh != nullptr && mesh->hasHighBandwidthRoute(routerPeerId);
    };
    lanes.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return m_ports.identity(); };
    lanes.localProfile = [this] { return m_ports.localProfile(); };
    // The proof is requested only once a discovery identity exists; before that the lanes get an
    // empty answer.
    lanes.discoveryProof = [this]() -> std::optional<CurrentDiscovery> {
        if (!m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
        return m_ports.directSide().lanDiscovery().currentDiscoveryProof();
    };
    lanes.refreshPeers = [this]() -> QCoro::Task<void> {
        const SharedResult<void> refreshing = m_ports.directSide().lanDiscovery().refreshPeers();
        co_await refreshing;
    };
    // A lane to a peer came up: a relay publication that lost its route
    // gives up at once.
    lanes.retireInternetPublication = [this] {
        if (const auto gateway = m_ports.privateInternet().gateway()) gateway->cancelPublicationIfRetired();
    };
    lanes.dispatchApplication = [this](std::string peerId, ValueMap map,
                                       std::shared_ptr<AuthenticatedFastLane> groupMediaLane) {
        PrivateDelivery delivery;
        // Set only when the lane is passed in, and built before peerId is moved into the call
        // below. For peer "p7" the link is named "fast:p7"; without a lane the field keeps its
        // default.
        if (groupMediaLane) delivery.groupMediaLink = "fast:" + peerId;
        delivery.ingress = FeatureIngress::fastLane;
        return m_ports.applicationDispatch.receiveApplicationData(std::move(peerId), std::move(map),
                                                                  std::move(delivery));
    };
    // Sessions are registered by endpoint, so finding one by contact means walking all endpoints.
    // Sessions without a peer profile are skipped, and the first match wins. The result is a plain
    // pointer that keeps nothing alive, so it should be looked up again after a wait.
    lanes.sessionOfPeer = [this](const std::string& peerId) -> SecureSession* {
        for (const std::string& endpoint : m_ports.directSide().sessions().endpointIds()) {
            SecureSession* session = m_ports.directSide().sessions().session(endpoint);
            if (session != nullptr && session->peerProfile() && session->peerProfile()->id == peerId) return session;
        }
        return nullptr;
    };
    lanes.startHosting = [this] { return m_ports.hosting().startHosting(); };
    lanes.transferControl = [this]() -> PrivateTransferControl& { return m_transferControl->control(); };
    lanes.files = [this] { return m_ports.dependencies.fileSide; };
    lanes.accountId = [this] { return m_ports.dependencies.login->userId.value().toStdString(); };
    // The endpoint comes from the connection service, not from the session table that
    // sessionOfPeer walks. No service and no endpoint for the contact look the same to the caller.
    lanes.endpointOf = [this](const std::string& peerId) -> std::optional<std::string> {
        const auto connections = m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
        return connections ? connections->getEndpointId(peerId) : std::nullopt;
    };
    lanes.sessionAt = [this](const std::string& endpointId) { return m_ports.links.session(endpointId); };
    // Answers only for contacts in the book. A peer that is not listed there gets no name, even if
    // a session has told one.
    lanes.knownContactName = [this](const std::string& peerId) -> std::optional<std::string> {
        ContactBook* book = m_ports.contactBook();
        if (book == nullptr) return std::nullopt;
        for (const PeerProfile& contact : book->knownContacts()) {
            if (contact.id == peerId) return contact.name;
        }
        return std::nullopt;
    };
    lanes.lan = [this] { return m_ports.lanPeers.lanTransport(); };
    // The temporary network took the LAN: nothing hosted here is reachable,
    // so no address, no shared hosting and no announcement stays out.
    lanes.hostingPaused = [this] {
        // The addresses and the hosting flag are cleared at once, before the task below starts, so
        // whoever reads them next already sees hosting as gone even though the withdrawal itself
        // takes longer.
        m_ports.lanPeers.setHostAddresses({});
        m_ports.lanPeers.setLoopbackHostAddress({});
        m_ports.hosting().bindableHostingShared().setValue(false);
        // The hook is synchronous, so the withdrawal runs as a lifecycle task. Its failure is
        // caught inside and becomes a warning, since the caller has moved on and could not handle
        // it.
        m_ports.life.lifecycle().tasks().start([this]() -> QCoro::Task<void> {
            try {
                auto withdrawing = m_ports.lifeHooks().withdrawHostAnnouncement();
                co_await withdrawing;
            } catch (const std::exception& error) {
                m_ports.warn(std::string("Local announcement could not be withdrawn: ") + error.what());
            }
        });
    };
    lanes.lanHosting = [this] { return m_ports.lanPeers.lanHosting(); };
    // Without a router there is nothing to announce and no task is started. Otherwise the
    // announcement runs as a lifecycle task and the lanes do not wait for it.
    lanes.announce = [this] {
        if (m_ports.mesh() == nullptr) return;
        m_ports.life.lifecycle().tasks().start([this]() -> QCoro::Task<void> {
            auto announcing = m_ports.mesh()->announce();
            co_await announcing;
        });
    };
    lanes.hasUi = [this] {
        const auto& discovery = m_ports.dependencies.discovery;
        return discovery && discovery->userInterfaceAttached();
    };
    lanes.uiForeground = [this] { return m_ports.links.uiForeground; };
    lanes.prepareHotspotTransfer = [this](bool, FastLaneRole role,
                                          std::function<bool()> stillWanted) -> QCoro::Task<bool> {
        // The shared pointer stays in the coroutine frame, so the device service lives until the
        // preparation ends. Without a device service the answer is false, the same as a
        // preparation that did not succeed.
        const auto devices = m_ports.dependencies.devices ? m_ports.dependencies.devices() : nullptr;
        if (!devices) co_return false;
        auto preparing = devices->prepareHotspotTransfer(std::string(), role, std::move(stillWanted));
        const bool prepared = co_await preparing;
        co_return prepared;
    };
    lanes.hasNavigator = [this] { return m_ports.dependencies.appUi && m_ports.dependencies.appUi->hasContext(); };
    lanes.receiveDeferred = [this](PeerProfile sender, Bytes frame, std::function<bool()> current, bool direct) {
        return m_ports.deferredDelivery.receive(std::move(sender), std::move(frame), std::move(current), direct);
    };
    lanes.warn = [this](const std::string& text) { m_ports.warn(text); };
    lanes.hotspotBackend = m_ports.dependencies.hotspotFastLaneBackend;
    lanes.sharingNetworkActive = m_ports.sharingNetworkOwned;
    lanes.sharingNetworkOwned = m_ports.sharingNetworkOwned;
    m_fastLanes = std::make_unique<TransportFastLanes>(std::move(lanes));

    // Unlike the control and the lanes, deferred delivery already exists and belongs to someone
    // else; it only receives its hooks here. They hold this, so it may call them only while this
    // object lives.
    TransportDeferredDelivery::Hooks deferred;
    deferred.closing = [this] { return m_ports.life.closed(); };
    deferred.identityPersisted = [this] { return m_ports.contacts.identityState().identityPersisted(); };
    deferred.started = [this] { return m_ports.life.lifecycle().started; };
    deferred.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return m_ports.identity(); };
    deferred.contactKey = [this](const std::string& contactId) -> std::optional<std::string> {
        const std::string* key = m_ports.contacts.contactState().knownIdentities.value().find(contactId);
        return key == nullptr ? std::nullopt : std::optional<std::string>(*key);
    };
    deferred.contactKeyValues = [this] {
        std::vector<std::string> values;
        // Works on a local copy of the fingerprints, so the ids and the keys found for them come
        // from the same state and the pointers from find stay valid through the loop.
        const ContactFingerprints keys = m_ports.contacts.contactState().knownIdentities.value();
        for (const std::string& id : keys.ids()) {
            if (const std::string* key = keys.find(id)) values.push_back(*key);
        }
        return values;
    };
    // Returns the whole identity map of a known contact, where contactKey returns just the one
    // recorded key. It is empty without a book or for a contact the book does not list.
    deferred.identityKeysOf = [this](const std::string& contactId) -> std::optional<ValueMap> {
        ContactBook* book = m_ports.contactBook();
        if (book == nullptr) return std::nullopt;
        for (const PeerProfile& contact : book->knownContacts()) {
            if (contact.id == contactId) return contact.identity;
        }
        return std::nullopt;
    };
    // The contact generation is handed over as a signed number. Deferred work can compare it with
    // the value it noted earlier to see that the contact has changed in between.
    deferred.contactRevision = [this](const std::string& contactId) {
        return static_cast<std::int64_t>(m_ports.contacts.contactState().contactGeneration(contactId));
    };
    // The same three conditions as the control's permitted hook. A change to who may exchange
    // files should be made in both, or a contact refused on a live path could still be served by
    // the deferred one.
    deferred.contactAllowed = [this](const std::string& contactId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->contactPermitted(contactId) && book->hasConversationConsent(contactId) &&
               !book->blocked(contactId);
    };
    deferred.ownProfileId = [this] { return m_ports.localProfile().id; };
    deferred.canCommunicate = [this] { return m_ports.mayCommunicate(); };
    deferred.messages = [this] { return m_ports.dependencies.deferredMessages; };
    deferred.warn = [this](const std::string& text) { m_ports.warn(text); };
    // This is the discovery keyring's current identity, not the one the identity hook above
    // returns. sendLot takes such an identity as its own argument, so a lot goes out under the one
    // its caller chose.
    deferred.currentAlias = [this]() -> std::shared_ptr<const MeshIdentity> {
        return m_ports.contacts.discoveryIdentity().keyring().current();
    };
    deferred.currentPublicProfileId = [this](const std::string& contactId) -> std::optional<std::string> {
        const std::optional<PeerProfile> profile = m_ports.contacts.discoveryIdentity().currentPublicProfile(contactId);
        return profile ? std::optional<std::string>(profile->id) : std::nullopt;
    };
    deferred.encodeApplication = [](const std::string& text) {
        return TransportEnvelopeSender::encodeApplication(text);
    };
    deferred.startPrivateInternet = [this] { m_ports.privateInternet().startPrivateInternet(); };
    // The agreements are kept in a local for the whole wait. If there are none, there is nothing
    // to withdraw and the task simply completes.
    deferred.withdrawInternetAgreements = [this](std::string contactPublicId) -> QCoro::Task<void> {
        if (const auto agreements = m_ports.privateInternet().agreements()) {
            auto withdrawing = agreements->withdraw(std::move(contactPublicId));
            co_await withdrawing;
        }
    };
    // The mesh Noise session of a contact, and the router send of a sealed
    // lot (its lifetime, waiting for the receipt, at control priority).
    deferred.meshSession =
        [this](const std::string& contactId) -> std::optional<TransportDeferredDelivery::MeshSession> {
        // Both the record and the session in it must exist, since a record may be there without a
        // session. The session is passed as a plain pointer together with its token, so it is
        // meant for immediate use and not for keeping.
        const TransportMeshPrivacy::MeshNoiseSession* noise = m_ports.meshPrivacy.meshNoise(contactId);
        if (noise == nullptr || !noise->session) return std::nullopt;
        return TransportDeferredDelivery::MeshSession{noise->session.get(), noise->token};
    };
    deferred.sendLot = [this](std::string profileId, std::shared_ptr<const MeshIdentity> alias, Bytes datagram,
                              SharedResult<void> cancel, DeferredCheck current) -> QCoro::Task<void> {
        MeshRouter* mesh = m_ports.mesh();
        // Throws instead of returning: a normal return would tell the caller that the lot had been
        // sent and its receipt had arrived.
        if (mesh == nullptr) throw StateError(kTransportNotInitialized);
        MeshSendOptions options;
        options.lifetime = TransportDeferredDelivery::kLotLifetime;
        options.waitForReceipt = true;
        options.cancelled = std::move(cancel);
        options.current = std::move(current);
        options.priority = TransmissionPriority::control;
        auto sending = mesh->send(std::move(profileId), std::move(datagram), std::move(alias), std::move(options));
        co_await sending;
    };
    deferred.stores = m_ports.dependencies.deferredStores;
    m_ports.deferredDelivery.bind(std::move(deferred));

    // Deferred texts: the send path asks the outbox for the sealed copy of a
    // text that no path delivers at once.
    TransportEnvelopePaths& deferredPaths = m_ports.envelopeSender.paths;
    // Both questions test whether the store exists at this moment, so the envelope sender notices
    // when deferred delivery gains or loses one without being wired again.
    deferredPaths.deferredTextOutbox = [this] { return m_ports.deferredDelivery.outbox() != nullptr; };
    deferredPaths.deferredPrekeyInbox = [this] { return m_ports.deferredDelivery.inbox() != nullptr; };
    deferredPaths.reserveDeferredText =
        [this](std::string peer, std::string text,
               std::function<bool()> pathCheck) -> QCoro::Task<std::optional<EnvelopeDeferredCopy>> {
        auto reserving = m_ports.deferredDelivery.reserveText(std::move(peer), std::move(text), std::move(pathCheck));
        const std::shared_ptr<DeferredTextReservation> reservation = co_await reserving;
        // No reservation means no deferred copy, and the sender has to treat the text as
        // undelivered by this path. Otherwise the sealed copy and its expiry are taken out of the
        // reservation, which is all the sender gets to see.
        if (!reservation) co_return std::nullopt;
        co_return EnvelopeDeferredCopy{reservation->reserved(), reservation->expiresAt()};
    };
}

// Kept apart from the constructor, and to be called before anything asks for the file entries. The
// hooks use the lanes and the control, which the constructor has made by then, and one of them
// reads m_fileEntries itself, so it may run only after the last line here. A second call would
// replace the entries.
void TransportTransferSide::buildFileEntries() {
    TransportFileEntries::Hooks hooks;
    hooks.closed = [this] { return m_ports.life.closed(); };
    hooks.canCommunicate = [this] { return m_ports.mayCommunicate(); };
    // Consent alone is asked here, while the next hook covers the contact rules and the block.
    // Only both together equal the control's permitted hook, so a caller that checks one has not
    // checked the other.
    hooks.consented = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->hasConversationConsent(peerId);
    };
    hooks.permitted = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->contactPermitted(peerId) && !book->blocked(peerId);
    };
    hooks.request = [this](std::string peerId, std::string method, ValueMap body) {
        return m_transferControl->control().request(std::move(peerId), std::move(method), std::move(body));
    };
    hooks.forgetFileApprovals = [this](const std::string& peerId, const std::string& uniqueId) {
        // If no approvals have been built there is none to forget, and the check avoids asking for
        // the object at all.
        if (m_fastLanes->approvalsBuilt()) m_fastLanes->hotspotApprovals().forgetFile(peerId, uniqueId);
    };
    hooks.connectedLane = [this](const std::string& peerId) { return m_fastLanes->connectedLane(peerId); };
    // The lane's abort forgets the approvals again (nothing left) and ends
    // the file's attempt when a coordinator exists.
    hooks.cancelLaneFile = [this](std::string peerId, std::string uniqueId) {
        return m_fastLanes->abortFileFastLane(std::move(peerId), std::move(uniqueId));
    };
    // Goes from contact to endpoint to the channel committed on it, and gives up at the first step
    // that finds nothing. The caller receives the channel together with a check to repeat before
    // each later use, because the connection can change during any wait.
    hooks.directChannel = [this](const std::string& peerId) -> std::optional<TransportFileEntries::DirectChannel> {
        const auto connections = m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
        const std::optional<std::string> endpoint = connections ? connections->getEndpointId(peerId) : std::nullopt;
        if (!endpoint) return std::nullopt;
        auto channel = m_ports.directSide().sessions().committedChannel(*endpoint);
        if (!channel) return std::nullopt;
        // The registered channel is compared by ownership, never by address.
        const std::weak_ptr<CommittedChannel> registered = channel;
        // Holds only while the same channel is still registered, its session is connected and
        // live, and that session belongs to this contact. If the endpoint reconnects and commits a
        // second channel, the first one's check turns false even though contact and endpoint are
        // the same.
        auto live = [this, endpoint = *endpoint, peerId, registered] {
            const auto current = registered.lock();
            SecureSession* session = m_ports.directSide().sessions().session(endpoint);
            return current && m_ports.directSide().sessions().committedChannel(endpoint) == current &&
                   session != nullptr && session->state() == SessionState::connected && session->isLive() &&
                   session->peerProfile() && session->peerProfile()->id == peerId;
        };
        // Asked once before handing out, since a committed channel can still be registered when
        // its session is no longer connected.
        if (!live()) return std::nullopt;
        return TransportFileEntries::DirectChannel{std::move(channel), std::move(live)};
    };
    hooks.canQueueSealed = [this](const std::string& peerId) { return m_ports.meshPrivate.canQueueSealed(peerId); };
    hooks.hasKnownIdentity = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->hasKnownIdentity(peerId);
    };
    hooks.revokeIncomingFiles = [this](std::string peerId) -> QCoro::Task<void> {
        // The local pointer keeps the file side alive until the revocation ends; without a file
        // side the task completes at once.
        const auto files = m_ports.dependencies.fileSide;
        if (!files) co_return;
        auto revoking = files->revokeIncomingFiles(std::move(peerId));
        co_await std::move(revoking);
    };
    // Files for absent contacts go through the deferred stores.
    hooks.reserveFileOffer = [this](
                                 std::string peerId,
                                 std::string text) -> QCoro::Task<std::optional<TransportFileEntries::ProtectedSend>> {
        // A contact that does not use secure transport gets no protected offer, and the empty
        // result leaves the caller to its other ways of sending.
        if (!m_ports.envelopeSender.usesSecureTransport(peerId)) co_return std::nullopt;
        // A live route takes the offer the ordinary way. A mesh session
        // counts only while the contact is reachable: it stays open when
        // the contact walks out of range, as nothing tells this side.
        DeferredCheck ordinary = [this, peerId] {
            // Any one of the three routes is enough. It is a check and not a value computed here,
            // so deferred delivery can ask again after its own waits: a contact who comes into
            // range while the offer is being prepared is then noticed.
            return m_fastLanes->hasDirectFastRoute(peerId) || m_ports.meshPrivate.meshNoiseReachable(peerId) ||
                   m_fileEntries->directChannelLive(peerId);
        };
        // The contact id is copied, not moved, while the text is handed over for good. An empty
        // reservation ends in an empty result, never in an unprotected offer.
        auto reserving = m_ports.deferredDelivery.reserveFile(peerId, std::move(text), std::move(ordinary), {});
        std::optional<DeferredFileReservation> reservation = co_await reserving;
        if (!reservation) co_return std::nullopt;
        TransportFileEntries::ProtectedSend send;
        send.bytes = std::move(reservation->offer);
        send.until = reservation->expiresAt;
        send.offer = true;
        co_return send;
    };
    // Reads the full list of recoverable files and returns the state of the first with this id. No
    // inbox and an unknown id both give an empty answer, so empty does not prove that the file
    // never existed.
    hooks.boundDeferredFileState = [this](std::string uniqueId) -> QCoro::Task<std::optional<DeferredFileState>> {
        const auto files = m_ports.deferredDelivery.fileInbox();
        if (!files) co_return std::nullopt;
        auto listing = files->recoverable();
        const std::vector<DeferredRecoverableFile> all = co_await listing;
        for (const DeferredRecoverableFile& file : all) {
            if (file.uniqueId == uniqueId) co_return file.state;
        }
        co_return std::nullopt;
    };
    hooks.outboxHoldsFile = [this](std::string peerId, std::string uniqueId) {
        return m_ports.deferredDelivery.holdsFile(std::move(peerId), std::move(uniqueId));
    };
    hooks.retireOutgoingFile = [this](std::string uniqueId) {
        return m_ports.deferredDelivery.retireFile(std::move(uniqueId));
    };
    hooks.retireProtectedFiles = [this] { return m_ports.deferredDelivery.retireFileHistory(); };
    hooks.identity = [this] { return m_ports.identity(); };
    hooks.identityPersisted = [this] { return m_ports.contacts.identityState().identityPersisted(); };
    // Hands out the mesh privacy part's own map, so what the file entries record about a contact
    // is seen there as well. The written reference type is needed: a deduced one would be a copy,
    // and changes to it would be lost. The same holds for the next hook.
    hooks.fileInventorySupport = [this]() -> std::map<std::string, bool>& {
        return m_ports.meshPrivacy.fileInventorySupport();
    };
    hooks.largeFileSupport = [this]() -> std::map<std::string, bool>& {
        return m_ports.meshPrivacy.largeFileSupport();
    };
    // The send routes are passed by address and stay owned by the ports' side, so they must
    // outlive the file entries.
    m_fileEntries = std::make_unique<TransportFileEntries>(std::move(hooks), &m_ports.sendRoutes);
}

// Reverse of the building order: the file entries call into the lanes and the control, and the
// lanes call into the control. Resetting them by hand fixes this order whatever the order in which
// the members are declared.
TransportTransferSide::~TransportTransferSide() {
    m_fileEntries.reset();
    m_fastLanes.reset();
    m_transferControl.reset();
}

}  // namespace ulvox::transport
